/*
 * Checks the half-float packing and the constant blocks built on the CPU, by reading single values
 * back at fixed byte offsets. A typical test takes default SRenderParams, changes a few values,
 * runs BuildFrameConstants and compares fields with numbers worked out by hand. The process-wide
 * render settings steer the build too, so the fixture saves and restores them around each test. A
 * build writes into a block that already holds values, and some results depend on what was there
 * before, so the tests of carried-over state keep one block of their own instead of asking for a
 * fresh one.
 */
#include "gs/frame_constants.h"

#include "gs/half_vectors.h"
#include "gs/render_constants.h"
#include "gs/render_settings.h"
#include "gs/render_work_records.h"
#include "io/render_params.h"
#include "numerics/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace NZyrEngine
{
namespace
{
// Offsets are in bytes, so the layout itself is under test: moving a field breaks the reads here.
// Copying the bytes avoids an aliased or misaligned float access.
f32 BlockF32(const SGFrameConstants& block, u32 offset)
{
    f32 value = 0.0f;
    std::memcpy(&value, block.values + offset, 4);
    return value;
}

// For fields that hold integers or flags. Read through BlockF32, an integer 1 would appear as
// about 1.4e-45 and not as 1.0.
u32 BlockU32(const SGFrameConstants& block, u32 offset)
{
    u32 value = 0;
    std::memcpy(&value, block.values + offset, 4);
    return value;
}

// Keeps the process-wide render settings as they were for the next test.
class FrameConstants : public ::testing::Test
{
protected:
    void SetUp() override { m_saved = GetRenderSettings(); }
    // GoogleTest runs this after a failed ASSERT in the test body as well, so a test may change
    // the settings and return early.
    void TearDown() override { GetRenderSettings() = m_saved; }

    // A fresh block built once from the given parameters.
    std::unique_ptr<SGFrameConstants> Build(const SRenderParams& params, bool paused = false)
    {
        // Starting from construction each time means that a field the build leaves alone reads as
        // its constructed default, which some tests rely on.
        auto block = std::make_unique<SGFrameConstants>();
        BuildFrameConstants(block.get(), params, paused);
        return block;
    }

    SRenderSettings m_saved;
};

// Values pass through two entry points, PackHalf4 and CHalf3, and both must give the same bits.
// Overflow and NaN become the largest finite half, 0x7BFF (65504), with the sign kept, so neither
// an infinity nor a NaN comes out.
TEST(HalfPacking, TruncatesAndFlushesAsTheOneConversion)
{
    struct SCase
    {
        f32 value;
        u16 half;
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // 1.5 x 2^-15 shows the difference from a true conversion: a real subnormal would be 768/1024
    // of 2^-14, or 0x0300, while here the mantissa bits of 1.5 stay in place and give 0x0200.
    // Smaller values such as -1e-6 flush to plain zero and lose their sign.
    const SCase cases[] = {
        {std::ldexp(1.0f, -14), 0x0400},
        {1.5f * std::ldexp(1.0f, -15), 0x0200}, // exponent field 0, top mantissa bits kept (not a true subnormal)
        {1e-6f, 0},
        {-1e-6f, 0},
        {nan, 0x7BFF},
        {-nan, 0xFBFF},
        {70000.0f, 0x7BFF},
        {-1e9f, 0xFBFF},
    };
    for (const SCase& c : cases)
    {
        u16 packed[4] = {};
        // The value under test has known neighbours, so a swapped or overwritten component shows
        // up too.
        PackHalf4(packed, c.value, 1.0f, -2.0f, 0.0f);
        EXPECT_EQ(packed[0], c.half) << c.value;
        EXPECT_EQ(packed[1], 0x3C00);
        EXPECT_EQ(packed[2], 0xC000);
        EXPECT_EQ(packed[3], 0);
        const CHalf3 triple(0.5f, c.value, 1.0f);
        EXPECT_EQ(triple.x, 0x3800);
        EXPECT_EQ(triple.y, c.half);
        EXPECT_EQ(triple.z, 0x3C00);
    }
}

TEST_F(FrameConstants, ConstructionHoldsTheDefaults)
{
    const auto block = std::make_unique<SGFrameConstants>();
    EXPECT_EQ(BlockF32(*block, 104), 1.0f);
    EXPECT_EQ(BlockF32(*block, 108), 1.0f);
    EXPECT_EQ(BlockF32(*block, 676), 10.0f);
    EXPECT_EQ(BlockF32(*block, 680), 100.0f);
    EXPECT_EQ(BlockF32(*block, 712), 0.33f);
    EXPECT_EQ(BlockF32(*block, 936), -1.5f);
    EXPECT_EQ(BlockF32(*block, 1004), 1.0f);
    EXPECT_EQ(BlockF32(*block, 1036), std::numeric_limits<f32>::max());
    // Directions 0, 1 and 8 (x, y, z).
    const f32 directions[3][4] = {{0, 0.458123f, 0.0f, -0.888889f},
                                  {1, -0.549602f, 0.503481f, -0.666667f},
                                  {8, 0.430324f, 0.157154f, 0.888889f}};
    for (const auto& d : directions)
        for (u32 axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(BlockF32(*block, 784 + static_cast<u32>(d[0]) * 16 + axis * 4), d[axis + 1], 2e-6f)
                << d[0] << " " << axis;
    EXPECT_EQ(BlockF32(*block, 784 + 12), 0.0f);
}

TEST_F(FrameConstants, ToneMappingWhiteValueAndOperatorSeven)
{
    auto params = std::make_unique<SRenderParams>();
    auto block = Build(*params);
    EXPECT_NEAR(BlockF32(*block, 104), 0.770809f, 1e-6f);
    EXPECT_EQ(BlockF32(*block, 108), 1.0f);
    params->toneMapping.op = 7;
    block = Build(*params);
    EXPECT_EQ(BlockF32(*block, 108), 1.46f);
    // A, B and D all 0 leave the curve without a denominator: the white value stays 1.
    params->toneMapping.curve[0] = 0.0f;
    params->toneMapping.curve[1] = 0.0f;
    params->toneMapping.curve[3] = 0.0f;
    block = Build(*params);
    // This equals the constructed default at offset 104, so it cannot be mistaken for the 0.770809
    // of the default curve.
    EXPECT_EQ(BlockF32(*block, 104), 1.0f);
}

TEST_F(FrameConstants, BloomOffZeroesBothBloomFields)
{
    auto params = std::make_unique<SRenderParams>();
    params->altBloom.flags = 1;
    params->altBloom.intensity = 4.0f;
    GetRenderSettings().bloom = 1;
    auto block = Build(*params);
    EXPECT_EQ(BlockF32(*block, 156), 1.0f);
    EXPECT_EQ(BlockF32(*block, 384), 4.0f);
    // The parameters stay as they were; only the process-wide setting changes, and it overrides
    // both the flag and the intensity of 4.
    GetRenderSettings().bloom = 0;
    block = Build(*params);
    EXPECT_EQ(BlockF32(*block, 156), 0.0f);
    EXPECT_EQ(BlockF32(*block, 384), 0.0f);
}

TEST_F(FrameConstants, AlternateFlagsFollowGroupsGeometryAndTheSwitchWord)
{
    struct SCase
    {
        u32 altFxFlags;
        bool altFog;
        f32 altExposure;
        u32 previousGeometry;
        u32 expected600;
        u32 expected604;
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // The field at 600 needs switch bit 0 and at least one reason: a group, geometry or a non-zero
    // exposure. The field at 604 needs bit 1 on top of that. So switch word 1 with fog on gives 1
    // and 0, and word 2 gives 0 and 0 whatever else is on.
    const SCase cases[] = {
        {3, false, 0.0f, 0, 0, 0}, // every group off, no geometry
        {3, true, 0.0f, 0, 1, 1},  // a group on
        {1, true, 0.0f, 0, 1, 0},  // second bit clear
        {3, false, 0.0f, 1, 1, 1}, // geometry last frame
        {3, false, 0.5f, 0, 1, 1}, // non-zero alternate exposure
        {3, false, nan, 0, 0, 0},  // NaN counts as zero
        {2, true, 1.0f, 1, 0, 0},  // switch bit 0 clear
    };
    for (const SCase& c : cases)
    {
        auto params = std::make_unique<SRenderParams>();
        params->altFx.flags = c.altFxFlags;
        params->altFog.flags = c.altFog ? 1 : 0;
        params->altExposure.exposure = c.altExposure;
        auto block = std::make_unique<SGFrameConstants>();
        // Offset 600 is both input and output: the build reads last frame's geometry mark there
        // and then overwrites it. The mark must therefore be in place before the call.
        std::memcpy(block->values + 600, &c.previousGeometry, 4);
        BuildFrameConstants(block.get(), *params, false);
        EXPECT_EQ(BlockU32(*block, 600), c.expected600) << c.altFxFlags << " " << c.altFog << " " << c.altExposure;
        EXPECT_EQ(BlockU32(*block, 604), c.expected604) << c.altFxFlags << " " << c.altFog << " " << c.altExposure;
    }
}

// With the alternate group off, its slot at 416 repeats the main result, 0.5 x 2 = 1. With it on,
// the slot takes 0.25 as it is; scaling by its intensity of 8 would have given 2.
TEST_F(FrameConstants, AlternateFogCopiesStoredValuesElseTheMainScaledOnes)
{
    auto params = std::make_unique<SRenderParams>();
    params->fog.colour[0] = 0.5f;
    params->fog.intensity = 2.0f;
    params->altFog.fog.colour[0] = 0.25f;
    params->altFog.fog.intensity = 8.0f;
    auto block = Build(*params);
    EXPECT_EQ(BlockF32(*block, 176), 1.0f);
    EXPECT_EQ(BlockF32(*block, 416), 1.0f);
    params->altFog.flags = 1;
    block = Build(*params);
    EXPECT_EQ(BlockF32(*block, 416), 0.25f); // as stored, not scaled
}

TEST_F(FrameConstants, OutlinesDecodeColoursAndRanges)
{
    auto params = std::make_unique<SRenderParams>();
    params->outline.colours[0][0] = 0.5f;
    params->outline.colours[0][1] = 0.02f;
    params->outline.intensity = 3.0f;
    params->outline.flags = 0x3;
    params->outline.ranges[0][0] = 10.0f;
    params->outline.ranges[0][1] = 30.0f;
    params->outline.ranges[1][0] = 40.0f; // maximum not above minimum
    params->outline.ranges[1][1] = 40.0f;
    GetRenderSettings().preset.outlines = 0;
    auto block = Build(*params);
    EXPECT_EQ(BlockF32(*block, 928), 0.0f);
    EXPECT_EQ(BlockF32(*block, 944), 1.0f); // kept from construction
    GetRenderSettings().preset.outlines = 1;
    block = Build(*params);
    EXPECT_EQ(BlockF32(*block, 928), 3.0f);
    // Colours are decoded from sRGB. 0.5 lies on the power curve and gives 0.214041, while 0.02
    // lies on the linear part near black and is divided by 12.92. The fourth component is passed
    // on as it is.
    EXPECT_NEAR(BlockF32(*block, 944), 0.214041f, 1e-6f);
    EXPECT_NEAR(BlockF32(*block, 948), 0.02f * 0.07739938f, 1e-9f);
    EXPECT_EQ(BlockF32(*block, 956), 1.0f);
    // A range becomes the reciprocal of its width and its maximum: 1 / (30 - 10) = 0.05, and 30.
    EXPECT_EQ(BlockF32(*block, 1008), 0.05f);
    EXPECT_EQ(BlockF32(*block, 1024), 30.0f);
    // A range of 40 to 40 has no width, so the largest float stands in for the reciprocal and no
    // division by zero takes place. The third range, which this test leaves alone, has the largest
    // float in both places.
    EXPECT_EQ(BlockF32(*block, 1012), std::numeric_limits<f32>::max());
    EXPECT_EQ(BlockF32(*block, 1028), 40.0f);
    EXPECT_EQ(BlockF32(*block, 1016), std::numeric_limits<f32>::max());
    EXPECT_EQ(BlockF32(*block, 1032), std::numeric_limits<f32>::max());
    // Offset at 45 degrees, length 2.5.
    EXPECT_NEAR(BlockF32(*block, 936), -2.5f * std::cos(0.7853982f), 1e-5f);
}

TEST_F(FrameConstants, RandomValuesAreSignedAndHeldWhilePaused)
{
    CRandom random(0);
    ASSERT_TRUE(SetThreadRandom(&random));
    auto params = std::make_unique<SRenderParams>();
    auto block = std::make_unique<SGFrameConstants>();
    BuildFrameConstants(block.get(), *params, false);
    CRandom reference(0);
    for (u32 i = 0; i < 4; ++i)
    {
        const u32 r = reference.NextU32();
        // The low 23 bits become a fraction, so f lies in [1, 2), and bit 31 picks the sign. Low
        // bits 0x400000 give f = 1.5 and a result of 0.5 or -0.5. The positive branch spans (0, 1]
        // and the negative one [-1, 0), so zero cannot come out.
        const f32 f = std::ldexp(static_cast<f32>(r & 0x7FFFFF), -23) + 1.0f;
        const f32 expected = (r >> 31) != 0 ? 2.0f - f : f - 2.0f;
        EXPECT_EQ(BlockF32(*block, 368 + i * 4), expected) << i;
        EXPECT_NE(expected, 0.0f);
    }
    u8 before[16];
    std::memcpy(before, block->values + 368, 16);
    // The same block is used again here, since holding the values while paused means leaving the
    // bytes of the previous build untouched.
    BuildFrameConstants(block.get(), *params, true);
    EXPECT_EQ(std::memcmp(before, block->values + 368, 16), 0);
    BuildFrameConstants(block.get(), *params, false);
    EXPECT_NE(std::memcmp(before, block->values + 368, 16), 0);
    // The generator is a local of this test, so the thread must let go of it before the function
    // returns.
    SetThreadRandom(nullptr);
}

TEST_F(FrameConstants, ViewDepthConstantsAndAnEmptyDepthRange)
{
    auto view = std::make_unique<SGViewData>();
    const f32 planes[2] = {0.1f, 350.0f};
    std::memcpy(view->constants.values + 1488, planes, 8);
    UpdateViewDepthConstants(view.get());
    f32 out[2] = {};
    std::memcpy(out, view->constants.values + 1496, 8);
    // With near 0.1 and far 350 the pair is far / (far - near) and -near x far / (far - near).
    // Then first + second / z gives 0 at the near plane and 1 at the far plane.
    EXPECT_NEAR(out[0], 1.000286f, 1e-6f);
    EXPECT_NEAR(out[1], -0.1000286f, 1e-7f);
    // Equal planes would divide by zero, so the update leaves the earlier pair standing.
    const f32 flat[2] = {5.0f, 5.0f};
    std::memcpy(view->constants.values + 1488, flat, 8);
    UpdateViewDepthConstants(view.get());
    f32 kept[2] = {};
    std::memcpy(kept, view->constants.values + 1496, 8);
    EXPECT_EQ(kept[0], out[0]);
    EXPECT_EQ(kept[1], out[1]);
}
} // namespace
} // namespace NZyrEngine
