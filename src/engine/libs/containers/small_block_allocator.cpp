/*
 * Hands out small blocks from aligned pages of one size, each holding a header, blocks of a single
 * size class and a sorted list of free index ranges. A request is rounded up to a class, whose
 * current page serves it; when that page is full, it moves to the full list and the next page or a
 * fresh one takes over. Freeing masks the address down to the page header, gives the index back to
 * the ranges and relinks a page that was full or is now empty. These changes happen under one spin
 * lock, and Init must succeed first.
 */
#include "containers/small_block_allocator.h"

#include "base/spin_word.h"

#include "containers/error.h"
#include "memory/allocator_set.h"
#include "memory/poison.h"

#include <atomic>
#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr u64 kLockBlockSize = 64;
constexpr u64 kRangeGrowStep = 32;
constexpr f64 kReportedUsageLimit = 90.0;

bool IsPowerOfTwo(u64 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// Number of blocks of blockSize bytes that the page header covers.
u64 HeaderBlocks(u64 blockSize)
{
    // Rounds up, since a block partly under the header cannot be handed out: a 64-byte header, for
    // example, would cover (64 + 47) / 48 = 2 blocks of 48 bytes.
    return (CSmallBlockAllocator::kPageHeaderSize + blockSize - 1) / blockSize;
}
} // namespace

static_assert(sizeof(CSmallBlockAllocator::SPage) == CSmallBlockAllocator::kPageHeaderSize);

// Also builds the sentinel: blockCount and usedCount are both 0 there, so it looks full to
// AllocateUnlocked and is never taken from.
CSmallBlockAllocator::SPage::SPage(CAllocator* rangeAllocator)
    : prev(nullptr), next(nullptr), ranges(SArrayParams{0, kRangeGrowStep, rangeAllocator}), blockCount(0),
      usedCount(0), classIndex(0), liveCount(0), onFullList(0), preAllocated(0), marker(kPageMarker)
{
}

CSmallBlockAllocator::SPageManager::SPageManager(CAllocator* backingAllocator)
    : backing(backingAllocator), sentinel(backingAllocator), classTable(SArrayParams{0, 1, backingAllocator}),
      reciprocals(SArrayParams{0, 1, backingAllocator})
{
}

CSmallBlockAllocator::~CSmallBlockAllocator()
{
    Shutdown();
}

// Takes the lock and the page manager from the current allocator, pages and range lists from
// backing. Members are set only once nothing more can fail, so a false return leaves the allocator
// shut down.
bool CSmallBlockAllocator::Init(CAllocator* backing, const char* name, u64 pageSize, u64 maxSize, u64 granularity,
                                u64 preAllocatedPages, bool releaseEmptyPages)
{
    Shutdown();
    CAllocator* current = GetCurrentAllocator();
    // Every class must fit at least one block beside the header, and block indexes must fit 16 bits.
    if (backing == nullptr || current == nullptr || !IsPowerOfTwo(pageSize) || !IsPowerOfTwo(granularity) ||
        maxSize < granularity || maxSize % granularity != 0 || maxSize > pageSize ||
        pageSize / granularity > kMaxBlocksPerPage || pageSize / maxSize <= HeaderBlocks(maxSize))
        return false;
    u64 preAllocatedBytes = 0;
    if (__builtin_mul_overflow(preAllocatedPages, pageSize, &preAllocatedBytes))
        return false;

    void* lockBlock = current->Allocate(kLockBlockSize);
    void* managerBlock = current->Allocate(sizeof(SPageManager));
    if (lockBlock == nullptr || managerBlock == nullptr)
    {
        current->Free(lockBlock);
        current->Free(managerBlock);
        return false;
    }
    std::memset(lockBlock, 0, kLockBlockSize);
    auto* manager = new (managerBlock) SPageManager(backing);
    manager->owner = current;
    manager->pageSize = pageSize;
    manager->maxSize = maxSize;
    manager->granularity = granularity;
    manager->classCount = maxSize / granularity;
    manager->releaseEmptyPages = releaseEmptyPages ? 1 : 0;
    SPage* sentinel = &manager->sentinel;
    manager->granularityShift = static_cast<u64>(__builtin_ctzll(granularity));
    bool ready = manager->classTable.Reset(manager->classCount) && manager->reciprocals.Reset(manager->classCount);
    if (ready)
    {
        manager->classTable.Fill(0, &sentinel, manager->classCount);
        // Exact quotients for numerators and divisors up to 2^16: floor(2^32 / divisor) + 1.
        for (u64 c = 0; c < manager->classCount; ++c)
            manager->reciprocals[c] = (1ull << 32) / (c + 1) + 1;
    }
    if (ready && preAllocatedPages != 0)
    {
        manager->preAllocatedBlock = static_cast<u8*>(backing->AllocateAligned(pageSize, preAllocatedBytes));
        ready = manager->preAllocatedBlock != nullptr;
    }
    if (!ready)
    {
        manager->~SPageManager();
        current->Free(managerBlock);
        current->Free(lockBlock);
        return false;
    }
    manager->preAllocatedCount = preAllocatedPages;
    for (u64 i = 0; i < preAllocatedPages; ++i)
    {
        auto* page = new (manager->preAllocatedBlock + i * pageSize) SPage(backing);
        page->preAllocated = 1;
        page->next = manager->freePages;
        manager->freePages = page;
    }
    m_lock = new (lockBlock) std::atomic<u32>(0);
    m_pages = manager;
    m_maxSize = maxSize;
    // Clears the offset within a page: with 65536-byte pages the low 16 bits go, leaving the
    // address of the page header. This needs pages aligned to their own size.
    m_pageMask = ~(pageSize - 1);
    m_granularity = granularity;
    m_granularityShift = manager->granularityShift;
    m_classCount = manager->classCount;
    m_classTable = manager->classTable.Data();
    m_reciprocals = manager->reciprocals.Data();
    SetNameAndParent(backing, name);
    return true;
}

