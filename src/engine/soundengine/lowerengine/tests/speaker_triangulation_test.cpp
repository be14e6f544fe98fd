#include "engine/soundengine/lowerengine/speaker_triangulation.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace NZyrEngine
{
namespace NTriangulationTest
{
constexpr f32 kDeg = 3.14159265358979f / 180.0f;

class TriangulationTest : public AuPoolFixture
{
protected:
    void TearDown() override
    {
        m_triangulation.Term();
        AuPoolFixture::TearDown();
    }
    // Gains for a direction in degrees.
    void Gains(f32 azimuth, f32 elevation, u32 outputs, f32* gains)
    {
        m_triangulation.ComputeGains(azimuth * kDeg, elevation * kDeg, outputs, gains);
    }
    CAuSpeakerTriangulation m_triangulation;
};

TEST_F(TriangulationTest, HorizontalLayoutPansPairsThroughTheVirtualSpeaker)
{
    // Front left/right at +-30 degrees (positive to the left), rear pair at +-110.
    const f32 az[4] = {30 * kDeg, -30 * kDeg, 110 * kDeg, -110 * kDeg};
    const f32 el[4] = {0, 0, 0, 0};
    ASSERT_EQ(m_triangulation.Build(az, el, 4), kAuSuccess);
    EXPECT_EQ(m_triangulation.SpeakerCount(), 5u);
    // In the (azimuth, elevation) map the real speakers lie on one line: every triangle has the virtual speaker.
    // (The second map also joins real speakers, but three horizontal vectors are singular and give no gains.)
    const auto& triangles = m_triangulation.Triangles(0);
    ASSERT_EQ(triangles.Count(), 3u);
    for (u32 n = 0; n < triangles.Count(); ++n)
    {
        const auto& t = triangles[n];
        EXPECT_TRUE(t.i == 4 || t.j == 4 || t.k == 4) << "triangle " << n;
    }
    struct Case
    {
        f32 azimuth;
        f32 expected[4];
    };
    const f32 h = std::sqrt(0.5f);
    const Case cases[] = {
        {0.0f, {h, h, 0, 0}},     // between the front pair
        {30.0f, {1, 0, 0, 0}},    // at the front left speaker
        {180.0f, {0, 0, h, h}},   // behind, across the wrap of the first map
        {-110.0f, {0, 0, 0, 1}},  // at the rear right speaker
    };
    for (const Case& c : cases)
    {
        f32 gains[4];
        Gains(c.azimuth, 0.0f, 4, gains);
        for (u32 o = 0; o < 4; ++o)
            EXPECT_NEAR(gains[o], c.expected[o], 1e-4f) << c.azimuth << " output " << o;
    }
    // Between two speakers the pair gains follow the 2-D inverse, normalised.
    f32 gains[4];
    Gains(70.0f, 0.0f, 4, gains);
    EXPECT_NEAR(gains[0], gains[2], 1e-4f);
    EXPECT_NEAR(gains[0] * gains[0] + gains[2] * gains[2], 1.0f, 1e-4f);
}

TEST_F(TriangulationTest, HeightLayoutGivesUnitGainsAtSpeakersAndUnitEnergyBetween)
{
    // Four speakers at ear height and four 45 degrees up.
    const f32 az[8] = {45 * kDeg, -45 * kDeg, 135 * kDeg, -135 * kDeg, 45 * kDeg, -45 * kDeg, 135 * kDeg, -135 * kDeg};
    const f32 el[8] = {0, 0, 0, 0, 45 * kDeg, 45 * kDeg, 45 * kDeg, 45 * kDeg};
    ASSERT_EQ(m_triangulation.Build(az, el, 8), kAuSuccess);
    f32 gains[8];
    Gains(-45.0f, 45.0f, 8, gains);
    for (u32 o = 0; o < 8; ++o)
        EXPECT_NEAR(gains[o], o == 5 ? 1.0f : 0.0f, 1e-4f) << o;
    // Straight up: only height speakers, unit energy.
    Gains(0.0f, 90.0f, 8, gains);
    f32 energy = 0.0f;
    for (u32 o = 0; o < 8; ++o)
    {
        EXPECT_GE(gains[o], 0.0f);
        if (o < 4)
        {
            EXPECT_NEAR(gains[o], 0.0f, 1e-4f) << o;
        }
        energy += gains[o] * gains[o];
    }
    EXPECT_NEAR(energy, 1.0f, 1e-4f);
    // A direction between an ear-height and a height speaker uses both.
    Gains(45.0f, 20.0f, 8, gains);
    EXPECT_GT(gains[0], 0.1f);
    EXPECT_GT(gains[4], 0.1f);
    // Outputs beyond the caller's count are not written.
    f32 few[2] = {7.0f, 7.0f};
    Gains(-45.0f, 45.0f, 2, few);
    EXPECT_EQ(few[0], 0.0f);
    EXPECT_EQ(few[1], 0.0f);
}

TEST_F(TriangulationTest, BadSpeakerCountsAreRefused)
{
    const f32 az[1] = {0};
    EXPECT_EQ(m_triangulation.Build(az, az, 0), kAuInvalidParameter);
    f32 many[CAuSpeakerTriangulation::kMaxSpeakers]{};
    EXPECT_EQ(m_triangulation.Build(many, many, CAuSpeakerTriangulation::kMaxSpeakers), kAuInvalidParameter);
    // Without triangles no direction gets a gain.
    f32 gains[2] = {1.0f, 1.0f};
    Gains(0.0f, 0.0f, 2, gains);
    EXPECT_EQ(gains[0], 0.0f);
    EXPECT_EQ(gains[1], 0.0f);
}
} // namespace NTriangulationTest
} // namespace NZyrEngine
