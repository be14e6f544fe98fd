#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/hierarchy/modulator_instance.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
struct ModulatorTest : ::testing::Test
{
    void SetUp() override { AuSetOutputTiming(48000, 1024); }
};

TEST_F(ModulatorTest, SecondsRoundToNearestFramesHalvesAway)
{
    const std::pair<f32, i32> cases[] = {{0.1f, 4800}, {1e9f, 2147483647}, {NAN, 0}};
    for (const auto& [seconds, frames] : cases)
        EXPECT_EQ(AuModulatorSecondsToFrames(seconds), frames) << seconds;
    // At 32,768 Hz a frame is 2^-15 s, so halves are exact.
    AuSetOutputTiming(32768, 1024);
    const std::pair<f32, i32> halves[] = {{0.5f / 32768.0f, 1}, {-0.5f / 32768.0f, -1}, {2.5f / 32768.0f, 3}};
    for (const auto& [seconds, frames] : halves)
        EXPECT_EQ(AuModulatorSecondsToFrames(seconds), frames) << seconds;
    AuSetOutputTiming(48000, 1024);
}

TEST_F(ModulatorTest, ASustainTimeSchedulesTheReleaseAfterAttackAndDecay)
{
    CAuEnvelopeInstance envelope(true);
    EXPECT_TRUE(envelope.SetModulatorParameter(50, 0.1f));
    EXPECT_TRUE(envelope.SetModulatorParameter(52, 0.2f));
    EXPECT_TRUE(envelope.SetModulatorParameter(54, 0.5f));
    EXPECT_EQ(envelope.ReleasePosition(), 38400);
    // A release already scheduled stays; a negative sustain holds until released.
    envelope.ScheduleRelease(100);
    EXPECT_EQ(envelope.ReleasePosition(), 38400);
    EXPECT_TRUE(envelope.SetModulatorParameter(54, -1.0f));
    EXPECT_EQ(envelope.ReleasePosition(), kAuNoRelease);
    envelope.SetReleaseOffset(10);
    envelope.ScheduleRelease(100);
    EXPECT_EQ(envelope.ReleasePosition(), 110);
    EXPECT_EQ(envelope.State(), kAuModulatorReleasing);
    EXPECT_FALSE(envelope.SetModulatorParameter(42, 1.0f));
}

TEST_F(ModulatorTest, RatesFollowFrequencyAndSegmentLengths)
{
    struct Case
    {
        bool lfo;
        f32 value; // LFO frequency, or the envelope's attack and decay in seconds
        bool allowed;
        u32 frames;
    };
    const Case cases[] = {
        {true, 5.0f, true, 0},      {true, 20.0f, true, 1024},   {true, 20.0f, false, 0},
        {false, 0.05f, true, 0},    {false, 0.04f, true, 1024}, // 1,920 frames < two buffers
        {false, 0.04f, false, 0},
    };
    for (const Case& c : cases)
    {
        if (c.lfo)
        {
            CAuLfoInstance lfo(c.allowed);
            lfo.changed = false;
            EXPECT_TRUE(lfo.SetModulatorParameter(44, c.value));
            EXPECT_TRUE(lfo.changed);
            EXPECT_EQ(lfo.AudioRateFrames(), c.frames) << c.value;
        }
        else
        {
            CAuEnvelopeInstance envelope(c.allowed);
            envelope.SetModulatorParameter(50, c.value);
            envelope.SetModulatorParameter(52, c.value);
            EXPECT_EQ(envelope.AudioRateFrames(), c.frames) << c.value;
        }
    }
}

TEST_F(ModulatorTest, LfoParametersConvertFromPercentAndSeconds)
{
    CAuLfoInstance lfo(true);
    lfo.SetModulatorParameter(42, 50.0f);
    lfo.SetModulatorParameter(43, 0.25f);
    lfo.SetModulatorParameter(45, 3.7f);
    lfo.SetModulatorParameter(47, 25.0f);
    EXPECT_FLOAT_EQ(lfo.depth, 0.5f);
    EXPECT_EQ(lfo.attackFrames, 12000);
    EXPECT_EQ(lfo.waveform, 3);
    EXPECT_FLOAT_EQ(lfo.initialPhase, 0.25f);
    EXPECT_FALSE(lfo.SetModulatorParameter(50, 1.0f));
}
} // namespace
} // namespace NZyrEngine
