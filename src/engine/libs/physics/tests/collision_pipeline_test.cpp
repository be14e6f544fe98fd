#include "physics/tests/collision_test_support.h"
#include "physics/tests/contact_heads_check.h"

#include "physics/ph_narrow_pipeline.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

using namespace NZyrEngine;

TEST_F(CCollisionPipelineTest, AParticleFallingOntoTheFloorIsMetAtItsTimeOfImpactAndLeftAbove)
{
    MakeFloor();
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    ASSERT_EQ(Pass(), 1u);
    CArray<SPhParticleTriangleContact>& records = pipeline.narrow->GetParticleTriangleContacts();
    SPhParticleTriangleContact& c = records[0];
    EXPECT_EQ(c.bodyA, drop);
    EXPECT_EQ(c.particleIndex, 0u);
    EXPECT_EQ(c.triangleIndex, 0u);
    EXPECT_EQ(c.flags & SPhParticleTriangleContact::kFlagFixedTriangle, SPhParticleTriangleContact::kFlagFixedTriangle);
    EXPECT_NEAR(c.startDistance * c.startDistance, 0.01f, 1e-6f);
    EXPECT_FLOAT_EQ(c.FindTimeOfImpact(), 0.5f);
    EXPECT_NE(c.flags & SPhParticleTriangleContact::kFlagImpact, 0u);
    c.Solve();
    EXPECT_NEAR(drop->positions[0].x, 0.5f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].y, 0.0003f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].z, -0.7f, 1e-6f);
    EXPECT_FLOAT_EQ(c.earliestTime, 0.5f);
    EXPECT_NEAR(drop->positions[1].y, 0.9f, 1e-6f) << "particle mode moves only the touching particle";
}

TEST_F(CCollisionPipelineTest, InfiniteFrictionStopsTheSlideAtTheContactPoint)
{
    MakeFloor();
    CPhBody* drop = MakeDropper({0.1f, 0.1f, -0.5f}, {0.3f, -0.1f, -0.5f}, CPhBody::kStateInfiniteFriction);
    ASSERT_EQ(Pass(), 1u);
    SPhParticleTriangleContact& c = pipeline.narrow->GetParticleTriangleContacts()[0];
    EXPECT_FLOAT_EQ(c.FindTimeOfImpact(), 0.5f);
    c.Solve();
    EXPECT_NEAR(drop->positions[0].x, 0.2f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].y, 0.0003f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].z, -0.5f, 1e-6f);
    // Without friction the slide goes on to x = 0.3.
    drop->params.stateFlags &= ~CPhBody::kStateInfiniteFriction;
    drop->positions[0] = {0.3f, -0.1f, -0.5f};
    SPhParticleTriangleContact again = c;
    again.FindTimeOfImpact();
    again.Solve();
    EXPECT_NEAR(drop->positions[0].x, 0.3f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].y, 0.0003f, 1e-6f);
}

TEST_F(CCollisionPipelineTest, TimesOfImpactAtRestAndAfterATeleport)
{
    MakeFloor();
    struct SCase
    {
        const char* name;
        f32 y0, y1;
        bool teleported;
        bool fullCorrection;
        f32 expected;
    };
    const f32 inf = HUGE_VALF;
    const SCase cases[] = {
        {"resting at the end is found at 1", 0.5f, 0.00005f, false, false, 1.0f},
        {"a crossing at 0.5", 0.4f, -0.4f, false, false, 0.5f},
        {"teleported: the search ends at the frame fraction 0.25", 0.4f, -0.4f, true, false, inf},
        {"teleported: on the plane at the frame fraction", 0.2f, -0.6f, true, false, 0.25f},
        {"teleported with full correction", 0.4f, -0.4f, true, true, 0.5f},
    };
    for (const SCase& s : cases)
    {
        CPhBodyStepHarness::SetTimes(Zone(), 0.02f, 0.005f);
        Zone()->requestDt = 0.005f;
        Zone()->bodyFlags = s.fullCorrection ? CPhZone::kBodyFlagFullTeleportCorrection : 0u;
        pipeline.narrow->ResetFrame();
        Zone()->activeBodies.Clear();
        CPhBody* drop = MakeDropper({0.5f, s.y0, -0.7f}, {0.5f, s.y1, -0.7f},
                                    s.teleported ? CPhBody::kStatePreviousTeleported : 0u);
        ASSERT_EQ(Pass(), 1u) << s.name;
        SPhParticleTriangleContact& c = pipeline.narrow->GetParticleTriangleContacts()[0];
        EXPECT_FLOAT_EQ(c.FindTimeOfImpact(), s.expected) << s.name;
        drop->SetEnabled(false, true);
    }
}

TEST_F(CCollisionPipelineTest, DominanceDecidesWhichSideMoves)
{
    struct SCase
    {
        f32 dropper, floor;
        bool dropperMoves, floorMoves;
    };
    const SCase cases[] = {{1, 2, true, false}, {3, 2, false, true}, {2, 2, true, true}};
    for (const SCase& s : cases)
    {
        pipeline.narrow->ResetFrame();
        Zone()->activeBodies.Clear();
        // A movable floor that stays still in the step.
        CPhBody* ground = Body(MakeBody(floor.mesh, CPhBody::kStateTrianglesCollide | kCollides));
        Activate(ground);
        CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
        drop->params.dominance = s.dropper;
        ground->params.dominance = s.floor;
        ASSERT_EQ(Pass(), 1u);
        SPhParticleTriangleContact& c = pipeline.narrow->GetParticleTriangleContacts()[0];
        EXPECT_EQ(c.rawInverseMassA > 0.0f, s.dropperMoves) << s.dropper << " vs " << s.floor;
        EXPECT_EQ(c.rawInverseMassB > 0.0f, s.floorMoves) << s.dropper << " vs " << s.floor;
        EXPECT_EQ(c.flags & SPhParticleTriangleContact::kFlagFixedTriangle, 0u);
        ASSERT_FLOAT_EQ(c.FindTimeOfImpact(), 0.5f);
        c.Solve();
        if (!s.dropperMoves)
            EXPECT_FLOAT_EQ(drop->positions[0].y, -0.1f) << "wA <= 0 leaves A untouched";
        else
            EXPECT_GT(drop->positions[0].y, -0.1f);
        if (s.floorMoves)
            EXPECT_LT(ground->positions[1].y, 0.0f) << "the floor's corners are pushed down";
        else
            EXPECT_FLOAT_EQ(ground->positions[1].y, 0.0f);
        drop->SetEnabled(false, true);
        ground->SetEnabled(false, true);
    }
}

