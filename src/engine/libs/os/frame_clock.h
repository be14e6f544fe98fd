#pragma once

#include "base/types.h"
#include "os/time_source.h"

namespace NZyrEngine
{
// Answers whether the simulation is paused; the engine installs one while it exists.
using ClockPauseQueryFn = bool (*)();

// Measures the time between frames and turns it into the step that the engine
// simulates: scaled, capped, and published in microseconds and in seconds,
// with a running total and a game time that stops while the simulation is
// paused. Only the main thread ticks the clock; other threads read its fields
// directly and may see a mix of two frames while a tick runs.
class CClock
{
public:
    // Starts timing from now, with scale 1 and a 10 s step cap.
    CClock();
    virtual ~CClock() = default;
    CClock(const CClock&) = delete;
    CClock& operator=(const CClock&) = delete;

    // Advances the clock by one frame: the real time since the previous tick (or since construction).
    virtual void Tick();
    // Advances the clock by one frame that ends at nowMicroseconds (a GetTimeMicroseconds value).
    void TickAt(u64 nowMicroseconds);

    STimer timer;                  // start of the current frame
    u64 totalTime = 0;             // microseconds of all steps
    u64 gameTime = 0;              // microseconds of steps taken while the simulation ran
    f32 timeScale = 1.0f;          // factor from real time to simulated time
    f32 stepSeconds = 0.033f;      // the step in seconds
    f32 stepsPerSecond = 30.3f;    // 1 / stepSeconds
    f32 cappedRealStepSeconds = 0; // the real step limited to the cap, in seconds
    f32 realStepSeconds = 0;       // the measured frame time in seconds
    u64 modeWord = 0;              // reserved mode bits, kept clear
    u64 stepCap = 10000000;        // longest step in microseconds
    u64 step = 0;                  // the step in microseconds
    u64 cappedRealStep = 0;        // the real step limited to the cap, in microseconds
    u64 realStep = 0;              // the measured frame time in microseconds
    u64 scaledRealStep = 0;        // the real step times the scale, in microseconds
};

// The process's clock, null when none exists.
CClock* GetProcessClock();
// Makes clock (or null) the process's clock.
void SetProcessClock(CClock* clock);

// Installs the query that tells the clock whether the simulation is paused; null means no engine exists, so game
// time always advances.
void SetClockPauseQuery(ClockPauseQueryFn query);
// The installed pause query, null when none.
ClockPauseQueryFn GetClockPauseQuery();
} // namespace NZyrEngine
