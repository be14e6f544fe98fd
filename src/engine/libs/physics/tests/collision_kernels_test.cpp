#include "physics/dop18.h"
#include "physics/feature_bounds.h"
#include "physics/poly_roots.h"
#include "physics/sweep_reject.h"
#include "physics/sweep_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Coefficients (a0, a1, a2, a3) of a3 (t - r0)(t - r1)(t - r2), expanded independently of the solver.
void FromRoots(f64 a3, f64 r0, f64 r1, f64 r2, f64 out[4])
{
    out[3] = a3;
    out[2] = -a3 * (r0 + r1 + r2);
    out[1] = a3 * (r0 * r1 + r0 * r2 + r1 * r2);
    out[0] = -a3 * r0 * r1 * r2;
}

SPhRootSet Solve(const f64 a[4], f64 lo = 0.0, f64 hi = 1.0)
{
    SPhRootSet set;
    set.lo = lo;
    set.hi = hi;
    set.roots[0] = set.roots[1] = set.roots[2] = HUGE_VAL;
    PhSolveCubic(&set, a[0], a[1], a[2], a[3]);
    return set;
}
} // namespace

TEST(PolyRootsTest, CubicRootsInTheIntervalInTheOrderFound)
{
    struct SCase
    {
        const char* name;
        f64 r[3];
        std::vector<f64> expected;
    };
    const SCase cases[] = {
        {"three in range, trigonometric order", {0.2, 0.5, 0.8}, {0.8, 0.2, 0.5}},
        {"only the middle one in [0, 1)", {-1.0, 0.5, 2.0}, {0.5}},
        {"double root", {0.5, 0.5, 0.25}, {0.25, 0.5}},
        {"triple root", {0.5, 0.5, 0.5}, {0.5, 0.5}},
    };
    for (const SCase& c : cases)
    {
        f64 a[4];
        FromRoots(1.0, c.r[0], c.r[1], c.r[2], a);
        const SPhRootSet s = Solve(a);
        ASSERT_EQ(s.count, static_cast<i32>(c.expected.size())) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(s.roots[i], c.expected[i], 1e-6) << c.name << " root " << i;
        for (i32 i = s.count; i < 3; ++i)
            EXPECT_EQ(s.roots[i], HUGE_VAL) << c.name << ": entries past count are left alone";
    }
}

TEST(PolyRootsTest, IntervalIsHalfOpenAndSmallLeadingTermsFallBack)
{
    // Exact linear roots: one on lo is kept, one on hi is not.
    const f64 onLo[4] = {0.0, 2.0, 0.0, 0.0};
    SPhRootSet s = Solve(onLo);
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.roots[0], 0.0);
    const f64 onHi[4] = {-2.0, 2.0, 0.0, 0.0};
    EXPECT_EQ(Solve(onHi).count, 0);
    // a3 = 5e-5 is below the cubic threshold: t^2 - 0.75 t + 0.125 = (t - 0.25)(t - 0.5) solved as a quadratic
    // (the cubic term would move the roots by about 1e-5 otherwise).
    const f64 q[4] = {0.125, -0.75, 1.0, 5e-5};
    s = Solve(q);
    ASSERT_EQ(s.count, 2);
    EXPECT_DOUBLE_EQ(s.roots[0], 0.25);
    EXPECT_DOUBLE_EQ(s.roots[1], 0.5);
    // Both leading terms negligible: the linear root -a0 / a1.
    const f64 l[4] = {-0.3, 1.0, 0.0, 0.0};
    s = Solve(l);
    ASSERT_EQ(s.count, 1);
    EXPECT_DOUBLE_EQ(s.roots[0], 0.3);
    // No real root: a quadratic with a negative discriminant, and a linear equation with a zero slope.
    const f64 none[4] = {1.0, 0.0, 1.0, 0.0};
    EXPECT_EQ(Solve(none).count, 0);
    const f64 flat[4] = {1.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(Solve(flat).count, 0);
}

