/*
 * Hands out views of a device's I/O memory and keeps finished ones as a cache of stream data.
 * GetView allocates a block or recycles the cached view unused the longest, InsertInCache keys it
 * by cache id and position, and LookUpCache lets later transfers share it. ReleaseView keeps a
 * keyed view for reuse and frees one without a key. A sorted index serves the lookups, and a list
 * in order of release serves the recycling. Nothing here takes a lock: callers hold the device's
 * thread lock.
 */
#include "engine/soundengine/streaming/io_memory.h"

#include "engine/soundengine/streaming/io_device.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// Gives 1 for 0 and stops at 0x80000000 for anything above it: one more shift would wrap to 0 and
// the loop would never end.
u32 NextPowerOfTwo(u32 value)
{
    u32 power = 1;
    while (power < value && power < 0x80000000u)
        power <<= 1;
    return power;
}

// Index order: cache id ascending, position descending, data address ascending.
bool Before(u32 idA, i64 posA, const u8* dataA, u32 idB, i64 posB, const u8* dataB)
{
    if (idA != idB)
        return idA < idB;
    if (posA != posB)
        return posA > posB;
    // The address tells apart views with the same id and position, so that FindIndex lands on the
    // exact view.
    return dataA < dataB;
}
} // namespace

void AuTouchPages(u8* memory, u32 size)
{
    // One write a page makes the kernel map it (writable) now, while the device is made, instead of in the middle
    // of the first transfer into each view: a first write costs a page fault and zero-fill per 4 KiB, several times
    // the copy of the page itself. The contents are nobody's yet. 4 KiB is the smallest page in use; a larger page
    // is only written more than once. The memory need not start on a page: the last byte's page is written too.
    constexpr u32 kPage = 4096;
    volatile u8* bytes = memory;
    for (u32 offset = 0; offset < size; offset += kPage)
        bytes[offset] = 0;
    if (size > 0)
        bytes[size - 1] = 0;
}

// Never below 512: an alignment of 16 gives 512, one of 3000 gives 4096.
u32 AuIOSmallestBlock(u32 alignment) { return NextPowerOfTwo(alignment > 512 ? alignment : 512); }

u32 AuIOLargestBlock(u32 smallest, u32 granularity) { return NextPowerOfTwo(granularity > smallest ? granularity : smallest); }

AuResult CAuIOMemory::Init(const AuIODeviceSettings& settings, CAuIODevice* device)
{
    m_device = device;
    // Only whole granules are used: 100000 bytes at a granularity of 32768 make 3 blocks, 98304
    // bytes.
    const u32 blocks = settings.granularity ? settings.ioMemorySize / settings.granularity : 0;
    const u32 total = blocks * settings.granularity;
    if (total > 0)
    {
        const u32 smallest = AuIOSmallestBlock(settings.ioMemoryAlignment);
        const u32 largest = AuIOLargestBlock(smallest, settings.granularity);
        m_allocator.Init(total, largest, smallest, settings.poolAttributes, settings.ioMemory);
    }
    // A device that asks for no memory may go without; any other size fails here, including one
    // smaller than a granule.
    if (!m_allocator.Ready())
        return settings.ioMemorySize ? kAuFail : kAuSuccess;
    AuTouchPages(m_allocator.Base(), m_allocator.UsableSize());
    // One entry per granule to begin with. Views can be smaller than a granule, so InsertInCache
    // grows the index when it is full.
    m_index = static_cast<AuMemoryView**>(AU::MemoryMgr::Malloc(AuStreamPool(), sizeof(AuMemoryView*) * blocks));
    if (!m_index)
        return kAuFail;
    m_indexCapacity = blocks;
    m_useCache = settings.useStreamCache;
    return kAuSuccess;
}

void CAuIOMemory::Term()
{
    // Flushing comes first: it gives blocks back to the allocator, which must still be up, and
    // puts records on the spare list that the loop below empties.
    FlushCache();
    if (m_index)
        AU::MemoryMgr::Free(AuStreamPool(), m_index);
    m_index = nullptr;
    m_indexCount = 0;
    m_indexCapacity = 0;
    m_allocator.Term();
    while (AuMemoryView* view = m_spareViews)
    {
        m_spareViews = view->next;
        AU::MemoryMgr::Free(AuStreamPool(), view);
    }
    m_spareViewCount = 0;
}

