#include "containers/shared_registry.h"
#include "containers/testing/test_support.h"
#include "os/sys_os.h"
#include "os/task_kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kBitOf(u32 index)
{
    return 1u << (index & 31);
}

// Number of threads of this process whose name is "Task Kernel".
int CountKernelThreads()
{
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (dirent* entry = ::readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        count += name == "Task Kernel" ? 1 : 0;
    }
    ::closedir(tasks);
    return count;
}

// Waits up to ten seconds for a condition that another thread makes true. The bound is generous because a worker
// falls asleep only after a thousand idle rounds, most of them giving its processor away: on a loaded machine
// (sanitizers, tests running side by side) each give-away can take milliseconds.
template <class F> bool Eventually(F condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Waits, however long it takes, until count workers sleep in the gate. An idle worker always falls asleep in the
// end, and one asleep leaves the gate's wait only through a wake, so a test that submits afterwards knows that the
// task reaches those workers only if the submission wakes them.
void WaitForSleepers(const CTaskGate* gate, u32 count)
{
    while (gate->GetSleeperCount() != count)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// What a test task records about its run.
struct SRunRecord
{
    std::atomic<int> runs{0};
    std::atomic<i32> context{-1};
};

void RecordRun(CTaskKernel* kernel, STaskDesc* task)
{
    SRunRecord* record = static_cast<SRunRecord*>(task->data);
    record->context.store(static_cast<i32>(kernel->GetIndex()));
    record->runs.fetch_add(1);
}

void CountRun(CTaskKernel*, STaskDesc* task)
{
    static_cast<std::atomic<int>*>(task->data)->fetch_add(1);
}

// A task that holds its worker until released.
void HoldUntilReleased(CTaskKernel*, STaskDesc* task)
{
    auto* release = static_cast<std::atomic<bool>*>(task->data);
    while (!release->load())
        std::this_thread::yield();
}

// A kernel set up on the test's thread, shut down at the end of the test.
class TaskKernelTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (m_kernel)
            m_kernel->Shutdown();
        m_kernel.reset();
        EXPECT_EQ(GetThreadTaskKernel(), nullptr);
    }

    // Sets up a kernel with small queues; asserts that it started.
    void Start(u32 workers, bool gate = true, u32 globalCapacity = 4096, u32 localCapacity = 1024)
    {
        m_kernel = std::make_unique<CTaskScheduler>();
        ASSERT_EQ(m_kernel->Init(globalCapacity, localCapacity, 4096, 64, workers, gate), kOk);
        m_main = GetThreadTaskKernel();
        ASSERT_NE(m_main, nullptr);
    }

    int Submit(TaskEntryFn entry, void* data, std::atomic<u64>* done, u32 queue = 1, i32 worker = kTaskNoWorker,
               u32 mask = kTaskAnyWorker, std::atomic<u64>* wait = nullptr)
    {
        return m_kernel->Submit(entry, data, 0, done, wait, worker, mask, queue, "test", 0x800000ffu);
    }

    std::unique_ptr<CTaskScheduler> m_kernel;
    CTaskKernel* m_main = nullptr;
};

TEST(TaskKernelWorkers, TheWorkerCountFollowsProcessorsAndSetting)
{
    struct SCase
    {
        u32 processors;
        i64 numcores;
        u32 workers;
    };
    const SCase cases[] = {
        {2, DefaultTaskNumcores(2), 1},
        {3, DefaultTaskNumcores(3), 1},
        {8, DefaultTaskNumcores(8), 6},
        {8, 2, 2},
        {8, 0, 1},
        {8, -4, 1},
        {1, DefaultTaskNumcores(1), 1},
        {16, 100, 14},
        {64, 7, 7},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ComputeTaskWorkerCount(c.processors, c.numcores), c.workers) << c.processors << " " << c.numcores;
}

TEST(TaskGate, AWakeBetweenCloseAndWaitIsNotLost)
{
    CTaskGate gate;
    gate.Init();
    EXPECT_TRUE(gate.IsOpen());
    const u64 round = gate.Close();
    EXPECT_FALSE(gate.IsOpen());
    gate.Wake();
    gate.Wait(round);
    EXPECT_TRUE(gate.IsOpen());
}

