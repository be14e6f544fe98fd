#pragma once

#include "base/types.h"

#include <vector>

namespace NZyrEngine
{
// A set of free indices kept as ascending, never adjacent ranges [first, last], and the number handed out.
// Allocate is first fit; Free merges the run back with its neighbours. A run that overlaps a free range (a repeated
// or overlapping free) or leaves the set's span is refused and nothing changes, so no index is ever handed out
// twice.
struct SIndexRangeList
{
    struct SRange
    {
        u32 first;
        u32 last;
    };

    std::vector<SRange> ranges;
    u32 handedOut = 0;
    // The span of the set: indices 0 .. total − 1.
    u32 total = 0;

    // One free range [0, count − 1] (none for count 0).
    void Init(u32 count);
    // Takes count indices from the first range that holds them; false (nothing taken) when none does or count is 0.
    bool Allocate(u32 count, u32* first);
    // Gives back [first, first + count − 1]; false when the run is empty, leaves the span or overlaps a free range.
    bool Free(u32 first, u32 count);
    // The highest index handed out (scans end there), or −1 when none is.
    i64 HighestHandedOut() const;
};
} // namespace NZyrEngine
