#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// A ring delay of length samples (4 at least): each sample put in comes out length samples later.
struct CAuSampleDelay
{
    u32 length = 0;
    u32 position = 0;
    f32* ring = nullptr;

    // Allocates the ring (rounded up to a multiple of 4): 1 or 52. The ring is zeroed.
    AuResult Init(CAuPluginAllocator& allocator, u32 samples);
    void Term(CAuPluginAllocator& allocator);
    void Reset();
    bool Exists() const { return ring != nullptr; }
    // Delays count samples in place.
    void ProcessInPlace(f32* samples, u32 count);
    // Delays count samples of input into output.
    void Process(const f32* input, f32* output, u32 count);
};

// A Schroeder allpass, y[n] = g x[n] + x[n - D] - g y[n - D].
struct CAuAllpassFilter
{
    u32 length = 0;
    u32 position = 0;
    f32* ring = nullptr; // D pairs: delayed input, delayed output
    f32 coefficient = 0.0f;

    AuResult Init(CAuPluginAllocator& allocator, u32 samples, f32 g);
    void Term(CAuPluginAllocator& allocator);
    void Reset();
    void ProcessInPlace(f32* samples, u32 count);
};

// The damping of one feedback line: d = inputGain x z + h x d, with the gain per pass that gives a 60 dB decay
// over the decay time and h making high frequencies decay r times faster (r > 1) or slower (r < 1).
struct AuRoomReverbLineFilter
{
    f32 state = 0.0f;
    f32 inputGain = 1.0f;
    f32 h = 0.0f;

    // Designs the filter of a line of length samples for decayTime s, damping ratio r and sampleRate.
    void Design(u32 length, f32 decayTime, f32 r, f32 sampleRate);
};

// A four-line feedback delay network with damped lines, a Householder feedback matrix and a cyclic rotation,
// preceded by its own input delay. The outputs are added to.
struct CAuRoomReverbUnit
{
    CAuSampleDelay lines[4];
    AuRoomReverbLineFilter filters[4];
    CAuSampleDelay inputDelay;

    // Four lines of the given lengths, designed for the decay: 1 or 52.
    AuResult Init(CAuPluginAllocator& allocator, const u32 lengths[4], f32 decayTime, f32 dampingRatio, f32 sampleRate);
    void Term(CAuPluginAllocator& allocator);
    void Reset();
    // Redesigns the line filters (the lines keep their signal).
    void SetDecay(f32 decayTime, f32 dampingRatio, f32 sampleRate);
    // Runs count samples of input, adding d0 - d1 + d2 - d3 to out1, d0 + d1 - d2 - d3 to out2 and d0 - d1 - d2 +
    // d3 to out3 (those given).
    void ProcessOne(const f32* input, f32* out1, u32 count) { Run(input, out1, nullptr, nullptr, count); }
    void ProcessTwo(const f32* input, f32* out1, f32* out2, u32 count) { Run(input, out1, out2, nullptr, count); }
    void ProcessThree(const f32* input, f32* out1, f32* out2, f32* out3, u32 count)
    {
        Run(input, out1, out2, out3, count);
    }

private:
    void Run(const f32* input, f32* out1, f32* out2, f32* out3, u32 count);
};

// The length rules of the reverb network. Lengths in ms become odd sample counts free of small odd factors, each
// different from the one before; the random variations come from fixed seeds, so every instance is the same.
namespace AuRoomReverb
{
// The generator every randomised length uses: x = x 196314165 + 907633515, r = x / 2^32.
struct Random
{
    u32 x;
    f32 Next()
    {
        x = x * 196314165u + 907633515u;
        return static_cast<f32>(static_cast<f64>(x) / 4294967296.0);
    }
};
constexpr u32 kDiffuserSeed = 3072007;
constexpr u32 kUnitLineSeed = 7032007;
constexpr u32 kUnitDelaySeed = 29101977;
// The longest stage the network builds: 10 s of signal.
constexpr f32 kLongestStageSeconds = 10.0f;

// Converts count lengths in ms to samples at sampleRate (see above) into out: false when one is not finite,
// negative or longer than the longest stage.
bool ToPrimeLengths(const f32* ms, u32 count, f32 sampleRate, u32* out);
// The four diffuser lengths in ms, ascending: the first length times the ratio three times, each varied.
void ComputeDiffuserLengths(f32 firstMs, f32 ratioPercent, f32 randomPercent, f32 out[4]);
// The 4 units lines in ms, ascending, spread around the mean the room size picks by the shape's ratio.
void ComputeUnitLineLengths(u32 units, f32 roomSize, f32 roomShape, f32 smallestMean, f32 largestMean,
                            f32 randomPercent, f32 smallestSpread, f32 largestSpread, f32* out);
// The units' input delays in samples: totalMs / units, each varied.
void ComputeUnitInputDelays(u32 units, f32 totalMs, f32 randomPercent, f32 sampleRate, u32* out);
// The damping ratio a unit can use: one that would push its longest line's filter past stability is limited.
f32 LimitDampingRatio(u32 longestLine, f32 decayTime, f32 dampingRatio, f32 sampleRate);
// A decay time the design can use: at least 1 ms (NaN too).
f32 HeldDecayTime(f32 decayTime);
} // namespace AuRoomReverb
} // namespace NZyrEngine
