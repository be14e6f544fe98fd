#include "numerics/frustum.h"

#include <immintrin.h>

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Clip-space corners (w = 1): near top-left, top-right, bottom-right, bottom-left, then the far four.
constexpr f32 kClipCorners[8][3] = {{-1, 1, 0}, {1, 1, 0}, {1, -1, 0}, {-1, -1, 0},
                                    {-1, 1, 1}, {1, 1, 1}, {1, -1, 1}, {-1, -1, 1}};

// Where a plane's signs are kept: left, right, bottom, top, then near and far.
constexpr u32 SignSlot(u32 plane)
{
    return plane >= CFrustum::kLeft ? plane - CFrustum::kLeft : plane + 4;
}

// 1/sqrt(x) from the hardware estimate and one Newton-Raphson step; the estimate when the step is not a number.
f32 ReciprocalSqrt(f32 x)
{
    const f32 e = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
    const f32 y = e + 0.5f * e * (1.0f - x * e * e);
    return std::isnan(y) ? e : y;
}

f32 Sign(f32 v)
{
    return v > 0.0f ? 1.0f : -1.0f;
}

f32 Dot3(const CVector4& a, const CVector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
} // namespace

void CFrustum::SetFromMatrix(const CMatrix44& viewProjection, bool withCorners)
{
    const f32* m = viewProjection.m;
    // Column j of the matrix, as (m[j], m[4 + j], m[8 + j], m[12 + j]).
    auto column = [m](u32 j) { return CVector4{m[j], m[4 + j], m[8 + j], m[12 + j]}; };
    auto combine = [](const CVector4& a, const CVector4& b, f32 s) {
        return CVector4{a.x + s * b.x, a.y + s * b.y, a.z + s * b.z, a.w + s * b.w};
    };
    const CVector4 c0 = column(0);
    const CVector4 c1 = column(1);
    const CVector4 c2 = column(2);
    const CVector4 c3 = column(3);
    CVector4 raw[6];
    raw[kNear] = c2;
    raw[kFar] = combine(c3, c2, -1.0f);
    raw[kLeft] = combine(c3, c0, 1.0f);
    raw[kRight] = combine(c3, c0, -1.0f);
    raw[kBottom] = combine(c3, c1, 1.0f);
    raw[kTop] = combine(c3, c1, -1.0f);
    for (u32 p = 0; p < 6; ++p)
    {
        // The plane's fourth component is the constant c of n·x + c = 0; we keep w = −c.
        const CVector4& r = raw[p];
        const f32 scale = ReciprocalSqrt(r.x * r.x + r.y * r.y + r.z * r.z);
        planes[p] = {r.x * scale, r.y * scale, r.z * scale, -r.w * scale};
        const CVector4& n = planes[p];
        signs[SignSlot(p)] = {Sign(n.x), Sign(n.y), Sign(n.z), Sign(n.w)};
    }
    nearFarConstants = {planes[kNear].w, planes[kFar].w, planes[kNear].w, planes[kFar].w};
    sideConstants = {planes[kLeft].w, planes[kRight].w, planes[kBottom].w, planes[kTop].w};

    // Opposite side pairs mean an orthographic projection. The estimate-based normals above are only good to about
    // 2^-22, more than the 2^-23 tolerance, so the pairs are compared on the raw normals in double precision.
    auto opposite = [&raw](u32 a, u32 b)
    {
        const f64 ax = raw[a].x, ay = raw[a].y, az = raw[a].z;
        const f64 bx = raw[b].x, by = raw[b].y, bz = raw[b].z;
        const f64 dot =
            (ax * bx + ay * by + az * bz) / std::sqrt((ax * ax + ay * ay + az * az) * (bx * bx + by * by + bz * bz));
        return std::fabs(dot + 1.0) < 1.19209290e-7;
    };
    orthographic = opposite(kLeft, kRight) && opposite(kBottom, kTop) ? 1 : 0;

    if (withCorners)
    {
        CMatrix44 inverse;
        CMatrix44::Inverse(viewProjection, &inverse);
        for (u32 i = 0; i < 8; ++i)
        {
            CVector4 point;
            CMatrix44::TransformVector4(&point, {kClipCorners[i][0], kClipCorners[i][1], kClipCorners[i][2], 1.0f},
                                        inverse);
            corners[i] = {point.x / point.w, point.y / point.w, point.z / point.w, 0.0f};
        }
    }
    cornersRequested = withCorners ? 1 : 0;
    valid = 1;
}

