/*
 * Hands out and takes back runs of consecutive indices by editing a list of free ranges. Init
 * comes first, because Free and HighestHandedOut measure against total. Allocate cuts from the
 * front of a range, while Free finds the run's place and merges it, and both keep the list sorted,
 * which the binary search and HighestHandedOut depend on.
 */
#include "gs/gpu_particle_ranges.h"

#include <algorithm>

namespace NZyrEngine
{
void SIndexRangeList::Init(u32 count)
{
    ranges.clear();
    handedOut = 0;
    total = count;
    if (count != 0)
        ranges.push_back({0, count - 1});
}

bool SIndexRangeList::Allocate(u32 count, u32* first)
{
    if (count == 0)
        return false;
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        SRange& r = ranges[i];
        const u64 size = static_cast<u64>(r.last) - r.first + 1;
        if (size < count)
            continue;
        *first = r.first;
        // An exact fit must remove the range: taking 4 from [4, 7] by moving first would leave [8,
        // 7].
        if (size == count)
            ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
        else
            r.first += count;
        handedOut += count;
        return true;
    }
    return false;
}

bool SIndexRangeList::Free(u32 first, u32 count)
{
    // The sum is widened because first 4294967295 plus count 2 would wrap to 1 in 32 bits and pass
    // the test.
    if (count == 0 || static_cast<u64>(first) + count > total || count > handedOut)
        return false;
    const u32 e = first + count - 1;
    // The first range that ends at or after the run's start (ranges are ascending: a binary search).
    const size_t i = static_cast<size_t>(
        std::lower_bound(ranges.begin(), ranges.end(), first, [](const SRange& r, u32 v) { return r.last < v; }) -
        ranges.begin());
    // Testing one range is enough: those before i end before first, and those after it start even
    // later.
    if (i < ranges.size() && ranges[i].first <= e)
        return false; // overlaps a free range
    const bool touchesPrevious = i > 0 && ranges[i - 1].last + 1 == first;
    const bool touchesNext = i < ranges.size() && e + 1 == ranges[i].first;
    // The run closes the gap, so two ranges become one: freeing 4 to 7 between [0, 3] and [8, 9]
    // leaves [0, 9].
    if (touchesPrevious && touchesNext)
    {
        ranges[i - 1].last = ranges[i].last;
        ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
    }
    else if (touchesPrevious)
        ranges[i - 1].last = e;
    else if (touchesNext)
        ranges[i].first = first;
    else
        ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), SRange{first, e});
    handedOut -= count;
    return true;
}

i64 SIndexRangeList::HighestHandedOut() const
{
    if (handedOut == 0)
        return -1;
    // Only the last free range can reach the end of the span. With total 10 and a last range of
    // [6, 9] the answer is 5; if index 9 is in use, it is 9.
    if (!ranges.empty() && ranges.back().last == total - 1)
        return static_cast<i64>(ranges.back().first) - 1;
    return static_cast<i64>(total) - 1;
}
} // namespace NZyrEngine
