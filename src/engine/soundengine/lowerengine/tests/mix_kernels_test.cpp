/*
 * Checks the routines that scale, reorder and mix planar sample buffers, both into interleaved
 * output and into other planar buffers. The planar fixture encodes plane and frame in every
 * sample, so a sample taken from the wrong place shows up as a wrong number. Gains move in a
 * straight line: frame i of n gets start + (end - start) x i / n, so the end value itself belongs
 * to the next buffer. Some routines take the two ends of the ramp, while others take the step per
 * frame or the reciprocal of the frame count.
 */
#include "engine/soundengine/lowerengine/mix_kernels.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
// A planar buffer whose plane c holds c x 100 + frame, so every interleaved sample names its source.
struct PlanarFixture
{
    // buffer points into samples, so the fixture should be used in place: in a copy, buffer would
    // still refer to the original's samples. Values are unique only up to 100 frames, since frame
    // 100 of plane 0 equals frame 0 of plane 1.
    PlanarFixture(AuChannelLayout layout, u16 frames) : samples(AuLayoutChannels(layout) * frames)
    {
        buffer = {samples.data(), layout, kAuDataReady, frames, frames};
        for (u32 c = 0; c < AuLayoutChannels(layout); ++c)
            for (u32 i = 0; i < frames; ++i)
                samples[c * frames + i] = static_cast<f32>(c * 100 + i);
    }
    std::vector<f32> samples;
    AuPluginBuffer buffer{};
};

TEST(ChannelOrder, TableMovesTheLfeAfterTheFrontChannels)
{
    struct Case
    {
        AuChannelLayout layout;
        std::vector<u32> planes;
    } cases[] = {
        {AuStandardLayout(0x3), {0, 1}},
        {AuStandardLayout(0x60F), {0, 1, 2, 5, 3, 4}},            // FL FR FC LFE SL SR
        {AuStandardLayout(0x63F), {0, 1, 2, 7, 3, 4, 5, 6}},      // 7.1
        {AuStandardLayout(0xB), {0, 1, 2}},                       // FL FR LFE: no centre
        {AuStandardLayout(0x60B), {0, 1, 4, 2, 3}},               // 4.1
        {AuMakeLayout(4, 0, 0), {0, 1, 2, 3}},                    // anonymous
    };
    for (const Case& c : cases)
    {
        u32 order[kAuMaxInterleavedChannels];
        // The table gives, for each interleaved position, where its plane starts in samples. With
        // 16 frames per plane, position 3 of 5.1 is the LFE in plane 5, so its entry is 80.
        AuChannelOrderTable(c.layout, 16, order);
        for (u32 j = 0; j < c.planes.size(); ++j)
            EXPECT_EQ(order[j], c.planes[j] * 16) << "layout " << std::hex << c.layout << " channel " << j;
    }
}

TEST(Interleave, FastPathsMatchTheOrderTableWithTheRamp)
{
    for (u32 mask : {0x3u, 0x4u, 0x60Fu, 0x63Fu, 0x107u})
    {
        const AuChannelLayout layout = AuStandardLayout(mask);
        PlanarFixture fixture(layout, 8);
        const u32 c = AuLayoutChannels(layout);
        // No expected sample is negative, so a position left at -1 would be noticed.
        std::vector<f32> out(c * 8, -1.0f);
        AuPluginBuffer dst{out.data(), layout, 0, 8, 0};
        CAuOutputInterleaver interleaver;
        // The frame count is handed over before Interleave is called, and it matches the 8 frames
        // of the buffers.
        interleaver.Setup(8);
        interleaver.Interleave(fixture.buffer, dst, {0.5f, 1.0f});
        EXPECT_EQ(dst.validFrames, 8);
        u32 order[kAuMaxInterleavedChannels];
        AuChannelOrderTable(layout, 8, order);
        // The step is (1.0 - 0.5) / 8 = 0.0625, so frame 4 is scaled by 0.75.
        for (u32 i = 0; i < 8; ++i)
            for (u32 j = 0; j < c; ++j)
                EXPECT_FLOAT_EQ(out[i * c + j], (0.5f + 0.0625f * static_cast<f32>(i)) * fixture.samples[order[j] + i])
                    << "mask " << std::hex << mask << std::dec << " frame " << i << " channel " << j;
        std::vector<f32> generic(c * 8);
        EXPECT_EQ(AuInterleaveRamped(fixture.buffer, generic.data(), {0.5f, 1.0f}), 8u);
        // This comparison is exact, so the specialised paths must round just like the general one
        // and not merely come close.
        EXPECT_EQ(generic, out);
    }
}

TEST(Interleave, FivePointOneComesOutInWaveOrder)
{
    PlanarFixture fixture(AuStandardLayout(0x60F), 4);
    std::vector<f32> out(24);
    AuInterleaveRamped(fixture.buffer, out.data(), {1.0f, 1.0f});
    // Plane numbers of frame 0: FL FR FC SL SR LFE stored, FL FR FC LFE SL SR sent.
    EXPECT_EQ(std::vector<f32>(out.begin(), out.begin() + 6), (std::vector<f32>{0, 100, 200, 500, 300, 400}));
}

