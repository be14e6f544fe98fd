// The rampage growth: over the ramp-in the character grows from its rest scale in eight lumps, one per octant
// (corner), that pop out at random moments; it holds the grown size, then shrinks back over the ramp-out. Each
// corner's scale mixes a smooth ramp of the base scale with its own pop; the mean of the eight is the character's
// overall size and the corner factors (normalised to a mean of 1) reshape the rest shapes, each point scaled by
// the factors of the octants it leans into, weighted by how far it leans.
//
// The pops are drawn from a private MT19937 generator seeded per start, so one seed grows the character the same
// way on every machine: the eight pop starts are distinct picks among ten candidates j x span / 9 (span = ramp-in
// less the longest pop), then per corner its scale and duration, in that order.
//
// Settings under "growth_animations|<name>": "|ramp_in|duration", "|ramp_in|curve|p|s", "|ramp_out|duration",
// "|ramp_out|curve|p|s", "|shape|pop|curve|p|s", "|duration" (hold), "|shape|basescale", "|shape|scale_on_pop",
// "|shape|pop|minscale", "|shape|pop|maxscale", "|shape|pop|minduration", "|shape|pop|maxduration".
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CJson;

struct SQorGrowthAnim
{
    static constexpr int kCorners = 8;

    // Starts from t = 0 with fresh draws for seed.
    void Start(const CJson& configuration, const char* path, i32 seed);
    // While running: elapsed += dt (seconds), then Evaluate.
    void Advance(f32 dt);
    // Jumps to the end.
    void Finish();
    // Stores x and re-evaluates when it differs from the rest scale.
    void SetRestScale(f32 x);
    // The corner scales, their mean and the normalised corner factors for the elapsed time.
    void Evaluate();
    // Scales each point (relative to its body's reference point) by the leaning-weighted corner factors; nothing
    // once finished.
    void ApplyToRestShape(CVector3* points, u64 count) const;
    // The same about centre.
    void ApplyAroundCentre(const CVector3& centre, CVector3* points, u64 count) const;
    f32 GetTotalDuration() const { return rampIn + hold + rampOut; }
    bool IsFinished() const { return !(elapsed < GetTotalDuration()); }
    bool IsRampingIn() const { return elapsed < rampIn; }
    bool IsRampingOut() const { return rampIn + hold <= elapsed && elapsed < GetTotalDuration(); }
    // The mean scale while running, else 1.
    f32 GetScale() const { return IsFinished() ? 1.0f : meanScale; }

    i32 seed = 0;
    f32 rampIn = 0.0f;
    f32 rampInP = 0.0f;
    f32 rampInS = 0.0f;
    f32 rampOut = 0.0f;
    f32 rampOutP = 0.0f;
    f32 rampOutS = 0.0f;
    f32 popP = 0.0f;
    f32 popS = 0.0f;
    f32 hold = 0.0f;
    f32 baseScale = 0.0f;
    f32 scaleOnPop = 0.0f;
    f32 popScale[kCorners] = {};
    f32 popStart[kCorners] = {};
    f32 popEnd[kCorners] = {};
    f32 elapsed = 0.0f;
    f32 cornerFactor[kCorners] = {};
    f32 cornerScale[kCorners] = {};
    f32 meanScale = 0.0f;
    f32 restScale = 1.0f;
    // Set while the bodies' rest copies carry the growth, so that the entity restores them once it has ended.
    bool restDeformed = false;
};
} // namespace NZyrEngine
