/*
 * Checks how a body's particles, velocities and frame answer to poses, impulses, clamps, waking,
 * attachments and shape queries. Most tests build a unit cube in a zone, write its fields
 * directly, call one method and compare the particles with values derived from the cube's corners.
 * The particle arrays are the common state: the centre, orientation and velocities are often
 * recomputed from them, and the sweep starts hold where a particle's motion began. A fixed body
 * uses its positions as sweep starts, and a body marked as teleported is treated differently by
 * the clamps, so several tests cover both sorts.
 */
#include "physics/tests/body_test_support.h"

#include "physics/particle_geometry.h"
#include "physics/ph_records.h"
#include "physics/spatial_hash.h"

#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
class CBodyMotionTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
    }
    // A dynamic unit cube at offset, with zero velocities.
    CPhBody* Cube(const CVector3& offset = {0, 0, 0}) { return Body(MakeBody(cube, 0, offset)); }

    // Source of the bodies and of the expected values: rest holds the corners as listed, from 0 to
    // 1, and fitting holds them relative to the centre of mass.
    STestMesh cube;
};

// max over the particles of |a_i - b_i|.
f32 MaxDifference(const CArray<CVector3>& a, const std::vector<CVector3>& b)
{
    // The loop runs over b's length, so a must hold at least as many particles. An empty b gives 0
    // and would satisfy any bound.
    f32 d = 0.0f;
    for (u64 i = 0; i < b.size(); ++i)
        d = std::fmax(d, Length(a[i] - b[i]));
    return d;
}

// Takes the values out of the live array; a reference would change with the body and compare equal
// to itself.
std::vector<CVector3> Copy(const CArray<CVector3>& a) { return std::vector<CVector3>(a.begin(), a.end()); }
} // namespace

TEST_F(CBodyMotionTest, MassPropertiesOfTheCube)
{
    CPhBody* body = Cube({1, 2, 3});
    // The cube's own centre of 0.5 on each axis, moved by the offset.
    EXPECT_FLOAT_EQ(body->centre.x, 1.5f);
    EXPECT_FLOAT_EQ(body->centre.z, 3.5f);
    // Per unit mass about the centre: corners at (+-0.5)^3, I_xx = 0.25 + 0.25, off-diagonals cancel.
    EXPECT_FLOAT_EQ(body->inertia.m[0], 0.5f);
    EXPECT_FLOAT_EQ(body->inertia.m[1], 0.0f);
    // Element 4 is the second diagonal entry: 1 / 0.5 = 2.
    EXPECT_FLOAT_EQ(body->inverseInertia.m[4], 2.0f);
    EXPECT_FLOAT_EQ(body->volume, 1.0f);
    EXPECT_NEAR(body->orientation.w, 1.0f, 1e-6f);
    // The origin is where the descriptor's (0, 0, 0) lies now, half a unit below the centre on
    // each axis, so it equals the offset the body was made with.
    const CVector3 origin = body->GetOrigin();
    EXPECT_NEAR(origin.x, 1.0f, 1e-6f);
    EXPECT_NEAR(origin.z, 3.0f, 1e-6f);
}

TEST_F(CBodyMotionTest, RigidVelocityWithoutKeepIsExact)
{
    CPhBody* body = Cube();
    // Uneven velocities that no rigid motion explains; with a keep of 0 no trace of them may
    // remain.
    for (u32 i = 0; i < 8; ++i)
        body->velocities[i] = {0.1f * f32(i), -0.3f, f32(i % 3)};
    const CVector3 omega = {0.0f, 2.0f, -1.0f};
    const CVector3 pivot = {5.0f, 0.0f, 1.0f};
    const CVector3 v = {1.0f, 0.0f, 0.5f};
    body->SetRigidVelocity(omega, pivot, v, 0.0f);
    for (u32 i = 0; i < 8; ++i)
    {
        // Velocity at the pivot plus spin times arm. For the corner at (0, 0, 0) the arm is (-5,
        // 0, -1), the cross product is (-2, 5, 10) and the result is (-1, 5, 10.5). The check is
        // exact, so the order of operations matters.
        const CVector3 expected = v + Cross(omega, body->positions[i] - pivot);
        EXPECT_EQ(body->velocities[i].x, expected.x) << i;
        EXPECT_EQ(body->velocities[i].y, expected.y) << i;
        EXPECT_EQ(body->velocities[i].z, expected.z) << i;
    }
    EXPECT_NE(body->params.stateFlags & CPhBody::kStateTouched, 0u);
    // keep = 1 on a rigid spin keeps nothing extra: the fit explains the whole motion.
    body->SetRigidVelocity(omega, body->centre, {0, 0, 0}, 1.0f);
    // The angular velocity is fitted from the particles. Had the old spin been added to the new
    // one, y would read 4 instead of 2.
    const CVector3 fitted = body->GetAngularVelocity();
    EXPECT_NEAR(fitted.y, 2.0f, 1e-5f);
    EXPECT_NEAR(fitted.z, -1.0f, 1e-5f);
}

