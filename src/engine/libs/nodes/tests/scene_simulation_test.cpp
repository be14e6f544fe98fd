/*
 * Drives the per-frame phases of the scene's node tables, SimulationBefore, Simulation and
 * SimulationAfter, over fake entries that count their calls, and checks who is called, with which
 * step, in what order and in how many jobs. CSimulationTest runs its tests twice, with a
 * two-worker kernel and inline; the plain tests build their own kernel or container for full
 * queues, scarce counters, call order, frame lists and particle matrices. Fence ids of the
 * thread's ring buffer serve as a count of submitted jobs. A scheduler is installed before the
 * container is initialised and removed after it is shut down.
 */
#include "nodes/scene_node_tables.h"
#include "nodes/tests/scene_test_support.h"

#include "os/frame_clock.h"
#include "os/task_kernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Entries of the kinds that are not nodes here: they note their calls, and the order of calls on one thread.
std::vector<std::string>* g_order = nullptr;

// The list has no lock, so g_order is set only in the test that runs without a kernel; elsewhere
// it is null and the call does nothing, even from worker threads.
void Note(const std::string& what)
{
    if (g_order != nullptr)
        g_order->push_back(what);
}

// An entry without a scene node behind it. Its counters are atomic because a phase may call it
// from a worker; the name is only read during a phase.
class CFakeAudioShape final : public ISceneAudioShape
{
public:
    CNode3D* GetSceneNode() override { return nullptr; }
    void SimulationBefore(f32 dt) override
    {
        log.before.fetch_add(1);
        log.lastDt.store(dt);
        Note("shape " + name);
    }
    SCallLog log;
    std::string name;
};

// Both steps write lastDt, so it holds the step of whichever phase ran last. Only the before-step
// calls Note, which keeps after-steps out of the recorded order.
class CFakeEmitter final : public ISceneSoundEmitter
{
public:
    CNode3D* GetSceneNode() override { return nullptr; }
    void SimulationBefore(f32 dt) override
    {
        log.before.fetch_add(1);
        log.lastDt.store(dt);
        Note("emitter " + name);
    }
    void SimulationAfter(f32 dt) override
    {
        log.after.fetch_add(1);
        log.lastDt.store(dt);
    }
    SCallLog log;
    std::string name;
};

// The same fake goes into the listener table and the locator table. Separate counters show which
// of the two calls an entry got.
class CFakeListener final : public ISceneSoundListener
{
public:
    CNode3D* GetSceneNode() override { return nullptr; }
    void SimulationAfter(f32) override { log.after.fetch_add(1); }
    void ListenerSimulationAfter(f32) override { log.listenerAfter.fetch_add(1); }
    SCallLog log;
};

// afterSeenAtEnd copies this entry's own after count at the moment its end call runs. Equal to the
// frame number, it shows that the after-step came first; -1 means that no end call was made.
class CFakeGpuParticles final : public ISceneGpuParticleSystem
{
public:
    CNode3D* GetSceneNode() override { return nullptr; }
    void SimulationAfter(f32) override { log.after.fetch_add(1); }
    void EndEffectSimulation() override
    {
        // Every after-step of the phase has returned by now.
        afterSeenAtEnd = log.after.load();
        log.endEffect.fetch_add(1);
        Note("end " + name);
    }
    SCallLog log;
    int afterSeenAtEnd = -1;
    std::string name;
};

// A real CNode3D as well as a table entry, so its row can sit under parents and feed a composed
// matrix. The fields are plain values: the test that uses it runs without a kernel, on one thread.
class CFakeParticleSystem : public CNode3D, public ISceneParticleSystem
{
public:
    CNode3D* GetSceneNode() override { return this; }
    void StoreWorldMatrix(const CMatrix44& world) override { stored = world; }
    void AdvanceInstance(f32 dt, const CMatrix44& world) override
    {
        advancedDt = dt;
        advancedWorld = world;
    }
    CMatrix44 stored = {};
    CMatrix44 advancedWorld = {};
    f32 advancedDt = -1.0f;
};

