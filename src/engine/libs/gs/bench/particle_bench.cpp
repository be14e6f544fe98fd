// The particle record sort against std::stable_sort and std::sort of the same records by descending key, and
// vertex generation of 5,000 particles at grid side 4 (time per particle in the counter).
#include "gs/particle_records.h"
#include "gs/particle_vertices.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
std::vector<SGParticleRenderRecord> Records(u64 n)
{
    std::mt19937 random(31);
    std::uniform_real_distribution<f32> key(0.0f, 10000.0f);
    std::vector<SGParticleRenderRecord> out(n);
    for (u64 i = 0; i < n; ++i)
    {
        out[i] = {};
        out[i].sortKey = key(random);
        out[i].position[0] = static_cast<f32>(i);
        out[i].size = 0.5f;
        out[i].rectMax[0] = out[i].rectMax[1] = out[i].rectScale = 1.0f;
        out[i].rotation[3] = 1.0f;
    }
    return out;
}

bool Farther(const SGParticleRenderRecord& a, const SGParticleRenderRecord& b)
{
    return a.sortKey > b.sortKey;
}

// Sorts a fresh copy of the same records each iteration (the copy untimed).
template <class Sort> void RunSort(benchmark::State& state, Sort sort)
{
    const std::vector<SGParticleRenderRecord> source = Records(static_cast<u64>(state.range(0)));
    std::vector<SGParticleRenderRecord> work;
    for (auto _ : state)
    {
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
        sort(work.data(), work.data() + work.size());
        benchmark::DoNotOptimize(work.data());
    }
}

void BM_SortParticleRecords(benchmark::State& state)
{
    RunSort(state, [](SGParticleRenderRecord* b, SGParticleRenderRecord* e) {
        SortParticleRecords(b, static_cast<u64>(e - b));
    });
}
BENCHMARK(BM_SortParticleRecords)->Arg(5000)->Arg(100000);

void BM_StdStableSort(benchmark::State& state)
{
    RunSort(state, [](SGParticleRenderRecord* b, SGParticleRenderRecord* e) { std::stable_sort(b, e, Farther); });
}
BENCHMARK(BM_StdStableSort)->Arg(5000)->Arg(100000);

void BM_StdSort(benchmark::State& state)
{
    RunSort(state, [](SGParticleRenderRecord* b, SGParticleRenderRecord* e) { std::sort(b, e, Farther); });
}
BENCHMARK(BM_StdSort)->Arg(5000)->Arg(100000);

void BM_GenerateParticleVertices(benchmark::State& state)
{
    const std::vector<SGParticleRenderRecord> records = Records(5000);
    std::vector<SGProceduralVertex> out(records.size() * 16);
    SGParticleGenContext context;
    context.records = records.data();
    context.count = records.size();
    context.out = out.data();
    context.look.normalMode = static_cast<u32>(state.range(0));
    for (auto _ : state)
    {
        GenerateParticleVertices(context);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_particle"] =
        benchmark::Counter(static_cast<double>(records.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_GenerateParticleVertices)->Arg(0)->Arg(1);
} // namespace
