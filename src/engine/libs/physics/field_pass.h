#pragma once

#include "base/types.h"
#include "numerics/transform.h"
#include "numerics/vector.h"
#include "physics/dop18.h"
#include "physics/ph_item.h"
#include "physics/secondary_constraints.h"

namespace NZyrEngine
{
// One force field's record in a solve's force-field pass. The field sweeps
// from its placement and sphere centres at the previous step (start) to those
// of the current pass (end); between passes the end moves on along that line
// (Step), and the hull that the bodies in reach collide with is rebuilt from
// the end spheres with the motion that carries a point of the end placement
// back to the start placement.
struct SPhFieldPass
{
    // The body the field hangs on (null handle when none) and the field's slot in the zone's pool.
    SPhItemHandle owner = kPhNullHandle;
    u32 field = kPhNoIndex;
    // Placement at the previous step and for this pass (rotation, position, uniform scale).
    CTransform start;
    CTransform end;
    // Sphere centres at the previous step, and the spheres of this pass (centre, radius).
    CVector3 startCentreA = {0, 0, 0};
    CVector3 startCentreB = {0, 0, 0};
    CVector4 sphereA = {0, 0, 0, 0};
    CVector4 sphereB = {0, 0, 0, 0};
    // The volume the field sweeps over the step, widened by 0.02.
    SPhDop18 swept;

    // Moves the end a fraction m of the way from the start (placement position and sphere centres linearly, the
    // rotation by spherical interpolation; radii and scale stay).
    void Interpolate(f32 m);
    // The field step between passes: the end becomes start x (1 - f) + end x f (the rotation by spherical
    // interpolation), then the hull is rebuilt. f = 0 puts the end on the start, 1 leaves it.
    void Step(f32 f, SPhHull* hull);
    // The hull of this pass: the tapered capsule of the two spheres and the motion start ∘ end⁻¹ (row vectors).
    void BuildHull(SPhHull* hull) const;
};
} // namespace NZyrEngine
