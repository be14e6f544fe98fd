// Area-uniform random points on the upward-facing triangles of a set of bodies. A triangle counts when its unit
// normal n (the normalised (B - A) x (C - A) over the body's current particle positions) has n . up >= cosLimit;
// it weighs |(B - A) x (C - A)| (twice its area), a body the sum of its counting triangles. A pick draws
// r = total * x, walks the bodies, then the chosen body's triangles, subtracting weights until r falls inside one,
// and takes a uniform barycentric point of it lifted kSurfaceLift along its normal.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CRandom;
struct CPhBody;

// Height (m) above its triangle at which a picked point lies.
inline constexpr f32 kSurfaceLift = 0.0003f;

// Twice the area of body's triangles that face within cosLimit of up (unit vector).
f32 UpwardSurfaceWeight(const CPhBody* body, const CVector3& up, f32 cosLimit);

// A point on the counting triangles of bodies[0..count), with weights[i] = UpwardSurfaceWeight of bodies[i]; false
// (out untouched) when their total is below 2^-23. Draws three uniform numbers from random (r, then u and v).
bool PickWeightedSurfacePoint(const CPhBody* const* bodies, const f32* weights, u64 count, const CVector3& up,
                              f32 cosLimit, CRandom& random, CVector3* out);
} // namespace NZyrEngine
