#include "memory/sleep_lock_word.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
TEST(SleepLockWord, TryFailsWhileHeldAndSucceedsAfterTheRelease)
{
    std::atomic<u32> word{0};
    EXPECT_TRUE(TrySleepLockWord(word));
    EXPECT_FALSE(TrySleepLockWord(word));
    SleepUnlockWord(word);
    EXPECT_EQ(word.load(), 0u);
    SleepLockWord(word);
    EXPECT_FALSE(TrySleepLockWord(word));
    SleepUnlockWord(word);
    EXPECT_TRUE(TrySleepLockWord(word));
    SleepUnlockWord(word);
}

TEST(SleepLockWord, AWaiterThatSleptIsWokenByTheRelease)
{
    std::atomic<u32> word{0};
    SleepLockWord(word);
    std::atomic<int> stage{0};
    std::thread waiter(
        [&]
        {
            stage.store(1);
            SleepLockWord(word);
            stage.store(2);
            SleepUnlockWord(word);
        });
    while (stage.load() != 1)
        std::this_thread::yield();
    // Once the waiter has marked the word it sleeps on it; only the release can let it through.
    while (word.load() != 2)
        std::this_thread::yield();
    EXPECT_EQ(stage.load(), 1);
    SleepUnlockWord(word);
    waiter.join();
    EXPECT_EQ(stage.load(), 2);
    EXPECT_EQ(word.load(), 0u);
}

TEST(SleepLockWord, ThreadsTakingTurnsLoseNoUpdate)
{
    std::atomic<u32> word{0};
    // Plain fields guarded by the word: a torn or lost update shows as a wrong sum or a broken pair.
    u64 counter = 0;
    u64 mirror = 0;
    bool broken = false;
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    SleepLockWord(word);
                    if (counter != mirror)
                        broken = true;
                    ++counter;
                    // Some sections run long enough that waiters go to sleep.
                    if ((i + t) % 512 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    ++mirror;
                    SleepUnlockWord(word);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(counter, static_cast<u64>(kThreads) * kRounds);
    EXPECT_EQ(word.load(), 0u);
}
} // namespace
