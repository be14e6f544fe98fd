// Sphere-effect bodies: partners, colouring into independent pairs, contacts and their projection, and piles of
// effect bodies stepped by the zone frame.
#include "physics/ph_dispatch.h"
#include "physics/secondary_constraints.h"
#include "physics/sphere_effect_pair.h"
#include "physics/tests/sphere_pack_support.h"
#include "physics/tests/thread_ring.h"
#include "physics/tests/zone_scene_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kAcceptsKinematic = CPhZone::kFilterAcceptsKinematic;
constexpr f32 kRadius = 0.25f;

class CSphereEffectTest : public CZoneSceneTest
{
protected:
    void SetUp() override
    {
        CZoneSceneTest::SetUp();
        ball.Build({{0.0f, 0.0f, 0.0f}}, kRadius);
        ballDesc = desc;
        ballDesc.params.meshDescriptor = nullptr;
        ballDesc.params.kinematicDescriptor = &ball.desc;
        ballDesc.params.descriptorFlags |= SPhBodyParams::kKinematicParticles;
    }
    // Replaces the zone with a fresh one without air or water, for a scene built again from nothing.
    void ReplaceZone()
    {
        world->DestroyZone(zoneSlot);
        u32 slot = 0;
        ASSERT_NE(world->CreateZone(&slot), nullptr);
        zoneSlot = slot;
        ASSERT_EQ(Zone()->Init(1.0f, 2.0f, GetCurrentAllocator()), kOk);
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
    }
    // A fixed floor that sphere-effect bodies may touch.
    u32 EffectFloor()
    {
        const u32 index = Floor();
        Zone()->bodies.At(index)->params.stateFlags |= kAcceptsKinematic;
        return index;
    }
    // A sphere-effect ball (kinematic, radius 0.25) centred at at, falling under gravity.
    u32 Ball(const CVector3& at)
    {
        ballDesc.params.stateFlags = CPhBody::kStateKinematic | CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy |
                                     kMeets | kAcceptsKinematic | kInGrids;
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->Create(&ballDesc), kOk);
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&ballDesc, place, false);
        body->Activate(false);
        EXPECT_TRUE(body->IsKinematicWithRadius());
        return index;
    }
    CPhBody* Body(u32 index) { return Zone()->bodies.At(index); }

    // The deepest overlap among the balls and with the floor (y = 0): negative when something overlaps.
    f32 Clearance(const std::vector<u32>& balls)
    {
        f32 worst = 1e9f;
        for (u64 i = 0; i < balls.size(); ++i)
        {
            const CVector3 a = Body(balls[i])->positions[0];
            worst = std::min(worst, a.y - kRadius);
            for (u64 j = i + 1; j < balls.size(); ++j)
                worst = std::min(worst, Length(a - Body(balls[j])->positions[0]) - 2.0f * kRadius);
        }
        return worst;
    }

    STestSpherePack ball;
    SPhBodyDescriptor ballDesc;
};

// A pile: a column of three balls and two beside it, dropped from a little above their resting places.
std::vector<CVector3> PileStarts()
{
    return {{0.0f, 0.3f, 0.0f}, {0.02f, 0.85f, 0.01f}, {-0.01f, 1.4f, 0.02f}, {0.7f, 0.35f, 0.0f}, {0.0f, 0.4f, 0.7f}};
}

TEST_F(CSphereEffectTest, APileOfEffectBodiesRestsOnTheFloorWithoutOverlap)
{
    EffectFloor();
    std::vector<u32> balls;
    for (const CVector3& at : PileStarts())
        balls.push_back(Ball(at));
    f32 landing = 1e9f;
    f32 worst = 1e9f;
    for (u32 step = 0; step < 120; ++step)
    {
        Frames(1, kStepUs);
        landing = std::min(landing, Clearance(balls));
        if (step >= 60)
            worst = std::min(worst, Clearance(balls));
    }
    // A few millimetres while they land (a step of fall is 3 mm), within 2 mm once they rest.
    EXPECT_GT(landing, -5e-3f);
    EXPECT_GT(worst, -2e-3f);
    // The column stands: each ball rests on the one below it.
    EXPECT_NEAR(Body(balls[0])->positions[0].y, kRadius, 2e-3f);
    EXPECT_GT(Body(balls[2])->positions[0].y, 4.0f * kRadius);
    for (u32 index : balls)
        EXPECT_LT(Length(Body(index)->velocities[0]), 0.05f) << index;
    EXPECT_GT(Zone()->sphereEffects.pairsProjected, 0u);
}

TEST_F(CSphereEffectTest, BallsRestingPastTheirSleepDelayKeepTheirPlaces)
{
    // A column of two and a ball beside it. Past the sleep delay (0.6 s) a ball takes no contacts of its own:
    // unsupported gravity used to drop it a step's fall (2.5 mm) into the floor or the ball below, wake it and
    // push it back, over and over.
    EffectFloor();
    const std::vector<u32> balls = {Ball({0.0f, 0.3f, 0.0f}), Ball({0.02f, 0.85f, 0.01f}), Ball({0.7f, 0.35f, 0.0f})};
    for (u32 index : balls)
        ASSERT_EQ(Body(index)->params.sleepDelay, 600000u);
    Frames(30, kStepUs);
    std::vector<f32> landed;
    for (u32 index : balls)
        landed.push_back(Body(index)->positions[0].y);
    for (u32 step = 0; step < 90; ++step)
    {
        Frames(1, kStepUs);
        for (u64 i = 0; i < balls.size(); ++i)
            ASSERT_GT(Body(balls[i])->positions[0].y, landed[i] - 1e-3f) << "step " << step << " ball " << i;
    }
    for (u32 index : balls)
        EXPECT_GT(Body(index)->sleepTimer, Body(index)->params.sleepDelay) << index;
    EXPECT_GT(Clearance(balls), -2e-3f);
}

