/*
 * Finds where a moving sphere first touches a point, a segment or a triangle, tests a moving
 * sphere against a box, and pushes points out of the hull of two spheres. The point and segment
 * sweeps share one quadratic solver and one contact check, both in double precision, and the
 * triangle sweep falls back on them when its face is not hit. The box test instead measures
 * distances from the path to the box's edges and faces. Motion is parametrised from 0 at the start
 * to 1 at the end.
 */
#include "numerics/geometry.h"
#include "numerics/vector_axis.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Solves |W + t·D|² = r² in double precision for the first admissible contact parameter: a touching (double)
// root must lie in [0, 1]; two roots must bracket part of [0, 1] and give the later of the entry and 0; no root
// gives 0, which the caller's distance test then rejects unless the start already touches. No motion tests the
// start (t = 0).
bool SolveSweep(const CVector3& w, const CVector3& d, f32 radius, f64* t)
{
    const f64 h = f64(d.x) * d.x + f64(d.y) * d.y + f64(d.z) * d.z;
    if (h == 0.0)
    {
        *t = 0.0;
        return true;
    }
    // Expanding the squared length gives h·t² + g·t + k = 0. A start 5 away moving by −10 with
    // radius 1 has h = 100, g = −100, k = 24 and disc = 400, so the roots are 0.4 and 0.6, and at
    // 0.4 the centre is 1 away.
    const f64 g = 2.0 * (f64(d.x) * w.x + f64(d.y) * w.y + f64(d.z) * w.z);
    const f64 k = f64(w.x) * w.x + f64(w.y) * w.y + f64(w.z) * w.z - f64(radius) * radius;
    const f64 disc = g * g - 4.0 * h * k;
    if (std::fabs(disc) <= kEps51)
    {
        *t = -g / (2.0 * h);
        return !(*t > 1.0 || *t < 0.0);
    }
    if (disc > 0.0)
    {
        const f64 root = std::sqrt(disc);
        const f64 t0 = (-g - root) / (2.0 * h);
        const f64 t1 = (-g + root) / (2.0 * h);
        // Between the roots the centre is closer than r. That interval must meet [0, 1]; a
        // negative entry means the start already overlaps, so contact is taken at 0.
        if (t0 > 1.0 || t1 < 0.0)
            return false;
        *t = t0 > 0.0 ? t0 : 0.0;
        return true;
    }
    *t = 0.0;
    return true;
}

// A point in double precision.
struct SPointD
{
    f64 x, y, z;

    // Left implicit so that CVector3 arguments convert by themselves in calls such as
    // AcceptContact.
    SPointD(const CVector3& v) : x(v.x), y(v.y), z(v.z) {}
    SPointD(f64 px, f64 py, f64 pz) : x(px), y(py), z(pz) {}
    SPointD operator+(const SPointD& o) const { return {x + o.x, y + o.y, z + o.z}; }
    SPointD operator-(const SPointD& o) const { return {x - o.x, y - o.y, z - o.z}; }
    SPointD operator*(f64 s) const { return {x * s, y * s, z * s}; }
    f64 Dot(const SPointD& o) const { return x * o.x + y * o.y + z * o.z; }
};

// The sphere centre after moving by t, in double precision.
SPointD CentreAt(const CVector3& start, const CVector3& motion, f64 t)
{
    return SPointD(start) + SPointD(motion) * t;
}

// Accepts a contact whose centre C lies within r (+2^-23) of the feature point F, writing the unit normal from F
// towards C and the sphere centre at contact. The distance is taken in double precision: the contact lies at
// distance r up to rounding, and single-precision coordinates of even moderate size would put that rounding above
// the 2^-23 allowance.
bool AcceptContact(const SPointD& centre, const SPointD& feature, f32 radius, CVector3* contactCentre, CVector3* normal)
{
    const SPointD n = centre - feature;
    const f64 len = std::sqrt(n.Dot(n));
    // A centre on top of the feature gives no direction for a normal, so it is refused as well.
    // Both outputs are untouched on refusal.
    if (len < kEps23 || len > f64(radius) + kEps23)
        return false;
    const SPointD unit = n * (1.0 / len);
    *normal = {f32(unit.x), f32(unit.y), f32(unit.z)};
    // The centre is rebuilt at exactly r from the feature. A start that overlaps, say at distance
    // 1 with radius 2, is therefore reported moved out to distance 2.
    const SPointD touch = feature + unit * radius;
    *contactCentre = {f32(touch.x), f32(touch.y), f32(touch.z)};
    return true;
}

// The three outputs of one sweep, kept together so that candidates can be compared and copied as a
// unit.
struct SSweepHit
{
    f32 t;
    CVector3 centre;
    CVector3 normal;
};

