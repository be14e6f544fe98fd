#include "numerics/geometry.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngine::testing;

namespace
{
bool Encloses(const CSphere& s, const std::vector<CVector3>& points, f32 slack)
{
    for (const CVector3& p : points)
        if (Length(p - s.centre) > s.radius + slack)
            return false;
    return true;
}

TEST(Bounds, BoxesOfPointsAndSpheres)
{
    CAabb box;
    CAabb::FromPoints(&box, nullptr, 0);
    EXPECT_TRUE(std::isinf(box.min.x) && box.min.x > 0.0f);
    EXPECT_TRUE(std::isinf(box.max.z) && box.max.z < 0.0f);
    const CVector3 points[5] = {{1, 2, 3}, {-1, 5, 0}, {0, 0, 7}, {4, -2, 1}, {2, 2, 2}};
    CAabb::FromPoints(&box, points, 5);
    EXPECT_TRUE(Near3(box.min, {-1, -2, 0}, 0.0f));
    EXPECT_TRUE(Near3(box.max, {4, 5, 7}, 0.0f));
    const CSphere spheres[2] = {{{0, 0, 0}, 1.0f}, {{3, 1, -1}, 0.5f}};
    CAabb::FromSpheres(&box, spheres, 2);
    EXPECT_TRUE(Near3(box.min, {-1, -1, -1.5f}, 0.0f));
    EXPECT_TRUE(Near3(box.max, {3.5f, 1.5f, 1}, 0.0f));
    CAabb::FromSpheres(&box, spheres, 0);
    EXPECT_TRUE(std::isinf(box.min.y));
}

TEST(Bounds, OrientedBoxCornersAndExtents)
{
    const COrientedBox obb = {{1, 2, 3}, AxisAngle(kUnitZ, kPi / 2), {2.0f, 1.0f, 0.5f}};
    CVector3 corners[8];
    COrientedBox::GetCorners(obb, corners);
    // Corner 0 is +h on every axis; bit 0 flips the local X (the world Y after the quarter turn).
    EXPECT_TRUE(Near3(corners[0], {1 - 1.0f, 2 + 2.0f, 3 + 0.5f}, 1e-6f));
    EXPECT_TRUE(Near3(corners[1], {1 - 1.0f, 2 - 2.0f, 3 + 0.5f}, 1e-6f));
    EXPECT_TRUE(Near3(corners[2], {1 + 1.0f, 2 + 2.0f, 3 + 0.5f}, 1e-6f));
    EXPECT_TRUE(Near3(corners[4], {1 - 1.0f, 2 + 2.0f, 3 - 0.5f}, 1e-6f));
    CAabb box = {{10, 10, 10}, {11, 11, 11}};
    CAabb::ExtendByOrientedBox(obb, &box); // grows, without resetting
    EXPECT_TRUE(Near3(box.min, {0, 0, 2.5f}, 1e-6f));
    EXPECT_TRUE(Near3(box.max, {11, 11, 11}, 0.0f));
    CSphere s;
    CSphere::FromOrientedBox(&s, obb);
    EXPECT_TRUE(Near3(s.centre, obb.centre, 0.0f));
    EXPECT_NEAR(s.radius, std::sqrt(5.25f), 1e-6f);
}

TEST(Bounds, OrientedBoxFromATransformedBox)
{
    CTransform t;
    t.rotation = AxisAngle(kUnitY, 0.7f);
    t.translation = {1, -2, 3};
    t.scale = 2.0f;
    const CAabb box = {{0, 0, 0}, {2, 4, 6}};
    COrientedBox obb;
    COrientedBox::FromAabb(&obb, box, t);
    CVector3 expect;
    CTransform::TransformPoint(&expect, {1, 2, 3}, t);
    EXPECT_TRUE(Near3(obb.centre, expect, 1e-5f));
    EXPECT_TRUE(Near3(obb.halfExtents, {2, 4, 6}, 0.0f));
    EXPECT_TRUE(Near4(obb.orientation, t.rotation, 0.0f));
    // Every transformed corner of the box lies on the oriented box.
    CVector3 corners[8];
    COrientedBox::GetCorners(obb, corners);
    CVector3 far;
    CTransform::TransformPoint(&far, box.max, t);
    bool found = false;
    for (const CVector3& c : corners)
        found = found || Near3(c, far, 1e-4f);
    EXPECT_TRUE(found);
}

TEST(Bounds, TransformCornersUsesOnlyMinAndMax)
{
    CMatrix44 m = Identity44();
    m.ScaleRows(-2.0f, 1.0f, 3.0f);
    m.m[12] = 5.0f;
    const CAabb box = {{1, 2, 3}, {2, 4, 6}};
    CAabb out;
    CAabb::TransformCorners(&out, box, m);
    EXPECT_TRUE(Near3(out.min, {1, 2, 9}, 0.0f));
    EXPECT_TRUE(Near3(out.max, {3, 4, 18}, 0.0f));
}

TEST(Bounds, MergeSpheres)
{
    CSphere out;
    const CSphere a = {{1, 1, 1}, 2.0f};
    CSphere::Merge(&out, a, a);
    EXPECT_TRUE(Near3(out.centre, a.centre, 0.0f));
    EXPECT_EQ(out.radius, 2.0f);
    const CSphere inside = {{1.5f, 1, 1}, 1.0f};
    CSphere::Merge(&out, a, inside);
    EXPECT_TRUE(Near3(out.centre, a.centre, 0.0f));
    EXPECT_EQ(out.radius, 2.0f);
    CSphere::Merge(&out, inside, a);
    EXPECT_EQ(out.radius, 2.0f);
    // Disjoint: the sphere through the far sides.
    CSphere::Merge(&out, {{0, 0, 0}, 1.0f}, {{10, 0, 0}, 2.0f});
    EXPECT_TRUE(Near3(out.centre, {5.5f, 0, 0}, 1e-5f));
    EXPECT_NEAR(out.radius, 6.5f, 1e-5f);
    // Same centre, different radii: the larger.
    CSphere::Merge(&out, {{0, 0, 0}, 1.0f}, {{0, 0, 0}, 3.0f});
    EXPECT_EQ(out.radius, 3.0f);
    // Same centre, radii so close to zero that the square of their difference underflows: still the larger.
    for (const auto& [first, second] : {std::pair{1e-23f, 0.0f}, std::pair{0.0f, 1e-23f}, std::pair{3e-23f, 2e-23f}})
    {
        CSphere::Merge(&out, {{2, 0, 0}, first}, {{2, 0, 0}, second});
        EXPECT_TRUE(Near3(out.centre, {2, 0, 0}, 0.0f)) << first << " " << second;
        EXPECT_EQ(out.radius, std::fmax(first, second));
    }
}

TEST(Bounds, SphereOfSpheres)
{
    CSphere out;
    CSphere::FromSpheres(&out, nullptr, 0);
    EXPECT_EQ(out.radius, 0.0f);
    const CSphere spheres[4] = {{{0, 0, 0}, 1.0f}, {{5, 0, 0}, 0.5f}, {{0, 4, 0}, 2.0f}, {{1, 1, 3}, 0.1f}};
    CSphere::FromSpheres(&out, spheres, 1);
    EXPECT_EQ(out.radius, 1.0f);
    for (u64 n = 2; n <= 4; ++n)
    {
        CSphere::FromSpheres(&out, spheres, n);
        for (u64 i = 0; i < n; ++i)
            EXPECT_LE(Length(spheres[i].centre - out.centre) + spheres[i].radius, out.radius + 1e-5f);
    }
}

TEST(Bounds, SphereOfPoints)
{
    CSphere out;
    CSphere::FromPoints(&out, nullptr, 0);
    EXPECT_EQ(out.radius, 0.0f);
    const CVector3 one = {3, 4, 5};
    CSphere::FromPoints(&out, &one, 1);
    EXPECT_TRUE(Near3(out.centre, one, 0.0f));
    EXPECT_EQ(out.radius, 0.0f);
    const CVector3 two[2] = {{0, 0, 0}, {0, 6, 8}};
    CSphere::FromPoints(&out, two, 2);
    EXPECT_TRUE(Near3(out.centre, {0, 3, 4}, 0.0f));
    EXPECT_EQ(out.radius, 5.0f);
    // An obtuse triangle: the sphere on its longest edge (each vertex order).
    const CVector3 obtuse[3][3] = {{{0, 0, 0}, {2, 0.5f, 0}, {4, 0, 0}},
                                   {{2, 0.5f, 0}, {4, 0, 0}, {0, 0, 0}},
                                   {{4, 0, 0}, {0, 0, 0}, {2, 0.5f, 0}}};
    for (const auto& tri : obtuse)
    {
        CSphere::FromPoints(&out, tri, 3);
        EXPECT_TRUE(Near3(out.centre, {2, 0, 0}, 1e-6f));
        EXPECT_NEAR(out.radius, 2.0f, 1e-6f);
    }
    // An acute triangle: its circumcircle.
    const CVector3 acute[3] = {{1, 0, 0}, {-0.5f, std::sqrt(0.75f), 0}, {-0.5f, -std::sqrt(0.75f), 0}};
    CSphere::FromPoints(&out, acute, 3);
    EXPECT_TRUE(Near3(out.centre, {0, 0, 0}, 1e-6f));
    EXPECT_NEAR(out.radius, 1.0f, 1e-6f);
    // Collinear: the box-centred sphere.
    const CVector3 line[3] = {{0, 0, 0}, {1, 1, 1}, {4, 4, 4}};
    CSphere::FromPoints(&out, line, 3);
    EXPECT_TRUE(Near3(out.centre, {2, 2, 2}, 0.0f));
    EXPECT_NEAR(out.radius, std::sqrt(12.0f), 1e-6f);
    // Many points are all enclosed.
    std::mt19937 gen(61);
    std::vector<CVector3> cloud;
    for (int i = 0; i < 100; ++i)
        cloud.push_back(RandomVec(gen, 3.0f));
    CSphere::FromPoints(&out, cloud.data(), cloud.size());
    EXPECT_TRUE(Encloses(out, cloud, 1e-5f));
}

TEST(Bounds, IterativeSphereOfPoints)
{
    std::mt19937 gen(67);
    std::vector<CVector3> cloud;
    for (int i = 0; i < 200; ++i)
        cloud.push_back(RandomVec(gen, 2.0f) + CVector3{10, 0, 0});
    CSphere out;
    // A tolerance of at least half the first radius: the first point and its largest distance.
    f32 firstRadius = 0.0f;
    for (const CVector3& p : cloud)
        firstRadius = std::fmax(firstRadius, Length(p - cloud[0]));
    CSphere::FromPointsIterative(&out, cloud.data(), cloud.size(), firstRadius * 0.5f);
    EXPECT_TRUE(Near3(out.centre, cloud[0], 0.0f));
    EXPECT_EQ(out.radius, firstRadius);
    // A fine tolerance: enclosing, and no larger than the box-centred sphere.
    CSphere::FromPointsIterative(&out, cloud.data(), cloud.size(), 1e-3f);
    EXPECT_TRUE(Encloses(out, cloud, 1e-5f));
    CSphere boxed;
    CSphere::FromPoints(&boxed, cloud.data(), cloud.size());
    EXPECT_LE(out.radius, boxed.radius + 1e-3f);
    // A negative tolerance and non-finite points still end.
    CSphere::FromPointsIterative(&out, cloud.data(), cloud.size(), -1.0f);
    EXPECT_TRUE(Encloses(out, cloud, 1e-5f));
    cloud[5] = {INFINITY, 0, 0};
    CSphere::FromPointsIterative(&out, cloud.data(), cloud.size(), 1e-3f);
    // Up to two points go straight to the exact sphere.
    CSphere::FromPointsIterative(&out, cloud.data(), 1, 1e-3f);
    EXPECT_EQ(out.radius, 0.0f);
}

// Twice the area of triangle abc (in the plane z = 0) inside the disc of the sphere, by a fine grid.
f32 GridArea(const CSphere& s, const CVector3& a, const CVector3& b, const CVector3& c)
{
    const int n = 800;
    const f32 lo = -3.0f, hi = 3.0f, step = (hi - lo) / n;
    f32 area = 0.0f;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
        {
            const CVector3 p = {lo + (i + 0.5f) * step, lo + (j + 0.5f) * step, 0.0f};
            if (PointInTriangle(p, a, b, c) && LengthSquared(p - s.centre) <= s.radius * s.radius)
                area += step * step;
        }
    return 2.0f * area;
}

TEST(Area, SphereCutsATriangle)
{
    const CVector3 a = {-2, -1.5f, 0}, b = {2.5f, -1, 0}, c = {0, 2.5f, 0};
    CVector3 point, normal;
    // Containing the whole triangle: twice its area.
    EXPECT_NEAR(CSphere::TriangleOverlapArea({{0, 0, 0}, 10.0f}, a, b, c, &point, &normal), Length(Cross(b - a, c - a)),
                1e-5f);
    EXPECT_TRUE(Near3(normal, {0, 0, 1}, 1e-6f));
    // Missing it.
    EXPECT_EQ(CSphere::TriangleOverlapArea({{0, 0, 5}, 1.0f}, a, b, c, nullptr, nullptr), 0.0f);
    EXPECT_EQ(CSphere::TriangleOverlapArea({{8, 0, 0}, 1.0f}, a, b, c, nullptr, nullptr), 0.0f);
    // Partial overlaps against a grid count: inside the face, over an edge, at a vertex, above the plane.
    const CSphere cases[] = {{{0, 0, 0}, 1.2f},          {{0.2f, -1.4f, 0}, 0.9f}, {{-2, -1.5f, 0}, 1.0f},
                             {{0.5f, 0.5f, 0.6f}, 1.5f}, {{2.0f, 1.0f, 0}, 1.3f},  {{0, 0, 0}, 2.2f}};
    for (const CSphere& s : cases)
    {
        CSphere inPlane = s;
        const f32 rr = s.radius * s.radius - s.centre.z * s.centre.z;
        inPlane.centre.z = 0.0f;
        inPlane.radius = std::sqrt(rr);
        const f32 expect = GridArea(inPlane, a, b, c);
        EXPECT_NEAR(CSphere::TriangleOverlapArea(s, a, b, c, &point, &normal), expect, 0.03f)
            << s.centre.x << " " << s.centre.y << " " << s.centre.z << " " << s.radius;
    }
    // A degenerate triangle: the centroid, a zero normal and no area.
    EXPECT_EQ(CSphere::TriangleOverlapArea({{0, 0, 0}, 5.0f}, a, b, b, &point, &normal), 0.0f);
    EXPECT_TRUE(Near3(point, (a + b + b) * (1.0f / 3.0f), 1e-6f));
    EXPECT_TRUE(Near3(normal, {0, 0, 0}, 0.0f));
}

TEST(Area, DiscTriangleArea)
{
    // A right triangle with its corner at the disc centre and legs through the circle: a quarter disc.
    const f32 area = DiscTriangleArea({0, 0, 0}, 1.0f, {0, 0, 0}, {5, 0, 0}, {0, 5, 0}, 1.0f);
    EXPECT_NEAR(area, kPi / 2.0f, 1e-5f);
    EXPECT_EQ(DiscTriangleArea({0, 0, 0}, 1.0f, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, 1.0f), 0.0f);
}
} // namespace
