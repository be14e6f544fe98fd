// The dynamic instance manager's GPU work on the offscreen OpenGL device (llvmpipe here): 25,000 instances in 30
// slots (one of them transparent, so sorted) culled for the main views of 4 viewports, with draw arguments and the
// depth sort, each run waited for by a read-back of the counts; against the same 25,000 sphere tests on the CPU.
#include "containers/error.h"
#include "containers/testing/test_support.h"
#include "gs/dynamic_instance_manager.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/render_views.h"
#include "gs/testing/memory_asset_table.h"
#include "numerics/frustum.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "resource/resource_loader.h"
#include "tools/gfx_writer/dyn_instance_shaders.h"
#include "tools/gfx_writer/gfx_writer.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Times the manager's culling on the device against a plain CPU loop over the same instances and
// views. Both benchmarks share one world, built on first use: its constructor starts the device,
// fills an in-memory asset table, creates slots and instances, uploads them once and computes the
// view matrices. The GPU benchmark then calls Render and Sync in each iteration, while the CPU one
// reads sphere centres from the manager's records and planes from the same matrices. If the device
// does not start, ready stays false and both skip.
constexpr u32 kInstances = 25000;
constexpr u32 kSlots = 30;
constexpr u32 kViewports = 4;

// Assets are stored and looked up by the hash of their name, so a name must be spelled the same in
// AddAssets and in the constructor.
CSymbol64 Sym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

const char* const kVertex = R"(#version 450
layout(location = 0) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position, 1.0); }
)";
const char* const kPixel = R"(#version 450
layout(location = 0) out vec4 target;
void main() { target = vec4(1.0); }
)";

