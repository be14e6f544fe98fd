// Particle-system updates: at once without a kernel, as single-runner jobs on two workers against the frame's
// counter, refused while the thread's ring is locked, and a second runner of a finished job.
#include "gs/particle_update.h"
#include "gs/single_runner_job.h"
#include "gs/tests/gs_test_support.h"
#include "thread_ring_support.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Stands in for a particle system and counts its calls. The counters are atomic because workers
// call it. The matrix and the seconds are plain, so a test may read them only after the wait, or
// after an update run on its own thread.
class CCountingSystem : public IGParticleSimulation
{
public:
    void SetWorldTransform(const CMatrix44& w) override { world = w; }
    void Update(f32 s, const CMatrix44&, const CMatrix44&) override
    {
        seconds = s;
        updates.fetch_add(1, std::memory_order_relaxed);
    }
    void PostUpdate() override { postUpdates.fetch_add(1, std::memory_order_relaxed); }

    CMatrix44 world{};
    f32 seconds = 0.0f;
    std::atomic<i32> updates{0};
    std::atomic<i32> postUpdates{0};
};

SGParticleSystemUpdateJob Job(IGParticleSimulation* system, f32 dx)
{
    SGParticleSystemUpdateJob job{};
    job.system = system;
    // Elements 0, 5, 10 and 15 are the diagonal, so both matrices start as identity. The parent's
    // first three are then overwritten, and its last stays 1.
    for (u32 i = 0; i < 4; ++i)
        job.local.m[i * 5] = job.parent.m[i * 5] = 1.0f;
    job.local.m[12] = dx; // local: a move along x
    job.parent.m[0] = job.parent.m[5] = job.parent.m[10] = 2.0f; // parent: a scale by 2
    job.seconds = 0.25f;
    return job;
}

TEST(ParticleUpdate, WithoutAKernelTheUpdateRunsAtOnce)
{
    SParticleUpdateSync sync;
    // Without a scheduler there is no counter to wait on, yet the sync still counts as created.
    // UpdateParticleSystem then does all its work before it returns, which is why the results are
    // read without a Wait.
    sync.Create(nullptr);
    EXPECT_EQ(sync.created, 1u);
    EXPECT_EQ(sync.counter, nullptr);
    CCountingSystem system;
    UpdateParticleSystem(sync, Job(&system, 3.0f));
    EXPECT_EQ(system.updates.load(), 1);
    EXPECT_EQ(system.postUpdates.load(), 1);
    EXPECT_EQ(system.seconds, 0.25f);
    // 3 × 2 = 6. With the factors swapped the move would come after the scale and stay 3.
    EXPECT_EQ(system.world.m[12], 6.0f) << "world = local × parent: the move is scaled";
    EXPECT_EQ(system.world.m[0], 2.0f);
    sync.Release();
    EXPECT_EQ(sync.created, 0u);
}

TEST(ParticleUpdate, JobsRunOnceEachOnTheWorkersBeforeTheWaitReturns)
{
    CTestThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CTaskScheduler scheduler;
    ASSERT_EQ(scheduler.Init(1024, 256, 256, 64, 2, true), kOk);
    SParticleUpdateSync sync;
    sync.Create(&scheduler);
    ASSERT_NE(sync.counter, nullptr);
    std::vector<std::unique_ptr<CCountingSystem>> systems;
    for (u32 frame = 0; frame < 3; ++frame)
    {
        for (u32 i = 0; i < 200; ++i)
        {
            // The systems are made once and kept for all three frames, so the totals must equal
            // frame + 1, and a lost or repeated job would show. They are held by pointer because
            // jobs already queued refer to them while the vector still grows.
            if (frame == 0)
                systems.push_back(std::make_unique<CCountingSystem>());
            UpdateParticleSystem(sync, Job(systems[i].get(), static_cast<f32>(i)));
        }
        // The jobs of the whole frame share one counter, and it is used again for the next frame
        // once this returns.
        sync.Wait();
        for (u32 i = 0; i < 200; ++i)
        {
            ASSERT_EQ(systems[i]->updates.load(), static_cast<i32>(frame + 1)) << i;
            ASSERT_EQ(systems[i]->postUpdates.load(), static_cast<i32>(frame + 1));
            ASSERT_EQ(systems[i]->world.m[12], 2.0f * static_cast<f32>(i));
        }
    }
    // The sync goes before the scheduler that it was created with.
    sync.Release();
    scheduler.Shutdown();
}

TEST(ParticleUpdate, ALockedRingQueuesNothing)
{
    CTestThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CTaskScheduler scheduler;
    ASSERT_EQ(scheduler.Init(1024, 256, 256, 64, 1, true), kOk);
    SParticleUpdateSync sync;
    sync.Create(&scheduler);
    CCountingSystem system;
    {
        CRingBufferScope scope;
        // Holding the scope open on this thread's ring is what locks it, so the spawn below cannot
        // take space for a job record and returns an empty handle.
        scope.Open(&ring.ring);
        const STaskHandle handle = SpawnParticleSystemUpdate(&scheduler, Job(&system, 1.0f), sync.counter);
        EXPECT_EQ(handle.counter, nullptr);
        EXPECT_EQ(sync.counter->load(), 0u) << "nothing queued on the frame's counter";
        // The update itself still happens: with nothing this thread can run, it runs here.
        UpdateParticleSystem(sync, Job(&system, 1.0f));
        EXPECT_EQ(system.updates.load(), 1);
    }
    // Called after the scope has closed. The count is still 1, so the refused spawn was not kept
    // back to run later.
    sync.Wait();
    EXPECT_EQ(system.updates.load(), 1);
    sync.Release();
    scheduler.Shutdown();
}

TEST(ParticleUpdate, ASecondRunnerOfAFinishedJobOnlyDropsItsReferences)
{
    CCountingSystem system;
    // The record, counter and fence are wired by hand, because no scheduler takes part. Each count
    // of 2 stands for two runners of the same job, each of which gives up one reference.
    SGSingleRunnerRecord<SGParticleSystemUpdateJob> record{Job(&system, 1.0f), nullptr, nullptr};
    STaskCounter counter;
    counter.refCount.store(2);
    counter.state.store(kSingleRunnerFinished);
    counter.data = &record;
    SRingBufferFence fence{};
    fence.refCount.store(2);
    record.counter = &counter;
    record.fence = &fence;
    STaskDesc desc{};
    desc.data = &record;
    SingleRunnerBody<SGParticleSystemUpdateJob, &RunParticleSystemUpdate>(nullptr, &desc);
    // The finished state keeps the runner from doing the update again, but it still drops one
    // reference on the counter and one on the fence, 2 to 1. If it skipped that, they would never
    // reach 0.
    EXPECT_EQ(system.updates.load(), 0);
    EXPECT_EQ(counter.refCount.load(), 1);
    EXPECT_EQ(fence.refCount.load(), 1);
    // A queued one is claimed and run: its references go the same way.
    counter.state.store(kSingleRunnerQueued);
    SingleRunnerBody<SGParticleSystemUpdateJob, &RunParticleSystemUpdate>(nullptr, &desc);
    EXPECT_EQ(system.updates.load(), 1);
    EXPECT_EQ(counter.state.load(), kSingleRunnerFinished);
    EXPECT_EQ(counter.refCount.load(), 0);
    EXPECT_EQ(fence.refCount.load(), 0);
}
} // namespace
} // namespace NZyrEngine
