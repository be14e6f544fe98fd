/*
 * Measures twice the area of a triangle covered by a sphere, by reducing the problem to a circle
 * in the triangle's plane. TriangleOverlapArea settles the degenerate, out-of-reach and fully
 * covered cases first, then splits the triangle into pieces around an apex inside the circle.
 * DiscTriangleArea measures one piece as a polygon plus the circular segments beyond its chords.
 * Areas stay doubled throughout, so pieces add up without factors of one half.
 */
#include "numerics/geometry.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Twice the area of the circular segment between the circle points u and v (centre c, squared radius rr).
f32 CircularSegment(const CVector3& c, f32 rr, const CVector3& u, const CVector3& v)
{
    const CVector3 a = u - c;
    const CVector3 b = v - c;
    const f32 cross = Length(Cross(a, b));
    // Doubled sector area less doubled triangle area: for rr = 1 and a right angle, 1.5708 − 1 =
    // 0.5708. Coinciding points give zero.
    return rr * std::atan2(cross, Dot(a, b)) - cross;
}

// Twice the area of a planar polygon: the length of its cross-product sum (taken about its first vertex).
f32 PolygonArea(const CVector3* points, int n)
{
    CVector3 sum = {0.0f, 0.0f, 0.0f};
    for (int i = 1; i + 1 < n; ++i)
        sum.Add(Cross(points[i] - points[0], points[i + 1] - points[0]));
    return Length(sum);
}
} // namespace

f32 DiscTriangleArea(const CVector3& centre, f32 radius, const CVector3& p0, const CVector3& p1, const CVector3& p2,
                     f32 radiusSquared)
{
    if (Length(Cross(p1 - p0, p2 - p0)) < kEps23)
        return 0.0f;
    const CSphere circle = {centre, radius};
    CVector3 from = p0;
    CVector3 p1c = p1;
    ClipSegmentToSphere(circle, &from, &p1c);
    // Clipping can move the shared start, so it is restored before the second side is clipped.
    from = p0;
    CVector3 p2c = p2;
    ClipSegmentToSphere(circle, &from, &p2c);
    CVector3 q1 = p1;
    CVector3 q2 = p2;
    if (ClipSegmentToSphere(circle, &q1, &q2))
    {
        // The far side cuts the circle, leaving an arc at either end of q1q2. If p1 is inside, p1c
        // and q1 coincide and that arc adds nothing.
        const CVector3 polygon[5] = {p0, p1c, q1, q2, p2c};
        return PolygonArea(polygon, 5) + CircularSegment(centre, radiusSquared, p1c, q1) +
               CircularSegment(centre, radiusSquared, q2, p2c);
    }
    const CVector3 triangle[3] = {p0, p1c, p2c};
    return PolygonArea(triangle, 3) + CircularSegment(centre, radiusSquared, p1c, p2c);
}

f32 CSphere::TriangleOverlapArea(const CSphere& s, const CVector3& a, const CVector3& b, const CVector3& c,
                                 CVector3* point, CVector3* normal)
{
    const CVector3 cross = Cross(b - a, c - a);
    const f32 twiceArea = Length(cross);
    if (twiceArea < kEps23)
    {
        if (point != nullptr)
            *point = (a + b + c) * (1.0f / 3.0f);
        if (normal != nullptr)
            *normal = {0.0f, 0.0f, 0.0f};
        return 0.0f;
    }
    const CVector3 n = cross * (1.0f / twiceArea);
    i32 region = 0;
    CVector3 nearest;
    ClosestPointOnTriangle(&nearest, s.centre, a, b, c, &region);
    if (point != nullptr)
        *point = nearest;
    if (normal != nullptr)
        *normal = n;
    const f32 rr = s.radius * s.radius;
    if (LengthSquared(nearest - s.centre) + kEps23 > rr)
        return 0.0f;
    const bool inA = LengthSquared(a - s.centre) <= rr;
    const bool inB = LengthSquared(b - s.centre) <= rr;
    const bool inC = LengthSquared(c - s.centre) <= rr;
    if (inA && inB && inC)
        return twiceArea;
    const f32 dist = Dot(n, s.centre - a);
    const CVector3 centre = s.centre - n * dist;
    // With radius 5 and the plane 3 away this is 25 − 9 = 16, so rho is 4. The clamp keeps
    // rounding from producing the root of a negative number.
    const f32 rho2 = std::fmax(0.0f, rr - dist * dist);
    const f32 rho = std::sqrt(rho2);
    auto apexArea = [&](const CVector3& p0, const CVector3& p1, const CVector3& p2)
    { return DiscTriangleArea(centre, rho, p0, p1, p2, rho2); };
    if (inA)
        return apexArea(a, b, c);
    if (inB)
        return apexArea(b, c, a);
    if (inC)
        return apexArea(c, a, b);
    switch (region)
    {
    case 4:
        // The nearest point lies on edge ab, so the piece spanned by that edge has no area and is
        // left out; cases 5 and 6 do the same for their edges.
        return apexArea(nearest, b, c) + apexArea(nearest, c, a);
    case 5:
        return apexArea(nearest, a, b) + apexArea(nearest, b, c);
    case 6:
        return apexArea(nearest, c, a) + apexArea(nearest, a, b);
    case 0:
        return apexArea(nearest, a, b) + apexArea(nearest, b, c) + apexArea(nearest, c, a);
    default:
        return 0.0f;
    }
}
} // namespace NZyrEngine
