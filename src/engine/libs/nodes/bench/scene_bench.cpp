// The scene graph core against plain peers in one run: the container's world
// pass over 60,000 rows against a direct pre-order loop over the same rows; a
// simulation phase over 8,192 nodes with empty operations against TBB's
// parallel_for; the render job graph with 1,000 empty jobs against a TBB
// task_group.

#include "containers/shared_registry.h"
#include "memory/ring_buffer.h"
#include "memory/stack_allocator.h"
#include "nodes/node3d.h"
#include "nodes/scene_container.h"
#include "nodes/scene_job_graph.h"
#include "os/sys_os.h"
#include "os/task_kernel.h"

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <cstdlib>
#include <deque>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kNodes = 8192;
constexpr u32 kJobs = 1000;

// Workers for this machine under the default core setting. The kernel and the TBB peers both
// derive their width from it, so the two sides run on equally many threads.
u32 MaxWorkers()
{
    return ComputeTaskWorkerCount(CSysOs::GetProcessorCount(), DefaultTaskNumcores(CSysOs::GetProcessorCount()));
}

// A stack allocator over a block of its own, as the frame thread has.
class CBenchStack
{
public:
    // std::aligned_alloc wants a size that is a multiple of the alignment, so bytes must be a
    // multiple of 64; the callers pass 1 << 20.
    explicit CBenchStack(u64 bytes) : m_block(std::aligned_alloc(64, bytes))
    {
        m_ok = m_block != nullptr && m_stack.Init(m_block, nullptr, GetCurrentAllocator(), bytes, "Bench Stack");
    }
    ~CBenchStack()
    {
        // The allocator lets go of the block before the block itself is freed.
        m_stack.Release();
        std::free(m_block);
    }
    // Null when the block or the allocator could not be set up; callers test this before timing.
    CStackAllocator* Get() { return m_ok ? &m_stack : nullptr; }

private:
    void* m_block;
    CStackAllocator m_stack;
    bool m_ok = false;
};

// A container whose rows form a tree of fan-out 4 under the root: every row but the root has a parent.
class CBenchTree
{
public:
    CBenchTree()
    {
        m_ok = m_container.Init() == kOk;
        std::vector<u16> rows{m_container.GetRootRow()};
        // Starts at 1 because the root already takes one row, so the finished tree holds
        // kRowCapacity rows in all.
        for (u32 i = 1; i < CSceneContainer::kRowCapacity && m_ok; ++i)
        {
            const u16 row = m_container.AcquireRow();
            // rows is indexed by creation order, not by row number. Entries 1 to 4 hang under
            // entry 0, entries 5 to 8 under entry 1, and so on; a parent is always created before
            // its children.
            m_container.ReparentRow(row, rows[(i - 1) / 4]);
            STransformRow* r = m_container.GetRow(row);
            // The transforms have an offset, a unit rotation and an uneven scale, so neither side
            // can profit from identity matrices.
            r->transform.translation = {0.5f, 0.25f * static_cast<f32>(i & 3), 0.0f};
            r->transform.rotation = {0.0f, 0.0f, 0.0998334f, 0.9950042f};
            r->transform.scale = {1.0f, 1.01f, 0.99f};
            rows.push_back(row);
        }
    }
    bool Ok() const { return m_ok; }
    CSceneContainer& Container() { return m_container; }

private:
    CSceneContainer m_container;
    bool m_ok = false;
};

void BM_UpdateWorldMatrices(benchmark::State& state)
{
    CBenchTree tree;
    CBenchStack stack(1 << 20);
    if (!tree.Ok() || stack.Get() == nullptr)
    {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state)
    {
        // Building the tree and the stack stays outside the loop; only the pass is timed.
        tree.Container().UpdateWorldMatrices(stack.Get());
        benchmark::ClobberMemory();
    }
    // Counts rows, as the peer below does, so the items per second of the two can be compared
    // directly.
    state.SetItemsProcessed(state.iterations() * CSceneContainer::kRowCapacity);
}
BENCHMARK(BM_UpdateWorldMatrices);