struct SGpuWorld
{
    CGsGlPlatform platform{EGsGlDisplayKind::Surfaceless,
                           std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}}};
    CFactoryRegistry registry;
    CMemoryAssetTable table;
    CGDynInstanceManager manager;
    // Parallel to views: entry k of each belongs to viewport k, and Render receives both arrays
    // with the count kViewports.
    std::vector<CMatrix44> matrices;
    std::vector<u32> views;
    bool ready = false;

    SGpuWorld()
    {
        (void)CreateThreadErrorDb();
        SetFactoryRegistry(&registry);
        InstallGraphicsResourceClasses();
        SetCurrentAssetSelection({nullptr, &table});
        // The settings are written before the device and the manager are created; maxViewports
        // matches the four views rendered later.
        GetRenderSettings().preset.prepass = 0;
        GetRenderSettings().preset.maxViewports = kViewports;
        GetRenderSettings().viewportLayout = 8;
        SetGraphicsPlatform(&platform);
        SetGraphicsMemory(8ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            // A missing device is an expected outcome: the error is released and ready stays
            // false. Failures after this point abort, because they mean the benchmark's own data
            // is wrong.
            ReleaseError(&code);
            return;
        }
        // The assets must be in the table before AddSlot asks for them by symbol.
        AddAssets();
        code = manager.Create(kInstances, kSlots, 5);
        if (code != kOk)
            std::abort();
        // The fixed seed gives the same scene on each run with the same standard library, so
        // timings can be compared between runs.
        std::mt19937 rng(93);
        std::uniform_real_distribution<f32> xy(-60.0f, 60.0f), z(-10.0f, 110.0f);
        for (u32 s = 0; s < kSlots; ++s)
        {
            // Slot 0 holds the transparent asset and the other 29 share the box.
            const CSymbol64 asset = s == 0 ? Sym("bench/glass") : Sym("bench/box");
            // The capacity is 25000 / 30 + 1 = 834. Instances are dealt out by i % 30, and 25000 =
            // 833 * 30 + 10, so slots 0 to 9 fill up with 834 and the others hold 833.
            if (manager.AddSlot(CSymbol64(5000 + s), asset, kInstances / kSlots + 1) != kOk)
                std::abort();
        }
        for (u32 i = 0; i < kInstances; ++i)
        {
            const u32 s = i % kSlots;
            const SDynInstanceHandle h =
                manager.AllocateInstance(CSymbol64(5000 + s), s == 0 ? Sym("bench/glass") : Sym("bench/box"));
            SDynInstanceTransform t;
            t.position[0] = xy(rng);
            t.position[1] = xy(rng);
            t.position[2] = z(rng);
            manager.SetInstanceTransform(h, t);
        }
        // Done once after all transforms are set; the timed loop does not upload again, so it
        // measures culling without the transfer.
        manager.Upload();
        for (u32 k = 0; k < kViewports; ++k)
        {
            // Row-vector perspective views side by side, depth 0 to w.
            const f32 n = 1.0f, f = 200.0f, scale = 1.5f;
            // The translation sits in the last row, as row vectors need. x shifts by -30, -10, 10
            // and 30 for k = 0 to 3, and z by 20, which moves instances from -10..110 to 10..130,
            // between the near plane at 1 and the far plane at 200.
            const CMatrix44 view{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -30.0f + 20.0f * k, 0, 20.0f, 1}};
            // The 1 at the end of the third row copies z into w. At z = 1 the depth is 200/199 -
            // 200/199 = 0, and at z = 200 it is 200 * 199/199 = 200, equal to w.
            const CMatrix44 projection{
                {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, f / (f - n), 1, 0, 0, -n * f / (f - n), 0}};
            CMatrix44 out;
            // With row vectors the view comes first and the projection second; swapping them would
            // give a different transform.
            CMatrix44::Multiply(&out, view, projection);
            matrices.push_back(out);
            views.push_back(GetViewportMainViewIndex(k));
        }
        ready = true;
    }

    void AddAssets()
    {
        std::vector<SGfxAssetFiles> shaders;
        AddDynInstanceAssets(&shaders);
        for (const SGfxAssetFiles& s : shaders)
            table.Add(Sym("CGStandaloneShaderResource"), Sym(s.name.c_str()), s.primary, s.gpu);
        SGfxShaderSet set;
        // Stage and hash arrays share their indices: 0 is the vertex stage and 4 the pixel stage.
        set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "b_vs", kVertex, {{"POSITION", 0, 0}}, {});
        set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "b_ps", kPixel, {}, {});
        set.hashes[0] = 0xB1;
        set.hashes[4] = 0xB2;
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        table.Add(Sym("CGShaderSetResource"), Sym("bench/set"), primary, gpu);
        // One pass per asset: type 1 becomes the box and type 2 the glass, each with its own
        // material over the same shader set.
        for (u16 type : {1, 2})
        {
            SGfxMaterial material;
            material.type = type;
            material.blendMode = 7;
            // Each listed permutation key leads to the same shader set, so the choice of key does
            // not change the shaders.
            for (u32 key : {0x0u, 0x8u, 0x108u, 0x4008u, 0x80000u, 0x2000008u, 0x2080000u})
                material.permutations.push_back({key, CSymbol64::HashString("bench/set")});
            primary.clear();
            WriteMaterial(material, &primary);
            const std::string name = "bench/material" + std::to_string(type);
            table.Add(Sym("CGMaterialResource"), Sym(name.c_str()), primary);
            SGfxMeshData data;
            SGfxVertexStream stream;
            stream.layout = {{0, 8, 3, 0}};
            // The indices reach 3, so there are four vertices, each a vec3 of 12 bytes: 48 bytes.
            // Their values are zero, so the bounds below are given explicitly.
            stream.vertices.assign(48, 0);
            data.vertexStreams.push_back(stream);
            data.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
            data.meshes.resize(1);
            data.meshes[0].boxMin = {-1, -1, -1};
            data.meshes[0].boxMax = {1, 1, 1};
            data.subMeshRecords.resize(1);
            primary.clear();
            gpu.clear();
            WriteDynamicInstance(data, {Sym(name.c_str()).Value()}, {Sym("bench/set").Value()}, &primary, &gpu);
            table.Add(Sym("CGDynamicInstanceResource"), Sym(type == 1 ? "bench/box" : "bench/glass"), primary, gpu);
        }
    }

    // Waits for the GPU by reading the counts back.
    u32 Sync()
    {
        SGsBufferDesc desc{};
        manager.GetCountBuffer().buffer->GetBufferDesc(&desc);
        IGsResource* staging = nullptr;
        // The staging buffer takes the count buffer's exact size, since a whole-resource copy
        // needs matching sizes.
        CreateStagingBuffer(&staging, static_cast<u32>(desc.byteWidth));
        gContext.context->CopyResource(staging, manager.GetCountBuffer().buffer);
        SGsMapped mapped{};
        u32 first = 0;
        // Mapping for reading has to wait until the copy, and the culling queued before it, are
        // finished. If the map fails, first stays 0.
        if (gContext.context->Map(staging, 0, kGsMapRead, &mapped) == kGsOk)
        {
            first = *static_cast<const u32*>(mapped.data);
            gContext.context->Unmap(staging, 0);
        }
        staging->Release();
        return first;
    }
};

