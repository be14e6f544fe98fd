#pragma once

#include "containers/array.h"
#include "memory/heap_mgr_allocator.h"
#include "os/sync.h"

namespace NZyrEngine
{
// The CPU-side heap that texture images live in while they are loaded, grown, shrunk and turned into GPU
// textures. One large block is reserved from a source allocator (the engine's HeapMgr allocator) and a heap
// named "System.GpuMemoryPool" is laid over it; the live blocks are kept in a table sorted by address so that a
// free is a bisection search. Every operation after Init holds the pool's spin lock, also across the copies of
// the tail-keeping operations, so the main thread, the loading threads and the streaming thread may share it.
// An exhausted pool answers null and copies nothing; no block lies outside the reserved one.
class CGGpuMemoryPool
{
public:
    // One live block of the table.
    struct SEntry
    {
        u64 address;
        u32 count;
    };

    // An empty pool whose lock word and block table come from bookkeeping (null: the engine's default allocator).
    explicit CGGpuMemoryPool(CAllocator* bookkeeping = nullptr);
    // Destroys the heap when Shutdown did not (the reserved block then stays with its source).
    ~CGGpuMemoryPool();
    CGGpuMemoryPool(const CGGpuMemoryPool&) = delete;
    CGGpuMemoryPool& operator=(const CGGpuMemoryPool&) = delete;

    // Reserves size bytes from source (null: the engine's HeapMgr allocator) and lays the heap over them. False,
    // with nothing kept, when the block cannot be reserved, the heap cannot be made or the lock has no word.
    bool Init(u64 size, CAllocator* source = nullptr);
    // Destroys the heap (live blocks go with it) and gives the reserved block back to its source.
    void Shutdown();
    // True between a successful Init and Shutdown.
    bool IsReady() const { return m_reserved != nullptr; }

    // A block of size bytes at a multiple of alignment (a power of two); null when the pool cannot provide it.
    void* Allocate(u64 size, u64 alignment);
    // A new block of newSize bytes whose last oldSize bytes copy the old block (oldSize <= newSize); the old block
    // stays allocated. Null, with nothing copied, when the pool is exhausted.
    void* GrowKeepTail(u64 oldSize, const void* oldBlock, u64 newSize, u64 alignment);
    // A new block of newSize bytes holding the last newSize bytes of the old block (newSize <= oldSize); the old
    // block stays allocated. Null, with nothing copied, when the pool is exhausted.
    void* ShrinkKeepTail(u64 oldSize, const void* oldBlock, u64 newSize, u64 alignment);
    // Gives a block back; a block the pool does not hold (already freed, null, foreign) is ignored.
    void Free(void* block);

    // Number of live blocks.
    u64 GetLiveBlockCount();
    // Copies the table of live blocks (sorted by address) into out; the number of entries.
    u64 CopyBlockTable(CArray<SEntry>* out);
    // The heap laid over the reserved block (for its statistics).
    CHeapMgrAllocator& GetHeap() { return m_heap; }

private:
    // Under the lock: an aligned block recorded in the table, or null.
    void* AllocateLocked(u64 size, u64 alignment);
    // Bisection search: the index of address, or of where it would be inserted.
    u64 FindIndex(u64 address, bool* found) const;

    CArray<SEntry> m_blocks;
    CHeapMgrAllocator m_heap;
    CSpinLock m_lock;
    CAllocator* m_source = nullptr;
    void* m_reserved = nullptr;
    u64 m_reservedSize = 0;
};
} // namespace NZyrEngine
