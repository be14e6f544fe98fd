/*
 * Checks the pitch resampler: the step it derives from cents and rate ratio, its bypass, fixed and
 * ramp modes, and its carrying of state across buffers. Steps and positions are 16.16 fixed point,
 * 65,536 being one input frame. A position counts from the carried frame, the last one of the
 * previous buffer, so 0 means that frame and 65,536 the first frame of the next buffer. Callers
 * run Init, then SetPitch, then Execute repeatedly; whoever empties the output must reset both its
 * valid frames and the resampler's output offset.
 */
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/lowerengine/pitch_resampler.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace NPitchResamplerTest
{
// Bits per sample, as the resampler's format takes them.
constexpr u32 kFloat = 32;
constexpr u32 kInt16 = 16;

TEST(PitchStepTest, StepsForPitchesAndRates)
{
    struct Case
    {
        f32 cents;
        f32 ratio;
        u32 step;
    };
    // The step is 65,536 x 2^(cents / 1200) x ratio, rounded: 100 cents give 65,536 x 1.05946 =
    // 69,433, and 44.1 kHz played at 48 kHz gives 60,211. Results outside 1 to 0xFFFFFFFF are held
    // at those ends, so the position keeps moving.
    const Case cases[] = {
        {0.0f, 1.0f, 65536},    {100.0f, 1.0f, 69433},     {1200.0f, 1.0f, 131072},
        {-1200.0f, 1.0f, 32768}, {0.0f, 44100.0f / 48000.0f, 60211},
        {-30000.0f, 1.0f, 1},    {30000.0f, 1.0f, 0xFFFFFFFFu}, // rounding to 0 goes to the ends
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAuPitchResampler::StepFor(c.cents, c.ratio), c.step) << c.cents;
}

TEST(PitchStepTest, LfeOfInterleavedFramesGoesToTheLastPlane)
{
    const AuChannelLayout surround = AuStandardLayout(0x60F); // FL FR FC LFE SL SR
    // The LFE, fourth in the interleaved frame, moves to plane 5, and the two side channels behind
    // it each move down by one.
    const u32 expected[6] = {0, 1, 2, 5, 3, 4};
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(AuPlanarChannel(surround, i), expected[i]);
    // Here the LFE has the lowest speaker bit and comes first, so every other channel moves down
    // by one.
    const AuChannelLayout lfeOnlyFirst = AuMakeLayout(6, 1, 0x8 | 0x30 | 0x600 | 0x100);
    EXPECT_EQ(AuPlanarChannel(lfeOnlyFirst, 0), 5u);
    EXPECT_EQ(AuPlanarChannel(lfeOnlyFirst, 1), 0u);
}

// A planar float output buffer of capacity frames.
struct Output
{
    // The buffer points into the samples, so a copy of this struct would still write to the
    // original. The fill of -99 makes frames that were not written stand out.
    Output(u32 channels, u16 capacity) : samples(channels * capacity, -99.0f)
    {
        buffer = {samples.data(), AuMakeLayout(channels, 0, 0), kAuNeedsMore, capacity, 0};
    }
    std::vector<f32> samples;
    AuPluginBuffer buffer;
};

class PitchResamplerTest : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        // The resampler takes its memory from the lower engine's pool; the default pool exists
        // once the base fixture is set up.
        g_auLowerEnginePool = AuEngine().defaultPool;
    }
    void TearDown() override
    {
        // Gives the resampler's memory back while the pool is still there. It also runs after
        // tests that ended with a Term or a refused Init, so Term has to accept a resampler that
        // holds nothing.
        m_resampler.Term();
        g_auLowerEnginePool = kAuNoPool;
        AuPoolFixture::TearDown();
    }
    CAuPitchResampler m_resampler;
};

