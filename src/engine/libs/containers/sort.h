#pragma once

#include "base/types.h"

#include <utility>

namespace NZyrEngine
{
// A 16-byte record of a sorted table: a signed 64-bit key (usually a symbol) and its value.
struct SKeyValuePair
{
    i64 key;
    u64 value;
};
static_assert(sizeof(SKeyValuePair) == 16);

// Pending ranges the quicksort can hold on its fixed stack.
constexpr u32 kSortStackRanges = 512;

// Sorts count records ascending in place by the signed 64-bit key that keyOf(record) returns.
// An in-place three-way quicksort (less, equal, greater than the middle record) that keeps its
// pending ranges on a fixed local stack: no allocation and no recursion. It always defers the
// larger of two regions and works on the smaller next, so at most floor(log2(count)) ranges are
// ever pending. Not stable. Returns the largest number of ranges that were pending at once.
template <class TRecord, class TKeyOf> u32 SortRecordsByKey(TRecord* records, u64 count, TKeyOf keyOf)
{
    if (count < 2)
        return 0;
    struct SRange
    {
        u64 lo;
        u64 hi;
    };
    SRange stack[kSortStackRanges];
    u32 top = 0;
    u32 peak = 1;
    stack[top++] = {0, count - 1};
    while (top != 0)
    {
        const SRange range = stack[--top];
        const u64 lo = range.lo;
        const u64 hi = range.hi;
        const u64 mid = lo + (hi - lo) / 2;
        if (mid != hi)
            std::swap(records[mid], records[hi]);
        const i64 pivot = keyOf(records[hi]);

        // [lo, i) less than the pivot, [i, k) equal, [k, j) greater.
        u64 i = lo;
        u64 k = lo;
        for (u64 j = lo; j < hi; ++j)
        {
            const i64 key = keyOf(records[j]);
            if (key < pivot)
            {
                if (j > i)
                {
                    if (k != i)
                        std::swap(records[i], records[k]);
                    if (j != k)
                        std::swap(records[i], records[j]);
                }
                ++i;
                ++k;
            }
            else if (key == pivot)
            {
                if (j != k)
                    std::swap(records[k], records[j]);
                ++k;
            }
        }
        if (k != hi)
            std::swap(records[k], records[hi]);

        // Records i..k equal the pivot and are in place; less is [lo, i - 1], greater [k + 1, hi].
        const bool hasLess = lo + 1 < i;
        const bool hasGreater = k + 1 < hi;
        if (hasLess && hasGreater)
        {
            const SRange less = {lo, i - 1};
            const SRange greater = {k + 1, hi};
            const bool lessIsLarger = less.hi - less.lo > greater.hi - greater.lo;
            stack[top++] = lessIsLarger ? less : greater;
            stack[top++] = lessIsLarger ? greater : less;
        }
        else if (hasLess)
            stack[top++] = {lo, i - 1};
        else if (hasGreater)
            stack[top++] = {k + 1, hi};
        if (top > peak)
            peak = top;
    }
    return peak;
}

// Sorts count key/value pairs ascending by signed key in place (not stable).
void SortKeyValuePairs(SKeyValuePair* pairs, u64 count);

// Writes into indexesB the indexes of count 32-bit keys in ascending key order, stable with
// respect to the order in indexesA (filled with 0..count-1 first when initialise is non-zero).
// keys is not changed; indexesA is used as scratch. LSD radix sort over 11, 11 and 10-bit digits.
void RadixSortIndices(const u32* keys, u32* indexesA, u32* indexesB, u32 count, int initialise);
} // namespace NZyrEngine
