/*
 * Checks the engine's gain, interpolation, angle and curve arithmetic against fixed reference
 * values. The free functions come first, since the curve tests build on the same shapes and
 * decibel conversions: a curve finds the segment for x, interpolates by that segment's kind and
 * then converts the result by its scaling. Expected values follow the engine's fast approximations
 * where these differ from exact mathematics, so tolerances vary from case to case.
 */
#include "engine/soundengine/core/curve.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f64 kPi = 3.14159265358979323846;

TEST(Decibels, FastPowerGivesTheSinglePrecisionValues)
{
    // The fast power does not give exactly 1 at 0 dB. The tolerance is much smaller than that
    // error, so replacing it with an exact power would fail here.
    EXPECT_NEAR(AuDbToLin(0.0f), 0.999039f, 1e-6f);
    EXPECT_NEAR(AuDbToLin(-6.0f), 0.500668f, 1e-6f);
    EXPECT_NEAR(AuDbToLin(-12.0f), 0.250912f, 1e-6f);
    EXPECT_EQ(AuDbToLin(-741.0f), 0.0f);
}

TEST(Decibels, HugeAndNanInputsStayFiniteAndNonNegative)
{
    // Without a bound the exponent bits overflow: infinity from about 770 dB, then -0 and negative gains.
    for (f32 db : {770.0f, 780.0f, 800.0f, 1e6f, std::numeric_limits<f32>::infinity()})
    {
        const f32 gain = AuDbToLin(db);
        EXPECT_TRUE(std::isfinite(gain)) << db;
        // The bound rules out a clamp to some modest gain: 1e37 corresponds to 740 dB, just below
        // the inputs tried.
        EXPECT_GT(gain, 1e37f) << db;
    }
    EXPECT_EQ(AuDbToLin(std::numeric_limits<f32>::quiet_NaN()), 0.0f);
    EXPECT_EQ(AuDbToLin(-std::numeric_limits<f32>::infinity()), 0.0f);
}

TEST(Decibels, RoundTripsWithinTheApproximationsPrecision)
{
    // Steps of 0.5 are exact in binary, so the sum gathers no error and the loop does reach 12.
    for (f32 db = -96.0f; db <= 12.0f; db += 0.5f)
        EXPECT_NEAR(AuLinToDb(AuDbToLin(db)), db, 0.05f) << db;
    EXPECT_EQ(AuLinToDb(0.0f), -4096.0f);
}

TEST(Interpolation, KindsFollowTheirShapes)
{
    struct SCase
    {
        u32 kind;
        f32 t;
        f64 expected;
    };
    // Reference values from the exact shapes, in double precision, from 0 to 1.
    const SCase cases[] = {
        {0, 0.5f, 1.0 - 0.125},
        {1, 0.5f, std::sin(kPi / 4)},
        {2, 0.5f, 0.5 * 2.5 / 2},
        {3, 0.25f, 0.5 * std::sin(kPi * 0.25)},
        {3, 0.75f, 1.0 - 0.5 * std::sin(kPi * 0.25)},
        {4, 0.3f, 0.3},
        {5, 0.5f, 0.5},
        {5, 0.25f, (1 - std::cos(kPi * 0.25)) / 2},
        {6, 0.5f, 0.5 * 1.5 / 2},
        {7, 0.5f, 1.0 - std::cos(kPi / 4)},
        {8, 0.5f, 0.125},
    };
    // The tolerance leaves room for approximated sines and cosines. Kind 0 at t = 0.5, for
    // example, should give 1 - 0.125 = 0.875.
    for (const SCase& c : cases)
        EXPECT_NEAR(AuInterpolate(c.t, 0.0f, 1.0f, c.kind), c.expected, 2e-3) << "kind " << c.kind << " t " << c.t;
    for (u32 kind = 0; kind <= 8; ++kind)
    {
        EXPECT_NEAR(AuInterpolate(0.0f, 2.0f, 6.0f, kind), 2.0f, 0.01f) << kind;
        EXPECT_NEAR(AuInterpolate(1.0f, 2.0f, 6.0f, kind), 6.0f, 0.01f) << kind;
    }
    // Kinds past 8 give 0, which lies outside the range 2 to 6 and so cannot be mistaken for
    // either end.
    EXPECT_EQ(AuInterpolate(0.5f, 2.0f, 6.0f, 9), 0.0f);
    EXPECT_EQ(AuInterpolate(0.5f, 2.0f, 6.0f, 10), 0.0f);
}

