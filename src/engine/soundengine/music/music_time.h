#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The output rate the music engine counts in (48,000 Hz until the engine has set its own).
u32 AuMusicSampleRate();
// Milliseconds to samples at the output rate, in double precision, rounded half away from zero and held to i32.
i32 AuMusicMsToSamples(f64 ms);
// Whole milliseconds times the integer samples per millisecond (rate / 1000), held to i32.
i32 AuMusicWholeMsToSamples(i64 ms);
// Samples to milliseconds, rounded half away from zero.
i32 AuMusicSamplesToMs(i64 samples);
// Holds a sample count or position to the range of i32.
i32 AuMusicHoldToI32(i64 samples);
// Rounds half away from zero and holds the result to i32.
i32 AuMusicRound(f64 value);
} // namespace NZyrEngine
