// An entity's frame update: the size spring of client entities, the simulation fidelity and its effect on bodies
// and skeletons, the LOD priority and window, the list predicates and the emitter's placement.
#include "game/qorvale/environment/tests/qorenv_sound_recorder.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/deformation/qor_block_anim.h"
#include "game/qorvale/deformation/qor_growth_anim.h"
#include "game/qorvale/deformation/qor_random_shape.h"
#include "physics/compound.h"
#include "physics/skeleton.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
class QorEntityFrame : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_json = UseScratchData();
    }
    // The committed common configuration with its top-level keys replaced by extra (a JSON object's members).
    void Common(const std::string& extra)
    {
        WriteJson(m_json, "common_config.json",
                  R"({"collisiontypes": {"RigidExempt": 6, "Deformable": 7}, "lod": {"updatetime": 0.5, "front": 1.0,
                      "side": 1.5, "back": 2.0, "player": 2.0, "win": {"full": [4.0, 4.0], "partial": [0.0, 0.0]}})" +
                      extra + "}");
    }
    // A networked cube entity of a client environment.
    SQorEntity* ClientCube(CTestCommon* client)
    {
        SQorEntity* entity = AddBodyEntity(client, m_cubes.Make(client->GetZone(), {0.0f, 5.0f, 0.0f}));
        entity->flags |= SQorEntity::kFlagNetworked;
        return entity;
    }
    static CPhBody* Root(const SQorEntity* entity) { return PhGetBody(entity->GetRootBodyHandle()); }

    std::string m_json;
    CCubeMaker m_cubes;
    const CMatrix34 m_identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
};

TEST_F(QorEntityFrame, WithoutSpringTimeTheSizeJumpsToItsTargetWithZeroVelocity)
{
    Common(R"(, "sizespring": 0.0)");
    CTestCommon client(1, kQorEnvClient);
    SQorEntity* entity = ClientCube(&client);
    CPhBody* body = Root(entity);
    const f32 mass = body->params.mass;
    entity->motion.sizeScale = 2.0f;
    entity->motion.sizeScaleVelocity = 3.0f;
    entity->FrameUpdate(0.1f, m_identity, kQuatIdentity);
    EXPECT_EQ(body->scale, 2.0f);
    EXPECT_EQ(entity->motion.sizeScaleVelocity, 0.0f);
    EXPECT_FLOAT_EQ(body->params.mass, mass * 8.0f) << "the mass follows the cube of the size";
    EXPECT_FLOAT_EQ(body->params.inverseMass, 1.0f / (mass * 8.0f));
}

TEST_F(QorEntityFrame, TheSizeSpringMovesTowardItsTargetAndAZeroStepChangesNothing)
{
    Common(R"(, "sizespring": 0.5)");
    CTestCommon client(1, kQorEnvClient);
    SQorEntity* entity = ClientCube(&client);
    CPhBody* body = Root(entity);
    entity->motion.sizeScale = 2.0f;
    entity->motion.sizeScaleVelocity = 0.25f;
    entity->FrameUpdate(0.0f, m_identity, kQuatIdentity);
    EXPECT_EQ(body->scale, 1.0f);
    EXPECT_EQ(entity->motion.sizeScaleVelocity, 0.25f);
    // One step of the critically damped spring, worked out by hand: w = 4, x0 = -1, m = (x0 w + v) dt.
    const f32 dt = 0.1f, w = 4.0f, v = 0.25f;
    const f32 m = (-1.0f * w + v) * dt;
    const f32 e = std::exp(w * dt);
    entity->FrameUpdate(dt, m_identity, kQuatIdentity);
    EXPECT_NEAR(body->scale, (-1.0f + m) / e + 2.0f, 1e-6f);
    EXPECT_NEAR(entity->motion.sizeScaleVelocity, (v - m * w) / e, 1e-6f);
    // Outside a client the spring does not run.
    CTestCommon server(1, kQorEnvServer);
    SQorEntity* served = ClientCube(&server);
    served->motion.sizeScale = 2.0f;
    served->FrameUpdate(dt, m_identity, kQuatIdentity);
    EXPECT_EQ(Root(served)->scale, 1.0f);
}