TEST(Angles, WholeTurnsAreSubtractedAsCounts)
{
    EXPECT_FLOAT_EQ(DegreesToRadians(90.0f), static_cast<f32>(kPi / 2));
    // 720 degrees hold two whole turns, and it is that count which is taken off: 720 - 2 = 718.
    EXPECT_FLOAT_EQ(DegreesToRadians(720.0f), static_cast<f32>(718.0 * kPi / 180.0));
}

using Curve = AuPoolFixture;

TEST_F(Curve, ScalingKindsConvertTheOutput)
{
    struct SCase
    {
        u32 scaling;
        f32 y;
        f32 expected;
        f32 tolerance;
    };
    const SCase cases[] = {
        {2, 1.0f, 4096.0f, 0},       {2, 2.0f, 4096.0f, 0},     {2, -1.0f, -4096.0f, 0},
        {2, 0.5f, 6.0206f, 0.01f},   {2, -0.5f, -6.0206f, 0.01f}, {2, 0.0f, 0.0f, 1e-6f},
        {3, 1.0f, 10.0f, 0.01f},     {4, -760.0f, 0.0f, 0},     {4, 0.0f, 0.999039f, 1e-6f},
        {0, 0.37f, 0.37f, 0},        {1, -5.0f, -5.0f, 0},
    };
    for (const SCase& c : cases)
    {
        CAuCurve curve;
        const AuCurvePoint point{0.0f, c.y, kAuCurveLinear};
        // With a single point, y is the result at any x, so only the scaling is under test. In
        // kind 2, an input of 0.5 gives -20 * log10(1 - 0.5) = 6.0206, the sign of y is kept, and
        // sizes of 1 or more give 4096.
        ASSERT_EQ(curve.SetPoints(&point, 1, c.scaling), kAuSuccess);
        u32 segment = 99;
        EXPECT_NEAR(curve.Evaluate(3.0f, 0, &segment), c.expected, c.tolerance) << c.scaling << " " << c.y;
        EXPECT_EQ(segment, 0u);
    }
}

TEST_F(Curve, EvaluatesSegmentsByTheirKindAndHoldsTheEnds)
{
    const AuCurvePoint points[] = {{0, 10, kAuCurveLinear}, {10, 20, kAuCurveConstant}, {20, 40, 8}, {30, 0, 11}, {40, 5, 4}};
    CAuCurve curve;
    ASSERT_EQ(curve.SetPoints(points, 5, 0), kAuSuccess);
    struct SCase
    {
        f32 x;
        f32 expected;
        u32 segment;
    };
    // At x = 25 the segment runs from 40 to 0 with kind 8, which gives 0.125 halfway: 40 - 40 *
    // 0.125 = 35.
    const SCase cases[] = {
        {-5, 10, 0}, {0, 10, 0}, {5, 15, 0}, {10, 20, 1}, {15, 20, 1}, {25, 40 - 40 * 0.125f, 2},
        {35, 0, 3},  // a kind above 9 gives 0
        {40, 5, 4},  {99, 5, 4},
    };
    for (const SCase& c : cases)
    {
        u32 segment = 99;
        EXPECT_NEAR(curve.Evaluate(c.x, 0, &segment), c.expected, 1e-4f) << c.x;
        EXPECT_EQ(segment, c.segment) << c.x;
    }
    // The hint is never searched backwards: a value left of the hinted segment takes that segment's start.
    u32 segment = 0;
    // Segment 2 starts at x = 20 with y = 40, so x = 5 gives 40 and not the 15 that a search from
    // the first segment finds.
    EXPECT_EQ(curve.Evaluate(5, 2, &segment), 40.0f);
}

TEST_F(Curve, RefusesEmptyPoints)
{
    CAuCurve curve;
    const AuCurvePoint point{0, 1, kAuCurveLinear};
    EXPECT_EQ(curve.SetPoints(nullptr, 3, 0), kAuInvalidParameter);
    EXPECT_EQ(curve.SetPoints(&point, 0, 0), kAuInvalidParameter);
    EXPECT_EQ(curve.Count(), 0u);
    // An empty curve still evaluates, to 0, so a refused SetPoints does not make a later call
    // fail.
    u32 segment = 5;
    EXPECT_EQ(curve.Evaluate(1, 0, &segment), 0.0f);
}
} // namespace
} // namespace NZyrEngine
