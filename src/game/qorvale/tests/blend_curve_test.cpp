// The biased blend curve against values worked out by hand from its two power branches.
#include "game/qorvale/blend_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
TEST(BlendCurve, AFixedCentreGivesThePowerRatiosOfBothBranchesToTheBit)
{
    // The curve written out from its two branches, as a script would compute it.
    const auto reference = [](f32 x, f32 centre)
    {
        x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
        const f32 c = centre > 0.0f ? (centre < 0.9999f ? centre : 0.9999f) : 0.0f;
        const f32 p = 2.0f * (1.0f / (1.0f - c)) - 1.0f;
        const f32 r = x >= c ? 1.0f - BlendPowerRatio(1.0f - x, 1.0f - c, p) : BlendPowerRatio(x, c, p);
        return r > 0.0f ? (r < 1.0f ? r : 1.0f) : 0.0f;
    };
    // Centres at the ends, one whose power underflows (0.9998: c^(p-1) is 0) and one below the ratio's floor.
    for (const f32 centre : {0.0f, 1e-8f, 0.1f, 0.3f, 0.5f, 0.77f, 0.9998f, 0.9999f, 2.0f})
    {
        const CQorBlend2Ex curve(centre);
        for (int i = -2; i <= 42; ++i)
        {
            const f32 x = static_cast<f32>(i) / 40.0f;
            const f32 got = curve(x);
            const f32 want = reference(x, centre);
            EXPECT_EQ(std::memcmp(&got, &want, sizeof(f32)), 0) << x << " " << centre << ": " << got << " vs " << want;
        }
    }
}
} // namespace
} // namespace NZyrEngine
