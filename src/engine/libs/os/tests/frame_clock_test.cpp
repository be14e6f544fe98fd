/*
 * Drives CClock with chosen absolute times, so each step it derives can be checked to the
 * microsecond. The fixture pins the start of the current frame, a test passes later times to
 * TickAt, and the assertions follow the measured time through capping, scaling and accumulation
 * into the total and game times. Two tests use the real time source instead, so they check bounds
 * rather than exact values. The pause query and the process clock live outside any clock object,
 * so tests that set them must put them back.
 */
#include "os/frame_clock.h"

#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace NZyrEngine;

namespace
{
// Far enough above zero that a time 1000 before it does not wrap as an unsigned value.
constexpr u64 kStart = 5000000;

// The pause query takes no arguments, so its answer and what it observes pass through these
// globals.
bool g_paused = false;
CAllocator* g_allocatorDuringQuery = nullptr;

bool PauseQuery()
{
    g_allocatorDuringQuery = GetCurrentAllocator();
    return g_paused;
}

// A clock whose current frame began at kStart, with no engine installed.
class FrameClockTest : public testing::Test
{
protected:
    void SetUp() override
    {
        SetClockPauseQuery(nullptr);
        g_paused = false;
        g_allocatorDuringQuery = nullptr;
        // The constructor stamped the real time here; overwriting it makes the first measured step
        // exactly the offset from kStart.
        clock.timer.startMicroseconds = kStart;
    }
    void TearDown() override { SetClockPauseQuery(nullptr); }

    CClock clock;
};

TEST_F(FrameClockTest, ANewClockStartsTimingNowWithItsInitialStep)
{
    const u64 beforeMs = GetTimeMilliseconds();
    const u64 before = GetTimeMicroseconds();
    CClock fresh;
    const u64 after = GetTimeMicroseconds();
    EXPECT_GE(fresh.timer.startMicroseconds, before);
    EXPECT_LE(fresh.timer.startMicroseconds, after);
    EXPECT_GE(fresh.timer.startMilliseconds, beforeMs);
    // Dividing the later microsecond reading gives a valid upper bound only because both time
    // functions count from the same origin.
    EXPECT_LE(fresh.timer.startMilliseconds, after / 1000);
    EXPECT_EQ(fresh.totalTime, 0u);
    EXPECT_EQ(fresh.gameTime, 0u);
    EXPECT_EQ(fresh.timeScale, 1.0f);
    EXPECT_EQ(fresh.stepSeconds, 0.033f);
    EXPECT_EQ(fresh.stepsPerSecond, 30.3f);
    EXPECT_EQ(fresh.stepCap, 10000000u);
    EXPECT_EQ(fresh.step, 0u);
    EXPECT_EQ(fresh.modeWord, 0u);
}

TEST_F(FrameClockTest, TwentyMillisecondFramesStepFiftyTimesASecond)
{
    for (u64 frame = 1; frame <= 3; ++frame)
    {
        // Each tick moves the frame start, so frame 3 at kStart + 60000 is measured from kStart +
        // 40000 and again gives 20000.
        clock.TickAt(kStart + frame * 20000);
        EXPECT_EQ(clock.realStep, 20000u);
        EXPECT_EQ(clock.scaledRealStep, 20000u);
        EXPECT_EQ(clock.cappedRealStep, 20000u);
        EXPECT_EQ(clock.step, 20000u);
        EXPECT_FLOAT_EQ(clock.stepSeconds, 0.02f);
        EXPECT_FLOAT_EQ(clock.realStepSeconds, 0.02f);
        EXPECT_FLOAT_EQ(clock.stepsPerSecond, 50.0f);
        EXPECT_EQ(clock.totalTime, frame * 20000);
        EXPECT_EQ(clock.gameTime, frame * 20000);
        EXPECT_EQ(clock.timer.startMicroseconds, kStart + frame * 20000);
    }
}

TEST_F(FrameClockTest, AStallIsSimulatedAsTheCapWhileTheRealStepKeepsTheMeasuredTime)
{
    clock.TickAt(kStart + 30000000);
    EXPECT_EQ(clock.realStep, 30000000u);
    EXPECT_FLOAT_EQ(clock.realStepSeconds, 30.0f);
    EXPECT_EQ(clock.scaledRealStep, 30000000u);
    EXPECT_EQ(clock.cappedRealStep, 10000000u);
    EXPECT_FLOAT_EQ(clock.cappedRealStepSeconds, 10.0f);
    EXPECT_EQ(clock.step, 10000000u);
    EXPECT_EQ(clock.totalTime, 10000000u);

    // The cap applies from the next tick. The stalled frame moved the start by its full 30 s, so
    // this one also measures 30 s, and the total becomes 10000000 + 66666.
    clock.stepCap = 66666;
    clock.TickAt(kStart + 60000000);
    EXPECT_EQ(clock.realStep, 30000000u);
    EXPECT_EQ(clock.step, 66666u);
    EXPECT_EQ(clock.cappedRealStep, 66666u);
    EXPECT_EQ(clock.totalTime, 10066666u);
    EXPECT_EQ(clock.gameTime, 10066666u);
}

TEST_F(FrameClockTest, TheScaleShapesTheStep)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // The step is capped, scaled, rounded and capped again, while scaledRealStep skips both caps:
    // 30000000 at 0.5 is cut to 10000000 and halved to 5000000, against 15000000 uncapped.
    const struct
    {
        f32 scale;
        u64 real;
        u64 step;
        u64 scaledRealStep;
    } cases[] = {
        {0.5f, 20000, 10000, 10000},
        {2.0f, 20000, 40000, 40000},
        {0.5f, 3, 2, 2},  // 1.5 rounds up
        {0.25f, 2, 1, 1}, // 0.5 rounds up
        {0.2f, 2, 0, 0},  // 0.4 rounds down
        {0.5f, 30000000, 5000000, 15000000},
        {2.0f, 8000000, 10000000, 16000000}, // the scaled step is capped again
        {0.0f, 20000, 0, 0},
        // Scales that no step can follow give an empty step rather than an undefined conversion.
        {-1.0f, 20000, 0, 0},
        {nan, 20000, 0, 0},
    };
    for (const auto& c : cases)
    {
        // A fresh clock per row keeps totalTime equal to that row's single step.
        CClock scaled;
        scaled.timer.startMicroseconds = kStart;
        scaled.timeScale = c.scale;
        scaled.TickAt(kStart + c.real);
        EXPECT_EQ(scaled.step, c.step) << c.scale << " x " << c.real;
        EXPECT_EQ(scaled.scaledRealStep, c.scaledRealStep) << c.scale << " x " << c.real;
        EXPECT_EQ(scaled.realStep, c.real);
        EXPECT_EQ(scaled.totalTime, c.step);
    }
}

