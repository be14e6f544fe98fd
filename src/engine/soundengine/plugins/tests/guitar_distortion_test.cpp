/*
 * Compares the guitar distortion with double-precision models of its curves, and checks its
 * parameter block, equaliser band and failure paths. A fixture creates parameters and effect,
 * applies the test's settings and then calls Init and Reset, so processing starts from cleared
 * state. The effect's last stage is a DC blocker, so most expected signals are shaped sample by
 * sample first and then sent through DcBlocked. The model must cover the signal from the first
 * processed frame, because the blocker carries its state from buffer to buffer.
 */
#include "engine/soundengine/plugins/guitar_distortion.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A distortion on a layout; Setup adjusts the parameters before Init.
struct DistortionFixture
{
    explicit DistortionFixture(AuChannelLayout layout, const std::function<void(CAuPluginParams&)>& setup = {})
    {
        params = CreateGuitarDistortionFXParams(allocator);
        params->Init(allocator, nullptr, 0);
        // The default argument is an empty function, and calling an empty std::function throws, so
        // it is tested first.
        if (setup)
            setup(*params);
        fx = CreateGuitarDistortionFX(allocator);
        AuPcmFormat format{48000, layout, 0};
        result = fx->Init(allocator, nullptr, params, &format);
        // Reset follows Init, once the effect has its memory, so that filter states start from
        // zero as the models assume.
        fx->Reset();
    }
    ~DistortionFixture()
    {
        fx->Term(allocator);
        params->Term(allocator);
        EXPECT_EQ(allocator.live, 0);
    }
    TestAllocator allocator;
    CAuPluginParams* params = nullptr;
    CAuEffectPlugin* fx = nullptr;
    AuResult result = 0;
};

// The 40 Hz DC blocker the effect ends with, in double precision.
std::vector<f64> DcBlocked(const std::vector<f64>& x)
{
    // The pole is 1 - 0.005236 = 0.994764, so a constant offset fades with a time constant of
    // about 191 samples.
    const f64 pole = 1.0 - 2.0 * M_PI * 40.0 / 48000.0;
    std::vector<f64> y(x.size());
    f64 xp = 0.0, yp = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        // Each output is the input's change plus the decayed previous output. With both memories
        // at 0, the first output equals the first input, which lets a test check a curve on sample
        // 0 alone.
        yp = x[i] - xp + pole * yp;
        xp = x[i];
        y[i] = yp;
    }
    return y;
}

std::vector<f32> Tone440(u32 n, f32 amplitude)
{
    std::vector<f32> x(n);
    for (u32 i = 0; i < n; ++i)
        x[i] = amplitude * std::sin(2.0f * static_cast<f32>(M_PI) * 440.0f * static_cast<f32>(i) / 48000.0f);
    return x;
}

TEST(GuitarDistortion, DefaultsPassTheInputThroughTheDcBlockerOnly)
{
    DistortionFixture f(AuStandardLayout(0x4));
    ASSERT_EQ(f.result, kAuSuccess);
    // A final buffer of 600 frames in a 1024-frame pipeline comes out full, the rest processed from silence.
    std::vector<f32> samples = Tone440(1024, 0.5f);
    std::vector<f64> reference(1024, 0.0);
    // The reference is taken before the offset is added to the samples; with the loops swapped it
    // would hold the offset twice. Its frames from 600 on stay 0 although the buffer still holds
    // tone there, so the effect must ignore data past validFrames.
    for (u32 i = 0; i < 600; ++i)
        reference[i] = samples[i] + 0.25; // with an offset the blocker must take out
    for (u32 i = 0; i < 600; ++i)
        samples[i] += 0.25f;
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuNoMoreData, 1024, 600};
    f.fx->Process(buffer);
    EXPECT_EQ(buffer.validFrames, 1024);
    const std::vector<f64> expected = DcBlocked(reference);
    for (u32 i = 0; i < 1024; ++i)
        ASSERT_NEAR(samples[i], expected[i], 2e-5) << i;
}

