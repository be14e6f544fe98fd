#pragma once

#include "base/types.h"
#include "containers/array.h"

namespace NZyrEngine
{
// An entry of one of the sound player's pools: the pooled object, whether it is
// taken, and its links in the pool's free list or active list.
template <class T> struct TSoundPoolEntry
{
    T* object = nullptr;
    u32 inUse = 0;
    TSoundPoolEntry* prev = nullptr;
    TSoundPoolEntry* next = nullptr;
};

// A fixed pool of objects made once: every entry is in exactly one of two
// doubly linked lists, the free list (a stack: taken from and returned to its
// head) and the active list (head: most recently taken; tail: held longest).
// The list operations take no lock; the sound player guards them with its one
// pools' lock.
template <class T> class TSoundPool
{
public:
    using SEntry = TSoundPoolEntry<T>;

    // Storage for count entries (no objects yet); false when memory is short.
    bool Reserve(u64 count)
    {
        if (!m_entries.Reset(count))
            return false;
        m_freeHead = m_activeHead = m_activeTail = nullptr;
        return true;
    }
    // Links every entry into the free list in array order, entry 0 at the head; the active list is empty.
    void LinkAllFree()
    {
        m_freeHead = m_activeHead = m_activeTail = nullptr;
        for (u64 i = m_entries.Count(); i-- > 0;)
        {
            SEntry& entry = m_entries[i];
            entry.inUse = 0;
            entry.prev = nullptr;
            entry.next = m_freeHead;
            if (m_freeHead != nullptr)
                m_freeHead->prev = &entry;
            m_freeHead = &entry;
        }
    }
    // Unlinks the free head and pushes it at the head of the active list (in use); null when no entry is free.
    SEntry* TakeFree()
    {
        SEntry* entry = m_freeHead;
        if (entry == nullptr)
            return nullptr;
        m_freeHead = entry->next;
        if (m_freeHead != nullptr)
            m_freeHead->prev = nullptr;
        entry->prev = nullptr;
        entry->next = m_activeHead;
        if (m_activeHead != nullptr)
            m_activeHead->prev = entry;
        m_activeHead = entry;
        if (m_activeTail == nullptr)
            m_activeTail = entry;
        entry->inUse = 1;
        return entry;
    }
    // Unlinks an active entry and pushes it at the head of the free list (not in use).
    void ReturnActive(SEntry* entry)
    {
        if (entry->prev != nullptr)
            entry->prev->next = entry->next;
        else if (m_activeHead == entry)
            m_activeHead = entry->next;
        if (entry->next != nullptr)
            entry->next->prev = entry->prev;
        else if (m_activeTail == entry)
            m_activeTail = entry->prev;
        entry->prev = nullptr;
        entry->next = m_freeHead;
        if (m_freeHead != nullptr)
            m_freeHead->prev = entry;
        m_freeHead = entry;
        entry->inUse = 0;
    }
    // Puts the whole active list, in its order, in front of the free list and empties the active list.
    void SpliceActiveToFree()
    {
        if (m_activeHead == nullptr)
            return;
        m_activeTail->next = m_freeHead;
        if (m_freeHead != nullptr)
            m_freeHead->prev = m_activeTail;
        m_freeHead = m_activeHead;
        m_activeHead = m_activeTail = nullptr;
    }
    // The active entry holding object, null when none does.
    SEntry* FindActive(const T* object) const
    {
        for (SEntry* entry = m_activeHead; entry != nullptr; entry = entry->next)
        {
            if (entry->object == object)
                return entry;
        }
        return nullptr;
    }

    CArray<SEntry>& Entries() { return m_entries; }
    SEntry* FreeHead() const { return m_freeHead; }
    SEntry* ActiveHead() const { return m_activeHead; }
    SEntry* ActiveTail() const { return m_activeTail; }

private:
    CArray<SEntry> m_entries;
    SEntry* m_freeHead = nullptr;
    SEntry* m_activeHead = nullptr;
    SEntry* m_activeTail = nullptr;
};
} // namespace NZyrEngine
