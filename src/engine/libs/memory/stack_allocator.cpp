/*
 * Carves blocks off the top of a caller-supplied memory range and records each in a separate table
 * of start and size, taken from a backing allocator. Entry 0 is a sentinel at the base with size
 * 0, and a size of 0 marks an entry as freed. Freeing the top block also drops freed entries
 * beneath it, while a block freed lower down waits until those above it are gone. Memory not
 * handed out is kept poisoned for AddressSanitizer. A thread-local slot, which modules can share,
 * gives each thread its own current stack allocator, and CStackBlock draws temporary memory from
 * it.
 */
#include "memory/stack_allocator.h"

#include "base/spin_word.h"

#include <cstring>
#include <pthread.h>

namespace NZyrEngine
{
namespace
{
SSharedTlsSlot g_stackSlot = {0, 0, 0};
std::atomic<u32> g_stackSlotLock{0};

bool IsPowerOfTwo(u64 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}
} // namespace

CStackAllocator::~CStackAllocator()
{
    Release();
}

bool CStackAllocator::Init(void* base, CAllocator* parent, CAllocator* backing, u64 capacity, const char* name,
                           u64 tableCapacity)
{
    Release();
    const auto address = reinterpret_cast<uintptr_t>(base);
    // The sum test rejects a range that would wrap past the end of the address space.
    if (backing == nullptr || base == nullptr || address + capacity < address || tableCapacity > kMaxEntries)
        return false;
    if (tableCapacity != 0 && !m_entries.Reset(backing, tableCapacity))
        return false;
    SetNameAndParent(parent, name);
    m_backing = backing;
    m_capacity = capacity;
    m_base = static_cast<u8*>(base);
    // The limit counts the sentinel, so a table of 8 tracks 7 blocks. With a table of 0 Init
    // succeeds, but PushBlockSlow then refuses every request.
    m_entryLimit = tableCapacity;
    m_top = address;
    m_end = address + capacity;
    if (tableCapacity != 0)
        m_entries.Push({address, 0});
    // Nothing of the block is handed out yet.
    PoisonRegion(m_base, m_capacity);
    return true;
}

void CStackAllocator::Release()
{
    // The table goes back while the backing allocator is current, so that allocator must outlive
    // this one or its Release. The block itself is not freed, as it belongs to whoever passed it
    // to Init.
    if (m_backing != nullptr)
    {
        CAllocatorScope scope(m_backing);
        m_entries.Release();
        Detach();
    }
    // The block goes back to its owner fully accessible.
    UnpoisonRegion(m_base, m_capacity);
    m_base = nullptr;
    m_capacity = 0;
    m_backing = nullptr;
    m_entryLimit = 0;
    m_top = 0;
    m_end = 0;
}

bool CStackAllocator::Fits(u64 start, u64 size) const
{
    // Comparing size with the remaining room avoids computing start + size, which could overflow;
    // the test before it keeps the subtraction from going below zero.
    return start >= reinterpret_cast<uintptr_t>(m_base) && start <= m_end && size <= m_end - start;
}

void CStackAllocator::MarkFreed(SEntry* entry)
{
    // Poison first: the size is needed here and is lost once it becomes the freed mark.
    PoisonRegion(reinterpret_cast<void*>(entry->start), entry->size);
    entry->size = 0;
}

// Sets the top to the end of the last entry, so alignment padding that lay under a removed block
// is recovered too.
void CStackAllocator::SetTopFromTable()
{
    const u64 count = m_entries.count;
    m_top = count != 0 ? m_entries[count - 1].start + m_entries[count - 1].size : reinterpret_cast<uintptr_t>(m_base);
}

void* CStackAllocator::PushBlockSlow(u64 size, u64 alignment)
{
    if (m_backing == nullptr || (alignment != 0 && !IsPowerOfTwo(alignment)))
    {
        ++m_failures;
        return nullptr;
    }
    u64 start = m_top;
    u64 rounded = 0;
    bool overflow = __builtin_add_overflow(size, kSizeGranule - 1, &rounded);
    rounded &= ~(kSizeGranule - 1);
    if (alignment != 0)
    {
        // Rounds the start up: a top of 0x1010 with alignment 64 becomes 0x104F and then 0x1040.
        // The 48 bytes skipped belong to no entry and stay poisoned.
        overflow |= __builtin_add_overflow(start, alignment - 1, &start);
        start &= ~(alignment - 1);
    }
    // The table's count includes the sentinel, so one more entry must fit.
    if (overflow || !Fits(start, rounded) || m_entries.count >= m_entryLimit)
    {
        ++m_failures;
        return nullptr;
    }
    m_entries.Push({start, rounded});
    m_top = start + rounded;
    void* block = reinterpret_cast<void*>(start);
    UnpoisonRegion(block, rounded);
    return block;
}

// Removes the top entry and the run of freed ones under it. With A, B and C stacked and B already
// freed, popping C drops B as well and the top returns to the end of A.
void CStackAllocator::PopTop()
{
    if (m_entries.count <= 1)
        return;
    MarkFreed(&m_entries[--m_entries.count]);
    // Freed entries below go too; the sentinel stays, so an emptied table holds only it.
    while (m_entries.count > 1 && m_entries[m_entries.count - 1].size == 0)
        --m_entries.count;
    SetTopFromTable();
}

// Frees a block by its start address; an address not in the table is ignored. Without unwind, a
// block below the top is only marked. With unwind, everything above it is freed too: unwinding to
// B in A, B, C leaves just A.
void CStackAllocator::FreeBlock(void* block, bool unwind)
{
    if (m_entries.count <= 1)
        return;
    const auto start = reinterpret_cast<uintptr_t>(block);
    const u64 top = m_entries.count - 1;
    if (m_entries[top].start == start && top != 0)
    {
        PopTop();
        return;
    }
    // Search downwards; the sentinel (index 0) ends the search and already reads as freed.
    u64 i = top;
    while (i > 0 && m_entries[i].start != start)
        --i;
    if (i == 0)
        return;
    if (!unwind)
    {
        MarkFreed(&m_entries[i]);
        return;
    }
    for (u64 j = i; j <= top; ++j)
        MarkFreed(&m_entries[j]);
    // The entries from i upwards now have size 0, so PopTop removes them all and recomputes the
    // top.
    PopTop();
}

void* CStackAllocator::Allocate(u64 size)
{
    return PushBlock(size, 0);
}

// Resizes only the top block; for any other it returns null and changes nothing. The block slides
// down over freed space below it, so the address can change even when shrinking. With A ending at
// 0x1040, a freed B of 64 bytes and C at 0x1080, growing C to 128 bytes puts it at 0x1040 to
// 0x10C0.
void* CStackAllocator::Reallocate(void* block, u64 size)
{
    if (block == nullptr)
        return PushBlock(size, 0);
    if (size == 0)
    {
        Free(block);
        return nullptr;
    }
    if (m_entries.count < 2)
        return nullptr;
    const u64 top = m_entries.count - 1;
    if (m_entries[top].start != reinterpret_cast<uintptr_t>(block))
        return nullptr;
    // The block will begin where the highest live entry below it ends (the base when none is left).
    u64 below = top - 1;
    while (below > 0 && m_entries[below].size == 0)
        --below;
    const u64 start = m_entries[below].start + m_entries[below].size;
    const u64 oldSize = m_entries[top].size;
    u64 rounded = 0;
    // Checked before the table is altered, so on failure the old block and its entry remain valid.
    if (__builtin_add_overflow(size, kSizeGranule - 1, &rounded) || !Fits(start, rounded & ~(kSizeGranule - 1)))
    {
        ++m_failures;
        return nullptr;
    }
    rounded &= ~(kSizeGranule - 1);
    // The new range may cover freed (poisoned) space below the old block: open it before the move.
    UnpoisonRegion(reinterpret_cast<void*>(start), rounded);
    // Drops the old top entry and the freed ones under it, which guarantees room in the table for
    // the push.
    m_entries.count = below + 1;
    m_entries.Push({start, rounded});
    m_top = start + rounded;
    void* moved = reinterpret_cast<void*>(start);
    if (moved != block)
        std::memmove(moved, block, oldSize < rounded ? oldSize : rounded);
    // Whatever the old block held beyond the new one is free again.
    const u64 oldEnd = reinterpret_cast<uintptr_t>(block) + oldSize;
    if (oldEnd > m_top)
        PoisonRegion(reinterpret_cast<void*>(m_top), oldEnd - m_top);
    return moved;
}

// Zeroed requests are not served by this allocator; callers get null and must clear a plain block
// themselves.
void* CStackAllocator::AllocateZeroed(u64, u64)
{
    return nullptr;
}

void* CStackAllocator::ReallocateZeroed(void*, u64, u64)
{
    return nullptr;
}

void* CStackAllocator::AllocateAligned(u64 alignment, u64 size)
{
    return PushBlock(size, alignment);
}

void CStackAllocator::FreeAligned(void* block)
{
    Free(block);
}

// Reports 0 however much is in use, so it cannot serve as a fill level.
u64 CStackAllocator::GetUsedBytes()
{
    return 0;
}

u64 CStackAllocator::GetFreeBytes()
{
    return 0;
}

const char* CStackAllocator::GetStats(SAllocatorStats* stats)
{
    if (stats != nullptr)
    {
        stats->totalBytes = m_capacity;
        stats->name = m_name;
    }
    return m_name;
}

void CStackAllocator::Validate() {}

// Tests the range against the whole block, whether or not that part is handed out. With a capacity
// of 1024, offset 1000 passes for 24 bytes and fails for 25.
bool CStackAllocator::Owns(const void* pointer, u64 size)
{
    if (m_base == nullptr || m_capacity == 0)
        return false;
    const auto p = reinterpret_cast<uintptr_t>(pointer);
    const auto base = reinterpret_cast<uintptr_t>(m_base);
    return p >= base && p - base <= m_capacity && size <= m_capacity - (p - base);
}

CStackAllocator* GetThreadStackAllocator()
{
    if (!g_stackSlot.valid)
        return nullptr;
    return static_cast<CStackAllocator*>(pthread_getspecific(static_cast<pthread_key_t>(g_stackSlot.slot)));
}

// The first use creates the slot. The validity test here is made without the lock, so
// PublishStackAllocatorTlsSlot repeats it under the lock and two threads cannot both create a key.
bool SetThreadStackAllocator(CStackAllocator* allocator)
{
    if (!g_stackSlot.valid)
        return PublishStackAllocatorTlsSlot(nullptr, allocator);
    return pthread_setspecific(static_cast<pthread_key_t>(g_stackSlot.slot), allocator) == 0;
}

SSharedTlsSlot* GetStackAllocatorTlsSlotRecord()
{
    return &g_stackSlot;
}

// Adopts the published slot unless this module already uses it, or creates a slot when there is
// none, then stores value for the calling thread only. Other threads must set their own.
bool PublishStackAllocatorTlsSlot(const SSharedTlsSlot* published, CStackAllocator* value)
{
    {
        CSpinWordGuard guard(g_stackSlotLock);
        if (published != nullptr && published != &g_stackSlot && published->valid &&
            !(g_stackSlot.valid && g_stackSlot.slot == published->slot))
        {
            // This module's use is counted in the published record; the module's copy only mirrors it, so that
            // no module takes its own count for the whole and frees the OS slot under the others. The record is
            // the publishing module's, shared through the registry for exactly this count.
            SSharedTlsSlot* shared = const_cast<SSharedTlsSlot*>(published);
            ++shared->useCount;
            g_stackSlot = *shared;
        }
        else if (!g_stackSlot.valid)
        {
            pthread_key_t key;
            // No destructor is registered, so a thread's exit does not destroy its stack
            // allocator.
            if (pthread_key_create(&key, nullptr) != 0)
                return false;
            g_stackSlot.slot = static_cast<u32>(key);
            g_stackSlot.useCount = 1;
            g_stackSlot.valid = 1;
        }
    }
    return pthread_setspecific(static_cast<pthread_key_t>(g_stackSlot.slot), value) == 0;
}

CStackBlock::CStackBlock(u64 bytes)
{
    if (CStackAllocator* stack = GetThreadStackAllocator(); stack != nullptr)
        data = stack->PushBlock(bytes, 0);
    // Size stays 0 when the thread has no stack allocator or it is out of room, so the owner can
    // test for failure and the destructor frees nothing.
    size = data != nullptr ? bytes : 0;
}

CStackBlock::~CStackBlock()
{
    if (size != 0)
    {
        // The allocator is looked up again, not remembered, so the object must be destroyed on the
        // thread that made it, with the same stack allocator still set.
        if (CStackAllocator* stack = GetThreadStackAllocator(); stack != nullptr)
            stack->Free(data);
    }
    data = nullptr;
    size = 0;
}
} // namespace NZyrEngine
