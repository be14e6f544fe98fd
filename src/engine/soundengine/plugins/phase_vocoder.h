#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// A ring of floats with a write and a read position and the count of samples between them.
struct CAuSampleFifo
{
    u32 capacity = 0;
    u32 write = 0;
    u32 read = 0;
    u32 count = 0;
    f32* ring = nullptr;

    AuResult Init(CAuPluginAllocator& allocator, u32 samples);
    void Term(CAuPluginAllocator& allocator);
    // Zeroes the ring, positions and count.
    void Reset();
    // Copies n samples from the read position without consuming them: false unless n are stored. With flush it
    // fails only when empty, copying what there is and zero-filling the rest.
    bool Peek(f32* out, u32 n, bool flush) const;
    // Drops up to n samples at the read position; returns how many.
    u32 Skip(u32 n);
    // Appends one sample (the caller checks for room).
    void Push(f32 v)
    {
        ring[write] = v;
        write = write + 1 == capacity ? 0 : write + 1;
        ++count;
    }
};

// A FIFO filled by linear interpolation at a fractional step through blocks of input: the read position is kept
// relative to the next block's start, the last sample of the previous block bridging the gap.
struct CAuResamplingFifo : CAuSampleFifo
{
    f32 lastSample = 0.0f;
    f32 position = 0.0f;

    // Resamples input of n samples at step until the input or the room runs out; returns the samples consumed.
    u32 Write(const f32* input, u32 n, f32 step);
    void ResetAll()
    {
        Reset();
        lastSample = 0.0f;
        position = 0.0f;
    }
};

// An overlap-add FIFO: frames of frameLength samples are added one hop apart; count holds the samples no later
// frame adds to.
struct CAuOverlapAddFifo : CAuSampleFifo
{
    u32 frameLength = 0;

    // Adds one frame at the write position and completes one hop: false when complete samples still wait.
    bool AddFrame(const f32* frame, u32 hop);
    // Reads up to n complete samples (when flushing an empty FIFO, the partial sums then silence); returns the
    // samples copied.
    u32 Read(f32* out, u32 n, bool flush);
    bool IsDrained() const { return count == 0 && (write + frameLength) % capacity == read; }
};

// The first half of a symmetric window of N points and its energy.
struct CAuVocoderWindow
{
    f32* values = nullptr;
    u32 size = 0;
    f32 normalisation = 0.0f;

    // Kind 1 Hamming, 2 Hann, 3 Blackman, else rectangular; squareRoot stores the root of each value.
    AuResult Init(CAuPluginAllocator& allocator, u32 n, u32 kind, bool squareRoot, bool halfPeriod);
    void Term(CAuPluginAllocator& allocator);
    // Multiplies n samples by the window (mirrored in the second half) times gain.
    void Apply(f32* samples, u32 n, f32 gain) const;
};

// A spectrum of N / 2 + 1 bins, either (real, imaginary) or (magnitude, phase) pairs.
struct AuSpectrumFrame
{
    f32* bins = nullptr;
    u32 size = 0;
    u8 valid = 0;
    u8 polar = 0;

    AuResult Init(CAuPluginAllocator& allocator, u32 n);
    void Term(CAuPluginAllocator& allocator);
    void ToPolar();
    void ToCartesian();
};

namespace AuMath
{
// atan2 within about 0.005 rad by a rational approximation.
inline f32 FastAtan2(f32 y, f32 x)
{
    constexpr f32 kPi = 3.14159265f;
    if (x == 0.0f)
        return y > 0.0f ? kPi * 0.5f : (y == 0.0f ? 0.0f : -kPi * 0.5f);
    const f32 z = y / x;
    if (z < 1.0f && z > -1.0f)
    {
        const f32 angle = z / (1.0f + 0.28f * z * z);
        if (x < 0.0f)
            return y >= 0.0f ? angle + kPi : angle - kPi;
        return angle;
    }
    const f32 angle = kPi * 0.5f - z / (z * z + 0.28f);
    return y < 0.0f ? angle - kPi : angle;
}
// sin(x) for x in [-pi, pi] within about 0.001 by a corrected parabola.
inline f32 FastSin(f32 x)
{
    const f32 ax = x < 0.0f ? -x : x;
    const f32 y = x * (1.2732395f - 0.4052847f * ax);
    const f32 ay = y < 0.0f ? -y : y;
    return y + 0.225f * (y * ay - y);
}
} // namespace AuMath

// Shifts pitch by a ratio r without changing duration: the input is resampled by r, then a phase vocoder (square
// root Hann windows of N samples at a hop of N / 4) stretches it back: magnitudes are interpolated between two
// analysis frames at a position that advances 1 / r per synthesis hop, phases accumulated from the analysis
// frames' differences. Channels share the timing; they must be processed in index order within a buffer.
class CAuPhaseVocoder
{
public:
    // Builds the FFTs and per-channel buffers for window n: 1; 2 when n is odd, not a multiple of 4, below 64 or
    // above 32768; 52 without memory (what was made stays for Term).
    AuResult Init(CAuPluginAllocator& allocator, u32 channels, u32 sampleRate, u32 n);
    void Term(CAuPluginAllocator& allocator);
    void Reset();
    // Fills the resampling FIFOs with silence: the vocoder's latency.
    void PrimeInput();
    // Reads frames input samples of channel and writes frames output samples at ratio r, using scratch of N
    // floats. Returns 45, or 17 once the input has ended and everything has been played out. Output past the
    // bound of 100 hops per call is silence.
    AuResult Process(const f32* input, u32 frames, bool endOfInput, u32 channel, f32* output, f32 ratio, f32* scratch);

    u32 WindowSize() const { return m_n; }

private:
    struct Channel
    {
        CAuOverlapAddFifo overlap;
        AuSpectrumFrame frames[3]; // two analysis frames used in turn, then the synthesis frame
        f32* phases;
        u8 counter;
        u32 flushed; // samples flushed since the input ended and everything else was spent
    };

    void Interpolate(Channel& ch, f32 t, bool first);
    void Synthesise(AuSpectrumFrame& frame, f32* out);

    Channel* m_channels = nullptr;
    CAuResamplingFifo* m_inputs = nullptr;
    u32 m_channelCount = 0;
    u32 m_sampleRate = 0;
    u32 m_n = 0;
    f32 m_position = 0.0f;
    u32 m_owed = 0;
    bool m_first = true;
    CAuVocoderWindow m_window;
    void* m_forward = nullptr;
    void* m_inverse = nullptr;
};
} // namespace NZyrEngine