void CSmallBlockAllocator::Shutdown()
{
    if (m_pages == nullptr)
        return;
    SPageManager* manager = m_pages;
    for (SPage* page = manager->freePages; page != nullptr;)
    {
        SPage* next = page->next;
        page->ranges.Free();
        if (!page->preAllocated)
        {
            UnpoisonRegion(page, manager->pageSize);
            manager->backing->FreeAligned(page);
        }
        page = next;
    }
    if (manager->preAllocatedBlock != nullptr)
    {
        for (u64 i = 0; i < manager->preAllocatedCount; ++i)
        {
            auto* page = reinterpret_cast<SPage*>(manager->preAllocatedBlock + i * manager->pageSize);
            page->ranges.Free();
            page->~SPage();
        }
        UnpoisonRegion(manager->preAllocatedBlock, manager->preAllocatedCount * manager->pageSize);
        manager->backing->FreeAligned(manager->preAllocatedBlock);
    }
    // The page manager and the lock go back to the allocator that was current at set-up.
    CAllocator* owner = manager->owner;
    manager->~SPageManager();
    owner->Free(manager);
    owner->Free(m_lock);
    m_pages = nullptr;
    m_lock = nullptr;
    m_maxSize = 0;
    m_pageMask = 0;
    m_granularity = 0;
    m_granularityShift = 0;
    m_classCount = 0;
    m_classTable = nullptr;
    m_reciprocals = nullptr;
    Detach();
}

const CSmallBlockAllocator::SPage* CSmallBlockAllocator::GetClassPage(u64 classIndex) const
{
    if (m_pages == nullptr || classIndex >= m_pages->classCount)
        return nullptr;
    const SPage* page = m_pages->classTable[classIndex];
    return page != &m_pages->sentinel ? page : nullptr;
}

u64 CSmallBlockAllocator::GetFullPageCount() const
{
    u64 count = 0;
    for (const SPage* page = m_pages != nullptr ? m_pages->fullPages : nullptr; page != nullptr; page = page->next)
        ++count;
    return count;
}

u64 CSmallBlockAllocator::GetFreePageCount() const
{
    u64 count = 0;
    for (const SPage* page = m_pages != nullptr ? m_pages->freePages : nullptr; page != nullptr; page = page->next)
        ++count;
    return count;
}

