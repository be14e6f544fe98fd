// Contact damping: touching bodies are pulled toward one shared rigid motion, pair by pair and through the zone's
// three parallel stages.
#include "physics/ph_dispatch.h"
#include "physics/tests/zone_scene_test_support.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace NZyrEngine
{
namespace
{
class CDampingPairTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
    }
    // A unit cube at offset whose particles all move by v.
    CPhBody* Cube(const CVector3& offset, const CVector3& v, u32 stateFlags = 0)
    {
        CPhBody* body = Body(MakeBody(cube, stateFlags, offset));
        body->savedMass = 1.0f;
        for (CVector3& u : body->velocities)
            u = v;
        return body;
    }
    // The three stages for one pair: both prepared, the pair damped, both applied.
    static void Damp(CPhBody* a, CPhBody* b)
    {
        a->PrepareContactDamping();
        b->PrepareContactDamping();
        a->DampContactPair(b);
        a->EndContactDamping();
        b->EndContactDamping();
    }
    static void ExpectVelocities(const CPhBody* body, const CVector3& v, const char* what)
    {
        for (const CVector3& u : body->velocities)
        {
            EXPECT_NEAR(u.x, v.x, 1e-5f) << what;
            EXPECT_NEAR(u.y, v.y, 1e-5f) << what;
            EXPECT_NEAR(u.z, v.z, 1e-5f) << what;
        }
    }
    static f32 Count(const CPhBody* body, u32 i) { return body->contactRecords[i].count; }

    STestMesh cube;
};

TEST_F(CDampingPairTest, MovableBodiesMeetAtTheMotionOfTheDominantSideOrTheirMassWeightedMean)
{
    struct SCase
    {
        const char* what;
        f32 dominanceA, dominanceB, massA, massB, dampingA, dampingB;
        f32 expectA, expectB;
    };
    // B sits on A; A moves up by 1 per step, B down by 3 (along the line of their centres, so the pair does not
    // turn). The larger damping factor of the two counts.
    const SCase cases[] = {
        {"equal dominance, equal mass, full damping", 1, 1, 1, 1, 1.0f, 0.0f, -1.0f, -1.0f},
        {"equal dominance, mass 3 : 1", 1, 1, 3, 1, 0.0f, 1.0f, 0.0f, 0.0f},
        {"half damping", 1, 1, 1, 1, 0.5f, 0.25f, 0.0f, -2.0f},
        {"A dominates: B takes A's motion", 2, 1, 1, 1, 1.0f, 1.0f, 1.0f, 1.0f},
        {"B dominates", 1, 2, 1, 1, 1.0f, 1.0f, -3.0f, -3.0f},
    };
    for (const SCase& c : cases)
    {
        CPhBody* a = Cube({0, 0, 0}, {0, 1, 0});
        CPhBody* b = Cube({0, 1, 0}, {0, -3, 0});
        a->params.dominance = c.dominanceA;
        b->params.dominance = c.dominanceB;
        a->savedMass = c.massA;
        b->savedMass = c.massB;
        a->zoneState.dampingMoving = c.dampingA;
        b->zoneState.dampingMoving = c.dampingB;
        Damp(a, b);
        ExpectVelocities(a, {0, c.expectA, 0}, c.what);
        ExpectVelocities(b, {0, c.expectB, 0}, c.what);
    }
}

// Two cubes that already turn and move as one rigid body: the reconstructed common motion is theirs, so nothing
// changes although the damping is full.
TEST_F(CDampingPairTest, APairMovingAsOneRigidBodyKeepsItsVelocities)
{
    CPhBody* a = Cube({0, 0, 0}, {0, 0, 0});
    CPhBody* b = Cube({0.5f, 1, 0.25f}, {0, 0, 0});
    // Both cubes' centroid is the pair's centre P (equal masses).
    const CVector3 P = {0.75f, 1.0f, 0.625f};
    const CVector3 V = {0.1f, -0.2f, 0.05f};
    const CVector3 w = {0.3f, -0.1f, 0.2f};
    std::vector<CVector3> before;
    for (CPhBody* body : {a, b})
        for (u64 i = 0; i < body->GetParticleCount(); ++i)
        {
            body->velocities[i] = V + Cross(w, body->positions[i] - P);
            before.push_back(body->velocities[i]);
        }
    a->zoneState.dampingMoving = 1.0f;
    Damp(a, b);
    u64 k = 0;
    for (CPhBody* body : {a, b})
        for (u64 i = 0; i < body->GetParticleCount(); ++i, ++k)
        {
            EXPECT_NEAR(body->velocities[i].x, before[k].x, 1e-5f);
            EXPECT_NEAR(body->velocities[i].y, before[k].y, 1e-5f);
            EXPECT_NEAR(body->velocities[i].z, before[k].z, 1e-5f);
        }
}

