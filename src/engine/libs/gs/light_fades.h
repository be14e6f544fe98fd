#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// A camera distance fade: the effect is at fadeInFloor up to fadeInStart, rises linearly to 1 at fadeInEnd, stays
// 1 up to fadeOutStart, falls linearly to fadeOutFloor at fadeOutEnd and stays there. The default never fades.
struct SGDistanceFade
{
    f32 fadeInStart = 0.0f;
    f32 fadeInEnd = 0.0f;
    f32 fadeInFloor = 1.0f;
    f32 fadeOutStart = 3.4028235e38f;
    f32 fadeOutEnd = 3.4028235e38f;
    f32 fadeOutFloor = 1.0f;
};

// The fade at a camera distance (world units). A ramp whose ends lie within 2^-21 of each other switches hard
// (slope ±100000); a NaN distance gives 0.
f32 EvaluateDistanceFade(f32 distance, const SGDistanceFade& fade);
// The fade at the distance from the camera to a point.
f32 PointDistanceFade(const CVector3& point, const CVector3& camera, const SGDistanceFade& fade);
// The fade at the distance from the camera to the segment [start, end] (a point when they coincide).
f32 SegmentDistanceFade(const CVector3& camera, const CVector3& start, const CVector3& end,
                        const SGDistanceFade& fade);
// Whether a sphere reaches into the cone from apex to axisEnd of that half-angle (cosine and sine given).
bool SphereIntersectsCone(const CVector3& apex, const CVector3& axisEnd, f32 cosAngle, f32 sinAngle,
                          const CVector3& centre, f32 radius);
} // namespace NZyrEngine