// Takes the lowest free index of the page. The caller holds the lock and has checked that
// usedCount is below blockCount, so the range list is not empty.
inline void* CSmallBlockAllocator::TakeBlock(SPage* page, u64 classIndex)
{
    SRange* range = page->ranges.Data();
    const u64 index = range->first;
    // Ranges include both ends, so one with first equal to last holds a single block and is
    // removed once that is taken.
    if (range->first != range->last) [[likely]]
        ++range->first;
    else
        page->ranges.RemoveAt(0);
    // usedCount includes the blocks under the header and tells when the page is full; liveCount
    // leaves them out and tells when it is empty.
    ++page->usedCount;
    ++page->liveCount;
    const u64 granules = classIndex + 1;
    // With a granularity of 16, class 2 has 3 granules, so index 5 lies at (5 * 3) << 4 = 240
    // bytes.
    u8* block = reinterpret_cast<u8*>(page) + ((index * granules) << m_granularityShift);
    UnpoisonRegion(block, granules << m_granularityShift);
    return block;
}

CSmallBlockAllocator::SPage* CSmallBlockAllocator::TakeFreshPage()
{
    SPageManager* manager = m_pages;
    if (SPage* page = manager->freePages; page != nullptr)
    {
        manager->freePages = page->next;
        // The range list keeps its storage for the page's next class.
        page->ranges.Clear();
        page->marker = kPageMarker;
        return page;
    }
    // Alignment to the page size is what lets a block's address be masked down to this header.
    void* memory = manager->backing->AllocateAligned(manager->pageSize, manager->pageSize);
    return memory != nullptr ? new (memory) SPage(manager->backing) : nullptr;
}

// Lays the page out for a class as one free range behind the header. A 65536-byte page of 48-byte
// blocks has a blockCount of 1365, so the last index is 1364 and 16 bytes at the end stay unused.
// On false the caller must return the page.
bool CSmallBlockAllocator::StartPage(SPage* page, u64 classIndex)
{
    const u64 blockSize = (classIndex + 1) * m_pages->granularity;
    const u64 first = HeaderBlocks(blockSize);
    page->prev = nullptr;
    page->next = nullptr;
    page->classIndex = static_cast<u16>(classIndex);
    page->liveCount = 0;
    page->onFullList = 0;
    page->blockCount = m_pages->pageSize / blockSize;
    page->usedCount = first;
    page->ranges.Clear();
    const SRange all = {static_cast<u16>(first), static_cast<u16>(page->blockCount - 1)};
    if (page->ranges.Add(all) == nullptr)
        return false;
    u8* blocks = reinterpret_cast<u8*>(page) + first * blockSize;
    PoisonRegion(blocks, (page->blockCount - first) * blockSize);
    return true;
}

// Expects a page that is already out of the class and full lists, since its links are overwritten
// or its memory given up.
void CSmallBlockAllocator::ReturnPage(SPage* page)
{
    SPageManager* manager = m_pages;
    // A pre-allocated page is part of one larger block and cannot be freed alone.
    if (manager->releaseEmptyPages && !page->preAllocated)
    {
        page->ranges.Free();
        page->~SPage();
        UnpoisonRegion(page, manager->pageSize);
        manager->backing->FreeAligned(page);
        return;
    }
    page->prev = nullptr;
    page->next = manager->freePages;
    manager->freePages = page;
}

inline void* CSmallBlockAllocator::AllocateUnlocked(u64 size)
{
    // Subtracting 1 keeps exact multiples in their own class: with a granularity of 16, sizes 33
    // to 48 become 32 to 47, which shift to class 2. Size 0 must not get here.
    const u64 classIndex = (size - 1) >> m_granularityShift;
    SPage* page = m_classTable[classIndex];
    if (page->usedCount < page->blockCount) [[likely]]
        return TakeBlock(page, classIndex);
    return AllocateFromNextPage(classIndex);
}