TEST_F(QorEntityFrame, AnAwakeCompoundCountsAsAwakeOnlyWhileItMovesFastEnough)
{
    Common(R"(, "sizespring": 0.0, "compound": "compound", "contact": {"minspeed": 0.5})");
    CTestCommon client(1, kQorEnvClient);
    SQorEntity* entity = ClientCube(&client);
    std::snprintf(entity->category, sizeof(entity->category), "item|compound|crate");
    CPhBody* body = Root(entity);
    constexpr u32 kServerAwake = 0x800;
    for (const f32 speed : {0.25f, 1.0f})
    {
        body->linearVelocity = {speed, 0.0f, 0.0f};
        entity->motion.motionFlags = 2; // the latest state was awake
        entity->DriveMotion(body, 0.1f);
        EXPECT_EQ((body->params.stateFlags & kServerAwake) != 0, speed >= 0.5f) << speed;
    }
    // Another category keeps the flag the server sent.
    std::snprintf(entity->category, sizeof(entity->category), "item|crate");
    body->linearVelocity = {0.0f, 0.0f, 0.0f};
    entity->DriveMotion(body, 0.1f);
    EXPECT_NE(body->params.stateFlags & kServerAwake, 0u);
}

TEST_F(QorEntityFrame, ARunningGrowthOrBlockSetsTheSizeAtOnceAndAnIdleBlockScalesTheSpringTarget)
{
    Common(R"(, "sizespring": 0.5)");
    CTestCommon client(1, kQorEnvClient);
    SQorEntity* entity = ClientCube(&client);
    CPhBody* body = Root(entity);
    const f32 mass = body->params.mass;
    entity->motion.sizeScaleVelocity = 0.75f;

    // A running growth (its scale set by hand, rest scale matching the received size) wins over the spring.
    entity->CreateGrowthAnim();
    SQorGrowthAnim* growth = entity->GetGrowthAnim();
    growth->rampIn = 1.0f;
    growth->elapsed = 0.5f;
    growth->meanScale = 1.5f;
    entity->DriveMotion(body, 0.1f);
    EXPECT_EQ(body->scale, 1.5f);
    EXPECT_EQ(entity->motion.sizeScaleVelocity, 0.0f);
    EXPECT_FLOAT_EQ(body->params.mass, mass * 1.5f * 1.5f * 1.5f);

    // Once it has ended, a running block sets block factor x received size at once, spring time or not.
    growth->elapsed = 2.0f;
    entity->CreateBlockAnim();
    SQorBlockAnim* block = entity->GetBlockAnim();
    block->strength = 1.0f;
    block->duration = 1.0f;
    block->scaleFactor = 0.5f;
    entity->motion.sizeScale = 3.0f;
    entity->DriveMotion(body, 0.1f);
    EXPECT_FLOAT_EQ(body->scale, block->GetVisualScale() * 3.0f);

    // An idle block without a dip leaves factor 1: the spring heads for the received size alone.
    block->Finish();
    block->recoveryTime = 0.0f;
    const f32 before = body->scale, v = entity->motion.sizeScaleVelocity, dt = 0.1f, w = 4.0f;
    const f32 m = ((before - 3.0f) * w + v) * dt;
    entity->DriveMotion(body, dt);
    EXPECT_NEAR(body->scale, (before - 3.0f + m) / std::exp(w * dt) + 3.0f, 1e-5f);
}

TEST_F(QorEntityFrame, TheMassScaleDrivesAFlaggedCompoundsScaleAndOtherBodiesCopyIt)
{
    Common(R"(, "sizespring": 0.0)");
    CTestCommon client(1, kQorEnvClient);
    CPhZone* zone = client.GetZone();
    SQorEntity* entity = ClientCube(&client);
    CPhBody* root = Root(entity);
    const SPhItemHandle second = m_cubes.Make(zone, {3.0f, 5.0f, 0.0f});
    entity->bodySet->bodies.Add(second);
    CPhCompound* a = zone->compounds.At(zone->CreateCompound());
    CPhCompound* b = zone->compounds.At(zone->CreateCompound());
    root->compound = a->self;
    PhGetBody(second)->compound = b->self;
    root->compoundBase = 2.0f;

    struct SCase
    {
        u32 flags;
        f32 massScale;
        f32 expected;
    };
    // Flag bit 0 of the compound lets the scale follow massScale x compoundBase; +infinity means none was sent.
    for (const SCase& c : {SCase{1u, 1.5f, 3.0f}, SCase{1u, SQorEntity::kInfinity, 1.0f}, SCase{0u, 1.5f, 1.0f},
                           SCase{1u, -1.0f, 0.0f}})
    {
        a->compoundFlags = b->compoundFlags = c.flags;
        a->scale = b->scale = 1.0f;
        entity->motion.massScale = c.massScale;
        entity->DriveMotion(root, 0.1f);
        EXPECT_EQ(a->scale, c.expected) << c.flags << " " << c.massScale;
        EXPECT_EQ(b->scale, c.expected) << "the other body's flagged compound copies the root's";
    }
}

