/*
 * Exercises a bounded task queue and a fixed pool of slots, first on one thread with exact counts
 * and then with several threads at once. Both objects must be given a size through Init before
 * they hold anything, and the single-threaded tests then fill them to the limit, check that one
 * more request is refused, and drain or return what was taken. The threaded tests record what
 * happened in atomics, join the workers, and only then judge the result. The pool's sharing tests
 * run through one common helper that differs by batch size.
 */
#include "os/task_counter.h"
#include "os/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The tag is derived from the argument so that a popped task can be checked in two fields:
// argument 7 carries tag 21. A tag from one task paired with the argument of another would show up
// as a mismatch.
STaskDesc TaskWithArgument(u64 argument)
{
    STaskDesc task{};
    task.argument = argument;
    task.workerMask = kTaskAnyWorker;
    task.tagWord = static_cast<u32>(argument * 3);
    return task;
}

TEST(TaskQueue, AQueueOfNSlotsHoldsNMinusOneTasksInOrder)
{
    for (u32 capacity : {2u, 3u, 10000u})
    {
        CTaskQueue queue;
        ASSERT_TRUE(queue.Init(capacity));
        EXPECT_EQ(queue.GetCapacity(), capacity);
        // Several rounds, so that every slot is reused.
        for (int round = 0; round < 3; ++round)
        {
            // Written as i + 1 < capacity, so capacity 3 pushes arguments 0 and 1 and leaves the
            // queue full.
            for (u64 i = 0; i + 1 < capacity; ++i)
                ASSERT_EQ(queue.Push(TaskWithArgument(i)), 1) << capacity << " " << i;
            // The refused task carries an argument the loop above never used, so the pops below
            // would reveal it if the failed push had stored anything.
            EXPECT_EQ(queue.Push(TaskWithArgument(capacity)), 0) << capacity;
            EXPECT_EQ(queue.GetCount(), static_cast<i64>(capacity - 1));
            EXPECT_TRUE(queue.HasTask());
            for (u64 i = 0; i + 1 < capacity; ++i)
            {
                STaskDesc task{};
                ASSERT_EQ(queue.Pop(&task), 1);
                ASSERT_EQ(task.argument, i);
                ASSERT_EQ(task.tagWord, static_cast<u32>(i * 3));
            }
            STaskDesc task{};
            EXPECT_EQ(queue.Pop(&task), 0);
            EXPECT_EQ(queue.GetCount(), 0);
            EXPECT_FALSE(queue.HasTask());
        }
    }
}

TEST(TaskQueue, EveryFieldOfATaskTravels)
{
    static std::atomic<u64> wait{0};
    static std::atomic<u64> done{0};
    CTaskQueue queue;
    // Two slots hold one task, which is why the second push of the same task is refused.
    ASSERT_TRUE(queue.Init(2));
    STaskDesc in{};
    in.entry = [](CTaskKernel*, STaskDesc*) {};
    in.data = &in;
    in.argument = 128;
    in.workerMask = 0x5u;
    // Top bit and low byte are both set, so a trip through a narrower type would change the value.
    in.tagWord = 0x800000ffu;
    in.label = "label";
    in.waitCounter = &wait;
    in.doneCounter = &done;
    ASSERT_EQ(queue.Push(in), 1);
    EXPECT_EQ(queue.Push(in), 0);
    STaskDesc out{};
    ASSERT_EQ(queue.Pop(&out), 1);
    EXPECT_EQ(out.entry, in.entry);
    EXPECT_EQ(out.data, in.data);
    EXPECT_EQ(out.argument, 128u);
    EXPECT_EQ(out.workerMask, 0x5u);
    EXPECT_EQ(out.tagWord, 0x800000ffu);
    EXPECT_STREQ(out.label, "label");
    EXPECT_EQ(out.waitCounter, &wait);
    EXPECT_EQ(out.doneCounter, &done);
}

TEST(TaskQueue, AQueueWithoutSlotsRefusesEverything)
{
    CTaskQueue queue;
    STaskDesc task{};
    EXPECT_EQ(queue.Push(task), 0);
    EXPECT_EQ(queue.Pop(&task), 0);
    EXPECT_FALSE(queue.Init(0));
    EXPECT_FALSE(queue.Init(CTaskQueue::kMaxCapacity + 1));
    // One slot is a valid size, yet by the N minus one rule it has room for no task.
    ASSERT_TRUE(queue.Init(1));
    EXPECT_EQ(queue.Push(task), 0);
    // Init is called again on the same queue with no Free in between, and the new size must take
    // effect.
    ASSERT_TRUE(queue.Init(4));
    EXPECT_EQ(queue.Push(task), 1);
    // One task is still queued here; Free must drop it and bring the queue back to refusing both
    // calls.
    queue.Free();
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(queue.Push(task), 0);
    EXPECT_EQ(queue.Pop(&task), 0);
}

