#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/lowerengine/voice_gain.h"

#include <gtest/gtest.h>

#include <cmath>

namespace NZyrEngine
{
namespace NVoiceGainTest
{
TEST(VoiceGainTest, DecibelConversionsOfThePipeline)
{
    struct Case
    {
        f32 db;
        f32 gain;
        f32 tolerance;
    };
    const Case cases[] = {{0.0f, 0.999039f, 1e-6f}, {-6.0f, 0.500668f, 1e-6f}, {-96.3f, 1.5295e-05f, 1e-9f}, {-741.0f, 0.0f, 0.0f}};
    for (const Case& c : cases)
        EXPECT_NEAR(AuFastPow10(c.db * 0.05f), c.gain, c.tolerance) << c.db;
    EXPECT_GT(AuFastPow10(-740.0f * 0.05f), 0.0f); // -37 still converts
    // Back to dB: exact at powers of two, close between them.
    EXPECT_NEAR(AuFastLinearToDb(1.0f), 0.0f, 1e-6f);
    EXPECT_NEAR(AuFastLinearToDb(0.5f), -6.0206f, 1e-3f);
    EXPECT_NEAR(AuFastLinearToDb(0.1f), -20.0f, 1e-2f);
}

TEST(VoiceGainTest, HdrWindowCompressesThePeakAndReleases)
{
    CAuHdrWindow window;
    window.Configure(-20.0f, 2.0f, 0.0f, true, 1024);
    // The loudest voice 10 dB above bus volume + threshold: the top lies 5 dB above the threshold.
    window.RaisePeak(-10.0f);
    window.RaisePeak(-30.0f);
    EXPECT_FALSE(window.Update(0.0f));
    EXPECT_NEAR(window.TopDb(), -15.0f, 1e-5f);
    // The window top is brought to the bus volume: with the threshold at 0 dB a voice 10 dB over it (ratio 2) is
    // taken down by 5 dB.
    CAuHdrWindow loud;
    loud.Configure(0.0f, 2.0f, 0.0f, true, 1024);
    loud.RaisePeak(10.0f);
    loud.Update(0.0f);
    EXPECT_NEAR(loud.VoiceAttenuation(10.0f, 0.0f), AuFastPow10(-5.0f * 0.05f), 1e-6f);
    EXPECT_NEAR(loud.VoiceAttenuation(-30.0f, 0.0f), AuFastPow10(-5.0f * 0.05f), 1e-6f); // quieter ones alike
    // Release 0: without voices the window is back at the threshold at once.
    EXPECT_FALSE(window.Update(0.0f));
    EXPECT_NEAR(window.TopDb(), -20.0f, 1e-5f);

    // With a release time the top falls by the coefficient per frame and keeps the bus while 0.5 dB above.
    CAuHdrWindow slow;
    slow.Configure(-20.0f, 2.0f, 0.5f, true, 1024);
    slow.RaisePeak(-10.0f);
    slow.Update(0.0f);
    const f32 r = std::exp(-1024.0f / (0.5f * 48000.0f));
    EXPECT_TRUE(slow.Update(0.0f));
    EXPECT_NEAR(slow.TopDb(), (1 - r) * -20.0f + r * -15.0f, 1e-4f);
    u32 frames = 1;
    while (slow.Update(0.0f))
        ++frames;
    EXPECT_GT(frames, 5u);
    EXPECT_LT(slow.TopDb() + 20.0f, 0.5f);

    // A ratio of 0 or not finite compresses nothing instead of giving NaN windows.
    for (const f32 ratio : {0.0f, -1.0f, NAN, INFINITY})
    {
        CAuHdrWindow odd;
        odd.Configure(-20.0f, ratio, 0.0f, false, 1024);
        odd.RaisePeak(0.0f);
        odd.Update(0.0f);
        EXPECT_EQ(odd.CompressionFactor(), 0.0f);
        EXPECT_FALSE(std::isnan(odd.TopDb()));
    }
}

TEST(VoiceGainTest, RemovedAuxSendFadesOverOneFrameThenGoes)
{
    CAuAuxSendList sends;
    const AuVoiceAuxSend two[2] = {{0.5f, 0, 100, 1}, {0.25f, 0, 200, 2}};
    sends.Merge(two, 2);
    ASSERT_EQ(sends.Count(), 2u);
    EXPECT_EQ(sends[0].previousLevel, 0.5f); // the first merge doesn't ramp
    const AuVoiceAuxSend one[1] = {{0.75f, 0, 200, 2}};
    sends.Merge(one, 1);
    ASSERT_EQ(sends.Count(), 2u);
    EXPECT_EQ(sends[0].busId, 200u);
    EXPECT_EQ(sends[0].previousLevel, 0.25f); // ramps from its old level
    EXPECT_EQ(sends[1].busId, 100u);
    EXPECT_EQ(sends[1].level, 0.0f); // fading out
    EXPECT_EQ(sends[1].previousLevel, 0.5f);
    f32 level = 0;
    EXPECT_TRUE(sends.LevelFor(100, &level));
    sends.Merge(one, 1);
    EXPECT_EQ(sends.Count(), 1u);
    EXPECT_FALSE(sends.LevelFor(100, &level)); // its connection goes now
    // A new send after the first merge ramps in from 0.
    const AuVoiceAuxSend fresh[2] = {{0.75f, 0, 200, 2}, {0.5f, 0, 300, 1}};
    sends.Merge(fresh, 2);
    EXPECT_EQ(sends[1].previousLevel, 0.0f);
}

TEST(VoiceGainTest, AVoiceSilentNowAndBeforeIsNotHeardButOneJustSilentIsMixedOnce)
{
    const bool yes[2] = {true, true};
    const bool no[2] = {false, false};
    const bool mixed[2] = {true, false};
    EXPECT_FALSE(AuVoiceAudible(yes, yes, 2, false));
    EXPECT_TRUE(AuVoiceAudible(yes, no, 2, false)); // just went silent: mixed once to fade out
    EXPECT_TRUE(AuVoiceAudible(mixed, yes, 2, false));
    EXPECT_FALSE(AuVoiceAudible(yes, no, 2, true)); // the first time only now counts
    EXPECT_FALSE(AuVoiceAudible(nullptr, nullptr, 0, false));
}
} // namespace NVoiceGainTest
} // namespace NZyrEngine
