#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Pacing modes of the user setting "fpslockmode".
constexpr i32 kFramePaceOff = 0;
constexpr i32 kFramePaceSpin = 1;
constexpr i32 kFramePaceSleep = 2;
constexpr i32 kFramePaceSystemSleep = 3;
// Defaults of "fpslockmode" and "max_fps".
constexpr i32 kDefaultFramePaceMode = kFramePaceSleep;
constexpr i64 kDefaultMaxFps = 65;

// Keeps the main loop at a frame-rate cap with a fixed cadence: each frame
// ends one period (1 / max fps) after the previous one, unless the frame
// itself took longer, in which case the cadence restarts from now. The
// front end's frame limiter does this for a client; the game runs this one
// while there is no front end, so that an idle run does not spin a core.
class CQorFramePacer
{
public:
    // Time source in microseconds.
    using ClockFn = u64 (*)();
    // Wait of the given kind for a number of microseconds.
    using WaitFn = void (*)(i32 mode, u64 microseconds);

    // A pacer over the process clock and real waits, unless others are given.
    explicit CQorFramePacer(ClockFn clock = nullptr, WaitFn wait = nullptr);

    // Ends the frame: with mode 1, 2 or 3 and a positive cap in frames per second, waits for the rest of the
    // period; any other mode or cap does not wait. Returns the microseconds waited for.
    u64 Pace(i32 mode, i64 maxFps);

private:
    ClockFn m_clock;
    WaitFn m_wait;
    u64 m_lastFrame = 0;
    bool m_started = false;
};
} // namespace NZyrEngine
