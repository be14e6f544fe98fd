#pragma once

#include "base/types.h"

#include <vector>

namespace NZyrEngine
{
// The indices of a fixed-capacity pool of instances: a stack of free indices (filled capacity-1 .. 0, so that a
// fresh pool hands out 0, 1, 2 ... and the most recently freed index comes back first), a bit per used index and
// the highest used index, which bounds the walks over the live instances.
class CGDynInstancePool
{
public:
    // capacity indices, all free; replaces what was there.
    void Init(u64 capacity);
    // Takes the top free index; ~0 when none is free.
    u64 Take();
    // Returns a used index to the pool; false (nothing changed) for an index out of range or not in use, so that
    // an index freed twice never sits twice on the free stack.
    bool Free(u64 index);
    bool IsUsed(u64 index) const { return index < m_capacity && (m_used[index >> 6] >> (index & 63) & 1) != 0; }
    u64 GetLiveCount() const { return m_capacity - m_free.size(); }
    u64 GetCapacity() const { return m_capacity; }
    // Bits 64w .. 64w + 63 of the used bits (bit i of the word: index 64w + i); 0 past the capacity.
    u64 GetUsedWord(u64 w) const { return w < m_used.size() ? m_used[w] : 0; }
    // The used bits' words (capacity / 64 rounded up; they stay in place until the next Init).
    const u64* GetUsedWords() const { return m_used.data(); }
    // The highest used index (0 when none is used).
    u64 GetHighestUsed() const { return m_highest; }

private:
    std::vector<u64> m_free;
    std::vector<u64> m_used;
    u64 m_capacity = 0;
    u64 m_highest = 0;
};
} // namespace NZyrEngine