// Two sleepers: the wake must release the first even when the second closes the gate again before the first looks.
TEST(TaskGate, AWakeIsNotUndoneByAnotherSleeperClosingTheGateAgain)
{
    CTaskGate gate;
    gate.Init();
    const u64 first = gate.Close();
    std::atomic<bool> woken{false};
    std::thread waiter(
        [&]
        {
            gate.Wait(first);
            woken.store(true);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_FALSE(woken.load());
    gate.Wake();
    const u64 second = gate.Close();
    EXPECT_NE(second, first);
    waiter.join();
    EXPECT_TRUE(woken.load());
    EXPECT_FALSE(gate.IsOpen());
}

class TaskKernelErrors : public CErrorDbTest
{
};

TEST_F(TaskKernelErrors, BadArgumentsAndASecondSetUpAreRefused)
{
    CTaskScheduler kernel;
    EXPECT_TRUE(IsError(kernel.Init(1024, 1024, 1024, 16, 0, true), kCodeError));
    EXPECT_TRUE(IsError(kernel.Init(1, 1024, 1024, 16, 2, true), kCodeError));
    EXPECT_TRUE(IsError(kernel.Init(1024, 0x40000000u, 1024, 16, 4, true), kCodeError, "index range"));
    EXPECT_FALSE(kernel.IsInitialised());
    EXPECT_EQ(GetThreadTaskKernel(), nullptr);

    ASSERT_EQ(kernel.Init(64, 64, 64, 16, 1, true), kOk);
    EXPECT_TRUE(IsError(kernel.Init(64, 64, 64, 16, 1, true), kCodeError, "already"));
    CTaskScheduler second;
    EXPECT_TRUE(IsError(second.Init(64, 64, 64, 16, 1, true), kCodeError, "already"));
    EXPECT_EQ(kernel.GetWorkerCount(), 1u);
    kernel.Shutdown();
    EXPECT_FALSE(kernel.IsInitialised());
}

TEST_F(TaskKernelTest, SetUpBuildsTheContextsAndTheirServiceOrder)
{
    Start(3);
    ASSERT_EQ(m_kernel->GetContextCount(), 4u);
    EXPECT_EQ(m_kernel->GetContext(3), m_main);
    EXPECT_TRUE(m_main->IsMainThread());
    EXPECT_EQ(m_main->GetIndex(), 3u);
    EXPECT_TRUE(m_kernel->GetFlags() & CTaskScheduler::kFlagGate);
    auto local = [&](u32 i) { return m_kernel->GetContext(i)->GetLocalQueue(); };
    CTaskScheduler& k = *m_kernel;
    const std::vector<CTaskQueue*> worker1 = {
        k.GetGlobalQueue(0), local(1),           local(2), local(3), local(0), k.GetParkingQueue(), k.GetGlobalQueue(1),
        k.GetGlobalQueue(2), k.GetGlobalQueue(3)};
    const std::vector<CTaskQueue*> mainList = {
        k.GetGlobalQueue(0), local(3),           local(0), local(1), local(2), k.GetParkingQueue(),
        k.GetGlobalQueue(1), k.GetGlobalQueue(2)};
    auto listOf = [&](u32 i)
    {
        const CArray<CTaskQueue*>& list = m_kernel->GetContext(i)->GetServiceList();
        return std::vector<CTaskQueue*>(list.begin(), list.end());
    };
    EXPECT_EQ(listOf(1), worker1);
    EXPECT_EQ(listOf(3), mainList);
    for (u32 i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(m_kernel->GetContext(i)->IsMainThread());
        EXPECT_EQ(m_kernel->GetContext(i)->GetIndex(), i);
        EXPECT_EQ(m_kernel->GetContext(i)->GetScheduler(), m_kernel.get());
    }
    EXPECT_EQ(m_kernel->GetTaskCounterCount(), 1024u * 4);
    EXPECT_EQ(m_kernel->GetSyncCounterCount(), 64u);
    EXPECT_TRUE(Eventually([] { return CountKernelThreads() == 3; }));
}

TEST_F(TaskKernelTest, TasksOnEveryQueueRunOnceAndTheCounterReachesZero)
{
    Start(2);
    m_kernel->SetSpread(true);
    std::atomic<u64> done{0};
    constexpr int kPerQueue = 200;
    std::vector<SRunRecord> records(4 * kPerQueue);
    for (u32 queue = 0; queue < 4; ++queue)
        for (int i = 0; i < kPerQueue; ++i)
            ASSERT_EQ(Submit(RecordRun, &records[queue * kPerQueue + i], &done, queue), 1);
    m_main->WaitForCounter(&done, "<sync>");
    EXPECT_TRUE(CTaskScheduler::IsCounterDone(&done));
    for (u32 i = 0; i < records.size(); ++i)
    {
        ASSERT_EQ(records[i].runs.load(), 1) << i;
        // The main thread (context 2) never services global queue 3.
        if (i >= 3 * kPerQueue)
        {
            EXPECT_NE(records[i].context.load(), 2);
        }
    }
}

TEST_F(TaskKernelTest, WaitingOnANullOrFinishedCounterReturnsAtOnce)
{
    Start(1);
    m_main->WaitForCounter(nullptr, "<sync>");
    std::atomic<u64> zero{0};
    m_main->WaitForCounter(&zero, "<sync>");
    EXPECT_TRUE(CTaskScheduler::IsCounterDone(nullptr));
    EXPECT_TRUE(CTaskScheduler::IsCounterDone(&zero));
    std::atomic<u64> one{1};
    EXPECT_FALSE(CTaskScheduler::IsCounterDone(&one));
}

TEST_F(TaskKernelTest, ATaskOnQueueThreeWaitsForAWorker)
{
    Start(1);
    std::atomic<bool> release{false};
    std::atomic<u64> holding{0};
    ASSERT_EQ(Submit(HoldUntilReleased, &release, &holding, 3), 1);
    SRunRecord record;
    std::atomic<u64> done{0};
    ASSERT_EQ(Submit(RecordRun, &record, &done, 3), 1);
    // The main thread finds nothing it may run while the only worker is held.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(m_main->RunOne(), 0);
    EXPECT_EQ(record.runs.load(), 0);
    release.store(true);
    m_main->WaitForCounter(&done, "<sync>");
    m_main->WaitForCounter(&holding, "<sync>");
    EXPECT_EQ(record.runs.load(), 1);
    EXPECT_EQ(record.context.load(), 0);
}

TEST_F(TaskKernelTest, AFullQueueTakesNoMoreTasksAndLeavesTheCounterAlone)
{
    Start(1, true, 10000);
    std::atomic<bool> release{false};
    std::atomic<u64> holding{0};
    ASSERT_EQ(Submit(HoldUntilReleased, &release, &holding, 3), 1);
    ASSERT_TRUE(Eventually([&] { return m_kernel->GetGlobalQueue(3)->GetCount() == 0; }));
    std::atomic<int> runs{0};
    std::atomic<u64> done{0};
    for (int i = 0; i < 9999; ++i)
        ASSERT_EQ(Submit(CountRun, &runs, &done, 3), 1) << i;
    EXPECT_EQ(done.load(), 9999u);
    EXPECT_EQ(Submit(CountRun, &runs, &done, 3), 0);
    EXPECT_EQ(done.load(), 9999u);
    release.store(true);
    m_main->WaitForCounter(&done, "<sync>");
    m_main->WaitForCounter(&holding, "<sync>");
    EXPECT_EQ(runs.load(), 9999);
}

TEST_F(TaskKernelTest, SubmissionsToAQueueOrWorkerThatDoesNotExistFail)
{
    Start(2);
    std::atomic<int> runs{0};
    std::atomic<u64> done{0};
    EXPECT_EQ(Submit(CountRun, &runs, &done, 4), 0);
    EXPECT_EQ(Submit(CountRun, &runs, &done, 1, 3), 0);
    EXPECT_EQ(Submit(CountRun, &runs, &done, 1, -2), 0);
    EXPECT_EQ(Submit(nullptr, &runs, &done, 1), 0);
    EXPECT_EQ(done.load(), 0u);
    // The main thread's own local queue is a valid target (index 2).
    EXPECT_EQ(Submit(CountRun, &runs, &done, 1, 2), 1);
    m_main->WaitForCounter(&done, "<sync>");
    EXPECT_EQ(runs.load(), 1);
}

// A batch of n tasks of one entry and done counter, each with its own record.
std::vector<STaskDesc> MakeBatch(TaskEntryFn entry, std::vector<SRunRecord>& records, std::atomic<u64>* done)
{
    std::vector<STaskDesc> tasks;
    for (SRunRecord& record : records)
        tasks.push_back({entry, &record, 0, kTaskAnyWorker, 0x800000ffu, "batch", nullptr, done});
    return tasks;
}

TEST_F(TaskKernelTest, ABatchRunsEveryTaskOnceOnEveryQueueWithOrWithoutSpreading)
{
    Start(2);
    for (const bool spread : {false, true})
        for (u32 queue = 0; queue < 4; ++queue)
        {
            m_kernel->SetSpread(spread);
            std::vector<SRunRecord> records(150);
            std::atomic<u64> done{0};
            const std::vector<STaskDesc> tasks = MakeBatch(RecordRun, records, &done);
            ASSERT_EQ(m_kernel->SubmitBatch(tasks.data(), 150, kTaskNoWorker, queue), 150u);
            m_main->WaitForCounter(&done, "<sync>");
            for (u32 i = 0; i < records.size(); ++i)
                ASSERT_EQ(records[i].runs.load(), 1) << spread << " " << queue << " " << i;
        }
}

TEST_F(TaskKernelTest, ASpreadBatchGoesRoundTheContextsInRotation)
{
    Start(2);
    m_kernel->SetSpread(true);
    // Both workers held, so the batch stays where it was put.
    std::atomic<bool> release{false};
    std::atomic<u64> holding{0};
    ASSERT_EQ(Submit(HoldUntilReleased, &release, &holding, 1, 0), 1);
    ASSERT_EQ(Submit(HoldUntilReleased, &release, &holding, 1, 1), 1);
    ASSERT_TRUE(Eventually([&] { return m_kernel->GetContext(0)->GetLocalQueue()->GetCount() == 0; }));
    ASSERT_TRUE(Eventually([&] { return m_kernel->GetContext(1)->GetLocalQueue()->GetCount() == 0; }));
    // One single submission moves the rotation on by one; the batch continues from there.
    SRunRecord single;
    std::atomic<u64> done{0};
    ASSERT_EQ(Submit(RecordRun, &single, &done, 1), 1);
    std::vector<SRunRecord> records(7);
    const std::vector<STaskDesc> tasks = MakeBatch(RecordRun, records, &done);
    ASSERT_EQ(m_kernel->SubmitBatch(tasks.data(), 7, kTaskNoWorker, 1), 7u);
    EXPECT_EQ(done.load(), 8u);
    // Rotation values 0 (the single task) and 1..7 over three contexts: 0 1 2 0 1 2 0 1.
    EXPECT_EQ(m_kernel->GetContext(0)->GetLocalQueue()->GetCount(), 3);
    EXPECT_EQ(m_kernel->GetContext(1)->GetLocalQueue()->GetCount(), 3);
    EXPECT_EQ(m_kernel->GetContext(2)->GetLocalQueue()->GetCount(), 2);
    release.store(true);
    m_main->WaitForCounter(&done, "<sync>");
    m_main->WaitForCounter(&holding, "<sync>");
    EXPECT_EQ(single.runs.load(), 1);
    for (const SRunRecord& record : records)
        EXPECT_EQ(record.runs.load(), 1);
}

TEST_F(TaskKernelTest, ABatchStopsAtAFullQueueAndLowersTheCounterByTheRest)
{
    Start(1, true, 100);
    std::atomic<bool> release{false};
    std::atomic<u64> holding{0};
    ASSERT_EQ(Submit(HoldUntilReleased, &release, &holding, 3), 1);
    ASSERT_TRUE(Eventually([&] { return m_kernel->GetGlobalQueue(3)->GetCount() == 0; }));
    std::vector<SRunRecord> records(150);
    std::atomic<u64> done{0};
    const std::vector<STaskDesc> tasks = MakeBatch(RecordRun, records, &done);
    // Queue 3 holds 99 tasks; only the worker, held now, may take them.
    EXPECT_EQ(m_kernel->SubmitBatch(tasks.data(), 150, kTaskNoWorker, 3), 99u);
    EXPECT_EQ(done.load(), 99u);
    release.store(true);
    m_main->WaitForCounter(&done, "<sync>");
    m_main->WaitForCounter(&holding, "<sync>");
    for (u32 i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].runs.load(), i < 99 ? 1 : 0) << i;
}

TEST_F(TaskKernelTest, ABatchWithMixedCountersOrNoEntryOrNoTargetQueuesNothing)
{
    Start(1);
    std::vector<SRunRecord> records(3);
    std::atomic<u64> done{0};
    std::atomic<u64> other{0};
    std::vector<STaskDesc> tasks = MakeBatch(RecordRun, records, &done);
    tasks[2].doneCounter = &other;
    EXPECT_EQ(m_kernel->SubmitBatch(tasks.data(), 3, kTaskNoWorker, 1), 0u);
    tasks[2].doneCounter = &done;
    tasks[1].entry = nullptr;
    EXPECT_EQ(m_kernel->SubmitBatch(tasks.data(), 3, kTaskNoWorker, 1), 0u);
    tasks[1].entry = RecordRun;
    EXPECT_EQ(m_kernel->SubmitBatch(tasks.data(), 3, kTaskNoWorker, 4), 0u);
    EXPECT_EQ(m_kernel->SubmitBatch(tasks.data(), 3, 5, 1), 0u);
    EXPECT_EQ(m_kernel->SubmitBatch(tasks.data(), 0, kTaskNoWorker, 1), 0u);
    EXPECT_EQ(done.load(), 0u);
    EXPECT_EQ(other.load(), 0u);
    for (const SRunRecord& record : records)
        EXPECT_EQ(record.runs.load(), 0);
}

TEST_F(TaskKernelTest, ATaskStaysParkedUntilItsWaitCounterReachesZero)
{
    Start(2);
    std::atomic<u64> wait{1};
    std::atomic<u64> done{0};
    SRunRecord record;
    ASSERT_EQ(Submit(RecordRun, &record, &done, 1, kTaskNoWorker, kTaskAnyWorker, &wait), 1);
    for (int i = 0; i < 200; ++i)
    {
        m_main->RunOne();
        if (i % 20 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(record.runs.load(), 0);
    EXPECT_EQ(done.load(), 1u);
    wait.store(0);
    m_main->WaitForCounter(&done, "<sync>");
    EXPECT_EQ(record.runs.load(), 1);
}

TEST_F(TaskKernelTest, AWorkerMaskKeepsATaskOnItsContexts)
{
    Start(3);
    m_kernel->SetSpread(true);
    constexpr int kTasks = 60;
    std::vector<SRunRecord> records(kTasks);
    std::atomic<u64> done{0};
    for (int i = 0; i < kTasks; ++i)
    {
        const u32 only = static_cast<u32>(i % 3);
        ASSERT_EQ(Submit(RecordRun, &records[i], &done, static_cast<u32>(i % 3), kTaskNoWorker, kBitOf(only)), 1);
    }
    m_main->WaitForCounter(&done, "<sync>");
    for (int i = 0; i < kTasks; ++i)
    {
        EXPECT_EQ(records[i].runs.load(), 1);
        EXPECT_EQ(records[i].context.load(), i % 3);
    }
}

// RunOne lowers the counter of the task it ran before it returns, also in a run of tasks that share it.
TEST_F(TaskKernelTest, RunOneLowersTheDoneCounterBeforeItReturns)
{
    Start(1);
    const u32 mainBit = kBitOf(m_main->GetIndex());
    const i32 mainIndex = static_cast<i32>(m_main->GetIndex());
    std::atomic<int> runs{0};
    std::atomic<u64> done{0};
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Submit(CountRun, &runs, &done, 1, mainIndex, mainBit), 1);
    // The worker may hold one of them for a moment while it looks at it (and puts it back): RunOne then finds none.
    for (u64 left = 4; left != ~0ull; --left)
    {
        while (m_main->RunOne() == 0)
            std::this_thread::yield();
        EXPECT_EQ(done.load(), left);
    }
    EXPECT_EQ(runs.load(), 5);
}

// Tasks that only a worker may run, polled from outside the kernel: the worker gives back what it held once it
// finds no more work, without anyone waiting through the kernel.
TEST_F(TaskKernelTest, AWorkerLowersTheCounterOfARunOfTasksWithoutAKernelWaiter)
{
    Start(1);
    std::atomic<int> runs{0};
    std::atomic<u64> done{0};
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i)
        ASSERT_EQ(Submit(CountRun, &runs, &done, 1, 0, kBitOf(0)), 1);
    EXPECT_TRUE(Eventually([&] { return CTaskScheduler::IsCounterDone(&done); }));
    EXPECT_EQ(runs.load(), kTasks);
}

// The main thread waits for a worker's task while it runs a run of tasks with another counter; the worker's task
// ends only after the last of those has begun, and that one returns only after the awaited counter reached 0.
struct SHeldRun
{
    std::atomic<u64> other{0};
    std::atomic<u64> awaited{0};
    std::atomic<int> started{0};
};

void StartThenWaitForTheAwaited(CTaskKernel*, STaskDesc* task)
{
    SHeldRun* run = static_cast<SHeldRun*>(task->data);
    if (run->started.fetch_add(1) + 1 == static_cast<int>(task->argument))
        while (run->awaited.load() != 0)
            std::this_thread::yield();
}

void WaitForTheStarts(CTaskKernel*, STaskDesc* task)
{
    SHeldRun* run = static_cast<SHeldRun*>(task->data);
    while (run->started.load() != static_cast<int>(task->argument))
        std::this_thread::yield();
}

TEST_F(TaskKernelTest, AWaitLowersTheCountersOfTheTasksItRanBeforeItReturns)
{
    Start(1);
    constexpr u64 kOthers = 3;
    SHeldRun run;
    ASSERT_EQ(m_kernel->Submit(WaitForTheStarts, &run, kOthers, &run.awaited, nullptr, 0, kBitOf(0), 1, "awaited", 0),
              1);
    const i32 mainIndex = static_cast<i32>(m_main->GetIndex());
    for (u64 i = 0; i < kOthers; ++i)
        ASSERT_EQ(m_kernel->Submit(StartThenWaitForTheAwaited, &run, kOthers, &run.other, nullptr, mainIndex,
                                   kBitOf(m_main->GetIndex()), 1, "other", 0),
                  1);
    m_main->WaitForCounter(&run.awaited, "<sync>");
    EXPECT_EQ(run.awaited.load(), 0u);
    EXPECT_EQ(run.started.load(), static_cast<int>(kOthers));
    EXPECT_EQ(run.other.load(), 0u);
}

// A task for worker 0 lies in a queue while worker 0 sleeps, as it does when
// worker 0 looked while another context held the task for a moment.
TEST_F(TaskKernelTest, ATaskPutBackForAnotherContextWakesTheSleepingWorker)
{
    Start(1, true);
    ASSERT_TRUE(Eventually([&] { return !m_kernel->GetGate()->IsOpen(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SRunRecord record;
    std::atomic<u64> done{1};
    STaskDesc task = {RecordRun, &record, 0, kBitOf(0), 0, "worker 0", nullptr, &done};
    ASSERT_EQ(m_kernel->GetGlobalQueue(0)->Push(task), 1);
    m_main->WaitForCounter(&done, "<sync>");
    EXPECT_EQ(record.runs.load(), 1);
    EXPECT_EQ(record.context.load(), 0);
}

TEST_F(TaskKernelTest, ATaskNoContextMayRunKeepsCirculatingAndShutdownStillEnds)
{
    Start(2);
    std::atomic<int> runs{0};
    std::atomic<u64> done{0};
    ASSERT_EQ(Submit(CountRun, &runs, &done, 1, 0, 0u), 1);
    ASSERT_EQ(Submit(CountRun, &runs, &done, 2, kTaskNoWorker, 0u), 1);
    for (int i = 0; i < 200; ++i)
        m_main->RunOne();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(done.load(), 2u);
    m_kernel->Shutdown();
    // The system removes a joined thread's entry a moment after the join returns.
    EXPECT_TRUE(Eventually([] { return CountKernelThreads() == 0; }));
    EXPECT_EQ(runs.load(), 0);
}

// Each task splits its range in two halves that it submits through its own
// context and waits for, down to single elements.
struct SSumJob
{
    const u32* values;
    u64 begin;
    u64 end;
    u64 sum;
};

void SumRange(CTaskKernel* kernel, STaskDesc* task)
{
    SSumJob* job = static_cast<SSumJob*>(task->data);
    if (job->end - job->begin <= 4)
    {
        job->sum = 0;
        for (u64 i = job->begin; i < job->end; ++i)
            job->sum += job->values[i];
        return;
    }
    const u64 middle = job->begin + (job->end - job->begin) / 2;
    SSumJob halves[2] = {{job->values, job->begin, middle, 0}, {job->values, middle, job->end, 0}};
    std::atomic<u64> done{0};
    for (SSumJob& half : halves)
        while (!kernel->Submit(SumRange, &half, 0, &done, nullptr, kTaskNoWorker, kTaskAnyWorker, 1, "sum", 0))
            kernel->RunOne();
    kernel->WaitForCounter(&done, "sum");
    job->sum = halves[0].sum + halves[1].sum;
}

TEST_F(TaskKernelTest, TasksSubmitAndWaitForTasksOfTheirOwn)
{
    Start(3);
    std::vector<u32> values(4096);
    u64 expected = 0;
    for (u32 i = 0; i < values.size(); ++i)
    {
        values[i] = i * 7 + 1;
        expected += values[i];
    }
    SSumJob job = {values.data(), 0, values.size(), 0};
    std::atomic<u64> done{0};
    ASSERT_EQ(Submit(SumRange, &job, &done, 1), 1);
    m_main->WaitForCounter(&done, "<sync>");
    EXPECT_EQ(job.sum, expected);
}

// Submits four children through the worker's own context, one to each queue.
void SubmitFromWorker(CTaskKernel* kernel, STaskDesc* task)
{
    auto* counters = static_cast<std::atomic<int>*>(task->data);
    for (u32 queue = 0; queue < 4; ++queue)
        while (!kernel->Submit(CountRun, &counters[1], 0, nullptr, nullptr, kTaskNoWorker, kTaskAnyWorker, queue,
                               "child", 0))
            kernel->RunOne();
    counters[0].fetch_add(1);
}

// Producers on threads of their own submit through the scheduler while the
// workers' tasks submit more; every task must run exactly once.
TEST_F(TaskKernelTest, UnderStressEveryTaskRunsExactlyOnce)
{
    const u32 maxWorkers = std::min<u32>(4, std::max<u32>(2, CSysOs::GetProcessorCount()));
    for (u32 workers = 1; workers <= maxWorkers; workers *= 2)
    {
        Start(workers, workers % 2 == 0);
        m_kernel->SetSpread(workers != 2);
        constexpr int kProducers = 3;
        constexpr int kPerProducer = 1500;
        std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
        std::atomic<u64> done{0};
        std::atomic<int> spawned[2] = {{0}, {0}};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back(
                [&, p]
                {
                    for (int i = 0; i < kPerProducer; ++i)
                    {
                        std::atomic<int>* slot = &runs[p * kPerProducer + i];
                        const u32 queue = static_cast<u32>((i + p) % 4);
                        while (!m_kernel->Submit(CountRun, slot, 0, &done, nullptr, kTaskNoWorker, kTaskAnyWorker,
                                                 queue, "stress", 0))
                            std::this_thread::yield();
                        if (i % 50 == 0)
                            while (!m_kernel->Submit(SubmitFromWorker, spawned, 0, &done, nullptr, kTaskNoWorker,
                                                     kTaskAnyWorker, 3, "spawner", 0))
                                std::this_thread::yield();
                    }
                });
        for (std::thread& producer : producers)
            producer.join();
        m_main->WaitForCounter(&done, "<sync>");
        // Children are submitted without a counter: wait until they have all run.
        ASSERT_TRUE(Eventually([&] { return spawned[1].load() == 4 * spawned[0].load(); }));
        int wrong = 0;
        for (const std::atomic<int>& count : runs)
            wrong += count.load() != 1 ? 1 : 0;
        EXPECT_EQ(wrong, 0) << workers << " workers";
        EXPECT_EQ(spawned[0].load(), kProducers * (kPerProducer / 50));
        m_kernel->Shutdown();
        m_kernel.reset();
    }
}

TEST_F(TaskKernelTest, SleepingWorkersWakeForASubmission)
{
    Start(2, true);
    // Both workers asleep in the gate: only the submission's wake lets either of them run the task.
    WaitForSleepers(m_kernel->GetGate(), 2);
    SRunRecord record;
    std::atomic<u64> done{0};
    ASSERT_EQ(Submit(RecordRun, &record, &done, 3), 1);
    m_main->WaitForCounter(&done, "<sync>");
    EXPECT_EQ(record.runs.load(), 1);
}

// Worker 0 waits until worker 1 sleeps in the gate, hands it a task that only worker 1 may run, then waits for it.
struct SHandOver
{
    CTaskGate* gate;
    SRunRecord child;
};

void HandOverToSleepingWorker(CTaskKernel* kernel, STaskDesc* task)
{
    SHandOver* handOver = static_cast<SHandOver*>(task->data);
    // Worker 0 runs this task, so the one sleeper is worker 1.
    WaitForSleepers(handOver->gate, 1);
    std::atomic<u64> done{0};
    while (!kernel->Submit(RecordRun, &handOver->child, 0, &done, nullptr, 1, kBitOf(1), 1, "child", 0))
        kernel->RunOne();
    kernel->WaitForCounter(&done, "child");
}

TEST_F(TaskKernelTest, AWorkerHandingATaskToASleepingWorkerWakesIt)
{
    Start(2, true);
    SHandOver handOver;
    handOver.gate = m_kernel->GetGate();
    std::atomic<u64> done{0};
    ASSERT_EQ(Submit(HandOverToSleepingWorker, &handOver, &done, 1, 0, kBitOf(0)), 1);
    m_main->WaitForCounter(&done, "<sync>");
    EXPECT_EQ(handOver.child.runs.load(), 1);
    EXPECT_EQ(handOver.child.context.load(), 1);
}

TEST_F(TaskKernelTest, DrainingRunsWhatTheGlobalQueuesHold)
{
    Start(1);
    std::atomic<int> runs{0};
    for (u32 queue = 0; queue < 4; ++queue)
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(Submit(CountRun, &runs, nullptr, queue), 1);
    m_kernel->DrainGlobalQueues();
    for (u32 queue = 0; queue < 4; ++queue)
        EXPECT_EQ(m_kernel->GetGlobalQueue(queue)->GetCount(), 0);
    ASSERT_TRUE(Eventually([&] { return runs.load() == 200; }));
}

TEST_F(TaskKernelTest, ShutdownLeavesNoWorkerAndReleasesTheSharedSlot)
{
    Start(3);
    EXPECT_TRUE(Eventually([] { return CountKernelThreads() == 3; }));
    CSharedRegistry* registry = GetSharedRegistry();
    ASSERT_NE(registry, nullptr);
    auto* record = static_cast<SSharedTlsSlot*>(registry->FindPointer(ZYR_SYM("CTaskKernel"), 0));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->useCount, 1u);
    m_kernel->Shutdown();
    // The system removes a joined thread's entry a moment after the join returns.
    EXPECT_TRUE(Eventually([] { return CountKernelThreads() == 0; }));
    EXPECT_EQ(GetThreadTaskKernel(), nullptr);
    EXPECT_EQ(registry->FindPointer(ZYR_SYM("CTaskKernel"), 0), nullptr);
    EXPECT_EQ(m_kernel->GetWorkerCount(), 0u);
    EXPECT_EQ(m_kernel->GetContextCount(), 0u);
    // A shut-down kernel takes no tasks.
    std::atomic<int> runs{0};
    EXPECT_EQ(Submit(CountRun, &runs, nullptr, 0), 0);
    // And can be set up again.
    ASSERT_EQ(m_kernel->Init(64, 64, 64, 4, 1, false), kOk);
    EXPECT_TRUE(Eventually([] { return CountKernelThreads() == 1; }));
}

TEST_F(TaskKernelTest, ASlotAnotherModuleStillUsesOutlivesTheKernel)
{
    CSharedRegistry* registry = GetSharedRegistry();
    ASSERT_NE(registry, nullptr);
    // Another module's record, published first.
    SSharedTlsSlot other = {1, 0, 1};
    ASSERT_TRUE(CSysTls::AllocSlot(&other.slot));
    registry->SetPointer(ZYR_SYM("CTaskKernel"), 0, &other);
    Start(1);
    EXPECT_EQ(CSysTls::GetValue(other.slot), m_main);
    EXPECT_EQ(other.useCount, 2u);
    m_kernel->Shutdown();
    EXPECT_EQ(other.useCount, 1u);
    EXPECT_EQ(registry->FindPointer(ZYR_SYM("CTaskKernel"), 0), &other);
    EXPECT_EQ(CSysTls::GetValue(other.slot), nullptr);
    registry->SetPointer(ZYR_SYM("CTaskKernel"), 0, nullptr);
    CSysTls::FreeSlot(other.slot);

    // Once the other module is gone, the next kernel gets a slot of its own.
    Start(1);
    auto* record = static_cast<SSharedTlsSlot*>(registry->FindPointer(ZYR_SYM("CTaskKernel"), 0));
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record, &other);
    EXPECT_EQ(record->useCount, 1u);
}

TEST_F(TaskKernelTest, TaskCountersComeFromAFixedPool)
{
    m_kernel = std::make_unique<CTaskScheduler>();
    ASSERT_EQ(m_kernel->Init(16, 2, 16, 2, 1, false), kOk);
    SetTaskScheduler(m_kernel.get());
    STaskCounter* taken[4];
    for (STaskCounter*& counter : taken)
    {
        counter = TaskKernelNewTaskCounter();
        ASSERT_NE(counter, nullptr);
        EXPECT_EQ(counter->refCount.load(), 1);
        EXPECT_EQ(counter->state.load(), 0u);
        counter->state.store(3);
    }
    EXPECT_EQ(m_kernel->NewTaskCounter(), nullptr);
    EXPECT_EQ(m_kernel->GetLiveTaskCounters(), 4);
    TaskKernelFreeTaskCounter(nullptr, taken[1]);
    EXPECT_EQ(taken[1]->state.load(), kTaskCounterReturned);
    // Returned twice, a foreign counter and null change nothing.
    TaskKernelFreeTaskCounter(nullptr, taken[1]);
    STaskCounter foreign{};
    m_kernel->FreeTaskCounter(&foreign);
    m_kernel->FreeTaskCounter(nullptr);
    EXPECT_EQ(foreign.state.load(), 0u);
    EXPECT_EQ(m_kernel->GetLiveTaskCounters(), 3);
    STaskCounter* again = m_kernel->NewTaskCounter();
    EXPECT_EQ(again, taken[1]);
    EXPECT_EQ(again->state.load(), 0u);
    EXPECT_EQ(m_kernel->NewTaskCounter(), nullptr);
    SetTaskScheduler(nullptr);
    EXPECT_EQ(TaskKernelNewTaskCounter(), nullptr);
}

TEST_F(TaskKernelTest, SyncCountersAreHandedOutAtZero)
{
    m_kernel = std::make_unique<CTaskScheduler>();
    ASSERT_EQ(m_kernel->Init(16, 2, 16, 2, 1, false), kOk);
    std::atomic<u64>* a = m_kernel->AllocSyncCounter();
    std::atomic<u64>* b = m_kernel->AllocSyncCounter();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(m_kernel->AllocSyncCounter(), nullptr);
    a->store(77);
    m_kernel->FreeSyncCounter(a);
    m_kernel->FreeSyncCounter(a);
    m_kernel->FreeSyncCounter(nullptr);
    EXPECT_EQ(m_kernel->GetLiveSyncCounters(), 1);
    std::atomic<u64>* c = m_kernel->AllocSyncCounter();
    ASSERT_EQ(c, a);
    EXPECT_EQ(c->load(), 0u);
    EXPECT_EQ(m_kernel->AllocSyncCounter(), nullptr);
}

#if !defined(ZYR_TSAN)
void Throw(CTaskKernel*, STaskDesc*)
{
    throw 42;
}

TEST(TaskKernelDeathTest, AnExceptionEscapingATaskOnAWorkerEndsTheProcessWithCodeOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The crash report and the mail script go to a scratch folder of the test's, not into the repository or the
    // shared temporary folder.
    CDeathTestFolder project;
    ASSERT_TRUE(project.IsValid());
    EXPECT_EXIT(
        {
            CTaskScheduler kernel;
            ASSERT_EQ(kernel.Init(64, 64, 64, 4, 1, false), kOk);
            std::atomic<u64> done{0};
            kernel.Submit(Throw, nullptr, 0, &done, nullptr, kTaskNoWorker, kTaskAnyWorker, 3, "throw", 0);
            GetThreadTaskKernel()->WaitForCounter(&done, "<sync>");
        },
        ::testing::ExitedWithCode(1), "");
}
#endif
} // namespace
