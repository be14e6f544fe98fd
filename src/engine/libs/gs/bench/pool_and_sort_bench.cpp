// The buffer pool's Allocate/Free on the recording null device against a first-fit allocator over a std::map of
// free ranges (no views), and the pass sort against std::stable_sort by phase.
#include "gs/buffer_pool.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/render_work_records.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kOperations = 10000;
// Allocations can total at most 10,000 x 64 = 640,000 units, below the 1,048,576 here. The map
// allocator therefore always finds room, however fragmented its ranges become.
constexpr u64 kCapacity = 1 << 20;

// The same random script for both allocators: a size to allocate, or (negative) a live slot to free.
std::vector<i64> Script()
{
    std::mt19937 random(84);
    std::vector<i64> script;
    u32 live = 0;
    for (u32 i = 0; i < kOperations; ++i)
    {
        // With nothing live the step is always an allocation, so a free always has a slot to name.
        if (live > 0 && random() % 2 == 0)
        {
            // The offset by one keeps slot 0 apart from a size: slot 0 becomes -1 and slot 5
            // becomes -6, which the readers turn back with -1 - step. Zero never occurs.
            script.push_back(-1 - static_cast<i64>(random() % live));
            --live;
        }
        else
        {
            script.push_back(1 + random() % 64);
            ++live;
        }
    }
    return script;
}

// First fit over free ranges keyed by offset, merging neighbours on free.
class CMapFirstFit
{
public:
    explicit CMapFirstFit(u64 capacity) { m_free[0] = capacity; }
    u64 Allocate(u64 n)
    {
        // The map is ordered by offset, so the first range large enough is also the lowest one.
        for (auto it = m_free.begin(); it != m_free.end(); ++it)
            if (it->second >= n)
            {
                // Offset and remainder are read before the erase, which invalidates the iterator.
                const u64 offset = it->first;
                const u64 left = it->second - n;
                m_free.erase(it);
                // An exact fit leaves no entry, so no empty ranges build up. Taking 30 from a
                // range of 100 at offset 0 returns 0 and leaves 70 at offset 30.
                if (left != 0)
                    m_free[offset + n] = left;
                return offset;
            }
        return ~0ull;
    }
    // The caller must pass the size it allocated, since only free ranges are stored.
    void Free(u64 offset, u64 n)
    {
        auto next = m_free.lower_bound(offset);
        if (next != m_free.end() && offset + n == next->first)
        {
            // The following range is absorbed first, so that a merge with the previous one carries
            // both. With 10 free at 0 and 5 at 20, freeing 10 at 10 makes n 15, then grows the
            // first range to 25.
            n += next->second;
            // The iterator returned by erase still marks the place after the freed range, so
            // std::prev below finds the neighbour before it.
            next = m_free.erase(next);
        }
        if (next != m_free.begin())
        {
            auto previous = std::prev(next);
            if (previous->first + previous->second == offset)
            {
                previous->second += n;
                return;
            }
        }
        m_free[offset] = n;
    }

private:
    std::map<u64, u64> m_free;
};

void BufferPoolAllocateFree(benchmark::State& state)
{
    CGsNullPlatform platform;
    platform.AddAdapter("GPU", 0x10DE, 1);
    SetGraphicsPlatform(&platform);
    SetGraphicsMemory(4ull << 20, nullptr, nullptr);
    if (InitGraphicsSystem() != kOk)
    {
        state.SkipWithError("no null device");
        return;
    }
    const std::vector<i64> script = Script();
    for (auto _ : state)
    {
        CGBufferPool pool(GetAllocatorSet() != nullptr ? GetStandardAllocator(0) : nullptr);
        // The pool is created and released within each iteration, so each run of the script starts
        // empty and setup is part of the time.
        pool.Init(16, kCapacity, "bench");
        std::vector<SGBufferPoolAllocation*> live;
        for (const i64 step : script)
            if (step > 0)
                live.push_back(pool.Allocate(static_cast<u64>(step)));
            else
            {
                const u64 slot = static_cast<u64>(-1 - step);
                pool.Free(live[slot]);
                // Filling the gap with the last entry keeps the slots dense, as Script assumes
                // when it draws a slot below the live count. Both benchmarks must remove entries
                // the same way to free the same allocations.
                live[slot] = live.back();
                live.pop_back();
            }
        benchmark::DoNotOptimize(live.data());
        // Allocations still live at the script's end are not freed one by one; the pool is
        // released as a whole.
        pool.Release();
        platform.ClearCalls();
    }
    (void)ShutdownGraphicsSystem();
    SetGraphicsPlatform(nullptr);
}
BENCHMARK(BufferPoolAllocateFree)->Unit(benchmark::kMicrosecond);

