#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "memory/allocator.h"
#include "memory/sleep_lock_word.h"

#include <atomic>
#include <cstdint>

// The general-purpose heap manager: one process-wide manager divides large
// system regions into named heaps. A binned heap (cHeap) keeps in-band block
// headers: allocated blocks form an address-ordered list, free gaps between
// them carry headers and sit in 64 size bins, and the space after the last
// block is one top block. A non-intrusive heap (cHeapNonIntrusive) keeps its
// bookkeeping in another heap, for memory the manager must not write.
namespace NZyrEngine::HeapMgr
{
class cHeap;
class cHeapNonIntrusive;
class cMemoryManager;

// Where heaps get their system memory from.
struct SSystemCallbacks
{
    // Returns size bytes aligned to the page size, at hint when hint is not null (null when that
    // place is taken), or null on failure.
    void* (*allocate)(u64 size, void* hint);
    // Gives back a region of size bytes that allocate returned.
    void (*free)(void* memory, u64 size);
    // The system page size in bytes: the unit of every region a heap takes.
    u64 (*pageSize)();
    // Optional: told of every region a heap takes (released 0) or gives back (released 1).
    void (*notify)(void* heap, void* memory, u64 size, u32 released);
};

// Where the manager's texts go; a null entry discards them.
struct SMessageCallbacks
{
    // One line of a report, without a line end.
    void (*print)(const char* text);
    // An error with its number.
    void (*error)(u32 number, const char* text);
    // One dump record with its line end; firstLine marks a heap's head record.
    void (*dump)(const char* text, u64 length, void* context, bool firstLine);
};

// Installs the process-wide message callbacks.
void SetMessageCallbacks(const SMessageCallbacks& callbacks);
// The installed message callbacks.
SMessageCallbacks GetMessageCallbacks();

// Error numbers given to the error callback.
constexpr u32 kErrorBadFree = 1;

// Parameters of a binned heap.
struct SHeapParams
{
    u32 defaultAlignment = 16;
    u64 minAllocationSize = 16;
    // 0: no maximum.
    u64 maxAllocationSize = 0;
    bool endAllocationOnly = false;
    bool reverseFreeOnly = false;
    bool allowNullFree = false;
    bool allowZeroSizeAllocation = false;
    bool allowDestroyWithAllocations = false;
    bool allowOutOfMemoryReturn = false;
    // The heap lives in memory the caller gives.
    bool callerMemory = false;
    // Take the heap's lock around every operation.
    bool threadSafe = true;
    // Let each thread keep a few freed blocks up to 64 KiB for its next requests (thread-safe heaps without
    // fill or end-allocation-only mode); statistics, reports, dumps and destruction give them back first.
    // Such a heap gives an ordinary block of 1 KiB to 64 KiB (alignment 16) its size class's payload,
    // eight classes per power of two, so that any request of the class can take it again.
    bool threadCache = false;
    u64 growthMin = 0x2000000;
    u64 growthMax = 0x8000000;
    u8 debugOptionsLow[2] = {0, 0};
    u8 fillEnable = 0;
    u8 allocationFill = 0xAD;
    u8 freeFill = 0xBC;
    u8 debugOptionsHigh[5] = {0, 0, 0, 0, 0};
    // Missing entries are taken from the manager.
    SSystemCallbacks system = {nullptr, nullptr, nullptr, nullptr};
};

// Parameters of a non-intrusive heap.
struct SNIHeapParams
{
    u32 defaultAlignment = 64;
    u64 minAllocationSize = 64;
    u64 maxAllocationSize = 0;
    bool allowGrowth = false;
    u64 growthSize = 0;
    bool reverseFreeOnly = false;
    bool allowNullFree = false;
    bool allowZeroSizeAllocation = false;
    bool allowDestroyWithAllocations = false;
};

// One heap's lock in a 128-byte slot: a re-entrant lock over a sleeping lock word (see SleepLockWord) that
// records its owning thread, so contended waiters sleep instead of spinning and yielding.
class alignas(128) HeapMgrThreadLock
{
public:
    // Blocks until the calling thread holds the lock (again, if it already does).
    void Lock()
    {
        const uintptr_t self = ThreadTag();
        if (m_owner.load(std::memory_order_relaxed) == self)
        {
            ++m_depth;
            return;
        }
        SleepLockWord(m_state);
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }
    // Takes the lock when no other thread holds it; true when the calling thread holds it.
    bool TryLock()
    {
        const uintptr_t self = ThreadTag();
        if (m_owner.load(std::memory_order_relaxed) == self)
        {
            ++m_depth;
            return true;
        }
        if (!TrySleepLockWord(m_state))
            return false;
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
        return true;
    }
    // Releases one level of the lock; the last level wakes one sleeping waiter.
    void Unlock()
    {
        if (--m_depth != 0)
            return;
        m_owner.store(0, std::memory_order_relaxed);
        SleepUnlockWord(m_state);
    }

private:
    // An address that no other live thread shares.
    static uintptr_t ThreadTag()
    {
        static thread_local const u8 tag = 0;
        return reinterpret_cast<uintptr_t>(&tag);
    }

