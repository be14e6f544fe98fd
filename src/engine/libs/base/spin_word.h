#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
// Takes a bare 32-bit lock word (0 free, 1 held): repeats a compare-and-exchange from 0 to 1 until it succeeds,
// waiting on plain loads while another thread holds the word (an uncontended take is one compare-and-exchange).
// The lock is not re-entrant and not fair; it suits sections of a few instructions.
inline void SpinLockWord(std::atomic<u32>& word)
{
    for (;;)
    {
        u32 expected = 0;
        if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        while (word.load(std::memory_order_relaxed) != 0)
        {
        }
    }
}

// Releases a lock word taken by SpinLockWord by storing 0.
inline void SpinUnlockWord(std::atomic<u32>& word)
{
    word.store(0, std::memory_order_release);
}

// Holds a lock word for the life of the scope and gives it back at the end of the scope, also during unwinding.
class CSpinWordGuard
{
public:
    // Spins until it owns the word.
    explicit CSpinWordGuard(std::atomic<u32>& word) : m_word(&word) { SpinLockWord(word); }
    // Spins until it owns the word; a null word (the guarded object is absent) leaves the guard holding nothing.
    explicit CSpinWordGuard(std::atomic<u32>* word) : m_word(word)
    {
        if (m_word != nullptr)
            SpinLockWord(*m_word);
    }
    ~CSpinWordGuard() { Release(); }
    CSpinWordGuard(const CSpinWordGuard&) = delete;
    CSpinWordGuard& operator=(const CSpinWordGuard&) = delete;

    // Gives the held word back (stores 0) and forgets it; does nothing when the guard holds no word.
    void Release()
    {
        if (m_word == nullptr)
            return;
        SpinUnlockWord(*m_word);
        m_word = nullptr;
    }
    // The word the guard holds, null when it holds none.
    std::atomic<u32>* GetWord() const { return m_word; }

private:
    std::atomic<u32>* m_word;
};
} // namespace NZyrEngine
