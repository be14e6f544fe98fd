// The frame of an environment: the parallel-for, the entity update with its lists and LOD window, the physics
// step with its solver stages, and bodies that fall under the configured gravity.
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "physics/tests/thread_ring.h"
#include "resource/resource_context.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace NZyrQorTest
{
namespace
{
class QorFrame : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        ASSERT_TRUE(m_ring.ok);
    }
    void TearDown() override
    {
        StopKernel();
        CQorEnvTest::TearDown();
    }
    void StartKernel(u32 workers)
    {
        m_kernel = std::make_unique<CTaskScheduler>();
        ASSERT_EQ(m_kernel->Init(1024, 256, 256, 64, workers, true), kOk);
        SetTaskScheduler(m_kernel.get());
    }
    void StopKernel()
    {
        if (m_kernel == nullptr)
            return;
        SetTaskScheduler(nullptr);
        m_kernel->Shutdown();
        m_kernel.reset();
    }

    CThreadRing m_ring;
    std::unique_ptr<CTaskScheduler> m_kernel;
};

TEST(QorParallelFor, JobsAreTheSmallerOfChunksAndWorkersLessTheCaller)
{
    struct SCase
    {
        u32 count, chunk, workers, jobs;
    };
    const SCase cases[] = {
        {0, 8, 6, 0}, {5, 8, 6, 0}, {100, 8, 6, 5}, {100, 8, 0, 0}, {100, 8, 1, 0}, {9, 8, 6, 1}, {100, 0, 3, 2},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(QorParallelJobCount(c.count, c.chunk, c.workers), c.jobs)
            << c.count << " items, chunk " << c.chunk << ", " << c.workers << " workers";
}

TEST_F(QorFrame, ParallelForHandsOutEveryItemOnceWithOrWithoutWorkers)
{
    for (u32 workers : {0u, 6u})
    {
        if (workers != 0)
            StartKernel(workers);
        std::vector<std::atomic<u32>> visits(100);
        auto body = [&visits](u32 i) { visits[i].fetch_add(1); };
        const u32 spawned = QorParallelFor(GetTaskScheduler(), body, 100, 8, "UpdateEntities");
        EXPECT_EQ(spawned, workers == 0 ? 0u : 5u);
        for (const std::atomic<u32>& v : visits)
            EXPECT_EQ(v.load(), 1u);
        EXPECT_EQ(QorParallelFor(GetTaskScheduler(), body, 5, 8, "UpdateEntities"), 0u);
        EXPECT_EQ(QorParallelFor(GetTaskScheduler(), body, 0, 8, "UpdateEntities"), 0u);
        StopKernel();
    }
}

TEST_F(QorFrame, HomeRangesHandOutEveryItemOnceAndCountTheCallersShare)
{
    struct SCase
    {
        u32 workers, count, participants, jobs;
    };
    // Participants capped by the workers plus the caller, by the items and by kQorMaxHomeRanges; 0 acts as 1.
    const SCase cases[] = {{0, 50, 4, 0}, {2, 50, 2, 1}, {2, 50, 6, 2}, {6, 3, 6, 2}, {6, 101, 6, 5},
                           {6, 1, 6, 0},  {6, 0, 6, 0},  {6, 64, 0, 0}, {6, 7, 1, 0}, {40, 100, 40, 31}};
    for (const SCase& c : cases)
    {
        if (c.workers != 0)
            StartKernel(c.workers);
        std::vector<std::atomic<u32>> visits(c.count + 1);
        std::atomic<u32> onCaller{0};
        const std::thread::id caller = std::this_thread::get_id();
        auto body = [&](u32 i)
        {
            visits[i].fetch_add(1);
            if (std::this_thread::get_id() == caller)
                onCaller.fetch_add(1);
        };
        SQorCallerShare share;
        EXPECT_EQ(QorParallelForHomeRanges(GetTaskScheduler(), body, c.count, c.participants, "CustomShape", &share),
                  c.jobs)
            << c.workers << " workers, " << c.count << " items, " << c.participants << " participants";
        for (u32 i = 0; i < c.count; ++i)
            ASSERT_EQ(visits[i].load(), 1u) << "item " << i << " of " << c.count << ", " << c.workers << " workers";
        EXPECT_EQ(visits[c.count].load(), 0u);
        EXPECT_EQ(share.items, onCaller.load());
        StopKernel();
    }
}

TEST_F(QorFrame, HomeRangesOfABusyWorkerAreFinishedByTheOthers)
{
    // Worker 0 is held by a task until the loop has returned, so its range is done by the caller or worker 1. With
    // no worker 1 the caller finishes it in its own share, before it waits for the job queued on worker 0.
    for (u32 workers : {1u, 2u})
    {
        StartKernel(workers);
        std::atomic<bool> release{false};
        std::atomic<bool> held{false};
        std::atomic<u64> sync{0};
        struct SHold
        {
            std::atomic<bool>* release;
            std::atomic<bool>* held;
            void operator()() const
            {
                held->store(true);
                while (!release->load())
                    std::this_thread::yield();
            }
        };
        ASSERT_NE(SpawnTaskJob(GetTaskScheduler(), nullptr, SHold{&release, &held}, &sync, kPhLoopQueue, "Hold",
                               kPhLoopJobColour, 0)
                      .counter,
                  nullptr);
        while (!held.load())
            std::this_thread::yield();
        std::vector<std::atomic<u32>> visits(40);
        auto body = [&visits](u32 i) { visits[i].fetch_add(1); };
        SQorCallerShare share;
        EXPECT_EQ(QorParallelForHomeRanges(GetTaskScheduler(), body, 40, workers + 1, "CustomShape", &share), workers);
        for (const std::atomic<u32>& v : visits)
            EXPECT_EQ(v.load(), 1u) << workers << " workers";
        if (workers == 1)
        {
            EXPECT_EQ(share.items, 40u);
        }
        release.store(true);
        NPhDispatchDetail::WaitForJobs(GetTaskScheduler(), &sync, "Hold");
        StopKernel();
    }
}

// Entities the custom-shape hook was applied to, by id (the hook is a plain function).
std::vector<std::atomic<u32>>& ShapedEntities()
{
    static std::vector<std::atomic<u32>> shaped(128);
    return shaped;
}

TEST_F(QorFrame, TheCustomShapeJobShapesEveryListedEntityOnceWithOrWithoutWorkers)
{
    GetEntityHooks().customShapeApply = [](SQorEntity* entity) { ShapedEntities()[entity->id].fetch_add(1); };
    // Counts below, at and past a run per participant, some not a multiple of the run length.
    for (u32 workers : {0u, 2u, 6u})
    {
        if (workers != 0)
            StartKernel(workers);
        for (u32 count : {1u, 7u, 37u, 64u, 101u})
        {
            for (std::atomic<u32>& s : ShapedEntities())
                s.store(0);
            CTestScene scene;
            for (u32 i = 0; i < count; ++i)
            {
                SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
                ASSERT_LT(entity->id, ShapedEntities().size());
                scene.customShapeIds.Add(entity->id);
            }
            scene.RunCustomShapeJob(nullptr);
            for (const u64 id : scene.customShapeIds)
                ASSERT_EQ(ShapedEntities()[id].load(), 1u) << "entity " << id << " of " << count << ", " << workers
                                                           << " workers";
        }
        StopKernel();
    }
}

// Passes the slow custom-shape hook below made, by entity id.
std::vector<std::atomic<u32>>& SlowShapedEntities()
{
    static std::vector<std::atomic<u32>> shaped(128);
    return shaped;
}

TEST_F(QorFrame, TheCustomShapeJobShapesEveryEntityOncePerPassAsItTakesOnWorkers)
{
    // Entities slow enough for the timed job to take on workers after its first pass.
    GetEntityHooks().customShapeApply = [](SQorEntity* entity)
    {
        SlowShapedEntities()[entity->id].fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until)
        {
        }
    };
    for (u32 workers : {2u, 6u})
    {
        StartKernel(workers);
        for (std::atomic<u32>& s : SlowShapedEntities())
            s.store(0);
        CTestScene scene;
        for (u32 i = 0; i < 37; ++i)
        {
            SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
            ASSERT_LT(entity->id, SlowShapedEntities().size());
            scene.customShapeIds.Add(entity->id);
        }
        for (u32 pass = 1; pass <= 4; ++pass)
        {
            scene.RunCustomShapeJob(nullptr);
            for (const u64 id : scene.customShapeIds)
                ASSERT_EQ(SlowShapedEntities()[id].load(), pass) << "entity " << id << ", " << workers << " workers";
        }
        EXPECT_GE(scene.customShapeEntityNs, 20000u);
        StopKernel();
    }
}

