/*
 * Answers overlap, containment, closest-point and clipping queries on spheres, boxes, triangles,
 * segments, lines and planes. No state is kept between calls: results go out through return values
 * and pointers. Tests against an oriented box either rotate the other shape into the box's frame
 * or compare projections of both boxes' corners. Closest-point queries solve for parameters along
 * the shapes, then clamp or reject them. Touching is not treated alike everywhere: the sphere
 * tests here use strict comparisons, while the test of two oriented boxes counts contact as
 * overlap.
 */
#include "numerics/geometry.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
f32 Clamp01(f32 v)
{
    // NaN fails both comparisons and is returned unchanged.
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// num/den clamped to [0, 1]; 0 when den is 0 (a zero-length segment keeps its origin).
f32 ClampedQuotient(f32 num, f32 den)
{
    // The test is den > 0, so a NaN denominator also gives 0.
    return den > 0.0f ? Clamp01(num / den) : 0.0f;
}

// Squared distance from p to the box [lo, hi], summed per axis.
f32 SquaredDistanceToBox(const CVector3& p, const CVector3& lo, const CVector3& hi)
{
    const f32 pc[3] = {p.x, p.y, p.z};
    const f32 lc[3] = {lo.x, lo.y, lo.z};
    const f32 hc[3] = {hi.x, hi.y, hi.z};
    // An axis on which p lies between lo and hi adds nothing. For the box [0, 1] on each axis, p =
    // (3, 0.5, -2) gives 4 + 0 + 4 = 8.
    f32 sum = 0.0f;
    for (int i = 0; i < 3; ++i)
    {
        if (pc[i] < lc[i])
            sum += (pc[i] - lc[i]) * (pc[i] - lc[i]);
        else if (pc[i] > hc[i])
            sum += (pc[i] - hc[i]) * (pc[i] - hc[i]);
    }
    return sum;
}

// Yields the interval the corners cover along axis. The axis need not be unit length, as long as
// both intervals being compared use the same one.
void ProjectCorners(const CVector3 corners[8], const CVector3& axis, f32* lo, f32* hi)
{
    f32 mn = Dot(corners[0], axis);
    f32 mx = mn;
    for (int i = 1; i < 8; ++i)
    {
        const f32 d = Dot(corners[i], axis);
        mn = d < mn ? d : mn;
        mx = d > mx ? d : mx;
    }
    *lo = mn;
    *hi = mx;
}

// Row i of the rotation matrix is taken as box axis i. Overlaps uses these axes both as face
// normals and as edge directions.
void RotationAxes(const CVector4& q, CVector3 axes[3])
{
    CMatrix33 r;
    QuatToMatrix33(&r, q);
    for (int i = 0; i < 3; ++i)
        axes[i] = {r.m[i * 3], r.m[i * 3 + 1], r.m[i * 3 + 2]};
}
} // namespace

// Comparing squares avoids a square root. The comparison is strict, so a sphere that only touches
// the box does not overlap, nor does one of radius 0 inside it. CAabb::Empty() gives an infinite
// distance and never overlaps.
bool CSphere::OverlapsAabb(const CSphere& s, const CAabb& box)
{
    return SquaredDistanceToBox(s.centre, box.min, box.max) < s.radius * s.radius;
}

// With min at +∞ and max at −∞, the first point merged by componentwise min and max becomes both
// bounds, so growing a box needs no special first case.
CAabb CAabb::Empty()
{
    constexpr f32 inf = std::numeric_limits<f32>::infinity();
    return {{inf, inf, inf}, {-inf, -inf, -inf}};
}

bool CAabb::OverlapsSweptSphere(const CAabb& box, const CSphere& s, const CVector3& motion)
{
    return SweptSphereOverlapsAabb(s, motion, box);
}