SGpuWorld& World()
{
    // Never deleted, so no GPU object is torn down during static destruction at exit.
    static SGpuWorld* world = new SGpuWorld;
    return *world;
}

void BM_GpuCullFourViewports(benchmark::State& state)
{
    SGpuWorld& world = World();
    if (!world.ready)
        return state.SkipWithError("no offscreen OpenGL 4.5 device");
    for (auto _ : state)
    {
        world.manager.Render(GetDefaultRawInterface(), kViewports, world.views.data(), world.matrices.data());
        benchmark::DoNotOptimize(world.Sync());
    }
    // Each iteration counts 25,000 * 4 = 100,000 tests.
    state.SetItemsProcessed(state.iterations() * kInstances * kViewports);
}
BENCHMARK(BM_GpuCullFourViewports)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpuSphereTestsFourViewports(benchmark::State& state)
{
    SGpuWorld& world = World();
    if (!world.ready)
        return state.SkipWithError("no offscreen OpenGL 4.5 device");
    std::vector<CFrustum> frusta(kViewports);
    for (u32 k = 0; k < kViewports; ++k)
        frusta[k].SetFromMatrix(world.matrices[k], false);
    // Centres are unpacked before the timed loop; the records keep the position as the bits of
    // three floats in their first words.
    std::vector<CVector3> centres;
    for (u32 s = 0; s < world.manager.GetSlotCount(); ++s)
        for (const SDynInstanceRecords& records : world.manager.GetSlot(s).records)
            centres.push_back({std::bit_cast<f32>(records.data.words[0]), std::bit_cast<f32>(records.data.words[1]),
                               std::bit_cast<f32>(records.data.words[2])});
    std::vector<u32> visible;
    // Room for all centres is reserved once, and clear keeps the capacity, so push_back never
    // allocates while timed.
    visible.reserve(centres.size());
    for (auto _ : state)
        for (const CFrustum& frustum : frusta)
        {
            visible.clear();
            for (u32 i = 0; i < centres.size(); ++i)
            {
                bool inside = true;
                // A sphere is kept until its centre lies more than 1.8 outside a plane: a distance
                // of -1.5 passes, -2.0 does not. The radius just covers the box's corners, which
                // are √3, about 1.73, from its centre. After a failed plane && skips the
                // arithmetic, though the loop still visits the remaining planes.
                for (const CVector4& p : frustum.planes)
                    inside = inside && p.x * centres[i].x + p.y * centres[i].y + p.z * centres[i].z - p.w >= -1.8f;
                if (inside)
                    visible.push_back(i);
            }
            benchmark::DoNotOptimize(visible.data());
        }
    state.SetItemsProcessed(state.iterations() * kInstances * kViewports);
}
BENCHMARK(BM_CpuSphereTestsFourViewports)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

// Defines main for the whole program, so a second one would fail to link. Benchmarks register
// through static objects, so those in other linked files run as well.
BENCHMARK_MAIN();
