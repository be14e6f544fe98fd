/*
 * Checks the guard that takes a spin word when built, setting it from 0 to 1, and frees it at the
 * end of the scope, on an early release or when an exception passes through. Releasing also clears
 * the guard's pointer to the word, so an ended guard cannot free a word that someone else has
 * taken since. The last test lets four threads contend for one word around data that is not
 * atomic.
 */
#include "base/spin_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Both numbers are plain integers kept equal under the lock, so finding them different means
// seeing another thread's half-finished update.
struct SGuardedPair
{
    std::atomic<u32> lock{0};
    u64 first = 0;
    u64 second = 0;
};

TEST(SpinWordGuardTest, HoldsTheWordUntilTheEndOfTheScope)
{
    std::atomic<u32> word{0};
    {
        CSpinWordGuard guard(&word);
        EXPECT_EQ(word.load(), 1u);
        EXPECT_EQ(guard.GetWord(), &word);
    }
    EXPECT_EQ(word.load(), 0u);
}

TEST(SpinWordGuardTest, ReleasingTwiceLeavesTheWordFreeAndTheGuardEmpty)
{
    std::atomic<u32> word{0};
    CSpinWordGuard guard(word);
    guard.Release();
    EXPECT_EQ(word.load(), 0u);
    EXPECT_EQ(guard.GetWord(), nullptr);
    guard.Release();
    EXPECT_EQ(word.load(), 0u);
    EXPECT_EQ(guard.GetWord(), nullptr);
}

TEST(SpinWordGuardTest, AGuardReleasedEarlyDoesNotFreeTheNextHoldersWord)
{
    std::atomic<u32> word{0};
    {
        CSpinWordGuard guard(word);
        guard.Release();
        // Someone else takes the word while the first guard is still in scope.
        SpinLockWord(word);
    }
    EXPECT_EQ(word.load(), 1u);
    SpinUnlockWord(word);
}

TEST(SpinWordGuardTest, AGuardOfAnAbsentOwnerHoldsAndReleasesNothing)
{
    SGuardedPair* owner = nullptr;
    {
        // The null check has to come before the member's address is taken; the guard accepts the
        // null pointer and holds nothing.
        CSpinWordGuard guard(owner != nullptr ? &owner->lock : nullptr);
        EXPECT_EQ(guard.GetWord(), nullptr);
        guard.Release();
    }
}

TEST(SpinWordGuardTest, AnExceptionLeavingTheSectionFreesTheWord)
{
    std::atomic<u32> word{0};
    bool caught = false;
    try
    {
        CSpinWordGuard guard(&word);
        throw std::runtime_error("leave the section");
    }
    catch (const std::runtime_error&)
    {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(word.load(), 0u);
    // Had the throw left the word at 1, this line would spin forever.
    CSpinWordGuard again(&word);
    EXPECT_EQ(word.load(), 1u);
}

TEST(SpinWordGuardTest, ContendingThreadsNeverShareTheSection)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    SGuardedPair pair;
    std::atomic<u32> torn{0};
    std::atomic<u32> inside{0};
    std::atomic<u32> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]()
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    CSpinWordGuard guard(&pair.lock);
                    // fetch_add returns the count before this thread entered, so anything but 0
                    // means another thread is inside too.
                    if (inside.fetch_add(1, std::memory_order_relaxed) != 0)
                        overlaps.fetch_add(1, std::memory_order_relaxed);
                    if (pair.first != pair.second)
                        torn.fetch_add(1, std::memory_order_relaxed);
                    // Between these two steps first is one ahead of second, which is the gap an
                    // overlapping thread could notice.
                    ++pair.first;
                    ++pair.second;
                    inside.fetch_sub(1, std::memory_order_relaxed);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(pair.first, static_cast<u64>(kThreads) * kRounds);
    EXPECT_EQ(pair.second, static_cast<u64>(kThreads) * kRounds);
    EXPECT_EQ(pair.lock.load(), 0u);
}
} // namespace