    std::atomic<u32> m_state{0};
    // The holder's thread tag, 0 when free. A thread compares it with its own tag only, which only it can have
    // stored there, so relaxed order suffices.
    std::atomic<uintptr_t> m_owner{0};
    // Levels taken by the owner; touched only while holding the lock.
    u32 m_depth = 0;
};

// A binned heap with in-band block headers.
class cHeap
{
public:
    static constexpr u32 m_uBinCount = 64;
    static constexpr u32 m_uDebugFlag_TrapFreeNumber = 1;
    static constexpr u32 m_uDebugFlag_TrapFreeAddress = 2;
    static constexpr u32 m_uDebugFlag_TrapAllocatedNumber = 4;
    static constexpr u32 m_uDebugFlag_TrapAllocatedAddress = 8;
    static constexpr u64 kAllocatedHeaderSize = 32;
    static constexpr u64 kFreeHeaderSize = 64;
    static constexpr u64 kFreeMarker = 0xFEFEFEFE;
    static constexpr u64 kFreeMarker2 = 0xABCDEFAB;
    static constexpr u64 kTopMarker = 0xACDCFEFE;
    static constexpr u32 kBlockOrdinary = 0;
    static constexpr u32 kBlockLink = 6;
    static constexpr u32 kBlockDescriptor = 7;

    cHeap(const cHeap&) = delete;
    cHeap& operator=(const cHeap&) = delete;

    // A block of size bytes whose user pointer is a multiple of alignment (0: the default), or null.
    void* Allocate(u64 size, u64 alignment, u32 type);
    // Returns a block; null is ignored, a pointer that is no allocated block is reported and ignored.
    void Free(void* pointer);
    // A block of size bytes at 16-byte alignment from the calling thread's cache, without taking the heap's
    // lock; null when the cache has none of that size (the caller then allocates from the heap).
    void* AllocateCached(u64 size);
    // Puts an allocated block in the calling thread's cache without taking the heap's lock; false when the
    // cache does not take it (the caller then frees it to the heap, which also reports bad pointers).
    bool FreeCached(void* pointer);
    // As Allocate, for a caller that has tried the calling thread's cache already.
    void* AllocateFromHeap(u64 size, u64 alignment, u32 type);
    // As Free, for a caller that has offered the block to the calling thread's cache already.
    void FreeToHeap(void* pointer);
    // Resizes a block keeping its bytes; null allocates, size 0 frees; null on failure keeps the block.
    void* Reallocate(void* pointer, u64 size, u64 alignment, u32 type);
    // The requested size in bytes recorded in a block's header.
    u64 GetBlockSize(const void* pointer) const;
    // True when every operation takes the heap's own lock (the heap was made thread-safe).
    bool IsThreadSafe() const { return m_threadSafe; }

    // Fills the statistics record and returns the heap's name.
    const char* GetStats(SAllocatorStats* stats);
    // Bytes still free: total size less headers, requested bytes and the top reserve.
    u64 GetFreeBytes();
    // Sum of the requested sizes of the live blocks, in bytes.
    u64 GetUsedBytes();
    // Writes the heap report through the print callback, with the bins when asked.
    void Report(bool withBins);
    // Writes the heap dump (one record per block), with free-block lines when asked.
    void Dump(void* context, bool withFreeBlocks);

