/*
 * Implements a two-level segregated-fit heap inside one range of memory, with the control block at
 * its start and the blocks behind it. Free blocks hang in lists by size class, and bitmaps lead
 * FindFree to a fitting list without a search. UseBlock returns the unused tail of a block taken
 * by Malloc or Memalign, and Free merges a block with its free neighbours before listing it again.
 * Each header begins in the last 8 bytes of the previous payload, so prevPhysical is valid only
 * while the previous block is free.
 */
#include "engine/soundengine/core/tlsf_heap.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr u64 kFreeBit = 1;
constexpr u64 kPrevFreeBit = 2;
constexpr u64 kSizeMask = ~u64{7};
// A block can be split only when it is at least one header larger than the part kept.
constexpr u64 kMinSplit = 32;
// A free block's payload must hold its two list links and, in its last 8 bytes, the next block's
// prevPhysical: 3 * 8 = 24.
constexpr u64 kMinPayload = 24;

// The value must not be 0, for which the builtin is undefined.
u32 HighestBit(u64 value) { return 63u - static_cast<u32>(__builtin_clzll(value)); }
u32 LowestBit(u32 value) { return static_cast<u32>(__builtin_ctz(value)); }
u64 RoundUp(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }
} // namespace

static_assert(sizeof(AuTlsfHeap) == AuTlsfHeap::kControlSize, "the control block is 6,536 bytes");

u64 AuTlsfHeap::SizeOf(const SBlock* block) { return block->size & kSizeMask; }
bool AuTlsfHeap::IsFree(const SBlock* block) { return (block->size & kFreeBit) != 0; }

AuTlsfHeap::SBlock* AuTlsfHeap::FirstBlock() const
{
    // The block's prevPhysical overlaps the last 8 bytes of the control block. It must not be
    // written, and it isn't read because this block never carries kPrevFreeBit.
    return reinterpret_cast<SBlock*>(reinterpret_cast<u8*>(const_cast<AuTlsfHeap*>(this)) + kControlSize - 8);
}

void AuTlsfHeap::MapSize(u64 size, u32* firstLevel, u32* secondLevel)
{
    if (size < 256)
    {
        *firstLevel = 0;
        *secondLevel = static_cast<u32>(size / 8);
        return;
    }
    // Each power of two is cut into 32 classes. A size of 1000 has highest bit 9 and maps to (2,
    // (1000 >> 4) - 32) = (2, 30), the class of 992 to 1007.
    const u32 f = HighestBit(size);
    *firstLevel = f - 7;
    *secondLevel = static_cast<u32>(size >> (f - 5)) - 32;
}

u64 AuTlsfHeap::AdjustRequest(u64 size)
{
    // 0 marks a request that can't be served; FindFree and Memalign answer it with null.
    if (size == 0 || size >= (u64{1} << 32))
        return 0;
    const u64 rounded = RoundUp(size, 8);
    return rounded < kMinPayload ? kMinPayload : rounded;
}

AuTlsfHeap* tlsf_create(void* memory, u64 bytes)
{
    const u64 rounded = bytes & ~u64{7};
    const u64 usable = rounded >= AuTlsfHeap::kOverhead ? rounded - AuTlsfHeap::kOverhead : 0;
    // A payload of 2^32 bytes would fall into a 26th first-level class that the control block lacks.
    if (memory == nullptr || usable < 24 || usable >= (u64{1} << 32))
    {
        std::printf("tlsf_create: Pool size must be at least %d bytes.\n", static_cast<int>(AuTlsfHeap::kMinPoolSize));
        return nullptr;
    }
    auto* heap = static_cast<AuTlsfHeap*>(memory);
    heap->m_null.prevPhysical = nullptr;
    heap->m_null.size = 0;
    // The null block ends every list and links to itself, so insertion and removal can write
    // through both neighbours without a test.
    heap->m_null.nextFree = &heap->m_null;
    heap->m_null.prevFree = &heap->m_null;
    heap->m_firstLevelBitmap = 0;
    for (u32 i = 0; i < AuTlsfHeap::kFirstLevelCount; ++i)
    {
        heap->m_secondLevelBitmap[i] = 0;
        for (u32 j = 0; j < AuTlsfHeap::kSecondLevelCount; ++j)
            heap->m_heads[i][j] = &heap->m_null;
    }
    AuTlsfHeap::SBlock* first = heap->FirstBlock();
    first->size = usable | kFreeBit;
    // A closing block of size 0 that is never marked free stops Free from merging past the pool's
    // end.
    auto* closing = reinterpret_cast<AuTlsfHeap::SBlock*>(reinterpret_cast<u8*>(first) + 8 + usable);
    closing->prevPhysical = first;
    closing->size = kPrevFreeBit;
    heap->InsertFree(first);
    return heap;
}