// Undoes the box's translation, then its rotation, so the test becomes a per-axis range check.
// Points on a face are outside, and a box with a zero half extent contains nothing.
bool COrientedBox::ContainsPoint(const COrientedBox& box, const CVector3& p)
{
    CVector4 inverse;
    QuatInverse(box.orientation, &inverse);
    CVector3 local;
    QuatRotateVector(&local, p - box.centre, inverse);
    const CVector3& h = box.halfExtents;
    return local.x > -h.x && local.x < h.x && local.y > -h.y && local.y < h.y && local.z > -h.z && local.z < h.z;
}

// The conjugate undoes the rotation only when the orientation is a unit quaternion. In the box's
// frame the box is [−h, h], so the axis-aligned distance applies.
bool COrientedBox::OverlapsSphere(const COrientedBox& box, const CSphere& s)
{
    CVector3 local;
    QuatRotateVector(&local, s.centre - box.centre, QuatConjugate(box.orientation));
    return SquaredDistanceToBox(local, -box.halfExtents, box.halfExtents) < s.radius * s.radius;
}

bool COrientedBox::OverlapsAabb(const COrientedBox& obb, const CAabb& box)
{
    COrientedBox other;
    FromAabb(&other, box, CTransform());
    return Overlaps(obb, other);
}

// Separating-axis test: two convex boxes are disjoint exactly when their projections are disjoint
// on one of 15 axes, namely three face normals from each box and nine cross products of their
// edges.
bool COrientedBox::Overlaps(const COrientedBox& a, const COrientedBox& b)
{
    CVector3 ca[8], cb[8], ax[3], bx[3];
    GetCorners(a, ca);
    GetCorners(b, cb);
    RotationAxes(a.orientation, ax);
    RotationAxes(b.orientation, bx);
    CVector3 axes[15];
    for (int i = 0; i < 3; ++i)
    {
        axes[i] = ax[i];
        axes[3 + i] = bx[i];
    }
    // Parallel edges give a zero cross product. Both boxes then project to [0, 0], which never
    // separates them, so the axis needs no special case.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            axes[6 + i * 3 + j] = Cross(bx[j], ax[i]);
    for (const CVector3& axis : axes)
    {
        f32 minA, maxA, minB, maxB;
        ProjectCorners(ca, axis, &minA, &maxA);
        ProjectCorners(cb, axis, &minB, &maxB);
        // Written so that NaN projections separate too: a box with NaN corners (the empty box's centre is ∞ − ∞)
        // overlaps nothing.
        if (!(minA <= maxB && maxA >= minB))
            return false;
    }
    return true;
}

// Tests the regions around the triangle in turn and returns at the first match. The region code is
// 0 for the interior, 1, 2, 3 for corners a, b, c, and 4, 5, 6 for edges ab, ac, bc.
CVector3* ClosestPointOnTriangle(CVector3* out, const CVector3& p, const CVector3& a, const CVector3& b,
                                 const CVector3& c, i32* region)
{
    const CVector3 ab = b - a;
    const CVector3 ac = c - a;
    const CVector3 ap = p - a;
    const f32 d1 = Dot(ab, ap);
    const f32 d2 = Dot(ac, ap);
    if (d1 <= 0.0f && d2 <= 0.0f)
    {
        *region = 1;
        *out = a;
        return out;
    }
    const CVector3 bp = p - b;
    const f32 d3 = Dot(ab, bp);
    const f32 d4 = Dot(ac, bp);
    if (d3 >= 0.0f && d4 <= d3)
    {
        *region = 2;
        *out = b;
        return out;
    }
    // vc, vb and va are unnormalised barycentric weights of c, b and a; one at or below 0 puts p
    // on or beyond the opposite edge. The divisor d1 - d3 below equals |ab|².
    const f32 vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f)
    {
        *region = 4;
        *out = a + ab * (d1 / (d1 - d3));
        return out;
    }
    const CVector3 cp = p - c;
    const f32 d5 = Dot(ab, cp);
    const f32 d6 = Dot(ac, cp);
    if (d6 >= 0.0f && d5 <= d6)
    {
        *region = 3;
        *out = c;
        return out;
    }
    const f32 vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
    {
        *region = 5;
        *out = a + ac * (d2 / (d2 - d6));
        return out;
    }
    const f32 va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f)
    {
        *region = 6;
        *out = b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
        return out;
    }
    // For a = (0,0,0), b = (4,0,0), c = (0,4,0) and p = (1,1,5), va = 128 and vb = vc = 64, so k =
    // 1/256 and the result is (1,1,0).
    const f32 k = 1.0f / (va + vb + vc);
    *region = 0;
    *out = a + ab * (vb * k) + ac * (vc * k);
    return out;
}

