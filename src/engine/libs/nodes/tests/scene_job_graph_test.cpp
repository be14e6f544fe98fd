#include "nodes/scene_job_graph.h"

#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"
#include "os/task_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A job group's context: the graph head, then what the jobs note.
struct STestContext
{
    SSceneJobContext head;
    std::mutex mutex;
    std::vector<u32> firsts;
    std::vector<u32> counts;
    std::vector<const void*> arguments;
    std::atomic<int> runs{0};
    std::atomic<int>* release = nullptr;
};

// A batched job: notes its record's range.
void BatchedEntry(CTaskKernel*, STaskDesc* task)
{
    const SSceneJob* job = static_cast<const SSceneJob*>(task->data);
    STestContext* context = static_cast<STestContext*>(job->context);
    {
        std::lock_guard<std::mutex> lock(context->mutex);
        context->firsts.push_back(job->first);
        context->counts.push_back(job->count);
    }
    if (context->release != nullptr)
        context->release->store(1);
    context->runs.fetch_add(1);
}

// A job without data: notes the argument it got.
void PlainEntry(CTaskKernel*, STaskDesc* task)
{
    STestContext* context = static_cast<STestContext*>(task->data);
    std::lock_guard<std::mutex> lock(context->mutex);
    context->arguments.push_back(task->data);
    context->runs.fetch_add(1);
}

class CSceneJobGraphTest : public ::testing::Test
{
protected:
    void SetUp() override { m_context.head = {&m_graph, &m_records}; }

    CSceneJobRecords m_records;
    CSceneJobGraph m_graph;
    STestContext m_context;
};

TEST_F(CSceneJobGraphTest, AddJobsSplitsTheCountIntoBatches)
{
    const struct
    {
        u32 count;
        u32 batch;
        std::vector<u32> counts;
    } cases[] = {{0, 50, {}}, {101, 50, {50, 50, 1}}, {100, 50, {50, 50}}, {7, 0, {7}}, {3, 10, {3}}};
    for (const auto& c : cases)
    {
        m_records.Clear();
        CSceneJobGraph::AddJobs(&m_context.head, &BatchedEntry, "Batched", c.batch, c.count, &m_context);
        ASSERT_EQ(m_graph.GetNodeCount(), c.counts.size()) << c.count << "/" << c.batch;
        ASSERT_EQ(m_records.Count(), c.counts.size());
        u32 first = 0;
        for (u64 i = 0; i < c.counts.size(); ++i)
        {
            const SSceneJob* job = m_graph.GetJob(static_cast<u32>(i));
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->nodeId, static_cast<i32>(i));
            EXPECT_EQ(job->first, first);
            EXPECT_EQ(job->count, c.counts[i]);
            EXPECT_EQ(job->total, c.count);
            EXPECT_EQ(job->argument, job);
            EXPECT_EQ(job->context, &m_context);
            EXPECT_STREQ(job->label, "Batched");
            first += c.counts[i];
        }
        m_graph.Run(0);
    }
}

TEST_F(CSceneJobGraphTest, AGroupWithoutDataIsOneJobThatGetsTheContext)
{
    CSceneJobGraph::AddJobs(&m_context.head, &PlainEntry, "Plain", 10, 25, nullptr);
    EXPECT_EQ(m_graph.GetNodeCount(), 1u);
    EXPECT_EQ(m_records.Count(), 3u);
    EXPECT_EQ(m_graph.GetJob(0)->argument, &m_context.head);
    m_graph.Run(0);
    EXPECT_EQ(m_context.arguments, (std::vector<const void*>{&m_context.head}));
}

TEST_F(CSceneJobGraphTest, AnInlineRunCallsEveryJobInRootOrderAndEmptiesTheGraph)
{
    m_graph.Run(1);
    CSceneJobGraph::AddJobs(&m_context.head, &BatchedEntry, "Batched", 2, 7, &m_context);
    CSceneJobGraph::AddJobs(&m_context.head, &PlainEntry, "Plain", 0, 1, nullptr);
    EXPECT_EQ(m_graph.GetRoots().Count(), 5u);
    m_graph.Run(0);
    EXPECT_EQ(m_context.firsts, (std::vector<u32>{0, 2, 4, 6}));
    EXPECT_EQ(m_context.runs.load(), 5);
    EXPECT_EQ(m_graph.GetNodeCount(), 0u);
    EXPECT_EQ(m_graph.GetJob(0), nullptr);

    CSceneJobGraph::AddJobs(&m_context.head, &BatchedEntry, "Again", 1, 1, &m_context);
    EXPECT_EQ(m_graph.GetJob(0)->label, std::string_view("Again")) << "ids start again from 0";
    m_graph.Run(0);
}

TEST_F(CSceneJobGraphTest, RecordsStayInPlaceWhenAFrameAddsMoreThanWasReserved)
{
    ASSERT_TRUE(m_records.Reserve(16));
    CSceneJobGraph::AddJobs(&m_context.head, &BatchedEntry, "Many", 1, 9000, &m_context);
    ASSERT_EQ(m_graph.GetNodeCount(), 9000u);
    for (u32 id = 0; id < 9000; id += 997)
        EXPECT_EQ(m_graph.GetJob(id), m_records.At(id));
    m_graph.Run(0);
    ASSERT_EQ(m_context.firsts.size(), 9000u);
    for (u32 i = 0; i < 9000; ++i)
        ASSERT_EQ(m_context.firsts[i], i);
    m_records.Clear();
    EXPECT_EQ(m_records.Count(), 0u);
}

