/*
 * Exercises spin locks, read-write locks, events, condition variables and thread-local slots,
 * mostly by setting several threads against one object. Plain counters that only correct locking
 * keeps exact show lost updates, and polling waits with a zero timeout show whether an event is
 * signalled. Some tests spin until other threads have reached a given point, so a broken primitive
 * can appear as a hang instead of a failed check.
 */
#include "os/sync.h"

#include "memory/testing/test_allocator.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Runs body on count threads and joins them.
template <class Body> void RunThreads(int count, Body body)
{
    // Each thread gets its own copy of body and an index from 0 to count - 1. Because all threads
    // are joined before returning, a body may capture the caller's locals by reference.
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(body, i);
    for (std::thread& thread : threads)
        thread.join();
}

TEST(SpinLockTest, TheAllocatorFormKeepsItsWordAloneOnACacheLine)
{
    CTestAllocator allocator;
    {
        // Given an allocator, the lock obtains its own word through an aligned allocation and
        // hands it back in its destructor.
        CSpinLock lock(&allocator);
        ASSERT_NE(lock.GetWord(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(lock.GetWord()) % 64, 0u);
        EXPECT_EQ(lock.GetWord()->load(), 0u);
        EXPECT_EQ(allocator.alignedAllocations, 1u);
        lock.Lock();
        EXPECT_EQ(lock.GetWord()->load(), 1u);
        lock.Unlock();
        EXPECT_EQ(lock.GetWord()->load(), 0u);
    }
    EXPECT_EQ(allocator.alignedFrees, 1u);
    EXPECT_EQ(allocator.live, 0);
}

TEST(SpinLockTest, AFailedAllocationLeavesANullWordAndFreesNothing)
{
    CTestAllocator allocator;
    // This makes the very first allocation fail, so the destructor meets a null word and must not
    // try to free it.
    allocator.failAfter = 0;
    {
        CSpinLock lock(&allocator);
        EXPECT_EQ(lock.GetWord(), nullptr);
    }
    EXPECT_EQ(allocator.alignedFrees, 0u);
}

TEST(SpinLockTest, ACallersWordIsClearedAndNeverFreed)
{
    // Starting at 1 shows that the constructor resets the word. A word that somebody currently
    // holds must therefore not be wrapped in a new lock, as that would free it under its holder.
    std::atomic<u32> word{1};
    {
        CSpinLock lock(&word);
        EXPECT_EQ(word.load(), 0u);
        lock.Lock();
        EXPECT_EQ(word.load(), 1u);
        lock.Unlock();
    }
    EXPECT_EQ(word.load(), 0u);
}

TEST(SpinLockTest, OnlyOneThreadHoldsTheLockAtATime)
{
    CTestAllocator allocator;
    CSpinLock lock(&allocator);
    u64 counter = 0;
    RunThreads(4,
               [&](int)
               {
                   for (int i = 0; i < 20000; ++i)
                   {
                       lock.Lock();
                       // The increment is not atomic, so two threads inside at once could lose one
                       // and miss the total of 4 times 20000.
                       ++counter;
                       lock.Unlock();
                   }
               });
    EXPECT_EQ(counter, 80000u);
}

TEST(ReadWriteLockTest, ReadersShareTheLock)
{
    CReadWriteLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    RunThreads(3,
               [&](int)
               {
                   // If readers shut each other out, the first one in would wait below forever,
                   // because it does not leave before three are inside.
                   lock.LockShared();
                   const int now = ++inside;
                   int seen = mostInside.load();
                   // Raises the maximum to this thread's number. A failed exchange reloads seen,
                   // so the loop stops as soon as another thread has stored an equal or larger
                   // one.
                   while (now > seen && !mostInside.compare_exchange_weak(seen, now))
                   {
                   }
                   // Every reader stays until all three were inside together.
                   while (mostInside.load() < 3)
                       CSysThread::YieldSlice();
                   --inside;
                   lock.UnlockShared();
               });
    EXPECT_EQ(mostInside, 3);
}

TEST(ReadWriteLockTest, AWriterWaitsForReadersAndExcludesEveryone)
{
    CReadWriteLock lock;
    std::atomic<bool> writerIn{false};
    lock.LockShared();
    std::thread writer(
        [&]
        {
            CSRWExclusiveLock hold(&lock);
            writerIn = true;
        });
    // The pause gives the writer time to reach the lock. A writer that starts late leaves the flag
    // false as well, so a slow machine cannot fail the check.
    CThread::Sleep(20);
    EXPECT_FALSE(writerIn);
    lock.UnlockShared();
    writer.join();
    EXPECT_TRUE(writerIn);

    u64 counter = 0;
    RunThreads(4,
               [&](int index)
               {
                   for (int i = 0; i < 5000; ++i)
                   {
                       // Thread 0 only reads, while the other three write.
                       if (index == 0)
                       {
                           lock.LockShared();
                           const u64 seen = counter;
                           // Writers add two within one exclusive hold, so an odd value would mean
                           // the reader got in between the increments.
                           EXPECT_EQ(seen % 2, 0u);
                           lock.UnlockShared();
                           continue;
                       }
                       CSRWExclusiveLock hold(&lock);
                       ++counter;
                       ++counter;
                   }
               });
    // Three writers, 5000 rounds each and two increments a round make 30000.
    EXPECT_EQ(counter, 30000u);
}

TEST(SysEventTest, AutoResetEventsLetOneWaitThrough)
{
    SysEventHandle event = nullptr;
    // The second argument is the initial state and the third asks for manual reset, the reverse of
    // their order in the Win32 CreateEvent.
    ASSERT_NE(CSysEvent::Create(&event, false, false), nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(CSysEvent::Wait(&event, 0), kWaitTimeout);
    CSysEvent::Set(&event);
    EXPECT_EQ(CSysEvent::Wait(&event, 0), kWaitSignalled);
    // The successful wait above used up the signal, so this one runs into its timeout.
    EXPECT_EQ(CSysEvent::Wait(&event, 5), kWaitTimeout);
    CSysEvent::Close(&event);
    EXPECT_EQ(event, nullptr);
}

TEST(SysEventTest, ManualResetEventsStaySignalledAndTheInitialStateCounts)
{
    SysEventHandle event = nullptr;
    CSysEvent::Create(&event, true, true);
    EXPECT_EQ(CSysEvent::Wait(&event, 0), kWaitSignalled);
    // Returns at once because a manual-reset event keeps its signal after the first wait.
    EXPECT_EQ(CSysEvent::Wait(&event), kWaitSignalled);
    CSysEvent::Close(&event);

    // Signalled from the start but with automatic reset: the first wait passes and consumes the
    // signal, the second times out.
    CSysEvent::Create(&event, true, false);
    EXPECT_EQ(CSysEvent::Wait(&event, 0), kWaitSignalled);
    EXPECT_EQ(CSysEvent::Wait(&event, 0), kWaitTimeout);
    CSysEvent::Close(&event);
}

TEST(SysEventTest, EmptySlotsAreHarmless)
{
    SysEventHandle event = nullptr;
    CSysEvent::Close(&event);
    CSysEvent::Set(&event);
    // With no event in the slot, closing and setting do nothing, while waiting reports a failure
    // that callers can tell from a timeout.
    EXPECT_EQ(CSysEvent::Wait(&event, 0), kWaitFailed);
    EXPECT_EQ(event, nullptr);
}

TEST(SysEventTest, EachSetOfAnAutoResetEventReleasesOneWaiter)
{
    SysEventHandle event = nullptr;
    CSysEvent::Create(&event, false, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back(
            [&]
            {
                EXPECT_EQ(CSysEvent::Wait(&event), kWaitSignalled);
                ++released;
            });
    for (int i = 1; i <= 4; ++i)
    {
        // The next set has to wait until the previous one has released a thread. Setting an
        // auto-reset event that is still signalled adds nothing, so sets in quick succession could
        // merge and leave a waiter blocked.
        CSysEvent::Set(&event);
        while (released < i)
            CSysThread::YieldSlice();
    }
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(released, 4);
    EXPECT_EQ(CSysEvent::Wait(&event, 0), kWaitTimeout);
    CSysEvent::Close(&event);
}

TEST(SysEventTest, AManualResetEventReleasesEveryWaiter)
{
    SysEventHandle event = nullptr;
    CSysEvent::Create(&event, false, true);
    std::atomic<int> released{0};
    RunThreads(4,
               [&](int index)
               {
                   if (index == 0)
                   {
                       // The pause makes it likely that the others are already waiting. One that
                       // comes late passes too, since the event stays signalled.
                       CThread::Sleep(5);
                       CSysEvent::Set(&event);
                       return;
                   }
                   EXPECT_EQ(CSysEvent::Wait(&event, kWaitInfinite), kWaitSignalled);
                   ++released;
               });
    EXPECT_EQ(released, 3);
    CSysEvent::Close(&event);
}

TEST(SysConditionTest, AWaitWithoutAWakeTimesOutHoldingTheSectionAgain)
{
    CCriticalSection section;
    CSysCondition condition;
    CCriticalSectionLock hold(section);
    // Wait gives up the section while it sleeps and takes it again before returning, also after a
    // timeout. The other thread's failed TryEnter below confirms this.
    EXPECT_FALSE(condition.Wait(&section, 5));
    std::atomic<bool> entered{false};
    std::thread other([&] { entered = section.TryEnter(); });
    other.join();
    EXPECT_FALSE(entered);
}

TEST(SysConditionTest, WakeAllReleasesEveryWaiterAndNoWakeIsLost)
{
    CCriticalSection section;
    CSysCondition condition;
    int ready = 0;
    bool go = false;
    int woken = 0;
    RunThreads(5,
               [&](int index)
               {
                   if (index == 0)
                   {
                       for (;;)
                       {
                           // The section is taken anew on each pass so that waiters can get in
                           // between. A waiter raises ready and goes on to Wait without leaving
                           // the section, so reading 4 here means that all four have given it up
                           // inside Wait.
                           CCriticalSectionLock hold(section);
                           if (ready == 4)
                               break;
                       }
                       CCriticalSectionLock hold(section);
                       // The flag changes under the same section the waiters test it in, so none
                       // can see it false and then miss the wake.
                       go = true;
                       condition.WakeAll();
                       return;
                   }
                   CCriticalSectionLock hold(section);
                   ++ready;
                   // A wake alone proves nothing; the waiter goes back to sleep unless go is set.
                   while (!go)
                       condition.Wait(&section, kWaitInfinite);
                   ++woken;
               });
    EXPECT_EQ(woken, 4);
}

TEST(SysConditionTest, AProducerAndAConsumerHandOverEveryItem)
{
    CCriticalSection section;
    CSysCondition condition;
    int queued = 0;
    int consumed = 0;
    std::thread consumer(
        [&]
        {
            CCriticalSectionLock hold(section);
            while (consumed < 1000)
            {
                // Checking the queue first matters twice: a wake sent while nobody waits is not
                // remembered, and the consumer may wake to find the queue empty.
                while (queued == 0)
                    condition.Wait(&section, kWaitInfinite);
                --queued;
                ++consumed;
            }
        });
    for (int i = 0; i < 1000; ++i)
    {
        CCriticalSectionLock hold(section);
        ++queued;
        // The producer still holds the section here, so the woken consumer gets on only once this
        // round's scope has ended.
        condition.WakeAll();
    }
    consumer.join();
    EXPECT_EQ(consumed, 1000);
    EXPECT_EQ(queued, 0);
}

TEST(SysTlsTest, EachThreadSeesItsOwnValue)
{
    u32 slot = 0;
    ASSERT_TRUE(CSysTls::AllocSlot(&slot));
    int mine = 1;
    int theirs = 2;
    EXPECT_EQ(CSysTls::GetValue(slot), nullptr);
    ASSERT_TRUE(CSysTls::SetValue(slot, &mine));
    std::thread other(
        [&]
        {
            // The main thread has stored its pointer by now, yet the slot still reads null here
            // until this thread sets its own.
            EXPECT_EQ(CSysTls::GetValue(slot), nullptr);
            EXPECT_TRUE(CSysTls::SetValue(slot, &theirs));
            EXPECT_EQ(CSysTls::GetValue(slot), &theirs);
        });
    other.join();
    EXPECT_EQ(CSysTls::GetValue(slot), &mine);
    // The slot is given back only after the other thread has been joined, so nobody uses it any
    // more.
    CSysTls::FreeSlot(slot);
}
} // namespace
