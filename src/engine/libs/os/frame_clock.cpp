#include "os/frame_clock.h"

#include "memory/allocator_set.h"

#include <atomic>
#include <cmath>

namespace NZyrEngine
{
namespace
{
std::atomic<CClock*> g_processClock{nullptr};
std::atomic<ClockPauseQueryFn> g_pauseQuery{nullptr};

constexpr f32 kSecondsPerMicrosecond = 0.000001f;

// round(value) as floor(value + 0.5) in float, turned into a microsecond count. Values that no count can hold
// (negative, not a number) give 0 and values past 64 bits saturate, instead of an undefined conversion.
u64 RoundToCount(f32 value)
{
    const f32 rounded = std::floor(value + 0.5f);
    if (!(rounded > 0.0f))
        return 0;
    if (rounded >= 18446744073709551616.0f)
        return ~0ull;
    return static_cast<u64>(rounded);
}

// Asks the engine whether the simulation is paused, with the default allocator as the thread's current one.
bool IsSimulationPaused()
{
    const ClockPauseQueryFn query = g_pauseQuery.load(std::memory_order_acquire);
    if (query == nullptr)
        return false;
    const SAllocatorSet* set = GetAllocatorSet();
    CAllocator* defaultAllocator = set != nullptr ? set->allocators[0] : nullptr;
    if (defaultAllocator == nullptr)
        return query();
    CAllocatorScope scope(defaultAllocator);
    return query();
}
} // namespace

CClock::CClock() : timer{0, 0, GetTimeMilliseconds(), GetTimeMicroseconds()} {}

void CClock::Tick()
{
    TickAt(GetTimeMicroseconds());
}

void CClock::TickAt(u64 nowMicroseconds)
{
    // The counter never runs backwards; a stale "now" measures an empty frame rather than a wrapped one.
    const u64 real = nowMicroseconds > timer.startMicroseconds ? nowMicroseconds - timer.startMicroseconds : 0;
    timer.startMicroseconds = nowMicroseconds;
    realStep = real;
    realStepSeconds = static_cast<f32>(real) * kSecondsPerMicrosecond;

    scaledRealStep = RoundToCount(static_cast<f32>(real) * timeScale);

    const u64 capped = real < stepCap ? real : stepCap;
    cappedRealStep = capped;
    cappedRealStepSeconds = static_cast<f32>(capped) * kSecondsPerMicrosecond;

    const u64 scaledStep = RoundToCount(static_cast<f32>(capped) * timeScale);
    step = scaledStep < stepCap ? scaledStep : stepCap;
    stepSeconds = static_cast<f32>(step) * kSecondsPerMicrosecond;
    stepsPerSecond = 1.0f / stepSeconds;

    totalTime += step;
    if (!IsSimulationPaused())
        gameTime += step;
}

CClock* GetProcessClock()
{
    return g_processClock.load(std::memory_order_acquire);
}

void SetProcessClock(CClock* clock)
{
    g_processClock.store(clock, std::memory_order_release);
}

void SetClockPauseQuery(ClockPauseQueryFn query)
{
    g_pauseQuery.store(query, std::memory_order_release);
}

ClockPauseQueryFn GetClockPauseQuery()
{
    return g_pauseQuery.load(std::memory_order_acquire);
}
} // namespace NZyrEngine
