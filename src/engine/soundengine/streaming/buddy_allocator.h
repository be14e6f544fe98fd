#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/memory_mgr.h"

namespace NZyrEngine
{
// A binary buddy allocator over one block of a pool of its own. Level i hands out blocks of smallest x 2^i bytes,
// up to the largest size; the usable memory (the block rounded down to the largest size) starts as largest-size
// blocks on the top level. An allocation takes the first block of the lowest level that fits and gives the rest
// back as power-of-two pieces placed so each stays aligned to its size; a free splits the region into aligned
// power-of-two pieces and merges each with its buddy (the neighbour it forms the next level's block with) while
// that one is free. Free lists are kept in address order, each free block starting with a header. No lock: the
// owner serialises access.
class CAuBuddyAllocator
{
public:
    static constexpr u32 kMaxLevels = 32;

    // Sets up total bytes of blocks between smallest and largest (powers of two, at most 32 levels) in a pool made
    // over memory (null: the pool allocates it) with the given attributes: 1, or 2.
    AuResult Init(u32 total, u32 largest, u32 smallest, u32 attributes, void* memory);
    // Gives the block back to its pool and destroys the pool.
    void Term();
    // A block of at least size bytes (rounded up to the smallest block), or null.
    u8* Allocate(u32 size);
    // Gives back a block of the size it was allocated with.
    void Free(u8* block, u32 size);

    bool Ready() const { return m_pool != kAuNoPool; }
    // The first byte of the usable memory (null before Init).
    u8* Base() const { return m_base; }
    u32 UsableSize() const { return m_usable; }
    u32 SmallestBlock() const { return m_smallest; }
    u32 LargestBlock() const { return m_largest; }
    u32 Levels() const { return m_levels; }
    // Free blocks of a level (for checks).
    u32 FreeCount(u32 level) const { return m_free[level].count; }
    // Free bytes over every level.
    u64 FreeBytes() const;

private:
    struct SFreeBlock
    {
        SFreeBlock* next;
        u32 magic;
    };
    struct SFreeList
    {
        u32 count;
        SFreeBlock* first;
    };
    u32 RoundUp(u32 size) const { return (size + m_smallest - 1) & ~(m_smallest - 1); }
    u32 LevelOf(u32 blockSize) const;
    void Push(u32 level, u8* block);
    bool Take(u32 level, u8* block);
    void FreeAligned(u8* block, u32 level);

    SFreeList m_free[kMaxLevels] = {};
    u8* m_base = nullptr;
    u32 m_usable = 0;
    AuPoolId m_pool = kAuNoPool;
    u32 m_largest = 0;
    u32 m_smallest = 0;
    u32 m_smallestLog2 = 0;
    u32 m_levels = 0;
};
} // namespace NZyrEngine
