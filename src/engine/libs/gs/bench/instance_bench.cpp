// Static and dynamic instance work against plain code doing the same: LOD fades of 100,000 instances in 25,000
// groups at 1, 2 and 4 workers against a scalar loop; a row's main view list against std::stable_partition of the
// same counted instances; packing 10,000 dynamic instances against copying their source records.
#include "containers/testing/test_support.h"
#include "gs/dynamic_instance_data.h"
#include "gs/graphics_system.h"
#include "gs/instance_resources.h"
#include "gs/platform/null_device.h"
#include "gs/render_views.h"
#include "gs/static_instance_set.h"
#include "io/mem_stream.h"
#include "os/task_kernel.h"
#include "tools/gfx_writer/gfx_writer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Times the instance set's fade, list and packing work beside hand-written loops over equal input.
// Arrays() makes one seeded data set, which World() loads into a set on the null device and keeps
// for the whole run. The benchmarks that drive the set call Ready() first and Release() last,
// because they share it and each needs its own scheduler setting. The scalar and partition loops
// skip the set and read the world's arrays directly.
constexpr u32 kInstances = 100000;
constexpr u32 kRows = 100;

// Seeded instance arrays: positions in a 200 m cube, ramps fading between 20 and 120 m, groups of four random
// instances, a parent per hundred groups; 100 rows of 1,000.
SGfxInstanceArrays Arrays()
{
    std::mt19937 rng(97);
    std::uniform_real_distribution<f32> coord(-100.0f, 100.0f);
    SGfxInstanceArrays a;
    for (u32 i = 0; i < kInstances; ++i)
    {
        a.positions.push_back({coord(rng), coord(rng), coord(rng), 0.0f});
        a.cascadeBits.push_back(1);
        // Bit numbers stay below 4096, the size of the 128-word visibility masks the list
        // benchmarks pass in.
        a.visBits.push_back(static_cast<u16>(i % 4096));
        // The mapping is one to one: instance i reads fade entry i.
        a.fadeIndices.push_back(i);
    }
    a.fadeEntryCount = kInstances;
    for (u32 g = 0; g < kInstances / 4; ++g)
    {
        // Each lane names the instance whose distance drives that fade entry. The index is 16 bits
        // wide, so only the first 65,536 positions are ever picked.
        for (u32 lane = 0; lane < 4; ++lane)
            a.groups.push_back(static_cast<u16>(rng() % 65536));
        // Four vectors per group: slope and offset of the rising ramp, then slope and offset of
        // the falling one. At 30 m they give 0.05 * 30 - 1 = 0.5 and 1.2 - 0.01 * 30 = 0.9, and
        // the smaller, 0.5, is the fade.
        a.ramps.push_back({0.05f, 0.05f, 0.05f, 0.05f});
        a.ramps.push_back({-1.0f, -1.0f, -1.0f, -1.0f});
        a.ramps.push_back({-0.01f, -0.01f, -0.01f, -0.01f});
        a.ramps.push_back({1.2f, 1.2f, 1.2f, 1.2f});
        // A parent entry holds the parent's fade index, its first child and the child count. Group
        // 100 gives {400, 401, 3}: fade 400 scales fades 401 to 403.
        if (g % 100 == 0)
            a.parents.push_back({4 * g, 4 * g + 1, 3});
    }
    for (u32 r = 0; r < kRows; ++r)
        a.rowFirst.push_back(r * (kInstances / kRows));
    return a;
}

ErrCode NoMeshes(void*, u64, u64)
{
    return kOk;
}
void NoLists(void*, u64, const u32*, u64) {}

// The null device, a loaded static instance asset of the arrays and a ready set.
struct SInstanceWorld
{
    // The graphics system is handed this member's address, so the world must not move or go away
    // while that system is in use.
    CGsNullPlatform platform;
    SGfxInstanceArrays arrays = Arrays();
    CGfxBytes primary, gpu;
    CMemStream streams[kAssetVariantCount];
    CGStaticInstanceResource resource;
    CGStaticInstanceSet set;

