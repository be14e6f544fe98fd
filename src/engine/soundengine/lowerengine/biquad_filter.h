#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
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

    // Sets one channel's memory (a channel without a state is left alone).
    void SetChannelState(u32 channel, const AuBiquadState& state)
    {
        if (channel < ChannelStateCount())
            m_states[channel] = state;
    }
    const AuBiquadState& ChannelState(u32 channel) const { return m_states[channel]; }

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
} // namespace NZyrEngine
