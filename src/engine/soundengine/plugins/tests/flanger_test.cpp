/*
 * Runs the flanger on small planar buffers at 48 kHz and checks the samples, delay-line sizes and
 * result codes that come back. Each test builds a fixture that creates the parameters, lets the
 * test change them and then initialises the effect, since the line sizes follow from the
 * parameters. Process rewrites the buffer in place, so the input array is also the output. With
 * the LFO off the delay stands still and outputs can be compared exactly; the swept case only asks
 * for finite values.
 */
#include "engine/soundengine/plugins/flanger.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A flanger on a layout; Setup adjusts the parameters before Init.
struct FlangerFixture
{
    template <typename Setup> FlangerFixture(AuChannelLayout layout, Setup setup)
    {
        // The parameters need their defaults from Init before setup overrides some of them, and
        // setup must finish before the effect's Init reads them.
        params = static_cast<CAuFlangerFXParams*>(CreateFlangerFXParams(allocator));
        params->Init(allocator, nullptr, 0);
        setup(*params);
        fx = static_cast<CAuFlangerFX*>(CreateFlangerFX(allocator));
        AuPcmFormat format{48000, layout, 0};
        result = fx->Init(allocator, nullptr, params, &format);
    }
    ~FlangerFixture()
    {
        // The effect ends before the parameters it was initialised with. The live count is read
        // only after both, so a block leaked by either one fails the test that built the fixture.
        fx->Term(allocator);
        params->Term(allocator);
        EXPECT_EQ(allocator.live, 0);
    }
    TestAllocator allocator;
    CAuFlangerFXParams* params = nullptr;
    CAuFlangerFX* fx = nullptr;
    AuResult result = 0;
};

void LfoOff(CAuFlangerFXParams& p)
{
    // This switch is a one-byte parameter, so it is passed with size 1 instead of the 4 bytes of a
    // float.
    const u8 off = 0;
    p.SetParameter(14, &off, 1);
}

TEST(Flanger, DelayLinesAreSizedFromTheDelayTime)
{
    FlangerFixture three(AuStandardLayout(0x4), [](CAuFlangerFXParams&) {});
    ASSERT_EQ(three.result, kAuSuccess);
    // 144 frames at 48 kHz are 3 ms, the delay used when the test sets none.
    EXPECT_EQ(three.fx->Line(0).delay, 144u);
    EXPECT_EQ(three.fx->Line(0).length, 1312u);
    EXPECT_EQ(three.fx->TailFrames(), 144u);
    FlangerFixture short_(AuStandardLayout(0x4), [](CAuFlangerFXParams& p) { SetFloatParameter(p, 0, 0.1f); });
    // 0.1 ms would be only 4.8 frames at 48 kHz, but the line still gets 8.
    EXPECT_EQ(short_.fx->Line(0).delay, 8u);
    FlangerFixture deep(AuStandardLayout(0x4), [](CAuFlangerFXParams& p) { SetFloatParameter(p, 10, 100.0f); });
    EXPECT_EQ(deep.fx->Line(0).range, 140u); // the sweep stays below the delay
}

TEST(Flanger, CombSettingsGiveADelayOrThePlainInput)
{
    struct Case
    {
        f32 blend, feedforward;
        // Frames by which the impulse is expected to move: the full 144-frame delay when only the
        // delayed path is on, 0 when only the blend path is on.
        u32 shift;
    } cases[] = {{0.0f, 1.0f, 144}, {1.0f, 0.0f, 0}};
    for (const Case& c : cases)
    {
        FlangerFixture f(AuStandardLayout(0x4), [&](CAuFlangerFXParams& p) {
            LfoOff(p);
            SetFloatParameter(p, 5, c.blend);
            SetFloatParameter(p, 6, c.feedforward);
        });
        std::vector<f32> samples(512, 0.0f);
        // A single 1 at frame 3 shows delay and gain together: it must come out as exactly 1 at
        // frame 147 or at frame 3, with exact zeros elsewhere.
        samples[3] = 1.0f;
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 512, 512};
        f.fx->Process(buffer);
        for (u32 i = 0; i < 512; ++i)
            ASSERT_EQ(samples[i], i == 3 + c.shift ? 1.0f : 0.0f) << "shift " << c.shift << " at " << i;
    }
}

