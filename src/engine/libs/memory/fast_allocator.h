#pragma once

#include "base/spin_word.h"
#include "base/types.h"
#include "memory/allocator.h"
#include "memory/poison.h"

#include <atomic>
#include <cstring>

namespace NZyrEngine
{
// Serves small requests from power-of-two size classes, each a fixed number
// of equal blocks carved out of one block taken from a backing allocator at
// set-up. A request goes to the smallest class that fits; an exhausted class
// or a request above the largest class goes to the backing allocator. Every
// block carries an 8-byte header whose tag says where it came from. A class's
// free blocks form a last-in-first-out list threaded through their first
// 8 bytes, its head kept in the allocator.
class CFastAllocator : public CAllocator
{
public:
    static constexpr u32 kMaxBins = 24;
    static constexpr u64 kBinHeaderSize = 24;
    static constexpr u64 kBlockHeaderSize = 8;
    static constexpr i32 kTagClassBlock = -2;
    static constexpr i32 kTagBackingBlock = -3;
    static constexpr i32 kTagZeroSize = -4;
    // The tag of a free class block.
    static constexpr i32 kTagFreeBlock = -1;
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
    void* Allocate(u64 size) override
    {
        if (IsLocking())
            return AllocateLocked(size);
        return AllocateUnlocked(size);
    }
    // Moves the block to a new one of size bytes, keeping the smaller size's bytes; null keeps the old block (a
    // class block of another fast allocator is refused, as by Free).
    void* Reallocate(void* block, u64 size) override;
    // Not supported: null.
    void* AllocateZeroed(u64 count, u64 size) override;
    // Not supported: null.
    void* ReallocateZeroed(void* block, u64 count, u64 size) override;
    // A block of size bytes at alignment straight from the backing allocator (no header).
    void* AllocateAligned(u64 alignment, u64 size) override;
    // Returns a block to its class or to the backing allocator; null and the zero-size block are ignored. A class
    // block of another fast allocator is refused and reported through the heap manager's error callback.
    void Free(void* block) override
    {
        if (block == nullptr)
            return;
        if (IsLocking())
            return FreeLocked(block);
        if (!FreeUnlocked(block)) [[unlikely]]
            RefuseForeignBlock("Free", block);
    }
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
    // The shift of the class (2^shift bytes) that Allocate serves size bytes from; 0 for sizes that go to the
    // backing allocator. Reads only the set-up, so it needs no lock.
    u64 ClassShiftOfSize(u64 size) const
    {
        const u64 below = size - 1;
        return below < m_classLimit ? static_cast<u64>(63 - __builtin_clzll((below | m_smallMask) * 2 + 1)) : 0;
    }
    // The shift of the class a live block handed out by this allocator belongs to; 0 for a block of the backing
    // allocator, one of the shared 8-byte blocks or a block of another fast allocator. Reads only the set-up and
    // the block's own header and bin header, which do not change while the block is live, so it needs no lock.
    u64 ClassShiftOfBlock(void* block) const
    {
        const SBlockHeader* header = HeaderOf(block);
        if (header->tag != kTagClassBlock)
            return 0;
        const SBinHeader* bin = BinOf(header);
        const u64 shift = static_cast<u64>(__builtin_ctz(bin->blockSize));
        return shift != m_sharedShift && IsOwnBin(bin) ? shift : 0;
    }

    // Marks a live class block as free while its holder keeps it for reuse out of the classes: a second free of it
    // is then ignored, as one of a block back in its class. Touches only the block's own header.
    static void MarkBlockKept(void* block) { HeaderOf(block)->tag = kTagFreeBlock; }
    // Marks a block that MarkBlockKept marked as live again, before it is handed out or freed to its class.
    static void MarkBlockLive(void* block) { HeaderOf(block)->tag = kTagClassBlock; }

private:
    struct SBinHeader
    {
        u64 owner;
        u32 blockSize;
        u32 blockCount;
        // Written at set-up (0, or -1 for a class without blocks); the free list is then kept by address.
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

