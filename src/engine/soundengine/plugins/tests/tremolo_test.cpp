/*
 * Checks the tremolo effect by running blocks of constant samples through Process, so that any
 * change in a sample is the effect's own gain. The fixture sets parameters before Init, and the
 * tests then look at the samples, the LFO state and the parameter object's change flag. Buffers
 * are planar: frame i of plane c is at c * frames + i.
 */
#include "engine/soundengine/plugins/tests/test_allocator.h"
#include "engine/soundengine/plugins/tremolo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A tremolo on a layout with its parameter object; values are set before Init through Setup.
struct TremoloFixture
{
    template <typename Setup> TremoloFixture(AuChannelLayout layout, Setup setup)
    {
        params = static_cast<CAuTremoloFXParams*>(CreateTremoloFXParams(allocator));
        params->Init(allocator, nullptr, 0);
        // Runs before Init, so Init already sees the chosen values, including those that act only
        // at allocation.
        setup(*params);
        fx = static_cast<CAuTremoloFX*>(CreateTremoloFX(allocator));
        AuPcmFormat format{48000, layout, 0};
        result = fx->Init(allocator, nullptr, params, &format);
    }
    // The effect goes before the parameter object it was given in Init; the allocator must then
    // have no live blocks.
    ~TremoloFixture()
    {
        fx->Term(allocator);
        params->Term(allocator);
        EXPECT_EQ(allocator.live, 0);
    }
    TestAllocator allocator;
    CAuTremoloFXParams* params = nullptr;
    CAuTremoloFX* fx = nullptr;
    AuResult result = 0;
};

TEST(Tremolo, NoDepthAtUnitGainLeavesEveryWaveformAlone)
{
    // The waveform is passed as a float parameter, so the loop counts in floats; 0 to 4 are exact.
    for (f32 waveform = 0; waveform < 5; ++waveform)
    {
        TremoloFixture t(AuStandardLayout(0x3), [&](CAuTremoloFXParams& p) {
            SetFloatParameter(p, 1, 0.0f);
            SetFloatParameter(p, 3, waveform);
            SetFloatParameter(p, 2, 7.0f);
        });
        ASSERT_EQ(t.result, kAuSuccess);
        std::vector<f32> samples(2 * 256, 0.75f);
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 256, 256};
        t.fx->Process(buffer);
        // Exact equality is meant: with zero depth the gain must be precisely 1, not merely close
        // to it.
        for (f32 v : samples)
            ASSERT_EQ(v, 0.75f) << waveform;
    }
}

TEST(Tremolo, FullDepthSquareGatesHalfOfEachPeriod)
{
    TremoloFixture t(AuStandardLayout(0x4), [](CAuTremoloFXParams& p) {
        SetFloatParameter(p, 3, 2.0f);   // square
        SetFloatParameter(p, 2, 100.0f); // 480 samples a period
        SetFloatParameter(p, 5, 50.0f);
    });
    ASSERT_EQ(t.result, kAuSuccess);
    // 960 frames are two periods of 480, so an even split gives 480 open and 480 closed samples.
    // The tolerance of 2 allows for where the edges fall.
    std::vector<f32> samples(960, 1.0f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 960, 960};
    t.fx->Process(buffer);
    u32 on = 0, off = 0;
    for (f32 v : samples)
    {
        // No value between 0 and 1 is accepted, so the edges of the square must not be smoothed.
        ASSERT_TRUE(v == 0.0f || v == 1.0f) << v;
        (v == 1.0f ? on : off) += 1;
    }
    EXPECT_NEAR(static_cast<f64>(on), 480.0, 2.0);
    EXPECT_NEAR(static_cast<f64>(off), 480.0, 2.0);
}

