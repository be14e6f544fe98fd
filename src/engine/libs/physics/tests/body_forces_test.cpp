#include "physics/tests/body_test_support.h"

#include "numerics/random.h"

#include <cmath>
#include <limits>

using namespace NZyrEngine;

namespace
{
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

class CBodyForcesTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
        Zone()->dt = 0.02f;
        Zone()->stepRate = 50.0f;
        Zone()->elapsedMicroseconds = 20000;
        Zone()->requestUs = 20000;
        Zone()->stepScale = 1.0f;
        // Free fall: neither medium pushes back.
        Zone()->medium.airDensity = 0.0f;
        Zone()->medium.waterDensity = 0.0f;
    }
    // A dynamic unit cube of mass 1 at offset with the given state flags, in gravity (0, -10, 0).
    CPhBody* Cube(u32 stateFlags, const CVector3& offset = {0, 0, 0})
    {
        CPhBody* body = Body(MakeBody(cube, stateFlags, offset));
        body->params.mass = 1.0f;
        body->params.inverseMass = 1.0f;
        body->params.timeScale = 1.0f;
        body->bodyGravity = {0.0f, -10.0f, 0.0f};
        return body;
    }
    // One step of the free-fall loop: forces, then the positions follow the velocities.
    static void Step(CPhBody* body, f32 dt)
    {
        body->BeginFrame();
        for (u64 i = 0; i < body->positions.iused; ++i)
        {
            body->sweepStart[i] = body->positions[i];
            body->positions[i].Add(body->velocities[i] * dt);
        }
    }

    STestMesh cube;
};

TEST_F(CBodyForcesTest, FreeFallFollowsTheDiscreteSum)
{
    CPhBody* body = Cube(CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy);
    for (int k = 0; k < 10; ++k)
        Step(body, 0.02f);
    // Sum over k = 1..10 of k x g dt x dt = 10 x 0.02^2 x 10 x 11 / 2.
    for (u32 i = 0; i < 8; ++i)
        EXPECT_NEAR(body->positions[i].y, cube.rest[i].y - 0.22f, 1e-5f) << i;
    EXPECT_NEAR(body->velocities[0].y, -2.0f, 1e-5f);
}

TEST_F(CBodyForcesTest, WithoutFluidOrBuoyancyFlagsGravityDoesNotReachTheBody)
{
    for (u32 flags : {0u, CPhBody::kStateFluidForces, CPhBody::kStateBuoyancy})
    {
        CPhBody* body = Cube(flags);
        for (int k = 0; k < 3; ++k)
            Step(body, 0.02f);
        for (u32 i = 0; i < 8; ++i)
            EXPECT_EQ(body->positions[i].y, cube.rest[i].y) << flags;
    }
}

TEST_F(CBodyForcesTest, SubmergedBodyAsDenseAsTheWaterFloats)
{
    Zone()->medium.waterDensity = 2.0f;
    Zone()->medium.valueD = Zone()->medium.valueE = 0.0f;
    Zone()->medium.valueC = 100.0f; // the surface lies far above the cube
    CPhBody* body = Cube(CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy);
    body->params.mass = 2.0f; // unit volume: density 2
    body->params.inverseMass = 0.5f;
    body->BeginFrame();
    for (u32 i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ(body->contactRecords[i].sum[1], 0.0f) << "the acceleration replaced the fraction";
        EXPECT_NEAR(Length(body->velocities[i]), 0.0f, 1e-6f) << i;
    }
}

TEST_F(CBodyForcesTest, SubmersionOfTheCubeAndOfAParticleOnNoTriangle)
{
    STestMesh mesh;
    MakeUnitCube(&mesh);
    mesh.rest.push_back({0.5f, 0.5f, 0.5f}); // a ninth particle on no triangle
    mesh.Finish();
    CPhBody* body = Body(MakeBody(mesh, 0));
    // Plane y = 0.5 (normal +y): the bottom corners lie below on every face they touch... partly.
    body->UpdateSubmersion({0, 1, 0}, 2.0f);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(body->contactRecords[i].sum[1], 1.0f) << i;
    EXPECT_EQ(body->contactRecords[8].sum[1], 0.0f);
    body->UpdateSubmersion({0, 1, 0}, -kInf);
    for (u32 i = 0; i < 9; ++i)
        EXPECT_EQ(body->contactRecords[i].sum[1], 0.0f) << i;
}

