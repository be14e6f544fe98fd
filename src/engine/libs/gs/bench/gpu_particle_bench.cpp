// The GPU particle manager's CPU work against plain library peers: the per-viewport emitter sort (1,000 emitters,
// 4 viewports, emitters and cameras moving a little every frame as in a game) against std::stable_sort of the same
// keys, and handing out and taking back 1,024 systems' slots and
// block-list entries against a std::set of free ranges with the same first-fit and merge rules.
#include "gs/gpu_particle_effect.h"
#include "gs/gpu_particle_manager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <random>
#include <set>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kEmitters = 1000;
constexpr u32 kViewports = 4;

// Emitters at random places, each moving at its own speed of up to 6 units/s (a frame of 1/60 s), the cameras at
// up to 3 units/s; every seventh emitter draws at low resolution.
struct SEmitterField
{
    std::vector<std::vector<u8>> definitions;
    std::deque<SGPUEmitter> emitters;
    std::vector<CVector3> velocities;
    SGParticleCamera cameras[kViewports];

    // One frame of motion; every 600 frames the motion reverses, so the field stays where it is.
    void Move()
    {
        const f32 sign = (m_frame++ / 600) % 2 == 0 ? 1.0f : -1.0f;
        for (size_t i = 0; i < emitters.size(); ++i)
            emitters[i].frame.position = emitters[i].frame.position + velocities[i] * sign;
        for (u32 v = 0; v < kViewports; ++v)
            cameras[v].position = cameras[v].position + velocities[v] * (0.5f * sign);
    }
    u32 m_frame = 0;

    SEmitterField()
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<f32> place(-100.0f, 100.0f);
        for (u32 i = 0; i < kEmitters; ++i)
        {
            definitions.emplace_back(kGEmitterRecordBytes, 0);
            const u32 flags = i % 7 == 0 ? 0x40000000u : 0u;
            std::memcpy(definitions.back().data() + kGEmitFlags, &flags, 4);
            emitters.emplace_back();
            SGPUEmitter& e = emitters.back();
            e.definition = definitions.back().data();
            e.capacityWithMargin = 32;
            e.frame.position = {place(random), place(random), place(random)};
            std::uniform_real_distribution<f32> speed(-0.1f, 0.1f);
            velocities.push_back({speed(random), speed(random), speed(random)});
        }
        for (u32 v = 0; v < kViewports; ++v)
        {
            cameras[v].position = {place(random), place(random), place(random)};
            cameras[v].forward = {v % 2 == 0 ? 1.0f : 0.0f, v % 2 == 0 ? 0.0f : 1.0f, 0.0f};
        }
    }
};

void BM_GpuEmitterSort_SortEmitters(benchmark::State& state)
{
    SEmitterField field;
    // Registered straight into the list: the sort is what is measured.
    CGGPUParticleManager manager;
    for (SGPUEmitter& e : field.emitters)
    {
        e.listIndex = static_cast<u32>(manager.GetType(0).effects.size());
        manager.GetType(0).effects.push_back(&e);
    }
    for (auto _ : state)
    {
        field.Move();
        manager.Update(field.cameras, kViewports);
        benchmark::DoNotOptimize(manager.GetViewportList(kViewports - 1).data());
    }
    for (SGPUEmitter& e : field.emitters)
        e.listIndex = ~0u;
    manager.GetType(0).effects.clear();
}
BENCHMARK(BM_GpuEmitterSort_SortEmitters);

void BM_GpuEmitterSort_StdStableSort(benchmark::State& state)
{
    SEmitterField field;
    std::vector<SGPUEmitter*> all;
    for (SGPUEmitter& e : field.emitters)
        all.push_back(&e);
    std::vector<SGSortItem> items(kEmitters);
    std::vector<SGPUEmitter*> lists[kViewports];
    for (auto _ : state)
    {
        field.Move();
        for (u32 v = 0; v < kViewports; ++v)
        {
            for (u32 i = 0; i < kEmitters; ++i)
            {
                const bool low = (all[i]->DefU32(kGEmitFlags) & 0x40000000u) != 0;
                items[i] = {static_cast<i32>(i | (low ? 0x80000000u : 0u)),
                            Dot(all[i]->frame.position - field.cameras[v].position, field.cameras[v].forward)};
            }
            std::stable_sort(items.begin(), items.end(), [](const SGSortItem& x, const SGSortItem& y) {
                if ((x.a < 0) != (y.a < 0))
                    return x.a < 0;
                return x.b > y.b;
            });
            lists[v].clear();
            for (const SGSortItem& item : items)
                lists[v].push_back(all[static_cast<u32>(item.a) & 0x7FFFFFFFu]);
        }
        benchmark::DoNotOptimize(lists[kViewports - 1].data());
    }
}
BENCHMARK(BM_GpuEmitterSort_StdStableSort);