    // The heap's name (at most 32 characters).
    const char* GetName() const { return m_name; }
    // Lowest address of the heap's memory.
    u8* GetStartAddress() const { return m_start; }
    // End address: the last 64 bytes of the memory are never handed out.
    u8* GetEndAddress() const { return m_end; }
    // Bytes of memory the heap manages, over all its regions.
    u64 GetTotalSize() const { return m_totalSize; }
    // Smallest payload in bytes (at least 32).
    u64 GetMinAllocationSize() const { return m_minSize; }
    // Number of live allocations (link blocks excluded).
    u32 GetLiveAllocations();
    // Address of the top block's header.
    const void* GetTopBlock();
    // True when the heap lives in caller memory.
    bool IsCallerMemory() const { return m_callerMemory; }

    // The bin of a free block whose payload is payload bytes.
    static u32 BinIndex(u64 payload);
    // Gives the calling thread's cached blocks back to their heaps; run when a thread ends.
    static void ReleaseThreadCaches();

    struct SThreadCache;

private:
    friend class cMemoryManager;
    struct SAllocHeader;
    struct SFreeHeader;
    struct SWalkTotals;

    cHeap() = default;
    ~cHeap() = default;

    void Construct(cMemoryManager* manager, HeapMgrThreadLock* lock, u8* memory, u64 size, const char* name,
                   const SHeapParams& params);
    void Lock();
    bool TryLock();
    void Unlock();

    u64 PayloadFor(u64 size) const;
    u64 PayloadOf(const SAllocHeader* header) const;
    u8* PayloadEnd(const SAllocHeader* header) const;
    bool IsAllocatedBlock(const SAllocHeader* header) const;
    void* AllocateLocked(u64 size, u64 alignment, u32 type);
    void FreeLocked(SAllocHeader* header);
    void ReleaseSpan(SAllocHeader* header);
    SFreeHeader* FindFreeBlock(u64 payload, u64 alignment);
    SAllocHeader* Carve(SFreeHeader* block, u64 requested, u64 payload, u64 alignment, u64 type, bool counted = true);
    SFreeHeader* MakeFree(u8* at, u64 span, u64 number, SAllocHeader* prevAlloc, SAllocHeader* nextAlloc);
    SFreeHeader* MakeTop(u8* at, SAllocHeader* prevAlloc);
    void BinInsert(SFreeHeader* block);
    void BinRemove(SFreeHeader* block);
    static bool IsFreeHeaderAt(const u8* at);
    static void ClearPadding(u8* at, u64 bytes);
    bool Grow(u64 request);
    bool InsertRegion(u8* region, u64 size);
    SAllocHeader* MakeLink(u8* at, u8* nextRegion);
    // Makes lower the allocated block below the space from at up to next (null: the top block): next's header
    // (or the top's) and a free gap's header at at name it.
    void SetBlockBelow(u8* at, SAllocHeader* next, SAllocHeader* lower);
    void UnlinkLink(SAllocHeader* link);
    void PoisonTopWindow(u8* needed);
    void ReleaseShadow(u8* start, u64 size) const;
    void WalkTotals(SWalkTotals& totals);
    void CountGap(SWalkTotals& totals, const u8* at);
    void DumpGap(void* context, bool withFreeBlocks, const u8* at, int& freeIndex);
    static SAllocHeader* SpanBlock(u8* at, u8* end);
    u64 LargestFreeSpan() const;
    bool LooksAllocated(const SAllocHeader* header) const;
    SThreadCache* FindCache();
    SThreadCache* AttachCache();
    void DrainCache(SThreadCache& cache);
    bool DeferFree(SAllocHeader* header, u64 payload);
    // Under the heap's lock, after a request of size bytes missed the calling thread's cache: carves a few more
    // blocks of its class from free gaps the heap already has into the cache; they count as used only once handed
    // out.
    void RefillCache(u64 size);
    // Under the heap's lock: a block for a cacheable request of size bytes carved from a free gap between blocks
    // (never from the top block, so the heap neither grows nor reaches further), not counted as used; null when
    // no gap fits.
    SAllocHeader* CarveFromGap(u64 size);
    void FreeChain(u8* chain);
    // Under the heap's lock: brings a cache's (the calling thread's) changes of the figures in and gives its
    // kept-back blocks back.
    void FreeDeferred(SThreadCache& cache);
    void FreeOwnDeferred();
    // Under the heap's lock: changes the used bytes and live allocations and raises their peaks (held: a cache
    // whose lock word the caller holds, whose changes the caller brings in itself).
    void CountUsed(i64 bytes, i64 live, const SThreadCache* held = nullptr);
    // Under the heap's lock: brings the changes of every cache but held into the figures.
    void FoldOtherCaches(const SThreadCache* held);
    // Under the heap's lock: moves a cache's changes of the used bytes and live allocations into the figures.
    void FoldCacheCounts(SThreadCache& cache);
    void SettleDeferred(SThreadCache& cache);
    void UnlinkCache(SThreadCache& cache);
    void FreezeCaches();
    void ThawCaches();
    void FlushCaches();
    void DetachCaches();