// The start of a frame runs each listed body's force pass, rest hold and prediction on the workers: it leaves
// every body as the plain passes do (force pass for every active and sphere-effect body that is not an early
// effect, then the rest hold of the sphere-effect bodies, then every body's prediction). Two zones get the same
// 600 bodies of every kind the passes tell apart; one takes the plain passes, the other the frame's loop on four
// threads.
TEST_F(CSphereEffectTest, TheStartOfAFrameOnWorkersLeavesEveryBodyAsThePlainPasses)
{
    constexpr u32 kBodies = 600;
    const u32 first = zoneSlot;
    u32 second = 0;
    ASSERT_NE(world->CreateZone(&second), nullptr);
    ASSERT_EQ(world->GetZoneAt(second)->Init(1.0f, 2.0f, GetCurrentAllocator()), kOk);
    std::vector<u32> made[2];
    for (u32 side = 0; side < 2; ++side)
    {
        zoneSlot = side == 0 ? first : second;
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
        Zone()->dt = 1.0f / 60.0f;
        for (u32 i = 0; i < kBodies; ++i)
        {
            const CVector3 at = {0.7f * f32(i % 25), 0.5f + 0.1f * f32(i % 7), 0.7f * f32(i / 25)};
            const u32 kind = i % 6;
            const u32 index = kind == 5 ? Ball(at) : (kind == 4 ? Drop(at, CPhZone::kFilterEarlyEffect) : Box(at.x, at.y, at.z));
            CPhBody* body = Body(index);
            for (u64 k = 0; k < body->velocities.Count(); ++k)
                body->velocities[k] = {0.3f * f32(k % 3) - 0.1f * f32(i % 5), -0.5f * f32(i % 3), 0.01f * f32(k)};
            if (kind == 1)
            {
                // Beyond the speed limit, with one velocity that is not finite.
                body->velocities[0] = {1e6f, 0.0f, -2e6f};
                body->velocities[body->velocities.Count() - 1].y = std::nanf("");
            }
            if (kind == 2)
            {
                body->pendingPosition = at + CVector3{0.1f, 0.2f, 0.0f};
                body->pendingLinearVelocity = {1.0f, 0.0f, 0.5f};
                body->pendingAngularVelocity = {0.0f, 2.0f, 0.0f};
                body->params.behaviourFlags |= CPhBody::kBehaviourPendingState;
            }
            if (kind == 5 && i % 12 == 5)
                body->sleepTimer = body->params.sleepDelay + 1;
            made[side].push_back(index);
        }
        Zone()->zoneFlags |= CPhZone::kZoneFlagSolving;
        ++Zone()->frameNumber;
        Zone()->ReserveBodyLists();
    }
    // The plain passes.
    zoneSlot = first;
    CPhZone* plain = Zone();
    plain->CollectDynamicBodies();
    plain->CollectCompounds();
    plain->CollectEffectBodies();
    ASSERT_GT(plain->activeBodies.Count(), 0u);
    ASSERT_GT(plain->earlyBodies.Count(), 0u);
    ASSERT_GT(plain->sphereBodies.Count(), 0u);
    for (const CArray<u32>* list : {&plain->activeBodies, &plain->sphereBodies})
    {
        for (u32 index : *list)
        {
            if ((Body(index)->params.stateFlags & CPhZone::kFilterEarlyEffect) == 0)
                Body(index)->BeginFrame();
        }
    }
    for (u32 index : plain->sphereBodies)
    {
        CPhBody* body = Body(index);
        if (!body->IsFixed() && body->sleepTimer > body->params.sleepDelay)
            for (CVector3& v : body->velocities)
                v = {0.0f, 0.0f, 0.0f};
    }
    for (const CArray<u32>* list : {&plain->earlyBodies, &plain->softBodies, &plain->activeBodies, &plain->sphereBodies})
    {
        for (u32 index : *list)
            Body(index)->DampAndPredict();
    }
    // The frame's loop on four threads.
    {
        CThreadRing ring;
        ASSERT_TRUE(ring.ok);
        CTaskScheduler scheduler;
        ASSERT_EQ(scheduler.Init(1024, 256, 256, 64, 3, true), kOk);
        SetTaskScheduler(&scheduler);
        zoneSlot = second;
        Zone()->PrepareBodyLists();
        SetTaskScheduler(nullptr);
        scheduler.Shutdown();
    }
    const auto same = [](const CVector3& a, const CVector3& b) { return std::memcmp(&a, &b, sizeof(CVector3)) == 0; };
    for (u32 i = 0; i < kBodies; ++i)
    {
        zoneSlot = first;
        const CPhBody* a = Body(made[0][i]);
        zoneSlot = second;
        const CPhBody* b = Body(made[1][i]);
        ASSERT_EQ(a->positions.Count(), b->positions.Count());
        EXPECT_TRUE(same(a->centre, b->centre)) << "body " << i;
        EXPECT_TRUE(same(a->linearVelocity, b->linearVelocity)) << "body " << i;
        for (u64 k = 0; k < a->positions.Count(); ++k)
        {
            EXPECT_TRUE(same(a->positions[k], b->positions[k])) << "body " << i << " particle " << k;
            EXPECT_TRUE(same(a->velocities[k], b->velocities[k])) << "body " << i << " particle " << k;
        }
    }
    for (u32 side = 0; side < 2; ++side)
        world->GetZoneAt(side == 0 ? first : second)->zoneFlags &= ~CPhZone::kZoneFlagSolving;
    zoneSlot = first;
}

