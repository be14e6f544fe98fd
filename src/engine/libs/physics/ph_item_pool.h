#pragma once

#include "base/types.h"
#include "containers/mem_block.h"
#include "physics/ph_item.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace NZyrEngine
{
// A growable pool of item records of one kind, stored by value in one block.
// Slots handed out and not popped form the used count; free slots below it
// are marked in a bit set (one bit per record), and a creation takes the
// lowest free slot: a pool whose items were destroyed fills its slots in the
// same order as a new pool, so the same scene gets the same slots (and so
// the same stepping order) in a reused zone as in a fresh one. Growth adds
// max(growth step, capacity) records and moves the records with a byte copy
// (so no pointer to a record survives a creation). T opens with CPhItem, is
// constructed in place by T() (which writes its header) and is destroyed by
// T::Release(), after which the pool marks the slot free. C++ destructors
// never run. Records of a T aligned beyond what the allocator promises
// (alignof(std::max_align_t)) start at the first such boundary in the block;
// a growth whose new block puts that boundary elsewhere moves them there.
//
// The slot index taken from a caller is checked against the used count: an
// index out of range resolves to null and frees nothing.
template <class T> class CPhItemPool
{
public:
    // An empty pool that grows by at least growStep records, its storage from the current allocator.
    explicit CPhItemPool(u32 growStep) : m_growStep(growStep) {}
    // An empty pool whose storage comes from allocator.
    CPhItemPool(u32 growStep, CAllocator* allocator) : m_block(allocator), m_freeBits(allocator), m_growStep(growStep)
    {
    }
    CPhItemPool(const CPhItemPool&) = delete;
    CPhItemPool& operator=(const CPhItemPool&) = delete;

    // Takes a slot (the lowest free one, else a new one at the end), constructs a record there and stamps it with
    // zoneIndex and serial; null when the pool is at its slot limit or cannot grow.
    T* Allocate(u32 zoneIndex, u32 serial)
    {
        u32 slot = m_freeHead;
        if (slot == kPhNoIndex)
        {
            if (m_used >= m_limit || (m_used == m_capacity && !Grow(0)))
                return nullptr;
            slot = m_used++;
        }
        else
        {
            FreeWord(slot) &= ~FreeBit(slot);
            m_freeHead = LowestFreeFrom(slot + 1);
        }
        T* record = new (&Records()[slot]) T();
        record->nextFree = kPhNoIndex;
        record->self.index = slot;
        record->self.zone = zoneIndex;
        record->self.serial = serial;
        ++m_live;
        return record;
    }

    // Destroys the record in slot index and releases the slot; nothing for an index out of range, a free slot or
    // a record whose destruction is already under way. The last used slot is popped instead of listed as free.
    void Free(u32 index)
    {
        if (index >= m_used)
            return;
        T* record = &Records()[index];
        if (record->self.index == kPhNoIndex || (record->flags & CPhItem::kFlagDestroying) != 0)
            return;
        DestroyRecord(record);
        ReleaseSlot(index);
    }

    // Destroys every live record, lowest slot first, and stops once none is left; slots stay as they were counted.
    void DestroyAll()
    {
        for (u32 i = 0; i < m_used && m_live != 0; ++i)
        {
            T* record = &Records()[i];
            if (record->self.index != kPhNoIndex && (record->flags & CPhItem::kFlagDestroying) == 0)
            {
                DestroyRecord(record);
                ReleaseSlot(i);
            }
        }
    }

    // Drops every slot and the storage: used count 0, no free slot, nothing live.
    void Empty()
    {
        m_block.Release();
        m_freeBits.Release();
        m_records = nullptr;
        m_offset = 0;
        m_capacity = 0;
        m_used = 0;
        m_freeHead = kPhNoIndex;
        m_live = 0;
    }

    // Makes room for more records beyond the used count without handing any out; false when it cannot grow.
    bool Reserve(u64 more)
    {
        if (m_used + more <= m_capacity)
            return true;
        return Grow(more);
    }

    // The record of handle h in this pool: null when its index is none, out of range, free or of another serial.
    T* Resolve(const SPhItemHandle& h)
    {
        if (h.index >= m_used)
            return nullptr;
        T* record = &Records()[h.index];
        if (record->self.index == kPhNoIndex || record->self.serial != h.serial)
            return nullptr;
        return record;
    }

    // The record in slot i (below the used count), live or free.
    T* At(u32 i) { return &Records()[i]; }
    const T* At(u32 i) const { return &Records()[i]; }
    // Slots handed out and not popped.
    u32 GetUsedCount() const { return m_used; }
    // Records the storage holds.
    u64 GetCapacity() const { return m_capacity; }
    // The lowest free slot below the used count (the next one handed out), kPhNoIndex when none.
    u32 GetFreeHead() const { return m_freeHead; }
    // Records in use.
    u32 GetLiveCount() const { return m_live; }
    // The most slots the pool hands out (the body pool's indexes must fit a 16-bit grid id).
    void SetSlotLimit(u32 limit) { m_limit = limit; }
    // Appends one slot that is never handed out (the world's slot 0); false when the pool cannot grow.
    bool ReserveUnusedSlot()
    {
        if (m_used == m_capacity && !Grow(0))
            return false;
        ++m_used;
        return true;
    }
    // The allocator that holds the storage.
    CAllocator* GetAllocator() const { return m_block.allocator; }

private:
    // Bytes a block holds beyond its records, for the records' alignment.
    static constexpr u64 kAlignSlack = alignof(T) > alignof(std::max_align_t) ? alignof(T) - 1 : 0;

    T* Records() { return static_cast<T*>(m_records); }
    const T* Records() const { return static_cast<const T*>(m_records); }
    // Bytes from the start of block to the first record of the pool's alignment.
    static u64 AlignedOffset(const void* block)
    {
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        return static_cast<u64>(((at + kAlignSlack) & ~static_cast<std::uintptr_t>(kAlignSlack)) - at);
    }

    void DestroyRecord(T* record)
    {
        record->flags |= CPhItem::kFlagDestroying;
        --m_live;
        record->Release();
        record->self.index = kPhNoIndex;
        record->flags &= ~CPhItem::kFlagDestroying;
    }

    u64& FreeWord(u32 slot) { return static_cast<u64*>(m_freeBits.mem)[slot >> 6]; }
    static u64 FreeBit(u32 slot) { return u64{1} << (slot & 63); }

    // The lowest free slot at or above first and below the used count, kPhNoIndex when none.
    u32 LowestFreeFrom(u32 first)
    {
        if (first >= m_used)
            return kPhNoIndex;
        const u64* words = static_cast<const u64*>(m_freeBits.mem);
        const u32 end = (m_used + 63) >> 6;
        u64 word = words[first >> 6] & (~u64{0} << (first & 63));
        for (u32 w = first >> 6;;)
        {
            if (word != 0)
            {
                const u32 slot = (w << 6) + static_cast<u32>(__builtin_ctzll(word));
                return slot < m_used ? slot : kPhNoIndex;
            }
            if (++w >= end)
                return kPhNoIndex;
            word = words[w];
        }
    }

    // A freed slot below the last used one is marked free (and becomes the next one handed out when it is the
    // lowest); the last used slot is popped instead.
    void ReleaseSlot(u32 index)
    {
        Records()[index].nextFree = kPhNoIndex;
        if (index + 1 < m_used)
        {
            FreeWord(index) |= FreeBit(index);
            if (m_freeHead == kPhNoIndex || index < m_freeHead)
                m_freeHead = index;
        }
        else if (m_used != 0)
            --m_used;
    }

    bool Grow(u64 atLeast)
    {
        u64 step = m_growStep > m_capacity ? m_growStep : m_capacity;
        if (step < atLeast)
            step = atLeast;
        if (step == 0)
            step = 1;
        const u64 capacity = m_capacity + step;
        // The free bits grow first (zero-filled: no new slot is free), so a pool whose records could not grow keeps
        // bits for every record it has.
        if (!m_freeBits.Resize((capacity + 63) / 64 * sizeof(u64)) ||
            !m_block.Resize(capacity * sizeof(T) + kAlignSlack))
            return false;
        char* const base = static_cast<char*>(m_block.mem);
        if constexpr (kAlignSlack != 0)
        {
            // The block may have moved to an address of another alignment: the records go to the new boundary
            // and the new records are zero-filled, as an unaligned block's grown tail is.
            const u64 offset = AlignedOffset(base);
            if (offset != m_offset)
                std::memmove(base + offset, base + m_offset, m_capacity * sizeof(T));
            m_offset = offset;
            std::memset(base + offset + m_capacity * sizeof(T), 0, (capacity - m_capacity) * sizeof(T));
        }
        m_records = base + m_offset;
        m_capacity = capacity;
        return true;
    }

    CMemBlock m_block;
    // The first record (in the block, m_offset bytes from its start); null while the pool has no storage.
    void* m_records = nullptr;
    u64 m_offset = 0;
    // One bit per record: set while the slot is free and below the used count.
    CMemBlock m_freeBits;
    u64 m_capacity = 0;
    u32 m_growStep;
    u32 m_used = 0;
    u32 m_freeHead = kPhNoIndex;
    u32 m_live = 0;
    u32 m_limit = kPhNoIndex - 1;
};
} // namespace NZyrEngine