TEST_F(QorEntityFrame, TheRootCentreIsCopiedOnlyWhileTheBodyRunsOnItsAlternateParameters)
{
    Common("");
    CTestScene scene;
    SQorEntity* entity = AddBodyEntity(&scene, m_cubes.Make(scene.GetZone(), {1.0f, 2.0f, 3.0f}));
    CPhBody* body = Root(entity);
    entity->FrameUpdate(0.1f, m_identity, kQuatIdentity);
    EXPECT_EQ(entity->rootCentreCopies[0].x, 0.0f);
    body->params.stateFlags |= 0x2000000u;
    entity->FrameUpdate(0.1f, m_identity, kQuatIdentity);
    for (const CVector3& copy : entity->rootCentreCopies)
    {
        EXPECT_EQ(copy.x, body->centre.x);
        EXPECT_EQ(copy.y, body->centre.y);
        EXPECT_EQ(copy.z, body->centre.z);
    }
}

TEST_F(QorEntityFrame, FidelityMovesByAtMostTheStepOverTheUpdateTimeAndANegativeStepSetsItAtOnce)
{
    Common("");
    CTestScene scene;
    SQorEntity* entity = AddBodyEntity(&scene, m_cubes.Make(scene.GetZone(), {0.0f, 0.0f, 0.0f}));
    entity->SetFidelityTarget(0.0f, 0.1f);
    EXPECT_NEAR(entity->fidelity, 0.8f, 1e-6f) << "0.1 s over 0.5 s moves it 0.2";
    entity->SetFidelityTarget(0.75f, 0.1f);
    EXPECT_NEAR(entity->fidelity, 0.75f, 1e-6f) << "a target nearer than the step is reached";
    entity->SetFidelityTarget(0.0f, -1.0f);
    EXPECT_EQ(entity->fidelity, 0.0f);
    const CPhBody* body = Root(entity);
    EXPECT_EQ(body->collapseWeight, 0.0f);
    EXPECT_NE(body->collapseFlags & CPhBody::kCollapseFull, 0u);
    EXPECT_EQ(body->collapseMode, CPhBody::kCollapseModeBits);
    entity->SetFidelityTarget(1.0f, -1.0f);
    EXPECT_EQ(body->collapseMode, 0u);
    EXPECT_EQ(body->collapseWeight, 1.0f);
}

TEST_F(QorEntityFrame, FidelityZeroDisablesTheSkeletonsUnlessABodyIsRigidExempt)
{
    Common("");
    CTestScene scene;
    CPhZone* zone = scene.GetZone();
    SQorEntity* entity = AddBodyEntity(&scene, m_cubes.Make(zone, {0.0f, 0.0f, 0.0f}));
    const SPhItemHandle skeleton = zone->skeletons.At(zone->CreateSkeleton())->self;
    entity->bodySet->skeletons.Add(skeleton);
    entity->ApplyFidelity(0.0f);
    EXPECT_FALSE(PhGetSkeleton(skeleton)->IsEnabled());
    entity->ApplyFidelity(0.25f);
    EXPECT_TRUE(PhGetSkeleton(skeleton)->IsEnabled()) << "any fidelity above 0 enables them again";

    // A body of the exempt type (bit 6 here) keeps its simulation and the skeletons.
    CPhBody* exempt = PhGetBody(m_cubes.Make(zone, {3.0f, 0.0f, 0.0f}));
    exempt->collisionCategory = 1u << 6;
    entity->bodySet->bodies.Add(exempt->self);
    entity->ApplyFidelity(0.0f);
    EXPECT_TRUE(PhGetSkeleton(skeleton)->IsEnabled());
    EXPECT_EQ(exempt->collapseWeight, 1.0f);
    EXPECT_EQ(exempt->collapseMode, 0u);
    EXPECT_EQ(Root(entity)->collapseWeight, 0.0f) << "the other body still collapses";

    // A body another body leads (a networked entity's) gets the lock and the target instead.
    entity->flags |= SQorEntity::kFlagNetworked;
    entity->ApplyFidelity(0.0f);
    EXPECT_NE(Root(entity)->collapseFlags & CPhBody::kCollapseLock, 0u);
    EXPECT_EQ(Root(entity)->collapseTarget, 0.0f);
}