    cMemoryManager* m_manager = nullptr;
    HeapMgrThreadLock* m_lock = nullptr;
    bool m_threadSafe = true;
    u64 m_minSize = 32;
    u64 m_maxSize = 0;
    u8* m_start = nullptr;
    u8* m_end = nullptr;
    u64 m_totalSize = 0;
    bool m_callerMemory = false;
    // The fields above are read by threads that use their caches without the heap's lock; the
    // ones from here on change under the lock and live on other cache lines.
    alignas(64) u32 m_allocationCounter = 0;
    u32 m_freeCounter = 0;
    u64 m_usedBytes = 0;
    u32 m_liveCount = 0;
    u64 m_peakUsedBytes = 0;
    u32 m_peakLiveCount = 0;
    SFreeHeader* m_top = nullptr;
    u32 m_defaultAlignment = 16;
    bool m_reverseFreeOnly = false;
    bool m_allowNullFree = false;
    bool m_allowZeroSize = false;
    bool m_allowDestroyWithAllocations = false;
    bool m_allowOutOfMemoryReturn = false;
    bool m_endAllocationOnly = false;
    SAllocHeader* m_firstAllocated = nullptr;
    SAllocHeader* m_firstLink = nullptr;
    u64 m_growthMin = 0;
    u64 m_growthMax = 0;
    char m_name[33] = {};
    u8 m_fillEnable = 0;
    u8 m_allocationFill = 0;
    u8 m_freeFill = 0;
    u8 m_debugOptions[7] = {};
    SFreeHeader* m_bins[m_uBinCount] = {};
    u64 m_binMask = 0;
    alignas(64) SSystemCallbacks m_system = {nullptr, nullptr, nullptr, nullptr};
    u32 m_id = 0;
    // The caller's memory of a caller-memory heap (0 size otherwise).
    u8* m_callerBase = nullptr;
    u64 m_callerSize = 0;
    // Under AddressSanitizer: memory of the top region from here up has never been touched.
    u8* m_shadowMark = nullptr;
    // Threads may keep freed small blocks; the caches that hold blocks of this heap (under the heap's lock).
    bool m_threadCache = false;
    SThreadCache* m_caches = nullptr;
};

// A heap whose bookkeeping lives outside the memory it manages: pages of
// 8,192 bytes described by page descriptors kept in a separate binned heap.
class cHeapNonIntrusive
{
public:
    static constexpr u32 m_uMaxNumBins = 32;
    static constexpr u32 m_uMaxNumSlabs = 16;
    static constexpr u32 m_uMaxNumAllocBins = 7;
    static constexpr u64 kPageSize = 8192;
    static constexpr u64 kSubBlockSize = 64;

    cHeapNonIntrusive(const cHeapNonIntrusive&) = delete;
    cHeapNonIntrusive& operator=(const cHeapNonIntrusive&) = delete;

    // A block of at least size bytes at alignment (0: the default), or null.
    void* Allocate(u64 size, u64 alignment);
    // Returns a block; null is ignored, a pointer that is no allocated block is reported and ignored.
    void Free(void* pointer);
    // Resizes a block keeping its bytes; null allocates, size 0 frees; null on failure keeps the block.
    void* Reallocate(void* pointer, u64 size, u64 alignment);
    // Bytes of the block's page slot or page run; 0 for a pointer that is no allocated block.
    u64 GetBlockSize(const void* pointer);