TEST(SweepTestsTest, CoplanarityRootsAreSortedWithInfinityForMissing)
{
    // A point falling through a still triangle in the plane y = 0 crosses it once at t = 0.25.
    const SPhMovingPoint p = {{0.2f, 0.1f, 0.2f}, {0.2f, -0.3f, 0.2f}};
    const SPhMovingPoint t0 = {{0, 0, 0}, {0, 0, 0}}, t1 = {{1, 0, 0}, {1, 0, 0}}, t2 = {{0, 0, 1}, {0, 0, 1}};
    f64 r[3];
    PhCoplanarityRoots(p, t0, t1, t2, r);
    EXPECT_NEAR(r[0], 0.25, 1e-6);
    EXPECT_EQ(r[1], HUGE_VAL);
    EXPECT_EQ(r[2], HUGE_VAL);
    EXPECT_TRUE(PhSweepPointTriangle(p, t0, t1, t2));
    // Outside the triangle's area the same fall is no hit.
    const SPhMovingPoint q = {{2.0f, 0.1f, 2.0f}, {2.0f, -0.3f, 2.0f}};
    EXPECT_FALSE(PhSweepPointTriangle(q, t0, t1, t2));
    // A point resting on the triangle at the end is found by the end test (no crossing inside the step).
    const SPhMovingPoint rest = {{0.2f, 0.5f, 0.2f}, {0.2f, 0.00005f, 0.2f}};
    EXPECT_TRUE(PhSweepPointTriangle(rest, t0, t1, t2));
    // Moving parallel to a still triangle: only the end test, and it is 0.2 off the plane.
    const SPhMovingPoint parallel = {{0.1f, 0.2f, 0.1f}, {0.3f, 0.2f, 0.3f}};
    EXPECT_FALSE(PhSweepPointTriangle(parallel, t0, t1, t2));
    // A degenerate triangle never reports a hit.
    EXPECT_FALSE(PhPointTriangleAtTime(1.0, rest, t0, t1, t1));
}

TEST(SweepTestsTest, MovingTriangleMeetsAPointAtTheCoplanarityTime)
{
    // The triangle rises from y = -1 to y = 1 past a still point at y = 0.5: they meet at t = 0.75.
    const SPhMovingPoint p = {{0.2f, 0.5f, 0.2f}, {0.2f, 0.5f, 0.2f}};
    const SPhMovingPoint t0 = {{0, -1, 0}, {0, 1, 0}}, t1 = {{1, -1, 0}, {1, 1, 0}}, t2 = {{0, -1, 1}, {0, 1, 1}};
    f64 r[3];
    PhCoplanarityRoots(p, t0, t1, t2, r);
    EXPECT_NEAR(r[0], 0.75, 1e-6);
    EXPECT_TRUE(PhPointTriangleAtTime(r[0], p, t0, t1, t2));
    EXPECT_FALSE(PhPointTriangleAtTime(0.7, p, t0, t1, t2)) << "0.1 off the plane";
}

TEST(SweepTestsTest, ClosestPointsOfSegmentsClampAndTreatShortSegmentsAsPoints)
{
    struct SCase
    {
        const char* name;
        CVector3 a0, a1, b0, b1;
        f32 s, t;
        f32 distance;
    };
    const SCase cases[] = {
        {"crossing", {-1, 0, 0}, {1, 0, 0}, {0, -1, 1}, {0, 1, 1}, 0.5f, 0.5f, 1.0f},
        {"s clamped to 1", {0, 0, 0}, {1, 0, 0}, {3, -1, 0}, {3, 1, 0}, 1.0f, 0.5f, 2.0f},
        {"t clamped to 0", {-1, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, 3, 0}, 0.75f, 0.0f, 1.0f},
        {"parallel", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, 0.0f, 0.0f, 1.0f},
        {"A is a point", {0.5f, 1, 0}, {0.5f, 1, 0}, {0, 0, 0}, {1, 0, 0}, 0.0f, 0.5f, 1.0f},
        {"B is a point", {0, 0, 0}, {2, 0, 0}, {1.5f, 2, 0}, {1.5f, 2, 0}, 0.75f, 0.0f, 2.0f},
    };
    for (const SCase& c : cases)
    {
        CVector3 pa, pb;
        f32 s, t;
        PhClosestPointsOfSegments(c.a0, c.a1, c.b0, c.b1, &pa, &pb, &s, &t);
        EXPECT_NEAR(s, c.s, 1e-6f) << c.name;
        EXPECT_NEAR(t, c.t, 1e-6f) << c.name;
        EXPECT_NEAR(Length(pa - pb), c.distance, 1e-6f) << c.name;
    }
}