TEST_F(QorEntityFrame, APlayersFormAheadOfAViewerGetsItsDistanceOverThePlayerWeight)
{
    Common("");
    CTestScene scene;
    scene.flags |= 1;
    scene.viewDirection[0] = {0.0f, 0.0f, 1.0f};
    SQorEntity* form = AddBodyEntity(&scene, m_cubes.Make(scene.GetZone(), {0.0f, 0.0f, 10.0f}));
    // The viewer stands 10 units straight behind the form's centre.
    scene.viewPosition[0] = Root(form)->centre - CVector3{0.0f, 0.0f, 10.0f};
    form->playerSlot = 0;
    ASSERT_TRUE(form->IsLodCandidate());
    ASSERT_TRUE(form->ComputeLodPriority());
    EXPECT_NEAR(form->lodPriority, -5.0f, 1e-5f) << "-(front 1 x 10) / player 2";
    // Behind the viewer the back weight applies, and a prop is not divided.
    form->playerSlot = ~0ull;
    scene.viewDirection[0] = {0.0f, 0.0f, -1.0f};
    ASSERT_TRUE(form->ComputeLodPriority());
    EXPECT_NEAR(form->lodPriority, -20.0f, 1e-4f);
    // Side on, the side weight.
    scene.viewDirection[0] = {1.0f, 0.0f, 0.0f};
    ASSERT_TRUE(form->ComputeLodPriority());
    EXPECT_NEAR(form->lodPriority, -15.0f, 1e-4f);
}

TEST_F(QorEntityFrame, AnEntityLeftOutOfTheWindowKeepsFidelityZeroThroughTheLodPass)
{
    Common("");
    CTestScene scene;
    scene.flags |= 1;
    scene.viewDirection[0] = {0.0f, 0.0f, 1.0f};
    SQorEntity* near = AddBodyEntity(&scene, m_cubes.Make(scene.GetZone(), {0.0f, 0.0f, 3.0f}));
    SQorEntity* held = AddBodyEntity(&scene, m_cubes.Make(scene.GetZone(), {0.0f, 0.0f, 6.0f}));
    near->fidelity = held->fidelity = 0.5f;
    scene.UpdateEntities(-1.0f);
    EXPECT_EQ(near->fidelity, 1.0f);
    EXPECT_EQ(held->fidelity, 1.0f);
    // A candidate whose deformation runs (a lumpy shape at full level) drops to 0 at once and stays there, though
    // the window has room for it; the other keeps full fidelity.
    held->CreateRandomShape(scene.commonConfig, "shape|lumpy");
    held->SetRandomShapeLevel(1.0f);
    held->GetRandomShape()->targetLevel = 1.0f; // held there: the frame update's spring does not ramp it out
    ASSERT_TRUE(held->IsDeforming());
    scene.UpdateEntities(-1.0f);
    EXPECT_EQ(near->fidelity, 1.0f);
    EXPECT_EQ(held->fidelity, 0.0f);
    scene.UpdateEntities(0.1f);
    EXPECT_EQ(held->fidelity, 0.0f) << "not pushed by the window's pass";
    held->GetRandomShape()->targetLevel = 0.0f;
    held->SetRandomShapeLevel(0.0f);
    near->fidelity = held->fidelity = 0.5f;
    // With LOD switched off for the environment (0x2000) a candidate drops to 0 at once and is not pushed: the
    // window's pass would otherwise raise it again.
    scene.flags |= 0x2000;
    scene.UpdateEntities(-1.0f);
    EXPECT_EQ(near->fidelity, 0.0f);
    EXPECT_EQ(held->fidelity, 0.0f);
    EXPECT_EQ(scene.lodHeap.Count(), 1u) << "only the placeholder slot";
}

