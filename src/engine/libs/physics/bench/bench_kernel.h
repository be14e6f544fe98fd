#pragma once

#include "containers/shared_registry.h"
#include "memory/allocator_set.h"
#include "memory/ring_buffer.h"
#include "memory/stack_allocator.h"
#include "os/task_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace NZyrEngine
{
// The calling thread's ring and stack allocator, as an engine thread has them, and for one worker or more a kernel
// of that many workers, for the time of one benchmark.
class CKernelScope
{
public:
    explicit CKernelScope(u32 workers) : m_block(1 << 22)
    {
        static SSharedTlsSlot record = {0, 0, 0};
        m_record = &record;
        m_ring.Init(0x40000, 0);
        PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), m_record, &m_ring);
        // Without a kernel or a stack every figure would be meaningless: stop the program.
        if (!m_stack.Init(m_block.data(), nullptr, GetCurrentAllocator(), m_block.size(), "bench", 256) ||
            !SetThreadStackAllocator(&m_stack))
            Stop("the thread's stack allocator");
        // One thread (no worker) runs without a kernel: every job runs on the calling thread.
        if (workers == 0)
            return;
        if (m_kernel.Init(4096, 1024, 1024, 256, workers, true) != kOk)
            Stop("the task kernel");
        SetTaskScheduler(&m_kernel);
    }
    ~CKernelScope()
    {
        if (m_kernel.IsInitialised())
        {
            SetTaskScheduler(nullptr);
            m_kernel.Shutdown();
        }
        SetThreadStackAllocator(nullptr);
        m_stack.Release();
        SetSharedTlsValue(*m_record, nullptr);
        m_ring.Release();
    }
    // The kernel, null for one thread.
    CTaskScheduler* Kernel() { return m_kernel.IsInitialised() ? &m_kernel : nullptr; }

private:
    [[noreturn]] static void Stop(const char* what)
    {
        std::fprintf(stderr, "physics benchmark: %s did not start\n", what);
        std::abort();
    }

    SSharedTlsSlot* m_record = nullptr;
    CRingBuffer m_ring;
    std::vector<u8> m_block;
    CStackAllocator m_stack;
    CTaskScheduler m_kernel;
};

// The machine's cores (at least 2).
inline u32 FullWidth()
{
    const u32 cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores : 2;
}
} // namespace NZyrEngine
