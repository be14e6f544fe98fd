// Attaching a 64 MB scene asset in place against copying its bytes: the attach reads a few words per section and
// maps the rest, so its cost does not grow with the asset's size.
#include "gs/scene_resource.h"
#include "io/mem_stream.h"
#include "tools/scene_writer/scene_writer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kSceneBytes = 64ull << 20;

// The writer's sample scene grown to about 64 MB: most of it decals, lights and line lights, as in a large level.
const std::vector<u8>& LargeScene()
{
    static const std::vector<u8> bytes = []
    {
        SGfxScene scene = SampleScene();
        scene.decals = FilledRecords(160, static_cast<u32>(kSceneBytes / 2 / 160), 1);
        scene.lights = FilledRecords(344, static_cast<u32>(kSceneBytes / 4 / 344), 2);
        scene.lineLights = FilledRecords(104, static_cast<u32>(kSceneBytes / 4 / 104), 3);
        return WriteScene(scene).bytes;
    }();
    return bytes;
}

void AttachScene(benchmark::State& state)
{
    std::vector<u8> primary = LargeScene();
    CGSceneResource resource;
    for (auto _ : state)
    {
        CMemStream streams[kAssetVariantCount];
        streams[kAssetVariantPrimary].Bind(primary.data(), primary.size(), true);
        if (resource.Load(streams) != kOk)
        {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(resource.GetData().decals.Data());
        resource.Unload();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * LargeScene().size()));
}
BENCHMARK(AttachScene)->Unit(benchmark::kMicrosecond);

void CopySceneBytes(benchmark::State& state)
{
    const std::vector<u8>& source = LargeScene();
    std::vector<u8> target(source.size());
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * source.size()));
}
BENCHMARK(CopySceneBytes)->Unit(benchmark::kMicrosecond);
} // namespace
