#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/shared_registry.h"
#include "memory/ring_buffer.h"
#include "os/scoped_handles.h"
#include "os/task_kernel.h"
#include "physics/ph_phase_clock.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

namespace NZyrEngine
{
// How the zone step hands its work to the task kernel. Every job is a closure
// of at most 48 bytes copied into a 64-byte record in the submitting thread's
// ring buffer, behind a ring fence that keeps the record alive until the job's
// entry has copied the closure out; a task counter from the kernel's pool
// carries the job's state (0 queued, 1 claimed, 2 running, 3 done) and is
// shared by the spawner's handle and the entry, each holding one reference.
// A loop's jobs claim items from one cursor with atomic fetch-and-add, so
// every index is handed out exactly once; the cursor, the loop's counter and
// its data outlive the jobs because the phase waits on the counter before it
// returns. Loop jobs go to the kernel's global queue 2 and single jobs to
// queue 1; the calling thread always takes part. Work that cannot be handed
// out (no kernel, no ring, ring closed or full, no task counter, queue full)
// runs on the calling thread, so no item is ever skipped.

// A hook that is shown the label of every job dispatch and the text of every phase wait as they are made (null:
// none); it lets a test read the order of a frame's phases. Set it while no zone steps.
using TPhTraceHook = void (*)(void* context, const char* text);
void SetPhTraceHook(TPhTraceHook hook, void* context);
// Shows text to the trace hook, if one is set.
void PhTrace(const char* text);
// A hook that is shown the label of every dispatch that has work: a loop of at least one item, a single job
// (spawned or run at once) and a range run on the calling thread; unlike the trace hook, never a loop of no items
// nor a wait. It lets a test tell which jobs a frame actually ran. Set it while no zone steps.
void SetPhWorkTraceHook(TPhTraceHook hook, void* context);
// Shows label to the work hook, if one is set.
void PhTraceWork(const char* label);

// Profiler colours of loop jobs and of single jobs.
constexpr u32 kPhLoopJobColour = 0x8000FFFFu;
constexpr u32 kPhSingleJobColour = 0x800000FFu;
// Queues of loop jobs and of single jobs.
constexpr u32 kPhLoopQueue = 2;
constexpr u32 kPhSingleQueue = 1;
// Largest closure a job record carries.
constexpr u64 kPhMaxClosureBytes = 48;

// The shared claim state of one parallel loop.
struct SParallelForState
{
    std::atomic<i32>* next;
    i32 chunk;
    i32 count;
};

// Job states kept in the task counter.
constexpr u32 kPhJobQueued = 0;
constexpr u32 kPhJobClaimed = 1;
constexpr u32 kPhJobRunning = 2;
constexpr u32 kPhJobDone = 3;

// Claims items of a loop until none is left and runs body(i) for each; the same code runs in every job of the
// loop and on the calling thread.
template <class TBody> void ParallelForBody(const TBody& body, const SParallelForState& state)
{
    if (state.chunk <= 1)
    {
        for (i32 i = state.next->fetch_add(1, std::memory_order_relaxed); i < state.count;
             i = state.next->fetch_add(1, std::memory_order_relaxed))
            body(static_cast<u32>(i));
        return;
    }
    for (;;)
    {
        const i32 i = state.next->fetch_add(state.chunk, std::memory_order_relaxed);
        if (i >= state.count)
            return;
        const i32 end = state.count - i < state.chunk ? state.count : i + state.chunk;
        for (i32 j = i; j < end; ++j)
            body(static_cast<u32>(j));
        if (end == state.count)
            return;
    }
}

// The shared claim state of a loop whose items have homes: blocks of `block` items, block b at home b % homes,
// each home with its own cursor over its blocks on a cache line of its own. With lists, home h's items are
// instead lists[starts[h]] to lists[starts[h + 1] - 1], cut into blocks of `block` in that order.
struct SHomedForState
{
    struct alignas(64) SCursor
    {
        std::atomic<u32> next{0};
    };
    SCursor* cursors;
    u32 count;
    u32 block;
    u32 homes;
    // Each home hands out its blocks last first and runs a block's items last first (loops without lists).
    bool descending = false;
    const u32* lists = nullptr;
    const u32* starts = nullptr;
};

// The most homes a homed loop keeps cursors for.
constexpr u32 kPhMaxHomes = 16;

// The home among homes of the calling thread: the index of its context in the current scheduler, else the last
// home (the calling thread of a kernel is its last context).
u32 PhThreadHome(u32 homes);

// The items of a home block in a homed loop over count items that gives each home of the current scheduler
// blocksPerHome blocks (at least one item): the same for every run of the same size, so a loop run again over the
// same items gives each worker the same items.
u32 PhHomeBlock(u32 count, u32 blocksPerHome);

// Home blocks per worker of the per-body and the per-candidate loops: runs of neighbouring items, and blocks to
// spare for the workers that finish first.
constexpr u32 kPhBodyBlocksPerHome = 8;
constexpr u32 kPhCandidateBlocksPerHome = 8;

// The bodies of a home block in a per-body loop over count bodies: the same cut in every such loop over lists of
// the same length, so a body goes to the same worker loop after loop and step after step, and its record and
// particles stay in the caches near that worker.
inline u32 PhBodyHomeBlock(u32 count)
{
    return PhHomeBlock(count, kPhBodyBlocksPerHome);
}

// The candidates of a home block in a loop over a pass's count broad-phase candidates: the same cut for the mid
// phase and the narrow phase's candidate loops, so the lists a candidate's item writes in one are read by the
// same worker in the next.
inline u32 PhCandidateHomeBlock(u32 count)
{
    return PhHomeBlock(count, kPhCandidateBlocksPerHome);
}

// Entries of the collision set an evaluation chunk holds (the set's entries are its plain records in order, then
// its edge records).
constexpr u32 kPhSetChunk = 64;
// Home blocks per worker of the loops over the collision set's records.
constexpr u32 kPhSetBlocksPerHome = 8;

// The chunks of a home block in a loop over a collision set of count chunks: the largest power of two not above
// the even share, so the cut stays put while the set grows or shrinks a little (a pass adds records, a step keeps
// about the last one's). The restore, the candidates' sync and every evaluation cut the set alike, so a record is
// written and read, step after step, by the same worker.
inline u32 PhSetHomeBlock(u32 count)
{
    return std::bit_floor(PhHomeBlock(count, kPhSetBlocksPerHome));
}

// Claims blocks of a homed loop and runs body(i) for their items: first the blocks of the thread's own home, then
// those left at the other homes in turn. Every block is handed out once, by its home's cursor, so every item runs
// exactly once whoever claims it. A thread that keeps its context keeps its home, so loops run again over the
// same items give each worker the same blocks (and the data behind them stays in the caches near it). A descending
// loop gives every home the same blocks, each home's last first and each block's items last first: on one thread
// the items run from count - 1 down to 0.
template <class TBody> void HomedForBody(const TBody& body, const SHomedForState& state)
{
    const u32 blocks = (state.count + state.block - 1) / state.block;
    const u32 home = PhThreadHome(state.homes);
    for (u32 k = 0; k < state.homes; ++k)
    {
        const u32 h = home + k < state.homes ? home + k : home + k - state.homes;
        if (state.lists != nullptr)
        {
            const u32 first = state.starts[h];
            const u32 n = state.starts[h + 1] - first;
            for (u32 j = state.cursors[h].next.fetch_add(1, std::memory_order_relaxed); u64(j) * state.block < n;
                 j = state.cursors[h].next.fetch_add(1, std::memory_order_relaxed))
            {
                const u32 at = j * state.block;
                const u32 end = n - at < state.block ? n : at + state.block;
                for (u32 i = at; i < end; ++i)
                    body(state.lists[first + i]);
            }
            continue;
        }
        const u32 owned = h < blocks ? (blocks - h + state.homes - 1) / state.homes : 0;
        for (u32 j = state.cursors[h].next.fetch_add(1, std::memory_order_relaxed); j < owned;
             j = state.cursors[h].next.fetch_add(1, std::memory_order_relaxed))
        {
            const u32 b = h + (state.descending ? owned - 1 - j : j) * state.homes;
            const u32 first = b * state.block;
            const u32 end = state.count - first < state.block ? state.count : first + state.block;
            if (state.descending)
                for (u32 i = end; i-- > first;)
                    body(i);
            else
                for (u32 i = first; i < end; ++i)
                    body(i);
        }
    }
}

namespace NPhDispatchDetail
{
// The closure of one loop job: the loop's body (its captured values) and the claim state.
template <class TBody> struct SLoopClosure
{
    TBody body;
    SParallelForState state;
    void operator()() const { ParallelForBody(body, state); }
};

// The closure of one homed loop job: the loop's body and its claim state (on the calling thread's stack).
template <class TBody> struct SHomedClosure
{
    TBody body;
    const SHomedForState* state;
    void operator()() const { HomedForBody(body, *state); }
};

#if defined(ZYR_PH_PHASE_CLOCK)
// A loop job that adds its time to the loop's busy time (profiling builds; the body outlives the loop's wait).
template <class TBody> struct STimedLoopClosure
{
    const TBody* body;
    SParallelForState state;
    SPhPhaseTotals* phase;
    SPhLoopSpread* spread;
    void operator()() const
    {
        const SPhBusyStart start;
        ParallelForBody(*body, state);
        PhPhaseAddBusy(phase, start);
        spread->Note(start.wall);
    }
};

// A homed loop job that adds its time to the loop's busy time (profiling builds).
template <class TBody> struct STimedHomedClosure
{
    const TBody* body;
    const SHomedForState* state;
    SPhPhaseTotals* phase;
    SPhLoopSpread* spread;
    void operator()() const
    {
        const SPhBusyStart start;
        HomedForBody(*body, *state);
        PhPhaseAddBusy(phase, start);
        spread->Note(start.wall);
    }
};
#endif

template <class TClosure> struct alignas(64) SJobRecord
{
    TClosure closure;
    STaskCounter* task;
    SRingBufferFence* fence;
};

// Drops one reference to a task counter, returning it to scheduler's pool at the last.
inline void DropTaskReference(CTaskScheduler* scheduler, STaskCounter* task)
{
    if (task->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        scheduler->FreeTaskCounter(task);
}

// The entry a worker (or a waiting thread) runs for a job record.
template <class TClosure> void TaskJobEntry(CTaskKernel* kernel, STaskDesc* desc)
{
    auto* record = static_cast<SJobRecord<TClosure>*>(desc->data);
    STaskCounter* task = record->task;
    SRingBufferFence* fence = record->fence;
    CTaskScheduler* scheduler = kernel != nullptr ? kernel->GetScheduler() : GetTaskScheduler();
    u32 expected = kPhJobQueued;
    while (!task->state.compare_exchange_strong(expected, kPhJobClaimed, std::memory_order_acq_rel))
    {
        if (expected == kPhJobDone || expected == kTaskCounterReturned)
        {
            ReleaseRingFence(fence);
            DropTaskReference(scheduler, task);
            return;
        }
        if (kernel != nullptr)
            kernel->RunOne();
        expected = kPhJobQueued;
    }
    alignas(TClosure) unsigned char copy[sizeof(TClosure)];
    std::memcpy(copy, &record->closure, sizeof(TClosure));
    // From here on the ring may reuse the record.
    ReleaseRingFence(fence);
    task->state.store(kPhJobRunning, std::memory_order_release);
    (*std::launder(reinterpret_cast<const TClosure*>(copy)))();
    task->state.store(kPhJobDone, std::memory_order_release);
    DropTaskReference(scheduler, task);
}

// Waits for counter on the calling thread, which runs queued tasks meanwhile when it has a context of scheduler.
void WaitForJobs(CTaskScheduler* scheduler, const std::atomic<u64>* counter, const char* label);
// The scheduler that zone work goes to: the current one while it runs, else null.
CTaskScheduler* ActiveScheduler();
// scheduler when it runs, else null (its work then runs on the calling thread).
CTaskScheduler* UsableScheduler(CTaskScheduler* scheduler);
} // namespace NPhDispatchDetail

// Packs closure into a job record in the calling thread's ring and submits it: through scheduler when kernel is
// null, else from kernel (a worker's own context); to context workerIndex's local queue when it is not
// kTaskNoWorker, else to the queue given. A handle on the job's task counter, or an empty handle when the job was
// not submitted (the sync counter is then as before).
template <class TClosure>
STaskHandle SpawnTaskJob(CTaskScheduler* scheduler, CTaskKernel* kernel, const TClosure& closure,
                         std::atomic<u64>* sync, u32 queue, const char* label, u32 colour,
                         i32 workerIndex = kTaskNoWorker)
{
    static_assert(sizeof(TClosure) <= kPhMaxClosureBytes, "a job closure holds at most 48 bytes");
    static_assert(std::is_trivially_copyable_v<TClosure>, "a job closure is copied as bytes");
    static_assert(sizeof(NPhDispatchDetail::SJobRecord<TClosure>) == 64);
    using TRecord = NPhDispatchDetail::SJobRecord<TClosure>;
    CRingBuffer* ring = GetSharedThreadRingBuffer();
    if (ring == nullptr || scheduler == nullptr)
        return {};
    SRingBufferFence* fence = ring->AllocFence();
    if (fence == nullptr)
        return {};
    void* memory = ring->Allocate(sizeof(TRecord), 64);
    if (memory == nullptr)
    {
        ReleaseRingFence(fence);
        return {};
    }
    STaskCounter* task = kernel != nullptr ? TaskKernelNewTaskCounter(scheduler) : scheduler->NewTaskCounter();
    if (task == nullptr)
    {
        ReleaseRingFence(fence);
        return {};
    }
    TRecord* record = new (memory) TRecord{closure, task, fence};
    task->data = record;
    // The counter starts with the entry's reference; the spawner holds one more for the call.
    task->refCount.fetch_add(1, std::memory_order_relaxed);
    const int queued = kernel != nullptr
                           ? kernel->Submit(&NPhDispatchDetail::TaskJobEntry<TClosure>, record, sizeof(TRecord), sync,
                                            nullptr, workerIndex, kTaskAnyWorker, queue, label, colour)
                           : scheduler->Submit(&NPhDispatchDetail::TaskJobEntry<TClosure>, record, sizeof(TRecord),
                                               sync, nullptr, workerIndex, kTaskAnyWorker, queue, label, colour);
    STaskHandle handle;
    if (queued != 0)
    {
        task->refCount.fetch_add(1, std::memory_order_relaxed);
        handle = STaskHandle(scheduler, task);
        NPhDispatchDetail::DropTaskReference(scheduler, task);
        return handle;
    }
    // Refused: nobody will run the entry, so its reference and the spawner's go together.
    task->refCount.store(1, std::memory_order_relaxed);
    NPhDispatchDetail::DropTaskReference(scheduler, task);
    ReleaseRingFence(fence);
    return {};
}

namespace NPhDispatchDetail
{
// Runs a loop's closure on the calling thread and as up to one job per further context of scheduler (none when
// null), and waits for the jobs.
template <class TClosure>
void RunLoopJobs(CTaskScheduler* scheduler, const TClosure& closure, u32 count, u32 claim, const char* label,
                 u32 colour)
{
    std::atomic<u64> sync{0};
    if (scheduler != nullptr)
    {
        const u32 chunks = (count + claim - 1) / claim;
        const u32 contexts = scheduler->GetContextCount();
        const u32 jobs = chunks < contexts ? chunks : contexts;
        for (u32 j = 1; j < jobs; ++j)
            SpawnTaskJob(scheduler, nullptr, closure, &sync, kPhLoopQueue, label, colour);
    }
    closure();
    WaitForJobs(scheduler, &sync, "<sync>");
}
} // namespace NPhDispatchDetail

// Runs body(i) for i in [0, count), claimed chunk items at a time, on the calling thread and on up to one job
// per further kernel context; returns when every item is done.
template <class TBody>
void ParallelFor(CTaskScheduler* scheduler, const TBody& body, u32 count, u32 chunk, const char* label,
                 u32 colour = kPhLoopJobColour)
{
    PhTrace(label);
    if (count == 0)
        return;
    PhTraceWork(label);
    scheduler = NPhDispatchDetail::UsableScheduler(scheduler);
    const u32 claim = chunk == 0 ? 1 : chunk;
    std::atomic<i32> next{0};
    const SParallelForState state = {&next, static_cast<i32>(claim), static_cast<i32>(count)};
#if defined(ZYR_PH_PHASE_CLOCK)
    if (CPhPhaseClock* clock = CPhPhaseClock::Current(); clock != nullptr && clock->OwnedHere())
    {
        const CPhPhaseScope scope(label);
        SPhLoopSpread spread;
        const NPhDispatchDetail::STimedLoopClosure<TBody> timed = {&body, state, clock->Phase(label), &spread};
        NPhDispatchDetail::RunLoopJobs(scheduler, timed, count, claim, label, colour);
        spread.AddTo(clock->Phase(label));
        return;
    }
#endif
    NPhDispatchDetail::RunLoopJobs(scheduler, NPhDispatchDetail::SLoopClosure<TBody>{body, state}, count, claim, label,
                                   colour);
}

namespace NPhDispatchDetail
{
// The homes of a homed loop on scheduler (already usable, or null): one per kernel context, at most kPhMaxHomes.
inline u32 LoopHomes(CTaskScheduler* scheduler)
{
    const u32 contexts = scheduler != nullptr ? scheduler->GetContextCount() : 1;
    return contexts < kPhMaxHomes ? (contexts != 0 ? contexts : 1) : kPhMaxHomes;
}

// Runs a homed loop's jobs over state until every item has run (in phase-clock builds, timed per participant).
template <class TBody>
void RunHomedLoop(CTaskScheduler* scheduler, const TBody& body, const SHomedForState& state, const char* label,
                  u32 colour)
{
#if defined(ZYR_PH_PHASE_CLOCK)
    if (CPhPhaseClock* clock = CPhPhaseClock::Current(); clock != nullptr && clock->OwnedHere())
    {
        const CPhPhaseScope scope(label);
        SPhLoopSpread spread;
        const STimedHomedClosure<TBody> timed = {&body, &state, clock->Phase(label), &spread};
        RunLoopJobs(scheduler, timed, state.count, state.block, label, colour);
        spread.AddTo(clock->Phase(label));
        return;
    }
#endif
    RunLoopJobs(scheduler, SHomedClosure<TBody>{body, &state}, state.count, state.block, label, colour);
}
} // namespace NPhDispatchDetail

// Runs body(i) for i in [0, count) as ParallelFor does, the items cut into blocks of `block` with a home each
// (block b at home b % h, h the kernel's contexts up to kPhMaxHomes): each thread claims its own home's blocks
// first and then helps at the others. Which thread runs an item never changes what the item does, so the loop
// suits bodies whose items are independent and that run many times over the same items. A descending loop runs
// each home's items in the opposite order (see HomedForBody): a loop after one that ended at the last items starts
// on what is still in the caches.
template <class TBody>
void HomedParallelFor(CTaskScheduler* scheduler, const TBody& body, u32 count, u32 block, const char* label,
                      u32 colour = kPhLoopJobColour, bool descending = false)
{
    PhTrace(label);
    if (count == 0)
        return;
    PhTraceWork(label);
    scheduler = NPhDispatchDetail::UsableScheduler(scheduler);
    const u32 size = block == 0 ? 1 : block;
    SHomedForState::SCursor cursors[kPhMaxHomes];
    const SHomedForState state = {cursors, count, size, NPhDispatchDetail::LoopHomes(scheduler), descending};
    NPhDispatchDetail::RunHomedLoop(scheduler, body, state, label, colour);
}

// Runs body(i) for i in [0, count) as HomedParallelFor does, but item i goes to home homeOf(i, h) (below h, the
// homes): each home's items, in rising order, are cut into blocks of `block`, and each thread claims its own
// home's blocks first and then helps at the others. The lists are sorted by home into lists (2 count + h + 1
// words, its room taken here) on the calling thread; without that room the items keep the plain cut. It suits
// loops whose items' data were last written by the loops of another cut: the items follow that cut.
template <class TBody, class THome>
void ListedHomedParallelFor(CTaskScheduler* scheduler, const TBody& body, u32 count, const THome& homeOf, u32 block,
                            CArray<u32>* lists, const char* label, u32 colour = kPhLoopJobColour)
{
    PhTrace(label);
    if (count == 0)
        return;
    PhTraceWork(label);
    scheduler = NPhDispatchDetail::UsableScheduler(scheduler);
    const u32 size = block == 0 ? 1 : block;
    const u32 homes = NPhDispatchDetail::LoopHomes(scheduler);
    SHomedForState::SCursor cursors[kPhMaxHomes];
    SHomedForState state = {cursors, count, size, homes};
    lists->Clear();
    u32* words = homes > 1 ? lists->AppendUnwritten(2 * u64(count) + homes + 1) : nullptr;
    if (words != nullptr)
    {
        // A counting sort by home: each home's items stay in rising order.
        u32* starts = words;
        u32* order = words + homes + 1;
        u32* itemHomes = order + count;
        std::memset(starts, 0, (homes + 1) * sizeof(u32));
        for (u32 i = 0; i < count; ++i)
        {
            const u32 h = homeOf(i, homes);
            itemHomes[i] = h < homes ? h : h % homes;
            ++starts[itemHomes[i] + 1];
        }
        for (u32 h = 0; h < homes; ++h)
            starts[h + 1] += starts[h];
        u32 placed[kPhMaxHomes];
        std::memcpy(placed, starts, homes * sizeof(u32));
        for (u32 i = 0; i < count; ++i)
            order[placed[itemHomes[i]]++] = i;
        state.lists = order;
        state.starts = starts;
    }
    NPhDispatchDetail::RunHomedLoop(scheduler, body, state, label, colour);
}

// The loop of ParallelFor spawned on the phase's counter and cursor without waiting: up to one job per kernel
// context; the phase waits on sync before it uses the results. When not a single job could be spawned the loop
// runs here before the call returns.
template <class TBody>
void ParallelForAsync(CTaskScheduler* scheduler, const TBody& body, std::atomic<u64>* sync, std::atomic<i32>* next,
                      u32 count, u32 chunk, const char* label, u32 colour = kPhLoopJobColour)
{
    PhTrace(label);
    if (count == 0)
        return;
    PhTraceWork(label);
    scheduler = NPhDispatchDetail::UsableScheduler(scheduler);
    const u32 claim = chunk == 0 ? 1 : chunk;
    next->store(0, std::memory_order_relaxed);
    const NPhDispatchDetail::SLoopClosure<TBody> closure = {body,
                                                            {next, static_cast<i32>(claim), static_cast<i32>(count)}};
    u32 spawned = 0;
    if (scheduler != nullptr)
    {
        const u32 chunks = (count + claim - 1) / claim;
        const u32 contexts = scheduler->GetContextCount();
        const u32 jobs = chunks < contexts ? chunks : contexts;
        for (u32 j = 0; j < jobs; ++j)
        {
            if (SpawnTaskJob(scheduler, nullptr, closure, sync, kPhLoopQueue, label, colour).counter != nullptr)
                ++spawned;
        }
    }
    if (spawned == 0)
        closure();
}

// Runs closure once as a job on the given queue counted on sync, or at once on the calling thread when the job
// cannot be spawned.
template <class TClosure>
void SpawnOrRunTask(const TClosure& closure, std::atomic<u64>* sync, const char* label, u32 queue = kPhSingleQueue)
{
    PhTrace(label);
    PhTraceWork(label);
    CTaskScheduler* scheduler = NPhDispatchDetail::ActiveScheduler();
    CTaskKernel* kernel = GetThreadTaskKernel();
    if (kernel != nullptr && (kernel->IsMainThread() || kernel->GetScheduler() != scheduler))
        kernel = nullptr;
    const STaskHandle handle = SpawnTaskJob(scheduler, kernel, closure, sync, queue, label, kPhSingleJobColour);
    if (handle.counter == nullptr)
    {
        const TClosure copy = closure;
        copy();
    }
}

// Cuts count entries into ranges of rangeSize and runs makeRange(start, n) for each: every whole range as a
// single job counted on sync (or at once when it cannot be spawned), the last partial range on the calling thread.
// makeRange returns the range job's closure.
template <class TMakeRange>
void SpawnOrRunRanges(u32 count, u32 rangeSize, const TMakeRange& makeRange, std::atomic<u64>* sync, const char* label)
{
    const u32 size = rangeSize == 0 ? 1 : rangeSize;
    const u32 whole = count / size;
    for (u32 r = 0; r < whole; ++r)
        SpawnOrRunTask(makeRange(u64(r) * size, u64(size)), sync, label);
    if (const u32 rest = count - whole * size; rest != 0)
    {
        PhTraceWork(label);
        const auto last = makeRange(u64(whole) * size, u64(rest));
        last();
    }
}

// Runs visit(i) on the calling thread for every i in [0, count) for which match(i) holds, in rising order of i.
// The matches are found in a parallel loop, block items to a claim, each block listing its own in its stretch of
// one array; the calling thread then walks the lists block by block, so the visits and their order are those of
// one plain walk. It pays where few items match and the test reads much. match must read nothing a visit
// writes. Without room for the lists (or beyond 2^32 items) the plain walk runs here.
template <class TMatch, class TVisit>
void ForEachMatchInOrder(u64 count, u32 block, const TMatch& match, const TVisit& visit, const char* label)
{
    const u32 size = block == 0 ? 1 : block;
    const u64 blocks = (count + size - 1) / size;
    CArray<u32> listed;
    CArray<u32> found;
    u32* list = count != 0 && count <= 0xFFFFFFFFu ? listed.AppendUnwritten(count) : nullptr;
    u32* counts = list != nullptr ? found.AppendUnwritten(blocks) : nullptr;
    if (counts == nullptr)
    {
        for (u64 i = 0; i < count; ++i)
        {
            if (match(i))
                visit(i);
        }
        return;
    }
    const u32 n = static_cast<u32>(count);
    ParallelFor(
        GetTaskScheduler(),
        [&match, list, counts, n, size](u32 b)
        {
            // b < blocks, so first < n: no overflow.
            const u32 first = b * size;
            const u32 end = n - first < size ? n : first + size;
            u32 k = 0;
            for (u32 i = first; i < end; ++i)
            {
                if (match(u64(i)))
                    list[first + k++] = i;
            }
            counts[b] = k;
        },
        static_cast<u32>(blocks), 1, label);
    for (u64 b = 0; b < blocks; ++b)
    {
        for (u32 k = 0; k < counts[b]; ++k)
            visit(u64(list[b * size + k]));
    }
}

// Waits for a phase's counter under the phase's label, running queued tasks on the calling thread meanwhile.
inline void WaitForPhaseCounter(std::atomic<u64>* sync, const char* label)
{
    PhTrace(label);
    ZYR_PH_PHASE(label);
    NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::ActiveScheduler(), sync, label);
}
} // namespace NZyrEngine
