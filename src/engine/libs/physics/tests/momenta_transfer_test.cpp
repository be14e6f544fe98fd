/*
 * Checks how MomentaTransfers turns the motion of a body's reference frames into velocity
 * corrections for its particles. Up to three frames take part: the body's local frame, a script's
 * frame and the zone's own frame. The tests set these on a small line of particles, run the
 * transfer once and compare each correction with (moved - position) * 30. Other tests cover frames
 * that do not move and the stored form of the local rotation.
 */
#include "body_test_support.h"
#include "thread_ring.h"

#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"

#include <cmath>

using namespace NZyrEngine;

namespace
{
class CMomentaTest : public CBodyTest
{
protected:
    // A body of n particles on a line, factor 0.5, the zone at 60 steps per second.
    CPhBody* LineBody(u32 n)
    {
        for (u32 i = 0; i < n; ++i)
            line.rest.push_back({f32(i) * 0.1f, 1.0f, 2.0f});
        line.Finish(0);
        CPhBody* body = Body(MakeBody(line, 0));
        // Factor 0.5 times rate 60 gives the 30 by which the expected displacements are scaled.
        body->frameTransferFactor = 0.5f;
        Zone()->elapsedRate = 60.0f;
        return body;
    }
    // LineBody appends to this mesh, so call it once per test or the earlier particles stay in it.
    STestMesh line;
};

void ExpectNear(const CVector3& a, const CVector3& b)
{
    EXPECT_NEAR(a.x, b.x, 1e-3f);
    EXPECT_NEAR(a.y, b.y, 1e-3f);
    EXPECT_NEAR(a.z, b.z, 1e-3f);
}

TEST_F(CMomentaTest, SeventyParticlesMakeTwoJobsAndSixInline)
{
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CPhBody* body = LineBody(70);
    // The zone's frame moved by 1 along x and turned a quarter about z.
    Zone()->zoneFlags |= CPhZone::kZoneFlagMovingZone;
    // Particles multiply this as row vectors, so (x, y, z) turns to (-y, x, z). With the shift,
    // (0, 1, 2) moves to (0, 0, 2) and its correction is (0, -30, 0).
    Zone()->frameDeltaRotation = {{0, 1, 0, -1, 0, 0, 0, 0, 1}};
    Zone()->frameDeltaTranslation = {1, 0, 0};
    CLayeredKernel kernel(3, 1);
    ASSERT_TRUE(kernel.ok);
    const u32 fences = ring.ring.GetNextFenceId();
    body->MomentaTransfers();
    // Two fence ids stand for two jobs. With six particles left for the inline path, that is 32
    // particles per job; the loop below checks all 70, so both paths must agree.
    EXPECT_EQ(ring.ring.GetNextFenceId() - fences, 2u);
    EXPECT_NE(body->params.stateFlags & CPhBody::kStateTouched, 0u);
    for (u32 i = 0; i < 70; ++i)
    {
        const CVector3 p = body->positions[i];
        const CVector3 moved = {-p.y + 1.0f, p.x, p.z};
        ExpectNear(body->velocityCorrections[i], (moved - p) * 30.0f);
    }
}

TEST_F(CMomentaTest, IdentityFramesChangeNothing)
{
    CPhBody* body = LineBody(5);
    const u32 script = Zone()->CreateScript();
    body->frameScript = Zone()->scripts.At(script)->self;
    body->params.behaviourFlags |= CPhBody::kBehaviourLocalFrame;
    Zone()->zoneFlags |= CPhZone::kZoneFlagMovingZone;
    // Cleared first, so that finding it clear afterwards proves the transfer did not set it.
    body->params.stateFlags &= ~CPhBody::kStateTouched;
    // A nonzero value shows that existing corrections are kept, not reset to zero.
    body->velocityCorrections[2] = {1, 2, 3};
    body->MomentaTransfers();
    EXPECT_EQ(body->params.stateFlags & CPhBody::kStateTouched, 0u);
    EXPECT_EQ(body->velocityCorrections[2].z, 3.0f);
    EXPECT_EQ(body->velocityCorrections[0].x, 0.0f);
}

TEST_F(CMomentaTest, ALocalFrameWithNegativeWIsStoredWithPositiveW)
{
    CPhBody* body = LineBody(3);
    body->params.behaviourFlags |= CPhBody::kBehaviourLocalFrame;
    body->localFrame.rotation = {0.0f, 0.0f, 0.0f, -1.0f};
    body->MomentaTransfers();
    const CVector4& q = body->localFrame.rotation;
    EXPECT_EQ(q.w, 1.0f);
    for (f32 c : {q.x, q.y, q.z})
    {
        EXPECT_EQ(c, 0.0f);
        // Negating the whole quaternion turns each 0 into -0, which compares equal to 0, so only
        // the sign bit shows that x, y and z were negated along with w.
        EXPECT_TRUE(std::signbit(c));
    }
    // The same rotation: the frame does not move the particles.
    EXPECT_EQ(body->velocityCorrections[1].x, 0.0f);
}

TEST_F(CMomentaTest, AScriptOffsetAloneMovesEveryParticleAlikeWhateverItsRotation)
{
    CPhBody* body = LineBody(4);
    CPhScript* script = Zone()->scripts.At(Zone()->CreateScript());
    script->frameDelta = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0}};
    // With this offset set, the quarter turn in frameDelta has no effect: every particle gets 0.2
    // * 30 = 6 along z.
    script->frameOffset = {0.0f, 0.0f, 0.2f};
    body->frameScript = script->self;
    body->MomentaTransfers();
    for (u32 i = 0; i < 4; ++i)
        ExpectNear(body->velocityCorrections[i], {0.0f, 0.0f, 6.0f});
}

TEST_F(CMomentaTest, TheLocalFrameMapsBeforeTheScriptAndTheZone)
{
    CPhBody* body = LineBody(2);
    body->params.behaviourFlags |= CPhBody::kBehaviourLocalFrame;
    // Local: a shift by (0, 0, 1); script: a quarter turn about z; zone: still.
    body->localFrame.translation = {0.0f, 0.0f, 1.0f};
    CPhScript* script = Zone()->scripts.At(Zone()->CreateScript());
    script->frameDelta = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0}};
    body->frameScript = script->self;
    body->MomentaTransfers();
    for (u32 i = 0; i < 2; ++i)
    {
        const CVector3 p = body->positions[i];
        // A particle at (0, 1, 2) ends at (-1, 0, 3), so its correction is (-30, -30, 30).
        const CVector3 moved = {-p.y, p.x, p.z + 1.0f};
        ExpectNear(body->velocityCorrections[i], (moved - p) * 30.0f);
    }
}
} // namespace
