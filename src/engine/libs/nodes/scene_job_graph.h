#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/paged_list.h"
#include "os/task_queue.h"

namespace NZyrEngine
{
class CTaskKernel;
class CSceneJobGraph;
class CSceneJobRecords;

// One job of the scene's render job graph.
struct SSceneJob
{
    // Called with the running thread's context and the kernel's task record, whose data is argument.
    TaskEntryFn entry;
    // The job's context, or the record itself for batched jobs.
    void* argument;
    // Handed to the kernel as the task argument; not read.
    u64 word;
    // Profile label.
    const char* label;
    // Graph node id, -1 when not registered.
    i32 nodeId;
    // First entry, entries of this job and entries of the whole group.
    u32 first;
    u32 count;
    u32 total;
    // The group's data for batched jobs, null otherwise.
    void* context;
};

// The head of every job group's context: the graph the group joins and the record store of its jobs. A group's
// own values follow it.
struct SSceneJobContext
{
    CSceneJobGraph* graph;
    CSceneJobRecords* records;
};

// The job records of a frame. Records live on pages that never move, so a
// graph node may keep a record's address however many records follow.
class CSceneJobRecords
{
public:
    // Records per page.
    static constexpr u64 kRecordsPerPage = 256;

    // An empty store whose pages come from the current allocator.
    CSceneJobRecords();
    // Frees every page.
    ~CSceneJobRecords();
    CSceneJobRecords(const CSceneJobRecords&) = delete;
    CSceneJobRecords& operator=(const CSceneJobRecords&) = delete;

    // Appends a copy of job; the stored record, or null when no page can be had.
    SSceneJob* Add(const SSceneJob& job);
    // Empties the store (pages are kept for the next frame).
    void Clear();
    // Keeps pages for at least n records beyond those held; false when the pages cannot be had.
    bool Reserve(u64 n);
    // Records held.
    u64 Count() const { return m_pages.GetCount(); }
    // Record i, null past the count.
    SSceneJob* At(u64 i) const { return static_cast<SSceneJob*>(m_pages.GetElement(i)); }

private:
    CPagedList m_pages;
};

// The render job graph: jobs registered as graph nodes and run as one
// barrier. Run submits every root to the task kernel (or calls it inline)
// and returns when every node has finished; the graph is then empty.
class CSceneJobGraph
{
public:
    // An empty graph without a worker context.
    CSceneJobGraph();
    CSceneJobGraph(const CSceneJobGraph&) = delete;
    CSceneJobGraph& operator=(const CSceneJobGraph&) = delete;

    // Keeps the owning thread's context (null: jobs run inline) and makes room for 1,024 more job-table entries.
    void SetWorker(CTaskKernel* worker);
    // Adds ceil(count / batch) records for the group of context (batch 0: one job for all). Without data only the
    // first record becomes a node and gets context as its argument; with data every record becomes a node that
    // gets itself as argument and covers its own [first, first + count). Nothing for count 0.
    static void AddJobs(SSceneJobContext* context, TaskEntryFn entry, const char* label, u32 batch, u32 count,
                        void* data);
    // Runs every node: as kernel jobs when runAsJobs is non-zero and a worker context is set, else inline in the
    // order of the roots; returns when all have finished and empties the graph.
    void Run(u32 runAsJobs);

    // Nodes in the graph.
    u64 GetNodeCount() const { return m_nodes.Count(); }
    // The record of a node id, null when the id holds none.
    SSceneJob* GetJob(u32 id) const { return id < m_jobTable.Count() ? m_jobTable[id] : nullptr; }
    // Node ids without predecessors, in the order they were added.
    const CArray<u32>& GetRoots() const { return m_roots; }
    // The worker context, null when none.
    CTaskKernel* GetWorker() const { return m_worker; }

private:
    // A graph node: heads of its outgoing and incoming edge lists, its id and flags.
    struct SNode
    {
        u32 targetHead;
        u32 sourceHead;
        u32 id;
        u32 flags;
    };

    // Adds a node without edges and returns its id (a free id first); -1 when the arrays cannot grow.
    i32 AddNode();
    // Registers record as a node and files it in the job table.
    void Register(SSceneJob* record);
    // Forgets every node; ids start again from 0.
    void Clear();

    CTaskKernel* m_worker = nullptr;
    CArray<SNode> m_nodes;
    CArray<u32> m_roots;
    CArray<u32> m_leaves;
    // Node index of each id, ~0 for a free id.
    CArray<u32> m_idMap;
    CArray<u32> m_freeIds;
    CArray<SSceneJob*> m_jobTable;
};
} // namespace NZyrEngine
