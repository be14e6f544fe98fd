// The simulation fidelity's spring, the system margin scale, the frame pacer
// and the frame statistics sample.
#include "game/qorvale/frame_pacer.h"
#include "game/qorvale/frame_stats.h"
#include "game/qorvale/simulation_fidelity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Infinity marks "no forced value"; a finite one pins the fidelity.
constexpr f32 kNotForced = std::numeric_limits<f32>::infinity();

// A floor of 30 fps puts the border at 33.3 ms a frame: the tests' 0.05 s frames (20 fps) are
// slow, and 0.02 s (50 fps) and 0.01 s are fast.
SQorFidelityInputs Frame(f32 seconds, f32 duration = 0.5f, f32 floorFps = 30.0f)
{
    SQorFidelityInputs inputs;
    inputs.seconds = seconds;
    inputs.forced = kNotForced;
    inputs.duration = duration;
    inputs.floorFps = floorFps;
    return inputs;
}

TEST(QorSimulationFidelity, SlowFramesLowerItSmoothlyToZeroAndFastOnesRaiseItToOne)
{
    SQorFidelity fidelity;
    f32 previous = fidelity.value;
    // 200 frames of 0.05 s are 10 s, twenty times the spring's duration, so the value has time to
    // settle near zero.
    for (int i = 0; i < 200; ++i)
    {
        StepSimulationFidelity(Frame(0.05f), &fidelity);
        ASSERT_GE(fidelity.value, 0.0f);
        ASSERT_LE(fidelity.value, previous) << "frame " << i;
        // A smooth fall: no frame jumps most of the way.
        ASSERT_LT(previous - fidelity.value, 0.5f) << "frame " << i;
        previous = fidelity.value;
    }
    EXPECT_LT(fidelity.value, 1e-3f);
    // Continues from the state the fall left behind. These 4 s are eight durations, and the value
    // may neither dip on the way up nor pass 1.
    for (int i = 0; i < 200; ++i)
    {
        StepSimulationFidelity(Frame(0.02f), &fidelity);
        ASSERT_LE(fidelity.value, 1.0f);
        ASSERT_GE(fidelity.value, previous);
        previous = fidelity.value;
    }
    EXPECT_GT(fidelity.value, 0.999f);
}

TEST(QorSimulationFidelity, ZeroDurationJumpsAtOnce)
{
    SQorFidelity fidelity;
    // With a duration of 0 there is no spring: the value takes its target in one step and the
    // velocity is cleared, so nothing carries over into the next frame.
    StepSimulationFidelity(Frame(0.05f, 0.0f), &fidelity);
    EXPECT_EQ(fidelity.value, 0.0f);
    EXPECT_EQ(fidelity.velocity, 0.0f);
    StepSimulationFidelity(Frame(0.01f, 0.0f), &fidelity);
    EXPECT_EQ(fidelity.value, 1.0f);
}

TEST(QorSimulationFidelity, ForcedPinsDisabledGivesOneAndAZeroFrameChangesNothing)
{
    // Starts between the limits and in motion, so a change of either field shows.
    SQorFidelity fidelity{0.4f, 0.3f};
    SQorFidelityInputs forced = Frame(0.05f);
    // A forced value wins over the slow frame and is clamped into the range, 1.7 to 1; the
    // velocity is dropped.
    forced.forced = 1.7f;
    StepSimulationFidelity(forced, &fidelity);
    EXPECT_EQ(fidelity.value, 1.0f);
    EXPECT_EQ(fidelity.velocity, 0.0f);

    fidelity = {0.4f, 0.3f};
    // At 0.2 s this frame is far below the floor, which must not count while dynamic is off.
    SQorFidelityInputs off = Frame(0.2f);
    off.dynamic = false;
    StepSimulationFidelity(off, &fidelity);
    EXPECT_EQ(fidelity.value, 1.0f);

    fidelity = {0.4f, 0.3f};
    // With no time passed both fields stay exactly as they were, so the comparison needs no
    // tolerance.
    StepSimulationFidelity(Frame(0.0f), &fidelity);
    EXPECT_EQ(fidelity.value, 0.4f);
    EXPECT_EQ(fidelity.velocity, 0.3f);
}

TEST(QorSimulationFidelity, ATinyDurationThatOverflowsTheSpringReachesTheTarget)
{
    SQorFidelity fidelity;
    // The step is 50,000 durations long, enough to drive the spring's terms out of the f32 range,
    // where infinity times zero gives NaN. The result must be the target itself.
    StepSimulationFidelity(Frame(0.05f, 1e-6f), &fidelity);
    EXPECT_FALSE(std::isnan(fidelity.value));
    EXPECT_EQ(fidelity.value, 0.0f);
    EXPECT_FALSE(std::isnan(fidelity.velocity));
}

TEST(QorSystemMarginScale, NoSafeAreaGivesZeroAndAnyOtherFactorOne)
{
    // Only a factor of exactly 1 gives zero; the two other cases lie on either side of it.
    EXPECT_EQ(SystemMarginScale(1.0f), 0.0f);
    EXPECT_EQ(SystemMarginScale(1.1f), 1.0f);
    EXPECT_EQ(SystemMarginScale(0.9f), 1.0f);
}

// A clock that a test moves by hand, and the waits the pacer asked for.
u64 g_now = 0;
// Global because the pacer takes plain function pointers, which cannot carry state; each pacer
// test clears it first.
std::vector<u64> g_waits;

