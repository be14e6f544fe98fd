// Rigid motion read back from particle velocities, support points and pushes of a particle body.
#include "game/qorvale/body_helpers.h"
#include "physics/ph_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The eight corners of a box of half extents (1, 2, 3) about centre, the velocities of a rigid motion.
struct SBox
{
    std::vector<CVector3> positions;
    std::vector<CVector3> velocities;
    SBox(const CVector3& centre, const CVector3& v, const CVector3& w)
    {
        for (int i = 0; i < 8; ++i)
        {
            const CVector3 r = {(i & 1) ? 1.0f : -1.0f, (i & 2) ? 2.0f : -2.0f, (i & 4) ? 3.0f : -3.0f};
            positions.push_back({centre.x + r.x, centre.y + r.y, centre.z + r.z});
            const CVector3 spin = Cross(w, r);
            velocities.push_back({v.x + spin.x, v.y + spin.y, v.z + spin.z});
        }
    }
};

TEST(BodyHelpers, ARigidMotionIsReadBackFromTheParticleVelocities)
{
    struct SCase
    {
        CVector3 linear;
        CVector3 angular;
    };
    const SCase cases[] = {
        {{0.0f, 0.0f, 0.0f}, {0.0f, 2.0f, 0.0f}},
        {{1.0f, -2.0f, 0.5f}, {0.3f, -0.7f, 1.1f}},
        {{4.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
    };
    for (const SCase& c : cases)
    {
        const SBox box({10.0f, -5.0f, 2.0f}, c.linear, c.angular);
        CVector3 linear, angular;
        ComputeRigidMotion(box.positions.data(), box.velocities.data(), box.positions.size(), &linear, &angular);
        EXPECT_NEAR(linear.x, c.linear.x, 1e-5f);
        EXPECT_NEAR(linear.y, c.linear.y, 1e-5f);
        EXPECT_NEAR(linear.z, c.linear.z, 1e-5f);
        EXPECT_NEAR(angular.x, c.angular.x, 1e-5f);
        EXPECT_NEAR(angular.y, c.angular.y, 1e-5f);
        EXPECT_NEAR(angular.z, c.angular.z, 1e-5f);
    }
    // Points on one line cannot carry a spin about it: no angular velocity rather than a blown-up one.
    const CVector3 line[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const CVector3 moving[3] = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    CVector3 linear, angular;
    ComputeRigidMotion(line, moving, 3, &linear, &angular);
    EXPECT_EQ(linear.y, 1.0f);
    EXPECT_EQ(angular.x, 0.0f);
    EXPECT_EQ(angular.y, 0.0f);
    EXPECT_EQ(angular.z, 0.0f);
    ComputeRigidMotion(nullptr, nullptr, 0, &linear, &angular);
    EXPECT_EQ(linear.y, 0.0f);
}

TEST(BodyHelpers, SupportPointsAndPushesOfABody)
{
    CPhBody body;
    const SBox box({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    for (u64 i = 0; i < box.positions.size(); ++i)
    {
        body.positions.Add(box.positions[i]);
        body.velocities.Add(box.velocities[i]);
    }
    body.centre = {0.0f, 0.0f, 0.0f};
    const CVector3 up = GetBodySupportPoint(body, {0.0f, 1.0f, 0.0f});
    EXPECT_EQ(up.y, 2.0f);

    // From the centre: nothing moves.
    PushBodyFromPoint(&body, {0.0f, 0.0f, 0.0f}, 5.0f, 1.0f);
    for (u64 i = 0; i < body.velocities.Count(); ++i)
        EXPECT_EQ(body.velocities[i].x, 0.0f);
    // From the left, with lift: every particle gets (speed, lift, 0).
    PushBodyFromPoint(&body, {-4.0f, 0.0f, 0.0f}, 5.0f, 1.0f);
    for (u64 i = 0; i < body.velocities.Count(); ++i)
    {
        EXPECT_FLOAT_EQ(body.velocities[i].x, 5.0f);
        EXPECT_FLOAT_EQ(body.velocities[i].y, 1.0f);
    }
    CVector3 centre, linear, angular;
    GetBodyRigidState(body, &centre, &linear, &angular);
    EXPECT_FLOAT_EQ(linear.x, 5.0f);
    EXPECT_NEAR(angular.y, 0.0f, 1e-6f);
}
} // namespace
} // namespace NZyrEngine
