// Simplified collision against the contact plane and the placement of an attached entity on its parent.
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"
#include "json/json.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
// Flag bit that the first test sets in a body's state flags before it asks for simple collision.
constexpr u32 kSimplifyEligible = 0x10000;

// The dot product of two unit quaternions. It is 1 for equal ones and -1 for opposite signs, which
// describe the same rotation, so the tests compare its absolute value with 1.
f32 QuatAgreement(const CVector4& a, const CVector4& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

class QorEntityShaping : public CDeformTest
{
};

// The contact plane is y = 0 with its normal up. ApplySimpleCollision moves a particle that ended
// below the plane back along the normal, then limits its sideways slide since the start of the
// sweep by friction.
TEST_F(QorEntityShaping, ParticlesBelowThePlaneComeBackAndStaticFrictionHoldsTheirSlide)
{
    CPhBody* body = MakeBody(RootMesh());
    body->params.stateFlags |= kSimplifyEligible;
    SQorEntity* entity = Entity(body);
    entity->flags |= SQorEntity::kFlagFullContact;
    entity->groundNormal = {0.0f, 1.0f, 0.0f};
    entity->groundPoint = {0.0f, 0.0f, 0.0f};
    // Every particle starts and ends at height 1, with no motion, so that only particle 0, changed
    // below, crosses the plane.
    for (u64 i = 0; i < body->GetParticleCount(); ++i)
        body->positions[i] = body->sweepStart[i] = {static_cast<f32>(i), 1.0f, 0.0f};
    // Particle 0 rested on the plane and slid 0.05 sideways while sinking 0.2 below it.
    body->sweepStart[0] = {0.0f, 0.0f, 0.0f};
    // The depth of 0.2 times a static friction of 1.0 allows a held slide of up to 0.2. The slide
    // here is 0.05, so it is undone completely and x returns to 0.
    body->positions[0] = {0.05f, -0.2f, 0.0f};
    body->staticFriction = 1.0f;
    body->dynamicFriction = 0.5f;
    entity->ApplySimpleCollision(1.0f);
    EXPECT_NEAR(body->positions[0].y, 0.0f, 1e-6f);
    EXPECT_NEAR(body->positions[0].x, 0.0f, 1e-6f) << "the slide is within the height times static friction";
    EXPECT_EQ(body->positions[1].y, 1.0f) << "particles above the plane stay";
    EXPECT_NE(entity->flags & SQorEntity::kFlagStanding, 0u);
    EXPECT_EQ(entity->upVector.y, 1.0f);

    // Without friction only the normal push happens; nothing touching clears the standing flag.
    body->staticFriction = body->dynamicFriction = 0.0f;
    // The start of the sweep is still the origin, so this is the same motion as before and only
    // friction and the argument differ.
    body->positions[0] = {0.05f, -0.2f, 0.0f};
    // The argument is the share of the correction to apply: 0.5 lifts the particle from -0.2 to
    // -0.1, where 1.0 above lifted it all the way to 0.
    entity->ApplySimpleCollision(0.5f);
    EXPECT_NEAR(body->positions[0].y, -0.1f, 1e-6f) << "half the correction";
    EXPECT_NEAR(body->positions[0].x, 0.05f, 1e-6f);
    // Every particle is lifted clear of the plane, so the next call finds no contact and has to
    // drop the flag set earlier.
    for (u64 i = 0; i < body->GetParticleCount(); ++i)
        body->positions[i].y = 2.0f;
    entity->ApplySimpleCollision(1.0f);
    EXPECT_EQ(entity->flags & SQorEntity::kFlagStanding, 0u);
}

// PlaceAttachment keeps the child at its direction from the parent and follows the parent's extent
// in attachExtent, which feeds the placement.
TEST_F(QorEntityShaping, AGrowingParentExtentIsTakenAtOnceAndAShrinkingOneFollowsTheSpring)
{
    CPhBody* parentBody = MakeBody(RootMesh());
    CPhBody* childBody = MakeBody(RootMesh(), {3.0f, 0.0f, 0.0f});
    SQorEntity* parent = Entity(parentBody);
    SQorEntity* child = Entity(childBody);
    // The expected position below is computed from this centre, so it has to be up to date.
    parentBody->UpdateCentre();
    child->PlaceAttachment(*parent, 1.0f / 60.0f);
    EXPECT_NEAR(child->attachExtent, 0.5f, 1e-5f);
    EXPECT_NEAR(Distance(child->attachPosition, parentBody->centre + CVector3{3.0f, 0.0f, 0.0f}), 0.0f, 1e-4f);

    // The parent shrinks to half: the extent eases down instead of jumping.
    for (u64 i = 0; i < parentBody->GetParticleCount(); ++i)
        parentBody->positions[i] = parentBody->centre + (parentBody->positions[i] - parentBody->centre) * 0.5f;
    // A single step of 0.05 must land strictly between the old extent 0.5 and the new one 0.25.
    child->PlaceAttachment(*parent, 0.05f);
    EXPECT_GT(child->attachExtent, 0.25f);
    EXPECT_LT(child->attachExtent, 0.5f);
    const f32 first = child->attachExtent;
    // Another 60 steps are 3 seconds of spring time, enough to settle within 0.001 of 0.25.
    for (int i = 0; i < 60; ++i)
        child->PlaceAttachment(*parent, 0.05f);
    EXPECT_LT(child->attachExtent, first);
    EXPECT_NEAR(child->attachExtent, 0.25f, 1e-3f);

    // Coincident centres give no direction: the placement is kept.
    const CVector3 kept = child->attachPosition;
    // The child's body was made 3 to the side of the parent's. Moving it back by 3 puts the two
    // centres together.
    for (u64 i = 0; i < childBody->GetParticleCount(); ++i)
        childBody->positions[i] = childBody->positions[i] - CVector3{3.0f, 0.0f, 0.0f};
    childBody->UpdateCentre();
    ASSERT_NEAR(Distance(childBody->centre, parentBody->centre), 0.0f, 1e-5f);
    child->PlaceAttachment(*parent, 0.05f);
    // The comparison is exact because the old placement has to be left untouched, not computed
    // again.
    EXPECT_EQ(Distance(child->attachPosition, kept), 0.0f);
}
// SetAttachedPose combines the parent's rotation with the child's own, scales the body and moves
// it so that its centre lies on attachPosition plus the turned pivot.
TEST_F(QorEntityShaping, TheAttachedPoseTurnsWithTheParentAndPutsTheCentreOnThePlacement)
{
    CPhBody* body = MakeBody(RootMesh(), {7.0f, 0.0f, 0.0f});
    SQorEntity* child = Entity(body);
    const f32 mass = body->params.mass;
    child->attachPosition = {3.0f, 1.0f, 0.0f};
    child->attachScale = 2.0f;
    CVector4 quarter;
    QuatFromAxisAngle(&quarter, 1.5707963f, {0.0f, 1.0f, 0.0f});
    // This argument goes both ways: it brings in the parent's rotation and returns the child's
    // resulting one, which is why a copy is passed and set again before the second call.
    CVector4 rotation = quarter;
    const CMatrix34 frame = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    child->SetAttachedPose(&rotation, frame, kQuatIdentity);
    EXPECT_NEAR(Distance(body->centre, child->attachPosition), 0.0f, 1e-5f);
    EXPECT_NEAR(std::fabs(QuatAgreement(body->orientation, quarter)), 1.0f, 1e-5f);
    EXPECT_NEAR(std::fabs(QuatAgreement(rotation, quarter)), 1.0f, 1e-6f) << "the caller gets the child's rotation";
    EXPECT_EQ(body->scale, 2.0f);
    // Mass follows volume, the cube of the scale: 2 * 2 * 2 = 8 times the mass at scale 1.
    EXPECT_FLOAT_EQ(body->params.mass, mass * 8.0f);

    // The pivot turns with the child's rotation: (1, 0, 0) a quarter turn about y is (0, 0, -1).
    child->attachPivot = {1.0f, 0.0f, 0.0f};
    // This time the turn comes from the child's own rotation while the parent's is the identity.
    // The centre is then (3, 1, 0) + (0, 0, -1) = (3, 1, -1).
    child->attachRotation = quarter;
    rotation = kQuatIdentity;
    child->SetAttachedPose(&rotation, frame, kQuatIdentity);
    EXPECT_NEAR(Distance(body->centre, CVector3{3.0f, 1.0f, -1.0f}), 0.0f, 1e-5f);
    EXPECT_FLOAT_EQ(body->params.mass, mass * 8.0f) << "the same scale again leaves the mass";
}

} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
// The components are built from the parsed form and from the bodies already in the entity's set,
// so the arm and the egg must be added before the call.
TEST_F(QorEntityShaping, AClientFormGetsEveryComponentItsEggFieldsShapeWeightsAndDecalTrailFromItsConfiguration)
{
    CPhBody* root = MakeBody(RootMesh());
    CPhBody* arm = MakeBody(ArmMesh(0xFFFFFFFFu));
    CPhBody* egg = MakeBody(RootMesh());
    // This category bit makes the body count as an egg. The form lists two offsets, but the number
    // of egg fields follows the bodies, so one is made.
    egg->collisionCategory = 1u << 10;
    SQorEntity* entity = Entity(root);
    entity->bodySet->bodies.Add(arm->self);
    entity->bodySet->bodies.Add(egg->self);
    // The second shape matching weight is a string on purpose, to show what a value of the wrong
    // type turns into.
    const char text[] = R"({"shape": {"rigid_collapse": {"extent": 0.0, "padding": 0.0},
                                      "lod": {"shapematching": 0.5, "shapematching2": "soft"},
                                      "lumpy": {"maxdeform": 0.2, "divisions": 4},
                                      "eggfield": {"offset": [[0, 0, 0], [0, 0, 0]]}}})";
    CJson form;
    // The size leaves out the terminating zero of the array. The cache is built after parsing and
    // before the form is used.
    ASSERT_EQ(form.ParseText(text, sizeof(text) - 1), kOk);
    ASSERT_EQ(form.BuildCache(), kOk);
    // A value other than 0 is put in first, so that the 0 read later proves the creation wrote the
    // weight.
    entity->shapeMatching2 = 0.75f;
    entity->CreateClientFormComponents(form, CSymbol64(CSymbol64::HashString("arena")));
    ASSERT_NE(entity->GetCollapseBounds(), nullptr);
    u64 count = 0;
    EXPECT_NE(entity->GetCollapseBounds()->FindCollapsed(*arm, &count), nullptr) << "the form's collapse settings";
    EXPECT_NE(entity->GetStretchAnim(), nullptr);
    EXPECT_NE(entity->GetBlockAnim(), nullptr);
    EXPECT_NE(entity->GetGrowthAnim(), nullptr);
    EXPECT_NE(entity->GetSquishAnim(), nullptr);
    EXPECT_NE(entity->GetSecondSquishAnim(), nullptr);
    EXPECT_NE(entity->GetBendAnim(), nullptr);
    EXPECT_NE(entity->GetRandomShape(), nullptr);
    EXPECT_EQ(entity->GetRippleAnim(), nullptr) << "the ripple comes with its first play";
    EXPECT_EQ(entity->eggFields.Count(), 1u) << "one field for the one egg body";
    EXPECT_EQ(entity->shapeMatching, 0.5f);
    EXPECT_EQ(entity->shapeMatching2, 0.0f) << "a weight that is not a number reads 0";
    EXPECT_NE(entity->shockwave, nullptr) << "the trail exists, inert without the platform's decal data";

    // A second creation (the form made again) replaces every component and keeps one egg field.
    entity->CreateClientFormComponents(form, CSymbol64(CSymbol64::HashString("arena")));
    EXPECT_NE(entity->GetCollapseBounds(), nullptr);
    EXPECT_EQ(entity->eggFields.Count(), 1u);
}

