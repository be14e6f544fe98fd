/*
 * Checks the scope types that give something back when they end: counted task handles, spin lock
 * scopes, recursive lock scopes and owned buffers. The tests mostly watch the resource itself,
 * such as a reference count, a lock word or the allocator's tallies, so a release that is missing
 * or done twice shows up as a wrong number. The task handle tests share a fixture that starts a
 * kernel for each test and shuts it down afterwards; its count of live task counters has to be
 * back at zero once the last handle lets go.
 */
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"
#include "os/scoped_handles.h"
#include "os/task_kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A small kernel whose task counters the handles refer to.
class TaskHandleTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(m_kernel.Init(16, 8, 16, 2, 1, false), kOk); }
    void TearDown() override { m_kernel.Shutdown(); }

    STaskHandle NewHandle()
    {
        STaskCounter* counter = m_kernel.NewTaskCounter();
        EXPECT_NE(counter, nullptr);
        // The handle takes over the one reference a new counter comes with and adds none, so two
        // further copies bring refCount to 3.
        return STaskHandle(&m_kernel, counter);
    }

    CTaskScheduler m_kernel;
};

TEST_F(TaskHandleTest, TheLastOfThreeCopiesReturnsTheCounterOnce)
{
    STaskHandle first = NewHandle();
    // Release clears the handle's own pointer, so the raw one is kept to look at the counter
    // afterwards, even once it has gone back to the kernel.
    STaskCounter* counter = first.counter;
    STaskHandle second(first);
    STaskHandle third = second;
    EXPECT_EQ(counter->refCount.load(), 3);
    first.Release();
    EXPECT_EQ(first.counter, nullptr);
    EXPECT_EQ(first.kernel, nullptr);
    // Releasing the same handle again must not count. If it did, the count would go 3, 2, 1 and
    // the next release would return the counter while the third handle still uses it.
    first.Release();
    second.Release();
    EXPECT_EQ(m_kernel.GetLiveTaskCounters(), 1);
    EXPECT_EQ(counter->state.load(), 0u);
    third.Release();
    EXPECT_EQ(m_kernel.GetLiveTaskCounters(), 0);
    EXPECT_EQ(counter->state.load(), kTaskCounterReturned);
}

TEST_F(TaskHandleTest, AnEmptyHandleReleasesWithoutTouchingAKernel)
{
    STaskHandle empty;
    // A kernel without a counter is what a handle looks like when no counter could be had; copying
    // and releasing it must not count anything.
    STaskHandle failed(&m_kernel, nullptr);
    STaskHandle copy(failed);
    empty.Release();
    failed.Release();
    EXPECT_EQ(copy.counter, nullptr);
    EXPECT_EQ(m_kernel.GetLiveTaskCounters(), 0);
}

TEST_F(TaskHandleTest, AssignmentMovesReferencesWithoutLosingOrDoublingThem)
{
    STaskHandle a = NewHandle();
    STaskHandle b = NewHandle();
    STaskCounter* counterA = a.counter;
    STaskHandle& alias = a;
    // This is a self-assignment through a reference. Dropping the old reference before taking the
    // new one would bring the only count to zero and return a counter still in use.
    a = alias;
    EXPECT_EQ(counterA->refCount.load(), 1);
    // The counter b held loses its last reference and goes back, so live counters fall from 2 to 1
    // while the count of a's counter rises to 2.
    b = a;
    EXPECT_EQ(m_kernel.GetLiveTaskCounters(), 1);
    EXPECT_EQ(counterA->refCount.load(), 2);
    // The cast selects the move: the reference changes hands, so b ends up empty and the count
    // stays at 2.
    STaskHandle c = static_cast<STaskHandle&&>(b);
    EXPECT_EQ(b.counter, nullptr);
    EXPECT_EQ(counterA->refCount.load(), 2);
    a.Release();
    c.Release();
    EXPECT_EQ(m_kernel.GetLiveTaskCounters(), 0);
}

TEST_F(TaskHandleTest, CopiesReleasedOnManyThreadsReturnTheCounterOnce)
{
    STaskHandle shared = NewHandle();
    STaskCounter* counter = shared.counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [copy = STaskHandle(shared)]() mutable
            {
                // Each round raises the count by two and lowers it again, against the other
                // threads. The thread's own copy keeps the counter alive until the loop is over.
                for (int i = 0; i < 2000; ++i)
                {
                    STaskHandle local(copy);
                    STaskHandle another = local;
                }
                copy.Release();
            });
    // The threads may still be running here, so any of the five holders can turn out to be the
    // last one.
    shared.Release();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(m_kernel.GetLiveTaskCounters(), 0);
    EXPECT_EQ(counter->state.load(), kTaskCounterReturned);
}

