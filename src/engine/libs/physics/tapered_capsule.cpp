/*
 * Pushes points out of a solid made of two spheres and the side surface between them. Update
 * caches everything PushOut reads, so it must run again after either input sphere changes. PushOut
 * sends points near an end to the single-sphere push and projects the rest onto the side.
 */
#include "physics/tapered_capsule.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kEpsilon = 1.1920929e-7f;
constexpr f32 kRadiusGrowth = 0.02f;
} // namespace

int PhPushOutOfSphere(CVector3* p, const SPhSphere& sphere)
{
    const CVector3 d = *p - sphere.centre;
    const f32 len = Length(d);
    if (len > sphere.radius || len < kEpsilon)
        return 0;
    *p = sphere.centre + d * (sphere.radius / len);
    return 1;
}

void SPhTaperedCapsule::Update()
{
    mode = kModeTapered;
    if (sphereA.radius < sphereB.radius)
    {
        small = sphereA;
        large = sphereB;
    }
    else
    {
        small = sphereB;
        large = sphereA;
    }
    // Growth is added to fresh copies, so repeated updates do not accumulate it.
    small.radius += kRadiusGrowth;
    large.radius += kRadiusGrowth;
    const f32 rs = small.radius;
    const f32 rl = large.radius;
    const CVector3 span = large.centre - small.centre;
    const f32 h = Length(span);
    // Past this test h exceeds rl - rs, which keeps h above zero and d above rs for the square
    // root below.
    if (rs + h <= rl + kEpsilon)
    {
        mode = kModeNested;
        return;
    }
    axis = span * (1.0f / h);
    startAlongAxis = Dot(small.centre, axis);
    endAlongAxis = Dot(large.centre, axis);
    if (rl - rs < 0.001f)
    {
        mode = kModeCylinder;
        // Makes both caps meet the straight side, which uses large.radius.
        small.radius = rl;
        return;
    }
    // Grown radii 1 and 2 with h = 2 give k = 1, an apex 4 behind the large centre, d = 2, a 30
    // degree half angle and slants of about 1.73 and 3.46.
    const f32 k = 1.0f / (rl - rs);
    apex = large.centre - span * (k * rl);
    const f32 d = rs * h * k;
    tanHalfAngle = rs / std::sqrt(d * d - rs * rs);
    cosHalfAngle = 1.0f / std::sqrt(tanHalfAngle * tanHalfAngle + 1.0f);
    sinHalfAngle = cosHalfAngle * tanHalfAngle;
    slantStart = rs / tanHalfAngle;
    slantEnd = rl / tanHalfAngle;
}

int SPhTaperedCapsule::PushOut(CVector3* p) const
{
    if (mode == kModeNested)
        return PhPushOutOfSphere(p, large);
    const f32 s = Dot(*p, axis);
    if (s <= startAlongAxis - small.radius || s >= endAlongAxis + large.radius)
        return 0;
    if (mode == kModeTapered)
    {
        const CVector3 v = *p - apex;
        const f32 u = Length(v);
        if (u < kEpsilon)
            return 0;
        const f32 along = Dot(v, axis);
        // Both spheres touch the cone from within, so a point outside it is outside the whole
        // volume.
        if (along / u < cosHalfAngle)
            return 0;
        const CVector3 w = v - axis * along;
        const f32 wl = Length(w);
        if (wl < kEpsilon)
            return 0;
        // Unit direction from the apex along the side nearest the point; a is the point's
        // projection onto it.
        const CVector3 g = w * (sinHalfAngle / wl) + axis * cosHalfAngle;
        const f32 a = Dot(g, v);
        if (a < slantStart)
            return PhPushOutOfSphere(p, small);
        if (a > slantEnd)
            return PhPushOutOfSphere(p, large);
        *p = apex + g * a;
        return 1;
    }
    if (s < startAlongAxis)
        return PhPushOutOfSphere(p, small);
    if (s > endAlongAxis)
        return PhPushOutOfSphere(p, large);
    const CVector3 c = small.centre;
    const f32 t = Dot(*p - c, axis);
    const CVector3 w = (*p - c) - axis * t;
    const f32 wl = Length(w);
    if (wl > large.radius || wl < kEpsilon)
        return 0;
    *p = c + axis * t + w * (large.radius / wl);
    return 1;
}
} // namespace NZyrEngine