TEST_F(CSceneJobGraphTest, ReserveKeepsHeldRecords)
{
    CSceneJobGraph::AddJobs(&m_context.head, &BatchedEntry, "Held", 1, 300, &m_context);
    const SSceneJob* held = m_records.At(299);
    ASSERT_TRUE(m_records.Reserve(8192));
    EXPECT_EQ(m_records.Count(), 300u);
    EXPECT_EQ(m_records.At(299), held);
    EXPECT_EQ(held->first, 299u);
    m_graph.Run(0);
}

// A kernel with one worker for one test, set up on the test's thread.
class CKernelScope
{
public:
    CKernelScope(u32 localCapacity)
    {
        ok = kernel.Init(256, localCapacity, 256, 64, 1, true) == kOk;
        kernel.SetSpread(true);
        SetTaskScheduler(&kernel);
    }
    ~CKernelScope()
    {
        SetTaskScheduler(nullptr);
        kernel.Shutdown();
    }
    CTaskScheduler kernel;
    bool ok = false;
};

TEST_F(CSceneJobGraphTest, ARunAsJobsRunsEveryJobOnceOnTheKernel)
{
    CKernelScope scope(1024);
    ASSERT_TRUE(scope.ok);
    m_graph.SetWorker(GetThreadTaskKernel());
    for (int frame = 0; frame < 3; ++frame)
    {
        m_context.firsts.clear();
        m_records.Clear();
        CSceneJobGraph::AddJobs(&m_context.head, &BatchedEntry, "Jobs", 3, 300, &m_context);
        m_graph.Run(1);
        ASSERT_EQ(m_context.firsts.size(), 100u);
        std::vector<bool> seen(300, false);
        for (u32 first : m_context.firsts)
            seen[first] = true;
        for (u32 i = 0; i < 300; i += 3)
            EXPECT_TRUE(seen[i]) << i;
    }
}

// Holds the worker until a job of the graph has run.
void HoldWorker(CTaskKernel*, STaskDesc* task)
{
    auto* flags = static_cast<std::atomic<int>*>(task->data);
    flags[0].store(1);
    while (flags[1].load() == 0)
    {
    }
}

TEST_F(CSceneJobGraphTest, AJobTheKernelRefusesRunsInsteadOfBeingRetired)
{
    // Local queues of two slots hold one task each: with the worker held and the main thread not yet helping,
    // the third submission finds its queue full.
    // The flags outlive the kernel: the held worker may still read them until the kernel stops.
    std::atomic<int> flags[2] = {0, 0};
    CKernelScope scope(2);
    ASSERT_TRUE(scope.ok);
    m_graph.SetWorker(GetThreadTaskKernel());
    ASSERT_EQ(scope.kernel.Submit(&HoldWorker, flags, 0, nullptr, nullptr, 0, kTaskAnyWorker, 0, "hold", 0), 1);
    while (flags[0].load() == 0)
    {
    }
    m_context.release = &flags[1];
    CSceneJobGraph::AddJobs(&m_context.head, &BatchedEntry, "Refused", 1, 12, &m_context);
    m_graph.Run(1);
    EXPECT_EQ(m_context.runs.load(), 12);
    std::vector<u32> firsts = m_context.firsts;
    std::sort(firsts.begin(), firsts.end());
    for (u32 i = 0; i < 12; ++i)
        EXPECT_EQ(firsts[i], i);
}
} // namespace

namespace
{
TEST(SceneJobGraphGrowth, AJobWhoseTableEntryCannotGrowRunsOnceAndLeavesNoNodeBehind)
{
    // The graph's arrays grow through a test allocator that refuses from the given request on, so that each of
    // them in turn is the one that cannot grow (among them the job table after the node arrays). The job runs at
    // once; the run that follows neither runs it again nor looks for it past the end of the job table.
    for (const i64 failAfter : {1, 2, 3, 4})
    {
        SCOPED_TRACE(failAfter);
        CSceneJobRecords records;
        ASSERT_TRUE(records.Reserve(4));
        STestContext context;
        CTestAllocator allocator;
        {
            CAllocatorScope scope(&allocator);
            CSceneJobGraph graph;
            context.head = {&graph, &records};
            allocator.failAfter = failAfter;
            CSceneJobGraph::AddJobs(&context.head, &PlainEntry, "Plain", 0, 1, nullptr);
            EXPECT_EQ(context.runs.load(), 1);
            allocator.failAfter = -1;
            CSceneJobGraph::AddJobs(&context.head, &PlainEntry, "Plain", 0, 1, nullptr);
            graph.Run(0);
            EXPECT_EQ(context.runs.load(), 2);
            EXPECT_EQ(graph.GetNodeCount(), 0u);
        }
    }
}
} // namespace
