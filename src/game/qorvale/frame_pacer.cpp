#include "game/qorvale/frame_pacer.h"

#include "os/thread.h"
#include "os/time_source.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kMicrosecondsPerSecond = 1000000;

// Waits: mode 1 yields the time slice until the time has passed, mode 3 sleeps whole milliseconds, any other
// mode sleeps to the microsecond.
void RealWait(i32 mode, u64 microseconds)
{
    if (mode == kFramePaceSpin)
    {
        const u64 end = GetTimeMicroseconds() + microseconds;
        while (GetTimeMicroseconds() < end)
            CSysThread::YieldSlice();
    }
    else if (mode == kFramePaceSystemSleep)
        CThread::Sleep(static_cast<u32>(microseconds / 1000));
    else
        SleepMicroseconds(microseconds);
}
} // namespace

CQorFramePacer::CQorFramePacer(ClockFn clock, WaitFn wait)
    : m_clock(clock != nullptr ? clock : &GetTimeMicroseconds), m_wait(wait != nullptr ? wait : &RealWait)
{
}

u64 CQorFramePacer::Pace(i32 mode, i64 maxFps)
{
    const u64 now = m_clock();
    const bool pacing = mode >= kFramePaceSpin && mode <= kFramePaceSystemSleep && maxFps > 0;
    const u64 period = pacing ? kMicrosecondsPerSecond / static_cast<u64>(maxFps) : 0;
    // The frame ends one period after the last one. A wait that ended early leaves the clock short of the last
    // frame's end, and the rest then covers that shortfall as well; a clock further behind than a whole period
    // restarts the cadence.
    const u64 end = m_lastFrame + period;
    if (!pacing || !m_started || now >= end || end - now > 2 * period)
    {
        m_lastFrame = now;
        m_started = true;
        return 0;
    }
    const u64 rest = end - now;
    m_wait(mode, rest);
    m_lastFrame += period;
    return rest;
}
} // namespace NZyrEngine
