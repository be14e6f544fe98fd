#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// A linear gain glide for sources: each buffer sets a new target, and the gain then moves toward it by one step
// per frame (a full 0 to 1 change takes 100 ms), landing exactly on it.
struct AuGainSmoother
{
    f32 step = 0.0f;
    f32 signedStep = 0.0f;
    f32 target = 0.0f;
    f32 current = 0.0f;
    u32 counter = 0;
    u32 length = 0;

    // Starts at gain with the step of a 100 ms full-scale glide at sampleRate Hz.
    void Start(u32 sampleRate, f32 gain);
    // Aims at a new target: the glide's length in frames and direction are recomputed from the current gain.
    void Retarget(f32 newTarget);
    // The gain of the next frame.
    f32 Next()
    {
        if (counter < length)
        {
            ++counter;
            current += signedStep;
        }
        else
            current = target;
        return current;
    }
};

// The channel word a synthesised source plays for a speaker mask: those speakers when the host accepts the mask,
// else mono centre.
AuChannelLayout AuSynthLayout(u32 mask);

// Frames of seconds at sampleRate, truncated; negative or NaN durations give 0, huge ones the largest u32.
u32 AuFramesOfSeconds(u32 sampleRate, f32 seconds);

// Copies the first plane's frames into the buffer's other planes (a synthesised mono signal on every speaker).
void AuCopyFirstPlane(AuPluginBuffer& buffer, u32 frames);

// The linear gain of a level in dB, held at +120 dB at most; NaN is silence.
f32 AuDbToGain(f32 db);

// A uniform random share in [0, 1] of the C runtime's generator, and a value in [minimum, maximum] from it.
f32 AuRandomInRange(f32 minimum, f32 maximum);
} // namespace NZyrEngine
