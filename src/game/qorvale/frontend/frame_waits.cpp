/*
 * Blocks the calling thread for a requested time, trading processor load for accuracy. A duration
 * becomes an absolute deadline, and the precise sleep leaves its last stretch to the spin.
 */
#include "game/qorvale/frontend/frame_waits.h"

#include "game/qorvale/frame_pacer.h"
#include "os/thread.h"
#include "os/time_source.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kYieldAbove = 100;
constexpr u64 kTimerAbove = 2000;
} // namespace

void SpinWaitUntil(u64 endMicroseconds)
{
    for (u64 now = GetTimeMicroseconds(); now < endMicroseconds; now = GetTimeMicroseconds())
        if (endMicroseconds - now > kYieldAbove)
            CSysThread::YieldSlice();
}

void PreciseSleepMicroseconds(u64 microseconds)
{
    const u64 end = GetTimeMicroseconds() + microseconds;
    // The now < end test must come first: the subtraction is unsigned and would wrap past the
    // deadline. With 5000 us left this sleeps 4000, leaving about 1000 for the spin.
    for (u64 now = GetTimeMicroseconds(); now < end && end - now >= kTimerAbove; now = GetTimeMicroseconds())
        SleepMicroseconds(end - now - kTimerAbove / 2);
    SpinWaitUntil(end);
}

void FrontEndFrameWait(i32 mode, u64 microseconds)
{
    if (mode == kFramePaceSpin)
        SpinWaitUntil(GetTimeMicroseconds() + microseconds);
    else if (mode == kFramePaceSleep)
        PreciseSleepMicroseconds(microseconds);
    else if (mode == kFramePaceSystemSleep)
        CThread::Sleep(static_cast<u32>(microseconds / 1000));
}
} // namespace NZyrEngine