// An entity without deformation components must accept every query and every step, so callers need
// not check first which components exist.
TEST_F(QorEntityShaping, QueriesWithoutTheirComponentsAnswerDefaultsAndStepsDoNothing)
{
    CPhBody* body = MakeBody(RootMesh());
    SQorEntity* entity = Entity(body);
    EXPECT_EQ(entity->GetRippleTime(), SQorEntity::kInfinity);
    EXPECT_FALSE(entity->HasRunningRipples());
    EXPECT_FALSE(entity->IsRandomShapeOn());
    EXPECT_FALSE(entity->IsRandomShapeFull());
    EXPECT_FALSE(entity->IsDeforming());
    EXPECT_FALSE(entity->NeedsCustomShape());
    EXPECT_FALSE(entity->HasEggFields());
    EXPECT_EQ(entity->GetCollapseBounds(), nullptr);
    // A copy of all positions, compared with zero tolerance after the steps.
    const std::vector<CVector3> before(body->positions.begin(), body->positions.end());
    entity->SetRandomShapeLevel(1.0f);
    entity->StopAnimations();
    entity->PrepareCustomShape();
    entity->ApplyCustomShape();
    entity->UpdateDeformableShapes(1.0f / 60.0f);
    entity->FitEggFrames();
    for (u64 i = 0; i < before.size(); ++i)
        EXPECT_EQ(Distance(body->positions[i], before[i]), 0.0f);
    // The slots are still empty, so none of the steps above made a component on demand.
    for (void* slot : entity->deformation)
        EXPECT_EQ(slot, nullptr);
}
} // namespace
} // namespace NZyrQorTest