TEST_F(CCollisionPipelineTest, FeaturePairsAreMadeOnceThroughTheirOwnersAndOnlyWithCollisionFlags)
{
    MakeFloor();
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    ASSERT_EQ(Pass(), 1u) << "particle 0 sits in both dropper triangles but is tested through its owner";
    // A second pass of the step finds the same feature pair and makes no second record.
    EXPECT_EQ(Pass(), 0u);
    EXPECT_NE(pipeline.narrow->FindParticleTriangle(static_cast<u16>(drop->self.index), 0, 0, 0),
              SPhNarrowEntry::kNoEntry);
    // After the frame reset both tables are empty and the pair is found anew.
    pipeline.narrow->ResetFrame();
    EXPECT_EQ(pipeline.narrow->FindParticleTriangle(static_cast<u16>(drop->self.index), 0, 0, 0),
              SPhNarrowEntry::kNoEntry);
    EXPECT_EQ(Pass(), 1u);
    // Without the collision flags the triangles still pair up, but no record is made.
    pipeline.narrow->ResetFrame();
    drop->params.stateFlags &= ~CPhBody::kStateParticlesCollide;
    EXPECT_EQ(Pass(), 0u);
    ASSERT_EQ(pipeline.broad->GetCandidates().Count(), 1u);
    EXPECT_GT(pipeline.broad->GetPairLists()[0].List(SPhPairLists::kTrianglePairs).GetCount(), 0u);
}

TEST_F(CCollisionPipelineTest, EdgesMeetEdges)
{
    // A dropper edge falling across a floor edge: dropper side 1-2 (x from -0.3 to 0.3 at z 0.2) crosses the floor's
    // diagonal 0-2 (x = z) when lowered onto the floor.
    CPhBody* ground = MakeFloor(CPhBody::kStateEdgesCollide);
    (void)ground;
    CPhBody* drop = MakeDropper({0.5f, 0.1f, 0.5f}, {0.5f, -0.1f, 0.5f}, CPhBody::kStateEdgesCollide);
    for (u32 i = 1; i < drop->GetParticleCount(); ++i)
    {
        drop->sweepStart[i].y -= 0.95f;
        drop->positions[i].y -= 0.95f;
    }
    Zone()->activeBodies.Clear();
    Activate(drop);
    Pass();
    CArray<SPhEdgeEdgeContact>& edges = pipeline.narrow->GetEdgeEdgeContacts();
    ASSERT_GT(edges.Count(), 0u);
    u32 hits = 0;
    for (SPhEdgeEdgeContact& e : edges)
    {
        EXPECT_EQ(e.bodyA, ground) << "the smaller pool index first";
        if (e.FindTimeOfImpact() <= 1.0f)
        {
            ++hits;
            EXPECT_NE(e.mode & SPhEdgeEdgeContact::kModeImpact, 0u);
            EXPECT_LT(Length(e.closestA - e.closestB), 1e-4f);
        }
    }
    EXPECT_GT(hits, 0u);
}

TEST_F(CCollisionPipelineTest, EdgeContactWithoutANormalTakesItFromTheMotion)
{
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    SPhEdgeEdgeContact e;
    e.zone = Zone();
    e.bodyA = e.bodyB = drop;
    // Parallel edges: their cross product is zero.
    e.endsA[0] = {0, 0, 0};
    e.endsA[1] = {1, 0, 0};
    e.endsB[0] = {0, 1, 0};
    e.endsB[1] = {1, 1, 0};
    e.velocityA[0] = e.velocityA[1] = {0, 0, 2};
    e.s = e.t = 0.5f;
    e.Prepare();
    EXPECT_EQ(e.normal.x, 0.0f);
    EXPECT_EQ(e.normal.y, 0.0f);
    EXPECT_EQ(e.normal.z, -1.0f);
    EXPECT_EQ(e.kFull, 0.0f) << "no inverse mass on either side";
}

TEST_F(CCollisionPipelineTest, FeatureBoundsAreTheFeatureWidenedByTheContactTolerance)
{
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    drop->UpdateParticleState(0, 5);
    const SPhFeatureState& s = drop->particleStates[0];
    EXPECT_EQ(s.stamp, 5u);
    f32 axes[SPhDop18::kAxes];
    SPhDop18::Project(drop->positions[0], axes);
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        const f32 w = i < 3 ? 1e-4f : 1.4142135e-4f;
        EXPECT_EQ(s.bounds.min[i], axes[i] - w) << "axis " << i;
        EXPECT_EQ(s.bounds.max[i], axes[i] + w) << "axis " << i;
    }
    // A negative (swept) stamp also bounds the sweep start; a fixed body keeps its cell-grid stamp.
    drop->UpdateParticleState(0, -7);
    EXPECT_EQ(static_cast<i32>(drop->particleStates[0].stamp), -7);
    EXPECT_GE(drop->particleStates[0].bounds.max[1], 0.1f);
    CPhBody* ground = MakeFloor();
    ground->cellGridStamp = 42;
    ground->UpdateTriangleState(0, -7);
    EXPECT_EQ(ground->triangleStates[0].stamp, 42u);
    EXPECT_LT(ground->triangleStates[0].bounds.max[1], 0.001f);
    drop->ClearFeatureStates();
    EXPECT_EQ(drop->particleStates[0].stamp, 0u);
    EXPECT_EQ(drop->cellGridStamp, 0u);
}

