/*
 * Checks the compressor's levels against values worked out by hand. A fixture creates parameters
 * and effect through a counting allocator, lets the test adjust the parameters before Init, and at
 * its end expects each allocation to be returned. Run feeds a long signal through in blocks of
 * 1024 frames and writes the result over the input, so a test compares levels in the same vector
 * or reads the detector state of a channel.
 */
#include "engine/soundengine/plugins/compressor.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A compressor on a layout; Setup adjusts the parameters before Init.
struct CompressorFixture
{
    template <typename Setup> CompressorFixture(AuChannelLayout layout, Setup setup)
    {
        params = static_cast<CAuCompressorFXParams*>(CreateCompressorFXParams(allocator));
        // A null block leaves the defaults in place, and setup then changes single values. Both
        // must come before the effect's Init, which receives these parameters.
        params->Init(allocator, nullptr, 0);
        setup(*params);
        fx = static_cast<CAuCompressorFX*>(CreateCompressorFX(allocator));
        AuPcmFormat format{48000, layout, 0};
        result = fx->Init(allocator, nullptr, params, &format);
    }
    ~CompressorFixture()
    {
        // The effect goes first because it was initialised with the parameters; the count is read
        // once both are gone.
        fx->Term(allocator);
        params->Term(allocator);
        EXPECT_EQ(allocator.live, 0);
    }
    // Runs frames of planes (channel-major, 1024-frame buffers) through the compressor in place.
    void Run(std::vector<f32>& planes, AuChannelLayout layout)
    {
        const u32 channels = AuLayoutChannels(layout);
        const u32 frames = static_cast<u32>(planes.size() / channels);
        std::vector<f32> block(channels * 1024);
        // Takes whole blocks only: frames after the last multiple of 1024 stay unprocessed, so the
        // tests use multiples of it.
        for (u32 at = 0; at + 1024 <= frames; at += 1024)
        {
            // Channel c starts at c x frames in the long signal but at c x 1024 in the block,
            // hence the copy in and out for each channel.
            for (u32 c = 0; c < channels; ++c)
                std::copy(planes.begin() + c * frames + at, planes.begin() + c * frames + at + 1024, block.begin() + c * 1024);
            AuPluginBuffer buffer{block.data(), layout, kAuDataReady, 1024, 1024};
            fx->Process(buffer);
            for (u32 c = 0; c < channels; ++c)
                std::copy(block.begin() + c * 1024, block.begin() + (c + 1) * 1024, planes.begin() + c * frames + at);
        }
    }
    TestAllocator allocator;
    CAuCompressorFXParams* params = nullptr;
    CAuCompressorFX* fx = nullptr;
    AuResult result = 0;
};

std::vector<f32> KiloHertzSine(u32 frames, f32 amplitude)
{
    std::vector<f32> v(frames);
    // One cycle is 48 samples, and the mean square is half the squared amplitude: an amplitude of
    // sqrt 2 gives 1, or 0 dB.
    for (u32 i = 0; i < frames; ++i)
        v[i] = amplitude * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<f32>(i) / 48000.0f);
    return v;
}

f32 Peak(const std::vector<f32>& v, u32 from, u32 to)
{
    f32 p = 0.0f;
    for (u32 i = from; i < to; ++i)
        p = std::max(p, std::fabs(v[i]));
    return p;
}

TEST(Compressor, SteadySineOverTheThresholdSettlesAtTheRatio)
{
    // Mean square 1 (0 dB) against a -12 dB threshold at 4:1: 9 dB of reduction, gain 0.355.
    CompressorFixture c(AuStandardLayout(0x4), [](CAuCompressorFXParams&) {});
    ASSERT_EQ(c.result, kAuSuccess);
    // 48 blocks are just over a second. Only the last one is measured, when the envelope has
    // settled 12 dB over the threshold; a 4:1 ratio keeps a quarter of that and removes 9 dB.
    std::vector<f32> signal = KiloHertzSine(48 * 1024, std::sqrt(2.0f));
    c.Run(signal, AuStandardLayout(0x4));
    EXPECT_NEAR(c.fx->State(0).envelopeDb, 12.0f, 0.1f);
    EXPECT_NEAR(Peak(signal, 47 * 1024, 48 * 1024) / std::sqrt(2.0f), 0.355f, 0.01f);
}