using CStageScene = TStageRecorder<CTestScene>;

TEST_F(QorFrame, TheSolverStagesRunOnTheSteppingThreadInsideTheRootsStepOnly)
{
    StartKernel(2);
    CStageScene scene;
    CCubeMaker cubes;
    SQorEntity* entity = AddBodyEntity(&scene, cubes.Make(scene.GetZone(), {0, 5, 0}));
    ASSERT_NE(entity, nullptr);
    for (u32 frame = 0; frame < 3; ++frame)
    {
        scene.UpdateEntities(1.0f / 30.0f);
        scene.sphereCollisionIds.Add(entity->id);
        scene.AdvancePhysics(1.0f / 30.0f);
        EXPECT_EQ(scene.GetZone()->zoneFlags & 1u, 0u);
    }
    // The zone raises both stages once per pass of its main solve.
    const u64 passes = scene.GetZone()->passCounts[0];
    EXPECT_EQ(scene.preext, 3u * passes);
    EXPECT_EQ(scene.precol, 3u * passes);
    EXPECT_TRUE(scene.stepBitSet);
    EXPECT_TRUE(scene.onCaller);
    // The external stage ran the mid-step pass: one sphere collision a frame.
    EXPECT_EQ(GetEntityHookCalls(EQorHook::SimpleCollision), 3u);
    // The engine's own world step leaves the environment's zone alone.
    const u64 frames = scene.GetZone()->frameNumber;
    m_world->Step(33333);
    EXPECT_EQ(scene.GetZone()->frameNumber, frames);
}

