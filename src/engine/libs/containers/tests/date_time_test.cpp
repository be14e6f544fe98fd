/*
 * Compares the engine's date, Unix time, tick counter and timer-resolution calls with the C
 * library's clock. Since time moves on during a test, each reading is either bracketed by two
 * library readings or checked against a range.
 */
#include "containers/date_time.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace NZyrEngine;

namespace
{
// Reads the clock with fn and the calendar time around it, retrying when a second boundary falls between them.
template <class Fn> bool ReadStable(Fn fn, SSysDateTime* out, std::time_t* at)
{
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        const std::time_t before = std::time(nullptr);
        fn(out);
        // An unchanged second on both sides means the reading belongs to that second and can be
        // compared field by field. Otherwise the loop tries again, up to five times.
        if (std::time(nullptr) == before)
        {
            *at = before;
            return true;
        }
    }
    return false;
}

// `std::tm` counts years from 1900 and months from 0, while the engine's structure holds the
// calendar year and a month from 1, hence the two offsets.
void ExpectMatches(const SSysDateTime& got, const std::tm& want)
{
    EXPECT_EQ(got.year, want.tm_year + 1900);
    EXPECT_EQ(got.month, want.tm_mon + 1);
    EXPECT_EQ(got.day, want.tm_mday);
    EXPECT_EQ(got.hour, want.tm_hour);
    EXPECT_EQ(got.minute, want.tm_min);
    EXPECT_EQ(got.second, want.tm_sec);
}

TEST(DateTime, UtcMatchesCalendarTimeWithOneBasedMonth)
{
    SSysDateTime now{};
    std::time_t at = 0;
    ASSERT_TRUE(ReadStable(GetUtcDateTime, &now, &at));
    std::tm want{};
    ASSERT_NE(gmtime_r(&at, &want), nullptr);
    ExpectMatches(now, want);
    EXPECT_GE(now.year, 2024);
}

TEST(DateTime, LocalMatchesLocalCalendarTime)
{
    SSysDateTime now{};
    std::time_t at = 0;
    ASSERT_TRUE(ReadStable(GetLocalDateTime, &now, &at));
    std::tm want{};
    ASSERT_NE(localtime_r(&at, &want), nullptr);
    ExpectMatches(now, want);
}

TEST(DateTime, UnixTimesAgreeWithTheClock)
{
    const i64 before = static_cast<i64>(std::time(nullptr));
    const i64 t64 = GetUnixTime64();
    const i32 t32 = GetUnixTime32();
    const i64 after = static_cast<i64>(std::time(nullptr));
    EXPECT_GE(t64, before);
    EXPECT_LE(t64, after);
    EXPECT_GE(t32, before);
    EXPECT_LE(t32, after);
}

TEST(DateTime, PerformanceCounterAdvancesAtItsFrequency)
{
    const i64 frequency = GetPerformanceFrequency();
    ASSERT_GT(frequency, 0);
    const i64 start = GetPerformanceCounter();
    timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    const i64 elapsed = GetPerformanceCounter() - start;
    EXPECT_GT(start, 0);
    // 20 ms of sleep is at least a fiftieth of a second of ticks, and surely less than two seconds.
    EXPECT_GE(elapsed, frequency / 50);
    EXPECT_LT(elapsed, frequency * 2);
}

TEST(DateTime, TimerResolutionRequestsAreCountedAndNeverGoNegative)
{
    // Other code in the process may already hold requests, so the counts are compared with this
    // starting value and not with zero.
    const u32 base = GetTimerResolutionRequests();
    BeginTimerResolution();
    BeginTimerResolution();
    EXPECT_EQ(GetTimerResolutionRequests(), base + 2);
    EndTimerResolution();
    EndTimerResolution();
    EXPECT_EQ(GetTimerResolutionRequests(), base);
    // Ends one request more than are outstanding, to show that the count stops at zero and doesn't
    // wrap.
    for (u32 i = 0; i <= base; ++i)
        EndTimerResolution();
    EXPECT_EQ(GetTimerResolutionRequests(), 0u);
    // Puts the earlier requests back, so that their owners' later end calls still match.
    for (u32 i = 0; i < base; ++i)
        BeginTimerResolution();
}
} // namespace
