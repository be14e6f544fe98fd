#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// Waveforms of the modulation oscillator.
enum AuFxLfoWaveform : u32
{
    kAuLfoSine = 0,
    kAuLfoTriangle = 1,
    kAuLfoSquare = 2,
    kAuLfoSawUp = 3,
    kAuLfoSawDown = 4,
};

// An effect's oscillator settings: frequency in Hz, smoothing 0-1 (0 none), pulse width 0-1 (the square's share at
// +depth), initial phase and spread in degrees, spread mode 0-3 (how the spread is shared among the channels).
struct AuFxLfoParams
{
    u32 waveform;
    f32 frequency;
    f32 smoothing;
    f32 pulseWidth;
    f32 initialPhase;
    f32 phaseSpread;
    i32 spreadMode;
};

// One channel's oscillator. The phase is in radians for the sine and in cycles otherwise; non-sine shapes pass
// through a one-pole low-pass y = g x target - b x y that rounds their corners (b = 0, g = 1 without smoothing).
struct CAuFxLfo
{
    f32 y;
    f32 g;
    f32 b;
    f32 phase;
    f32 increment;
    u32 waveform;

    // Computes the smoothing filter from the parameters and applies them.
    void Configure(f32 sampleRate, const AuFxLfoParams& params);
    // Sets the increment (frequency / rate, in radians for the sine), the filter and the waveform, converting the
    // phase when the waveform switches between the sine and the other shapes.
    void SetParams(f32 sampleRate, const AuFxLfoParams& params, f32 gain, f32 feedback);
    // Configures and starts the cycle at degrees (the triangle a quarter, the saw up half a cycle later).
    void SetInitialPhase(f32 sampleRate, const AuFxLfoParams& params, f32 degrees);
    // Writes n values in [-depth, +depth], the depth gliding from oldDepth to newDepth (the last value at
    // newDepth). An unknown waveform writes nothing. A zero increment leaves the oscillator as it was.
    void Generate(f32* out, u32 n, f32 newDepth, f32 oldDepth, f32 pulseWidth);
};

// The smoothing filter's feedback b for the parameters (0 without smoothing).
f32 AuFxLfoSmoothingFeedback(f32 sampleRate, const AuFxLfoParams& params);

// The starting phase in degrees of each of the layout's channels for the parameters' spread mode. Mode 3 draws
// from the engine's random source.
void AuFxLfoInitialPhases(AuChannelLayout layout, const AuFxLfoParams& params, f32* phases);

// The layout of the channels a modulation effect processes: the centre left out when centre is false and the
// front pair is there too, the LFE when lfe is false.
AuChannelLayout AuFxProcessedLayout(AuChannelLayout layout, bool centre, bool lfe);

// One oscillator per processed channel, allocated through the plug-in allocator.
struct CAuFxLfoSet
{
    CAuFxLfo* lfos = nullptr;
    u32 count = 0;

    // Frees any previous oscillators and makes one per channel at their initial phases: 1; 52 when the
    // allocation fails (none kept). A layout without channels keeps none and returns 1.
    AuResult Allocate(CAuPluginAllocator& allocator, AuChannelLayout layout, f32 sampleRate, const AuFxLfoParams& params);
    // New frequency, smoothing or waveform for every oscillator; phases and filter states carry on.
    void Update(f32 sampleRate, const AuFxLfoParams& params);
    // Frees the oscillators.
    void Free(CAuPluginAllocator& allocator);
};
} // namespace NZyrEngine
