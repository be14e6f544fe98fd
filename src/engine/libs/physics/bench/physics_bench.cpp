// The physics world's hot paths against their strongest packaged peers, each pair in one run:
// - ParallelFor over uneven items (1-20 us of work each) against TBB's parallel_for and OpenMP's
//   schedule(dynamic, 1), at one worker and at full width;
// - 10^4 moving boxes re-inserted into a spatial hash and queried every frame against a cell grid kept in an
//   absl::flat_hash_map of cell vectors;
// - recorded event raises from 1 to 16 threads against a mutex-guarded vector.
#include "physics/bench/bench_kernel.h"
#include "physics/event_db.h"
#include "physics/ph_dispatch.h"
#include "physics/spatial_hash.h"

#include "containers/shared_registry.h"
#include "memory/ring_buffer.h"
#include "os/task_kernel.h"

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// ---- Uneven work ---------------------------------------------------------------------------------------------

// Loop iterations of about one microsecond, measured once.
u64 IterationsPerMicrosecond()
{
    // The static's initialiser runs once, on the first call, and threads that arrive meanwhile
    // wait for it, so all workers share one calibration.
    static const u64 perUs = []()
    {
        // Volatile forces every load and store, so the loop cannot be folded into a closed form.
        // Work() spins on the same kind of loop, which makes the measured rate apply there.
        volatile u64 sink = 0;
        const auto start = std::chrono::steady_clock::now();
        for (u64 i = 0; i < 20000000; ++i)
            sink = sink + i;
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        // The divisor is held at 1 or more, so a very short reading cannot divide by zero. A
        // calibration of 10,000 us gives 20,000,000 / 10,000 = 2,000 iterations per microsecond.
        return static_cast<u64>(20000000.0 / (us > 1.0 ? us : 1.0));
    }();
    return perUs;
}

// Item i costs 1 to 20 microseconds.
void Work(u32 i)
{
    // 7919 and 20 share no factor, so any 20 consecutive items take each cost once, 10.5 us on
    // average. Items 0, 1, 2 and 3 cost 1, 20, 19 and 18 us. The product stays inside 32 bits for
    // the item counts registered below.
    const u64 n = IterationsPerMicrosecond() * (1 + (i * 7919u) % 20u);
    volatile u64 sink = 0;
    for (u64 k = 0; k < n; ++k)
        sink = sink + k;
}

struct SWorkBody
{
    void operator()(u32 i) const { Work(i); }
};


