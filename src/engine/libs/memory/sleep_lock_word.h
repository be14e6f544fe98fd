#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
// A bare 32-bit lock word that waiters sleep on: 0 free, 1 held, 2 held while threads may sleep on it. Taking it
// uncontended is one compare-and-exchange and giving it back one exchange. A waiter spins a short while (about
// the length of a short section), then marks the word 2 and sleeps on it; a release that finds 2 wakes one
// sleeper, which takes the word next unless a running thread gets there first. So contended waiters give their
// processor up instead of spinning and yielding, and a held lock is never handed to a thread that is not running.
// Not re-entrant, not fair. Only these functions may touch the word.

// Blocks until the calling thread holds the word.
void SleepLockWordSlow(std::atomic<u32>& word);
// Wakes one thread sleeping on the word.
void WakeLockWordSleeper(std::atomic<u32>& word);

// Takes the word when it is free; true when taken.
inline bool TrySleepLockWord(std::atomic<u32>& word)
{
    u32 expected = 0;
    return word.load(std::memory_order_relaxed) == 0 &&
           word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

// Blocks until the calling thread holds the word.
inline void SleepLockWord(std::atomic<u32>& word)
{
    u32 expected = 0;
    if (__builtin_expect(
            word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed), 1))
        return;
    SleepLockWordSlow(word);
}

// Gives the word back and wakes one sleeper when there may be one.
inline void SleepUnlockWord(std::atomic<u32>& word)
{
    if (word.exchange(0, std::memory_order_release) == 2)
        WakeLockWordSleeper(word);
}
} // namespace NZyrEngine
