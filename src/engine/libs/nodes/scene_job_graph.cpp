#include "nodes/scene_job_graph.h"

#include "containers/bit_array.h"
#include "containers/error.h"
#include "memory/stack_allocator.h"
#include "os/task_kernel.h"

#include <atomic>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kNoEdge = ~0u;
constexpr u32 kNoNode = ~0u;
// Colour word of the render graph's jobs.
constexpr u32 kRenderJobColour = 0x800000ffu;
// Label of the run's counter waits.
constexpr const char* kSyncLabel = "<sync>";
// Node states of a run.
constexpr u32 kNodeWaiting = 0;
constexpr u32 kNodeSubmitted = 1;
constexpr u32 kNodeFinished = 2;

// One node's pending counter, alone on its cache line.
struct alignas(64) SPendingCounter
{
    std::atomic<u64> count;
};
static_assert(sizeof(SPendingCounter) == 64);

// The nodes a run has submitted and not yet retired, laid out like a node table: node ids by slot, a stack of
// free slots, the used bits and the highest used slot.
struct SInFlightSet
{
    u32* ids = nullptr;
    u32* freeSlots = nullptr;
    u64 freeCount = 0;
    CBitArray used;
    u64 highest = 0;
    u64 capacity = 0;

    // Takes a slot for id (the lowest free one first).
    u64 Take(u32 id)
    {
        const u64 slot = freeSlots[--freeCount];
        used.Set(slot);
        if (slot > highest)
            highest = slot;
        ids[slot] = id;
        return slot;
    }
    // Gives slot back and lowers the highest used slot when it was the highest.
    void Give(u64 slot)
    {
        freeSlots[freeCount++] = static_cast<u32>(slot);
        used.Clear(slot);
        if (slot == highest)
        {
            u64 below = 0;
            highest = used.FindLastSetBelow(slot, &below) ? below : 0;
        }
    }
};

// The scratch memory of one run, taken in one order and given back in the reverse one.
struct SRunScratch
{
    CAllocator* allocator = nullptr;
    SPendingCounter* pending = nullptr;
    u32* states = nullptr;
    SInFlightSet inFlight;

    bool Take(CAllocator* owner, u64 n)
    {
        allocator = owner;
        pending = static_cast<SPendingCounter*>(owner->AllocateAligned(64, n * sizeof(SPendingCounter)));
        states = pending != nullptr ? static_cast<u32*>(owner->AllocateAligned(16, n * sizeof(u32))) : nullptr;
        inFlight.ids = states != nullptr ? static_cast<u32*>(owner->AllocateAligned(16, n * sizeof(u32))) : nullptr;
        inFlight.freeSlots =
            inFlight.ids != nullptr ? static_cast<u32*>(owner->AllocateAligned(16, n * sizeof(u32))) : nullptr;
        if (inFlight.freeSlots == nullptr || !inFlight.used.Reset(owner, n))
            return false;
        for (u64 i = 0; i < n; ++i)
        {
            new (&pending[i].count) std::atomic<u64>(0);
            states[i] = kNodeWaiting;
            inFlight.freeSlots[i] = static_cast<u32>(n - 1 - i);
        }
        inFlight.freeCount = n;
        inFlight.capacity = n;
        inFlight.highest = 0;
        return true;
    }
    ~SRunScratch()
    {
        inFlight.used.Release();
        if (allocator == nullptr)
            return;
        allocator->FreeAligned(inFlight.freeSlots);
        allocator->FreeAligned(inFlight.ids);
        allocator->FreeAligned(states);
        allocator->FreeAligned(pending);
    }
};

// Calls a job's entry on this thread.
void RunInline(const SSceneJob* job, CTaskKernel* worker)
{
    STaskDesc task = {job->entry,       job->argument, job->word, kTaskAnyWorker,
                      kRenderJobColour, job->label,    nullptr,   nullptr};
    job->entry(worker, &task);
}
} // namespace

CSceneJobRecords::CSceneJobRecords() : m_pages(GetCurrentAllocator(), kRecordsPerPage, sizeof(SSceneJob)) {}

CSceneJobRecords::~CSceneJobRecords()
{
    m_pages.FreeAll();
}

SSceneJob* CSceneJobRecords::Add(const SSceneJob& job)
{
    SSceneJob* record = static_cast<SSceneJob*>(m_pages.Add());
    if (record != nullptr)
        *record = job;
    return record;
}

void CSceneJobRecords::Clear()
{
    for (u64 i = 0; i < Count(); ++i)
    {
        At(i)->nodeId = -1;
        At(i)->count = 0;
    }
    m_pages.Reset();
}

bool CSceneJobRecords::Reserve(u64 n)
{
    const u64 held = Count();
    const u64 pagesNeeded = (held + n + kRecordsPerPage - 1) / kRecordsPerPage;
    if (pagesNeeded <= m_pages.GetPageCount())
        return true;
    while (m_pages.GetPageCount() < pagesNeeded)
    {
        if (m_pages.AppendPage() == nullptr)
            return false;
    }
    // The list keeps appended pages through its reset and hands them out again in order; appending the held
    // records again only moves the cursor back behind them, their contents stay in place.
    m_pages.Reset();
    for (u64 i = 0; i < held; ++i)
        m_pages.Add();
    return true;
}

CSceneJobGraph::CSceneJobGraph() : m_nodes(32), m_roots(32), m_leaves(32), m_idMap(32), m_freeIds(32), m_jobTable(32) {}

void CSceneJobGraph::SetWorker(CTaskKernel* worker)
{
    m_worker = worker;
    m_jobTable.Reserve(1024);
}