void KeepEarlier(bool hit, const SSweepHit& candidate, bool* any, SSweepHit* best)
{
    // The strict comparison keeps the earlier-tested candidate on a tie. The candidate is read
    // only on a hit, since after a miss it may hold values from a previous sweep.
    if (hit && (!*any || candidate.t < best->t))
    {
        *best = candidate;
        *any = true;
    }
}

bool StrictlyInside(const CVector3& p, const CAabb& box)
{
    return p.x > box.min.x && p.x < box.max.x && p.y > box.min.y && p.y < box.max.y && p.z > box.min.z &&
           p.z < box.max.z;
}

CVector3 Normalised(const CVector3& v)
{
    // The vector must not have zero length.
    return v * (1.0f / Length(v));
}
} // namespace

bool SweepSphereVsPoint(const CVector3& point, const CVector3& start, const CVector3& motion, f32 radius, f32* t,
                        CVector3* contactCentre, CVector3* normal)
{
    f64 tt;
    // Sweeping a sphere against a point is the same as moving its centre against a sphere of that
    // radius around the point, so W is the start relative to the point.
    if (!SolveSweep(start - point, motion, radius, &tt))
        return false;
    if (!AcceptContact(CentreAt(start, motion, tt), point, radius, contactCentre, normal))
        return false;
    *t = f32(tt);
    return true;
}

bool SweepSphereVsSegment(const CVector3& a, const CVector3& b, const CVector3& start, const CVector3& motion,
                          f32 radius, f32* t, CVector3* contactCentre, CVector3* normal)
{
    const CVector3 ab = b - a;
    const f32 len = Length(ab);
    // Too short to give a direction, so the segment is treated as its midpoint.
    if (len < kEps23)
        return SweepSphereVsPoint((a + b) * 0.5f, start, motion, radius, t, contactCentre, normal);
    const CVector3 u = ab * (1.0f / len);
    const CVector3 sa = start - a;
    // Removing the parts along the segment turns the problem into a point moving against a circle,
    // which is an infinite cylinder around AB. Motion parallel to AB leaves almost nothing here,
    // and the start position then decides.
    const CVector3 dPerp = motion - u * Dot(u, motion);
    const CVector3 wPerp = sa - u * Dot(u, sa);
    f64 tt;
    if (!SolveSweep(wPerp, dPerp, radius, &tt))
        return false;
    const SPointD c = CentreAt(start, motion, tt);
    const SPointD ud = SPointD(ab) * (1.0 / std::sqrt(SPointD(ab).Dot(SPointD(ab))));
    const f64 m = (c - SPointD(a)).Dot(ud);
    // The cylinder has no ends, so contacts beyond A or B are dropped here. Callers that need
    // rounded ends must sweep the end points themselves, as the triangle sweep does. The negated
    // form also rejects a NaN.
    if (!(m >= 0.0 && m <= f64(len)))
        return false;
    if (!AcceptContact(c, SPointD(a) + ud * m, radius, contactCentre, normal))
        return false;
    *t = f32(tt);
    return true;
}