TEST(SweepTestsTest, SegmentCrossingRespectsSideAndThickness)
{
    const CVector3 t0 = {0, 0, 0}, t1 = {0, 0, 1}, t2 = {1, 0, 0};
    SPhSegmentCrossing hit;
    ASSERT_TRUE(PhSegmentTriangleCrossing({0.2f, 1, 0.2f}, {0.2f, -1, 0.2f}, 0.01f, t0, t1, t2, &hit, true));
    EXPECT_NEAR(hit.t, 0.5f, 1e-6f);
    EXPECT_EQ(hit.side, 0);
    EXPECT_NEAR(hit.point.y, 0.0f, 1e-6f);
    EXPECT_GT(hit.normal.y, 0.0f) << "the normal faces the start";
    // Staying above and moving away is no crossing; staying above within h is.
    EXPECT_FALSE(PhSegmentTriangleCrossing({0.2f, 0.005f, 0.2f}, {0.2f, 1, 0.2f}, 0.01f, t0, t1, t2, &hit, true));
    EXPECT_TRUE(PhSegmentTriangleCrossing({0.2f, 1, 0.2f}, {0.2f, 0.005f, 0.2f}, 0.01f, t0, t1, t2, &hit, false));
    EXPECT_EQ(hit.side, 1);
    EXPECT_FALSE(PhSegmentTriangleCrossing({0.2f, 1, 0.2f}, {0.2f, 0.05f, 0.2f}, 0.01f, t0, t1, t2, &hit, true))
        << "0.05 from the plane is farther than h";
    EXPECT_FALSE(PhSegmentTriangleCrossing({0.2f, 1, 0.2f}, {0.2f, -1, 0.2f}, 0.01f, t0, t0, t2, &hit, true))
        << "degenerate triangle";
}

TEST(SweepTestsTest, InflationPushesCornersOutInThePlaneAndSkipsDegenerateOnes)
{
    // A right triangle: each side moves out by the margin, so the legs' corner goes to (-m, -m).
    CVector3 p = {0, 0, 0}, q = {1, 0, 0}, r = {0, 1, 0};
    const f32 m = 0.01f;
    PhInflateTriangle(&p, &q, &r, m);
    EXPECT_NEAR(p.x, -m, 1e-6f);
    EXPECT_NEAR(p.y, -m, 1e-6f);
    EXPECT_EQ(p.z, 0.0f);
    EXPECT_LT(q.y, 0.0f);
    EXPECT_GT(q.x, 1.0f);
    // Three corners on a line (and a repeated corner) stay finite and unmoved.
    CVector3 a = {0, 0, 0}, b = {1, 0, 0}, c = {2, 0, 0};
    PhInflateTriangle(&a, &b, &c, m);
    EXPECT_EQ(b.x, 1.0f);
    EXPECT_TRUE(std::isfinite(a.x) && std::isfinite(c.x));
    CVector3 d = {0, 0, 0}, e = {0, 0, 0}, f = {0, 1, 0};
    PhInflateTriangle(&d, &e, &f, m);
    EXPECT_TRUE(std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(f.y));
    EXPECT_EQ(LengthSquared(PhRadialOffset({1, 0, 0}, {0, 0, 0}, m)), 0.0f) << "zero axis";
}

namespace
{
bool SameBits(const SPhDop18& a, const SPhDop18& b)
{
    return std::memcmp(&a, &b, sizeof(SPhDop18)) == 0;
}
} // namespace

// A unit box worked by hand: x+y spans [0, 2], x-y spans [-1, 1].
TEST(Dop18Test, TheBoxOfTheUnitCubeSpansItsDiagonals)
{
    const SPhDop18 d = SPhDop18::FromBox({0, 0, 0}, {1, 1, 1});
    const f32 lo[9] = {0, 0, 0, 0, 0, 0, -1, -1, -1};
    const f32 hi[9] = {1, 1, 1, 2, 2, 2, 1, 1, 1};
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        EXPECT_EQ(d.min[i], lo[i]) << i;
        EXPECT_EQ(d.max[i], hi[i]) << i;
    }
}