TEST_F(QorFrame, MidSyncWithoutWorkersDoesTheWorkOnTheCaller)
{
    CTestScene scene;
    for (u32 i = 0; i < 40; ++i)
        scene.CreateEntity(~0ull, nullptr);
    for (u64 id = 0; id < 40; ++id)
        scene.sphereCollisionIds.Add(id);
    SQorEntity* parent = scene.FindEntity(0);
    for (u64 id = 1; id < 10; ++id)
    {
        scene.FindEntity(id)->attachParent = parent->id;
        scene.attachmentIds.Add(id);
    }
    scene.FindEntity(9)->attachParent = 12345; // its parent is gone: skipped
    scene.RunPhysMidSync();
    EXPECT_EQ(GetEntityHookCalls(EQorHook::SimpleCollision), 40u);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::PlaceAttachment), 8u);
}

TEST_F(QorFrame, CondemnedEntitiesLeaveAfterTheJobAndTheOthersFillTheirLists)
{
    StartKernel(3);
    CTestScene scene;
    SQorEntity* expired = scene.CreateEntity(~0ull, nullptr);
    expired->flags |= SQorEntity::kFlagCondemned;
    expired->removeCountdown = 0.0f;
    const u64 expiredId = expired->id;
    SQorEntity* waiting = scene.CreateEntity(~0ull, nullptr);
    waiting->flags |= SQorEntity::kFlagCondemned | SQorEntity::kFlagSceneGlob;
    waiting->removeCountdown = 0.5f;
    SQorEntity* attached = scene.CreateEntity(~0ull, nullptr);
    attached->attachParent = waiting->id;
    SQorEntity* creating = scene.CreateEntity(~0ull, nullptr);
    creating->flags |= SQorEntity::kFlagBeingCreated;
    scene.levelIds.Add(waiting->id);
    scene.levelIds.Add(4242);
    GetEntityHooks().needsCustomShape = [](SQorEntity*) { return true; };
    scene.UpdateEntities(0.1f);
    EXPECT_EQ(scene.FindEntity(expiredId), nullptr);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::FrameUpdate), 2u) << "the expired and the unfinished entity are not updated";
    EXPECT_EQ(scene.customShapeIds.Count(), 2u);
    EXPECT_LT(scene.customShapeIds[0], scene.customShapeIds[1]);
    EXPECT_EQ(scene.attachmentIds.Count(), 1u);
    EXPECT_EQ(scene.sceneGlobIds.Count(), 1u);
    EXPECT_EQ(scene.levelIds.Count(), 1u) << "a level id whose entity is gone is dropped";
    EXPECT_EQ(GetEntityHookCalls(EQorHook::CompletePendingLoads), 1u);
    scene.UpdateEntitiesPost(0.1f);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::PostUpdate), 2u);
}

