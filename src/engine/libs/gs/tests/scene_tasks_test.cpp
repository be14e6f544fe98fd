#include "containers/shared_registry.h"
#include "gs/gpu_particle_effect.h"
#include "gs/graphics_scene.h"
#include "gs/scene_tasks.h"
#include "gs/tests/gpu_emitter_def.h"
#include "gs_asset_test_support.h"
#include "memory/ring_buffer.h"
#include "os/asset_selection.h"
#include "os/task_kernel.h"
#include "tools/gfx_writer/scene_data_writer.h"
#include "tools/scene_writer/scene_writer.h"
#include "thread_ring_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using namespace NZyrEngine;

namespace
{
const CSymbol64 kTaskLevel = AssetSym("levels/tasks");

class SceneTasksTest : public CGraphicsAssetTest
{
protected:
    void AddLevel(const std::vector<u64>& materials)
    {
        SGfxScene scene = SampleScene();
        scene.materialFx.clear();
        scene.shaderSets.clear();
        scene.textures.clear();
        scene.materials = materials;
        m_table.Add(CGSceneResource::kTypeSymbol, kTaskLevel, WriteScene(scene).bytes);
        CGfxBytes primary, gpu;
        SGfxMeshData meshes;
        meshes.subMeshes = 0;
        WriteMeshList(meshes, &primary, &gpu);
        m_table.Add(CGMeshListResource::kTypeSymbol, kTaskLevel, primary, gpu);
        m_table.Add(CGVisibilityResource::kTypeSymbol, kTaskLevel, WriteVisibility({}));
        CGfxByteWriter maps;
        maps.U32(0);
        m_table.Add(CGLightMapResource::kTypeSymbol, kTaskLevel, maps.bytes);
        m_table.Add(CGTextureStreamingResource::kTypeSymbol, kTaskLevel, WriteStreamingData({}));
        SGfxStaticInstances instances;
        instances.meshes.subMeshes = 0;
        WriteStaticInstances(instances, &primary, &gpu);
        m_table.Add(CGStaticInstanceResource::kTypeSymbol, kTaskLevel, primary, gpu);
        // The effects of the sample's two GPU particle effect placements (symbols of repeated bytes 50 and 51).
        for (u64 symbol : {0x3232323232323232ull, 0x3333333333333333ull})
        {
            SGfxParticleEffect effect;
            effect.emitters.push_back(SEmitterDef(10.0f, 1.0f).bytes);
            m_table.Add(CGPUParticleEffectResource::kTypeSymbol, CSymbol64(symbol), WriteParticleEffect(effect));
        }
    }
    void AddMaterial(CSymbol64 asset, u16 type)
    {
        SGfxMaterial material;
        material.type = type;
        CGfxBytes primary;
        WriteMaterial(material, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, asset, primary);
    }
    bool Loaded(const CGScene& scene) { return (scene.GetJobResult() & kInstanceLoaded) != 0; }
    bool Activated(const CGScene& scene) { return (scene.GetJobResult() & kInstanceActivated) != 0; }
    u32 ActivationState(const CGScene& scene) { return (scene.GetJobResult() >> 8) & 0xFFu; }
    u32 DeactivationState(const CGScene& scene) { return (scene.GetJobResult() >> 16) & 0xFFu; }