// The vector paths against the portable ones over boxes, points and pairs with signed zeros, huge and tiny
// values, infinities and NaN: the same bits for boxes and grown bounds, the same answer for overlaps.
TEST(Dop18Test, VectorPathsMatchThePortableOnesBitForBit)
{
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const CVector3 points[] = {
        {0.0f, -0.0f, 0.0f},       {1.0f, 2.0f, 3.0f},     {-4.5f, 0.25f, 7.125f}, {1e30f, -1e30f, 3e-38f},
        {0.1f, 0.2f, 0.3f},        {-0.0f, -0.0f, -0.0f},  {inf, 1.0f, -inf},      {nan, 2.0f, 3.0f},
        {1.0f, nan, -2.0f},        {3.4e38f, 3.4e38f, 1.0f}, {-7.0f, -8.0f, -9.0f}, {2.5f, -1.5f, 0.75f},
    };
    std::vector<SPhDop18> boxes;
    for (const CVector3& lo : points)
    {
        for (const CVector3& hi : points)
        {
            const SPhDop18 vector = SPhDop18::FromBox(lo, hi);
            EXPECT_TRUE(SameBits(vector, SPhDop18::FromBoxPortable(lo, hi)));
            boxes.push_back(vector);
        }
    }
    // Points added one by one to an empty DOP and to boxes.
    SPhDop18 grownVector, grownPortable;
    for (const CVector3& p : points)
    {
        grownVector.AddPoint(p);
        grownPortable.AddPointPortable(p);
        EXPECT_TRUE(SameBits(grownVector, grownPortable));
        for (u64 b = 0; b < boxes.size(); b += 7)
        {
            SPhDop18 v = boxes[b], q = boxes[b];
            v.AddPoint(p);
            q.AddPointPortable(p);
            EXPECT_TRUE(SameBits(v, q));
        }
    }
    // Every pair of boxes, the empty DOP and each box against itself included.
    boxes.push_back(SPhDop18());
    u32 overlapping = 0;
    for (const SPhDop18& a : boxes)
    {
        for (const SPhDop18& b : boxes)
        {
            const bool vector = SPhDop18::Overlaps(a, b);
            ASSERT_EQ(vector, SPhDop18::OverlapsPortable(a, b));
            overlapping += vector ? 1 : 0;
        }
    }
    // Both answers occur.
    EXPECT_GT(overlapping, 0u);
    EXPECT_LT(overlapping, boxes.size() * boxes.size());
}

// Boxes that touch on one axis only, or apart on the ninth (y - z) axis alone, are decided there.
TEST(Dop18Test, OverlapIsDecidedOnEveryAxisTheNinthIncluded)
{
    const SPhDop18 a = SPhDop18::FromBox({0, 0, 0}, {1, 1, 1});
    EXPECT_TRUE(SPhDop18::Overlaps(a, SPhDop18::FromBox({1, 0, 0}, {2, 1, 1})));
    EXPECT_FALSE(SPhDop18::Overlaps(a, SPhDop18::FromBox({1.01f, 0, 0}, {2, 1, 1})));
    SPhDop18 ninth = a;
    ninth.min[8] = a.max[8] + 0.5f;
    ninth.max[8] = a.max[8] + 1.0f;
    EXPECT_FALSE(SPhDop18::Overlaps(a, ninth));
    EXPECT_FALSE(SPhDop18::Overlaps(ninth, a));
}