TEST(GuitarDistortion, OverdriveAtHalfDriveAndToneFollowsItsCurve)
{
    DistortionFixture f(AuStandardLayout(0x4), [](CAuPluginParams& p) { SetFloatParameter(p, 60, 1.0f); });
    std::vector<f32> samples(256, 0.01f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 256, 256};
    f.fx->Process(buffer);
    // Input gain 4 x 25^0.5 - 3 = 17, scaled by the tone to 17 x (0.5 / 3 + 2 / 3); output gain 10^-0.5.
    const f64 u = 0.01 * 17.0 * (0.5 / 3.0 + 2.0 / 3.0);
    const f64 shaped = 2.0 * u * std::pow(10.0, -0.5);
    EXPECT_NEAR(shaped, 0.0896, 1e-4);
    // The first sample leaves the DC blocker unchanged; the fast power of ten is within 0.3 %.
    EXPECT_NEAR(samples[0], shaped, shaped * 0.003);
}

TEST(GuitarDistortion, ShapesAndRectifiersAgainstTheirCurves)
{
    // Each case: type, drive, rectification, and the curve of a sample in double precision.
    struct Case
    {
        const char* name;
        f32 type, drive, rectification;
        // Maps one input sample to the expected output before the DC blocker. It has no memory, so
        // the blocker can be applied to the whole result afterwards.
        std::function<f64(f64)> curve;
        // Largest allowed difference per sample. The pure rectifier cases get 2e-5, while the
        // cases with a distortion type get a wider margin.
        f64 tolerance;
    } cases[] = {
        {"clip at drive 0", 4, 0, 0, [](f64 x) { return std::clamp(x, -1.0, 1.0); }, 4e-3},
        {"heavy inverts", 2, 0, 0, [](f64 x) { return x < 0 ? 1.0 - std::exp(x) : -(1.0 - std::exp(-x)); }, 4e-3},
        {"half-wave at 50 %", 0, 50, 50, [](f64 x) { return std::max(x, 0.0); }, 2e-5},
        {"full-wave at 100 %", 0, 50, 100, [](f64 x) { return std::fabs(x); }, 2e-5},
        {"floor at 25 %", 0, 50, 25, [](f64 x) { return std::max(x, -0.5); }, 2e-5},
        {"fuzz at full drive and tone", 3, 100, 0,
         [](f64 x)
         {
             // Input gain 97, hardness 2^5, output gain 10^-1.
             const f64 u = 97.0 * x + 0.2, h = 32.0, o = -0.2 / (1.0 - std::exp(-0.2 * h));
             return 0.1 * std::clamp(u / (1.0 - std::exp(-u * h)) + o, -1.0, 1.0);
         },
         1e-3},
    };
    for (const Case& c : cases)
    {
        DistortionFixture f(AuStandardLayout(0x4),
                            [&](CAuPluginParams& p)
                            {
                                SetFloatParameter(p, 60, c.type);
                                SetFloatParameter(p, 61, c.drive);
                                SetFloatParameter(p, 63, c.rectification);
                                // Tone is held at 100 in each case, so the curves carry no tone
                                // term.
                                SetFloatParameter(p, 62, 100.0f);
                            });
        // An amplitude of 1.5 goes past the clip points at 1 and -1 and past the -0.5 floor, so
        // each limit is really reached.
        std::vector<f32> samples = Tone440(512, 1.5f);
        std::vector<f64> shaped(512);
        for (u32 i = 0; i < 512; ++i)
            shaped[i] = c.curve(samples[i]);
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 512, 512};
        f.fx->Process(buffer);
        const std::vector<f64> expected = DcBlocked(shaped);
        for (u32 i = 0; i < 512; ++i)
            ASSERT_NEAR(samples[i], expected[i], c.tolerance) << c.name << " at " << i;
    }
}

