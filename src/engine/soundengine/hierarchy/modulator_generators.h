#pragma once

#include "base/types.h"

#include <algorithm>

namespace NZyrEngine
{
// LFO waveforms.
constexpr u32 kAuLfoSine = 0;
constexpr u32 kAuLfoTriangle = 1;
constexpr u32 kAuLfoSquare = 2;
constexpr u32 kAuLfoSawUp = 3;
constexpr u32 kAuLfoSawDown = 4;

// Output states.
constexpr i32 kAuModulatorRunning = -1;
constexpr i32 kAuModulatorFinished = 3;

// The running state of an LFO's oscillator: a one-pole smoothing filter over the raw waveform.
struct AuLfoOscillator
{
    f32 previous; // last filtered output
    f32 gain;
    f32 feedback;
    f32 phase;     // radians for the sine, cycles (0..1) for the other waveforms
    f32 increment; // phase step per sample
    u32 waveform;
};

// What an envelope instance hands the generator each frame. Times are in samples since the instance started.
// The generator keeps the segment a value-mode frame ended in (its slope per sample and the frames that lie wholly
// in it), so that the next frames inside it are a step of the level; whoever changes a setting, the start or the
// release calls ForgetSegment.
struct AuEnvelopeEntry
{
    // Drops the kept segment: the next frame walks the segments again.
    void ForgetSegment() { segmentEnd = 0; }
    // The buffer is not as the last frame left it (see keepsBuffer): the next frame writes all its samples.
    void ForgetBuffer() { heldCount = 0; }

    // What a frame inside the kept segment reads and writes comes first.
    u32 elapsed; // samples since the start, this frame included
    f32 value;   // the level at the end of the previous frame
    // The kept segment: a frame of n samples whose elapsed lies in [segmentStart + n, segmentEnd) adds
    // segmentSlope x n to the level (a hold: -0, which leaves every level as it is). segmentEnd 0: none.
    u32 segmentEnd;
    f32 segmentSlope;
    u32 segmentStart;
    u32 bufferSize; // samples to render per frame; 0 renders the value only
    f32 startLevel; // the level a retrigger starts from (0..1)
    u32 state;
    u32 startOffset;  // samples before the signal starts
    i32 releaseStart; // samples from the start at which the release begins; the largest i32 means never
    u32 attackSamples;
    f32 attackCurve; // the level reached halfway through the attack (0..1)
    f32 sustainLevel;
    u32 decaySamples;
    u32 releaseSamples;
    // Set by a caller that hands the same buffer every frame and changes it only with ForgetBuffer: the buffer's
    // first heldCount samples then hold the level whose bits are heldBits, as the last frames left them, and a frame
    // that is one flat run of that level over no more samples leaves them as they are (a held envelope at audio
    // rate writes nothing). Without it every frame writes all its samples.
    bool keepsBuffer;
    u32 heldBits;
    u32 heldCount;
};

// What an LFO instance hands the generator each frame.
struct AuLfoEntry
{
    u32 state;
    u32 startOffset;
    i32 releaseStart;
    u32 elapsed;
    f32 value;
    u32 bufferSize;
    f32 depth;
    u32 depthAttackSamples; // samples over which the depth fades in from 0
    f32 initialPhase;       // degrees
    u32 waveform;
    f32 frequency; // Hz
    f32 smoothing; // 0: none; larger values smooth more
    f32 pulseWidth; // the square's high fraction of a cycle
    AuLfoOscillator oscillator;
};

// A generator's result for one frame.
struct AuModulatorOutput
{
    f32* buffer; // the rendered samples, or null (an LFO that renders no buffer)
    i32 state;   // kAuModulatorRunning or kAuModulatorFinished
    f32 value;   // the level at the end of the frame
    f32 peak;    // the largest level of the frame (an LFO's depth at the end of the frame in buffer mode)
    AuLfoOscillator oscillator; // LFOs: the oscillator after the frame
};

// The settings an oscillator is set up from.
struct AuOscillatorSettings
{
    u32 waveform;
    f32 frequency; // Hz
    f32 smoothing;
};

// The envelope and LFO generators: each renders one frame of n samples, the value alone or, with a buffer, one
// level per sample. Envelopes are piecewise linear (an attack in two halves meeting at the attack curve, decay,
// sustain, release), retriggered from their start level and released early from wherever they are; in buffer mode
// every segment boundary lies on a multiple of 4 samples. LFOs render five waveforms through a one-pole smoothing
// filter, with a linear fade-in of their depth; their runs are cut at the waveform's corners, so the inner loops
// carry no branch on the phase.
class CAuModulatorGenerators
{
public:
    // Renders an envelope frame of n samples into output (buffer: bufferSize floats, or null for the value only),
    // keeping in entry the segment a value-mode frame ends in. A value-mode frame inside the kept segment is a step
    // of the level, inline; any other frame walks the segments.
    static void RenderEnvelope(AuEnvelopeEntry& entry, u32 n, AuModulatorOutput& output, f32* buffer)
    {
        if (!(entry.bufferSize != 0 && buffer) && n != 0 && entry.elapsed < entry.segmentEnd &&
            u64{entry.elapsed} >= u64{entry.segmentStart} + n)
        {
            const f32 before = entry.value;
            const f32 level = before + entry.segmentSlope * static_cast<f32>(n);
            output.buffer = buffer;
            output.state = kAuModulatorRunning;
            output.value = level;
            output.peak = std::max({entry.startLevel, before, level});
            return;
        }
        WalkEnvelope(entry, n, output, buffer);
    }
    // Renders an LFO frame of n samples into output (buffer: bufferSize floats, or null for the value only).
    static void RenderLfo(const AuLfoEntry& entry, u32 n, AuModulatorOutput& output, f32* buffer);
    // Sets an oscillator up for a sample rate; with changePhase the phase starts at phaseDegrees of the cycle.
    static void SetUpOscillator(AuLfoOscillator& oscillator, f32 rate, const AuOscillatorSettings& settings,
                                bool changePhase, f32 phaseDegrees);
    // Renders m samples with the amplitude moving linearly from startAmplitude towards endAmplitude.
    // One sample of the oscillator at an amplitude, stepping it on: the same as RenderOscillator of one sample
    // with that amplitude at both ends, without the set-up of a run (value mode renders one sample a frame).
    static f32 SampleOscillator(AuLfoOscillator& oscillator, f32 amplitude, f32 pulseWidth);
    static void RenderOscillator(AuLfoOscillator& oscillator, f32* out, u32 m, f32 startAmplitude, f32 endAmplitude,
                                 f32 pulseWidth);
    // The period of a waveform's phase: 2 pi for the sine, else 1.
    static f32 Period(u32 waveform);

private:
    // RenderEnvelope's walk over the segments, for frames outside the kept one.
    static void WalkEnvelope(AuEnvelopeEntry& entry, u32 n, AuModulatorOutput& output, f32* buffer);
};
} // namespace NZyrEngine
