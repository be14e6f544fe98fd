#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
// A spin lock held in a plain u32 word of a record (0 free, 1 held): taken by compare-and-swap 0 -> 1 with
// acquire ordering, released by storing 0 with release ordering, so that what the holder wrote is seen by the
// next holder.
inline void PhSpinLock(u32* word)
{
    std::atomic_ref<u32> w(*word);
    u32 expected = 0;
    while (!w.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        expected = 0;
}

inline void PhSpinUnlock(u32* word)
{
    std::atomic_ref<u32>(*word).store(0, std::memory_order_release);
}

// Waits until the word is free without taking it (a reader of a record that another thread may be rebuilding).
inline void PhSpinWaitFree(u32* word)
{
    std::atomic_ref<u32> w(*word);
    while (w.load(std::memory_order_acquire) != 0)
    {
    }
}
} // namespace NZyrEngine
