/*
 * Checks how the velocities and positions of a body's particles change over a step of 0.02 s,
 * using a unit cube of eight particles and no constraints. Some tests run every stage through
 * Step; the others write the particle arrays by hand and call a single stage, so that a failure
 * points at that stage. The stages meet in those arrays: unless the body was teleported,
 * FinalizeStep derives each velocity from the move between sweepStart and positions, so writing
 * positions amounts to choosing a speed.
 */
#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include <cmath>
#include <vector>

using namespace NZyrEngine;

namespace
{
class CBodyStepTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        // The base creates the world and the zone that Zone() returns, so it has to run first.
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
        CPhZone* z = Zone();
        // These timing fields describe one step and must agree: 0.02 s is 50 steps per second and
        // 20000 microseconds. The rest timer test counts in the microseconds.
        z->dt = z->elapsedSeconds = 0.02f;
        z->stepRate = z->elapsedRate = 50.0f;
        z->elapsedRatio = z->stepRatio = 1.0f;
        z->elapsedMicroseconds = z->requestUs = 20000;
        // kFalling turns on fluid forces and buoyancy, yet the free fall test expects plain
        // gravity without drag, hence zero densities.
        z->medium.airDensity = z->medium.waterDensity = 0.0f;
    }
    CPhBody* Cube(u32 stateFlags)
    {
        CPhBody* body = Body(MakeBody(cube, stateFlags));
        body->params.mass = body->params.inverseMass = 1.0f;
        body->params.timeScale = 1.0f;
        body->params.restSpeed = 0.2f;
        body->bodyGravity = {0.0f, -10.0f, 0.0f};
        return body;
    }
    // One zone step of one body without constraints.
    void Step(CPhBody* body)
    {
        body->BeginFrame();
        body->DampAndPredict();
        body->IntegratePositions(1.0f);
        body->UpdateRest();
        body->InterpolateToFraction(1.0f);
        body->FinalizeStep(false);
    }

    // MakeBody stores a pointer to this mesh's descriptor, so the mesh has to outlive the bodies;
    // as a member it lasts past TearDown, which deletes the world.
    STestMesh cube;
};

constexpr u32 kFalling = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;

TEST_F(CBodyStepTest, FreeFallOverTenSteps)
{
    // Velocity is updated before position, so step k falls k x 10 x 0.02^2 and ten steps sum to 55
    // x 0.004 = 0.22. Moving first would give 45 x 0.004 = 0.18 and fail.
    CPhBody* body = Cube(kFalling);
    for (int k = 0; k < 10; ++k)
        Step(body);
    // -10 x 0.02^2 x 10 x 11 / 2
    for (u32 i = 0; i < 8; ++i)
        EXPECT_NEAR(body->positions[i].y, cube.rest[i].y - 0.22f, 1e-5f) << i;
    EXPECT_NEAR(body->linearVelocity.y, -2.0f, 1e-4f);
    EXPECT_NEAR(body->centre.y, 0.5f - 0.22f, 1e-5f);
}

TEST_F(CBodyStepTest, WeightZeroLosesAllVelocity)
{
    CPhBody* body = Cube(kFalling);
    for (u32 i = 0; i < 8; ++i)
        body->velocities[i] = {1.0f, 2.0f, f32(i)};
    // The particles have differing z velocities, so the flag must remove deformation as well as
    // common motion.
    body->params.behaviourFlags |= CPhBody::kBehaviourWeightZero;
    body->DampAndPredict();
    for (u32 i = 0; i < 8; ++i)
    {
        EXPECT_NEAR(Length(body->velocities[i]), 0.0f, 1e-6f) << i;
        EXPECT_EQ(body->positions[i].x, body->sweepStart[i].x);
    }
}

TEST_F(CBodyStepTest, UndampedSpinKeepsItsVelocities)
{
    CPhBody* body = Cube(kFalling);
    body->AddAngularVelocity({0, 3, 0});
    body->AddLinearVelocity({1, 0, 0}, false);
    std::vector<CVector3> before(body->velocities.begin(), body->velocities.end());
    // Gravity is still -10 here and would add 0.2 to the speed in one step, so this also requires
    // that DampAndPredict alone leaves gravity out of the velocities.
    body->DampAndPredict();
    for (u32 i = 0; i < 8; ++i)
        EXPECT_NEAR(Length(body->velocities[i] - before[i]), 0.0f, 1e-5f) << i;
}

