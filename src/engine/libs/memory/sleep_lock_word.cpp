#include "memory/sleep_lock_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free,
              "the lock word is slept on as a plain 32-bit word");

// Pauses a waiter spends trying for the word before it sleeps: some 25 us on a processor whose pause takes
// 40 cycles, far longer than the heap's sections, so a waiter sleeps mostly when the holder has lost its processor
// (a futex sleep and wake cost more than a queue of short sections).
constexpr u32 kSpinsBeforeSleep = 2000;

u32* WordAddress(std::atomic<u32>& word)
{
    return reinterpret_cast<u32*>(&word);
}
} // namespace

void SleepLockWordSlow(std::atomic<u32>& word)
{
    for (u32 spin = 0; spin < kSpinsBeforeSleep; ++spin)
    {
        if (TrySleepLockWord(word))
            return;
        __builtin_ia32_pause();
    }
    // Whoever finds the word free by this exchange holds it, still marked 2, so its release wakes the next sleeper.
    // The sleep returns at once when the word changed from 2 in between.
    while (word.exchange(2, std::memory_order_acquire) != 0)
        ::syscall(SYS_futex, WordAddress(word), FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
}

void WakeLockWordSleeper(std::atomic<u32>& word)
{
    ::syscall(SYS_futex, WordAddress(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
} // namespace NZyrEngine
