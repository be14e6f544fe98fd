// Ripple animation: cooldown, the fade of the factor, the moving front's window and the entity's ripple slot.
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_simd.h"
#include "game/qorvale/deformation/qor_ripple_anim.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrQorTest
{
namespace
{
class QorRippleAnim : public CDeformTest
{
protected:
    SQorEntity* Character()
    {
        SQorEntity* entity = Entity(MakeBody(RootMesh()));
        return entity;
    }
};

TEST(QorRippleDisplace, OnlyTheCrossSectionNearTheFrontIsScaled)
{
    SQorRipple ripple = {};
    ripple.localAxis = {1.0f, 0.0f, 0.0f};
    ripple.front = 0.0f;
    ripple.halfThickness = 1.0f;
    ripple.factor = 0.5f;
    const struct
    {
        CVector3 p, want;
    } cases[] = {
        {{0.0f, 2.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},   // at the front: halved across the axis
        {{0.5f, 0.0f, 2.0f}, {0.5f, 0.0f, 1.5f}},   // half way: cosine window 0.5, x = 0.75
        {{3.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}},   // on the axis
        {{1.5f, 1.0f, 1.0f}, {1.5f, 1.0f, 1.0f}},   // beyond one half thickness
    };
    for (const auto& c : cases)
    {
        CVector3 p = c.p;
        SQorRippleAnim::DisplacePoint(p, ripple);
        EXPECT_NEAR(Distance(p, c.want), 0.0f, 1e-6f) << c.p.x << " " << c.p.y << " " << c.p.z;
    }
}

// The pass about a centre, by its rule: a group of four particles that lies wholly outside a ripple's band is left
// as it is (bit for bit), any other particle is carried to the centre's frame, displaced by DisplacePoint and
// carried back (which may move its last bit even outside the band). Fronts swept across a cloud with an oblique
// axis and a thin band, two ripples at once, groups of eight with only some of their fours in the band, in the
// build's own encoding and (where the machine has them) the wider ones.
TEST_F(QorRippleAnim, ThePassAboutACentreLeavesTheGroupsOfFourOutsideTheBandAndDisplacesTheRest)
{
    SQorRippleAnim anim(*Character());
    std::vector<CVector3> cloud;
    for (int i = 0; i < 61; ++i)
    {
        const f32 t = static_cast<f32>(i);
        cloud.push_back({std::sin(1.7f * t), std::cos(2.3f * t) * 0.8f, std::sin(0.9f * t + 1.0f) * 1.2f});
    }
    const CVector3 centre = {0.1f, -0.2f, 0.3f};
    const CVector3 axis = {0.48f, 0.6f, 0.64f};
#if defined(ZYR_QOR_DEFORM_SIMD)
    const u64 grouped = cloud.size() / 4 * 4;
#else
    const u64 grouped = 0;
#endif
    int left = 0;
    int carried = 0;
    for (const f32 front : {-1.8f, -0.9f, -0.35f, 0.0f, 0.4f, 1.1f, 2.6f})
    {
        anim.ripples.Clear();
        SQorRipple ripple = {};
        ripple.localAxis = axis;
        ripple.front = front;
        ripple.halfThickness = 0.3f;
        ripple.factor = 0.6f;
        anim.ripples.Add(ripple);
        ripple.localAxis = {axis.z, -axis.x, axis.y};
        ripple.front = -front;
        anim.ripples.Add(ripple);
        std::vector<CVector3> expected = cloud;
        for (const SQorRipple& r : anim.ripples)
        {
            const auto outside = [&](const CVector3& p)
            {
                const CVector3 d = p - centre;
                const f32 l = r.localAxis.x * d.x + r.localAxis.y * d.y + r.localAxis.z * d.z;
                return std::fabs(l - r.front) / r.halfThickness >= 1.0f;
            };
            bool leave = false;
            for (u64 i = 0; i < expected.size(); ++i)
            {
                // Each group is judged on its particles as they were before any of them moved.
                if (i % 4 == 0)
                    leave = i < grouped && outside(expected[i]) && outside(expected[i + 1]) &&
                            outside(expected[i + 2]) && outside(expected[i + 3]);
                if (leave)
                {
                    ++left;
                    continue;
                }
                ++carried;
                CVector3 q = expected[i] - centre;
                SQorRippleAnim::DisplacePoint(q, r);
                expected[i] = q + centre;
            }
        }
        for (const bool wide : {false, true})
        {
#if defined(ZYR_QOR_DEFORM_SIMD)
            QorVexLanesAllowed().store(wide);
#endif
            std::vector<CVector3> out = cloud;
            anim.ApplyAroundCentre(centre, out.data(), out.size());
#if defined(ZYR_QOR_DEFORM_SIMD)
            QorVexLanesAllowed().store(true);
#endif
            EXPECT_TRUE(SameBits(out, expected)) << "front " << front << (wide ? ", wide" : "");
        }
    }
    // Some groups are left and some carried through.
    EXPECT_GT(left, 100);
    EXPECT_GT(carried, 100);
}

TEST_F(QorRippleAnim, ACooldownHoldsBackNewRipplesUntilTheNewestIsOlder)
{
    SQorEntity* entity = Character();
    const CJson& config = m_scene->commonConfig;
    EXPECT_EQ(entity->GetRippleTime(), SQorEntity::kInfinity);
    entity->PlayRipple(config, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
    entity->PlayRipple(config, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
    SQorRippleAnim* ripple = entity->GetRippleAnim();
    ASSERT_NE(ripple, nullptr);
    EXPECT_EQ(ripple->ripples.Count(), 1u) << "the second start is within the cooldown";
    ripple->Update(0.5f);
    entity->PlayRipple(config, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
    EXPECT_EQ(ripple->ripples.Count(), 1u) << "cooldown 0.5 needs the newest ripple older than 0.5";
    ripple->Update(0.01f);
    entity->PlayRipple(config, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
    EXPECT_EQ(ripple->ripples.Count(), 2u);
    EXPECT_EQ(entity->GetRippleAnim(), ripple) << "PlayRipple makes the component once";
    EXPECT_EQ(ripple->timeSinceStart, 0.0f);
    // The front starts outside the body on the negative side and moves at the configured speed.
    const f32 start = ripple->ripples.Last().front;
    EXPECT_LT(start, -0.5f);
    ripple->Update(0.25f);
    EXPECT_NEAR(ripple->ripples.Last().front - start, 0.25f, 1e-6f);
}

TEST_F(QorRippleAnim, TheFactorFadesFromTheMagnitudeToOneAndExpiredRipplesAreDropped)
{
    SQorEntity* entity = Character();
    const CJson& config = m_scene->commonConfig;
    entity->PlayRipple(config, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
    SQorRippleAnim& ripple = *entity->GetRippleAnim();
    ripple.Update(1e-4f);
    EXPECT_NEAR(ripple.ripples[0].factor, 0.5f, 1e-4f);
    ripple.Update(1.0f - 1e-4f);
    EXPECT_NEAR(ripple.ripples[0].factor, 0.75f, 1e-5f) << "linear with falloff 1";
    ripple.Update(1.0f);
    EXPECT_TRUE(ripple.IsEmpty());

    entity->PlayRipple(config, "ripple_animations|flat", {1.0f, 0.0f, 0.0f});
    ripple.Update(0.1f);
    ASSERT_EQ(ripple.ripples.Count(), 1u);
    EXPECT_EQ(ripple.ripples[0].factor, 1.0f) << "falloff 0 gives factor 1 from the first update";
    ripple.ripples.Clear();

    entity->PlayRipple(config, "ripple_animations|blink", {1.0f, 0.0f, 0.0f});
    EXPECT_EQ(ripple.ripples.Count(), 1u);
    ripple.Update(1.0f / 60.0f);
    EXPECT_TRUE(ripple.IsEmpty()) << "duration 0 is dropped by the first update";
    for (f32 v : {ripple.timeSinceStart})
        EXPECT_TRUE(std::isfinite(v));
}

TEST_F(QorRippleAnim, StopAnimationsDestroysTheRippleAndKeepsTheBounds)
{
    SQorEntity* entity = Character();
    entity->StopAnimations();
    entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    entity->PlayRipple(m_scene->commonConfig, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
    EXPECT_TRUE(entity->HasRunningRipples());
    entity->StopAnimations();
    EXPECT_EQ(entity->GetRippleAnim(), nullptr);
    EXPECT_FALSE(entity->HasRunningRipples());
    EXPECT_NE(entity->GetCollapseBounds(), nullptr);
    for (u32 slot = 1; slot < 8; ++slot)
        EXPECT_EQ(entity->deformation[slot], nullptr) << slot;
}

TEST_F(QorRippleAnim, ARunningRippleDeformsTheRestCopiesAndTheyComeBackAfterIt)
{
    SQorEntity* entity = Character();
    CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    entity->fidelity = 1.0f;
    const std::vector<CVector3> plain(root->restPositions.begin(), root->restPositions.end());
    entity->PlayRipple(m_scene->commonConfig, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
    // Put the front through the middle of the cube.
    entity->GetRippleAnim()->ripples[0].front = 0.0f;
    entity->UpdateDeformableShapes(1e-3f);
    f32 moved = 0.0f;
    for (u64 i = 0; i < plain.size(); ++i)
        moved += Distance(root->restPositions[i], plain[i]);
    EXPECT_GT(moved, 0.1f);
    entity->StopAnimations();
    for (u64 i = 0; i < plain.size(); ++i)
        EXPECT_NEAR(Distance(root->restPositions[i], plain[i]), 0.0f, 1e-5f) << i;
}
} // namespace
} // namespace NZyrQorTest
