// The front end's frame-limiter waits. Mode 1 spins until the end time, yielding its time slice while more than
// 100 us remain; mode 2 sleeps on the system timer while at least 2 ms remain and spins the rest; mode 3 sleeps
// whole milliseconds with the system sleep. Times are microseconds of the process clock.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Spins until the process clock reaches endMicroseconds.
void SpinWaitUntil(u64 endMicroseconds);
// Waits microseconds precisely: timer sleeps while 2 ms or more remain, then the spin.
void PreciseSleepMicroseconds(u64 microseconds);
// The limiter's wait of a mode (1, 2 or 3) for microseconds; other modes do not wait.
void FrontEndFrameWait(i32 mode, u64 microseconds);
} // namespace NZyrEngine
