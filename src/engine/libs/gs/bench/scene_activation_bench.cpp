// Activating and deactivating a level of 1,000 meshes (one sub-mesh each over 64 materials and one shader set), 200
// lights and 64 materials on the recording null device: inline, and as the scene's init and shutdown jobs on 1, 2
// and 4 workers (the starting thread polls, helping when it can).
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/shared_registry.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_scene.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/render_settings.h"
#include "gs/scene_tasks.h"
#include "gs/testing/memory_asset_table.h"
#include "memory/ring_buffer.h"
#include "os/asset_selection.h"
#include "os/task_kernel.h"
#include "resource/factory_registry.h"
#include "tools/gfx_writer/gfx_writer.h"
#include "tools/gfx_writer/scene_data_writer.h"
#include "tools/scene_writer/scene_writer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// One symbol names the level's six resources; the table tells them apart by type symbol. Materials
// and the shader set have symbols of their own.
const CSymbol64 kLevel(0x5CE4E);
constexpr u32 kMeshes = 1000;
constexpr u32 kMaterials = 64;

// Graphics on the null device, the graphics classes, a level in the table and a job ring for the thread.
struct SBenchWorld
{
    CGsNullPlatform platform;
    CFactoryRegistry registry;
    CMemoryAssetTable table;
    CRingBuffer ring;
    // The process's registry keeps the published record: one for every world of the run.
    static inline SSharedTlsSlot slot = {0, 0, 0};
    bool ok = false;

    // The order matters: the platform and memory are set before the graphics system starts, and
    // the registry before the classes are installed into it. If the start fails, the constructor
    // returns with ok still false, and the benchmarks check ok before they load the scene.
    SBenchWorld()
    {
        CreateThreadErrorDb();
        platform.AddAdapter("Bench GPU", 0x10DE, 0x2000);
        platform.AddMode(0, 0, 1280, 720, 60, 1);
        SetGraphicsPlatform(&platform);
        // Main draws only: the meshes' materials carry no depth prepass program.
        GetRenderSettings() = SRenderSettings{};
        GetRenderSettings().preset.prepass = 0;
        SetGraphicsMemory(8ull << 20, nullptr, nullptr);
        if (InitGraphicsSystem() != kOk)
            return;
        SetFactoryRegistry(&registry);
        InstallGraphicsResourceClasses();
        SetCurrentAssetSelection({nullptr, &table});
        AddLevel();
        // The ring is initialised only once the slot has been published. The slot's value is then
        // set for this thread, so the world must be built on the thread that runs the benchmark.
        ok = PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), &slot, nullptr) && ring.Init(1 << 20, 0);
        if (ok)
            SetSharedTlsValue(slot, &ring);
    }
    // Undoes the set-up roughly in reverse. The thread's slot is cleared before the ring is
    // released, so it never points at a released ring, and the classes are uninstalled while their
    // registry is still set.
    ~SBenchWorld()
    {
        SetSharedTlsValue(slot, nullptr);
        ring.Release();
        SetCurrentAssetSelection({});
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(nullptr);
        (void)ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
        GetRenderSettings() = SRenderSettings{};
        ReleaseThreadErrorDb();
    }

    void AddLevel()
    {
        SGfxScene scene;
        // One zeroed record of 344 bytes serves as a template. The eight bytes at 232 are set once
        // and carried by each copy; type, range and cosine are overwritten on each turn before the
        // record is appended.
        CGfxBytes light(344, 0);
        const u64 noQuantizer = ~0ull;
        std::memcpy(light.data() + 232, &noQuantizer, 8);
        for (u32 i = 0; i < 200; ++i)
        {
            // Types cycle through 0, 1, 2, which gives 67, 67 and 66 lights, with ranges from 5 to
            // 204.
            const u32 type = i % 3;
            const f32 range = 5.0f + static_cast<f32>(i), cosine = 0.7f;
            std::memcpy(light.data() + 4, &type, 4);
            std::memcpy(light.data() + 52, &range, 4);
            std::memcpy(light.data() + 108, &cosine, 4);
            scene.lights.insert(scene.lights.end(), light.begin(), light.end());
            // Lists the lights in reverse, 199 down to 0. Each index must appear once, so this 199
            // has to follow the light count in the loop.
            scene.lightOrder.push_back(199 - i);
        }
        for (u32 m = 0; m < kMaterials; ++m)
        {
            const CSymbol64 asset(0x4D00 + m);
            SGfxMaterial material;
            material.type = 1;
            CGfxBytes primary;
            WriteMaterial(material, &primary);
            table.Add(CGMaterialResource::kTypeSymbol, asset, primary);
            // The position in this list is the index a sub-mesh uses as its material, so materials
            // are pushed in the order of m.
            scene.materials.push_back(asset.Value());
        }
        const CSymbol64 setAsset(0x5E70);
        {
            const SGfxShaderSet set = TexturedMeshShaderSet(200);
            CGfxBytes primary, gpu;
            WriteShaderSet(set, &primary, &gpu);
            table.Add(CGShaderSetResource::kTypeSymbol, setAsset, primary, gpu);
            scene.shaderSets.push_back(setAsset.Value());
        }
        scene.cullCells = FilledRecords(16, 64, 1);
        table.Add(CGSceneResource::kTypeSymbol, kLevel, WriteScene(scene).bytes);
        CGfxBytes primary, gpu;
        // Quads of one vertex and index stream; mesh i draws sub-mesh i of material i % 64.
        SGfxMeshData meshes;
        SGfxVertexStream stream;
        stream.layout = {{0, 8, 3, 0}, {4, 8, 2, 0}};
        // The indices reach from 0 to 3, so 80 bytes hold four vertices of 20 bytes. They are all
        // zero; the meshes' extents come from the boxes set below.
        stream.vertices.assign(4 * 20, 0);
        meshes.vertexStreams.push_back(stream);
        meshes.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
        for (u32 i = 0; i < kMeshes; ++i)
        {
            SGfxMesh mesh;
            // Holds because each turn pushes exactly one mesh and one sub-mesh, which keeps the
            // two lists in step.
            mesh.firstSubMesh = i;
            // Lays the meshes on a grid 32 wide; i / 32 is an integer division made before the
            // cast. Mesh 33 stands at (1, 0, 1) and mesh 999 at (7, 0, 31). The boxes reach 1 to
            // each side, so neighbours overlap.
            mesh.reference = {static_cast<f32>(i % 32), 0.0f, static_cast<f32>(i / 32)};
            mesh.boxMin = {mesh.reference[0] - 1, -1, mesh.reference[2] - 1};
            mesh.boxMax = {mesh.reference[0] + 1, 1, mesh.reference[2] + 1};
            meshes.meshes.push_back(mesh);
            SGfxSubMesh sub;
            // Mesh 65 takes material 1. As 1000 is 15 × 64 + 40, materials 0 to 39 are used 16
            // times and the others 15 times.
            sub.material = i % kMaterials;
            meshes.subMeshRecords.push_back(sub);
        }
        WriteMeshList(meshes, &primary, &gpu);
        table.Add(CGMeshListResource::kTypeSymbol, kLevel, primary, gpu);
        table.Add(CGVisibilityResource::kTypeSymbol, kLevel, WriteVisibility({}));
        CGfxByteWriter maps;
        maps.U32(0);
        table.Add(CGLightMapResource::kTypeSymbol, kLevel, maps.bytes);
        table.Add(CGTextureStreamingResource::kTypeSymbol, kLevel, WriteStreamingData({}));
        SGfxStaticInstances instances;
        instances.meshes.subMeshes = 0;
        WriteStaticInstances(instances, &primary, &gpu);
        table.Add(CGStaticInstanceResource::kTypeSymbol, kLevel, primary, gpu);
    }
};

