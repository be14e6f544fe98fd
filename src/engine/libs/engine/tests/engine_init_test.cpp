/*
 * Starts and stops a real engine and checks, through the process-wide getters, which services Init
 * publishes, which it takes from the host, and that Shutdown withdraws the engine's own. A small
 * engine subclass exposes the owned members, so a test can compare owner and global. The base
 * fixture puts the shared path database and capacities back after a test, since some tests replace
 * them. For sound, a scripted player filed in a host registry logs its calls to a global record,
 * which the sound fixture resets first. Probes that run or die during Shutdown record which
 * services they still found, and this pins down the order of the teardown.
 */
#include "audio/sound_symbols/sound_id.h"
#include "audio/stub_backend.h"
#include "animation/anim_ik.h"
#include "animation/anim_set_resource.h"
#include "animation/anim_trigger.h"
#include "animation/animation_system.h"
#include "animation/local_linear_allocator.h"
#include "animation/skeleton_resource.h"
#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "archive/archive_type_handlers.h"
#include "containers/presence_type.h"
#include "containers/testing/test_support.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/model_scene.h"
#include "engine/core_services.h"
#include "engine/engine.h"
#include "engine/simulation_data.h"
#include "engine/tests/engine_test_support.h"
#include "engine/thread_hooks.h"
#include "features/physics_asset_link.h"
#include "features/physics_world_link.h"
#include "io/dyn_registry.h"
#include "io/file_stream.h"
#include "io/streaming_io.h"
#include "memory/fast_allocator.h"
#include "memory/heap_mgr_allocator.h"
#include "memory/stack_allocator.h"
#include "memory/testing/test_allocator.h"
#include "nodes/gpu_particle_system_manager.h"
#include "nodes/model_feature.h"
#include "nodes/physics_node.h"
#include "nodes/scene_container.h"
#include "os/asset_selection.h"
#include "os/frame_clock.h"
#include "os/path_db.h"
#include "os/sys_os.h"
#include "os/task_kernel.h"
#include "os/thread.h"
#include "physics/ph_world.h"
#include "physics/spatial_hash.h"
#include "resource/factory_installer.h"
#include "resource/factory_registry.h"
#include "resource/file_resource_table.h"
#include "resource/passthrough_resource.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_context.h"
#include "resource/resource_loader.h"
#include "script/builtin_nodes.h"
#include "script/debug_nodes.h"
#include "script/resource/script_resource.h"
#include "script/script_registry.h"
#include "tools/archive_writer/archive_script.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
// An engine whose services a test can look at.
class CInitEngine : public CEngine
{
public:
    // The Own getters read the engine's member, which stays null when the host supplied the
    // service, while the free Get functions return what is published. Comparing the two tells who
    // made a service.
    CFactoryRegistry* OwnRegistry() const { return m_factoryRegistry; }
    CPathDb* OwnPathDb() const { return m_pathDatabase; }
    CSceneContainer* OwnSceneContainer() const { return m_sceneContainer; }
    CTaskScheduler* Scheduler() const { return m_taskScheduler; }
    CArchiveLoader* Loader() const { return m_archiveLoader; }
    CFileResourceTable* Table() const { return m_fileResourceTable; }
    CArchiveResource* EngineArchive() const { return m_engineArchive; }
    CStreamingIOProcessor* Streaming() const { return m_streamingProcessor; }
    SResourceLoaderLock* LoaderLock() const { return m_resourceLock; }
    CHeapMgrAllocator* IoHeap() const { return m_ioHeap; }
    CHeapMgrAllocator* PhysicsHeap() const { return m_physicsHeap; }
    CFastAllocator* PhysicsFastHeap() const { return m_physicsFastHeap; }
    CHeapMgrAllocator* JsonHeap() const { return m_jsonHeap; }
    CSoundPlayer* SoundPlayer() const { return m_soundPlayer; }
    // The render step's animation reset.
    void ResetAnimationScratch() { m_animation->ResetFrameScratch(); }
};

// What the test sound player was asked to do, and what it is to answer.
struct SSoundScript
{
    // One entry per call in the order made, with the name and argument joined by a space, such as
    // "Init 7". Tests compare the whole list, so order and repetition count.
    std::vector<std::string> calls;
    // When it is not kOk, CreateAmbientEmitters returns it in place of running the base class.
    ErrCode ambientError = kOk;
    // How many of the next Shutdown calls fail. Each failure takes one off, so a value of 1 makes
    // the first call fail and the second succeed.
    int shutdownFailures = 0;
    // Counted in the destructor, so a test can tell a player that was released from one that was
    // only shut down.
    int destroyed = 0;
};
// Global because the player is made inside Init, where a test cannot hand it a pointer, and
// because the log must still be readable after Shutdown has destroyed the player.
SSoundScript g_sound;

// A sound back-end's player, filed over (CSoundPlayer, CSoundPlayer) by an override installer.
class CTestSoundPlayer : public CSoundPlayer
{
    // The category and class given here are the pair that a test later asks for with IsKindOf.
    ZYR_PRESENCE_TYPE(CTestSoundPlayer, CSoundPlayer, false, "CTestSoundPlayer")

public:
    explicit CTestSoundPlayer(const CPresenceInit& init = GetInit()) : CSoundPlayer(init) {}
    ~CTestSoundPlayer() override { ++g_sound.destroyed; }
    ErrCode Init(const SSoundPlayerSettings& settings) override
    {
        // The flags go into the log so that a test can follow the value from the engine settings
        // to the player.
        g_sound.calls.push_back("Init " + std::to_string(settings.flags));
        return kOk;
    }
    ErrCode CreateAmbientEmitters() override
    {
        g_sound.calls.push_back("Ambient");
        // The call is logged before the scripted error is looked at, so a failed start shows in
        // the log too. On success the base class does the real work.
        if (g_sound.ambientError != kOk)
            return g_sound.ambientError;
        return CSoundPlayer::CreateAmbientEmitters();
    }
    ErrCode Shutdown() override
    {
        g_sound.calls.push_back("Shutdown");
        // The attempt is already logged at this point, so failed and successful calls both appear
        // as "Shutdown".
        if (g_sound.shutdownFailures == 0)
            return kOk;
        --g_sound.shutdownFailures;
        return ZYR_RAISE(kCodeError, "sound shutdown failed");
    }
    void SetContentVariant(u32 languageIndex) override
    {
        g_sound.calls.push_back("Language " + std::to_string(languageIndex));
    }
    // Leaves no log entry, so the number of frames run cannot change the expected call list.
    ErrCode Update(f32) override { return kOk; }
    void Pause(u32 soundId) override { g_sound.calls.push_back("Pause " + std::to_string(soundId)); }
    void Resume(u32 soundId) override { g_sound.calls.push_back("Resume " + std::to_string(soundId)); }
};
ZYR_PRESENCE_TYPE_DEFINE(CTestSoundPlayer)

// Records, when a deferred deletion finally destroys it, whether the core services were still there.
class CServiceProbe : public CPresence
{
public:
    // The vector is borrowed and written to in the destructor, so it must outlive the probe, whose
    // end may come as late as the engine's Shutdown.
    explicit CServiceProbe(std::vector<bool>* seen) : m_seen(seen) {}
    ~CServiceProbe() override
    {
        // Each destruction adds exactly three entries. A size of 3 therefore means that one probe
        // died once, and three true values mean that the services were still published at that
        // moment.
        m_seen->push_back(GetArchiveLoader() != nullptr);
        m_seen->push_back(GetDefaultResourceTable() != nullptr);
        m_seen->push_back(GetArchiveTypeHandlers() != nullptr);
    }

private:
    std::vector<bool>* m_seen;
};