// Entry counts of the 1,024 systems: 1 to 64 blocks' worth.
std::vector<u32> SystemSizes()
{
    std::mt19937 random(3);
    std::vector<u32> sizes(1024);
    for (u32& n : sizes)
        n = 1 + random() % 64;
    return sizes;
}

void BM_GpuSystemAlloc_RangeList(benchmark::State& state)
{
    const std::vector<u32> sizes = SystemSizes();
    std::vector<u32> firsts(sizes.size()), slots(sizes.size());
    SIndexRangeList slotList, entryList;
    for (auto _ : state)
    {
        slotList.Init(1024);
        entryList.Init(65536);
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            slotList.Allocate(1, &slots[i]);
            entryList.Allocate(sizes[i], &firsts[i]);
        }
        // Freed in an order that leaves gaps to merge.
        for (size_t i = 0; i < sizes.size(); i += 2)
        {
            entryList.Free(firsts[i], sizes[i]);
            slotList.Free(slots[i], 1);
        }
        for (size_t i = 1; i < sizes.size(); i += 2)
        {
            entryList.Free(firsts[i], sizes[i]);
            slotList.Free(slots[i], 1);
        }
        benchmark::DoNotOptimize(entryList.ranges.data());
    }
}
BENCHMARK(BM_GpuSystemAlloc_RangeList);

// The same rules over a std::set of [first, last] ranges.
struct SSetRanges
{
    std::set<std::pair<u32, u32>> ranges;
    void Init(u32 count)
    {
        ranges.clear();
        ranges.insert({0, count - 1});
    }
    bool Allocate(u32 count, u32* first)
    {
        for (auto it = ranges.begin(); it != ranges.end(); ++it)
            if (it->second - it->first + 1 >= count)
            {
                *first = it->first;
                const std::pair<u32, u32> rest{it->first + count, it->second};
                ranges.erase(it);
                if (rest.first <= rest.second)
                    ranges.insert(rest);
                return true;
            }
        return false;
    }
    void Free(u32 first, u32 count)
    {
        u32 lo = first, hi = first + count - 1;
        auto next = ranges.lower_bound({first, 0});
        if (next != ranges.end() && next->first == hi + 1)
        {
            hi = next->second;
            next = ranges.erase(next);
        }
        if (next != ranges.begin())
        {
            auto previous = std::prev(next);
            if (previous->second + 1 == lo)
            {
                lo = previous->first;
                ranges.erase(previous);
            }
        }
        ranges.insert({lo, hi});
    }
};

void BM_GpuSystemAlloc_StdSet(benchmark::State& state)
{
    const std::vector<u32> sizes = SystemSizes();
    std::vector<u32> firsts(sizes.size()), slots(sizes.size());
    SSetRanges slotList, entryList;
    for (auto _ : state)
    {
        slotList.Init(1024);
        entryList.Init(65536);
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            slotList.Allocate(1, &slots[i]);
            entryList.Allocate(sizes[i], &firsts[i]);
        }
        for (size_t i = 0; i < sizes.size(); i += 2)
        {
            entryList.Free(firsts[i], sizes[i]);
            slotList.Free(slots[i], 1);
        }
        for (size_t i = 1; i < sizes.size(); i += 2)
        {
            entryList.Free(firsts[i], sizes[i]);
            slotList.Free(slots[i], 1);
        }
        benchmark::DoNotOptimize(&entryList.ranges);
    }
}
BENCHMARK(BM_GpuSystemAlloc_StdSet);
} // namespace
