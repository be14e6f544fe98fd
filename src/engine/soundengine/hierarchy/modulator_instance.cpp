/*
 * Converts parameter values in seconds, percent and hertz into the frame counts and fractions an
 * LFO or envelope instance stores, and schedules releases. Setting an LFO's frequency or an
 * envelope's attack or decay also runs UpdateRate, which picks control or audio rate through
 * SetAudioRate. Rate and release changes unsettle the signal, so the owner checks the instance
 * again before stepping it.
 */
#include "engine/soundengine/hierarchy/modulator_instance.h"

#include "engine/soundengine/core/engine_settings.h"

#include <atomic>
#include <cmath>

namespace NZyrEngine
{
namespace
{
u32 FramesPerBuffer()
{
    const u32 frames = AuEngine().samplesPerFrame;
    // The fallback also keeps the division in the LFO's UpdateRate away from zero.
    return frames ? frames : 1024;
}
} // namespace

// Starts at 1: a user's 0 keeps no place.
std::atomic<u32> g_auModulatorLanesGeneration{1};

void AuModulatorLanesMoved()
{
    // fetch_add returns the old count, hence the + 1; a wrap to 0 moves on to 1, as 0 is reserved.
    if (g_auModulatorLanesGeneration.fetch_add(1, std::memory_order_relaxed) + 1 == 0)
        g_auModulatorLanesGeneration.store(1, std::memory_order_relaxed);
}

i32 AuModulatorSecondsToFrames(f32 seconds)
{
    const f64 frames = std::round(static_cast<f64>(seconds) * AuEngine().sampleRate);
    // Written negated so that NaN lands here too and gives 0; limits are applied before the cast,
    // which is undefined out of range.
    if (!(frames > -2147483648.0))
        return frames == frames ? static_cast<i32>(-2147483647 - 1) : 0;
    return frames < 2147483647.0 ? static_cast<i32>(frames) : 2147483647;
}

void CAuModulatorInstance::ScheduleRelease(i32 frame)
{
    AuModulatorSignal& s = m_signal;
    // The first release scheduled wins.
    if (m_releasePosition != kAuNoRelease)
        return;
    const i64 at = i64{frame} + m_releaseOffset;
    // Capped one below kAuNoRelease, so a very late release is not read as none.
    m_releasePosition = at < kAuNoRelease ? static_cast<i32>(at) : kAuNoRelease - 1;
    s.Unsettle();
    if (s.state != kAuModulatorTerminated)
        s.state = kAuModulatorReleasing;
}

void CAuModulatorInstance::SetAudioRate(bool wanted)
{
    m_signal.audioRateFrames = wanted && m_audioRateAllowed ? FramesPerBuffer() : 0;
    m_signal.Unsettle();
}

bool CAuLfoInstance::SetModulatorParameter(u32 id, f32 value)
{
    switch (id)
    {
    case 42: depth = value * 0.01f; return true;
    case 43: attackFrames = AuModulatorSecondsToFrames(value); return true;
    case 44:
        frequency = value;
        UpdateRate();
        break;
    // NaN and magnitudes an i32 might not hold select waveform 0.
    case 45: waveform = value == value && std::fabs(value) < 2e9f ? static_cast<i32>(value) : 0; break;
    case 46: shaping = value * 0.01f; break;
    case 47: initialPhase = value * 0.01f; break;
    default: return false;
    }
    changed = true;
    return true;
}

// With 1024 frames per buffer, audio rate starts above 48000 / 1024 * 0.25 = 11.71875 Hz.
void CAuLfoInstance::UpdateRate()
{
    // The threshold is taken at 48 kHz whatever the output rate.
    SetAudioRate(frequency > 48000.0f / static_cast<f32>(FramesPerBuffer()) * 0.25f);
}

bool CAuEnvelopeInstance::SetModulatorParameter(u32 id, f32 value)
{
    switch (id)
    {
    case 50:
        attackFrames = AuModulatorSecondsToFrames(value);
        UpdateRate();
        return true;
    case 51: attackCurve = value * 0.01f; return true;
    case 52:
        decayFrames = AuModulatorSecondsToFrames(value);
        UpdateRate();
        return true;
    case 53: sustainLevel = value * 0.01f; return true;
    case 54:
        if (value >= 0.0f)
        {
            // Uses the attack and decay stored now: changing them later does not move the release.
            const i64 at = i64{AuModulatorSecondsToFrames(value)} + decayFrames + attackFrames;
            SetReleasePosition(at < kAuNoRelease ? static_cast<i32>(at) : kAuNoRelease - 1);
        }
        else
            SetReleasePosition(kAuNoRelease);
        return true;
    case 55: releaseFrames = AuModulatorSecondsToFrames(value); return true;
    default: return false;
    }
}

void CAuEnvelopeInstance::UpdateRate()
{
    // A zero attack or decay counts as shortest, so it alone asks for audio rate.
    const i32 shortest = attackFrames < decayFrames ? attackFrames : decayFrames;
    SetAudioRate(shortest < static_cast<i32>(2 * FramesPerBuffer()));
}
} // namespace NZyrEngine
