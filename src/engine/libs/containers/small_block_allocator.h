#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/string_table.h"
#include "memory/allocator.h"

#include <atomic>

namespace NZyrEngine
{
// Serves requests of a bounded size from pages of equal blocks: the block
// size is the request rounded up to the granularity, each size class has its
// own pages, and each page keeps its free blocks as sorted, merged index
// ranges. Pages are aligned to their size, so a block's page is one mask
// away and blocks need no header. Pages set aside at set-up stay for the
// allocator's life; further pages come from the backing allocator one by one.
class CSmallBlockAllocator : public CAllocator
{
public:
    static constexpr u64 kPageHeaderSize = 104;
    static constexpr u64 kPageMarker = 0x0123456789ABCDEFull;
    static constexpr u64 kMaxBlocksPerPage = 0x10000;

    // Inclusive range of free block indexes of a page.
    struct SRange
    {
        u16 first;
        u16 last;
    };

    // Header at the start of every page; the blocks it covers are never free.
    struct SPage
    {
        SPage* prev;
        SPage* next;
        CArray<SRange> ranges;
        u64 blockCount;
        u64 usedCount;
        u16 classIndex;
        u16 liveCount;
        u16 onFullList;
        u16 preAllocated;
        u64 marker;

        explicit SPage(CAllocator* rangeAllocator);
    };

    CSmallBlockAllocator() = default;
    ~CSmallBlockAllocator() override;

    // Sets up classes of granularity, 2 x granularity, ... maxSize bytes over pages of pageSize bytes from
    // backing, preAllocatedPages of them taken at once and kept; with releaseEmptyPages, other pages go back to
    // backing when they empty. The lock and page manager come from the current allocator. False (still unset)
    // when the sizes are unusable or memory cannot be had.
    bool Init(CAllocator* backing, const char* name, u64 pageSize, u64 maxSize, u64 granularity, u64 preAllocatedPages,
              bool releaseEmptyPages);
    // Returns the free pages and the set-aside pages, the class table, the page manager and the lock;
    // every block must have been freed.
    void Shutdown();

    // A block of at least size bytes; null for size 0, when no page can be had, or (as an error) for a size
    // above the maximum.
    void* Allocate(u64 size) override;
    // Moves the block to one of size bytes, keeping the smaller size's bytes; null keeps the old block.
    // A null block allocates; size 0 frees.
    void* Reallocate(void* block, u64 size) override;
    // Not supported: null.
    void* AllocateZeroed(u64 count, u64 size) override;
    // Not supported: null.
    void* ReallocateZeroed(void* block, u64 count, u64 size) override;
    // Not supported: null.
    void* AllocateAligned(u64 alignment, u64 size) override;
    // Returns a block to its page; null is ignored and a pointer that is not a live block of this allocator
    // is refused as an error.
    void Free(void* block) override;
    // Does nothing: aligned blocks are never handed out.
    void FreeAligned(void* block) override;
    // Not tracked: 0.
    u64 GetUsedBytes() override;
    // Not tracked: 0.
    u64 GetFreeBytes() override;
    // Writes the set-aside pages' address, the largest and smallest request size and the name; returns the name.
    const char* GetStats(SAllocatorStats* stats) override;
    // Nothing to check.
    void Validate() override;
    // Appends the usage report, one line per text: full pages, and per class its pages below 90% use and its
    // used and held KiB.
    virtual void PrintStats(CStringTable* table);

    // Largest request in bytes.
    u64 GetMaxAllocationSize() const { return m_maxSize; }
    // The current page of a class, or null when the class has none.
    const SPage* GetClassPage(u64 classIndex) const;
    // Pages on the full-page list.
    u64 GetFullPageCount() const;
    // Pages on the free-page list.
    u64 GetFreePageCount() const;

private:
    struct SPageManager
    {
        CAllocator* backing = nullptr;
        CAllocator* owner = nullptr;
        u64 pageSize = 0;
        u64 maxSize = 0;
        u64 granularity = 0;
        u64 classCount = 0;
        SPage sentinel;
        SPage* freePages = nullptr;
        SPage* fullPages = nullptr;
        CArray<SPage*> classTable;
        // Per class, the multiplier that divides a block offset (in granules) by the class's size in granules.
        CArray<u64> reciprocals;
        u64 granularityShift = 0;
        u64 preAllocatedCount = 0;
        u8* preAllocatedBlock = nullptr;
        u64 releaseEmptyPages = 0;

        explicit SPageManager(CAllocator* backingAllocator);
    };

    void* AllocateUnlocked(u64 size);
    [[gnu::cold]] void* RefuseAllocation(u64 size) const;
    [[gnu::cold]] void ReportNotLive(const void* block) const;
    void* AllocateFromNextPage(u64 classIndex);
    bool InsertRange(SPage* page, u64 position, u64 index);
    void RelinkPage(SPage* page);
    u64 LiveBlockSize(const void* block, u64* rangePosition, u64* blockIndex) const;
    bool FreeUnlocked(void* block);
    SPage* TakeFreshPage();
    bool StartPage(SPage* page, u64 classIndex);
    void* TakeBlock(SPage* page, u64 classIndex);
    void ReturnPage(SPage* page);

    std::atomic<u32>* m_lock = nullptr;
    SPageManager* m_pages = nullptr;
    u64 m_maxSize = 0;
    // Copies of the page manager's fixed set-up, kept here so the hot paths reach them in one step.
    u64 m_pageMask = 0;
    u64 m_granularity = 0;
    u64 m_granularityShift = 0;
    u64 m_classCount = 0;
    SPage** m_classTable = nullptr;
    const u64* m_reciprocals = nullptr;
};
} // namespace NZyrEngine