// Runs body as a task on worker 0 of scheduler and waits for it.
void RunOnWorker(CTaskScheduler* scheduler, const std::function<void()>& body)
{
    std::atomic<u64>* done = scheduler->AllocSyncCounter();
    // A failed ASSERT leaves only this helper and not the calling test, so callers start their
    // result variables at the value that would fail their own check.
    ASSERT_NE(done, nullptr);
    // Captures nothing, so it can be passed as a plain function pointer. The callable itself
    // travels through the task's data pointer.
    const auto entry = [](CTaskKernel*, STaskDesc* task)
    { (*static_cast<const std::function<void()>*>(task->data))(); };
    // Only the address of body is handed over, and the const_cast is there because the data
    // pointer is not const. Body may be a temporary of the caller, so this function must not
    // return before the task is done.
    ASSERT_EQ(scheduler->Submit(entry, const_cast<std::function<void()>*>(&body), 0, done, nullptr, 0, kTaskAnyWorker,
                                1, "engine test", 0),
              1);
    // This wait keeps body alive while the worker uses it, and it lets the caller read what the
    // task wrote without a lock.
    while (!CTaskScheduler::IsCounterDone(done))
        CThread::Sleep(0);
    // Given back only after the wait, since the worker still signals through the counter until
    // then.
    scheduler->FreeSyncCounter(done);
}

// Base of the tests here. Each test makes its own engine and shuts it down, so that the next one
// finds nothing published.
class EngineInitTest : public CErrorDbTest
{
protected:
    // GoogleTest calls this after a failed ASSERT as well, so a test that returned early does not
    // pass its path database or capacities on to the next one.
    void TearDown() override
    {
        SetEngineCapacities(&EngineTestData().capacities);
        SetPathDb(EngineTestData().pathDb);
        CErrorDbTest::TearDown();
    }

    // Every process-wide service that Init publishes is gone (the host's path database and registry stay).
    static void ExpectNothingPublished(CFactoryRegistry* hostRegistry = nullptr)
    {
        // The registry is the one service compared with an argument. The sound tests publish their
        // own registry before Init and expect it to be still in place after Shutdown.
        EXPECT_EQ(GetFactoryRegistry(), hostRegistry);
        EXPECT_EQ(GetResourceLoaderLock(), nullptr);
        EXPECT_EQ(GetArchiveLoader(), nullptr);
        EXPECT_EQ(GetDefaultResourceTable(), nullptr);
        EXPECT_EQ(GetCurrentResourceTable(), nullptr);
        EXPECT_EQ(GetProcessClock(), nullptr);
        EXPECT_EQ(GetTaskScheduler(), nullptr);
        EXPECT_EQ(GetHeapDeferredFrees(), nullptr);
        EXPECT_EQ(GetPhysicsDeferredDeletes(), nullptr);
        EXPECT_EQ(GetSceneContainer(), nullptr);
        EXPECT_EQ(GetStreamingProcessor(), nullptr);
        EXPECT_EQ(GetArchiveTypeHandlers(), nullptr);
        EXPECT_EQ(GetDynRegistry(), nullptr);
        EXPECT_EQ(GetGPUParticleSystemManager(), nullptr);
        EXPECT_EQ(GetSimulationData(), nullptr);
        EXPECT_EQ(GetProcessArchive(), nullptr);
        EXPECT_EQ(GetCurrentArchive(), nullptr);
        // Mode 0 is the state without the engine's JSON heap, and a successful Init changes it to
        // 1.
        EXPECT_EQ(CJson::GetHeapMode(), 0u);
        EXPECT_EQ(GetThreadStartHook(), nullptr);
        EXPECT_EQ(GetCurrentPhWorld(), nullptr);
        EXPECT_EQ(GetScenePhysicsWorld(), nullptr);
    }
};