// Retires a full current page to the full list, then moves on to the next page of the class or
// starts a fresh one. If no fresh page can be had, the full page becomes current again.
void* CSmallBlockAllocator::AllocateFromNextPage(u64 classIndex)
{
    SPage*& current = m_classTable[classIndex];
    SPage* page = current;
    SPageManager* manager = m_pages;
    SPage* sentinel = &manager->sentinel;
    SPage* next = nullptr;
    // The sentinel is shared by all classes, so it must not be linked into a list.
    if (page != sentinel)
    {
        next = page->next;
        page->prev = nullptr;
        page->next = manager->fullPages;
        if (manager->fullPages != nullptr)
            manager->fullPages->prev = page;
        manager->fullPages = page;
        page->onFullList = 1;
    }
    if (next != nullptr)
    {
        // Pages behind the current one came back from the full list after a free, so they have
        // room.
        next->prev = nullptr;
        current = next;
    }
    else
    {
        SPage* fresh = TakeFreshPage();
        if (fresh != nullptr && !StartPage(fresh, classIndex))
        {
            ReturnPage(fresh);
            fresh = nullptr;
        }
        if (fresh == nullptr)
        {
            // Put the full page back where it was: the class's current page.
            if (page != sentinel)
            {
                manager->fullPages = page->next;
                if (manager->fullPages != nullptr)
                    manager->fullPages->prev = nullptr;
                page->next = nullptr;
                page->onFullList = 0;
            }
            return nullptr;
        }
        current = fresh;
    }
    if (current->usedCount >= current->blockCount)
        return nullptr;
    return TakeBlock(current, classIndex);
}

// Gives the block's size when the address is the start of a block now handed out, else 0. The
// outputs are written only on success; rangePosition is where a new range for the index would be
// inserted.
inline u64 CSmallBlockAllocator::LiveBlockSize(const void* block, u64* rangePosition, u64* blockIndex) const
{
    const auto address = reinterpret_cast<uintptr_t>(block);
    const auto* page = reinterpret_cast<const SPage*>(address & m_pageMask);
    if (page->marker != kPageMarker || page->classIndex >= m_classCount || page->liveCount == 0)
        return 0;
    const u64 offset = address - reinterpret_cast<uintptr_t>(page);
    // offset / blockSize through the class's reciprocal: (offset / granularity) / (class + 1). The product's low
    // 32 bits stay below the reciprocal exactly when the division leaves no remainder.
    const u64 reciprocal = m_reciprocals[page->classIndex];
    // For 48-byte blocks at a granularity of 16 the reciprocal is 1431655766. Offset 240 is 15
    // granules: the product is 5 in the high half and 10 in the low, so the index is 5. Offset 256
    // is 16 granules: the low half is 1431655776, not below the reciprocal, so no block starts
    // there.
    const u64 product = (offset >> m_granularityShift) * reciprocal;
    const u64 index = product >> 32;
    // The first test catches offsets inside a granule, which the shift drops; the last two rule
    // out the header and the unused tail.
    if ((offset & (m_granularity - 1)) != 0 || (product & 0xFFFFFFFFull) >= reciprocal || offset < kPageHeaderSize ||
        index >= page->blockCount)
        return 0;
    const u64 blockSize = (page->classIndex + 1ull) << m_granularityShift;
    // A live block lies in no free range; position is the first range above it.
    const CArray<SRange>& ranges = page->ranges;
    // With free ranges 2-4 and 8-9, index 6 gives position 1 and is live, as range 0 ends at 4;
    // index 3 also gives position 1 but lies in range 0 and is free.
    u64 position = 0;
    while (position < ranges.Count() && ranges[position].first <= index)
        ++position;
    if (position > 0 && ranges[position - 1].last >= index)
        return 0;
    *rangePosition = position;
    *blockIndex = index;
    return blockSize;
}

