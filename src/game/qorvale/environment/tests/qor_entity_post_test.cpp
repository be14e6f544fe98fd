// An entity's post-physics update (contact summary and its sources, fade, up vector, ground probe) and the
// client's drive of a network-smoothed body, on cubes of a real zone with the committed configuration
// ("contact|blendspeed" [4, 8], "contact|fadeout" 0.25, "contact|lookahead" 0.1).
#include "game/qorvale/environment/tests/qorenv_sound_recorder.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
constexpr u32 kBodySummary = 0x10000;
constexpr f32 kHalfPi = 1.5707963f;

class QorEntityPost : public CQorEnvTest
{
protected:
    // A ground-filtered cube at at, its root centre already recorded (so that it has not moved).
    SQorEntity* Actor(SQorEnvironment* environment, const CVector3& at)
    {
        SQorEntity* entity = AddBodyEntity(environment, m_cubes.Make(environment->GetZone(), at, true));
        entity->flags |= SQorEntity::kFlagGroundFilter;
        CPhBody* body = Root(entity);
        body->params.stateFlags |= kBodySummary;
        entity->rootCentre = body->centre;
        return entity;
    }
    // A fixed cube of side 1 whose top face lies at height top, in its zone's grid.
    CPhBody* Floor(SQorEnvironment* environment, f32 top)
    {
        CPhBody* floor = PhGetBody(m_cubes.Make(environment->GetZone(), {0.0f, top - 1.0f, 0.0f}, true));
        floor->ConvertToFixed();
        floor->InsertIntoGrid();
        return floor;
    }
    static CPhBody* Root(const SQorEntity* entity) { return PhGetBody(entity->GetRootBodyHandle()); }
    static u32 Byte(u32 word, u32 i) { return (word >> (8 * i)) & 0xFF; }

    CCubeMaker m_cubes;
    const CMatrix34 m_identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
};

TEST_F(QorEntityPost, APureActualContactIsAFullSummary)
{
    CTestScene scene;
    SQorEntity* entity = Actor(&scene, {0.0f, 0.0f, 0.0f});
    CPhBody* body = Root(entity);
    const CVector3 c = body->centre;
    // One contact below the centre pushing up, weight 2 (sums hold weighted points).
    body->AddContactReport(true, (c - CVector3{0.0f, 0.5f, 0.0f}) * 2.0f, {0.0f, 2.0f, 0.0f}, {0.0f, 1.0f, 0.0f},
                           2.0f);
    entity->UpdateContactSummary(0.1f, m_identity, kQuatIdentity);
    EXPECT_EQ(Byte(entity->contactMix, 0), 128u);
    EXPECT_EQ(Byte(entity->contactMix, 1), 128u);
    EXPECT_EQ(Byte(entity->contactMix, 2), 255u);
    EXPECT_EQ(Byte(entity->contactMix, 3), 255u);
    const u64 summary = SQorEntity::kFlagStanding | SQorEntity::kFlagContactPosition | SQorEntity::kFlagFullContact;
    EXPECT_EQ(entity->flags & summary, summary);
    EXPECT_NEAR(entity->groundNormal.y, 1.0f, 1e-6f);
    EXPECT_NEAR(entity->groundPoint.y, c.y - 0.5f, 1e-5f) << "the contact point projected on the contact line";
    EXPECT_NEAR(entity->contactOffset, -(c.y - 0.5f), 1e-5f);
    EXPECT_NEAR(entity->upVector.y, 1.0f, 1e-6f) << "standing: up is the ground normal";
}

TEST_F(QorEntityPost, ASummaryFromTheLookAheadSweepAloneLeavesFlag14Clear)
{
    CTestScene scene;
    Floor(&scene, 0.0f);
    SQorEntity* entity = Actor(&scene, {0.0f, 6.0f, 0.0f});
    // Falling at 70 units a second: the prediction reaches about a unit and a half, the 0.1 s look-ahead seven
    // and the bounding radius.
    Root(entity)->linearVelocity = {0.0f, -70.0f, 0.0f};
    entity->UpdateContactSummary(1.0f / 60.0f, m_identity, kQuatIdentity);
    EXPECT_NE(entity->flags & SQorEntity::kFlagContactPosition, 0u);
    EXPECT_EQ(entity->flags & SQorEntity::kFlagFullContact, 0u);
    EXPECT_EQ(entity->flags & SQorEntity::kFlagStanding, 0u);
    EXPECT_NEAR(entity->groundPoint.y, 0.0f, 1e-4f);
    EXPECT_NEAR(entity->groundNormal.y, 1.0f, 1e-5f);
    EXPECT_EQ(Byte(entity->contactMix, 0), 128u);
    EXPECT_EQ(Byte(entity->contactMix, 1), 255u);
    EXPECT_EQ(Byte(entity->contactMix, 2), 128u);

    // Nothing ahead: no summary and a zero mix.
    entity->contactBlend = 0.0f;
    Root(entity)->linearVelocity = {0.0f, 50.0f, 0.0f};
    entity->UpdateContactSummary(1.0f / 60.0f, m_identity, kQuatIdentity);
    EXPECT_EQ(entity->flags & SQorEntity::kFlagContactPosition, 0u);
    EXPECT_EQ(entity->contactMix, 0u);
}

