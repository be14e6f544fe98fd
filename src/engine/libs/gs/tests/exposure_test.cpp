/*
 * Checks the numbers that exposure computes on the CPU, without any graphics device. They fall
 * into three groups: ring positions derived from a frame counter, light-weight sphere records
 * packed into half floats, and the sizes of a chain of reduction targets. The constants and the
 * chain come from free functions, while the sphere test also fills a CGExposure, which filters,
 * transforms and caps what it is given.
 */
#include "gs/exposure.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
TEST(ExposureConstants, CounterWindowAndAdaptation)
{
    CExposureParams params;
    struct SCase
    {
        u64 counter;
        u32 window;
        u32 viewport;
        u32 start;
        u32 current;
        u32 adapt;
    };
    // A viewport owns 256 entries of the ring, and current is 256 × viewport + counter mod 256:
    // counter 100 in viewport 3 gives 768 + 100 = 868. In the last case start is (511 + 256 − 300)
    // mod 256 = 211.
    const SCase cases[] = {
        {0, 16, 2, 512, 512, 0},     // after a history reset: no adaptation, both at the viewport's ring start
        {300, 16, 1, 284, 300, 1},   // 256 + (300 + 256 − 16) mod 256 and 256 + 300 mod 256
        {256, 0, 0, 0, 0, 1},        // the default window: start equals current once the ring is full
        {100, 16, 3, 868, 868, 1},   // below 256 the window starts at the counter
        {511, 300, 0, 211, 255, 1},  // a window past the ring length wraps within it
    };
    for (const SCase& c : cases)
    {
        params.value6 = c.window;
        const SExposureConstants k = MakeExposureConstants(params, 0.02f, c.counter, c.viewport, 3);
        EXPECT_EQ(k.windowStart, c.start) << "counter " << c.counter;
        EXPECT_EQ(k.current, c.current) << "counter " << c.counter;
        EXPECT_EQ(k.adapt, c.adapt) << "counter " << c.counter;
        EXPECT_EQ(k.viewport, c.viewport);
        EXPECT_EQ(k.sphereCount, 3u);
    }
    params.flags = 0x1FF8; // bit 2 clear
    // Counter 5 is not a reset, so the zero can come from the cleared flag bit alone.
    EXPECT_EQ(MakeExposureConstants(params, 0.02f, 5, 0, 0).adapt, 0u);
    const SExposureConstants defaults = MakeExposureConstants(CExposureParams{}, 0.0333f, 1, 0, 0);
    EXPECT_EQ(defaults.parameterA, 1.0f);
    EXPECT_EQ(defaults.parameterB, -10.0f);
    EXPECT_EQ(defaults.parameterC, 10.0f);
    EXPECT_EQ(defaults.parameterD, 0.5f);
}

TEST(ExposureSpheres, RecordHalvesAndDrops)
{
    const SExposureSphere s = MakeExposureSphere({1.0f, -2.0f, 0.5f}, 2.0f, 1.0f);
    // The exact value is about 0.84264. The half below it is 0x3ABD (0.84229); rounding to nearest
    // would give 0x3ABE (0.84277) instead.
    EXPECT_EQ(s.falloff, 0x3ABDu) << "sqrt(ln 17.118095) / 2 truncated to a half";
    EXPECT_EQ(s.centre[0], 0x3C00u);
    EXPECT_EQ(s.centre[1], 0xC000u);
    EXPECT_EQ(s.radius, 0x4000u);
    EXPECT_EQ(s.strength, 0x3C00u);

    CGExposure exposure;
    // A strength of zero, one too small to matter and NaN are all dropped on adding, so none of
    // them takes up a place.
    exposure.AddSphere({0.0f, 0.0f, 0.0f}, 1.0f, 0.0f);
    exposure.AddSphere({0.0f, 0.0f, 0.0f}, 1.0f, 4.0e-7f);
    exposure.AddSphere({0.0f, 0.0f, 0.0f}, 1.0f, NAN);
    EXPECT_EQ(exposure.GetSphereCount(), 0u);
    CMatrix44 view{};
    view.m[0] = view.m[5] = view.m[10] = view.m[15] = 1.0f;
    view.m[14] = 10.0f; // ten ahead
    exposure.SetSphereView(view);
    // One sphere more than fits: the 257th is ignored and the first 256 stay. A strength of −1 is
    // kept, so negative values count as real ones.
    for (u32 i = 0; i < 257; ++i)
        exposure.AddSphere({0.0f, 0.0f, static_cast<f32>(i)}, 1.0f, -1.0f);
    EXPECT_EQ(exposure.GetSphereCount(), 256u);
    EXPECT_EQ(exposure.GetSphere(0).centre[2], 0x4900u) << "10 in view space";
    EXPECT_EQ(exposure.GetSphere(0).strength, 0xBC00u);
}

TEST(ExposureChain, SizesOfTheReductionTargets)
{
    u32 sizes[4][2] = {};
    // A step divides both sides by 16 and rounds up: 1080 / 16 = 67.5 becomes 68, then 68 / 16 =
    // 4.25 becomes 5. The chain ends once both sides are at most 16, so 17 × 1 still needs one
    // step.
    ASSERT_EQ(ExposureChainSizes(1920, 1080, sizes), 2u);
    EXPECT_EQ(sizes[0][0], 120u);
    EXPECT_EQ(sizes[0][1], 68u);
    EXPECT_EQ(sizes[1][0], 8u);
    EXPECT_EQ(sizes[1][1], 5u);
    EXPECT_EQ(ExposureChainSizes(16, 16, sizes), 0u);
    EXPECT_EQ(ExposureChainSizes(31, 31, sizes), 1u) << "31 × 31 reduces to 2 × 2 once";
    EXPECT_EQ(sizes[0][0], 2u);
    EXPECT_EQ(ExposureChainSizes(17, 1, sizes), 1u);
    EXPECT_EQ(ExposureChainSizes(1u << 30, 1u << 30, sizes), 4u) << "never more than four";
}
} // namespace