void AuTlsfHeap::InsertFree(SBlock* block)
{
    u32 i = 0;
    u32 j = 0;
    MapSize(SizeOf(block), &i, &j);
    SBlock* head = m_heads[i][j];
    block->nextFree = head;
    block->prevFree = &m_null;
    head->prevFree = block;
    m_heads[i][j] = block;
    m_firstLevelBitmap |= 1u << i;
    m_secondLevelBitmap[i] |= 1u << j;
}

void AuTlsfHeap::RemoveFree(SBlock* block)
{
    u32 i = 0;
    u32 j = 0;
    // The size selects the list, so a block must be removed before its size changes.
    MapSize(SizeOf(block), &i, &j);
    SBlock* next = block->nextFree;
    SBlock* prev = block->prevFree;
    next->prevFree = prev;
    prev->nextFree = next;
    if (m_heads[i][j] == block)
    {
        m_heads[i][j] = next;
        if (next == &m_null)
        {
            // An emptied list must lose its bit at once, because FindFree takes the head of a
            // marked list without checking it.
            m_secondLevelBitmap[i] &= ~(1u << j);
            if (m_secondLevelBitmap[i] == 0)
                m_firstLevelBitmap &= ~(1u << i);
        }
    }
}

AuTlsfHeap::SBlock* AuTlsfHeap::FindFree(u64 size)
{
    if (size == 0)
        return nullptr;
    // Round the request up to the next class boundary so that every block of the class found is large enough.
    if (size >= 32)
        size += (u64{1} << (HighestBit(size) - 5)) - 1;
    // A request of 1000 has become 1015 here and maps to (2, 31), whose blocks hold at least 1008
    // bytes; a free block of exactly 1000 is passed over.
    u32 i = 0;
    u32 j = 0;
    MapSize(size, &i, &j);
    if (i >= kFirstLevelCount)
        return nullptr;
    u32 secondMap = m_secondLevelBitmap[i] & (~0u << j);
    if (secondMap == 0)
    {
        const u32 firstMap = i + 1 < 32 ? m_firstLevelBitmap & (~0u << (i + 1)) : 0;
        if (firstMap == 0)
            return nullptr;
        i = LowestBit(firstMap);
        secondMap = m_secondLevelBitmap[i];
    }
    j = LowestBit(secondMap);
    SBlock* block = m_heads[i][j];
    RemoveFree(block);
    return block;
}

void* AuTlsfHeap::UseBlock(SBlock* block, u64 size)
{
    const u64 blockSize = SizeOf(block);
    if (blockSize >= size + kMinSplit)
    {
        // Keeping 104 bytes of a 256-byte block leaves 256 - 104 - 8 = 144 for the rest.
        auto* rest = reinterpret_cast<SBlock*>(reinterpret_cast<u8*>(block) + 8 + size);
        const u64 restSize = blockSize - size - 8;
        rest->size = restSize | kFreeBit | kPrevFreeBit;
        auto* after = reinterpret_cast<SBlock*>(reinterpret_cast<u8*>(rest) + 8 + restSize);
        after->prevPhysical = rest;
        block->size = size | (block->size & (kFreeBit | kPrevFreeBit));
        InsertFree(rest);
    }
    auto* next = reinterpret_cast<SBlock*>(reinterpret_cast<u8*>(block) + 8 + SizeOf(block));
    next->size &= ~kPrevFreeBit;
    block->size &= ~kFreeBit;
    return reinterpret_cast<u8*>(block) + 16;
}

