#include "containers/sort.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kRadixLowBits = 11;
constexpr u32 kRadixMidBits = 11;
constexpr u32 kRadixDigitValues = 1u << 11;
constexpr u32 kRadixDigitMask = kRadixDigitValues - 1;
// How many elements ahead a scatter pass prefetches the key it will read.
constexpr u32 kRadixPrefetchDistance = 16;

inline u32 LowDigit(u32 key)
{
    return key & kRadixDigitMask;
}
inline u32 MidDigit(u32 key)
{
    return (key >> kRadixLowBits) & kRadixDigitMask;
}
inline u32 TopDigit(u32 key)
{
    return key >> (kRadixLowBits + kRadixMidBits);
}

// Turns digit counts into "positions minus one": each counter becomes the number of keys with a
// smaller digit, less one, so that a pre-increment yields the next free slot.
void CountsToPositions(u32* counters)
{
    u32 running = 0;
    for (u32 d = 0; d < kRadixDigitValues; ++d)
    {
        const u32 n = counters[d];
        counters[d] = running - 1;
        running += n;
    }
}

// One stable scatter pass: visits source in order and places each index by its key's digit.
template <u32 (*Digit)(u32)>
void ScatterPass(const u32* keys, const u32* source, u32* target, u32 count, u32* positions)
{
    for (u32 i = 0; i < count; ++i)
    {
        if (i + kRadixPrefetchDistance < count)
            __builtin_prefetch(&keys[source[i + kRadixPrefetchDistance]], 0, 0);
        const u32 index = source[i];
        target[++positions[Digit(keys[index])]] = index;
    }
}
} // namespace

void SortKeyValuePairs(SKeyValuePair* pairs, u64 count)
{
    SortRecordsByKey(pairs, count, [](const SKeyValuePair& pair) { return pair.key; });
}

void RadixSortIndices(const u32* keys, u32* indexesA, u32* indexesB, u32 count, int initialise)
{
    if (count == 0)
        return;
    if (count == 1)
    {
        indexesB[0] = 0;
        return;
    }
    u32 low[kRadixDigitValues];
    u32 mid[kRadixDigitValues];
    u32 top[kRadixDigitValues];
    std::memset(low, 0, sizeof(low));
    std::memset(mid, 0, sizeof(mid));
    std::memset(top, 0, sizeof(top));
    for (u32 i = 0; i < count; ++i)
    {
        const u32 key = keys[i];
        ++low[LowDigit(key)];
        ++mid[MidDigit(key)];
        ++top[TopDigit(key)];
    }
    if (initialise != 0)
    {
        for (u32 i = 0; i < count; ++i)
            indexesA[i] = i;
    }
    CountsToPositions(low);
    CountsToPositions(mid);
    CountsToPositions(top);
    ScatterPass<LowDigit>(keys, indexesA, indexesB, count, low);
    ScatterPass<MidDigit>(keys, indexesB, indexesA, count, mid);
    ScatterPass<TopDigit>(keys, indexesA, indexesB, count, top);
}
} // namespace NZyrEngine