TEST_F(CBodyMotionTest, RigidPoseOfWeightOnePlacesTheRestShape)
{
    CPhBody* body = Cube();
    const f32 s = std::sqrt(0.5f);
    // A quarter turn about z, in x, y, z, w order.
    const CVector4 q = {0.0f, 0.0f, s, s};
    const CVector3 c = {3.0f, -1.0f, 2.0f};
    body->MoveToPose(c, q, 1.0f, true);
    // At weight 1 the target centre and quaternion are taken over as given, hence the exact
    // checks; a fit would bring in rounding.
    EXPECT_EQ(body->centre.x, 3.0f);
    EXPECT_EQ(body->orientation.z, s);
    CMatrix33 M;
    QuatToMatrix33(&M, q);
    for (u32 i = 0; i < 8; ++i)
    {
        // A copy, because MulMatrix33 changes the vector it is called on.
        CVector3 g = cube.fitting[i];
        g.MulMatrix33(M);
        EXPECT_NEAR(body->positions[i].x, g.x + c.x, 1e-6f);
        EXPECT_NEAR(body->positions[i].y, g.y + c.y, 1e-6f);
        EXPECT_EQ(body->sweepStart[i].x, body->positions[i].x);
    }
    EXPECT_EQ(body->previousCentre.x, 3.0f);
    // Half weight refits centre and orientation from the particles.
    CPhBody* other = Cube();
    // Half weight moves the centre half the way: 0.5 + 0.5 x (2 - 0.5) = 1.25 on x.
    other->MoveToPose({2.0f, 0.5f, 0.5f}, {0, 0, 0, 1}, 0.5f, false);
    EXPECT_NEAR(other->centre.x, 1.25f, 1e-6f);
}

TEST_F(CBodyMotionTest, SpeedClampLimitsByTeleportState)
{
    struct SCase
    {
        bool teleported;
        f32 expectedStep;
    };
    // Each row pushes the particles by 40, beyond both limits. An ordinary body is held to its
    // maxSpeed of 10, a teleported one to 16. The clamp changes the positions, so each row gets a
    // body of its own.
    for (const SCase& c : {SCase{true, 16.0f}, SCase{false, 10.0f}})
    {
        CPhBody* body = Cube();
        body->params.maxSpeed = 10.0f;
        if (c.teleported)
            body->params.stateFlags |= CPhBody::kStateTeleported;
        for (u32 i = 0; i < 8; ++i)
            body->positions[i].x += 40.0f;
        // The sweep starts stay where they were, so the distance from them afterwards is the step
        // that was let through.
        body->ClampSpeedAndExtent();
        for (u32 i = 0; i < 8; ++i)
            EXPECT_NEAR(body->positions[i].x - body->sweepStart[i].x, c.expectedStep, 1e-4f) << c.teleported;
    }
}

TEST_F(CBodyMotionTest, ExtentClampKeepsTheCentroidAndSparesTeleportedBodies)
{
    for (bool teleported : {false, true})
    {
        CPhBody* body = Cube();
        body->params.maxExtent = 1.0f;
        // Both speed limits are raised far out of the way, so that a change in the positions can
        // be put down to the extent clamp.
        body->params.maxSpeed = 1000.0f;
        Zone()->limitA = 1000.0f;
        if (teleported)
            body->params.stateFlags |= CPhBody::kStateTeleported;
        // Stretch one corner far out (the speed clamp lets 16 units per step pass for a teleported body).
        body->positions[7] = {6.0f, 6.0f, 6.0f};
        // Moving the sweep start along gives the corner a step of zero, which leaves the speed
        // clamp nothing to shorten.
        body->sweepStart[7] = body->positions[7];
        CVector3 before;
        // Measured after the stretch: on x the corner went from 1 to 6, which takes the centroid
        // from 0.5 to (4 + 5) / 8 = 1.125. The clamp has to pull the particles in about that
        // point, or it would shift the whole body.
        PhWeightedCentroid(&before, body->PositionSpan(), {});
        body->ClampSpeedAndExtent();
        CVector3 after;
        PhWeightedCentroid(&after, body->PositionSpan(), {});
        EXPECT_NEAR(after.x, before.x, 1e-5f);
        EXPECT_NEAR(after.z, before.z, 1e-5f);
        const f32 r = Length(body->positions[7] - after);
        if (teleported)
            EXPECT_FLOAT_EQ(body->positions[7].x, 6.0f);
        else
            EXPECT_LT(r, 2.0f);  // from about 8.7 before the clamp
    }
}

TEST_F(CBodyMotionTest, AngularResponseOfARigidBodyIsZero)
{
    CPhBody* body = Cube();
    CMatrix33 J;
    // At full stiffness the body counts as rigid and the response is 0, whatever the arm.
    body->SetShapeStiffness(1.0f);
    EXPECT_EQ(body->AngularResponse(0.5f, {1, 1, 1}, {0, 1, 0}, 1.0f, &J), 0.0f);
    // Below full stiffness the response comes through: the arm's cross product has a squared
    // length of 0.25 + 0.25 = 0.5, and times the inverse inertia of 2 this gives 1.
    body->SetShapeStiffness(0.5f);
    // (p - c) x n = (0.5, 0.5, 0.5) x (0, 1, 0) = (-0.5, 0, 0.5); J = inverse inertia = 2 I.
    EXPECT_NEAR(body->AngularResponse(0.5f, {1, 1, 1}, {0, 1, 0}, 1.0f, &J), 1.0f, 1e-5f);
}

TEST_F(CBodyMotionTest, RevertAndResetSweep)
{
    CPhBody* body = Cube();
    // The sweep starts of a new body equal its positions, so this snapshot is also what the revert
    // must bring back, bit for bit.
    const std::vector<CVector3> start = Copy(body->positions);
    for (u32 i = 0; i < 8; ++i)
        body->positions[i].y += 1.0f;
    body->RevertToSweepStart();
    EXPECT_EQ(MaxDifference(body->positions, start), 0.0f);
    const CVector3 target = {4, 4, 4};
    // Gives the reset a velocity to clear; without it the zero check below would pass on any new
    // body.
    body->velocities[0] = {1, 0, 0};
    body->ResetSweep(true, &target);
    EXPECT_EQ(body->sweepStart[3].x, 4.0f);
    EXPECT_EQ(body->velocities[0].x, 0.0f);
    EXPECT_NE(body->params.stateFlags & CPhBody::kStateTeleported, 0u);
    // A fixed body keeps its particles: its sweep starts are its positions.
    CPhBody* fixed = Body(MakeBody(cube, CPhBody::kStateFixed));
    // Writing the target into the sweep starts would move the particles themselves here, since
    // both are one array; corner 7 must keep its x of 1 and not go to 4.
    fixed->ResetSweep(false, &target);
    EXPECT_EQ(fixed->positions[7].x, 1.0f);
}

