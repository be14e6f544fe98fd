#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/streaming/buddy_allocator.h"
#include "engine/soundengine/streaming/stream_types.h"

namespace NZyrEngine
{
class CAuIODevice;

// One piece of a device's I/O memory holding file data: where in the file the data come from, how much there is,
// who uses it, and (while cached) the cache id that other streams of the same file can find it by.
struct AuMemoryView
{
    i64 position;
    u8* data;
    AuMemoryView* next; // free-cached list
    u32 dataSize;
    u32 allocatedSize;
    u32 cacheId; // kAuNoCacheId: not in the index
    u16 users;
    void* inTransfer; // the transfer filling it, while one is
};

// A device's I/O memory: views carved by a buddy allocator, and, with the cache on, an index of the views filled
// from files by {cache id, position} so later transfers can reuse the data. Views nobody uses stay indexed on a
// free-cached list and are recycled oldest first when memory runs out. Runs under the device's thread lock.
class CAuIOMemory
{
public:
    // Sets up size div granularity blocks of the granularity (none: 1, standard streams only), the allocator (its
    // pages mapped at once, see AuTouchPages) and the index: 1, or 2.
    AuResult Init(const AuIODeviceSettings& settings, CAuIODevice* device);
    // Flushes the cache and gives everything back.
    void Term();
    // A view of dataSize bytes in allocatedSize bytes, or null (size 0, too large, or no block).
    AuMemoryView* AllocateView(u32 allocatedSize, u32 dataSize);
    // A view with one user for dataSize bytes rounded up to the alignment, recycling free-cached views when the
    // allocator has no room; null (and the device out of memory) when nothing can be had.
    AuMemoryView* GetView(u32 dataSize, u32 alignment);
    // Drops a user: at none, a cached view waits on the free-cached list, another is freed.
    void ReleaseView(AuMemoryView* view);
    // A cached view holding position with at least minSize bytes after it, usable as a transfer of at most *size
    // bytes at the alignment (or exactly *size when reaching the end of the file): the view (one user added),
    // *size the bytes available and *offset the position's offset in the view; null when none.
    AuMemoryView* LookUpCache(u32 cacheId, i64 position, u32 minSize, u32 alignment, bool reachesEnd, u32* size,
                              u32* offset);
    // Records where the view's data come from and indexes it under the cache id (when the cache is on): 1, or 2
    // when the index can't grow (the view is then left out).
    AuResult InsertInCache(AuMemoryView* view, u32 cacheId, i64 position, u32 size);
    void RemoveFromCache(AuMemoryView* view);
    // Every indexed view leaves the cache; those without users are freed.
    void FlushCache();

    bool HasMemory() const { return m_allocator.Ready(); }
    bool UsesCache() const { return m_useCache != 0; }
    u32 IndexCapacity() const { return m_indexCapacity; }
    u32 IndexCount() const { return m_indexCount; }
    u32 AllocatedBytes() const { return m_allocatedBytes; }
    u32 FreeCachedBytes() const { return m_freeCachedBytes; }
    const CAuBuddyAllocator& Allocator() const { return m_allocator; }

private:
    void FreeView(AuMemoryView* view);
    void Unlist(AuMemoryView* view);
    u32 FindIndex(const AuMemoryView* view) const;
    u32 InsertionPoint(u32 cacheId, i64 position, const u8* data) const;

    CAuIODevice* m_device = nullptr;
    u32 m_freeCachedCount = 0;
    AuMemoryView* m_freeCachedFirst = nullptr;
    AuMemoryView* m_freeCachedLast = nullptr;
    // View records given back, kept for the next views (linked by next) so that a buffer costs no allocation; at
    // most kSpareViews.
    static constexpr u32 kSpareViews = 64;
    AuMemoryView* m_spareViews = nullptr;
    u32 m_spareViewCount = 0;
    u32 m_freeCachedBytes = 0;
    u32 m_allocatedBytes = 0;
    AuMemoryView** m_index = nullptr;
    u32 m_indexCount = 0;
    u32 m_indexCapacity = 0;
    CAuBuddyAllocator m_allocator;
    u8 m_useCache = 0;
};

// Writes once into each 4 KiB page of the size bytes at memory, so that every page is mapped before the first
// transfer lands in it.
void AuTouchPages(u8* memory, u32 size);

// The smallest power of two at least 512 and at least alignment; the largest view at least that and at least the
// granularity.
u32 AuIOSmallestBlock(u32 alignment);
u32 AuIOLargestBlock(u32 smallest, u32 granularity);
} // namespace NZyrEngine
