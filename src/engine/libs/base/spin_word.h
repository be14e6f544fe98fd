#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
// Takes a bare 32-bit lock word (0 free, 1 held) by compare-and-exchange.
inline void SpinLockWord(std::atomic<u32>& word)
{
    for (;;)
    {
        u32 expected = 0;
        if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire))
            return;
        while (word.load(std::memory_order_relaxed) != 0)
            __builtin_ia32_pause();
    }
}

// Releases a lock word taken by SpinLockWord.
inline void SpinUnlockWord(std::atomic<u32>& word)
{
    word.store(0, std::memory_order_release);
}

// Holds a lock word for the life of the scope, also during unwinding.
class CSpinWordGuard
{
public:
    explicit CSpinWordGuard(std::atomic<u32>& word) : m_word(&word) { SpinLockWord(word); }
    ~CSpinWordGuard() { SpinUnlockWord(*m_word); }
    CSpinWordGuard(const CSpinWordGuard&) = delete;
    CSpinWordGuard& operator=(const CSpinWordGuard&) = delete;

private:
    std::atomic<u32>* m_word;
};
} // namespace NZyrEngine