TEST_F(CBodyForcesTest, AccumulatedForcesSkipDegenerateSteps)
{
    CPhBody* body = Cube(0);
    body->contactRecords[0].sum[0] = 3.0f;
    EXPECT_FLOAT_EQ(body->ApplyAccumulatedForces(0.5f, {0, 4, 0}), 5.0f);
    EXPECT_FLOAT_EQ(body->velocities[0].x, 1.5f);
    EXPECT_FLOAT_EQ(body->velocities[0].y, 2.0f);
    EXPECT_EQ(body->contactRecords[0].sum[0], 0.0f);
    // A zero step scale gives an infinite clamped step: nothing applied.
    body->params.behaviourFlags |= CPhBody::kBehaviourClampedForceStep;
    body->params.timeScale = 0.0f;
    EXPECT_EQ(body->ApplyAccumulatedForces(0.5f, {0, 4, 0}), 0.0f);
    EXPECT_FLOAT_EQ(body->velocities[0].y, 2.0f);
    CPhBody empty;
    EXPECT_EQ(empty.ApplyAccumulatedForces(0.5f, {0, 4, 0}), 0.0f);
}

TEST_F(CBodyForcesTest, ClipTriangleCases)
{
    const CVector3 up = {0, 1, 0};
    CVector3 wet = {-1, -1, -1};
    CVector3 dry = {-1, -1, -1};
    // Lone corner c0 below; the plane cuts the two edges from it at their midpoints.
    EXPECT_FLOAT_EQ(CPhBody::ClipTriangleByPlane({0, -1, 0}, {1, 1, 0}, {-1, 1, 0}, up, 0.0f, &wet, &dry), 0.25f);
    EXPECT_FLOAT_EQ(wet.x, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(wet.y, 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(wet.z, 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(dry.x, 0.25f);
    EXPECT_FLOAT_EQ(dry.y, 0.375f);
    // Lone corner above: the wet share is the rest.
    EXPECT_FLOAT_EQ(CPhBody::ClipTriangleByPlane({0, 1, 0}, {1, -1, 0}, {-1, -1, 0}, up, 0.0f, &wet, &dry), 0.75f);
    struct SCase
    {
        CVector3 c0, c1, c2;
        f32 d;
        f32 fraction;
    };
    const SCase cases[] = {
        {{0, 0, 0}, {1, 1, 0}, {0, 1, 1}, 0.0f, 0.0f},     // a corner on the plane counts as above
        {{0, -1, 0}, {1, -1, 0}, {0, -2, 1}, 0.0f, 1.0f},  // fully below
        {{0, -1, 0}, {0, 1, 0}, {0, 3, 0}, 0.0f, 0.0f},    // degenerate and crossing
        {{0, -1, 0}, {0, -2, 0}, {0, -3, 0}, 0.0f, 1.0f},  // degenerate and below
        {{0, -1, 0}, {1, -1, 0}, {0, -2, 1}, -kInf, 0.0f}, // no surface
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CPhBody::ClipTriangleByPlane(c.c0, c.c1, c.c2, up, c.d, &wet, &dry), c.fraction) << c.c2.y;
}

TEST_F(CBodyForcesTest, BuoyancyUsesDefaultDensityAndDrawsEvenWithoutTheFlag)
{
    CRandom random(7);
    random.NextU32(); // fill the first block so that the index counts the draws
    ASSERT_TRUE(SetThreadRandom(&random));
    Zone()->medium.airDensity = 1.0f;
    CPhBody* body = Cube(0);
    body->volume = 0.0f;
    body->defaultDensity = 4.0f;
    body->accelerationBase = {1, 0, 0};
    const u32 before = random.GetIndex();
    body->ApplyBuoyancy({0, -10, 0});
    EXPECT_EQ(random.GetIndex() - before, 16u) << "two draws per particle";
    EXPECT_FLOAT_EQ(body->contactRecords[0].sum[0], 1.0f);
    EXPECT_FLOAT_EQ(body->contactRecords[0].sum[1], 0.0f);
    body->params.stateFlags |= CPhBody::kStateBuoyancy;
    Zone()->medium.valueA = Zone()->medium.valueB = 0.0f;
    body->ApplyBuoyancySingleMedium({0, -10, 0});
    // V = 1 / 4: e = 1 - 1 x 0.25 = 0.75.
    EXPECT_FLOAT_EQ(body->contactRecords[3].sum[1], -7.5f);
    SetThreadRandom(nullptr);
}

TEST_F(CBodyForcesTest, BoundingSphereAndLinkRemoval)
{
    CPhBody* body = Cube(0);
    CVector3 c;
    f32 r = 0.0f;
    body->GetBoundingSphere(&c, &r);
    EXPECT_FLOAT_EQ(c.x, 0.5f);
    EXPECT_FLOAT_EQ(r, std::sqrt(0.75f));
    SPhItemHandle a = body->self;
    SPhItemHandle b = body->self;
    b.serial += 1;
    body->linkedItems.Add(a);
    body->linkCount = 1;
    EXPECT_EQ(body->RemoveLinkedItem(b), 1) << "an item that is not linked leaves the count";
    EXPECT_EQ(body->RemoveLinkedItem(a), 0);
    EXPECT_EQ(body->linkedItems.iused, 0u);
}

TEST_F(CBodyForcesTest, MotionInterfaceEdges)
{
    CPhBody* body = Cube(0);
    body->params.stateFlags &= ~CPhBody::kStateTouched;
    body->AddLinearVelocity({0.0003f, 0, 0}, false); // |dv|^2 = 9e-8, below 2^-23
    EXPECT_EQ(body->velocities[0].x, 0.0f);
    EXPECT_EQ(body->params.stateFlags & CPhBody::kStateTouched, 0u);
    body->AddLinearVelocity({1, 0, 0}, true);
    EXPECT_EQ(body->velocities[5].x, 1.0f);
    EXPECT_EQ(body->previousVelocities[5].x, 1.0f);
    EXPECT_NE(body->params.stateFlags & CPhBody::kStateTouched, 0u);

    const CVector3 p0 = body->positions[0];
    body->Teleport({0, 0, 0}, false, false, false);
    EXPECT_EQ(body->positions[0].x, p0.x);
    body->Teleport({2, 0, 0}, false, false, false);
    EXPECT_EQ(body->positions[0].x, p0.x + 2.0f);
    EXPECT_EQ(body->sweepStart[0].x, p0.x + 2.0f);
    EXPECT_EQ(body->velocities[0].x, 1.0f) << "a teleport keeps velocities";

    // A sleeping body in a zone that freezes sleepers is touched, not moved.
    body->sleepStamp = 5;
    body->params.stateFlags &= ~CPhBody::kStateTouched;
    Zone()->bodyFlags |= CPhZone::kBodyFlagFrozenSleepers;
    body->Displace({0, 1, 0}, true);
    EXPECT_EQ(body->positions[0].y, p0.y);
    EXPECT_NE(body->params.stateFlags & CPhBody::kStateTouched, 0u);
    Zone()->bodyFlags = 0;
    body->Displace({0, 1, 0}, true);
    EXPECT_EQ(body->positions[0].y, p0.y + 1.0f);
    EXPECT_FLOAT_EQ(body->velocityCorrections[0].y, -50.0f);
}

TEST_F(CBodyForcesTest, AngularVelocityChangeAddsTheSpin)
{
    CPhBody* body = Cube(0);
    body->AddLinearVelocity({1, 0, 0}, false);
    const CVector3 dw = {0, 2, 0};
    body->AddAngularVelocity(dw);
    for (u32 i = 0; i < 8; ++i)
    {
        const CVector3 expected = CVector3{1, 0, 0} + Cross(dw, body->positions[i] - body->referenceCentre);
        EXPECT_NEAR(Length(body->velocities[i] - expected), 0.0f, 1e-5f) << i;
    }
    body->SetAngularVelocity({0, 0, 0});
    EXPECT_NEAR(Length(body->GetAngularVelocity()), 0.0f, 1e-4f);
}

TEST_F(CBodyForcesTest, RestingBodyReturnsToItsSweepStartsPastTheSleepDelay)
{
    CPhBody* body = Cube(0);
    body->params.sleepSpeed = 0.1f;
    body->params.sleepDelay = 600000;
    for (u32 i = 0; i < 8; ++i)
        body->positions[i].y += 0.0001f; // a creep below sleepSpeed x dt
    for (int k = 0; k < 30; ++k)
        body->UpdateRest();
    EXPECT_EQ(body->sleepTimer, 600000u);
    EXPECT_NE(body->positions[0].y, body->sweepStart[0].y);
    body->UpdateRest();
    EXPECT_EQ(body->positions[0].y, body->sweepStart[0].y);
    // A real move resets the timer.
    body->positions[0].y += 1.0f;
    body->UpdateRest();
    EXPECT_EQ(body->sleepTimer, 0u);
}

TEST_F(CBodyForcesTest, BeginFrameClampsEachParticlesTravelAndTheMeanSpeed)
{
    // dt = 0.02: the limit L = 16 / dt = 800 holds a particle's travel |v| dt (so |v| to L / dt = 40,000) and the
    // mean velocity (to L). One corner of the cube moves, the others rest.
    const f32 L = 16.0f / 0.02f;
    struct SCase
    {
        f32 corner;
        f32 kept;
        f32 mean;
    };
    const SCase cases[] = {
        // Twice L: within a particle's limit, kept; the mean (200) within L.
        {2.0f * L, 2.0f * L, 2.0f * L / 8.0f},
        // Just below L / dt: kept; the mean (about 5,000) is cut to L.
        {0.99f * L / 0.02f, 0.99f * L / 0.02f, L},
        // Twice L / dt: the particle is slowed to L / dt; the mean of the velocities it started with (10,000) is
        // cut to L.
        {2.0f * L / 0.02f, L / 0.02f, L},
    };
    for (const SCase& c : cases)
    {
        CPhBody* body = Cube(0);
        body->velocities[0] = {c.corner, 0, 0};
        body->BeginFrame();
        // The history holds the clamped velocity, before the mean was restored.
        EXPECT_FLOAT_EQ(body->previousVelocities[0].x, c.kept) << c.corner;
        EXPECT_NEAR(body->linearVelocity.x, c.mean, c.mean * 1e-5f) << c.corner;
        EXPECT_LE(Length(body->linearVelocity), L * 1.0001f) << c.corner;
    }
}

TEST_F(CBodyForcesTest, BeginFrameDropsAVelocityThatIsNotFinite)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    for (const CVector3& bad : {CVector3{kInf, 0, 0}, CVector3{-kInf, kInf, 0}, CVector3{0, nan, 0}})
    {
        CPhBody* body = Cube(0);
        for (u64 i = 0; i < body->velocities.iused; ++i)
            body->velocities[i] = {1.0f, 0, 0};
        body->velocities[0] = bad;
        body->BeginFrame();
        // The bad particle stops; the others keep their own velocities instead of taking on a NaN mean.
        EXPECT_EQ(Length(body->velocities[0]), 0.0f) << bad.x << " " << bad.y;
        for (u64 i = 1; i < body->velocities.iused; ++i)
        {
            EXPECT_FLOAT_EQ(body->velocities[i].x, 1.0f) << i;
            EXPECT_EQ(body->velocities[i].y, 0.0f) << i;
        }
        EXPECT_FLOAT_EQ(body->linearVelocity.x, 7.0f / 8.0f);
    }
}
} // namespace

namespace
{
f32 MeanX(const CPhBody* body)
{
    f32 s = 0.0f;
    for (u64 i = 0; i < body->velocities.iused; ++i)
        s += body->velocities[i].x;
    return s / static_cast<f32>(body->velocities.iused);
}

TEST_F(CBodyForcesTest, WindPushesTheBodyAlongAndZeroScaleDoesNothing)
{
    CPhBody* body = Cube(0);
    body->dragArea = 1.0f;
    body->windScale = 0.0f;
    EXPECT_FALSE(body->ApplyWind({10, 0, 0}));
    EXPECT_EQ(MeanX(body), 0.0f);
    body->windScale = 1.0f;
    EXPECT_TRUE(body->ApplyWind({10, 0, 0}));
    EXPECT_GT(MeanX(body), 0.0f);
    EXPECT_LT(MeanX(body), 10.0f);
    EXPECT_TRUE(std::isfinite(body->velocities[0].y));
}

TEST_F(CBodyForcesTest, FlowDragPullsTowardTheFlowAndStillWaterDamps)
{
    Zone()->medium.airDensity = 1.0f;
    Zone()->medium.waterDensity = 1.0f;
    Zone()->medium.valueA = Zone()->medium.valueB = 0.0f;
    Zone()->medium.flow = {5, 0, 0};
    // Without gravity there is no surface: the whole body feels the flow.
    CPhBody* body = Cube(CPhBody::kStateFluidForces);
    body->bodyGravity = {0, 0, 0};
    body->dragArea = 1.0f;
    body->ApplyFlowDrag();
    EXPECT_GT(MeanX(body), 0.0f);
    EXPECT_LT(MeanX(body), 5.0f);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(body->contactRecords[i].count, 0.0f) << "accumulators applied and cleared";
    // Deep under the surface the water is still: a moving body slows down and is not pushed by the flow.
    Zone()->medium.valueC = 100.0f;
    CPhBody* wet = Cube(CPhBody::kStateFluidForces);
    wet->dragArea = 1.0f;
    wet->AddLinearVelocity({2, 0, 0}, false);
    wet->ApplyFlowDrag();
    EXPECT_GT(MeanX(wet), 0.0f);
    EXPECT_LT(MeanX(wet), 2.0f);
}
} // namespace

namespace
{
TEST_F(CBodyForcesTest, DetachForgetsOnlyTheNamedAttachment)
{
    CPhBody* body = Cube(0);
    const SPhItemHandle host = Body(MakeBody(cube, 0))->self;
    body = Body(body->self);
    for (u64 id : {11ull, 22ull, 33ull})
        body->attachments.Add(SPhAttachment{id, host, 0, 0, 0, 0});
    body->Detach(99);
    EXPECT_EQ(body->attachments.iused, 3u);
    body->Detach(22);
    ASSERT_EQ(body->attachments.iused, 2u);
    EXPECT_EQ(body->attachments[1].identifier, 33u);
    body->DetachAll();
    EXPECT_EQ(body->attachments.iused, 0u);
}

TEST_F(CBodyForcesTest, FieldExemption)
{
    struct SCase
    {
        f32 resistance;
        u32 featureFlags;
        bool exempt;
    };
    const SCase cases[] = {
        {0.0f, 0, false}, {0.5f, 0, true}, {0.5f, 0x20000, false}, {0.0f, 0x1000, true}, {0.0f, 0x80001000u, false}};
    CPhBody* body = Cube(0);
    for (const SCase& c : cases)
    {
        body->fieldResistance = c.resistance;
        body->params.featureFlags = c.featureFlags;
        EXPECT_EQ(body->IsExemptFromFields(), c.exempt) << c.resistance << " " << c.featureFlags;
    }
}

TEST_F(CBodyForcesTest, DestroyGivesTheSetsBack)
{
    CPhBody* body = Cube(0);
    body->distanceSet1 = Zone()->CreateDistanceConstraints();
    body->shapeSet2 = Zone()->CreateShapeConstraints();
    body->Destroy();
    EXPECT_EQ(body->self.index, kPhNoIndex);
    EXPECT_EQ(body->distanceSet1, kPhNoIndex);
    EXPECT_EQ(Zone()->distanceConstraints.GetLiveCount(), 0u);
    EXPECT_EQ(Zone()->shapeConstraints.GetLiveCount(), 0u);
    EXPECT_EQ(body->particleBlock, nullptr);
}
} // namespace