TEST_F(QorFrame, QueuedBodiesWakeTwoAFrameSmallestKeyFirst)
{
    CTestScene scene;
    CCubeMaker cubes;
    SPhItemHandle bodies[3];
    for (u32 i = 0; i < 3; ++i)
        bodies[i] = cubes.Make(scene.GetZone(), {f32(i) * 3.0f, 0, 0});
    ASSERT_TRUE(scene.QueueBodyWake(bodies[0], 30));
    ASSERT_TRUE(scene.QueueBodyWake(bodies[1], 10));
    ASSERT_TRUE(scene.QueueBodyWake(bodies[2], 20));
    auto woken = [&](u32 i) { return (PhGetBody(bodies[i])->params.stateFlags & 0x40000u) != 0; };
    for (u32 i = 0; i < 3; ++i)
        PhGetBody(bodies[i])->params.stateFlags &= ~0x40000u;
    scene.UpdateEntities(0.1f);
    EXPECT_FALSE(woken(0));
    EXPECT_TRUE(woken(1));
    EXPECT_TRUE(woken(2));
    EXPECT_EQ(scene.bodyWakeQueue.Count(), 2u);
    scene.UpdateEntities(0.1f);
    EXPECT_TRUE(woken(0));
    EXPECT_EQ(scene.bodyWakeQueue.Count(), 1u);
}

class QorLodWindow : public QorFrame
{
protected:
    // Ten LOD candidates in a common environment with one viewer, priorities 10 (id 0) down to 1 (id 9).
    void Run(const std::string& common, bool chargeOnLast)
    {
        const std::string json = UseScratchData();
        WriteJson(json, "common_config.json", common);
        CTestCommon environment(1, 0);
        environment.flags |= 1;
        for (u32 i = 0; i < 10; ++i)
            environment.CreateEntity(~0ull, nullptr)->lodPriority = 10.0f - f32(i);
        if (chargeOnLast)
        {
            SQorChargeCollision* record = environment.AddChargeCollision();
            record->idA = 9;
            record->idB = 1000;
        }
        // Every entity is a candidate and keeps the priority given above.
        GetEntityHooks().isLodCandidate = [](SQorEntity*) { return true; };
        GetEntityHooks().computeLodPriority = [](SQorEntity*) { return true; };
        GetEntityHooks().setFidelityTarget = [](SQorEntity* entity, f32 target, f32) { entity->fidelityTarget = target; };
        environment.UpdateEntities(0.1f);
        targets.clear();
        for (u64 id = 0; id < 10; ++id)
            targets.push_back(environment.FindEntity(id)->fidelityTarget);
    }
    std::vector<f32> targets;
};

