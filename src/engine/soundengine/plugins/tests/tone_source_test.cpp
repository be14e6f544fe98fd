/*
 * Checks the tone generator against values worked out by hand. The tests set parameters before
 * Init, pull buffers through Produce and compare samples, envelope gains or frequencies; the
 * allocation failure and the parameter block are driven without SourceHost. Frame counts rest on
 * the host's default 48 kHz, so 0.01 s is 480 frames. In fixed-duration mode a loop count of 1
 * gives one pass with fades, while 0 gives endless passes without them.
 */
#include "engine/soundengine/plugins/tests/source_host.h"
#include "engine/soundengine/plugins/tone_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
using ToneHost = SourceHost<CAuToneSource, CAuToneSourceParams, CreateToneSource, CreateToneSourceParams>;

constexpr f32 kPeak = 0.98855309f; // -0.1 dBFS

// A failed ASSERT_EQ leaves only this helper, so the calling test still runs on.
void SetU32(CAuPluginParams& p, u16 id, u32 value) { ASSERT_EQ(p.SetParameter(id, &value, 4), kAuSuccess); }
void SetSweep(CAuPluginParams& p, f32 start, f32 stop, u32 mode)
{
    // The sweep switch is the one parameter passed as a single byte. It and the mode are latched
    // by Init, so this has to run in the host's setup step.
    const u8 on = 1;
    ASSERT_EQ(p.SetParameter(4, &on, 1), kAuSuccess);
    SetU32(p, 5, mode);
    SetFloatParameter(p, 1, start);
    SetFloatParameter(p, 6, stop);
}

// Positive-going zero crossings of a signal.
u32 RisingCrossings(const std::vector<f32>& v)
{
    u32 n = 0;
    // Zero counts as positive, so a sample that lands exactly on zero is counted once, not on both
    // sides.
    for (size_t i = 1; i < v.size(); ++i)
        n += v[i - 1] < 0.0f && v[i] >= 0.0f;
    return n;
}

TEST(ToneSource, DefaultsPlayA440HzSineWithFiveMillisecondFades)
{
    ToneHost host(1, [](CAuToneSourceParams&) {});
    ASSERT_EQ(host.result, kAuSuccess);
    // 240 frames of fade in, 48,000 of tone and 240 of fade out.
    EXPECT_EQ(host.source->IterationLength(), 48480u);
    EXPECT_NEAR(host.source->DurationMs(), 1010.0f, 1e-3f);
    std::vector<f32> out;
    // 48,480 frames come as 47 full buffers and a last one of 352, which is appended before the
    // state ends the loop.
    while (true)
    {
        AuPluginBuffer& b = host.Pull();
        out.insert(out.end(), b.data, b.data + b.validFrames);
        if (b.state == kAuNoMoreData)
            break;
        ASSERT_EQ(b.validFrames, 1024);
    }
    ASSERT_EQ(out.size(), 48480u);
    for (u32 i = 0; i < out.size(); ++i)
    {
        // Sample i of the table's sine, under the fade in (i + 1) / 240 and, past 48,241, the fade out.
        f32 envelope = 1.0f;
        // The empty decay segment still takes frame 240, so the sustain covers 241 to 48,240 and
        // the fade out starts one frame late. The pass ends after 239 of its 240 steps, and the
        // last sample has an envelope of 1/240 rather than 0.
        if (i < 240)
            envelope = (i + 1) / 240.0f;
        else if (i > 48240)
            envelope = 1.0f - (i - 48240) / 240.0f;
        const double tone = kPeak * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
        ASSERT_NEAR(out[i], tone * envelope, 2e-4) << i;
    }
}

TEST(ToneSource, SweepsReachTheirHalfwayFrequencies)
{
    struct Case
    {
        u32 mode;
        f32 start, stop, halfway, end;
    };
    // At half the pass a linear sweep has covered 0.5 of its span. Mode 1 covers 0.5 squared, a
    // quarter, when rising (100 + 900 * 0.25 = 325) and the square root of 0.5 when falling.
    const Case cases[] = {
        {0, 100.0f, 1000.0f, 550.0f, 1000.0f},
        {1, 100.0f, 1000.0f, 325.0f, 1000.0f},
        {1, 1000.0f, 100.0f, 1000.0f - 900.0f * std::sqrt(0.5f), 100.0f},
        {0, 100.0f, 30000.0f, 100.0f + 19899.0f * 0.5f, 19999.0f}, // stop held below 20 kHz
    };
    for (const Case& c : cases)
    {
        ToneHost host(0, [&](CAuToneSourceParams& p) { SetSweep(p, c.start, c.stop, c.mode); });
        const u32 n = host.source->IterationLength();
        ASSERT_EQ(n, 48000u);
        EXPECT_NEAR(host.source->FrequencyAt(0), c.start, 1e-3f);
        EXPECT_NEAR(host.source->FrequencyAt(n / 2), c.halfway, 1e-2f) << c.mode << " " << c.start;
        EXPECT_NEAR(host.source->FrequencyAt(n), c.end, 1e-2f);
    }
}

