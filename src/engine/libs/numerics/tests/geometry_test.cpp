/*
 * Pins down the edge behaviour of the overlap, closest-point and clipping routines with inputs
 * small enough to work out by hand. Touching depends on the shapes: spheres and axis-aligned boxes
 * that merely touch do not overlap, while two touching oriented boxes do. Segments and lines are
 * mostly given as an origin plus a delta, with results as fractions of that delta;
 * SegmentsPassWithin and ClipSegmentToSphere take two points instead. Zero lengths, parallel
 * directions, empty boxes and NaN have expected results of their own.
 */
#include "numerics/geometry.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace NZyrEngine;
using namespace NZyrEngine::testing;

namespace
{
const CVector3 kOrigin = {0.0f, 0.0f, 0.0f};

CAabb Box(CVector3 lo, CVector3 hi)
{
    return {lo, hi};
}

// The last member holds half extents, so 0.5 gives sides of length 1.
COrientedBox UnitCube(const CVector3& centre, const CVector4& orientation)
{
    return {centre, orientation, {0.5f, 0.5f, 0.5f}};
}

TEST(Overlap, SpheresTouchingDoNotOverlap)
{
    // Two radii of 1 sum to exactly the distance 2, so the comparison must be strict; the same
    // holds for a point at exactly the radius.
    const CSphere a = {kOrigin, 1.0f};
    EXPECT_FALSE(CSphere::Overlaps(a, {{2.0f, 0.0f, 0.0f}, 1.0f}));
    EXPECT_TRUE(CSphere::Overlaps(a, {{1.999f, 0.0f, 0.0f}, 1.0f}));
    EXPECT_FALSE(CSphere::ContainsPoint(a, {1.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(CSphere::ContainsPoint(a, {0.999f, 0.0f, 0.0f}));
}

TEST(Overlap, SphereAgainstBox)
{
    const CAabb box = Box({0, 0, 0}, {1, 1, 1});
    struct SCase
    {
        CVector3 centre;
        f32 radius;
        bool overlaps;
    };
    const SCase cases[] = {
        {{0.5f, 0.5f, 0.5f}, 0.1f, true},                                    // inside
        {{2.0f, 0.5f, 0.5f}, 1.0f, false},                                   // touching a face
        {{1.9f, 0.5f, 0.5f}, 1.0f, true},  {{1.7f, 1.7f, 0.5f}, 1.0f, true}, // near an edge: 0.7√2 < 1
        {{1.8f, 1.8f, 1.8f}, 1.0f, false},                                   // off a corner: 0.8√3 > 1
    };
    for (const SCase& c : cases)
    {
        // Asked from both sides, so the sphere and box versions cannot drift apart at the touching
        // cases.
        EXPECT_EQ(CSphere::OverlapsAabb({c.centre, c.radius}, box), c.overlaps) << c.centre.x;
        EXPECT_EQ(CAabb::OverlapsSphere(box, {c.centre, c.radius}), c.overlaps) << c.centre.x;
    }
}

TEST(Overlap, BoxesSharingAFaceDoNotOverlap)
{
    const CAabb a = Box({0, 0, 0}, {1, 1, 1});
    // Sharing a face is no overlap for axis-aligned boxes, unlike for the oriented ones in
    // OrientedBoxesTouchingOverlap.
    EXPECT_FALSE(CAabb::Overlaps(a, Box({1, 0, 0}, {2, 1, 1})));
    EXPECT_FALSE(CAabb::Overlaps(a, Box({0, 0, -1}, {1, 1, 0})));
    EXPECT_TRUE(CAabb::Overlaps(a, Box({0.999f, 0.5f, 0.5f}, {2, 2, 2})));
    EXPECT_TRUE(CAabb::Overlaps(a, Box({0.2f, 0.2f, 0.2f}, {0.3f, 0.3f, 0.3f})));
    EXPECT_FALSE(CAabb::Overlaps(a, CAabb::Empty()));
}

TEST(Overlap, OrientedBoxContainsPointAndSphere)
{
    const COrientedBox box = {{1.0f, 2.0f, 3.0f}, AxisAngle(kUnitZ, kPi / 4), {2.0f, 0.5f, 0.5f}};
    // Along the box's rotated X axis.
    const CVector3 x = Rotate(box.orientation, kUnitX);
    EXPECT_TRUE(COrientedBox::ContainsPoint(box, box.centre + x * 1.9f));
    EXPECT_FALSE(COrientedBox::ContainsPoint(box, box.centre + x * 2.0f));
    // The same distance along the world X axis is outside. Turned into the box's frame, 1.9
    // becomes about 1.34 along both X and Y, and Y reaches only 0.5.
    EXPECT_FALSE(COrientedBox::ContainsPoint(box, box.centre + kUnitX * 1.9f));
    // The centre lies 0.5 beyond the end face at 2, so a radius of 0.6 reaches in and one of 0.5
    // just touches, which does not count.
    EXPECT_TRUE(COrientedBox::OverlapsSphere(box, {box.centre + x * 2.5f, 0.6f}));
    EXPECT_FALSE(COrientedBox::OverlapsSphere(box, {box.centre + x * 2.5f, 0.5f}));
}

TEST(Overlap, OrientedBoxNeverOverlapsAnEmptyOrNaNBox)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const COrientedBox box = UnitCube(kOrigin, AxisAngle(kUnitZ, kPi / 6));
    EXPECT_TRUE(COrientedBox::OverlapsAabb(box, Box({0, 0, 0}, {1, 1, 1})));
    // The empty box's centre is ∞ − ∞; no candidate axis could separate its NaN corners.
    EXPECT_FALSE(COrientedBox::OverlapsAabb(box, CAabb::Empty()));
    // Comparisons with NaN are false, so a test that looks for a gap finds none and would report
    // an overlap. NaN is tried in a corner, a centre and an orientation, on either side of the
    // call.
    EXPECT_FALSE(COrientedBox::OverlapsAabb(box, Box({0, nan, 0}, {1, 1, 1})));
    EXPECT_FALSE(COrientedBox::Overlaps(box, UnitCube({nan, 0, 0}, kQuatIdentity)));
    EXPECT_FALSE(COrientedBox::Overlaps(UnitCube({0, 0, 0}, {nan, 0, 0, 1}), box));
}

TEST(Overlap, OrientedBoxesSeparatedOnlyByAnEdgeEdgeAxis)
{
    // A turned 45 degrees about X, B 45 degrees about Y, B straight above: their top and bottom edges cross at right
    // angles and only the axis X × Y = Z between them separates the boxes (each reaches 0.707 along Z).
    const COrientedBox a = UnitCube(kOrigin, AxisAngle(kUnitX, kPi / 4));
    // The two reaches add up to about 1.414 along Z, so centres 1.42 apart leave a thin gap and
    // centres 1.40 apart do not.
    const COrientedBox apart = UnitCube({0.0f, 0.0f, 1.42f}, AxisAngle(kUnitY, kPi / 4));
    const COrientedBox close = UnitCube({0.0f, 0.0f, 1.40f}, AxisAngle(kUnitY, kPi / 4));
    // No face axis separates them.
    CVector3 ca[8], cb[8];
    COrientedBox::GetCorners(a, ca);
    COrientedBox::GetCorners(apart, cb);
    const CVector3 faceAxes[6] = {Rotate(a.orientation, kUnitX),     Rotate(a.orientation, kUnitY),
                                  Rotate(a.orientation, kUnitZ),     Rotate(apart.orientation, kUnitX),
                                  Rotate(apart.orientation, kUnitY), Rotate(apart.orientation, kUnitZ)};
    // Proves the premise of the test: the projections of both boxes meet on all six face axes, so
    // the false result below has to come from an edge axis. On A's own turned Z axis, for example,
    // A ends at 0.5 while the other box starts at about 1.004 - 0.854 = 0.15.
    for (const CVector3& axis : faceAxes)
    {
        f32 loA = 1e9f, hiA = -1e9f, loB = 1e9f, hiB = -1e9f;
        for (int i = 0; i < 8; ++i)
        {
            loA = std::fmin(loA, Dot(ca[i], axis));
            hiA = std::fmax(hiA, Dot(ca[i], axis));
            loB = std::fmin(loB, Dot(cb[i], axis));
            hiB = std::fmax(hiB, Dot(cb[i], axis));
        }
        ASSERT_FALSE(loA > hiB || hiA < loB);
    }
    EXPECT_FALSE(COrientedBox::Overlaps(a, apart));
    EXPECT_TRUE(COrientedBox::Overlaps(a, close));
}

TEST(Overlap, OrientedBoxesTouchingOverlap)
{
    const COrientedBox a = UnitCube(kOrigin, kQuatIdentity);
    // Centres 1.0 apart equal the two half extents, 0.5 + 0.5, and this still counts as
    // overlapping.
    EXPECT_TRUE(COrientedBox::Overlaps(a, UnitCube({1.0f, 0.0f, 0.0f}, kQuatIdentity)));
    EXPECT_FALSE(COrientedBox::Overlaps(a, UnitCube({1.001f, 0.0f, 0.0f}, kQuatIdentity)));
    // Against an axis-aligned box.
    const COrientedBox turned = UnitCube({0.0f, 0.0f, 0.0f}, AxisAngle(kUnitZ, kPi / 4));
    // Half the diagonal of the turned square is about 0.707 along X, which passes 0.7 but falls
    // short of 0.72.
    EXPECT_TRUE(COrientedBox::OverlapsAabb(turned, Box({0.7f, -0.1f, -0.1f}, {1.0f, 0.1f, 0.1f})));
    EXPECT_FALSE(COrientedBox::OverlapsAabb(turned, Box({0.72f, -0.1f, -0.1f}, {1.0f, 0.1f, 0.1f})));
}

TEST(ClosestPoint, TriangleRegions)
{
    const CVector3 a = {0, 0, 0}, b = {2, 0, 0}, c = {0, 2, 0};
    struct SCase
    {
        CVector3 p;
        CVector3 expect;
        i32 region;
    };
    // Region codes: 0 is the face, 1 to 3 are the corners a, b and c, 4 is edge ab, 5 is edge ca
    // and 6 is edge bc. In the last row (2, 2, 0) drops onto the line x + y = 2 at (1, 1, 0),
    // inside edge bc.
    const SCase cases[] = {
        {{0.5f, 0.5f, 3.0f}, {0.5f, 0.5f, 0.0f}, 0},
        {{-1, -1, 1}, a, 1},
        {{3, -1, 0}, b, 2},
        {{-0.5f, 3.0f, -2.0f}, c, 3},
        {{1, -1, 0}, {1, 0, 0}, 4},
        {{-1, 1, 0}, {0, 1, 0}, 5},
        {{2, 2, 0}, {1, 1, 0}, 6},
    };
    for (const SCase& s : cases)
    {
        CVector3 out;
        i32 region = -1;
        ClosestPointOnTriangle(&out, s.p, a, b, c, &region);
        EXPECT_EQ(region, s.region) << s.p.x << " " << s.p.y << " " << s.p.z;
        EXPECT_TRUE(Near3(out, s.expect, 1e-6f));
    }
}

TEST(ClosestPoint, PointInTriangleCountsEdgesAndUsesTheProjection)
{
    const CVector3 a = {0, 0, 0}, b = {2, 0, 0}, c = {0, 2, 0};
    struct SCase
    {
        CVector3 p;
        bool inside;
    };
    // Height above the plane plays no part, so z = 5 is inside. The long edge is x + y = 2: (1, 1)
    // lies on it and counts, while (1.1, 1) sums to 2.1 and does not.
    const SCase cases[] = {{{0.5f, 0.5f, 5.0f}, true}, {{1.0f, 0.0f, 0.0f}, true},  {{1.0f, 1.0f, -1.0f}, true},
                           {{0.0f, 0.0f, 0.0f}, true}, {{1.1f, 1.0f, 0.0f}, false}, {{-0.1f, 0.5f, 0.0f}, false}};
    for (const SCase& s : cases)
    {
        EXPECT_EQ(PointInTriangle(s.p, a, b, c), s.inside) << s.p.x << " " << s.p.y;
        EXPECT_EQ(PointInTriangleD(s.p, a, b, c), s.inside) << s.p.x << " " << s.p.y;
        // Swapping b and c reverses the winding, which must not change the answer.
        EXPECT_EQ(PointInTriangle(s.p, a, c, b), s.inside) << "either winding";
    }
}

TEST(ClosestPoint, SegmentToSegment)
{
    CVector3 p, q;
    f32 s, t;
    // Crossing at right angles, one unit apart.
    ClosestPointsSegmentSegment({{-1, 0, 0}, {2, 0, 0}}, {{0, -1, 1}, {0, 4, 0}}, &p, &q, &s, &t);
    // The first segment runs from x = -1 to 1 and the second from y = -1 to 3. They pass each
    // other at x = 0 and y = 0, which is 1/2 and 1/4 of the way along.
    EXPECT_TRUE(Near3(p, {0, 0, 0}, 1e-6f));
    EXPECT_TRUE(Near3(q, {0, 0, 1}, 1e-6f));
    EXPECT_NEAR(s, 0.5f, 1e-6f);
    EXPECT_NEAR(t, 0.25f, 1e-6f);
    // Beyond the second segment's end: clamped to 1.
    ClosestPointsSegmentSegment({{5, 0, 0}, {0, 1, 0}}, {{0, 0, 0}, {1, 0, 0}}, &p, &q, &s, &t);
    // Unclamped, the nearest point would be at t = 5, past the end of the second segment.
    EXPECT_TRUE(Near3(q, {1, 0, 0}, 1e-6f));
    EXPECT_EQ(t, 1.0f);
    // Parallel: s = 0.
    ClosestPointsSegmentSegment({{0, 1, 0}, {1, 0, 0}}, {{0, 0, 0}, {3, 0, 0}}, &p, &q, &s, &t);
    // Every point of the first segment is equally near here, so the start is taken and the answer
    // stays the same from call to call.
    EXPECT_EQ(s, 0.0f);
    EXPECT_TRUE(Near3(q, {0, 0, 0}, 1e-6f));
    // A zero-length first segment stays at its origin.
    ClosestPointsSegmentSegment({{1, 2, 0}, {0, 0, 0}}, {{0, 0, 0}, {3, 0, 0}}, &p, &q, &s, nullptr);
    // The call above passes null for t: that output may be left out.
    EXPECT_EQ(s, 0.0f);
    EXPECT_TRUE(Near3(p, {1, 2, 0}, 0.0f));
    EXPECT_TRUE(Near3(q, {1, 0, 0}, 1e-6f));
}

TEST(ClosestPoint, AZeroLengthSecondSegmentIsAPoint)
{
    CVector3 p, q;
    // Started at -1 so that a zero afterwards shows the outputs were written.
    f32 s = -1.0f, t = -1.0f;
    ClosestPointsSegmentSegment({{0, 0, 0}, {4, 0, 0}}, {{1, 3, 0}, {0, 0, 0}}, &p, &q, &s, &t);
    // With the second segment reduced to the point (1, 3, 0), t is fixed at 0 and s is found by
    // projecting onto the first: 1 / 4.
    EXPECT_EQ(t, 0.0f);
    EXPECT_NEAR(s, 0.25f, 1e-6f);
    EXPECT_TRUE(Near3(p, {1, 0, 0}, 1e-6f));
    EXPECT_TRUE(Near3(q, {1, 3, 0}, 0.0f));
    // Both segments points.
    ClosestPointsSegmentSegment({{0, 0, 0}, {0, 0, 0}}, {{1, 3, 0}, {0, 0, 0}}, &p, &q, &s, &t);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(t, 0.0f);
    EXPECT_TRUE(Near3(p, kOrigin, 0.0f));
}

TEST(ClosestPoint, SegmentToPlane)
{
    // The plane holds the points whose dot product with the normal equals 2, so this one is z = 2
    // and not z = -2.
    const CPlane plane = {{0, 0, 1}, 2.0f};
    CVector3 s, p;
    ClosestPointsSegmentPlane({{1, 1, 0}, {0, 0, 4}}, plane, &s, &p);
    // z runs from 0 to 4, so the segment crosses halfway and both results are the crossing point.
    EXPECT_TRUE(Near3(s, {1, 1, 2}, 1e-6f));
    EXPECT_TRUE(Near3(p, {1, 1, 2}, 1e-6f));
    // Stops short of the plane: the end point and its projection.
    ClosestPointsSegmentPlane({{1, 1, 0}, {0, 0, 1}}, plane, &s, &p);
    EXPECT_TRUE(Near3(s, {1, 1, 1}, 1e-6f));
    EXPECT_TRUE(Near3(p, {1, 1, 2}, 1e-6f));
    // Parallel: the origin and its projection.
    ClosestPointsSegmentPlane({{3, 0, 5}, {1, 1, 0}}, plane, &s, &p);
    EXPECT_TRUE(Near3(s, {3, 0, 5}, 0.0f));
    EXPECT_TRUE(Near3(p, {3, 0, 2}, 1e-6f));
}

TEST(ClosestPoint, InfiniteLines)
{
    CVector3 p, q;
    f32 s, t;
    ClosestPointsOnLines({{0, 0, 0}, {2, 0, 0}}, {{3, -1, 1}, {0, 1, 0}}, &p, &q, &s, &t);
    // The directions are not unit length, and s counts in multiples of the delta: x = 3 is 1.5
    // times 2. Unlike a segment's, it may go past 1.
    EXPECT_NEAR(s, 1.5f, 1e-6f);
    EXPECT_NEAR(t, 1.0f, 1e-6f);
    EXPECT_TRUE(Near3(p, {3, 0, 0}, 1e-6f));
    EXPECT_TRUE(Near3(q, {3, 0, 1}, 1e-6f));
    // Parallel lines give s = 0 on the first.
    ClosestPointsOnLines({{0, 0, 0}, {1, 0, 0}}, {{5, 1, 0}, {-2, 0, 0}}, &p, &q, &s, &t);
    EXPECT_EQ(s, 0.0f);
    // With s fixed at 0, the second line is solved for the point nearest the origin: t = 2.5 takes
    // x from 5 to 0.
    EXPECT_TRUE(Near3(q, {0, 1, 0}, 1e-6f));
    // Nearly parallel lines take the double-precision determinant.
    ClosestPointsOnLines({{0, 0, 0}, {1, 0, 0}}, {{0, 1, 0}, {1, 1e-4f, 0}}, &p, &q, &s, &t);
    EXPECT_TRUE(std::isfinite(s) && std::isfinite(t));
    // The lines meet where 1 + 1e-4 * t = 0, so s and t are both near -1e4. The determinant is
    // about 1e-8, which is lost in f32 when subtracted from values near 1.
    EXPECT_NEAR(s, -1e4f, 1.0f);
}

// The closest points of the infinite lines have to fall inside both segments; ends are not clamped
// as in ClosestPointsSegmentSegment. That is why the third call fails although the segments are 1
// apart and the limit is 5. A distance equal to the limit fails too.
TEST(ClosestPoint, SegmentsPassWithin)
{
    CVector3 p, q;
    f32 s, t;
    EXPECT_TRUE(SegmentsPassWithin({-1, 0, 0}, {1, 0, 0}, {0, -1, 0.5f}, {0, 1, 0.5f}, &p, &q, &s, &t, 0.6f));
    EXPECT_FALSE(SegmentsPassWithin({-1, 0, 0}, {1, 0, 0}, {0, -1, 0.5f}, {0, 1, 0.5f}, &p, &q, &s, &t, 0.5f));
    // The lines meet beyond the second segment's end.
    EXPECT_FALSE(SegmentsPassWithin({-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 3, 0}, &p, &q, &s, &t, 5.0f));
    // A segment shorter than 2^-22.
    EXPECT_FALSE(SegmentsPassWithin({0, 0, 0}, {1e-7f, 0, 0}, {0, -1, 0}, {0, 1, 0}, &p, &q, &s, &t, 5.0f));
}

TEST(ClosestPoint, ClipSegmentToSphere)
{
    const CSphere sphere = {{0, 0, 0}, 1.0f};
    // Both end points are inputs and outputs. A successful call overwrites them, so they are set
    // again before the next case.
    CVector3 p0 = {-3, 0, 0}, p1 = {3, 0, 0};
    EXPECT_TRUE(ClipSegmentToSphere(sphere, &p0, &p1));
    EXPECT_TRUE(Near3(p0, {-1, 0, 0}, 1e-6f));
    EXPECT_TRUE(Near3(p1, {1, 0, 0}, 1e-6f));
    // Starting inside: only the far end moves.
    p0 = {0.5f, 0, 0};
    p1 = {0.5f, 4, 0};
    EXPECT_TRUE(ClipSegmentToSphere(sphere, &p0, &p1));
    EXPECT_TRUE(Near3(p0, {0.5f, 0, 0}, 0.0f));
    // At x = 0.5 the sphere's surface is at y = sqrt(1 - 0.25), about 0.866.
    EXPECT_TRUE(Near3(p1, {0.5f, std::sqrt(0.75f), 0}, 1e-6f));
    // Missing, and ending before the sphere.
    p0 = {-3, 2, 0};
    p1 = {3, 2, 0};
    EXPECT_FALSE(ClipSegmentToSphere(sphere, &p0, &p1));
    // The line would enter the sphere at x = -1, but this segment ends at x = -2.
    p0 = {-3, 0, 0};
    p1 = {-2, 0, 0};
    EXPECT_FALSE(ClipSegmentToSphere(sphere, &p0, &p1));
}

TEST(ClosestPoint, ADegenerateSegmentIsClippedAsAPoint)
{
    const CSphere sphere = {{0, 0, 0}, 1.0f};
    // Equal end points give no direction to solve along, so the answer comes from whether the
    // point is inside, and an inside point comes back unchanged.
    CVector3 p0 = {5, 0, 0}, p1 = {5, 0, 0};
    EXPECT_FALSE(ClipSegmentToSphere(sphere, &p0, &p1));
    p0 = p1 = {0.5f, 0, 0};
    EXPECT_TRUE(ClipSegmentToSphere(sphere, &p0, &p1));
    EXPECT_TRUE(Near3(p0, {0.5f, 0, 0}, 0.0f));
    EXPECT_TRUE(Near3(p1, {0.5f, 0, 0}, 0.0f));
}

TEST(Segment, IntersectAabb)
{
    const CAabb box = Box({0, 0, 0}, {1, 1, 1});
    f32 t0, t1;
    EXPECT_TRUE(CSegment::IntersectAabb({{-1, 0.5f, 0.5f}, {4, 0, 0}}, box, &t0, &t1));
    // x runs from -1 to 3, so it reaches the box at 1/4 and leaves it at 2/4.
    EXPECT_NEAR(t0, 0.25f, 1e-6f);
    EXPECT_NEAR(t1, 0.5f, 1e-6f);
    // Starting inside: t0 is clamped to 0.
    EXPECT_TRUE(CSegment::IntersectAabb({{0.5f, 0.5f, 0.5f}, {1, 1, 0}}, box, &t0, &t1));
    // The line itself entered at -0.5, before the segment began. The delta has no z part, so only
    // x and y set the exit at 0.5.
    EXPECT_EQ(t0, 0.0f);
    EXPECT_NEAR(t1, 0.5f, 1e-6f);
    // Diagonal miss.
    EXPECT_FALSE(CSegment::IntersectAabb({{2, -1, 0.5f}, {1, 3, 0}}, box, &t0, &t1));
    // Ending before the box.
    EXPECT_FALSE(CSegment::IntersectAabb({{-3, 0.5f, 0.5f}, {1, 0, 0}}, box, &t0, &t1));
}

TEST(Segment, AParallelSegmentOutsideTheSlabMisses)
{
    const CAabb box = Box({0, 0, 0}, {1, 1, 1});
    f32 t0, t1;
    // Parallel to the x slab but outside it, crossing the y and z ranges.
    EXPECT_FALSE(CSegment::IntersectAabb({{2, -1, -1}, {0, 3, 3}}, box, &t0, &t1));
    // Parallel to x and inside its slab.
    EXPECT_TRUE(CSegment::IntersectAabb({{0.5f, -1, -1}, {0, 3, 3}}, box, &t0, &t1));
    // y and z run from -1 to 2, entering at 1/3 and leaving at 2/3; x adds no limit because it
    // never changes.
    EXPECT_NEAR(t0, 1.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(t1, 2.0f / 3.0f, 1e-6f);
    // A zero-length segment is a point test.
    EXPECT_TRUE(CSegment::IntersectAabb({{0.5f, 0.5f, 0.5f}, {0, 0, 0}}, box, &t0, &t1));
    EXPECT_FALSE(CSegment::IntersectAabb({{1.5f, 0.5f, 0.5f}, {0, 0, 0}}, box, &t0, &t1));
}

TEST(Segment, AnEmptyInvertedOrNaNBoxIsNeverHit)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Besides the empty box, one is inverted on all axes and one on y alone, and NaN sits in a
    // minimum or a maximum. If near and far planes were simply sorted, the diagonal would seem to
    // cross the second box from 1/3 to 2/3.
    const CAabb boxes[] = {CAabb::Empty(), Box({1, 1, 1}, {0, 0, 0}), Box({0, 0, 0}, {1, -1, 1}),
                           Box({nan, 0, 0}, {1, 1, 1}), Box({0, 0, 0}, {1, 1, nan})};
    // A diagonal segment through the middle of the unit box, and one that is parallel to two axes.
    const CSegment segments[] = {{{-1, -1, -1}, {3, 3, 3}}, {{-1, 0.5f, 0.5f}, {3, 0, 0}}};
    for (const CAabb& box : boxes)
        for (const CSegment& segment : segments)
        {
            f32 t0 = 0.0f, t1 = 0.0f;
            EXPECT_FALSE(CSegment::IntersectAabb(segment, box, &t0, &t1))
                << box.min.x << " " << box.min.y << " " << box.max.y << " " << box.max.z << " / " << segment.delta.y;
        }
}
} // namespace