i32 CSceneJobGraph::AddNode()
{
    u32 id = 0;
    if (!m_freeIds.IsEmpty())
    {
        id = m_freeIds.Last();
        m_freeIds.RemoveAt(m_freeIds.Count() - 1);
    }
    else
    {
        id = static_cast<u32>(m_idMap.Count());
        const u32 none = kNoNode;
        if (m_idMap.Add(none) == nullptr)
            return -1;
    }
    const SNode node = {kNoEdge, kNoEdge, id, 0};
    if (!m_nodes.Reserve(1) || !m_roots.Reserve(1) || !m_leaves.Reserve(1))
    {
        m_freeIds.Add(id);
        return -1;
    }
    m_idMap[id] = static_cast<u32>(m_nodes.Count());
    m_nodes.Add(node);
    m_roots.Add(id);
    m_leaves.Add(id);
    return static_cast<i32>(id);
}

void CSceneJobGraph::Register(SSceneJob* record)
{
    // The job table takes room for the highest id a new node can get before the node is added: a node whose job
    // could not be filed would stay a root that a run looks up past the end of the table.
    SSceneJob* none = nullptr;
    const u64 ids = m_idMap.Count() + 1;
    const bool room = m_jobTable.Count() >= ids || m_jobTable.AppendCopies(&none, ids - m_jobTable.Count());
    const i32 id = room ? AddNode() : -1;
    if (id < 0)
    {
        ReportError(ZYR_RAISE(kCodeError, "The scene job graph could not grow; job '%s' runs at once",
                              record->label != nullptr ? record->label : ""));
        RunInline(record, m_worker);
        return;
    }
    record->nodeId = id;
    m_jobTable[static_cast<u64>(id)] = record;
}

void CSceneJobGraph::AddJobs(SSceneJobContext* context, TaskEntryFn entry, const char* label, u32 batch, u32 count,
                             void* data)
{
    if (count == 0 || context == nullptr || context->graph == nullptr || context->records == nullptr)
        return;
    CSceneJobGraph* graph = context->graph;
    CSceneJobRecords* records = context->records;
    const u32 step = batch == 0 ? count : batch;
    const u64 jobs = (static_cast<u64>(count) + step - 1) / step;
    const SSceneJob pattern = {entry, context, 0, label, -1, 0, step, count, nullptr};
    u32 start = 0;
    for (u64 k = 0; k < jobs; ++k)
    {
        SSceneJob* record = records->Add(pattern);
        if (record == nullptr)
        {
            ReportError(
                ZYR_RAISE(kCodeError, "No room for the records of scene job '%s'", label != nullptr ? label : ""));
            return;
        }
        if (data == nullptr)
        {
            if (k == 0)
                graph->Register(record);
            continue;
        }
        record->first = start;
        record->count = count - start < step ? count - start : step;
        record->context = data;
        record->argument = record;
        graph->Register(record);
        start += record->count;
    }
}

void CSceneJobGraph::Run(u32 runAsJobs)
{
    const u64 n = m_idMap.Count();
    if (m_nodes.IsEmpty())
        return;
    CTaskScheduler* scheduler = runAsJobs != 0 && m_worker != nullptr ? m_worker->GetScheduler() : nullptr;
    const bool asJobs = scheduler != nullptr && scheduler->IsInitialised();

    CAllocator* owner = GetThreadStackAllocator();
    if (owner == nullptr)
        owner = GetCurrentAllocator();
    {
        SRunScratch scratch;
        if (owner == nullptr || !scratch.Take(owner, n))
        {
            ReportError(ZYR_RAISE(kCodeError, "No scratch memory for a run of %llu scene jobs; they run at once",
                                  static_cast<unsigned long long>(n)));
            for (u32 id : m_roots)
                RunInline(m_jobTable[id], m_worker);
        }
        else
        {
            // Submission: a job the kernel refuses runs here, so that no node is retired without having run.
            for (u32 id : m_roots)
            {
                scratch.states[id] = kNodeSubmitted;
                scratch.inFlight.Take(id);
                const SSceneJob* job = m_jobTable[id];
                if (!asJobs ||
                    scheduler->Submit(job->entry, job->argument, job->word, &scratch.pending[id].count, nullptr,
                                      kTaskNoWorker, kTaskAnyWorker, 1, job->label, kRenderJobColour) == 0)
                    RunInline(job, m_worker);
            }
            // Retirement in slot order: while the job of the slot at hand has not finished, this thread runs queued
            // tasks (the kernel's counter wait), so the whole run costs one walk over the in-flight slots instead of
            // a walk per finished job. Retiring finishes no successor (the scene build adds no edges), so the order
            // in which finished jobs are retired is not seen.
            u64 slot = 0;
            const u64 top = scratch.inFlight.highest;
            while (slot <= top && scratch.inFlight.used.FindFirstSetFrom(slot, &slot) && slot <= top)
            {
                const u32 id = scratch.inFlight.ids[slot];
                if (asJobs)
                    m_worker->WaitForCounter(&scratch.pending[id].count, kSyncLabel);
                scratch.inFlight.Give(slot);
                scratch.states[id] = kNodeFinished;
                ++slot;
            }
        }
    }
    Clear();
}

void CSceneJobGraph::Clear()
{
    m_nodes.Clear();
    m_roots.Clear();
    m_leaves.Clear();
    m_idMap.Clear();
    m_freeIds.Clear();
    m_jobTable.Clear();
}
} // namespace NZyrEngine