    // Fills the statistics record and returns the heap's name.
    const char* GetStats(SAllocatorStats* stats);
    // Bytes of all slabs not in use.
    u64 GetFreeBytes();
    // Bytes in use (slot and run sizes of the live blocks).
    u64 GetUsedBytes();
    // Writes the heap report through the print callback.
    void Report(bool withBins);
    // Writes the heap dump: one record per small-block slot and page run.
    void Dump(void* context, bool withFreeBlocks);
    // The heap's name (at most 31 characters).
    const char* GetName() const { return m_name; }
    // Number of live allocations.
    u32 GetLiveAllocations() const { return m_liveCount; }
    // Number of slabs the heap has.
    u32 GetSlabCount() const { return m_slabCount; }

private:
    friend class cMemoryManager;
    struct SPageDesc;
    struct SSlab
    {
        // The region as it was given or taken, and its page-aligned part.
        u8* memory;
        u64 bytes;
        u8* base;
        u64 pages;
        SPageDesc* descriptors;
        bool ownsMemory;
    };

    cHeapNonIntrusive() = default;
    ~cHeapNonIntrusive() = default;

    bool Construct(cMemoryManager* manager, HeapMgrThreadLock* lock, void* memory, cHeap* descriptorHeap, u64 size,
                   const char* name, const SNIHeapParams& params);
    void ReleaseSlabs();
    bool AddSlab(u8* memory, u64 bytes, bool ownsMemory);
    bool Grow(u64 bytesNeeded);
    SPageDesc* FindPage(const void* pointer) const;
    SPageDesc* TakeRun(u64 pages, u64 alignment);
    void PutRun(SPageDesc* first, u64 pages);
    void BinRunInsert(SPageDesc* first);
    void BinRunRemove(SPageDesc* first);
    static void MarkRun(SPageDesc* first, u64 pages, u8 state);
    static void ListPush(SPageDesc*& head, SPageDesc* page);
    static void ListRemove(SPageDesc*& head, SPageDesc* page);
    u8* PageAddress(const SPageDesc* page) const;
    void* AllocateLocked(u64 size, u64 alignment);
    bool FreeLocked(void* pointer);
    u64 BlockSizeLocked(const void* pointer) const;
    u64 LongestFreeRun() const;

    cMemoryManager* m_manager = nullptr;
    HeapMgrThreadLock* m_lock = nullptr;
    cHeap* m_descriptorHeap = nullptr;
    u64 m_defaultAlignment = 64;
    u64 m_minSize = 64;
    u64 m_maxSize = 0;
    bool m_allowGrowth = false;
    u64 m_growthSize = 0;
    bool m_reverseFreeOnly = false;
    bool m_allowNullFree = false;
    bool m_allowZeroSize = false;
    bool m_allowDestroyWithAllocations = false;
    SSlab m_slabs[m_uMaxNumSlabs] = {};
    u32 m_slabCount = 0;
    SPageDesc* m_runBins[m_uMaxNumBins] = {};
    u32 m_runMask = 0;
    SPageDesc* m_partialPages[m_uMaxNumAllocBins] = {};
    SPageDesc* m_fullPages[m_uMaxNumAllocBins] = {};
    u64 m_usedBytes = 0;
    u32 m_liveCount = 0;
    u64 m_peakUsedBytes = 0;
    u32 m_peakLiveCount = 0;
    u32 m_allocationCounter = 0;
    u32 m_id = 0;
    char m_name[32] = {};
};

// The process-wide manager: creates and destroys heaps, holds their locks,
// takes memory through the system callbacks and, in resizable mode, grows a
// heap by linking further regions into it.
class cMemoryManager
{
public:
    static constexpr u64 kResizable = ~0ull;
    static constexpr u32 kHeapsPerTable = 32;
    static constexpr u64 kRegionListBytes = 0x20000;
    static constexpr u64 kMaxManagedSize = 0x7FFFFFFFFFFFull;
    static constexpr u32 kVersionMajor = 1;
    static constexpr u32 kVersionMinor = 7;
    static constexpr u32 kVersionPatch = 3;

    cMemoryManager() = default;
    ~cMemoryManager();
    cMemoryManager(const cMemoryManager&) = delete;
    cMemoryManager& operator=(const cMemoryManager&) = delete;

    // Installs the callbacks heaps use when their parameters give none; before Initialize.
    void SetSystemCallbacks(const SSystemCallbacks& callbacks);
    // Takes the manager's memory: size kResizable for resizable mode (the manager takes only its
    // bookkeeping, heaps take regions of their own), else one region of size bytes that every heap
    // is cut from; shrinkUntilGranted retries a page smaller while the system refuses, callerMemory
    // supplies the region. defaultHeapSize, when not 0, creates "DefaultHeap" (kResizable: 32 MiB in
    // resizable mode, else the whole pool). True when initialised.
    bool Initialize(u64 size, u64 defaultHeapSize, bool shrinkUntilGranted, void* callerMemory);
    // Destroys every heap it can, gives back the manager's own region and clears the state.
    void Shutdown();

