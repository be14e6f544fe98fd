// The ramped mixing kernel and the sink interleaver against the plain scalar loops a first version would write:
// per-sample gain from the frame index, per-sample plane lookup. 1024-frame buffers, 48 kHz.
#include "engine/soundengine/lowerengine/mix_kernels.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
// Both mixers and the interleaver run over this many frames, and it is also the denominator of
// each gain ramp.
constexpr u16 kFrames = 1024;

// Owns the samples and gain matrices that input and output point into, so a Buffers has to outlive
// both views, and a copy's views would still point at the source object's vectors. m1 is
// initialised from m0.size(), which works because m0 is declared before m1.
struct Buffers
{
    Buffers(AuChannelLayout in, AuChannelLayout out)
        : inSamples(AuLayoutChannels(in) * kFrames, 0.25f), outSamples(AuLayoutChannels(out) * kFrames, 0.0f),
          m0(AuLayoutChannels(in) * AuMatrixRowFloats(out), 0.5f), m1(m0.size(), 0.75f)
    {
        input = {inSamples.data(), in, kAuDataReady, kFrames, kFrames};
        output = {outSamples.data(), out, kAuDataReady, kFrames, kFrames};
    }
    std::vector<f32> inSamples, outSamples, m0, m1;
    AuPluginBuffer input{}, output{};
};

// The reference: every input plane into every output plane, gain computed per sample from the frame index.
void ScalarMix(const AuPluginBuffer& in, AuPluginBuffer& out, const f32* m0, const f32* m1)
{
    // The stride between two input channels' gains comes from AuMatrixRowFloats, not from the
    // output channel count, so both matrices are indexed with i * row + o.
    const u32 row = AuMatrixRowFloats(out.layout);
    for (u32 i = 0; i < in.Channels(); ++i)
        for (u32 o = 0; o < out.Channels(); ++o)
        {
            const f32 g0 = m0[i * row + o], g1 = m1[i * row + o];
            const f32* src = in.Plane(i);
            f32* dst = out.Plane(o);
            // Adds to dst instead of overwriting it, so that several inputs sum in one output.
            // With gains 0.5 and 0.75, frame 512 is scaled by 0.5 + 0.25 x 512 / 1024 = 0.625; the
            // end gain itself is never reached, as k stops at 1023.
            for (u32 k = 0; k < kFrames; ++k)
                dst[k] += src[k] * (g0 + (g1 - g0) * static_cast<f32>(k) / kFrames);
        }
}

void BM_MixChannelsRamped(benchmark::State& state, AuChannelLayout in, AuChannelLayout out, bool scalar)
{
    // Built once outside the timed loop, so allocation isn't measured. The output isn't cleared
    // between iterations, and the sums carry on from one to the next.
    Buffers b(in, out);
    for (auto _ : state)
    {
        if (scalar)
            ScalarMix(b.input, b.output, b.m0.data(), b.m1.data());
        else
            AuMixChannelsRamped(b.input, b.output, {1.0f, 1.0f}, b.m0.data(), b.m1.data(), 1.0f / kFrames, kFrames);
        benchmark::DoNotOptimize(b.outSamples.data());
    }
    // An item is one frame of one input-to-output pair: 1024 x 2 x 2 = 4096 per iteration for
    // stereo into stereo.
    state.SetItemsProcessed(state.iterations() * kFrames * AuLayoutChannels(in) * AuLayoutChannels(out));
}
BENCHMARK_CAPTURE(BM_MixChannelsRamped, stereo_kernel, AuStandardLayout(0x3), AuStandardLayout(0x3), false);
BENCHMARK_CAPTURE(BM_MixChannelsRamped, stereo_scalar, AuStandardLayout(0x3), AuStandardLayout(0x3), true);
BENCHMARK_CAPTURE(BM_MixChannelsRamped, surround_kernel, AuStandardLayout(0x607), AuStandardLayout(0x607), false);
BENCHMARK_CAPTURE(BM_MixChannelsRamped, surround_scalar, AuStandardLayout(0x607), AuStandardLayout(0x607), true);

// The reference interleaver: the order looked up and the gain computed per sample.
void ScalarInterleave(const AuPluginBuffer& src, f32* dst, AuGainPair gain)
{
    // Receives, for each interleaved position, the offset in src.data at which that channel's
    // plane begins.
    u32 order[kAuMaxInterleavedChannels];
    AuChannelOrderTable(src.layout, src.maxFrames, order);
    const u32 c = src.Channels();
    // The ramp is divided by maxFrames, not validFrames, so a partly filled buffer stops part of
    // the way along it: from 0.5 to 1.0 over 1024 frames, frame 256 gets 0.625.
    for (u32 i = 0; i < src.validFrames; ++i)
        for (u32 j = 0; j < c; ++j)
            dst[i * c + j] = (gain.start + (gain.end - gain.start) * static_cast<f32>(i) / src.maxFrames) *
                             src.data[order[j] + i];
}

void BM_Interleave(benchmark::State& state, AuChannelLayout layout, bool scalar)
{
    // Both views have the same layout, so the output vector has exactly the channels x frames
    // floats that the interleaved result takes.
    Buffers b(layout, layout);
    CAuOutputInterleaver interleaver;
    interleaver.Setup(kFrames);
    for (auto _ : state)
    {
        if (scalar)
            ScalarInterleave(b.input, b.outSamples.data(), {0.5f, 1.0f});
        else
            interleaver.Interleave(b.input, b.output, {0.5f, 1.0f});
        benchmark::DoNotOptimize(b.outSamples.data());
    }
    // Here an item is one output sample, as each is read from a single plane: 2048 per iteration
    // for stereo.
    state.SetItemsProcessed(state.iterations() * kFrames * AuLayoutChannels(layout));
}
BENCHMARK_CAPTURE(BM_Interleave, stereo_kernel, AuStandardLayout(0x3), false);
BENCHMARK_CAPTURE(BM_Interleave, stereo_scalar, AuStandardLayout(0x3), true);
BENCHMARK_CAPTURE(BM_Interleave, surround_kernel, AuStandardLayout(0x60F), false);
BENCHMARK_CAPTURE(BM_Interleave, surround_scalar, AuStandardLayout(0x60F), true);
} // namespace
} // namespace NZyrEngine
