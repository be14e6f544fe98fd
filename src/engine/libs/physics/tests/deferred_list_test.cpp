#include "physics/deferred_list.h"
#include "thread_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
SPhConstraintNotification Item(u32 kind, u64 symbol)
{
    SPhConstraintNotification item;
    item.kind = kind;
    item.symbol = symbol;
    return item;
}

// Fences of ring still holding a reference.
u32 LiveFences(const CRingBuffer& ring)
{
    u32 live = 0;
    for (SRingBufferFence* f = ring.GetFirstFence(); f != nullptr; f = f->next)
        live += f->refCount.load() > 0 ? 1u : 0u;
    return live;
}
} // namespace

TEST(DeferredList, PushOnAnIdleListAppendsAtOnceAndLeavesTheQueueEmpty)
{
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CPhDeferredList list;
    ASSERT_EQ(list.GetQueueCapacity(), 15u);
    list.Push(Item(4, 11));
    ASSERT_EQ(list.items.Count(), 1u);
    EXPECT_EQ(list.items[0].kind, 4u);
    EXPECT_EQ(list.items[0].symbol, 11u);
    // Nothing was queued: a drain under the lock adds nothing, and no ring block was taken.
    ASSERT_TRUE(list.TryLock());
    list.Drain();
    list.Unlock();
    EXPECT_EQ(list.items.Count(), 1u);
    EXPECT_EQ(ring.ring.GetFirstFence(), nullptr);
}

TEST(DeferredList, APushAgainstAHeldLockHandsOverAndTheNextHolderAppendsInOrder)
{
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CPhDeferredList list;
    ASSERT_TRUE(list.TryLock());
    // Another thread pushes while the lock is held: it must return without waiting for the lock.
    std::thread pusher([&] {
        CThreadRing own;
        list.Push(Item(3, 1));
        list.Push(Item(3, 2));
        // The copies live in this thread's ring until the holder drops their fences.
        EXPECT_EQ(LiveFences(own.ring), 2u);
        list.Drain();
        EXPECT_EQ(LiveFences(own.ring), 0u);
    });
    pusher.join();
    EXPECT_EQ(list.items.Count(), 2u);
    EXPECT_EQ(list.items[0].symbol, 1u);
    EXPECT_EQ(list.items[1].symbol, 2u);
    list.Unlock();
}

TEST(DeferredList, CopiesQueuedAfterTheDrainWaitForTheNextPushThatTakesTheLock)
{
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CPhDeferredList list;
    ASSERT_TRUE(list.TryLock());
    list.Push(Item(3, 1));
    EXPECT_TRUE(list.items.IsEmpty());
    list.Unlock();
    list.Push(Item(3, 2));
    // The taker runs its own item first, then the queued copy.
    ASSERT_EQ(list.items.Count(), 2u);
    EXPECT_EQ(list.items[0].symbol, 2u);
    EXPECT_EQ(list.items[1].symbol, 1u);
    EXPECT_EQ(LiveFences(ring.ring), 0u);
}

TEST(DeferredList, WithAFullQueueAPusherWaitsForTheLockAndAppendsItsOwnItem)
{
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CPhDeferredList list;
    ASSERT_TRUE(list.TryLock());
    for (u64 i = 0; i < 15; ++i)
        list.Push(Item(3, 100 + i));
    std::atomic<bool> returned{false};
    std::thread late([&] {
        CThreadRing own;
        list.Push(Item(4, 7));
        returned = true;
    });
    // The queue has no room: the late pusher cannot hand over and must still be waiting once the lock is free.
    for (int i = 0; i < 1000 && !returned.load(); ++i)
        std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(list.items.IsEmpty());
    list.Unlock();
    late.join();
    ASSERT_EQ(list.items.Count(), 16u);
    EXPECT_EQ(list.items[0].symbol, 7u);
    for (u64 i = 0; i < 15; ++i)
        EXPECT_EQ(list.items[1 + i].symbol, 100 + i);
    EXPECT_EQ(LiveFences(ring.ring), 0u);
}

TEST(DeferredList, WithoutARingAPusherFallsBackToTheLock)
{
    CPhDeferredList list;
    ASSERT_TRUE(list.TryLock());
    std::thread pusher([&] { list.Push(Item(4, 5)); });
    for (int i = 0; i < 100; ++i)
        std::this_thread::yield();
    EXPECT_TRUE(list.items.IsEmpty());
    list.Unlock();
    pusher.join();
    ASSERT_EQ(list.items.Count(), 1u);
}

TEST(DeferredList, ReleaseDropsTheFencesOfQueuedCopiesWithoutProcessingThem)
{
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CPhDeferredList list;
    list.Push(Item(4, 1));
    ASSERT_TRUE(list.TryLock());
    for (u64 i = 0; i < 5; ++i)
        list.Push(Item(3, i));
    EXPECT_EQ(LiveFences(ring.ring), 5u);
    list.Release();
    EXPECT_EQ(LiveFences(ring.ring), 0u);
    EXPECT_EQ(list.items.Count(), 0u);
    EXPECT_EQ(list.GetQueueCapacity(), 0u);
    // The ring takes its blocks back: a request as large as most of the ring succeeds again.
    EXPECT_NE(ring.ring.Allocate(ring.ring.GetSize() / 2, 16), nullptr);
}

TEST(DeferredList, SixteenThreadsLoseNoItem)
{
    constexpr u32 kThreads = 16;
    constexpr u32 kPerThread = 10000;
    CPhDeferredList list;
    std::vector<std::unique_ptr<CThreadRing>> rings(kThreads);
    std::vector<u32> live(kThreads, ~0u);
    std::atomic<u32> ready{0};
    std::atomic<u32> finished{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            rings[t] = std::make_unique<CThreadRing>();
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (u32 i = 0; i < kPerThread; ++i)
                list.Push(Item(t, u64(t) * kPerThread + i));
            finished.fetch_add(1);
            // The ring may only go once every thread is done and the last copies were drained.
            while (finished.load() <= kThreads)
                std::this_thread::yield();
            live[t] = LiveFences(rings[t]->ring);
            rings[t].reset();
        });
    while (finished.load() < kThreads)
        std::this_thread::yield();
    ASSERT_TRUE(list.TryLock());
    list.Drain();
    list.Unlock();
    finished.fetch_add(1);
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(list.items.Count(), u64(kThreads) * kPerThread);
    std::vector<u8> seen(size_t(kThreads) * kPerThread, 0);
    for (const SPhConstraintNotification& item : list.items)
        seen[item.symbol] += 1;
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], 1) << "item " << i;
    for (u32 t = 0; t < kThreads; ++t)
        EXPECT_EQ(live[t], 0u) << "thread " << t;
}