void* AuTlsfHeap::Malloc(u64 size)
{
    const u64 adjusted = AdjustRequest(size);
    SBlock* block = FindFree(adjusted);
    return block ? UseBlock(block, adjusted) : nullptr;
}

void* AuTlsfHeap::Memalign(u64 alignment, u64 size)
{
    const u64 adjusted = AdjustRequest(size);
    if (adjusted == 0)
        return nullptr;
    u64 search = adjusted;
    if (alignment > 8)
    {
        // Leaves room for the largest front gap: 104 bytes at alignment 64 need 200, rounded up to
        // 256.
        const u64 sum = RoundUp(adjusted + alignment + kMinSplit, alignment);
        search = sum >= (u64{1} << 32) ? 0 : (sum < kMinPayload ? kMinPayload : sum);
    }
    SBlock* block = FindFree(search);
    if (!block)
        return nullptr;
    if (alignment > 8)
    {
        const u64 payload = reinterpret_cast<u64>(block) + 16;
        u64 aligned = RoundUp(payload, alignment);
        u64 gap = aligned - payload;
        // A front gap must hold a whole free block: move on until it does.
        if (gap > 0 && gap < kMinSplit)
        {
            // With alignment 16 and a gap of 8, the step is 24 and the next aligned address makes
            // the gap 40.
            const u64 step = kMinSplit - gap > alignment ? kMinSplit - gap : alignment;
            aligned = RoundUp(aligned + step, alignment);
            gap = aligned - payload;
        }
        if (gap != 0 && SizeOf(block) >= gap + kMinSplit)
        {
            // The front part keeps gap - 8 bytes, at least 24, and is listed as free; kPrevFreeBit
            // on the aligned block lets a later Free merge the two.
            auto* alignedBlock = reinterpret_cast<SBlock*>(reinterpret_cast<u8*>(block) + gap);
            alignedBlock->size = (SizeOf(block) - gap) | kFreeBit | kPrevFreeBit;
            auto* after = reinterpret_cast<SBlock*>(reinterpret_cast<u8*>(alignedBlock) + 8 + SizeOf(alignedBlock));
            after->prevPhysical = alignedBlock;
            alignedBlock->prevPhysical = block;
            block->size = (gap - 8) | (block->size & (kFreeBit | kPrevFreeBit));
            InsertFree(block);
            block = alignedBlock;
        }
    }
    return UseBlock(block, adjusted);
}

void AuTlsfHeap::Free(void* pointer)
{
    if (!pointer)
        return;
    auto* block = reinterpret_cast<SBlock*>(static_cast<u8*>(pointer) - 16);
    auto* next = reinterpret_cast<SBlock*>(static_cast<u8*>(pointer) - 8 + SizeOf(block));
    next->prevPhysical = block;
    next->size |= kPrevFreeBit;
    block->size |= kFreeBit;
    if (block->size & kPrevFreeBit)
    {
        SBlock* prev = block->prevPhysical;
        // Still listed under its old size, so it leaves the list before it grows.
        RemoveFree(prev);
        prev->size += SizeOf(block) + 8;
        next->prevPhysical = prev;
        block = prev;
    }
    if (IsFree(next))
    {
        RemoveFree(next);
        block->size += SizeOf(next) + 8;
        // The block after the absorbed one must point at the merged block, or freeing it later
        // would merge with a header that no longer exists.
        auto* after = reinterpret_cast<SBlock*>(reinterpret_cast<u8*>(block) + 8 + SizeOf(block));
        after->prevPhysical = block;
    }
    InsertFree(block);
}

u64 AuTlsfHeap::BlockSize(const void* pointer)
{
    // This is the capacity, which may exceed the request: 13 bytes get at least 24.
    return SizeOf(reinterpret_cast<const SBlock*>(static_cast<const u8*>(pointer) - 16));
}
} // namespace NZyrEngine