TEST_F(CBodyStepTest, AngularCorrectionIsCappedAtItsLimit)
{
    CThreadStack stack;
    ASSERT_TRUE(stack.ok);
    CPhBody* body = Cube(kFalling);
    body->angularCorrectionGain = 1.0f;
    body->AddAngularVelocity({0, 2000, 0});
    // The previous velocities (the goal's motion) are at rest: the whole spin is corrected, capped at 500.
    body->DampAndPredict();
    EXPECT_NEAR(Length(body->angularCorrection), 500.0f, 1e-2f);
    // The length above says nothing about direction; the correction must also keep the sign of the
    // spin.
    EXPECT_GT(body->angularCorrection.y, 0.0f);
    EXPECT_EQ(stack.Entries(), 0u);
}

TEST_F(CBodyStepTest, SlowParticlesSnapToRestAndTheRestTimerNeedsEveryParticleSlow)
{
    CPhBody* body = Cube(kFalling);
    body->bodyGravity = {0, 0, 0};
    for (u32 i = 0; i < 8; ++i)
        body->positions[i].x += 0.004f * 0.02f; // 0.004 units per second
    body->FinalizeStep(false);
    // Compared exactly, because a slow particle is set to zero, not merely left small.
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(body->velocities[i].x, 0.0f) << i;
    EXPECT_EQ(body->linearVelocity.x, 0.0f);
    // One slow step adds the zone's 20000 microseconds.
    EXPECT_EQ(body->restTimer, 20000u);
    // One particle at 0.3 units per second resets the timer.
    for (u32 i = 0; i < 8; ++i)
        body->sweepStart[i] = body->positions[i];
    // With sweepStart moved up to positions, the other seven particles have no speed, so particle
    // 3 alone, above the restSpeed of 0.2, causes the reset.
    body->positions[3].x += 0.3f * 0.02f;
    body->FinalizeStep(false);
    EXPECT_EQ(body->restTimer, 0u);
    EXPECT_NEAR(body->velocities[3].x, 0.3f, 1e-4f);
}

TEST_F(CBodyStepTest, TeleportedBodyKeepsItsStartOfStepVelocities)
{
    CPhBody* body = Cube(kFalling);
    body->AddLinearVelocity({0, 0, 3}, true);
    body->Teleport({5, 0, 0}, false, true, false);
    // Without the flag the step would take the ordinary path and prove nothing about teleports.
    ASSERT_NE(body->params.stateFlags & CPhBody::kStateTeleported, 0u);
    Step(body);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(body->velocities[i].z, 3.0f) << i;
    EXPECT_EQ(body->params.stateFlags & (CPhBody::kStateTeleported | CPhBody::kStatePreviousTeleported), 0u);
}

