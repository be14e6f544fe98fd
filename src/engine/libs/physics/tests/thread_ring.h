#pragma once

#include "containers/shared_registry.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"
#include "memory/ring_buffer.h"
#include "memory/stack_allocator.h"
#include "numerics/vector.h"
#include "os/task_kernel.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
// Gives the test's thread a ring buffer through the per-thread slot shared under "CRingBuffer". The slot is
// published once for the process (threads of a test may make their rings at the same time); each ring then sets
// only its own thread's value.
class CThreadRing
{
public:
    CThreadRing()
    {
        static SSharedTlsSlot record = {0, 0, 0};
        static const bool published = PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), &record, nullptr);
        m_record = &record;
        ok = published && ring.Init(0x40000, 0);
        if (ok)
            SetSharedTlsValue(record, &ring);
    }
    ~CThreadRing()
    {
        SetSharedTlsValue(*m_record, nullptr);
        ring.Release();
    }
    CThreadRing(const CThreadRing&) = delete;
    CThreadRing& operator=(const CThreadRing&) = delete;

    CRingBuffer ring;
    bool ok = false;

private:
    SSharedTlsSlot* m_record = nullptr;
};

// A stack allocator made the test thread's for the fixture's life.
class CThreadStack
{
public:
    CThreadStack() : m_block(1 << 16)
    {
        ok = m_stack.Init(m_block.data(), nullptr, GetStandardAllocator(0), m_block.size(), "test", 256) &&
             SetThreadStackAllocator(&m_stack);
    }
    ~CThreadStack()
    {
        SetThreadStackAllocator(nullptr);
        m_stack.Release();
    }
    CThreadStack(const CThreadStack&) = delete;
    CThreadStack& operator=(const CThreadStack&) = delete;
    u64 Entries() const { return m_stack.GetEntryCount(); }

    bool ok = false;

private:
    std::vector<u8> m_block;
    CStackAllocator m_stack;
};

// A task kernel with the given workers made the process's until Stop or the end of its life; none for 0 workers
// (jobs then run on the calling thread).
class CTestWorkers
{
public:
    explicit CTestWorkers(u32 workers)
    {
        if (workers == 0)
            return;
        m_kernel = std::make_unique<CTaskScheduler>();
        ok = m_kernel->Init(1024, 256, 256, 64, workers, true) == kOk;
        if (ok)
            SetTaskScheduler(m_kernel.get());
    }
    ~CTestWorkers() { Stop(); }
    CTestWorkers(const CTestWorkers&) = delete;
    CTestWorkers& operator=(const CTestWorkers&) = delete;
    // Takes the kernel away again and shuts it down.
    void Stop()
    {
        if (m_kernel == nullptr)
            return;
        SetTaskScheduler(nullptr);
        m_kernel->Shutdown();
        m_kernel.reset();
    }

    bool ok = true;

private:
    std::unique_ptr<CTaskScheduler> m_kernel;
};

// A task kernel with the given workers made the process's for the fixture's life, and accumulator layers sized for
// it; Sum adds particle i over the layers.
class CLayeredKernel
{
public:
    CLayeredKernel(u32 workers, u32 particles) : m_particles(particles)
    {
        m_kernel = std::make_unique<CTaskScheduler>();
        ok = m_kernel->Init(1024, 256, 256, 64, workers, true) == kOk;
        if (!ok)
            return;
        SetTaskScheduler(m_kernel.get());
        layers = m_kernel->GetContextCount();
        entries.assign(size_t(layers) * particles, CVector4{0, 0, 0, 0});
    }
    ~CLayeredKernel()
    {
        if (!ok)
            return;
        SetTaskScheduler(nullptr);
        m_kernel->Shutdown();
    }
    CLayeredKernel(const CLayeredKernel&) = delete;
    CLayeredKernel& operator=(const CLayeredKernel&) = delete;

    CVector4 Sum(u32 i) const
    {
        CVector4 sum = {0, 0, 0, 0};
        for (u32 l = 0; l < layers; ++l)
        {
            const CVector4& e = entries[size_t(l) * m_particles + i];
            sum = {sum.x + e.x, sum.y + e.y, sum.z + e.z, sum.w + e.w};
        }
        return sum;
    }

    bool ok = false;
    u32 layers = 0;
    std::vector<CVector4> entries;

private:
    u32 m_particles;
    std::unique_ptr<CTaskScheduler> m_kernel;
};
// The workers a zone is stepped on in a test: a layered kernel of the given workers and the stepping thread's job
// ring (without a ring every job runs on the stepping thread); nothing for 0 workers, so every job runs inline.
class CSteppingWorkers
{
public:
    explicit CSteppingWorkers(u32 workers)
    {
        if (workers == 0)
            return;
        kernel = std::make_unique<CLayeredKernel>(workers, 8);
        ok = kernel->ok;
        if (ok)
        {
            ring = std::make_unique<CThreadRing>();
            ok = ring->ok;
        }
    }

    bool ok = true;
    std::unique_ptr<CLayeredKernel> kernel;
    std::unique_ptr<CThreadRing> ring;
};
} // namespace NZyrEngine
