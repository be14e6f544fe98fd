/*
 * Drives a timed growth of a shape in eight octants and applies it to points. Start reads the
 * settings, draws the random pops and evaluates time zero; Advance, Finish and SetRestScale then
 * change the time or the rest scale and call Evaluate again. Evaluate turns the elapsed time into
 * corner scales, their mean and the normalised factors, and the apply methods read only those
 * factors, so they reflect the last evaluation.
 */
#include "game/qorvale/deformation/qor_growth_anim.h"

#include "game/qorvale/blend_curve.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/environment/qor_spring.h"
#include "numerics/random.h"

namespace NZyrEngine
{
namespace
{
// Octant signs of corner k: bit 2 negative x, bit 1 negative y, bit 0 negative z.
f32 Sign(int k, int bit)
{
    // Corner 5 (binary 101), for example, is the octant with negative x, positive y and negative
    // z.
    return (k & (1 << bit)) != 0 ? -1.0f : 1.0f;
}
} // namespace

void SQorGrowthAnim::Start(const CJson& configuration, const char* path, i32 startSeed)
{
    seed = startSeed;
    elapsed = 0.0f;
    const auto read = [&](const char* key) { return QorDeformSetting(configuration, path, key); };
    rampIn = read("ramp_in|duration");
    rampInP = read("ramp_in|curve|p");
    rampInS = read("ramp_in|curve|s");
    rampOut = read("ramp_out|duration");
    rampOutP = read("ramp_out|curve|p");
    rampOutS = read("ramp_out|curve|s");
    popP = read("shape|pop|curve|p");
    popS = read("shape|pop|curve|s");
    hold = read("duration");
    baseScale = read("shape|basescale");
    scaleOnPop = read("shape|scale_on_pop");
    const f32 minScale = read("shape|pop|minscale");
    const f32 maxScale = read("shape|pop|maxscale");
    const f32 minDuration = read("shape|pop|minduration");
    const f32 maxDuration = read("shape|pop|maxduration");

    CRandom random(static_cast<u32>(startSeed));
    // The last candidate is span itself, so with durations no longer than maxDuration each pop
    // ends within the ramp-in. A ramp-in of 1 and a longest pop of 0.1 give candidates 0, 0.1 and
    // so on up to 0.9.
    const f32 span = rampIn - maxDuration;
    f32 candidates[10];
    for (int j = 0; j < 10; ++j)
        candidates[j] = span * static_cast<f32>(j) * 0.11111111f;
    u32 remaining = 10;
    for (int k = 0; k < kCorners; ++k)
    {
        u32 i = static_cast<u32>(random.NextFloat() * static_cast<f32>(remaining));
        // Guards the index in case the product rounds up to remaining. The last open candidate
        // then fills the picked slot, so no start time is drawn twice. Reordering these draws
        // would change the growth for a given seed.
        i = i < remaining ? i : remaining - 1;
        popStart[k] = candidates[i];
        candidates[i] = candidates[--remaining];
        popScale[k] = minScale + random.NextFloat() * (maxScale - minScale);
        popEnd[k] = popStart[k] + minDuration + random.NextFloat() * (maxDuration - minDuration);
        cornerFactor[k] = 1.0f;
    }
    meanScale = 1.0f;
    Evaluate();
}

void SQorGrowthAnim::Advance(f32 dt)
{
    if (IsFinished())
        return;
    elapsed += dt;
    Evaluate();
}

void SQorGrowthAnim::Finish()
{
    elapsed = GetTotalDuration();
    Evaluate();
}

void SQorGrowthAnim::SetRestScale(f32 x)
{
    if (x == restScale)
        return;
    restScale = x;
    Evaluate();
}

void SQorGrowthAnim::Evaluate()
{
    const f32 t = elapsed;
    const f32 T = restScale;
    const f32 B = baseScale;
    const f32 ends = rampIn + hold;
    if (t < rampIn)
    {
        f32 f[kCorners];
        f32 weighted = 0.0f;
        f32 total = 0.0f;
        for (int k = 0; k < kCorners; ++k)
        {
            f[k] = Blend2Ex(QorClamp((t - popStart[k]) / (popEnd[k] - popStart[k]), 0.0f, 1.0f), 0.0f, popS);
            weighted += popScale[k] * f[k];
            total += popScale[k];
        }
        // The pops' mean progress, weighted by their scales. scaleOnPop chooses how far the base
        // scale follows it rather than the smooth ramp.
        const f32 P = total > 0.0f ? weighted / total : weighted;
        const f32 h =
            ((1.0f - scaleOnPop) * Blend2Ex(QorClamp(t / rampIn, 0.0f, 1.0f), 0.0f, rampInS) + scaleOnPop * P) * B;
        for (int k = 0; k < kCorners; ++k)
        {
            // The corner blends from the rest scale T to its grown size by its own progress w.
            // With T = 1, B = 2, popScale 1, f = 0.5 and h = 1, v is 1.5, w is 0.5 and the result
            // 1.25; at full progress it is 3, the value the hold branch uses.
            const f32 v = popScale[k] * f[k] + h;
            const f32 full = popScale[k] + B;
            // A corner with nothing to grow toward stays at the rest scale.
            const f32 w = full != 0.0f ? v / full : 0.0f;
            cornerScale[k] = (1.0f - w) * T + w * v;
        }
    }
    else if (t < GetTotalDuration())
    {
        // g stays 0 during the hold, then carries the corners back to T.
        const f32 g = t > ends ? Blend2Ex(QorClamp((t - ends) / (GetTotalDuration() - ends), 0.0f, 1.0f), 0.0f,
                                          rampOutS)
                               : 0.0f;
        for (int k = 0; k < kCorners; ++k)
            cornerScale[k] = g * T + (1.0f - g) * (popScale[k] + B);
    }
    // Past the end neither branch runs and the corner scales keep their last values; GetScale and
    // the apply methods check IsFinished first and ignore them.
    f32 sum = 0.0f;
    for (const f32 c : cornerScale)
        sum += c;
    meanScale = sum * 0.125f;
    // A zero mean (nothing started, or scales that cancel) leaves the shape alone.
    for (int k = 0; k < kCorners; ++k)
        cornerFactor[k] = meanScale != 0.0f ? cornerScale[k] / meanScale : 1.0f;
}

void SQorGrowthAnim::ApplyToRestShape(CVector3* points, u64 count) const
{
    ApplyAroundCentre({0.0f, 0.0f, 0.0f}, points, count);
}

void SQorGrowthAnim::ApplyAroundCentre(const CVector3& centre, CVector3* points, u64 count) const
{
    if (IsFinished())
        return;
    for (u64 i = 0; i < count; ++i)
    {
        const CVector3 p = points[i] - centre;
        f32 weights = 0.0f;
        f32 scale = 0.0f;
        for (int k = 0; k < kCorners; ++k)
        {
            // The weight is the point's projection on the corner's diagonal, and corners behind it
            // are left out. A point on the positive x axis leans equally into corners 0 to 3 and
            // is scaled by the mean of their factors.
            const f32 w = Sign(k, 2) * p.x + Sign(k, 1) * p.y + Sign(k, 0) * p.z;
            if (w > 0.0f)
            {
                weights += w;
                scale += w * cornerFactor[k];
            }
        }
        // Dividing by the weights makes this an average, so equal factors of 1 move nothing. A
        // point practically at the centre has no direction and stays.
        if (weights >= kQorTiny)
            points[i] = p * (scale / weights) + centre;
    }
}
} // namespace NZyrEngine