namespace
{
SPhMovingPoint Still(const CVector3& v)
{
    return {v, v};
}

SPhMovingPoint Shifted(const SPhMovingPoint& m, const CVector3& by)
{
    return {m.start + by, m.end + by};
}

// The reject's table: a point and a triangle over a step, whether the reject may call them apart and whether a
// full test of the step touches.
struct SRejectCase
{
    const char* name;
    SPhMovingPoint p, a, b, c;
    bool apart;
    bool hit;
};

std::vector<SRejectCase> RejectCases()
{
    // The triangle lies in y = 0 over x, z in [0, 1] (x + z <= 1); cases move the point and sometimes the triangle.
    const SPhMovingPoint t0 = Still({0, 0, 0}), t1 = Still({1, 0, 0}), t2 = Still({0, 0, 1});
    const CVector3 rise = {0, 0.5f, 0};
    const SPhMovingPoint r0 = {{0, 0, 0}, rise}, r1 = {{1, 0, 0}, CVector3{1, 0, 0} + rise},
                         r2 = {{0, 0, 1}, CVector3{0, 0, 1} + rise};
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    return {
        {"resting on the face", Still({0.2f, 0.00005f, 0.2f}), t0, t1, t2, false, true},
        {"still, 0.001 over the face", Still({0.2f, 0.001f, 0.2f}), t0, t1, t2, true, false},
        {"falling through the face", {{0.2f, 0.1f, 0.2f}, {0.2f, -0.1f, 0.2f}}, t0, t1, t2, false, true},
        {"falling 0.01 beyond the long side", {{0.51f, 0.1f, 0.51f}, {0.51f, -0.1f, 0.51f}}, t0, t1, t2, true, false},
        {"in the plane 0.01 beyond a short side", Still({-0.01f, 0.0f, 0.5f}), t0, t1, t2, true, false},
        // Beyond the side by less than the tolerance: no touch, but too close to be sure.
        {"in the plane 0.00005 beyond a side", Still({-0.00005f, 0.0f, 0.5f}), t0, t1, t2, false, false},
        // Point and triangle rise together: apart in the triangle's frame, though their paths overlap in space.
        {"riding 0.001 over a rising face", {{0.2f, 0.001f, 0.2f}, CVector3{0.2f, 0.001f, 0.2f} + rise}, r0, r1, r2,
         true, false},
        {"a rising face sweeps a still point", Still({0.2f, 0.25f, 0.2f}), r0, r1, r2, false, true},
        // 2^-18 of a coordinate of 1,000 is more than the 0.001 gap: in doubt.
        {"0.001 over a face 1,000 units out", Shifted(Still({0.2f, 0.001f, 0.2f}), {1000, 0, 0}),
         Shifted(t0, {1000, 0, 0}), Shifted(t1, {1000, 0, 0}), Shifted(t2, {1000, 0, 0}), false, false},
        {"a NaN coordinate", Still({0.2f, nan, 0.2f}), t0, t1, t2, false, false},
        {"beyond 2^20", Still({0.2f, 2e6f, 0.2f}), t0, t1, t2, false, false},
        // A triangle that is a point at the start has no directions to test.
        {"degenerate at the start", Still({0.2f, 0.3f, 0.2f}), Still({0, 0, 0}), {{0, 0, 0}, {1, 0, 0}},
         {{0, 0, 0}, {0, 0, 1}}, false, false},
    };
}

// Points and triangles a few tolerances from each other, moving a little (as in a resting pile), some of them far
// from the origin: a random barycentric point, every other one within 0.002 of a side (inside or out), off the
// plane by a few tolerances; each step is the point then the three corners.
std::vector<std::array<SPhMovingPoint, 4>> StepsNearATriangle(u32 count, u32 seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    auto vec = [&](f32 scale) { return CVector3{unit(random) * scale, unit(random) * scale, unit(random) * scale}; };
    std::vector<std::array<SPhMovingPoint, 4>> steps;
    for (u32 i = 0; i < count; ++i)
    {
        const CVector3 origin = vec(i % 4 == 0 ? 300.0f : 10.0f);
        const CVector3 a = origin + vec(1.0f), b = origin + vec(1.0f), c = origin + vec(1.0f);
        const f32 u = i % 2 == 0 ? 0.002f * unit(random) : 0.5f * (unit(random) + 1.0f);
        const f32 v = 0.5f * (unit(random) + 1.0f);
        const CVector3 n = Cross(b - a, c - a);
        const f32 len = Length(n);
        if (!(len > 1e-3f))
            continue;
        const f32 off = 1e-4f * (i % 3 == 0 ? unit(random) * 30.0f : unit(random) * 3.0f);
        const CVector3 onFace = a + (b - a) * u + (c - a) * v;
        const CVector3 p = onFace + n * (off / len);
        const f32 motion = i % 5 == 0 ? 0.0f : 0.003f;
        const CVector3 shared = vec(motion);
        auto move = [&](const CVector3& x) { return SPhMovingPoint{x, x + shared + vec(motion * 0.1f)}; };
        steps.push_back({move(p), move(a), move(b), move(c)});
    }
    return steps;
}

// The vector paths' table of steps: the reject's cases (NaN, far and degenerate), 4,000 steps near a triangle (seed
// nearSeed), then wideCount wide random steps (seed wideSeed) whose paths cancel, overflow or go subnormal (a third
// of them moving; with twoEqualCorners, every seventh has its first two corners the same).
std::vector<std::array<SPhMovingPoint, 4>> VectorPathSteps(u32 nearSeed, u32 wideCount = 0, u32 wideSeed = 0,
                                                           bool twoEqualCorners = false)
{
    std::vector<std::array<SPhMovingPoint, 4>> steps;
    for (const SRejectCase& k : RejectCases())
        steps.push_back({k.p, k.a, k.b, k.c});
    const std::vector<std::array<SPhMovingPoint, 4>> near = StepsNearATriangle(4000, nearSeed);
    steps.insert(steps.end(), near.begin(), near.end());
    std::mt19937 random(wideSeed);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    const f32 scales[] = {1e-30f, 1e-3f, 1.0f, 1e4f, 1e13f, 3e38f};
    for (u32 i = 0; i < wideCount; ++i)
    {
        const f32 scale = scales[i % std::size(scales)];
        auto point = [&] { return CVector3{unit(random) * scale, unit(random) * scale, unit(random) * scale}; };
        std::array<SPhMovingPoint, 4> s;
        for (SPhMovingPoint& m : s)
            m = {point(), i % 3 == 0 ? point() : m.start};
        if (twoEqualCorners && i % 7 == 0)
            s[2] = s[1];
        steps.push_back(s);
    }
    return steps;
}
} // namespace