TEST_F(PitchResamplerTest, BypassOfSixteenBitSurroundScalesAndPlacesTheLfe)
{
    const AuChannelLayout layout = AuStandardLayout(0x60F);
    ASSERT_EQ(m_resampler.Init({48000, layout, kInt16}, 48000), kAuSuccess);
    // Equal rates and 0 cents give a step of exactly 65,536, which needs no interpolation.
    m_resampler.SetPitch(0.0f, true);
    EXPECT_EQ(m_resampler.Mode(), EAuResamplerMode::Bypass);
    alignas(16) i16 frames[4 * 6];
    for (u32 k = 0; k < 4; ++k)
        for (u32 c = 0; c < 6; ++c)
            frames[k * 6 + c] = static_cast<i16>(1000 * c + k);
    // The buffer's data pointer is typed for floats; the format given to Init is what says that
    // these are 16-bit samples.
    AuPluginBuffer input{reinterpret_cast<f32*>(frames), layout, kAuDataReady, 4, 4};
    Output out(6, 4);
    EXPECT_EQ(m_resampler.Execute(input, out.buffer), kAuDataReady);
    const u32 planeOf[6] = {0, 1, 2, 5, 3, 4};
    // 3.0517578e-05 is 1/32768. Channel 3 of frame 2 holds 3002 and must arrive in plane 5 as
    // about 0.0916.
    for (u32 c = 0; c < 6; ++c)
        for (u32 k = 0; k < 4; ++k)
            EXPECT_EQ(out.buffer.Plane(planeOf[c])[k], static_cast<f32>(1000 * c + k) * 3.0517578e-05f) << c << " " << k;
    // One whole frame beyond the carried one: the next output starts at the next buffer's first
    // frame.
    EXPECT_EQ(m_resampler.Position(), 65536u);
    EXPECT_EQ(input.validFrames, 0);
}

TEST_F(PitchResamplerTest, OctaveDownInterpolatesMidpointsWithoutReadingTheCarriedFrame)
{
    ASSERT_EQ(m_resampler.Init({48000, AuStandardLayout(0x4), kFloat}, 48000), kAuSuccess);
    // With false the new step applies at once instead of being ramped to.
    m_resampler.SetPitch(-1200.0f, false);
    EXPECT_EQ(m_resampler.CurrentStep(), 32768u);
    EXPECT_EQ(m_resampler.Mode(), EAuResamplerMode::Fixed);
    f32 frames[4] = {1.0f, 3.0f, 7.0f, 15.0f};
    AuPluginBuffer input{frames, AuStandardLayout(0x4), kAuDataReady, 4, 4};
    Output out(1, 6);
    EXPECT_EQ(m_resampler.Execute(input, out.buffer), kAuDataReady);
    // Half a frame per output: every second value is a midpoint, such as (1 + 3) / 2 = 2 and (7 +
    // 15) / 2 = 11.
    const f32 expected[6] = {1.0f, 2.0f, 3.0f, 5.0f, 7.0f, 11.0f};
    for (u32 k = 0; k < 6; ++k)
        EXPECT_EQ(out.samples[k], expected[k]) << k;
    // The next output lies between frame 3, now the carried frame, and the next buffer's first frame.
    EXPECT_EQ(input.validFrames, 0);
    EXPECT_EQ(m_resampler.InputOffset(), 0u);
    // Started at 65,536, six steps of 32,768 reach 262,144; taking off the four consumed frames
    // leaves 0, the carried frame.
    EXPECT_EQ(m_resampler.Position(), 0u);
    f32 next[2] = {31.0f, 63.0f};
    AuPluginBuffer more{next, AuStandardLayout(0x4), kAuDataReady, 2, 2};
    out.buffer.validFrames = 0;
    m_resampler.SetOutputOffset(0);
    // Two input frames at half speed cannot fill six output frames. The first outputs are the
    // carried 15, then (15 + 31) / 2 = 23, then 31.
    EXPECT_EQ(m_resampler.Execute(more, out.buffer), kAuNeedsMore);
    EXPECT_EQ(out.samples[0], 15.0f);
    EXPECT_EQ(out.samples[1], 23.0f);
    EXPECT_EQ(out.samples[2], 31.0f);
    EXPECT_NEAR(m_resampler.GetPitchRatio(), 0.5f, 1e-7f);
}

