/*
 * Reads the performance counter as time, converts between its ticks and microseconds, and sleeps
 * for a requested span. Both conversions go through one 128-bit scaling helper, and the
 * millisecond and second clocks divide the microsecond reading. A sleep turns the request into a
 * target tick count, leaves the coarse part to the OS timer and spins for the rest from the same
 * start tick. STimer subtracts start values that its owner must have recorded first.
 */
#include "os/time_source.h"

#include "containers/date_time.h"
#include "os/thread.h"

#include <cerrno>
#include <limits>
#include <time.h>

namespace NZyrEngine
{
namespace
{
using u128 = unsigned __int128;

constexpr u64 kMicrosecondsPerSecond = 1000000;
constexpr u64 kNanosecondsPerSecond = 1000000000;

// value x multiplier / divisor in 128 bits, saturated to limit.
u64 ScaleSaturated(u64 value, u64 multiplier, u64 divisor, u64 limit)
{
    // The product of two 64-bit values fits in 128 bits, so nothing is lost before the division:
    // 25,000,000 ticks x 1,000,000 / 10,000,000 Hz gives 2,500,000 us.
    const u128 result = static_cast<u128>(value) * multiplier / (divisor == 0 ? 1 : divisor);
    return result > limit ? limit : static_cast<u64>(result);
}

u64 FrequencyAsUnsigned(i64 frequency)
{
    return frequency < 1 ? 1 : static_cast<u64>(frequency);
}

// Sleeps the calling thread for ticks of a counter running at frequency; false when the OS refuses the wait.
bool WaitOnTimer(i64 ticks, i64 frequency)
{
    const u64 nanoseconds = ScaleSaturated(static_cast<u64>(ticks), kNanosecondsPerSecond,
                                           FrequencyAsUnsigned(frequency), std::numeric_limits<i64>::max());
    timespec due{};
    // tv_nsec must stay below one second, so 1,500,000,000 ns splits into 1 s and 500,000,000 ns.
    due.tv_sec = static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
    due.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
    const int result = ::clock_nanosleep(CLOCK_MONOTONIC, 0, &due, nullptr);
    // A signal that cuts the wait short is not a failure: the caller measures again and waits for the rest.
    return result == 0 || result == EINTR;
}
} // namespace

u64 CounterToMicroseconds(i64 counter, i64 frequency)
{
    if (counter <= 0)
        return 0;
    return ScaleSaturated(static_cast<u64>(counter), kMicrosecondsPerSecond, FrequencyAsUnsigned(frequency),
                          std::numeric_limits<u64>::max());
}

i64 MicrosecondsToCounter(u64 microseconds, i64 frequency)
{
    return static_cast<i64>(ScaleSaturated(microseconds, FrequencyAsUnsigned(frequency), kMicrosecondsPerSecond,
                                           std::numeric_limits<i64>::max()));
}

u64 GetTimeMicroseconds()
{
    return CounterToMicroseconds(GetPerformanceCounter(), GetPerformanceFrequency());
}

u64 GetTimeMilliseconds()
{
    return GetTimeMicroseconds() / 1000;
}

u64 GetTimeSeconds()
{
    return GetTimeMicroseconds() / kMicrosecondsPerSecond;
}

u64 GetPerformanceTimeMilliseconds()
{
    const f64 seconds =
        static_cast<f64>(GetPerformanceCounter()) / static_cast<f64>(FrequencyAsUnsigned(GetPerformanceFrequency()));
    return seconds <= 0.0 ? 0 : static_cast<u64>(seconds * 1000.0);
}

i64 TimerElapsedTicks(i64 startTick)
{
    return GetPerformanceCounter() - startTick;
}

u64 GetTicksPerSecond()
{
    // Initialised on the first call, which is thread-safe for a local static; later calls return
    // the stored value.
    static const u64 ticksPerSecond = FrequencyAsUnsigned(GetPerformanceFrequency());
    return ticksPerSecond;
}

f32 TimerElapsedSeconds(i64 startTick)
{
    return static_cast<f32>(static_cast<f64>(TimerElapsedTicks(startTick)) / static_cast<f64>(GetTicksPerSecond()));
}

u64 STimer::ElapsedMicroseconds() const
{
    return GetTimeMicroseconds() - startMicroseconds;
}

u64 STimer::ElapsedMilliseconds() const
{
    // Both ends are cut to whole milliseconds before the subtraction, so a start at 1,999 us read
    // at 2,001 us gives 1 ms after only 2 us.
    return GetTimeMilliseconds() - startMilliseconds;
}

f32 STimer::ElapsedSeconds() const
{
    return static_cast<f32>(ElapsedMilliseconds()) * 0.001f;
}

ESleepKind GetSleepKind(u64 microseconds)
{
    if (microseconds == 0)
        return ESleepKind::YieldOnly;
    return microseconds < kSleepTimerThresholdMicroseconds ? ESleepKind::SpinOnly : ESleepKind::TimerThenSpin;
}

void SleepMicroseconds(u64 microseconds)
{
    const ESleepKind kind = GetSleepKind(microseconds);
    if (kind == ESleepKind::YieldOnly)
    {
        CSysThread::YieldSlice();
        return;
    }
    const i64 startTick = GetPerformanceCounter();
    const i64 frequency = GetPerformanceFrequency();
    const i64 target = MicrosecondsToCounter(microseconds, frequency);
    if (kind == ESleepKind::TimerThenSpin)
    {
        // Timer waits cover all but the last 2 ms, which the spin-wait below makes exact.
        const i64 margin = MicrosecondsToCounter(kSleepTimerThresholdMicroseconds, frequency);
        for (;;)
        {
            const i64 elapsed = TimerElapsedTicks(startTick);
            // At 1,000,000 ticks per second a 5,000 us request has target 5,000 and margin 2,000,
            // so the first wait is 3,000 ticks. If a signal ends it after 1,000, the next pass
            // waits 2,000. A request of exactly 2,000 us leaves here at once.
            if (elapsed + margin >= target)
                break;
            if (!WaitOnTimer(target - margin - elapsed, frequency))
                break;
        }
    }
    // Measured from the original startTick, so time already spent in timer waits, including any
    // overshoot, counts towards the target.
    CSysThread::SpinWait(startTick, frequency, target);
}
} // namespace NZyrEngine