// Arguments: items, threads (the calling thread included).
void BM_ParallelFor_Ours(benchmark::State& state)
{
    const u32 count = static_cast<u32>(state.range(0));
    const u32 threads = static_cast<u32>(state.range(1));
    // The scope is asked for one worker fewer than the argument, because the caller is counted:
    // threads = 1 asks for none.
    CKernelScope scope(threads - 1);
    for (auto _ : state)
        ParallelFor(scope.Kernel(), SWorkBody{}, count, 1, "ph|zone|bench");
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ParallelFor_Tbb(benchmark::State& state)
{
    const u32 count = static_cast<u32>(state.range(0));
    const u32 threads = static_cast<u32>(state.range(1));
    // TBB's limit already counts the calling thread, so the argument goes in without the minus one
    // used above. The cap holds while this object lives and must therefore outlast the loop.
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
    for (auto _ : state)
        tbb::parallel_for(tbb::blocked_range<u32>(0, count),
                          [](const tbb::blocked_range<u32>& r)
                          {
                              // A range may hold several items: the default grain of 1 sets how
                              // far TBB may split, while its partitioner decides how far it does.
                              for (u32 i = r.begin(); i != r.end(); ++i)
                                  Work(i);
                          });
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ParallelFor_OpenMp(benchmark::State& state)
{
    const i32 count = static_cast<i32>(state.range(0));
    const i32 threads = static_cast<i32>(state.range(1));
    // The parallel region sits inside the timed loop, so each iteration also pays for waking and
    // joining the team. num_threads includes the calling thread, as on the other two sides.
    for (auto _ : state)
    {
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (i32 i = 0; i < count; ++i)
            Work(static_cast<u32>(i));
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Registers three item counts at two widths each. Wall-clock time is needed because much of the
// work runs off the benchmark's own thread, whose CPU time would leave it out.
void ParallelForArguments(benchmark::internal::Benchmark* b)
{
    for (i64 items : {1000, 10000, 100000})
        for (i64 threads : {i64(1), i64(FullWidth())})
            b->Args({items, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ParallelFor_Ours)->Apply(ParallelForArguments);
BENCHMARK(BM_ParallelFor_Tbb)->Apply(ParallelForArguments);
BENCHMARK(BM_ParallelFor_OpenMp)->Apply(ParallelForArguments);

// ---- Moving boxes ---------------------------------------------------------------------------------------------

constexpr u32 kBoxes = 10000;
// Both grids use this cell size. Box edges run from 0.4 to just under 3.0, so a box touches one to
// three cells along an axis.
constexpr f32 kCell = 2.0f;
constexpr f32 kWorld = 200.0f;

struct SBox
{
    CVector3 lo;
    CVector3 hi;
    CVector3 velocity;
};

// The seed is fixed, so both benchmarks start from identical boxes.
std::vector<SBox> MakeBoxes()
{
    std::vector<SBox> boxes(kBoxes);
    u32 seed = 12345;
    auto next = [&seed]()
    {
        // A linear congruential step that relies on unsigned wraparound modulo 2^32.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit an f32 exactly, which keeps the result in [0, 1) with no rounding
        // up to 1. A seed of 0x80000000 gives 8388608 / 16777216 = 0.5.
        return static_cast<f32>(seed >> 8) / 16777216.0f;
    };
    for (SBox& box : boxes)
    {
        // Braced initialisers are evaluated left to right, so the draws go to x, y and z in that
        // order. Swapping lines or draws here changes the whole scene.
        const CVector3 centre = {next() * kWorld, next() * kWorld, next() * kWorld * 0.1f};
        const f32 half = 0.2f + next() * 1.3f;
        box.lo = {centre.x - half, centre.y - half, centre.z - half};
        box.hi = {centre.x + half, centre.y + half, centre.z + half};
        // With the 0.1 factor in Move(), a box shifts at most 0.05 per frame along x or y, so
        // crossing a 2.0 cell takes at least 40 frames. Most re-insertions therefore land in the
        // same cells.
        box.velocity = {next() - 0.5f, next() - 0.5f, (next() - 0.5f) * 0.2f};
    }
    return boxes;
}

void Move(SBox* box)
{
    box->lo = box->lo + box->velocity * 0.1f;
    box->hi = box->hi + box->velocity * 0.1f;
}

void BM_MovingBoxes_Ours(benchmark::State& state)
{
    std::vector<SBox> boxes = MakeBoxes();
    CPhSpatialHash grid(kCell, 0, 16);
    // kBoxes has to stay within 16 bits, since both the box index and the item returned for it are
    // u16.
    std::vector<u16> items(kBoxes);
    for (u32 i = 0; i < kBoxes; ++i)
    {
        items[i] = grid.AddItem(static_cast<u16>(i), 0xFFFF, CPhSpatialHash::kNoItem);
        if (grid.InsertBox(boxes[i].lo, boxes[i].hi, items[i]) != kOk)
        {
            state.SkipWithError("a box did not fit the grid");
            return;
        }
    }
    u64 found = 0;
    for (auto _ : state)
    {
        for (u32 i = 0; i < kBoxes; ++i)
        {
            Move(&boxes[i]);
            // Removal needs just the item, not the old bounds, so it can follow Move(). It must
            // come before the insertion, which reuses the same item for the new cells.
            grid.RemoveItems(items[i]);
            if (grid.InsertBox(boxes[i].lo, boxes[i].hi, items[i]) != kOk)
            {
                state.SkipWithError("a box did not fit the grid");
                return;
            }
        }
        // Queries start after every box has moved, so all of them see the same finished frame.
        for (u32 i = 0; i < kBoxes; ++i)
        {
            const SPhDop18 dop = SPhDop18::FromBox(boxes[i].lo, boxes[i].hi);
            // Each visited cell that exists has its chain walked from first through next until
            // kNone. Adding the low bit of each id makes the loop depend on the link data at
            // little extra cost.
            const ErrCode visit = grid.VisitBoxCells(dop,
                                                     [&](const SPhGridCellKey& key)
                                                     {
                                                         if (const SPhGridCell* cell = grid.FindCell(key))
                                                             for (u32 l = cell->first; l != CPhSpatialHash::kNone;
                                                                  l = grid.GetLinks()[l].next)
                                                                 found += grid.GetLinks()[l].id & 1u;
                                                         return true;
                                                     });
            if (visit != kOk)
            {
                state.SkipWithError("a box's cells could not be visited");
                return;
            }
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * kBoxes);
}

// Equality and hash cover the same three indices, as the map requires: equal keys must hash alike.
struct SCellKey
{
    i32 x;
    i32 y;
    i32 z;
    bool operator==(const SCellKey& o) const { return x == o.x && y == o.y && z == o.z; }
    template <class H> friend H AbslHashValue(H h, const SCellKey& k)
    {
        return H::combine(std::move(h), k.x, k.y, k.z);
    }
};

i32 CellIndex(f32 p)
{
    return static_cast<i32>(std::floor(p / kCell));
}

void BM_MovingBoxes_AbslGrid(benchmark::State& state)
{
    std::vector<SBox> boxes = MakeBoxes();
    absl::flat_hash_map<SCellKey, std::vector<u32>> cells;
    // Calls f for each cell the box overlaps, both ends included. A box from x = 1.5 to 4.2 covers
    // cells 0, 1 and 2.
    auto forCells = [](const SBox& box, auto&& f)
    {
        for (i32 z = CellIndex(box.lo.z); z <= CellIndex(box.hi.z); ++z)
            for (i32 y = CellIndex(box.lo.y); y <= CellIndex(box.hi.y); ++y)
                for (i32 x = CellIndex(box.lo.x); x <= CellIndex(box.hi.x); ++x)
                    f(SCellKey{x, y, z});
    };
    for (u32 i = 0; i < kBoxes; ++i)
        forCells(boxes[i], [&](const SCellKey& k) { cells[k].push_back(i); });
    u64 found = 0;
    for (auto _ : state)
    {
        for (u32 i = 0; i < kBoxes; ++i)
        {
            // This must run before Move(), since the keys are recomputed from the bounds.
            // Unchanged bounds give the keys used at insertion, which is why find() is
            // dereferenced without a test.
            forCells(boxes[i],
                     [&](const SCellKey& k)
                     {
                         auto it = cells.find(k);
                         std::vector<u32>& list = it->second;
                         for (size_t j = 0; j < list.size(); ++j)
                             if (list[j] == i)
                             {
                                 // The last entry fills the gap, so nothing is shifted: taking 4
                                 // out of {4, 9, 7} leaves {7, 9}. A box is listed once per cell,
                                 // so the search can stop.
                                 list[j] = list.back();
                                 list.pop_back();
                                 break;
                             }
                         // Dropping emptied cells keeps the map from growing as the boxes drift.
                         // The erase ends the life of list, so it has to be the last step.
                         if (list.empty())
                             cells.erase(it);
                     });
            Move(&boxes[i]);
            forCells(boxes[i], [&](const SCellKey& k) { cells[k].push_back(i); });
        }
        for (u32 i = 0; i < kBoxes; ++i)
            forCells(boxes[i],
                     [&](const SCellKey& k)
                     {
                         auto it = cells.find(k);
                         if (it != cells.end())
                             for (u32 id : it->second)
                                 found += id & 1u;
                     });
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * kBoxes);
}

BENCHMARK(BM_MovingBoxes_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovingBoxes_AbslGrid)->Unit(benchmark::kMillisecond);

// ---- Recorded raises ----------------------------------------------------------------------------------------------

constexpr u32 kRaisesPerThread = 2000;

struct SRecord
{
    u64 a;
    u64 b;
    u64 c;
};

// Runs job(thread index) once on each of threads workers of kernel and waits.
template <class TJob> void RunOnWorkers(CTaskScheduler* kernel, u32 threads, TJob* job)
{
    // Nothing here raises the counter, so the wait below relies on Submit having counted each task
    // before it returns.
    std::atomic<u64> done{0};
    struct SSlot
    {
        TJob* job;
        u32 index;
    };
    // Tasks hold pointers into this vector, so it is sized up front and never grows. The final
    // wait keeps slots, job and done alive until the tasks are through with them.
    std::vector<SSlot> slots(threads);
    for (u32 t = 0; t < threads; ++t)
    {
        slots[t] = {job, t};
        kernel->Submit(
            [](CTaskKernel*, STaskDesc* task)
            {
                const SSlot* slot = static_cast<const SSlot*>(task->data);
                (*slot->job)(slot->index);
            },
            &slots[t], 0, &done, nullptr, static_cast<i32>(t), kTaskAnyWorker, 0, "bench", 0);
    }
    while (done.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

// Equals the largest thread argument below. The kernel gets this many workers even in the
// one-thread run, so the runs differ just in how many of them raise.
constexpr u32 kRaiseWorkers = 16;

void BM_RecordedRaises_Ours(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(0));
    CKernelScope scope(kRaiseWorkers);
    CEventDBT<SRecord> db;
    auto job = [&db](u32 t)
    {
        SRecord record = {t, 0, 0};
        for (u32 i = 0; i < kRaisesPerThread; ++i)
        {
            record.b = i;
            db.Post(CSymbol64(), &record, kPhEventRecorded);
        }
    };
    for (auto _ : state)
    {
        RunOnWorkers(scope.Kernel(), threads, &job);
        // The flush is left out of the timing and comes after RunOnWorkers() has returned, when no
        // job is posting any more.
        state.PauseTiming();
        db.Flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * threads * kRaisesPerThread);
}

void BM_RecordedRaises_MutexVector(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(0));
    CKernelScope scope(kRaiseWorkers);
    std::mutex lock;
    std::vector<std::pair<u64, SRecord>> store;
    // One thread's 2,000 records fit at once. With 4 or 16 threads the vector grows during the
    // first iteration, and clear() keeps that capacity for the following ones.
    store.reserve(2048);
    auto job = [&](u32 t)
    {
        SRecord record = {t, 0, 0};
        for (u32 i = 0; i < kRaisesPerThread; ++i)
        {
            record.b = i;
            // The lock is taken per record rather than per batch, so threads contend on each
            // raise.
            std::lock_guard guard(lock);
            store.emplace_back(~0ull, record);
        }
    };
    for (auto _ : state)
    {
        RunOnWorkers(scope.Kernel(), threads, &job);
        state.PauseTiming();
        store.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * threads * kRaisesPerThread);
}

BENCHMARK(BM_RecordedRaises_Ours)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordedRaises_MutexVector)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
} // namespace