// Resamples signal through input buffers of inputChunk frames into output buffers of outputChunk frames.
std::vector<f32> Resample(CAuPitchResampler& resampler, const std::vector<f32>& signal, u16 inputChunk, u16 outputChunk)
{
    std::vector<f32> result;
    Output out(1, outputChunk);
    for (size_t at = 0; at < signal.size(); at += inputChunk)
    {
        // Each chunk is freed before the next one is read, so the resampler must have kept its own
        // copy of the last frame.
        std::vector<f32> chunk(signal.begin() + at, signal.begin() + std::min(signal.size(), at + inputChunk));
        AuPluginBuffer input{chunk.data(), AuStandardLayout(0x4), kAuDataReady, static_cast<u16>(chunk.size()),
                             static_cast<u16>(chunk.size())};
        // One input chunk may fill several outputs, or none; an output is collected when it is
        // full, so a last partly filled one is left out of the result.
        while (input.validFrames > 0)
        {
            if (resampler.Execute(input, out.buffer) == kAuDataReady)
            {
                result.insert(result.end(), out.samples.begin(), out.samples.begin() + out.buffer.validFrames);
                resampler.SetOutputOffset(0);
                out.buffer.validFrames = 0;
            }
        }
    }
    return result;
}

TEST_F(PitchResamplerTest, SplitBuffersGiveTheLinearInterpolationOfTheWholeSignal)
{
    std::vector<f32> signal(3000);
    for (u32 i = 0; i < signal.size(); ++i)
        signal[i] = std::sin(0.031f * static_cast<f32>(i)) + 0.25f * std::sin(0.17f * static_cast<f32>(i));
    // Chunks of one frame make every interpolation use the carried frame; 7 and 441 leave a
    // shorter last chunk; 3000 is the whole signal at once.
    for (const u16 chunk : {u16{1}, u16{7}, u16{441}, u16{3000}})
    {
        // A new Init puts position and carried frame back to the start, so each chunk size is
        // measured from frame 0.
        ASSERT_EQ(m_resampler.Init({44100, AuStandardLayout(0x4), kFloat}, 48000), kAuSuccess);
        m_resampler.SetPitch(0.0f, true);
        const u32 step = m_resampler.CurrentStep();
        ASSERT_EQ(step, 60211u);
        const std::vector<f32> out = Resample(m_resampler, signal, chunk, 256);
        // 3000 frames give about 3,265 outputs, of which up to one output buffer may be missing
        // because Resample drops the unfinished one.
        ASSERT_GE(out.size(), 3000u * 65536 / step - 256) << chunk;
        for (u32 j = 0; j < out.size(); ++j)
        {
            // Output j lies at input frame j x step / 65536: output 1 at about 0.919, so it is
            // 91.9 % of the way from frame 0 to frame 1.
            const f64 at = static_cast<f64>(j) * step / 65536.0;
            const u32 k = static_cast<u32>(at);
            const f64 f = at - k;
            // The last input frame has no successor to interpolate towards.
            const f64 reference = k + 1 < signal.size() ? signal[k] + (signal[k + 1] - signal[k]) * f : signal[k];
            ASSERT_NEAR(out[j], reference, 1e-5) << "chunk " << chunk << " frame " << j;
        }
    }
}

