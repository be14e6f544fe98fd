/*
 * Checks the level readings a bus meter takes from a planar mix: sample peak, RMS, true peak and
 * loudness power. The first three tests create a meter directly, feed it generated signals through
 * Measure with a gain, and compare the results with values worked out by hand. The last one goes
 * through the bus graph instead: a callback registered for a bus id makes that bus carry a meter,
 * and mixing the buses measures and reports. The fixture starts the lower engine before each test
 * and clears the registrations before shutting it down.
 */
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/lowerengine/bus_meter.h"
#include "engine/soundengine/lowerengine/mix_bus.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace NBusMeterTest
{
constexpr f32 kScale = 1.0009619f;
constexpr f64 kPi = 3.14159265358979323846;

class BusMeterTest : public NLowerEngineTest::LowerEngineTest
{
protected:
    void SetUp() override
    {
        LowerEngineTest::SetUp();
        ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    }
    void TearDown() override
    {
        // Registrations go first, while the lower engine that the base class terminates is still
        // up.
        AuBusMetering::Clear();
        LowerEngineTest::TearDown();
    }
    // A planar buffer of layout, 1024 frames, all valid.
    AuPluginBuffer Buffer(AuChannelLayout layout)
    {
        // The returned buffer points into m_samples, so a second call invalidates the buffer from
        // the first. A test may use one at a time.
        m_samples.assign(u64{AuLayoutChannels(layout)} * 1024, 0.0f);
        return {m_samples.data(), layout, kAuDataReady, 1024, 1024};
    }
    std::vector<f32> m_samples;
};

TEST_F(BusMeterTest, PeaksAndRmsScaleWithTheBusGain)
{
    CAuBusMeter* meter = CAuBusMeter::Create(CAuBusMeter::kPeak | CAuBusMeter::kRms, AuStandardLayout(0x3), 48000, 1024);
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(meter->TruePeaks(), nullptr) << "not asked for";
    AuPluginBuffer mix = Buffer(AuStandardLayout(0x3));
    for (u32 i = 0; i < 1024; ++i)
    {
        // A constant has an RMS equal to its magnitude, and the negative sign shows that the peak
        // is taken from the absolute value.
        mix.Plane(0)[i] = -0.5f;
        // Eight whole cycles fit in the 1024 frames, 128 samples each, so a sample lands exactly
        // on the crest and the RMS is the amplitude over the square root of 2.
        mix.Plane(1)[i] = 0.25f * static_cast<f32>(std::sin(2 * kPi * 8 * i / 1024.0));
    }
    meter->Measure(mix, 0.5f);
    EXPECT_NEAR(meter->Peaks()[0], 0.5f * kScale * 0.5f, 1e-6f);
    EXPECT_NEAR(meter->RmsValues()[0], 0.5f * kScale * 0.5f, 1e-6f);
    EXPECT_NEAR(meter->Peaks()[1], 0.5f * kScale * 0.25f, 1e-6f);
    EXPECT_NEAR(meter->RmsValues()[1], 0.5f * kScale * 0.25f / std::sqrt(2.0f), 1e-5f);
    // The samples stay in the buffer; only the valid count drops. The zeros below show that
    // readings follow validFrames and are not held over from the previous call.
    mix.validFrames = 0;
    meter->Measure(mix, 0.5f);
    EXPECT_EQ(meter->Peaks()[0], 0.0f) << "a frame without data measures as silence";
    EXPECT_EQ(meter->RmsValues()[1], 0.0f);
    CAuBusMeter::Destroy(meter);
}

TEST_F(BusMeterTest, TheTruePeakFindsTheTopBetweenSamples)
{
    // A sine at a quarter of the rate sampled 45 degrees off its peaks: every sample is 0.7071, the wave reaches 1.
    CAuBusMeter* meter = CAuBusMeter::Create(CAuBusMeter::kTruePeak | CAuBusMeter::kPeak, AuStandardLayout(0x4), 48000, 1024);
    ASSERT_NE(meter, nullptr);
    AuPluginBuffer mix = Buffer(AuStandardLayout(0x4));
    for (u32 i = 0; i < 1024; ++i)
        mix.Plane(0)[i] = static_cast<f32>(std::sin(kPi / 2 * i + kPi / 4));
    meter->Measure(mix, 1.0f);
    // 1024 is a multiple of the wave's 4-sample period, so repeating the same buffer continues the
    // sine without a jump.
    meter->Measure(mix, 1.0f); // history filled across frames
    EXPECT_NEAR(meter->Peaks()[0], 0.70711f * kScale, 1e-4f);
    EXPECT_NEAR(meter->TruePeaks()[0], kScale, 0.02f);
    CAuBusMeter::Destroy(meter);
}

TEST_F(BusMeterTest, LoudnessOfAFullScaleSineInTheFrontLeftIsMinus3Lkfs)
{
    // BS.1770's reference: a 0 dBFS 997 Hz sine in one front channel reads -3.01 LKFS (-0.691 + 10 log10 power);
    // in a surround channel 1.5 dB more; an LFE or an anonymous layout adds nothing.
    struct SCase
    {
        const char* name;
        AuChannelLayout layout;
        u32 plane;
        f64 lkfs;
    };
    const SCase cases[] = {
        {"front left of stereo", AuStandardLayout(0x3), 0, -3.01},
        {"centre of 5.1", AuStandardLayout(0x60F), 2, -3.01},
        {"surround left of 5.1", AuStandardLayout(0x60F), 3, -3.01 + 1.5},
        {"LFE of 5.1", AuStandardLayout(0x60F), 5, -1000.0},
        {"anonymous", AuMakeLayout(2, 0, 0), 0, -1000.0},
    };
    for (const SCase& c : cases)
    {
        CAuBusMeter* meter = CAuBusMeter::Create(CAuBusMeter::kLoudness, c.layout, 48000, 1024);
        ASSERT_NE(meter, nullptr);
        AuPluginBuffer mix = Buffer(c.layout);
        f64 power = 0.0;
        // The first 20 frames, about 0.43 s, are left out so that the start-up of the filtering
        // does not count. The mean is taken over power, not decibels.
        for (u32 frame = 0; frame < 40; ++frame)
        {
            for (u32 i = 0; i < 1024; ++i)
                mix.Plane(c.plane)[i] = static_cast<f32>(std::sin(2 * kPi * 997.0 * (frame * 1024 + i) / 48000.0));
            meter->Measure(mix, 1.0f);
            if (frame >= 20)
                power += meter->LoudnessPower() / 20.0;
        }
        // A reading of -3.01 corresponds to a mean power near 0.586. Zero power has no logarithm,
        // so -1000 stands for silence here and in the table.
        const f64 lkfs = power > 0 ? -0.691 + 10.0 * std::log10(power) : -1000.0;
        EXPECT_NEAR(lkfs, c.lkfs, 0.1) << c.name;
        CAuBusMeter::Destroy(meter);
    }
}

TEST_F(BusMeterTest, ABusMetersItsMixForItsRegisteredCallbackAndStopsWhenItGoes)
{
    struct SSeen
    {
        u32 calls = 0;
        // -1 means the callback never ran; the callback stores -2 if it gets another bus id or a
        // meter without peaks.
        f32 peak = -1.0f;
    } seen;
    const auto callback = [](u32 busId, const CAuBusMeter& meter, AuChannelLayout, void* cookie) {
        auto* s = static_cast<SSeen*>(cookie);
        ++s->calls;
        s->peak = busId == 77 && meter.Peaks() ? meter.Peaks()[0] : -2.0f;
    };
    ASSERT_EQ(AuBusMetering::Register(77, callback, CAuBusMeter::kPeak, &seen), kAuSuccess);
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    ASSERT_NE(master, nullptr);
    CAuMixBus* bus = CAuMixBus::Create(77, kAuMainOutputKey, master);
    ASSERT_NE(bus, nullptr);
    bus->AddInput();
    bus->SetVolumeDb(-6.0f);
    AuPluginBuffer& mix = bus->Mix();
    for (u32 i = 0; i < mix.maxFrames; ++i)
        mix.Plane(0)[i] = 0.8f;
    // The mix is filled by hand, so its valid count must be set by hand too, or the meter would
    // see silence.
    mix.validFrames = mix.maxFrames;
    CAuMixBus::MixAndPassAll();
    EXPECT_EQ(seen.calls, 1u);
    // -6 dB is 10^(-6/20) = 10^-0.3, about 0.501, so the peak is near 0.401: the meter reads the
    // mix with the bus volume applied. The expectation uses the engine's own power function to
    // share its rounding.
    EXPECT_NEAR(seen.peak, 0.8f * AuFastPow10(-0.3f) * kScale, 1e-5f);
    ASSERT_NE(bus->Meter(), nullptr);
    // Unregistered: the meter goes and nothing is called.
    ASSERT_EQ(AuBusMetering::Register(77, nullptr, 0, nullptr), kAuSuccess);
    CAuMixBus::MixAndPassAll();
    EXPECT_EQ(seen.calls, 1u);
    EXPECT_EQ(bus->Meter(), nullptr);
    bus->RemoveInput();
}
} // namespace NBusMeterTest
} // namespace NZyrEngine