TEST(SweepRejectTest, ThePointIsApartOnlyWhereNoTestOfTheStepCanTouch)
{
    for (const SRejectCase& k : RejectCases())
    {
        EXPECT_EQ(PhPointTriangleApart(k.p, k.a, k.b, k.c), k.apart) << k.name;
        EXPECT_EQ(PhPointTriangleApartPortable(k.p, k.a, k.b, k.c), k.apart) << k.name;
        EXPECT_EQ(PhSweepPointTriangle(k.p, k.a, k.b, k.c), k.hit) << k.name;
    }
}

TEST(SweepRejectTest, RandomStepsNearATriangleAreNeverApartWhenATestTouches)
{
    // A reject must never hide a touch at the sweep's times or at sampled times, and the vector lanes must answer
    // as the portable path does.
    u32 apart = 0, touching = 0;
    constexpr u32 kCases = 40000;
    const std::vector<std::array<SPhMovingPoint, 4>> steps = StepsNearATriangle(kCases, 11);
    for (u32 i = 0; i < steps.size(); ++i)
    {
        const auto& [mp, m0, m1, m2] = steps[i];
        const bool fast = PhPointTriangleApart(mp, m0, m1, m2);
        ASSERT_EQ(fast, PhPointTriangleApartPortable(mp, m0, m1, m2)) << "case " << i;
        const bool hit = PhSweepPointTriangle(mp, m0, m1, m2);
        touching += hit ? 1 : 0;
        if (!fast)
            continue;
        ++apart;
        ASSERT_FALSE(hit) << "case " << i;
        for (f64 t : {0.0, 0.125, 0.25, 0.5, 0.75, 1.0})
            ASSERT_FALSE(PhPointTriangleAtTime(t, mp, m0, m1, m2)) << "case " << i << " at " << t;
    }
    // Both outcomes are common, so the reject is exercised on either side of its margin.
    EXPECT_GT(apart, kCases / 5) << touching;
    EXPECT_GT(touching, kCases / 50) << apart;
}

TEST(SweepRejectTest, FourLanesAnswerAsOneTestPerLane)
{
    // The table's cases (NaN, far and degenerate lanes among them) and random steps near a triangle, four at a
    // time with every shift, so each case meets every lane and many neighbours: each bit is the one-lane answer,
    // vector and portable alike. Lanes all apart along the normal end the vector pass early; mixed ones do not.
    const std::vector<std::array<SPhMovingPoint, 4>> steps = VectorPathSteps(23);
    u32 mixed = 0, allApart = 0;
    for (u32 first = 0; first < steps.size(); ++first)
    {
        SPhMovingPoint lanes[4][4];
        u32 expected = 0;
        for (u32 k = 0; k < 4; ++k)
        {
            const std::array<SPhMovingPoint, 4>& s = steps[(first + k) % steps.size()];
            std::copy(s.begin(), s.end(), lanes[k]);
            expected |= PhPointTriangleApart(s[0], s[1], s[2], s[3]) ? 1u << k : 0u;
        }
        ASSERT_EQ(PhPointTriangleApart4(lanes), expected) << "first " << first;
        ASSERT_EQ(PhPointTriangleApart4Portable(lanes), expected) << "first " << first;
        mixed += expected != 0 && expected != 0xF ? 1 : 0;
        allApart += expected == 0xF ? 1 : 0;
    }
    EXPECT_GT(mixed, steps.size() / 4);
    EXPECT_GT(allApart, 20u);
}

TEST(SweepRejectTest, EightLanesAnswerAsOneTestPerLane)
{
    // The four-lane test's steps eight at a time with every shift: each bit of the eight-lane answer is the one-lane
    // answer, on the AVX path where the CPU has it and on the two four-lane rejects it falls back to.
    const std::vector<std::array<SPhMovingPoint, 4>> steps = VectorPathSteps(37);
    u32 mixed = 0, allApart = 0, avx = 0;
    for (u32 first = 0; first < steps.size(); ++first)
    {
        SPhMovingPoint lanes[2][4][4];
        u32 expected = 0;
        for (u32 k = 0; k < 8; ++k)
        {
            const std::array<SPhMovingPoint, 4>& s = steps[(first + k) % steps.size()];
            std::copy(s.begin(), s.end(), lanes[k / 4][k % 4]);
            expected |= PhPointTriangleApartPortable(s[0], s[1], s[2], s[3]) ? 1u << k : 0u;
        }
        ASSERT_EQ(PhPointTriangleApart8(lanes[0], lanes[1]), expected) << "first " << first;
        u32 mask = 0;
        if (PhPointTriangleApart8Avx(lanes[0], lanes[1], &mask))
        {
            ++avx;
            ASSERT_EQ(mask, expected) << "first " << first;
        }
        mixed += expected != 0 && expected != 0xFF ? 1 : 0;
        allApart += expected == 0xFF ? 1 : 0;
    }
    EXPECT_GT(mixed, steps.size() / 4);
    EXPECT_GT(allApart, 5u);
    if (avx == 0)
        GTEST_LOG_(INFO) << "no AVX on this CPU: its path was not compared";
}

