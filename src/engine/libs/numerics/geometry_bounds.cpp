/*
 * Builds bounding boxes and bounding spheres from points, spheres and other boxes. The box
 * builders grow a min/max pair component by component, and the sphere builders for larger sets
 * take the centre of such a box and then measure the radius that reaches the farthest element.
 * Small sets get closed-form answers instead, and the iterative variant trades time for a tighter
 * sphere. Results go through the out pointer, which the builders also return so that calls can be
 * chained.
 */
#include "numerics/geometry.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
CVector3 Min3(const CVector3& a, const CVector3& b)
{
    return {a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z};
}

CVector3 Max3(const CVector3& a, const CVector3& b)
{
    return {a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z};
}

CVector3 BoxCentre(const CAabb& box)
{
    return (box.min + box.max) * 0.5f;
}

// Largest squared distance from c to the points.
f32 MaxDistanceSquared(const CVector3& c, const CVector3* points, u64 n)
{
    // Starting at zero makes an empty set give 0. Comparing squared distances leaves a single
    // square root to the caller.
    f32 best = 0.0f;
    for (u64 i = 0; i < n; ++i)
    {
        const f32 d = LengthSquared(points[i] - c);
        best = d > best ? d : best;
    }
    return best;
}

CSphere* SetSphere(CSphere* out, const CVector3& centre, f32 radius)
{
    // The radius arrives by value, so writing the centre first cannot disturb it even when it was
    // read from the sphere that out points to.
    out->centre = centre;
    out->radius = radius;
    return out;
}
} // namespace

CAabb* CAabb::FromPoints(CAabb* out, const CVector3* points, u64 n)
{
    *out = Empty();
    // From the empty box, the first finite point replaces both bounds, so it needs no special
    // case.
    for (u64 i = 0; i < n; ++i)
    {
        out->min = Min3(out->min, points[i]);
        out->max = Max3(out->max, points[i]);
    }
    return out;
}

CAabb* CAabb::FromSpheres(CAabb* out, const CSphere* spheres, u64 n)
{
    *out = Empty();
    for (u64 i = 0; i < n; ++i)
    {
        const CVector3 r = {spheres[i].radius, spheres[i].radius, spheres[i].radius};
        out->min = Min3(out->min, spheres[i].centre - r);
        out->max = Max3(out->max, spheres[i].centre + r);
    }
    return out;
}

void CAabb::ExtendByOrientedBox(const COrientedBox& obb, CAabb* box)
{
    // The caller's box must already hold valid bounds or be the empty box, because the corners are
    // only merged into what is there.
    CVector3 corners[8];
    COrientedBox::GetCorners(obb, corners);
    for (const CVector3& p : corners)
    {
        box->min = Min3(box->min, p);
        box->max = Max3(box->max, p);
    }
}

CAabb* CAabb::TransformCorners(CAabb* out, const CAabb& box, const CMatrix44& m)
{
    CVector3 a, b;
    CMatrix44::TransformPoint(&a, box.min, m);
    CMatrix44::TransformPoint(&b, box.max, m);
    // The transform can swap the order of the two corners on an axis, as a half turn about Z does
    // for X and Y, so min and max are sorted again.
    out->min = Min3(a, b);
    out->max = Max3(a, b);
    return out;
}

void COrientedBox::GetCorners(const COrientedBox& box, CVector3 out[8])
{
    CMatrix33 r;
    QuatToMatrix33(&r, box.orientation);
    const CVector3 x = CVector3{r.m[0], r.m[1], r.m[2]} * box.halfExtents.x;
    const CVector3 y = CVector3{r.m[3], r.m[4], r.m[5]} * box.halfExtents.y;
    const CVector3 z = CVector3{r.m[6], r.m[7], r.m[8]} * box.halfExtents.z;
    for (int i = 0; i < 8; ++i)
    {
        // A set bit selects the negative side: index 0 is the corner +X +Y +Z, index 5 is −X +Y −Z
        // and index 7 is −X −Y −Z.
        const f32 s0 = (i & 1) != 0 ? -1.0f : 1.0f;
        const f32 s1 = (i & 2) != 0 ? -1.0f : 1.0f;
        const f32 s2 = (i & 4) != 0 ? -1.0f : 1.0f;
        out[i] = box.centre + x * s0 + y * s1 + z * s2;
    }
}

COrientedBox* COrientedBox::FromAabb(COrientedBox* out, const CAabb& box, const CTransform& t)
{
    CMatrix44 m;
    Matrix44FromTransform(&m, t);
    CMatrix44::TransformPoint(&out->centre, BoxCentre(box), m);
    out->orientation = t.rotation;
    // Halving turns the full size into half extents: a side from 1 to 3 with scale 2 gives 2. The
    // translation affects only the centre.
    out->halfExtents = (box.max - box.min) * 0.5f * t.scale;
    return out;
}

CSphere* CSphere::FromOrientedBox(CSphere* out, const COrientedBox& box)
{
    // Every corner is |half extents| away from the centre whatever the orientation, so the
    // rotation is not needed: half extents 3, 4, 12 give radius 13.
    return SetSphere(out, box.centre, Length(box.halfExtents));
}

