// The form commands from a script: natives of the test's own hand the calling script to the environment, which
// reads the native call's arguments.
#include "game/qorvale/environment/tests/qor_form_test_support.h"

#include <cstring>

namespace NZyrQorTest
{
namespace
{
// Drives the form commands as a script would, then checks the entity and body they changed. Call
// runs a script line and hands back the command's true or false, while Run is used where another
// result is read. Commands in one test act on the same form, so velocities, flags and animations
// carry over and the order of the lines matters. The hit recoil tests at the end call the
// environment directly, without a script.
class QorFormCommands : public CFormScriptTest
{
};

TEST_F(QorFormCommands, TheFormReferenceMustNameThisEnvironmentWhileTheTargetMayNameAnother)
{
    ASSERT_GE(m_scene->environmentIndex, 0);
    CTestScene other;
    ASSERT_GE(other.environmentIndex, 0);
    SQorEntity* elsewhere = AddBodyEntity(&other, MakeBody(RootMesh())->self);
    const std::string id = std::to_string(m_entity->id);
    EXPECT_TRUE(Call("form_anim(form, \"halt\")")) << "the table form with its en member";
    EXPECT_TRUE(Call("form_anim(" + Ref(m_entity, m_scene->environmentIndex) + ", \"halt\")")) << "a bare reference";
    EXPECT_FALSE(Call("form_anim(" + Ref(m_entity, other.environmentIndex) + ", \"halt\")"));
    // A full reference has three elements, with the entity's id in the middle and the
    // environment's index last. Without the index it is refused, even though the id is right.
    EXPECT_FALSE(Call("form_anim([0, " + id + "], \"halt\")")) << "two elements";
    EXPECT_FALSE(Call("form_anim([0, 99999, " + std::to_string(m_scene->environmentIndex) + "], \"halt\")"));
    // The entity can still be found but is on its way out, so commands on it must fail. The flag
    // is taken off again because the lines below need a usable form.
    m_entity->flags |= SQorEntity::kFlagBeingReleased;
    EXPECT_FALSE(Call("form_anim(form, \"halt\")"));
    m_entity->flags &= ~SQorEntity::kFlagBeingReleased;

    // Only the target may live elsewhere: its index selects the other environment. An incomplete
    // reference gives the target -1 and not an entity with the same id from here.
    Run("target(form, " + Ref(elsewhere, other.environmentIndex) + ");");
    EXPECT_EQ(g_formTarget, static_cast<i64>(elsewhere->id));
    Run("target(form, [0, " + std::to_string(elsewhere->id) + "]);");
    EXPECT_EQ(g_formTarget, -1);
}

TEST_F(QorFormCommands, AnimationActionsPlayTheirEntriesAndAnUnknownActionReportsFalse)
{
    EXPECT_TRUE(Call("form_anim(form, \"Block\", \"land\")")) << "block squishes, upper case folded";
    EXPECT_TRUE(m_entity->IsSquishActive());
    EXPECT_TRUE(Call("form_anim(form, \"halt\")"));
    EXPECT_FALSE(m_entity->IsSquishActive());

    // A direction that no command would leave behind, so the fallback to up cannot be mistaken for
    // an old value.
    m_entity->forward = {5.0f, 5.0f, 5.0f};
    EXPECT_TRUE(Call("form_anim(form, \"bend\", \"lean\", 0.0, 0.0, 0.0)"));
    EXPECT_TRUE(m_entity->IsBendActive());
    EXPECT_EQ(m_entity->forward.x, 0.0f);
    EXPECT_EQ(m_entity->forward.y, 1.0f) << "a zero direction bends along up";
    EXPECT_EQ(m_entity->forward.z, 0.0f);
    // The direction is normalised: (3, 0, 4) has length 5, which gives 0.6 and 0.8.
    EXPECT_TRUE(Call("form_anim(form, \"bend\", \"lean\", 3.0, 0.0, 4.0)"));
    EXPECT_NEAR(m_entity->forward.x, 0.6f, 1e-6f);
    EXPECT_NEAR(m_entity->forward.z, 0.8f, 1e-6f);

    EXPECT_TRUE(Call("form_anim(form, \"ripple\", \"hit\", 1.0, 0.0, 0.0)"));
    // The ripple time is above 1e30 while no ripple plays, so a smaller value means that one has
    // started.
    EXPECT_LT(m_entity->GetRippleTime(), 1e30f);

    // Ends any squish first, so the last check shows that the unknown action started none,
    // although "land" is an entry that block accepts.
    m_entity->FinishSquish();
    EXPECT_FALSE(Call("form_anim(form, \"wobble\", \"land\")"));
    EXPECT_FALSE(m_entity->IsSquishActive());
}

TEST_F(QorFormCommands, NavigationActionsPairVelocitiesAsNamedAndMovesSplitByTheKeptMomentum)
{
    // "add_velocity" spins; "set_velocity" adds linearly.
    EXPECT_TRUE(Call("form_nav_action(form, \"add_velocity\", 0.0, 2.0, 0.0, 0.5)"));
    EXPECT_NEAR(m_body->GetAngularVelocity().y, 1.0f, 1e-4f);
    m_body->UpdateLinearVelocity();
    EXPECT_NEAR(m_body->linearVelocity.y, 0.0f, 1e-5f);
    EXPECT_TRUE(Call("form_nav_action(form, \"set_velocity\", 1.0, 0.0, 0.0)"));
    m_body->UpdateLinearVelocity();
    EXPECT_NEAR(m_body->linearVelocity.x, 1.0f, 1e-4f);
    // "add_spin" moves the linear velocity half way to (3, 0, 0).
    EXPECT_TRUE(Call("form_nav_action(form, \"add_spin\", 3.0, 0.0, 0.0, 0.5)"));
    m_body->UpdateLinearVelocity();
    EXPECT_NEAR(m_body->linearVelocity.x, 2.0f, 1e-4f);
    EXPECT_FALSE(Call("form_nav_action(form, \"jump\")"));

    // k = 0.25: a quarter of the move through the drive offset, the rest queued as a rigid move.
    m_body->UpdateCentre();
    // The centre is copied before the move because both shares are measured from it. With the
    // centre at 0 the offset would get 1 and the queued move 3, together the full 4.
    const CVector3 centre = m_body->centre;
    EXPECT_TRUE(Call("form.fp.mtmpreserved <- 0.25; form_nav_action(form, \"move_3d\", 4.0, 0.0, 0.0)"));
    EXPECT_NEAR(m_body->driveOffset.x, (4.0f - centre.x) * 0.25f, 1e-5f);
    EXPECT_NEAR(m_body->pendingPosition.x, (4.0f - centre.x) * 0.75f, 1e-5f);
    EXPECT_NE(m_body->thirdFlags & (1u << 18), 0u);

    // A fixed body takes the move only through its offset; "move_2d" keeps the current height.
    m_body->driveOffset = {0.0f, 0.0f, 0.0f};
    // The values of the first move are wiped, along with its flag, so that a zero below means
    // nothing was queued for the fixed body.
    m_body->pendingPosition = {0.0f, 0.0f, 0.0f};
    m_body->thirdFlags = 0;
    m_body->params.stateFlags |= CPhBody::kStateFixed;
    EXPECT_TRUE(Call("form_nav_action(form, \"move_2d\", 2.0, 6.0)"));
    EXPECT_EQ(m_body->thirdFlags & (1u << 18), 0u);
    EXPECT_EQ(m_body->pendingPosition.x, 0.0f);
    EXPECT_NEAR(m_body->driveOffset.y, 0.0f, 1e-6f);
    EXPECT_EQ(m_body->driveOffset.x, 0.0f) << "k = 0 moves nothing through the offset";
}

TEST_F(QorFormCommands, PhysicsActionsSetTheConstraints)
{
    EXPECT_TRUE(Call("form_modify_physics(form, \"planect_dist\", 1.5)"));
    EXPECT_EQ(m_entity->planeMin, 1.5f);
    EXPECT_EQ(m_entity->planeMax, 1.5f) << "the second distance defaults to the first";
    EXPECT_TRUE(Call("form_modify_physics(form, \"planect_dist\", 1.0, 2.0)"));
    EXPECT_EQ(m_entity->planeMax, 2.0f);
    // Starts away from up, so that the zero normal visibly falls back to (0, 1, 0).
    m_entity->planeNormal = {1.0f, 0.0f, 0.0f};
    EXPECT_TRUE(Call("form_modify_physics(form, \"planect_nrm\", 0.0, 0.0, 0.0)"));
    EXPECT_EQ(m_entity->planeNormal.y, 1.0f);
    EXPECT_EQ(m_entity->planeNormal.x, 0.0f);
    // The normal is stored with unit length, so -2 becomes -1.
    EXPECT_TRUE(Call("form_modify_physics(form, \"planect_nrm\", 0.0, 0.0, -2.0)"));
    EXPECT_EQ(m_entity->planeNormal.z, -1.0f);

    EXPECT_TRUE(Call("form_modify_physics(form, \"posct_targ3d\", 2.0)"));
    EXPECT_EQ(m_entity->tetherSlack, 2.0f);
    EXPECT_NE(m_entity->flags & SQorEntity::kFlagTether3d, 0u);
    // The 2D command takes off the 3D flag set by the command before it; the two modes exclude
    // each other.
    EXPECT_TRUE(Call("form_modify_physics(form, \"posct_rad2d\", 3.0)"));
    EXPECT_EQ(m_entity->flags & SQorEntity::kFlagTether3d, 0u);
    // The two numbers are x and z, and the height of the look target is set to 0.
    EXPECT_TRUE(Call("form_modify_physics(form, \"lookct_targ2d\", 1.0, 2.0)"));
    EXPECT_EQ(m_entity->lookTarget.y, 0.0f);
    EXPECT_EQ(m_entity->lookTarget.z, 2.0f);
    EXPECT_NE(m_entity->flags & SQorEntity::kFlagLookPitch, 0u);

    m_body->params.staticFriction = 0.8f;
    m_body->params.dynamicFriction = 0.4f;
    // The factor scales the friction in params and writes the result to the body's own fields: 0.8
    // * 0.5 = 0.4 and 0.4 * 0.5 = 0.2. The inner friction gets the dynamic value.
    EXPECT_TRUE(Call("form_modify_physics(form, \"friction\", 0.5)"));
    EXPECT_NEAR(m_body->staticFriction, 0.4f, 1e-6f);
    EXPECT_NEAR(m_body->dynamicFriction, 0.2f, 1e-6f);
    EXPECT_NEAR(m_body->innerFriction, 0.2f, 1e-6f);

    // A known strength, to show that an unknown action reports false without touching it.
    m_entity->planeStrength = 7.0f;
    EXPECT_FALSE(Call("form_modify_physics(form, \"planect_q\", 1.0)"));
    EXPECT_EQ(m_entity->planeStrength, 7.0f);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
class QorHitRecoil : public CDeformTest
{
};

TEST_F(QorHitRecoil, TheRecoilPushesAgainstTheHitAndRipplesUnlessTheHostingClientOrNoEntry)
{
    CTestCommon common(1, 0);
    ASSERT_EQ(common.LoadConfig(), kOk);
    CPhBody* body = MakeBody(RootMesh());
    SQorEntity* player = AddBodyEntity(&common, body->self);
    common.playerIds[2] = player->id;
    CJson hits;
    // Only "punch" and "shove" have a recoil object. The soft value of "tap" lies outside one and
    // must be ignored.
    const char* text = R"({"punch": {"recoil": {"hard": 2.0, "anim": "hit"}}, "tap": {"soft": 1.0},
                           "shove": {"recoil": {"soft": 1.0}}})";
    ASSERT_EQ(hits.ParseText(text, std::strlen(text)), kOk);
    const CVector3 d = {1.0f, 0.0f, 0.0f};