// The scene with or without a task kernel of two workers; the test's thread has a ring buffer.
class CSimulationTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        // The scheduler has to be in place before the container is initialised: the phase counter
        // exists only if there is a kernel by then, which the last assertion checks.
        if (GetParam())
        {
            ASSERT_EQ(m_kernel.Init(1024, 1024, 1024, 64, 2, true), kOk);
            m_kernel.SetSpread(true);
            SetTaskScheduler(&m_kernel);
        }
        ASSERT_TRUE(m_ring.ok);
        ASSERT_EQ(m_container.Init(4), kOk);
        SetSceneContainer(&m_container);
        ASSERT_EQ(Tables().GetPhaseCounter() != nullptr, GetParam());
    }
    // The container goes first, while the kernel it used is still alive. The counters are checked
    // between the two shutdowns, when nothing may hold one any longer.
    void TearDown() override
    {
        SetSceneContainer(nullptr);
        m_container.Shutdown();
        if (GetParam())
        {
            SetTaskScheduler(nullptr);
            EXPECT_EQ(m_kernel.GetLiveTaskCounters(), 0);
            EXPECT_EQ(m_kernel.GetLiveSyncCounters(), 0);
            m_kernel.Shutdown();
        }
    }
    CSceneNodeTables& Tables() { return *m_container.GetNodeTables(); }

    CTaskScheduler m_kernel;
    CThreadRingScope m_ring;
    CSceneContainer m_container;
};