    // Polls until done holds, helping the kernel when the thread has a context.
    static bool Await(const std::function<bool()>& done)
    {
        for (u64 i = 0; i < 50'000'000 && !done(); ++i)
        {
            if (CTaskKernel* kernel = GetThreadTaskKernel(); kernel == nullptr || kernel->RunOne() == 0)
                std::this_thread::yield();
        }
        return done();
    }
    // Loads, activates, shuts down and unloads a level through the jobs; the light slots seen while active.
    std::vector<i32> RunThroughJobs()
    {
        CGScene scene;
        std::vector<i32> slots;
        EXPECT_EQ(StartSceneLoadTask(&scene, kTaskLevel, 1), kOk);
        EXPECT_TRUE(Await([&] { return Loaded(scene) || ActivationState(scene) == kSceneJobFailed; }));
        EXPECT_TRUE(scene.IsLoaded());
        EXPECT_EQ(StartSceneInitTask(&scene, 0, 0.0f), kOk);
        EXPECT_TRUE(Await([&] { return Activated(scene) || ActivationState(scene) == kSceneJobFailed; }));
        EXPECT_EQ(scene.GetActivationState(), kSceneActive);
        for (u64 i = 0; i < scene.GetLightCount(); ++i)
            slots.push_back(scene.GetLight(i).lightSlot);
        slots.push_back(static_cast<i32>(scene.GetMaterialCount()));
        EXPECT_EQ(StartSceneShutdownJob(&scene), kOk);
        EXPECT_TRUE(Await([&] { return DeactivationState(scene) == kSceneDeactivated; }));
        EXPECT_EQ(StartSceneUnloadTask(&scene, 1), kOk);
        EXPECT_TRUE(Await([&] { return !Loaded(scene); }));
        return slots;
    }
};

TEST_F(SceneTasksTest, OneAndSeveralWorkersBuildTheSameScene)
{
    AddMaterial(AssetSym("m/a"), 1);
    AddLevel({AssetSym("m/a").Value()});
    CTestThreadRing ring;
    ASSERT_TRUE(ring.ok);
    // Without a kernel the jobs run on the calling thread.
    const std::vector<i32> inline_ = RunThroughJobs();
    EXPECT_EQ(inline_, (std::vector<i32>{1, 0, 1}));
    for (u32 workers : {1u, 3u})
    {
        CTaskScheduler kernel;
        ASSERT_EQ(kernel.Init(1024, 256, 256, 64, workers, true), kOk);
        SetTaskScheduler(&kernel);
        // The jobs run on workers, which have no asset selection of their own: the loads succeed only under the
        // starting thread's.
        EXPECT_EQ(RunThroughJobs(), inline_) << workers;
        SetTaskScheduler(nullptr);
        kernel.Shutdown();
        EXPECT_EQ(m_table.HeldCount(), 0u) << workers;
    }
}

TEST_F(SceneTasksTest, AFailedLoadOrInitLeavesState11)
{
    AddMaterial(AssetSym("m/fse"), 5);
    AddLevel({AssetSym("m/fse").Value()});
    CTestThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(1024, 256, 256, 64, 2, true), kOk);
    SetTaskScheduler(&kernel);
    {
        CGScene missing;
        ASSERT_EQ(StartSceneLoadTask(&missing, AssetSym("levels/none"), 1), kOk);
        EXPECT_TRUE(Await([&] { return ActivationState(missing) == kSceneJobFailed; }));
        EXPECT_FALSE(missing.IsLoaded());
    }
    CGScene scene;
    ASSERT_EQ(StartSceneLoadTask(&scene, kTaskLevel, 1), kOk);
    ASSERT_TRUE(Await([&] { return Loaded(scene); }));
    ASSERT_EQ(StartSceneInitTask(&scene, 0, 0.0f), kOk);
    EXPECT_TRUE(Await([&] { return ActivationState(scene) == kSceneJobFailed; }));
    EXPECT_FALSE(scene.IsActivated());
    ASSERT_EQ(StartSceneShutdownJob(&scene), kOk);
    ASSERT_TRUE(Await([&] { return DeactivationState(scene) == kSceneDeactivated; }));
    ASSERT_EQ(StartSceneUnloadTask(&scene, 1), kOk);
    ASSERT_TRUE(Await([&] { return !Loaded(scene); }));
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

// A scene that notes the resource table current on the thread that loads, deactivates and unloads it.
class CSelectionNotingScene final : public CGScene
{
public:
    ErrCode Load(CSymbol64 asset, u32 flags) override
    {
        loadTable = GetCurrentResourceTable();
        return CGScene::Load(asset, flags);
    }
    ErrCode Deactivate() override
    {
        deactivateTable = GetCurrentResourceTable();
        deactivatedOn = std::this_thread::get_id();
        return CGScene::Deactivate();
    }
    ErrCode Unload(u32 flags) override
    {
        unloadTable = GetCurrentResourceTable();
        return CGScene::Unload(flags);
    }
    std::atomic<CResourceTable*> loadTable{nullptr};
    std::atomic<CResourceTable*> deactivateTable{nullptr};
    std::atomic<CResourceTable*> unloadTable{nullptr};
    std::thread::id deactivatedOn;
};

// On a worker the load and unload jobs run under the starter's asset selection and give the worker its own back;
// the shutdown job installs none (deactivation reads no assets). Without a kernel the shutdown runs on the starter,
// under whatever the starter has.
TEST_F(SceneTasksTest, TheShutdownJobRunsWithoutTheStartersAssetSelection)
{
    AddMaterial(AssetSym("m/a"), 1);
    AddLevel({AssetSym("m/a").Value()});
    CTestThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CResourceTable* const starters = GetCurrentResourceTable();
    ASSERT_NE(starters, nullptr);
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(1024, 256, 256, 64, 1, true), kOk);
    SetTaskScheduler(&kernel);
    CSelectionNotingScene scene;
    ASSERT_EQ(StartSceneLoadTask(&scene, kTaskLevel, 1), kOk);
    ASSERT_TRUE(Await([&] { return Loaded(scene) || ActivationState(scene) == kSceneJobFailed; }));
    ASSERT_EQ(StartSceneInitTask(&scene, 0, 0.0f), kOk);
    ASSERT_TRUE(Await([&] { return Activated(scene) || ActivationState(scene) == kSceneJobFailed; }));
    ASSERT_EQ(scene.GetActivationState(), kSceneActive);
    ASSERT_EQ(StartSceneShutdownJob(&scene), kOk);
    // Waits without helping, so that the worker runs the job.
    for (u64 i = 0; i < 50'000'000 && DeactivationState(scene) != kSceneDeactivated; ++i)
        std::this_thread::yield();
    ASSERT_EQ(DeactivationState(scene), kSceneDeactivated);
    ASSERT_EQ(StartSceneUnloadTask(&scene, 1), kOk);
    ASSERT_TRUE(Await([&] { return !Loaded(scene); }));
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
    EXPECT_EQ(scene.loadTable.load(), starters);
    EXPECT_EQ(scene.unloadTable.load(), starters);
    EXPECT_NE(scene.deactivatedOn, std::this_thread::get_id());
    EXPECT_EQ(scene.deactivateTable.load(), nullptr) << "the worker ran the shutdown under a selection";
    EXPECT_EQ(GetCurrentResourceTable(), starters);
    EXPECT_EQ(m_table.HeldCount(), 0u);