    // A binned heap of size bytes in memory the manager provides, or null.
    cHeap* CreateHeap(u64 size, const char* name, const SHeapParams* params);
    // A binned heap over size bytes of caller memory (params must mark caller memory), or null.
    cHeap* CreateHeapInMemory(void* memory, u64 size, const char* name, const SHeapParams* params);
    // Destroys a binned heap; false when refused (allocations remain and that is not allowed).
    bool DestroyHeap(cHeap* heap);
    // A non-intrusive heap of size bytes over memory (null: from the system) with its page
    // descriptors in descriptorHeap, or null.
    cHeapNonIntrusive* CreateNIHeap(void* memory, cHeap* descriptorHeap, u64 size, const char* name,
                                    const SNIHeapParams* params);
    // Destroys a non-intrusive heap; false when refused.
    bool DestroyNIHeap(cHeapNonIntrusive* heap);

    // The binned heap of that name, or null.
    cHeap* FindHeap(const char* name) const;
    // The non-intrusive heap of that name, or null.
    cHeapNonIntrusive* FindNIHeap(const char* name) const;
    // Report with bins, then dump without free-block lines, of every heap in table order.
    void CheckAllHeaps(void* context);
    // Report of every heap.
    void ReportAllHeaps(bool withBins);

    // True between Initialize and Shutdown.
    bool IsInitialized() const { return m_initialized; }
    // True when heaps take regions of their own and grow.
    bool IsResizable() const { return m_resizable; }
    // System page size in bytes.
    u64 GetPageSize() const { return m_pageSize; }
    // Number of system regions heaps hold in resizable mode.
    u32 GetRegionCount() const { return m_regionCount; }
    // Start of the fixed-size mode heap pool (null in resizable mode).
    u8* GetPoolStart() const { return m_poolStart; }
    // End of the fixed-size mode heap pool (null in resizable mode).
    u8* GetPoolEnd() const { return m_poolEnd; }
    // Where the next fixed-size mode heap starts.
    u8* GetPoolCursor() const { return m_poolCursor; }
    // Base of the manager's own bookkeeping region.
    u8* GetBookkeepingBase() const { return m_regionBase; }
    // The callbacks heaps use when their parameters give none.
    const SSystemCallbacks& GetSystemCallbacks() const { return m_system; }

private:
    friend class cHeap;
    friend class cHeapNonIntrusive;
    struct SRegion
    {
        u8* address;
        u64 size;
        const void* heap;
    };
    struct SBookkeeping;

    void LockManager();
    void UnlockManager();
    cHeap* PlaceHeap(u8* memory, u64 size, const char* name, const SHeapParams& params, bool callerMemory);
    bool RecordRegion(u8* address, u64 size, const void* heap);
    void DropRegion(u8* address);
    void ReleaseHeapRegions(cHeap* heap);
    bool FindSlot(const cHeap* heap, u32* table, u32* slot) const;
    SHeapParams CompleteParams(const SHeapParams* params) const;

    SSystemCallbacks m_system = {nullptr, nullptr, nullptr, nullptr};
    bool m_initialized = false;
    bool m_resizable = false;
    u8* m_regionBase = nullptr;
    u64 m_regionSize = 0;
    bool m_callerRegion = false;
    SBookkeeping* m_bookkeeping = nullptr;
    u8* m_poolStart = nullptr;
    u8* m_poolEnd = nullptr;
    u8* m_poolCursor = nullptr;
    u64 m_pageSize = 0;
    SRegion* m_regions = nullptr;
    u32 m_regionCount = 0;
    u32 m_regionCapacity = 0;
    cHeap* m_heaps[2][kHeapsPerTable] = {};
    u32 m_heapCounts[2] = {};
    cHeapNonIntrusive* m_niHeaps[kHeapsPerTable] = {};
    u32 m_niHeapCount = 0;
    u32 m_nextHeapId = 0;
};

// The manager the engine uses, or null.
cMemoryManager* GetCurrentManager();
// Makes a manager the one the engine uses.
void SetCurrentManager(cMemoryManager* manager);
} // namespace NZyrEngine::HeapMgr