TEST_F(QorLodWindow, TheWindowFillsFullThenPartialFidelityByPriority)
{
    Run(R"({"lod": {"win": {"full": [4.0, 4.0], "partial": [4.0, 4.0]}}})", false);
    EXPECT_EQ(targets, (std::vector<f32>{1, 1, 1, 1, 0.875f, 0.625f, 0.375f, 0.125f, 0, 0}));
    Run(R"({"lod": {"win": {"full": [4.0, 4.0], "partial": [4.0, 4.0]}}})", true);
    EXPECT_EQ(targets.back(), 1.0f) << "a side of a live charge collision keeps full fidelity";
    Run(R"({})", false);
    EXPECT_EQ(targets, std::vector<f32>(10, 0.0f));
}

// Every entity body's particles after each of frames frames of twelve falling soft cubes, the first four shaped at the
// pre-external stage and the next four taking simple collision at the pre-collision stage, each hook moving its
// body's particles by what it reads of them; with fuse set the zone fuses the passes of its unnamed bodies.
std::vector<std::vector<CVector3>> RunStagedCubes(bool fuse, u32 frames, u64* bodiesFused)
{
    GetEntityHooks().customShapeApply = [](SQorEntity* entity)
    {
        for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* body = it.Body())
                for (CVector3& p : body->positions)
                    p.x += 0.01f * (p.y - std::floor(p.y));
    };
    GetEntityHooks().simpleCollision = [](SQorEntity* entity, int)
    {
        for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* body = it.Body())
                for (CVector3& p : body->positions)
                    p.z -= 0.005f * (p.y - std::floor(p.y));
    };
    CTestScene scene;
    scene.GetZone()->fuseUnnamedBodies = fuse;
    CCubeMaker cubes;
    std::vector<SQorEntity*> entities;
    for (u32 i = 0; i < 12; ++i)
    {
        const SPhItemHandle handle = cubes.Make(scene.GetZone(), {f32(i % 4) * 3.0f, 10.0f + f32(i), f32(i / 4) * 3.0f});
        // A soft shape: each pass pulls the particles part of the way back to it, so where the hooks' moves fall
        // among the passes shows in every bit.
        CPhBody* body = PhGetBody(handle);
        body->SetShapeStiffness(0.5f);
        body->EnableShapeSet1(true);
        entities.push_back(AddBodyEntity(&scene, handle));
    }
    std::vector<std::vector<CVector3>> steps;
    for (u32 frame = 0; frame < frames; ++frame)
    {
        scene.UpdateEntities(1.0f / 60.0f);
        for (u32 i = 0; i < 4; ++i)
            scene.AddCustomShapeId(entities[i]->id);
        for (u32 i = 4; i < 8; ++i)
            scene.simpleCollisionIds.Add(entities[i]->id);
        scene.AdvancePhysics(1.0f / 60.0f);
        scene.UpdateEntitiesPost(1.0f / 60.0f);
        std::vector<CVector3>& step = steps.emplace_back();
        for (SQorEntity* entity : entities)
        {
            const CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
            step.insert(step.end(), body->positions.begin(), body->positions.end());
        }
    }
    *bodiesFused = scene.GetZone()->bodiesFused;
    return steps;
}