TEST(GuitarDistortion, BuffersOfFewerThan32FramesPassUntouched)
{
    DistortionFixture f(AuStandardLayout(0x3),
                        [](CAuPluginParams& p)
                        {
                            SetFloatParameter(p, 60, 3.0f);
                            // The -6 dB level together with the fuzz type would change the samples
                            // visibly if the short buffers were processed.
                            SetFloatParameter(p, 64, -6.0f);
                        });
    std::vector<f32> samples(2 * 256);
    for (u32 i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.05f * static_cast<f32>(i));
    const std::vector<f32> before = samples;
    for (u16 valid : {10, 31})
    {
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 256, valid};
        f.fx->Process(buffer);
        EXPECT_EQ(samples, before);
        EXPECT_EQ(buffer.validFrames, valid);
    }
}

TEST(GuitarDistortion, DriveChangesGlideAcrossTheNextBuffer)
{
    DistortionFixture f(AuStandardLayout(0x4),
                        [](CAuPluginParams& p)
                        {
                            SetFloatParameter(p, 60, 4.0f);
                            SetFloatParameter(p, 61, 0.0f);
                        });
    std::vector<f32> samples(256, 0.001f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 256, 256};
    // The first buffer lets the gains settle at drive 0 and gives the glide its starting point.
    // Without it there would be no earlier drive to glide from.
    f.fx->Process(buffer);
    std::vector<f32> second(256, 0.001f);
    SetFloatParameter(*f.params, 61, 100.0f);
    buffer.data = second.data();
    f.fx->Process(buffer);
    // Over the second buffer the input gain rises linearly from 1 to 97 and the output gain falls from 10^0 to
    // 10^-1; the clip curve stays linear at these levels.
    std::vector<f64> shaped(512, 0.001);
    for (u32 k = 0; k < 256; ++k)
    {
        const f64 t = k / 256.0;
        // Halfway, at k = 128, the gains are 49 and 0.55, so the sample is 0.001 x 49 x 0.55 =
        // 0.02695. Input times gain stays under 0.1, far from the clip points.
        shaped[256 + k] = 0.001 * (1.0 + t * 96.0) * (1.0 + t * (0.1 - 1.0));
    }
    // All 512 samples go through the blocker although only the second half is compared, because
    // its state at sample 256 depends on the first buffer.
    const std::vector<f64> expected = DcBlocked(shaped);
    for (u32 k = 0; k < 256; ++k)
        ASSERT_NEAR(second[k], expected[256 + k], 3e-3 * 0.025) << k;
}

// Writes a parameter block as a bank holds it.
std::vector<u8> Block(u32 type, f32 drive, f32 tone, f32 rectification, f32 outputDb, f32 wet, u8 bandOn)
{
    std::vector<u8> block;
    // Fields are appended byte by byte, because a band takes 4 x 4 + 1 = 17 bytes and a struct
    // would be padded to 20. Six bands and 24 bytes of settings make 126.
    auto put = [&](const void* p, size_t n)
    { block.insert(block.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n); };
    for (int band = 0; band < 6; ++band)
    {
        const u32 kind = 3;
        const f32 gain = 0.0f, frequency = 200.0f, q = 0.7071f;
        put(&kind, 4);
        put(&gain, 4);
        put(&frequency, 4);
        put(&q, 4);
        put(&bandOn, 1);
    }
    put(&type, 4);
    for (f32 v : {drive, tone, rectification, outputDb, wet})
        put(&v, 4);
    return block;
}