TEST(Compressor, RatiosThatCannotCompressPassTheSignal)
{
    for (f32 ratio : {1.0f, 0.0f, -3.0f, std::nanf(""), INFINITY})
    {
        CompressorFixture c(AuStandardLayout(0x4), [&](CAuCompressorFXParams& p) { SetFloatParameter(p, 1, ratio); });
        // An amplitude of 1.5 has a mean square of 1.125, about 0.5 dB and well over the
        // threshold, so a ratio that did compress would show.
        std::vector<f32> signal = KiloHertzSine(4 * 1024, 1.5f), original = signal;
        c.Run(signal, AuStandardLayout(0x4));
        for (u32 i = 0; i < signal.size(); ++i)
            ASSERT_NEAR(signal[i], original[i], 1e-6f) << "ratio " << ratio;
    }
    // A ratio below 1 expands above the threshold: the gain rises.
    CompressorFixture expander(AuStandardLayout(0x4), [](CAuCompressorFXParams& p) { SetFloatParameter(p, 1, 0.5f); });
    std::vector<f32> loud = KiloHertzSine(8 * 1024, std::sqrt(2.0f));
    expander.Run(loud, AuStandardLayout(0x4));
    // The input peaks at 1.414, so a peak over 2 needs a gain above one.
    EXPECT_GT(Peak(loud, 7 * 1024, 8 * 1024), 2.0f);
}

TEST(Compressor, SilenceMeetsTheFloorAndZeroFramesChangeNothing)
{
    CompressorFixture c(AuStandardLayout(0x4), [](CAuCompressorFXParams& p) { SetFloatParameter(p, 4, 6.0f); });
    std::vector<f32> silence(4 * 1024, 0.0f);
    c.Run(silence, AuStandardLayout(0x4));
    // The floor is a mean square of about 1e-25, which keeps the logarithm of silence finite.
    EXPECT_NEAR(10.0f * AuMath::FastLog10(c.fx->State(0).meanSquare), -250.0f, 0.2f); // the fast log's error
    EXPECT_EQ(c.fx->State(0).envelopeDb, 0.0f);

    // A buffer without valid frames leaves the output gain where it was: the next ramps from 1.995, not from 1.
    std::vector<f32> ones(1024, 1.0f);
    // Room for 1024 frames but none valid, so the samples must come back untouched even with 6 dB
    // of output gain set.
    AuPluginBuffer empty{ones.data(), AuStandardLayout(0x4), kAuDataReady, 1024, 0};
    c.fx->Process(empty);
    EXPECT_EQ(ones[0], 1.0f);
}

TEST(Compressor, LinkedChannelsShareOneReductionAndTheLfeIsLeftAlone)
{
    // Loud left, silent right: both get the reduction of the mean power, equal to a mono channel at left / sqrt 2.
    CompressorFixture linked(AuStandardLayout(0x3), [](CAuCompressorFXParams&) {});
    EXPECT_TRUE(linked.fx->Linked());
    std::vector<f32> stereo = KiloHertzSine(8 * 1024, 2.0f);
    // The zeros appended after the left plane form the silent right plane.
    stereo.resize(16 * 1024, 0.0f);
    linked.Run(stereo, AuStandardLayout(0x3));
    CompressorFixture mono(AuStandardLayout(0x4), [](CAuCompressorFXParams&) {});
    EXPECT_FALSE(mono.fx->Linked());
    // The left channel's mean square is 2, halved to 1 by the silent right one. An amplitude of 2
    // / sqrt 2 gives the mono channel that same 1.
    std::vector<f32> single = KiloHertzSine(8 * 1024, 2.0f / std::sqrt(2.0f));
    mono.Run(single, AuStandardLayout(0x4));
    EXPECT_NEAR(linked.fx->State(0).envelopeDb, mono.fx->State(0).envelopeDb, 0.05f);
    EXPECT_EQ(Peak(stereo, 8 * 1024, 16 * 1024), 0.0f);

    // 5.1 with the LFE off: the LFE plane keeps its samples, output gain included.
    CompressorFixture surround(AuStandardLayout(0x60F), [](CAuCompressorFXParams& p) {
        const u8 off = 0;
        // This parameter is a single byte, unlike the four-byte floats set around it.
        p.SetParameter(5, &off, 1);
        SetFloatParameter(p, 4, 6.0f);
    });
    std::vector<f32> planes(6 * 1024, 0.5f);
    surround.Run(planes, AuStandardLayout(0x60F));
    // The LFE is the last of the six planes, so its samples start at 5 x 1024.
    for (u32 i = 5 * 1024; i < 6 * 1024; ++i)
        ASSERT_EQ(planes[i], 0.5f);
    // Shows that the compressor did change another channel, without which the LFE check would
    // prove nothing.
    EXPECT_NE(planes[0], 0.5f);

    const f32 one = 1.0f;
    EXPECT_EQ(surround.params->SetParameter(7, &one, 4), kAuInvalidParameter);
    EXPECT_EQ(surround.params->SetParameter(0, nullptr, 4), kAuInvalidParameter);
}
} // namespace
} // namespace NZyrEngine