INSTANTIATE_TEST_SUITE_P(WithAndWithoutKernel, CSimulationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Kernel" : "Inline"; });

TEST_P(CSimulationTest, EveryPhaseCallsEachOperationOnceWithTheFramesStep)
{
    std::deque<CFakeModel> models(60);
    std::deque<CFakeLevel> levels(3);
    std::deque<CFakeModel> inner(3);
    std::deque<CFakeFeature> animation(60);
    std::deque<CFakeFeature> skinning(60);
    std::deque<CFakeFeature> physics(60);
    std::vector<CFakeAudioShape> shapes(30);
    std::vector<CFakeEmitter> emitters(5);
    std::vector<CFakeListener> listeners(40);
    std::vector<CFakeListener> locators(30);
    std::vector<CFakeGpuParticles> gpu(30);
    // Each model gets features of its own, so a feature called twice or skipped shows up in its
    // own count.
    for (u64 i = 0; i < models.size(); ++i)
    {
        models[i].MarkLoaded();
        models[i].animation = &animation[i];
        models[i].skinning = &skinning[i];
        models[i].physics = &physics[i];
        ASSERT_EQ(Tables().AcquireModel(&models[i]).index, i);
    }
    for (u64 i = 0; i < levels.size(); ++i)
    {
        inner[i].MarkLoaded();
        levels[i].inner = &inner[i];
        Tables().AcquireLevel(&levels[i]);
    }
    for (auto& e : shapes)
        Tables().AcquireAudioShape(&e);
    for (auto& e : emitters)
        Tables().AcquireSoundEmitter(&e);
    for (auto& e : listeners)
        Tables().AcquireSoundListener(&e);
    for (auto& e : locators)
        Tables().AcquireListenerLocator(&e);
    for (auto& e : gpu)
        Tables().AcquireGpuParticleSystem(&e);

    // The counts are never reset, so comparing them with the frame number catches both a missed
    // and a doubled call, also on a second pass over lists already built once.
    for (int frame = 1; frame <= 2; ++frame)
    {
        // Three different steps show which phase called last. All are powers of two, so they
        // compare exactly as floats.
        Tables().SimulationBefore(0.5f);
        Tables().Simulation(0.25f);
        Tables().SimulationAfter(0.125f);
        for (const CFakeModel& m : models)
        {
            ASSERT_EQ(m.log.before.load(), frame);
            ASSERT_EQ(m.log.simulation.load(), frame);
            ASSERT_EQ(m.log.after.load(), frame);
            ASSERT_EQ(m.log.lastDt.load(), 0.125f);
        }
        for (u64 i = 0; i < levels.size(); ++i)
        {
            EXPECT_EQ(levels[i].log.before.load(), frame);
            EXPECT_EQ(levels[i].log.simulation.load(), frame);
            // Still the step of Simulation: the after phase works on the inner model and leaves
            // the level's last step alone.
            EXPECT_EQ(levels[i].log.lastDt.load(), 0.25f);
            EXPECT_EQ(inner[i].log.after.load(), frame) << "a level's inner model is a simulated model";
            EXPECT_EQ(inner[i].log.before.load(), 0) << "inner models are not in the model table";
        }
        for (u64 i = 0; i < animation.size(); ++i)
        {
            ASSERT_EQ(animation[i].calls.load(), frame);
            ASSERT_EQ(skinning[i].calls.load(), frame);
            ASSERT_EQ(physics[i].calls.load(), frame);
        }
        for (const auto& e : shapes)
            ASSERT_EQ(e.log.before.load(), frame);
        for (const auto& e : emitters)
        {
            ASSERT_EQ(e.log.before.load(), frame);
            ASSERT_EQ(e.log.after.load(), frame);
        }
        for (const auto& e : listeners)
        {
            ASSERT_EQ(e.log.after.load(), frame);
            ASSERT_EQ(e.log.listenerAfter.load(), 0);
        }
        for (const auto& e : locators)
        {
            ASSERT_EQ(e.log.after.load(), 0);
            ASSERT_EQ(e.log.listenerAfter.load(), frame);
        }
        for (const auto& e : gpu)
        {
            ASSERT_EQ(e.log.after.load(), frame);
            ASSERT_EQ(e.log.endEffect.load(), frame);
            ASSERT_EQ(e.afterSeenAtEnd, frame);
        }
    }
    EXPECT_EQ(Tables().GetSimulatedModels().count, 63u);
    EXPECT_EQ(Tables().GetLevelModels().count, 3u);
    EXPECT_EQ(Tables().GetActors().count, 60u);
}

TEST_P(CSimulationTest, EmptyTablesLetEveryPhasePassAndEmptyTheViews)
{
    const u32 fences = m_ring.ring.GetNextFenceId();
    // A leftover count of 2 must be cleared by the before phase, while the capacity of 4 from Init
    // stays.
    Tables().GetViews().count = 2;
    Tables().SimulationBefore(0.1f);
    EXPECT_EQ(Tables().GetViews().count, 0u);
    EXPECT_EQ(Tables().GetViews().capacity, 4u);
    Tables().Simulation(0.1f);
    Tables().SimulationAfter(0.1f);
    EXPECT_EQ(m_ring.ring.GetNextFenceId(), fences) << "no job was submitted";
    EXPECT_EQ(Tables().GetBuiltFlag(), 0u);
}

TEST_P(CSimulationTest, JobsCoverBatchesUpToTheHighestUsedSlot)
{
    std::deque<CFakeModel> models(60);
    std::vector<SSceneSlot> slots;
    for (CFakeModel& m : models)
        slots.push_back(Tables().AcquireModel(&m));
    for (u64 i = 0; i < slots.size(); ++i)
    {
        // Only slot 51 stays in use, so jobs are laid out over a range that is almost all holes.
        if (i != 51)
            Tables().Release(slots[i]);
    }
    std::vector<CFakeEmitter> emitters(40);
    for (auto& e : emitters)
        Tables().AcquireSoundEmitter(&e);

    // Each submitted job takes one fence id from the ring, so the difference counts jobs; inline
    // runs take none.
    const u32 before = m_ring.ring.GetNextFenceId();
    Tables().Simulation(0.1f);
    // Slot 51 with batches of 25: jobs for [0, 24], [25, 49] and [50, 51].
    EXPECT_EQ(m_ring.ring.GetNextFenceId() - before, GetParam() ? 3u : 0u);
    EXPECT_EQ(models[51].log.simulation.load(), 1);
    // Slot 50 falls in the last batch, but it is free and its old model is not called.
    EXPECT_EQ(models[50].log.simulation.load(), 0);

    const u32 beforeEmitters = m_ring.ring.GetNextFenceId();
    Tables().SimulationBefore(0.1f);
    // The model table again takes three jobs of 25 slots; all the emitters form one job.
    EXPECT_EQ(m_ring.ring.GetNextFenceId() - beforeEmitters, GetParam() ? 4u : 0u);
    for (const auto& e : emitters)
        EXPECT_EQ(e.log.before.load(), 1);
}

TEST_P(CSimulationTest, ASlotInUseWhoseEntryIsNotFiledIsPassedOver)
{
    // A loader registering a node while the phases run (or the release of one) shows the slot in use a moment
    // before (or after) its entry is filed: the phases and the frame lists pass such a slot over.
    std::deque<CFakeModel> models(3);
    std::deque<CFakeLevel> levels(2);
    std::deque<CFakeModel> inner(2);
    std::vector<CFakeGpuParticles> gpu(2);
    for (CFakeModel& m : models)
    {
        m.MarkLoaded();
        Tables().AcquireModel(&m);
    }
    for (u64 i = 0; i < levels.size(); ++i)
    {
        inner[i].MarkLoaded();
        levels[i].inner = &inner[i];
        Tables().AcquireLevel(&levels[i]);
    }
    for (auto& e : gpu)
        Tables().AcquireGpuParticleSystem(&e);
    // The entries are cleared directly while their slots stay marked as used, which reproduces
    // that moment without a second thread.
    Tables().GetModels().entries[1] = nullptr;
    Tables().GetLevels().entries[0] = nullptr;
    Tables().GetGpuParticleSystems().entries[0] = nullptr;

    Tables().SimulationBefore(0.1f);
    Tables().Simulation(0.1f);
    Tables().SimulationAfter(0.1f);
    EXPECT_EQ(models[0].log.simulation.load(), 1);
    EXPECT_EQ(models[1].log.simulation.load(), 0);
    EXPECT_EQ(models[2].log.simulation.load(), 1);
    EXPECT_EQ(models[2].log.after.load(), 1);
    EXPECT_EQ(levels[0].log.simulation.load(), 0);
    EXPECT_EQ(levels[1].log.simulation.load(), 1);
    EXPECT_EQ(inner[1].log.after.load(), 1);
    EXPECT_EQ(Tables().GetSimulatedModels().count, 3u);
    EXPECT_EQ(gpu[1].log.endEffect.load(), 1);
    EXPECT_EQ(gpu[0].log.endEffect.load(), 0);
}

// Animation features that take their time and count themselves done; skinning features that note whether every
// animation feature had finished when they started.
std::atomic<int> g_animationsDone{0};
std::atomic<int> g_skinningTooEarly{0};
int g_animationTotal = 0;

// The sleep keeps animation jobs busy long enough for a follow-up that does not wait to be caught.
// The count goes up only after the sleep, so it stands for finished work.
void SlowAnimation(CFakeFeature*)
{
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    g_animationsDone.fetch_add(1);
}

// Used for skinning and physics alike. It records a failure in a counter, since it may run on a
// worker, and the test's thread checks the total once the phase has returned.
void CheckAnimationsDone(CFakeFeature*)
{
    if (g_animationsDone.load() != g_animationTotal)
        g_skinningTooEarly.fetch_add(1);
}

TEST_P(CSimulationTest, SkinningAndPhysicsStartAfterTheLastAnimationAndThePhaseWaitsForAnimation)
{
    constexpr int kModels = 80;
    std::deque<CFakeModel> models(kModels);
    std::deque<CFakeFeature> animation(kModels);
    std::deque<CFakeFeature> skinning(kModels);
    std::deque<CFakeFeature> physics(kModels);
    for (int i = 0; i < kModels; ++i)
    {
        models[i].MarkLoaded();
        animation[i].hook = &SlowAnimation;
        skinning[i].hook = &CheckAnimationsDone;
        physics[i].hook = &CheckAnimationsDone;
        models[i].animation = &animation[i];
        // Models 0 to 39 get skinning and 40 to 79 physics, so both follow-ups are checked against
        // the full 80 animations, not just the one of their own model.
        if (i < kModels / 2)
            models[i].skinning = &skinning[i];
        else
            models[i].physics = &physics[i];
        Tables().AcquireModel(&models[i]);
    }
    g_animationTotal = kModels;
    g_animationsDone.store(0);
    g_skinningTooEarly.store(0);
    Tables().SimulationAfter(0.1f);
    EXPECT_EQ(g_skinningTooEarly.load(), 0);
    EXPECT_EQ(g_animationsDone.load(), kModels) << "the phase returned while animation jobs still ran";

    // Without skinning features nothing in the phase waits on the animation jobs but its own end.
    for (CFakeModel& m : models)
    {
        m.skinning = nullptr;
        m.physics = nullptr;
    }
    g_animationsDone.store(0);
    Tables().SimulationAfter(0.1f);
    EXPECT_EQ(g_animationsDone.load(), kModels);
}

TEST_P(CSimulationTest, AClosedRingRunsTheBatchesOnTheCallingThread)
{
    std::deque<CFakeModel> models(50);
    for (CFakeModel& m : models)
        Tables().AcquireModel(&m);
    const u32 before = m_ring.ring.GetNextFenceId();
    {
        // While this scope is open on the ring the phase cannot put jobs there and has to run the
        // 50 models itself.
        CRingBufferScope scope;
        scope.Open(&m_ring.ring);
        ASSERT_EQ(scope.status, 0);
        Tables().Simulation(0.1f);
        scope.Close();
    }
    for (const CFakeModel& m : models)
        EXPECT_EQ(m.log.simulation.load(), 1);
    EXPECT_EQ(m_ring.ring.GetNextFenceId() - before, 1u) << "only the scope's own fence";
}

TEST_P(CSimulationTest, AThreadWithoutARingRunsItsBatchesInline)
{
    std::deque<CFakeModel> models(30);
    for (CFakeModel& m : models)
        Tables().AcquireModel(&m);
    std::atomic<int> done{0};
    // The ring belongs to the test's thread, so this one has none, even when a kernel is
    // installed. The join comes before the counts are read.
    std::thread other(
        [&]
        {
            Tables().Simulation(0.2f);
            done.store(1);
        });
    other.join();
    EXPECT_EQ(done.load(), 1);
    for (const CFakeModel& m : models)
        EXPECT_EQ(m.log.simulation.load(), 1);
}

// Task on queue 3 that holds the kernel's only worker until released.
void HoldWorker(CTaskKernel*, STaskDesc* task)
{
    auto* release = static_cast<std::atomic<bool>*>(task->data);
    while (!release->load())
        std::this_thread::yield();
}

// 2,000 models in a container of their own, on the calling thread's ring.
struct SModelScene
{
    // Stops filing models at the first failure, because ok short-circuits the acquire; the tests
    // assert ok before they run a phase.
    SModelScene() : models(2000)
    {
        ok = ring.ok && container.Init(4) == kOk;
        for (CFakeModel& m : models)
            ok = ok && container.GetNodeTables()->AcquireModel(&m).index != kSceneSlotNone;
    }
    // The container is shut down here, before the members go: the models, declared after it, would
    // otherwise be destroyed first.
    ~SModelScene() { container.Shutdown(); }
    // True when every model ran its simulation step the given number of times.
    bool EachSimulated(int times) const
    {
        for (const CFakeModel& m : models)
            if (m.log.simulation.load() != times)
                return false;
        return true;
    }

    CThreadRingScope ring;
    CSceneContainer container;
    std::deque<CFakeModel> models;
    bool ok = false;
};

TEST(SceneSimulationFullKernel, JobsTheKernelCannotQueueYetAreRetriedAndRunOnce)
{
    // Global queue 0 holds 15 jobs and the only worker is held: the phase's batches of jobs overflow it, and the
    // calling thread makes room by running queued jobs itself.
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(16, 1024, 1024, 64, 1, true), kOk);
    SetTaskScheduler(&kernel);
    std::atomic<bool> release{false};
    std::atomic<u64> holding{0};
    ASSERT_EQ(kernel.Submit(HoldWorker, &release, 0, &holding, nullptr, kTaskNoWorker, kTaskAnyWorker, 3, "hold", 0),
              1);
    // Wait until the worker has taken the hold task; were it still queued, the worker could run
    // some of the phase's jobs first.
    while (kernel.GetGlobalQueue(3)->GetCount() != 0)
        std::this_thread::yield();
    {
        SModelScene scene;
        ASSERT_TRUE(scene.ok);
        const u32 before = scene.ring.ring.GetNextFenceId();
        // The worker stays held through this call, so all 2,000 models must have been run by the
        // calling thread.
        scene.container.GetNodeTables()->Simulation(0.1f);
        EXPECT_TRUE(scene.EachSimulated(1));
        // 80 jobs of 25 models, each with its fence; a job the kernel refused took one more for its retry.
        EXPECT_GE(scene.ring.ring.GetNextFenceId() - before, 80u);
        EXPECT_EQ(kernel.GetLiveTaskCounters(), 0);
    }
    // The held task reads release, a local of this test, so it has to finish before the test
    // returns; holding is the counter that tells.
    release.store(true);
    GetThreadTaskKernel()->WaitForCounter(&holding, "<sync>");
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
}