TEST_F(CSphereEffectTest, TheZoneFrameAgreesOnOneAndOnSeveralWorkers)
{
    std::vector<std::vector<CVector3>> runs;
    for (u32 workers : {0u, 3u})
    {
        CSteppingWorkers stepping(workers);
        ASSERT_TRUE(stepping.ok);
        // Each run in a fresh zone, so that both fill their pools in the same order.
        if (workers != 0)
        {
            Zone()->zoneFlags &= ~CPhZone::kZoneFlagEnabled;
            u32 slot = 0;
            ASSERT_NE(world->CreateZone(&slot), nullptr);
            zoneSlot = slot;
            ASSERT_EQ(Zone()->Init(1.0f, 2.0f, GetCurrentAllocator()), kOk);
            Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
        }
        EffectFloor();
        std::vector<u32> balls;
        for (const CVector3& at : PileStarts())
            balls.push_back(Ball(at));
        Frames(40, kStepUs);
        std::vector<CVector3> ends;
        for (u32 index : balls)
            ends.push_back(Body(index)->positions[0]);
        runs.push_back(ends);
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (u64 i = 0; i < runs[0].size(); ++i)
    {
        EXPECT_NEAR(runs[0][i].x, runs[1][i].x, 1e-5f) << i;
        EXPECT_NEAR(runs[0][i].y, runs[1][i].y, 1e-5f) << i;
        EXPECT_NEAR(runs[0][i].z, runs[1][i].z, 1e-5f) << i;
    }
}

// The moving bodies of a pair: its effect body and, for two moving effect bodies, the other.
std::vector<const CPhBody*> Movers(const SPhSphereEffectPair& pair)
{
    std::vector<const CPhBody*> out = {pair.bodyA};
    if (pair.other != nullptr && PhMovesInSphereStage(*pair.other))
        out.push_back(pair.other);
    return out;
}

// The colour whose list holds pair (kBuckets when none does).
u64 ColourOf(const SPhSphereEffectStage& stage, const SPhSphereEffectPair* pair)
{
    for (u64 k = 0; k < SPhSphereEffectStage::kBuckets; ++k)
    {
        const CArray<SPhSphereEffectPair>& bucket = stage.buckets[k];
        if (bucket.Count() != 0 && pair >= bucket.Data() && pair < bucket.Data() + bucket.Count())
            return k;
    }
    return SPhSphereEffectStage::kBuckets;
}

TEST_F(CSphereEffectTest, ColouringNeverGivesTwoPairsOfOneColourABody)
{
    EffectFloor();
    // A 3 x 3 x 2 lattice of touching balls on the floor: every ball has up to 7 partners.
    std::vector<u32> balls;
    for (u32 y = 0; y < 2; ++y)
        for (u32 z = 0; z < 3; ++z)
            for (u32 x = 0; x < 3; ++x)
                balls.push_back(Ball({x * 0.49f, kRadius + y * 0.49f, z * 0.49f}));
    Frames(2, kStepUs);
    const SPhSphereEffectStage& stage = Zone()->sphereEffects;
    ASSERT_GT(stage.bucketCount, 2u);
    ASSERT_LE(stage.bucketCount, SPhSphereEffectStage::kColours);
    std::set<std::pair<const CPhBody*, const CPhBody*>> seen;
    u64 ballPairs = 0;
    for (u64 k = 0; k < stage.bucketCount; ++k)
    {
        std::set<const CPhBody*> used;
        for (const SPhSphereEffectPair& pair : stage.buckets[k])
        {
            for (const CPhBody* body : Movers(pair))
                EXPECT_TRUE(used.insert(body).second) << "colour " << k;
            for (u32 s = 0; s < pair.successorCount; ++s)
                EXPECT_GT(ColourOf(stage, pair.successors[s]), k) << "successors come in later colours";
            if (pair.other != nullptr && pair.other->IsKinematicWithRadius())
            {
                ++ballPairs;
                const CPhBody* a = pair.bodyA;
                const CPhBody* b = pair.other;
                const std::pair<const CPhBody*, const CPhBody*> key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
                EXPECT_TRUE(seen.insert(key).second) << "a pair of two balls is made once";
            }
            // Pairs above colour 0 wait for at least one earlier pair of their bodies.
            EXPECT_EQ(k == 0, pair.predecessorCount == 0) << "colour " << k;
        }
    }
    // Neighbours along x, y and z: 2 x (6 + 6) in the layers and 9 between them.
    EXPECT_EQ(ballPairs, 33u);
}

TEST_F(CSphereEffectTest, ABodyWithSixtyFiveContactsFillsEveryColourAndTheOverflow)
{
    const u32 index = Ball({0.0f, 5.0f, 0.0f});
    std::vector<SPhHull> hulls(65);
    for (SPhHull& hull : hulls)
    {
        hull.capsule.sphereA = {{0.05f, 4.95f, 0.0f}, 0.1f};
        hull.capsule.sphereB = {{0.05f, 5.15f, 0.0f}, 0.1f};
    }
    Body(index)->hulls = hulls.data();
    Body(index)->hullCount = hulls.size();
    Frames(1, kStepUs);
    const SPhSphereEffectStage& stage = Zone()->sphereEffects;
    EXPECT_EQ(stage.bucketCount, 65u);
    for (u32 k = 0; k < SPhSphereEffectStage::kBuckets; ++k)
        EXPECT_EQ(stage.buckets[k].Count(), 1u) << k;
    // The chain of one body's pairs runs through the 64 colours; the overflow pair is not linked.
    EXPECT_EQ(stage.buckets[0][0].successorCount, 1u);
    EXPECT_EQ(stage.buckets[63][0].successorCount, 0u);
    EXPECT_EQ(stage.buckets[64][0].predecessorCount, 0u);
    // The hulls pushed the particle out sideways: their radius grown by the particle's (and 0.02) from x = 0.05.
    EXPECT_NEAR(Body(index)->positions[0].x, 0.05f - (0.1f + 0.02f + kRadius), 1e-3f);
    // Put back inside, it gets a hull contact with no friction and relaxation 0.5.
    Body(index)->positions[0] = {0.0f, 5.0f, 0.0f};
    SPhSphereEffectPair& first = Zone()->sphereEffects.buckets[0][0];
    first.Evaluate();
    ASSERT_EQ(first.contacts.Count(), 1u);
    EXPECT_EQ(first.contacts[0].friction, 0.0f);
    EXPECT_EQ(first.contacts[0].relaxation, 0.5f);
    EXPECT_NEAR(first.contacts[0].depth, 0.1f + 0.02f + kRadius - 0.05f, 1e-4f);
    Body(index)->hulls = nullptr;
    Body(index)->hullCount = 0;
}

TEST_F(CSphereEffectTest, WithoutEffectBodiesTheStageRunsItsStepsOverEmptyLists)
{
    Drop({0, 2, 0}, kMeets);
    std::vector<std::string> lines;
    SetPhTraceHook([](void* context, const char* text)
                   { static_cast<std::vector<std::string>*>(context)->push_back(text); },
                   &lines);
    Frames(1, kStepUs);
    SetPhTraceHook(nullptr, nullptr);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("ph|zone|effr_stp")),
              static_cast<i64>(Zone()->passCounts[3] + 1));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("ph|zone|effr_eval")), 0);
    EXPECT_EQ(Zone()->sphereEffects.bucketCount, 0u);
}