TEST_F(QorFrame, FusedPassesLeaveTheBodiesOfTheStageJobsToTheirStagesBitForBit)
{
    // The stage jobs' entities are declared to the zone: their bodies keep their pass-by-pass walks between the
    // stages while the four cubes no job reaches run fused, and no particle bit of any body changes in any frame.
    constexpr u32 kFrames = 40;
    for (u32 workers : {0u, 3u})
    {
        if (workers != 0)
            StartKernel(workers);
        u64 plainFused = 0;
        u64 fused = 0;
        const auto plain = RunStagedCubes(false, kFrames, &plainFused);
        const auto fusedSteps = RunStagedCubes(true, kFrames, &fused);
        EXPECT_EQ(plainFused, 0u);
        // The four unreached cubes, in both spans of every frame's solve.
        EXPECT_EQ(fused, 4u * 2u * kFrames) << workers << " workers";
        ASSERT_EQ(plain.size(), fusedSteps.size());
        for (u64 k = 0; k < plain.size(); ++k)
        {
            ASSERT_EQ(plain[k].size(), fusedSteps[k].size());
            ASSERT_EQ(std::memcmp(plain[k].data(), fusedSteps[k].data(), plain[k].size() * sizeof(CVector3)), 0)
                << workers << " workers, frame " << k;
        }
        StopKernel();
    }
}

TEST_F(QorFrame, AHundredBodiesFallUnderTheDataTreesGravityWithTheStagesOnTheCaller)
{
    StartKernel(3);
    CStageScene scene;
    scene.flags |= 1;
    CCubeMaker cubes;
    std::vector<u64> ids;
    for (u32 i = 0; i < 100; ++i)
    {
        SQorEntity* entity = AddBodyEntity(&scene, cubes.Make(scene.GetZone(), {f32(i % 10) * 3.0f, 10.0f, f32(i / 10) * 3.0f}));
        ASSERT_NE(entity, nullptr);
        ids.push_back(entity->id);
    }
    for (u32 frame = 0; frame < 60; ++frame)
    {
        scene.UpdateEntities(1.0f / 60.0f);
        scene.AdvancePhysics(1.0f / 60.0f);
        scene.UpdateEntitiesPost(1.0f / 60.0f);
    }
    EXPECT_EQ(GetEntityHookCalls(EQorHook::FrameUpdate), 6000u);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::PostUpdate), 6000u);
    EXPECT_EQ(scene.preext, 60u * scene.GetZone()->passCounts[0]);
    EXPECT_EQ(scene.precol, 60u * scene.GetZone()->passCounts[0]);
    EXPECT_TRUE(scene.onCaller);
    EXPECT_TRUE(scene.stepBitSet);
    // 60 steps of 1/60 s under -9.80665: about g t^2 / 2 with t = 1 s, a little less for the steps.
    for (u64 id : ids)
    {
        const CPhBody* body = PhGetBody(scene.FindEntity(id)->GetRootBodyHandle());
        ASSERT_NE(body, nullptr);
        const f32 fallen = 10.5f - body->centre.y;
        EXPECT_GT(fallen, 4.5f) << id;
        EXPECT_LT(fallen, 5.0f) << id;
    }
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
std::atomic<u32> g_underDefaultTable{0};
CResourceTable* g_defaultTable = nullptr;

TEST_F(QorFrame, EachEntityIsUpdatedUnderTheDefaultResourceTable)
{
    StartKernel(2);
    alignas(64) static unsigned char stand[64];
    g_defaultTable = reinterpret_cast<CResourceTable*>(stand);
    CResourceTable* saved = GetDefaultResourceTable();
    SetDefaultResourceTable(g_defaultTable);
    g_underDefaultTable = 0;
    CTestScene scene;
    for (u32 i = 0; i < 40; ++i)
        scene.CreateEntity(~0ull, nullptr);
    GetEntityHooks().frameUpdate = [](SQorEntity*, f32, const CMatrix34&, const CVector4&)
    {
        if (CAssetContext().GetTable() == g_defaultTable)
            g_underDefaultTable.fetch_add(1);
    };
    const CResourceTable* before = CAssetContext().GetTable();
    scene.UpdateEntities(0.1f);
    EXPECT_EQ(g_underDefaultTable.load(), 40u);
    EXPECT_EQ(CAssetContext().GetTable(), before) << "the caller's selection is back";
    SetDefaultResourceTable(saved);
}
} // namespace
} // namespace NZyrQorTest
