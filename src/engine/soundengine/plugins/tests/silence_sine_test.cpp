#include "engine/soundengine/plugins/silence_source.h"
#include "engine/soundengine/plugins/sine_source.h"
#include "engine/soundengine/plugins/tests/source_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
using SilenceHost = SourceHost<CAuSilenceSource, CAuSilenceSourceParams, CreateSilenceSource, CreateSilenceSourceParams>;
using SineHost = SourceHost<CAuSineSource, CAuSineSourceParams, CreateSineSource, CreateSineSourceParams>;

TEST(SourceLayouts, HostAcceptsAnonymousAndTheListedSpeakerMasks)
{
    struct Case
    {
        AuChannelLayout layout;
        bool accepted;
    };
    const Case cases[] = {
        {AuStandardLayout(0x3), true},    {AuStandardLayout(0x4), true},   {AuStandardLayout(0xB), true},
        {AuStandardLayout(0x63F), true},  {AuStandardLayout(0x60F), true}, {AuMakeLayout(3, 0, 0), true},
        {AuStandardLayout(0x3F), false},  {AuStandardLayout(0x5), false},  {AuMakeLayout(2, 2, 0x3), false},
        {AuMakeLayout(3, 1, 0x3), false}, // a count that disagrees with the mask
    };
    for (const Case& c : cases)
        EXPECT_EQ(AuSourceLayoutAccepted(c.layout), c.accepted) << std::hex << c.layout;
}

TEST(SilenceSource, ZeroDurationPlaysOneMillisecondThenEnds)
{
    SilenceHost host(1, [](CAuSilenceSourceParams& p) { SetFloatParameter(p, 0, 0.0f); });
    ASSERT_EQ(host.result, kAuSuccess);
    EXPECT_FLOAT_EQ(host.source->EffectiveDuration(), 0.001f);
    AuPluginBuffer& b = host.Pull();
    EXPECT_EQ(b.validFrames, 48);
    EXPECT_EQ(b.state, kAuNoMoreData);
    for (u32 i = 0; i < 48; ++i)
        ASSERT_EQ(b.data[i], 0.0f);
    EXPECT_EQ(host.Pull().validFrames, 0);
    EXPECT_EQ(host.buffer.state, kAuNoMoreData);
}

TEST(SilenceSource, EqualOffsetBoundsAddExactlyThatOffset)
{
    SilenceHost host(2, [](CAuSilenceSourceParams& p) {
        SetFloatParameter(p, 1, 1.0f);
        SetFloatParameter(p, 2, 1.0f);
    });
    EXPECT_FLOAT_EQ(host.source->EffectiveDuration(), 2.0f);
    EXPECT_FLOAT_EQ(host.source->DurationMs(), 4000.0f);
    // Two passes of 96,000 frames: the seek lands inside, the frame at the end is refused and nothing moves.
    EXPECT_EQ(host.source->SeekFrame(191999), kAuSuccess);
    EXPECT_EQ(host.source->SeekFrame(192000), kAuFail);
    EXPECT_EQ(host.Pull().validFrames, 1);
    EXPECT_EQ(host.buffer.state, kAuNoMoreData);
}

TEST(SilenceSource, LoopingForeverFillsEveryBufferAndSeeksInPlace)
{
    SilenceHost host(0, [](CAuSilenceSourceParams& p) { SetFloatParameter(p, 0, 0.01f); });
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(host.Pull(512).validFrames, 512);
        EXPECT_EQ(host.buffer.state, kAuDataReady);
    }
    EXPECT_EQ(host.source->SeekFrame(0xFFFFFFFFu), kAuSuccess);
    EXPECT_EQ(host.source->DurationMs(), 0.0f);
    // Ending the loop plays one pass from where the position is.
    host.source->EndLooping();
    host.source->Reset();
    EXPECT_EQ(host.Pull(512).validFrames, 480);
    EXPECT_EQ(host.buffer.state, kAuNoMoreData);
}

TEST(SilenceSource, ParametersOutOfRangeOrNullAreRefused)
{
    TestAllocator allocator;
    CAuPluginParams* params = CreateSilenceSourceParams(allocator);
    params->Init(allocator, nullptr, 0);
    const f32 v = 2.0f;
    EXPECT_EQ(params->SetParameter(0, nullptr, 4), kAuInvalidParameter);
    EXPECT_EQ(params->SetParameter(3, &v, 4), kAuInvalidParameter);
    EXPECT_EQ(params->SetParameterBlock(&v, 4), kAuInvalidParameter);
    params->Term(allocator);
}

