// Per-thread caches of a binned heap: a thread keeps a few of the blocks it
// frees and hands them out again without taking the heap's lock: blocks up to
// 1 KiB in 16-byte classes, and sized-class blocks (whose payload is their
// class's, see ClassPayload) up to 64 KiB in eight classes per power of two,
// at most about kCacheBytes of payload per thread and heap (see there). Other blocks a thread
// frees, and those past the limits, are kept back until the thread next holds
// the heap's lock, so that one lock serves several frees. Likewise a request
// the cache cannot serve takes, in the same hold of the heap's lock, a few
// more blocks of its class from free gaps between blocks into the cache. Cached
// and kept-back blocks remain allocated blocks of the heap; every statistic,
// report, dump and destruction gives them back to the heap first, so that
// they see the heap exactly as without the caches.
#include "memory/heap_internal.h"

#include "base/spin_word.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

namespace NZyrEngine::HeapMgr
{
namespace
{
constexpr u64 kHeader = cHeap::kAllocatedHeaderSize;
// Blocks of a class a refill after a missed request puts in the thread's cache at most.
constexpr u32 kCacheRefillBlocks = 8;
// Pauses before a thread that waits for another thread's cache yields the processor.
constexpr u32 kCacheSpins = 64;

struct SThreadCaches
{
    cHeap::SThreadCache entries[kCachesPerThread];
};

// Gives the thread's cached blocks back when the thread ends.
struct SThreadCacheRelease
{
    bool armed = false;
    ~SThreadCacheRelease()
    {
        if (armed)
            cHeap::ReleaseThreadCaches();
    }
};

constinit thread_local SThreadCaches t_caches;
thread_local SThreadCacheRelease t_release;
// Serialises attaching and detaching caches with the end of threads and the destruction of heaps.
std::atomic<u32> g_cacheRegistry{0};

HEAPMGR_NO_ASAN inline u8* NextCached(const u8* header)
{
    u8* next = nullptr;
    std::memcpy(&next, header + kHeader, sizeof(next));
    return next;
}

inline bool TryLockCache(cHeap::SThreadCache& cache)
{
    return cache.lock.exchange(1, std::memory_order_acquire) == 0;
}

inline void UnlockCache(cHeap::SThreadCache& cache)
{
    cache.lock.store(0, std::memory_order_release);
}

// Waits for the owner's few instructions (or its time slice) to end.
void LockCache(cHeap::SThreadCache& cache)
{
    for (u32 attempt = 0;; ++attempt)
    {
        if (cache.lock.load(std::memory_order_relaxed) == 0 && TryLockCache(cache))
            return;
        if (attempt < kCacheSpins)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
}
} // namespace

HEAPMGR_NO_ASAN bool cHeap::LooksAllocated(const SAllocHeader* header) const
{
    // Read while other threads may change the heap: an ordinary block whose
    // check word matches is allocated; anything else goes to the locked check.
    const u8* start = LoadRelaxed(m_start);
    const u8* end = LoadRelaxed(m_end);
    const u8* at = reinterpret_cast<const u8*>(header);
    if (at < start || at + kHeader > end || (Addr(at) & 15) != 0)
        return false;
    const u64 word = LoadRelaxed(header->numberAndType);
    return (word & 15) == kBlockOrdinary && (word & (~0ull << kBlockTagShift)) == BlockTag(header, m_id);
}

inline cHeap::SThreadCache* cHeap::FindCache()
{
    for (SThreadCache& cache : t_caches.entries)
        if (cache.heap.load(std::memory_order_relaxed) == this)
            return &cache;
    return nullptr;
}

cHeap::SThreadCache* cHeap::AttachCache()
{
    SThreadCache* cache = nullptr;
    for (SThreadCache& entry : t_caches.entries)
        if (entry.heap.load(std::memory_order_relaxed) == nullptr)
        {
            cache = &entry;
            break;
        }
    if (cache == nullptr)
        return nullptr;
    t_release.armed = true;
    CSpinWordGuard registry(g_cacheRegistry);
    Lock();
    FoldCacheCounts(*cache);
    cache->prev = nullptr;
    cache->next = m_caches;
    if (m_caches != nullptr)
        m_caches->prev = cache;
    m_caches = cache;
    cache->heap.store(this, std::memory_order_release);
    Unlock();
    return cache;
}

HEAPMGR_NO_ASAN void* cHeap::AllocateCached(u64 size)
{
    if (!m_threadCache || size - 1 >= kCacheLargestClassed || (m_maxSize != 0 && size > m_maxSize))
        return nullptr;
    const u64 rounded = AlignUp(size, 16);
    const u64 payload = ClassPayload(rounded > m_minSize ? rounded : m_minSize);
    if (payload > kCacheLargestClassed)
        return nullptr;
    SThreadCache* cache = FindCache();
    if (cache == nullptr || !TryLockCache(*cache))
        return nullptr;
    const u32 index = CacheClass(payload);
    u8* at = cache->heads[index];
    if (at == nullptr || cache->heap.load(std::memory_order_relaxed) != this)
    {
        UnlockCache(*cache);
        return nullptr;
    }
    auto* header = reinterpret_cast<SAllocHeader*>(at);
    cache->heads[index] = NextCached(at);
    --cache->counts[index];
    cache->cachedBytes -= payload;
    StoreRelaxed(cache->usedDelta, cache->usedDelta + static_cast<i64>(size));
    StoreRelaxed(cache->liveDelta, cache->liveDelta + 1);
    // A hand-out that may pass a peak of the figures (as the thread last saw them) brings the thread's
    // changes in under the heap's lock.
    const bool newPeak = cache->usedDelta > cache->headroomBytes || cache->liveDelta > cache->headroomLive;
    // Neighbours read these words under the heap's lock; either value gives the same payload.
    StoreRelaxed(header->requested, size);
    StoreRelaxed(header->numberAndType, LoadRelaxed(header->numberAndType) & ~15ull);
    UnlockCache(*cache);
    if (newPeak)
    {
        Lock();
        FreeOwnDeferred();
        Unlock();
    }
    u8* user = at + kHeader;
    UnpoisonRegion(user, size);
    return user;
}

HEAPMGR_NO_ASAN bool cHeap::FreeCached(void* pointer)
{
    if (!m_threadCache || pointer == nullptr)
        return false;
    auto* header = reinterpret_cast<SAllocHeader*>(static_cast<u8*>(pointer) - kHeader);
    if (!LooksAllocated(header))
        return false;
    const u64 payload = BlockPayload(header, m_minSize);
    // Above the 16-byte classes only sized-class blocks fit a class exactly.
    if (payload > kCacheLargestPayload &&
        (payload > kCacheLargestClassed || (LoadRelaxed(header->numberAndType) & kBlockClassed) == 0))
        return DeferFree(header, payload);
    SThreadCache* cache = FindCache();
    if (cache == nullptr && (cache = AttachCache()) == nullptr)
        return false;
    if (!TryLockCache(*cache))
        return false;
    const u32 index = CacheClass(payload);
    if (cache->heap.load(std::memory_order_relaxed) != this)
    {
        UnlockCache(*cache);
        return false;
    }
    if (payload > kCacheLargestPayload && cache->cachedBytes + payload > kCacheBytes)
    {
        UnlockCache(*cache);
        return DeferFree(header, payload);
    }
    // A full class gives its older half back to the heap in one go: blocks that
    // rest long in a cache keep free space around them from merging.
    u8* spill = nullptr;
    const u32 limit = kCacheLimits.blocks[index];
    if (cache->counts[index] >= limit)
    {
        const u32 keep = limit / 2;
        u8* last = cache->heads[index];
        for (u32 i = 1; i < keep; ++i)
            last = NextCached(last);
        spill = NextCached(last);
        cache->cachedBytes -= (cache->counts[index] - keep) * payload;
        cache->counts[index] = static_cast<u8>(keep);
        u8* none = nullptr;
        std::memcpy(last + kHeader, &none, sizeof(none));
    }
    StoreRelaxed(header->numberAndType, (LoadRelaxed(header->numberAndType) & ~15ull) | kBlockCached);
    StoreRelaxed(cache->usedDelta, cache->usedDelta - static_cast<i64>(LoadRelaxed(header->requested)));
    StoreRelaxed(cache->liveDelta, cache->liveDelta - 1);
    std::memcpy(pointer, &cache->heads[index], sizeof(u8*));
    cache->heads[index] = reinterpret_cast<u8*>(header);
    ++cache->counts[index];
    cache->cachedBytes += payload;
    PoisonRegion(pointer, payload);
    if (spill == nullptr)
    {
        UnlockCache(*cache);
        return true;
    }
    // The spilled blocks join the ones kept back for the heap.
    u8* tail = spill;
    u32 spilled = 1;
    for (u8* next = NextCached(tail); next != nullptr; next = NextCached(tail))
    {
        tail = next;
        ++spilled;
    }
    std::memcpy(tail + kHeader, &cache->deferred, sizeof(u8*));
    cache->deferred = spill;
    cache->deferredCount += spilled;
    cache->deferredBytes += spilled * payload;
    SettleDeferred(*cache);
    return true;
}

HEAPMGR_NO_ASAN void cHeap::RefillCache(u64 size)
{
    if (size - 1 >= kCacheLargestClassed || (m_maxSize != 0 && size > m_maxSize))
        return;
    // The payload AllocateLocked gives a cacheable request.
    const u64 rounded = AlignUp(size, 16);
    const u64 payload = ClassPayload(rounded > m_minSize ? rounded : m_minSize);
    if (payload > kCacheLargestClassed)
        return;
    SThreadCache* cache = FindCache();
    if (cache == nullptr || !TryLockCache(*cache))
        return;
    if (cache->heap.load(std::memory_order_relaxed) == this)
    {
        const u32 index = CacheClass(payload);
        const u32 target = std::min<u32>(kCacheLimits.blocks[index] / 2, kCacheRefillBlocks);
        while (cache->counts[index] < target &&
               (payload <= kCacheLargestPayload || cache->cachedBytes + payload <= kCacheBytes))
        {
            SAllocHeader* header = CarveFromGap(size);
            if (header == nullptr)
                break;
            StoreRelaxed(header->numberAndType, (LoadRelaxed(header->numberAndType) & ~15ull) | kBlockCached);
            u8* user = reinterpret_cast<u8*>(header) + kHeader;
            UnpoisonRegion(user, sizeof(u8*));
            std::memcpy(user, &cache->heads[index], sizeof(u8*));
            cache->heads[index] = reinterpret_cast<u8*>(header);
            ++cache->counts[index];
            cache->cachedBytes += payload;
            PoisonRegion(user, payload);
        }
    }
    UnlockCache(*cache);
}

HEAPMGR_NO_ASAN bool cHeap::DeferFree(SAllocHeader* header, u64 payload)
{
    if (payload > kDeferredBytes)
        return false;
    SThreadCache* cache = FindCache();
    if (cache == nullptr && (cache = AttachCache()) == nullptr)
        return false;
    if (!TryLockCache(*cache))
        return false;
    if (cache->heap.load(std::memory_order_relaxed) != this)
    {
        UnlockCache(*cache);
        return false;
    }
    u8* at = reinterpret_cast<u8*>(header);
    StoreRelaxed(header->numberAndType, (LoadRelaxed(header->numberAndType) & ~15ull) | kBlockCached);
    StoreRelaxed(cache->usedDelta, cache->usedDelta - static_cast<i64>(LoadRelaxed(header->requested)));
    StoreRelaxed(cache->liveDelta, cache->liveDelta - 1);
    std::memcpy(at + kHeader, &cache->deferred, sizeof(u8*));
    cache->deferred = at;
    ++cache->deferredCount;
    cache->deferredBytes += payload;
    PoisonRegion(at + kHeader, payload);
    SettleDeferred(*cache);
    return true;
}

HEAPMGR_NO_ASAN void cHeap::SettleDeferred(SThreadCache& cache)
{
    // Entered with the cache's lock word held, which is given up before the heap's lock is
    // taken (others take the heap's lock first). Past the limits the blocks go back when
    // the heap's lock is free; far past them the thread waits for it.
    const u32 count = cache.deferredCount;
    const u64 bytes = cache.deferredBytes;
    if (count < kDeferredBlocks && bytes < kDeferredBytes)
    {
        UnlockCache(cache);
        return;
    }
    u8* chain = cache.deferred;
    cache.deferred = nullptr;
    cache.deferredCount = 0;
    cache.deferredBytes = 0;
    UnlockCache(cache);
    const bool wait = count >= kDeferredBlocksAtMost || bytes >= kDeferredBytesAtMost;
    if (wait)
        Lock();
    else if (!TryLock())
    {
        // Kept until the next time: the chain goes back in front of anything a check of the
        // heap has left (normally nothing).
        LockCache(cache);
        if (cache.deferred != nullptr)
        {
            u8* tail = chain;
            for (u8* next = NextCached(tail); next != nullptr; next = NextCached(tail))
                tail = next;
            std::memcpy(tail + kHeader, &cache.deferred, sizeof(u8*));
        }
        cache.deferred = chain;
        cache.deferredCount += count;
        cache.deferredBytes += bytes;
        UnlockCache(cache);
        return;
    }
    FreeChain(chain);
    Unlock();
}

HEAPMGR_NO_ASAN void cHeap::FreeChain(u8* chain)
{
    while (chain != nullptr)
    {
        u8* next = NextCached(chain);
        auto* block = reinterpret_cast<SAllocHeader*>(chain);
        StoreRelaxed(block->numberAndType, LoadRelaxed(block->numberAndType) & ~15ull);
        // The block counts as freed already (in its cache's changes): the figures take it back first,
        // without a new peak, for FreeLocked to take it out.
        m_usedBytes += LoadRelaxed(block->requested);
        ++m_liveCount;
        FreeLocked(block);
        chain = next;
    }
}

HEAPMGR_NO_ASAN void cHeap::FreeDeferred(SThreadCache& cache)
{
    // Under the heap's lock, which every other thread takes before a cache's lock word: the owner's own word is
    // free here, unless this thread holds it further up the stack (a report or dump holds every cache while it
    // calls out, and an allocation from there comes here), and then the cache is empty.
    if (!TryLockCache(cache))
        return;
    FoldCacheCounts(cache);
    u8* chain = cache.deferred;
    cache.deferred = nullptr;
    cache.deferredCount = 0;
    cache.deferredBytes = 0;
    UnlockCache(cache);
    FreeChain(chain);
}

void cHeap::FreeOwnDeferred()
{
    if (!m_threadCache)
        return;
    SThreadCache* cache = FindCache();
    if (cache != nullptr)
        FreeDeferred(*cache);
}

HEAPMGR_NO_ASAN void cHeap::DrainCache(SThreadCache& cache)
{
    FoldCacheCounts(cache);
    for (u32 index = 0; index < kCacheClasses; ++index)
    {
        FreeChain(cache.heads[index]);
        cache.heads[index] = nullptr;
        cache.counts[index] = 0;
    }
    cache.cachedBytes = 0;
    FreeChain(cache.deferred);
    cache.deferred = nullptr;
    cache.deferredCount = 0;
    cache.deferredBytes = 0;
}

void cHeap::FoldCacheCounts(SThreadCache& cache)
{
    const i64 bytes = cache.usedDelta;
    const i64 live = cache.liveDelta;
    StoreRelaxed(cache.usedDelta, 0);
    StoreRelaxed(cache.liveDelta, 0);
    CountUsed(bytes, live, &cache);
    cache.headroomBytes = static_cast<i64>(m_peakUsedBytes - m_usedBytes);
    cache.headroomLive = static_cast<i64>(m_peakLiveCount - m_liveCount);
}

void cHeap::FoldOtherCaches(const SThreadCache* held)
{
    // The owners change their counts under their caches' lock words only, but write them with relaxed stores so
    // that a cache without changes is passed over without taking its word: caches the caller holds (a flush
    // holds those it has emptied) are always such.
    for (SThreadCache* cache = m_caches; cache != nullptr; cache = cache->next)
    {
        if (cache == held || (LoadRelaxed(cache->usedDelta) == 0 && LoadRelaxed(cache->liveDelta) == 0))
            continue;
        LockCache(*cache);
        m_usedBytes += static_cast<u64>(cache->usedDelta);
        m_liveCount += static_cast<u32>(cache->liveDelta);
        StoreRelaxed(cache->usedDelta, 0);
        StoreRelaxed(cache->liveDelta, 0);
        // The peaks may move: the owner brings its next changes in under the heap's lock and learns them anew.
        cache->headroomBytes = 0;
        cache->headroomLive = 0;
        UnlockCache(*cache);
    }
}

void cHeap::UnlinkCache(SThreadCache& cache)
{
    if (cache.prev != nullptr)
        cache.prev->next = cache.next;
    else
        m_caches = cache.next;
    if (cache.next != nullptr)
        cache.next->prev = cache.prev;
    cache.next = nullptr;
    cache.prev = nullptr;
}

void cHeap::FreezeCaches()
{
    for (SThreadCache* cache = m_caches; cache != nullptr; cache = cache->next)
    {
        LockCache(*cache);
        DrainCache(*cache);
    }
}

void cHeap::ThawCaches()
{
    for (SThreadCache* cache = m_caches; cache != nullptr; cache = cache->next)
        UnlockCache(*cache);
}

void cHeap::FlushCaches()
{
    FreezeCaches();
    ThawCaches();
}

void cHeap::DetachCaches()
{
    if (!m_threadCache)
        return;
    CSpinWordGuard registry(g_cacheRegistry);
    Lock();
    while (m_caches != nullptr)
    {
        SThreadCache& cache = *m_caches;
        LockCache(cache);
        DrainCache(cache);
        UnlinkCache(cache);
        cache.heap.store(nullptr, std::memory_order_relaxed);
        UnlockCache(cache);
    }
    Unlock();
}

void cHeap::ReleaseThreadCaches()
{
    for (SThreadCache& cache : t_caches.entries)
    {
        CSpinWordGuard registry(g_cacheRegistry);
        cHeap* heap = cache.heap.load(std::memory_order_acquire);
        if (heap == nullptr)
            continue;
        heap->Lock();
        LockCache(cache);
        heap->DrainCache(cache);
        heap->UnlinkCache(cache);
        cache.heap.store(nullptr, std::memory_order_relaxed);
        UnlockCache(cache);
        heap->Unlock();
    }
}

u32 cHeap::GetLiveAllocations()
{
    Lock();
    FlushCaches();
    const u32 live = m_liveCount;
    Unlock();
    return live;
}

const void* cHeap::GetTopBlock()
{
    Lock();
    FlushCaches();
    const void* top = m_top;
    Unlock();
    return top;
}
} // namespace NZyrEngine::HeapMgr