// Goes through one full start and stop. The first half compares the published services with the
// engine's members, and the second half checks that both are gone.
TEST_F(EngineInitTest, InitPublishesEveryCoreServiceAndShutdownTakesThemAllBack)
{
    CInitEngine engine;
    // Thread hooks are switched on, with no feature flags and no graphics.
    const SEngineSettings settings = TestSettings(kEngineModeThreadHooks, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    EXPECT_TRUE(engine.IsRunning());

    ASSERT_NE(engine.OwnRegistry(), nullptr);
    EXPECT_EQ(GetFactoryRegistry(), engine.OwnRegistry());
    // The host's path database is used, not replaced.
    EXPECT_EQ(engine.OwnPathDb(), nullptr);
    EXPECT_EQ(GetPathDb(), EngineTestData().pathDb);
    ASSERT_NE(engine.LoaderLock(), nullptr);
    EXPECT_EQ(GetResourceLoaderLock(), engine.LoaderLock());
    EXPECT_NE(engine.LoaderLock()->lock.GetWord(), nullptr);
    EXPECT_EQ(GetArchiveLoader(), engine.Loader());
    ASSERT_NE(engine.Table(), nullptr);
    EXPECT_EQ(GetDefaultResourceTable(), static_cast<CResourceTable*>(engine.Table()));
    EXPECT_EQ(GetCurrentResourceTable(), static_cast<CResourceTable*>(engine.Table()));
    EXPECT_EQ(GetProcessClock(), engine.GetOwnClock());
    ASSERT_NE(engine.Scheduler(), nullptr);
    EXPECT_EQ(GetTaskScheduler(), engine.Scheduler());
    EXPECT_TRUE(engine.Scheduler()->IsInitialised());
    EXPECT_NE(engine.Scheduler()->GetFlags() & CTaskScheduler::kFlagSpread, 0u);
    // The expected count comes from the settings' own calculation, so this shows only that Init
    // passes it on. The numbers themselves are checked in the worker count test.
    EXPECT_EQ(engine.Scheduler()->GetWorkerCount(), settings.GetWorkerCount(CSysOs::GetProcessorCount()));
    ASSERT_NE(GetHeapDeferredFrees(), nullptr);
    EXPECT_STREQ(GetHeapDeferredFrees()->GetName(), "Heap Manager Deferred Frees");
    EXPECT_EQ(GetHeapDeferredFrees()->GetCapacity(), EngineTestData().capacities.heapDeferredFrees);
    ASSERT_NE(GetPhysicsDeferredDeletes(), nullptr);
    EXPECT_STREQ(GetPhysicsDeferredDeletes()->GetName(), "Physics Deferred Deletes");
    EXPECT_EQ(GetSceneContainer(), engine.OwnSceneContainer());
    EXPECT_NE(GetSceneContainer()->GetNodeTables(), nullptr);
    ASSERT_NE(engine.IoHeap(), nullptr);
    EXPECT_STREQ(engine.IoHeap()->GetName(), "System.IO Heap");
    EXPECT_EQ(engine.IoHeap()->GetMemorySize(), EngineTestData().capacities.ioHeapBytes);
    EXPECT_EQ(GetStreamingProcessor(), engine.Streaming());
    EXPECT_TRUE(engine.Streaming()->IsRunning());
    EXPECT_NE(GetArchiveTypeHandlers(), nullptr);
    EXPECT_NE(GetDynRegistry(), nullptr);
    EXPECT_NE(GetSelectorEnv(), nullptr);
    ASSERT_NE(GetGPUParticleSystemManager(), nullptr);
    EXPECT_EQ(GetGPUParticleSystemManager()->GetAllocator(), GetStandardAllocator(0));
    EXPECT_EQ(GetGPUParticleSystemManager()->GetEffectFactory(), &CGGPUParticleEffectFactory::Get());
    ASSERT_NE(engine.PhysicsHeap(), nullptr);
    EXPECT_STREQ(engine.PhysicsHeap()->GetName(), "SysPaged.Physics Heap");
    ASSERT_NE(engine.PhysicsFastHeap(), nullptr);
    EXPECT_STREQ(engine.PhysicsFastHeap()->GetName(), "Physics Heap");
    ASSERT_NE(engine.JsonHeap(), nullptr);
    EXPECT_STREQ(engine.JsonHeap()->GetName(), "SysPaged.JSON Heap");
    EXPECT_EQ(CJson::GetHeapMode(), 1u);
    // Receives the alias value, which is never compared. What counts is that the lookup succeeds
    // now and fails after Shutdown.
    u64 databaseFolder = 0;
    EXPECT_TRUE(GetPathDb()->GetAliasValue(ZYR_SYM("CDatabase"), &databaseFolder));
    // Without the sound engine the silent stub back-end serves: its player is made and published, with the eight
    // ambient emitters taken.
    ASSERT_NE(engine.SoundPlayer(), nullptr);
    EXPECT_TRUE(engine.SoundPlayer()->IsKindOf(CStubSoundPlayer::kTypeSymbol, CStubSoundPlayer::kTypeSymbol));
    EXPECT_EQ(GetCurrentSoundPlayer(), engine.SoundPlayer());
    EXPECT_EQ(engine.SoundPlayer()->AmbientEmitters().Count(), CSoundPlayer::kAmbientEmitterCount);
    EXPECT_EQ(SoundIdFromName("MasterVolume"), 0xADED51D5u);
    // The script registries exist and hold the built-in nodes and expressions; the script class has a factory.
    EXPECT_EQ(FindScriptNodeExecutor(ZYR_SYM("DelayNode").Value()), &ExecuteDelayNode);
    EXPECT_NE(FindScriptExpression(ZYR_SYM("ActiveViewportMaskExpression").Value()), &ScriptEmptyExpression);
    ASSERT_NE(GetScriptExecutorRegistry(), nullptr);
    // An exact count, so a built-in node that is missing or an executor that comes on top would
    // both show.
    EXPECT_EQ(GetScriptExecutorRegistry()->Count(), kBuiltInScriptNodeCount);
    EXPECT_NE(engine.OwnRegistry()->FindList(CResource::kTypeSymbol, CScriptResource::kTypeSymbol), nullptr);

    // The hooks were in place before the workers started.
    bool workerHooked = false;
    // Both parts are asked on the worker itself, because the hook state and the stack allocator
    // belong to the calling thread. Writing to the captured local is fine since RunOnWorker waits
    // for the task.
    RunOnWorker(engine.Scheduler(), [&] { workerHooked = IsThreadHooked() && GetThreadStackAllocator() != nullptr; });
    EXPECT_TRUE(workerHooked);

    // The engine archive is selected, and its assets were made by the resource classes installed before it loaded.
    ASSERT_NE(engine.EngineArchive(), nullptr);
    EXPECT_EQ(GetProcessArchive(), &engine.EngineArchive()->archive);
    EXPECT_EQ(GetCurrentArchive(), &engine.EngineArchive()->archive);
    CResource* curve = nullptr;
    // Acquire hands out a reference that has to be given back, which the Release below does before
    // Shutdown.
    ASSERT_EQ(CResourceLoader::Acquire(&curve, {CQuantizerResource::kTypeSymbol, ZYR_SYM("engine_test_curve")},
                                       MakeAssetTypes(CQuantizerResource::kTypeSymbol, kAssetMaskPrimary), nullptr),
              0);
    ASSERT_NE(curve, nullptr);
    // A plain linear unit curve would give 0.5 here, so 1.0 shows that the curve's own data was
    // read.
    EXPECT_FLOAT_EQ(static_cast<CQuantizerResource*>(curve)->GetQuantizer()->Evaluate(0.5f), 1.0f);
    EXPECT_EQ(CResourceLoader::Release(curve), kOk);

    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_FALSE(engine.IsRunning());
    // The members are cleared as well as the globals, so an engine after Shutdown holds no stale
    // pointers for these services.
    EXPECT_EQ(engine.OwnRegistry(), nullptr);
    EXPECT_EQ(engine.Scheduler(), nullptr);
    EXPECT_EQ(engine.GetEvents(), nullptr);
    // Asked on the test's own thread, which Init had hooked too and Shutdown must unhook.
    EXPECT_FALSE(IsThreadHooked());
    ExpectNothingPublished();
    EXPECT_EQ(GetPathDb(), EngineTestData().pathDb);
    EXPECT_FALSE(GetPathDb()->GetAliasValue(ZYR_SYM("CDatabase"), &databaseFolder));
    EXPECT_EQ(GetScriptExecutorRegistry(), nullptr);
    // After Shutdown the lookup does not give null but falls back to an executor that can still be
    // called.
    EXPECT_EQ(FindScriptNodeExecutor(ZYR_SYM("DelayNode").Value()), &ScriptNodeReturnZero);
}

// The host publishes a registry, a clock and a scene container first. Init must then leave its own
// members null, and Shutdown must leave the host's objects published and usable.
TEST_F(EngineInitTest, ServicesTheHostMadeBeforeInitAreUsedAndOutliveShutdown)
{
    // The host's objects are declared outside the engine's block, so they are still alive when the
    // engine is destroyed.
    CFactoryRegistry registry;
    SetFactoryRegistry(&registry);
    CClock clock;
    SetProcessClock(&clock);
    CSceneContainer scene;
    ASSERT_EQ(scene.Init(), 0);
    SetSceneContainer(&scene);
    {
        CInitEngine engine;
        // A host may make the JSON heap itself first; Init then keeps it.
        ASSERT_EQ(engine.CreateJsonHeap(), 0);
        // Kept so that the check after Init can tell that the same heap is in use and no second
        // one was made.
        CHeapMgrAllocator* jsonHeap = engine.JsonHeap();
        ASSERT_NE(jsonHeap, nullptr);
        const SEngineSettings settings = TestSettings(0, 0, false);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        EXPECT_EQ(engine.OwnRegistry(), nullptr);
        EXPECT_EQ(engine.GetOwnClock(), nullptr);
        EXPECT_EQ(engine.OwnSceneContainer(), nullptr);
        EXPECT_EQ(engine.OwnPathDb(), nullptr);
        EXPECT_EQ(GetFactoryRegistry(), &registry);
        EXPECT_EQ(GetProcessClock(), &clock);
        EXPECT_EQ(GetSceneContainer(), &scene);
        EXPECT_EQ(engine.JsonHeap(), jsonHeap);
        // The engine's resource classes went into the host's registry.
        EXPECT_NE(registry.FindList(CQuantizerResource::kTypeCategory, CQuantizerResource::kTypeSymbol), nullptr);
        // The checks that follow run while the engine object still exists, so they show the work
        // of Shutdown and not of the destructor.
        ASSERT_EQ(engine.Shutdown(), 0);
        EXPECT_EQ(GetFactoryRegistry(), &registry);
        EXPECT_EQ(GetProcessClock(), &clock);
        EXPECT_EQ(GetSceneContainer(), &scene);
        // The heap was made early, but through the engine, so it belongs to the engine and
        // Shutdown takes it down, unlike the three services the host made.
        EXPECT_EQ(CJson::GetHeapMode(), 0u);
    }
    // ... and took them out again.
    EXPECT_EQ(registry.GetCategoryCount(), 0u);
    // The node tables are still there, so the engine has not shut down a container that it did not
    // make.
    EXPECT_NE(scene.GetNodeTables(), nullptr);
    // The globals point at locals of this test, so each is cleared before its object goes out of
    // scope.
    SetSceneContainer(nullptr);
    scene.Shutdown();
    SetProcessClock(nullptr);
    SetFactoryRegistry(nullptr);
}

TEST_F(EngineInitTest, TheWorkerCountFollowsTheProcessorsAndTheCap)
{
    const u32 processors = CSysOs::GetProcessorCount();
    // Two processors are left free when there are more than three. With 8 processors this gives 6
    // workers, with 4 it gives 2, and with 3 or fewer it gives 1.
    const u32 byProcessors = processors > 3 ? processors - 2 : 1;
    struct SCase
    {
        u32 cap;
        u32 workers;
    };
    // A cap of 0 does not mean unlimited: it gives one worker, as a cap of 1 does. The cap of 1000
    // lies above the processor rule on machines with up to 1002 processors, so there the rule
    // decides.
    for (const SCase c : {SCase{0, 1}, SCase{1, 1}, SCase{1000, byProcessors}})
    {
        // A new engine for each case, as Init refuses to run twice on one engine without a
        // Shutdown between.
        CInitEngine engine;
        SEngineSettings settings = TestSettings(0, 0, false);
        settings.workerCap = c.cap;
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        EXPECT_EQ(engine.Scheduler()->GetWorkerCount(), c.workers) << c.cap;
        ASSERT_EQ(engine.Shutdown(), 0);
    }
}

// Init gets part of the way and then fails on the missing archive. The test pins down the state
// between the failure and Shutdown: not running, but still holding and publishing what was made.
TEST_F(EngineInitTest, WithoutTheEngineArchiveInitFailsAndShutdownReleasesWhatItMade)
{
    // No path database: Init makes one from the data root, where no "engine_assets" lies.
    SetPathDb(nullptr);
    CInitEngine engine;
    SEngineSettings settings = TestSettings(kEngineModeThreadHooks, 0, true);
    settings.dataRoot = "_zyr_engine_test_no_data";
    const ErrCode code = engine.Init(&settings, 0);
    // The text is compared as well as the code, so another data error on the way would not pass
    // for this one.
    EXPECT_TRUE(IsError(code, kDataError, "streaming archive"));
    EXPECT_FALSE(engine.IsRunning());
    ASSERT_NE(engine.OwnPathDb(), nullptr);
    // A failed Init does not undo its own work. The path database it made stays published until
    // Shutdown is called.
    EXPECT_EQ(GetPathDb(), engine.OwnPathDb());
    EXPECT_STREQ(GetPathDb()->GetRoot(kRootDataName), "_zyr_engine_test_no_data");
    EXPECT_EQ(engine.EngineArchive(), nullptr);
    // The failed request left nothing behind in the loader, and the services made so far are still there.
    EXPECT_EQ(engine.Loader()->GetRequestCount(), 0u);
    EXPECT_NE(GetTaskScheduler(), nullptr);
    EXPECT_EQ(engine.GetRecordList(), nullptr);
    // A failed Init is not run again before Shutdown, and no frame runs.
    EXPECT_TRUE(IsError(engine.Init(&settings, 0), kCodeError, "initialised already"));
    // No frame may run on a half-made engine, so the request for two frames leaves the count at 0.
    engine.RunFrames(2);
    EXPECT_EQ(engine.GetFrameCount(), 0u);

    // Shutdown is needed after a failed Init too, and it succeeds although the later services were
    // never made.
    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_FALSE(engine.IsRunning());
    // Null is what the test set before Init. TearDown publishes the host's database again.
    EXPECT_EQ(GetPathDb(), nullptr);
    EXPECT_FALSE(IsThreadHooked());
    ExpectNothingPublished();
}

TEST_F(EngineInitTest, ThePhysicsWorldIsCurrentSteppedEveryFrameAndGoneAfterShutdown)
{
    CInitEngine engine;
    SEngineSettings settings = TestSettings(kEngineModeThreadHooks, kEngineFeaturePhysics, false);
    // The clock bit is cleared because the checks below need the world to step while frames run,
    // and the host in this test does not move a clock.
    settings.modeFlags &= ~kEngineModeHostDrivesClock;
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    CPhWorld* world = GetCurrentPhWorld();
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(GetScenePhysicsWorld(), world->GetSceneLink());
    // In microseconds this is a thirtieth of a second, 1000000 / 30, rounded down.
    EXPECT_EQ(world->GetMinStepUs(), 33333u);
    EXPECT_EQ(world->GetGravity().x, 0.0f);
    EXPECT_EQ(world->GetGravity().y, -9.8f);
    EXPECT_EQ(world->GetGravity().z, 0.0f);
    {
        // A physics node makes a real zone through the world.
        CPhysicsNode node;
        ASSERT_EQ(node.CreateZone(GetCurrentAllocator()), kOk);
        // The test keeps the handle and looks the zone up anew after frames or destruction, since
        // the lookup gives null once the zone is gone while an old pointer would not tell.
        const SPhItemHandle handle = node.GetZoneHandle();
        CPhZone* zone = PhGetZone(handle);
        ASSERT_NE(zone, nullptr);
        EXPECT_EQ(zone->grids.grids[0]->GetCellSize(), 12.0f);
        // Grid 4 has cells four times as wide as grid 0, 48 against 12.
        EXPECT_EQ(zone->grids.grids[4]->GetCellSize(), 48.0f);
        // The created flag is already clear here, before a single frame has run.
        EXPECT_EQ(zone->requestFlags & IScenePhysicsZone::kRequestFlagCreated, 0u);
        // Copied before the frames run. The later checks ask only for a greater value, because the
        // number of steps in three frames depends on how much time passes.
        const u64 frame = zone->frameNumber;
        engine.RunFrames(3);
        EXPECT_GT(world->GetStepCount(), 0u);
        EXPECT_GT(PhGetZone(handle)->frameNumber, frame);
        node.DestroyZone();
        EXPECT_EQ(PhGetZone(handle), nullptr);
    }
    ASSERT_EQ(engine.Shutdown(), 0);
    ExpectNothingPublished();

    // Without the physics feature the world keeps no gravity of the settings.
    CInitEngine quiet;
    const SEngineSettings plain = TestSettings(kEngineModeThreadHooks, 0, false);
    ASSERT_EQ(quiet.Init(&plain, 0), 0);
    // The world exists without the physics feature, and only the gravity differs. A y of 0 also
    // shows that the -9.8 of the first engine was not carried over.
    ASSERT_NE(GetCurrentPhWorld(), nullptr);
    EXPECT_EQ(GetCurrentPhWorld()->GetGravity().y, 0.0f);
    ASSERT_EQ(quiet.Shutdown(), 0);
    EXPECT_EQ(GetCurrentPhWorld(), nullptr);
}

// Each round makes one heap impossible to allocate, expects Init to fail with that heap's name in
// the error, and then expects Shutdown to clear up the part that was made.
TEST_F(EngineInitTest, AServiceWithoutMemoryFailsInitAndNoLaterStepRuns)
{
    struct SCase
    {
        // A pointer to member, so one loop can spoil a different capacity in each case.
        u64 SEngineCapacities::*size;
        const char* heap;
    };
    const SCase cases[] = {
        {&SEngineCapacities::ioHeapBytes, "System.IO Heap"},
        {&SEngineCapacities::physicsHeapBytes, "SysPaged.Physics Heap"},
        {&SEngineCapacities::jsonHeapBytes, "SysPaged.JSON Heap"},
    };
    for (const SCase& c : cases)
    {
        // Starts from the shared values, so exactly one heap is too large in each round and the
        // error can be tied to it.
        SEngineCapacities sizes = EngineTestData().capacities;
        // This is 256 TiB, a size chosen to be refused, so the failure does not depend on how much
        // memory the machine has.
        sizes.*c.size = 1ull << 48;
        SetEngineCapacities(&sizes);
        CInitEngine engine;
        const SEngineSettings settings = TestSettings(0, 0, false);
        EXPECT_TRUE(IsError(engine.Init(&settings, 0), kCodeError, c.heap)) << c.heap;
        EXPECT_FALSE(engine.IsRunning());
        if (c.size == &SEngineCapacities::ioHeapBytes)
        {
            // The processor object already exists when its heap fails, but it must not have been
            // started.
            EXPECT_FALSE(engine.Streaming()->IsRunning());
        }
        if (c.size == &SEngineCapacities::physicsHeapBytes)
        {
            // The physics heap comes before the engine archive in Init, so a failure there leaves
            // the archive unloaded.
            EXPECT_EQ(engine.EngineArchive(), nullptr);
        }
        ASSERT_EQ(engine.Shutdown(), 0) << c.heap;
        ExpectNothingPublished();
        // The altered copy ends with this round, so the shared capacities are set again before it
        // goes.
        SetEngineCapacities(&EngineTestData().capacities);
    }
}

// The extra archive needs both a name and an allocator. The first two cases leave out one of them
// each and expect a single request, and only the third expects two.
TEST_F(EngineInitTest, OnlyANamedArchiveWithAnAllocatorIsRequestedBesideTheEngineArchive)
{
    struct SCase
    {
        const char* archive;
        bool allocator;
        // Counts the engine archive's own request, so 1 means that no extra archive was asked for.
        u64 requests;
    };
    for (const SCase c :
         {SCase{nullptr, true, 1}, SCase{"engine_test_extra", false, 1}, SCase{"engine_test_extra", true, 2}})
    {
        // Declared before the engine and so destroyed after it, which keeps the allocator valid
        // while the engine may still hold memory from it.
        CTestAllocator requests;
        CInitEngine engine;
        SEngineSettings settings = TestSettings(0, 0, false);
        // An empty symbol stands for no archive name.
        settings.archiveSymbol = c.archive != nullptr ? CSymbol64(CSymbol64::HashString(c.archive)) : CSymbol64();
        settings.archiveAllocator = c.allocator ? &requests : nullptr;
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        EXPECT_EQ(engine.Loader()->GetRequestCount(), c.requests) << c.archive;
        // Frames dispatch the extra archive's streamed file.
        engine.RunFrames(2);
        ASSERT_EQ(engine.Shutdown(), 0);
        // The extra request was given back too: its allocator holds nothing.
        EXPECT_EQ(requests.live, 0) << c.archive;
        // The allocator must have been used in the two-request case and left alone in the others.
        // Without this, a live count of 0 could simply mean that nothing was ever taken from it.
        EXPECT_EQ(requests.allocations > 0, c.requests == 2) << c.archive;
    }
}

// The counterpart of the first test: without the mode bit there is no start hook, and neither the
// test's thread nor a worker has a stack allocator.
TEST_F(EngineInitTest, WithoutTheModeBitNoEngineThreadGetsPerThreadResources)
{
    CInitEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    EXPECT_EQ(GetThreadStartHook(), nullptr);
    EXPECT_FALSE(IsThreadHooked());
    EXPECT_EQ(GetThreadStackAllocator(), nullptr);
    // Starts as true, the opposite of what is expected, so a task that never ran would fail the
    // check.
    bool workerHooked = true;
    CStackAllocator* workerStack = nullptr;
    RunOnWorker(engine.Scheduler(),
                [&]
                {
                    workerHooked = IsThreadHooked();
                    workerStack = GetThreadStackAllocator();
                });
    EXPECT_FALSE(workerHooked);
    EXPECT_EQ(workerStack, nullptr);
    ASSERT_EQ(engine.Shutdown(), 0);
}

TEST_F(EngineInitTest, FramesRunBetweenInitAndShutdown)
{
    CInitEngine engine;
    SEngineSettings settings = TestSettings(kEngineModeThreadHooks, kEngineFeaturePhysics, false);
    settings.modeFlags &= ~kEngineModeHostDrivesClock;
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    std::vector<bool> seen;
    // The probe is destroyed by a frame here, unlike in the shutdown test further down, where no
    // frame runs after the deferral.
    NewPresence<CServiceProbe>(&seen)->DeferDelete();
    // Runs one frame, and the call below adds three, which makes the 4 that is expected.
    engine.RunFrameSteps();
    engine.RunFrames(3);
    EXPECT_EQ(engine.GetFrameCount(), 4u);
    // The system update drained the deferred deletions.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(engine.IsQuitRequested());
    ASSERT_EQ(engine.Shutdown(), 0);
    // Frames asked for after Shutdown are ignored, and the count keeps its last value.
    engine.RunFrames(1);
    EXPECT_EQ(engine.GetFrameCount(), 4u);
}

// Covers the animation system from start to stop: its factories in the registry, its path aliases,
// the loading of its assets, and the pose buffer.
TEST_F(EngineInitTest, InitStartsTheAnimationSystemAndShutdownStopsIt)
{
    CInitEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    ASSERT_TRUE(IsAnimationSystemRunning());
    EXPECT_EQ(GetPoseBufferAllocator().GetCapacity(), kPoseBufferBytes);

    CFactoryRegistry* registry = GetFactoryRegistry();
    // Objects made straight from the registry have loaded nothing yet, so the root is null. They
    // belong to the test, which destroys them itself.
    CPresence* made = registry->Create(CResource::kTypeSymbol, CAnimSetResource::kTypeSymbol);
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(made->IsKindOf(CResource::kTypeSymbol, CAnimSetResource::kTypeSymbol));
    EXPECT_EQ(static_cast<CAnimSetResource*>(made)->GetRoot(), nullptr);
    made->DeleteThis(1);
    made = registry->Create(ZYR_SYM("AnimTrigger"), ZYR_SYM("LightQuantizerTrigger"));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsKindOf(ZYR_SYM("AnimTrigger"), ZYR_SYM("AnimTrigger")));
    EXPECT_TRUE(made->IsKindOf(ZYR_SYM("CPresence"), ZYR_SYM("CPresence")));
    // The base types expected for the light quantizer trigger, nearest first. Level 0 is
    // AnimTrigger, level 1 is CPresence, and level 2 lies past the root and gives a pair of empty
    // symbols.
    const CSymbol64 levels[3][2] = {{ZYR_SYM("AnimTrigger"), ZYR_SYM("AnimTrigger")},
                                    {ZYR_SYM("CPresence"), ZYR_SYM("CPresence")},
                                    {CSymbol64(), CSymbol64()}};
    for (u64 level = 0; level < 3; ++level)
    {
        CSymbol64 category;
        CSymbol64 cls;
        made->GetBaseType(&category, &cls, level);
        EXPECT_EQ(category, levels[level][0]) << level;
        EXPECT_EQ(cls, levels[level][1]) << level;
    }
    EXPECT_EQ(static_cast<CLightQuantizerAnimTrigger*>(made)->GetSlot(), nullptr);
    made->DeleteThis(1);
    made = registry->Create(ZYR_SYM("AnimTrigger"), ZYR_SYM("AnimTrigger"));
    ASSERT_NE(made, nullptr);
    // The relation holds in one direction only: the derived trigger is also an AnimTrigger, but a
    // plain AnimTrigger is not the derived one.
    EXPECT_FALSE(made->IsKindOf(ZYR_SYM("AnimTrigger"), ZYR_SYM("LightQuantizerTrigger")));
    made->DeleteThis(1);
    for (const CSymbol64 cls : {CSkeletonResource::kTypeSymbol, CAnimSetResource::kTypeSymbol})
    {
        // Both classes register an alias for file type 0 alone, so a lookup with type 1 must find
        // nothing.
        EXPECT_NE(GetPathDb()->FindAlias(MakeAssetTypeSymbol(cls, 0)), nullptr);
        EXPECT_EQ(GetPathDb()->FindAlias(MakeAssetTypeSymbol(cls, 1)), nullptr);
    }
    EXPECT_TRUE(CAnimSetResource::GetFileTypeOf(1).IsEmpty());

    // Assets of the animation writer load in place from the engine archive.
    CResource* skeleton = nullptr;
    ASSERT_EQ(CResourceLoader::Acquire(&skeleton, {CSkeletonResource::kTypeSymbol, ZYR_SYM("engine_test_chain3")},
                                       MakeAssetTypes(CSkeletonResource::kTypeSymbol, kAssetMaskPrimary), nullptr),
              0);
    ASSERT_NE(skeleton, nullptr);
    EXPECT_EQ(static_cast<CSkeletonResource*>(skeleton)->GetData().GetJointCount(), 3u);
    CResource* set = nullptr;
    ASSERT_EQ(CResourceLoader::Acquire(&set, {CAnimSetResource::kTypeSymbol, ZYR_SYM("engine_test_curves")},
                                       MakeAssetTypes(CAnimSetResource::kTypeSymbol, kAssetMaskPrimary), nullptr),
              0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(static_cast<CAnimSetResource*>(set)->GetClipCount(), 1u);
    // Both assets are given back before Shutdown, the set before the skeleton that was acquired
    // first.
    EXPECT_EQ(CResourceLoader::Release(set), kOk);
    EXPECT_EQ(CResourceLoader::Release(skeleton), kOk);
    // The render step's frame reset empties the pose buffer.
    ASSERT_NE(GetPoseBufferAllocator().Allocate(100), nullptr);
    engine.ResetAnimationScratch();
    EXPECT_EQ(GetPoseBufferAllocator().GetOffset(), 0u);

    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_FALSE(IsAnimationSystemRunning());
    // A capacity of 0 means that the buffer itself is gone, while the frame reset above only moved
    // its offset back.
    EXPECT_EQ(GetPoseBufferAllocator().GetCapacity(), 0u);
    for (const CSymbol64 cls : {CSkeletonResource::kTypeSymbol, CAnimSetResource::kTypeSymbol})
        EXPECT_EQ(GetPathDb()->FindAlias(MakeAssetTypeSymbol(cls, 0)), nullptr);
}

TEST_F(EngineInitTest, InitMakesTheIKCacheAndShutdownReleasesIt)
{
    // Run without and with graphics, since the cache must be made in both cases.
    for (bool graphics : {false, true})
    {
        CInitEngine engine;
        const SEngineSettings settings = TestSettings(0, 0, graphics);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        CAnimIKCache* cache = engine.GetIKCache();
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(GetAnimIKCache(), cache);
        EXPECT_EQ(cache->GetFlags(), CAnimIKCache::kInitialised);
        // One reference is held after Init, so nothing else has taken hold of the cache by then.
        EXPECT_EQ(cache->GetReferenceCount(), 1u);
        ASSERT_EQ(engine.Shutdown(), 0);
        EXPECT_EQ(engine.GetIKCache(), nullptr);
        EXPECT_EQ(GetAnimIKCache(), nullptr);
    }
}

TEST_F(EngineInitTest, InitInstallsTheModelFeatureFactoryAndShutdownRemovesIt)
{
    // Checked first because a factory left over from an earlier test would make the check after
    // Init pass by itself.
    ASSERT_EQ(GetModelFeatureFactory(), nullptr);
    CInitEngine engine;
    SEngineSettings settings = TestSettings(0, 0, false);
    // With this bit clear, keepDeferred is expected to be true while the engine runs. Shutdown
    // sets it back to false.
    settings.featureFlags &= ~kEngineFeaturePhysicsDeactivate;
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    IModelFeatureFactory* factory = GetModelFeatureFactory();
    ASSERT_NE(factory, nullptr);
    // Animation, physics, skinning and attachment features are made.
    for (u32 slot : {kModelFeatureAnimation, kModelFeaturePhysics, kModelFeatureSkinning, kModelFeatureAttachment})
    {
        // The caller owns the new feature and deletes it here, while the engine is still running.
        CModelFeature* feature = factory->CreateFeature(slot, nullptr);
        ASSERT_NE(feature, nullptr) << slot;
        DeleteFromCurrent(feature);
    }
    EXPECT_TRUE(GetPhysicsFeatureSettings().keepDeferred);
    EXPECT_EQ(GetPhysicsFeatureSettings().physicsRoot, nullptr);
    EXPECT_EQ(GetPhysicsFeatureLink(), CPhysicsWorldFeatureLink::Get());
    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_EQ(GetModelFeatureFactory(), nullptr);
    EXPECT_EQ(GetPhysicsFeatureLink(), nullptr);
    EXPECT_FALSE(GetPhysicsFeatureSettings().keepDeferred);
}

// A host's own scene factory, which the engine must leave in place.
class CHostSceneFactory final : public IModelSceneFactory
{
public:
    // The test only compares the address of this factory, so it does not need to make a real
    // scene.
    CModelSceneInstance* CreateScene() override { return nullptr; }
    void DestroyScene(CModelSceneInstance*) override {}
};

TEST_F(EngineInitTest, InitInstallsTheModelSceneFactoryUnlessTheHostHasOneAndShutdownRemovesOnlyItsOwn)
{
    CHostSceneFactory host;
    // Both entries are cast to the interface so that the list has one element type. The null entry
    // is the case in which the engine installs its own factory.
    for (IModelSceneFactory* before : {static_cast<IModelSceneFactory*>(nullptr), static_cast<IModelSceneFactory*>(&host)})
    {
        SetModelSceneFactory(before);
        CInitEngine engine;
        const SEngineSettings settings = TestSettings(0, 0, false);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        IModelSceneFactory* factory = GetModelSceneFactory();
        ASSERT_NE(factory, nullptr);
        if (before != nullptr)
        {
            EXPECT_EQ(factory, before);
        }
        else
        {
            // Models get graphics scenes.
            CModelSceneInstance* scene = factory->CreateScene();
            // The interface returns the base type, so the dynamic_cast is what shows that a
            // graphics scene was made.
            EXPECT_NE(dynamic_cast<CGModelScene*>(scene), nullptr);
            factory->DestroyScene(scene);
        }
        ASSERT_EQ(engine.Shutdown(), 0);
        // One check serves both cases: the engine's own factory is taken away, leaving null, and
        // the host's factory stays.
        EXPECT_EQ(GetModelSceneFactory(), before);
    }
    // The host factory is a local, so it is withdrawn before it goes out of scope.
    SetModelSceneFactory(nullptr);
}

TEST_F(EngineInitTest, WorkStillQueuedAtShutdownRunsWhileTheCoreServicesExist)
{
    CInitEngine engine;
    SEngineSettings settings = TestSettings(0, 0, false);
    // With a single worker, one blocking task is enough to keep everything queued after it from
    // running there.
    settings.workerCap = 1;
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    CTaskScheduler* scheduler = engine.Scheduler();

    // The only worker is kept busy until the probe task has run, so the probe is still queued when Shutdown starts.
    struct SShared
    {
        // Busy tells the test that the worker is inside the blocking task, and probed lets that
        // task end. Both are atomic because different threads read and write them.
        std::atomic<int> busy{0};
        std::atomic<int> probed{0};
        // Not atomic, because only the probe task writes it and the test reads it after Shutdown
        // has returned.
        std::vector<bool> seen;
    } shared;
    const auto busyEntry = [](CTaskKernel*, STaskDesc* task)
    {
        auto* state = static_cast<SShared*>(task->data);
        state->busy.store(1);
        // Waits at most 5000 times one millisecond, about five seconds or somewhat more, so a
        // probe that never runs cannot block the worker for ever.
        for (int i = 0; i < 5000 && state->probed.load() == 0; ++i)
            CThread::Sleep(1);
    };
    const auto probeEntry = [](CTaskKernel*, STaskDesc* task)
    {
        auto* state = static_cast<SShared*>(task->data);
        state->seen.push_back(GetArchiveLoader() != nullptr);
        state->seen.push_back(GetDefaultResourceTable() != nullptr);
        state->seen.push_back(GetArchiveTypeHandlers() != nullptr);
        // Set last, after the findings are stored, because this is what lets the worker go on.
        state->probed.store(1);
    };
    ASSERT_EQ(scheduler->Submit(busyEntry, &shared, 0, nullptr, nullptr, 0, kTaskAnyWorker, 1, "busy", 0), 1);
    // The probe may be queued only once the worker is held, or the worker could run it before
    // Shutdown starts and the test would show nothing.
    while (shared.busy.load() == 0)
        CThread::Sleep(0);
    ASSERT_EQ(scheduler->Submit(probeEntry, &shared, 0, nullptr, nullptr, kTaskNoWorker, kTaskAnyWorker, 2, "probe", 0),
              1);
    // A deferred deletion queued now is done before the services go as well.
    std::vector<bool> deleted;
    NewPresence<CServiceProbe>(&deleted)->DeferDelete();

    ASSERT_EQ(engine.Shutdown(), 0);
    // Three true values mean that the probe ran once and found the services published. An empty
    // list would mean that it was dropped.
    EXPECT_EQ(shared.seen, std::vector<bool>({true, true, true}));
    EXPECT_EQ(deleted, std::vector<bool>({true, true, true}));
}

// Deletions and frees deferred to the engine's two queues are done while the physics world and the JSON heap that
// they belong to still exist, not when the queues themselves go at the end of Shutdown.
TEST_F(EngineInitTest, DeferredDeletesAndFreesRunBeforeThePhysicsWorldAndTheHeapsGo)
{
    CInitEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    ASSERT_NE(GetCurrentPhWorld(), nullptr);
    // Remembered before Shutdown so that the items can be checked against the mode of the running
    // engine and not against a fixed number.
    const u32 jsonHeapMode = CJson::GetHeapMode();

    struct SSeen
    {
        std::vector<std::string> queues;
        std::vector<bool> worldThere;
        std::vector<u32> jsonHeapMode;
    } seen;
    const auto probe = [](CTaskKernel*, STaskDesc* task)
    {
        auto* state = static_cast<SSeen*>(task->data);
        // The label carries the name of the queue, so the results tell in which order the two
        // queues were emptied.
        state->queues.push_back(task->label != nullptr ? task->label : "");
        state->worldThere.push_back(GetCurrentPhWorld() != nullptr);
        state->jsonHeapMode.push_back(CJson::GetHeapMode());
    };
    for (CEngineDeferredQueue* queue : {GetPhysicsDeferredDeletes(), GetHeapDeferredFrees()})
    {
        ASSERT_NE(queue, nullptr);
        // Cleared first, so the fields that the probe does not need are zero and not random.
        STaskDesc item = {};
        item.entry = probe;
        item.data = &seen;
        item.label = queue->GetName();
        ASSERT_EQ(queue->Push(item), 1);
    }

    ASSERT_EQ(engine.Shutdown(), 0);
    // The list holds each name once and in this order, so each item ran exactly once and the
    // physics deletions came before the heap frees.
    EXPECT_EQ(seen.queues, std::vector<std::string>({"Physics Deferred Deletes", "Heap Manager Deferred Frees"}));
    EXPECT_EQ(seen.worldThere, std::vector<bool>({true, true}));
    EXPECT_EQ(seen.jsonHeapMode, std::vector<u32>({jsonHeapMode, jsonHeapMode}));
}

// Publishes a host registry with the test player in it before each test, so that Init makes this
// player in place of the stock one.
class EngineSoundTest : public EngineInitTest
{
protected:
    void SetUp() override
    {
        EngineInitTest::SetUp();
        g_sound = SSoundScript();
        // The installer is given no registry, so the one to file the player in has to be published
        // before it is made.
        SetFactoryRegistry(&registry);
        installer = std::make_unique<CFactoryOverrideInstaller<CTestSoundPlayer, CSoundPlayer>>();
    }
    void TearDown() override
    {
        // The installer is removed while the registry is still published. The count of 0 then
        // shows that neither the override nor the engine's own factories were left in it.
        installer.reset();
        EXPECT_EQ(registry.GetCategoryCount(), 0u);
        SetFactoryRegistry(nullptr);
        EngineInitTest::TearDown();
    }

    SEngineSettings SoundSettings()
    {
        SEngineSettings settings = TestSettings(0, 0, false);
        // Two different numbers, so that the log shows which setting reached which call: this one
        // as "Init 7" and the language as "Language 3".
        settings.soundConfig = 7;
        settings.languageIndex = 3;
        return settings;
    }

    // Declared before the installer, so it is destroyed after it if TearDown has not already
    // removed the installer.
    CFactoryRegistry registry;
    std::unique_ptr<CFactoryOverrideInstaller<CTestSoundPlayer, CSoundPlayer>> installer;
};

TEST_F(EngineSoundTest, TheBackEndsPlayerIsMadeThroughTheRegistryStartedAndReleased)
{
    CInitEngine engine;
    const SEngineSettings settings = SoundSettings();
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    ASSERT_NE(engine.SoundPlayer(), nullptr);
    EXPECT_TRUE(engine.SoundPlayer()->IsKindOf(ZYR_SYM("CSoundPlayer"), ZYR_SYM("CTestSoundPlayer")));
    // The ids of pause and resume differ, so the log would show it if one were passed to the wrong
    // call.
    engine.Pause(kPauseSimulation, 21);
    engine.Unpause(kPauseSimulation, 22);
    ASSERT_EQ(engine.Shutdown(), 0);
    // The exact sequence is the rule: start, emitters, language, then the pause and resume, and a
    // single shutdown at the end.
    const std::vector<std::string> expected = {"Init 7", "Ambient", "Language 3", "Pause 21", "Resume 22", "Shutdown"};
    EXPECT_EQ(g_sound.calls, expected);
    EXPECT_EQ(g_sound.destroyed, 1);
}

TEST_F(EngineSoundTest, APlayerThatFailsToStartFailsInitAndShutdownReleasesIt)
{
    // Raised here and handed out by the player during Init, which must pass it on with its text
    // unchanged.
    g_sound.ambientError = ZYR_RAISE(kCodeError, "no audio device");
    CInitEngine engine;
    const SEngineSettings settings = SoundSettings();
    EXPECT_TRUE(IsError(engine.Init(&settings, 0), kCodeError, "no audio device"));
    // The player that failed is kept, so that Shutdown can stop and release it. The archive is
    // still null because the sound starts before it is loaded.
    EXPECT_NE(engine.SoundPlayer(), nullptr);
    EXPECT_EQ(engine.EngineArchive(), nullptr);
    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_EQ(g_sound.calls.back(), "Shutdown");
    EXPECT_EQ(g_sound.destroyed, 1);
    // The registry belongs to the fixture, so it is the one service expected to be still
    // published.
    ExpectNothingPublished(&registry);
}

// Shutdown stops at the first failure and keeps its place. The checks between the two calls show
// that the player and the services behind it were left as they were.
TEST_F(EngineSoundTest, AFailedPlayerShutdownEndsShutdownWithTheCoreServicesInPlace)
{
    g_sound.shutdownFailures = 1;
    CInitEngine engine;
    const SEngineSettings settings = SoundSettings();
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    EXPECT_TRUE(IsError(engine.Shutdown(), kCodeError, "sound shutdown failed"));
    // The engine counts as stopped even though its Shutdown failed, so no more frames run.
    EXPECT_FALSE(engine.IsRunning());
    // The player must not be destroyed after a failed shutdown, because the second attempt has to
    // call it again.
    EXPECT_EQ(g_sound.destroyed, 0);
    EXPECT_NE(engine.PhysicsHeap(), nullptr);
    EXPECT_NE(registry.FindList(CQuantizerResource::kTypeCategory, CQuantizerResource::kTypeSymbol), nullptr);
    EXPECT_EQ(GetTaskScheduler(), engine.Scheduler());
    // A second Shutdown goes on from there.
    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_EQ(g_sound.destroyed, 1);
    EXPECT_EQ(engine.PhysicsHeap(), nullptr);
    EXPECT_EQ(GetTaskScheduler(), nullptr);
}

// Reads in binary mode, so line ends stay as they are and two files can be compared byte by byte.
// A file that cannot be opened gives an empty string, which differs from a built file that has
// contents.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Builds the engine archive from its text description, compares the result with the committed
// files, and then starts an engine from the fresh build.
TEST_F(EngineInitTest, TheCommittedEngineDataBuildsTheCommittedArchiveThatTheEngineStartsFrom)
{
    namespace fs = std::filesystem;
    const fs::path project = ZYR_PROJECT_DIR;
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.IsValid());
    std::string summary;
    // The summary is printed when the build fails, as the return code alone does not tell which
    // entry was at fault.
    ASSERT_EQ(RunArchiveScript(ReadFile(project / "data" / "engine_assets.txt"), (project / "data").string(),
                               scratch.Path(), &summary),
              0)
        << summary;
    // The files under _data are what the description makes.
    const fs::path committed = project / "_data" / std::to_string(kDataBuildNumber);
    // Counted because a build that wrote nothing would go through the loop without a single
    // comparison.
    u64 files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch.Path()))
    {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // The path below the scratch folder is looked up below the committed folder, so the layout
        // must match as well as the contents.
        const fs::path relative = fs::relative(entry.path(), scratch.Path());
        EXPECT_EQ(ReadFile(entry.path()), ReadFile(committed / relative)) << relative;
    }
    EXPECT_EQ(files, 2u);

    CPathDb db;
    db.InitRoots("_data");
    // The roots are pointed at the scratch folder, so the engine below loads the files just built
    // and not the committed ones.
    SetTestDataRoots(&db, scratch.Path());
    SetPathDb(&db);
    {
        CInitEngine engine;
        const SEngineSettings settings = TestSettings(0, 0, false);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        CResource* curve = nullptr;
        ASSERT_EQ(CResourceLoader::Acquire(&curve, {CQuantizerResource::kTypeSymbol, ZYR_SYM("linear_unit")},
                                           MakeAssetTypes(CQuantizerResource::kTypeSymbol, kAssetMaskPrimary), nullptr),
                  0);
        // A linear curve returns its input, so 0.25 gives 0.25.
        EXPECT_FLOAT_EQ(static_cast<CQuantizerResource*>(curve)->GetQuantizer()->Evaluate(0.25f), 0.25f);
        EXPECT_EQ(CResourceLoader::Release(curve), kOk);
        CResource* blob = nullptr;
        ASSERT_EQ(CResourceLoader::Acquire(&blob, {CPassthroughResource::kTypeSymbol, ZYR_SYM("engine_assets_info")},
                                           MakeAssetTypes(CPassthroughResource::kTypeSymbol, kAssetMaskPrimary),
                                           nullptr),
                  0);
        // Refers to memory that the resource owns, so it is used only before the Release below.
        const CResourceBlob& bytes = static_cast<CPassthroughResource*>(blob)->blob;
        // Built from pointer and size, so the blob needs no terminating zero and extra bytes at
        // its end would be noticed.
        EXPECT_EQ(std::string(static_cast<const char*>(bytes.data), bytes.size), "Zyr engine assets");
        EXPECT_EQ(CResourceLoader::Release(blob), kOk);
        ASSERT_EQ(engine.Shutdown(), 0);
    }
    // The database is a local of this test and is gone before TearDown runs, so the host's is
    // published again here.
    SetPathDb(EngineTestData().pathDb);
}
} // namespace
