#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cstring>
#include <type_traits>

namespace NZyrEngine
{
// The pool that engine arrays and most engine objects allocate from; -1 while the engine is not initialised.
AuPoolId AuDefaultPool();

// A growable array of plain elements whose storage comes from the default pool. It grows by a fixed step of
// elements chosen by its owner (never by doubling) and never shrinks; the owner calls Term when it is torn down.
// It has no lock: its owner serialises access.
template <typename T> class CAuArray
{
    static_assert(std::is_trivially_copyable_v<T>, "engine arrays copy their elements as bytes");

public:
    explicit CAuArray(u32 step = 1) : m_step(step == 0 ? 1 : step) {}
    CAuArray(const CAuArray&) = delete;
    CAuArray& operator=(const CAuArray&) = delete;

    // Appends one slot and returns it (the caller fills it); null, with the array unchanged, when it can't grow.
    T* AddLast()
    {
        if (m_count == m_capacity && !Reserve(m_capacity + m_step))
            return nullptr;
        return &m_items[m_count++];
    }
    // Opens a slot at index (0..count), moving the later elements up, and returns it; null, with the array
    // unchanged, when it can't grow.
    T* InsertAt(u32 index)
    {
        if (!AddLast())
            return nullptr;
        std::memmove(static_cast<void*>(&m_items[index + 1]), &m_items[index], u64{m_count - 1 - index} * sizeof(T));
        return &m_items[index];
    }
    // Makes room for at least capacity elements: false, with the array unchanged, when it can't.
    bool Reserve(u32 capacity)
    {
        if (capacity <= m_capacity)
            return true;
        T* items = static_cast<T*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{capacity} * sizeof(T)));
        if (!items)
            return false;
        if (m_count)
            std::memcpy(static_cast<void*>(items), m_items, u64{m_count} * sizeof(T));
        AU::MemoryMgr::Free(AuDefaultPool(), m_items);
        m_items = items;
        m_capacity = capacity;
        return true;
    }
    // Removes the first element equal to value, keeping the order of the rest: 1, or 2 when it isn't there.
    AuResult Remove(const T& value)
    {
        for (u32 i = 0; i < m_count; ++i)
        {
            if (std::memcmp(&m_items[i], &value, sizeof(T)) == 0)
            {
                RemoveAt(i);
                return kAuSuccess;
            }
        }
        return kAuFail;
    }
    // Removes the element at index, keeping the order of the rest.
    void RemoveAt(u32 index)
    {
        std::memmove(static_cast<void*>(&m_items[index]), &m_items[index + 1], u64{m_count - index - 1} * sizeof(T));
        --m_count;
    }
    // Puts the last element in place of the one at index.
    void RemoveSwap(u32 index)
    {
        m_items[index] = m_items[m_count - 1];
        --m_count;
    }
    // Frees the storage; count and capacity become 0.
    void Term()
    {
        if (m_items)
            AU::MemoryMgr::Free(AuDefaultPool(), m_items);
        m_items = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

    u32 Count() const { return m_count; }
    u32 Capacity() const { return m_capacity; }
    T& operator[](u32 index) { return m_items[index]; }
    const T& operator[](u32 index) const { return m_items[index]; }
    T* begin() { return m_items; }
    T* end() { return m_items + m_count; }
    const T* begin() const { return m_items; }
    const T* end() const { return m_items + m_count; }

private:
    T* m_items = nullptr;
    u32 m_count = 0;
    u32 m_capacity = 0;
    u32 m_step;
};

// A {u32 key; value pointer} pair of a CAuPairArray.
struct AuKeyPointer
{
    u32 key;
    void* value;
};

using CAuPtrArray = CAuArray<void*>;
using CAuPairArray = CAuArray<AuKeyPointer>;

// Binary search of entries sorted ascending by key(entry) (unsigned): the matching entry with *found = true, or the
// place where key would be inserted with *found = false (null when there are no entries at all).
template <typename T, typename Key, typename KeyOf>
T* AuSortedFind(T* entries, u32 count, Key key, KeyOf keyOf, bool* found)
{
    *found = false;
    if (!entries)
        return nullptr;
    u32 lo = 0;
    u32 hi = count;
    while (lo < hi)
    {
        const u32 mid = lo + (hi - lo) / 2;
        const Key at = keyOf(entries[mid]);
        if (at == key)
        {
            *found = true;
            return &entries[mid];
        }
        if (at < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return &entries[lo];
}
} // namespace NZyrEngine
