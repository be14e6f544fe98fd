#pragma once

#include "engine/soundengine/core/curve.h"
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
} // namespace AuMath

// Shapes the biquad designer makes. Effects' parameter records store the kind plus 1, 0 meaning no filter.
enum AuBiquadKind : u32
{
    kAuBiquadLowShelf = 0,
    kAuBiquadPeaking = 1,
    kAuBiquadHighShelf = 2,
    kAuBiquadLowPass = 3,
    kAuBiquadHighPass = 4,
    kAuBiquadBandPass = 5,
    kAuBiquadNotch = 6,
};

// One channel's memory of a biquad: last two inputs and last two outputs. Zero is silence.
struct AuBiquadState
{
    f32 x1;
    f32 x2;
    f32 y1;
    f32 y2;
};

// One second-order section, y = b0 x + b1 x1 + b2 x2 + c1 y1 + c2 y2 (c = -a), run four samples at a time through
// its unrolled block form: each output of a group of four is a fixed combination of the group's inputs and the
// state, so the four lanes need no serial dependency inside the group. Samples before a 16-byte boundary and after
// the last whole group go through the plain recursion. Per-channel states come from the plug-in allocator; a mono
// user keeps one inline state.
class CAuBiquadFilter
{
public:
    CAuBiquadFilter() { SetCoefficients(1.0f, 0.0f, 0.0f, 0.0f, 0.0f); }

    // Designs a shape at frequency Hz (clamped to [1, 0.45 x rate]) with gain dB (shelves and peak, held within
    // +-120 dB) and q (held at 0.01 at least). A kind outside 0-6 designs the identity, which passes the signal through.
    void ComputeCoefficients(u32 kind, f32 sampleRate, f32 frequency, f32 gainDb, f32 q);
    // The same design with the shelf and peak amplitude given (10^(dB / 40), exact where a caller wants it).
    void ComputeCoefficientsWithAmplitude(u32 kind, f32 sampleRate, f32 frequency, f32 amplitude, f32 q);
    // Stores normalised coefficients (a0 = 1) and rebuilds the block form; the state is kept.
    void SetCoefficients(f32 b0, f32 b1, f32 b2, f32 a1, f32 a2);
    // Zeroed states for channels channels: 1, or 52 when the allocator fails (nothing kept).
    AuResult AllocChannelStates(CAuPluginAllocator& allocator, u32 channels);
    // Frees the channel states.
    void FreeChannelStates(CAuPluginAllocator& allocator);
    // Zeroes every channel state and the inline state.
    void ResetStates();
    // Filters frames samples in place with channel's state (which must have been allocated).
    void ProcessChannel(f32* samples, u32 frames, u32 channel);
    // Filters frames samples in place with the inline state.
    void Process(f32* samples, u32 frames) { Run(samples, frames, m_mono); }

    bool HasChannelStates() const { return m_states != nullptr; }
    u32 ChannelStateCount() const { return m_stateBytes / sizeof(AuBiquadState); }
    const f32* Coefficients() const { return m_coef; }

private:
    void Run(f32* samples, u32 frames, AuBiquadState& state) const;

    // Block form, lane i belongs to output i of a group: the weight of the group's input i - lag, and of x1,
    // x2, y1 and y2.
    alignas(16) f32 m_lag[4][4]{};
    alignas(16) f32 m_fromX1[4]{};
    alignas(16) f32 m_fromX2[4]{};
    alignas(16) f32 m_fromY1[4]{};
    alignas(16) f32 m_fromY2[4]{};
    // b0, b1, b2, c1, c2.
    f32 m_coef[5]{};
    AuBiquadState* m_states = nullptr;
    u32 m_stateBytes = 0;
    AuBiquadState m_mono{};
};

// A little-endian f32 of a bank parameter block (any alignment).
inline f32 AuReadBlockF32(const u8* p)
{
    f32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// A parameter value truncated to an index; values outside u32 (NaN included) become 5, past every waveform.
inline u32 AuTruncatedIndex(f32 v) { return v >= 0.0f && v < 4294967296.0f ? static_cast<u32>(v) : 5u; }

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
