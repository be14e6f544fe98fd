/*
 * Hands out blocks from one large reservation, managed by a heap laid over it. Init takes the
 * reservation from a source allocator, and Shutdown returns it and empties the block table. The
 * table, sorted by address, records each live block with a count, and Free uses it to recognise
 * blocks. Allocation, freeing and table queries share one lock; Init and Shutdown do not take it,
 * so they must not overlap other calls.
 */
#include "gs/gpu_memory_pool.h"

#include "memory/allocator_set.h"
#include "os/scoped_handles.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr const char* kPoolHeapName = "System.GpuMemoryPool";
// Slots of the global memory context: the default allocator and the HeapMgr allocator.
constexpr u32 kDefaultAllocatorSlot = 0;
constexpr u32 kHeapMgrAllocatorSlot = 2;
// The reserved block is taken at the system page alignment so that the heap's pages line up.
constexpr u64 kReserveAlignment = 4096;

// An explicit allocator wins; otherwise the standard one of the slot is used. The result is null
// when no allocator set exists yet, which Init checks for the source.
CAllocator* DefaultAllocatorOr(CAllocator* given, u32 slot)
{
    if (given != nullptr)
        return given;
    return GetAllocatorSet() != nullptr ? GetStandardAllocator(slot) : nullptr;
}

SArrayParams PoolTableParams(CAllocator* bookkeeping)
{
    SArrayParams params;
    params.growStep = kDefaultArrayGrowStep;
    params.allocator = bookkeeping;
    return params;
}
} // namespace

CGGpuMemoryPool::CGGpuMemoryPool(CAllocator* bookkeeping)
    : m_blocks(PoolTableParams(DefaultAllocatorOr(bookkeeping, kDefaultAllocatorSlot))),
      m_lock(DefaultAllocatorOr(bookkeeping, kDefaultAllocatorSlot))
{
}

CGGpuMemoryPool::~CGGpuMemoryPool()
{
    m_heap.Release();
}

// Fails on a second call without Shutdown, when the lock has no word, or for a zero size. Members
// are set only at the end, so a failed Init can be tried again.
bool CGGpuMemoryPool::Init(u64 size, CAllocator* source)
{
    if (m_reserved != nullptr || m_lock.GetWord() == nullptr || size == 0)
        return false;
    source = DefaultAllocatorOr(source, kHeapMgrAllocatorSlot);
    if (source == nullptr)
        return false;
    void* reserved = source->AllocateAligned(kReserveAlignment, size);
    if (reserved == nullptr)
        return false;
    SManagedHeapParams params{};
    params.allowOutOfMemoryReturn = 1;
    if (!m_heap.Init(nullptr, reserved, size, kPoolHeapName, &params))
    {
        m_heap.Release();
        source->FreeAligned(reserved);
        return false;
    }
    m_source = source;
    m_reserved = reserved;
    m_reservedSize = size;
    return true;
}

void CGGpuMemoryPool::Shutdown()
{
    if (m_reserved == nullptr)
        return;
    // The heap lives inside the reserved block, so it must be released before that memory goes
    // back.
    m_heap.Release();
    m_source->FreeAligned(m_reserved);
    m_reserved = nullptr;
    m_reservedSize = 0;
    m_source = nullptr;
    m_blocks.RemoveAt(0, m_blocks.Count());
}

// Binary search for the first entry whose address is not below the given one. With addresses 10,
// 20 and 30, searching 20 gives index 1 and found; searching 25 gives index 2 and not found, which
// is where an insertion keeps the order.
u64 CGGpuMemoryPool::FindIndex(u64 address, bool* found) const
{
    u64 low = 0;
    u64 high = m_blocks.Count();
    while (low < high)
    {
        const u64 middle = low + (high - low) / 2;
        if (m_blocks[middle].address < address)
            low = middle + 1;
        else
            high = middle;
    }
    *found = low < m_blocks.Count() && m_blocks[low].address == address;
    return low;
}

