#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// A calendar date and time to the second, as used for log-file names and reports.
struct SSysDateTime
{
    u16 year;
    u16 month;
    u16 day;
    u16 hour;
    u16 minute;
    u16 second;
};

static_assert(sizeof(SSysDateTime) == 12);

// Fills out with the local date and time (all zero when the clock cannot be read).
void GetLocalDateTime(SSysDateTime* out);
// Fills out with the UTC date and time (all zero when the clock cannot be read).
void GetUtcDateTime(SSysDateTime* out);
// Seconds since 1970-01-01 UTC as 32 bits; -1 when the clock cannot be read or the value no longer fits.
i32 GetUnixTime32();
// Seconds since 1970-01-01 UTC; -1 when the clock cannot be read.
i64 GetUnixTime64();
// The monotonic high-resolution counter in ticks (nanoseconds here); 0 when it cannot be read.
i64 GetPerformanceCounter();
// Ticks per second of GetPerformanceCounter; never 0.
i64 GetPerformanceFrequency();
// Requests a 1 ms system timer period until EndTimerResolution. Linux timers are already that fine, so the
// request is only recorded.
void BeginTimerResolution();
// Releases one request made by BeginTimerResolution.
void EndTimerResolution();
// Number of timer-period requests not yet released.
u32 GetTimerResolutionRequests();
} // namespace NZyrEngine
