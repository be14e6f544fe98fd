#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include <cmath>

using namespace NZyrEngine;

namespace
{
class CBodyStepTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
        CPhZone* z = Zone();
        z->dt = z->elapsedSeconds = 0.02f;
        z->stepRate = z->elapsedRate = 50.0f;
        z->elapsedRatio = z->stepRatio = 1.0f;
        z->elapsedMicroseconds = z->requestUs = 20000;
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

    STestMesh cube;
};

constexpr u32 kFalling = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;

TEST_F(CBodyStepTest, FreeFallOverTenSteps)
{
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
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(body->velocities[i].x, 0.0f) << i;
    EXPECT_EQ(body->linearVelocity.x, 0.0f);
    EXPECT_EQ(body->restTimer, 20000u);
    // One particle at 0.3 units per second resets the timer.
    for (u32 i = 0; i < 8; ++i)
        body->sweepStart[i] = body->positions[i];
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
        EXPECT_NEAR(body->velocities[i].x, 0.0f, 1e-4f) << i;
        EXPECT_EQ(body->velocityCorrections[i].x, 0.0f);
    }
    EXPECT_NEAR(body->meanVelocityCorrection.x, 1.0f, 1e-6f);
}
} // namespace