void CFrustum::Classify(const CAabb& box, u32 firstPlane, i32* intersects, i32* inside) const
{
    const CVector3 c = {(box.min.x + box.max.x) * 0.5f, (box.min.y + box.max.y) * 0.5f, (box.min.z + box.max.z) * 0.5f};
    const CVector3 h = {c.x - box.min.x, c.y - box.min.y, c.z - box.min.z};
    bool touches = true;
    bool within = true;
    for (u32 p = firstPlane; p < 6; ++p)
    {
        const CVector4& n = planes[p];
        const CVector4& s = signs[SignSlot(p)];
        // n·(c ± s·h) − w = centre distance ± the box's reach along n.
        const f32 centre = Dot3(n, c) - n.w;
        const f32 reach = n.x * s.x * h.x + n.y * s.y * h.y + n.z * s.z * h.z;
        touches &= centre + reach > 0.0f;
        within &= centre - reach >= 0.0f;
    }
    *intersects = touches ? 1 : 0;
    if (inside != nullptr)
        *inside = touches && within ? 1 : 0;
}

i32 CFrustum::TestBox(const CAabb& box) const
{
    i32 intersects = 0;
    Classify(box, kNear, &intersects, nullptr);
    return intersects;
}

void CFrustum::ClassifyBox(const CAabb& box, i32* intersects, i32* inside) const
{
    Classify(box, kNear, intersects, inside);
}

i32 CFrustum::TestBoxNoNear(const CAabb& box) const
{
    i32 intersects = 0;
    Classify(box, kFar, &intersects, nullptr);
    return intersects;
}

void CFrustum::ClassifyBoxNoNear(const CAabb& box, i32* intersects, i32* inside) const
{
    Classify(box, kFar, intersects, inside);
}

i32 CFrustum::TestSphere(const CSphere& sphere) const
{
    for (const CVector4& plane : planes)
        if (!(Distance(plane, sphere.centre) >= -sphere.radius))
            return 0;
    return 1;
}

i32 CFrustum::TestCapsule(const CVector3& a, const CVector3& b, f32 radius) const
{
    for (const CVector4& plane : planes)
    {
        const f32 da = Distance(plane, a);
        const f32 db = Distance(plane, b);
        if (!((da > db ? da : db) >= -radius))
            return 0;
    }
    return 1;
}

i32 CFrustum::TestCone(const CCone& cone) const
{
    const CVector3 base = {cone.apex.x + cone.length * cone.axis.x, cone.apex.y + cone.length * cone.axis.y,
                           cone.apex.z + cone.length * cone.axis.z};
    for (u32 p = 0; p < 6; ++p)
    {
        const CVector4& n = planes[p];
        if (Distance(n, cone.apex) >= 0.0f)
            continue;
        const f32 along = Dot3(n, cone.axis);
        CVector3 outermost = base;
        const bool depthPlane = p == kNear || p == kFar;
        if (!(depthPlane && std::fabs(Dot3(planes[kNear], cone.axis)) >= 0.9999995f))
        {
            // The base disc's point farthest along n: the disc centre plus radius along n's part across the axis.
            // A plane parallel to the disc has no such direction; every disc point then lies as far as the centre.
            const CVector3 across = {n.x - along * cone.axis.x, n.y - along * cone.axis.y, n.z - along * cone.axis.z};
            const f32 length = std::sqrt(across.x * across.x + across.y * across.y + across.z * across.z);
            if (length > 1e-6f)
            {
                const f32 s = cone.radius / length;
                outermost = {base.x + s * across.x, base.y + s * across.y, base.z + s * across.z};
            }
        }
        if (!(Distance(n, outermost) >= 0.0f))
            return 0;
    }
    return 1;
}

void CFrustum::ExportPlanes(CVector4 out[6]) const
{
    out[0] = planes[kNear];
    out[1] = planes[kFar];
    out[2] = planes[kLeft];
    out[3] = planes[kRight];
    out[4] = planes[kTop];
    out[5] = planes[kBottom];
}
} // namespace NZyrEngine