TEST(ToneSource, OversampledWaveformsKeepTheirFrequencyAndLevel)
{
    for (u32 waveform : {kAuToneTriangle, kAuToneSquare, kAuToneSawtooth})
    {
        ToneHost host(0, [&](CAuToneSourceParams& p) {
            SetU32(p, 9, waveform);
            SetFloatParameter(p, 1, 1000.0f);
        });
        std::vector<f32> out;
        // 47 buffers hold 48,128 frames; cutting them to 48,000 leaves one second, so the crossing
        // count equals the frequency in hertz. One crossing of slack covers the edges of that
        // second.
        for (int b = 0; b < 47; ++b)
        {
            AuPluginBuffer& buffer = host.Pull();
            out.insert(out.end(), buffer.data, buffer.data + buffer.validFrames);
        }
        out.resize(48000);
        const u32 crossings = RisingCrossings(out);
        EXPECT_GE(crossings, 999u) << waveform;
        EXPECT_LE(crossings, 1001u) << waveform;
        f32 peak = 0.0f;
        for (f32 v : out)
            peak = std::fabs(v) > peak ? std::fabs(v) : peak;
        // The bounds are loose because the low-pass stages run after the table was scaled to its
        // peak, so the peak is no longer exactly that level.
        EXPECT_GT(peak, 0.7f) << waveform;
        EXPECT_LT(peak, 1.2f) << waveform;
    }
}

TEST(ToneSource, WhiteNoiseDrawsFromOneSharedSeed)
{
    AuToneNoiseSeed() = 22222;
    EXPECT_NEAR(AuToneNextNoise(), -0.1330695f, 1e-7f);
    // Two looping generators (envelope 1, gain 1) take interleaved values of the one sequence.
    ToneHost first(0, [](CAuToneSourceParams& p) { SetU32(p, 9, kAuToneWhiteNoise); });
    ToneHost second(0, [](CAuToneSourceParams& p) { SetU32(p, 9, kAuToneWhiteNoise); });
    AuToneNoiseSeed() = 22222;
    f32 expected[8];
    for (f32& v : expected)
        v = AuToneNextNoise();
    // Working out the expected values moved the seed on by eight, so it is rewound before the
    // generators draw.
    AuToneNoiseSeed() = 22222;
    AuPluginBuffer& a = first.Pull(4);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(a.data[i], expected[i]);
    AuPluginBuffer& b = second.Pull(4);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(b.data[i], expected[4 + i]);
}

TEST(ToneSource, PinkNoiseStaysInRangeAndNeedsItsRows)
{
    {
        ToneHost host(0, [](CAuToneSourceParams& p) {
            SetU32(p, 9, kAuTonePinkNoise);
            // 12 dB is a gain of about 3.98, which makes the limit of 1.0 depend on the
            // generator's own clamp.
            SetFloatParameter(p, 0, 12.0f);
        });
        ASSERT_EQ(host.result, kAuSuccess);
        double energy = 0.0;
        for (int b = 0; b < 16; ++b)
        {
            AuPluginBuffer& buffer = host.Pull();
            for (u32 i = 0; i < buffer.validFrames; ++i)
            {
                ASSERT_LE(std::fabs(buffer.data[i]), 1.0f);
                energy += buffer.data[i] * buffer.data[i];
            }
        }
        EXPECT_GT(energy, 0.0);
    }
    TestAllocator allocator;
    TestSourceContext context;
    CAuPluginParams* params = CreateToneSourceParams(allocator);
    params->Init(allocator, nullptr, 0);
    SetU32(*params, 9, kAuTonePinkNoise);
    CAuSourcePlugin* source = CreateToneSource(allocator);
    AuPcmFormat format{48000, AuStandardLayout(kAuSpeakerCentre), kAuFormatFloatPlanar};
    // Set only after both objects exist, so the pink noise rows are the allocation that fails.
    allocator.fail = true;
    EXPECT_EQ(source->Init(allocator, &context, params, &format), kAuInsufficientMemory);
    allocator.fail = false;
    // Term is still owed after a failed Init, since it is what releases the plug-in object itself.
    source->Term(allocator);
    params->Term(allocator);
    EXPECT_EQ(allocator.live, 0);
}

TEST(ToneSource, EnvelopeWithoutAttackStartsAtFullLevel)
{
    ToneHost host(1, [](CAuToneSourceParams& p) {
        // Duration mode 1 builds the pass from the four envelope times; the attack is left at its
        // default of zero.
        SetU32(p, 10, 1);
        SetFloatParameter(p, 13, 0.01f); // decay to the sustain level
        SetFloatParameter(p, 14, 0.01f);
        SetFloatParameter(p, 15, -6.0f);
        SetFloatParameter(p, 16, 0.01f);
        SetU32(p, 9, kAuToneWhiteNoise);
    });
    EXPECT_EQ(host.source->IterationLength(), 1440u); // the raised one-frame attack is not counted
    host.Pull(1);
    EXPECT_FLOAT_EQ(host.source->EnvelopeGain(), 1.0f);
    // The decay takes 480 equal steps from 1 down to -6 dB, a gain of about 0.501.
    host.Pull(480);
    EXPECT_NEAR(host.source->EnvelopeGain(), std::pow(10.0f, -0.3f), 1e-4f);
    host.Pull(480);
    EXPECT_NEAR(host.source->EnvelopeGain(), std::pow(10.0f, -0.3f), 1e-4f);
    // The release falls by L / 480 per frame over the 479 frames left; the pass then restarts from silence.
    EXPECT_EQ(host.Pull(478).state, kAuDataReady);
    EXPECT_NEAR(host.source->EnvelopeGain(), std::pow(10.0f, -0.3f) * 2.0f / 480.0f, 1e-5f);
    AuPluginBuffer& last = host.Pull(1024);
    EXPECT_EQ(last.validFrames, 1);
    EXPECT_EQ(last.state, kAuNoMoreData);
    // The last frame of the pass resets the envelope in Shape, so this reads the start value of
    // the next pass.
    EXPECT_EQ(host.source->EnvelopeGain(), 0.0f);
}

