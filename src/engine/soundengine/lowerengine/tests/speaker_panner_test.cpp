#include "engine/soundengine/lowerengine/mix_kernels.h"
#include "engine/soundengine/lowerengine/speaker_panner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTwoPi = 6.2831855f;
// Azimuth (radians, positive to the right) of an angle in units to the left.
f32 AzimuthOfUnits(f32 units) { return -units * kTwoPi / 512.0f; }

CAuSpeakerPanner DefaultPanner(u32 rule)
{
    CAuSpeakerPanner panner;
    const u32 angles[3] = {43, 156, 203};
    panner.SetAngles(angles, 43, rule);
    return panner;
}

TEST(SpeakerPanner, HeadphoneRuleOnStereo)
{
    CAuSpeakerPanner panner = DefaultPanner(1);
    const AuChannelLayout stereo = AuStandardLayout(0x3);
    struct Case
    {
        f32 units;
        f32 left, right; // energies
    } cases[] = {{0, 0.5f, 0.5f}, {128, 1.0f, 0.0f}, {-128, 0.0f, 1.0f}, {256, 0.5f, 0.5f}};
    for (const Case& c : cases)
    {
        f32 gains[2];
        ASSERT_EQ(ComputeDirectionGains(AzimuthOfUnits(c.units), stereo, 0.0f, panner, gains), kAuSuccess);
        EXPECT_NEAR(gains[0] * gains[0], c.left, 1e-6f) << c.units;
        EXPECT_NEAR(gains[1] * gains[1], c.right, 1e-6f) << c.units;
    }
}

TEST(SpeakerPanner, TableSegmentsEndOnTheirSpeakers)
{
    const u32 angles[3] = {43, 156, 203};
    std::vector<AuPannerEntry> table(kAuPannerEntries);
    BuildPannerTable(0x60B, angles, table.data());
    EXPECT_NEAR(table[0].lower, 0.5f, 1e-6f); // straight ahead between the front pair
    EXPECT_NEAR(table[42].upper, 1.0f, 1e-2f);
    EXPECT_EQ(table[43].lower, 1.0f);          // the next segment starts on the front speaker
    EXPECT_EQ(table[156].lower, 1.0f);
    EXPECT_NEAR(table[256].lower, 0.5f, 1e-6f); // straight behind between the surrounds
    // With the centre the front segment runs from the centre to the front speaker.
    BuildPannerTable(0x60F, angles, table.data());
    EXPECT_EQ(table[0].lower, 1.0f);
    // Stereo: nothing behind 90 degrees, so behind mirrors the front.
    BuildPannerTable(0x3, angles, table.data());
    EXPECT_EQ(table[43].lower, 1.0f);
    EXPECT_EQ(table[128].lower, 1.0f);
    EXPECT_EQ(table[256 - 43].lower, 1.0f);
    EXPECT_NEAR(table[256].lower, table[0].upper, 1e-6f);
    EXPECT_NEAR(table[256 - 10].lower, table[10].upper, 1e-6f);
}