TEST_F(CSphereEffectTest, PartnersAreKeptWhileTheCellsStayTheSame)
{
    EffectFloor();
    const u32 index = Ball({0.3f, kRadius + 0.001f, 0.3f});
    CPhBody* body = Body(index);
    body->UpdateRigidState();
    SPhDop18 bounds;
    body->GetKinematicBounds(&bounds);
    body->bounds = bounds;
    body->RefreshCandidatePartners();
    ASSERT_EQ(body->sphereEffect.candidatePartners.Count(), 1u);
    // A partner listed by hand stays: the same cells need no new walk.
    CPhBody* other = Body(Ball({3.0f, 3.0f, 3.0f}));
    body = Body(index);
    EXPECT_EQ(body->AddCandidatePartner(other, CPhBody::kWholeBody), 1);
    EXPECT_EQ(body->AddCandidatePartner(other, CPhBody::kWholeBody), 0) << "a kinematic partner with a radius once";
    body->RefreshCandidatePartners();
    EXPECT_EQ(body->sphereEffect.candidatePartners.Count(), 2u);
    // Moved into other cells, it walks again and finds only the floor.
    for (CVector3& p : body->positions)
        p.x += 1.0f;
    body->GetKinematicBounds(&body->bounds);
    body->RefreshCandidatePartners();
    EXPECT_EQ(body->sphereEffect.candidatePartners.Count(), 1u);
}

TEST_F(CSphereEffectTest, APartnerOverlappingOnEightAxesOfNineIsNotListed)
{
    const u32 floor = EffectFloor();
    const u32 index = Ball({0.0f, 2.0f, 0.0f});
    CPhBody* body = Body(index);
    body->RefreshCandidatePartners();
    const SPhItemHandle floorHandle = Body(floor)->self;
    body->sphereEffect.candidatePartners.Clear();
    ASSERT_EQ(body->AddCandidatePartner(Body(floor), CPhBody::kWholeBody), 1);
    body->bounds = Body(floor)->bounds;
    body->CollectOverlappingPartners();
    EXPECT_EQ(body->sphereEffect.overlapList.Count(), 1u);
    // Apart on the last diagonal axis only.
    body->sphereEffect.overlapList.Clear();
    body->bounds.min[8] = Body(floor)->bounds.max[8] + 0.01f;
    body->bounds.max[8] = body->bounds.min[8] + 1.0f;
    body->CollectOverlappingPartners();
    EXPECT_EQ(body->sphereEffect.overlapList.Count(), 0u);
    EXPECT_EQ(body->sphereEffect.candidatePartners[0].partner.index, floorHandle.index);
}

TEST_F(CSphereEffectTest, SubStepsMoveTheParticlesAlongTheirStep)
{
    const u32 index = Ball({0.0f, 3.0f, 0.0f});
    CPhBody* body = Body(index);
    body->params.behaviourFlags |= CPhBody::kBehaviourSubStepScaling;
    body->sweepStart[0] = {0.0f, 3.0f, 0.0f};
    body->positions[0] = {0.0f, 2.7f, 0.0f};
    SPhSphereEffectStage& stage = Zone()->sphereEffects;
    stage.substepCount = 3;
    for (u64 k = 0; k < 3; ++k)
    {
        stage.substepIndex = k;
        body->ApplySubstepMotion();
        EXPECT_NEAR(body->positions[0].y, 3.0f - 0.3f * static_cast<f32>(k + 1) / 3.0f, 1e-5f) << k;
    }
    // The closing step applies the solver's motion and stays where it is.
    body->sphereEffect.substepOffset = {0.0f, 0.05f, 0.0f};
    stage.substepIndex = 3;
    body->ApplySubstepMotion();
    EXPECT_NEAR(body->positions[0].y, 2.75f, 1e-5f);
    EXPECT_EQ(body->sphereEffect.substepOffset.y, 0.0f);
}

// The labels a frame hands out, in order.
struct SLabelTrace
{
    std::vector<std::string> lines;
    static void Hook(void* context, const char* text) { static_cast<SLabelTrace*>(context)->lines.push_back(text); }
    i64 CountOf(const char* label) const { return std::count(lines.begin(), lines.end(), std::string(label)); }
};

// Whether a cell of the zone's kinematic grid at p lists an item.
bool KinematicGridHas(CPhZone* zone, const CVector3& p)
{
    const CPhSpatialHash* grid = zone->grids.grids[SPhZoneHashSet::kKinematic];
    SPhDop18 dop;
    dop.AddPoint(p);
    bool found = false;
    const ErrCode error = grid->VisitBoxCells(dop,
                                              [&](const SPhGridCellKey& key)
                                              {
                                                  const SPhGridCell* cell = grid->FindCell(key);
                                                  found = found || (cell != nullptr && cell->first < CPhSpatialHash::kFreeRecord);
                                                  return true;
                                              });
    EXPECT_EQ(error, kOk);
    return found;
}

TEST_F(CSphereEffectTest, SweptHullsSpanTheStepAndPutSearchingBodiesInTheKinematicGrid)
{
    std::vector<u32> balls;
    for (u32 i = 0; i < 40; ++i)
        balls.push_back(Ball({2.0f * f32(i % 8), 20.0f, 2.0f * f32(i / 8)}));
    SLabelTrace trace;
    SetPhTraceHook(&SLabelTrace::Hook, &trace);
    Frames(1, kStepUs);
    SetPhTraceHook(nullptr, nullptr);
    EXPECT_EQ(trace.CountOf("ph|zone|sph_hulls"), 2) << "a range job of 32 bodies and the last 8";
    // Two balls sweep 30 units over the step: one that searches and one that does not.
    CPhBody* searching = Body(balls[0]);
    CPhBody* quiet = Body(balls[1]);
    quiet->params.stateFlags &= ~CPhZone::kFilterCollides;
    const CVector3 sweeps[2] = {{30.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -30.0f}};
    SPhDop18 starts[2];
    CPhBody* movers[2] = {searching, quiet};
    for (u32 k = 0; k < 2; ++k)
    {
        movers[k]->GetKinematicBounds(&movers[k]->stepStartBounds);
        starts[k] = movers[k]->stepStartBounds;
        movers[k]->positions[0].Add(sweeps[k]);
        ASSERT_FALSE(KinematicGridHas(Zone(), movers[k]->positions[0]));
    }
    // The frame's lists are gone after it: the phase runs over the two alone.
    Zone()->sphereBodies.Clear();
    ASSERT_NE(Zone()->sphereBodies.Add(balls[0]), nullptr);
    ASSERT_NE(Zone()->sphereBodies.Add(balls[1]), nullptr);
    Zone()->PackedSphereEffectsSweptHulls();
    const f32 grown = kRadius + ball.desc.contactMargin + 0.02f;
    for (u32 k = 0; k < 2; ++k)
    {
        const CPhBody* body = movers[k];
        const CVector3 end = body->positions[0];
        // The step's end, grown by the radius, the contact margin and 0.02; the whole sweep from the start.
        EXPECT_NEAR(body->previousBounds.min[0], end.x - grown, 1e-4f) << k;
        EXPECT_NEAR(body->previousBounds.max[2], end.z + grown, 1e-4f) << k;
        EXPECT_NEAR(body->bounds.min[0], std::min(starts[k].min[0], end.x - grown), 1e-4f) << k;
        EXPECT_NEAR(body->bounds.max[0], std::max(starts[k].max[0], end.x + grown), 1e-4f) << k;
        EXPECT_NEAR(body->bounds.min[2], std::min(starts[k].min[2], end.z - grown), 1e-4f) << k;
        EXPECT_NEAR(body->bounds.max[2], std::max(starts[k].max[2], end.z + grown), 1e-4f) << k;
    }
    EXPECT_TRUE(KinematicGridHas(Zone(), searching->positions[0]));
    EXPECT_TRUE(KinematicGridHas(Zone(), searching->positions[0] - CVector3{15.0f, 0.0f, 0.0f})) << "mid-sweep";
    EXPECT_FALSE(KinematicGridHas(Zone(), quiet->positions[0])) << "a body that does not search stays out";
}