    // Block sizes are powers of two; the hot paths find a class by its shift, 2^shift bytes.
    static constexpr u64 kMaxShifts = 32;

    SBinHeader* Bin(u64 index) const { return reinterpret_cast<SBinHeader*>(m_bins + m_binOffsets[index]); }
    static SBlockHeader* HeaderOf(void* block)
    {
        return reinterpret_cast<SBlockHeader*>(static_cast<u8*>(block) - kBlockHeaderSize);
    }
    // The bin of a class block: its header's first word is the block's distance from the bin header.
    static SBinHeader* BinOf(SBlockHeader* header)
    {
        return reinterpret_cast<SBinHeader*>(reinterpret_cast<u8*>(header) - header->offset);
    }
    static const SBinHeader* BinOf(const SBlockHeader* header)
    {
        return reinterpret_cast<const SBinHeader*>(reinterpret_cast<const u8*>(header) - header->offset);
    }
    // True for a bin of this allocator; every bin header names the allocator that built it.
    bool IsOwnBin(const SBinHeader* bin) const { return bin->owner == reinterpret_cast<uintptr_t>(this); }
    u64 TinyBinIndexOf(const SBinHeader* bin) const;

    void* AllocateUnlocked(u64 size)
    {
        // Size 0 wraps round and, like sizes above the largest class, takes the slow path.
        const u64 below = size - 1;
        if (below < m_classLimit) [[likely]]
        {
            // The class's shift: the bit length of size - 1, at least the smallest shift.
            const u64 shift = static_cast<u64>(63 - __builtin_clzll((below | m_smallMask) * 2 + 1));
            if (u8* block = m_freeHeads[shift]; block != nullptr) [[likely]]
            {
                SBinHeader* bin = m_binsByShift[shift];
                UnpoisonRegion(block, bin->blockSize);
                std::memcpy(&m_freeHeads[shift], block, sizeof(u8*));
                HeaderOf(block)->tag = kTagClassBlock;
                ++bin->usedCount;
                return block;
            }
        }
        return AllocateSlow(size);
    }
    // False, with the block left as it is, for a class block of another fast allocator.
    bool FreeUnlocked(void* block)
    {
        SBlockHeader* header = HeaderOf(block);
        if (header->tag != kTagClassBlock) [[unlikely]]
            return FreeSlow(block);
        SBinHeader* bin = BinOf(header);
        const u64 shift = static_cast<u64>(__builtin_ctz(bin->blockSize));
        // 8-byte blocks may belong to any of the classes below 8 bytes: those are told apart the slow way, as are
        // blocks of other fast allocators. The owner shares the bin header's line with the block size just read.
        if (shift == m_sharedShift || !IsOwnBin(bin)) [[unlikely]]
            return FreeSlow(block);
        PushFree(&m_freeHeads[shift], bin, block);
        return true;
    }
    static void PushFree(u8** head, SBinHeader* bin, void* block)
    {
        HeaderOf(block)->tag = kTagFreeBlock;
        --bin->usedCount;
        std::memcpy(block, head, sizeof(*head));
        *head = static_cast<u8*>(block);
        PoisonRegion(block, bin->blockSize);
    }
    void* AllocateSlow(u64 size);
    bool FreeSlow(void* block);
    // Reports the refused operation (Free, Reallocate) on a class block of another fast allocator.
    void RefuseForeignBlock(const char* operation, void* block) const;
    void* AllocateLocked(u64 size);
    void FreeLocked(void* block);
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
    // Requests of 1 .. m_classLimit bytes go to a class (0 without classes); m_smallMask = 2^smallest - 1.
    u64 m_classLimit = 0;
    u64 m_smallMask = 0;
    // 3 when there are classes below 8 bytes (their blocks are 8 bytes, as the 8-byte class's), else kMaxShifts.
    u64 m_sharedShift = kMaxShifts;
    // Per class shift, the first free block (null when none; a free block's first 8 bytes hold the next one's
    // address) and the bin.
    u8* m_freeHeads[kMaxShifts] = {};
    SBinHeader* m_binsByShift[kMaxShifts] = {};
};
} // namespace NZyrEngine
