#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Requests of this many microseconds or more spend all but their last 2 ms in timer waits.
constexpr u64 kSleepTimerThresholdMicroseconds = 2000;

// Converts a performance-counter value into microseconds (counter x 1,000,000 / frequency) without overflowing
// for any counter value; a frequency below 1 counts as 1 and a result past 64 bits saturates.
u64 CounterToMicroseconds(i64 counter, i64 frequency);
// Converts microseconds into performance-counter ticks (microseconds x frequency / 1,000,000) without
// overflowing; a frequency below 1 counts as 1 and a result past the signed 64-bit range saturates.
i64 MicrosecondsToCounter(u64 microseconds, i64 frequency);

// The time since an arbitrary fixed point in microseconds.
u64 GetTimeMicroseconds();
// The time of GetTimeMicroseconds in whole milliseconds.
u64 GetTimeMilliseconds();
// The time of GetTimeMicroseconds in whole seconds.
u64 GetTimeSeconds();
// The counter in milliseconds, computed in double precision.
u64 GetPerformanceTimeMilliseconds();
// Performance-counter ticks since startTick.
i64 TimerElapsedTicks(i64 startTick);
// Seconds since startTick (a performance-counter value).
f32 TimerElapsedSeconds(i64 startTick);
// Ticks per second of the performance counter, read once per process.
u64 GetTicksPerSecond();

// A start time that its owner records when it starts timing, in milliseconds and in microseconds.
struct STimer
{
    u64 reserved0;
    u64 reserved1;
    u64 startMilliseconds;
    u64 startMicroseconds;

    // Microseconds since the microsecond start time.
    u64 ElapsedMicroseconds() const;
    // Milliseconds since the millisecond start time.
    u64 ElapsedMilliseconds() const;
    // Seconds since the millisecond start time, to the millisecond.
    f32 ElapsedSeconds() const;
};

// How SleepMicroseconds waits for a request.
enum class ESleepKind
{
    YieldOnly,     // 0 us: gives up the time slice and returns
    SpinOnly,      // under 2,000 us: yields, then polls the counter
    TimerThenSpin, // 2,000 us or more: one timer phase for all but the last 2 ms, then as SpinOnly
};

// The kind of wait SleepMicroseconds uses for a request of microseconds.
ESleepKind GetSleepKind(u64 microseconds);
// Sleeps for microseconds, accurately to the performance counter; 0 only yields the time slice.
void SleepMicroseconds(u64 microseconds);
} // namespace NZyrEngine
