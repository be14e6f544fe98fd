#pragma once

#include "base/types.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"
#include "memory/poison.h"
#include "memory/scratch_array.h"

namespace NZyrEngine
{
// Hands out blocks in last-in-first-out order from one fixed block that its
// owner supplies and keeps. Freeing the top block pops it; freeing a deeper
// block only marks it, and marked blocks are popped once everything above
// them has gone. Used by one thread at a time; it never locks.
class CStackAllocator : public CAllocator
{
public:
    // One block of the table: its start address and its size in bytes (0 = freed).
    struct SEntry
    {
        u64 start;
        u64 size;
    };

    // Most entries the table can hold, the sentinel included.
    static constexpr u64 kMaxEntries = 8192;
    // Block sizes are rounded up to a multiple of this many bytes.
    static constexpr u64 kSizeGranule = 4;

    CStackAllocator() = default;
    ~CStackAllocator() override;

    // Sets the allocator up over capacity bytes at base (kept by the caller), with an entry table of
    // tableCapacity entries (at most kMaxEntries) from backing; false, and still unset, when backing
    // cannot supply the table or the arguments are unusable.
    bool Init(void* base, CAllocator* parent, CAllocator* backing, u64 capacity, const char* name,
              u64 tableCapacity = kMaxEntries);
    // Gives the entry table back to the backing allocator and detaches; the managed block stays with its owner.
    void Release();

    // Pushes a block of size bytes, its start rounded up to alignment (0 = none, else a power of two);
    // null, counted as a failure, when the block or the table has no room.
    void* PushBlock(u64 size, u64 alignment)
    {
        const u64 count = m_entries.count;
        const u64 room = m_end - m_top;
        const u64 rounded = (size + kSizeGranule - 1) & ~(kSizeGranule - 1);
        // Without alignment the block starts at the top.
        if (alignment == 0 && count < m_entryLimit && size <= room && rounded <= room) [[likely]]
        {
            m_entries.data[count] = {m_top, rounded};
            m_entries.count = count + 1;
            void* block = reinterpret_cast<void*>(m_top);
            m_top += rounded;
            UnpoisonRegion(block, rounded);
            return block;
        }
        return PushBlockSlow(size, alignment);
    }
    // Frees a block as Free does (a null block matches nothing); with unwind, also every block pushed after it.
    void FreeBlock(void* block, bool unwind);
    // Removes the top entry and every freed entry below it; the table empties when only the sentinel is left.
    void PopTop();

    // Pushes a block of size bytes; null when it does not fit.
    void* Allocate(u64 size) override;
    // Resizes the top block in place, moving its bytes when its start changes; null (nothing changed) for a
    // block that is not on top or when the new size does not fit. Size 0 frees; a null block pushes.
    void* Reallocate(void* block, u64 size) override;
    // Not supported: null.
    void* AllocateZeroed(u64 count, u64 size) override;
    // Not supported: null.
    void* ReallocateZeroed(void* block, u64 count, u64 size) override;
    // Pushes a block of size bytes whose start is a multiple of alignment; null when it does not fit.
    void* AllocateAligned(u64 alignment, u64 size) override;
    // Pops the block when it is on top, otherwise marks it freed; a null block is ignored.
    void Free(void* block) override
    {
        // The top block pops at once when the entry below it is live or the sentinel.
        const u64 count = m_entries.count;
        if (count >= 2) [[likely]]
        {
            const SEntry* top = &m_entries.data[count - 1];
            const SEntry& below = top[-1];
            if (top->start == reinterpret_cast<uintptr_t>(block) && (below.size != 0 || count == 2)) [[likely]]
            {
                PoisonRegion(block, top->size);
                m_top = below.start + below.size;
                m_entries.count = count - 1;
                return;
            }
        }
        if (block != nullptr)
            FreeBlock(block, false);
    }
    // As Free.
    void FreeAligned(void* block) override;
    // Not tracked: 0.
    u64 GetUsedBytes() override;
    // Not tracked: 0.
    u64 GetFreeBytes() override;
    // Writes the managed size in bytes and the name; returns the name.
    const char* GetStats(SAllocatorStats* stats) override;
    // Nothing to check.
    void Validate() override;
    // True when [pointer, pointer + size) lies inside the managed block.
    bool Owns(const void* pointer, u64 size) override;

    // Entries in the table, the sentinel included (0 when empty).
    u64 GetEntryCount() const { return m_entries.count > 1 ? m_entries.count : 0; }
    // Requests refused because the block or the table had no room.
    u64 GetFailureCount() const { return m_failures; }
    // Start of the managed block.
    void* GetBase() const { return m_base; }
    // Size of the managed block in bytes.
    u64 GetCapacity() const { return m_capacity; }
    // Most entries the table can hold, the sentinel included (0 before Init).
    u64 GetEntryLimit() const { return m_entryLimit; }

private:
    void* PushBlockSlow(u64 size, u64 alignment);
    bool Fits(u64 start, u64 size) const;
    void MarkFreed(SEntry* entry);
    void SetTopFromTable();

    u64 m_capacity = 0;
    u8* m_base = nullptr;
    // The entry table; its storage comes from the backing allocator. The sentinel {base, 0} stays in slot 0
    // for the allocator's life, so an empty table holds just the sentinel here.
    CScratchArray<SEntry> m_entries;
    CAllocator* m_backing = nullptr;
    u64 m_entryLimit = 0;
    u64 m_failures = 0;
    // Address where the next unaligned block begins (the end of the top entry) and the end of the block.
    u64 m_top = 0;
    u64 m_end = 0;
};

// The calling thread's stack allocator, null when it has none.
CStackAllocator* GetThreadStackAllocator();
// Makes allocator the calling thread's stack allocator, obtaining the slot on first use; false when
// the system has no slot left.
bool SetThreadStackAllocator(CStackAllocator* allocator);
// This module's record of the per-thread stack-allocator slot.
SSharedTlsSlot* GetStackAllocatorTlsSlotRecord();
// Obtains the per-thread stack-allocator slot, adopting another module's record when one is given,
// and sets the calling thread's value; false when no slot can be had.
bool PublishStackAllocatorTlsSlot(const SSharedTlsSlot* published, CStackAllocator* value);

// A temporary byte block from the calling thread's stack allocator, given back when it goes out of scope.
// data is null (and size 0) when the thread has no stack allocator or it has no room.
class CStackBlock
{
public:
    void* data = nullptr;
    u64 size = 0;

    // Takes bytes bytes from the calling thread's stack allocator.
    explicit CStackBlock(u64 bytes);
    // Gives the block back to the calling thread's stack allocator.
    ~CStackBlock();
    CStackBlock(const CStackBlock&) = delete;
    CStackBlock& operator=(const CStackBlock&) = delete;
};
} // namespace NZyrEngine
