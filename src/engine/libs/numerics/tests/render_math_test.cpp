#include "numerics/render_math.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
using ::NZyrEngine::testing::Near3;

TEST(RgbToHsv, PrimariesGreysAndWrappedHues)
{
    struct SCase
    {
        CVector3 rgb;
        CVector3 hsv;
    };
    const SCase cases[] = {
        {{1, 0, 0}, {0, 1, 1}},
        {{0, 1, 0}, {1.0f / 3.0f, 1, 1}},
        {{0, 0, 1}, {2.0f / 3.0f, 1, 1}},
        {{1, 0, 1}, {5.0f / 6.0f, 1, 1}},
        {{0.5f, 0.5f, 0.5f}, {0, 0, 0.5f}},
        {{0, 0, 0}, {0, 0, 0}},
        {{0.8f, 0.4f, 0.2f}, {1.0f / 18.0f, 0.75f, 0.8f}},
    };
    for (const SCase& c : cases)
    {
        CVector3 hsv{9, 9, 9};
        RgbToHsv(&hsv, c.rgb);
        EXPECT_TRUE(Near3(hsv, c.hsv, 1e-6f)) << c.rgb.x << " " << c.rgb.y << " " << c.rgb.z;
    }
}

TEST(MipLevelForDistance, FinerLevelsWhenCloser)
{
    // At 1080 / 1.376382 units one texel of density 1 covers one screen line: level 0.
    const f32 unitDistance = 1080.0f / 1.376382f;
    EXPECT_EQ(MipLevelForDistance(1.0f, unitDistance), 0);
    EXPECT_EQ(MipLevelForDistance(1.0f, unitDistance * 10.0f), 0);
    // Three times closer: 0.5 log2(9) = 1.58, rounded up.
    EXPECT_EQ(MipLevelForDistance(1.0f, unitDistance / 3.0f), 2);
    // Nine times the density at the same distance: the same.
    EXPECT_EQ(MipLevelForDistance(9.0f, unitDistance), 2);
    // A distance of 0 or below counts as 0.000001.
    const i32 nearest = MipLevelForDistance(1.0f, 0.000001f);
    EXPECT_EQ(MipLevelForDistance(1.0f, 0.0f), nearest);
    EXPECT_EQ(MipLevelForDistance(1.0f, -5.0f), nearest);
    EXPECT_EQ(nearest, 30);
    // No density needs no detail.
    EXPECT_EQ(MipLevelForDistance(0.0f, 1.0f), 0);
}
} // namespace
} // namespace NZyrEngine
