/*
 * Converts between milliseconds and samples at the engine's output rate; the floating-point
 * conversions round through AuMusicRound, which gives 0 for NaN, while the whole-millisecond one
 * stays in integers and clamps through AuMusicHoldToI32.
 */
#include "engine/soundengine/music/music_time.h"

#include "engine/soundengine/core/engine_settings.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
u32 AuMusicSampleRate()
{
    const u32 rate = AuEngine().sampleRate;
    return rate ? rate : 48000;
}

i32 AuMusicRound(f64 value)
{
    if (!(value == value))
        return 0;
    const f64 rounded = value < 0.0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5);
    // The bounds are tested as f64 before the cast, because casting an out-of-range f64 to i32 is
    // undefined.
    if (rounded >= static_cast<f64>(std::numeric_limits<i32>::max()))
        return std::numeric_limits<i32>::max();
    if (rounded <= static_cast<f64>(std::numeric_limits<i32>::min()))
        return std::numeric_limits<i32>::min();
    return static_cast<i32>(rounded);
}

i32 AuMusicMsToSamples(f64 ms) { return AuMusicRound(ms * static_cast<f64>(AuMusicSampleRate()) * 0.001); }

i32 AuMusicWholeMsToSamples(i64 ms)
{
    // The rate is divided first: at 44,100 Hz, 1,000 ms give 44,000 samples.
    return AuMusicHoldToI32(ms * static_cast<i64>(AuMusicSampleRate() / 1000));
}

i32 AuMusicHoldToI32(i64 samples)
{
    if (samples > std::numeric_limits<i32>::max())
        return std::numeric_limits<i32>::max();
    if (samples < std::numeric_limits<i32>::min())
        return std::numeric_limits<i32>::min();
    return static_cast<i32>(samples);
}

i32 AuMusicSamplesToMs(i64 samples)
{
    return AuMusicRound(static_cast<f64>(samples) * 1000.0 / static_cast<f64>(AuMusicSampleRate()));
}
} // namespace NZyrEngine