// Producers and consumers share a small queue, so slots are reused all the
// time: every task must come out exactly once.
TEST(TaskQueue, ManyProducersAndConsumersSeeEveryTaskExactlyOnce)
{
    constexpr int kProducers = 3;
    constexpr int kConsumers = 3;
    constexpr u64 kPerProducer = 20000;
    CTaskQueue queue;
    // 64 slots hold 63 tasks at a time against 60000 in total, so producers and consumers must
    // both cope with a refused call by yielding and trying again.
    ASSERT_TRUE(queue.Init(64));
    std::vector<std::atomic<u8>> seen(kProducers * kPerProducer);
    std::atomic<u64> taken{0};
    std::atomic<bool> orderBroken{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back(
            [&, p]
            {
                // Each producer owns its own range of arguments: producer 2 with i = 5 pushes
                // 40005, and dividing by 20000 gives the producer back.
                for (u64 i = 0; i < kPerProducer; ++i)
                    while (!queue.Push(TaskWithArgument(p * kPerProducer + i)))
                        std::this_thread::yield();
            });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back(
            [&]
            {
                // The all-ones value means nothing seen yet from that producer; real arguments
                // stop at 59999, so the two cannot collide.
                u64 last[kProducers];
                for (u64& value : last)
                    value = ~0ull;
                // The count is shared by the consumers, so one that finds the queue empty still
                // leaves once the others have taken the rest. A lost task would keep this loop
                // running for ever rather than fail an expectation.
                while (taken.load() < kProducers * kPerProducer)
                {
                    STaskDesc task{};
                    if (!queue.Pop(&task))
                    {
                        std::this_thread::yield();
                        continue;
                    }
                    taken.fetch_add(1);
                    seen[task.argument].fetch_add(1);
                    // One consumer sees each producer's tasks in the order they were pushed.
                    const u64 producer = task.argument / kPerProducer;
                    // Gaps are normal because other consumers take the tasks between; only a step
                    // back or a repeat counts, such as 20003 after 20007.
                    if (last[producer] != ~0ull && task.argument <= last[producer])
                        orderBroken.store(true);
                    last[producer] = task.argument;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    // Counts lost tasks (0) and repeated ones (2 or more) alike.
    u64 wrong = 0;
    for (const std::atomic<u8>& count : seen)
        wrong += count.load() != 1 ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
    EXPECT_FALSE(orderBroken.load());
    EXPECT_EQ(queue.GetCount(), 0);
}

TEST(TaskSlotPool, SlotsAreHandedOutOnceAndTakenBackOnce)
{
    CTaskSlotPool pool;
    EXPECT_FALSE(pool.Init(4, 16));
    EXPECT_FALSE(pool.Init(4, 36));
    // The two refused calls above must not stop a later valid Init on the same pool.
    ASSERT_TRUE(pool.Init(3, 32));
    void* a = pool.Take();
    void* b = pool.Take();
    void* c = pool.Take();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pool.Take(), nullptr);
    EXPECT_EQ(pool.GetLiveCount(), 3);
    EXPECT_TRUE(pool.Give(b));
    // Three ways to be refused follow: a slot already back, an address inside a slot but not at
    // its start, and memory outside the pool. None may change the live count, which stays at 3 - 1
    // = 2.
    EXPECT_FALSE(pool.Give(b));
    EXPECT_FALSE(pool.Give(static_cast<u8*>(a) + 8));
    int local = 0;
    EXPECT_FALSE(pool.Give(&local));
    EXPECT_EQ(pool.GetLiveCount(), 2);
    // b is the only free slot, so this holds whatever order the pool hands slots out in.
    EXPECT_EQ(pool.Take(), b);
    EXPECT_EQ(pool.Take(), nullptr);
}

TEST(TaskSlotPool, ABatchTakeHandsOutDistinctSlotsUpToWhatIsFree)
{
    CTaskSlotPool pool;
    ASSERT_TRUE(pool.Init(5, 32));
    void* out[4] = {};
    // A null output or a zero count must take nothing, otherwise the 3 + 2 slots below would not
    // all be there.
    EXPECT_EQ(pool.TakeBatch(nullptr, 3), 0u);
    EXPECT_EQ(pool.TakeBatch(out, 0), 0u);
    ASSERT_EQ(pool.TakeBatch(out, 3), 3u);
    void* rest[4] = {};
    ASSERT_EQ(pool.TakeBatch(rest, 4), 2u) << "only two slots were left";
    EXPECT_EQ(pool.TakeBatch(rest + 2, 2), 0u);
    EXPECT_EQ(pool.Take(), nullptr);
    EXPECT_EQ(pool.GetLiveCount(), 5);
    std::vector<void*> all = {out[0], out[1], out[2], rest[0], rest[1]};
    for (u32 i = 0; i < all.size(); ++i)
    {
        ASSERT_TRUE(pool.Contains(all[i]));
        for (u32 j = 0; j < i; ++j)
            ASSERT_NE(all[i], all[j]);
    }
    // Every slot of a batch counts as taken: it goes back once.
    EXPECT_TRUE(pool.Give(out[1]));
    EXPECT_FALSE(pool.Give(out[1]));
    EXPECT_EQ(pool.GetLiveCount(), 4);
    EXPECT_EQ(pool.TakeBatch(out, 4), 1u);
    // out has been overwritten by the last batch, so the old out[1] is looked up in the copy kept
    // in all.
    EXPECT_EQ(out[0], all[1]);
}

// Threads take slots (the odd ones batchSize at a time when it is above 1), mark them, unmark them and give them
// back; true when two threads ever held one slot at once. The pool is left with no slot taken.
bool SlotsWereShared(CTaskSlotPool& pool, int threadCount, int rounds, u32 batchSize)
{
    constexpr u32 kMaxBatch = 4;
    std::atomic<bool> shared{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < rounds; ++i)
                {
                    void* records[kMaxBatch] = {};
                    // With batchSize 3, threads 1 and 3 take batches while 0 and 2 take single
                    // slots. The size is capped at the length of records, and taken may be less
                    // than asked, even 0.
                    const u32 taken = batchSize > 1 && t % 2 != 0
                                          ? pool.TakeBatch(records, batchSize < kMaxBatch ? batchSize : kMaxBatch)
                                          : ((records[0] = pool.Take()) != nullptr ? 1u : 0u);
                    // The first int of a slot serves as its owner mark: 0 is unheld, and t + 1
                    // keeps thread 0 distinct from that. This needs the int to read 0 whenever a
                    // slot is handed out. Marking the whole batch before unmarking also catches
                    // one slot appearing twice in it.
                    for (u32 k = 0; k < taken; ++k)
                        if (static_cast<std::atomic<int>*>(records[k])->exchange(t + 1) != 0)
                            shared.store(true);
                    for (u32 k = 0; k < taken; ++k)
                    {
                        // The mark must be cleared before Give, since another thread may take the
                        // slot straight afterwards. If thread 2 had marked a slot held by thread
                        // 1, this would read 3 instead of 2.
                        if (static_cast<std::atomic<int>*>(records[k])->exchange(0) != t + 1)
                            shared.store(true);
                        pool.Give(records[k]);
                    }
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    return shared.load();
}

TEST(TaskSlotPool, ThreadsTakingAndGivingNeverShareASlot)
{
    CTaskSlotPool pool;
    ASSERT_TRUE(pool.Init(8, 32));
    EXPECT_FALSE(SlotsWereShared(pool, 4, 20000, 1));
    EXPECT_EQ(pool.GetLiveCount(), 0);
}

// A slot given back is there for the next take, even while another thread's give is still under way: with a slot
// for each thread and each thread holding at most one, a take never finds the pool empty.
TEST(TaskSlotPool, ASlotForEveryThreadIsAlwaysThereToTake)
{
    constexpr int kThreads = 8;
    CTaskSlotPool pool;
    ASSERT_TRUE(pool.Init(kThreads, 32));
    std::atomic<int> emptyTakes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 50000; ++i)
                {
                    void* record = pool.Take();
                    if (record == nullptr)
                        emptyTakes.fetch_add(1);
                    else
                        pool.Give(record);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(emptyTakes.load(), 0);
    EXPECT_EQ(pool.GetLiveCount(), 0);
}

TEST(TaskSlotPool, BatchTakersAndSingleTakersNeverShareASlot)
{
    CTaskSlotPool pool;
    ASSERT_TRUE(pool.Init(10, 32));
    // At most 2 * 3 + 2 * 1 = 8 of the 10 slots are held at once.
    EXPECT_FALSE(SlotsWereShared(pool, 4, 10000, 3));
    EXPECT_EQ(pool.GetLiveCount(), 0);
}
} // namespace
