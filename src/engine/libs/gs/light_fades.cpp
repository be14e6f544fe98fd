/*
 * Turns camera distances into fade factors between configurable floors and 1, and tests whether a
 * sphere reaches into a cone. The point and segment forms each reduce their shape to one distance
 * and hand it to EvaluateDistanceFade, which takes the lower of a rising and a falling ramp. No
 * function keeps state, so calls are independent of each other.
 */
#include "gs/light_fades.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kHardRampLimit = 4.76837158e-7f; // 2^-21
constexpr f32 kHardSlope = 100000.0f;

f32 Clamp01(f32 v)
{
    // NaN falls to 0.
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}
} // namespace

f32 EvaluateDistanceFade(f32 distance, const SGDistanceFade& fade)
{
    const f32 inSpan = fade.fadeInEnd - fade.fadeInStart;
    // With fade-in from 10 to 20 and floor 0.2, distance 15 gives a = 0.5 and rise = 0.6.
    const f32 inSlope = std::fabs(inSpan) <= kHardRampLimit ? kHardSlope : 1.0f / inSpan;
    const f32 a = Clamp01((distance - fade.fadeInStart) * inSlope);
    const f32 rise = (1.0f - a) * fade.fadeInFloor + a;
    const f32 outSpan = fade.fadeOutStart - fade.fadeOutEnd;
    // The span runs from end to start, so the slope is negative and b falls from 1 to 0: for 100
    // to 120, distance 105 gives 0.75.
    const f32 outSlope = std::fabs(outSpan) <= kHardRampLimit ? -kHardSlope : 1.0f / outSpan;
    const f32 b = Clamp01((distance - fade.fadeOutEnd) * outSlope);
    const f32 fall = (1.0f - b) * fade.fadeOutFloor + b;
    const f32 result = std::min(rise, fall);
    return std::isnan(result) ? 0.0f : result;
}

f32 PointDistanceFade(const CVector3& point, const CVector3& camera, const SGDistanceFade& fade)
{
    const CVector3 d = camera - point;
    return EvaluateDistanceFade(std::sqrt(Dot(d, d)), fade);
}

f32 SegmentDistanceFade(const CVector3& camera, const CVector3& start, const CVector3& end,
                        const SGDistanceFade& fade)
{
    const CVector3 axis = end - start;
    const f32 length = std::sqrt(Dot(axis, axis));
    CVector3 nearest = start;
    if (length > 0.0f)
    {
        const CVector3 u{axis.x / length, axis.y / length, axis.z / length};
        const f32 t = std::clamp(Dot(camera - start, u), 0.0f, length);
        nearest = {start.x + u.x * t, start.y + u.y * t, start.z + u.z * t};
    }
    return PointDistanceFade(nearest, camera, fade);
}

bool SphereIntersectsCone(const CVector3& apex, const CVector3& axisEnd, f32 cosAngle, f32 sinAngle,
                          const CVector3& centre, f32 radius)
{
    const CVector3 axis = axisEnd - apex;
    const f32 length = std::sqrt(Dot(axis, axis));
    const CVector3 v = centre - apex;
    if (length <= 0.0f)
        return Dot(v, v) < radius * radius;
    const CVector3 u{axis.x / length, axis.y / length, axis.z / length};
    const f32 along = Dot(v, u);
    if (along > radius + length)
        return false;
    // Rounding can push the difference just below zero, and the square root would then be NaN.
    const f32 across = std::sqrt(std::max(Dot(v, v) - along * along, 0.0f));
    // The right side is the centre's signed distance from the cone's side, negative inside: across
    // 3, along 4, cosine 0.8 and sine 0.6 give 0, on the surface.
    return radius > across * cosAngle - along * sinAngle;
}
} // namespace NZyrEngine