void MapFirstFitAllocateFree(benchmark::State& state)
{
    const std::vector<i64> script = Script();
    for (auto _ : state)
    {
        CMapFirstFit allocator(kCapacity);
        // Keeps offset and size together, because Free needs both.
        std::vector<std::pair<u64, u64>> live;
        for (const i64 step : script)
            if (step > 0)
                live.emplace_back(allocator.Allocate(static_cast<u64>(step)), static_cast<u64>(step));
            else
            {
                const u64 slot = static_cast<u64>(-1 - step);
                allocator.Free(live[slot].first, live[slot].second);
                live[slot] = live.back();
                live.pop_back();
            }
        benchmark::DoNotOptimize(live.data());
    }
}
BENCHMARK(MapFirstFitAllocateFree)->Unit(benchmark::kMicrosecond);

struct SPasses
{
    std::vector<CGRenderPass> passes = std::vector<CGRenderPass>(64);
    // Points into passes, so that vector must not be resized once the list is filled.
    std::vector<CGRenderPass*> list;
    SPasses()
    {
        std::mt19937 random(64);
        for (CGRenderPass& pass : passes)
        {
            // Only three phases for 64 passes, so there are many ties for the sort to handle.
            pass.phase = random() % 3;
            list.push_back(&pass);
        }
    }
};

void SortPassesByPhase(benchmark::State& state)
{
    const SPasses passes;
    std::vector<CGRenderPass*> list;
    // The scratch comes from a stack allocator, as the renderer takes it.
    CAllocator* backing = GetAllocatorSet() != nullptr ? GetStandardAllocator(0) : nullptr;
    static u8 stackMemory[1 << 16];
    CStackAllocator stack;
    CAllocator* allocator = stack.Init(stackMemory, backing, backing, sizeof stackMemory, "bench") ? &stack : nullptr;
    for (auto _ : state)
    {
        // Restores the unsorted order. The copy is timed here and in the std::stable_sort version
        // alike.
        list = passes.list;
        // Declared inside the loop, so the scratch is gone at the end of each iteration and before
        // stack.Release() below.
        CScratchArray<CGRenderPass*> scratch;
        scratch.Reset(allocator, list.size());
        SortRenderPassesByPhase(list.data(), scratch, list.size());
        benchmark::DoNotOptimize(list.data());
    }
    // Shows whether the scratch had the stack allocator behind it (1) or a null allocator because
    // Init failed (0).
    state.counters["merged"] = allocator != nullptr ? 1 : 0;
    if (allocator != nullptr)
        stack.Release();
}
BENCHMARK(SortPassesByPhase);

void StdStableSortPasses(benchmark::State& state)
{
    const SPasses passes;
    std::vector<CGRenderPass*> list;
    for (auto _ : state)
    {
        list = passes.list;
        // std::stable_sort obtains its own temporary buffer, where the other benchmark takes
        // scratch from the stack allocator.
        std::stable_sort(list.begin(), list.end(),
                         [](const CGRenderPass* a, const CGRenderPass* b) { return a->phase < b->phase; });
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(StdStableSortPasses);
} // namespace
