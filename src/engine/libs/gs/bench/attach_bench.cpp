// Attaching a particle graph whose arrays hold the given number of bytes against copying the same bytes: the
// attach patches a few words per array whatever their size.
#include "gs/particle_graph_resource.h"
#include "io/mem_stream.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A graph image with its node array holding about bytes bytes, and an empty GPU block.
std::vector<u8> GraphImage(u64 bytes)
{
    const u32 nodes = static_cast<u32>(bytes / sizeof(SGParticleGraphNode));
    std::vector<u8> image(4 + nodes * sizeof(SGParticleGraphNode) + 4 * 3 + 8, 1);
    u8* at = image.data();
    std::memcpy(at, &nodes, 4);
    at += 4 + nodes * sizeof(SGParticleGraphNode);
    const u32 zero = 0;
    for (u32 i = 0; i < 3; ++i, at += 4)
        std::memcpy(at, &zero, 4);
    const u64 gpu = 0;
    std::memcpy(at, &gpu, 8);
    return image;
}

void AttachGraph(benchmark::State& state)
{
    std::vector<u8> primary = GraphImage(static_cast<u64>(state.range(0)));
    u8 gpu = 0;
    CGParticleGraphResource graph;
    for (auto _ : state)
    {
        CMemStream streams[kAssetVariantCount];
        streams[0].Bind(primary.data(), primary.size(), true);
        streams[1].Bind(&gpu, 1, true);
        if (graph.Load(streams) != kOk)
        {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(graph.nodes.Data());
        graph.Unload();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * state.range(0));
}
BENCHMARK(AttachGraph)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);

void CopyBytes(benchmark::State& state)
{
    const std::vector<u8> source(static_cast<u64>(state.range(0)), 1);
    std::vector<u8> target(source.size());
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * state.range(0));
}
BENCHMARK(CopyBytes)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);
} // namespace