TEST(Interleave, SixteenBitConversionClipsAndTruncates)
{
    std::vector<f32> plane = {1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.00002f, 0.0f, 0.0f};
    AuPluginBuffer src{plane.data(), AuStandardLayout(0x4), kAuDataReady, 8, 8};
    std::vector<i16> out(8);
    AuInterleaveRampedToInt16(src, out.data(), {1.0f, 1.0f});
    // The scale is 32767, so -1.0 gives -32767 and only clipping reaches -32768. Fractions are cut
    // towards zero: 0.5 gives 16383.5 and becomes 16383, and -0.00002 gives about -0.66 and
    // becomes 0, not -1.
    EXPECT_EQ(out, (std::vector<i16>{32767, -32767, 32767, -32768, 16383, 0, 0, 0}));
}

TEST(MixKernels, RampGivesLinearFrameGains)
{
    std::vector<f32> src(4, 1.0f), dst(4, 0.0f);
    // This routine takes the step per frame and not the end gain: (1.0 - 0.5) / 4 = 0.125.
    AuMixAddRamped(src.data(), dst.data(), 0.5f, (1.0f - 0.5f) / 4.0f, 4);
    EXPECT_EQ(dst, (std::vector<f32>{0.5f, 0.625f, 0.75f, 0.875f}));
    // A long ramp through the eight-lane loop and its tail keeps every frame on the line.
    std::vector<f32> longSrc(27, 2.0f), longDst(27, 1.0f);
    // 27 frames are three rounds of eight and a tail of three, so an error where the tail takes
    // over the gain would show at frame 24.
    AuMixAddRamped(longSrc.data(), longDst.data(), 0.0f, 1.0f / 32.0f, 27);
    for (u32 k = 0; k < 27; ++k)
        EXPECT_NEAR(longDst[k], 1.0f + 2.0f * static_cast<f32>(k) / 32.0f, 1e-6f) << k;
}

TEST(MixKernels, MatrixRowsArePaddedToFourAndLfeGoesOnlyToLfe)
{
    // Stereo into 5.1: rows of 8 floats; the gain from input 1 to output 0 is element 8.
    PlanarFixture in(AuStandardLayout(0x3), 8);
    std::vector<f32> outSamples(6 * 8, 0.0f);
    AuPluginBuffer out{outSamples.data(), AuStandardLayout(0x60F), kAuDataReady, 8, 0};
    ASSERT_EQ(AuMatrixRowFloats(out.layout), 8u);
    std::vector<f32> matrix(16, 0.0f);
    // An element's index is input x 8 + output: 1 x 8 + 0 = 8 here, and 0 x 8 + 2 = 2 for the
    // centre.
    matrix[8] = 0.25f; // input 1 (plane value 100 + i) -> output 0
    matrix[2] = 1.0f;  // input 0 -> centre
    // The same matrix is passed for both ends, so its gains stay constant; 1/8 is the reciprocal
    // of the frame count.
    AuMixChannelsRamped(in.buffer, out, {1.0f, 1.0f}, matrix.data(), matrix.data(), 1.0f / 8.0f, 8);
    EXPECT_EQ(out.validFrames, 8);
    for (u32 i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ(outSamples[i], 0.25f * static_cast<f32>(100 + i));
        EXPECT_FLOAT_EQ(outSamples[2 * 8 + i], static_cast<f32>(i));
        EXPECT_EQ(outSamples[1 * 8 + i], 0.0f);
    }

    // 5.1 into 5.1: the LFE row is the one after the five main rows, its gain in the last column.
    PlanarFixture surround(AuStandardLayout(0x60F), 8);
    std::vector<f32> mixed(6 * 8, 0.0f);
    AuPluginBuffer mixOut{mixed.data(), AuStandardLayout(0x60F), kAuDataReady, 8, 0};
    std::vector<f32> m(6 * 8, 0.0f);
    m[5 * 8 + 5] = 0.5f;
    m[5 * 8 + 0] = 9.0f; // LFE to a main channel is never used
    AuMixChannelsRamped(surround.buffer, mixOut, {1.0f, 1.0f}, m.data(), m.data(), 1.0f / 8.0f, 8);
    for (u32 i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ(mixed[5 * 8 + i], 0.5f * static_cast<f32>(500 + i));
        // Were the 9.0 used, output 0 would start at 9 x 500 = 4500; it has to stay at 0.
        EXPECT_EQ(mixed[i], 0.0f);
    }
}

TEST(MixKernels, ChannelListPansOnePlaneWithVolumeRamp)
{
    std::vector<f32> plane(8, 1.0f), outSamples(3 * 8, 0.0f);
    AuPluginBuffer out{outSamples.data(), AuStandardLayout(0x7), kAuDataReady, 8, 8};
    // g0 and g1 are the gains of the three outputs at the start and the end: the first stays at
    // full, the second fades in, the third stays at half.
    const f32 g0[3] = {1.0f, 0.0f, 0.5f};
    const f32 g1[3] = {1.0f, 1.0f, 0.5f};
    AuMixChannelListRamped(plane.data(), out, 3, {1.0f, 0.5f}, g0, g1, 1.0f / 8.0f, 8);
    for (u32 i = 0; i < 8; ++i)
    {
        const f32 t = static_cast<f32>(i) / 8.0f;
        EXPECT_NEAR(outSamples[i], 1.0f - 0.5f * t, 1e-6f);
        // Volume and gain are multiplied at both ends and the product is ramped: from 1.0 x 0.0 =
        // 0 to 0.5 x 1.0 = 0.5. Frame 4 is therefore 0.25, whereas multiplying two separate ramps
        // would give 0.75 x 0.5 = 0.375.
        EXPECT_NEAR(outSamples[8 + i], 0.5f * t, 1e-6f);
        EXPECT_NEAR(outSamples[16 + i], 0.5f - 0.25f * t, 1e-6f);
    }
}
} // namespace
} // namespace NZyrEngine