    // The calls that must do nothing come first, while the body is at rest, so any push at all
    // would show as a velocity.
    common.PlayHitRecoil(hits, "tap", 2, d);
    common.PlayHitRecoil(hits, "punch", 5, d);
    body->UpdateLinearVelocity();
    EXPECT_EQ(body->linearVelocity.x, 0.0f) << "no recoil object, or no player in the slot";
    EXPECT_GT(player->GetRippleTime(), 1e30f);

    common.flags |= kQorEnvClient | kQorEnvHosting;
    common.PlayHitRecoil(hits, "punch", 2, d);
    body->UpdateLinearVelocity();
    EXPECT_EQ(body->linearVelocity.x, 0.0f) << "the hosting client leaves the recoil to the server";
    common.flags &= ~(kQorEnvClient | kQorEnvHosting);

    common.PlayHitRecoil(hits, "punch", 2, d);
    // A hard recoil of 2 along the hit direction (1, 0, 0) is turned round to -2 on x.
    EXPECT_NEAR(body->linearVelocity.x, -2.0f, 1e-4f);
    EXPECT_LT(player->GetRippleTime(), 1e30f) << "the entry's ripple plays";
    // The push is added to the -2 already there, so x must fall further; a push along the hit
    // would raise it.
    common.PlayHitRecoil(hits, "shove", 2, d);
    EXPECT_LT(body->linearVelocity.x, -2.0f) << "the soft push is against the hit too";
}
} // namespace
} // namespace NZyrQorTest
