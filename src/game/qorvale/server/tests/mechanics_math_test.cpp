// The player mechanics' arithmetic: the wrap-safe clock, the critically damped spring, the steering limit, the
// slope factor's step at equal angles and the lag-compensated jump's bounds.
#include "game/qorvale/server/players/mechanics_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace NZyrEngine;

TEST(CMechanicsMathTest, ClockComparesAcrossTheWrap)
{
    struct SCase
    {
        u32 a;
        u32 b;
        bool before;
    };
    // 0x80000000 us (35.8 min) is where a signed start turns negative; 0xFFFFFFFE/F are the old sentinel values.
    const SCase cases[] = {{100, 200, true},
                           {200, 100, false},
                           {0x7FFFFFF0u, 0x80000010u, true},
                           {0xFFFFFFF0u, 0x00000010u, true},
                           {0x00000010u, 0xFFFFFFF0u, false},
                           {0xFFFFFFFEu, 0xFFFFFFFFu, true},
                           {5, 5, false}};
    for (const SCase& c : cases)
        EXPECT_EQ(ClockBefore(c.a, c.b), c.before) << c.a << " " << c.b;
    EXPECT_EQ(ClockDelta(0xFFFFFFF0u, 0x10u), 0x20);
    EXPECT_EQ(ClockDelta(0x10u, 0xFFFFFFF0u), -0x20);
}

TEST(CMechanicsMathTest, SpringStepsTowardItsTarget)
{
    f32 x = 1.0f;
    f32 u = 0.0f;
    StepSpring(&x, 0.0f, &u, 0.0f, 0.1f);
    EXPECT_EQ(x, 0.0f) << "a zero time constant jumps";
    EXPECT_EQ(u, 0.0f);

    x = 1.0f;
    u = 0.5f;
    StepSpring(&x, 0.0f, &u, 1.0f, 0.0f);
    EXPECT_EQ(x, 1.0f) << "a zero step changes nothing";
    EXPECT_EQ(u, 0.5f);

    // One step from rest: w = 2, e = exp(0.2), F = 0.2; x = 1.2 / e, u = -0.4 / e.
    x = 1.0f;
    u = 0.0f;
    StepSpring(&x, 0.0f, &u, 1.0f, 0.1f);
    EXPECT_NEAR(x, 1.2 / std::exp(0.2), 1e-6);
    EXPECT_NEAR(u, -0.4 / std::exp(0.2), 1e-6);
    // Critically damped: never past the target, and there at last.
    for (int i = 0; i < 200; ++i)
    {
        StepSpring(&x, 0.0f, &u, 1.0f, 0.1f);
        EXPECT_GE(x, 0.0f);
    }
    EXPECT_NEAR(x, 0.0f, 1e-5);
}

TEST(CMechanicsMathTest, SteeringIsLimitedOnTheSideOfItsRightAxis)
{
    struct SCase
    {
        f32 x, y, limit;
        f32 wantX, wantY;
    };
    const f32 c45 = std::sqrt(0.5f);
    const f32 d = std::sqrt(1.25f) * c45; // a stick of length sqrt(1.25) at 45 degrees
    const SCase cases[] = {
        {1.0f, 0.5f, 45.0f, 1.0f, 0.5f},  // inside the limit: unchanged
        {-1.0f, 0.5f, 45.0f, d, d},       // backwards, right: clamped to +45
        {-1.0f, -0.5f, 45.0f, d, -d},     // backwards, left: clamped to -45
        {-1.0f, 0.0f, 45.0f, c45, 0.0f},  // straight back: y stays 0
        {0.0f, 1.0f, 120.0f, 0.0f, 1.0f}, // a limit past 90 counts as 90
    };
    for (const SCase& c : cases)
    {
        f32 x = c.x;
        f32 y = c.y;
        LimitSteering(&x, &y, c.limit);
        EXPECT_NEAR(x, c.wantX, 1e-5) << c.x << "," << c.y;
        EXPECT_NEAR(y, c.wantY, 1e-5) << c.x << "," << c.y;
    }
}

TEST(CMechanicsMathTest, SlopeFactorStepsAtEqualAngles)
{
    EXPECT_FLOAT_EQ(ChargeSlopeFactor(0.5f, 1.0f, 0.0f), 0.5f);
    EXPECT_FLOAT_EQ(ChargeSlopeFactor(2.0f, 1.0f, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(ChargeSlopeFactor(-1.0f, 1.0f, 0.0f), 0.0f);
    // Equal angles: no NaN, full speed at or past the angle.
    EXPECT_EQ(ChargeSlopeFactor(0.7f, 0.7f, 0.7f), 1.0f);
    EXPECT_EQ(ChargeSlopeFactor(0.9f, 0.7f, 0.7f), 1.0f);
    EXPECT_EQ(ChargeSlopeFactor(0.5f, 0.7f, 0.7f), 0.0f);
}

TEST(CMechanicsMathTest, JumpReportsOutsideTheBoundsAreRefused)
{
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 server[3] = {10.0f, 0.0f, 0.0f};
    struct SCase
    {
        f32 origin[3];
        f32 velocity[3];
        bool accepted;
    };
    const SCase cases[] = {
        {{11.0f, 1.0f, 0.0f}, {0.0f, 8.0f, 3.0f}, true},
        {{10.0f, 0.0f, SQorJumpBounds::kMaxOriginOffset + 0.1f}, {0.0f, 0.0f, 0.0f}, false},
        {{10.0f, 0.0f, 0.0f}, {0.0f, SQorJumpBounds::kMaxSpeed + 1.0f, 0.0f}, false},
        {{nan, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, false},
        {{10.0f, 0.0f, 0.0f}, {0.0f, inf, 0.0f}, false},
        {{3e38f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(AcceptJumpReport(c.origin, c.velocity, server), c.accepted) << c.origin[0] << " " << c.velocity[1];
}

TEST(CMechanicsMathTest, JumpLagIsHalfThePingCapped)
{
    EXPECT_FLOAT_EQ(JumpLagSeconds(true, 0.2f, 1.0f / 60.0f), 0.1f) << "a 200 ms ping advances 0.1 s";
    EXPECT_FLOAT_EQ(JumpLagSeconds(true, 5.0f, 1.0f / 60.0f), SQorJumpBounds::kMaxLagSeconds);
    EXPECT_FLOAT_EQ(JumpLagSeconds(false, 0.2f, 1.0f / 60.0f), 1.0f / 60.0f) << "bots and hosted players: dt";
    EXPECT_FLOAT_EQ(JumpLagSeconds(true, std::numeric_limits<f32>::quiet_NaN(), 0.02f), 0.02f);
    EXPECT_FLOAT_EQ(JumpLagSeconds(true, -1.0f, 0.02f), 0.02f);
}