TEST(Tremolo, CentreAndLfeLeftOutOnFivePointOne)
{
    TremoloFixture t(AuStandardLayout(0x60F), [](CAuTremoloFXParams& p) {
        const u8 off = 0;
        p.SetParameter(10, &off, 1);
        p.SetParameter(11, &off, 1);
        SetFloatParameter(p, 2, 50.0f);
    });
    ASSERT_EQ(t.result, kAuSuccess);
    // Six channels less the two switched off; those left out get no LFO at all.
    EXPECT_EQ(t.fx->Lfos().count, 4u);
    std::vector<f32> samples(6 * 512, 1.0f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x60F), kAuDataReady, 512, 512};
    t.fx->Process(buffer);
    for (u32 c = 0; c < 6; ++c)
    {
        bool changed = false;
        for (u32 i = 0; i < 512; ++i)
            changed |= samples[c * 512 + i] != 1.0f;
        // The centre is plane 2 and the LFE plane 5, the last one, although its mask bit comes
        // before those of the two surrounds.
        EXPECT_EQ(changed, c != 2 && c != 5) << "plane " << c;
    }
}

TEST(Tremolo, OutputGainGlidesAndPhaseOffsetWaitsForTheChannels)
{
    TremoloFixture t(AuStandardLayout(0x3), [](CAuTremoloFXParams& p) { SetFloatParameter(p, 1, 0.0f); });
    ASSERT_EQ(t.result, kAuSuccess);
    // Cleared by hand so that the next two calls show which parameters raise it.
    t.params->values.lfoChanged = 0;
    SetFloatParameter(*t.params, 6, 90.0f);
    EXPECT_EQ(t.params->values.lfoChanged, 0); // phase offset acts only at allocation
    SetFloatParameter(*t.params, 9, -6.0f);
    EXPECT_EQ(t.params->values.lfoChanged, 1);
    const f32 phaseBefore = t.fx->Lfos().lfos[0].phase;
    std::vector<f32> samples(2 * 128, 1.0f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 128, 128};
    t.fx->Process(buffer);
    const f32 target = std::pow(10.0f, -0.3f);
    // The gain moves in a straight line over the block and arrives on its last frame: at k = 64 it
    // is halfway between 1 and 0.501, about 0.751.
    for (u32 k = 1; k <= 128; ++k)
        ASSERT_NEAR(samples[k - 1], 1.0f + static_cast<f32>(k) * (target - 1.0f) / 128.0f, 1e-6f) << k;
    EXPECT_NEAR(samples[127], target, 1e-6f);
    // The frequency was never set, so this also pins the default at 1 Hz: 128 frames advance the
    // phase by about 0.0168 radians. It advances even at zero depth.
    EXPECT_NEAR(t.fx->Lfos().lfos[0].phase, phaseBefore + 128.0f * 6.2831855f / 48000.0f, 1e-5f);

    const f32 one = 1.0f;
    EXPECT_EQ(t.params->SetParameter(3, nullptr, 4), kAuInvalidParameter);
    EXPECT_EQ(t.params->SetParameter(40, &one, 4), kAuSuccess); // unknown ids are ignored
}

TEST(Tremolo, MorePlanesThanConfiguredProcessOnlyTheConfiguredOnes)
{
    TremoloFixture t(AuStandardLayout(0x4), [](CAuTremoloFXParams& p) { SetFloatParameter(p, 2, 200.0f); });
    ASSERT_EQ(t.result, kAuSuccess);
    std::vector<f32> samples(3 * 64, 1.0f);
    // The buffer declares three planes while Init was given one.
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x7), kAuDataReady, 64, 64};
    t.fx->Process(buffer);
    // Starts at 64 to skip plane 0, the one the effect may change; planes 1 and 2 must stay
    // untouched.
    for (u32 i = 64; i < 3 * 64; ++i)
        ASSERT_EQ(samples[i], 1.0f) << i;

    // A short bank block is refused and the parameters keep their values.
    u8 block[kAuTremoloBlockBytes - 1] = {};
    EXPECT_EQ(t.params->SetParameterBlock(block, sizeof block), kAuInvalidParameter);
    EXPECT_EQ(t.params->values.frequency, 200.0f);
}
} // namespace
} // namespace NZyrEngine
