#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/hierarchy/modulator_instance.h"

#include <gtest/gtest.h>

#include <vector>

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

// A user's step past a frame the owner handed off on the lane alone gives the instance what taking the hand-off in
// first and then stepping gives it, whatever its users, state, pending block and earlier steps.
TEST(ModulatorSignal, AStepPastAFrameOnTheLaneGivesWhatTakingItInThenSteppingGives)
{
    struct SCase
    {
        i32 users;
        u8 state;
        bool block;
        i32 steps;
        bool pending;
        bool behind;
    };
    std::vector<SCase> cases;
    for (i32 users : {0, 1, 2})
        for (u8 state : {static_cast<u8>(kAuModulatorActive), static_cast<u8>(kAuModulatorTerminated)})
            for (bool block : {false, true})
                for (i32 steps : {0, 1})
                    for (bool pending : {false, true})
                        for (bool behind : {false, true})
                            cases.push_back({users, state, block, steps, pending, behind});
    static const f32 samples[4] = {};
    for (const SCase& c : cases)
    {
        // Two instances in the same state on lanes of their own: one steps at once, the other takes the lane's
        // hand-off in first (the step's other path).
        AuModulatorHandoff pairs[2] = {{0.375f, c.behind ? 8u : 7u}, {0.375f, c.behind ? 8u : 7u}};
        AuModulatorLanes lanes[2];
        lanes[0].handoff = &pairs[0];
        lanes[1].handoff = &pairs[1];
        CAuEnvelopeInstance direct(false), reference(false);
        for (u32 k = 0; k < 2; ++k)
        {
            AuModulatorSignal& s = (k == 0 ? direct : reference).Signal();
            s.lanes = &lanes[k];
            s.handoff = &pairs[k];
            s.stepping = true;
            s.seen = 7;
            s.users = c.users;
            s.state = c.state;
            s.pendingBlock = c.block ? samples : nullptr;
            s.steps = c.steps;
            s.pending = c.pending;
            s.currentValue = 0.125f;
            s.nextValue = 0.25f;
        }
        reference.Signal().Sync();
        direct.StepPast();
        reference.StepPast();
        const AuModulatorSignal& d = direct.Signal();
        const AuModulatorSignal& r = reference.Signal();
        SCOPED_TRACE(::testing::Message() << "users " << c.users << ", state " << int{c.state} << ", block "
                                          << c.block << ", steps " << c.steps << ", pending " << c.pending
                                          << ", behind " << c.behind);
        EXPECT_EQ(d.currentValue, r.currentValue);
        EXPECT_EQ(d.nextValue, r.nextValue);
        EXPECT_EQ(d.pending, r.pending);
        EXPECT_EQ(d.pendingBlock, r.pendingBlock);
        EXPECT_EQ(d.steps, r.steps);
        EXPECT_EQ(d.seen, r.seen);
        EXPECT_EQ(direct.CurrentValue(), reference.CurrentValue());
        EXPECT_EQ(direct.TargetValue(), reference.TargetValue());
        EXPECT_EQ(direct.Steps(), reference.Steps());
        EXPECT_EQ(direct.Pending(), reference.Pending());
    }
}
} // namespace
} // namespace NZyrEngine