TEST(Flanger, DryOnlyShortBuffersAndSkippedPlanes)
{
    // Wet 0 %: the dry input times the output level.
    FlangerFixture dry(AuStandardLayout(0x4), [](CAuFlangerFXParams& p) {
        SetFloatParameter(p, 1, 0.0f);
        SetFloatParameter(p, 16, -6.0f);
        SetFloatParameter(p, 6, 1.0f);
    });
    std::vector<f32> samples(64, 0.5f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 64, 64};
    dry.fx->Process(buffer);
    for (f32 v : samples)
        ASSERT_NEAR(v, 0.5f * std::pow(10.0f, -0.3f), 1e-6f);

    // 31 valid frames pass unprocessed, 32 are processed.
    FlangerFixture f(AuStandardLayout(0x4), [](CAuFlangerFXParams& p) { LfoOff(p); });
    std::vector<f32> ones(64, 1.0f);
    AuPluginBuffer shortBuffer{ones.data(), AuStandardLayout(0x4), kAuDataReady, 64, 31};
    f.fx->Process(shortBuffer);
    // The order of the two calls matters: the 31-frame call leaves the ones in place, so the
    // 32-frame call on the same memory still has them as input.
    EXPECT_EQ(ones[0], 1.0f);
    shortBuffer.validFrames = 32;
    f.fx->Process(shortBuffer);
    EXPECT_EQ(ones[0], 0.0f); // all wet, a plain delay: nothing has come through yet

    // 5.1 with centre and LFE left out: four lines, the centre and LFE planes untouched.
    FlangerFixture surround(AuStandardLayout(0x60F), [](CAuFlangerFXParams& p) { LfoOff(p); });
    EXPECT_EQ(surround.fx->LineCount(), 4u);
    std::vector<f32> planes(6 * 64, 1.0f);
    AuPluginBuffer six{planes.data(), AuStandardLayout(0x60F), kAuDataReady, 64, 64};
    surround.fx->Process(six);
    // Planes follow each other every 64 samples, with the centre at index 2 and the LFE last at
    // index 5. The other four start with the empty delay line's 0.
    for (u32 c = 0; c < 6; ++c)
        EXPECT_EQ(planes[c * 64], c == 2 || c == 5 ? 1.0f : 0.0f) << c;

    const f32 one = 1.0f;
    EXPECT_EQ(f.params->SetParameter(0, nullptr, 4), kAuInvalidParameter);
    EXPECT_EQ(f.params->SetParameter(40, &one, 4), kAuSuccess);
}

TEST(Flanger, SweptCombWithFeedbackStaysBounded)
{
    FlangerFixture f(AuStandardLayout(0x3), [](CAuFlangerFXParams& p) {
        SetFloatParameter(p, 10, 100.0f);
        SetFloatParameter(p, 9, 5.0f);
        SetFloatParameter(p, 7, 5.0f); // feedback past 1 is held below it
        SetFloatParameter(p, 5, 0.7f);
        SetFloatParameter(p, 6, 0.7f);
    });
    std::vector<f32> samples(2 * 1024);
    // 20 rounds of 1024 frames are about 142 trips through a 144-frame line. A feedback of 5 that
    // was not held back would overflow a float after roughly 55 trips.
    for (int round = 0; round < 20; ++round)
    {
        for (u32 i = 0; i < samples.size(); ++i)
            samples[i] = (i % 7 == 0) ? 0.5f : -0.1f;
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
        f.fx->Process(buffer);
        for (f32 v : samples)
            ASSERT_TRUE(std::isfinite(v));
    }
}
} // namespace
} // namespace NZyrEngine