    SInstanceWorld()
    {
        (void)CreateThreadErrorDb();
        platform.AddAdapter("Bench GPU", 0x10DE, 0x2000);
        platform.AddMode(0, 0, 1280, 720, 60, 1);
        SetGraphicsPlatform(&platform);
        SetGraphicsMemory(8ull << 20, nullptr, nullptr);
        (void)InitGraphicsSystem();
        SGfxStaticInstances instances;
        SGfxVertexStream stream;
        stream.layout = {{0, 8, 3, 0}};
        stream.vertices.assign(48, 0);
        instances.meshes.vertexStreams.push_back(stream);
        instances.meshes.indexStreams.push_back({2, {0, 1, 2}});
        // As many meshes as rows, each with no submeshes, so the asset carries hardly any geometry
        // beside its instances.
        instances.meshes.meshes.resize(kRows);
        for (SGfxMesh& mesh : instances.meshes.meshes)
            mesh.subMeshCount = 0;
        instances.meshes.subMeshes = 0;
        instances.arrays = &arrays;
        WriteStaticInstances(instances, &primary, &gpu);
        streams[kAssetVariantPrimary].Bind(primary.data(), primary.size(), true);
        streams[kAssetVariantGpu].Bind(gpu.data(), gpu.size(), true);
        if (resource.Load(streams) != kOk)
            std::abort();
        set.SetMeshHooks(&NoMeshes, &NoLists, nullptr);
    }
    // Brings the shared set back to ready with the given scheduler, or with none for nullptr. The
    // old state is released first, then Setup is repeated until the state is ready, since one
    // successful call need not finish the job; an error aborts the run.
    void Ready(CTaskScheduler* scheduler)
    {
        (void)set.Release();
        set.SetScheduler(scheduler);
        set.SetMeshHooks(&NoMeshes, &NoLists, nullptr);
        while (set.GetState() != CGStaticInstanceSet::kStateReady)
            if (set.Setup(resource) != kOk)
                std::abort();
    }
};

SInstanceWorld& World()
{
    // Built on first use and never deleted, so no destructor runs at exit while the graphics
    // system still has the platform's address.
    static SInstanceWorld* world = new SInstanceWorld;
    return *world;
}

// The benchmark argument is the worker count given to the scheduler. Wall time is reported,
// because the CPU time of the calling thread would leave out what the workers do.
void BM_ComputeLodFades(benchmark::State& state)
{
    SInstanceWorld& world = World();
    CTaskScheduler scheduler;
    (void)scheduler.Init(256, 256, 64, 8, static_cast<u32>(state.range(0)), true);
    world.Ready(&scheduler);
    std::vector<f32> fades(kInstances + 4);
    SGLodFadeOutput out{fades.data(), kInstances};
    const f32 camera[3] = {3.0f, -7.0f, 11.0f};
    for (auto _ : state)
    {
        world.set.ComputeLodFades(out, camera);
        benchmark::DoNotOptimize(fades.data());
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kInstances);
    (void)world.set.Release();
    // The set was given the address of this local scheduler, so it is released before the
    // scheduler shuts down.
    scheduler.Shutdown();
}
BENCHMARK(BM_ComputeLodFades)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// The same three passes as plain scalar loops over the same arrays.
void BM_ScalarLodFades(benchmark::State& state)
{
    const SGfxInstanceArrays& a = World().arrays;
    std::vector<f32> distances(kInstances);
    std::vector<f32> fades(kInstances);
    const f32 camera[3] = {3.0f, -7.0f, 11.0f};
    for (auto _ : state)
    {
        for (u32 i = 0; i < kInstances; ++i)
        {
            const auto& p = a.positions[i];
            // The w term is zero for these positions but is still computed.
            const f32 dx = camera[0] - p[0], dy = camera[1] - p[1], dz = camera[2] - p[2], dw = -p[3];
            distances[i] = std::sqrt(dx * dx + dy * dy + dz * dz + dw * dw);
        }
        for (u32 e = 0; e < kInstances; ++e)
        {
            // Entry 6 is lane 2 of group 1 and reads that lane from ramps 4 to 7.
            const u32 g = e / 4, lane = e % 4;
            const f32 d = distances[a.groups[e]];
            const f32 ra = a.ramps[4 * g][lane] * d + a.ramps[4 * g + 1][lane];
            const f32 rb = a.ramps[4 * g + 2][lane] * d + a.ramps[4 * g + 3][lane];
            // The smaller ramp wins and is clamped to 0..1, so nearer than 20 m or farther than
            // 120 m the fade is 0.
            fades[e] = std::max(0.0f, std::min(1.0f, std::min(ra, rb)));
        }
        // Runs after all entries are written, since it scales finished fades in place. The
        // previous pass rewrites every entry in each iteration, so the products don't build up.
        for (const auto& parent : a.parents)
        {
            const f32 x = fades[parent[0]];
            for (u32 i = parent[1]; i < parent[1] + parent[2]; ++i)
                fades[i] *= x;
        }
        benchmark::DoNotOptimize(fades.data());
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kInstances);
}
BENCHMARK(BM_ScalarLodFades)->UseRealTime();

// Fades of the world's instances: a third faded in, a third fading, a third gone.
const std::vector<f32>& ListFades()
{
    static const std::vector<f32> fades = [] {
        std::vector<f32> made(kInstances + 4);
        for (u32 i = 0; i < kInstances; ++i)
            made[i] = i % 3 == 0 ? 1.0f : (i % 3 == 1 ? 0.5f : 0.0f);
        return made;
    }();
    return fades;
}

