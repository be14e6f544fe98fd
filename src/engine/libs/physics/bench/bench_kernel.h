#pragma once

#include "containers/shared_registry.h"
#include "memory/ring_buffer.h"
#include "os/task_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace NZyrEngine
{
// The calling thread's ring and, for one worker or more, a kernel of that many workers, for the time of one
// benchmark.
class CKernelScope
{
public:
    explicit CKernelScope(u32 workers)
    {
        static SSharedTlsSlot record = {0, 0, 0};
        m_record = &record;
        m_ring.Init(0x40000, 0);
        PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), m_record, &m_ring);
        // One thread (no worker) runs without a kernel: every job runs on the calling thread.
        if (workers == 0)
            return;
        // Without a kernel every figure would be meaningless: stop the program.
        if (m_kernel.Init(4096, 1024, 1024, 256, workers, true) != kOk)
        {
            std::fprintf(stderr, "physics_bench: the task kernel did not start\n");
            std::abort();
        }
        SetTaskScheduler(&m_kernel);
    }
    ~CKernelScope()
    {
        SetTaskScheduler(nullptr);
        if (m_kernel.IsInitialised())
            m_kernel.Shutdown();
        SetSharedTlsValue(*m_record, nullptr);
        m_ring.Release();
    }
    // The kernel, null for one thread.
    CTaskScheduler* Kernel() { return m_kernel.IsInitialised() ? &m_kernel : nullptr; }

private:
    SSharedTlsSlot* m_record = nullptr;
    CRingBuffer m_ring;
    CTaskScheduler m_kernel;
};

// The machine's cores (at least 2).
inline u32 FullWidth()
{
    const u32 cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores : 2;
}
} // namespace NZyrEngine