TEST(SineSource, ProducesTheToneAtItsLevel)
{
    SineHost host(1, [](CAuSineSourceParams&) {});
    ASSERT_EQ(host.result, kAuSuccess);
    EXPECT_EQ(host.format.layout, AuStandardLayout(kAuSpeakerCentre));
    const f32 gain = std::pow(10.0f, -0.6f);
    // The seventh-order polynomial is within 0.3 % of the sine over a whole turn.
    for (u32 b = 0; b < 3; ++b)
    {
        AuPluginBuffer& buffer = host.Pull();
        ASSERT_EQ(buffer.validFrames, 1024);
        for (u32 i = 0; i < 1024; ++i)
        {
            const double t = (b * 1024.0 + i) / 48000.0;
            ASSERT_NEAR(buffer.data[i], gain * std::sin(2.0 * M_PI * 440.0 * t), 3e-3) << b << " " << i;
        }
    }
}

TEST(SineSource, LoopedTwiceEndsInBuffer94With768Frames)
{
    SineHost host(2, [](CAuSineSourceParams&) {});
    EXPECT_EQ(host.source->FramesPerIteration(), 48000u);
    EXPECT_FLOAT_EQ(host.source->DurationMs(), 2000.0f);
    for (int b = 1; b < 94; ++b)
    {
        ASSERT_EQ(host.Pull().validFrames, 1024);
        ASSERT_EQ(host.buffer.state, kAuDataReady) << b;
    }
    EXPECT_EQ(host.Pull().validFrames, 768);
    EXPECT_EQ(host.buffer.state, kAuNoMoreData);
}

TEST(SineSource, GainChangeRampsOverTheNextBufferOnly)
{
    SineHost host(0, [](CAuSineSourceParams&) {});
    host.Pull(256);
    SetFloatParameter(*host.params, 1, 0.0f);
    // The ramp: the same tone times a gain from -12 dB toward 0 dB; the buffer after plays at 1.
    AuPluginBuffer& ramped = host.Pull(256);
    const f32 start = std::pow(10.0f, -0.6f);
    for (u32 i = 0; i < 256; ++i)
    {
        const double tone = std::sin(2.0 * M_PI * 440.0 * (256.0 + i) / 48000.0);
        ASSERT_NEAR(ramped.data[i], tone * (start + (1.0f - start) * i / 256.0f), 3e-3) << i;
    }
    AuPluginBuffer& steady = host.Pull(256);
    for (u32 i = 0; i < 256; ++i)
        ASSERT_NEAR(steady.data[i], std::sin(2.0 * M_PI * 440.0 * (512.0 + i) / 48000.0), 3e-3) << i;
}

TEST(SineSource, ChannelMaskPicksTheLayoutAndEveryPlaneSounds)
{
    struct Case
    {
        u32 mask;
        AuChannelLayout layout;
    };
    const Case cases[] = {{0x3, 0x3102}, {0x5, 0x4101}, {0x3F, 0x4101}, {0x60F, 0x60F106}, {0, 0x4101}};
    for (const Case& c : cases)
    {
        SineHost host(1, [&](CAuSineSourceParams& p) { ASSERT_EQ(p.SetParameter(3, &c.mask, 4), kAuSuccess); });
        EXPECT_EQ(host.format.layout, c.layout) << c.mask;
        AuPluginBuffer& b = host.Pull(64);
        for (u32 ch = 1; ch < b.Channels(); ++ch)
            EXPECT_EQ(std::memcmp(b.Plane(ch), b.Plane(0), 64 * sizeof(f32)), 0);
    }
}

TEST(SineSource, AnyFrequencyStaysBoundedAndNullValuesAreRefused)
{
    const f32 frequencies[] = {-440.0f, 0.0f, 24000.0f, 1e9f, NAN};
    for (f32 f : frequencies)
    {
        SineHost host(0, [&](CAuSineSourceParams& p) { SetFloatParameter(p, 0, f); });
        for (int b = 0; b < 4; ++b)
        {
            AuPluginBuffer& buffer = host.Pull(256);
            for (u32 i = 0; i < 256; ++i)
                ASSERT_TRUE(std::fabs(buffer.data[i]) <= 0.26f) << f;
        }
        EXPECT_EQ(host.params->SetParameter(0, nullptr, 4), kAuInvalidParameter);
        EXPECT_EQ(host.params->SetParameter(4, &f, 4), kAuInvalidParameter);
    }
}

TEST(SineSource, SkipAdvancesTimeNotPhase)
{
    SineHost host(1, [](CAuSineSourceParams& p) { SetFloatParameter(p, 2, 0.1f); });
    u32 frames = 4000;
    EXPECT_EQ(host.source->SkipTime(&frames), kAuDataReady);
    EXPECT_EQ(frames, 4000u);
    // 800 frames were left: the next buffer is the tone's start, cut at the end.
    AuPluginBuffer& b = host.Pull();
    EXPECT_EQ(b.validFrames, 800);
    EXPECT_EQ(b.state, kAuNoMoreData);
    EXPECT_NEAR(b.data[1], std::pow(10.0f, -0.6f) * std::sin(2.0 * M_PI * 440.0 / 48000.0), 1e-5);
}
} // namespace
} // namespace NZyrEngine