TEST_F(CCollisionPipelineTest, ASteadyStatePassAllocatesNothing)
{
    MakeFloor();
    MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    for (u32 step = 0; step < 2; ++step)
    {
        pipeline.narrow->ResetFrame();
        ASSERT_EQ(Pass(), 1u);
    }
    const u64 before = counting.blocks.load();
    pipeline.narrow->ResetFrame();
    ASSERT_EQ(Pass(), 1u);
    SPhParticleTriangleContact& c = pipeline.narrow->GetParticleTriangleContacts()[0];
    c.FindTimeOfImpact();
    c.Solve();
    EXPECT_EQ(counting.blocks.load(), before);
}

TEST_F(CCollisionPipelineTest, APinLinksTwoLiveBodiesBothWays)
{
    CPhBody* a = MakeDropper({0, 0, 0}, {0, 0, 0});
    const SPhItemHandle ha = a->self;
    const SPhItemHandle hb = MakeDropper({3, 0, 0}, {3, 0, 0})->self;
    SPhItemHandle pin = kPhNullHandle;
    pin.index = 5;
    pin.serial = 9;
    ASSERT_TRUE(CPhBody::LinkPair(pin, ha, hb));
    for (const auto& [self, other] : {std::pair{ha, hb}, std::pair{hb, ha}})
    {
        CPhBody* body = Body(self);
        EXPECT_EQ(body->linkCount, 1);
        ASSERT_EQ(body->linkedBodies.Count(), 1u);
        EXPECT_TRUE(body->linkedBodies[0].IsSameItem(other));
        ASSERT_EQ(body->linkedItems.Count(), 1u);
        EXPECT_TRUE(body->linkedItems[0].IsSameItem(pin));
    }
    // A stale handle links nothing.
    SPhItemHandle stale = hb;
    stale.serial += 1;
    EXPECT_FALSE(CPhBody::LinkPair(pin, ha, stale));
    EXPECT_EQ(Body(ha)->linkCount, 1);
    CPhBody::Unlink(pin, ha, hb);
    EXPECT_EQ(Body(ha)->linkCount, 0);
    EXPECT_EQ(Body(hb)->linkedBodies.Count(), 0u);
}

TEST_F(CCollisionPipelineTest, SweepStartsAreSeparatedFromATriangleOnTheQuerySide)
{
    CPhBody* ground = MakeFloor();
    CPhBody* drop = MakeDropper({0.5f, -0.2f, -0.7f}, {0.5f, -0.2f, -0.7f});
    PhSeparateSweepStartsFromTriangle({drop, {0, 5, 0}}, ground, 0);
    for (u32 i = 0; i < drop->GetParticleCount(); ++i)
        EXPECT_GE(drop->sweepStart[i].y, 3e-4f - 1e-7f) << i;
    EXPECT_NEAR(drop->sweepStart[0].y, 3e-4f, 1e-6f) << "the sunk particle goes just in front";
    EXPECT_NEAR(drop->sweepStart[1].y, 0.8f, 1e-6f) << "a particle in front stays";
    // Below the plane on the query's side.
    PhSeparateSweepStartsFromTriangle({drop, {0, -5, 0}}, ground, 0);
    for (u32 i = 0; i < drop->GetParticleCount(); ++i)
        EXPECT_LE(drop->sweepStart[i].y, -3e-4f + 1e-7f) << i;
    // A pair the filter refuses is left alone.
    ASSERT_EQ(Zone()->exceptionSet.AddPair(drop->self, ground->self, CPhPairSet::kNone, 0.0f), kOk);
    const CVector3 before = drop->sweepStart[0];
    PhSeparateSweepStartsFromTriangle({drop, {0, 5, 0}}, ground, 0);
    EXPECT_EQ(drop->sweepStart[0].y, before.y);
}

TEST_F(CCollisionPipelineTest, ARigidSideMovesAsAWholeBodyByItsRigidityBlend)
{
    MakeFloor();
    struct SCase
    {
        f32 blend;
        f32 otherY;
    };
    // Blend 1: every particle stops where the contact stopped the body (at time 0.5, y 1.0) plus the push; blend
    // 0.5: halfway between that and where the particle was going (0.9).
    const SCase cases[] = {{1.0f, 1.0003f}, {0.5f, 0.95015f}};
    for (const SCase& s : cases)
    {
        pipeline.narrow->ResetFrame();
        Zone()->activeBodies.Clear();
        CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
        drop->rigidityBlend = s.blend;
        drop->SetShapeStiffness(1.0f);
        ASSERT_EQ(Pass(), 1u);
        SPhParticleTriangleContact& c = pipeline.narrow->GetParticleTriangleContacts()[0];
        ASSERT_FLOAT_EQ(c.FindTimeOfImpact(), 0.5f);
        EXPECT_EQ(c.particleModeA, 0u);
        c.Solve();
        EXPECT_NEAR(drop->positions[0].y, 0.0003f, 1e-5f) << s.blend;
        EXPECT_NEAR(drop->positions[1].y, s.otherY, 1e-5f) << s.blend;
        EXPECT_NEAR(drop->positions[1].x, 0.8f, 1e-5f) << s.blend;
        drop->SetEnabled(false, true);
    }
}