TEST_F(CDampingPairTest, AFixedSideHoldsThePairStillAndIsNeverChanged)
{
    CPhBody* floor = Cube({0, -1, 0}, {0, 0, 0}, CPhBody::kStateFixed);
    CPhBody* box = Cube({0, 0, 0}, {2, -1, 0});
    // Against a fixed body only the movable side's damping against fixed bodies counts.
    box->zoneState.dampingFixed = 0.25f;
    box->zoneState.dampingMoving = 1.0f;
    floor->zoneState.dampingMoving = 1.0f;
    Damp(box, floor);
    ExpectVelocities(box, {1.5f, -0.75f, 0}, "a quarter of the way to the floor's rest");
    ExpectVelocities(floor, {0, 0, 0}, "the floor");
    for (u32 i = 0; i < floor->GetParticleCount(); ++i)
        EXPECT_EQ(Count(floor, i), 0.0f);

    // A kinematic body past its sleep delay holds still like a fixed one; its partner's particles follow it.
    CPhBody* driven = Cube({3, 0, 0}, {0, 1, 0}, CPhBody::kStateKinematic);
    CPhBody* other = Cube({3, 1, 0}, {0, 0, 0});
    driven->params.dominance = other->params.dominance = 1.0f;
    driven->params.sleepDelay = 10;
    driven->sleepTimer = 11;
    other->zoneState.dampingMoving = 1.0f;
    Damp(other, driven);
    ExpectVelocities(other, {0, 1, 0}, "the partner of the immovable kinematic body");
}

TEST_F(CDampingPairTest, TwoFixedBodiesADegenerateInertiaAndZeroDampingChangeNoVelocity)
{
    // Two fixed bodies tie at infinite dominance and neither is changed.
    CPhBody* f1 = Cube({0, 0, 0}, {1, 0, 0}, CPhBody::kStateFixed);
    CPhBody* f2 = Cube({0, 1, 0}, {0, 1, 0}, CPhBody::kStateFixed);
    f1->zoneState.dampingFixed = f2->zoneState.dampingFixed = 1.0f;
    Damp(f1, f2);
    ExpectVelocities(f1, {1, 0, 0}, "fixed 1");
    ExpectVelocities(f2, {0, 1, 0}, "fixed 2");

    // Every particle of both bodies on one line through P: the inertia is singular and the pair is skipped.
    STestMesh line;
    line.rest = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    line.AddTriangle(0, 1, 2);
    line.Finish(0);
    CPhBody* l1 = Body(MakeBody(line, 0));
    CPhBody* l2 = Body(MakeBody(line, 0, {3, 0, 0}));
    l1->savedMass = l2->savedMass = 1.0f;
    for (CVector3& v : l1->velocities)
        v = {1, 0, 0};
    l1->zoneState.dampingMoving = 1.0f;
    l1->PrepareContactDamping();
    l2->PrepareContactDamping();
    l1->DampContactPair(l2);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(Count(l1, i) + Count(l2, i), 0.0f) << "collinear pair skipped";

    // A damping factor of 0 changes nothing but still counts every particle.
    CPhBody* a = Cube({5, 0, 0}, {1, 0, 0});
    CPhBody* b = Cube({5, 1, 0}, {0, 0, 0});
    a->PrepareContactDamping();
    b->PrepareContactDamping();
    a->DampContactPair(b);
    for (u32 i = 0; i < a->GetParticleCount(); ++i)
    {
        EXPECT_EQ(Count(a, i), 1.0f);
        EXPECT_EQ(Count(b, i), 1.0f);
    }
    a->EndContactDamping();
    b->EndContactDamping();
    ExpectVelocities(a, {1, 0, 0}, "O = 0");
    ExpectVelocities(b, {0, 0, 0}, "O = 0");
    EXPECT_EQ(Count(a, 0), 0.0f) << "the records are cleared";
}

// The zone's stages: which ranges and item jobs a set of damped contacts makes.
class CDampingStageTest : public CZoneSceneTest
{
protected:
    struct STrace
    {
        std::vector<std::string> labels;
        static void Hook(void* context, const char* text) { static_cast<STrace*>(context)->labels.push_back(text); }
        u64 CountOf(const char* label) const
        {
            u64 n = 0;
            for (const std::string& l : labels)
                n += l == label;
            return n;
        }
    };
    void TearDown() override
    {
        SetPhTraceHook(nullptr, nullptr);
        CZoneSceneTest::TearDown();
    }
    // n boxes, each moving by (0, -1, 0), each touching the floor through a contact; returns the boxes.
    std::vector<u32> BoxesOnFloor(u32 n, f32 damping)
    {
        const u32 floor = Floor();
        std::vector<u32> boxes;
        for (u32 i = 0; i < n; ++i)
        {
            boxes.push_back(Box(-4.5f + 0.6f * f32(i % 16), 0.0f, -4.5f + 0.6f * f32(i / 16)));
            CPhBody* body = Zone()->bodies.At(boxes.back());
            body->zoneState.dampingFixed = damping;
            for (CVector3& v : body->velocities)
                v = {0.0f, -1.0f, 0.0f};
        }
        for (u32 box : boxes)
            Contact(box, floor);
        return boxes;
    }
    void Contact(u32 a, u32 b)
    {
        ASSERT_NE(Zone()->FindOrCreateContact(Zone()->bodies.At(a)->self, Zone()->bodies.At(b)->self), kPhNoIndex);
    }
    STrace Run()
    {
        STrace trace;
        SetPhTraceHook(&STrace::Hook, &trace);
        Zone()->PrepareContactDamping();
        SetPhTraceHook(nullptr, nullptr);
        return trace;
    }
};

