/*
 * Holds the single engine state, the output timing derived from rate and frame size, and the
 * nanosecond clock; until AuSetOutputTiming runs, the state has a default rate and frame size but
 * its derived timing fields are 0.
 */
#include "engine/soundengine/core/engine_settings.h"

#include "engine/soundengine/core/au_array.h"

#include <ctime>

namespace NZyrEngine
{
namespace
{
AuEngineState g_engine = [] {
    AuEngineState state{};
    state.defaultPool = kAuNoPool;
    state.sampleRate = 48000;
    state.samplesPerFrame = 1024;
    return state;
}();
} // namespace

AuEngineState& AuEngine() { return g_engine; }

AuPoolId AuDefaultPool() { return g_engine.defaultPool; }

void AuSetOutputTiming(u32 sampleRate, u32 samplesPerFrame)
{
    g_engine.sampleRate = sampleRate;
    g_engine.samplesPerFrame = samplesPerFrame;
    // The derived values are truncated: 1,024 samples at 48,000 Hz last 21.33 ms, which gives 21
    // ms per frame, a quarter of 5 and 48 samples per ms. The rate must not be 0.
    g_engine.msPerFrame = static_cast<u32>(static_cast<f32>(samplesPerFrame) / (static_cast<f32>(sampleRate) * 0.001f));
    g_engine.quarterFrameTime = static_cast<u32>(static_cast<f64>(samplesPerFrame) * 1000.0 / sampleRate * 0.25);
    g_engine.samplesPerMs = sampleRate / 1000;
}

i64 AuPerformanceCounter()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return i64{now.tv_sec} * 1000000000 + now.tv_nsec;
}

i64 AuPerformanceFrequency() { return 1000000000; }
} // namespace NZyrEngine
