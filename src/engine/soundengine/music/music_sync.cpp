// Position arithmetic of segments: sync points, entry positions, random markers and bar, beat and grid lines.
// Positions are samples relative to the entry cue (0 the entry cue, the active duration the exit cue).

#include "engine/soundengine/music/music_nodes.h"

#include <cstdlib>

namespace NZyrEngine
{
namespace
{
// The first line k * period + offset (k >= 0 for offset 0) at or after start; start + 1 for a period of 0.
i64 NextLine(i64 start, i64 period, i64 offset)
{
    if (period <= 0)
        return start + 1;
    i64 candidate = offset;
    if (candidate < start)
        candidate += ((start - candidate + period - 1) / period) * period;
    return candidate;
}

// Lines k * period + offset in [a, a + n): floor((d + n) / P) - floor(d / P), d = P - 1 + ((P + a - offset) mod P).
u32 CountLines(i64 a, i64 n, i64 period, i64 offset)
{
    if (period <= 0 || n <= 0)
        return 0;
    i64 phase = (a - offset) % period;
    if (phase < 0)
        phase += period;
    const i64 d = period - 1 + phase;
    return static_cast<u32>((d + n) / period - d / period);
}
} // namespace

AuResult CAuMusicSegmentNode::FindSyncPoint(i32 a, u32 kind, u32* cue, bool exclusive, i32* position) const
{
    const i32 active = ActiveDuration();
    const u32 count = MarkerCount();
    // Past the exit cue (or before the entry cue) nothing is found.
    if (a < 0 || a > active || count == 0)
        return kAuFail;
    const i64 start = exclusive ? i64{a} + 1 : i64{a};
    const AuMusicMeter& meter = GetMeter();
    const i32 entry = Marker(0).position;
    switch (kind)
    {
    case 0:
        *position = a;
        *cue = 0;
        return kAuSuccess;
    case 1:
    case 2:
    case 3:
    {
        i64 found;
        if (kind == 1)
            found = NextLine(start, meter.gridPeriod, meter.gridOffset);
        else
        {
            const i64 period = kind == 2 ? meter.bar : meter.beat;
            found = period <= 0 ? start + 1 : (start == 0 ? 0 : NextLine(start, period, 0));
        }
        // A line past the exit cue is still written: playlists take it all the same.
        *cue = 0;
        *position = static_cast<i32>(found < 0x7FFFFFFF ? found : 0x7FFFFFFF);
        return found > active ? kAuFail : kAuSuccess;
    }
    case 4:
        for (u32 i = exclusive ? 1 : 0; i < count; ++i)
        {
            const i32 relative = Marker(i).position - entry;
            if (relative >= a && (*cue == 0 || Marker(i).id == *cue))
            {
                *cue = Marker(i).id;
                *position = relative;
                return kAuSuccess;
            }
        }
        *cue = Marker(count - 1).id;
        *position = active;
        return kAuSuccess;
    case 5:
        for (u32 i = 1; i + 1 < count; ++i)
        {
            const i32 relative = Marker(i).position - entry;
            if (relative > a && (*cue == 0 || Marker(i).id == *cue))
            {
                *cue = Marker(i).id;
                *position = relative;
                return kAuSuccess;
            }
        }
        return kAuFail;
    case 6:
        if (a != 0 || exclusive)
            return kAuFail;
        *position = 0;
        *cue = Marker(0).id;
        return kAuSuccess;
    case 7:
        *position = active;
        *cue = Marker(count - 1).id;
        return kAuSuccess;
    default:
        return kAuFail;
    }
}

void CAuMusicSegmentNode::ChooseEntryPosition(u32 setting, u32 settingCue, u32 sourceCue, u32* outCue,
                                              i32* position) const
{
    const u32 kind = setting & 7;
    if (kind == 0)
    {
        *outCue = MarkerCount() ? Marker(0).id : 0;
        return;
    }
    if (kind == 2 || kind == 3)
    {
        const u32 filter = (setting & 0x10) ? sourceCue : settingCue;
        *position = PickRandomMarker(*position, filter, kind == 3, outCue);
    }
}

u32 CAuMusicSegmentNode::CountMarkersWithId(u32 start, u32 id) const
{
    u32 matches = start == 0 ? 1 : 0;
    for (u32 i = start > 1 ? start : 1; i + 1 < MarkerCount(); ++i)
        if (Marker(i).id == id)
            ++matches;
    return matches;
}

i32 CAuMusicSegmentNode::PickRandomMarker(i32 a, u32 filter, bool skipEntry, u32* outId) const
{
    const u32 count = MarkerCount();
    if (count == 0)
    {
        *outId = 0;
        return 0;
    }
    const i32 entry = Marker(0).position;
    u32 c = skipEntry ? 1 : 0;
    while (c + 1 < count && Marker(c).position < a + entry)
        ++c;
    const u32 candidates = filter == 0 ? (count - 1 > c ? count - 1 - c : 0) : CountMarkersWithId(c, filter);
    if (candidates == 0)
    {
        *outId = Marker(0).id;
        return 0;
    }
    const u32 r = static_cast<u32>(std::rand()) % candidates;
    u32 chosen = c + r;
    if (filter != 0)
    {
        // The r-th match from c; from index 0 the entry cue is the first match whatever its id.
        u32 ordinal = r;
        chosen = 0;
        if (c == 0 && ordinal == 0)
            chosen = 0;
        else
        {
            if (c == 0)
                --ordinal;
            for (u32 i = c > 1 ? c : 1; i + 1 < count; ++i)
                if (Marker(i).id == filter && ordinal-- == 0)
                {
                    chosen = i;
                    break;
                }
        }
    }
    *outId = Marker(chosen).id;
    return Marker(chosen).position - entry;
}

void CAuMusicSegmentNode::CountBoundaries(const AuMusicMeter& meter, i32 a, i32 n, u32* bars, u32* beats,
                                          u32* grids) const
{
    *bars = *beats = *grids = 0;
    i64 start = a;
    i64 end = i64{a} + n;
    const i64 active = ActiveDuration();
    if (start < 0)
        start = 0;
    if (end > active)
        end = active;
    if (end <= start)
        return;
    *bars = CountLines(start, end - start, meter.bar, 0);
    *beats = CountLines(start, end - start, meter.beat, 0);
    *grids = CountLines(start, end - start, meter.gridPeriod, meter.gridOffset);
}

i32 CAuMusicSegmentNode::NearestMarker(i32 p) const
{
    const u32 count = MarkerCount();
    if (count < 2)
        return p;
    const i32 entry = Marker(0).position;
    i32 best = Marker(0).position - entry;
    i64 bestDistance = -1;
    for (u32 i = 0; i + 1 < count; ++i)
    {
        const i32 relative = Marker(i).position - entry;
        const i64 distance = std::llabs(i64{relative} - p);
        if (bestDistance < 0 || distance < bestDistance)
        {
            bestDistance = distance;
            best = relative;
        }
    }
    return best;
}
} // namespace NZyrEngine
