#pragma once

#include "base/types.h"
#include "memory/allocator.h"

#include <atomic>

namespace NZyrEngine
{
// Serves small requests from power-of-two size classes, each a fixed number
// of equal blocks carved out of one block taken from a backing allocator at
// set-up. A request goes to the smallest class that fits; an exhausted class
// or a request above the largest class goes to the backing allocator. Every
// block carries an 8-byte header whose tag says where it came from.
class CFastAllocator : public CAllocator
{
public:
    static constexpr u32 kMaxBins = 24;
    static constexpr u64 kBinHeaderSize = 24;
    static constexpr u64 kBlockHeaderSize = 8;
    static constexpr i32 kTagClassBlock = -2;
    static constexpr i32 kTagBackingBlock = -3;
    static constexpr i32 kTagZeroSize = -4;
    static constexpr u32 kNoBin = 0xFFFFFFFFu;

    CFastAllocator();
    ~CFastAllocator() override;

    // Builds classes of 2^smallestShift .. 2^largestShift bytes holding blockCounts[i] blocks each (smallest
    // first, low 32 bits used) in one block from backing, named name and linked under backing. False, and left
    // without classes, when the shifts or counts are unusable or backing cannot supply the block.
    bool Init(CAllocator* backing, const char* name, u64 smallestShift, u64 largestShift, const u64* blockCounts);
    // Returns the classes' block to the backing allocator and clears the set-up; every class block must be free.
    void Release();

    // A block of at least size bytes from its class, else from the backing allocator; size 0 gives the
    // shared zero-size block. Null when the backing allocator fails.
    void* Allocate(u64 size) override;
    // Moves the block to a new one of size bytes, keeping the smaller size's bytes; null keeps the old block.
    void* Reallocate(void* block, u64 size) override;
    // Not supported: null.
    void* AllocateZeroed(u64 count, u64 size) override;
    // Not supported: null.
    void* ReallocateZeroed(void* block, u64 count, u64 size) override;
    // A block of size bytes at alignment straight from the backing allocator (no header).
    void* AllocateAligned(u64 alignment, u64 size) override;
    // Returns a block to its class or to the backing allocator; null and the zero-size block are ignored.
    void Free(void* block) override;
    // Returns a block from AllocateAligned to the backing allocator; null is ignored.
    void FreeAligned(void* block) override;
    // Bytes of the class blocks in use.
    u64 GetUsedBytes() override;
    // Bytes of the class blocks still free.
    u64 GetFreeBytes() override;
    // Writes the classes' block size in bytes as the total and the name; returns the name.
    const char* GetStats(SAllocatorStats* stats) override;
    // Nothing to check.
    void Validate() override;
    // Usable bytes of a block: its class size, the backing block's size less the header, or 0.
    u64 GetBlockSize(void* block) override;

    // Requests that found the class empty and went to the backing allocator.
    u32 GetMissCount(u32 binIndex) const { return binIndex < kMaxBins ? m_missCounts[binIndex] : 0; }
    // Number of size classes.
    u64 GetBinCount() const { return m_binCount; }
    // Size in bytes of the one block that holds every class.
    u64 GetBinsBlockSize() const { return m_binsSize; }
    // Live blocks taken straight from the backing allocator (large and aligned ones).
    u64 GetBackingBlockCount() const { return m_backingBlocks; }

private:
    struct SBinHeader
    {
        u64 owner;
        u32 blockSize;
        u32 blockCount;
        i32 firstFree;
        u32 usedCount;
    };
    struct SBlockHeader
    {
        u32 offset;
        i32 tag;
    };
    struct alignas(8) SZeroBlock
    {
        SBlockHeader header;
        u32 marks[2];
    };

    SBinHeader* Bin(u64 index) const;
    u64 BinIndexOf(const SBinHeader* bin) const;
    SBlockHeader* HeaderOf(void* block) const;
    void* AllocateUnlocked(u64 size);
    void FreeUnlocked(void* block);
    u64 BlockSizeOf(void* block);

    u32 m_binOffsets[kMaxBins];
    u64 m_smallestShift = 0;
    u64 m_largestShift = 0;
    u64 m_binCount = 0;
    u8* m_bins = nullptr;
    u64 m_binsSize = 0;
    u64 m_backingBlocks = 0;
    SZeroBlock m_zeroBlock;
    CAllocator* m_backing = nullptr;
    std::atomic<u32> m_lock{0};
    u32 m_missCounts[kMaxBins];
    // Per block-size shift, the multiplier that turns a block's offset in its bin into its index.
    u64 m_strideReciprocals[32] = {};
    // Per class, the first free block (null when none); a free block's first bytes hold the next one's address,
    // so taking a block needs no index arithmetic.
    u8* m_freeHeads[kMaxBins] = {};
};
} // namespace NZyrEngine