TEST_F(CSphereEffectTest, EachPairAgainstAnOrdinaryBodyGetsAnInitialisationJobOfItsOwn)
{
    // 33 balls apart on the floor: one batch of 32 pairs and one of a single pair.
    EffectFloor();
    for (u32 i = 0; i < 33; ++i)
        Ball({-3.0f + 1.0f * f32(i % 6), kRadius + 0.01f, -3.0f + 1.0f * f32(i / 6)});
    SLabelTrace trace;
    SetPhTraceHook(&SLabelTrace::Hook, &trace);
    Frames(1, kStepUs);
    SetPhTraceHook(nullptr, nullptr);
    const SPhSphereEffectStage& stage = Zone()->sphereEffects;
    i64 floorPairs = 0;
    for (u64 k = 0; k < stage.bucketCount; ++k)
    {
        for (const SPhSphereEffectPair& pair : stage.buckets[k])
        {
            if (pair.other == nullptr || pair.other->IsKinematicWithRadius())
                continue;
            ++floorPairs;
            EXPECT_NE(pair.flags & SPhSphereEffectPair::kTriangles, 0u) << "its triangles were listed";
            EXPECT_GT(pair.triangles.Count(), 0u);
        }
    }
    EXPECT_EQ(floorPairs, 33);
    // Each batch job hands out one job per pair of its batch.
    EXPECT_EQ(trace.CountOf("ph|zone|sph_ind_init_spawn"), 2);
    EXPECT_EQ(trace.CountOf("ph|zone|sph_ind_init"), floorPairs);
}

// Two balls with a contact margin of 0.05, Y's grid queried for X's particle at a distance along x from Y's
// centre (on a lattice line, where the grid is exact).
class CSphereEffectContactTest : public CSphereEffectTest
{
protected:
    void SetUp() override
    {
        CSphereEffectTest::SetUp();
        ball.Build({{0.0f, 0.0f, 0.0f}}, kRadius, 0.05f);
    }
    // The contacts of the pair (X, Y); X moves in the stage (listed this frame) unless xMoves is false, Y rests.
    u32 PairContacts(f32 gap, bool xMoves = true)
    {
        const u32 x = Ball({0.0f, 5.0f, 0.0f});
        const u32 y = Ball({kRadius + kRadius + gap, 5.0f, 0.0f});
        for (u32 i : {x, y})
        {
            Body(i)->UpdateRigidState();
            Body(i)->GetKinematicBounds(&Body(i)->bounds);
            Body(i)->previousBounds = Body(i)->bounds;
        }
        if (xMoves)
        {
            Zone()->sphereBodies.Add(x);
            Body(x)->listStamp = Zone()->frameNumber;
            Body(x)->listPosition = Zone()->sphereBodies.Count() - 1;
            EXPECT_TRUE(PhMovesInSphereStage(*Body(x)));
        }
        EXPECT_FALSE(PhMovesInSphereStage(*Body(y)));
        SPhSphereEffectPair pair;
        pair.InitBodyPair(Body(x), Body(y), 0, SPhSphereEffectPair::kAllTriangles);
        pair.Evaluate();
        const u32 n = static_cast<u32>(pair.contacts.Count() + pair.pairContacts.Count());
        for (const SPhEffectContact& contact : pair.contacts)
            EXPECT_EQ(contact.body, Body(x)) << "only the moving body takes corrections";
        Zone()->sphereBodies.Clear();
        Zone()->RemoveItemNow(EPhItemKind::Body, x);
        Zone()->RemoveItemNow(EPhItemKind::Body, y);
        return n;
    }
};

TEST_F(CSphereEffectContactTest, GridContactsReachTwoHundredthsBeyondTheRadius)
{
    // The particle's distance d from Y's sphere is the radius plus the gap; t = radius + margin = 0.3 and the
    // reach ends at t + 0.02 = 0.32, a gap of 0.07.
    EXPECT_EQ(PairContacts(0.0701f), 0u);
    EXPECT_EQ(PairContacts(0.069f), 2u) << "one contact from each side";
    EXPECT_EQ(PairContacts(-0.01f), 2u);
    // Apart along the centre line by more than the four radii: no contact without a tree walk.
    EXPECT_EQ(PairContacts(0.11f), 0u);
}

TEST_F(CSphereEffectContactTest, TwoBodiesAtRestTakeNoContactsFromEachOther)
{
    // Neither moves in the stage, so neither may take a correction: the colouring does not keep resting bodies
    // single-writer, and two such pairs of one colour (X with Y and Y with X) used to write one body's offset from
    // two workers at once.
    EXPECT_EQ(PairContacts(-0.01f, false), 0u);
    EXPECT_EQ(PairContacts(-0.01f, true), 2u);
}