TEST(SceneSimulationFullKernel, JobsWaitForTaskCountersWhenThePoolRunsShort)
{
    // Two counters per context and one worker: four task counters for 80 jobs. The spawner takes what the pool has
    // for a batch, and later jobs wait for counters that finished jobs give back.
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(4096, 2, 1024, 64, 1, true), kOk);
    SetTaskScheduler(&kernel);
    {
        SModelScene scene;
        ASSERT_TRUE(scene.ok);
        // A second frame would run short if the first had not given its counters back.
        for (int frame = 1; frame <= 2; ++frame)
        {
            scene.container.GetNodeTables()->Simulation(0.1f);
            EXPECT_TRUE(scene.EachSimulated(frame));
            EXPECT_EQ(kernel.GetLiveTaskCounters(), 0);
        }
    }
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
}

TEST(SceneSimulationInline, OperationsRunInSlotAndListOrder)
{
    // With no scheduler the phases run on this thread, which makes the order repeatable and lets
    // Note write without a lock.
    ASSERT_EQ(GetTaskScheduler(), nullptr);
    CSceneContainer container;
    ASSERT_EQ(container.Init(), kOk);
    CSceneNodeTables& tables = *container.GetNodeTables();
    std::vector<std::string> order;
    g_order = &order;
    std::vector<CFakeAudioShape> shapes(3);
    std::vector<CFakeEmitter> emitters(2);
    std::vector<CFakeGpuParticles> gpu(3);
    std::vector<SSceneSlot> shapeSlots;
    for (u64 i = 0; i < shapes.size(); ++i)
    {
        shapes[i].name = std::to_string(i);
        shapeSlots.push_back(tables.AcquireAudioShape(&shapes[i]));
    }
    for (u64 i = 0; i < emitters.size(); ++i)
    {
        emitters[i].name = std::to_string(i);
        tables.AcquireSoundEmitter(&emitters[i]);
    }
    for (u64 i = 0; i < gpu.size(); ++i)
    {
        gpu[i].name = std::to_string(i);
        tables.AcquireGpuParticleSystem(&gpu[i]);
    }
    // Slot 1 becomes a hole; shape 2 keeps its slot and follows shape 0.
    tables.Release(shapeSlots[1]);
    tables.SimulationBefore(0.1f);
    tables.SimulationAfter(0.1f);
    // order is a local, so the global pointer is cleared before it can dangle.
    g_order = nullptr;
    EXPECT_EQ(order,
              (std::vector<std::string>{"shape 0", "shape 2", "emitter 0", "emitter 1", "end 0", "end 1", "end 2"}));
    container.Shutdown();
}