TEST(SweepTestsTest, VectorCoplanarityCoefficientsMatchThePortableOnesBitForBit)
{
    // The reject's table (NaN, beyond 2^20, degenerate), steps near a triangle as in a resting pile, and wide
    // random steps whose paths cancel, overflow or go subnormal: every path that runs on this machine gives the
    // portable path's bits (any NaN for a NaN, whose payload the paths may pick from either operand).
    const std::vector<std::array<SPhMovingPoint, 4>> steps = VectorPathSteps(29, 3000, 31, true);
    auto same = [](const f64 (&a)[4], const f64 (&b)[4])
    {
        for (u32 k = 0; k < 4; ++k)
        {
            if (!(std::isnan(a[k]) && std::isnan(b[k])) && std::memcmp(&a[k], &b[k], sizeof(f64)) != 0)
                return false;
        }
        return true;
    };
    u32 checked[2] = {0, 0};
    for (u32 i = 0; i < steps.size(); ++i)
    {
        const auto& [p, t0, t1, t2] = steps[i];
        f64 portable[4], sse2[4], avx[4], chosen[4];
        PhCoplanarityCoefficientsPortable(p, t0, t1, t2, portable);
        PhCoplanarityCoefficients(p, t0, t1, t2, chosen);
        ASSERT_TRUE(same(chosen, portable)) << "case " << i;
        if (PhCoplanarityCoefficientsSse2(p, t0, t1, t2, sse2))
        {
            ++checked[0];
            ASSERT_TRUE(same(sse2, portable)) << "case " << i;
        }
        if (PhCoplanarityCoefficientsAvx(p, t0, t1, t2, avx))
        {
            ++checked[1];
            ASSERT_TRUE(same(avx, portable)) << "case " << i;
        }
    }
    // The table holds finite, infinite and NaN coefficients alike.
    u32 kinds[3] = {0, 0, 0};
    for (const auto& [p, t0, t1, t2] : steps)
    {
        f64 c[4];
        PhCoplanarityCoefficientsPortable(p, t0, t1, t2, c);
        for (f64 v : c)
            ++kinds[std::isnan(v) ? 2 : (std::isinf(v) ? 1 : 0)];
    }
    EXPECT_GT(kinds[1], 0u);
    EXPECT_GT(kinds[2], 0u);
#if defined(__SSE2__)
    EXPECT_EQ(checked[0], steps.size());
#endif
    if (checked[1] == 0)
        GTEST_LOG_(INFO) << "no AVX on this CPU: its path was not compared";
}

