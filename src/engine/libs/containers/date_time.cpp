/*
 * Reads the system clocks through the C library and POSIX and turns failures into fixed values: a
 * zeroed date, -1 for Unix time and 0 for the counter. The local and UTC functions share one
 * calendar converter, and the 32-bit time is a range check over the 64-bit one. Timer requests are
 * just an atomic count.
 */
#include "containers/date_time.h"

#include <atomic>
#include <ctime>

namespace NZyrEngine
{
namespace
{
constexpr i64 kNanosecondsPerSecond = 1000000000;

std::atomic<u32> g_timerResolutionRequests{0};

void FromCalendar(const std::tm* calendar, SSysDateTime* out)
{
    // Null stands for a failed clock read or a failed localtime_r or gmtime_r conversion.
    if (calendar == nullptr)
    {
        *out = SSysDateTime{};
        return;
    }
    // The C calendar counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    out->year = static_cast<u16>(calendar->tm_year + 1900);
    out->month = static_cast<u16>(calendar->tm_mon + 1);
    out->day = static_cast<u16>(calendar->tm_mday);
    out->hour = static_cast<u16>(calendar->tm_hour);
    out->minute = static_cast<u16>(calendar->tm_min);
    // A leap second (60) is reported as the last ordinary second.
    out->second = static_cast<u16>(calendar->tm_sec > 59 ? 59 : calendar->tm_sec);
}
} // namespace

void GetLocalDateTime(SSysDateTime* out)
{
    if (out == nullptr)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm calendar{};
    FromCalendar(now != static_cast<std::time_t>(-1) ? localtime_r(&now, &calendar) : nullptr, out);
}

void GetUtcDateTime(SSysDateTime* out)
{
    if (out == nullptr)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm calendar{};
    FromCalendar(now != static_cast<std::time_t>(-1) ? gmtime_r(&now, &calendar) : nullptr, out);
}

i32 GetUnixTime32()
{
    const i64 now = GetUnixTime64();
    // The -1 of a failed read is caught by now < 0; 2147483647 still fits, and one second later
    // gives -1.
    return (now < 0 || now > INT32_MAX) ? -1 : static_cast<i32>(now);
}

i64 GetUnixTime64()
{
    const std::time_t now = std::time(nullptr);
    return now == static_cast<std::time_t>(-1) ? -1 : static_cast<i64>(now);
}

i64 GetPerformanceCounter()
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<i64>(ts.tv_sec) * kNanosecondsPerSecond + ts.tv_nsec;
}

i64 GetPerformanceFrequency()
{
    return kNanosecondsPerSecond;
}

void BeginTimerResolution()
{
    g_timerResolutionRequests.fetch_add(1, std::memory_order_relaxed);
}

void EndTimerResolution()
{
    u32 current = g_timerResolutionRequests.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so zero is tested again each round and an unmatched call
    // cannot wrap the count.
    while (current != 0 &&
           !g_timerResolutionRequests.compare_exchange_weak(current, current - 1, std::memory_order_relaxed))
    {
    }
}

u32 GetTimerResolutionRequests()
{
    return g_timerResolutionRequests.load(std::memory_order_relaxed);
}
} // namespace NZyrEngine
