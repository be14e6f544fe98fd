/*
 * Carves pools out of memory got through the hooks and hands out blocks from them. Init builds a
 * table of slots, CreatePool claims a free slot and sets up either a heap or a linked list of
 * equal blocks in it, and the slot's index becomes the pool id that later calls take. A nonzero
 * block count is what marks a slot as taken, so it is set last on creation and cleared on
 * destruction. Term destroys the remaining pools before it frees the table that holds their
 * records and locks.
 */
#include "engine/soundengine/core/memory_mgr.h"

#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/tlsf_heap.h"

#include <atomic>
#include <mutex>
#include <new>
#include <sched.h>

namespace NZyrEngine
{
namespace
{
// A pool's lock: held only around one operation on the pool (a few dozen nanoseconds) and never recursively, so a
// word taken by exchange is enough. Unlocking is a plain release store. A waiter spins briefly, then yields, so a
// holder that lost its processor gets it back.
class CAuPoolLock
{
public:
    // The inner loop only reads, so waiters don't keep writing to the shared word; the exchange is
    // tried again once the word reads 0. The attempt count runs on through both loops, so a waiter
    // that loses the race repeatedly still reaches the yielding stage.
    void lock()
    {
        for (u32 attempt = 0; m_word.exchange(1, std::memory_order_acquire) != 0; ++attempt)
        {
            while (m_word.load(std::memory_order_relaxed) != 0)
            {
                if (++attempt < 64)
                    __builtin_ia32_pause();
                else
                    sched_yield();
            }
        }
    }
    void unlock() { m_word.store(0, std::memory_order_release); }

private:
    std::atomic<u32> m_word{0};
};

struct AuPoolRecord
{
    // Nonzero while the slot holds a pool; 0 makes it free for CreatePool.
    u32 blockCount = 0;
    u32 blockSize = 0;
    // The address as the hook returned it, which is what must be given back; poolStart may lie
    // further on after alignment.
    void* ownedMemory = nullptr;
    u8* poolStart = nullptr;
    void* freeTail = nullptr;
    void* freeHead = nullptr;
    u32 attributes = 1;
    u32 flags = 0;
    CAuPoolLock lock;
    AuTlsfHeap* heap = nullptr;
    u32 alignment = 0;
    u32 usedBytes = 0;
    u32 reservedBytes = 0;
};

constexpr u32 kOwnsMemory = 1;

AuPoolRecord* g_pools = nullptr;
u32 g_maxPools = 0;
u32 g_poolsInUse = 0;
bool g_initialized = false;

// Leaves the lock alone, because callers reset a slot while they hold it.
void ResetSlot(AuPoolRecord& slot)
{
    slot.blockCount = 0;
    slot.blockSize = 0;
    slot.ownedMemory = nullptr;
    slot.poolStart = nullptr;
    slot.freeTail = nullptr;
    slot.freeHead = nullptr;
    slot.attributes = 1;
    slot.flags = 0;
    slot.heap = nullptr;
    slot.alignment = 0;
    slot.usedBytes = 0;
    slot.reservedBytes = 0;
}

// Reads the slot's flags, attributes and owned address, so it has to run before ResetSlot clears
// them. Memory supplied by the caller is left to the caller.
void GiveBack(AuPoolRecord& slot)
{
    if ((slot.flags & kOwnsMemory) == 0)
        return;
    if ((slot.attributes & kAuPoolMemorySourceMask) == kAuPoolMemoryFromVirtual)
        AuMemVirtualFreeHook(slot.ownedMemory, 0, kAuMemRelease);
    else
        AuMemFreeHook(slot.ownedMemory);
}

bool InUse(AuPoolId pool) { return pool >= 0 && static_cast<u32>(pool) < g_maxPools && g_pools[pool].blockCount != 0; }
} // namespace

namespace AU::MemoryMgr
{
AuResult Init(const AuMemSettings* settings)
{
    if (g_initialized)
        return kAuSuccess;
    if (!settings)
        return kAuFail;
    void* table = AuMemAllocHook(u64{settings->maxPools} * sizeof(AuPoolRecord));
    if (!table)
        return kAuFail;
    // The hook returns raw memory, so each record, with its atomic lock, is constructed in place;
    // Term runs the matching destructors.
    g_pools = static_cast<AuPoolRecord*>(table);
    for (u32 i = 0; i < settings->maxPools; ++i)
        new (&g_pools[i]) AuPoolRecord();
    g_maxPools = settings->maxPools;
    g_poolsInUse = 0;
    g_initialized = true;
    return kAuSuccess;
}

bool IsInitialized() { return g_initialized; }

void Term()
{
    if (!g_initialized)
        return;
    for (u32 i = 0; i < g_maxPools; ++i)
    {
        // The pool goes first, since DestroyPool still uses the record's lock and fields.
        if (g_pools[i].blockCount != 0)
            DestroyPool(static_cast<AuPoolId>(i));
        g_pools[i].~AuPoolRecord();
    }
    AuMemFreeHook(g_pools);
    g_pools = nullptr;
    g_maxPools = 0;
    g_poolsInUse = 0;
    g_initialized = false;
}

// Searches for a free slot and keeps that slot's lock until the pool is complete, so each failure
// after the search has to unlock it. Such a failure leaves the block count at 0, and the slot
// stays free.
AuPoolId CreatePool(void* memory, u32 size, u32 blockSize, u32 attributes, u32 alignment)
{
    const u32 source = attributes & kAuPoolMemorySourceMask;
    if (source == 3 || (source == kAuPoolMemoryFromCaller && memory == nullptr) || blockSize == 0)
        return kAuNoPool;
    if (!g_initialized || g_poolsInUse >= g_maxPools)
        return kAuNoPool;
    u32 index = 0;
    for (; index < g_maxPools; ++index)
    {
        // Leaves the loop with the lock of the free slot still held.
        g_pools[index].lock.lock();
        if (g_pools[index].blockCount == 0)
            break;
        g_pools[index].lock.unlock();
    }
    if (index == g_maxPools)
        return kAuNoPool;
    AuPoolRecord& slot = g_pools[index];
    // A remainder is dropped: 1000 bytes in blocks of 64 give 15 blocks and 960 bytes.
    const u32 count = size / blockSize;
    const u64 bytes = u64{count} * blockSize;
    if (count == 0)
    {
        slot.lock.unlock();
        return kAuNoPool;
    }
    slot.flags = 0;
    if (source == kAuPoolMemoryFromCaller)
    {
        slot.ownedMemory = nullptr;
        slot.poolStart = static_cast<u8*>(memory);
    }
    else
    {
        // 64 bits: bytes plus the alignment's room may pass 2^32.
        const u64 total = bytes + alignment;
        void* owned = source == kAuPoolMemoryFromVirtual ? AuMemVirtualAllocHook(nullptr, total, kAuMemCommit, kAuMemReadWrite)
                                                         : AuMemAllocHook(total);
        if (!owned)
        {
            slot.lock.unlock();
            return kAuNoPool;
        }
        u64 start = reinterpret_cast<u64>(owned);
        // Rounds up to the next multiple: with alignment 16, an address ending in 0x1008 moves 8
        // bytes on to 0x1010. The room added to total covers this shift.
        if (alignment != 0 && start % alignment != 0)
            start += alignment - start % alignment;
        slot.ownedMemory = owned;
        slot.poolStart = reinterpret_cast<u8*>(start);
        slot.flags = kOwnsMemory;
    }
    slot.attributes = attributes;
    slot.reservedBytes = static_cast<u32>(bytes);
    if (attributes & kAuPoolFixedBlocks)
    {
        // The free list lives inside the free blocks, each holding the address of the next in its
        // first bytes, so a block needs room for a pointer. Three blocks of 64 bytes link offsets
        // 0, 64 and 128, and the last holds null.
        slot.freeHead = slot.poolStart;
        for (u32 i = 0; i < count; ++i)
        {
            u8* block = slot.poolStart + u64{i} * blockSize;
            *reinterpret_cast<void**>(block) = i + 1 < count ? block + blockSize : nullptr;
        }
        slot.freeTail = slot.poolStart + u64{count - 1} * blockSize;
    }
    else
    {
        slot.heap = tlsf_create(slot.poolStart, bytes);
        if (!slot.heap)
        {
            GiveBack(slot);
            slot.ownedMemory = nullptr;
            slot.poolStart = nullptr;
            ResetSlot(slot);
            slot.lock.unlock();
            return kAuNoPool;
        }
        // The heap's own bookkeeping is left out of the reported capacity.
        slot.reservedBytes -= static_cast<u32>(AuTlsfHeap::kOverhead);
    }
    // From here on the slot counts as in use.
    slot.blockCount = count;
    slot.blockSize = blockSize;
    slot.alignment = alignment;
    ++g_poolsInUse;
    slot.lock.unlock();
    return static_cast<AuPoolId>(index);
}

AuResult DestroyPool(AuPoolId pool)
{
    if (!g_initialized || !InUse(pool))
        return kAuInvalidId;
    AuPoolRecord& slot = g_pools[pool];
    // The lock is part of the record and outlives the pool, so it can still be released after the
    // reset.
    std::lock_guard<CAuPoolLock> hold(slot.lock);
    GiveBack(slot);
    ResetSlot(slot);
    --g_poolsInUse;
    return kAuSuccess;
}

AuResult CheckPoolId(AuPoolId pool) { return g_initialized && InUse(pool) ? kAuSuccess : kAuInvalidId; }

void* Malloc(AuPoolId pool, u64 size)
{
    if (size == 0)
        return nullptr;
    AuPoolRecord& slot = g_pools[pool];
    std::lock_guard<CAuPoolLock> hold(slot.lock);
    void* block = slot.alignment >= 5 ? slot.heap->Memalign(slot.alignment, size) : slot.heap->Malloc(size);
    // Counts the block's actual size plus 8 bytes, not the size asked for, so that Free can
    // subtract the same amount from the pointer alone.
    if (block)
        slot.usedBytes += static_cast<u32>(AuTlsfHeap::BlockSize(block) + 8);
    return block;
}

void* MallocAligned(AuPoolId pool, u64 size, u32 alignment)
{
    if (size == 0)
        return nullptr;
    AuPoolRecord& slot = g_pools[pool];
    std::lock_guard<CAuPoolLock> hold(slot.lock);
    void* block = slot.heap->Memalign(alignment, size);
    if (block)
        slot.usedBytes += static_cast<u32>(AuTlsfHeap::BlockSize(block) + 8);
    return block;
}

AuResult Free(AuPoolId pool, void* pointer)
{
    if (!pointer)
        return kAuSuccess;
    AuPoolRecord& slot = g_pools[pool];
    std::lock_guard<CAuPoolLock> hold(slot.lock);
    // The size is read before the block goes back, while it still describes this allocation.
    slot.usedBytes -= static_cast<u32>(AuTlsfHeap::BlockSize(pointer) + 8);
    slot.heap->Free(pointer);
    return kAuSuccess;
}

void* GetBlock(AuPoolId pool)
{
    AuPoolRecord& slot = g_pools[pool];
    void* block = slot.freeHead;
    if (!block)
        return nullptr;
    slot.freeHead = *static_cast<void**>(block);
    // Taking the last block clears the tail too, which tells ReleaseBlock that the list is empty.
    if (!slot.freeHead)
        slot.freeTail = nullptr;
    slot.usedBytes += slot.blockSize;
    return block;
}

AuResult ReleaseBlock(AuPoolId pool, void* block)
{
    AuPoolRecord& slot = g_pools[pool];
    slot.usedBytes -= slot.blockSize;
    *static_cast<void**>(block) = nullptr;
    // Appends behind the tail, or starts a new list when there is none, so blocks are reused in
    // the order they came back.
    if (slot.freeTail)
        *static_cast<void**>(slot.freeTail) = block;
    else
        slot.freeHead = block;
    slot.freeTail = block;
    return kAuSuccess;
}

u32 GetBlockSize(AuPoolId pool) { return g_pools[pool].blockSize; }
u32 GetPoolAttributes(AuPoolId pool) { return g_pools[pool].attributes; }

void GetPoolStats(AuPoolId pool, AuPoolStats* stats)
{
    // Zeroed first, so an id outside the table reports zeros; a free slot inside it reports the
    // zeros that its reset left.
    stats->reservedBytes = 0;
    stats->usedBytes = 0;
    if (!g_initialized || pool < 0 || static_cast<u32>(pool) >= g_maxPools)
        return;
    AuPoolRecord& slot = g_pools[pool];
    std::lock_guard<CAuPoolLock> hold(slot.lock);
    stats->reservedBytes = slot.reservedBytes;
    stats->usedBytes = slot.usedBytes;
}
} // namespace AU::MemoryMgr
} // namespace NZyrEngine