CSphere* CSphere::Merge(CSphere* out, const CSphere& a, const CSphere& b)
{
    const CVector3 between = b.centre - a.centre;
    const f32 d2 = LengthSquared(between);
    const f32 ab = a.radius - b.radius;
    // One sphere contains the other when the radius difference exceeds the centre distance. The
    // sign is tested separately because squaring loses which sphere is larger.
    if (ab > 0.0f && ab * ab > d2)
        return SetSphere(out, a.centre, a.radius);
    const f32 ba = b.radius - a.radius;
    if (ba > 0.0f && ba * ba > d2)
        return SetSphere(out, b.centre, b.radius);
    // Same centre (the radius tests above can miss it when the squared difference underflows): the larger sphere,
    // rather than a division by the zero distance.
    if (d2 == 0.0f)
        return b.radius > a.radius ? SetSphere(out, b.centre, b.radius) : SetSphere(out, a.centre, a.radius);
    const f32 d = std::sqrt(d2);
    // The result spans both far ends along the line of centres. Radii 1 and 2 at distance 5 give
    // radius 4, with the centre 3 from a, covering −1 to 7 on that line.
    const f32 radius = (a.radius + d + b.radius) * 0.5f;
    return SetSphere(out, a.centre + between * ((radius - a.radius) / d), radius);
}

CSphere* CSphere::FromSpheres(CSphere* out, const CSphere* spheres, u64 n)
{
    if (n == 0)
        return SetSphere(out, {0.0f, 0.0f, 0.0f}, 0.0f);
    if (n == 1)
        return SetSphere(out, spheres[0].centre, spheres[0].radius);
    if (n == 2)
        return Merge(out, spheres[0], spheres[1]);
    CAabb box;
    CAabb::FromSpheres(&box, spheres, n);
    const CVector3 centre = BoxCentre(box);
    f32 radius = 0.0f;
    for (u64 i = 0; i < n; ++i)
    {
        // Each sphere needs its centre distance plus its own radius; the largest such sum encloses
        // them all.
        const f32 r = Length(spheres[i].centre - centre) + spheres[i].radius;
        radius = r > radius ? r : radius;
    }
    return SetSphere(out, centre, radius);
}

CSphere* CSphere::FromPoints(CSphere* out, const CVector3* points, u64 n)
{
    if (n == 0)
        return SetSphere(out, {0.0f, 0.0f, 0.0f}, 0.0f);
    if (n == 1)
        return SetSphere(out, points[0], 0.0f);
    if (n == 2)
        return SetSphere(out, (points[0] + points[1]) * 0.5f, Length(points[1] - points[0]) * 0.5f);
    if (n == 3)
    {
        const CVector3& p0 = points[0];
        const CVector3& p1 = points[1];
        const CVector3& p2 = points[2];
        const CVector3 e1 = p1 - p0;
        const CVector3 e0 = p2 - p0;
        const f32 u = Dot(e0, e0);
        const f32 v = Dot(e1, e1);
        const f32 w = Dot(e0, e1);
        // Proportional to the squared area of the triangle. When it is nearly zero the divisions
        // below would be unstable, so the points fall through to the box-centred method.
        const f32 twiceArea = 2.0f * (u * v - w * w);
        if (std::fabs(twiceArea) > kEps23)
        {
            // The circumcentre is p0 + e1·s + e0·t. A weight outside the triangle means an obtuse
            // angle, and the sphere then spans the opposite longest edge. For (0,0,0), (2,0,0),
            // (0,2,0) both weights are 0.5, their sum reaches 1, and the centre is the midpoint
            // (1,1,0) of p1p2.
            const f32 s = u * (v - w) / twiceArea;
            const f32 t = v * (u - w) / twiceArea;
            CVector3 centre;
            if (s <= 0.0f)
                centre = (p0 + p2) * 0.5f;
            else if (t <= 0.0f)
                centre = (p0 + p1) * 0.5f;
            else if (s + t >= 1.0f)
                return SetSphere(out, (p1 + p2) * 0.5f, Length((p1 + p2) * 0.5f - p1));
            else
                centre = p0 + e1 * s + e0 * t;
            return SetSphere(out, centre, Length(centre - p0));
        }
    }
    CAabb box;
    CAabb::FromPoints(&box, points, n);
    const CVector3 centre = BoxCentre(box);
    return SetSphere(out, centre, std::sqrt(MaxDistanceSquared(centre, points, n)));
}

CSphere* CSphere::FromPointsIterative(CSphere* out, const CVector3* points, u64 n, f32 tolerance)
{
    if (n <= 2)
        return FromPoints(out, points, n);
    CVector3 c = points[0];
    // From here on e is the distance from c to the farthest point, so c and e describe an
    // enclosing sphere whenever the search stops.
    f32 e = std::sqrt(MaxDistanceSquared(c, points, n));
    f32 step = e * 0.5f;
    if (step <= tolerance)
        return SetSphere(out, c, e);
    static constexpr CVector3 kDirections[6] = {{-1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f},  {0.0f, -1.0f, 0.0f},
                                                {0.0f, 1.0f, 0.0f},  {0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 1.0f}};
    // The step must also stay positive and finite: a negative tolerance or non-finite points would otherwise keep
    // the search going for ever.
    while (step > tolerance && step > 0.0f && std::isfinite(step))
    {
        CVector3 best = c;
        bool improved = false;
        for (const CVector3& dir : kDirections)
        {
            // All six candidates are measured from the same c, which moves only after the loop, so
            // the best single step wins.
            const CVector3 candidate = c + dir * step;
            const f32 w = std::sqrt(MaxDistanceSquared(candidate, points, n));
            if (w < e)
            {
                e = w;
                best = candidate;
                improved = true;
            }
        }
        c = best;
        if (improved)
            continue;
        if (step < tolerance)
            break;
        // No direction helped at this scale. A successful move keeps the step, so the search
        // halves it only around a local best: an initial step of 4 with tolerance 1 tries 4 and 2,
        // then ends.
        step *= 0.5f;
    }
    return SetSphere(out, c, e);
}
} // namespace NZyrEngine
