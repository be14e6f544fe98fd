// Stretch animation: the rate quadratic, finished states, the sweep from the far end to the near end and the
// path following the tracked body.
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_stretch_anim.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
// Checks a stretch animation from its start to its stop. Each test starts a named entry under
// stretch_animations on the entity of one body, aimed at a second body plus an offset, advances it
// with Update, and then inspects the rate coefficients, single deformed points or the keys of the
// path. Only the last test runs the entity's whole shape pass, and it calls Update first so that
// the pass works on an animation already under way.
class QorStretchAnim : public CDeformTest
{
protected:
    void SetUp() override
    {
        CDeformTest::SetUp();
        m_root = MakeBody(RootMesh());
        m_entity = Entity(m_root);
        // The tracked body gets no entity of its own. Play hands over its handle, and a test moves
        // the target by writing to the body directly.
        m_carrier = MakeBody(RootMesh(), {5.0f, 0.0f, 0.0f});
    }
    SQorStretchAnim& Play(const char* name, const CVector3& offset = {1.0f, 0.0f, 0.0f})
    {
        std::string path = std::string("stretch_animations|") + name;
        m_entity->PlayStretch(m_scene->commonConfig, path.c_str(), m_carrier->self, offset);
        return *m_entity->GetStretchAnim();
    }
    CPhBody* m_root = nullptr;
    CPhBody* m_carrier = nullptr;
    SQorEntity* m_entity = nullptr;
};

TEST_F(QorStretchAnim, TheRateQuadraticPassesThroughTheThreeSamples)
{
    SQorStretchAnim& stretch = Play("sweep");
    ASSERT_FALSE(stretch.IsFinished());
    EXPECT_FALSE(stretch.Update(0.5f));
    EXPECT_NEAR(stretch.c0, 0.2f, 1e-6f);
    // The rates 0.2, 0.7 and 0.4 lie at s = 0, 0.5 and 1, so c1 = 2.8 - 0.6 - 0.4 = 1.8. The check
    // at s = 1 then forces c2 = 0.4 - 0.2 - 1.8 = -1.6, and the middle gives 0.2 + 0.9 - 0.4 =
    // 0.7.
    EXPECT_NEAR(stretch.c1, 4.0f * 0.7f - 3.0f * 0.2f - 0.4f, 1e-6f);
    const auto q = [&](f32 s) { return stretch.c0 + stretch.c1 * s + stretch.c2 * s * s; };
    EXPECT_NEAR(q(0.5f), 0.7f, 1e-6f);
    EXPECT_NEAR(q(1.0f), 0.4f, 1e-6f);
    EXPECT_TRUE(m_entity->IsDeforming());
    EXPECT_TRUE(m_entity->NeedsCustomShape());
    EXPECT_TRUE(stretch.Update(5.0f)) << "elapsed stops at the duration";
    EXPECT_EQ(stretch.elapsed, stretch.duration);
    EXPECT_FALSE(m_entity->IsDeforming());
}

TEST_F(QorStretchAnim, TooFewEntriesOrNoDurationLeaveItFinished)
{
    for (const char* name : {"short", "still", "missing"})
    {
        SQorStretchAnim& stretch = Play(name);
        EXPECT_TRUE(stretch.IsFinished()) << name;
        // Update has to report the end as well, so a caller that looks only at its result does not
        // wait on a stretch that never ran.
        EXPECT_TRUE(stretch.Update(1.0f / 60.0f)) << name;
    }
    EXPECT_NE(m_entity->GetCollapseBounds(), nullptr) << "a start with its entries made the bounds on demand";
}

TEST_F(QorStretchAnim, TheFarEndFollowsC0AndTheNearEndTravelsTheWholePath)
{
    SQorStretchAnim& stretch = Play("pull");
    stretch.Update(0.5f);
    ASSERT_EQ(stretch.c0, 0.0f);
    // The sum of the coefficients is the rate at s = 1. With 0 at one end and 1 at the other, the
    // far point must stay at its placement while the near point covers the full path.
    ASSERT_NEAR(stretch.c0 + stretch.c1 + stretch.c2, 1.0f, 1e-6f);
    const CMatrix34 frame = stretch.referenceFrame;
    // The cube's +x corners have the largest projection, the -x corners the smallest.
    const CVector3 far = {0.5f, 0.0f, 0.0f};
    const CVector3 near = {-0.5f, 0.0f, 0.0f};
    EXPECT_NEAR(Distance(stretch.DeformPoint(far), QorPlacePoint(far, frame)), 0.0f, 1e-4f);
    const CVector3 moved = stretch.DeformPoint(near) - QorPlacePoint(near, frame);
    EXPECT_NEAR(moved.x, 10.0f, 1e-3f);
    EXPECT_NEAR(moved.y, 0.0f, 1e-4f);

    // Equal extremes (one particle) give s = 0, so every point follows c0.
    stretch.projectionMinimum = stretch.projectionMaximum = 0.3f;
    // The same point had s = 1 and moved by 10 above. With no projection range to divide by it
    // falls back to s = 0, where c0 = 0 leaves it at its placement.
    EXPECT_NEAR(Distance(stretch.DeformPoint(near), QorPlacePoint(near, frame)), 0.0f, 1e-4f);
}

TEST_F(QorStretchAnim, TheShapePassShearsThePathOntoTheMovingTargetAndWritesFinitePositions)
{
    SQorStretchAnim& stretch = Play("pull", {0.0f, 2.0f, 0.0f});
    stretch.Update(0.25f);
    // Only the reference centre moves, after the start. The last key must become this centre plus
    // the offset: (3, 1, -2) + (0, 2, 0) = (3, 3, -2).
    m_carrier->referenceCentre = {3.0f, 1.0f, -2.0f};
    m_entity->PrepareCustomShape();
    const SQorSplineKey& last = stretch.path.keys.Last();
    EXPECT_NEAR(last.value[0], 3.0f, 1e-5f);
    EXPECT_NEAR(last.value[1], 3.0f, 1e-5f);
    EXPECT_NEAR(last.value[2], -2.0f, 1e-5f);
    EXPECT_NEAR(stretch.path.keys[0].value[1], 0.0f, 1e-3f) << "the key at time 0 stays";
    for (u64 i = 0; i < m_root->GetParticleCount(); ++i)
        EXPECT_TRUE(std::isfinite(m_root->positions[i].x + m_root->positions[i].y + m_root->positions[i].z));
    m_entity->StopAnimations();
    EXPECT_TRUE(stretch.IsFinished());
}
} // namespace
} // namespace NZyrQorTest
