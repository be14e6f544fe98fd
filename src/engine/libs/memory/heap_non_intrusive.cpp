/*
 * Hands out memory in 8,192-byte pages and keeps the bookkeeping in descriptor arrays taken from a
 * separate binned heap, so no headers sit beside the blocks. Memory arrives as slabs, from
 * Construct or Grow, and AddSlab turns each into one free run of pages. A request takes either a
 * slot in a page cut into equal power-of-two blocks or a whole run from the free-run bins; a free
 * finds the descriptor from the address and merges a released run with its free neighbours.
 * Allocate, Free and Reallocate hold the heap's lock around the Locked functions, which expect it
 * taken.
 */
#include "memory/heap_internal.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine::HeapMgr
{
// Descriptor of one 8,192-byte page. The first and the last descriptor of a
// run carry its state and point at the run's first descriptor; a small-block
// page is a run of one page cut into equal blocks.
struct cHeapNonIntrusive::SPageDesc
{
    // 64-byte sub-blocks in use (small-block page).
    u64 bitmap[2];
    SPageDesc* first;
    // Links of the one list a descriptor is in at a time: a free-run bin, or the partial or full
    // list of its size class. A run handed out whole is in no list.
    SPageDesc* prev;
    SPageDesc* next;
    // Pages in the run, valid in its first descriptor; MarkRun leaves it alone in the last one.
    u32 runLength;
    // Index into m_slabs. AddSlab sets it for every page, since any page can come to start a run
    // and PageAddress needs it there.
    u16 slab;
    u8 state;
    // Log2 of the block size minus 6: 0 for 64-byte blocks, 6 for 4,096-byte ones.
    u8 sizeClass;
    u32 subBlockSize;
    // Slots in use. Reaching the page's slot count moves it to the full list; reaching 0 gives it
    // back as a free run.
    u32 liveBlocks;
};

namespace
{
// State 0 matches none of these. It marks a descriptor that is not the edge of a run, so a pointer
// to such a page is refused as a block.
constexpr u8 kStateFree = 1;
constexpr u8 kStateAllocated = 2;
constexpr u8 kStateSmall = 4;
// Bounds both size and alignment, which keeps sums such as pages * kPageSize + alignment far below
// the u64 limit.
constexpr u64 kMaxRequest = 1ull << 47;
constexpr const char* kNoCallStack = "Unknown; 0x0; 0x0; 0x0; 0x0; 0x0; 0x0; 0x0; 0x0";
const char* const kYesNo[2] = {"No", "Yes"};

// Rounds down: Log2(5) is 2. The value must not be 0, for which __builtin_clzll has no defined
// result.
u32 Log2(u64 value)
{
    return 63u - static_cast<u32>(__builtin_clzll(value));
}

bool TestBit(const u64* bitmap, u64 bit)
{
    return (bitmap[bit / 64] >> (bit % 64)) & 1;
}

// Goes bit by bit, so a range may cross from one 64-bit word into the next.
void SetBits(u64* bitmap, u64 bit, u64 count, bool on)
{
    for (u64 i = bit; i < bit + count; ++i)
    {
        const u64 mask = 1ull << (i % 64);
        bitmap[i / 64] = on ? (bitmap[i / 64] | mask) : (bitmap[i / 64] & ~mask);
    }
}
} // namespace

// Copies the settings, then adds the first slab from the caller's memory or, when memory is null,
// from the system callback. On false the heap has no slab, and a system region taken on the way
// has been given back.
bool cHeapNonIntrusive::Construct(cMemoryManager* manager, HeapMgrThreadLock* lock, void* memory, cHeap* descriptorHeap,
                                  u64 size, const char* name, const SNIHeapParams& params)
{
    static_assert(sizeof(SPageDesc) == 56);
    m_manager = manager;
    m_lock = lock;
    m_descriptorHeap = descriptorHeap;
    const u64 alignment = params.defaultAlignment;
    // An alignment of 0 or one that is not a power of two falls back to 64, and smaller powers are
    // raised to it: 48 and 16 both give 64, while 256 stays.
    m_defaultAlignment = (alignment == 0 || (alignment & (alignment - 1)) != 0) ? 64 : std::max<u64>(64, alignment);
    m_minSize = std::max<u64>(64, params.minAllocationSize);
    m_maxSize = params.maxAllocationSize;
    m_allowGrowth = params.allowGrowth;
    m_growthSize = params.growthSize;
    m_reverseFreeOnly = params.reverseFreeOnly;
    m_allowNullFree = params.allowNullFree;
    m_allowZeroSize = params.allowZeroSizeAllocation;
    m_allowDestroyWithAllocations = params.allowDestroyWithAllocations;
    // Cleared first because strncpy writes no terminator when the name fills its limit; a longer
    // name is cut.
    std::memset(m_name, 0, sizeof(m_name));
    if (name != nullptr)
        std::strncpy(m_name, name, sizeof(m_name) - 1);
    // Caller memory is added as not owned, so ReleaseSlabs leaves it with the caller.
    if (memory != nullptr)
        return AddSlab(static_cast<u8*>(memory), size, false);
    const SSystemCallbacks& system = manager->GetSystemCallbacks();
    const u64 bytes = AlignUp(size, std::max<u64>(manager->GetPageSize(), kPageSize));
    u8* region = system.allocate != nullptr ? static_cast<u8*>(system.allocate(bytes, nullptr)) : nullptr;
    if (region == nullptr)
        return false;
    if (AddSlab(region, bytes, true))
        return true;
    // AddSlab did not record the region, so nothing else would give it back.
    system.free(region, bytes);
    return false;
}

// Gives up the slabs whether or not blocks still live in them, so pointers into them become
// invalid. It takes no lock itself.
void cHeapNonIntrusive::ReleaseSlabs()
{
    for (u32 i = 0; i < m_slabCount; ++i)
    {
        SSlab& slab = m_slabs[i];
        // Must come before the memory changes hands, or its next user would run into poisoned
        // bytes.
        UnpoisonRegion(slab.base, slab.pages * kPageSize);
        m_descriptorHeap->Free(slab.descriptors);
        // The system gets the address and size it handed out, not the aligned base and the
        // whole-page count derived from them.
        if (slab.ownsMemory)
            m_manager->GetSystemCallbacks().free(slab.memory, slab.bytes);
        slab = {};
    }
    m_slabCount = 0;
    // These heads point into the descriptor arrays just freed, so they and the mask must be
    // cleared together.
    for (SPageDesc*& bin : m_runBins)
        bin = nullptr;
    m_runMask = 0;
}

// On false nothing in the heap has changed and the memory still belongs to the caller; on true the
// slab table holds it.
bool cHeapNonIntrusive::AddSlab(u8* memory, u64 bytes, bool ownsMemory)
{
    if (m_slabCount == m_uMaxNumSlabs || memory == nullptr)
        return false;
    // Bytes before the first page boundary and after the last whole page go unused. With memory at
    // 0x1001000 and 0x10000 bytes, base is 0x1002000, skew 0x1000, and 7 pages fit.
    u8* base = reinterpret_cast<u8*>(AlignUp(Addr(memory), kPageSize));
    const u64 skew = static_cast<u64>(base - memory);
    if (bytes < skew + kPageSize)
        return false;
    const u64 pages = (bytes - skew) / kPageSize;
    // Costs 56 bytes per page: a 2 MB slab has 256 pages and takes 14,336 bytes of the descriptor
    // heap.
    auto* descriptors =
        static_cast<SPageDesc*>(m_descriptorHeap->Allocate(pages * sizeof(SPageDesc), 1024, cHeap::kBlockDescriptor));
    if (descriptors == nullptr)
        return false;
    std::memset(static_cast<void*>(descriptors), 0, pages * sizeof(SPageDesc));
    const u32 index = m_slabCount++;
    for (u64 i = 0; i < pages; ++i)
        descriptors[i].slab = static_cast<u16>(index);
    m_slabs[index] = {memory, bytes, base, pages, descriptors, ownsMemory};
    // Pages stay poisoned until AllocateLocked unpoisons the block it returns.
    PoisonRegion(base, pages * kPageSize);
    MarkRun(descriptors, pages, kStateFree);
    BinRunInsert(descriptors);
    return true;
}

// Adds a system slab that can hold a run of bytesNeeded. Callers must retry TakeRun afterwards,
// since growing reserves nothing for them.
bool cHeapNonIntrusive::Grow(u64 bytesNeeded)
{
    const SSystemCallbacks& system = m_manager->GetSystemCallbacks();
    if (m_slabCount == m_uMaxNumSlabs || system.allocate == nullptr || bytesNeeded > kMaxRequest)
        return false;
    const u64 page = std::max<u64>(m_manager->GetPageSize(), kPageSize);
    // The extra page makes up for what AddSlab may lose in aligning the base. With a growth size
    // of 0 and a 2 MB system page, a need of 8,192 bytes becomes 16,384 and then 2 MB.
    const u64 bytes = AlignUp(std::max(m_growthSize, bytesNeeded + kPageSize), page);
    u8* memory = static_cast<u8*>(system.allocate(bytes, nullptr));
    if (memory == nullptr)
        return false;
    if (AddSlab(memory, bytes, true))
        return true;
    system.free(memory, bytes);
    return false;
}

u8* cHeapNonIntrusive::PageAddress(const SPageDesc* page) const
{
    const SSlab& slab = m_slabs[page->slab];
    return slab.base + static_cast<u64>(page - slab.descriptors) * kPageSize;
}

// Scans the slabs in turn and rounds the address down to its page, so the caller still has to
// check that the pointer is the start of a block. Null means the address is in no slab's whole
// pages.
cHeapNonIntrusive::SPageDesc* cHeapNonIntrusive::FindPage(const void* pointer) const
{
    const u8* at = static_cast<const u8*>(pointer);
    for (u32 i = 0; i < m_slabCount; ++i)
    {
        const SSlab& slab = m_slabs[i];
        if (at >= slab.base && at < slab.base + slab.pages * kPageSize)
            return slab.descriptors + static_cast<u64>(at - slab.base) / kPageSize;
    }
    return nullptr;
}

// Writes just the two edges, which is enough because neighbours look at nothing else: the run
// after it reads the last descriptor and follows first to the start. For one page both are the
// same descriptor.
void cHeapNonIntrusive::MarkRun(SPageDesc* first, u64 pages, u8 state)
{
    SPageDesc* last = first + pages - 1;
    first->state = state;
    first->first = first;
    first->runLength = static_cast<u32>(pages);
    last->state = state;
    last->first = first;
}

void cHeapNonIntrusive::ListPush(SPageDesc*& head, SPageDesc* page)
{
    page->prev = nullptr;
    page->next = head;
    if (head != nullptr)
        head->prev = page;
    head = page;
}

// The head must belong to the list that holds the page, because a page without a predecessor is
// taken to be that head.
void cHeapNonIntrusive::ListRemove(SPageDesc*& head, SPageDesc* page)
{
    if (page->prev != nullptr)
        page->prev->next = page->next;
    else
        head = page->next;
    if (page->next != nullptr)
        page->next->prev = page->prev;
    page->prev = page->next = nullptr;
}

// Bin n holds runs of 2^n to 2^(n+1) - 1 pages, and the last bin also takes everything longer. The
// mask bit must be set exactly while the bin has runs, as TakeRun and LongestFreeRun trust it.
void cHeapNonIntrusive::BinRunInsert(SPageDesc* first)
{
    const u32 bin = std::min<u32>(m_uMaxNumBins - 1, Log2(first->runLength));
    ListPush(m_runBins[bin], first);
    m_runMask |= 1u << bin;
}

// Works out the bin from runLength again, so the length must not change while the run is binned.
void cHeapNonIntrusive::BinRunRemove(SPageDesc* first)
{
    const u32 bin = std::min<u32>(m_uMaxNumBins - 1, Log2(first->runLength));
    ListRemove(m_runBins[bin], first);
    if (m_runBins[bin] == nullptr)
        m_runMask &= ~(1u << bin);
}

// Returns a run of exactly the given pages, marked allocated, or null when no free run fits; pages
// must be at least 1. Bins are tried from the smallest that can fit upwards, and the first fitting
// run is split.
cHeapNonIntrusive::SPageDesc* cHeapNonIntrusive::TakeRun(u64 pages, u64 alignment)
{
    u32 mask = m_runMask & (~0u << std::min<u32>(m_uMaxNumBins - 1, Log2(pages)));
    while (mask != 0)
    {
        const u32 bin = static_cast<u32>(__builtin_ctz(mask));
        for (SPageDesc* run = m_runBins[bin]; run != nullptr; run = run->next)
        {
            const u64 length = run->runLength;
            // The starting bin can hold runs that are too short: a request for 5 pages starts at
            // bin 2, which holds 4 to 7.
            if (length < pages)
                continue;
            u64 skip = 0;
            if (alignment > kPageSize)
            {
                // Pages to pass over to reach the alignment. A run at an address ending in 0x6000
                // with 64 KB alignment skips 0xA000 bytes, 5 pages. The slab base is page-aligned,
                // so the division is exact.
                const u64 address = Addr(PageAddress(run));
                skip = (AlignUp(address, alignment) - address) / kPageSize;
                if (skip + pages > length)
                    continue;
            }
            BinRunRemove(run);
            run->state = 0;
            (run + length - 1)->state = 0;
            if (skip != 0)
            {
                MarkRun(run, skip, kStateFree);
                BinRunInsert(run);
            }
            SPageDesc* taken = run + skip;
            MarkRun(taken, pages, kStateAllocated);
            // The pages on either side return to the bins as runs of their own: taking 5 pages
            // after a skip of 2 from a run of 10 leaves free runs of 2 and 3.
            const u64 rest = length - skip - pages;
            if (rest != 0)
            {
                MarkRun(taken + pages, rest, kStateFree);
                BinRunInsert(taken + pages);
            }
            return taken;
        }
        mask &= mask - 1;
    }
    return nullptr;
}

// Frees a run and joins it with free runs on both sides, so two free runs never stay adjacent in a
// slab. Freeing pages 4 and 5 between free runs 2-3 and 6-9 gives one run of 8 pages from page 2.
void cHeapNonIntrusive::PutRun(SPageDesc* first, u64 pages)
{
    const SSlab& slab = m_slabs[first->slab];
    const u64 index = static_cast<u64>(first - slab.descriptors);
    // After a merge these edges may lie inside the larger run, where a leftover state could make
    // FreeLocked take the page for a block.
    first->state = 0;
    (first + pages - 1)->state = 0;
    // The descriptor before this run is the last of its neighbour, whose first pointer leads to
    // the start. The index check stops at the slab's edge, so runs do not join across slabs.
    if (index > 0 && (first - 1)->state == kStateFree)
    {
        SPageDesc* left = (first - 1)->first;
        BinRunRemove(left);
        (first - 1)->state = 0;
        left->state = 0;
        pages += left->runLength;
        first = left;
    }
    const u64 end = static_cast<u64>(first - slab.descriptors) + pages;
    // The end is counted from the possibly moved first, and the descriptor there is the start of
    // the next run.
    if (end < slab.pages && slab.descriptors[end].state == kStateFree)
    {
        SPageDesc* right = slab.descriptors + end;
        BinRunRemove(right);
        const u64 rightLength = right->runLength;
        right->state = 0;
        (right + rightLength - 1)->state = 0;
        pages += rightLength;
    }
    MarkRun(first, pages, kStateFree);
    BinRunInsert(first);
}

// Needs the lock held. Returns null for a refused or failed request, with the counters unchanged.
void* cHeapNonIntrusive::AllocateLocked(u64 size, u64 alignment)
{
    if (size == 0)
    {
        if (!m_allowZeroSize)
            return nullptr;
        size = m_minSize;
    }
    if (alignment == 0)
        alignment = m_defaultAlignment;
    // The upper limit is tested against the requested size, before rounding to a block; a limit of
    // 0 means none.
    if ((alignment & (alignment - 1)) != 0 || alignment > kMaxRequest || size > kMaxRequest ||
        (m_maxSize != 0 && size > m_maxSize))
        return nullptr;
    alignment = std::max<u64>(alignment, 64);
    size = std::max(size, m_minSize);
    u8* user = nullptr;
    u64 bytes = 0;
    // Up to half a page goes into shared small-block pages, which therefore hold at least two
    // blocks; anything larger or more strictly aligned gets whole pages.
    if (size <= kPageSize / 2 && alignment <= kPageSize / 2)
    {
        // Rounds up to a power of two: 100 bytes gives Log2(99) + 1 = 7, so 128 and size class 1;
        // with alignment 256 it gives 256. Blocks of such sizes in an aligned page are aligned to
        // their own size, so no further adjustment is needed.
        bytes = std::max<u64>(alignment, 1ull << (Log2(size - 1) + 1));
        const u32 sizeClass = Log2(bytes) - 6;
        SPageDesc* page = m_partialPages[sizeClass];
        if (page == nullptr)
        {
            page = TakeRun(1, kPageSize);
            if (page == nullptr && m_allowGrowth && Grow(kPageSize))
                page = TakeRun(1, kPageSize);
            if (page == nullptr)
                return nullptr;
            // TakeRun marked the page as a whole allocated run. The small state must replace that,
            // or frees of its blocks would be judged as frees of a run.
            page->state = kStateSmall;
            page->sizeClass = static_cast<u8>(sizeClass);
            page->subBlockSize = static_cast<u32>(bytes);
            page->bitmap[0] = page->bitmap[1] = 0;
            page->liveBlocks = 0;
            ListPush(m_partialPages[sizeClass], page);
        }
        const u64 step = bytes / kSubBlockSize;
        // A block covers several bitmap bits, set and cleared together, so testing the first is
        // enough: block 3 of a 128-byte page is bits 6 and 7. The search ends within the page
        // because pages in the partial list have a free slot.
        const u64 blocks = kPageSize / bytes;
        u64 block = 0;
        while (block < blocks && TestBit(page->bitmap, block * step))
            ++block;
        SetBits(page->bitmap, block * step, step, true);
        if (++page->liveBlocks == blocks)
        {
            ListRemove(m_partialPages[sizeClass], page);
            ListPush(m_fullPages[sizeClass], page);
        }
        user = PageAddress(page) + block * bytes;
    }
    else
    {
        const u64 pages = (size + kPageSize - 1) / kPageSize;
        SPageDesc* run = TakeRun(pages, alignment);
        // Alignment is added to the need so that the pages TakeRun skips still leave a long enough
        // run.
        if (run == nullptr && m_allowGrowth && Grow(pages * kPageSize + alignment))
            run = TakeRun(pages, alignment);
        if (run == nullptr)
            return nullptr;
        bytes = pages * kPageSize;
        user = PageAddress(run);
    }
    // Counts the block's rounded size, so a 100-byte request adds 128. FreeLocked must subtract
    // the same figure, which it reads back from the descriptor.
    m_usedBytes += bytes;
    m_peakUsedBytes = std::max(m_peakUsedBytes, m_usedBytes);
    ++m_liveCount;
    m_peakLiveCount = std::max(m_peakLiveCount, m_liveCount);
    ++m_allocationCounter;
    UnpoisonRegion(user, bytes);
    return user;
}

// Needs the lock held. False means the pointer is not the start of a live block, and nothing has
// changed.
bool cHeapNonIntrusive::FreeLocked(void* pointer)
{
    SPageDesc* page = FindPage(pointer);
    if (page == nullptr)
        return false;
    u8* at = static_cast<u8*>(pointer);
    u64 bytes = 0;
    if (page->state == kStateSmall)
    {
        bytes = page->subBlockSize;
        const u64 offset = static_cast<u64>(at - PageAddress(page));
        const u64 step = bytes / kSubBlockSize;
        // Refuses a pointer into the middle of a block and a slot that is already free.
        if (offset % bytes != 0 || !TestBit(page->bitmap, offset / kSubBlockSize))
            return false;
        SetBits(page->bitmap, offset / kSubBlockSize, step, false);
        const u64 blocks = kPageSize / bytes;
        // Compares the count before the decrement: a page that was full has a free slot again and
        // must be findable by AllocateLocked.
        if (page->liveBlocks-- == blocks)
        {
            ListRemove(m_fullPages[page->sizeClass], page);
            ListPush(m_partialPages[page->sizeClass], page);
        }
        if (page->liveBlocks == 0)
        {
            // Must leave the list before PutRun, which uses the same link fields for the free-run
            // bin.
            ListRemove(m_partialPages[page->sizeClass], page);
            PutRun(page, 1);
        }
    }
    else if (page->state == kStateAllocated && page->first == page && at == PageAddress(page))
    {
        bytes = static_cast<u64>(page->runLength) * kPageSize;
        PutRun(page, page->runLength);
    }
    else
        return false;
    m_usedBytes -= bytes;
    --m_liveCount;
    PoisonRegion(at, bytes);
    return true;
}

// The rounded size of a live block, or 0 when the pointer is not the start of one. Live blocks
// have at least 64 bytes, so 0 cannot be mistaken for a size.
u64 cHeapNonIntrusive::BlockSizeLocked(const void* pointer) const
{
    const SPageDesc* page = FindPage(pointer);
    if (page == nullptr)
        return 0;
    if (page->state == kStateSmall)
    {
        // Only the start of a slot in use is a block.
        const u64 offset = static_cast<u64>(static_cast<const u8*>(pointer) - PageAddress(page));
        return offset % page->subBlockSize == 0 && TestBit(page->bitmap, offset / kSubBlockSize) ? page->subBlockSize
                                                                                                 : 0;
    }
    if (page->state == kStateAllocated && page->first == page && pointer == PageAddress(page))
        return static_cast<u64>(page->runLength) * kPageSize;
    return 0;
}

void* cHeapNonIntrusive::Allocate(u64 size, u64 alignment)
{
    m_lock->Lock();
    void* user = AllocateLocked(size, alignment);
    m_lock->Unlock();
    return user;
}

void cHeapNonIntrusive::Free(void* pointer)
{
    if (pointer == nullptr)
        return;
    m_lock->Lock();
    // The error is raised after unlocking, so the error callback does not run under the heap's
    // lock.
    const bool freed = FreeLocked(pointer);
    m_lock->Unlock();
    if (!freed)
        RaiseHeapError(kErrorBadFree, "Free of 0x%016llX in heap %s: not an allocated block", Ull(Addr(pointer)),
                       m_name);
}

void* cHeapNonIntrusive::Reallocate(void* pointer, u64 size, u64 alignment)
{
    if (pointer == nullptr)
        return Allocate(size, alignment);
    if (size == 0)
    {
        Free(pointer);
        return nullptr;
    }
    m_lock->Lock();
    const u64 oldSize = BlockSizeLocked(pointer);
    void* result = nullptr;
    // Stays in place while the rounded block is big enough: a 100-byte block can grow to 128. A
    // smaller size keeps the whole block, with no pages given back.
    if (oldSize != 0 && size <= oldSize && (alignment == 0 || Addr(pointer) % alignment == 0))
        result = pointer;
    else if (oldSize != 0)
    {
        // The new block comes first, so a failure returns null and leaves the old block intact.
        // Both steps run under one lock, so no other thread can free the old block between them.
        result = AllocateLocked(size, alignment);
        if (result != nullptr)
        {
            std::memcpy(result, pointer, std::min(oldSize, size));
            FreeLocked(pointer);
        }
    }
    m_lock->Unlock();
    if (oldSize == 0)
        RaiseHeapError(kErrorBadFree, "Reallocate of 0x%016llX in heap %s: not an allocated block", Ull(Addr(pointer)),
                       m_name);
    return result;
}

u64 cHeapNonIntrusive::GetBlockSize(const void* pointer)
{
    m_lock->Lock();
    const u64 size = BlockSizeLocked(pointer);
    m_lock->Unlock();
    return size;
}

// The highest non-empty bin contains the longest run, but runs inside a bin are unsorted, so its
// whole list is read.
u64 cHeapNonIntrusive::LongestFreeRun() const
{
    if (m_runMask == 0)
        return 0;
    u64 longest = 0;
    for (const SPageDesc* run = m_runBins[Log2(m_runMask)]; run != nullptr; run = run->next)
        longest = std::max<u64>(longest, run->runLength);
    return longest;
}

const char* cHeapNonIntrusive::GetStats(SAllocatorStats* stats)
{
    if (stats == nullptr)
        return m_name;
    m_lock->Lock();
    u64 total = 0;
    for (u32 i = 0; i < m_slabCount; ++i)
        total += m_slabs[i].pages * kPageSize;
    stats->baseAddress = m_slabCount != 0 ? Addr(m_slabs[0].base) : 0;
    stats->usedBytes = m_usedBytes;
    // Free slots in small-block pages count as free here, while largestFreeBlock looks at free
    // runs alone; free bytes can therefore be plentiful with a largest block of 0.
    stats->freeBytes = total - m_usedBytes;
    stats->liveAllocations = m_liveCount;
    stats->peakUsedBytes = m_peakUsedBytes;
    stats->peakLiveAllocations = m_peakLiveCount;
    stats->largestFreeBlock = LongestFreeRun() * kPageSize;
    stats->totalBytes = total;
    stats->maxAllocationSize = m_maxSize;
    stats->minAllocationSize = m_minSize;
    stats->granularity = m_defaultAlignment;
    stats->name = m_name;
    m_lock->Unlock();
    return m_name;
}

u64 cHeapNonIntrusive::GetFreeBytes()
{
    u64 total = 0;
    for (u32 i = 0; i < m_slabCount; ++i)
        total += m_slabs[i].pages * kPageSize;
    return total - m_usedBytes;
}

u64 cHeapNonIntrusive::GetUsedBytes()
{
    return m_usedBytes;
}

// Ignores its argument, as this heap has no per-bin section. The fragment figures and two of the
// Yes/No lines are constants. Print callbacks run with the lock held.
void cHeapNonIntrusive::Report(bool)
{
    m_lock->Lock();
    u64 total = 0;
    for (u32 i = 0; i < m_slabCount; ++i)
        total += m_slabs[i].pages * kPageSize;
    PrintLine("%s", kDashLine);
    PrintLine("Logging Non Intrusive Heap: %s", m_name);
    PrintLine("Number of Slabs: %d", static_cast<int>(m_slabCount));
    PrintLine("Heap Size: %dMB (%dk (0x%llxk))", static_cast<int>(total >> 20), static_cast<int>(total >> 10),
              Ull(total >> 10));
    PrintLine("Total Allocations: %d", static_cast<int>(m_liveCount));
    PrintLine("Total Memory Used: %lluk (%llu bytes)", Ull(m_usedBytes >> 10), Ull(m_usedBytes));
    PrintLine("Total Fragments: %d", 0);
    PrintLine("Total Fragmented Memory: %lluk", Ull(0));
    PrintLine("Allow Null Free: %s", kYesNo[m_allowNullFree]);
    PrintLine("Allow 0 size Alloc: %s", kYesNo[m_allowZeroSize]);
    PrintLine("Allow destructions with allocations: %s", kYesNo[m_allowDestroyWithAllocations]);
    PrintLine("Allow Out of Memory return: %s", kYesNo[0]);
    PrintLine("Reverse free only: %s", kYesNo[m_reverseFreeOnly]);
    PrintLine("Perform End allocation only: %s", kYesNo[0]);
    PrintLine("Default alignment: %d", static_cast<int>(m_defaultAlignment));
    PrintLine("Minimum allocation size: %d", static_cast<int>(m_minSize));
    PrintLine("Maximum allocation size: %d", static_cast<int>(m_maxSize));
    PrintLine("%s", kDashLine);
    m_lock->Unlock();
}

// Visits slabs in table order and hops from run to run, listing the slots of small-block pages one
// by one. Callbacks run with the lock held, so they must not depend on another thread that waits
// for this heap.
void cHeapNonIntrusive::Dump(void* context, bool withFreeBlocks)
{
    m_lock->Lock();
    u64 total = 0;
    for (u32 i = 0; i < m_slabCount; ++i)
        total += m_slabs[i].pages * kPageSize;
    PrintLine("%s", kDashLine);
    DumpLine(context, true, "_HeapHeadMarker_; %s; %llu; %u; %u; %llu; %llu; %llu; %llu; %u; %llu; %u; %llu; %llu; %u",
             m_name, Ull(total), 0u, static_cast<unsigned>(m_defaultAlignment), Ull(m_minSize), Ull(m_maxSize),
             Ull(m_slabCount != 0 ? Addr(m_slabs[0].base) : 0), Ull(Addr(m_manager->GetBookkeepingBase())), 1u,
             Ull(cHeap::kAllocatedHeaderSize), static_cast<unsigned>(cHeap::kFreeHeaderSize),
             Ull(Addr(m_manager->GetPoolStart())), Ull(Addr(m_manager->GetPoolEnd())), 8u);
    PrintLine("Allocation Number (UniqueId) - Address            (HeaderAddr) Size ");
    if (m_liveCount == 0)
        PrintLine("No Allocations");
    int index = 0;
    int freeIndex = 0;
    auto allocated = [&](u32 slab, u64 pageIndex, const u8* at, const SPageDesc* page, u64 bytes)
    {
        PrintLine("%s %6d (%8d %-32s %5d) - 0x%016llX (0x%016llX) %u", "Allocation", index, static_cast<int>(pageIndex),
                  "Unknown", static_cast<int>(slab), Ull(Addr(at)), Ull(Addr(page)), static_cast<unsigned>(bytes));
        DumpLine(context, false, "_Alloc_; %s; %llu; %llu; %llu; %llu; %s", m_name, Ull(Addr(at)), Ull(bytes), Ull(0),
                 Ull(pageIndex), kNoCallStack);
        ++index;
    };
    auto freeSpace = [&](u32 slab, u64 pageIndex, const u8* at, const SPageDesc* page, u64 bytes, u64 pages)
    {
        // The flag affects the printed text; the dump callback gets its _Free_ record either way.
        if (withFreeBlocks)
            PrintLine("Free Block %6d (%8d %-32s %5d) - 0x%016llX (0x%016llX) %u %u", freeIndex,
                      static_cast<int>(pageIndex), "Unknown", static_cast<int>(slab), Ull(Addr(at)), Ull(Addr(page)),
                      static_cast<unsigned>(bytes), static_cast<unsigned>(pages));
        DumpLine(context, false, "_Free_; %s; %llu; %llu; %u; %llu; %s", m_name, Ull(Addr(at)), Ull(bytes), 0u,
                 Ull(pageIndex), kNoCallStack);
        ++freeIndex;
    };
    for (u32 s = 0; s < m_slabCount; ++s)
    {
        const SSlab& slab = m_slabs[s];
        u64 i = 0;
        while (i < slab.pages)
        {
            const SPageDesc* page = slab.descriptors + i;
            const u8* at = slab.base + i * kPageSize;
            if (page->state == kStateSmall)
            {
                const u64 bytes = page->subBlockSize;
                for (u64 block = 0; block < kPageSize / bytes; ++block)
                {
                    if (TestBit(page->bitmap, block * bytes / kSubBlockSize))
                        allocated(s, i, at + block * bytes, page, bytes);
                    else
                        freeSpace(s, i, at + block * bytes, page, bytes, 0);
                }
                ++i;
                continue;
            }
            // At least one page per step, so the loop moves on even if a descriptor has length 0.
            const u64 length = std::max<u64>(1, page->runLength);
            if (page->state == kStateAllocated)
                allocated(s, i, at, page, length * kPageSize);
            else
                freeSpace(s, i, at, page, length * kPageSize, length);
            i += length;
        }
    }
    PrintLine("%s", kDashLine);
    m_lock->Unlock();
}
} // namespace NZyrEngine::HeapMgr