TEST(SweepTestsTest, FourLaneCoplanarityCoefficientsMatchTheOneLaneOnesBitForBit)
{
    // The one-lane table (NaN, beyond 2^20, degenerate, steps near a triangle, wide steps that cancel, overflow or
    // go subnormal, corners the same) in groups of one to four lanes (the rest null, never read), each group also
    // reversed so that a lane's place in the registers changes: every lane gets the one-lane coefficients, and
    // lanes past the count keep what they held.
    const std::vector<std::array<SPhMovingPoint, 4>> steps = VectorPathSteps(43, 3000, 47, true);
    struct SLane
    {
        SPhMovingPoint m[4];
    };
    std::vector<SLane> lanesOf;
    for (const auto& s : steps)
        lanesOf.push_back({{s[0], s[1], s[2], s[3]}});
    auto same = [](const f64 (&a)[4], const f64 (&b)[4])
    {
        for (u32 k = 0; k < 4; ++k)
        {
            if (!(std::isnan(a[k]) && std::isnan(b[k])) && std::memcmp(&a[k], &b[k], sizeof(f64)) != 0)
                return false;
        }
        return true;
    };
    constexpr f64 kUntouched = -7.0;
    u32 avxGroups = 0;
    for (u32 g = 0, n = 1; g < steps.size(); g += n, n = n % 4 + 1)
    {
        const u32 count = std::min<u32>(n, static_cast<u32>(steps.size() - g));
        for (bool reversed : {false, true})
        {
            const SPhMovingPoint(*lanes[4])[4] = {};
            f64 one[4][4];
            for (u32 k = 0; k < count; ++k)
            {
                const u32 i = g + (reversed ? count - 1 - k : k);
                lanes[k] = &lanesOf[i].m;
                PhCoplanarityCoefficients(steps[i][0], steps[i][1], steps[i][2], steps[i][3], one[k]);
            }
            auto check = [&](const f64 (&out)[4][4], const char* path)
            {
                for (u32 k = 0; k < 4; ++k)
                {
                    const f64 untouched[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
                    ASSERT_TRUE(same(out[k], k < count ? one[k] : untouched))
                        << path << ", cases from " << g << (reversed ? " reversed" : "") << ", lane " << k;
                }
            };
            auto fresh = [&](f64 (&out)[4][4])
            {
                for (auto& lane : out)
                    std::fill(std::begin(lane), std::end(lane), kUntouched);
            };
            f64 portable[4][4], chosen[4][4], avx[4][4];
            fresh(portable);
            fresh(chosen);
            fresh(avx);
            PhCoplanarityCoefficients4Portable(lanes, count, portable);
            check(portable, "portable");
            PhCoplanarityCoefficients4(lanes, count, chosen);
            check(chosen, "chosen");
            if (PhCoplanarityCoefficients4Avx(lanes, count, avx))
            {
                ++avxGroups;
                check(avx, "AVX");
            }
        }
    }
    if (avxGroups == 0)
        GTEST_LOG_(INFO) << "no AVX on this CPU: its path was not compared";
}

TEST(SweepTestsTest, FourLaneTouchTestsMatchTheOneLaneTestBitForBit)
{
    // The reject's table, steps near a triangle as in a resting pile and wide random steps (cancelling,
    // overflowing, subnormal), each tested at its first coplanarity time, at the end, at a frame fraction and at 0;
    // lanes go four at a time with one to four in use (the rest null, never read). Every lane answers as the
    // one-lane test, and a touching lane's corners, point, normal, foot and offset are its bits.
    const std::vector<std::array<SPhMovingPoint, 4>> steps = VectorPathSteps(37, 2000, 41);
    struct STested
    {
        SPhMovingPoint m[4];
        f64 time;
    };
    std::vector<STested> tested;
    for (const auto& s : steps)
    {
        f64 roots[3];
        PhCoplanarityRoots(s[0], s[1], s[2], s[3], roots);
        for (f64 t : {roots[0], 1.0, 0.37109375, 0.0})
        {
            if (t <= 1.0)
                tested.push_back({{s[0], s[1], s[2], s[3]}, t});
        }
    }
    auto same = [](const SPhPointOnTriangle& a, const SPhPointOnTriangle& b)
    { return std::memcmp(&a, &b, sizeof(SPhPointOnTriangle)) == 0; };
    u32 touches = 0, misses = 0, avxGroups = 0;
    for (u32 g = 0, n = 1; g < tested.size(); g += n, n = n % 4 + 1)
    {
        const u32 count = std::min<u32>(n, static_cast<u32>(tested.size() - g));
        const SPhMovingPoint(*lanes[4])[4] = {};
        f64 times[4] = {};
        u32 expected = 0;
        SPhPointOnTriangle one[4];
        for (u32 k = 0; k < count; ++k)
        {
            const STested& c = tested[g + k];
            lanes[k] = &c.m;
            times[k] = c.time;
            const bool touch = PhPointOnTriangleAtTime(c.m, c.time, &one[k]);
            ASSERT_EQ(touch, PhPointTriangleAtTime(c.time, c.m[0], c.m[1], c.m[2], c.m[3])) << "case " << g + k;
            expected |= touch ? 1u << k : 0u;
            (touch ? touches : misses) += 1;
        }
        auto check = [&](u32 mask, const SPhPointOnTriangle (&out)[4], const char* path)
        {
            ASSERT_EQ(mask, expected) << path << ", cases from " << g;
            for (u32 k = 0; k < count; ++k)
                ASSERT_TRUE((expected & (1u << k)) == 0 || same(out[k], one[k])) << path << ", case " << g + k;
        };
        SPhPointOnTriangle portable[4], chosen[4], avx[4];
        check(PhPointOnTriangleAtTime4Portable(lanes, times, count, portable), portable, "portable");
        check(PhPointOnTriangleAtTime4(lanes, times, count, chosen), chosen, "chosen");
        u32 mask = 0;
        if (PhPointOnTriangleAtTime4Avx(lanes, times, count, avx, &mask))
        {
            ++avxGroups;
            check(mask, avx, "AVX");
        }
    }
    // Touches and misses are both common.
    EXPECT_GT(touches, 1000u) << misses;
    EXPECT_GT(misses, 1000u) << touches;
    if (avxGroups == 0)
        GTEST_LOG_(INFO) << "no AVX on this CPU: its path was not compared";
}
