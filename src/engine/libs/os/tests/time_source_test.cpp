/*
 * Checks the time conversions against fixed tables, and the clocks, timers and sleeps against the
 * running system. The conversion tests are exact and concentrate on rounding down, products beyond
 * 64 bits and clamped results. The live tests cannot predict exact times, so they bracket a
 * reading between two others or move a start time into the past and test bounds. The sleep tests
 * check which waiting method a length selects, that the wait is long enough, and how much
 * processor time it costs.
 */
#include "os/time_source.h"

#include "containers/date_time.h"

#include <gtest/gtest.h>

#include <limits>
#include <time.h>

using namespace NZyrEngine;

namespace
{
// One tick per nanosecond, so 1,000 ticks make a microsecond.
constexpr i64 kNanoFrequency = 1000000000;
// In seconds, and unsigned 64-bit so that the products built from it in the tables do not overflow
// int.
constexpr u64 kDay = 86400;

struct SConversionCase
{
    i64 counter;
    i64 frequency;
    u64 microseconds;
};

// Fractions are dropped: 1,999,999,999 ns gives 1,999,999 us, and one tick at 3 Hz gives 333,333.
// A negative counter gives 0, and a result too large for 64 bits stops at the largest u64.
TEST(TimeSourceTest, CounterConvertsToMicrosecondsExactlyForAnyUptime)
{
    const SConversionCase cases[] = {
        {0, kNanoFrequency, 0},
        {999, kNanoFrequency, 0},
        {1000, kNanoFrequency, 1},
        {1999999999, kNanoFrequency, 1999999},
        // Hours and days of uptime, where counter x 1,000,000 no longer fits 64 bits.
        {static_cast<i64>(6 * 3600) * kNanoFrequency + 123456789, kNanoFrequency, 6ull * 3600 * 1000000 + 123456},
        {static_cast<i64>(40 * kDay) * kNanoFrequency + 7000, kNanoFrequency, 40ull * kDay * 1000000 + 7},
        {static_cast<i64>(3650 * kDay) * kNanoFrequency, kNanoFrequency, 3650ull * kDay * 1000000},
        {std::numeric_limits<i64>::max(), kNanoFrequency, 9223372036854775ull},
        // A 10 MHz counter after 100 days, and odd frequencies.
        {static_cast<i64>(100 * kDay) * 10000000, 10000000, 100ull * kDay * 1000000},
        {3, 2, 1500000},
        {1, 3, 333333},
        // The failure values of the counter queries: counter 0, frequency 1; a frequency below 1 counts as 1.
        {0, 1, 0},
        {5, 0, 5000000},
        {-5, kNanoFrequency, 0},
        {std::numeric_limits<i64>::max(), 1, std::numeric_limits<u64>::max()},
    };
    for (const SConversionCase& c : cases)
        EXPECT_EQ(CounterToMicroseconds(c.counter, c.frequency), c.microseconds)
            << "counter " << c.counter << " frequency " << c.frequency;
}

TEST(TimeSourceTest, MicrosecondsConvertToTicksWithoutOverflow)
{
    EXPECT_EQ(MicrosecondsToCounter(0, kNanoFrequency), 0);
    EXPECT_EQ(MicrosecondsToCounter(2000, kNanoFrequency), 2000000);
    EXPECT_EQ(MicrosecondsToCounter(1, 3000000), 3);
    // Multiplying first would give 2,592,000,000,000 us x 1,000,000,000, far beyond 64 bits,
    // although the result of 2,592,000,000,000,000 ticks fits easily.
    EXPECT_EQ(MicrosecondsToCounter(30 * kDay * 1000000, kNanoFrequency), static_cast<i64>(30 * kDay) * kNanoFrequency);
    // A tick count that does not fit is clamped to the largest i64 rather than wrapping to a
    // negative one.
    EXPECT_EQ(MicrosecondsToCounter(std::numeric_limits<u64>::max(), kNanoFrequency), std::numeric_limits<i64>::max());
}

// The order of the calls matters: the coarser readings are taken between two microsecond readings,
// so each must lie between those two after rounding down to its unit.
TEST(TimeSourceTest, TheUnitsAgreeWithEachOther)
{
    const u64 before = GetTimeMicroseconds();
    const u64 milliseconds = GetTimeMilliseconds();
    const u64 performanceMilliseconds = GetPerformanceTimeMilliseconds();
    const u64 seconds = GetTimeSeconds();
    const u64 after = GetTimeMicroseconds();
    ASSERT_LE(before, after);
    EXPECT_GE(milliseconds, before / 1000);
    EXPECT_LE(milliseconds, after / 1000);
    // The double-precision form may round differently in its last millisecond.
    EXPECT_GE(performanceMilliseconds + 1, before / 1000);
    EXPECT_LE(performanceMilliseconds, after / 1000 + 1);
    EXPECT_GE(seconds, before / 1000000);
    EXPECT_LE(seconds, after / 1000000);
    EXPECT_EQ(GetTicksPerSecond(), static_cast<u64>(GetPerformanceFrequency()));
}

TEST(TimeSourceTest, ATimerMeasuresFromItsOwnStartTimes)
{
    STimer timer{};
    // The two start times lie 1.5 s and 0.25 s back, so a method that read the wrong one would
    // show. ElapsedSeconds must therefore follow the millisecond start.
    timer.startMilliseconds = GetTimeMilliseconds() - 1500;
    timer.startMicroseconds = GetTimeMicroseconds() - 250000;
    EXPECT_GE(timer.ElapsedSeconds(), 1.5f);
    // The generous upper limit tolerates a slow machine but still catches a wrong unit or a
    // wrapped difference.
    EXPECT_LT(timer.ElapsedSeconds(), 600.0f);
    EXPECT_GE(timer.ElapsedMilliseconds(), 1500u);
    EXPECT_GE(timer.ElapsedMicroseconds(), 250000u);
    EXPECT_LT(timer.ElapsedMicroseconds(), 1000000u * 600);
}

TEST(TimeSourceTest, ElapsedTicksAndSecondsCountFromTheStartTick)
{
    const i64 frequency = GetPerformanceFrequency();
    // Backdating the start by two seconds' worth of ticks avoids having to sleep.
    const i64 start = GetPerformanceCounter() - 2 * frequency;
    EXPECT_GE(TimerElapsedTicks(start), 2 * frequency);
    EXPECT_GE(TimerElapsedSeconds(start), 2.0f);
    EXPECT_LT(TimerElapsedSeconds(start), 600.0f);
}

// The rows sit on both sides of the limits: 0 only yields, 1 to 1999 us only spin, and 2000 us is
// the first length that uses a timer.
TEST(TimeSourceTest, OnlyRequestsOfTwoMillisecondsOrMoreUseATimer)
{
    const struct
    {
        u64 microseconds;
        ESleepKind kind;
    } cases[] = {
        {0, ESleepKind::YieldOnly},        {1, ESleepKind::SpinOnly},
        {1999, ESleepKind::SpinOnly},      {2000, ESleepKind::TimerThenSpin},
        {2001, ESleepKind::TimerThenSpin}, {std::numeric_limits<u64>::max(), ESleepKind::TimerThenSpin},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetSleepKind(c.microseconds), c.kind) << c.microseconds;
}

TEST(TimeSourceTest, SleepingNeverWakesEarly)
{
    // A zero request has no minimum to measure; it only has to return.
    SleepMicroseconds(0);
    // The lengths cover both the spinning kind, up to 1999, and the timer kind, from 2000.
    for (u64 microseconds : {1ull, 500ull, 1999ull, 2000ull, 5000ull})
    {
        const u64 start = GetTimeMicroseconds();
        SleepMicroseconds(microseconds);
        EXPECT_GE(GetTimeMicroseconds() - start, microseconds) << microseconds;
    }
}

// CPU time the calling thread has used, in microseconds.
u64 ThreadCpuMicroseconds()
{
    // This clock advances only while the calling thread is executing, so time spent blocked on a
    // timer does not count.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000 + static_cast<u64>(ts.tv_nsec) / 1000;
}

TEST(TimeSourceTest, ALongSleepWaitsOnATimerRatherThanSpinning)
{
    constexpr u64 kSleep = 60000;
    // The processor time is sampled outside the wall-clock readings, so it covers the whole sleep.
    const u64 cpuBefore = ThreadCpuMicroseconds();
    const u64 start = GetTimeMicroseconds();
    SleepMicroseconds(kSleep);
    const u64 elapsed = GetTimeMicroseconds() - start;
    const u64 cpu = ThreadCpuMicroseconds() - cpuBefore;
    EXPECT_GE(elapsed, kSleep);
    // Only the last 2 ms yield and spin; a sleep that polled throughout would burn most of the 60 ms.
    EXPECT_LT(cpu, kSleep / 2);
}
} // namespace
