// The draw list's key sort over 100,000 random keys against std::stable_sort of (key, index) pairs by descending
// key, both leaving the indices in the same order.
#include "gs/render_work_records.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kKeys = 100000;

const std::vector<u32>& Keys()
{
    // Built once with a fixed seed, so both benchmarks sort the same sequence in every run.
    static const std::vector<u32> keys = []
    {
        std::mt19937 random(95);
        std::vector<u32> out(kKeys);
        for (u32& key : out)
            key = static_cast<u32>(random());
        return out;
    }();
    return keys;
}

void BM_SortByKey(benchmark::State& state)
{
    const std::vector<u32>& keys = Keys();
    CGDrawList list;
    list.keys.Reserve(kKeys);
    list.items.Reserve(kKeys);
    list.orderA.Reserve(kKeys);
    list.orderB.Reserve(kKeys);
    for (u32 i = 0; i < kKeys; ++i)
    {
        list.keys.Add(keys[i]);
        list.items.Add(static_cast<void*>(nullptr));
        list.orderA.Add(i);
        list.orderB.Add(i);
    }
    for (auto _ : state)
    {
        state.PauseTiming();
        // Each iteration must start from the unsorted keys, or later ones would sort the result of
        // the first. The refill is kept out of the timing.
        std::copy(keys.begin(), keys.end(), list.keys.Data());
        // Written through currentOrder, so the identity order goes into whichever array the list
        // points at now.
        for (u32 i = 0; i < kKeys; ++i)
            (*list.currentOrder)[i] = i;
        state.ResumeTiming();
        list.SortByKey();
        benchmark::DoNotOptimize(list.currentOrder->Data());
    }
}
BENCHMARK(BM_SortByKey);

void BM_StableSortPairs(benchmark::State& state)
{
    const std::vector<u32>& keys = Keys();
    std::vector<std::pair<u32, u32>> pairs(kKeys);
    for (auto _ : state)
    {
        state.PauseTiming();
        for (u32 i = 0; i < kKeys; ++i)
            pairs[i] = {keys[i], i};
        state.ResumeTiming();
        // The strict comparison leaves equal keys to the stability of the sort, which keeps them
        // in index order: keys 5, 9, 5 give indices 1, 0, 2.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        benchmark::DoNotOptimize(pairs.data());
    }
}
BENCHMARK(BM_StableSortPairs);
} // namespace