// The caller holds the lock. False leaves the page unchanged, either because the block is not live
// or because the range list could not take its index.
inline bool CSmallBlockAllocator::FreeUnlocked(void* block)
{
    u64 position = 0;
    u64 index = 0;
    const u64 blockSize = LiveBlockSize(block, &position, &index);
    if (blockSize == 0)
        return false;
    auto* page = reinterpret_cast<SPage*>(reinterpret_cast<uintptr_t>(block) & m_pageMask);

    // Give the index back to the sorted ranges, merging with the neighbours it touches.
    CArray<SRange>& ranges = page->ranges;
    // Merging keeps separate ranges from touching: with 2-4 and 6-9 free, giving back 5 leaves the
    // one range 2-9.
    const bool touchesPrevious = position > 0 && ranges[position - 1].last + 1u == index;
    const bool touchesNext = position < ranges.Count() && ranges[position].first == index + 1;
    if (touchesPrevious && touchesNext)
    {
        ranges[position - 1].last = ranges[position].last;
        ranges.RemoveAt(position);
    }
    else if (touchesPrevious)
        ranges[position - 1].last = static_cast<u16>(index);
    else if (touchesNext)
        ranges[position].first = static_cast<u16>(index);
    else if (!InsertRange(page, position, index))
        return false;
    PoisonRegion(block, blockSize);
    --page->usedCount;
    --page->liveCount;
    if (page->onFullList || page->liveCount == 0) [[unlikely]]
        RelinkPage(page);
    return true;
}

// The one way of giving a block back that lengthens the range list, so the one that may need more
// memory for it.
bool CSmallBlockAllocator::InsertRange(SPage* page, u64 position, u64 index)
{
    const SRange single = {static_cast<u16>(index), static_cast<u16>(index)};
    return page->ranges.InsertAt(position, single);
}

// Puts a page that was full back in its class's list, and takes an empty one out. A page with room
// for a single block goes through both steps in one free.
void CSmallBlockAllocator::RelinkPage(SPage* page)
{
    SPageManager* manager = m_pages;
    SPage*& current = m_classTable[page->classIndex];
    SPage* sentinel = &manager->sentinel;
    if (page->onFullList)
    {
        page->onFullList = 0;
        if (page->prev != nullptr)
            page->prev->next = page->next;
        else
            manager->fullPages = page->next;
        if (page->next != nullptr)
            page->next->prev = page->prev;
        if (current == sentinel)
        {
            page->prev = nullptr;
            page->next = nullptr;
            current = page;
        }
        else
        {
            page->prev = current;
            page->next = current->next;
            if (current->next != nullptr)
                current->next->prev = page;
            current->next = page;
        }
    }
    if (page->liveCount == 0)
    {
        if (current == page)
        {
            current = page->next != nullptr ? page->next : sentinel;
            if (page->next != nullptr)
                page->next->prev = nullptr;
        }
        else
        {
            if (page->prev != nullptr)
                page->prev->next = page->next;
            if (page->next != nullptr)
                page->next->prev = page->prev;
        }
        // Comes last, because ReturnPage reuses the links or frees the page.
        ReturnPage(page);
    }
}

void* CSmallBlockAllocator::Allocate(u64 size)
{
    // Size 0 wraps round; an allocator that is not set up has a maximum of 0.
    if (size - 1 >= m_maxSize) [[unlikely]]
        return RefuseAllocation(size);
    // m_maxSize is above 0 here, so Init has run and m_lock is set.
    CSpinWordGuard guard(*m_lock);
    return AllocateUnlocked(size);
}

// Reports only a size that is too large; size 0 and an allocator that is not set up give null
// silently.
void* CSmallBlockAllocator::RefuseAllocation(u64 size) const
{
    if (size != 0 && m_pages != nullptr)
        ReportError(ZYR_RAISE(kCodeError, "Small block allocator %s: %llu bytes exceed the largest block of %llu",
                              m_name != nullptr ? m_name : "", static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(m_maxSize)),
                    kLogError);
    return nullptr;
}

// Free and Reallocate call this after their guard has ended, so the spin lock is not held while
// reporting.
void CSmallBlockAllocator::ReportNotLive(const void* block) const
{
    ReportError(ZYR_RAISE(kCodeError, "Small block allocator %s: %p is not a live block",
                          m_name != nullptr ? m_name : "", block),
                kLogError);
}

