/*
 * Keeps key-value pairs in one array that is sorted lazily: a run of Add calls costs one sort,
 * paid by the next lookup or Insert.
 */
#include "containers/symbol_map.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kNotFound = ~0ull;
} // namespace

bool CSymbolMap::Add(i64 key, u64 value)
{
    const SKeyValuePair pair = {key, value};
    if (pairs.Add(pair) == nullptr)
        return false;
    flags |= kSymbolMapUnsorted;
    return true;
}

void CSymbolMap::SortIfNeeded()
{
    if ((flags & kSymbolMapUnsorted) == 0 || pairs.IsEmpty())
        return;
    SortKeyValuePairs(pairs.Data(), pairs.Count());
    flags &= ~kSymbolMapUnsorted;
}

u64 CSymbolMap::Search(i64 key, u64* insertAt) const
{
    const SKeyValuePair* data = pairs.Data();
    u64 lo = 0;
    u64 hi = pairs.Count();
    // A key that is present lies in [lo, hi). For keys 10, 20, 30 and a search for 25, lo goes 0
    // to 2, then hi drops to 2, so insertAt is 2.
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        const i64 stored = data[mid].key;
        if (stored < key)
            lo = mid + 1;
        else if (stored > key)
            hi = mid;
        else
            return mid;
    }
    if (insertAt != nullptr)
        *insertAt = lo;
    return kNotFound;
}

u64* CSymbolMap::FindValue(i64 key)
{
    SortIfNeeded();
    const u64 index = Search(key, nullptr);
    // The pointer goes straight into the array, so a later sort or insertion can leave it at
    // another pair.
    return index != kNotFound ? &pairs.Data()[index].value : nullptr;
}

bool CSymbolMap::Find(i64 key, u64* value)
{
    const u64* found = FindValue(key);
    if (found == nullptr)
        return false;
    if (value != nullptr)
        *value = *found;
    return true;
}

bool CSymbolMap::Insert(i64 key, u64 value)
{
    SortIfNeeded();
    u64 insertAt = 0;
    if (Search(key, &insertAt) != kNotFound)
        return true;
    // Inserting at the lower bound keeps the order, so the unsorted flag stays clear.
    return pairs.InsertAt(insertAt, SKeyValuePair{key, value});
}
} // namespace NZyrEngine
