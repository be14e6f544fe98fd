#pragma once

#include "base/types.h"
#include "physics/ph_dispatch.h"

#include <atomic>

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
} // namespace NZyrEngine
