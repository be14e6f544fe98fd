// The biased blend curve against values worked out by hand from its two power branches.
#include "game/qorvale/blend_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
TEST(BlendCurve, KnownValues)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const struct
    {
        f32 x, centre, want;
    } cases[] = {
        {0.25f, 0.5f, 0.0625f},   // 0.25^3 / 0.5^2
        {0.75f, 0.5f, 0.9375f},   // mirror image
        {0.5f, 0.5f, 0.5f},       // the bend point
        {0.0f, 0.3f, 0.0f},       // lower branch at 0
        {1.0f, 0.3f, 1.0f},       // upper branch at 1
        {-0.5f, 0.0f, 0.0f},      // x below 0
        {1.5f, 0.0f, 1.0f},       // x above 1
        {nan, 0.5f, 0.0f},        // NaN x clamps to 0
        {0.5f, 1.0f, 0.0f},       // centre clamped to 0.9999: steep lower branch
        {0.2f, -3.0f, 0.2f},      // negative centre reads 0: identity
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Blend2Ex(c.x, 123.0f, c.centre), c.want, 1e-6f) << c.x << " " << c.centre;
}

TEST(BlendCurve, CentreZeroIsTheIdentity)
{
    for (int i = 0; i <= 20; ++i)
    {
        const f32 x = static_cast<f32>(i) / 20.0f;
        EXPECT_NEAR(Blend2Ex(x, 0.0f, 0.0f), x, 1e-6f);
    }
}

TEST(BlendCurve, PowerRatioRefusesASmallOrMissingDenominator)
{
    EXPECT_EQ(BlendPowerRatio(0.5f, 0.0f, 3.0f), 0.0f);
    EXPECT_EQ(BlendPowerRatio(0.5f, 1e-8f, 3.0f), 0.0f);
    EXPECT_EQ(BlendPowerRatio(0.5f, std::numeric_limits<f32>::quiet_NaN(), 3.0f), 0.0f);
    EXPECT_NEAR(BlendPowerRatio(0.5f, 0.25f, 2.0f), 1.0f, 1e-6f); // 0.25 / 0.25
}
} // namespace
} // namespace NZyrEngine
