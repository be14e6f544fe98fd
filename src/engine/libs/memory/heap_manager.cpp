/*
 * Carves named heaps out of system memory and keeps the tables, locks and object storage for them.
 * Initialize takes one region whose start holds the bookkeeping. In fixed-size mode the rest is a
 * pool that a cursor cuts heaps from, while in resizable mode a region list follows and each heap
 * takes system regions of its own. Creating a heap completes its callbacks, takes the manager
 * lock, finds an empty slot and constructs the object in that slot's storage. Destroying it gives
 * back its memory first and empties the slot last. Heaps can exist only between Initialize and
 * Shutdown.
 */
#include "memory/heap_internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace NZyrEngine::HeapMgr
{
namespace
{
// A plain pointer that neither owns the manager nor orders access between threads. Shutdown does
// not clear it, so whoever destroys the current manager must replace it here.
cMemoryManager* g_currentManager = nullptr;
constexpr u32 kManagerLockCount = 4;
constexpr u64 kDefaultResizableHeapSize = 0x2000000;

// The name as the heap tables keep it: at most 32 characters.
void TableName(const char* name, char (&out)[33])
{
    // strncpy writes no terminator when the name has 32 characters or more. The last byte is
    // outside the copied range, so this zeroing is what ends such a name.
    std::memset(out, 0, sizeof(out));
    if (name != nullptr)
        std::strncpy(out, name, sizeof(out) - 1);
}
} // namespace

// The manager's bookkeeping at the start of its own region: the heap locks,
// the manager locks and the storage of every heap object.
struct cMemoryManager::SBookkeeping
{
    // Three groups of 32 locks, one for each heap table: pool and system heaps use 0 to 31,
    // caller-memory heaps 32 to 63, non-intrusive heaps 64 to 95. The caller-memory heap in slot 5
    // therefore has lock 1 * 32 + 5 = 37.
    HeapMgrThreadLock heapLocks[3 * kHeapsPerTable];
    HeapMgrThreadLock managerLocks[kManagerLockCount];
    // Raw storage: a heap object exists here only while its table entry is not null. PlaceHeap
    // constructs it in place and DestroyHeap runs the destructor by hand.
    alignas(cHeap) unsigned char heaps[2][kHeapsPerTable][sizeof(cHeap)];
    alignas(16) unsigned char niHeaps[kHeapsPerTable][sizeof(cHeapNonIntrusive)];
};

cMemoryManager::~cMemoryManager()
{
    Shutdown();
}

// Shutdown gives the manager's region back through whichever free callback is installed at that
// time, so the callbacks must not change to an unrelated set while the manager is initialised.
void cMemoryManager::SetSystemCallbacks(const SSystemCallbacks& callbacks)
{
    m_system = callbacks;
}

// The lock is re-entrant, which CreateHeap relies on: it calls RecordRegion, which locks again,
// while already holding it.
void cMemoryManager::LockManager()
{
    m_bookkeeping->managerLocks[0].Lock();
}

void cMemoryManager::UnlockManager()
{
    m_bookkeeping->managerLocks[0].Unlock();
}

// Each failing return leaves m_initialized false and holds no memory, so the call can be repeated
// with other arguments. A call on an initialised manager ignores its arguments and returns true.
bool cMemoryManager::Initialize(u64 size, u64 defaultHeapSize, bool shrinkUntilGranted, void* callerMemory)
{
    if (m_initialized)
        return true;
    for (auto& table : m_heaps)
        for (cHeap*& heap : table)
            heap = nullptr;
    m_heapCounts[0] = m_heapCounts[1] = 0;
    for (cHeapNonIntrusive*& heap : m_niHeaps)
        heap = nullptr;
    m_niHeapCount = 0;
    m_regionCount = 0;
    if (m_system.pageSize == nullptr)
        return false;
    m_pageSize = m_system.pageSize();
    // AlignUp masks with alignment - 1, which rounds correctly only for a power of two.
    if (m_pageSize == 0 || (m_pageSize & (m_pageSize - 1)) != 0)
        return false;
    const u64 bookkeeping = AlignUp(sizeof(SBookkeeping), 128);
    const bool resizable = size == kResizable;
    if (resizable && (shrinkUntilGranted || callerMemory != nullptr))
        return false;
    u64 regionSize = size;
    if (resizable)
        regionSize = AlignUp(bookkeeping + kRegionListBytes, m_pageSize);
    else if (size > kMaxManagedSize || size < bookkeeping + 128)
        return false;
    if (callerMemory == nullptr && (m_system.allocate == nullptr || m_system.free == nullptr))
        return false;
    u8* base = static_cast<u8*>(callerMemory);
    if (base == nullptr)
    {
        base = static_cast<u8*>(m_system.allocate(regionSize, nullptr));
        // The bound leaves room for one more page to be taken off, so the size asked for never
        // drops below bookkeeping + 128, the smallest size accepted above.
        while (base == nullptr && shrinkUntilGranted && regionSize >= bookkeeping + 128 + m_pageSize)
        {
            regionSize -= m_pageSize;
            base = static_cast<u8*>(m_system.allocate(regionSize, nullptr));
        }
    }
    if (base == nullptr)
        return false;
    // The locks need 128-byte alignment and caller memory may start anywhere: a base of 0x1010
    // puts the bookkeeping at 0x1080.
    u8* aligned = reinterpret_cast<u8*>(AlignUp(Addr(base), 128));
    if (!resizable)
    {
        u8* poolStart = reinterpret_cast<u8*>(AlignUp(Addr(aligned + bookkeeping), 16));
        u8* poolEnd = reinterpret_cast<u8*>((Addr(base + regionSize) - bookkeeping) & ~15ull);
        // The pool also stops bookkeeping bytes before the region's end, so a region that passed
        // the earlier size test can still be too small here. Only memory that the manager took
        // itself is given back.
        if (poolEnd < poolStart)
        {
            if (callerMemory == nullptr)
                m_system.free(base, regionSize);
            return false;
        }
        m_poolStart = poolStart;
        m_poolEnd = poolEnd;
        m_poolCursor = poolStart;
        m_regions = nullptr;
        m_regionCapacity = 0;
    }
    else
    {
        m_poolStart = m_poolEnd = m_poolCursor = nullptr;
        m_regions = reinterpret_cast<SRegion*>(aligned + bookkeeping);
        // With 24-byte entries on a 64-bit target this is 131,072 / 24 = 5,461 regions, shared by
        // all the heaps.
        m_regionCapacity = static_cast<u32>(kRegionListBytes / sizeof(SRegion));
    }
    m_bookkeeping = new (aligned) SBookkeeping();
    // The unaligned base is kept, because the free callback expects the address that allocate
    // returned.
    m_regionBase = base;
    m_regionSize = regionSize;
    m_callerRegion = callerMemory != nullptr;
    m_resizable = resizable;
    m_initialized = true;
    PrintLine("Heap Manager Initialized with %dMB", static_cast<int>(regionSize >> 20));
    PrintLine("Heap Manager Name And Callstack Base Address is 0x%llx", static_cast<unsigned long long>(Addr(base)));
    PrintLine("Heap Manager Mode: %s, Has small heap: %s, %s, Version: %d.%d.%d",
              resizable ? "Resizable Mode" : "Fixed Size Mode", "No", "64bit", kVersionMajor, kVersionMinor,
              kVersionPatch);
    // This comes after m_initialized is set because CreateHeap refuses to work before that. Its
    // result is not checked, so true from Initialize does not prove that the default heap exists.
    if (defaultHeapSize != 0)
    {
        const u64 heapSize = defaultHeapSize != kResizable
                                 ? defaultHeapSize
                                 : (resizable ? kDefaultResizableHeapSize : static_cast<u64>(m_poolEnd - m_poolStart));
        CreateHeap(heapSize, "DefaultHeap", nullptr);
    }
    return true;
}

void cMemoryManager::Shutdown()
{
    if (!m_initialized)
        return;
    // Non-intrusive heaps go first because their page descriptors live in binned heaps, which must
    // still exist when the slabs are released.
    for (cHeapNonIntrusive* heap : m_niHeaps)
        if (heap != nullptr)
            DestroyNIHeap(heap);
    for (cHeap* heap : m_heaps[1])
        if (heap != nullptr)
            DestroyHeap(heap);
    // Runs backwards because a pool heap can go only while it is the last one in the pool. Pool
    // heaps fill the slots in creation order, so the highest slot is the newest. One that refuses
    // also blocks the pool heaps below it.
    for (u32 slot = kHeapsPerTable; slot-- > 0;)
        if (m_heaps[0][slot] != nullptr)
            DestroyHeap(m_heaps[0][slot]);
    // Heaps that refused keep their memory; only their objects go with the bookkeeping.
    for (auto& table : m_heaps)
        for (cHeap*& heap : table)
            heap = nullptr;
    for (cHeapNonIntrusive*& heap : m_niHeaps)
        heap = nullptr;
    m_bookkeeping->~SBookkeeping();
    m_bookkeeping = nullptr;
    // In fixed-size mode the pool is part of this region, so blocks in pool heaps that refused
    // destruction become invalid here.
    if (!m_callerRegion)
        m_system.free(m_regionBase, m_regionSize);
    m_regionBase = nullptr;
    m_regionSize = 0;
    m_callerRegion = false;
    m_poolStart = m_poolEnd = m_poolCursor = nullptr;
    m_regions = nullptr;
    m_regionCount = 0;
    m_regionCapacity = 0;
    m_heapCounts[0] = m_heapCounts[1] = 0;
    m_niHeapCount = 0;
    m_resizable = false;
    m_initialized = false;
}

// Each callback is filled in separately. A caller with its own allocate must also supply the
// matching free, or the heap's regions go to the manager's free.
SHeapParams cMemoryManager::CompleteParams(const SHeapParams* params) const
{
    SHeapParams complete = params != nullptr ? *params : SHeapParams{};
    if (complete.system.allocate == nullptr)
        complete.system.allocate = m_system.allocate;
    if (complete.system.free == nullptr)
        complete.system.free = m_system.free;
    if (complete.system.pageSize == nullptr)
        complete.system.pageSize = m_system.pageSize;
    if (complete.system.notify == nullptr)
        complete.system.notify = m_system.notify;
    return complete;
}

// Expects the manager lock to be held, since it searches and changes the tables. On null nothing
// has changed and the memory still belongs to the caller.
cHeap* cMemoryManager::PlaceHeap(u8* memory, u64 size, const char* name, const SHeapParams& params, bool callerMemory)
{
    if (memory == nullptr || FindHeap(name) != nullptr)
        return nullptr;
    const u32 table = callerMemory ? 1 : 0;
    u32 slot = 0;
    while (slot < kHeapsPerTable && m_heaps[table][slot] != nullptr)
        ++slot;
    if (slot == kHeapsPerTable)
        return nullptr;
    const u64 skew = AlignUp(Addr(memory), 16) - Addr(memory);
    const u64 minSize = AlignUp(std::max<u64>(32, params.minAllocationSize), 16);
    // Testing skew first keeps size - skew from wrapping. With the default minimum of 16, minSize
    // becomes 32 and 128 usable bytes are needed; memory starting 8 bytes past a 16-byte boundary
    // needs 136.
    if (size < skew || size - skew < minSize + 96)
        return nullptr;
    auto* heap = new (m_bookkeeping->heaps[table][slot]) cHeap();
    heap->Construct(this, &m_bookkeeping->heapLocks[table * kHeapsPerTable + slot], memory, size, name, params);
    // Binned and non-intrusive heaps share this counter and Shutdown does not reset it, so a later
    // heap over the same memory gets a different id until the counter wraps.
    heap->m_id = m_nextHeapId++;
    m_heaps[table][slot] = heap;
    ++m_heapCounts[table];
    return heap;
}

cHeap* cMemoryManager::CreateHeap(u64 size, const char* name, const SHeapParams* params)
{
    if (!m_initialized)
        return nullptr;
    const SHeapParams complete = CompleteParams(params);
    if (complete.callerMemory || size == 0 || size > kMaxManagedSize)
        return nullptr;
    LockManager();
    cHeap* heap = nullptr;
    // PlaceHeap checks the name too, but checking here avoids taking a system region for a name
    // already in use.
    if (FindHeap(name) == nullptr)
    {
        if (m_resizable)
        {
            const u64 rounded = AlignUp(size, m_pageSize);
            u8* memory = nullptr;
            // Room in the list is checked before allocating, and the lock stays held, so the
            // RecordRegion call below cannot fail and leave a region that nothing would give back.
            if (m_regionCount < m_regionCapacity && complete.system.allocate != nullptr)
                memory = static_cast<u8*>(complete.system.allocate(rounded, nullptr));
            if (memory != nullptr)
            {
                heap = PlaceHeap(memory, rounded, name, complete, false);
                if (heap == nullptr)
                    complete.system.free(memory, rounded);
                else
                {
                    RecordRegion(memory, rounded, heap);
                    if (complete.system.notify != nullptr)
                        complete.system.notify(heap, memory, rounded, 0);
                }
            }
        }
        else
        {
            const u64 rounded = AlignUp(size, 16);
            if (rounded <= static_cast<u64>(m_poolEnd - m_poolCursor))
            {
                heap = PlaceHeap(m_poolCursor, rounded, name, complete, false);
                // The cursor moves only on success, so a refused heap uses up no pool space.
                if (heap != nullptr)
                    m_poolCursor += rounded;
            }
        }
    }
    UnlockManager();
    return heap;
}

cHeap* cMemoryManager::CreateHeapInMemory(void* memory, u64 size, const char* name, const SHeapParams* params)
{
    if (!m_initialized || memory == nullptr)
        return nullptr;
    const SHeapParams complete = CompleteParams(params);
    if (!complete.callerMemory || size > kMaxManagedSize)
        return nullptr;
    LockManager();
    // A size of 0 is not tested separately; the minimum size in PlaceHeap rejects it.
    cHeap* heap = PlaceHeap(static_cast<u8*>(memory), size, name, complete, true);
    if (heap != nullptr)
        heap->m_callerSize = size;
    UnlockManager();
    return heap;
}

// Compares addresses only, so a pointer to an unknown heap is never read here.
bool cMemoryManager::FindSlot(const cHeap* heap, u32* table, u32* slot) const
{
    for (u32 t = 0; t < 2; ++t)
        for (u32 s = 0; s < kHeapsPerTable; ++s)
            if (m_heaps[t][s] == heap)
            {
                *table = t;
                *slot = s;
                return true;
            }
    return false;
}

// The heap must be live, because its caches are detached before FindSlot looks it up. A refusal
// leaves the heap usable, but its caches have been emptied by then.
bool cMemoryManager::DestroyHeap(cHeap* heap)
{
    if (!m_initialized || heap == nullptr)
        return false;
    // Cached blocks go back first (outside the manager lock: a growing heap takes it under its own lock).
    heap->DetachCaches();
    LockManager();
    u32 table = 0;
    u32 slot = 0;
    bool destroyed = false;
    if (FindSlot(heap, &table, &slot) && (heap->m_liveCount == 0 || heap->m_allowDestroyWithAllocations))
    {
        // Pool heaps lie end to end, so space is reclaimed only by moving the cursor back. With
        // heaps at 0x10000 and 0x30000, destroying the second sets the cursor to 0x30000; the
        // first is refused until then.
        if (table == 0 && !m_resizable)
        {
            // A pool heap can go only when it is the most recent one.
            if (heap->m_end + cHeap::kFreeHeaderSize == m_poolCursor)
            {
                heap->ReleaseShadow(heap->m_start, heap->m_totalSize);
                m_poolCursor = heap->m_start;
                destroyed = true;
            }
        }
        else
        {
            if (table == 1)
                heap->ReleaseShadow(heap->m_callerBase, heap->m_callerSize);
            // CreateHeapInMemory does not record the caller's memory in the region list, so that
            // memory is not passed to the free callback here.
            ReleaseHeapRegions(heap);
            destroyed = true;
        }
        if (destroyed)
        {
            // The object lives in the bookkeeping, not in its own regions, so it outlasts their
            // release, which still reads its callbacks.
            heap->~cHeap();
            m_heaps[table][slot] = nullptr;
            --m_heapCounts[table];
        }
    }
    UnlockManager();
    return destroyed;
}

// Returns false when the list is full, and in fixed-size mode, where the capacity is 0. The region
// then stays with the caller.
bool cMemoryManager::RecordRegion(u8* address, u64 size, const void* heap)
{
    LockManager();
    const bool recorded = m_regionCount < m_regionCapacity;
    if (recorded)
        m_regions[m_regionCount++] = {address, size, heap};
    UnlockManager();
    return recorded;
}

void cMemoryManager::DropRegion(u8* address)
{
    LockManager();
    for (u32 i = 0; i < m_regionCount; ++i)
        if (m_regions[i].address == address)
        {
            // The last entry fills the hole, so the list keeps no order. The memory itself is not
            // freed here.
            m_regions[i] = m_regions[--m_regionCount];
            break;
        }
    UnlockManager();
}

// Expects the manager lock to be held, since it edits the region list directly.
void cMemoryManager::ReleaseHeapRegions(cHeap* heap)
{
    for (u32 i = 0; i < m_regionCount;)
    {
        if (m_regions[i].heap != heap)
        {
            ++i;
            continue;
        }
        const SRegion region = m_regions[i];
        // The region is copied out first because the last entry overwrites it. The index stays
        // put, as the entry moved in has not been examined: with regions of heaps A, B, A, index 0
        // is handled twice.
        m_regions[i] = m_regions[--m_regionCount];
        heap->ReleaseShadow(region.address, region.size);
        heap->m_system.free(region.address, region.size);
        if (heap->m_system.notify != nullptr)
            heap->m_system.notify(heap, region.address, region.size, 1);
    }
}

cHeapNonIntrusive* cMemoryManager::CreateNIHeap(void* memory, cHeap* descriptorHeap, u64 size, const char* name,
                                                const SNIHeapParams* params)
{
    if (!m_initialized || descriptorHeap == nullptr || size == 0 || size > kMaxManagedSize)
        return nullptr;
    const SNIHeapParams complete = params != nullptr ? *params : SNIHeapParams{};
    LockManager();
    cHeapNonIntrusive* heap = nullptr;
    u32 slot = 0;
    while (slot < kHeapsPerTable && m_niHeaps[slot] != nullptr)
        ++slot;
    if (slot < kHeapsPerTable && FindNIHeap(name) == nullptr)
    {
        heap = new (m_bookkeeping->niHeaps[slot]) cHeapNonIntrusive();
        if (heap->Construct(this, &m_bookkeeping->heapLocks[2 * kHeapsPerTable + slot], memory, descriptorHeap, size,
                            name, complete))
        {
            heap->m_id = m_nextHeapId++;
            m_niHeaps[slot] = heap;
            ++m_niHeapCount;
        }
        else
        {
            // Construct may fail after taking memory, and the defaulted destructor releases
            // nothing, so the slabs have to go first.
            heap->ReleaseSlabs();
            heap->~cHeapNonIntrusive();
            heap = nullptr;
        }
    }
    UnlockManager();
    return heap;
}

bool cMemoryManager::DestroyNIHeap(cHeapNonIntrusive* heap)
{
    if (!m_initialized || heap == nullptr)
        return false;
    LockManager();
    bool destroyed = false;
    // The address is compared before the heap is read, so an unknown pointer is refused without
    // being touched.
    for (cHeapNonIntrusive*& entry : m_niHeaps)
        if (entry == heap && (heap->m_liveCount == 0 || heap->m_allowDestroyWithAllocations))
        {
            heap->ReleaseSlabs();
            heap->~cHeapNonIntrusive();
            entry = nullptr;
            --m_niHeapCount;
            destroyed = true;
            break;
        }
    UnlockManager();
    return destroyed;
}

// Takes no lock, so an outside caller must keep heaps from being created or destroyed meanwhile.
// Names that share their first 32 characters count as the same name.
cHeap* cMemoryManager::FindHeap(const char* name) const
{
    char key[33];
    TableName(name, key);
    for (const auto& table : m_heaps)
        for (cHeap* heap : table)
            if (heap != nullptr && std::strcmp(heap->m_name, key) == 0)
                return heap;
    return nullptr;
}

cHeapNonIntrusive* cMemoryManager::FindNIHeap(const char* name) const
{
    char key[33];
    TableName(name, key);
    // Non-intrusive heaps store one character less than binned ones, so the key is cut to 31 to
    // let a longer name match its stored form.
    key[31] = '\0';
    for (cHeapNonIntrusive* heap : m_niHeaps)
        if (heap != nullptr && std::strcmp(heap->m_name, key) == 0)
            return heap;
    return nullptr;
}

// Walks the tables without the manager lock, so no heap may be created or destroyed until it
// returns. ReportAllHeaps has the same rule.
void cMemoryManager::CheckAllHeaps(void* context)
{
    for (const auto& table : m_heaps)
        for (cHeap* heap : table)
            if (heap != nullptr)
            {
                heap->Report(true);
                heap->Dump(context, false);
            }
    for (cHeapNonIntrusive* heap : m_niHeaps)
        if (heap != nullptr)
        {
            heap->Report(true);
            heap->Dump(context, false);
        }
}

void cMemoryManager::ReportAllHeaps(bool withBins)
{
    for (const auto& table : m_heaps)
        for (cHeap* heap : table)
            if (heap != nullptr)
                heap->Report(withBins);
    for (cHeapNonIntrusive* heap : m_niHeaps)
        if (heap != nullptr)
            heap->Report(withBins);
}

cMemoryManager* GetCurrentManager()
{
    return g_currentManager;
}

void SetCurrentManager(cMemoryManager* manager)
{
    g_currentManager = manager;
}
} // namespace NZyrEngine::HeapMgr