TEST(GuitarDistortion, ParametersFromBlocksAndRefusals)
{
    TestAllocator allocator;
    auto* params = static_cast<CAuGuitarDistortionFXParams*>(CreateGuitarDistortionFXParams(allocator));
    const std::vector<u8> block = Block(2, 30.0f, 70.0f, 60.0f, -6.0f, 40.0f, 1);
    ASSERT_EQ(block.size(), kAuGuitarDistortionBlockBytes);
    ASSERT_EQ(params->Init(allocator, block.data(), static_cast<u32>(block.size())), kAuSuccess);
    // A reference, not a copy, so the checks further down see what later SetParameter calls
    // change.
    const auto& v = params->values;
    EXPECT_EQ(v.type, 2u);
    EXPECT_EQ(v.drive, 30.0f);
    EXPECT_EQ(v.tone, 70.0f);
    EXPECT_EQ(v.rectification, 60.0f);
    // The level is stored as a linear factor, 10^(-6 / 20) = 0.5012, while drive, tone,
    // rectification and wet level keep their percent values.
    EXPECT_NEAR(v.outputLevel, 0.501187f, 1e-5f);
    EXPECT_EQ(v.wetLevel, 40.0f);
    EXPECT_EQ(v.post[2].kind, 3u);
    EXPECT_EQ(v.post[2].frequency, 200.0f);
    EXPECT_EQ(v.post[2].on, 1);
    EXPECT_EQ(params->SetParameterBlock(block.data(), kAuGuitarDistortionBlockBytes - 1), kAuInvalidParameter);

    const f32 one = 1.0f;
    EXPECT_EQ(params->SetParameter(61, nullptr, 4), kAuInvalidParameter);
    // Band ids are ten times the band plus a field from 0 to 4, so 5, 9 and 25 fall in the gaps.
    // 66 and 100 lie past the last setting.
    for (u16 id : {5, 9, 25, 66, 100})
        EXPECT_EQ(params->SetParameter(id, &one, 4), kAuInvalidParameter) << id;
    // Single parameters arrive as floats even for whole-number fields, and 4.7 is cut to 4, not
    // rounded. Id 50 is field 0 of band 5, which is post[2].
    const f32 kind = 4.7f;
    EXPECT_EQ(params->SetParameter(50, &kind, 4), kAuSuccess);
    EXPECT_EQ(v.post[2].kind, 4u);
    params->Term(allocator);
    EXPECT_EQ(allocator.live, 0);
}

TEST(GuitarDistortion, ABandOnTheBlockShapesTheSpectrum)
{
    // Pre-EQ band 0 as a 200 Hz low-pass takes a 5 kHz tone down; with the band off it passes.
    for (bool on : {false, true})
    {
        DistortionFixture f(AuStandardLayout(0x4),
                            [&](CAuPluginParams& p)
                            {
                                SetFloatParameter(p, 0, 3.0f);
                                SetFloatParameter(p, 2, 200.0f);
                                SetFloatParameter(p, 4, on ? 1.0f : 0.0f);
                            });
        std::vector<f32> samples(1024);
        for (u32 i = 0; i < 1024; ++i)
            samples[i] = std::sin(2.0f * static_cast<f32>(M_PI) * 5000.0f * static_cast<f32>(i) / 48000.0f);
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 1024, 1024};
        f.fx->Process(buffer);
        f32 peak = 0.0f;
        // The first 512 frames are skipped so that the filter's start-up transient does not count
        // towards the peak.
        for (u32 i = 512; i < 1024; ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        // A second-order low-pass an octave and a half past 200 Hz several times over: about -56 dB.
        if (on)
        {
            // 5 kHz is 25 times the cutoff, so a second-order slope leaves about 1 / 625 = 0.0016,
            // well under the limit.
            EXPECT_LT(peak, 0.005f);
        }
        else
        {
            EXPECT_GT(peak, 0.99f);
        }
    }
}

TEST(GuitarDistortion, InitWithoutMemoryFails)
{
    TestAllocator allocator;
    CAuPluginParams* params = CreateGuitarDistortionFXParams(allocator);
    params->Init(allocator, nullptr, 0);
    CAuEffectPlugin* fx = CreateGuitarDistortionFX(allocator);
    // Memory runs out only after both objects exist, so it is the effect's Init that fails. Term
    // must still cope with the half-built effect and leave nothing live.
    allocator.fail = true;
    AuPcmFormat format{48000, AuStandardLayout(0x3), 0};
    EXPECT_EQ(fx->Init(allocator, nullptr, params, &format), kAuInsufficientMemory);
    allocator.fail = false;
    fx->Term(allocator);
    params->Term(allocator);
    EXPECT_EQ(allocator.live, 0);
}
} // namespace
} // namespace NZyrEngine