AuMemoryView* CAuIOMemory::AllocateView(u32 allocatedSize, u32 dataSize)
{
    if (allocatedSize == 0 || allocatedSize > m_allocator.UsableSize())
        return nullptr;
    u8* data = m_allocator.Allocate(allocatedSize);
    if (!data)
        return nullptr;
    // Records of freed views are reused before the pool is asked for a new one.
    void* memory = m_spareViews;
    if (memory)
    {
        m_spareViews = m_spareViews->next;
        --m_spareViewCount;
    }
    else
        memory = AU::MemoryMgr::Malloc(AuStreamPool(), sizeof(AuMemoryView));
    if (!memory)
    {
        // Without a record the block goes back, so a failure leaves nothing taken.
        m_allocator.Free(data, allocatedSize);
        return nullptr;
    }
    m_allocatedBytes += allocatedSize;
    return new (memory) AuMemoryView{0, data, nullptr, dataSize, allocatedSize, kAuNoCacheId, 0, nullptr};
}

// The view must already be off the index and the free list: its record is reused or freed here,
// and its next field becomes the spare list's link.
void CAuIOMemory::FreeView(AuMemoryView* view)
{
    m_allocator.Free(view->data, view->allocatedSize);
    m_allocatedBytes -= view->allocatedSize;
    if (m_spareViewCount < kSpareViews)
    {
        view->next = m_spareViews;
        m_spareViews = view;
        ++m_spareViewCount;
    }
    else
        AU::MemoryMgr::Free(AuStreamPool(), view);
    // Only notes the change, as the thread lock is held; PayWake makes the wake it may owe later.
    m_device->NoteMemoryAvailable();
}

void CAuIOMemory::Unlist(AuMemoryView* view)
{
    AuMemoryView* previous = nullptr;
    for (AuMemoryView* at = m_freeCachedFirst; at; previous = at, at = at->next)
    {
        if (at != view)
            continue;
        (previous ? previous->next : m_freeCachedFirst) = view->next;
        // Taking out the tail moves it to the view before, or to null when the list becomes empty.
        if (m_freeCachedLast == view)
            m_freeCachedLast = previous;
        view->next = nullptr;
        --m_freeCachedCount;
        m_freeCachedBytes -= view->dataSize;
        return;
    }
}

AuMemoryView* CAuIOMemory::GetView(u32 dataSize, u32 alignment)
{
    const u32 align = alignment ? alignment : 1;
    // Rounded up to the alignment: 1000 bytes at 512 take a block of 1024, while the view's data
    // size stays 1000.
    const u32 size = (dataSize + align - 1) / align * align;
    for (;;)
    {
        if (AuMemoryView* view = AllocateView(size, dataSize))
        {
            view->users = 1;
            return view;
        }
        AuMemoryView* oldest = m_freeCachedFirst;
        if (!oldest)
        {
            m_device->OnOutOfMemory();
            return nullptr;
        }
        // Must come before the data size changes below: Unlist subtracts the same size that
        // ReleaseView added to the byte count.
        Unlist(oldest);
        if (oldest->allocatedSize == size)
        {
            // Reused in place: it keeps its index entry until the caller keys it anew.
            oldest->users = 1;
            oldest->dataSize = dataSize;
            return oldest;
        }
        // A block of another size is given back and the allocation tried again, so several cached
        // views may go before one request fits.
        RemoveFromCache(oldest);
        FreeView(oldest);
    }
}

void CAuIOMemory::ReleaseView(AuMemoryView* view)
{
    if (view->users > 0)
        --view->users;
    if (view->users > 0)
        return;
    // Without a key no lookup can find the view again, so its memory goes back at once.
    if (view->cacheId == kAuNoCacheId)
    {
        FreeView(view);
        return;
    }
    // Added at the tail, so the head that GetView recycles first is the view released longest ago.
    view->next = nullptr;
    (m_freeCachedLast ? m_freeCachedLast->next : m_freeCachedFirst) = view;
    m_freeCachedLast = view;
    ++m_freeCachedCount;
    m_freeCachedBytes += view->dataSize;
    // A cached view without users counts as available memory too, since GetView can recycle it.
    m_device->NoteMemoryAvailable();
}