TEST(SpinLockScopeTest, ALockScopeHoldsTheWordAndReleasesItAlsoWhenUnwinding)
{
    std::atomic<u32> word{0};
    CSpinLock lock(&word);
    {
        CSpinLockScope scope(lock);
        EXPECT_EQ(word.load(), 1u);
        EXPECT_TRUE(scope.IsActive());
    }
    EXPECT_EQ(word.load(), 0u);
    try
    {
        CSpinLockScope scope(&word);
        // Unwinding destroys the scope before the handler runs, which frees the word.
        throw std::runtime_error("leave");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_EQ(word.load(), 0u);
}

TEST(SpinLockScopeTest, AnEndedOrNullScopeLeavesTheWordAlone)
{
    std::atomic<u32> word{0};
    {
        CSpinLockScope scope(&word);
        // Ending early must make the scope forget the word. Otherwise its destructor would free
        // the word that the next holder has taken by then.
        scope.End();
        EXPECT_FALSE(scope.IsActive());
        // Another holder takes the word before the scope's end.
        SpinLockWord(word);
    }
    EXPECT_EQ(word.load(), 1u);
    {
        CSpinLockScope none(static_cast<std::atomic<u32>*>(nullptr));
        EXPECT_FALSE(none.IsActive());
    }
    EXPECT_EQ(word.load(), 1u);
}

TEST(SpinLockScopeTest, AnUnlockScopeTakesTheWordBackOnlyOnceTheOtherHolderLetsGo)
{
    std::atomic<u32> word{0};
    SpinLockWord(word);
    std::atomic<bool> otherHolds{false};
    std::atomic<bool> otherDone{false};
    std::thread other;
    {
        // This mode turns the scope round: it frees a word the caller already holds and takes it
        // back at the end. The word therefore has to be locked beforehand.
        CSpinLockScope unlock(&word, CSpinLockScope::kUnlock);
        EXPECT_EQ(word.load(), 0u);
        other = std::thread(
            [&]
            {
                SpinLockWord(word);
                otherHolds.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                otherDone.store(true);
                SpinUnlockWord(word);
            });
        // Without this wait the scope could take the word back before the other thread ever got
        // it, and otherDone would still be false below.
        while (!otherHolds.load())
            std::this_thread::yield();
    }
    // The other thread sets this flag just before it frees the word, so seeing it set proves that
    // the scope's end waited.
    EXPECT_TRUE(otherDone.load());
    EXPECT_EQ(word.load(), 1u);
    other.join();
    SpinUnlockWord(word);
}

TEST(RecursiveSpinLockTest, TheOwnerTakesItAgainAndFreesItAtTheLastEnd)
{
    CRecursiveSpinLock lock;
    const i64 me = static_cast<i64>(CSysThread::GetCurrentId());
    {
        CRecursiveSpinLockScope outer(&lock);
        {
            CRecursiveSpinLockScope inner(&lock);
            EXPECT_EQ(lock.GetOwner(), me);
            EXPECT_EQ(lock.GetDepth(), 2);
            // A thread that does not own the lock changes nothing by ending a scope.
            std::thread([&] { lock.Release(); }).join();
            EXPECT_EQ(lock.GetDepth(), 2);
        }
        // The inner end only lowers the depth from 2 to 1; ownership goes at depth 0.
        EXPECT_EQ(lock.GetOwner(), me);
        EXPECT_EQ(lock.GetDepth(), 1);
    }
    EXPECT_EQ(lock.GetOwner(), CRecursiveSpinLock::kNoOwner);
}

TEST(RecursiveSpinLockTest, ThreadsTakeTurns)
{
    CRecursiveSpinLock lock;
    u64 total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    CRecursiveSpinLockScope outer(&lock);
                    CRecursiveSpinLockScope inner(&lock);
                    // A plain integer with nothing but the lock to protect it: 3 threads times
                    // 2000 rounds must give exactly 6000.
                    ++total;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(total, 6000u);
    EXPECT_EQ(lock.GetOwner(), CRecursiveSpinLock::kNoOwner);
}

TEST(OwnedBufferTest, AnOwnedBufferIsFreedThroughTheCurrentAllocator)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    {
        SOwnedBuffer owned(allocator.Allocate(64), 7, kBufferOwned);
        // The move empties the source, so both destructors together free the block once.
        SOwnedBuffer moved(static_cast<SOwnedBuffer&&>(owned));
        EXPECT_EQ(owned.data, nullptr);
        EXPECT_EQ(moved.value, 7u);
    }
    EXPECT_EQ(allocator.frees, 1u);
    EXPECT_EQ(allocator.live, 0);

    int outside = 0;
    // Without kBufferOwned the memory is only borrowed. It lies on the stack here, so Release
    // clears the fields and must not pass it to the allocator.
    SOwnedBuffer borrowed(&outside, 9, 0);
    borrowed.Release();
    EXPECT_EQ(borrowed.data, nullptr);
    EXPECT_EQ(borrowed.value, 0u);
    EXPECT_EQ(borrowed.flags, 0u);
    EXPECT_EQ(allocator.frees, 1u);
}
} // namespace