// Moves a live block each time, even within one size class. Check, copy and release share one
// guard, and when no new block can be had the old one stays live with its contents.
void* CSmallBlockAllocator::Reallocate(void* block, u64 size)
{
    if (block == nullptr)
        return Allocate(size);
    if (size == 0)
    {
        Free(block);
        return nullptr;
    }
    if (m_pages == nullptr)
        return nullptr;
    if (size > m_maxSize)
        return RefuseAllocation(size); // Raises the error and gives null; the old block stays.
    void* moved = nullptr;
    {
        CSpinWordGuard guard(*m_lock);
        u64 position = 0;
        u64 index = 0;
        const u64 oldSize = LiveBlockSize(block, &position, &index);
        if (oldSize != 0)
        {
            moved = AllocateUnlocked(size);
            if (moved == nullptr)
                return nullptr;
            // oldSize is the full block size, not the size once asked for: growing a 48-byte block
            // to 100 copies 48 bytes, shrinking it to 16 copies 16.
            std::memcpy(moved, block, size < oldSize ? size : oldSize);
            // Looks the block up again, as the new allocation may have altered the ranges of the
            // same page.
            if (FreeUnlocked(block))
                return moved;
        }
    }
    // Not a live block of this allocator (or its range list could not take it back).
    ReportNotLive(block);
    // Null when the block was not live; the new block when only the release failed.
    return moved;
}

// Zeroed and aligned requests are not served: this and the next two methods give null for any
// arguments, and FreeAligned does nothing.
void* CSmallBlockAllocator::AllocateZeroed(u64, u64)
{
    return nullptr;
}

void* CSmallBlockAllocator::ReallocateZeroed(void*, u64, u64)
{
    return nullptr;
}

void* CSmallBlockAllocator::AllocateAligned(u64, u64)
{
    return nullptr;
}

void CSmallBlockAllocator::Free(void* block)
{
    if (block == nullptr || m_pages == nullptr)
        return;
    bool freed = false;
    {
        CSpinWordGuard guard(*m_lock);
        freed = FreeUnlocked(block);
    }
    if (!freed) [[unlikely]]
        ReportNotLive(block);
}

void CSmallBlockAllocator::FreeAligned(void*) {}

u64 CSmallBlockAllocator::GetUsedBytes()
{
    return 0;
}

u64 CSmallBlockAllocator::GetFreeBytes()
{
    return 0;
}

const char* CSmallBlockAllocator::GetStats(SAllocatorStats* stats)
{
    if (stats != nullptr)
    {
        stats->baseAddress = m_pages != nullptr ? reinterpret_cast<uintptr_t>(m_pages->preAllocatedBlock) : 0;
        stats->maxAllocationSize = m_maxSize;
        stats->minAllocationSize = 4;
        stats->granularity = 0;
        stats->name = m_name;
    }
    return m_name;
}

void CSmallBlockAllocator::Validate() {}

// Walks the pages linked to each class; pages on the full list appear only in FullPageCount.
void CSmallBlockAllocator::PrintStats(CStringTable* table)
{
    if (table == nullptr || m_pages == nullptr)
        return;
    SPageManager* manager = m_pages;
    table->Add("== Small Block Allocator Stats ==");
    table->Add("");
    table->AddFormat("FullPageCount : %llu", static_cast<unsigned long long>(GetFullPageCount()));
    table->Add("");
    for (u64 c = 0; c < manager->classCount; ++c)
    {
        const SPage* page = manager->classTable[c];
        if (page == &manager->sentinel)
            continue;
        const u64 blockSize = (c + 1) * manager->granularity;
        table->AddFormat("Blocksize %llu:", static_cast<unsigned long long>(blockSize));
        u64 usedBlocks = 0;
        u64 pages = 0;
        for (; page != nullptr; page = page->next)
        {
            const f32 usage = static_cast<f32>(page->usedCount) / static_cast<f32>(page->blockCount) * 100.0f;
            // Fuller pages get no line of their own but still count in the class's usage below.
            if (usage < kReportedUsageLimit)
                table->AddFormat("|    Used: (%.02f%%) %llu/%llu", static_cast<f64>(usage),
                                 static_cast<unsigned long long>(page->usedCount),
                                 static_cast<unsigned long long>(page->blockCount));
            usedBlocks += page->usedCount;
            ++pages;
        }
        table->AddFormat("| Usage: %.02f/%.02f (KiB)", static_cast<f64>(usedBlocks * blockSize) / 1024.0,
                         static_cast<f64>(pages * manager->pageSize) / 1024.0);
    }
}
} // namespace NZyrEngine
