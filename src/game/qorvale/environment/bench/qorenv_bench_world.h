// What every environment benchmark runs on: the thread's error database and ring buffer, an optional task kernel
// of workers published as the scheduler, and a current physics world published to the scene.
#pragma once

#include "containers/error_db.h"
#include "containers/shared_registry.h"
#include "memory/ring_buffer.h"
#include "os/task_kernel.h"
#include "physics/ph_world.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace NZyrEngine
{
class CBenchWorld
{
public:
    // workers 0: no kernel (everything runs on the calling thread).
    explicit CBenchWorld(u32 workers)
    {
        if (GetThreadErrorDb() == nullptr)
            CreateThreadErrorDb();
        static SSharedTlsSlot record = {0, 0, 0};
        m_record = &record;
        m_ring.Init(0x40000, 0);
        PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), m_record, &m_ring);
        if (workers != 0)
        {
            if (m_kernel.Init(4096, 1024, 1024, 256, workers, true) != kOk)
            {
                std::fprintf(stderr, "qorenv_bench: the task kernel did not start\n");
                std::abort();
            }
            SetTaskScheduler(&m_kernel);
        }
        m_world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(m_world.get());
        SetScenePhysicsWorld(m_world->GetSceneLink());
    }
    ~CBenchWorld()
    {
        SetScenePhysicsWorld(nullptr);
        SetCurrentPhWorld(nullptr);
        m_world.reset();
        if (GetTaskScheduler() == &m_kernel)
        {
            SetTaskScheduler(nullptr);
            m_kernel.Shutdown();
        }
        SetSharedTlsValue(*m_record, nullptr);
        m_ring.Release();
    }
    CBenchWorld(const CBenchWorld&) = delete;
    CBenchWorld& operator=(const CBenchWorld&) = delete;

private:
    SSharedTlsSlot* m_record = nullptr;
    CRingBuffer m_ring;
    CTaskScheduler m_kernel;
    std::unique_ptr<CPhWorld> m_world;
};

// The thread count of a whole-machine run: every core, at least two.
inline u32 BenchFullWidth()
{
    const u32 cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores : 2;
}
} // namespace NZyrEngine