TEST(SceneFrameLists, OnlyEnabledLoadedUnskippedModelsAndTheirLevelsEnter)
{
    CSceneContainer container;
    ASSERT_EQ(container.Init(), kOk);
    SetSceneContainer(&container);
    CSceneNodeTables& tables = *container.GetNodeTables();
    tables.RebuildFrameLists();
    EXPECT_EQ(tables.GetBuiltFlag(), 0u);
    EXPECT_EQ(tables.GetSimulatedModels().count, 0u);
    {
        CFakeModel loaded;
        CFakeModel notLoaded;
        CFakeModel wrongState;
        CFakeModel skipped;
        CFakeModel disabled;
        CFakeModel levelModel;
        CFakeModel disabledLevelModel;
        CFakeLevel level;
        CFakeLevel disabledLevel;
        CFakeFeature animation;
        CFakeFeature suspended;
        CFakeFeature skin;
        CFakeFeature physics;
        suspended.flags = kSceneFeatureSuspended;
        for (CFakeModel* m : {&loaded, &wrongState, &skipped, &disabled, &levelModel, &disabledLevelModel})
            m->MarkLoaded();
        // Only the state is set here, without MarkLoaded, and this model stays out: the state
        // value alone is not enough. wrongState is the reverse case, marked as loaded and then
        // given another state.
        notLoaded.loadState = kSceneModelLoaded;
        wrongState.loadState = 7;
        skipped.SetFlags(kSceneModelFlagSkipped);
        disabled.ClearFlags(CNode::kFlagEnabled);
        level.inner = &levelModel;
        disabledLevel.inner = &disabledLevelModel;
        disabledLevel.ClearFlags(CNode::kFlagEnabled);
        loaded.animation = &animation;
        loaded.skinning = &skin;
        levelModel.animation = &suspended;
        levelModel.physics = &physics;
        for (CFakeModel* m : {&loaded, &notLoaded, &wrongState, &skipped, &disabled})
            tables.AcquireModel(m);
        // The disabled level takes the lower slot, so the rebuild has to go on past it to find the
        // enabled one.
        tables.AcquireLevel(&disabledLevel);
        tables.AcquireLevel(&level);
        tables.RebuildFrameLists();
        EXPECT_EQ(tables.GetBuiltFlag(), 1u);
        ASSERT_EQ(tables.GetSimulatedModels().count, 2u);
        EXPECT_EQ(tables.GetSimulatedModels()[0], static_cast<ISceneModel*>(&levelModel));
        EXPECT_EQ(tables.GetSimulatedModels()[1], static_cast<ISceneModel*>(&loaded));
        EXPECT_EQ(tables.GetLevelModels().count, 1u);
        EXPECT_EQ(tables.GetActors().count, 1u);
        // Two models in the list have animation, but the level's is suspended; that model still
        // enters and its physics is still listed.
        ASSERT_EQ(tables.GetAnimationFeatures().count, 1u);
        EXPECT_EQ(tables.GetAnimationFeatures()[0], &animation);
        EXPECT_EQ(tables.GetSkinningFeatures().count, 1u);
        ASSERT_EQ(tables.GetPhysicsFeatures().count, 1u);
        EXPECT_EQ(tables.GetPhysicsFeatures()[0], &physics);
    }
    SetSceneContainer(nullptr);
    container.Shutdown();
}

