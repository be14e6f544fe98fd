// Squish animation: keyframe values repeated from the previous keyframe, sticky pins, the per-point rule, the
// stretch limit's nesting across both squishes, and the shape pass on a cube.
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_squish_anim.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"

#include <cmath>
#include <cstring>
#include <vector>
#include <limits>

namespace NZyrQorTest
{
namespace
{
class QorSquishAnim : public CDeformTest
{
protected:
    void SetUp() override
    {
        CDeformTest::SetUp();
        m_root = MakeBody(RootMesh());
        m_entity = Entity(m_root);
        m_entity->CreateSquishAnim();
        m_entity->CreateSecondSquishAnim();
    }
    SQorSquishAnim& Play(const char* name, i32 serial = 0)
    {
        const std::string path = std::string("squish_animations|") + name;
        m_entity->PlaySquish(m_scene->commonConfig, path.c_str(), serial);
        return *m_entity->GetSquishAnim();
    }
    // A body of the given points under an entity of its own with collapse bounds, playing the "ring" squish a
    // quarter second in, after one shape pass.
    SQorEntity* RingSquishOver(const std::vector<CVector3>& points, CPhBody** body)
    {
        *body = MakeBody(Mesh(points, {}));
        SQorEntity* entity = Entity(*body);
        entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
        entity->CreateSquishAnim();
        entity->PlaySquish(m_scene->commonConfig, "squish_animations|ring", 0);
        entity->GetSquishAnim()->Update(0.25f);
        entity->PrepareCustomShape();
        return entity;
    }
    // Where a pass should put each particle of body: the one-particle rule on its current position and rest
    // position, all moved by one shift that keeps the body's centre (taken afresh here) where it was.
    static std::vector<CVector3> ParticleRuleResult(const SQorSquishAnim& squish, CPhBody& body)
    {
        body.UpdateCentre();
        u64 n = 0;
        const CVector3* rest = QorBodyRestPositions(body, &n);
        std::vector<CVector3> want;
        CVector3 sum = {0.0f, 0.0f, 0.0f};
        for (u64 i = 0; i < n; ++i)
        {
            want.push_back(squish.DeformPoint(body.positions[i], rest[i]));
            sum = sum + want.back();
        }
        const CVector3 shift = body.centre - sum * (1.0f / static_cast<f32>(n));
        for (CVector3& point : want)
            point = point + shift;
        return want;
    }
    CPhBody* m_root = nullptr;
    SQorEntity* m_entity = nullptr;
};

TEST_F(QorSquishAnim, AMissingKeyRepeatsThePreviousKeyframeAndTheSquishEndsAtTheTotal)
{
    SQorSquishAnim& squish = Play("land", 7);
    EXPECT_EQ(m_entity->GetSquishSerial(), 7);
    ASSERT_EQ(squish.keyframes.Count(), 2u);
    EXPECT_NEAR(squish.keyframes[0].endTime, 0.1f, 1e-6f);
    EXPECT_NEAR(squish.keyframes[1].endTime, 0.3f, 1e-6f);
    for (const f32 dt : {0.05f, 0.1f, 0.1f})
    {
        squish.Update(dt);
        EXPECT_TRUE(m_entity->IsSquishActive()) << squish.elapsed;
        EXPECT_NEAR(squish.verticalLow, 0.5f, 1e-6f) << squish.elapsed;
        EXPECT_NEAR(squish.verticalHigh, 1.0f, 1e-6f) << "vertical[1] missing: first keyframe's default";
        EXPECT_NEAR(squish.strength, 1.0f, 1e-6f);
    }
    squish.Update(0.05f);
    EXPECT_FALSE(m_entity->IsSquishActive());
    EXPECT_EQ(squish.elapsed, squish.totalDuration);
}

TEST_F(QorSquishAnim, KeyframesBlendFromThePreviousOneAlongTheCurve)
{
    SQorSquishAnim& squish = Play("blend");
    squish.Update(0.25f);
    EXPECT_NEAR(squish.horizontal, 1.0f, 1e-6f) << "the first keyframe holds its own values";
    squish.Update(0.75f); // half way through the second keyframe (0.5 to 1.5 s); centre 0 is linear
    EXPECT_NEAR(squish.horizontal, 2.0f, 1e-5f);
}

TEST_F(QorSquishAnim, PinsOfAPinKeyframeStayToTheEndWhateverLaterKeyframesSay)
{
    SQorSquishAnim& squish = Play("pinned");
    ASSERT_EQ(squish.keyframes.Count(), 3u);
    EXPECT_EQ(squish.keyframes[2].flags & SQorSquishKey::kPin, SQorSquishKey::kPin) << "the pin flag is sticky";
    squish.Update(0.05f);
    EXPECT_TRUE(squish.pins.IsEmpty());
    squish.Update(0.1f);
    const u64 taken = squish.pins.Count();
    EXPECT_EQ(taken, 4u) << "the cube's bottom face";
    squish.Update(0.1f);
    EXPECT_EQ(squish.pins.Count(), taken);
    squish.Update(0.1f);
    EXPECT_TRUE(squish.pins.IsEmpty()) << "the end drops the pins";
    Play("pinned");
    squish.Update(0.15f);
    m_entity->ClearSquishPins();
    EXPECT_TRUE(squish.pins.IsEmpty());
}

TEST_F(QorSquishAnim, ThePointRuleSplitsVerticalAndHorizontalAboutTheCentre)
{
    SQorSquishAnim squish(*m_entity);
    squish.up = {0.0f, 1.0f, 0.0f};
    squish.weight = 1.0f;
    squish.horizontal = 2.0f;
    squish.verticalLow = 0.5f;
    squish.verticalHigh = 3.0f;
    squish.inverseRadius = 1.0f;
    squish.indentS = 0.0f;
    const struct
    {
        CVector3 rest, want;
    } cases[] = {
        {{0.0f, -1.0f, 0.0f}, {0.0f, -0.5f, 0.0f}},  // below the centre: vertical low
        {{1.0f, -1.0f, 0.0f}, {2.0f, -0.5f, 0.0f}},
        {{0.0f, 1.0f, 0.0f}, {0.0f, 3.0f, 0.0f}},    // on the axis above the centre: vertical high
        {{0.0f, 1.0f, 0.5f}, {0.0f, 1.75f, 1.0f}},   // half a radius out: half way (linear curve)
        {{1.0f, 1.0f, 0.0f}, {2.0f, 0.5f, 0.0f}},    // one radius out: vertical low
        {{0.0f, 1.0f, 2.0f}, {0.0f, 0.5f, 4.0f}},    // beyond it
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Distance(squish.DeformPoint({9.0f, 9.0f, 9.0f}, c.rest), c.want), 0.0f, 1e-5f)
            << c.rest.x << " " << c.rest.y << " " << c.rest.z;
    squish.weight = 0.5f;
    EXPECT_NEAR(Distance(squish.DeformPoint({2.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}), {1.0f, -0.25f, 0.0f}), 0.0f,
                1e-6f);
    squish.inverseRadius = 0.0f;
    EXPECT_NEAR(squish.DeformPoint({}, {5.0f, 1.0f, 0.0f}).y * 2.0f, 3.0f, 1e-5f) << "no radius: all at the centre";
}

TEST_F(QorSquishAnim, TheStretchLimitComesBackOnceAfterTheLaterOfTwoSquishes)
{
    CPhBody* root = PhGetBody(m_entity->GetRootBodyHandle());
    ASSERT_NE(root, nullptr);
    f32& stretchLimit = root->params.maxExtent;
    stretchLimit = 3.0f;
    SQorSquishAnim& first = Play("land");
    m_entity->PlaySecondSquish(m_scene->commonConfig, "squish_animations|wide", 0);
    EXPECT_EQ(stretchLimit, 10.0f);
    EXPECT_TRUE(m_entity->IsSecondSquishActive());
    first.Update(1.0f);
    first.Finish();
    m_entity->FinishSquish();
    EXPECT_EQ(stretchLimit, 10.0f) << "the second squish still runs";
    Play("land");
    Play("land");
    m_entity->FinishSquish();
    EXPECT_EQ(stretchLimit, 10.0f) << "restarts restore what they raised";
    m_entity->StopAnimations();
    EXPECT_EQ(stretchLimit, 3.0f);
    EXPECT_EQ(m_entity->pinRestoreCountdown, 0u);
    m_entity->StopAnimations();
    EXPECT_EQ(stretchLimit, 3.0f);
}

TEST_F(QorSquishAnim, PinOverridesNestAndOnlyTheLastRestoreGivesTheSavedExtentBack)
{
    CPhBody* root = PhGetBody(m_entity->GetRootBodyHandle());
    ASSERT_NE(root, nullptr);
    root->params.maxExtent = 4.0f;
    EXPECT_EQ(m_entity->OverridePin(6.0f), root);
    EXPECT_EQ(m_entity->OverridePin(8.0f), root);
    EXPECT_EQ(root->params.maxExtent, 8.0f);
    EXPECT_EQ(m_entity->savedPin, 4.0f) << "the first override saved the value";
    m_entity->RestorePin();
    EXPECT_EQ(root->params.maxExtent, 8.0f) << "one override is still held";
    m_entity->RestorePin();
    EXPECT_EQ(root->params.maxExtent, 4.0f);
    EXPECT_EQ(m_entity->savedPin, SQorEntity::kInfinity);
    m_entity->RestorePin();
    EXPECT_EQ(root->params.maxExtent, 4.0f) << "a restore without an override changes nothing";
    SQorEntity* bodiless = m_scene->CreateEntity(~0ull, nullptr);
    EXPECT_EQ(bodiless->OverridePin(2.0f), nullptr);
    EXPECT_EQ(bodiless->pinRestoreCountdown, 0u);
}

TEST_F(QorSquishAnim, NoKeyframesNeverRunsAndBadValuesStayFinite)
{
    f32& stretchLimit = PhGetBody(m_entity->GetRootBodyHandle())->params.maxExtent;
    stretchLimit = 2.0f;
    SQorSquishAnim& squish = Play("none");
    EXPECT_FALSE(m_entity->IsSquishActive());
    m_entity->UpdateDeformableShapes(1.0f / 60.0f);
    EXPECT_EQ(stretchLimit, 2.0f) << "a squish that never runs gives the limit back on its first update";
    Play("missing");
    EXPECT_FALSE(m_entity->IsSquishActive());
    Play("bad");
    EXPECT_EQ(squish.totalDuration, 0.0f) << "negative and unreadable durations count nothing";
    EXPECT_FALSE(m_entity->IsSquishActive());
    squish.Update(std::numeric_limits<f32>::quiet_NaN());
    EXPECT_FALSE(m_entity->IsSquishActive());
}

TEST_F(QorSquishAnim, TheShapePassWidensTheCubeAboutItsCentre)
{
    m_entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    ASSERT_NE(m_entity->GetCollapseBounds(), nullptr);
    m_root->UpdateCentre();
    const CVector3 before = m_root->centre;
    SQorSquishAnim& squish = Play("wide");
    squish.Update(0.01f);
    m_entity->PrepareCustomShape();
    f32 low = 1e9f, high = -1e9f, bottom = 1e9f, top = -1e9f;
    for (u64 i = 0; i < m_root->GetParticleCount(); ++i)
    {
        const CVector3& p = m_root->positions[i];
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        low = std::fmin(low, p.x);
        high = std::fmax(high, p.x);
        bottom = std::fmin(bottom, p.y);
        top = std::fmax(top, p.y);
    }
    EXPECT_NEAR(high - low, 2.0f, 1e-4f) << "horizontal 2 at strength 1";
    EXPECT_NEAR(top - bottom, 1.0f, 1e-4f) << "vertical scales 1";
    m_root->UpdateCentre();
    EXPECT_NEAR(Distance(m_root->centre, before), 0.0f, 1e-4f) << "the pass keeps the root centre";
}
TEST_F(QorSquishAnim, EachParticleTakesTheIndentOfItsOwnDistanceFromTheAxis)
{
    // Rings of particles at shared distances from the vertical axis and a spiral at distances of their own, all
    // above and below the centre.
    std::vector<CVector3> points;
    for (int i = 0; i < 64; ++i)
    {
        const f32 angle = 0.9f * static_cast<f32>(i);
        const f32 distance = i < 40 ? 0.1f + 0.1f * static_cast<f32>(i % 5) : 0.05f + static_cast<f32>(i - 40) / 50.0f;
        points.push_back({distance * std::cos(angle), static_cast<f32>(i % 3) * 0.3f - 0.3f, distance * std::sin(angle)});
    }
    CPhBody* body = nullptr;
    SQorEntity* entity = RingSquishOver(points, &body);
    SQorSquishAnim& squish = *entity->GetSquishAnim();
    ASSERT_GT(squish.weight, 0.0f);
    ASSERT_NE(squish.verticalLow, squish.verticalHigh);
    const std::vector<CVector3> want = ParticleRuleResult(squish, *body);
    const u64 n = want.size();
    ASSERT_EQ(n, points.size());
    entity->PrepareCustomShape();
    for (u64 i = 0; i < n; ++i)
        EXPECT_NEAR(Distance(body->positions[i], want[i]), 0.0f, 1e-5f) << i;
}
// With an up direction off every axis each component of a particle takes its own share of the vertical scaling:
// the pass moves every particle as the one-particle rule does, whichever place in its group of four it has.
TEST_F(QorSquishAnim, ATiltedUpScalesEveryComponentAsTheParticleRuleDoes)
{
    std::vector<CVector3> points;
    for (int i = 0; i < 31; ++i)
    {
        const f32 angle = 0.9f * static_cast<f32>(i);
        const f32 distance = 0.05f + static_cast<f32>(i) / 40.0f;
        points.push_back({distance * std::cos(angle), static_cast<f32>(i % 4) * 0.25f - 0.4f, distance * std::sin(angle)});
    }
    CPhBody* body = nullptr;
    SQorEntity* entity = RingSquishOver(points, &body);
    SQorSquishAnim& squish = *entity->GetSquishAnim();
    ASSERT_GT(squish.weight, 0.0f);
    squish.up = {0.48f, 0.6f, -0.64f};
    const std::vector<CVector3> want = ParticleRuleResult(squish, *body);
    const CVector3 before = body->centre;
    const u64 n = want.size();
    ASSERT_EQ(n, points.size());
    // Twice: values taken fresh, then read back from what the first pass kept.
    const std::vector<CVector3> start(body->positions.Data(), body->positions.Data() + n);
    for (int pass = 0; pass < 2; ++pass)
    {
        std::memcpy(body->positions.Data(), start.data(), n * sizeof(CVector3));
        body->centre = body->referenceCentre = before;
        entity->PrepareCustomShape();
        for (u64 i = 0; i < n; ++i)
            EXPECT_NEAR(Distance(body->positions[i], want[i]), 0.0f, 1e-5f) << "pass " << pass << " " << i;
    }
}
// The values a pass keeps per particle are its rest position's placement, height and indent: a new placement or up
// direction (a restart in another orientation) takes them afresh, as a squish that never kept any does.
TEST_F(QorSquishAnim, KeptParticleValuesFollowANewPlacementAndUp)
{
    std::vector<CVector3> points;
    for (int i = 0; i < 23; ++i)
    {
        const f32 angle = 0.9f * static_cast<f32>(i);
        const f32 distance = 0.05f + static_cast<f32>(i) / 30.0f;
        points.push_back({distance * std::cos(angle), static_cast<f32>(i % 5) * 0.2f - 0.4f, distance * std::sin(angle)});
    }
    CPhBody* body = nullptr;
    SQorEntity* entity = RingSquishOver(points, &body);
    SQorSquishAnim& squish = *entity->GetSquishAnim();
    ASSERT_FALSE(squish.particleIndents.IsEmpty());
    // A quarter turn about z: the old up becomes the side.
    squish.restToWorld = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 0.1f, 0, 0}};
    squish.up = {1.0f, 0.0f, 0.0f};
    const auto out = ShapeTwiceFromOneStart(body, entity,
                                            [&](int run)
                                            {
                                                if (run == 0)
                                                    return;
                                                squish.particleIndents.Clear();
                                                squish.indentMemo.Clear();
                                                squish.indentMemoUsed = 0;
                                            });
    EXPECT_TRUE(SameBits(out[0], out[1]));
}
} // namespace
} // namespace NZyrQorTest
