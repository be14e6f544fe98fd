/*
 * Builds the size classes inside one block from the backing allocator and handles what the inline
 * paths in the class pass on: zero-size requests, empty classes, oversize requests, classes below
 * 8 bytes and blocks of other fast allocators. The 8 bytes before a block steer every free and
 * size query: the tag says where the block came from, and for a class block the offset leads back
 * to its bin header. Init must succeed before any non-zero request can be served, and Release
 * returns the object to that unserved state. Public calls take the lock when locking is on, then
 * run the unlocked code.
 */
#include "memory/fast_allocator.h"

#include "memory/heap_internal.h"

namespace NZyrEngine
{
namespace
{
// Fills the offset word of headers that have no bin behind them; the tag is tested first, so it is
// not followed as a distance.
constexpr u32 kZeroHeaderWord = 0xFFFFFFFFu;
constexpr u32 kZeroMark = 0xDEADBEEFu;
// Keeps the largest block size, 2^31, within the 32-bit blockSize field and every shift within the
// kMaxShifts tables.
constexpr u64 kLargestShiftLimit = 31;

// The smallest n with 2^n >= size, for size >= 1.
u64 CeilShift(u64 size)
{
    // Size 1 is handled apart because the builtin is undefined for 0. For 33, 32 has 58 leading
    // zeros, giving shift 6 (64 bytes); for 32, 31 gives shift 5.
    return size <= 1 ? 0 : 64 - static_cast<u64>(__builtin_clzll(size - 1));
}
} // namespace

CFastAllocator::CFastAllocator()
{
    for (u32 i = 0; i < kMaxBins; ++i)
    {
        m_binOffsets[i] = kNoBin;
        m_missCounts[i] = 0;
    }
    // The header sits directly before marks, the address handed out for size 0, so Free finds a
    // tag that matches neither a class nor a backing block and does nothing.
    m_zeroBlock.header = {kZeroHeaderWord, kTagZeroSize};
    m_zeroBlock.marks[0] = kZeroMark;
    m_zeroBlock.marks[1] = kZeroMark;
}

CFastAllocator::~CFastAllocator()
{
    Release();
    Detach();
}

u64 CFastAllocator::TinyBinIndexOf(const SBinHeader* bin) const
{
    // Classes up to 8 bytes share the 8-byte block size: tell them apart by the bin's place.
    const auto offset = static_cast<u32>(reinterpret_cast<const u8*>(bin) - m_bins);
    // The last bin is returned without being compared, so the caller must already know that the
    // bin belongs to this allocator.
    u64 index = 0;
    while (index + 1 < m_binCount && m_binOffsets[index] != offset)
        ++index;
    return index;
}

bool CFastAllocator::Init(CAllocator* backing, const char* name, u64 smallestShift, u64 largestShift,
                          const u64* blockCounts)
{
    // Old classes go first, so a failed call also leaves the allocator without classes; none of
    // their blocks may still be in use.
    Release();
    if (backing == nullptr || blockCounts == nullptr || smallestShift > largestShift ||
        largestShift > kLargestShiftLimit || largestShift - smallestShift + 1 > kMaxBins)
        return false;
    const u64 binCount = largestShift - smallestShift + 1;
    u32 offsets[kMaxBins];
    u64 running = 0;
    for (u64 i = 0; i < binCount; ++i)
    {
        const u64 shift = smallestShift + i;
        const u64 blockSize = shift < 3 ? 8 : (1ull << shift);
        const u64 count = static_cast<u32>(blockCounts[i]);
        // Block indexes are signed 32-bit and block offsets within the bin 32-bit.
        if (count > 0x7FFFFFFFull || running > 0xFFFFFFFFull ||
            (count != 0 && kBinHeaderSize + (count - 1) * (blockSize + kBlockHeaderSize) > 0xFFFFFFFFull))
            return false;
        // Each bin starts where the previous one ends. Two 32-byte blocks take (32 + 8) * 2 + 24 =
        // 104 bytes, so the next bin starts 104 bytes further on.
        offsets[i] = static_cast<u32>(running);
        running += (blockSize + kBlockHeaderSize) * count + kBinHeaderSize;
    }
    // No member is set until this succeeds, so a failure leaves the cleared state from Release
    // intact.
    void* bins = backing->Allocate(running);
    if (bins == nullptr)
        return false;

    SetNameAndParent(backing, name);
    m_smallestShift = smallestShift;
    m_largestShift = largestShift;
    m_binCount = binCount;
    m_bins = static_cast<u8*>(bins);
    m_binsSize = running;
    m_backing = backing;
    m_classLimit = 1ull << largestShift;
    // Raises small requests to the smallest class. With smallestShift 5 the mask is 31, so a
    // 3-byte request yields shift 5 rather than 2.
    m_smallMask = (1ull << smallestShift) - 1;
    // Classes below 8 bytes hold 8-byte blocks: their frees cannot tell the class from the block size.
    m_sharedShift = smallestShift < 3 ? 3 : kMaxShifts;
    for (u64 i = 0; i < binCount; ++i)
    {
        m_binOffsets[i] = offsets[i];
        SBinHeader* bin = Bin(i);
        const u64 shift = smallestShift + i;
        bin->owner = reinterpret_cast<uintptr_t>(this);
        bin->blockSize = static_cast<u32>(shift < 3 ? 8 : (1ull << shift));
        bin->blockCount = static_cast<u32>(blockCounts[i]);
        bin->firstFree = bin->blockCount != 0 ? 0 : -1;
        bin->usedCount = 0;
        const u64 stride = bin->blockSize + kBlockHeaderSize;
        u8* first = reinterpret_cast<u8*>(bin) + kBinHeaderSize;
        // Heads are indexed by shift, not by bin number, and point at the block's bytes past its
        // header. A null head sends requests for an empty class to AllocateSlow.
        m_freeHeads[shift] = bin->blockCount != 0 ? first + kBlockHeaderSize : nullptr;
        m_binsByShift[shift] = bin;
        for (u64 k = 0; k < bin->blockCount; ++k)
        {
            auto* header = reinterpret_cast<SBlockHeader*>(first + k * stride);
            // Distance back to the bin header. For 32-byte blocks the stride is 40, so block 2
            // stores 24 + 80 = 104.
            header->offset = static_cast<u32>(kBinHeaderSize + k * stride);
            header->tag = kTagFreeBlock;
            u8* block = first + k * stride + kBlockHeaderSize;
            u8* next = k + 1 < bin->blockCount ? block + stride : nullptr;
            // The link lies in the block's own first 8 bytes, so it must be written before they
            // are poisoned. The header stays outside the poisoned range, which keeps the tag
            // readable on a free block.
            std::memcpy(block, &next, sizeof(next));
            PoisonRegion(block, bin->blockSize);
        }
    }
    return true;
}

void CFastAllocator::Release()
{
    if (m_bins != nullptr)
    {
        // The block goes back to its heap fully accessible.
        UnpoisonRegion(m_bins, m_binsSize);
        m_backing->Free(m_bins);
    }
    m_bins = nullptr;
    m_binsSize = 0;
    for (u32 i = 0; i < kMaxBins; ++i)
    {
        m_binOffsets[i] = kNoBin;
        m_missCounts[i] = 0;
    }
    for (u64 shift = 0; shift < kMaxShifts; ++shift)
    {
        m_freeHeads[shift] = nullptr;
        m_binsByShift[shift] = nullptr;
    }
    // With a limit of 0 no size passes the inline class test, so every request reaches
    // AllocateSlow, which returns null for non-zero sizes while there is no backing allocator.
    m_classLimit = 0;
    m_smallMask = 0;
    m_sharedShift = kMaxShifts;
    m_smallestShift = 0;
    m_largestShift = 0;
    m_binCount = 0;
    m_backingBlocks = 0;
    m_backing = nullptr;
}

void* CFastAllocator::AllocateSlow(u64 size)
{
    // Every zero-size request gets this same address, and no count changes.
    if (size == 0)
        return m_zeroBlock.marks;
    if (size <= m_classLimit)
    {
        // The class was empty: count the miss and fall back to the backing allocator.
        const u64 shift = CeilShift(size);
        // Sizes below the smallest class count against bin 0. With smallestShift 5, 100 bytes has
        // shift 7 and counts against bin 2.
        ++m_missCounts[shift > m_smallestShift ? shift - m_smallestShift : 0];
    }
    u64 total = 0;
    // Without the overflow check, a size near the 64-bit maximum would wrap to a tiny request.
    if (m_backing == nullptr || __builtin_add_overflow(size, kBlockHeaderSize, &total))
        return nullptr;
    auto* header = static_cast<SBlockHeader*>(m_backing->Allocate(total));
    if (header == nullptr)
        return nullptr;
    header->offset = kZeroHeaderWord;
    header->tag = kTagBackingBlock;
    ++m_backingBlocks;
    return reinterpret_cast<u8*>(header) + kBlockHeaderSize;
}

// Blocks tagged free or zero-size match neither branch and return true, so freeing a class block
// again while it is still free changes nothing.
bool CFastAllocator::FreeSlow(void* block)
{
    SBlockHeader* header = HeaderOf(block);
    if (header->tag == kTagClassBlock)
    {
        SBinHeader* bin = BinOf(header);
        // Taking it would put the block on this allocator's free list and lower the other one's used count.
        if (!IsOwnBin(bin))
            return false;
        // Classes below 8 bytes all record blockSize 8, so the list is chosen by the bin's
        // position instead of its block size.
        PushFree(&m_freeHeads[m_smallestShift + TinyBinIndexOf(bin)], bin, block);
    }
    else if (header->tag == kTagBackingBlock)
    {
        --m_backingBlocks;
        // The backing allocator must get the header's address, which is the one it handed out, not
        // the caller's pointer 8 bytes later.
        m_backing->Free(header);
    }
    return true;
}

void CFastAllocator::RefuseForeignBlock(const char* operation, void* block) const
{
    HeapMgr::RaiseHeapError(HeapMgr::kErrorBadFree, "%s of 0x%016llX in fast heap %s: a block of another allocator",
                            operation, HeapMgr::Ull(reinterpret_cast<uintptr_t>(block)),
                            m_name != nullptr ? m_name : "");
}

// A class block reports its whole class size, not the size requested; free and zero-size blocks
// report 0.
u64 CFastAllocator::BlockSizeOf(void* block)
{
    SBlockHeader* header = HeaderOf(block);
    if (header->tag == kTagClassBlock)
        return reinterpret_cast<SBinHeader*>(reinterpret_cast<u8*>(header) - header->offset)->blockSize;
    if (header->tag == kTagBackingBlock && m_backing != nullptr)
    {
        const u64 size = m_backing->GetBlockSize(header);
        // The comparison keeps the unsigned subtraction from wrapping when the reported size is no
        // larger than the header.
        return size > kBlockHeaderSize ? size - kBlockHeaderSize : 0;
    }
    return 0;
}

void* CFastAllocator::AllocateLocked(u64 size)
{
    // The lock also covers the fallback, so a miss calls the backing allocator while it is held.
    CSpinWordGuard lock(m_lock);
    return AllocateUnlocked(size);
}

void CFastAllocator::FreeLocked(void* block)
{
    bool freed;
    {
        CSpinWordGuard lock(m_lock);
        freed = FreeUnlocked(block);
    }
    // Reported outside the lock: the error callback may allocate from this allocator.
    if (!freed)
        RefuseForeignBlock("Free", block);
}

void* CFastAllocator::Reallocate(void* block, u64 size)
{
    if (block == nullptr)
        return Allocate(size);
    // The block's header and bin header do not change while it is live: the owner is checked before the lock.
    const SBlockHeader* header = HeaderOf(block);
    if (header->tag == kTagClassBlock && !IsOwnBin(BinOf(header)))
    {
        RefuseForeignBlock("Reallocate", block);
        return nullptr;
    }
    // One guard spans the allocation, copy and free, which is why the unlocked versions are called
    // below.
    CSpinWordGuard lock(IsLocking() ? &m_lock : nullptr);
    // A new block is taken even if the old one is large enough, and both are live until the copy
    // is done.
    void* moved = AllocateUnlocked(size);
    if (moved == nullptr)
        return nullptr;
    const u64 oldSize = BlockSizeOf(block);
    // Growing a 64-byte class block to 100 copies 64 bytes; shrinking a 256-byte one to 48 copies
    // 48. Size 0 copies nothing and still frees the old block.
    const u64 newSize = size < oldSize ? size : oldSize;
    if (newSize != 0)
        std::memcpy(moved, block, newSize);
    // The result can be ignored because a foreign class block was already turned away above.
    FreeUnlocked(block);
    return moved;
}

void* CFastAllocator::AllocateZeroed(u64, u64)
{
    return nullptr;
}

void* CFastAllocator::ReallocateZeroed(void*, u64, u64)
{
    return nullptr;
}

// The block has no header, so it must go back through FreeAligned: Free would read the 8 bytes
// before it as a tag.
void* CFastAllocator::AllocateAligned(u64 alignment, u64 size)
{
    CSpinWordGuard lock(IsLocking() ? &m_lock : nullptr);
    if (m_backing == nullptr)
        return nullptr;
    void* block = m_backing->AllocateAligned(alignment, size);
    if (block != nullptr)
        ++m_backingBlocks;
    return block;
}

void CFastAllocator::FreeAligned(void* block)
{
    if (block == nullptr)
        return;
    CSpinWordGuard lock(IsLocking() ? &m_lock : nullptr);
    if (m_backing == nullptr)
        return;
    --m_backingBlocks;
    m_backing->FreeAligned(block);
}

// Counts whole class sizes, so a 33-byte request served from the 64-byte class adds 64. Headers
// and backing blocks are left out.
u64 CFastAllocator::GetUsedBytes()
{
    u64 used = 0;
    for (u64 i = 0; i < m_binCount; ++i)
        used += static_cast<u64>(Bin(i)->usedCount) * Bin(i)->blockSize;
    return used;
}

u64 CFastAllocator::GetFreeBytes()
{
    u64 free = 0;
    for (u64 i = 0; i < m_binCount; ++i)
        free += static_cast<u64>(Bin(i)->blockCount - Bin(i)->usedCount) * Bin(i)->blockSize;
    return free;
}

const char* CFastAllocator::GetStats(SAllocatorStats* stats)
{
    if (stats != nullptr)
    {
        // Includes bin and block headers, so it exceeds the sum of used and free bytes once
        // classes exist.
        stats->totalBytes = m_binsSize;
        stats->name = m_name;
    }
    return m_name;
}

void CFastAllocator::Validate() {}

// Reads the header before the block, so it must not be given a block from AllocateAligned.
u64 CFastAllocator::GetBlockSize(void* block)
{
    return block != nullptr ? BlockSizeOf(block) : 0;
}
} // namespace NZyrEngine