    // Inline, the shutdown sees the starter's own selection.
    CSelectionNotingScene inlineScene;
    ASSERT_EQ(StartSceneLoadTask(&inlineScene, kTaskLevel, 1), kOk);
    ASSERT_EQ(StartSceneInitTask(&inlineScene, 0, 0.0f), kOk);
    ASSERT_EQ(StartSceneShutdownJob(&inlineScene), kOk);
    EXPECT_EQ(inlineScene.deactivatedOn, std::this_thread::get_id());
    EXPECT_EQ(inlineScene.deactivateTable.load(), starters);
    ASSERT_EQ(StartSceneUnloadTask(&inlineScene, 1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

// A scope open on the starting thread's ring keeps every record out until the starter returns: the jobs then run
// on the starter at once instead of retrying for ever, and once the scope is closed they go to the workers again.
TEST_F(SceneTasksTest, JobsStartedUnderAnOpenScopeRunOnTheStarter)
{
    AddMaterial(AssetSym("m/a"), 1);
    AddLevel({AssetSym("m/a").Value()});
    CTestThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(1024, 256, 256, 64, 2, true), kOk);
    SetTaskScheduler(&kernel);
    CGScene scene;
    {
        CRingBufferScope scope;
        scope.Open(&ring.ring);
        ASSERT_NE(ring.ring.GetStateFlags() & CRingBuffer::kStateScopeOpen, 0u);
        ASSERT_EQ(StartSceneLoadTask(&scene, kTaskLevel, 1), kOk);
        EXPECT_TRUE(Loaded(scene)) << "done before the start returned";
        ASSERT_EQ(StartSceneInitTask(&scene, 0, 0.0f), kOk);
        EXPECT_TRUE(Activated(scene));
    }
    ASSERT_EQ(StartSceneShutdownJob(&scene), kOk);
    ASSERT_TRUE(Await([&] { return DeactivationState(scene) == kSceneDeactivated; }));
    ASSERT_EQ(StartSceneUnloadTask(&scene, 1), kOk);
    ASSERT_TRUE(Await([&] { return !Loaded(scene); }));
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
    EXPECT_EQ(m_table.HeldCount(), 0u);
}
// With the only worker held busy, more load jobs than the starter's ring holds are started: when the ring is full
// the starter runs queued jobs itself and tries again, so every start returns and every scene loads.
TEST_F(SceneTasksTest, AFullRingMakesTheStarterHelpAndRetry)
{
    AddLevel({});
    CTestThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CTaskScheduler kernel;
    // Queues and counters far beyond the job count: only the 64 KiB ring can run out.
    ASSERT_EQ(kernel.Init(8192, 8192, 256, 64, 1, true), kOk);
    SetTaskScheduler(&kernel);
    struct SHold
    {
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
    } hold;
    const TaskEntryFn holdBody = [](CTaskKernel*, STaskDesc* desc) {
        auto* state = static_cast<SHold*>(desc->data);
        state->started.store(true);
        while (!state->release.load())
            std::this_thread::yield();
    };
    ASSERT_EQ(kernel.Submit(holdBody, &hold, 0, nullptr, nullptr, kTaskNoWorker, kTaskAnyWorker, 0, "hold", 0), 1);
    for (u64 i = 0; i < 50'000'000 && !hold.started.load(); ++i)
        std::this_thread::yield();
    ASSERT_TRUE(hold.started.load());

    constexpr u64 kJobs = 2048; // 128 KiB of 64-byte records
    std::vector<std::unique_ptr<CGScene>> scenes;
    for (u64 i = 0; i < kJobs; ++i)
    {
        scenes.push_back(std::make_unique<CGScene>());
        ASSERT_EQ(StartSceneLoadTask(scenes.back().get(), kTaskLevel, 0), kOk) << i;
    }
    u64 loadedByStarter = 0;
    for (const auto& scene : scenes)
        loadedByStarter += Loaded(*scene) ? 1 : 0;
    EXPECT_GT(loadedByStarter, 0u) << "the worker is held: only the starter's help can have run these";
    EXPECT_LT(loadedByStarter, kJobs);
    hold.release.store(true);
    for (const auto& scene : scenes)
        ASSERT_TRUE(Await([&] { return Loaded(*scene) || ActivationState(*scene) == kSceneJobFailed; }));
    for (const auto& scene : scenes)
    {
        EXPECT_TRUE(scene->IsLoaded());
        ASSERT_EQ(scene->Unload(0), kOk);
    }
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
    EXPECT_EQ(m_table.HeldCount(), 0u);
}
} // namespace
