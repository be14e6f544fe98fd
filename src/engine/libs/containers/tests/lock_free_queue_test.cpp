/*
 * Checks the pointer queue alone and under contention: refusals before Reset and at capacity,
 * order over several laps, cell storage taken through an allocator, and delivery between threads.
 * Reset gives a queue its slots and has to succeed before Push or Pop can. The threaded case gives
 * every value a distinct number, so a tally read after the joins shows any loss or repetition.
 */
#include "containers/lock_free_queue.h"

#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace NZyrEngine;

TEST(LockFreeQueueTest, HoldsOneLessThanItsSlotsInOrder)
{
    CLockFreeQueue queue;
    void* value = nullptr;
    EXPECT_FALSE(queue.Push(&value));
    EXPECT_FALSE(queue.Pop(&value));
    ASSERT_TRUE(queue.Reset(16, nullptr));
    EXPECT_EQ(queue.GetCapacity(), 15u);
    // Only the addresses matter, so the array stays uninitialised. The laps use indices 0 to 16,
    // which leaves items[39] to stand for the refused sixteenth push.
    int items[40];
    // Several laps round the ring keep first-in-first-out order and the capacity.
    for (int lap = 0; lap < 3; ++lap)
    {
        for (int i = 0; i < 15; ++i)
            ASSERT_TRUE(queue.Push(&items[i + lap]));
        EXPECT_FALSE(queue.Push(&items[39]));
        for (int i = 0; i < 15; ++i)
        {
            ASSERT_TRUE(queue.Pop(&value));
            EXPECT_EQ(value, &items[i + lap]);
        }
        EXPECT_FALSE(queue.Pop(&value));
    }
    EXPECT_FALSE(queue.Reset(1, nullptr));
}

TEST(LockFreeQueueTest, CellsComeFromAndGoBackToTheAllocator)
{
    CTestAllocator allocator;
    {
        CLockFreeQueue queue;
        ASSERT_TRUE(queue.Reset(4, &allocator));
        EXPECT_EQ(allocator.alignedAllocations, 1u);
        ASSERT_TRUE(queue.Reset(8, &allocator));
        EXPECT_EQ(allocator.alignedFrees, 1u);
        allocator.failAllocate = true;
        allocator.failAfter = 0;
        EXPECT_FALSE(queue.Reset(8, &allocator));
        EXPECT_FALSE(queue.Push(nullptr));
    }
    // One allocation without a matching free is allowed for, since one request above was made to
    // fail. The inner scope ends first so that the queue's destructor has run.
    EXPECT_EQ(allocator.alignedAllocations, allocator.alignedFrees + 1);
}

TEST(LockFreeQueueTest, ManyProducersAndConsumersLoseAndRepeatNothing)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    CLockFreeQueue queue;
    ASSERT_TRUE(queue.Reset(16, nullptr));
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back(
            [&, p]()
            {
                for (int i = 0; i < kPerProducer; ++i)
                {
                    // Adding 1 keeps the pointer non-null; for p = 3 and i = 19999 the value is
                    // 80000, which is tallied in seen[79999].
                    void* value = reinterpret_cast<void*>(static_cast<uintptr_t>(p * kPerProducer + i + 1));
                    while (!queue.Push(value))
                        std::this_thread::yield();
                }
            });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back(
            [&]()
            {
                while (taken.load() < kProducers * kPerProducer)
                {
                    void* value = nullptr;
                    if (queue.Pop(&value))
                    {
                        seen[reinterpret_cast<uintptr_t>(value) - 1].fetch_add(1);
                        taken.fetch_add(1);
                    }
                    else
                        std::this_thread::yield();
                }
            });
    for (std::thread& t : threads)
        t.join();
    for (const std::atomic<int>& s : seen)
        ASSERT_EQ(s.load(), 1);
}
