/*
 * Checks how envelope and LFO instances turn numbered parameters into frames, rates and release
 * positions, and how their signal state advances when frame steps arrive through a lane. The
 * fixture tests build instances on the stack and compare with numbers worked out for 48,000 Hz and
 * 1,024-frame buffers, so the output timing has to be set before an instance converts seconds. The
 * last test works differently: it drives two envelopes through the same pseudo-random script and
 * compares their whole signal state after each operation.
 */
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
    // The timing is shared state outside the fixture, so each test starts by setting it again; the
    // frame counts expected below hold just for these values.
    void SetUp() override { AuSetOutputTiming(48000, 1024); }
};

TEST_F(ModulatorTest, SecondsRoundToNearestFramesHalvesAway)
{
    // 0.1 s x 48,000 = 4,800 frames. A product too large for i32 saturates at its maximum instead
    // of wrapping, and NaN gives 0.
    const std::pair<f32, i32> cases[] = {{0.1f, 4800}, {1e9f, 2147483647}, {NAN, 0}};
    for (const auto& [seconds, frames] : cases)
        EXPECT_EQ(AuModulatorSecondsToFrames(seconds), frames) << seconds;
    // At 32,768 Hz a frame is 2^-15 s, so halves are exact.
    AuSetOutputTiming(32768, 1024);
    // Half a frame goes to 1 or -1 and 2.5 frames to 3; rounding halves to even would give 0, 0
    // and 2.
    const std::pair<f32, i32> halves[] = {{0.5f / 32768.0f, 1}, {-0.5f / 32768.0f, -1}, {2.5f / 32768.0f, 3}};
    for (const auto& [seconds, frames] : halves)
        EXPECT_EQ(AuModulatorSecondsToFrames(seconds), frames) << seconds;
    // Puts the common timing back, since the signal test at the end does not use the fixture and
    // would inherit 32,768 Hz.
    AuSetOutputTiming(48000, 1024);
}