u64 FakeClock()
{
    return g_now;
}

// Moves the clock by the full request, so this wait ends exactly on time.
void FakeWait(i32, u64 microseconds)
{
    g_waits.push_back(microseconds);
    g_now += microseconds;
}

TEST(QorFramePacer, KeepsAFixedCadenceAndRestartsItAfterASlowFrame)
{
    g_now = 1000;
    g_waits.clear();
    CQorFramePacer pacer(&FakeClock, &FakeWait);
    // A cap of 50 is a period of 20,000 microseconds. The start at 1,000 sets the next mark to
    // 21,000; 5,000 of work leaves 15,000 to wait, and 1,000 more work leaves 19,000, up to
    // 41,000.
    EXPECT_EQ(pacer.Pace(kFramePaceSleep, 50), 0u) << "the first frame only starts the cadence";
    g_now += 5000;
    EXPECT_EQ(pacer.Pace(kFramePaceSleep, 50), 15000u);
    g_now += 1000;
    EXPECT_EQ(pacer.Pace(kFramePaceSleep, 50), 19000u);
    // The clock reaches 71,000, past the mark at 61,000. The next mark becomes 91,000, counted
    // from the late frame, so 10,000 of work leaves 10,000 to wait.
    g_now += 30000;
    EXPECT_EQ(pacer.Pace(kFramePaceSleep, 50), 0u) << "a frame longer than the period does not wait";
    g_now += 10000;
    EXPECT_EQ(pacer.Pace(kFramePaceSleep, 50), 10000u) << "the cadence restarted at the slow frame's end";
    EXPECT_EQ(g_waits, (std::vector<u64>{15000, 19000, 10000}));
}

// A wait that ends early (a system sleep in whole milliseconds) leaves the clock short of the cadence: the next
// frame still waits for the rest of its own period instead of counting as a late frame.
TEST(QorFramePacer, AWaitThatEndsEarlyKeepsTheCadence)
{
    g_now = 0;
    g_waits.clear();
    CQorFramePacer pacer(&FakeClock, [](i32, u64 microseconds) {
        g_waits.push_back(microseconds);
        // Integer division drops the part below a millisecond: 19,500 is slept as 19,000.
        g_now += microseconds / 1000 * 1000;
    });
    EXPECT_EQ(pacer.Pace(kFramePaceSystemSleep, 50), 0u);
    g_now += 500;
    EXPECT_EQ(pacer.Pace(kFramePaceSystemSleep, 50), 19500u);
    g_now += 100; // woke at 19,500, before the period ended at 20,000
    // The clock stands at 19,600 and the next mark at 40,000, so 20,400 remain: the 500 lost by
    // the short wait, less 100 of work, are added to a full period.
    EXPECT_EQ(pacer.Pace(kFramePaceSystemSleep, 50), 20400u) << "the frame after a short wait waits as well";
    EXPECT_EQ(g_waits, (std::vector<u64>{19500, 20400}));
}

TEST(QorFramePacer, ModeZeroAndNoCapNeverWait)
{
    g_now = 0;
    g_waits.clear();
    CQorFramePacer pacer(&FakeClock, &FakeWait);
    // Repeated because a first frame does not wait anyway; later rounds show that no cadence was
    // started. A cap of 0 or below means none, and the unknown mode 7 behaves like off.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(pacer.Pace(kFramePaceOff, 60), 0u);
        EXPECT_EQ(pacer.Pace(kFramePaceSleep, 0), 0u);
        EXPECT_EQ(pacer.Pace(kFramePaceSleep, -5), 0u);
        EXPECT_EQ(pacer.Pace(7, 60), 0u);
        g_now += 100;
    }
    EXPECT_TRUE(g_waits.empty());
}

TEST(QorFrameStats, FiguresAreMillisecondsCappedAndCountsCapped)
{
    SQorFrameStatsInputs inputs;
    // Microseconds are divided by 1000 with the rest dropped, then capped at 99: 16,999 gives 16,
    // 999 gives 0 and 250,000 gives 99. Message counts stop at 65535, and a negative round time
    // becomes 0.
    inputs.graphicsFrameMicroseconds = 16999;
    inputs.clientZoneMicroseconds = 250000;
    inputs.serverZoneMicroseconds = 999;
    inputs.engineMicroseconds[3] = 99999;
    inputs.roundTimeMilliseconds = -40;
    inputs.broadcasterMicroseconds[1] = 100000;
    inputs.messageCounts[0] = 70000;
    inputs.messageCounts[7] = 12;
    SQorFrameStatsSample sample;
    FillFrameStatsSample(inputs, &sample);
    EXPECT_EQ(sample.graphicsFrame, 16);
    EXPECT_EQ(sample.clientZone, 99);
    EXPECT_EQ(sample.serverZone, 0);
    EXPECT_EQ(sample.engine[3], 99);
    EXPECT_EQ(sample.roundTime, 0);
    EXPECT_EQ(sample.broadcaster[1], 99);
    EXPECT_EQ(sample.messageCounts[0], 65535);
    EXPECT_EQ(sample.messageCounts[7], 12);
    // Filling the same sample again must replace the earlier 0.
    inputs.roundTimeMilliseconds = 42;
    FillFrameStatsSample(inputs, &sample);
    EXPECT_EQ(sample.roundTime, 42);
}
} // namespace