// Damped contacts and the range jobs they make.
class CDampingRangeTest : public CDampingStageTest, public ::testing::WithParamInterface<std::pair<u32, u64>>
{
};

TEST_P(CDampingRangeTest, FullRangesOfSixteenContactsAreJobsAndTheRestRunsHere)
{
    const u32 contacts = GetParam().first;
    const std::vector<u32> boxes = BoxesOnFloor(contacts, 0.5f);
    const STrace trace = Run();
    EXPECT_EQ(trace.CountOf("ph|zone|apply_contact_damp_spawn"), GetParam().second);
    EXPECT_EQ(trace.CountOf("ph|zone|apply_contact_damp"), contacts) << "one pair job per contact";
    // Fewer than 64 touched bodies: no body range job, one body job per body and stage.
    EXPECT_EQ(trace.CountOf("ph|zone|phase_contact_damp_spawn"), 0u);
    EXPECT_EQ(trace.CountOf("ph|zone|phase_contact_damp"), 2u * contacts);
    for (u32 box : boxes)
        for (const CVector3& v : Zone()->bodies.At(box)->velocities)
            EXPECT_NEAR(v.y, -0.5f, 1e-5f) << "half way to the floor's rest";
}

INSTANTIATE_TEST_SUITE_P(Contacts, CDampingRangeTest,
                         ::testing::Values(std::pair<u32, u64>{16, 1}, std::pair<u32, u64>{15, 0},
                                           std::pair<u32, u64>{33, 2}));

TEST_F(CDampingStageTest, ABodyOfSeveralContactsGetsOneJobPerStageAndSleepersAreLeftOut)
{
    const u32 floor = Floor();
    const u32 hub = Box(0.0f, 0.0f, 0.0f);
    const u32 left = Box(-1.1f, 0.0f, 0.0f);
    const u32 right = Box(1.1f, 0.0f, 0.0f);
    const u32 sleeper = Box(0.0f, 0.0f, 2.0f);
    for (u32 b : {hub, left, right, sleeper})
        Zone()->bodies.At(b)->zoneState.dampingMoving = Zone()->bodies.At(b)->zoneState.dampingFixed = 0.5f;
    Zone()->bodies.At(sleeper)->sleepStamp = 1;
    Contact(hub, floor);
    Contact(hub, left);
    Contact(hub, right);
    Contact(sleeper, floor);
    const STrace trace = Run();
    EXPECT_EQ(trace.CountOf("ph|zone|apply_contact_damp"), 3u);
    EXPECT_EQ(trace.CountOf("ph|zone|phase_contact_damp"), 2u * 3u) << "hub, left and right once per stage";

    // With the zone's no-damping flag nothing runs.
    Zone()->zoneFlags |= CPhZone::kZoneFlagNoContactDamping;
    EXPECT_TRUE(Run().labels.empty());
}

// Many contacts that share the floor and each other, damped on workers: the same velocities as on one thread.
TEST_F(CDampingStageTest, WorkersGiveTheSameVelocitiesAsOneThread)
{
    std::vector<u32> boxes = BoxesOnFloor(40, 0.3f);
    for (u32 i = 0; i + 1 < boxes.size(); ++i)
    {
        Zone()->bodies.At(boxes[i])->zoneState.dampingMoving = 0.2f;
        Zone()->bodies.At(boxes[i])->velocities[i % 8] = {0.5f, 0.0f, f32(i) * 0.01f};
        Contact(boxes[i], boxes[i + 1]);
    }
    std::vector<CVector3> start;
    for (u32 box : boxes)
        for (const CVector3& v : Zone()->bodies.At(box)->velocities)
            start.push_back(v);
    auto run = [&](u32 workers)
    {
        u64 k = 0;
        for (u32 box : boxes)
            for (CVector3& v : Zone()->bodies.At(box)->velocities)
                v = start[k++];
        std::unique_ptr<CLayeredKernel> kernel;
        if (workers != 0)
            kernel = std::make_unique<CLayeredKernel>(workers, 1);
        CThreadRing ring;
        Zone()->PrepareContactDamping();
        std::vector<CVector3> out;
        for (u32 box : boxes)
            for (const CVector3& v : Zone()->bodies.At(box)->velocities)
                out.push_back(v);
        return out;
    };
    const std::vector<CVector3> alone = run(0);
    const std::vector<CVector3> threaded = run(3);
    ASSERT_EQ(alone.size(), threaded.size());
    for (u64 i = 0; i < alone.size(); ++i)
    {
        EXPECT_NE(alone[i].y, start[i].y) << "damped";
        // Sums of up to three contributions may be added in another order.
        EXPECT_NEAR(alone[i].x, threaded[i].x, 1e-5f);
        EXPECT_NEAR(alone[i].y, threaded[i].y, 1e-5f);
        EXPECT_NEAR(alone[i].z, threaded[i].z, 1e-5f);
    }
}
} // namespace
} // namespace NZyrEngine
