// TLSF pools against glibc malloc on a frame-shaped trace (blocks of 24 B to 64 KiB, mostly small, a few hundred
// alive), and against the fixed-block pool on 64-byte blocks. The trace counters give the 99.9th percentile of one
// allocation or free in processor cycles. The heap alone, without a pool's lock, runs as a third figure.
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/tlsf_heap.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>
#include <x86intrin.h>

namespace NZyrEngine
{
namespace
{
struct SStep
{
    u32 size; // 0: free the block in slot
    u32 slot;
};

// A fixed trace: sizes spread evenly over the powers of two from 24 B to 64 KiB, so most blocks are small.
const std::vector<SStep>& Trace()
{
    static const std::vector<SStep> trace = [] {
        std::mt19937 random(1234);
        std::vector<SStep> steps;
        std::vector<bool> live(512, false);
        for (int i = 0; i < 200000; ++i)
        {
            const u32 slot = random() % 512;
            if (live[slot])
            {
                steps.push_back({0, slot});
                live[slot] = false;
            }
            else
            {
                const double exponent = 4.585 + (random() % 10000) / 10000.0 * (16.0 - 4.585);
                steps.push_back({static_cast<u32>(std::max(24.0, std::exp2(exponent))), slot});
                live[slot] = true;
            }
        }
        for (u32 slot = 0; slot < 512; ++slot)
            if (live[slot])
                steps.push_back({0, slot});
        return steps;
    }();
    return trace;
}

// A pool of its own for one benchmark; the memory manager is started for it only when no other benchmark (the
// engine's) runs it already, and then stopped again, so that the engine's pools stay for the benchmarks after.
struct SPoolScope
{
    explicit SPoolScope(u32 attributes, u32 size, u32 blockSize)
    {
        if (!AU::MemoryMgr::IsInitialized())
        {
            AuMemSettings settings{4};
            AU::MemoryMgr::Init(&settings);
            ownsManager = true;
        }
        pool = AU::MemoryMgr::CreatePool(nullptr, size, blockSize, attributes, 0);
    }
    ~SPoolScope()
    {
        AU::MemoryMgr::DestroyPool(pool);
        if (ownsManager)
            AU::MemoryMgr::Term();
    }
    AuPoolId pool;
    bool ownsManager = false;
};

template <typename Alloc, typename Free> void RunTrace(benchmark::State& state, Alloc alloc, Free release)
{
    const std::vector<SStep>& trace = Trace();
    std::vector<void*> slots(512, nullptr);
    std::vector<u64> cycles;
    cycles.reserve(trace.size());
    for (auto _ : state)
    {
        cycles.clear();
        for (const SStep& step : trace)
        {
            const u64 start = __rdtsc();
            if (step.size)
                slots[step.slot] = alloc(step.size);
            else
                release(slots[step.slot]);
            cycles.push_back(__rdtsc() - start);
        }
        benchmark::DoNotOptimize(slots.data());
    }
    std::nth_element(cycles.begin(), cycles.begin() + cycles.size() * 999 / 1000, cycles.end());
    state.counters["p999_cycles"] = static_cast<double>(cycles[cycles.size() * 999 / 1000]);
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * trace.size()));
}

void BM_FrameTrace_Tlsf(benchmark::State& state)
{
    SPoolScope scope(kAuPoolMemoryFromAlloc, 64u << 20, 64);
    // One untimed pass first, as glibc's arena is already in use: the pool's pages are touched once.
    {
        std::vector<void*> slots(512, nullptr);
        for (const SStep& step : Trace())
        {
            if (step.size)
                slots[step.slot] = AU::MemoryMgr::Malloc(scope.pool, step.size);
            else
                AU::MemoryMgr::Free(scope.pool, slots[step.slot]);
        }
    }
    RunTrace(
        state, [&](u32 size) { return AU::MemoryMgr::Malloc(scope.pool, size); },
        [&](void* block) { AU::MemoryMgr::Free(scope.pool, block); });
}
BENCHMARK(BM_FrameTrace_Tlsf);

void BM_FrameTrace_Glibc(benchmark::State& state)
{
    RunTrace(state, [](u32 size) { return std::malloc(size); }, [](void* block) { std::free(block); });
}
BENCHMARK(BM_FrameTrace_Glibc);

// The heap alone, without the pool's lock and accounting.
void BM_FrameTrace_RawHeap(benchmark::State& state)
{
    void* memory = std::aligned_alloc(64, 64u << 20);
    AuTlsfHeap* heap = tlsf_create(memory, 64u << 20);
    RunTrace(state, [&](u32 size) { return heap->Malloc(size); }, [&](void* block) { heap->Free(block); });
    std::free(memory);
}
BENCHMARK(BM_FrameTrace_RawHeap);

void BM_Block64_Tlsf(benchmark::State& state)
{
    SPoolScope scope(kAuPoolMemoryFromAlloc, 1u << 20, 64);
    std::vector<void*> blocks(256);
    for (auto _ : state)
    {
        for (void*& block : blocks)
            block = AU::MemoryMgr::Malloc(scope.pool, 64);
        for (void* block : blocks)
            AU::MemoryMgr::Free(scope.pool, block);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Block64_Tlsf);

void BM_Block64_FixedPool(benchmark::State& state)
{
    SPoolScope scope(kAuPoolMemoryFromAlloc | kAuPoolFixedBlocks, 1u << 20, 64);
    std::vector<void*> blocks(256);
    for (auto _ : state)
    {
        for (void*& block : blocks)
            block = AU::MemoryMgr::GetBlock(scope.pool);
        for (void* block : blocks)
            AU::MemoryMgr::ReleaseBlock(scope.pool, block);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Block64_FixedPool);
} // namespace
} // namespace NZyrEngine