TEST_F(QorEntityFrame, ListPredicates)
{
    Common("");
    CTestCommon common(1, 0);
    SQorEntity* entity = AddBodyEntity(&common, m_cubes.Make(common.GetZone(), {0.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(entity->HasShapingForces());
    entity->lookStrength = 0.5f;
    EXPECT_TRUE(entity->HasShapingForces());
    SQorChargeCollision* charge = common.AddChargeCollision();
    charge->idA = entity->id;
    charge->idB = 999;
    EXPECT_FALSE(entity->NeedsCustomShape()) << "an entity in a live charge collision never asks for it";

    // Simple collision: a free entity with an eligible body wants it, flag 15 never, an attached one as its parent.
    EXPECT_FALSE(entity->WantsSimpleCollision()) << "no body carries the eligible flag";
    constexpr u32 kEligible = 0x10000;
    Root(entity)->params.stateFlags |= kEligible;
    EXPECT_TRUE(entity->WantsSimpleCollision());
    entity->flags |= SQorEntity::kFlagFullClientCollision;
    EXPECT_FALSE(entity->WantsSimpleCollision());
    SQorEntity* child = AddBodyEntity(&common, m_cubes.Make(common.GetZone(), {3.0f, 0.0f, 0.0f}));
    Root(child)->params.stateFlags |= kEligible;
    child->attachParent = entity->id;
    EXPECT_FALSE(child->WantsSimpleCollision());
    entity->flags &= ~SQorEntity::kFlagFullClientCollision;
    EXPECT_FALSE(child->WantsSimpleCollision()) << "an attached body outside the world may not simplify";
    child->flags |= SQorEntity::kFlagAttachedInWorld;
    EXPECT_TRUE(child->WantsSimpleCollision());
    child->attachParent = 4242;
    EXPECT_FALSE(child->WantsSimpleCollision()) << "a parent that is gone answers no";
}

TEST_F(QorEntityFrame, TheFrameUpdateCountsDownPrunesChildrenAndPlacesTheEmitter)
{
    Common("");
    CRecordingSound sound;
    sound.Install();
    CTestScene scene;
    SQorEntity* entity = AddBodyEntity(&scene, m_cubes.Make(scene.GetZone(), {1.0f, 2.0f, 3.0f}));
    SQorEntity* kept = scene.CreateEntity(~0ull, nullptr);
    entity->children.Add(kept->id);
    entity->children.Add(5555);
    entity->flags |= SQorEntity::kFlagCondemned | (1ull << 19) | (1ull << 27);
    entity->removeCountdown = 0.25f;
    entity->flagTimer = 1.0f;
    entity->CreateSoundEmitter("e");
    CRecordingEmitter& emitter = *sound.emitters[0];
    const CMatrix34 moved = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 20, 30}};
    entity->FrameUpdate(0.5f, moved, kQuatIdentity);
    EXPECT_EQ(entity->removeCountdown, 0.0f);
    EXPECT_EQ(entity->flagTimer, 0.5f);
    EXPECT_EQ(entity->children.Count(), 1u);
    EXPECT_EQ(entity->children[0], kept->id);
    EXPECT_EQ(entity->flags & (1ull << 27), 0u) << "no sound plays";
    const CVector3 c = Root(entity)->centre;
    EXPECT_NEAR(emitter.position.x, c.x + 10.0f, 1e-5f);
    EXPECT_NEAR(emitter.position.y, c.y + 20.0f, 1e-5f);
    emitter.playing = true;
    entity->FrameUpdate(0.5f, moved, kQuatIdentity);
    EXPECT_NE(entity->flags & (1ull << 27), 0u);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST(QorTransformFromMatrix, RowLengthsAreTheScalesAndTheNormalisedRowsTheRotation)
{
    // A quarter turn about z (rows: x to y, y to -x), scaled 2, 3, 4 per row, moved by (5, 6, 7).
    const CMatrix34 m = {{0, 2, 0, -3, 0, 0, 0, 0, 4, 5, 6, 7}};
    CTransformRTS t;
    TransformFromMatrix34(&t, m);
    EXPECT_NEAR(t.scale.x, 2.0f, 1e-6f);
    EXPECT_NEAR(t.scale.y, 3.0f, 1e-6f);
    EXPECT_NEAR(t.scale.z, 4.0f, 1e-6f);
    EXPECT_EQ(t.translation.x, 5.0f);
    EXPECT_EQ(t.translation.z, 7.0f);
    CVector3 x;
    QuatRotateVector(&x, {1.0f, 0.0f, 0.0f}, t.rotation);
    EXPECT_NEAR(x.y, 1.0f, 1e-6f) << "the x axis turns onto y";
    EXPECT_NEAR(Length(CVector3{t.rotation.x, t.rotation.y, t.rotation.z}) + 0.0f, std::sqrt(0.5f), 1e-6f);
}
} // namespace
} // namespace NZyrQorTest
