#include "numerics/geometry.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace NZyrEngine;
using namespace NZyrEngine::testing;

namespace
{
struct SHit
{
    f32 t = -1.0f;
    CVector3 centre = {0, 0, 0};
    CVector3 normal = {0, 0, 0};
};

TEST(Sweep, SphereAgainstAPoint)
{
    SHit h;
    // Head-on: the sphere's front reaches the point after 3 of 10 units.
    EXPECT_TRUE(SweepSphereVsPoint({5, 0, 0}, {0, 0, 0}, {10, 0, 0}, 2.0f, &h.t, &h.centre, &h.normal));
    EXPECT_NEAR(h.t, 0.3f, 1e-6f);
    EXPECT_TRUE(Near3(h.centre, {3, 0, 0}, 1e-5f));
    EXPECT_TRUE(Near3(h.normal, {-1, 0, 0}, 1e-6f));
    // Already touching at the start.
    EXPECT_TRUE(SweepSphereVsPoint({2, 0, 0}, {0, 0, 0}, {1, 0, 0}, 2.0f, &h.t, &h.centre, &h.normal));
    EXPECT_EQ(h.t, 0.0f);
    // Passing by, and stopping short.
    EXPECT_FALSE(SweepSphereVsPoint({5, 3, 0}, {0, 0, 0}, {10, 0, 0}, 2.0f, &h.t, &h.centre, &h.normal));
    EXPECT_FALSE(SweepSphereVsPoint({5, 0, 0}, {0, 0, 0}, {2, 0, 0}, 2.0f, &h.t, &h.centre, &h.normal));
}

TEST(Sweep, ASphereThatDoesNotMoveTestsItsStart)
{
    SHit h;
    EXPECT_TRUE(SweepSphereVsPoint({1, 0, 0}, {0, 0, 0}, {0, 0, 0}, 2.0f, &h.t, &h.centre, &h.normal));
    EXPECT_EQ(h.t, 0.0f);
    EXPECT_TRUE(Near3(h.normal, {-1, 0, 0}, 1e-6f));
    EXPECT_TRUE(std::isfinite(h.centre.x));
    EXPECT_FALSE(SweepSphereVsPoint({5, 0, 0}, {0, 0, 0}, {0, 0, 0}, 2.0f, &h.t, &h.centre, &h.normal));
    // Moving along a segment's own line: no perpendicular motion.
    EXPECT_FALSE(SweepSphereVsSegment({0, 5, 0}, {0, 6, 0}, {0, 0, 0}, {0, 1, 0}, 1.0f, &h.t, &h.centre, &h.normal));
    EXPECT_TRUE(SweepSphereVsSegment({-1, 0, 0}, {1, 0, 0}, {0, 0.5f, 0}, {2, 0, 0}, 1.0f, &h.t, &h.centre, &h.normal));
    EXPECT_EQ(h.t, 0.0f);
    EXPECT_TRUE(Near3(h.normal, {0, 1, 0}, 1e-6f));
}

TEST(Sweep, SphereAgainstASegment)
{
    SHit h;
    EXPECT_TRUE(SweepSphereVsSegment({0, -1, 5}, {0, 1, 5}, {0, 0, 0}, {0, 0, 10}, 1.0f, &h.t, &h.centre, &h.normal));
    EXPECT_NEAR(h.t, 0.4f, 1e-6f);
    EXPECT_TRUE(Near3(h.centre, {0, 0, 4}, 1e-5f));
    EXPECT_TRUE(Near3(h.normal, {0, 0, -1}, 1e-6f));
    // Beyond the segment's end the cylinder hit is rejected.
    EXPECT_FALSE(SweepSphereVsSegment({0, 2, 5}, {0, 4, 5}, {0, 0, 0}, {0, 0, 10}, 1.0f, &h.t, &h.centre, &h.normal));
    // A segment shorter than 2^-23 is its midpoint.
    EXPECT_TRUE(SweepSphereVsSegment({0, 0, 5}, {0, 0, 5}, {0, 0, 0}, {0, 0, 10}, 1.0f, &h.t, &h.centre, &h.normal));
    EXPECT_NEAR(h.t, 0.4f, 1e-6f);
}

TEST(Sweep, SphereAgainstATriangleFace)
{
    const CVector3 a = {-5, -5, 0}, b = {5, -5, 0}, c = {0, 5, 0};
    SHit h;
    EXPECT_TRUE(SweepSphereVsTriangle(a, b, c, {0, 0, 10}, {0, 0, -20}, 1.0f, &h.t, &h.centre, &h.normal));
    EXPECT_NEAR(h.t, 0.45f, 1e-6f);
    EXPECT_TRUE(Near3(h.centre, {0, 0, 1}, 1e-5f));
    EXPECT_TRUE(Near3(h.normal, {0, 0, 1}, 1e-6f));
    // Moving parallel to the plane above the radius misses; the normal is written anyway.
    h.normal = {9, 9, 9};
    EXPECT_FALSE(SweepSphereVsTriangle(a, b, c, {0, 0, 1.5f}, {3, 0, 0}, 1.0f, &h.t, &h.centre, &h.normal));
    EXPECT_TRUE(Near3(h.normal, {0, 0, 1}, 1e-6f));
    // Moving parallel within the radius: touching from the start.
    EXPECT_TRUE(SweepSphereVsTriangle(a, b, c, {0, 0, 0.5f}, {3, 0, 0}, 1.0f, &h.t, &h.centre, &h.normal));
    EXPECT_EQ(h.t, 0.0f);
    // Stopping short of the plane.
    EXPECT_FALSE(SweepSphereVsTriangle(a, b, c, {0, 0, 10}, {0, 0, -5}, 1.0f, &h.t, &h.centre, &h.normal));
}

TEST(Sweep, SphereAgainstATriangleEdgeBeforeVertex)
{
    const CVector3 a = {0, 0, 0}, b = {4, 0, 0}, c = {0, 4, 0};
    SHit h;
    // Coming down outside the face next to edge ab: the edge is hit.
    EXPECT_TRUE(SweepSphereVsTriangle(a, b, c, {2, -0.6f, 5}, {0, 0, -10}, 1.0f, &h.t, &h.centre, &h.normal));
    EXPECT_NEAR(h.centre.z, 0.8f, 1e-5f);
    EXPECT_NEAR(h.normal.y, -0.6f, 1e-5f);
    // Sliding in the plane towards vertex a and on through the triangle: the sphere touches a at t ≈ 0.23 (its
    // first contacts with the lines of ab and ca lie beyond a and do not count), then crosses edge bc at t ≈ 0.43.
    // An edge hit wins over any vertex hit.
    const CVector3 start = {-3, -3, 0}, motion = {10, 10, 0};
    EXPECT_TRUE(SweepSphereVsTriangle(a, b, c, start, motion, 1.0f, &h.t, &h.centre, &h.normal));
    SHit vertex, edge;
    EXPECT_TRUE(SweepSphereVsPoint(a, start, motion, 1.0f, &vertex.t, &vertex.centre, &vertex.normal));
    EXPECT_TRUE(SweepSphereVsSegment(b, c, start, motion, 1.0f, &edge.t, &edge.centre, &edge.normal));
    EXPECT_LT(vertex.t, edge.t);
    EXPECT_EQ(h.t, edge.t);
    EXPECT_NEAR(h.t, (10.0f - std::sqrt(2.0f)) / 20.0f, 1e-5f);
    EXPECT_TRUE(Near3(h.normal, Normalised3({1, 1, 0}) * -1.0f, 1e-5f));
}

TEST(Sweep, SweptSphereAgainstABox)
{
    const CAabb box = {{0, 0, 0}, {1, 1, 1}};
    // Starting or ending inside.
    EXPECT_TRUE(SweptSphereOverlapsAabb({{0.5f, 0.5f, 0.5f}, 0.1f}, {5, 0, 0}, box));
    EXPECT_TRUE(SweptSphereOverlapsAabb({{-5, 0.5f, 0.5f}, 0.1f}, {5.5f, 0, 0}, box));
    // Passing through a face.
    EXPECT_TRUE(SweptSphereOverlapsAabb({{-5, 0.5f, 0.5f}, 0.1f}, {10, 0, 0}, box));
    // Passing a corner within the radius, and outside it.
    EXPECT_TRUE(SweptSphereOverlapsAabb({{-5, 1.3f, 1.3f}, 0.5f}, {10, 0, 0}, box));
    EXPECT_FALSE(SweptSphereOverlapsAabb({{-5, 1.4f, 1.4f}, 0.5f}, {10, 0, 0}, box));
    // Passing over a face within the radius.
    EXPECT_TRUE(SweptSphereOverlapsAabb({{0.5f, -5, 1.2f}, 0.3f}, {0, 10, 0}, box));
    EXPECT_FALSE(SweptSphereOverlapsAabb({{0.5f, -5, 1.4f}, 0.3f}, {0, 10, 0}, box));
    EXPECT_TRUE(CAabb::OverlapsSweptSphere(box, {{0.5f, -5, 1.2f}, 0.3f}, {0, 10, 0}));
    // No motion tests the start only.
    EXPECT_TRUE(SweptSphereOverlapsAabb({{1.2f, 0.5f, 0.5f}, 0.3f}, {0, 0, 0}, box));
    EXPECT_FALSE(SweptSphereOverlapsAabb({{1.4f, 0.5f, 0.5f}, 0.3f}, {0, 0, 0}, box));
    EXPECT_TRUE(SweptSphereOverlapsAabb({{1.2f, 1.2f, 0.5f}, 0.3f}, {0, 0, 0}, box));
    EXPECT_FALSE(SweptSphereOverlapsAabb({{1.3f, 1.3f, 1.3f}, 0.3f}, {0, 0, 0}, box));
}

// Signed distance to the convex hull of two spheres, by sampling the spheres between them.
f32 HullDistance(const CSphere& a, const CSphere& b, const CVector3& p)
{
    f32 best = 1e9f;
    for (int i = 0; i <= 4000; ++i)
    {
        const f32 l = f32(i) / 4000.0f;
        const CVector3 c = a.centre * (1.0f - l) + b.centre * l;
        best = std::fmin(best, Length(p - c) - (a.radius * (1.0f - l) + b.radius * l));
    }
    return best;
}

TEST(PushOut, PointsInsideTheHullEndOnItsSurface)
{
    struct SCase
    {
        CSphere a, b;
    };
    const SCase cases[] = {
        {{{0, 0, 0}, 1.0f}, {{4, 0, 0}, 1.0f}}, // a capsule
        {{{0, 0, 0}, 2.0f}, {{5, 0, 0}, 0.5f}}, // tapered
        {{{5, 0, 0}, 0.5f}, {{0, 0, 0}, 2.0f}}, // the same, arguments swapped
        {{{0, 1, 0}, 1.5f}, {{1, 4, 2}, 0.75f}},
    };
    std::mt19937 gen(53);
    for (const SCase& c : cases)
    {
        int pushed = 0;
        for (int i = 0; i < 300; ++i)
        {
            // Around the segment between the centres, out to beyond the larger radius.
            const f32 l = std::uniform_real_distribution<f32>(-0.3f, 1.3f)(gen);
            CVector3 p = c.a.centre * (1.0f - l) + c.b.centre * l + RandomVec(gen, 2.5f);
            const f32 before = HullDistance(c.a, c.b, p);
            const bool moved = PushPointOutOfSphereHull(c.a, c.b, &p, 0.0f);
            if (before < -1e-3f)
            {
                ASSERT_TRUE(moved) << p.x << " " << p.y << " " << p.z;
                ASSERT_NEAR(HullDistance(c.a, c.b, p), 0.0f, 2e-3f);
                ++pushed;
            }
            else if (before > 1e-3f)
            {
                ASSERT_FALSE(moved);
            }
        }
        EXPECT_GT(pushed, 20);
    }
}

TEST(PushOut, MarginCentresAndContainedSpheres)
{
    const CSphere a = {{0, 0, 0}, 1.0f}, b = {{4, 0, 0}, 1.0f};
    // The margin inflates the hull.
    CVector3 p = {2.0f, 1.2f, 0.0f};
    EXPECT_TRUE(PushPointOutOfSphereHull(a, b, &p, 0.5f));
    EXPECT_TRUE(Near3(p, {2.0f, 1.5f, 0.0f}, 1e-5f));
    // On the axis: out along a perpendicular.
    p = {2.0f, 0.0f, 0.0f};
    EXPECT_TRUE(PushPointOutOfSphereHull(a, b, &p, 0.0f));
    EXPECT_NEAR(p.x, 2.0f, 1e-5f);
    EXPECT_NEAR(std::sqrt(p.y * p.y + p.z * p.z), 1.0f, 1e-5f);
    // At a centre: out along the axis.
    p = {4.0f, 0.0f, 0.0f};
    EXPECT_TRUE(PushPointOutOfSphereHull(a, b, &p, 0.0f));
    EXPECT_TRUE(Near3(p, {5.0f, 0.0f, 0.0f}, 1e-5f));
    // One sphere inside the other: the hull is the larger sphere; its centre pushes along +Y.
    const CSphere big = {{0, 0, 0}, 3.0f}, small = {{1, 0, 0}, 1.0f};
    p = {0.0f, 0.0f, 0.0f};
    EXPECT_TRUE(PushPointOutOfSphereHull(big, small, &p, 0.0f));
    EXPECT_TRUE(Near3(p, {0.0f, 3.0f, 0.0f}, 1e-6f));
    p = {0.0f, 0.0f, 2.0f};
    EXPECT_TRUE(PushPointOutOfSphereHull(small, big, &p, 0.0f));
    EXPECT_TRUE(Near3(p, {0.0f, 0.0f, 3.0f}, 1e-6f));
    p = {0.0f, 0.0f, 3.5f};
    EXPECT_FALSE(PushPointOutOfSphereHull(big, small, &p, 0.0f));
}
} // namespace