TEST_F(ModulatorTest, ASustainTimeSchedulesTheReleaseAfterAttackAndDecay)
{
    CAuEnvelopeInstance envelope(true);
    // Attack 0.1 s, decay 0.2 s and sustain 0.5 s make 4,800 + 9,600 + 24,000 = 38,400 frames
    // until the release.
    EXPECT_TRUE(envelope.SetModulatorParameter(50, 0.1f));
    EXPECT_TRUE(envelope.SetModulatorParameter(52, 0.2f));
    EXPECT_TRUE(envelope.SetModulatorParameter(54, 0.5f));
    EXPECT_EQ(envelope.ReleasePosition(), 38400);
    // A release already scheduled stays; a negative sustain holds until released.
    envelope.ScheduleRelease(100);
    EXPECT_EQ(envelope.ReleasePosition(), 38400);
    EXPECT_TRUE(envelope.SetModulatorParameter(54, -1.0f));
    EXPECT_EQ(envelope.ReleasePosition(), kAuNoRelease);
    // The offset is added when the release is scheduled: 100 + 10 = 110.
    envelope.SetReleaseOffset(10);
    envelope.ScheduleRelease(100);
    EXPECT_EQ(envelope.ReleasePosition(), 110);
    EXPECT_EQ(envelope.State(), kAuModulatorReleasing);
    // 42 is an LFO parameter (its depth), so an envelope reports it as not handled.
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
    // An instance that is not allowed audio rate reports 0 frames however fast it is. For
    // envelopes the limit is two buffers, 2,048 frames: 0.05 s is 2,400 frames and stays at
    // control rate.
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
            // Cleared first, so the check after the call passes just when the setter raises the
            // flag.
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
    // Percentages become fractions, 0.25 s becomes 12,000 frames, and the waveform number is cut,
    // not rounded: 3.7 selects 3.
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
// first and then stepping gives it, through any mix of hand-offs, steps, steps taken back, renders, users coming
// and going, releases, termination and values set by hand: two instances take the same script, one of them
// always taking the lane's hand-offs in before it steps.
TEST(ModulatorSignal, AStepPastAFrameOnTheLaneGivesWhatTakingItInThenSteppingGives)
{
    enum EOp
    {
        kHandOff, // the owner steps the lane
        kStepPast,
        kStepBack,
        kRender, // the owner renders the frame and starts stepping it again
        kSetPending,
        kSetNext,
        kSetBlock,
        kAddUser,
        kRemoveUser,
        kRelease,
        kTerminate,
        kOps
    };
    // The blocks are compared by address, so both instances must be handed the same array.
    static const f32 samples[4] = {};
    for (u32 script = 0; script < 200; ++script)
    {
        AuModulatorHandoff pairs[2] = {};
        const void* settled[2] = {&pairs[0], &pairs[1]};
        AuModulatorLanes lanes[2];
        CAuEnvelopeInstance direct(false), reference(false);
        CAuModulatorInstance* const instances[2] = {&direct, &reference};
        for (u32 k = 0; k < 2; ++k)
        {
            lanes[k].settled = &settled[k];
            lanes[k].handoff = &pairs[k];
            AuModulatorSignal& s = instances[k]->Signal();
            s.lanes = &lanes[k];
            s.handoff = &pairs[k];
            // Every third script starts with two users, so that a single step does not complete
            // the frame there.
            instances[k]->SetUsers(1 + static_cast<i32>(script % 3 == 0));
            s.StartStepping(0);
        }
        // Mostly hand-offs and steps, as in running frames; the rest now and then.
        u32 random = script * 2654435761u + 1;
        for (u32 op = 0; op < 400; ++op)
        {
            random = random * 1664525u + 1013904223u;
            // Takes higher bits, as the low bits of a generator modulo 2^32 repeat after short
            // periods.
            const u32 pick = (random >> 8) % 100;
            // 35 % hand-offs and 40 % steps; the rest is drawn evenly from values 2 to 10, so kOps
            // itself is not drawn.
            const EOp what = pick < 35 ? kHandOff : pick < 75 ? kStepPast : static_cast<EOp>(2 + (random >> 20) % (kOps - 2));
            // Seven of eight terminations are dropped, before either instance sees them, so that
            // most scripts run long enough to mix the other operations.
            if (what == kTerminate && (random >> 4) % 8 != 0)
                continue;
            // Multiples of 1/16 this small are exact in f32, which allows the exact comparisons
            // below.
            const f32 value = static_cast<f32>(op) * 0.0625f;
            for (u32 k = 0; k < 2; ++k)
            {
                CAuModulatorInstance& instance = *instances[k];
                AuModulatorSignal& s = instance.Signal();
                switch (what)
                {
                case kHandOff:
                    // Level and count change together, and just while the signal is stepping; the
                    // signal itself is not told.
                    if (s.stepping)
                        pairs[k] = {pairs[k].level + 0.125f, pairs[k].count + 1};
                    break;
                case kStepPast:
                    // The one difference between the two instances: the reference takes the lane
                    // in before its step.
                    if (k == 1)
                        s.Sync();
                    instance.StepPast();
                    break;
                case kStepBack: instance.TakeStepBack(); break;
                case kRender:
                    // Outstanding hand-offs are taken in before the state is overwritten, and
                    // stepping restarts from the lane's present count so that old hand-offs are
                    // not counted again.
                    s.Sync();
                    s.StopStepping();
                    s.nextValue = value;
                    s.pendingBlock = nullptr;
                    s.pending = true;
                    s.steps = 0;
                    pairs[k].level = value;
                    s.StartStepping(pairs[k].count);
                    break;
                case kSetPending: instance.SetPending((random >> 12) % 2 != 0); break;
                case kSetNext: instance.SetNextValue(value); break;
                case kSetBlock: instance.SetPendingBlock((random >> 12) % 2 != 0 ? samples : nullptr); break;
                case kAddUser: instance.SetUsers(instance.Users() + 1); break;
                case kRemoveUser: instance.SetUsers(instance.Users() - 1); break;
                case kRelease: instance.ScheduleRelease(0); break;
                case kTerminate: instance.Terminate(); break;
                case kOps: break;
                }
            }
            SCOPED_TRACE(::testing::Message() << "script " << script << ", operation " << op << " (" << int{what} << ")");
            const AuModulatorSignal& d = direct.Signal();
            const AuModulatorSignal& r = reference.Signal();
            ASSERT_EQ(d.currentValue, r.currentValue);
            ASSERT_EQ(d.nextValue, r.nextValue);
            ASSERT_EQ(d.pending, r.pending);
            ASSERT_EQ(d.pendingBlock, r.pendingBlock);
            ASSERT_EQ(d.steps, r.steps);
            ASSERT_EQ(d.seen, r.seen);
            // The accessors are compared besides the raw fields, as they are what users of an
            // instance read.
            ASSERT_EQ(direct.TargetValue(), reference.TargetValue());
            ASSERT_EQ(direct.Steps(), reference.Steps());
            ASSERT_EQ(direct.Pending(), reference.Pending());
        }
    }
}
} // namespace
} // namespace NZyrEngine