// The peer: one pre-order walk over the links that computes each world matrix as it reaches the row.
void BM_PlainPreOrderWorldMatrices(benchmark::State& state)
{
    CBenchTree tree;
    if (!tree.Ok())
    {
        state.SkipWithError("set-up failed");
        return;
    }
    CSceneContainer& c = tree.Container();
    std::vector<CMatrix34> world(CSceneContainer::kRowCapacity);
    // Holds one entry for each level below the root, so the row capacity is enough even for a
    // single long chain.
    std::vector<u16> pending(CSceneContainer::kRowCapacity);
    for (auto _ : state)
    {
        const u16 root = c.GetRootRow();
        // The root has no parent matrix to multiply by, so its local matrix is its world matrix,
        // and the walk starts at its first child.
        CTransformRTS::ToMatrix34(c.GetRow(root)->transform, &world[root]);
        u32 depth = 0;
        pending[depth++] = c.GetRowLinks(root)->firstChild;
        while (depth != 0)
        {
            const u16 row = pending[depth - 1];
            // The siblings of this level are used up; go back to the level above, whose entry
            // already names its next row.
            if (row == kSceneRowNone)
            {
                --depth;
                continue;
            }
            const SNodeRowLinks* links = c.GetRowLinks(row);
            // The entry moves on to the sibling before the descent. For a row A with sibling B and
            // first child C, the stack goes from [A] to [B, C], so C's subtree is finished before
            // B is reached.
            pending[depth - 1] = links->nextSibling;
            CMatrix34 local;
            CTransformRTS::ToMatrix34(c.GetRow(row)->transform, &local);
            // Pre-order guarantees that the parent's world matrix was written earlier in this same
            // walk.
            CMatrix34::Multiply(&world[row], local, world[links->parent]);
            if (links->firstChild != kSceneRowNone)
                pending[depth++] = links->firstChild;
        }
        benchmark::DoNotOptimize(world.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * CSceneContainer::kRowCapacity);
}
BENCHMARK(BM_PlainPreOrderWorldMatrices);

// A model with empty operations.
class CEmptyModel : public ISceneModel
{
public:
    CNode3D* GetSceneNode() override { return nullptr; }
    void SimulationBefore() override {}
    void Simulation(f32) override {}
    void SimulationAfter(f32) override {}
    u32 GetLoadState() const override { return 0; }
    ISceneModelFeature* GetAnimationFeature() override { return nullptr; }
    ISceneModelFeature* GetSkinningFeature() override { return nullptr; }
    ISceneModelFeature* GetPhysicsFeature() override { return nullptr; }
};

// A kernel with every worker, set up on the benchmark's thread, and that thread's ring buffer.
class CBenchKernel
{
public:
    CBenchKernel()
    {
        // Init must succeed for the benchmark to run; m_ok also collects the ring's result below.
        m_ok = m_kernel.Init(100000, 10000, 100000, 1024, MaxWorkers(), true) == kOk;
        m_kernel.SetSpread(true);
        SetTaskScheduler(&m_kernel);
        // Static, so the record outlives this object and is reused by each later kernel; benchmark
        // functions can run several times in one process.
        static SSharedTlsSlot record = {0, 0, 0};
        m_record = &record;
        // The order matters: the ring is published for this thread only after the kernel and the
        // ring have both been initialized.
        m_ok = m_ok && m_ring.Init(0xC0000, 0) && PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), m_record, &m_ring);
    }
    ~CBenchKernel()
    {
        // Undoes the set-up from the outside in: the thread's pointer is cleared before the ring
        // is released, and the scheduler is withdrawn before it shuts down.
        SetSharedTlsValue(*m_record, nullptr);
        m_ring.Release();
        SetTaskScheduler(nullptr);
        m_kernel.Shutdown();
    }
    bool Ok() const { return m_ok; }

private:
    CTaskScheduler m_kernel;
    CRingBuffer m_ring;
    SSharedTlsSlot* m_record = nullptr;
    bool m_ok = false;
};

