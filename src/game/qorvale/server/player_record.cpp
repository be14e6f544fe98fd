// The player record's construction and the input record's checks.
#include "game/qorvale/server/player_record.h"

#include <cmath>
#include <limits>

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

// Appends window + delay zero samples but only window levels. AddSample takes the number of lags
// from the levels and the wrap from the ring, so the two counts must keep this relation.
void SQorActivityTracker::Configure(f32 thresholdValue, f32 periodValue, u64 delay, u64 windowSize)
{
    threshold = thresholdValue;
    period = periodValue;
    lastInput = SSample();
    nextSample = idleTime = activityLevel = 0.0f;
    ringIndex = 0;
    ring.Free();
    levels.Free();
    const SSample zero;
    const f32 none = 0.0f;
    ring.AppendCopies(&zero, windowSize + delay);
    levels.AppendCopies(&none, windowSize);
}

void SQorActivityTracker::Update(f32 ux, f32 uy, f32 dt)
{
    f32 t0 = nextSample;
    nextSample -= dt;
    if (nextSample > 0.0f)
    {
        lastInput = {ux, uy};
        return;
    }
    while (nextSample <= 0.0f)
    {
        // g places the sample between the last input and u at the moment it fell due.
        const f32 span = nextSample - t0;
        // With nextSample 0.02, dt 0.05 and a period of 0.02, the samples fall at g = 0.4 and 0.8.
        // Moving t0 along with nextSample keeps the span at -dt.
        f32 g = span != 0.0f ? -t0 / span : 1.0f;
        g = g < 0.0f ? 0.0f : (g > 1.0f ? 1.0f : g);
        AddSample({lastInput.x * (1.0f - g) + ux * g, lastInput.y * (1.0f - g) + uy * g});
        idleTime = threshold >= activityLevel ? idleTime + period : 0.0f;
        if (!(period > 0.0f))
        {
            nextSample = 0.0f;
            break;
        }
        nextSample += period;
        t0 += period;
    }
    lastInput = {ux, uy};
}

void SQorActivityTracker::AddSample(SSample s)
{
    const u64 n = levels.Count();
    const u64 r = ring.Count();
    // With no levels or an empty ring the activity stays infinite, so a finite threshold resets
    // the idle time.
    activityLevel = std::numeric_limits<f32>::infinity();
    for (u64 i = 0; i < n && r != 0; ++i)
    {
        // Compares s with the samples delay + 1 to delay + n back: for n = 4 and r = 6 those are 3
        // to 6 back.
        const SSample& then = ring[(ringIndex + n - i) % r];
        const f32 d = std::sqrt((s.x - then.x) * (s.x - then.x) + (s.y - then.y) * (s.y - then.y));
        const f32 level = d * (1.0f - 1.0f / static_cast<f32>(n)) + levels[i] / static_cast<f32>(n);
        levels[i] = level < 0.0f ? 0.0f : (level > 1.0f ? 1.0f : level);
        activityLevel = std::fmin(activityLevel, levels[i]);
    }
    if (r == 0)
        return;
    // Advances only after the loop, because the slot overwritten here is the oldest sample, which
    // the last lag still reads.
    ringIndex = static_cast<u32>((ringIndex + 1) % r);
    ring[ringIndex] = s;
}

SQorPlayerRecord::SQorPlayerRecord(u32 slot, u32 alliance, const SQorPlayerConnection& given) : connection(given)
{
    flags = (slot & kSlotMask) | (static_cast<u64>(alliance & 0x7) << kAllianceShift);
}
} // namespace NZyrEngine