TEST(SceneParticleSystems, TheAfterStepComposesRowsOfCNode3DAncestorsAndUsesUnscaledTime)
{
    ASSERT_EQ(GetTaskScheduler(), nullptr);
    CSceneContainer container;
    ASSERT_EQ(container.Init(), kOk);
    SetSceneContainer(&container);
    CClock clock;
    clock.cappedRealStepSeconds = 0.02f;
    SetProcessClock(&clock);
    {
        // CFakeModel is another class than CNode3D, so the walk up from the system must not take
        // in its x of 100.
        CFakeModel top;
        CNode3D parent;
        CFakeParticleSystem system;
        parent.SetParent(&top);
        system.SetParent(&parent);
        top.SetPosition({100, 0, 0});
        parent.SetPosition({0, 10, 0});
        parent.SetScale({2, 2, 2});
        system.SetPosition({1, 0, 0});
        container.GetNodeTables()->AcquireParticleSystem(&system);
        container.GetNodeTables()->SimulationAfter(0.5f);
        EXPECT_EQ(system.advancedDt, 0.5f);
        // The local x of 1 is doubled by the parent's scale to 2, and the parent adds y 10. With
        // top included, x would be 102.
        EXPECT_FLOAT_EQ(system.stored.m[12], 2.0f) << "the walk stops below an ancestor of another class";
        EXPECT_FLOAT_EQ(system.stored.m[13], 10.0f);
        EXPECT_FLOAT_EQ(system.stored.m[0], 2.0f);
        EXPECT_EQ(system.advancedWorld.m[12], system.stored.m[12]);
        // The flag swaps the passed step of 0.5 for the clock's capped real step of 0.02.
        system.SetFlags(CNode::kFlagUnscaledTime);
        container.GetNodeTables()->SimulationAfter(0.5f);
        EXPECT_EQ(system.advancedDt, 0.02f);
        // The links are undone while all three nodes are alive, and the block ends before the
        // clock and the container are taken away.
        system.SetParent(nullptr);
        parent.SetParent(nullptr);
    }
    SetProcessClock(nullptr);
    SetSceneContainer(nullptr);
    container.Shutdown();
}
} // namespace
