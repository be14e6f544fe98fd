#pragma once

#include "memory/allocator.h"
#include "memory/heap_manager.h"

#include <atomic>

namespace NZyrEngine
{
// Set-up parameters of a heap-manager heap; all zero gives a binned heap.
struct SManagedHeapParams
{
    u32 reserved0;
    u32 reserved1;
    u32 allowOutOfMemoryReturn;
    // Create a non-intrusive heap whose page descriptors live in descriptorSource.
    u32 nonIntrusive;
    HeapMgr::cHeap* descriptorSource;
};

// The allocator that owns one heap of the current heap manager.
class CHeapMgrAllocator : public CAllocator
{
public:
    // An allocator without a heap, locking over a lock word of its own.
    CHeapMgrAllocator();
    // An allocator without a heap, locking over a lock word the creator keeps.
    explicit CHeapMgrAllocator(std::atomic<u32>* lockWord);
    ~CHeapMgrAllocator() override;

    // Names and links the allocator and creates its heap over size bytes of memory (null: the
    // manager takes them from the system); params null or all zero give a binned heap. False
    // when the heap could not be created, in which case every allocation returns null.
    bool Init(CAllocator* parent, void* memory, u64 size, const char* name, const SManagedHeapParams* params);
    // Destroys the heap (reporting it when blocks remain) and detaches; the object can be set up again.
    void Release();

    // A block of size bytes at 16-byte alignment; null for size 0 or on failure.
    void* Allocate(u64 size) override;
    // Resizes a block keeping its bytes; null block allocates, size 0 frees; null on failure keeps the block.
    void* Reallocate(void* block, u64 size) override;
    // A zeroed block of count * size bytes, or null.
    void* AllocateZeroed(u64 count, u64 size) override;
    // Reallocates to count * size bytes; the bytes past the block's recorded size read 0.
    void* ReallocateZeroed(void* block, u64 count, u64 size) override;
    // A block of size bytes at a multiple of alignment (a power of two, at least 16).
    void* AllocateAligned(u64 alignment, u64 size) override;
    // Returns a block to the heap; null is ignored.
    void Free(void* block) override;
    // Returns an aligned block to the heap; null is ignored.
    void FreeAligned(void* block) override;
    // Sum of the requested sizes of the live blocks, in bytes.
    u64 GetUsedBytes() override;
    // Bytes the heap still has free.
    u64 GetFreeBytes() override;
    // Fills the record with the heap's statistics; returns the allocator's name.
    const char* GetStats(SAllocatorStats* stats) override;
    // Reports and dumps every heap of the manager (binned heaps only).
    void Validate() override;
    // The requested size in bytes recorded for the block.
    u64 GetBlockSize(void* block) override;
    // True when [pointer, pointer + size) lies inside the memory the heap was created over.
    bool Owns(const void* pointer, u64 size) override;

    // The binned heap, or null.
    HeapMgr::cHeap* GetHeap() const { return m_heap; }
    // The non-intrusive heap, or null.
    HeapMgr::cHeapNonIntrusive* GetNonIntrusiveHeap() const { return m_niHeap; }
    // The memory the heap was created over (null when the manager took it from the system).
    void* GetMemoryBase() const { return m_memoryBase; }
    // Bytes of that memory.
    u64 GetMemorySize() const { return m_memorySize; }

private:
    void* AllocateBlock(u64 alignment, u64 size);
    // Takes the lock word when the locking flag asks for it and the heap does not lock for itself; true if taken.
    bool LockIfAsked();
    void UnlockIfTaken(bool taken);

    HeapMgr::cMemoryManager* m_manager = nullptr;
    HeapMgr::cHeap* m_heap = nullptr;
    HeapMgr::cHeapNonIntrusive* m_niHeap = nullptr;
    void* m_memoryBase = nullptr;
    u64 m_memorySize = 0;
    // On a cache line of its own: the allocation calls of every thread read the fields above.
    alignas(64) std::atomic<u32> m_ownLockWord{0};
    std::atomic<u32>* m_lockWord;
};

// A binned heap of the current manager with the engine's parameters: over
// memory when given (caller memory, destroyable with live blocks), else over
// memory the manager takes from the system. Null when it cannot be created.
HeapMgr::cHeap* CreateManagedHeap(void* memory, u64 size, const char* name, bool allowOutOfMemoryReturn);

// Starts the process's heap manager (resizable: heaps grow by further system
// regions) with the engine's system memory and messages; true when running.
bool InitHeapManager(bool resizable);
// Shuts the process's heap manager down.
void ShutdownHeapManager();
// True between InitHeapManager and ShutdownHeapManager.
bool IsHeapManagerInitialized();

// Receives every line of the heap manager's reports, dumps and errors, without a line end.
using HeapReportFn = void (*)(const char* line);
// Sends the heap manager's texts to a function; null restores the default (standard error).
void SetHeapReportFunction(HeapReportFn function);
// The function that receives the heap manager's texts.
HeapReportFn GetHeapReportFunction();

// Whether releasing a heap that still holds blocks reports them (the heap's figures and a dump of its blocks):
// on in a build with assertions (NDEBUG not defined); otherwise only on request, by the environment variable
// ZYR_HEAP_REPORT set to a value other than "0" or by SetLiveBlockReport.
bool IsLiveBlockReportOn();
// Turns the report of live blocks on release on or off for the process, whatever the build and environment say.
void SetLiveBlockReport(bool on);

// The system page of the engine's heaps: regions are taken in these units, at this alignment.
constexpr u64 kSystemPageSize = 0x200000;
// size bytes of reserved, lazily committed memory at a multiple of kSystemPageSize; at exactly hint
// when hint is not null; null on failure. The region is advised for huge pages (taken, like small ones, at first
// touch) where the kernel offers them.
void* AllocateSystemRegion(u64 size, void* hint);
// Gives back a region that AllocateSystemRegion returned, with its size.
void FreeSystemRegion(void* memory, u64 size);
} // namespace NZyrEngine
