#include "tools/anim_writer/anim_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace NZyrEngine::NAnimWriter
{
namespace
{
struct SHalfCase
{
    f32 value;
    u16 bits;
};

TEST(ToHalf, RoundsToNearestAndSaturatesToInfinityPastTheLargestHalf)
{
    const f32 inf = std::numeric_limits<f32>::infinity();
    const SHalfCase cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.5f, 0x3800},
        {0x1p-24f, 0x0001},
        {0x1p-14f, 0x0400},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        // From 65520 on the nearest half is infinity; the sign stays.
        {65520.0f, 0x7C00},
        {1.0e6f, 0x7C00},
        {-1.0e6f, 0xFC00},
        {3.0e38f, 0x7C00},
        {inf, 0x7C00},
        {-inf, 0xFC00},
    };
    for (const SHalfCase& c : cases)
        EXPECT_EQ(ToHalf(c.value), c.bits) << c.value;
    // NaN stays NaN: all exponent bits and a fraction.
    const u16 nan = ToHalf(std::numeric_limits<f32>::quiet_NaN());
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0);
}
} // namespace
} // namespace NZyrEngine::NAnimWriter