TEST_F(PitchResamplerTest, AStepBeyondTheInputConsumesItAllAndAsksForMore)
{
    ASSERT_EQ(m_resampler.Init({48000, AuStandardLayout(0x4), kFloat}, 48000), kAuSuccess);
    m_resampler.SetPitch(12000.0f, false); // 1024 times faster
    f32 frames[10] = {};
    AuPluginBuffer input{frames, AuStandardLayout(0x4), kAuDataReady, 10, 10};
    Output out(1, 64);
    EXPECT_EQ(m_resampler.Execute(input, out.buffer), kAuNeedsMore);
    EXPECT_EQ(input.validFrames, 0);
    // The first output takes frame 0, then one step jumps 1,024 frames, far beyond the ten
    // available.
    EXPECT_EQ(out.buffer.validFrames, 1);
    EXPECT_EQ(m_resampler.InputOffset(), 0u);
    // The largest step: one frame per buffer, and the position passes 32 bits instead of wrapping.
    ASSERT_EQ(m_resampler.Init({48000, AuStandardLayout(0x4), kFloat}, 48000), kAuSuccess);
    m_resampler.SetPitch(40000.0f, false);
    EXPECT_EQ(m_resampler.CurrentStep(), 0xFFFFFFFFu);
    AuPluginBuffer more{frames, AuStandardLayout(0x4), kAuDataReady, 10, 10};
    out.buffer.validFrames = 0;
    m_resampler.SetOutputOffset(0);
    EXPECT_EQ(m_resampler.Execute(more, out.buffer), kAuNeedsMore);
    EXPECT_EQ(out.buffer.validFrames, 1);
    // The u32 sum wraps on the way up and back again on the subtraction, leaving the true position
    // of 4,294,377,471.
    EXPECT_EQ(m_resampler.Position(), 65536u + 0xFFFFFFFFu - 10u * 65536u);
}

TEST_F(PitchResamplerTest, RampOfIncrementOneLastsExactly1024Frames)
{
    // The order matters: 1023 comes last, so that the resampler leaves the loop one frame short of
    // the ramp's end for the check below.
    for (const u16 capacity : {u16{1024}, u16{1023}})
    {
        ASSERT_EQ(m_resampler.Init({48000, AuStandardLayout(0x3), kInt16}, 48000), kAuSuccess);
        m_resampler.SetPitch(0.0f, true);
        // The pitch is settled at 0 cents first, so this call is a change and starts a ramp.
        m_resampler.SetPitch(100.0f, true);
        ASSERT_EQ(m_resampler.Mode(), EAuResamplerMode::Ramp);
        // 4,000 frames are more than the ramp can consume at under 1.06 input frames per output,
        // so the output capacity decides where Execute stops.
        std::vector<i16> frames(2 * 4000, 100);
        AuPluginBuffer input{reinterpret_cast<f32*>(frames.data()), AuStandardLayout(0x3), kAuDataReady, 4000, 4000};
        Output out(2, capacity);
        EXPECT_EQ(m_resampler.Execute(input, out.buffer), kAuDataReady);
        EXPECT_EQ(m_resampler.Mode(), capacity == 1024 ? EAuResamplerMode::Fixed : EAuResamplerMode::Ramp);
        EXPECT_EQ(m_resampler.RampCounter(), capacity == 1024 ? 1024u : 1023u);
        EXPECT_NEAR(out.samples[0], 100 * 3.0517578e-05f, 1e-9f);
    }
    // A change in mid-ramp starts from the step reached so far.
    m_resampler.SetPitch(-100.0f, true);
    // After 1,023 of 1,024 frames the step has risen by 3,897 x 1023 / 1024 = 3,893, to 69,429.
    EXPECT_EQ(m_resampler.CurrentStep(), 65536u + (69433u - 65536u) * 1023 / 1024);
}

TEST_F(PitchResamplerTest, FormatsWithoutKernelsAreRefused)
{
    // Neither 24-bit samples nor a layout without channels is accepted; Init reports both with
    // result 7.
    EXPECT_EQ(m_resampler.Init({48000, AuStandardLayout(0x3), 24}, 48000), 7);
    EXPECT_EQ(m_resampler.Init({48000, AuMakeLayout(0, 0, 0), 16}, 48000), 7);
    // Many channels carry their last frame in a block of the pool.
    ASSERT_EQ(m_resampler.Init({48000, AuMakeLayout(12, 0, 0), kFloat}, 48000), kAuSuccess);
    m_resampler.Term();
}
} // namespace NPitchResamplerTest
} // namespace NZyrEngine