u32 CAuIOMemory::InsertionPoint(u32 cacheId, i64 position, const u8* data) const
{
    u32 lo = 0;
    u32 hi = m_indexCount;
    while (lo < hi)
    {
        const u32 mid = lo + (hi - lo) / 2;
        const AuMemoryView* at = m_index[mid];
        if (Before(at->cacheId, at->position, at->data, cacheId, position, data))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Searches by the view's own key, so id, position and data must be unchanged since it was
// inserted. Gives the index count when the view isn't there.
u32 CAuIOMemory::FindIndex(const AuMemoryView* view) const
{
    const u32 at = InsertionPoint(view->cacheId, view->position, view->data);
    return at < m_indexCount && m_index[at] == view ? at : m_indexCount;
}

void CAuIOMemory::RemoveFromCache(AuMemoryView* view)
{
    if (view->cacheId == kAuNoCacheId)
        return;
    const u32 at = FindIndex(view);
    if (at < m_indexCount)
    {
        std::memmove(&m_index[at], &m_index[at + 1], sizeof(AuMemoryView*) * (m_indexCount - at - 1));
        --m_indexCount;
    }
    // With the id gone, the last ReleaseView frees the view instead of caching it.
    view->cacheId = kAuNoCacheId;
}

AuResult CAuIOMemory::InsertInCache(AuMemoryView* view, u32 cacheId, i64 position, u32 size)
{
    // A recycled view may still be indexed under its old key: it leaves the index before anything else.
    RemoveFromCache(view);
    view->position = position;
    view->dataSize = size;
    // Success without an index entry: the view knows its position and size but is never shared.
    if (!m_useCache || cacheId == kAuNoCacheId)
        return kAuSuccess;
    if (m_indexCount == m_indexCapacity)
    {
        auto* grown = static_cast<AuMemoryView**>(
            AU::MemoryMgr::Malloc(AuStreamPool(), sizeof(AuMemoryView*) * (m_indexCapacity + 1)));
        // The old index is still whole, and the view stays usable without a key.
        if (!grown)
            return kAuFail;
        std::memcpy(grown, m_index, sizeof(AuMemoryView*) * m_indexCount);
        AU::MemoryMgr::Free(AuStreamPool(), m_index);
        m_index = grown;
        ++m_indexCapacity;
    }
    const u32 at = InsertionPoint(cacheId, position, view->data);
    std::memmove(&m_index[at + 1], &m_index[at], sizeof(AuMemoryView*) * (m_indexCount - at));
    m_index[at] = view;
    ++m_indexCount;
    view->cacheId = cacheId;
    return kAuSuccess;
}

// On entry *size is the most the caller wants; on a hit it becomes the bytes the view holds from
// the position on. With a view at 4096 holding 8192 bytes, a request for 8192 bytes at position
// 8192 gets offset 4096 and size 4096, if the minimum and alignment allow. A miss leaves *size as
// it was.
AuMemoryView* CAuIOMemory::LookUpCache(u32 cacheId, i64 position, u32 minSize, u32 alignment, bool reachesEnd,
                                       u32* size, u32* offset)
{
    *offset = 0;
    if (!m_useCache || cacheId == kAuNoCacheId || m_indexCount == 0)
        return nullptr;
    const u32 align = alignment ? alignment : 1;
    // The first entry of the id whose position is at or before the wanted one: positions run downwards.
    u32 lo = 0;
    u32 hi = m_indexCount;
    while (lo < hi)
    {
        const u32 mid = lo + (hi - lo) / 2;
        const AuMemoryView* at = m_index[mid];
        if (at->cacheId < cacheId || (at->cacheId == cacheId && at->position > position))
            lo = mid + 1;
        else
            hi = mid;
    }
    // Goes on to earlier positions of the same id, as the nearest view may be too short or badly
    // aligned while a longer one still covers the data.
    for (u32 i = lo; i < m_indexCount && m_index[i]->cacheId == cacheId; ++i)
    {
        AuMemoryView* view = m_index[i];
        const i64 end = view->position + view->dataSize;
        if (position < view->position || position + minSize > end)
            continue;
        const u32 o = static_cast<u32>(position - view->position);
        const u32 available = view->dataSize - o;
        // A length that isn't a multiple of the alignment is accepted only for the end of the
        // data, and only when it is exactly the size asked for.
        const bool sized = available % align == 0 || (reachesEnd && available == *size);
        const bool aligned = reinterpret_cast<uintptr_t>(view->data + o) % align == 0;
        if (available > *size || !sized || !aligned || available < minSize)
            continue;
        *size = available;
        // A view gaining its first user leaves the free list, or GetView could recycle it while it
        // is read.
        if (view->users == 0)
            Unlist(view);
        ++view->users;
        *offset = o;
        return view;
    }
    return nullptr;
}

void CAuIOMemory::FlushCache()
{
    if (!m_useCache)
        return;
    for (u32 i = 0; i < m_indexCount; ++i)
    {
        AuMemoryView* view = m_index[i];
        // A view still in use only loses its key here; its last ReleaseView then frees it.
        view->cacheId = kAuNoCacheId;
        if (view->users == 0)
        {
            view->next = nullptr;
            FreeView(view);
        }
    }
    m_indexCount = 0;
    // The list is dropped whole: the loop has freed its views, and FreeView has reused their
    // links.
    m_freeCachedFirst = nullptr;
    m_freeCachedLast = nullptr;
    m_freeCachedCount = 0;
    m_freeCachedBytes = 0;
}
} // namespace NZyrEngine
