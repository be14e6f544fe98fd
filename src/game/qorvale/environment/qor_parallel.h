#pragma once

#include "base/types.h"
#include "physics/ph_dispatch.h"

#include <atomic>
#include <chrono>

namespace NZyrEngine
{
// The game's parallel-for: the calling thread and up to min(chunks, workers) - 1
// spawned jobs share one atomic cursor, each taking chunk items at a time, so
// every item is done exactly once by whichever participant takes it; the call
// returns after the "<sync>" wait. With no worker (or no running kernel) nothing
// is spawned and the caller does everything; a refused submission only means
// fewer helpers.

// Jobs a parallel-for spawns for count items in chunks of chunk over workers worker threads.
inline u32 QorParallelJobCount(u32 count, u32 chunk, u32 workers)
{
    if (count == 0)
        return 0;
    const u32 claim = chunk == 0 ? 1 : chunk;
    const u32 chunks = count / claim + (count % claim != 0 ? 1 : 0);
    const u32 participants = chunks < workers ? chunks : workers;
    return participants > 1 ? participants - 1 : 0;
}

// Runs body(i) for i in [0, count) over the scheduler's workers and the calling thread; returns the jobs spawned.
template <class TBody>
u32 QorParallelFor(CTaskScheduler* scheduler, const TBody& body, u32 count, u32 chunk, const char* label)
{
    if (count == 0)
        return 0;
    scheduler = NPhDispatchDetail::UsableScheduler(scheduler);
    const u32 claim = chunk == 0 ? 1 : chunk;
    std::atomic<i32> next{0};
    std::atomic<u64> sync{0};
    const NPhDispatchDetail::SLoopClosure<TBody> closure = {body,
                                                            {&next, static_cast<i32>(claim), static_cast<i32>(count)}};
    u32 spawned = 0;
    const u32 jobs = scheduler != nullptr ? QorParallelJobCount(count, claim, scheduler->GetWorkerCount()) : 0;
    for (u32 j = 0; j < jobs; ++j)
        if (SpawnTaskJob(scheduler, nullptr, closure, &sync, kPhLoopQueue, label, kPhLoopJobColour).counter != nullptr)
            ++spawned;
    closure();
    if (spawned != 0)
        NPhDispatchDetail::WaitForJobs(scheduler, &sync, "<sync>");
    return spawned;
}

// Spawns up to min(chunks, workers) jobs of body over count items counted on sync and cursor next, without
// taking a share on the calling thread; returns the jobs spawned. The caller waits on sync and then runs
// ParallelForBody once itself, which takes whatever no job took (everything when nothing was spawned).
template <class TBody>
u32 QorSpawnJobs(CTaskScheduler* scheduler, const TBody& body, std::atomic<u64>* sync, std::atomic<i32>* next,
                 u32 count, u32 chunk, const char* label)
{
    scheduler = NPhDispatchDetail::UsableScheduler(scheduler);
    if (count == 0 || scheduler == nullptr)
        return 0;
    const u32 claim = chunk == 0 ? 1 : chunk;
    const NPhDispatchDetail::SLoopClosure<TBody> closure = {body,
                                                            {next, static_cast<i32>(claim), static_cast<i32>(count)}};
    const u32 chunks = count / claim + (count % claim != 0 ? 1 : 0);
    const u32 workers = scheduler->GetWorkerCount();
    const u32 jobs = chunks < workers ? chunks : workers;
    u32 spawned = 0;
    for (u32 j = 0; j < jobs; ++j)
        if (SpawnTaskJob(scheduler, nullptr, closure, sync, kPhLoopQueue, label, kPhLoopJobColour).counter != nullptr)
            ++spawned;
    return spawned;
}

// The home-range parallel-for. The items are cut into one contiguous home range
// per participant: range 0 is the calling thread's, range p > 0 that of a job
// queued on worker p - 1's own queue, so a loop run again over the same items
// (a pass each frame) mostly finds each range on the core that ran it last and
// its data still in that core's cache. A participant takes items from the front
// of its own range one at a time, then helps the next ranges in turn, so a
// late or busy worker's range is finished by the others. Each range's cursor
// sits on a line of its own and hands every item out exactly once; the caller
// always walks every range, so nothing is skipped when a job cannot be queued.
// The results reach the caller through the jobs' done counter (released by the
// worker, acquired by the wait).

// Largest number of participants of a home-range loop.
constexpr u32 kQorMaxHomeRanges = 32;

// The claim state of one participant's home range.
struct alignas(64) SQorHomeRange
{
    std::atomic<i32> next{0};
    i32 end = 0;
};

// Runs body(i) for the unclaimed items of ranges[0..participants), its own range home first; returns how many.
template <class TBody> u32 QorRunHomeRanges(const TBody& body, SQorHomeRange* ranges, u32 participants, u32 home)
{
    u32 ran = 0;
    for (u32 k = 0; k < participants; ++k)
    {
        SQorHomeRange& range = ranges[(home + k) % participants];
        for (i32 i = range.next.fetch_add(1, std::memory_order_relaxed); i < range.end;
             i = range.next.fetch_add(1, std::memory_order_relaxed))
        {
            body(static_cast<u32>(i));
            ++ran;
        }
    }
    return ran;
}

// The closure of one home-range job.
template <class TBody> struct SQorHomeRangeJob
{
    TBody body;
    SQorHomeRange* ranges;
    u32 participants;
    u32 home;
    void operator()() const { QorRunHomeRanges(body, ranges, participants, home); }
};

// What the calling thread did in a home-range loop: its items and the time it spent on them, in nanoseconds.
struct SQorCallerShare
{
    u32 items = 0;
    u64 nanoseconds = 0;
};

// Runs body(i) for i in [0, count) over the calling thread and up to participants - 1 jobs, one per worker
// (fewer with fewer workers or items); returns the jobs queued. share (when given) gets the caller's part.
template <class TBody>
u32 QorParallelForHomeRanges(CTaskScheduler* scheduler, const TBody& body, u32 count, u32 participants,
                             const char* label, SQorCallerShare* share = nullptr)
{
    if (count == 0)
        return 0;
    scheduler = NPhDispatchDetail::UsableScheduler(scheduler);
    u32 n = participants == 0 ? 1 : participants;
    const u32 most = scheduler != nullptr ? scheduler->GetWorkerCount() + 1 : 1;
    n = n < most ? n : most;
    n = n < count ? n : count;
    n = n < kQorMaxHomeRanges ? n : kQorMaxHomeRanges;
    SQorHomeRange ranges[kQorMaxHomeRanges];
    for (u32 p = 0; p < n; ++p)
    {
        ranges[p].next.store(static_cast<i32>(u64(count) * p / n), std::memory_order_relaxed);
        ranges[p].end = static_cast<i32>(u64(count) * (p + 1) / n);
    }
    std::atomic<u64> sync{0};
    u32 spawned = 0;
    for (u32 p = 1; p < n; ++p)
    {
        const SQorHomeRangeJob<TBody> job = {body, ranges, n, p};
        if (SpawnTaskJob(scheduler, nullptr, job, &sync, kPhLoopQueue, label, kPhLoopJobColour, static_cast<i32>(p - 1))
                .counter != nullptr)
            ++spawned;
    }
    const auto start = share != nullptr ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    u32 ran = count;
    // Alone, the caller walks the items without claiming them.
    if (n == 1)
        for (u32 i = 0; i < count; ++i)
            body(i);
    else
        ran = QorRunHomeRanges(body, ranges, n, 0);
    if (share != nullptr)
    {
        share->items = ran;
        share->nanoseconds = static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    }
    if (spawned != 0)
        NPhDispatchDetail::WaitForJobs(scheduler, &sync, "<sync>");
    return spawned;
}

} // namespace NZyrEngine
