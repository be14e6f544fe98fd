#pragma once

#include "base/spin_word.h"
#include "base/types.h"
#include "containers/paged_list.h"
#include "memory/allocator_set.h"

#include <atomic>
#include <new>
#include <type_traits>

namespace NZyrEngine
{
// What a pool tells the per-slot buffers attached to it (see CPoolBuffer): they grow with the pool and hear of
// every slot reused or released, so values that belong to a slot can outlive its element.
class CPoolBufferBase
{
public:
    virtual ~CPoolBufferBase() = default;
    // True when detaching should report every used slot as released first.
    virtual bool WantsReleaseOnDetach() const { return false; }
    // Sets up empty storage paged like the pool (limit 0 for none; perPage slots a page) with its allocator.
    virtual void Init(u32 limit, u32 perPage, CAllocator* allocator) = 0;
    // Frees all storage.
    virtual void Clear() = 0;
    // Appends n slots holding the default value.
    virtual void Grow(u32 n) = 0;
    // Forgets every slot, keeping storage for reuse.
    virtual void Rewind() = 0;
    // A freed slot was taken again.
    virtual void Reused(u32) {}
    // A used slot was freed.
    virtual void Released(u32) {}
    // Bytes of storage held.
    virtual u64 AllocatedBytes() const = 0;
    // Slots held.
    virtual u64 Count() const = 0;

protected:
    // Detaches from the pool it is attached to, if any.
    void DetachFromPool()
    {
        if (m_pool != nullptr)
            m_detach(m_pool, this);
    }

private:
    template <class T> friend class CPool;
    void* m_pool = nullptr;
    void (*m_detach)(void* pool, CPoolBufferBase* observer) = nullptr;
    CPoolBufferBase* m_nextObserver = nullptr;
};

// A pool of T with stable u32 slot indexes. Slots live in pages that never
// move (a CPagedList); the used slots form a doubly linked list in allocation
// order and freed slots a free list, both threaded through two u32 links in
// front of each value (used: previous, next; free: next free, -1). Allocate
// reuses the most recently freed slot before taking a new one; a limit caps the
// slots in use. List changes hold the pool's spin lock; the used count is also
// atomic so it can be read without it. At and reading values take no lock.
template <class T> class CPool
{
    static_assert(std::is_trivially_destructible_v<T>, "slots are reused and dropped without destruction");

public:
    static constexpr u32 kNone = ~0u;

    // slotsPerPage slots a page; limit 0 for none. With a limit the pages hold limit slots and the first page is
    // made at once.
    CPool(u32 slotsPerPage, u32 limit)
        : m_slots(GetCurrentAllocator(), limit != 0 ? limit : slotsPerPage, sizeof(SSlot)),
          m_allocator(GetCurrentAllocator()), m_perPage(slotsPerPage), m_limit(limit)
    {
        if (limit != 0)
            m_slots.AppendPage();
    }
    // Detaches every observer and frees every page.
    ~CPool()
    {
        while (m_observers != nullptr)
            DetachObserver(m_observers);
        m_slots.FreeAll();
    }

    // Attaches a per-slot buffer (detaching it from any other pool first): it is set up like this pool and grown
    // to its slot count.
    void AttachObserver(CPoolBufferBase* observer)
    {
        observer->DetachFromPool();
        CSpinWordGuard guard(m_lock);
        observer->m_pool = this;
        observer->m_detach = [](void* pool, CPoolBufferBase* o) { static_cast<CPool*>(pool)->DetachObserver(o); };
        observer->Init(m_limit, m_perPage, m_allocator);
        observer->Grow(static_cast<u32>(m_slots.GetCount()));
        observer->m_nextObserver = m_observers;
        m_observers = observer;
    }
    // Detaches a buffer attached to this pool (releasing every used slot first when it asks so) and clears it.
    void DetachObserver(CPoolBufferBase* observer)
    {
        CSpinWordGuard guard(m_lock);
        if (observer->m_pool != this)
            return;
        for (CPoolBufferBase** at = &m_observers; *at != nullptr; at = &(*at)->m_nextObserver)
            if (*at == observer)
            {
                *at = observer->m_nextObserver;
                break;
            }
        if (observer->WantsReleaseOnDetach())
            for (u32 i = m_first; i != kNone; i = SlotAt(i)->b)
                observer->Released(i);
        observer->Clear();
        observer->m_pool = nullptr;
        observer->m_nextObserver = nullptr;
    }
    CPool(const CPool&) = delete;
    CPool& operator=(const CPool&) = delete;

    // A free slot, linked last in iteration order; kNone when the limit is reached or no page can be had.
    u32 Allocate()
    {
        CSpinWordGuard guard(m_lock);
        if (m_limit != 0 && static_cast<u32>(m_used.load(std::memory_order_relaxed)) >= m_limit)
            return kNone;
        u32 index = m_freeHead;
        if (index != kNone)
        {
            if (!ObserversHold(index))
                return kNone;
            SSlot* slot = SlotAt(index);
            m_freeHead = slot->a;
            if (m_freeHead != kNone)
                SlotAt(m_freeHead)->b = kNone;
            for (CPoolBufferBase* o = m_observers; o != nullptr; o = o->m_nextObserver)
                o->Reused(index);
        }
        else
        {
            if (m_slots.Add() == nullptr)
                return kNone;
            index = static_cast<u32>(m_slots.GetCount() - 1);
            new (&SlotAt(index)->value) T();
            if (!ObserversHold(index))
            {
                // A buffer could not grow: the new slot waits on the free list until every buffer holds it.
                SSlot* slot = SlotAt(index);
                slot->a = m_freeHead;
                slot->b = kNone;
                m_freeHead = index;
                return kNone;
            }
        }
        m_used.fetch_add(1, std::memory_order_relaxed);
        SSlot* slot = SlotAt(index);
        slot->b = kNone;
        slot->a = m_last;
        if (m_last != kNone)
            SlotAt(m_last)->b = index;
        else
            m_first = index;
        m_last = index;
        return index;
    }
    // Returns a used slot to the free list; the next used slot (or kNone). kNone and no change for an index
    // that is not in use.
    u32 Free(u32 index)
    {
        CSpinWordGuard guard(m_lock);
        if (!IsUsed(index))
            return kNone;
        for (CPoolBufferBase* o = m_observers; o != nullptr; o = o->m_nextObserver)
            o->Released(index);
        SSlot* slot = SlotAt(index);
        const u32 next = slot->b;
        const u32 previous = slot->a;
        if (next == kNone)
            m_last = previous;
        else
            SlotAt(next)->a = previous;
        if (previous == kNone)
            m_first = next;
        else
            SlotAt(previous)->b = next;
        slot->a = m_freeHead;
        slot->b = kNone;
        m_freeHead = index;
        m_used.fetch_sub(1, std::memory_order_relaxed);
        return next;
    }
    // The used slot after index in allocation order; the first one for kNone; kNone at the end.
    u32 Next(u32 index) const { return index == kNone ? m_first : SlotAt(index)->b; }
    // True when index is a slot in use.
    bool IsValid(u32 index) const
    {
        CSpinWordGuard guard(m_lock);
        return IsUsed(index);
    }
    // Frees every slot at once and returns to the first page (later pages are kept for reuse); the former count.
    u32 Clear()
    {
        CSpinWordGuard guard(m_lock);
        m_first = m_last = m_freeHead = kNone;
        m_slots.Reset();
        for (CPoolBufferBase* o = m_observers; o != nullptr; o = o->m_nextObserver)
            o->Rewind();
        return static_cast<u32>(m_used.exchange(0, std::memory_order_relaxed));
    }
    // The value of slot index (a slot ever created).
    T* At(u32 index) { return &SlotAt(index)->value; }
    const T* At(u32 index) const { return &SlotAt(index)->value; }
    // Slots in use.
    u32 GetUsedCount() const { return static_cast<u32>(m_used.load(std::memory_order_relaxed)); }
    // The limit, 0 for none.
    u32 GetLimit() const { return m_limit; }

private:
    struct SSlot
    {
        u32 a;
        u32 b;
        T value;
    };

    SSlot* SlotAt(u32 index) const { return static_cast<SSlot*>(m_slots.GetElement(index)); }
    // True when every observer holds slot index; an observer that missed slots (its growth failed) is grown to
    // it first, so that buffered values stay at their slots' indexes.
    bool ObserversHold(u32 index)
    {
        bool ready = true;
        for (CPoolBufferBase* o = m_observers; o != nullptr; o = o->m_nextObserver)
        {
            const u64 held = o->Count();
            if (held > index)
                continue;
            o->Grow(static_cast<u32>(index + 1 - held));
            ready = ready && o->Count() > index;
        }
        return ready;
    }
    // A slot ever created that is linked as used: the last one, or one with a next link.
    bool IsUsed(u32 index) const
    {
        if (index >= m_slots.GetCount())
            return false;
        return index == m_last || SlotAt(index)->b != kNone;
    }

    CPagedList m_slots;
    CAllocator* m_allocator;
    u32 m_perPage;
    CPoolBufferBase* m_observers = nullptr;
    u32 m_freeHead = kNone;
    u32 m_last = kNone;
    u32 m_first = kNone;
    std::atomic<i32> m_used{0};
    u32 m_limit;
    mutable std::atomic<u32> m_lock{0};
};
} // namespace NZyrEngine