bool SweepSphereVsTriangle(const CVector3& a, const CVector3& b, const CVector3& c, const CVector3& start,
                           const CVector3& motion, f32 radius, f32* t, CVector3* contactCentre, CVector3* normal)
{
    const CVector3 cross = Cross(b - a, c - a);
    const f32 len = Length(cross);
    // Without a usable normal the face test is skipped, and only the edges and vertices can report
    // a hit.
    const bool degenerate = len < kEps23;
    *normal = degenerate ? cross : cross * (1.0f / len);
    if (!degenerate)
    {
        const CVector3 n = *normal;
        const f32 na = Dot(n, a);
        const f32 dist0 = Dot(n, start) - na;
        const f32 dist1 = Dot(n, start + motion) - na;
        // The distance to the plane changes linearly, so when both ends are more than r in front
        // the whole path is.
        if (radius < dist0 && radius < dist1)
            return false;
        const f32 j = Dot(n, motion);
        f32 tt;
        if (std::fabs(j) >= kEps23)
        {
            // Times at which the centre is r in front of the plane and r behind it, sorted so that
            // t0 is the entry. With dist0 = 5, j = −10 and r = 1 they are 0.4 and 0.6.
            f32 t0 = (radius - dist0) / j;
            f32 t1 = (-radius - dist0) / j;
            if (t0 > t1)
            {
                const f32 swap = t0;
                t0 = t1;
                t1 = swap;
            }
            if (t0 > 1.0f || t1 < 0.0f)
                return false;
            tt = t0 > 0.0f ? t0 : 0.0f;
        }
        else
        {
            // Moving parallel to the plane, the sphere keeps its distance, so it either touches
            // from the start or not at all.
            if (radius <= std::fabs(dist1))
                return false;
            tt = 0.0f;
        }
        const CVector3 centre = start * (1.0f - tt) + (start + motion) * tt;
        // The centre dropped onto the plane. If it falls in the triangle, no edge or vertex can be
        // met sooner, because the sphere must reach the plane first.
        const CVector3 q = centre - n * (Dot(n, centre) - na);
        if (PointInTriangle(q, a, b, c))
        {
            *contactCentre = q + n * radius;
            *t = tt;
            return true;
        }
    }
    bool any = false;
    SSweepHit best = {}, hit = {};
    const CVector3* ends[3][2] = {{&a, &b}, {&b, &c}, {&c, &a}};
    // Edges are compared with each other because the path may meet several. The hit is passed by
    // reference, so the sweep in the first argument has filled it by the time KeepEarlier reads
    // it.
    for (const auto& e : ends)
        KeepEarlier(SweepSphereVsSegment(*e[0], *e[1], start, motion, radius, &hit.t, &hit.centre, &hit.normal), hit,
                    &any, &best);
    if (!any)
    {
        // An edge sweep rejects contacts past its ends, which leaves the corners to be tried when
        // no edge was hit.
        const CVector3* vertices[3] = {&a, &b, &c};
        for (const CVector3* v : vertices)
            KeepEarlier(SweepSphereVsPoint(*v, start, motion, radius, &hit.t, &hit.centre, &hit.normal), hit, &any,
                        &best);
    }
    if (!any)
        return false;
    *t = best.t;
    *contactCentre = best.centre;
    *normal = best.normal;
    return true;
}

bool SweptSphereOverlapsAabb(const CSphere& sphere, const CVector3& motion, const CAabb& box)
{
    const CVector3& s = sphere.centre;
    // A path deep inside a large box may stay farther than r from every edge and face, so the two
    // ends are tested first.
    if (StrictlyInside(s, box) || StrictlyInside(s + motion, box))
        return true;
    const f32 r2 = sphere.radius * sphere.radius;
    const CSegment path = {s, motion};
    const CVector3 size = box.max - box.min;
    for (u32 axis = 0; axis < 3; ++axis)
    {
        const u32 u = (axis + 1) % 3;
        const u32 v = (axis + 2) % 3;
        for (int corner = 0; corner < 4; ++corner)
        {
            // Each axis has four parallel edges, chosen by the two corner bits. For axis 0, corner
            // 2 gives the edge along X at minimum Y and maximum Z.
            CSegment edge = {box.min, {0.0f, 0.0f, 0.0f}};
            SetVectorAxis(&edge.origin, u, (corner & 1) != 0 ? VectorAxis(box.max, u) : VectorAxis(box.min, u));
            SetVectorAxis(&edge.origin, v, (corner & 2) != 0 ? VectorAxis(box.max, v) : VectorAxis(box.min, v));
            SetVectorAxis(&edge.delta, axis, VectorAxis(size, axis));
            CVector3 p, q;
            ClosestPointsSegmentSegment(path, edge, &p, &q, nullptr, nullptr);
            if (LengthSquared(p - q) < r2)
                return true;
        }
    }
    for (u32 axis = 0; axis < 3; ++axis)
    {
        for (int side = 0; side < 2; ++side)
        {
            CPlane plane = {{0.0f, 0.0f, 0.0f}, 0.0f};
            const f32 face = side != 0 ? VectorAxis(box.max, axis) : VectorAxis(box.min, axis);
            SetVectorAxis(&plane.normal, axis, side != 0 ? 1.0f : -1.0f);
            // The normal points out of the box, so d changes sign on the minimum side: a face at x
            // = 2 with normal −X has d = −2.
            plane.d = side != 0 ? face : -face;
            CAabb rect = box;
            SetVectorAxis(&rect.min, axis, face);
            SetVectorAxis(&rect.max, axis, face);
            CVector3 p, q;
            ClosestPointsSegmentPlane(path, plane, &p, &q);
            bool within = true;
            for (u32 k = 0; k < 3 && within; ++k)
            {
                const f32 lo = VectorAxis(rect.min, k);
                const f32 hi = VectorAxis(rect.max, k);
                // The face is flat along its own axis, where rounding in q could fail an exact
                // comparison, so that axis is not tested.
                if (hi - lo <= kEps21)
                    continue;
                within = VectorAxis(q, k) >= lo && VectorAxis(q, k) <= hi;
            }
            if (within && LengthSquared(p - q) < r2)
                return true;
        }
    }
    return false;
}