// The caller must hold m_lock, since both the heap and the table change here.
void* CGGpuMemoryPool::AllocateLocked(u64 size, u64 alignment)
{
    if (m_reserved == nullptr)
        return nullptr;
    // The heap manager may lay further system regions next to a heap that runs out; the pool's blocks must stay
    // inside the reserved block, so a request that cannot fit is refused up front and a block from elsewhere is
    // given back.
    if (size == 0 || size > m_reservedSize)
        return nullptr;
    void* block = m_heap.AllocateAligned(alignment, size);
    if (block == nullptr)
        return nullptr;
    const u64 address = reinterpret_cast<u64>(block);
    const u64 base = reinterpret_cast<u64>(m_reserved);
    // Subtracting size cannot wrap, as larger requests were refused above. With 4096 bytes
    // reserved and 1024 requested, offsets up to 3072 pass.
    if (address < base || address - base > m_reservedSize - size)
    {
        m_heap.FreeAligned(block);
        return nullptr;
    }
    bool found = false;
    const u64 index = FindIndex(address, &found);
    // Reusing an existing entry keeps addresses unique in the table.
    if (found)
    {
        m_blocks[index].count = 1;
        return block;
    }
    // A block the table cannot record would never be freed: give it back and answer null.
    if (!m_blocks.InsertAt(index, SEntry{address, 1}))
    {
        m_heap.FreeAligned(block);
        return nullptr;
    }
    return block;
}

void* CGGpuMemoryPool::Allocate(u64 size, u64 alignment)
{
    CSpinLockScope hold(m_lock);
    return AllocateLocked(size, alignment);
}

// Places the old bytes at the end of the new block: growing 100 to 160 copies them to offset 60
// and leaves the first 60 unset. The old block is not freed. AllocateLocked is called because the
// lock is already held.
void* CGGpuMemoryPool::GrowKeepTail(u64 oldSize, const void* oldBlock, u64 newSize, u64 alignment)
{
    if (oldSize > newSize)
        return nullptr;
    CSpinLockScope hold(m_lock);
    u8* block = static_cast<u8*>(AllocateLocked(newSize, alignment));
    if (block != nullptr && oldBlock != nullptr && oldSize != 0)
        std::memcpy(block + (newSize - oldSize), oldBlock, oldSize);
    return block;
}

// Keeps the last newSize bytes: shrinking 160 to 100 copies from offset 60 of the old block, which
// stays allocated.
void* CGGpuMemoryPool::ShrinkKeepTail(u64 oldSize, const void* oldBlock, u64 newSize, u64 alignment)
{
    if (newSize > oldSize)
        return nullptr;
    CSpinLockScope hold(m_lock);
    u8* block = static_cast<u8*>(AllocateLocked(newSize, alignment));
    if (block != nullptr && oldBlock != nullptr && newSize != 0)
        std::memcpy(block, static_cast<const u8*>(oldBlock) + (oldSize - newSize), newSize);
    return block;
}

void CGGpuMemoryPool::Free(void* block)
{
    if (block == nullptr)
        return;
    CSpinLockScope hold(m_lock);
    bool found = false;
    const u64 index = FindIndex(reinterpret_cast<u64>(block), &found);
    // Pointers the table does not know are ignored, so they never reach the heap.
    if (!found)
        return;
    if (--m_blocks[index].count != 0)
        return;
    m_heap.FreeAligned(block);
    m_blocks.RemoveAt(index);
}

u64 CGGpuMemoryPool::GetLiveBlockCount()
{
    CSpinLockScope hold(m_lock);
    return m_blocks.Count();
}

// Copies the table under the lock, replacing what out held. It stops at the first entry that
// cannot be added, so the result may be lower than the live count.
u64 CGGpuMemoryPool::CopyBlockTable(CArray<SEntry>* out)
{
    CSpinLockScope hold(m_lock);
    out->RemoveAt(0, out->Count());
    for (const SEntry& entry : m_blocks)
        if (out->Add(entry) == nullptr)
            break;
    return out->Count();
}
} // namespace NZyrEngine