TEST_F(CSphereEffectContactTest, ABodyStampedThisFrameOutsideTheSphereListDoesNotMove)
{
    // The colouring finds a moving body by its place in the sphere list; a stamp from another list is not enough.
    const u32 x = Ball({0.0f, 5.0f, 0.0f});
    const u32 y = Ball({3.0f, 5.0f, 0.0f});
    Zone()->sphereBodies.Add(y);
    Body(x)->listStamp = Zone()->frameNumber;
    Body(x)->listPosition = 0;
    EXPECT_FALSE(PhMovesInSphereStage(*Body(x)));
    Body(x)->listPosition = 7;
    EXPECT_FALSE(PhMovesInSphereStage(*Body(x)));
    Zone()->sphereBodies[0] = x;
    Body(x)->listPosition = 0;
    EXPECT_TRUE(PhMovesInSphereStage(*Body(x)));
    Zone()->sphereBodies.Clear();
}

TEST_F(CSphereEffectContactTest, ATreeWhoseNodesPointBackAtItselfEndsItsWalk)
{
    // The root names 4,095 node children, every one the root again: without a bound the walk never ends.
    ball.tree[0].word = 4095u << 16;
    EXPECT_EQ(PairContacts(-0.01f), 0u);
    // Particle children past the particles are skipped.
    ball.tree[0].word = SPhSphereTreeNode::kChildrenAreParticles | (4095u << 16);
    EXPECT_EQ(PairContacts(-0.01f), 2u);
}

TEST_F(CSphereEffectContactTest, ProjectionKeepsLambdaNonNegativeAndFrictionMeetsItsTarget)
{
    const u32 index = Ball({0.0f, 5.0f, 0.0f});
    CPhBody* body = Body(index);
    body->UpdateRigidState();
    SPhEffectContact contact;
    // A contact whose depth is below the separation already made gets no push.
    contact.Init(body, body->centre, {0, 0, 0}, 0.0f, {0, 1, 0}, 0.01f, 1.0f, -1);
    body->sphereEffect.substepOffset = {0.0f, 0.02f, 0.0f};
    contact.Project();
    EXPECT_EQ(contact.lambda, 0.0f);
    EXPECT_EQ(body->sphereEffect.substepOffset.y, 0.02f);
    // A push, then re-projected once the body moved on its own: the earlier push is taken back.
    body->sphereEffect.substepOffset = {0, 0, 0};
    contact.depth = 0.03f;
    contact.Project();
    EXPECT_NEAR(body->sphereEffect.substepOffset.y, 0.03f, 1e-6f);
    body->sphereEffect.substepOffset.y += 0.05f;
    contact.Project();
    EXPECT_EQ(contact.lambda, 0.0f);
    EXPECT_NEAR(body->sphereEffect.substepOffset.y, 0.05f, 1e-6f);
    // Infinite friction meets the whole tangential target in one step; none never moves sideways.
    body->sphereEffect.substepOffset = {0, 0, 0};
    SPhEffectContact sticky;
    sticky.Init(body, body->centre, {0.04f, 0, 0}, std::numeric_limits<f32>::infinity(), {0, 1, 0}, 0.01f, 1.0f, -1);
    sticky.Project();
    EXPECT_NEAR(body->sphereEffect.substepOffset.x, 0.04f, 1e-6f);
    body->sphereEffect.substepOffset = {0, 0, 0};
    SPhEffectContact slippery;
    slippery.Init(body, body->centre, {0.04f, 0, 0}, 0.0f, {0, 1, 0}, 0.01f, 1.0f, -1);
    slippery.Project();
    EXPECT_EQ(body->sphereEffect.substepOffset.x, 0.0f);
    EXPECT_EQ(slippery.frictionLinear.x, 0.0f);
}

TEST_F(CSphereEffectContactTest, AChainOfPairsIsProjectedInColourOrderInEveryPass)
{
    Zone()->dt = 1.0f / 60.0f;
    const u32 a = Ball({0.0f, 5.0f, 0.0f});
    const u32 b = Ball({0.5f, 5.0f, 0.0f});
    const u32 c = Ball({1.0f, 5.0f, 0.0f});
    SPhSphereEffectPair ab;
    SPhSphereEffectPair bc;
    ab.InitBodyPair(Body(a), Body(b), 0, 0);
    bc.InitBodyPair(Body(b), Body(c), 0, 0);
    ab.AddSuccessor(&bc);
    SPhEffectPairContact first;
    first.Init(Body(a), Body(b), Body(a)->centre, Body(b)->centre, {0, 0, 0}, 0.0f, {-1, 0, 0}, 0.02f, 1.0f);
    SPhEffectPairContact second;
    second.Init(Body(b), Body(c), Body(b)->centre, Body(c)->centre, {0, 0, 0}, 0.0f, {-1, 0, 0}, 0.02f, 1.0f);
    ab.pairContacts.Add(first);
    bc.pairContacts.Add(second);
    ab.flags = bc.flags = SPhSphereEffectPair::kHasContacts;
    for (u32 pass = 0; pass < 3; ++pass)
    {
        // Projecting the root runs its ready successor in the same call; B-C sees the push A-B gave B.
        PhProjectSphereEffectPair(&ab, true);
        EXPECT_EQ(bc.remainingPredecessors.load(), 1u) << "re-armed for the next pass";
        const f32 pushOfB = Body(b)->sphereEffect.substepOffset.x;
        EXPECT_GT(bc.pairContacts[0].lambda, 0.0f) << pass;
        EXPECT_LT(pushOfB, 0.02f) << pass;
    }
    EXPECT_GT(ab.sumWeight, 0.0f);
}

TEST_F(CSphereEffectTest, WithDirectContactsAHeadOnParticleEndsJustBeyondTheFloor)
{
    const u32 floor = EffectFloor();
    Zone()->bodyFlags |= CPhZone::kBodyFlagNoFrictionRemoval;
    const u32 index = Ball({0.2f, 1.0f, 0.3f});
    CPhBody* body = Body(index);
    body->UpdateRigidState();
    body->sweepStart[0] = {0.2f, kRadius + 0.1f, 0.3f};
    body->positions[0] = {0.2f, kRadius - 0.1f, 0.3f};
    body->GetKinematicBounds(&body->bounds);
    SPhSphereEffectPair pair;
    pair.InitBodyPair(body, Body(floor), 0, SPhSphereEffectPair::kAllTriangles);
    pair.GatherTriangles();
    ASSERT_GT(pair.triangles.Count(), 0u);
    pair.Evaluate();
    EXPECT_EQ(pair.contacts.Count(), 0u);
    EXPECT_NEAR(body->positions[0].y, kRadius + 0.0003f, 2e-5f);
    EXPECT_NEAR(body->positions[0].x, 0.2f, 1e-6f);
}

