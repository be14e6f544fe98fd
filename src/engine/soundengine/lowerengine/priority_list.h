#pragma once

#include "engine/soundengine/core/au_array.h"

namespace NZyrEngine
{
// The sort key of a playing instance: its priority and its creation sequence number (larger is newer).
struct AuPriorityKey
{
    f32 priority;
    u32 sequence;
};

// Playing instances sorted by priority, highest first, so the ones that lose against a playback limit sit at the
// end. Equal priorities are ordered newest first (tie order 0) or oldest first (tie order 1); sequence numbers are
// unique, so the order is total. T provides AuPriorityKey PriorityKey() const. Storage comes from the default pool.
template <typename T> class CAuInstancePriorityList
{
public:
    explicit CAuInstancePriorityList(u8 tieOrder = 0) : m_items(4), m_tieOrder(tieOrder) {}
    ~CAuInstancePriorityList() { m_items.Term(); }
    CAuInstancePriorityList(const CAuInstancePriorityList&) = delete;
    CAuInstancePriorityList& operator=(const CAuInstancePriorityList&) = delete;

    // Whether key a comes before key b in the list.
    bool SortsBefore(AuPriorityKey a, AuPriorityKey b) const
    {
        if (a.priority > b.priority)
            return true;
        if (a.priority < b.priority)
            return false;
        return m_tieOrder == 0 ? a.sequence > b.sequence : a.sequence < b.sequence;
    }
    // The index of the element with key (*found true), or where key would be inserted (*found false).
    u32 FindPosition(AuPriorityKey key, bool* found) const
    {
        u32 lo = 0, hi = m_items.Count();
        while (lo < hi)
        {
            const u32 mid = lo + (hi - lo) / 2;
            const AuPriorityKey at = m_items[mid]->PriorityKey();
            if (at.priority == key.priority && at.sequence == key.sequence)
            {
                *found = true;
                return mid;
            }
            if (SortsBefore(key, at))
                hi = mid;
            else
                lo = mid + 1;
        }
        *found = false;
        return lo;
    }
    // Inserts an instance at the place of its key: false when the list can't grow.
    bool Insert(T* instance)
    {
        bool found = false;
        const u32 at = FindPosition(instance->PriorityKey(), &found);
        if (!m_items.AddLast())
            return false;
        for (u32 i = m_items.Count() - 1; i > at; --i)
            m_items[i] = m_items[i - 1];
        m_items[at] = instance;
        return true;
    }
    // Removes the instance with key: false when it is not there.
    bool Remove(AuPriorityKey key)
    {
        bool found = false;
        const u32 at = FindPosition(key, &found);
        if (found)
            m_items.RemoveAt(at);
        return found;
    }
    // Sorts the list again after keys changed behind its back (equal keys keep their relative order).
    void Resort()
    {
        const u32 count = m_items.Count();
        for (u32 i = 1; i < count; ++i)
        {
            T* item = m_items[i];
            u32 j = i;
            while (j > 0 && SortsBefore(item->PriorityKey(), m_items[j - 1]->PriorityKey()))
            {
                m_items[j] = m_items[j - 1];
                --j;
            }
            m_items[j] = item;
        }
    }
    // Moves instance, listed under oldKey, to the place of newKey (called before the new priority is stored);
    // nothing changes when it is not listed under oldKey.
    void Reposition(AuPriorityKey oldKey, AuPriorityKey newKey, T* instance)
    {
        bool found = false;
        const u32 from = FindPosition(oldKey, &found);
        if (!found || m_items[from] != instance)
            return;
        m_items.RemoveAt(from);
        // Search with the others' keys only: the instance is out of the list.
        u32 lo = 0, hi = m_items.Count();
        while (lo < hi)
        {
            const u32 mid = lo + (hi - lo) / 2;
            if (SortsBefore(newKey, m_items[mid]->PriorityKey()))
                hi = mid;
            else
                lo = mid + 1;
        }
        m_items.AddLast(); // the slot just freed: never fails
        for (u32 i = m_items.Count() - 1; i > lo; --i)
            m_items[i] = m_items[i - 1];
        m_items[lo] = instance;
    }

    u32 Count() const { return m_items.Count(); }
    T* operator[](u32 index) const { return m_items[index]; }

private:
    CAuArray<T*> m_items;
    u8 m_tieOrder;
};
} // namespace NZyrEngine