TEST_F(FrameClockTest, AScaleOfZeroStopsTheStepAtInfiniteStepsPerSecond)
{
    clock.timeScale = 0.0f;
    clock.TickAt(kStart + 20000);
    EXPECT_EQ(clock.step, 0u);
    EXPECT_EQ(clock.stepSeconds, 0.0f);
    EXPECT_TRUE(std::isinf(clock.stepsPerSecond));
    EXPECT_EQ(clock.totalTime, 0u);
    EXPECT_EQ(clock.realStep, 20000u);
}

TEST_F(FrameClockTest, APauseFreezesGameTimeButNotTheTotal)
{
    SetClockPauseQuery(&PauseQuery);
    clock.TickAt(kStart + 20000);
    g_paused = true;
    clock.TickAt(kStart + 40000);
    clock.TickAt(kStart + 60000);
    EXPECT_EQ(clock.totalTime, 60000u);
    EXPECT_EQ(clock.gameTime, 20000u);
    // The step keeps its size during a pause; only its addition to gameTime is skipped.
    EXPECT_EQ(clock.step, 20000u);
    g_paused = false;
    clock.TickAt(kStart + 80000);
    EXPECT_EQ(clock.totalTime, 80000u);
    EXPECT_EQ(clock.gameTime, 40000u);
}

TEST_F(FrameClockTest, ThePauseQueryRunsUnderTheDefaultAllocator)
{
    const SAllocatorSet* set = GetAllocatorSet();
    ASSERT_NE(set, nullptr);
    ASSERT_NE(set->allocators[0], nullptr);
    CTestAllocator caller;
    CAllocatorScope scope(&caller);
    SetClockPauseQuery(&PauseQuery);
    clock.TickAt(kStart + 20000);
    // The tick switches to the set's first allocator around the query, then restores the caller's.
    EXPECT_EQ(g_allocatorDuringQuery, set->allocators[0]);
    EXPECT_EQ(GetCurrentAllocator(), &caller);
    EXPECT_EQ(GetClockPauseQuery(), &PauseQuery);
}

TEST_F(FrameClockTest, AStaleTimeMeasuresAnEmptyFrame)
{
    // An unsigned difference would wrap to a huge step here; the clock yields zero instead.
    clock.TickAt(kStart - 1000);
    EXPECT_EQ(clock.realStep, 0u);
    EXPECT_EQ(clock.step, 0u);
    EXPECT_EQ(clock.totalTime, 0u);
}

TEST_F(FrameClockTest, TickMeasuresTheRealTimeSinceThePreviousTick)
{
    CClock live;
    // Restarts the measurement, so the next tick covers the sleep.
    live.Tick();
    SleepMicroseconds(20000);
    live.Tick();
    EXPECT_GE(live.realStep, 20000u);
    EXPECT_EQ(live.step, live.cappedRealStep);
    EXPECT_GE(live.totalTime, 20000u);
    EXPECT_EQ(live.gameTime, live.totalTime);
}

TEST_F(FrameClockTest, TheProcessClockIsWhatWasLastSet)
{
    CClock* const previous = GetProcessClock();
    SetProcessClock(&clock);
    EXPECT_EQ(GetProcessClock(), &clock);
    SetProcessClock(nullptr);
    EXPECT_EQ(GetProcessClock(), nullptr);
    // The fixture's clock dies with the test, so the pointer must not stay installed.
    SetProcessClock(previous);
}
} // namespace
