#pragma once

#include "base/types.h"
#include "containers/array.h"

#include <utility>

namespace NZyrEngine
{
// The first index in [0, count) whose key (keyAt(i)) is not below key, by bisection over keys in ascending order;
// count when every key is below it.
template <class TKey, class TKeyAt> u64 SortedLowerBound(u64 count, const TKey& key, TKeyAt&& keyAt)
{
    u64 low = 0;
    u64 high = count;
    while (low < high)
    {
        const u64 mid = low + (high - low) / 2;
        if (keyAt(mid) < key)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// A table of entries kept in ascending order of their keys, found by bisection. An entry T gives its key through
// Identifier(), whose type decides the order (signed symbols, unsigned permutation keys). The table has the 64-byte
// form assets store: the entry array, a status word and padding that the table keeps as they are. Loaded tables
// borrow their entries where the asset holds them (AttachExternal); the order is the writer's.
template <class T> class CSortedTable
{
public:
    using Key = decltype(std::declval<const T&>().Identifier());

    CArray<T> table;
    u32 status = 0;
    u32 padding = 0;

    u64 Count() const { return table.Count(); }
    const T& operator[](u64 i) const { return table[i]; }
    // The index of the first entry whose key is not below key (Count() when none is).
    u64 LowerBound(const Key& key) const
    {
        return SortedLowerBound(table.Count(), key, [this](u64 i) { return table[i].Identifier(); });
    }
    // The entry of key, null when the table has none.
    const T* Find(const Key& key) const
    {
        const u64 at = LowerBound(key);
        return at < table.Count() && table[at].Identifier() == key ? &table[at] : nullptr;
    }
    // Makes the table a view of n entries at p that it neither owns nor frees, dropping what it held before.
    void AttachExternal(T* p, u64 n) { table.AttachExternal(p, n); }
    // Drops the entries (frees owned storage, forgets borrowed storage).
    void Free() { table.Free(); }
};
} // namespace NZyrEngine
