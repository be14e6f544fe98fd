// The player record's construction and the input record's checks.
#include "game/qorvale/server/player_record.h"

#include <cmath>

namespace NZyrEngine
{
bool SQorInputRecord::IsFinite() const
{
    for (u32 i = 0; i < 2; ++i)
        if (!std::isfinite(Axis(i)))
            return false;
    for (u32 i = 0; i < 3; ++i)
        if (!std::isfinite(VectorA(i)) || !std::isfinite(VectorB(i)))
            return false;
    return true;
}

void SQorActivityTracker::Configure(f32 thresholdValue, f32 sampleValue, u64 delay, u64 windowSize)
{
    threshold = thresholdValue;
    sample = sampleValue;
    counters[0] = counters[1] = counters[2] = 0;
    window.Free();
    delayed.Free();
    const u64 zeroWide = 0;
    const u32 zero = 0;
    for (u64 i = 0; i < windowSize; ++i)
        window.Add(zeroWide);
    for (u64 i = 0; i < windowSize + delay; ++i)
        delayed.Add(zero);
}

SQorPlayerRecord::SQorPlayerRecord(u32 slot, u32 alliance, const SQorPlayerConnection& given) : connection(given)
{
    flags = (slot & kSlotMask) | (static_cast<u64>(alliance & 0x7) << kAllianceShift);
}
} // namespace NZyrEngine