TEST(SpeakerPanner, PointEnergiesAlwaysSumToOne)
{
    for (u32 mask : {0x3u, 0x60Fu, 0x607u, 0x633u, 0x637u, 0x63Fu, 0x33u})
        for (f32 x : {0.0f, 0.5f})
        {
            CAuSpeakerPanner panner = DefaultPanner(0);
            const AuChannelLayout out = AuStandardLayout(mask);
            for (i32 angle = -600; angle <= 600; angle += 7)
            {
                f32 e[8] = {};
                ASSERT_EQ(panner.Prepare(out), kAuSuccess);
                AddPointEnergy(angle, x, out, panner, e);
                f32 sum = 0.0f;
                for (f32 v : e)
                    sum += v;
                ASSERT_NEAR(sum, 1.0f, 1e-5f) << std::hex << mask << std::dec << " angle " << angle << " x " << x;
            }
        }
    // Moving one unit never jumps between speakers, also across the boundaries of the table's segments.
    for (u32 mask : {0x3u, 0x60Fu, 0x633u})
    {
        CAuSpeakerPanner panner = DefaultPanner(0);
        const AuChannelLayout out = AuStandardLayout(mask);
        ASSERT_EQ(panner.Prepare(out), kAuSuccess);
        f32 previous[8] = {};
        AddPointEnergy(-1, 0.0f, out, panner, previous);
        for (i32 angle = 0; angle <= 512; ++angle)
        {
            f32 e[8] = {};
            AddPointEnergy(angle, 0.0f, out, panner, e);
            for (u32 o = 0; o < 8; ++o)
                ASSERT_LT(std::fabs(e[o] - previous[o]), 0.1f) << std::hex << mask << std::dec << " angle " << angle << " output " << o;
            std::copy(e, e + 8, previous);
        }
    }
    // A source on the front-left speaker's angle plays only there; with the centre blend it shares with the centre.
    CAuSpeakerPanner panner = DefaultPanner(0);
    const AuChannelLayout surround = AuStandardLayout(0x60F);
    f32 gains[6];
    ASSERT_EQ(ComputeDirectionGains(AzimuthOfUnits(43), surround, 0.0f, panner, gains), kAuSuccess);
    EXPECT_NEAR(gains[0], 1.0f, 1e-6f);
    ASSERT_EQ(ComputeDirectionGains(0.0f, surround, 1.0f, panner, gains), kAuSuccess);
    EXPECT_NEAR(gains[2], 1.0f, 1e-6f); // straight ahead, full blend: the centre alone
    EXPECT_NEAR(gains[0], 0.0f, 1e-3f);
}

TEST(SpeakerPanner, SpreadMatrixRowsCarryAnEqualShare)
{
    CAuSpeakerPanner panner = DefaultPanner(0);
    const AuChannelLayout surround = AuStandardLayout(0x60F);
    for (u32 inMask : {0x4u, 0x3u, 0x60Fu})
        for (f32 spread : {0.0f, 50.0f, 100.0f})
        {
            const AuChannelLayout in = AuStandardLayout(inMask);
            std::vector<f32> m(AuLayoutChannels(in) * 8, 9.0f);
            ASSERT_EQ(Compute3DPanMatrix(0.7f, 0.0f, spread, 30.0f, in, surround, panner, m.data()), kAuSuccess);
            const u32 n = AuLayoutChannels(in) - (inMask & 0x8 ? 1 : 0);
            for (u32 r = 0; r < n; ++r)
            {
                f32 e = 0.0f;
                for (u32 o = 0; o < 8; ++o)
                    e += m[r * 8 + o] * m[r * 8 + o];
                EXPECT_NEAR(e, 1.0f / static_cast<f32>(n), 1e-5f) << std::hex << inMask << std::dec << " spread " << spread;
            }
            if (inMask & 0x8)
            {
                EXPECT_EQ(m[5 * 8 + 5], 1.0f);
            }
        }
    // Mono without spread equals the direction's gains.
    std::vector<f32> mono(8);
    f32 gains[6];
    Compute3DPanMatrix(0.7f, 0.0f, 0.0f, 0.0f, AuStandardLayout(0x4), surround, panner, mono.data());
    ComputeDirectionGains(0.7f, surround, 0.0f, panner, gains);
    for (u32 o = 0; o < 6; ++o)
        EXPECT_NEAR(mono[o], gains[o], 0.02f) << o;
    // An input of only an LFE gets its LFE row and nothing else (no division by zero channels).
    const AuChannelLayout lfeOnly = AuStandardLayout(0x8);
    std::vector<f32> lfe(8, 9.0f);
    ASSERT_EQ(Compute3DPanMatrix(0.0f, 0.0f, 50.0f, 0.0f, lfeOnly, surround, panner, lfe.data()), kAuSuccess);
    EXPECT_EQ(lfe, (std::vector<f32>{0, 0, 0, 0, 0, 1, 0, 0}));
}
} // namespace
} // namespace NZyrEngine
