#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CAabb;
class COrientedBox;

// A sphere: centre and radius.
class CSphere
{
public:
    CVector3 centre;
    f32 radius;

    // True when the spheres overlap strictly: (r_a + r_b)² > |c_a − c_b|²; touching is not overlapping.
    static bool Overlaps(const CSphere& a, const CSphere& b)
    {
        const f32 r = a.radius + b.radius;
        return r * r > LengthSquared(a.centre - b.centre);
    }
    // True when the point lies strictly inside.
    static bool ContainsPoint(const CSphere& s, const CVector3& p)
    {
        return s.radius * s.radius > LengthSquared(p - s.centre);
    }
    // True when the squared distance from the centre to the box is below r².
    static bool OverlapsAabb(const CSphere& s, const CAabb& box);
    // Twice the area of the part of triangle abc inside the circle in which the sphere cuts the triangle's plane;
    // optionally the triangle point nearest the centre and the unit triangle normal.
    static f32 TriangleOverlapArea(const CSphere& s, const CVector3& a, const CVector3& b, const CVector3& c,
                                   CVector3* point, CVector3* normal);

    // The box's centre with radius |half extents|.
    static CSphere* FromOrientedBox(CSphere* out, const COrientedBox& box);
    // The smallest sphere containing both spheres.
    static CSphere* Merge(CSphere* out, const CSphere& a, const CSphere& b);
    // A sphere containing n spheres (exact for n ≤ 2, box-centred for more).
    static CSphere* FromSpheres(CSphere* out, const CSphere* spheres, u64 n);
    // A sphere containing n packed points (exact for n ≤ 3 unless collinear, box-centred otherwise).
    static CSphere* FromPoints(CSphere* out, const CVector3* points, u64 n);
    // A small sphere containing n packed points by pattern search from the first point, down to a step of tolerance.
    static CSphere* FromPointsIterative(CSphere* out, const CVector3* points, u64 n, f32 tolerance);
};

// An axis-aligned box; the empty box has min = +∞ and max = −∞.
class CAabb
{
public:
    CVector3 min;
    CVector3 max;

    // The empty box.
    static CAabb Empty();
    // True when the boxes overlap strictly on all three axes; boxes sharing a face do not.
    static bool Overlaps(const CAabb& a, const CAabb& b)
    {
        return b.max.x > a.min.x && a.max.x > b.min.x && b.max.y > a.min.y && a.max.y > b.min.y && b.max.z > a.min.z &&
               a.max.z > b.min.z;
    }
    // CSphere::OverlapsAabb with the arguments swapped.
    static bool OverlapsSphere(const CAabb& box, const CSphere& s) { return CSphere::OverlapsAabb(s, box); }
    // True when a sphere moving from its centre by motion touches the box on the way.
    static bool OverlapsSweptSphere(const CAabb& box, const CSphere& s, const CVector3& motion);

    // Component-wise bounds of n packed points; n = 0 gives the empty box.
    static CAabb* FromPoints(CAabb* out, const CVector3* points, u64 n);
    // Bounds of n packed spheres; n = 0 gives the empty box.
    static CAabb* FromSpheres(CAabb* out, const CSphere* spheres, u64 n);
    // Grows box to contain the eight corners of an oriented box (without resetting it first).
    static void ExtendByOrientedBox(const COrientedBox& obb, CAabb* box);
    // Bounds of min and max transformed by M (exact only without rotation).
    static CAabb* TransformCorners(CAabb* out, const CAabb& box, const CMatrix44& m);
};

// A box with a centre, an orientation and half extents along its local axes (the rows of its rotation matrix).
class COrientedBox
{
public:
    CVector3 centre;
    CVector4 orientation;
    CVector3 halfExtents;

    // True when the point lies strictly inside on every local axis.
    static bool ContainsPoint(const COrientedBox& box, const CVector3& p);
    // True when the squared distance from the sphere centre to the box is below r².
    static bool OverlapsSphere(const COrientedBox& box, const CSphere& s);
    // COrientedBox::Overlaps against the axis-aligned box taken as an oriented box.
    static bool OverlapsAabb(const COrientedBox& obb, const CAabb& box);
    // Separating-axis test over the 15 candidate axes; touching counts as overlapping, a box with NaN corners never
    // overlaps.
    static bool Overlaps(const COrientedBox& a, const COrientedBox& b);
    // The eight corners; bits 0, 1, 2 of the index select −h along X, Y, Z.
    static void GetCorners(const COrientedBox& box, CVector3 out[8]);
    // The axis-aligned box placed by a transform: centre R(s·c) + T, orientation R, half extents scaled by s.
    static COrientedBox* FromAabb(COrientedBox* out, const CAabb& box, const CTransform& t);
};