// One activation and deactivation before the measure: the level activates with all its meshes and lights.
bool ActivatesWholly(CGScene& scene)
{
    // The counts are read while the level is active. Deactivate stands first in the return
    // expression, so it runs even when activation failed or a count was wrong.
    const bool whole = scene.Activate() == kOk && scene.GetMeshCount() == kMeshes && scene.GetLightCount() == 200;
    return scene.Deactivate() == kOk && whole;
}

// Blocks the caller until done() holds. Between tests it runs a task of this thread's kernel if
// there is one, and yields when there is no kernel or nothing ran. It has no time limit, so done()
// must become true in the end.
template <class TDone> void Await(TDone done)
{
    while (!done())
        if (CTaskKernel* kernel = GetThreadTaskKernel(); kernel == nullptr || kernel->RunOne() == 0)
            std::this_thread::yield();
}

void ActivateInline(benchmark::State& state)
{
    SBenchWorld world;
    CGScene scene;
    if (!world.ok || scene.Load(kLevel, 1) != kOk || !ActivatesWholly(scene))
    {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state)
    {
        // A failed Activate skips Deactivate through the short circuit; the loop then ends and the
        // scene is still unloaded below.
        if (scene.Activate() != kOk || scene.Deactivate() != kOk)
        {
            state.SkipWithError("activation failed");
            break;
        }
    }
    (void)scene.Unload(1);
}
BENCHMARK(ActivateInline)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ActivateAsTasks(benchmark::State& state)
{
    SBenchWorld world;
    CTaskScheduler kernel;
    CGScene scene;
    // The checks run left to right, so the scene is loaded only with a working world and kernel.
    // The trial activation runs before the scheduler is installed and stays out of the timing.
    if (!world.ok || kernel.Init(1024, 256, 256, 64, static_cast<u32>(state.range(0)), true) != kOk ||
        scene.Load(kLevel, 1) != kOk || !ActivatesWholly(scene))
    {
        state.SkipWithError("set-up failed");
        return;
    }
    SetTaskScheduler(&kernel);
    for (auto _ : state)
    {
        (void)StartSceneInitTask(&scene, 0, 0.0f);
        Await(
            [&]
            {
                // The job result packs several states: bit flags, and a byte each at bits 8 and
                // 16. For 0x00020300 the shifts give 3 and 2. A failed init ends the wait too,
                // because the activated flag might then never appear.
                return (scene.GetJobResult() & kInstanceActivated) != 0 ||
                       ((scene.GetJobResult() >> 8) & 0xFF) == kSceneJobFailed;
            });
        (void)StartSceneShutdownJob(&scene);
        // Waits for the shutdown before the next iteration starts, so an init never overlaps the
        // previous shutdown of the same scene.
        Await([&] { return ((scene.GetJobResult() >> 16) & 0xFF) == kSceneDeactivated; });
    }
    // The global pointer is cleared before the kernel it names is shut down.
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
    (void)scene.Unload(1);
}
// Wall time is measured because the library's default, the CPU time of the main thread, would miss
// what the workers do. ActivateInline uses it as well, so the figures compare.
BENCHMARK(ActivateAsTasks)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
} // namespace