void BM_BuildMainViewList(benchmark::State& state)
{
    SInstanceWorld& world = World();
    world.Ready(nullptr);
    world.set.MapBuffers();
    // Every one of the 4096 bits is set, so visibility rejects nothing and the fades alone decide
    // which instances are listed.
    std::vector<u32> all(4096 / 32, ~0u);
    const SGVisibilityWords visible{all.data(), all.size()};
    const SGLodFadeOutput fades{const_cast<f32*>(ListFades().data()), kInstances};
    for (auto _ : state)
        for (u32 row = 0; row < kRows; ++row)
            world.set.BuildMainViewList(0, row, visible, visible, fades, 0);
    // Checked once after the timing and before the buffers are unmapped, so a run that produced no
    // list is reported as an error instead of as a fast result.
    if (world.set.GetRowCount() != kRows || world.set.GetVisibleCount(0, GetMainViewIndex(0)) == 0)
        state.SkipWithError("the lists were not built");
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kInstances);
    world.set.UnmapBuffers();
    (void)world.set.Release();
}
BENCHMARK(BM_BuildMainViewList);

// The same lists: the counted instances collected, then stably partitioned into faded in and fading, and copied.
void BM_StablePartitionList(benchmark::State& state)
{
    const SGfxInstanceArrays& a = World().arrays;
    const std::vector<f32>& fades = ListFades();
    std::vector<u32> all(4096 / 32, ~0u);
    std::vector<u16> out(kInstances);
    std::vector<u16> list;
    const u32 perRow = kInstances / kRows;
    for (auto _ : state)
        for (u32 row = 0; row < kRows; ++row)
        {
            // Clearing keeps the capacity, so after the first rows the list no longer allocates.
            list.clear();
            for (u32 k = 0; k < perRow; ++k)
            {
                const u32 j = row * perRow + k;
                const u32 bit = a.visBits[j];
                // Bit 37 is bit 5 of word 1. The negated comparison also drops a NaN fade, which a
                // plain "less or equal" test would let through.
                if (((all[bit / 32] >> (bit % 32)) & 1u) == 0 || !(std::fabs(fades[a.fadeIndices[j]]) > 0x1p-21f))
                    continue;
                // Indices are relative to the row, at most 999, and so fit 16 bits.
                list.push_back(static_cast<u16>(k));
            }
            // Stability keeps ascending order within both parts. Row 0 keeps 667 of its 1,000
            // instances: 334 with fade 1 first, then 333 with fade 0.5.
            std::stable_partition(list.begin(), list.end(), [&](u16 k) {
                return std::fabs(fades[a.fadeIndices[row * perRow + k]] - 1.0f) <= 0x1p-21f;
            });
            std::copy(list.begin(), list.end(), out.begin() + row * perRow);
            benchmark::DoNotOptimize(out.data());
        }
    // Counts the instances tested, not the ones listed, as the set's benchmark does, so the two
    // rates compare.
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kInstances);
}
BENCHMARK(BM_StablePartitionList);

constexpr u32 kDynamic = 10000;

const std::vector<SGDynInstanceSource>& Sources()
{
    static const std::vector<SGDynInstanceSource> sources = [] {
        std::vector<SGDynInstanceSource> made(kDynamic);
        // The first four values have unit length (0.36 + 0.64 = 1), and only the first number of
        // the second group differs between records.
        for (u32 i = 0; i < kDynamic; ++i)
            made[i] = {
                {0.0f, 0.6f, 0.0f, 0.8f}, {static_cast<f32>(i), 1.0f, 2.0f}, {1.0f, 1.5f, 2.0f}, {}, {1, 1, 1, 1}};
        return made;
    }();
    return sources;
}

void BM_PackDynamicInstances(benchmark::State& state)
{
    const std::vector<SGDynInstanceSource>& sources = Sources();
    std::vector<SGDynInstanceData> data(kDynamic);
    std::vector<SGDynInstancePrevTransform> prev(kDynamic);
    for (auto _ : state)
    {
        // The mask keeps that argument within 0 to 255: record 300 passes 44.
        for (u32 i = 0; i < kDynamic; ++i)
            PackDynInstanceRecords(&data[i], &prev[i], sources[i], i & 0xFF, 0xFFFF, 0, -1, nullptr, ~0u);
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(prev.data());
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kDynamic);
}
BENCHMARK(BM_PackDynamicInstances);

// The unpacked records copied as they are into two arrays of the source's size.
void BM_CopyDynamicInstances(benchmark::State& state)
{
    const std::vector<SGDynInstanceSource>& sources = Sources();
    std::vector<SGDynInstanceSource> data(kDynamic);
    std::vector<SGDynInstanceSource> prev(kDynamic);
    for (auto _ : state)
    {
        // Both outputs are written per record, as in the packing loop, so the two differ in record
        // size and conversion but not in the order of access.
        for (u32 i = 0; i < kDynamic; ++i)
        {
            data[i] = sources[i];
            prev[i] = sources[i];
        }
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(prev.data());
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kDynamic);
}
BENCHMARK(BM_CopyDynamicInstances);
} // namespace

BENCHMARK_MAIN();
