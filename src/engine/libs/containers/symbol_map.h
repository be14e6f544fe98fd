#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/sort.h"

namespace NZyrEngine
{
// Flag of CSymbolMap: pairs were appended since the last sort.
constexpr u32 kSymbolMapUnsorted = 1u << 0;

// A sorted array of (signed 64-bit key, u64 value) pairs searched by binary search. Add appends
// and marks the map unsorted; the next Find or Insert sorts it once.
class CSymbolMap
{
public:
    CArray<SKeyValuePair> pairs;
    u32 flags = 0;

    // An empty map; the pairs array grows by growStep pairs through the thread's current allocator.
    explicit CSymbolMap(u64 growStep = kDefaultArrayGrowStep) : pairs(growStep) {}

    // Appends the pair without looking for duplicates and marks the map unsorted; false when out of memory.
    bool Add(i64 key, u64 value);
    // Sorts when needed, then finds key; true and *value (when given) set on a hit.
    bool Find(i64 key, u64* value);
    // Sorts when needed; the address of key's value (any one of equal keys), or null.
    u64* FindValue(i64 key);
    // Sorts when needed, then inserts the pair in order unless key is present (whose value stays);
    // false only when the array could not grow.
    bool Insert(i64 key, u64 value);
    // Sorts the pairs by key if pairs were appended since the last sort.
    void SortIfNeeded();
    // Number of pairs held.
    u64 Count() const { return pairs.Count(); }

private:
    // Binary search of the sorted pairs: the index of a pair with key, or ~0 with *insertAt := lower bound.
    u64 Search(i64 key, u64* insertAt) const;
};
} // namespace NZyrEngine