// The triangles of a mesh whose DOPs, widened by the bounds margin, overlap bounds: every triangle's DOP built whole,
// one axis at a time, widened and tested on all axes.
std::vector<u32> ReferenceGather(const STestMesh& mesh, const CPhBody& body, const SPhDop18& bounds)
{
    std::vector<u32> expected;
    for (u32 t = 0; t < mesh.triangles.size(); ++t)
    {
        SPhDop18 dop;
        for (u32 k : mesh.triangles[t].vertex)
            dop.AddPointPortable(body.positions[k]);
        dop.Grow(CPhBody::kBoundsMargin);
        if (SPhDop18::OverlapsPortable(bounds, dop))
            expected.push_back(t);
    }
    return expected;
}

// The triangles a pair of body with level gathers for bounds.
std::vector<u32> Gathered(CPhBody* body, CPhBody* level, const SPhDop18& bounds)
{
    body->bounds = bounds;
    SPhSphereEffectPair pair;
    pair.InitBodyPair(body, level, 0, SPhSphereEffectPair::kAllTriangles);
    pair.GatherTriangles();
    return std::vector<u32>(pair.triangles.begin(), pair.triangles.end());
}

// A side x side lattice of cell-unit cells from (-3, -3) in x and z, two triangles a cell, heights from height.
template <class THeight> void BuildLattice(STestMesh* mesh, u32 side, f32 cell, THeight&& height)
{
    *mesh = {};
    for (u32 i = 0; i < side; ++i)
        for (u32 j = 0; j < side; ++j)
            mesh->rest.push_back({-3.0f + cell * f32(i), height(i, j), -3.0f + cell * f32(j)});
    for (u32 i = 0; i + 1 < side; ++i)
        for (u32 j = 0; j + 1 < side; ++j)
        {
            mesh->AddTriangle(i * side + j, i * side + j + 1, (i + 1) * side + j);
            mesh->AddTriangle(i * side + j + 1, (i + 1) * side + j + 1, (i + 1) * side + j);
        }
    mesh->Finish(0);
}

TEST_F(CSphereEffectTest, GatheredTrianglesAreThoseWhoseWidenedDopsOverlapTheBallsBounds)
{
    // A bumpy 12 x 12 grid of 0.5-unit cells (heights within 0.3 of 0) as the fixed body.
    constexpr u32 kSide = 13;
    BuildLattice(&floorMesh, kSide, 0.5f, [](u32 i, u32 j) { return 0.3f * std::sin(1.7f * f32(i) + 2.3f * f32(j)); });
    floorDesc.params.meshDescriptor = &floorMesh.desc;
    const u32 floor = EffectFloor();
    CPhBody* level = Body(floor);
    CPhBody* body = Body(Ball({0.0f, 1.0f, 0.0f}));
    ASSERT_NE(level->cellGridsValid, 0u);
    ASSERT_GT(level->cellGrids.Count(), 1u);
    const f32 margin = CPhBody::kBoundsMargin;
    // Vertex (2, 3) of the grid: bounds that end exactly where a widened triangle range begins still touch it.
    const CVector3 v = level->positions[2 * kSide + 3];
    // A box of 0.3 along x from the vertex (towards side), its x bound nearest the vertex moved to edge.
    const auto touching = [&v](f32 side, f32 edge, bool lower)
    {
        SPhDop18 b = SPhDop18::FromBox({std::min(v.x, v.x + side), v.y - 0.1f, v.z - 0.1f},
                                       {std::max(v.x, v.x + side), v.y + 0.1f, v.z + 0.1f});
        (lower ? b.min[0] : b.max[0]) = edge;
        return b;
    };
    // The cell grids' lattice: a ball whose bounds end on one of its lines.
    const f32 size = level->cellGrids[0]->GetCellSize();
    const f32 line = level->cellGrids[0]->GetOrigin().x + size * std::ceil((0.2f - level->cellGrids[0]->GetOrigin().x) / size);
    struct SCase
    {
        const char* name;
        SPhDop18 bounds;
    };
    const SCase cases[] = {
        {"ball resting in the middle", SPhDop18::FromSphere({0.1f, 0.2f, -0.2f}, kRadius)},
        {"ball high above", SPhDop18::FromSphere({0.1f, 2.0f, -0.2f}, kRadius)},
        {"ball over a vertex", SPhDop18::FromSphere({-2.0f, 0.0f, -1.5f}, kRadius)},
        {"ball beside the mesh", SPhDop18::FromSphere({3.2f, 0.0f, 0.0f}, kRadius)},
        {"box starting where the widened x ranges ending at a vertex end", touching(0.3f, v.x + margin, true)},
        {"box ending where the widened x ranges starting at a vertex start", touching(-0.3f, v.x - margin, false)},
        {"ball whose bounds end on a grid cell line", SPhDop18::FromSphere({line - kRadius, 0.0f, 0.3f}, kRadius)},
        {"ball whose bounds start on a grid cell line", SPhDop18::FromSphere({line + kRadius, 0.0f, 0.3f}, kRadius)},
        {"wide flat box over half the mesh", SPhDop18::FromBox({-3.5f, -0.05f, -3.5f}, {0.0f, 0.05f, 3.5f})},
        {"thin box along a diagonal", SPhDop18::FromBox({-1.0f, -0.4f, -1.0f}, {1.0f, 0.4f, -0.98f})},
        {"bounds not finite", SPhDop18::FromBox({-kPhInfinity, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f})},
    };
    u32 listed = 0;
    for (const SCase& c : cases)
    {
        const std::vector<u32> expected = ReferenceGather(floorMesh, *level, c.bounds);
        EXPECT_EQ(Gathered(body, level, c.bounds), expected) << c.name;
        // With the grids marked stale the whole range is scanned, to the same list.
        level->cellGridsValid = 0;
        EXPECT_EQ(Gathered(body, level, c.bounds), expected) << c.name << ", grids stale";
        level->cellGridsValid = 1;
        listed += static_cast<u32>(expected.size());
    }
    // The table reaches both outcomes.
    EXPECT_GT(listed, 0u);
    EXPECT_LT(listed, static_cast<u32>(std::size(cases) * floorMesh.triangles.size()));
}