bool PushPointOutOfSphereHull(const CSphere& a, const CSphere& b, CVector3* point, f32 margin)
{
    const f32 ra = a.radius + margin;
    const f32 rb = b.radius + margin;
    const bool aLarger = ra > rb;
    // From here s1 and r1 belong to the larger inflated sphere, so the hull narrows from s1
    // towards s2. Equal radii take b as s1.
    const CVector3 s1 = aLarger ? a.centre : b.centre;
    const CVector3 s2 = aLarger ? b.centre : a.centre;
    const f32 r1 = aLarger ? ra : rb;
    const f32 r2 = aLarger ? rb : ra;
    const CVector3 axis = s2 - s1;
    const f32 len = Length(axis);
    const bool tapered = r1 - r2 > kEps23 && len > kEps23;
    const CVector3 q = *point;

    // Coinciding centres end up in this branch too, since r1 is at least r2. Past it len is above
    // zero and can be divided by.
    if (r1 - r2 >= len)
    {
        // The smaller sphere lies inside the larger one: the hull is the larger sphere.
        const CVector3 v = q - s1;
        const f32 lv = Length(v);
        if (r1 <= std::fmax(lv, kEps23))
            return false;
        *point = lv < kEps23 ? s1 + CVector3{0.0f, r1, 0.0f} : s1 + v * (r1 / lv);
        return true;
    }

    // Position along the axis, 0 at s1 and 1 at s2. Anything beyond the far end of either sphere
    // is outside the hull.
    const f32 u = Dot(q - s1, axis) / (len * len);
    if (u * len < -r1 || u * len > len + r2)
        return false;
    const CVector3 dir = axis * (1.0f / len);
    const CVector3 toS2 = q - s2;
    const CVector3 toS1 = q - s1;
    const f32 d2 = Length(toS2);
    const f32 d1 = Length(toS1);
    // At a sphere centre there is no outward direction to follow, so the point leaves along the
    // axis through the near end of the hull.
    if (d2 < kEps23)
    {
        *point = s2 + dir * r2;
        return true;
    }
    if (d1 < kEps23)
    {
        *point = s1 - dir * r1;
        return true;
    }
    // The side of the hull is a cone tangent to both spheres, with its apex beyond s2. Radii 3 and
    // 1 at distance 4 put it 2 past s2 and 6 from s1, with a half-angle sine of 3 / 6 = 0.5.
    // Without taper the sine is 0 and the side is a cylinder.
    const f32 apexFromS2 = tapered ? len * r2 / (r1 - r2) : 0.0f;
    const f32 apexFromS1 = apexFromS2 + len;
    const f32 sine = tapered ? r1 / apexFromS1 : 0.0f;
    // The cone meets each sphere in a circle whose direction from the centre has this cosine to
    // the axis. Points past the circle at s2 belong to the small cap.
    if (Dot(dir, toS2) / d2 > sine)
    {
        if (r2 <= d2)
            return false;
        *point = s2 + toS2 * (r2 / d2);
        return true;
    }
    if (Dot(dir, toS1) / d1 >= sine)
    {
        const CVector3 onAxis = s1 + axis * u;
        // Converts a radius perpendicular to the cone's surface into one perpendicular to the
        // axis. For radii 3 and 1 at distance 4, k is 6 / √27 ≈ 1.155, so the cone is about 3.46
        // wide at s1.
        const f32 k = tapered ? apexFromS1 / std::sqrt(apexFromS1 * apexFromS1 - r1 * r1) : 1.0f;
        const f32 rho = ((1.0f - u) * r1 + u * r2) * k;
        const CVector3 e = q - onAxis;
        const f32 le = Length(e);
        if (le >= rho)
            return false;
        // A point on the axis leaves along any perpendicular direction.
        const CVector3 out = le < kEps23 ? Normalised(CVector3::AnyPerpendicular(axis)) : e * (1.0f / le);
        const CVector3 pushed = onAxis + out * rho;
        if (!tapered)
        {
            *point = pushed;
            return true;
        }
        const CVector3 apex = s1 + axis * (apexFromS1 / len);
        // On a taper, straight out from the axis is not the shortest way. The point goes to the
        // foot of its perpendicular on the surface line through the apex and pushed; when pushed
        // is practically the apex that line has no direction, and pushed is used.
        const CVector3 generator = pushed - apex;
        const f32 gg = LengthSquared(generator);
        *point = gg <= kEps23 ? pushed : apex + generator * (Dot(q - apex, generator) / gg);
        return true;
    }
    // What remains lies behind the tangent circle at s1, where the surface is the larger sphere.
    if (r1 <= d1)
        return false;
    *point = s1 + toS1 * (r1 / d1);
    return true;
}
} // namespace NZyrEngine
