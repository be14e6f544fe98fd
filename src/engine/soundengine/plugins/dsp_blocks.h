#pragma once

#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/lowerengine/biquad_filter.h"
#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
namespace AuMath
{
// Fast 10^x (about 0.25 % relative error): 0 below -37 or for NaN, x held at 38 at most. The core's one function.
inline f32 FastPow10(f32 x) { return AuFastPow10(x); }
// FastPow10 of a gain-reduction exponent, exactly 1 when there is no reduction (the approximation gives 0.999 at 0).
inline f32 FastPow10OrUnity(f32 x) { return x == 0.0f ? 1.0f : AuFastPow10(x); }
// 1 / ratio - 1, the slope of a compression curve; a ratio that is not positive and finite gives 0 (no change).
inline f32 RatioSlope(f32 ratio) { return ratio > 0.0f && ratio <= 3.4e38f ? 1.0f / ratio - 1.0f : 0.0f; }
// A linear make-up gain held within [0, 10^6] (+120 dB); NaN is silence.
inline f32 HeldOutputGain(f32 gain)
{
    return gain <= 1e6f ? (gain >= 0.0f ? gain : 0.0f) : (gain == gain ? 1e6f : 0.0f);
}
// Fast log10 of x > 0 from the exponent bits and a short series on the mantissa. The core's one function.
inline f32 FastLog10(f32 x) { return AuFastLog10(x); }
// dB to a linear gain by the fast power of ten: gains above 1 as the inverse of the power of -dB, so +6 dB is
// 1 / 0.500668 = 1.9973; 0 below -740 dB (and for NaN), 65535 above +740 dB.
inline f32 DbToLinear(f32 db)
{
    if (db != db)
        return 0.0f;
    if (db <= 0.0f)
    {
        const f32 y = db * 0.05f;
        return y < -37.0f ? 0.0f : AuFastPow10(y);
    }
    const f32 y = db * -0.05f;
    const f32 g = y >= -37.0f ? AuFastPow10(y) : 0.0f;
    return g > 0.0f ? 1.0f / g : 65535.0f;
}
} // namespace AuMath

// A little-endian f32 of a bank parameter block (any alignment).
inline f32 AuReadBlockF32(const u8* p)
{
    f32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// A parameter value truncated to an index; values outside u32 (NaN included) become 5, past every waveform.
inline u32 AuTruncatedIndex(f32 v) { return v >= 0.0f && v < 4294967296.0f ? static_cast<u32>(v) : 5u; }

// The plane of a speaker in a buffer of speaker mask: speakers in bit order, the LFE plane last; -1 when absent.
inline i32 AuPlaneOfSpeaker(u32 mask, u32 speaker)
{
    if (!(mask & speaker))
        return -1;
    if (speaker == kAuSpeakerLfe)
        return static_cast<i32>(__builtin_popcount(mask)) - 1;
    return static_cast<i32>(__builtin_popcount(mask & (speaker - 1) & ~kAuSpeakerLfe));
}

namespace AuDsp
{
// Multiplies frames samples by gain; a gain of exactly 1 leaves them untouched.
void ApplyGain(f32* samples, f32 gain, u32 frames);
// Multiplies by a ramp: over the frames rounded down to 4, sample i gets start + i x (end - start) / that count;
// below 4 frames the step is (end - start) / frames; samples after the last group restart the ramp from start.
void ApplyGainRamp(f32* samples, f32 start, f32 end, u32 frames);
// dst = dst x its ramped gain + src x its ramped gain, both stepping (end - start) / frames per sample.
void MixRamped(f32* dst, const f32* src, f32 dstStart, f32 dstEnd, f32 srcStart, f32 srcEnd, u32 frames);
// Applies a gain to every plane of the buffer (the LFE only when processLfe) over its valid frames: ramped from
// start to end when they differ, else constant.
void ApplyGainToChannels(AuPluginBuffer& buffer, f32 start, f32 end, bool processLfe);
} // namespace AuDsp

// Keeps an effect producing silence-padded buffers for tailLength frames after its input ended (state 17),
// marking them 45 until the tail is spent; the last buffer keeps 17 so the host ends the effect.
struct AuEffectTail
{
    u32 remaining = 0xFFFFFFFFu;
    u32 length = 0;

    // Updates the counter from the buffer's state and pads the buffer to its maximum frames once the input ended.
    void Update(AuPluginBuffer& buffer, u32 tailLength);
};
} // namespace NZyrEngine
