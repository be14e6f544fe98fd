#include "engine/soundengine/plugins/peak_limiter.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A limiter on a layout; Setup adjusts the parameters before Init.
struct LimiterFixture
{
    template <typename Setup> LimiterFixture(AuChannelLayout layout, Setup setup)
    {
        params = static_cast<CAuPeakLimiterFXParams*>(CreatePeakLimiterFXParams(allocator));
        params->Init(allocator, nullptr, 0);
        setup(*params);
        fx = static_cast<CAuPeakLimiterFX*>(CreatePeakLimiterFX(allocator));
        AuPcmFormat format{48000, layout, 0};
        result = fx->Init(allocator, nullptr, params, &format);
    }
    ~LimiterFixture()
    {
        fx->Term(allocator);
        params->Term(allocator);
        EXPECT_EQ(allocator.live, 0);
    }
    TestAllocator allocator;
    CAuPeakLimiterFXParams* params = nullptr;
    CAuPeakLimiterFX* fx = nullptr;
    AuResult result = 0;
};

TEST(PeakLimiter, TenMillisecondsDelayAndPlayOutAsTail)
{
    LimiterFixture l(AuStandardLayout(0x4), [](CAuPeakLimiterFXParams& p) { SetFloatParameter(p, 1, 1.0f); });
    ASSERT_EQ(l.result, kAuSuccess);
    EXPECT_EQ(l.fx->LookAheadFrames(), 480u);
    std::vector<f32> samples(1024, 0.0f);
    samples[10] = 0.25f;
    samples[1000] = 0.5f;
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 1024, 1024};
    l.fx->Process(buffer);
    for (u32 i = 0; i < 1024; ++i)
        ASSERT_EQ(samples[i], i == 490 ? 0.25f : 0.0f) << i;
    // The input ends: one more buffer carries the last 480 frames out, and the tail is spent.
    std::fill(samples.begin(), samples.end(), 0.0f);
    buffer.state = kAuNoMoreData;
    buffer.validFrames = 0;
    l.fx->Process(buffer);
    EXPECT_EQ(buffer.validFrames, 1024);
    EXPECT_EQ(samples[1000 + 480 - 1024], 0.5f);
    EXPECT_EQ(l.fx->Tail().remaining, 0u);
    EXPECT_EQ(buffer.state, kAuNoMoreData);
}

TEST(PeakLimiter, AClickLeavesTheDelayAlreadyAttenuated)
{
    LimiterFixture l(AuStandardLayout(0x4), [](CAuPeakLimiterFXParams&) {});
    std::vector<f32> samples(2048, 0.0f);
    samples[100] = 1.0f;
    for (u32 at = 0; at < 2048; at += 1024)
    {
        AuPluginBuffer buffer{samples.data() + at, AuStandardLayout(0x4), kAuDataReady, 1024, 1024};
        l.fx->Process(buffer);
    }
    EXPECT_LT(samples[580], 0.5f); // 12 dB over at 10:1: about -10.8 dB once the attack has run
    EXPECT_GT(samples[580], 0.0f);
}

TEST(PeakLimiter, LinkedChannelsShareTheReductionAndTheLfeOnlyWaits)
{
    LimiterFixture l(AuStandardLayout(0x60F), [](CAuPeakLimiterFXParams& p) {
        const u8 off = 0;
        p.SetParameter(5, &off, 1);
    });
    std::vector<f32> samples(6 * 1024, 0.1f);
    for (u32 i = 0; i < 1024; ++i)
        samples[i] = 1.0f; // a loud front left
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x60F), kAuDataReady, 1024, 1024};
    l.fx->Process(buffer);
    // After the delay the quiet channels are reduced like the loud one; the LFE comes out delayed at unity.
    EXPECT_LT(samples[1 * 1024 + 1000], 0.05f);
    EXPECT_NEAR(samples[0 * 1024 + 1000] / samples[1 * 1024 + 1000], 10.0f, 1e-3f);
    EXPECT_EQ(samples[5 * 1024 + 100], 0.0f);
    EXPECT_EQ(samples[5 * 1024 + 1000], 0.1f);
}

TEST(PeakLimiter, DegenerateParametersStayDefined)
{
    // A look-ahead of 0 is one frame; a null value is refused; odd ratios limit nothing.
    LimiterFixture l(AuStandardLayout(0x4), [](CAuPeakLimiterFXParams& p) {
        SetFloatParameter(p, 2, 0.0f);
        SetFloatParameter(p, 1, -2.0f);
    });
    EXPECT_EQ(l.fx->LookAheadFrames(), 1u);
    EXPECT_EQ(l.params->SetParameter(0, nullptr, 4), kAuInvalidParameter);
    EXPECT_EQ(l.params->SetParameter(9, &l, 4), kAuInvalidParameter);
    std::vector<f32> samples = {1.0f, 2.0f, 3.0f, 4.0f};
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 4, 4};
    l.fx->Process(buffer);
    EXPECT_EQ(samples, (std::vector<f32>{0.0f, 1.0f, 2.0f, 3.0f}));

    // A look-ahead change reconfigures at the next buffer.
    SetFloatParameter(*l.params, 2, 0.001f);
    l.fx->Process(buffer);
    EXPECT_EQ(l.fx->LookAheadFrames(), 48u);
}
} // namespace
} // namespace NZyrEngine