// A segment from origin (parameter 0) to origin + delta (parameter 1).
class CSegment
{
public:
    CVector3 origin;
    CVector3 delta;

    // Clips the segment to the box: the parameter interval [t0, t1] inside it, true when non-empty; along an axis the
    // segment is parallel to (|delta| ≤ 2^-21) only its origin is tested. An empty, inverted or NaN box is never hit.
    static bool IntersectAabb(const CSegment& segment, const CAabb& box, f32* t0, f32* t1);
};

// A plane of unit normal n: the points x with n·x = d.
class CPlane
{
public:
    CVector3 normal;
    f32 d;
};

// An infinite line through origin along direction.
struct SLine
{
    CVector3 origin;
    CVector3 direction;
};

// The point of triangle abc nearest to p and its Voronoi region: 0 face, 1-3 vertex a, b, c, 4 edge ab, 5 edge ac,
// 6 edge bc.
CVector3* ClosestPointOnTriangle(CVector3* out, const CVector3& p, const CVector3& a, const CVector3& b,
                                 const CVector3& c, i32* region);
// True when the projection of p onto the plane of abc lies inside or on the triangle.
bool PointInTriangle(const CVector3& p, const CVector3& a, const CVector3& b, const CVector3& c);
// PointInTriangle in double precision.
bool PointInTriangleD(const CVector3& p, const CVector3& a, const CVector3& b, const CVector3& c);
// Closest points of two segments with their parameters (s, t optional); a segment of zero length acts as its origin.
void ClosestPointsSegmentSegment(const CSegment& s1, const CSegment& s2, CVector3* onFirst, CVector3* onSecond, f32* s,
                                 f32* t);
// Closest points of a segment and a plane; both are the crossing point when the segment crosses the plane.
void ClosestPointsSegmentPlane(const CSegment& segment, const CPlane& plane, CVector3* onSegment, CVector3* onPlane);
// Closest points of two infinite lines with their parameters; parallel lines give s = 0.
void ClosestPointsOnLines(const SLine& line1, const SLine& line2, CVector3* onFirst, CVector3* onSecond, f32* s,
                          f32* t);
// True when the segments p0p1 and q0q1 pass within radius of each other at interior points of both lines.
bool SegmentsPassWithin(const CVector3& p0, const CVector3& p1, const CVector3& q0, const CVector3& q1,
                        CVector3* onFirst, CVector3* onSecond, f32* s, f32* t, f32 radius);
// Keeps the part of segment p0→p1 inside the sphere (moving the ends onto it); false when none is inside.
bool ClipSegmentToSphere(const CSphere& sphere, CVector3* p0, CVector3* p1);

// Sweeps a sphere of radius r from start S along D against a point; on a hit writes t ∈ [0, 1], the sphere centre at
// contact and the unit normal from the point towards the centre.
bool SweepSphereVsPoint(const CVector3& point, const CVector3& start, const CVector3& motion, f32 radius, f32* t,
                        CVector3* contactCentre, CVector3* normal);
// Sweeps a sphere against segment AB (as for SweepSphereVsPoint).
bool SweepSphereVsSegment(const CVector3& a, const CVector3& b, const CVector3& start, const CVector3& motion,
                          f32 radius, f32* t, CVector3* contactCentre, CVector3* normal);
// Sweeps a sphere against triangle abc: the face, then the edges, then the vertices. The normal output receives the
// triangle's unit normal before any test.
bool SweepSphereVsTriangle(const CVector3& a, const CVector3& b, const CVector3& c, const CVector3& start,
                           const CVector3& motion, f32 radius, f32* t, CVector3* contactCentre, CVector3* normal);
// True when the sphere moving by motion touches the box: inside at either end, within r of an edge or a face.
bool SweptSphereOverlapsAabb(const CSphere& sphere, const CVector3& motion, const CAabb& box);
// Pushes point out of the convex hull of two spheres inflated by margin onto its surface; false when it is outside.
bool PushPointOutOfSphereHull(const CSphere& a, const CSphere& b, CVector3* point, f32 margin);
// Twice the area of triangle p0p1p2 (p0 inside the circle) inside the circle (centre, radius ρ) in its plane.
f32 DiscTriangleArea(const CVector3& centre, f32 radius, const CVector3& p0, const CVector3& p1, const CVector3& p2,
                     f32 radiusSquared);
} // namespace NZyrEngine
