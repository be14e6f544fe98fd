// Stacks of boxes on a fixed floor through the zone frame: they settle without sinking into each other or the floor
// and fall asleep.
#include "physics/contact_records.h"
#include "physics/sweep_tests.h"
#include "physics/tests/box_depth.h"
#include "physics/tests/zone_scene_test_support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace NZyrEngine
{
namespace
{
class CZoneStackTest : public CZoneSceneTest
{
protected:
    std::vector<SOrientedBox> Boxes(const std::vector<u32>& indices) { return CubeBodyBoxes(Zone(), indices); }
    u32 Asleep(const std::vector<u32>& indices)
    {
        u32 asleep = 0;
        for (u32 index : indices)
            asleep += Zone()->bodies.At(index)->IsAsleep() ? 1u : 0u;
        return asleep;
    }
};

// Columns of ten and twenty boxes, each dropped 1 cm onto the one below (slightly off centre, alternating), settle
// within a second: from then on no corner ends a step more than 1e-4 below the floor or inside another box, the top
// box stays where it landed, and the whole column falls asleep. With and without workers.
TEST_F(CZoneStackTest, ColumnsOfBoxesSettleAndSleep)
{
    for (u32 height : {10u, 20u})
        for (u32 workers : {0u, 3u})
        {
            SCOPED_TRACE(testing::Message() << height << " boxes, " << workers << " workers");
            CSteppingWorkers stepping(workers);
            ASSERT_TRUE(stepping.ok);
            desc.params.restTimeLimit = 300000;
            const u32 floor = Floor();
            std::vector<u32> column;
            for (u32 k = 0; k < height; ++k)
            {
                const f32 shift = (k % 2 == 0 ? 0.02f : -0.02f);
                column.push_back(Box(shift, 0.01f + 1.01f * f32(k), 0.5f * shift));
            }
            constexpr u32 kSettled = 60;
            f32 deepest = 0.0f;
            u32 deepestStep = 0;
            CVector3 landed = {0.0f, 0.0f, 0.0f};
            f32 drift = 0.0f;
            u32 step = 0;
            for (; step < 600 && Asleep(column) < column.size(); ++step)
            {
                Frames(1, kStepUs);
                if (step + 1 < kSettled)
                    continue;
                const std::vector<SOrientedBox> boxes = Boxes(column);
                const f32 depth = DeepestBoxReach(boxes, 0.0f, false);
                if (depth > deepest)
                {
                    deepest = depth;
                    deepestStep = step;
                }
                if (step + 1 == kSettled)
                    landed = boxes.back().centre;
                const CVector3 d = boxes.back().centre - landed;
                drift = std::max(drift, Length(d));
            }
            EXPECT_LE(deepest, 1e-4f) << "at step " << deepestStep;
            EXPECT_LT(drift, 0.005f);
            EXPECT_EQ(Asleep(column), column.size()) << "after " << step << " steps";
            EXPECT_EQ(Zone()->failureDetections, 0u);
            for (u32 index : column)
                Zone()->RemoveItemNow(EPhItemKind::Body, index);
            Zone()->RemoveItemNow(EPhItemKind::Body, floor);
        }
}

// Box A's bottom edge along x (particles 0 and 1) crosses box B's top edge along z (particles 2 and 6) above their
// middles, or lies along B's top edge along x (particles 2 and 3), A starting gap above B and the boxes moving by
// their displacements over the step. The edge record of the pair (made either way round, so that the edges' cross
// product points up or down) finds the contact and is solved, with the boxes moved whole or as particles: A's edge
// ends above B's, and no box is moved toward the other beyond its own displacement. The resting cases move along the
// contact or barely apart, which must push nothing together.
// A stack of three boxes dropped onto the floor steps bit for bit alike in a fresh zone and in a zone that held the
// same scene before (stepped, then every body removed in the order of creation): the rebuilt scene takes the same
// pool slots, so its bodies are visited in the same order.
TEST_F(CZoneStackTest, AReusedZoneStepsTheSameSceneAsAFreshOne)
{
    auto build = [&]
    {
        std::vector<u32> made = {Floor()};
        for (u32 k = 0; k < 3; ++k)
            made.push_back(Box(0.1f * static_cast<f32>(k), 0.05f + 1.02f * static_cast<f32>(k), -0.05f * k));
        return made;
    };
    auto run = [&](const std::vector<u32>& made)
    {
        Frames(40, kStepUs);
        std::vector<CVector3> out;
        for (u32 index : made)
        {
            const CPhBody* body = Zone()->bodies.At(index);
            out.insert(out.end(), body->positions.begin(), body->positions.end());
        }
        return out;
    };
    auto freshZone = [&]
    {
        Zone()->zoneFlags &= ~CPhZone::kZoneFlagEnabled;
        u32 slot = 0;
        ASSERT_NE(world->CreateZone(&slot), nullptr);
        zoneSlot = slot;
        ASSERT_EQ(Zone()->Init(1.0f, 2.0f, GetCurrentAllocator()), kOk);
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
    };
    freshZone();
    const std::vector<u32> freshSlots = build();
    const std::vector<CVector3> fresh = run(freshSlots);
    freshZone();
    build();
    Frames(5, kStepUs);
    for (u32 index = 0; index < Zone()->bodies.GetUsedCount(); ++index)
        if (Zone()->bodies.At(index)->self.index != kPhNoIndex)
            Zone()->RemoveItemNow(EPhItemKind::Body, index);
    const std::vector<u32> reusedSlots = build();
    EXPECT_EQ(reusedSlots, freshSlots);
    const std::vector<CVector3> reused = run(reusedSlots);
    ASSERT_EQ(reused.size(), fresh.size());
    for (u64 i = 0; i < fresh.size(); ++i)
    {
        EXPECT_EQ(reused[i].x, fresh[i].x) << i;
        EXPECT_EQ(reused[i].y, fresh[i].y) << i;
        EXPECT_EQ(reused[i].z, fresh[i].z) << i;
    }
}

TEST_F(CZoneStackTest, AnEdgeContactNeverPushesTheBodiesIntoEachOther)
{
    world->SetGravity({0.0f, 0.0f, 0.0f});
    struct SCase
    {
        const char* what;
        f32 gap;
        CVector3 moveA;
        CVector3 moveB;
        bool parallel;
    };
    const SCase cases[] = {
        {"A falls through B's edge", 0.01f, {0.0f, -0.02f, 0.0f}, {0.0f, 0.0f, 0.0f}, false},
        {"B rises through A's edge", 0.01f, {0.0f, 0.0f, 0.0f}, {0.0f, 0.02f, 0.0f}, false},
        {"resting, A slides along x", 5e-5f, {0.01f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, false},
        {"resting, A slides and lifts", 5e-5f, {0.01f, 1e-5f, -0.01f}, {0.0f, 0.0f, 0.0f}, false},
        {"resting, B slides along z", 5e-5f, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.01f}, false},
        {"touching, A slides along x", 0.0f, {0.01f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, false},
        {"touching, still", 0.0f, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, false},
        {"parallel, A falls to within reach of B's edge", 0.01f, {0.0f, -0.00995f, 0.0f}, {0.0f, 0.0f, 0.0f}, true},
        {"parallel, resting, A slides along x", 5e-5f, {0.01f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, true},
        {"parallel, resting, A slides along z", 5e-5f, {0.0f, 0.0f, 5e-5f}, {0.0f, 0.0f, 0.0f}, true},
    };
    constexpr u32 kEdgeA = 0; // particles 0 and 1 of the cube (along x)
    const u32 a = Box(0.0f, 0.0f, 0.0f);
    const u32 b = Box(0.0f, 0.0f, 0.0f);
    CPhBody* A = Zone()->bodies.At(a);
    CPhBody* B = Zone()->bodies.At(b);
    auto place = [&](CPhBody* body, const CVector3& start, const CVector3& move)
    {
        for (u32 i = 0; i < 8; ++i)
        {
            body->sweepStart[i] = cube.rest[i] + start;
            body->positions[i] = body->sweepStart[i] + move;
        }
        body->previousCentre = CVector3{0.5f, 0.5f, 0.5f} + start;
        body->centre = body->previousCentre + move;
    };
    for (const SCase& c : cases)
        for (bool particleMode : {false, true})
            for (bool swapped : {false, true})
            {
                SCOPED_TRACE(testing::Message() << c.what << (particleMode ? ", particles" : ", whole bodies")
                                                << (swapped ? ", B's record" : ", A's record"));
                Zone()->bodyFlags = particleMode ? CPhZone::kBodyFlagAllParticleMode : 0u;
                // B's edge: particles 2 and 6 (along z, index 10) or 2 and 3 (along x, index 1).
                const u32 edgeB = c.parallel ? 1u : 10u;
                const u32 endB = c.parallel ? 3u : 6u;
                place(A, c.parallel ? CVector3{0.0f, 1.0f + c.gap, 0.0f} : CVector3{-0.5f, 1.0f + c.gap, 0.5f},
                      c.moveA);
                place(B, {0.0f, 0.0f, 0.0f}, c.moveB);
                const f32 lowestA = std::min(A->positions[0].y, A->positions[1].y);
                const f32 highestB = std::max(B->positions[2].y, B->positions[endB].y);
                SPhEdgeEdgeContact record;
                if (swapped)
                    PhMakeEdgeEdgeContact(&record, Zone(), B, A, edgeB, kEdgeA);
                else
                    PhMakeEdgeEdgeContact(&record, Zone(), A, B, kEdgeA, edgeB);
                ASSERT_LT(record.FindTimeOfImpact(), 2.0f);
                record.Solve();
                CVector3 onA, onB;
                f32 s, t;
                PhClosestPointsOfSegments(A->positions[0], A->positions[1], B->positions[2], B->positions[endB], &onA,
                                          &onB, &s, &t);
                EXPECT_GT(onA.y - onB.y, 0.0f);
                EXPECT_GE(std::min(A->positions[0].y, A->positions[1].y), lowestA);
                EXPECT_LE(std::max(B->positions[2].y, B->positions[endB].y), highestB);
            }
}

// A pile of 1,000 boxes in ten layers of 10 x 10 columns 1.5 apart, each layer 1.2 above the last, dropped onto a
// floor 200 units across with friction 0.5, three workers: once the pile has settled (4 s) no corner ends a step
// more than 1e-4 below the floor or inside another box, over 500 steps in all, and every box is asleep at the end.
// Several seconds under the sanitizers: run by the slow pile target only.
class CSlowPileTest : public CZoneStackTest
{
};

TEST_F(CSlowPileTest, AThousandBoxPileSinksNeitherIntoTheFloorNorIntoItself)
{
    CSteppingWorkers stepping(3);
    ASSERT_TRUE(stepping.ok);
    floorMesh = STestMesh();
    MakeFloor(&floorMesh, 100.0f);
    desc.params.staticFriction = desc.params.dynamicFriction = 0.5f;
    floorDesc.params.staticFriction = floorDesc.params.dynamicFriction = 0.5f;
    Floor();
    std::vector<u32> pile;
    for (u32 i = 0; i < 1000; ++i)
    {
        const u32 column = i % 100;
        pile.push_back(Box(1.5f * f32(column % 10), 0.2f + 1.2f * f32(i / 100), 1.5f * f32(column / 10)));
    }
    constexpr u32 kSettled = 240;
    f32 deepest = 0.0f;
    u32 deepestStep = 0;
    for (u32 step = 0; step < 500; ++step)
    {
        Frames(1, kStepUs);
        if (step + 1 < kSettled)
            continue;
        const f32 depth = DeepestBoxReach(Boxes(pile), 0.0f, false);
        if (depth > deepest)
        {
            deepest = depth;
            deepestStep = step;
        }
    }
    EXPECT_LE(deepest, 1e-4f) << "at step " << deepestStep;
    EXPECT_EQ(Asleep(pile), pile.size());
    EXPECT_EQ(Zone()->failureDetections, 0u);
}

// Boxes made on one spot on the floor, as when every player's box is made at the origin, overlap each other
// whole. Every step stays within the most collision iterations a solve can run (the pairs that cannot be resolved
// go to the failure handling instead of holding the step), no position turns NaN, and no box sinks into the floor.
TEST_F(CZoneStackTest, BoxesMadeOnOneSpotStepWithinTheIterationBound)
{
    constexpr u32 kBoxes = 8;
    Floor();
    std::vector<u32> boxes;
    for (u32 k = 0; k < kBoxes; ++k)
        boxes.push_back(Box(0.0f, 0.0f, 0.0f));
    const u64 most = MostCollisionIterationsPerSolve(*Zone());
    u64 mostRun = 0;
    for (u32 step = 0; step < 60; ++step)
    {
        const u64 before = Zone()->collisionIterationsRun;
        Frames(1, kStepUs);
        mostRun = std::max(mostRun, Zone()->collisionIterationsRun - before);
    }
    EXPECT_LE(mostRun, most);
    for (u32 index : boxes)
    {
        for (const CVector3& p : Zone()->bodies.At(index)->positions)
            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        EXPECT_GE(Lowest(index), -1e-3f);
    }
    EXPECT_LE(DeepestBoxReach(Boxes(boxes), 0.0f, false), 1e-3f);
}
} // namespace
} // namespace NZyrEngine