// Only dot products with the edges are used, so p's offset along the triangle's normal has no
// effect: this tests p's projection. Edges and corners count as inside.
bool PointInTriangle(const CVector3& p, const CVector3& a, const CVector3& b, const CVector3& c)
{
    const CVector3 e0 = c - a;
    const CVector3 e1 = b - a;
    const CVector3 w = a - p;
    const f32 we0 = Dot(w, e0), we1 = Dot(w, e1), e01 = Dot(e0, e1);
    const f32 e00 = Dot(e0, e0), e11 = Dot(e1, e1);
    const f32 u = we0 * e01 - we1 * e00;
    if (!(u >= 0.0f))
        return false;
    const f32 v = we1 * e01 - we0 * e11;
    if (!(v >= 0.0f))
        return false;
    // u and v are the weights of b and c scaled by this determinant, so comparing against it
    // avoids a division.
    return u + v <= std::fabs(e00 * e11 - e01 * e01);
}

bool PointInTriangleD(const CVector3& p, const CVector3& a, const CVector3& b, const CVector3& c)
{
    // Each first operand is widened before subtracting, so the differences are taken in double as
    // well as the products.
    const f64 e0[3] = {f64(c.x) - a.x, f64(c.y) - a.y, f64(c.z) - a.z};
    const f64 e1[3] = {f64(b.x) - a.x, f64(b.y) - a.y, f64(b.z) - a.z};
    const f64 w[3] = {f64(a.x) - p.x, f64(a.y) - p.y, f64(a.z) - p.z};
    auto dot = [](const f64* x, const f64* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    const f64 we0 = dot(w, e0), we1 = dot(w, e1), e01 = dot(e0, e1), e00 = dot(e0, e0), e11 = dot(e1, e1);
    const f64 u = we0 * e01 - we1 * e00;
    if (!(u >= 0.0))
        return false;
    const f64 v = we1 * e01 - we0 * e11;
    if (!(v >= 0.0))
        return false;
    return u + v <= std::fabs(e00 * e11 - e01 * e01);
}

void ClosestPointsSegmentSegment(const CSegment& s1, const CSegment& s2, CVector3* onFirst, CVector3* onSecond, f32* s,
                                 f32* t)
{
    const CVector3& d1 = s1.delta;
    const CVector3& d2 = s2.delta;
    const CVector3 r = s1.origin - s2.origin;
    const f32 a = Dot(d1, d1);
    const f32 e = Dot(d2, d2);
    const f32 b = Dot(d1, d2);
    const f32 c = Dot(d1, r);
    const f32 f = Dot(d2, r);
    f32 ss, tt;
    // Also true for NaN, and keeps e large enough to divide by below.
    if (!(e >= FLT_MIN))
    {
        // The second segment is a point: the nearest point of the first one to it.
        tt = 0.0f;
        ss = ClampedQuotient(-c, a);
    }
    else
    {
        const f32 den = a * e - b * b;
        // For nearly parallel segments the quotient is unreliable, so s starts at 0 and the steps
        // below still find a matching t.
        ss = std::fabs(den) <= kEps21 ? 0.0f : Clamp01((b * f - c * e) / den);
        // tt is t times e here, hence the comparisons with 0 and e. When t is clamped, s must be
        // solved again for that end. From (0,0,0) along (4,0,0) and (1,1,0) along (2,2,0), tt =
        // −4, so t = 0 and s = 4/16 = 0.25.
        tt = b * ss + f;
        if (tt < 0.0f)
        {
            tt = 0.0f;
            ss = ClampedQuotient(-c, a);
        }
        else if (tt > e)
        {
            tt = 1.0f;
            ss = ClampedQuotient(b - c, a);
        }
        else
        {
            tt = tt / e;
        }
    }
    *onFirst = s1.origin + d1 * ss;
    *onSecond = s2.origin + d2 * tt;
    if (s != nullptr)
        *s = ss;
    if (t != nullptr)
        *t = tt;
}

void ClosestPointsSegmentPlane(const CSegment& segment, const CPlane& plane, CVector3* onSegment, CVector3* onPlane)
{
    const CVector3& n = plane.normal;
    const CVector3& o = segment.origin;
    const CVector3& d = segment.delta;
    const f32 nd = Dot(n, d);
    // Subtracts p's signed distance to the plane along n, which requires a unit normal.
    auto project = [&](const CVector3& p) { return p - n * Dot(n, p - n * plane.d); };
    if (std::fabs(nd) <= kEps21)
    {
        *onSegment = o;
        *onPlane = project(o);
        return;
    }
    // A t outside [0, 1] means the crossing lies beyond an end. With the plane z = 2, origin z = 0
    // and delta z = 1, t = 2, so the end at z = 1 is used and projected to z = 2.
    const f32 t = (plane.d - Dot(n, o)) / nd;
    if (t >= 0.0f && t <= 1.0f)
    {
        *onSegment = o + d * t;
        *onPlane = *onSegment;
        return;
    }
    *onSegment = o + d * (t < 0.0f ? 0.0f : 1.0f);
    *onPlane = project(*onSegment);
}

// Directions need not be unit length, and s and t are in multiples of them. Unlike the segment
// version, s and t must not be null.
void ClosestPointsOnLines(const SLine& line1, const SLine& line2, CVector3* onFirst, CVector3* onSecond, f32* s, f32* t)
{
    const CVector3& d1 = line1.direction;
    const CVector3& d2 = line2.direction;
    const CVector3 r = line1.origin - line2.origin;
    const f32 b = Dot(d1, d2);
    const f32 c = Dot(d1, r);
    const f32 f = Dot(d2, r);
    const f32 e = Dot(d2, d2);
    const f32 den = Dot(d1, d1) * e - b * b;
    f32 ss;
    if (std::fabs(den) > kEps23)
    {
        ss = (b * f - c * e) / den;
    }
    else
    {
        // A small determinant may be mostly rounding error, so it is recomputed in double before
        // the lines are treated as parallel, where s = 0 is as good as any other value.
        auto dot = [](const CVector3& x, const CVector3& y)
        { return f64(x.x) * y.x + f64(x.y) * y.y + f64(x.z) * y.z; };
        const f64 bd = dot(d1, d2), cd = dot(d1, r), fd = dot(d2, r), ed = dot(d2, d2);
        const f64 denD = dot(d1, d1) * ed - bd * bd;
        ss = denD <= kEps52 ? 0.0f : f32((bd * fd - cd * ed) / denD);
    }
    const f32 tt = e > 0.0f ? (b * ss + f) / e : 0.0f;
    *onFirst = line1.origin + d1 * ss;
    *onSecond = line2.origin + d2 * tt;
    *s = ss;
    *t = tt;
}

// Succeeds only if the closest points of the infinite lines fall within both segments; nearby end
// points alone do not count. The outputs are left unwritten when either segment is too short, but
// are written on the later failures.
bool SegmentsPassWithin(const CVector3& p0, const CVector3& p1, const CVector3& q0, const CVector3& q1,
                        CVector3* onFirst, CVector3* onSecond, f32* s, f32* t, f32 radius)
{
    const CVector3 d1 = p1 - p0;
    const CVector3 d2 = q1 - q0;
    if (Length(d1) < kEps22 || Length(d2) < kEps22)
        return false;
    ClosestPointsOnLines({p0, d1}, {q0, d2}, onFirst, onSecond, s, t);
    if (!(*s >= 0.0f && *s <= 1.0f && *t >= 0.0f && *t <= 1.0f))
        return false;
    return radius * radius > LengthSquared(*onFirst - *onSecond);
}

// Solves h·t² + g·t + (ww − rr) = 0 for the sphere crossings and moves only the ends lying
// outside. For a unit sphere at the origin and x from −2 to 2, t is 0.25 and 0.75, giving −1 and
// 1.
bool ClipSegmentToSphere(const CSphere& sphere, CVector3* p0, CVector3* p1)
{
    const f64 d[3] = {f64(p1->x) - p0->x, f64(p1->y) - p0->y, f64(p1->z) - p0->z};
    const f64 w[3] = {f64(p0->x) - sphere.centre.x, f64(p0->y) - sphere.centre.y, f64(p0->z) - sphere.centre.z};
    const f64 h = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const f64 ww = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    const f64 rr = f64(sphere.radius) * sphere.radius;
    if (h == 0.0)
        return ww <= rr; // A point: nothing to clip.
    const f64 g = 2.0 * (d[0] * w[0] + d[1] * w[1] + d[2] * w[2]);
    const f64 disc = g * g - 4.0 * h * (ww - rr);
    f64 t0, t1;
    if (std::fabs(disc) > kEps51)
    {
        if (disc < 0.0)
            return false;
        const f64 root = std::sqrt(disc);
        t0 = (-g - root) / (2.0 * h);
        t1 = (-g + root) / (2.0 * h);
    }
    else
    {
        // The line is treated as tangent, so both ends move to the single touching point if it
        // lies on the segment.
        t0 = t1 = -g / (2.0 * h);
    }
    if (t0 > 1.0 || t1 < 0.0)
        return false;
    const f64 o[3] = {p0->x, p0->y, p0->z};
    if (t1 < 1.0)
        *p1 = {f32(o[0] + d[0] * t1), f32(o[1] + d[1] * t1), f32(o[2] + d[2] * t1)};
    if (t0 > 0.0)
        *p0 = {f32(o[0] + d[0] * t0), f32(o[1] + d[1] * t0), f32(o[2] + d[2] * t0)};
    return true;
}

// Intersects the parameter ranges in which the segment lies between each pair of box faces. t0 and
// t1 are written even on a miss, so they mean something only when the result is true.
bool CSegment::IntersectAabb(const CSegment& segment, const CAabb& box, f32* t0, f32* t1)
{
    const f32 origin[3] = {segment.origin.x, segment.origin.y, segment.origin.z};
    const f32 delta[3] = {segment.delta.x, segment.delta.y, segment.delta.z};
    const f32 lo[3] = {box.min.x, box.min.y, box.min.z};
    const f32 hi[3] = {box.max.x, box.max.y, box.max.z};
    f32 enter = -std::numeric_limits<f32>::infinity();
    f32 leave = std::numeric_limits<f32>::infinity();
    bool hit = true;
    for (int axis = 0; axis < 3; ++axis)
    {
        const f32 o = origin[axis];
        const f32 d = delta[axis];
        // An empty (min above max) or NaN slab holds no point; ordering its two crossings would turn it into the
        // slab between them.
        if (!(lo[axis] <= hi[axis]))
            hit = false;
        if (std::fabs(d) <= kEps21)
        {
            // Parallel to this slab: the segment stays at the origin's coordinate, which must lie in the slab.
            hit = hit && o >= lo[axis] && o <= hi[axis];
            continue;
        }
        const f32 a = (lo[axis] - o) / d;
        const f32 b = (hi[axis] - o) / d;
        // A negative delta swaps which face is crossed first, so the smaller parameter is the
        // entry and the larger the exit.
        enter = std::fmax(enter, a < b ? a : b);
        leave = std::fmin(leave, a < b ? b : a);
        if (axis > 0 && leave < enter)
            hit = false;
    }
    enter = std::fmax(enter, 0.0f);
    leave = std::fmin(leave, 1.0f);
    *t0 = enter;
    *t1 = leave;
    // The strict comparison rejects contact at a single parameter. A zero-length segment inside
    // the box still hits, with the range 0 to 1.
    return hit && leave > enter;
}
} // namespace NZyrEngine
