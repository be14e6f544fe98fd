#pragma once

// Definitions shared by the heap manager's sources; not for its clients.
#include "memory/heap_manager.h"
#include "memory/poison.h"

#include <atomic>
#include <cstdint>

// The heap code reads and writes block headers that AddressSanitizer sees as
// poisoned (they are never handed out), so it is not instrumented itself.
#if defined(ZYR_ASAN)
#define HEAPMGR_NO_ASAN __attribute__((no_sanitize_address))
#else
#define HEAPMGR_NO_ASAN
#endif

namespace NZyrEngine::HeapMgr
{
// A thread's cache reads a block's header words and the heap's bounds without the heap's lock to check a
// freed pointer (a failed check falls back to the locked path), and changes a cached block's words under its
// own lock only. Every access to those words goes through these relaxed atomic accesses, on both sides. They
// are what a relaxed std::atomic_ref does, written with the builtins so that they stay inside the caller's
// uninstrumented code: an unoptimised std::atomic_ref member would check the poisoned header.
template <class T> HEAPMGR_NO_ASAN inline T LoadRelaxed(const T& word)
{
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}
template <class T, class U> HEAPMGR_NO_ASAN inline void StoreRelaxed(T& word, U value)
{
    __atomic_store_n(&word, static_cast<T>(value), __ATOMIC_RELAXED);
}

// Header of an allocated block: the user pointer is the header address + 32.
struct cHeap::SAllocHeader
{
    SAllocHeader* next;
    SAllocHeader* prev;
    u64 requested;
    // (allocation number << 4) | block type.
    u64 numberAndType;
};

// Header at the start of a free gap (and of the top block).
struct cHeap::SFreeHeader
{
    u64 marker;
    // Bytes from this header to the next allocated block's header (top: to the end address).
    u64 span;
    u64 number;
    u64 marker2;
    SFreeHeader* binPrev;
    SFreeHeader* binNext;
    SAllocHeader* prevAlloc;
    SAllocHeader* nextAlloc;
};

// Bits 37-63 of an allocated block's numberAndType hold a check word of the block's
// address and heap, set when the block is carved and cleared when it is freed.
// A thread's cache takes a freed pointer on this word alone; a stale header, a
// pointer into a payload or a block of another heap fails it and goes to the
// locked check, which reports it.
constexpr u32 kBlockTagShift = 37;
// Bit 36 marks a sized-class block: its payload is the size class of its requested size
// (ClassPayload), so that a thread's cache can hand it out again for any request of the
// class while the header keeps the exact requested size. The bit lives as long as the block.
constexpr u64 kBlockClassed = 1ull << 36;
constexpr u64 kBlockNumberMask = 0xFFFFFFFFull;

// The check word of an allocated block's header in a heap.
inline u64 BlockTag(const void* header, u32 heapId)
{
    const u64 key = (static_cast<u64>(reinterpret_cast<uintptr_t>(header)) >> 4) ^ (static_cast<u64>(heapId) << 44);
    return ((key * 0x9E3779B97F4A7C15ull) >> kBlockTagShift) << kBlockTagShift;
}

// The allocation number of an allocated block's numberAndType.
inline u64 BlockNumber(u64 numberAndType)
{
    return (numberAndType >> 4) & kBlockNumberMask;
}

// Block type of an allocated block that rests in a thread's cache: no caller owns it, and a free
// of it is refused like the free of any other pointer that is no allocated block.
constexpr u64 kBlockCached = 8;
// Payloads a thread's cache keeps: one class per 16 bytes from 32 to this.
constexpr u64 kCacheLargestPayload = 1024;
constexpr u32 kCacheSmallClasses = kCacheLargestPayload / 16 - 1;
// Above the 16-byte classes, sized-class blocks up to this payload: eight classes per power of two.
constexpr u64 kCacheLargestClassed = 64 * 1024;
constexpr u32 kCacheClasses = kCacheSmallClasses + 6 * 8;
// Payload bytes past which one thread's cache of one heap takes no block above 1 KiB. Blocks up to 1 KiB are
// bounded by their classes' limits alone (about 1 MiB together), so that a cache full of larger blocks does not
// send every small free to the heap; a cache holds at most this plus one block.
constexpr u64 kCacheBytes = 2 * 1024 * 1024;

// Payload of a sized-class block whose plain payload (16-byte rounded, at least the minimum)
// is given: unchanged up to 1,024 bytes, above that rounded up to the next of eight steps per
// power of two (1,152, 1,280, ... 2,048, 2,304, ...), so at most 1/8 larger.
inline constexpr u64 ClassPayload(u64 payload)
{
    if (payload <= kCacheLargestPayload)
        return payload;
    const u64 step = 1ull << (60u - static_cast<u32>(__builtin_clzll(payload - 1)));
    return (payload + step - 1) & ~(step - 1);
}

// Cache class of a payload the cache keeps (a 16-byte class, or a sized class above 1,024 bytes).
inline constexpr u32 CacheClass(u64 payload)
{
    if (payload <= kCacheLargestPayload)
        return static_cast<u32>(payload / 16 - 2);
    const u32 log2 = 63u - static_cast<u32>(__builtin_clzll(payload - 1));
    return kCacheSmallClasses + (log2 - 10) * 8 + static_cast<u32>(payload >> (log2 - 3)) - 9;
}
// Heaps whose blocks one thread may cache at a time.
constexpr u32 kCachesPerThread = 4;

// Free blocks one thread keeps for one heap. The blocks stay allocated blocks
// of the heap (type kBlockCached), chained through their first payload word.
// The owning thread takes the lock word only by a single exchange; another
// thread holds it while it gives the blocks back to the heap under the heap's
// lock, or detaches the cache.
struct cHeap::SThreadCache
{
    std::atomic<u32> lock{0};
    // The heap the cache serves; null when the entry is unused.
    std::atomic<cHeap*> heap{nullptr};
    // The heap's list of caches.
    SThreadCache* next = nullptr;
    SThreadCache* prev = nullptr;
    // Change of the used bytes and live allocations by the blocks freed into the cache (or kept back)
    // and handed out from it, not yet in the heap's figures: blocks that rest here count as freed.
    i64 usedDelta = 0;
    i64 liveDelta = 0;
    // How far the figures were below their peaks when the changes last went in: a hand-out that takes the
    // changes past these goes to the heap's lock to raise the peaks.
    i64 headroomBytes = 0;
    i64 headroomLive = 0;
    u8* heads[kCacheClasses] = {};
    u8 counts[kCacheClasses] = {};
    // Payload bytes of the blocks in heads.
    u64 cachedBytes = 0;
    // Freed blocks that go back to the heap the next time the thread holds the heap's lock (or
    // when they exceed the limits below): larger blocks and the spill of full classes, chained
    // the same way.
    u8* deferred = nullptr;
    u32 deferredCount = 0;
    u64 deferredBytes = 0;
};

// Freed blocks one thread keeps back at most before it gives them to the heap.
constexpr u32 kDeferredBlocks = 32;
// Payload bytes of those blocks at most; a larger block is freed at once.
constexpr u64 kDeferredBytes = 256 * 1024;
// While another thread holds the heap's lock a thread keeps back up to these before it waits.
constexpr u32 kDeferredBlocksAtMost = 4 * kDeferredBlocks;
constexpr u64 kDeferredBytesAtMost = 4 * kDeferredBytes;

// Blocks of a payload a thread's cache keeps at most: up to 1 KiB 16 KiB of them (16 to 64 blocks), above it
// 64 KiB (2 to 8 blocks).
inline constexpr u32 CacheLimit(u64 payload)
{
    if (payload > kCacheLargestPayload)
    {
        const u64 blocks = 64 * 1024 / payload;
        return static_cast<u32>(blocks < 2 ? 2 : (blocks > 8 ? 8 : blocks));
    }
    const u64 blocks = 16384 / payload;
    return static_cast<u32>(blocks < 16 ? 16 : (blocks > 64 ? 64 : blocks));
}

// Payload of a cache class (the inverse of CacheClass).
inline constexpr u64 CacheClassPayload(u32 index)
{
    if (index < kCacheSmallClasses)
        return (index + 2) * 16ull;
    const u32 sized = index - kCacheSmallClasses;
    return static_cast<u64>(sized % 8 + 9) << (sized / 8 + 7);
}

// CacheLimit of every cache class, so that the hot paths do not divide.
struct SCacheLimits
{
    u8 blocks[kCacheClasses];
    constexpr SCacheLimits() : blocks()
    {
        for (u32 index = 0; index < kCacheClasses; ++index)
            blocks[index] = static_cast<u8>(CacheLimit(CacheClassPayload(index)));
    }
};
inline constexpr SCacheLimits kCacheLimits;

// True when every cache class's payload maps back to that class, so that the table above is indexed as the
// hot paths index it.
constexpr bool CacheClassPayloadsRoundTrip()
{
    for (u32 index = 0; index < kCacheClasses; ++index)
        if (CacheClass(CacheClassPayload(index)) != index)
            return false;
    return true;
}
static_assert(CacheClassPayloadsRoundTrip() && CacheClassPayload(kCacheClasses - 1) == kCacheLargestClassed);

// Payload in bytes of an allocated block (a link block's payload is exactly the span it bridges).
template <class THeader> HEAPMGR_NO_ASAN inline u64 BlockPayload(const THeader* header, u64 minSize)
{
    const u64 requested = LoadRelaxed(header->requested);
    const u64 word = LoadRelaxed(header->numberAndType);
    if ((word & 15) == cHeap::kBlockLink)
        return requested;
    const u64 rounded = (requested + 15) & ~15ull;
    const u64 payload = rounded > minSize ? rounded : minSize;
    return (word & kBlockClassed) != 0 ? ClassPayload(payload) : payload;
}

// Totals of one walk over a binned heap's blocks.
struct cHeap::SWalkTotals
{
    u64 allocations = 0;
    u64 requestedBytes = 0;
    u64 payloadBytes = 0;
    u64 consumedBytes = 0;
    u64 fragments = 0;
    u64 fragmentedBytes = 0;
    u64 largestSpan = 0;
    u64 links = 0;
    u64 linkBytes = 0;
    u64 binAllocations[cHeap::m_uBinCount] = {};
    u64 binAllocatedBytes[cHeap::m_uBinCount] = {};
};

// Under AddressSanitizer a heap keeps this many bytes above its top block
// poisoned ahead of use; memory further up is touched only when reached.
constexpr u64 kShadowWindow = 0x100000;
// Poisoned bytes kept at least between the top block's header and the untouched memory.
constexpr u64 kShadowGuard = 0x1000;

inline constexpr u64 AlignUp(u64 value, u64 alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

inline u64 Addr(const void* pointer)
{
    return static_cast<u64>(reinterpret_cast<uintptr_t>(pointer));
}

// An address or size as the report formats print it.
inline unsigned long long Ull(u64 value)
{
    return static_cast<unsigned long long>(value);
}

// Sends one report line (at most 2,047 characters) to the print callback.
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sends one dump record (at most 2,046 characters and a line end) to the dump callback.
void DumpLine(void* context, bool firstLine, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sends an error to the error callback.
void RaiseHeapError(u32 number, const char* format, ...) __attribute__((format(printf, 2, 3)));

extern const char* const kDashLine;
} // namespace NZyrEngine::HeapMgr