TEST_F(QorEntityPost, TheContactBlendRisesAndFallsOverTheFadeOutTime)
{
    CTestScene scene;
    SQorEntity* entity = Actor(&scene, {0.0f, 0.0f, 0.0f});
    CPhBody* body = Root(entity);
    const f32 dt = 0.125f; // half the fade-out time
    auto touch = [&] { body->AddContactReport(true, body->centre, {0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 1.0f); };
    for (const f32 expected : {0.5f, 1.0f, 1.0f})
    {
        touch();
        entity->UpdateContactSummary(dt, m_identity, kQuatIdentity);
        body->contactSums[0] = SPhContactSums();
        EXPECT_EQ(entity->contactBlend, expected);
        EXPECT_NE(entity->flags & SQorEntity::kFlagInContact, 0u);
    }
    for (const f32 expected : {0.5f, 0.0f, 0.0f})
    {
        entity->UpdateContactSummary(dt, m_identity, kQuatIdentity);
        EXPECT_EQ(entity->contactBlend, expected);
        EXPECT_NE(entity->flags & SQorEntity::kFlagStoodBefore, expected == 0.5f ? 0u : 1u);
    }
    EXPECT_EQ(entity->flags & SQorEntity::kFlagInContact, 0u);
}

TEST_F(QorEntityPost, WithoutTheGroundFilterOnlyTheUpVectorIsSetAndAnAttachedEntityComputesNothing)
{
    CTestScene scene;
    SQorEntity* entity = Actor(&scene, {0.0f, 0.0f, 0.0f});
    entity->flags &= ~SQorEntity::kFlagGroundFilter;
    entity->upVector = {1.0f, 0.0f, 0.0f};
    entity->contactMix = 7;
    entity->UpdateContactSummary(0.1f, m_identity, kQuatIdentity);
    EXPECT_EQ(entity->upVector.y, 1.0f);
    EXPECT_EQ(entity->contactMix, 7u);
    entity->flags |= SQorEntity::kFlagGroundFilter;
    entity->attachParent = 12;
    entity->upVector = {1.0f, 0.0f, 0.0f};
    entity->UpdateContactSummary(0.1f, m_identity, kQuatIdentity);
    EXPECT_EQ(entity->upVector.x, 1.0f);
}

TEST_F(QorEntityPost, TheGroundProbeFindsTheFloorBelowAndSharesItWithChildren)
{
    CTestScene scene;
    Floor(&scene, 0.0f);
    SQorEntity* entity = Actor(&scene, {0.0f, 3.0f, 0.0f});
    SQorEntity* child = scene.CreateEntity(~0ull, nullptr);
    entity->children.Add(child->id);
    entity->groundProbeLength = 10.0f;
    entity->UpdateContactSummary(0.1f, m_identity, kQuatIdentity);
    EXPECT_NE(entity->flags & (1ull << 13), 0u);
    EXPECT_NEAR(entity->probePoint.y, 0.0f, 1e-4f);
    EXPECT_NEAR(entity->DistanceToGroundPlane(), Root(entity)->centre.y, 1e-4f);
    EXPECT_NEAR(child->probePoint.y, 0.0f, 1e-4f);
    EXPECT_NEAR(child->groundPoint.y, 0.0f, 1e-4f) << "without a summary the probe's hit is the contact";
    entity->probeNormal = {1.0f, 0.0f, 0.0f};
    EXPECT_EQ(entity->DistanceToGroundPlane(), SQorEntity::kInfinity) << "a plane along gravity";
}

TEST_F(QorEntityPost, TheGroundSurfaceIsTheHitTrianglesOnlyWhenTheFloorsOwnerHasAPhysicsInstance)
{
    CTestScene scene;
    CPhBody* floor = Floor(&scene, 0.0f);
    const CSymbol64 grass = CSymbol64(CSymbol64::HashString("grass"));
    for (u64 t = 0; t < floor->params.meshDescriptor->triangles.count; ++t)
        floor->triangleSurfaces.Add(grass);
    SQorEntity* entity = Actor(&scene, {0.0f, 3.0f, 0.0f});
    entity->groundProbeLength = 10.0f;
    entity->UpdateContactSummary(0.1f, m_identity, kQuatIdentity);
    EXPECT_TRUE(entity->groundSurface.IsEmpty()) << "the floor has no owner entity";

    SQorEntity* level = scene.CreateEntity(~0ull, nullptr);
    floor->ownerWord = level->id;
    entity->UpdateContactSummary(0.1f, m_identity, kQuatIdentity);
    EXPECT_TRUE(entity->groundSurface.IsEmpty()) << "its owner has no physics instance";

    level->bodySet = NewFromCurrent<SQorBodySet>();
    level->bodySet->bodies.Add(floor->self);
    entity->UpdateContactSummary(0.1f, m_identity, kQuatIdentity);
    EXPECT_EQ(entity->groundSurface, grass);
    floor->triangleSurfaces.Clear();
    entity->UpdateContactSummary(0.1f, m_identity, kQuatIdentity);
    EXPECT_TRUE(entity->groundSurface.IsEmpty()) << "a triangle past the table names nothing";
}

class QorMotionDrive : public QorEntityPost
{
protected:
    // A networked cube of a client whose single target holds state as start, end and current.
    SQorEntity* Driven(CTestCommon* client, const SQorMotionState& state)
    {
        SQorEntity* entity = AddBodyEntity(client, m_cubes.Make(client->GetZone(), {0.0f, 0.0f, 0.0f}));
        entity->flags |= SQorEntity::kFlagNetworked;
        SQorMotionTarget target = {};
        target.body = entity->GetRootBodyHandle();
        target.current = target.previous = target.newest = state;
        entity->motion.targets.Add(target);
        return entity;
    }
    static SQorMotionState StateOf(const CPhBody* body)
    {
        SQorMotionState s = {};
        s.position = body->centre;
        s.orientation = QuatToRotationVector(body->orientation);
        s.positionStep = s.orientationStep = s.velocityStep = s.angularStep = 0.01f;
        return s;
    }
};

TEST_F(QorMotionDrive, AGoneBodyGivesInfinityAndLeavesItsRecord)
{
    CTestCommon client(1, kQorEnvClient);
    SQorEntity* entity = Driven(&client, {});
    SQorMotionTarget& target = entity->motion.targets[0];
    target.body = kPhNullHandle;
    target.elapsed = 0.5f;
    const CVector3 out = target.Drive(entity, 0.1f);
    EXPECT_EQ(out.x, SQorEntity::kInfinity);
    EXPECT_EQ(out.y, SQorEntity::kInfinity);
    EXPECT_EQ(out.z, SQorEntity::kInfinity);
    EXPECT_EQ(target.elapsed, 0.5f);
}

TEST_F(QorMotionDrive, ARotationErrorOfAQuarterTurnIsFixedInOneStep)
{
    CTestCommon client(1, kQorEnvClient);
    CCubeMaker cubes;
    SQorMotionState state = {};
    SQorEntity* entity = Driven(&client, state);
    CPhBody* body = Root(entity);
    state = StateOf(body);
    for (const f32 angle : {kHalfPi, 0.5f})
    {
        body->MoveToPose(body->centre, kQuatIdentity, 1.0f, true);
        state.orientation = {0.0f, angle, 0.0f};
        SQorMotionTarget& target = entity->motion.targets[0];
        target.current = target.previous = target.newest = state;
        entity->blendWeight = 0.5f;
        target.Drive(entity, 0.1f);
        const f32 turned = std::fabs(QuatToRotationVector(body->orientation).y);
        if (angle == kHalfPi)
            EXPECT_NEAR(turned, kHalfPi, 0.01f) << "corrected fully, not by the blend weight";
        else
            EXPECT_LT(turned, 0.3f) << "a small error is corrected by the blend weight only";
    }
}

TEST_F(QorMotionDrive, TheRootsCorrectionMovesOnlyLowerRankedBodiesOfAPlayerOrOfAMatchingCategory)
{
    CTestCommon client(1, kQorEnvClient);
    client.characterCollisionMask = 0x4;
    struct SCase
    {
        const char* what;
        f32 priority;
        u32 category;
        u64 slot;
        bool moves;
    };
    const SCase cases[] = {
        {"ranked below, category shares the mask", -1.0f, 0x4, ~0ull, true},
        {"ranked below, category misses the mask", -1.0f, 0x2, ~0ull, false},
        {"bit 31: matches when sharing no bit", -1.0f, 0x80000002u, ~0ull, true},
        {"bit 31: sharing a bit does not match", -1.0f, 0x80000004u, ~0ull, false},
        {"a player's body matches whatever its category", -1.0f, 0x2, 0, true},
        {"equal rank never follows", 0.0f, 0x4, 0, false},
    };
    for (const SCase& c : cases)
    {
        SQorEntity* entity = Driven(&client, {});
        CPhBody* root = Root(entity);
        const SPhItemHandle second = m_cubes.Make(client.GetZone(), {4.0f, 0.0f, 0.0f});
        entity->bodySet->bodies.Add(second);
        CPhBody* other = PhGetBody(second);
        other->compoundPriority = c.priority;
        other->collisionCategory = c.category;
        entity->playerSlot = c.slot;
        SQorMotionState state = StateOf(root);
        state.position = root->centre + CVector3{2.0f, 0.0f, 0.0f};
        SQorMotionTarget& target = entity->motion.targets[0];
        target.current = target.previous = target.newest = state;
        entity->blendWeight = 1.0f;
        const f32 before = other->centre.x;
        target.Drive(entity, 0.1f);
        EXPECT_GT(root->centre.x, 0.5f) << c.what << ": the root is pulled toward the received state";
        EXPECT_EQ(other->centre.x != before, c.moves) << c.what;
    }
}

TEST_F(QorMotionDrive, ABlendWeightOfZeroKeepsThePoseAndEasesTheVelocityBetweenTheStates)
{
    CTestCommon client(1, kQorEnvClient);
    SQorMotionState state = {};
    SQorEntity* entity = Driven(&client, state);
    CPhBody* body = Root(entity);
    struct SCase
    {
        f32 start, end, expected;
    };
    const SCase cases[] = {{1.0f, 3.0f, 1.8f}, {1.0f, 1.5f, 1.5f}, {2.5f, 3.0f, 2.5f}};
    for (const SCase& c : cases)
    {
        body->SetRigidVelocity({0.0f, 0.0f, 0.0f}, body->centre, {2.0f, 0.0f, 0.0f}, 0.0f);
        body->UpdateLinearVelocity();
        const CVector3 before = body->centre;
        state = StateOf(body);
        state.position = before + CVector3{5.0f, 0.0f, 0.0f};
        SQorMotionTarget& target = entity->motion.targets[0];
        target.current = target.previous = target.newest = state;
        target.previous.velocity = {c.start, 0.0f, 0.0f};
        target.newest.velocity = {c.end, 0.0f, 0.0f};
        entity->blendWeight = 0.0f;
        target.Drive(entity, 0.1f);
        EXPECT_NEAR(body->centre.x, before.x, 1e-5f) << "the pose stays";
        EXPECT_NEAR(body->linearVelocity.x, c.expected, 1e-4f) << "0.9 x 2 clamped into [" << c.start << ", " << c.end
                                                                 << "]";
    }
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(QorEntityPost, SurfaceFeaturesOfTheRootBody)
{
    CTestScene scene;
    SQorEntity* empty = scene.CreateEntity(~0ull, nullptr);
    const SPhFeatureRef none = empty->FindSurfaceFeature({0.0f, 0.0f, 0.0f});
    EXPECT_EQ(none.index, kPhNoIndex);
    EXPECT_EQ(none.kind, SPhFeatureRef::kKindNone);

    // Above the cube the cast toward the centre meets its top face; inside it the one away from the centre does.
    SQorEntity* entity = Actor(&scene, {0.0f, 0.0f, 0.0f});
    const CVector3 c = Root(entity)->centre;
    for (const CVector3& point : {c + CVector3{0.0f, 3.0f, 0.0f}, c + CVector3{0.0f, 0.25f, 0.0f}})
    {
        const SPhFeatureRef hit = entity->FindSurfaceFeature(point);
        EXPECT_EQ(hit.kind, SPhFeatureRef::kKindTriangle) << point.y;
        ASSERT_LT(hit.index, 12u);
        EXPECT_GT(Root(entity)->GetTriangleNormal(hit.index).y, 0.0f) << "the top face";
    }
}

TEST_F(QorEntityPost, OnlyAServerCountsTeleports)
{
    for (const u32 role : {kQorEnvServer, kQorEnvClient})
    {
        CTestCommon common(1, role);
        SQorEntity* entity = Actor(&common, {0.0f, 0.0f, 0.0f});
        entity->Teleport({5.0f, 0.0f, 0.0f}, kQuatIdentity, 2);
        const u64 counter = (entity->flags >> SQorEntity::kTeleportShift) & 7;
        EXPECT_EQ(counter, role == kQorEnvServer ? 1u : 0u);
        EXPECT_EQ((entity->flags & SQorEntity::kFlagTeleported) != 0, role == kQorEnvServer);
    }
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(QorMotionDrive, WithoutAReceivedContactTheRootSweepsAlongItsMotionForOne)
{
    CTestCommon client(1, kQorEnvClient);
    Floor(&client, 0.0f);
    SQorEntity* entity = AddBodyEntity(&client, m_cubes.Make(client.GetZone(), {0.0f, 0.2f, 0.0f}, true));
    entity->flags |= SQorEntity::kFlagNetworked;
    CPhBody* body = Root(entity);
    body->SetRigidVelocity({0.0f, 0.0f, 0.0f}, body->centre, {0.0f, -1.0f, 0.0f}, 0.0f);
    body->UpdateLinearVelocity();
    SQorMotionState state = StateOf(body);
    state.velocity = {0.0f, -1.0f, 0.0f};
    SQorMotionTarget target = {};
    target.body = body->self;
    target.current = target.previous = target.newest = state;
    entity->motion.targets.Add(target);
    entity->blendWeight = 1.0f;
    entity->motion.targets[0].Drive(entity, 0.1f);
    EXPECT_NEAR(entity->groundPoint.y, 0.0f, 1e-4f);
    EXPECT_NEAR(entity->groundNormal.y, 1.0f, 1e-5f);
    EXPECT_NEAR(entity->motion.targets[0].newest.contactPosition.y, 0.0f, 1e-4f) << "kept in the states too";
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(QorEntityPost, TrianglesWithinTheBoundingSphereGiveAPredictedContact)
{
    CTestScene scene;
    Floor(&scene, 0.0f);
    // The cube hovers 0.1 above the floor: no contact, but the floor lies within its bounding sphere.
    SQorEntity* entity = Actor(&scene, {0.0f, 0.1f, 0.0f});
    entity->UpdateContactSummary(1.0f / 60.0f, m_identity, kQuatIdentity);
    EXPECT_NE(entity->flags & SQorEntity::kFlagContactPosition, 0u);
    EXPECT_NE(entity->flags & SQorEntity::kFlagFullContact, 0u) << "a predicted contact counts as a contact";
    EXPECT_EQ(entity->flags & SQorEntity::kFlagStanding, 0u) << "only an actual contact stands";
    EXPECT_NEAR(entity->groundNormal.y, 1.0f, 1e-5f);
    EXPECT_NEAR(entity->groundPoint.y, 0.0f, 1e-4f);
    EXPECT_EQ(Byte(entity->contactMix, 0), 255u);
    EXPECT_EQ(Byte(entity->contactMix, 1), 128u);
    EXPECT_EQ(Byte(entity->contactMix, 2), 128u);
}

TEST_F(QorMotionDrive, ClientBodiesFollowTheServersSleepStateOnceBodyUpdatesArrive)
{
    CTestCommon client(1, kQorEnvClient);
    CTestClientClock clock;
    client.clientClock = &clock;
    SQorEntity* entity = Driven(&client, {});
    CPhBody* body = Root(entity);
    entity->motion.targets[0].current = entity->motion.targets[0].previous = entity->motion.targets[0].newest =
        StateOf(body);
    constexpr u32 kServerAwake = 0x800;
    body->params.stateFlags |= kServerAwake | CPhBody::kStateTouched;
    entity->motion.motionFlags = 1; // pending, reported asleep
    entity->DriveMotion(body, 0.1f);
    EXPECT_NE(body->params.stateFlags & kServerAwake, 0u) << "without the client's body-update flag nothing follows";
    EXPECT_EQ(entity->motion.motionFlags & 1u, 0u) << "the pending work is done";
    clock.bodyUpdates = true;
    entity->motion.motionFlags = 1;
    entity->DriveMotion(body, 0.1f);
    EXPECT_EQ(body->params.stateFlags & kServerAwake, 0u);
    EXPECT_EQ(body->params.stateFlags & CPhBody::kStateTouched, 0u) << "stopped and at rest";
    entity->motion.motionFlags = 3;
    entity->DriveMotion(body, 0.1f);
    EXPECT_NE(body->params.stateFlags & kServerAwake, 0u);
    EXPECT_NE(body->params.stateFlags & CPhBody::kStateTouched, 0u);
}
} // namespace
} // namespace NZyrQorTest