TEST(ToneSource, EndLoopingFinishesTheCurrentPass)
{
    ToneHost host(0, [](CAuToneSourceParams& p) { SetFloatParameter(p, 11, 0.1f); });
    EXPECT_EQ(host.source->DurationMs(), 0.0f);
    for (int b = 0; b < 6; ++b)
        ASSERT_EQ(host.Pull().state, kAuDataReady);
    host.source->EndLooping();
    // 6,144 frames were played: 1,344 into the 4,800-frame pass.
    for (int b = 0; b < 3; ++b)
        ASSERT_EQ(host.Pull().validFrames, 1024);
    // 4,800 - 1,344 leaves 3,456 frames, which is three buffers of 1,024 and one of 384.
    EXPECT_EQ(host.Pull().validFrames, 384);
    EXPECT_EQ(host.buffer.state, kAuNoMoreData);
}

TEST(ToneSource, UnknownWaveformIsSilentForItsDuration)
{
    ToneHost host(1, [](CAuToneSourceParams& p) {
        SetU32(p, 9, 6);
        SetFloatParameter(p, 11, 0.01f);
    });
    AuPluginBuffer& b = host.Pull();
    // 480 frames of duration plus two fades of 240; silence has the same length as a tone would.
    EXPECT_EQ(b.validFrames, 960);
    EXPECT_EQ(b.state, kAuNoMoreData);
    // Pull fills the buffer with -7 first, so zeros prove that Produce wrote them.
    for (u32 i = 0; i < 960; ++i)
        ASSERT_EQ(b.data[i], 0.0f);
}

TEST(ToneSource, ParameterBlockIsPackedAndNullValuesAreRefused)
{
    // Writer of the 69-byte block: the sweep flag is a single byte, so every later field is unaligned.
    u8 block[kAuToneBlockBytes] = {};
    size_t at = 0;
    const auto put = [&](const void* v, size_t n) {
        std::memcpy(block + at, v, n);
        at += n;
    };
    // The block puts the stop frequency third, ahead of the start range, unlike the parameter ids,
    // where it is 6.
    const f32 floatsBefore[] = {-6.0f, 200.0f, 800.0f, 0.0f, 0.0f};
    for (f32 f : floatsBefore)
        put(&f, 4);
    const u8 sweep = 1;
    put(&sweep, 1);
    const u32 mode = 1;
    put(&mode, 4);
    const f32 stopRange[] = {0.0f, 0.0f};
    put(stopRange, 8);
    const u32 waveform = kAuToneSquare, durationMode = 0;
    put(&waveform, 4);
    put(&durationMode, 4);
    const f32 times[] = {0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    put(times, sizeof(times));
    const u32 mask = 0x3;
    put(&mask, 4);
    // 20 bytes of floats, 1 of flag, 4 of mode, 8 of stop range, 8 of waveform and duration mode,
    // 24 of times and 4 of mask make 69.
    ASSERT_EQ(at, sizeof(block));

    TestAllocator allocator;
    CAuToneSourceParams* params = static_cast<CAuToneSourceParams*>(CreateToneSourceParams(allocator));
    ASSERT_EQ(params->Init(allocator, block, sizeof(block)), kAuSuccess);
    const CAuToneSourceParams::Values& v = params->values;
    EXPECT_EQ(v.gain, -6.0f);
    EXPECT_EQ(v.stopFrequency, 800.0f);
    EXPECT_EQ(v.sweep, 1);
    EXPECT_EQ(v.sweepMode, 1u);
    EXPECT_EQ(v.waveform, u32{kAuToneSquare});
    EXPECT_EQ(v.fixedDuration, 0.5f);
    EXPECT_EQ(v.channelMask, 0x3u);
    EXPECT_EQ(params->SetParameterBlock(block, sizeof(block) - 1), kAuInvalidParameter);
    EXPECT_EQ(params->SetParameter(1, nullptr, 4), kAuInvalidParameter);
    const f32 any = 3.0f;
    // An id above the last known one is accepted and ignored, not refused.
    EXPECT_EQ(params->SetParameter(40, &any, 4), kAuSuccess);
    params->Term(allocator);
}
} // namespace
} // namespace NZyrEngine