// A ball resting on a level lattice (cells of 1) with a unit box dropped onto it from above, the box's footprint
// over the ball: the box's push is projected before the mesh's, so the ball stays on the mesh where it was rather
// than being driven through it.
TEST_F(CSphereEffectTest, ABallUnderAFallingBoxStaysOnALevelMesh)
{
    BuildLattice(&floorMesh, 7, 1.0f, [](u32, u32) { return 0.0f; });
    floorDesc.params.meshDescriptor = &floorMesh.desc;
    struct SCase
    {
        const char* what;
        CVector3 ball;
    };
    // The box spans x and z 0..1.
    const SCase cases[] = {
        {"under the box's middle", {0.5f, kRadius, 0.5f}},
        {"under the box's edge, on a lattice line", {1.0f, kRadius, 0.5f}},
        {"under the box's corner, on a vertex", {1.0f, kRadius, 1.0f}},
    };
    for (const SCase& c : cases)
    {
        ASSERT_NO_FATAL_FAILURE(ReplaceZone());
        EffectFloor();
        const u32 ballIndex = Ball(c.ball);
        Frames(30, kStepUs);
        const CVector3 rested = Body(ballIndex)->positions[0];
        EXPECT_NEAR(rested.y, kRadius, 0.02f) << c.what << ": the ball alone rests on the mesh";
        const u32 boxIndex = Box(0.0f, 1.5f, 0.0f);
        Body(boxIndex)->params.stateFlags |= kAcceptsKinematic;
        f32 lowestBall = 1e9f;
        for (int k = 0; k < 120; ++k)
        {
            Frames(1, kStepUs);
            lowestBall = std::min(lowestBall, Body(ballIndex)->positions[0].y);
        }
        const CVector3 at = Body(ballIndex)->positions[0];
        EXPECT_GT(lowestBall, kRadius - 0.05f) << c.what << ": the ball went into the mesh";
        EXPECT_LT(Length(at - rested), 0.6f) << c.what << ": the ball was thrown off (" << at.x << ", " << at.y
                                             << ", " << at.z << ")";
        EXPECT_GT(Lowest(boxIndex), -0.05f) << c.what << ": the box went into the mesh";
    }
}

// A box falls onto each of two balls far apart, one box falls between them and one far from both: the
// marking of kinematic contacts within the stage's reach queues the same bodies with the balls and leaves every
// particle where every body's full query does, frame after frame.
TEST_F(CSphereEffectTest, KinematicContactsMarkedWithinTheReachAreThoseOfEveryBodysQuery)
{
    struct SRun
    {
        std::vector<std::vector<u32>> queues;
        std::vector<CVector3> positions;
        u32 farFramesOutside = 0;
        u32 framesWithQueues = 0;
    };
    SRun runs[2];
    for (u32 r = 0; r < 2; ++r)
    {
        ASSERT_NO_FATAL_FAILURE(ReplaceZone());
        Zone()->sphereEffects.reachTest = r == 1;
        EffectFloor();
        const u32 balls[2] = {Ball({1.5f, kRadius, 1.5f}), Ball({3.5f, kRadius, -3.5f})};
        const u32 boxes[4] = {Box(1.0f, 1.0f, 1.0f), Box(3.0f, 1.0f, -4.0f), Box(2.0f, 0.6f, -1.5f),
                              Box(-4.0f, 0.2f, -4.0f)};
        for (u32 index : boxes)
            Body(index)->params.stateFlags |= kAcceptsKinematic;
        SRun& run = runs[r];
        for (int frame = 0; frame < 60; ++frame)
        {
            Frames(1, kStepUs);
            bool queued = false;
            for (u32 index : balls)
            {
                const CArray<u32>& queue = Body(index)->sphereEffect.contactQueue;
                run.queues.emplace_back(queue.Data(), queue.Data() + queue.Count());
                queued = queued || queue.Count() != 0;
            }
            run.framesWithQueues += queued ? 1 : 0;
            if (!SPhDop18::Overlaps(Zone()->sphereEffects.kinematicReach, Body(boxes[3])->bounds))
                ++run.farFramesOutside;
            for (u32 b = 0; b < Zone()->bodies.GetUsedCount(); ++b)
                for (const CVector3& p : Body(b)->positions)
                    run.positions.push_back(p);
        }
    }
    // The scene tries both sides of the test: contacts were queued, and the far box lay beyond the reach.
    EXPECT_GT(runs[1].framesWithQueues, 0u);
    EXPECT_GT(runs[1].farFramesOutside, 0u);
    EXPECT_EQ(runs[0].farFramesOutside, 0u) << "with the test off the reach takes in everything";
    EXPECT_EQ(runs[0].queues, runs[1].queues);
    ASSERT_EQ(runs[0].positions.size(), runs[1].positions.size());
    EXPECT_EQ(std::memcmp(runs[0].positions.data(), runs[1].positions.data(),
                          runs[0].positions.size() * sizeof(CVector3)),
              0);
}

TEST_F(CSphereEffectTest, TheSweptSphereTestFindsTheFirstTouch)
{
    const CVector3 c0 = {-1, 0, -1}, c1 = {-1, 0, 1}, c2 = {1, 0, -1};
    f32 t;
    CVector3 point;
    CVector3 n;
    struct SCase
    {
        CVector3 start;
        CVector3 motion;
        bool hit;
        f32 time;
    };
    const SCase cases[] = {
        {{0, 1, 0}, {0, -2, 0}, true, 0.375f},          // face: touches at y = r
        {{-0.5f, 1, -0.5f}, {0, 1, 0}, false, 0.0f},    // moving away
        {{3, 1, 3}, {0, -2, 0}, false, 0.0f},           // beside the triangle
        {{-1.5f, 0, 0}, {1, 0, 0}, true, 0.25f},        // edge on: touches the side x = -1
        {{0, 0.1f, 0}, {0, 0, 0}, true, 0.0f},          // already touching, not moving
    };
    for (const SCase& c : cases)
    {
        const bool hit = PhSweepSphereTriangle(c.start, c.motion, kRadius, c0, c1, c2, &t, &point, &n);
        EXPECT_EQ(hit, c.hit) << c.start.x << " " << c.start.y;
        if (hit && c.hit)
        {
            EXPECT_NEAR(t, c.time, 1e-4f);
            EXPECT_NEAR(Length(n), 1.0f, 1e-5f);
        }
    }
}
} // namespace
} // namespace NZyrEngine