void BM_SimulationPhase(benchmark::State& state)
{
    CBenchKernel kernel;
    // Declared after the kernel, so it is destroyed while the kernel still exists.
    CSceneContainer container;
    if (!kernel.Ok() || container.Init() != kOk)
    {
        state.SkipWithError("set-up failed");
        return;
    }
    // Sized once and never grown, because the node tables are given the addresses of its elements.
    std::vector<CEmptyModel> models(kNodes);
    for (CEmptyModel& m : models)
        container.GetNodeTables()->AcquireModel(&m);
    for (auto _ : state)
        container.GetNodeTables()->Simulation(0.016f);
    state.SetItemsProcessed(state.iterations() * kNodes);
    // Called explicitly because models, declared later, is destroyed before container; the
    // shutdown thus runs while the registered models still exist.
    container.Shutdown();
}
// Wall time, since much of the work can run on worker threads that the calling thread's CPU time
// would not include.
BENCHMARK(BM_SimulationPhase)->UseRealTime();

// The peer: parallel_for over the same entries in ranges of 25 on as many threads as the kernel has.
void BM_TbbParallelFor(benchmark::State& state)
{
    std::vector<CEmptyModel> models(kNodes);
    std::vector<ISceneModel*> entries;
    for (CEmptyModel& m : models)
        entries.push_back(&m);
    // One more than the workers, as the calling thread takes part too.
    const int width = static_cast<int>(MaxWorkers()) + 1;
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(width));
    tbb::task_arena arena(width);
    // The whole timed loop runs inside the arena, so entering it is not paid for in each
    // iteration.
    arena.execute(
        [&]
        {
            for (auto _ : state)
            {
                // The simple partitioner halves a range while it is larger than 25: 8192 goes down
                // through 32 to 16, which gives 512 tasks of 16 entries.
                tbb::parallel_for(
                    tbb::blocked_range<u32>(0, kNodes, 25),
                    [&](const tbb::blocked_range<u32>& r)
                    {
                        for (u32 i = r.begin(); i != r.end(); ++i)
                            entries[i]->Simulation(0.016f);
                    },
                    tbb::simple_partitioner());
            }
        });
    state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_TbbParallelFor)->UseRealTime();

// Does no work except keep the read of its data pointer alive, so the run measures the cost of
// scheduling.
void EmptyJob(CTaskKernel*, STaskDesc* task)
{
    benchmark::DoNotOptimize(task->data);
}

void BM_JobGraphRun(benchmark::State& state)
{
    CBenchKernel kernel;
    CBenchStack stack(1 << 20);
    if (!kernel.Ok() || stack.Get() == nullptr)
    {
        state.SkipWithError("set-up failed");
        return;
    }
    // Lent to this thread for the run; it is taken back below before stack is destroyed.
    SetThreadStackAllocator(stack.Get());
    CSceneJobRecords records;
    CSceneJobGraph graph;
    // Needs the kernel set up above, since it takes the task kernel of the current thread.
    graph.SetWorker(GetThreadTaskKernel());
    records.Reserve(kJobs);
    SSceneJobContext context = {&graph, &records};
    int data = 0;
    for (auto _ : state)
    {
        // Clearing and adding are timed along with the run, just as the TBB peer creates its tasks
        // inside the loop.
        records.Clear();
        CSceneJobGraph::AddJobs(&context, &EmptyJob, "Empty", 1, kJobs, &data);
        graph.Run(1);
    }
    SetThreadStackAllocator(nullptr);
    state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_JobGraphRun)->UseRealTime();

void BM_TbbTaskGroup(benchmark::State& state)
{
    const int width = static_cast<int>(MaxWorkers()) + 1;
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(width));
    tbb::task_arena arena(width);
    int data = 0;
    arena.execute(
        [&]
        {
            for (auto _ : state)
            {
                tbb::task_group group;
                // The tasks share data but use only its address, so they do not race on its value.
                for (u32 i = 0; i < kJobs; ++i)
                    group.run([&data] { benchmark::DoNotOptimize(&data); });
                // A task_group must be waited for before it is destroyed, which happens at the end
                // of every iteration.
                group.wait();
            }
        });
    state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_TbbTaskGroup)->UseRealTime();
} // namespace