TEST_F(CBodyMotionTest, SmallImpulsesAreIgnored)
{
    CPhBody* body = Cube();
    const std::vector<CVector3> before = Copy(body->velocities);
    // An impulse with a squared length of 9.5e-7. Both entry points must refuse it by returning
    // false, with velocities and the touched flag left alone.
    const f32 tiny = std::sqrt(9.5e-7f);
    EXPECT_FALSE(body->ApplyImpulseAtPoint(body->centre, {tiny, 0, 0}));
    EXPECT_FALSE(body->ApplyImpulseAtFeature({0, SPhFeatureRef::kKindParticle, 0, 0, 0}, {0, tiny, 0}));
    EXPECT_EQ(MaxDifference(body->velocities, before), 0.0f);
    EXPECT_EQ(body->params.stateFlags & CPhBody::kStateTouched, 0u);
}

TEST_F(CBodyMotionTest, ImpulseWithoutCompoundIsAllRigidOrLocal)
{
    CPhBody* body = Cube();
    body->params.impulseScale = 2.0f;
    // The factors are chosen to cancel: 2 x 1 x 0.5 = 1, so each particle gains exactly the
    // impulse as velocity.
    body->savedInverseMass = 0.5f;
    // Through the centre: every particle gains impulseScale x J x inverse mass.
    EXPECT_TRUE(body->ApplyImpulseAtPoint(body->centre, {1, 0, 0}));
    for (u32 i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(body->velocities[i].x, 1.0f);
    EXPECT_FLOAT_EQ(body->linearVelocity.x, 1.0f);
    // Off centre, the spin adds: the mean velocity is still the linear change.
    EXPECT_TRUE(body->ApplyImpulseAtPoint({1.5f, 0.5f, 0.5f}, {0, 1, 0}));
    // Takes the mean over the particles again; the velocities due to spin about the centre cancel
    // in it and leave the linear part.
    body->UpdateLinearVelocity();
    EXPECT_NEAR(body->linearVelocity.y, 1.0f, 1e-6f);
    // The arm is (1, 0, 0), so the angular impulse is (0, 0, 1); scale 2, inverse mass 0.5 and
    // inverse inertia 2 turn it into a spin of 2 about z.
    EXPECT_NEAR(body->GetAngularVelocity().z, 2.0f * 0.5f * 1.0f * 2.0f, 1e-5f);
}

TEST_F(CBodyMotionTest, CompoundShareGoesToTheRootCompound)
{
    CPhBody* body = Cube();
    const u32 root = Zone()->CreateCompound();
    const u32 child = Zone()->CreateCompound();
    // The body is put into the child below, so the impulse has to climb this parent link to reach
    // the root.
    Zone()->compounds.At(child)->parentCompound = Zone()->compounds.At(root)->self;
    body = Cube();
    body->compound = Zone()->compounds.At(child)->self;
    // A share of 1 hands the whole impulse to the compound, so the particles must stay at rest.
    body->params.compoundShare = 1.0f;
    EXPECT_TRUE(body->ApplyImpulseAtPoint(body->centre, {0, 0, 3}));
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(body->velocities[i].z, 0.0f);
    EXPECT_EQ(Zone()->compounds.At(root)->lastImpulse.z, 3.0f);
    EXPECT_EQ(Zone()->compounds.At(root)->pendingImpulse.z, 3.0f);
    // The compound the body belongs to directly gets nothing, or the same impulse would count
    // twice.
    EXPECT_EQ(Zone()->compounds.At(child)->pendingImpulse.z, 0.0f);
}

TEST_F(CBodyMotionTest, LocalImpulsesOnTrianglesAndEdges)
{
    CPhBody* body = Cube();
    body->savedInverseMass = 1.0f;
    // D = J x inverse mass x particle count = 8 J.
    const u32* tri = cube.triangles[0].vertex;
    // Weights of 1, 0, 0 put the point on the triangle's first corner. D is 8 x 0.375 = 3, and a
    // corner gets a third of D times its weight, so the first one gains 1 and the other two
    // nothing.
    EXPECT_TRUE(body->ApplyImpulseAtFeature({0, SPhFeatureRef::kKindTriangle, 1.0f, 0.0f, 0.0f}, {0.375f, 0, 0}));
    for (u32 i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(body->velocities[i].x, i == tri[0] ? 1.0f : 0.0f) << i;

    CPhBody* other = Cube();
    other->savedInverseMass = 1.0f;
    const u32* edge = cube.edges[0].particle;
    // A parameter of 0.25 weighs the first end with 0.75 and the second with 0.25. Each end gets
    // half of D = 8 times its weight, which makes 3 and 1.
    EXPECT_TRUE(other->ApplyImpulseAtFeature({0, SPhFeatureRef::kKindEdge, 0.25f, 0, 0}, {0, 1, 0}));
    EXPECT_FLOAT_EQ(other->velocities[edge[0]].y, 0.5f * 0.75f * 8.0f);
    EXPECT_FLOAT_EQ(other->velocities[edge[1]].y, 0.5f * 0.25f * 8.0f);
    EXPECT_FLOAT_EQ(other->velocities[edge[0]].y, 3.0f * other->velocities[edge[1]].y);
}

TEST_F(CBodyMotionTest, ImpulseAtFeaturePointSplitsRigidAndLocal)
{
    CPhBody* body = Cube();
    body->savedInverseMass = 1.0f;
    body->params.rigidShare = 0.5f;
    // The point is the centre, so the rigid half brings no spin and is equal on all particles; the
    // feature only says where the local half goes.
    EXPECT_TRUE(body->ApplyImpulseAtFeaturePoint(body->centre, {3, SPhFeatureRef::kKindParticle, 0, 0, 0}, {1, 0, 0}));
    // Rigid half: 0.5 on every particle; local half: 0.5 x 8 more on particle 3.
    EXPECT_FLOAT_EQ(body->velocities[0].x, 0.5f);
    EXPECT_FLOAT_EQ(body->velocities[3].x, 4.5f);
}

TEST_F(CBodyMotionTest, WakingKinematicBodies)
{
    // For a kinematic body sleep is a matter of sleepTimer having passed sleepDelay, and waking it
    // sets the timer back below the delay.
    CPhBody* body = Body(MakeBody(cube, CPhBody::kStateKinematic));
    struct SCase
    {
        u32 delay;
        u64 timer;
        u64 expected;
        bool woken;
    };
    // Past the delay: one below it; a delay of 0 stays at 0 (awake, not wrapped to 2^32 - 1); not past it:
    // unchanged.
    for (const SCase& c : {SCase{600000, 700000, 599999, true}, SCase{0, 5, 0, true}, SCase{600000, 100, 100, false}})
    {
        body->params.sleepDelay = c.delay;
        body->sleepTimer = c.timer;
        // A recognisable value to start from: waking replaces it with 0x7FFFFFFF, while in the row
        // whose timer is not past the delay it must still be 3 afterwards.
        body->cellRanges[0].cell[0] = 3;
        body->Wake(true, false);
        EXPECT_EQ(body->sleepTimer, c.expected) << c.delay << " " << c.timer;
        EXPECT_LE(body->sleepTimer, c.delay > 0 ? c.delay - 1 : 0) << c.delay;
        EXPECT_EQ(body->cellRanges[0].cell[0], c.woken ? 0x7FFFFFFF : 3) << c.delay;
    }
}

TEST_F(CBodyMotionTest, WakingASleepingBodyMovesItToTheDynamicGrid)
{
    CPhBody* body = Cube();
    // The stamp has to be set before the insertion, because it decides that the cells go into the
    // sleeping grid.
    body->sleepStamp = 9;
    body->InsertIntoGrid();
    // Makes sure there is something to move; otherwise the empty sleeping grid checked after the
    // wake would prove nothing.
    EXPECT_NE(Zone()->grids.grids[SPhZoneHashSet::kSleeping]->GetCellCount(), 0u);
    body->restTimer = 50;
    // Waking alone moves the cells from one grid to the other; the test does not insert the body
    // again.
    body->Wake(true, false);
    EXPECT_EQ(body->sleepStamp, 0u);
    EXPECT_EQ(body->restTimer, 0u);
    EXPECT_EQ(Zone()->grids.grids[SPhZoneHashSet::kSleeping]->GetCellCount(), 0u);
    EXPECT_NE(Zone()->grids.grids[SPhZoneHashSet::kDynamic]->GetCellCount(), 0u);
}

TEST_F(CBodyMotionTest, AttachmentLinksBothBodies)
{
    std::vector<SPhAttachmentPoint> points(1);
    // Points and records are matched by identifier, so the 77 has to appear in both lists.
    points[0].identifier = 77;
    std::vector<SPhAttachmentRecord> records(1);
    records[0].identifier = 77;
    STestMesh a;
    MakeUnitCube(&a);
    a.desc.attachmentPoints = {points.data(), 1, 0};
    a.desc.attachmentRecords = {records.data(), 1, 0};
    // Handles are kept rather than pointers, since making a further body can move the records;
    // Body looks the record up afresh each time.
    const SPhItemHandle body = MakeBody(a, 0);
    const SPhItemHandle host = MakeBody(a, 0);
    const SPhItemHandle bare = MakeBody(cube, 0);
    // This mesh has neither points nor records, so there is nothing to attach and the call reports
    // false.
    EXPECT_FALSE(Body(bare)->AttachToHost(host));
    EXPECT_TRUE(Body(body)->AttachToHost(host));
    ASSERT_EQ(Body(body)->attachments.iused, 1u);
    EXPECT_TRUE(Body(body)->attachments[0].host.IsSameItem(host));
    EXPECT_TRUE(Body(body)->linkedBodies[0].IsSameItem(host));
    // The link is kept on both sides: the host lists the body just as the body lists the host, and
    // counts it.
    EXPECT_TRUE(Body(host)->linkedBodies[0].IsSameItem(body));
    EXPECT_EQ(Body(host)->linkCount, 1);
    // No point of the mesh carries the identifier 78, so the request fails even though the host is
    // valid.
    EXPECT_FALSE(Body(body)->AttachPoint(78, host));
}

TEST_F(CBodyMotionTest, ReattachingAPointReplacesItsLinks)
{
    std::vector<SPhAttachmentPoint> points(1);
    points[0].identifier = 77;
    std::vector<SPhAttachmentRecord> records(1);
    records[0].identifier = 77;
    STestMesh a;
    MakeUnitCube(&a);
    a.desc.attachmentPoints = {points.data(), 1, 0};
    a.desc.attachmentRecords = {records.data(), 1, 0};
    const SPhItemHandle body = MakeBody(a, 0);
    const SPhItemHandle first = MakeBody(a, 0);
    const SPhItemHandle second = MakeBody(a, 0);
    // The same point attached again to the same host: one link on each side, not two.
    EXPECT_TRUE(Body(body)->AttachToHost(first));
    // Repeating the call must replace the link made before it. If it only added one, the counts
    // would read 2, and a later detach could leave one behind.
    EXPECT_TRUE(Body(body)->AttachToHost(first));
    EXPECT_EQ(Body(body)->attachments.iused, 1u);
    EXPECT_EQ(Body(body)->linkCount, 1);
    EXPECT_EQ(Body(body)->linkedBodies.iused, 1u);
    EXPECT_EQ(Body(first)->linkCount, 1);
    EXPECT_EQ(Body(first)->linkedBodies.iused, 1u);
    // Moved to another host: the first one forgets the body.
    EXPECT_TRUE(Body(body)->AttachToHost(second));
    // The old host keeps the link in three places, the count and two lists, and all of them have
    // to be emptied together.
    EXPECT_EQ(Body(first)->linkCount, 0);
    EXPECT_EQ(Body(first)->linkedBodies.iused, 0u);
    EXPECT_EQ(Body(first)->linkedItems.iused, 0u);
    ASSERT_EQ(Body(body)->linkedBodies.iused, 1u);
    EXPECT_TRUE(Body(body)->linkedBodies[0].IsSameItem(second));
    // Detached: nothing is left on any of the three.
    Body(body)->DetachAll();
    // Only the body was told to detach, so the clean state of the second host shows that the call
    // also cleared the other side.
    for (const SPhItemHandle& h : {body, first, second})
    {
        EXPECT_EQ(Body(h)->linkCount, 0);
        EXPECT_EQ(Body(h)->linkedBodies.iused, 0u);
        EXPECT_EQ(Body(h)->linkedItems.iused, 0u);
    }
}

TEST_F(CBodyMotionTest, OrientingToTheHostPlacesTheRestShapeWhereTheHostsAttachmentFramePutsIt)
{
    // Two attachment points alike but for the frame they take on the host: one shifted 2 up.
    std::vector<SPhAttachmentPoint> plain(1), raised(1);
    for (std::vector<SPhAttachmentPoint>* points : {&plain, &raised})
    {
        SPhAttachmentPoint& p = (*points)[0];
        p.identifier = 77;
        p.triangle = 0;
        // All the weight on one corner puts the attachment exactly on the first vertex of triangle
        // 0.
        p.weights[0] = 1.0f;
        p.restFrame = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
        p.hostFrame = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    }
    // The frames are nine rotation entries followed by the translation, so element 10 is the shift
    // along y.
    raised[0].hostFrame.m[10] = 2.0f;
    std::vector<SPhAttachmentRecord> records(1);
    records[0].identifier = 77;
    STestMesh a, b, h;
    MakeUnitCube(&a);
    MakeUnitCube(&b);
    MakeUnitCube(&h);
    a.desc.attachmentPoints = {plain.data(), 1, 0};
    b.desc.attachmentPoints = {raised.data(), 1, 0};
    h.desc.attachmentPoints = {plain.data(), 1, 0};
    a.desc.attachmentRecords = b.desc.attachmentRecords = h.desc.attachmentRecords = {records.data(), 1, 0};
    // A host without collision particles frames its attachment with its body frame (unturned, its origin).
    h.desc.collisionParticleCount = 0;
    const SPhItemHandle host = MakeBody(h, 0, {5.0f, 0.0f, 0.0f});
    // near and far share a mesh and differ only in where they start; up starts where near does but
    // uses the raised frame.
    const SPhItemHandle near = MakeBody(a, 0, {0.0f, 0.0f, 0.0f});
    const SPhItemHandle far = MakeBody(a, 0, {-9.0f, 3.0f, 1.0f});
    const SPhItemHandle up = MakeBody(b, 0, {0.0f, 0.0f, 0.0f});
    EXPECT_FALSE(Body(near)->OrientToHost()) << "no attachment yet";
    // In this loop h is a handle and hides the mesh of the same name. Attaching has to come before
    // orienting, which returns false without an attachment.
    for (const SPhItemHandle& h : {near, far, up})
    {
        ASSERT_TRUE(Body(h)->AttachToHost(host));
        EXPECT_TRUE(Body(h)->OrientToHost());
    }
    // Wherever a body started, it ends in one place; the raised frame puts it 2 higher, shape unchanged.
    const CArray<CVector3>& p = Body(near)->positions;
    EXPECT_LT(MaxDifference(Body(far)->positions, Copy(p)), 1e-5f);
    for (u64 i = 0; i < p.iused; ++i)
    {
        const CVector3 d = Body(up)->positions[i] - p[i];
        EXPECT_NEAR(d.x, 0.0f, 1e-5f);
        EXPECT_NEAR(d.y, 2.0f, 1e-5f);
        EXPECT_NEAR(d.z, 0.0f, 1e-5f);
        // Distances to particle 0 match those of the rest shape, so the body was placed rigidly
        // and not stretched towards the host.
        EXPECT_NEAR(Length(p[i] - p[0]), Length(a.desc.restPositions.data[i] - a.desc.restPositions.data[0]), 1e-5f);
    }
    EXPECT_LT(MaxDifference(Body(near)->sweepStart, Copy(p)), 1e-6f) << "the sweep starts where the body now is";
    // p refers to the live array that the next call writes, so the placed positions are copied out
    // first.
    const std::vector<CVector3> placed = Copy(p);
    EXPECT_TRUE(Body(near)->OrientToHost());
    EXPECT_LT(MaxDifference(Body(near)->positions, placed), 1e-5f) << "a second call changes nothing";
}

TEST_F(CBodyMotionTest, FeaturePointsAndClusters)
{
    // The offset along z tells the two queries apart: a rest point must not contain it, a current
    // point must.
    CPhBody* body = Cube({0, 0, 5});
    const u32* e = cube.edges[0].particle;
    const CVector3 rest = body->GetRestFeaturePoint({0, SPhFeatureRef::kKindEdge, 0.25f, 0, 0});
    const CVector3 expected = cube.rest[e[0]] * 0.75f + cube.rest[e[1]] * 0.25f;
    EXPECT_FLOAT_EQ(rest.x, expected.x);
    // The cube has no particle 99, so the query falls back to the centre of mass offset instead of
    // reading past the array.
    const CVector3 fallback = body->GetRestFeaturePoint({99, SPhFeatureRef::kKindParticle, 0, 0, 0});
    EXPECT_FLOAT_EQ(fallback.x, cube.desc.centreOfMassOffset.x);
    const CVector3 current = body->GetFeaturePoint({0, SPhFeatureRef::kKindEdge, 0.25f, 0, 0});
    EXPECT_FLOAT_EQ(current.z, expected.z + 5.0f);
    const CVector3 n = body->GetTriangleNormal(0);
    EXPECT_LT(n.z, 0.0f);  // the bottom face points down
    // An index past the mesh yields the zero vector, which a caller can tell from a real unit
    // normal.
    EXPECT_EQ(LengthSquared(body->GetTriangleNormal(0xFFFFFFFF)), 0.0f);

    STestMesh level;
    // Twelve particles in a row, split into three adjoining clusters: 0 to 3, 4 to 6 and 7 to 11.
    for (u32 i = 0; i < 12; ++i)
        level.rest.push_back({f32(i), 0, 0});
    const u16 ranges[3][2] = {{0, 4}, {4, 3}, {7, 5}};
    // The same ranges serve for particles and for triangles, so one table covers both searches.
    for (const auto& r : ranges)
    {
        SPhMeshCluster k = {};
        k.firstParticle = r[0];
        k.particleCount = r[1];
        k.firstTriangle = r[0];
        k.triangleCount = r[1];
        k.bounds = SPhDop18::FromBox({0, 0, 0}, {1, 1, 1});
        level.clusters.push_back(k);
    }
    level.Finish(0);
    CPhBody* clustered = Body(MakeBody(level, CPhBody::kStateFixed));
    for (u32 i = 0; i < 12; ++i)
        EXPECT_EQ(clustered->FindClusterOfParticle(i), i < 4 ? 0u : (i < 7 ? 1u : 2u)) << i;
    // Indices past every range end the search at the last cluster, not one past it.
    EXPECT_EQ(clustered->FindClusterOfTriangle(500), 2u);
    SPhDop18 d;
    // Neither index names one of the three clusters, and both calls must give an empty box. The
    // second, 0x1FFFF, has the same low 16 bits as the first.
    clustered->GetClusterDop(&d, 0xFFFF);
    EXPECT_TRUE(d.IsEmpty());
    clustered->GetClusterDop(&d, 0x10000 | 0xFFFF);
    EXPECT_TRUE(d.IsEmpty());
    // Cluster bounds are stored in the mesh's own space, and the query moves them by the body's
    // placement: a minimum y of 0 becomes 2.
    clustered->placement.translation = {0, 2, 0};
    clustered->GetClusterDop(&d, 1);
    EXPECT_FLOAT_EQ(d.min[1], 2.0f);
}

TEST(ClusterSearchTest, SearchOfAnIndexBelowEveryRangeEnds)
{
    // First cluster starts at 5: index 0 sends hi below 0 at mid 0, which must end the search.
    std::vector<SPhMeshCluster> clusters(2);
    clusters[0].firstEdge = 5;
    clusters[0].edgeCount = 2;
    clusters[1].firstEdge = 7;
    clusters[1].edgeCount = 2;
    SPhMeshDesc mesh = {};
    mesh.clusters = {clusters.data(), 2, 0};
    // A body on its own, outside any zone, is enough here: the search works on the clusters of the
    // mesh description.
    CPhBody body;
    body.params.meshDescriptor = &mesh;
    // The 0 is merely where the search stopped; cluster 0 begins at edge 5 and does not contain
    // edge 0.
    EXPECT_EQ(body.FindClusterOfEdge(0), 0u);
    EXPECT_EQ(body.FindClusterOfEdge(8), 1u);
    // Detaches the local description so that the body's destructor does not find it.
    body.params.meshDescriptor = nullptr;
}

TEST_F(CBodyMotionTest, SettingsClampAndSwitchFlags)
{
    CPhBody* body = Cube();
    // Pairs of input and stored value: anything outside 0 to 1 is clamped to the nearer end.
    const std::pair<f32, f32> cases[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {0.4f, 0.4f}};
    for (const auto& [in, out] : cases)
    {
        body->SetShapeStiffness(in);
        EXPECT_EQ(body->params.shapeStiffness, out);
    }
    body->weightScale = 0.5f;
    body->SetWeightScaled(true);
    EXPECT_FLOAT_EQ(body->GetSimulationWeight(), 0.5f);
    // Switching the scaling off writes 1 over weightScale, so the 0.5 is lost and would have to be
    // set again.
    body->SetWeightScaled(false);
    EXPECT_EQ(body->weightScale, 1.0f);
    body->params.featureFlags |= CPhBody::kFeatureWeightZero;
    EXPECT_EQ(body->GetSimulationWeight(), 0.0f);
    // Both flags are set at this point, so the result of 1 shows that this one overrides the zero
    // weight.
    body->params.featureFlags |= CPhBody::kFeatureLiftRules;
    EXPECT_EQ(body->GetSimulationWeight(), 1.0f);
}

TEST_F(CBodyMotionTest, SkinningMatrixOfDisabledZeroedAndLiveBodies)
{
    CPhBody* body = Cube();
    CMatrix34 M = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 5, 6, 7}};
    const CMatrix34 identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    f32 out[24];
    // Fills both 12-float slots with a pattern, so that an entry left unwritten cannot match by
    // accident.
    std::memset(out, 0xCD, sizeof(out));
    // Slot 1 begins at out[12]; slot 0 is left for the calls further down.
    body->WriteSkinningMatrix(out, 1, M, identity);
    // Transposed: row j = column j of the rotation, then translation j.
    const f32 live[12] = {0, -1, 0, 5, 1, 0, 0, 6, 0, 0, 1, 7};
    // The first row is made of elements 0, 3 and 6 of M, followed by the x translation: 0, -1, 0,
    // 5.
    for (u32 i = 0; i < 12; ++i)
        EXPECT_EQ(out[12 + i], live[i]) << i;
    // A disabled body writes the identity and ignores M, so its vertices stay where the mesh has
    // them.
    body->params.behaviourFlags |= CPhBody::kBehaviourDisabled;
    body->WriteSkinningMatrix(out, 0, M, identity);
    const f32 id[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 i = 0; i < 12; ++i)
        EXPECT_EQ(out[i], id[i]) << i;
    // Set in addition to the disabled bit, and it wins: all twelve entries become 0.
    body->params.behaviourFlags |= CPhBody::kBehaviourZeroSkin;
    body->WriteSkinningMatrix(out, 0, M, identity);
    for (u32 i = 0; i < 12; ++i)
        EXPECT_EQ(out[i], 0.0f) << i;
}

