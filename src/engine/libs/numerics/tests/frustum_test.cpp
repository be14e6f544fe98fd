#include "numerics/frustum.h"
#include "numerics/tests/numerics_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace NZyrEngine
{
namespace
{
using testing::Near4;

// A left-handed perspective projection (row vectors, clip depth 0 at near to w at far).
CMatrix44 Perspective(f32 fovY, f32 aspect, f32 zn, f32 zf)
{
    const f32 ys = 1.0f / std::tan(fovY / 2);
    const f32 xs = ys / aspect;
    return CMatrix44{{xs, 0, 0, 0, 0, ys, 0, 0, 0, 0, zf / (zf - zn), 1, 0, 0, -zn * zf / (zf - zn), 0}};
}

// A left-handed orthographic projection of width w and height h.
CMatrix44 Orthographic(f32 w, f32 h, f32 zn, f32 zf)
{
    return CMatrix44{{2 / w, 0, 0, 0, 0, 2 / h, 0, 0, 0, 0, 1 / (zf - zn), 0, 0, 0, -zn / (zf - zn), 1}};
}

CFrustum Built(const CMatrix44& m, bool corners = false)
{
    CFrustum f;
    f.SetFromMatrix(m, corners);
    return f;
}

CAabb Box(f32 x0, f32 y0, f32 z0, f32 x1, f32 y1, f32 z1)
{
    return CAabb{{x0, y0, z0}, {x1, y1, z1}};
}

TEST(FrustumTest, PerspectivePlanesAreUnitAndFacingInwards)
{
    const CFrustum f = Built(Perspective(kPi / 2, 1, 1, 100));
    constexpr f32 r = 0.70710678f;
    constexpr f32 tol = 1e-5f;
    EXPECT_TRUE(Near4(f.planes[CFrustum::kNear], {0, 0, 1, 1}, tol));
    EXPECT_TRUE(Near4(f.planes[CFrustum::kFar], {0, 0, -1, -100}, 1e-3f));
    EXPECT_TRUE(Near4(f.planes[CFrustum::kLeft], {r, 0, r, 0}, tol));
    EXPECT_TRUE(Near4(f.planes[CFrustum::kRight], {-r, 0, r, 0}, tol));
    EXPECT_TRUE(Near4(f.planes[CFrustum::kBottom], {0, r, r, 0}, tol));
    EXPECT_TRUE(Near4(f.planes[CFrustum::kTop], {0, -r, r, 0}, tol));
    EXPECT_EQ(f.orthographic, 0);
    EXPECT_EQ(f.valid, 1);
    // Signs: left first, near and far last; zero counts as negative.
    EXPECT_TRUE(Near4(f.signs[0], {1, -1, 1, -1}, 0));
    EXPECT_TRUE(Near4(f.signs[4], {-1, -1, 1, 1}, 0));
    EXPECT_TRUE(Near4(f.nearFarConstants, {1, -100, 1, -100}, 1e-3f));
    CVector4 exported[6];
    f.ExportPlanes(exported);
    EXPECT_TRUE(Near4(exported[4], f.planes[CFrustum::kTop], 0));
    EXPECT_TRUE(Near4(exported[5], f.planes[CFrustum::kBottom], 0));
}

TEST(FrustumTest, OrthographicSidesAndFlag)
{
    const CFrustum f = Built(Orthographic(20, 10, 0, 50));
    constexpr f32 tol = 1e-4f;
    EXPECT_TRUE(Near4(f.planes[CFrustum::kLeft], {1, 0, 0, -10}, tol));
    EXPECT_TRUE(Near4(f.planes[CFrustum::kRight], {-1, 0, 0, -10}, tol));
    EXPECT_TRUE(Near4(f.planes[CFrustum::kBottom], {0, 1, 0, -5}, tol));
    EXPECT_TRUE(Near4(f.planes[CFrustum::kTop], {0, -1, 0, -5}, tol));
    EXPECT_EQ(f.orthographic, 1);
}

TEST(FrustumTest, CornersOnlyWhenAsked)
{
    CFrustum f = Built(Perspective(kPi / 2, 1, 1, 100), true);
    EXPECT_TRUE(Near4(f.corners[0], {-1, 1, 1, 0}, 1e-4f));
    EXPECT_TRUE(Near4(f.corners[2], {1, -1, 1, 0}, 1e-4f));
    EXPECT_TRUE(Near4(f.corners[6], {100, -100, 100, 0}, 0.05f));
    EXPECT_EQ(f.cornersRequested, 1);
    // Without the flag the previous corners stay.
    f.SetFromMatrix(Orthographic(2, 2, 0, 1), false);
    EXPECT_TRUE(Near4(f.corners[0], {-1, 1, 1, 0}, 1e-4f));
    EXPECT_EQ(f.cornersRequested, 0);
    // A singular matrix still gives planes; its corners are not finite.
    CMatrix44 singular = Perspective(kPi / 2, 1, 1, 100);
    singular.m[0] = 0;
    f.SetFromMatrix(singular, true);
    EXPECT_FALSE(std::isfinite(f.corners[0].x) && std::isfinite(f.corners[0].y) && std::isfinite(f.corners[0].z));
    EXPECT_EQ(f.valid, 1);
    EXPECT_TRUE(Near4(f.planes[CFrustum::kBottom], {0, 0.70710678f, 0.70710678f, 0}, 1e-5f));
}

TEST(FrustumTest, BoxTouchingAPlaneFromOutsideIsOutside)
{
    // Unit planes that are exact in binary, so the touching cases are exact. The raw planes' components are 0 or ±1,
    // but the refined reciprocal square root estimate that scales them differs between processors by a few ulps
    // (1 - 2^-23 on some), so the planes are rounded to those exact values.
    CFrustum f = Built(Orthographic(2, 2, 0, 1));
    for (CVector4& plane : f.planes)
    {
        for (f32* component : {&plane.x, &plane.y, &plane.z, &plane.w})
        {
            ASSERT_NEAR(*component, std::round(*component), 1e-6f);
            *component = std::round(*component);
        }
    }
    ASSERT_EQ(f.planes[CFrustum::kLeft].x, 1.0f);
    ASSERT_EQ(f.planes[CFrustum::kLeft].w, -1.0f);
    struct SCase
    {
        CAabb box;
        i32 intersects;
        i32 inside;
    } cases[] = {
        {Box(-2, -0.5f, 0.2f, -1, 0.5f, 0.8f), 0, 0},       // face on the left plane, extending outwards
        {Box(-1.5f, -0.5f, 0.2f, -0.9f, 0.5f, 0.8f), 1, 0}, // straddles the left plane
        {Box(-0.5f, -0.5f, 0.2f, 0.5f, 0.5f, 0.8f), 1, 1},  // wholly inside
        {Box(-1, -1, 0, 1, 1, 1), 1, 1},                    // exactly the volume: faces on the planes count inside
        {Box(-5, -5, -5, 5, 5, 5), 1, 0},                   // contains the whole frustum
        {Box(-0.5f, -0.5f, 1.5f, 0.5f, 0.5f, 2), 0, 0},     // beyond far
    };
    for (const SCase& c : cases)
    {
        i32 intersects = -1;
        i32 inside = -1;
        f.ClassifyBox(c.box, &intersects, &inside);
        EXPECT_EQ(intersects, c.intersects) << c.box.min.x << " " << c.box.min.z;
        EXPECT_EQ(inside, c.inside) << c.box.min.x << " " << c.box.min.z;
        EXPECT_EQ(f.TestBox(c.box), c.intersects);
    }
}

TEST(FrustumTest, NearPlaneIsIgnoredByTheCascadeTests)
{
    const CFrustum f = Built(Perspective(kPi / 2, 1, 1, 100));
    // Between the eye and the near plane, inside the four side planes and the far plane.
    const CAabb box = Box(-0.1f, -0.1f, 0.5f, 0.1f, 0.1f, 0.8f);
    EXPECT_EQ(f.TestBox(box), 0);
    EXPECT_EQ(f.TestBoxNoNear(box), 1);
    i32 intersects = 0;
    i32 inside = 0;
    f.ClassifyBoxNoNear(box, &intersects, &inside);
    EXPECT_EQ(intersects, 1);
    EXPECT_EQ(inside, 1);
}

TEST(FrustumTest, SphereCapsuleAndCone)
{
    const CFrustum o = Built(Orthographic(2, 2, 0, 1));
    // Touching the left plane from outside at exactly its radius is inside; a hair farther is outside.
    EXPECT_EQ(o.TestSphere({{-1.5f, 0, 0.5f}, 0.5f}), 1);
    EXPECT_EQ(o.TestSphere({{-1.5f, 0, 0.5f}, 0.49f}), 0);
    EXPECT_EQ(o.TestSphere({{0, 0, 0.5f}, 0.0f}), 1);

    // A capsule whose ends are outside different planes passes (conservative), one outside one plane fails.
    EXPECT_EQ(o.TestCapsule({-3, 0, 0.5f}, {3, 0, 0.5f}, 0.1f), 1);
    EXPECT_EQ(o.TestCapsule({-3, 0, 0.5f}, {-2, 0, 0.5f}, 0.1f), 0);
    EXPECT_EQ(o.TestCapsule({-3, 0, 0.5f}, {-2, 0, 0.5f}, 1.0f), 1);

    const CFrustum p = Built(Perspective(kPi / 2, 1, 1, 100));
    struct SCase
    {
        CCone cone;
        i32 expected;
    } cases[] = {
        {{{0, 0, 10}, {1, 0, 0}, 5, 1}, 1},     // apex inside
        {{{-20, 0, 10}, {1, 0, 0}, 15, 1}, 1},  // apex outside the left plane, base reaches in
        {{{-20, 0, 10}, {-1, 0, 0}, 15, 1}, 0}, // pointing away
        {{{-20, 0, 10}, {0, 0, 1}, 5, 2}, 0},   // beside the frustum, parallel to the view
        {{{0, 0, -5}, {0, 0, 1}, 10, 0.5f}, 1}, // behind the eye, reaching past the near plane along the view
        {{{0, 0, -5}, {0, 0, 1}, 3, 0.5f}, 0},  // same, too short
    };
    for (const SCase& c : cases)
        EXPECT_EQ(p.TestCone(c.cone), c.expected) << c.cone.apex.x << " " << c.cone.axis.x << " " << c.cone.length;
}
} // namespace
} // namespace NZyrEngine
