// The pitch resampler beside libsamplerate: its linear converter on the same grid must give the same values, and
// the signal-to-noise ratios of tones resampled to 48 kHz are reported beside its fastest sinc converter.
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/lowerengine/pitch_resampler.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#if ZYR_HAVE_SAMPLERATE
#include <samplerate.h>
#endif

namespace NZyrEngine
{
namespace NResamplerPeerTest
{
// Our resampler over the whole signal (float mono), in output buffers of 1024 frames.
std::vector<f32> Ours(const std::vector<f32>& signal, u32 sourceRate)
{
    CAuPitchResampler resampler;
    EXPECT_EQ(resampler.Init({sourceRate, AuStandardLayout(0x4), 32}, 48000), kAuSuccess);
    // The tests pass the same pitch of 0 to StepFor, so the peer runs at a matching ratio.
    resampler.SetPitch(0.0f, false);
    std::vector<f32> input = signal;
    // Frame counts are 16 bits wide, so a signal can have at most 65,535 frames; the longest one
    // here has 44,100.
    AuPluginBuffer in{input.data(), AuStandardLayout(0x4), kAuDataReady, static_cast<u16>(input.size()),
                      static_cast<u16>(input.size())};
    std::vector<f32> out(1024);
    AuPluginBuffer buffer{out.data(), AuStandardLayout(0x4), kAuNeedsMore, 1024, 0};
    std::vector<f32> result;
    // Each pass appends what it produced before the input is tested again, so the last, partly
    // filled output is kept too.
    while (in.validFrames > 0)
    {
        const AuResult r = resampler.Execute(in, buffer);
        result.insert(result.end(), out.begin(), out.begin() + buffer.validFrames);
        // The frames in out were copied just above, so the next pass may write over them from the
        // start.
        if (r == kAuDataReady)
            resampler.SetOutputOffset(0);
        buffer.validFrames = 0;
    }
    return result;
}

#if ZYR_HAVE_SAMPLERATE
// Converts the whole mono signal in one call. The ratio is output rate over input rate, the
// inverse of our resampler's step.
std::vector<f32> Peer(const std::vector<f32>& signal, f64 ratio, int converter)
{
    // Room for the scaled length and 64 spare frames; the vector is cut to the count really
    // generated after the call.
    std::vector<f32> out(static_cast<size_t>(signal.size() * ratio) + 64);
    SRC_DATA data{};
    data.data_in = signal.data();
    data.input_frames = static_cast<long>(signal.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    data.end_of_input = 1;
    EXPECT_EQ(src_simple(&data, converter, 1), 0);
    out.resize(static_cast<size_t>(data.output_frames_gen));
    return out;
}
#endif

// Lends the default pool to the lower engine for the length of a test, and skips the tests when
// libsamplerate is absent.
class ResamplerPeerTest : public AuPoolFixture
{
protected:
    void SetUp() override
    {
#if !ZYR_HAVE_SAMPLERATE
        // The skip returns before the base SetUp, but GoogleTest still calls TearDown, which
        // therefore leaves out the base TearDown under the same condition.
        GTEST_SKIP() << "libsamplerate is not installed";
#endif
        AuPoolFixture::SetUp();
        g_auLowerEnginePool = AuEngine().defaultPool;
    }
    void TearDown() override
    {
#if ZYR_HAVE_SAMPLERATE
        // Cleared first, so that the global doesn't name the pool while the fixture takes it down.
        g_auLowerEnginePool = kAuNoPool;
        AuPoolFixture::TearDown();
#endif
    }
};

TEST_F(ResamplerPeerTest, LinearConverterOnTheSameGridGivesTheSameValues)
{
#if ZYR_HAVE_SAMPLERATE
    for (const u32 rate : {44100u, 22050u})
    {
        // The peer starts from a zero before the first frame: ours gets that zero as its first input frame.
        std::vector<f32> signal(4000);
        // A sweep: the phase grows with the square of i, and near the end it advances by about 2.6
        // radians per sample, just below the limit of pi.
        for (u32 i = 0; i < signal.size(); ++i)
            signal[i] = std::sin(0.013f * static_cast<f32>(i * i) / 4000.0f * 100.0f) * 0.8f;
        std::vector<f32> padded(1, 0.0f);
        padded.insert(padded.end(), signal.begin(), signal.end());
        // The step is a whole number of 1/65536 source frames. At 44,100 Hz the exact value would
        // be 60,211.2, so the peer is given 65536 / step instead of 48000 / rate; otherwise the
        // two grids would drift apart.
        const u32 step = CAuPitchResampler::StepFor(0.0f, static_cast<f32>(rate) / 48000.0f);
        const std::vector<f32> ours = Ours(padded, rate);
        const std::vector<f32> peer = Peer(signal, 65536.0 / step, SRC_LINEAR);
        const size_t n = std::min(ours.size(), peer.size()) - 4;
        // Makes sure that the comparison covers nearly the whole signal: at 44,100 Hz n must
        // exceed 4,353 - 16 = 4,337.
        ASSERT_GT(n, 4000u * 48000 / rate - 16);
        for (size_t i = 0; i < n; ++i)
            ASSERT_NEAR(ours[i], peer[i], 2e-6f) << rate << " frame " << i;
    }
#endif
}

TEST_F(ResamplerPeerTest, TonesResampledToFortyEightKilohertzReportedBesideTheSincConverter)
{
#if ZYR_HAVE_SAMPLERATE
    for (const u32 rate : {44100u, 22050u})
    {
        for (const f64 tone : {440.0, 4000.0})
        {
            std::vector<f32> signal(rate);
            for (u32 i = 0; i < rate; ++i)
                signal[i] = static_cast<f32>(0.5 * std::sin(2.0 * M_PI * tone * i / rate));
            const u32 step = CAuPitchResampler::StepFor(0.0f, static_cast<f32>(rate) / 48000.0f);
            const f64 ratio = 65536.0 / step;
            // SNR against the exact tone at each output frame's source position, away from the edges.
            const auto snr = [&](const std::vector<f32>& out, f64 delay) {
                f64 signalPower = 0.0, noise = 0.0;
                for (size_t j = 2000; j + 2000 < out.size(); ++j)
                {
                    // Output frame j lies at source frame j / ratio: at 44,100 Hz, frame 2,000
                    // lies near 1,837.5. The delay is in source frames.
                    const f64 exact = 0.5 * std::sin(2.0 * M_PI * tone * (j / ratio - delay) / rate);
                    signalPower += exact * exact;
                    noise += (out[j] - exact) * (out[j] - exact);
                }
                return 10.0 * std::log10(signalPower / noise);
            };
            const f64 ours = snr(Ours(signal, rate), 0.0);
            // The sinc converter's figure is only printed; the bound below applies to our
            // resampler alone.
            const f64 sinc = snr(Peer(signal, ratio, SRC_SINC_FASTEST), 0.0);
            std::printf("[ resampler ] %u Hz -> 48 kHz, %.0f Hz tone: SNR ours %.1f dB, SRC_SINC_FASTEST %.1f dB\n",
                        rate, tone, ours, sinc);
            // Linear interpolation: the error grows with (tone / rate)^2.
            EXPECT_GT(ours, tone < 1000.0 ? 40.0 : 15.0) << rate << " " << tone;
        }
    }
#endif
}
} // namespace NResamplerPeerTest
} // namespace NZyrEngine