TEST_F(CBodyMotionTest, VolumeOfClosedAndOpenSurfaces)
{
    const SPhTriangleSpan tris = {cube.triangles.data(), sizeof(SPhMeshTriangle), cube.triangles.size()};
    // The last argument is 0 here and 7 in the next call; a closed surface must give the same
    // volume with both.
    EXPECT_NEAR(PhTriangleMeshVolume(SPhVec3Span::Packed(cube.rest.data(), 8), tris, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(PhTriangleMeshVolume(SPhVec3Span::Packed(cube.rest.data(), 8), tris, 7), 1.0f, 1e-6f);
    STestMesh open;
    MakeUnitCube(&open);
    // Finishing again without flags leaves out the closed-surface mark, though the triangles are
    // the same.
    open.Finish(0);
    CPhBody* body = Body(MakeBody(open, 0));
    body->params.areaScale = 0.5f;
    // areaScale was changed after the body was made, so the volume has to be recomputed. The
    // expected 3 is the cube's surface of 6 times 0.5.
    body->UpdateVolume();
    EXPECT_NEAR(body->volume, 3.0f, 1e-5f);
}

TEST_F(CBodyMotionTest, IntegratePositionsFirstIterationAtFullStep)
{
    CPhBody* body = Cube();
    Zone()->dt = 0.5f;
    Zone()->collisionIteration = 0;
    body->params.behaviourFlags |= CPhBody::kBehaviourSubStepScaling;
    // Moves the particles but not the sweep starts; the step of 1 over a dt of 0.5 is the velocity
    // of 2 expected below.
    for (u32 i = 0; i < 8; ++i)
        body->positions[i].x += 1.0f;
    const std::vector<CVector3> before = Copy(body->positions);
    body->IntegratePositions(1.0f);
    EXPECT_EQ(MaxDifference(body->positions, before), 0.0f);
    EXPECT_FLOAT_EQ(body->velocities[2].x, 2.0f);
    // Corrections move the particles by dt x correction; x = 0.5 re-places them halfway along the sweep.
    body->velocityCorrections[0] = {0, 4, 0};
    body->IntegratePositions(0.5f);
    EXPECT_FLOAT_EQ(body->velocities[0].y, 4.0f);
    // The velocity rises from 0 to 4, a full step would be 4 x 0.5 = 2, and half of the sweep
    // leaves 1. On x the particle goes half of its step of 1.
    EXPECT_FLOAT_EQ(body->positions[0].y, 1.0f);
    EXPECT_FLOAT_EQ(body->positions[0].x, 0.5f);
}

TEST_F(CBodyMotionTest, ParticleChannelsFromGroups)
{
    STestMesh skinned;
    MakeUnitCube(&skinned);
    // The group is a range over these two lists: particle 1 with weight 0.5 and particle 2 with
    // weight 0.25.
    skinned.groupIndices = {1, 2};
    skinned.groupWeights = {0.5f, 0.25f};
    SPhParticleGroup g = {};
    g.name = ZYR_SYM("arm");
    g.first = 0;
    g.count = 2;
    skinned.groups.push_back(g);
    skinned.Finish(SPhMeshDesc::kFlagClosedSurface | SPhMeshDesc::kFlagSkinData);
    CPhBody* body = Body(MakeBody(skinned, 0));
    // The channels are indexed below, so the test stops here if the skinned mesh did not get one
    // entry per particle.
    ASSERT_EQ(body->particleChannels.iused, 8u);
    body->params.channelScale0 = 2.0f;
    body->params.channelGroup[0] = ZYR_SYM("arm");
    body->params.featureFlags |= CPhBody::kFeatureChannel2;
    body->UpdateParticleChannels();
    // Particle 0 is outside the group and reads 0; members read scale times weight, 2 x 0.5 = 1
    // and 2 x 0.25 = 0.5. Channel 2 is switched on without a group being set for it here, and
    // particle 0 reads 1 there.
    EXPECT_FLOAT_EQ(body->particleChannels[0].x, 0.0f);
    EXPECT_FLOAT_EQ(body->particleChannels[1].x, 1.0f);
    EXPECT_FLOAT_EQ(body->particleChannels[2].x, 0.5f);
    EXPECT_FLOAT_EQ(body->particleChannels[0].z, 1.0f);
    // With no blend, a second set changes nothing.
    body->channelGroupSecond[0] = ZYR_SYM("arm");
    body->UpdateParticleChannels();
    EXPECT_FLOAT_EQ(body->particleChannels[1].x, 1.0f);
}

TEST_F(CBodyMotionTest, TargetBlendPullsGroupMembersToThePlacedRestShape)
{
    STestMesh target;
    MakeUnitCube(&target);
    target.groupIndices = {6, 7};
    target.groupWeights = {1.0f, 0.5f};
    SPhParticleGroup g = {};
    g.flags = SPhParticleGroup::kFlagTargetBlend;
    g.count = 2;
    target.groups.push_back(g);
    target.Finish();
    CPhBody* body = Body(MakeBody(target, 0));
    // The target is the rest shape under the body's placement, so it lies 10 further along z than
    // the particles do.
    body->placement.translation = {0, 0, 10};
    Zone()->stepRatio = 1.0f;
    // Shifts all particles, so that the ones outside the group can be seen to keep the shift.
    for (u32 i = 0; i < 8; ++i)
        body->positions[i].x += 1.0f;
    body->BlendToTargetShape(1.0f);
    // Weight 1: exactly onto the placed rest position; weight 0.5 with exponent 1: halfway; others untouched.
    EXPECT_FLOAT_EQ(body->positions[6].x, target.rest[6].x);
    EXPECT_FLOAT_EQ(body->positions[6].z, target.rest[6].z + 10.0f);
    EXPECT_FLOAT_EQ(body->positions[7].z, target.rest[7].z + 5.0f);
    EXPECT_FLOAT_EQ(body->positions[0].x, target.rest[0].x + 1.0f);
    // Particle 6 travels by (-1, 0, 10), a length of about 10.05, and the largest correction has
    // to reflect the whole vector and not just its z part.
    EXPECT_GT(body->maxCorrection, 10.0f);
}

TEST_F(CBodyMotionTest, FittedOrientationIsTheRotationOfTheRestShape)
{
    CPhBody* body = Cube();
    CVector4 q;
    // The axis is divided by its length, because a quaternion built from an axis that is not of
    // unit length would not be a pure rotation.
    QuatFromAxisAngle(&q, 0.7f, CVector3{0.3f, 0.8f, -0.52f} * (1.0f / Length({0.3f, 0.8f, -0.52f})));
    const CVector3 c = {4, 5, 6};
    for (u32 i = 0; i < 8; ++i)
    {
        CVector3 r;
        QuatRotateVector(&r, cube.fitting[i], q);
        body->positions[i] = c + r;
    }
    // Only the particles were written, so centre and orientation are out of date until this call
    // fits them again.
    body->UpdateFrame();
    // The fit may return q or -q, which are the same rotation; the sign brings both to the same
    // half before the components are compared.
    const f32 sign = body->orientation.w * q.w < 0.0f ? -1.0f : 1.0f;
    EXPECT_NEAR(sign * body->orientation.x, q.x, 1e-5f);
    EXPECT_NEAR(sign * body->orientation.y, q.y, 1e-5f);
    EXPECT_NEAR(sign * body->orientation.z, q.z, 1e-5f);
    EXPECT_NEAR(sign * body->orientation.w, q.w, 1e-5f);
    // The origin of the descriptor lies where the rotated rest origin does.
    CVector3 o;
    // Seen from the centre of mass the descriptor's origin lies at minus the offset; turned by q
    // and moved by c, it is the point GetOrigin must return.
    QuatRotateVector(&o, CVector3{0, 0, 0} - cube.desc.centreOfMassOffset, q);
    const CVector3 origin = body->GetOrigin();
    EXPECT_NEAR(origin.x, c.x + o.x, 1e-5f);
    EXPECT_NEAR(origin.y, c.y + o.y, 1e-5f);
}

TEST_F(CBodyMotionTest, SkinDrivenBodyOnlyMarksItsSweepReset)
{
    STestMesh skinned;
    MakeUnitCube(&skinned);
    skinned.Finish(SPhMeshDesc::kFlagClosedSurface | SPhMeshDesc::kFlagSkinData);
    CPhBody* body = Body(MakeBody(skinned, CPhBody::kStateSkinDriven));
    const CVector3 target = {9, 9, 9};
    // For a skin-driven body the target is not applied: corner 7 keeps its sweep start of 1
    // instead of going to 9, and a pending mark is set along with the teleported state.
    body->ResetSweep(false, &target);
    EXPECT_NE(body->params.behaviourFlags & CPhBody::kBehaviourSkinResetPending, 0u);
    EXPECT_EQ(body->sweepStart[7].x, 1.0f);
    EXPECT_NE(body->params.stateFlags & CPhBody::kStateTeleported, 0u);
}

TEST_F(CBodyMotionTest, SettledTestsDisplacementAndVelocityDrift)
{
    CPhBody* body = Cube();
    EXPECT_TRUE(body->IsSettled(0.01f));
    // A single particle off its sweep start by 0.02 is enough to unsettle the whole body at a
    // tolerance of 0.01, but not at 0.03.
    body->positions[3].y += 0.02f;
    EXPECT_FALSE(body->IsSettled(0.01f));
    EXPECT_TRUE(body->IsSettled(0.03f));
    // With a drift tolerance, a displacement that the previous velocity does not explain is not settled.
    Zone()->dt = 1.0f;
    // With a dt of 1 the displacement means a velocity of 0.02, which differs from the previous
    // velocity of 0 by more than 0.001. Once the previous velocity is set to the same 0.02 the
    // difference vanishes and the body counts as settled again.
    body->restVelocityTolerance = 0.001f;
    EXPECT_FALSE(body->IsSettled(0.03f));
    body->previousVelocities[3] = {0.0f, 0.02f, 0.0f};
    EXPECT_TRUE(body->IsSettled(0.03f));
}