TEST_F(CBodyStepTest, CorrectionsAreRemovedFromTheDerivedVelocity)
{
    CPhBody* body = Cube(kFalling);
    body->bodyGravity = {0, 0, 0};
    // A step's move of 1 unit per second that was a correction, not motion.
    for (u32 i = 0; i < 8; ++i)
    {
        body->positions[i].x += 0.02f;
        body->velocityCorrections[i] = {1.0f, 0.0f, 0.0f};
    }
    body->FinalizeStep(false);
    for (u32 i = 0; i < 8; ++i)
    {
        // The move gives 0.02 / 0.02 = 1 unit per second, and subtracting the correction of 1
        // leaves 0.
        EXPECT_NEAR(body->velocities[i].x, 0.0f, 1e-4f) << i;
        // Cleared once used, so the next step does not subtract it again; the mean below still
        // reports it.
        EXPECT_EQ(body->velocityCorrections[i].x, 0.0f);
    }
    EXPECT_NEAR(body->meanVelocityCorrection.x, 1.0f, 1e-6f);
}
TEST_F(CBodyStepTest, CollapseShareComesFromTheModeBitsElseTheLockElseTheTarget)
{
    struct SCase
    {
        u32 mode;
        f32 weight;
        u32 flags;
        f32 target;
        f32 share;
    };
    const SCase cases[] = {
        {0, 1.0f, 0, 1.0f, 1.0f},                                   // fresh body: full simulation
        {CPhBody::kCollapseModeBits, 0.25f, 0, 1.0f, 0.25f},        // own body: its weight
        {CPhBody::kCollapseModeBits, 0.25f, CPhBody::kCollapseLock, 0.0f, 0.25f}, // the mode wins over the lock
        {0, 0.25f, CPhBody::kCollapseLock, 0.75f, 0.0f},            // led body locked: none
        {0, 0.25f, 0, 0.75f, 0.75f},                                // led body: its target
        {CPhBody::kCollapseModeBits, 3.0f, 0, 1.0f, 1.0f},          // clamped above
        {CPhBody::kCollapseModeBits, -1.0f, 0, 1.0f, 0.0f},         // clamped below
        {CPhBody::kCollapseModeBits, std::nanf(""), 0, 1.0f, 0.0f}, // NaN reads the lower bound
        {0, 1.0f, 0, std::nanf(""), 0.0f},
    };
    CPhBody* body = Cube(kFalling);
    for (const SCase& c : cases)
    {
        // All four inputs are written for each case, so nothing carries over on the shared body.
        body->collapseMode = c.mode;
        body->collapseWeight = c.weight;
        body->collapseFlags = c.flags;
        body->collapseTarget = c.target;
        EXPECT_EQ(body->GetCollapseShare(), c.share) << c.mode << " " << c.weight << " " << c.flags << " " << c.target;
    }
}

TEST_F(CBodyStepTest, ACollapsingBodyKeepsItsShareOfTheDeformationVelocityAndAllOfItsRigidMotion)
{
    // A spinning, moving cube whose particles also breathe outward: the breathing is the deformation.
    std::vector<CVector3> rigidMotion;
    const auto setUp = [this, &rigidMotion](f32 share)
    {
        CPhBody* body = Cube(kFalling);
        body->bodyGravity = {0, 0, 0};
        body->AddAngularVelocity({0, 3, 0});
        body->AddLinearVelocity({1, 0, 0}, false);
        // Taken before the breathing is added, so it holds spin and translation alone. Each call
        // builds the same motion, so the last copy serves all three bodies.
        rigidMotion.assign(body->velocities.begin(), body->velocities.end());
        body->UpdateCentre();
        for (u32 i = 0; i < 8; ++i)
            body->velocities[i].Add((body->positions[i] - body->centre) * 2.0f);
        body->collapseMode = CPhBody::kCollapseModeBits;
        body->collapseWeight = share;
        // Set in advance so that the checks at the end can tell a cleared mark from a kept one.
        body->collapseFlags = CPhBody::kCollapseFull;
        return body;
    };
    CPhBody* full = setUp(1.0f);
    std::vector<CVector3> before(full->velocities.begin(), full->velocities.end());
    full->DampAndPredict();
    CPhBody* half = setUp(0.5f);
    half->DampAndPredict();
    CPhBody* rigid = setUp(0.0f);
    rigid->DampAndPredict();
    for (u32 i = 0; i < 8; ++i)
    {
        // Guards against an empty test: a corner lies about 0.87 from the centre, so breathing
        // adds about 1.73.
        ASSERT_GT(Length(before[i] - rigidMotion[i]), 0.5f) << i;
        EXPECT_NEAR(Length(full->velocities[i] - before[i]), 0.0f, 1e-5f) << i;
        EXPECT_NEAR(Length(rigid->velocities[i] - rigidMotion[i]), 0.0f, 1e-4f) << i;
        // Rigid motion plus half the deformation is the average of the velocities with and without
        // breathing.
        EXPECT_NEAR(Length(half->velocities[i] - (rigidMotion[i] + before[i]) * 0.5f), 0.0f, 1e-4f) << i;
    }
    // A body that takes on simulation again is no longer marked fully collapsed.
    EXPECT_EQ(full->collapseFlags & CPhBody::kCollapseFull, 0u);
    EXPECT_EQ(half->collapseFlags & CPhBody::kCollapseFull, 0u);
    EXPECT_NE(rigid->collapseFlags & CPhBody::kCollapseFull, 0u);
}
} // namespace