TEST_F(CCollisionPipelineTest, AContactIsSearchedAgainWheneverItsBodiesChangedAndKeepsItsTimeOtherwise)
{
    MakeFloor();
    CPhBody* drop = MakeDropper({0.5f, 0.4f, -0.7f}, {0.5f, -0.4f, -0.7f});
    CPhNarrowPipeline narrow(pipeline);
    const u32 switches[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    narrow.Run(Zone(), switches);
    CArray<SPhParticleTriangleContact>& records = pipeline.narrow->GetParticleTriangleContacts();
    u32 index = ~0u;
    for (u32 i = 0; i < records.Count(); ++i)
        index = records[i].bodyA == drop && records[i].particleIndex == 0 && records[i].triangleIndex == 0 ? i : index;
    ASSERT_NE(index, ~0u);
    const u32 first = 0x80000000u;
    CPhZone* zone = Zone();
    zone->NoteBodyMotion();
    EXPECT_FLOAT_EQ(narrow.Evaluate(index, first), 0.5f);
    zone->EndBodyMotion();
    struct SCase
    {
        const char* name;
        bool noted;
        CVector3 start, end;
        f32 expected;
    };
    const SCase cases[] = {
        {"unmoved: the kept time", true, {0.5f, 0.4f, -0.7f}, {0.5f, -0.4f, -0.7f}, 0.5f},
        {"a moved end", true, {0.5f, 0.4f, -0.7f}, {0.5f, -0.2f, -0.7f}, 0.4f / 0.6f},
        {"a moved sweep start: past the plane at the start's distance, no impact",
         true,
         {0.5f, 0.2f, -0.7f},
         {0.5f, -0.2f, -0.7f},
         HUGE_VALF},
        {"moved away: no impact", true, {0.5f, 0.4f, -0.7f}, {0.5f, 0.3f, -0.7f}, HUGE_VALF},
        {"moved back", true, {0.5f, 0.4f, -0.7f}, {0.5f, -0.4f, -0.7f}, 0.5f},
        {"moved without a new wave: searched, no version read",
         false,
         {0.5f, 0.4f, -0.7f},
         {0.5f, -0.2f, -0.7f},
         0.4f / 0.6f},
        {"moved back without a new wave", false, {0.5f, 0.4f, -0.7f}, {0.5f, -0.4f, -0.7f}, 0.5f},
    };
    for (const SCase& c : cases)
    {
        const u32 before = zone->bodyMotionMarks[drop->self.index].version;
        auto same = [](const CVector3& a, const CVector3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
        const bool moved = !same(drop->sweepStart[0], c.start) || !same(drop->positions[0], c.end);
        drop->sweepStart[0] = c.start;
        drop->positions[0] = c.end;
        if (c.noted)
        {
            zone->NoteBodyMotion();
            EXPECT_EQ(zone->BodyMotionVersion(drop->self.index) != before, moved) << c.name;
        }
        else
            EXPECT_EQ(zone->BodyMotionVersion(drop->self.index), 0u) << c.name;
        // The same search on a copy of the record, which has no memo.
        SPhParticleTriangleContact fresh = records[index];
        const f32 value = narrow.Evaluate(index, first);
        EXPECT_EQ(value, fresh.FindTimeOfImpact()) << c.name;
        EXPECT_FLOAT_EQ(value, c.expected) << c.name;
        zone->EndBodyMotion();
    }
}

TEST_F(CCollisionPipelineTest, ABodyMotionVersionChangesWithAnyBitOfItsParticlesAndNeverComesBack)
{
    CPhBody* drop = MakeDropper({0.0f, 0.4f, 0.0f}, {0.0f, 0.0f, 0.0f});
    CPhZone* zone = Zone();
    zone->NoteBodyMotion();
    const u32 v0 = zone->BodyMotionVersion(drop->self.index);
    EXPECT_NE(v0, 0u);
    zone->NoteBodyMotion();
    EXPECT_EQ(zone->BodyMotionVersion(drop->self.index), v0) << "nothing changed";
    drop->positions[0].y = -0.0f;
    zone->NoteBodyMotion();
    const u32 v1 = zone->BodyMotionVersion(drop->self.index);
    EXPECT_NE(v1, v0) << "a zero's sign is a change";
    drop->positions[0].y = 0.0f;
    zone->NoteBodyMotion();
    const u32 v2 = zone->BodyMotionVersion(drop->self.index);
    EXPECT_NE(v2, v1);
    EXPECT_NE(v2, v0) << "back to an earlier state is a new version";
    // A new body changes the layout: every body gets a new version.
    CPhBody* floorBody = MakeFloor();
    zone->NoteBodyMotion();
    EXPECT_NE(zone->BodyMotionVersion(drop->self.index), v2);
    EXPECT_NE(zone->BodyMotionVersion(floorBody->self.index), 0u);
    zone->EndBodyMotion();
    EXPECT_EQ(zone->BodyMotionVersion(drop->self.index), 0u) << "not current outside a wave";
}

namespace
{
// Makes wave the zone's current one, with body the only one its resolutions marked as moved.
void MarkWave(CPhZone* zone, u32 wave, u32 body)
{
    const u32 unmarked = 0;
    zone->collisionMoved.Clear();
    zone->collisionMoved.AppendCopies(&unmarked, zone->bodies.GetUsedCount());
    zone->collisionWave = wave;
    zone->collisionMoved[body] = wave;
}
} // namespace

TEST_F(CCollisionPipelineTest, AfterAWaveOnlyTheBodiesItMarkedAreComparedAgain)
{
    CPhBody* floorBody = MakeFloor();
    CPhBody* drop = MakeDropper({0.0f, 0.4f, 0.0f}, {0.0f, 0.0f, 0.0f});
    CPhZone* zone = Zone();
    const u32 floorIndex = floorBody->self.index;
    const u32 dropIndex = drop->self.index;
    auto version = [zone](u32 i) { return zone->BodyMotionVersion(i); };
    zone->NoteBodyMotion();
    const u32 floorFirst = version(floorIndex);
    const u32 dropFirst = version(dropIndex);
    // The wave's resolutions moved the dropper and marked it.
    MarkWave(zone, 7, dropIndex);
    drop->positions[0].y = -0.1f;
    zone->NoteBodyMotion(true);
    const u32 dropMoved = version(dropIndex);
    EXPECT_NE(dropMoved, dropFirst);
    EXPECT_EQ(version(floorIndex), floorFirst);
    // A marked body is still compared: unchanged bits keep its version.
    zone->NoteBodyMotion(true);
    EXPECT_EQ(version(dropIndex), dropMoved);
    // An unmarked body is taken as copied; a change no wave marked shows at the next full comparison.
    floorBody->positions[0].y += 1.0f;
    zone->NoteBodyMotion(true);
    EXPECT_EQ(version(floorIndex), floorFirst);
    zone->NoteBodyMotion();
    const u32 floorMoved = version(floorIndex);
    EXPECT_NE(floorMoved, floorFirst);
    // A body beyond the marked range counts as marked.
    zone->collisionMoved.Clear();
    drop->positions[0].y = -0.2f;
    zone->NoteBodyMotion(true);
    EXPECT_NE(version(dropIndex), dropMoved);
    EXPECT_EQ(version(floorIndex), floorMoved);
    zone->EndBodyMotion();
}

TEST_F(CCollisionPipelineTest, ABodyWhoseParticleCountChangesIsLaidOutAfreshWhetherOrNotTheWaveMarkedIt)
{
    // A comparison of the marked bodies alone still notices an unmarked body whose particle or sweep start count
    // changed: every body takes a new version, and the copy then covers the new count.
    struct SCase
    {
        const char* name;
        bool floorMarked;
        bool starts;
        bool grows;
    };
    const SCase cases[] = {
        {"a marked body gains a position", true, false, true},
        {"an unmarked body gains a position", false, false, true},
        {"an unmarked body loses a position", false, false, false},
        {"an unmarked body gains a sweep start", false, true, true},
        {"an unmarked body loses a sweep start", false, true, false},
    };
    CPhBody* floorBody = MakeFloor();
    CPhBody* drop = MakeDropper({0.0f, 0.4f, 0.0f}, {0.0f, 0.0f, 0.0f});
    CPhZone* zone = Zone();
    const u32 floorIndex = floorBody->self.index;
    const u32 dropIndex = drop->self.index;
    auto version = [zone](u32 i) { return zone->BodyMotionVersion(i); };
    // The particle arrays may sit in storage made to measure: the floor gives up a last entry of each first, so
    // a growing case has the room.
    const CVector3 spare[2] = {floorBody->positions.Last(), floorBody->sweepStart.Last()};
    floorBody->positions.RemoveAt(floorBody->positions.Count() - 1);
    floorBody->sweepStart.RemoveAt(floorBody->sweepStart.Count() - 1);
    u32 wave = 20;
    for (const SCase& c : cases)
    {
        zone->NoteBodyMotion();
        const u32 floorBefore = version(floorIndex);
        const u32 dropBefore = version(dropIndex);
        // The wave's resolutions moved the dropper (and the floor where the case says so).
        MarkWave(zone, ++wave, dropIndex);
        if (c.floorMarked)
        {
            zone->collisionMoved[floorIndex] = wave;
        }
        CArray<CVector3>& list = c.starts ? floorBody->sweepStart : floorBody->positions;
        const CVector3 last = list.Last();
        if (c.grows)
        {
            ASSERT_NE(list.Add(&spare[c.starts ? 1 : 0]), nullptr) << c.name;
        }
        else
            list.RemoveAt(list.Count() - 1);
        zone->NoteBodyMotion(true);
        const u32 floorAfter = version(floorIndex);
        EXPECT_NE(floorAfter, floorBefore) << c.name;
        EXPECT_NE(version(dropIndex), dropBefore) << c.name << ": a fresh layout renews every body";
        // Nothing changed since: a full comparison over the new count keeps the version.
        zone->NoteBodyMotion();
        EXPECT_EQ(version(floorIndex), floorAfter) << c.name;
        if (c.grows)
            list.RemoveAt(list.Count() - 1);
        else
            list.Add(&last);
        zone->EndBodyMotion();
    }
    floorBody->positions.Add(&spare[0]);
    floorBody->sweepStart.Add(&spare[1]);
}

TEST_F(CCollisionPipelineTest, ABatchOfPairsGetsTheValuesOfOneSearchEach)
{
    // Particles falling through the slanted triangles of a rising body (moving triangles, some met, most apart),
    // and onto the floor (a fixed triangle): more than four moving-triangle records, so the quick reject runs on
    // full and part-filled lanes. Pairs go in shuffled, with an edge pair and an index past the records.
    MakeFloor();
    MakeDropper({0.0f, 0.0f, 0.0f}, {0.0f, 0.1f, 0.0f}, CPhBody::kStateTrianglesCollide | CPhBody::kStateEdgesCollide);
    for (u32 i = 0; i < 9; ++i)
    {
        const CVector3 at = {0.1f * f32(i % 3) - 0.1f, 1.2f - 0.05f * f32(i), 0.1f * f32(i / 3) - 0.1f};
        MakeDropper(at, at - CVector3{0.0f, 0.9f, 0.0f}, CPhBody::kStateEdgesCollide);
    }
    MakeDropper({1.5f, 0.3f, 1.5f}, {1.5f, -0.1f, 1.5f}, CPhBody::kStateEdgesCollide);
    CPhNarrowPipeline narrow(pipeline);
    const u32 switches[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    narrow.Run(Zone(), switches);
    CArray<SPhParticleTriangleContact>& records = pipeline.narrow->GetParticleTriangleContacts();
    CArray<SPhEdgeEdgeContact>& edges = pipeline.narrow->GetEdgeEdgeContacts();
    std::vector<u32> refs;
    u32 moving = 0;
    for (u32 i = 0; i < records.Count(); ++i)
    {
        refs.push_back(i);
        moving += (records[i].flags & SPhParticleTriangleContact::kFlagFixedTriangle) == 0 ? 1 : 0;
    }
    ASSERT_GT(moving, 5u);
    ASSERT_GT(edges.Count(), 0u);
    refs.push_back(kPhEdgePairBit);
    refs.push_back(static_cast<u32>(records.Count()) + 7);
    std::mt19937 random(5);
    std::shuffle(refs.begin(), refs.end(), random);
    // The searches of copies of the records, which have no memos.
    std::vector<f32> expected;
    for (u32 ref : refs)
    {
        const u32 index = ref & ~kPhEdgePairBit;
        if ((ref & kPhEdgePairBit) != 0)
        {
            SPhEdgeEdgeContact fresh = edges[index];
            expected.push_back(fresh.FindTimeOfImpact());
        }
        else if (index < records.Count())
        {
            SPhParticleTriangleContact fresh = records[index];
            expected.push_back(fresh.FindTimeOfImpact());
        }
        else
            expected.push_back(HUGE_VALF);
    }
    u32 met = 0;
    for (f32 v : expected)
        met += v < HUGE_VALF ? 1 : 0;
    EXPECT_GT(met, 0u);
    EXPECT_LT(met, refs.size() - 2);
    CPhZone* zone = Zone();
    const u32 first = 0x80000000u;
    std::vector<f32> values(refs.size(), -1.0f);
    // Searched, then answered from the memos of the first batch.
    for (const char* round : {"searched", "kept"})
    {
        zone->NoteBodyMotion();
        narrow.EvaluateBatch(refs.data(), static_cast<u32>(refs.size()), first, values.data());
        zone->EndBodyMotion();
        for (u32 i = 0; i < refs.size(); ++i)
            ASSERT_EQ(std::bit_cast<u32>(values[i]), std::bit_cast<u32>(expected[i])) << round << ", pair " << refs[i];
    }
    // A later iteration in which no particle moved: nothing is searched, as with one call each.
    zone->NoteBodyMotion();
    narrow.EvaluateBatch(refs.data(), static_cast<u32>(refs.size()), 5, values.data());
    for (u32 i = 0; i < refs.size(); ++i)
        EXPECT_EQ(std::bit_cast<u32>(values[i]), std::bit_cast<u32>(narrow.Evaluate(refs[i], 5))) << refs[i];
    zone->EndBodyMotion();
}

TEST_F(CCollisionPipelineTest, ABatchLeavesEachMetRecordWithTheContactStateOfItsOwnSearch)
{
    // Particles of several bodies meeting the slanted triangles of a rising body: the batch searches them past the
    // quick reject from the points it gathered per lane, and each met record must keep the state (time, points,
    // normal, corners, displacements, plane, particle modes) that the record's own search stores. The rising body
    // is rigid and the falling ones are not, so the two sides' modes differ.
    MakeFloor();
    CPhBody* rising = MakeDropper({0.0f, 0.0f, 0.0f}, {0.0f, 0.1f, 0.0f}, CPhBody::kStateTrianglesCollide);
    rising->rigidityBlend = 1.0f;
    for (u32 i = 0; i < 9; ++i)
    {
        const CVector3 at = {0.1f * f32(i % 3) - 0.1f, 1.2f - 0.05f * f32(i), 0.1f * f32(i / 3) - 0.1f};
        MakeDropper(at, at - CVector3{0.0f, 0.9f + 0.01f * f32(i), 0.0f});
    }
    CPhNarrowPipeline narrow(pipeline);
    const u32 switches[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    narrow.Run(Zone(), switches);
    CArray<SPhParticleTriangleContact>& records = pipeline.narrow->GetParticleTriangleContacts();
    std::vector<u32> refs;
    std::vector<SPhParticleTriangleContact> fresh;
    for (u32 i = 0; i < records.Count(); ++i)
    {
        refs.push_back(i);
        fresh.push_back(records[i]);
        fresh.back().FindTimeOfImpact();
    }
    // Reversed, so that lanes and records are not in the same order.
    std::reverse(refs.begin(), refs.end());
    std::vector<f32> values(refs.size(), -1.0f);
    Zone()->NoteBodyMotion();
    narrow.EvaluateBatch(refs.data(), static_cast<u32>(refs.size()), 0x80000000u, values.data());
    Zone()->EndBodyMotion();
    auto same = [](const CVector3& a, const CVector3& b)
    {
        return std::bit_cast<u32>(a.x) == std::bit_cast<u32>(b.x) && std::bit_cast<u32>(a.y) == std::bit_cast<u32>(b.y) &&
               std::bit_cast<u32>(a.z) == std::bit_cast<u32>(b.z);
    };
    u32 metMoving = 0;
    u32 metFixed = 0;
    u32 mixedModes = 0;
    for (u32 i = 0; i < refs.size(); ++i)
    {
        const SPhParticleTriangleContact& got = records[refs[i]];
        const SPhParticleTriangleContact& want = fresh[refs[i]];
        if (!(values[i] < HUGE_VALF))
            continue;
        metMoving += (got.flags & SPhParticleTriangleContact::kFlagFixedTriangle) == 0 ? 1 : 0;
        metFixed += (got.flags & SPhParticleTriangleContact::kFlagFixedTriangle) != 0 ? 1 : 0;
        EXPECT_EQ(std::bit_cast<u32>(got.time), std::bit_cast<u32>(want.time)) << refs[i];
        EXPECT_EQ(got.flags, want.flags) << refs[i];
        EXPECT_TRUE(same(got.point, want.point) && same(got.normal, want.normal) && same(got.projected, want.projected))
            << refs[i];
        EXPECT_TRUE(same(got.velocityA, want.velocityA)) << refs[i];
        for (u32 k = 0; k < 3; ++k)
            EXPECT_TRUE(same(got.corners[k], want.corners[k]) && same(got.velocityB[k], want.velocityB[k])) << refs[i];
        EXPECT_EQ(std::bit_cast<u32>(got.planeOffset), std::bit_cast<u32>(want.planeOffset)) << refs[i];
        EXPECT_EQ(got.particleModeA, want.particleModeA) << refs[i];
        EXPECT_EQ(got.particleModeB, want.particleModeB) << refs[i];
        mixedModes += got.particleModeA != got.particleModeB ? 1 : 0;
    }
    // Enough met moving-triangle records that a lane mix-up would show, some with a rigid side, and met floor
    // records, whose fixed-plane sweep takes the limit and modes from the batch.
    EXPECT_GT(metMoving, 2u);
    EXPECT_GT(metFixed, 2u) << metFixed;
    EXPECT_GT(mixedModes, 0u);
}

TEST_F(CCollisionPipelineTest, ABatchTakesEachRecordsMemoKeyAndPointsFromItsOwnBodies)
{
    // Two overlapping rising fans with particles falling through both: runs of records that share one body and not
    // the other, in either order of the sides. A batch must search each record with its own bodies' points and
    // check its memo against its own bodies' versions, so that when one side of some records moves (a fan, then
    // every other falling body) those records are searched again.
    MakeFloor();
    CPhBody* fans[2] = {MakeDropper({0.0f, 0.0f, 0.0f}, {0.0f, 0.1f, 0.0f}, CPhBody::kStateTrianglesCollide),
                        MakeDropper({0.05f, 0.0f, 0.05f}, {0.05f, 0.12f, 0.05f}, CPhBody::kStateTrianglesCollide)};
    std::vector<CPhBody*> falling;
    for (u32 i = 0; i < 9; ++i)
    {
        const CVector3 at = {0.1f * f32(i % 3) - 0.1f, 1.2f - 0.05f * f32(i), 0.1f * f32(i / 3) - 0.1f};
        falling.push_back(MakeDropper(at, at - CVector3{0.0f, 0.9f + 0.01f * f32(i), 0.0f}));
    }
    CPhNarrowPipeline narrow(pipeline);
    const u32 switches[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    narrow.Run(Zone(), switches);
    CArray<SPhParticleTriangleContact>& records = pipeline.narrow->GetParticleTriangleContacts();
    const u32 n = static_cast<u32>(records.Count());
    auto sides = [&records](u32 r, bool aFirst)
    {
        const u32 a = records[r].bodyA->self.index, b = records[r].bodyB->self.index;
        return aFirst ? std::pair{a, b} : std::pair{b, a};
    };
    // The records ordered by their bodies, A or B first; adjacent moving-triangle records that share the first side
    // but not the second.
    std::vector<u32> byA(n), byB(n);
    std::iota(byA.begin(), byA.end(), 0u);
    std::iota(byB.begin(), byB.end(), 0u);
    std::stable_sort(byA.begin(), byA.end(), [&](u32 l, u32 r) { return sides(l, true) < sides(r, true); });
    std::stable_sort(byB.begin(), byB.end(), [&](u32 l, u32 r) { return sides(l, false) < sides(r, false); });
    auto sharedRuns = [&](const std::vector<u32>& refs, bool aFirst)
    {
        u32 count = 0;
        for (u32 i = 1; i < n; ++i)
        {
            const auto l = sides(refs[i - 1], aFirst), r = sides(refs[i], aFirst);
            const bool moving = (records[refs[i]].flags & SPhParticleTriangleContact::kFlagFixedTriangle) == 0;
            count += moving && l.first == r.first && l.second != r.second ? 1 : 0;
        }
        return count;
    };
    ASSERT_GT(sharedRuns(byA, true), 0u);
    ASSERT_GT(sharedRuns(byB, false), 0u);
    // One batch in the given order at the first iteration of a pass, against searches of copies of the records.
    std::vector<f32> last(n, -1.0f);
    auto batch = [&](const std::vector<u32>& refs, const char* round)
    {
        std::vector<f32> expected;
        for (u32 r : refs)
        {
            SPhParticleTriangleContact fresh = records[r];
            expected.push_back(fresh.FindTimeOfImpact());
        }
        std::vector<f32> values(n, -1.0f);
        Zone()->NoteBodyMotion();
        narrow.EvaluateBatch(refs.data(), n, 0x80000000u, values.data());
        Zone()->EndBodyMotion();
        u32 changed = 0;
        for (u32 i = 0; i < n; ++i)
        {
            EXPECT_EQ(std::bit_cast<u32>(values[i]), std::bit_cast<u32>(expected[i]))
                << round << ", record " << refs[i];
            changed += std::bit_cast<u32>(values[i]) != std::bit_cast<u32>(last[refs[i]]) ? 1 : 0;
            last[refs[i]] = values[i];
        }
        return changed;
    };
    auto lift = [](CPhBody* body)
    {
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
            body->positions[i].y += 0.02f;
    };
    u32 met = 0;
    EXPECT_EQ(batch(byA, "searched, A first"), n);
    for (f32 v : last)
        met += v < HUGE_VALF ? 1 : 0;
    EXPECT_GT(met, 2u);
    EXPECT_EQ(batch(byB, "kept, B first"), 0u);
    lift(fans[1]);
    EXPECT_GT(batch(byA, "the second fan moved, A first"), 0u);
    for (u32 i = 0; i < falling.size(); i += 2)
        lift(falling[i]);
    EXPECT_GT(batch(byB, "every other falling body moved, B first"), 0u);
}

TEST_F(CCollisionPipelineTest, APassThatAddsRecordsKeepsTheEarlierMemosAndANewFrameDropsThemAll)
{
    // Two groups of falling particles that never pair with each other: A above a rising fan, B above the floor
    // far off. Rounds switch groups on and off the active list between passes and frames, with no body moving,
    // so every body keeps its motion version and only the memos' generation tells one frame's record at an
    // index from another's. Each batch must give what a search of a copy of every record gives.
    MakeFloor();
    std::vector<CPhBody*> a;
    std::vector<CPhBody*> b;
    MakeTwoGroups(&a, &b);
    CPhZone* zone = Zone();
    auto activate = [zone](const std::vector<CPhBody*>& group)
    {
        for (CPhBody* body : group)
            zone->activeBodies.Add(body->self.index);
    };
    CPhNarrowPipeline narrow(pipeline);
    const u32 switches[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    CArray<SPhParticleTriangleContact>& records = pipeline.narrow->GetParticleTriangleContacts();
    // Every record in a batch at the first iteration of a pass, against searches of copies; the met count.
    auto batch = [&](const char* round)
    {
        const u32 n = static_cast<u32>(records.Count());
        std::vector<u32> refs(n);
        std::iota(refs.begin(), refs.end(), 0u);
        std::vector<f32> expected;
        for (u32 r : refs)
        {
            SPhParticleTriangleContact fresh = records[r];
            expected.push_back(fresh.FindTimeOfImpact());
        }
        std::vector<f32> values(n, -1.0f);
        zone->NoteBodyMotion();
        narrow.EvaluateBatch(refs.data(), n, 0x80000000u, values.data());
        zone->EndBodyMotion();
        u32 met = 0;
        for (u32 i = 0; i < n; ++i)
        {
            EXPECT_EQ(std::bit_cast<u32>(values[i]), std::bit_cast<u32>(expected[i])) << round << ", record " << i;
            met += values[i] < HUGE_VALF ? 1 : 0;
        }
        return met;
    };
    struct SRound
    {
        const char* name;
        bool newFrame;
        const std::vector<CPhBody*>* group;
    };
    const SRound rounds[] = {
        {"frame 1, A", true, &a},
        {"frame 1, B added by a second pass", false, &b},
        {"frame 2, B alone: A's indices now hold B's records", true, &b},
        {"frame 2, A added by a second pass: its records on B's old indices", false, &a},
        {"frame 3, A and B in one pass", true, nullptr},
    };
    u64 before = 0;
    for (const SRound& round : rounds)
    {
        if (round.newFrame)
        {
            narrow.ClearOutput();
            zone->activeBodies.Clear();
            before = 0;
        }
        if (round.group != nullptr)
            activate(*round.group);
        else
        {
            activate(a);
            activate(b);
        }
        // The records met so far hold a time no search gives: a record whose memo the pass kept is not searched
        // again and keeps it, while its value still comes from the memo.
        for (u64 r = 0; r < before; ++r)
            records[r].time = (records[r].flags & SPhParticleTriangleContact::kFlagImpact) != 0 ? -7.0f : records[r].time;
        narrow.Run(zone, switches);
        ASSERT_GT(records.Count(), before) << round.name;
        EXPECT_GT(batch(round.name), 0u) << round.name;
        for (u64 r = 0; r < before; ++r)
        {
            if ((records[r].flags & SPhParticleTriangleContact::kFlagImpact) != 0)
            {
                EXPECT_EQ(records[r].time, -7.0f) << round.name << ": record " << r << " searched again";
            }
        }
        before = records.Count();
    }
}

TEST_F(CCollisionPipelineTest, EveryRecordsHeadHoldsItsFieldsAndABatchThroughTheHeadsLeavesWhatSearchesLeave)
{
    // Two groups of falling particles (A above a rising fan, B above the floor far off) come and go between passes,
    // restores and frames, so record indices are reused by other pairs. After each change of the record set every
    // head must equal its record's fields, and a batch at the first iteration of a pass must leave every record, to
    // the bit, as a search of its copy does and give the copy's value.
    MakeFloor();
    std::vector<CPhBody*> a;
    std::vector<CPhBody*> b;
    MakeTwoGroups(&a, &b);
    CPhZone* zone = Zone();
    CPhNarrowPipeline narrow(pipeline);
    const u32 switches[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    CArray<SPhParticleTriangleContact>& records = pipeline.narrow->GetParticleTriangleContacts();
    auto batch = [&](const char* step)
    {
        const u32 n = static_cast<u32>(records.Count());
        std::vector<u32> refs(n);
        std::iota(refs.begin(), refs.end(), 0u);
        std::vector<SPhParticleTriangleContact> searched(records.begin(), records.end());
        std::vector<f32> expected;
        for (SPhParticleTriangleContact& copy : searched)
            expected.push_back(copy.FindTimeOfImpact());
        std::vector<f32> values(n, -1.0f);
        zone->NoteBodyMotion();
        narrow.EvaluateBatch(refs.data(), n, 0x80000000u, values.data());
        zone->EndBodyMotion();
        u32 met = 0;
        for (u32 i = 0; i < n; ++i)
        {
            EXPECT_EQ(std::bit_cast<u32>(values[i]), std::bit_cast<u32>(expected[i])) << step << ", record " << i;
            EXPECT_EQ(std::memcmp(&records[i], &searched[i], sizeof(searched[i])), 0) << step << ", record " << i;
            met += values[i] < HUGE_VALF ? 1 : 0;
        }
        EXPECT_GT(met, 0u) << step;
    };
    enum EChange
    {
        kNewFrame,
        kPass,
        kSaveAndRestore,
    };
    struct SChange
    {
        const char* name;
        EChange change;
        // The group activated before the change (null: none).
        const std::vector<CPhBody*>* group;
    };
    const SChange changes[] = {
        {"frame 1, A", kNewFrame, &a},
        {"frame 1, B added by a second pass", kPass, &b},
        {"frame 2, restored from frame 1", kSaveAndRestore, nullptr},
        {"frame 2, a pass adds nothing new", kPass, nullptr},
        {"frame 3, B alone: A's indices now hold B's records", kNewFrame, &b},
        {"frame 3, A added by a second pass", kPass, &a},
        {"frame 4, restored from frame 3", kSaveAndRestore, nullptr},
        {"frame 5, B alone again", kNewFrame, &b},
    };
    for (const SChange& change : changes)
    {
        switch (change.change)
        {
        case kNewFrame:
            narrow.ClearOutput();
            zone->activeBodies.Clear();
            break;
        case kSaveAndRestore:
            narrow.SaveCache();
            narrow.ClearOutput();
            narrow.RestoreCache();
            ASSERT_GT(records.Count(), 0u) << change.name;
            break;
        case kPass:
            break;
        }
        if (change.group != nullptr)
        {
            for (CPhBody* body : *change.group)
                zone->activeBodies.Add(body->self.index);
        }
        if (change.change != kSaveAndRestore)
            narrow.Run(zone, switches);
        ASSERT_GT(records.Count(), 0u) << change.name;
        EXPECT_TRUE(HeadsMatchRecords(narrow.GetPlainHeads(), records, pipeline.narrow->GetZone())) << change.name;
        batch(change.name);
    }
}
