// Bodies come to rest on a fixed floor and on each other through the zone frame's own collision pipeline.
#include "physics/contact_records.h"
#include "physics/event_records.h"
#include "physics/narrow_phase.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_narrow_pipeline.h"
#include "physics/tests/contact_heads_check.h"
#include "physics/tests/zone_scene_test_support.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Records the "collision", "contact" and "separated" deliveries in order.
class CZoneEventTest : public CZoneSceneTest
{
protected:
    struct SLogger
    {
        std::vector<std::string>* log;
        const char* name;
        static int Call(void** context, const void*)
        {
            const SLogger* self = static_cast<SLogger*>(*context);
            self->log->push_back(self->name);
            return 0;
        }
    };
    void SetUp() override
    {
        CZoneSceneTest::SetUp();
        ASSERT_NE(GetOrCreateEventDatabase<SPhCollisionEventRecord>(world), nullptr);
        ASSERT_NE(GetOrCreateEventDatabase<SPhSeparatedEventRecord>(world), nullptr);
        Subscribe(SPhCollisionEventRecord::kTypeSymbol, &loggers[0]);
        Subscribe(SPhCollisionEventRecord::kTypeSymbol, &loggers[1]);
        Subscribe(SPhSeparatedEventRecord::kTypeSymbol, &loggers[2]);
    }
    void Subscribe(CSymbol64 type, SLogger* logger)
    {
        i64 index = -1;
        ASSERT_EQ(SubscribePhysicsEvent(world, type, CSymbol64(CSymbol64::HashString(logger->name)),
                                        SPhEventCallable{logger, &SLogger::Call}, &index),
                  kOk);
    }
    // A box that reports against fixed and moving partners, struck above 1 m/s.
    u32 ReportingBox(f32 bottom)
    {
        const u32 box = Box(0.1f, bottom, 0.2f);
        CPhBody* body = Zone()->bodies.At(box);
        body->thirdFlags |= CPhBody::kThirdReportFixed | CPhBody::kThirdReportMoving;
        body->collisionThreshold = 1.0f;
        body->eventCooldownUs = 100000;
        return box;
    }
    // Steps until the box sleeps (at most limit steps); the log of the steps before it fell asleep.
    std::vector<std::string> UntilAsleep(u32 box, u32 limit)
    {
        for (u32 step = 0; step < limit && Zone()->bodies.At(box)->sleepStamp == 0; ++step)
            Frames(1, kStepUs);
        EXPECT_NE(Zone()->bodies.At(box)->sleepStamp, 0u);
        return log;
    }

    std::vector<std::string> log;
    SLogger loggers[3] = {{&log, "collision"}, {&log, "contact"}, {&log, "separated"}};
};

TEST_F(CZoneSceneTest, ZonesRunTheirOwnPipelines)
{
    CPhZone* zone = Zone();
    ASSERT_NE(zone->collisionPipelines[0], nullptr);
    ASSERT_NE(zone->collisionPipelines[1], nullptr);
    EXPECT_NE(zone->collisionPipelines[0], zone->collisionPipelines[1]);
}

TEST_F(CZoneSceneTest, ABoxDroppedOnAFloorRestsAndSleeps)
{
    for (u32 workers : {0u, 3u})
    {
        CSteppingWorkers stepping(workers);
        ASSERT_TRUE(stepping.ok);
        const u32 floor = Floor();
        const u32 box = Box(0.2f, 1.0f, -0.3f);
        f32 deepest = 0.0f;
        u32 asleepAt = 0;
        for (u32 step = 1; step <= 180 && asleepAt == 0; ++step)
        {
            Frames(1, kStepUs);
            deepest = std::min(deepest, Lowest(box));
            const CPhBody* body = Zone()->bodies.At(box);
            if (body->sleepStamp != 0)
            {
                EXPECT_GT(body->restTimer, 1000000u);
                asleepAt = step;
            }
        }
        SCOPED_TRACE(workers);
        EXPECT_GT(deepest, -1e-4f);
        EXPECT_NE(asleepAt, 0u);
        EXPECT_LT(Lowest(box), 0.01f);
        Zone()->RemoveItemNow(EPhItemKind::Body, box);
        Zone()->RemoveItemNow(EPhItemKind::Body, floor);
    }
}
// A pile of boxes stepped on the zone's own pipeline: after every frame (a restore and the passes of the solve)
// each particle-triangle record's head holds its record's fields, whether the heads were written on the stepping
// thread or, for a set of thousands of records, by the workers in the set's home blocks.
TEST_F(CZoneSceneTest, APilesContactHeadsHoldTheirRecordsFieldsAfterEveryFrame)
{
    for (u32 workers : {0u, 3u})
    {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        CSteppingWorkers stepping(workers);
        ASSERT_TRUE(stepping.ok);
        const u32 floor = Floor();
        std::vector<u32> boxes;
        for (u32 i = 0; i < 32; ++i)
            boxes.push_back(Box(1.2f * f32(i % 4), 0.02f + 1.05f * f32(i / 16), 1.2f * f32((i / 4) % 4)));
        auto* narrow = dynamic_cast<CPhNarrowPipeline*>(Zone()->collisionPipelines[0]);
        ASSERT_NE(narrow, nullptr);
        const CArray<SPhParticleTriangleContact>& records = Zone()->pipelineA.narrow->GetParticleTriangleContacts();
        u64 most = 0;
        for (u32 step = 0; step < 12; ++step)
        {
            Frames(1, kStepUs);
            most = std::max(most, records.Count());
            EXPECT_TRUE(HeadsMatchRecords(narrow->GetPlainHeads(), records, Zone())) << "step " << step;
        }
        EXPECT_GT(most, 2048u) << "a set large enough for the workers to write its heads";
        for (u32 box : boxes)
            Zone()->RemoveItemNow(EPhItemKind::Body, box);
        Zone()->RemoveItemNow(EPhItemKind::Body, floor);
    }
}

// Only a body with the active-search flag looks for what it meets; the floor never looks. Of boxes dropped side by
// side, alternately with and without the flag, those with it land and the others fall through, whichever place
// each holds in the frame's lists and on any worker count.
TEST_F(CZoneSceneTest, OfBoxesDroppedSideBySideOnlyThoseThatSearchLandOnTheFloor)
{
    for (u32 workers : {0u, 3u})
    {
        CSteppingWorkers stepping(workers);
        ASSERT_TRUE(stepping.ok);
        const u32 floor = Floor();
        std::vector<u32> boxes;
        for (u32 i = 0; i < 7; ++i)
        {
            boxes.push_back(Box(-4.5f + 1.25f * static_cast<f32>(i), 0.5f, -0.5f));
            if (i % 2 == 1)
                Zone()->bodies.At(boxes.back())->params.stateFlags &= ~CPhBody::kStateActiveSearch;
        }
        Frames(60, kStepUs);
        SCOPED_TRACE(workers);
        for (u32 i = 0; i < boxes.size(); ++i)
        {
            SCOPED_TRACE(i);
            if (i % 2 == 0)
                EXPECT_GT(Lowest(boxes[i]), -0.01f);
            else
                EXPECT_LT(Lowest(boxes[i]), -1.0f);
        }
        for (u32 box : boxes)
            Zone()->RemoveItemNow(EPhItemKind::Body, box);
        Zone()->RemoveItemNow(EPhItemKind::Body, floor);
    }
}

TEST_F(CZoneSceneTest, ABoxDroppedOnAnAwakeBoxLandsAndStaysOnIt)
{
    Floor();
    const u32 lower = Box(0.0f, 0.001f, 0.0f);
    const u32 upper = Box(0.1f, 1.5f, -0.2f);
    f32 deepest = 0.0f;
    // The upper box lands after about 20 steps; the lower one stays awake for a second.
    for (u32 step = 0; step < 50; ++step)
    {
        Frames(1, kStepUs);
        // The boxes stay level, so the upper box's lowest particle against the lower box's top tells the overlap.
        deepest = std::min(deepest, Lowest(upper) - Highest(lower));
        deepest = std::min(deepest, Lowest(lower));
    }
    EXPECT_GT(deepest, -1e-4f);
    EXPECT_NEAR(Lowest(upper), 1.001f, 0.001f);
    EXPECT_EQ(Zone()->failureDetections, 0u);
}

// The lower box falls asleep about a second after the upper one came to rest on it, while the upper one is still
// awake: the pass that pairs them wakes the lower box and steps it, so neither sinks, and both fall asleep.
TEST_F(CZoneSceneTest, ABoxDroppedOnARestingBoxRestsOnIt)
{
    Floor();
    const u32 lower = Box(0.0f, 0.001f, 0.0f);
    const u32 upper = Box(0.1f, 1.5f, -0.2f);
    f32 deepest = 0.0f;
    bool asleep = false;
    for (u32 step = 0; step < 360 && !asleep; ++step)
    {
        Frames(1, kStepUs);
        // The boxes stay level, so the upper box's lowest particle against the lower box's top tells the overlap.
        deepest = std::min(deepest, Lowest(upper) - Highest(lower));
        deepest = std::min(deepest, Lowest(lower));
        asleep = Zone()->bodies.At(upper)->sleepStamp != 0 && Zone()->bodies.At(lower)->sleepStamp != 0;
    }
    EXPECT_GT(deepest, -1e-4f);
    EXPECT_TRUE(asleep);
    EXPECT_NEAR(Lowest(upper), 1.0f, 0.01f);
}

// A box that starts exactly on the floor (distance 0): once pushed out, its particles meet the plane at time 0
// of the sweep while moving away from it, which is no impact, so the steps converge. It rests without failure
// detections and carries a box dropped onto it.
TEST_F(CZoneSceneTest, ABoxPlacedExactlyOnTheFloorSettlesWithoutFailures)
{
    Floor();
    const u32 lower = Box(0.0f, 0.0f, 0.0f);
    const u32 upper = Box(0.2f, 1.3f, 0.1f);
    f32 deepest = 0.0f;
    bool asleep = false;
    for (u32 step = 0; step < 150 && !asleep; ++step)
    {
        Frames(1, kStepUs);
        deepest = std::min({deepest, Lowest(lower), Lowest(upper) - Highest(lower)});
        asleep = Zone()->bodies.At(lower)->sleepStamp != 0 && Zone()->bodies.At(upper)->sleepStamp != 0;
    }
    EXPECT_TRUE(asleep);
    EXPECT_EQ(Zone()->failureDetections, 0u);
    EXPECT_GT(deepest, -1e-4f);
    EXPECT_LT(Lowest(lower), 0.001f);
}

// A box placed closer to its support than one step's fall (1 mm against 16 mm at 25 steps per second) meets it in
// its very first step: no particle ends that step or a later one inside the floor or the box below.
TEST_F(CZoneSceneTest, ABoxPlacedCloserThanOneStepsFallMeetsItsSupportInItsFirstStep)
{
    const u64 stepUs = 40000;
    Floor();
    const u32 lower = Box(0.0f, 0.001f, 0.0f);
    Frames(10, stepUs);
    ASSERT_GT(Lowest(lower), -1e-4f);
    // Added to a running zone, on the resting box.
    const u32 upper = Box(0.1f, Highest(lower) + 0.001f, -0.2f);
    for (u32 step = 0; step < 5; ++step)
    {
        Frames(1, stepUs);
        EXPECT_GT(Lowest(lower), -1e-4f) << step;
        EXPECT_GT(Lowest(upper) - Highest(lower), -1e-4f) << step;
    }
    EXPECT_EQ(Zone()->failureDetections, 0u);
}

// A pile of 100 boxes in four staggered layers comes to rest: no particle ever ends a step below the floor or
// inside the box under it, the settled boxes do not test as interpenetrating, and the pile falls asleep. A short
// rest time (0.2 s) keeps the test quick.
TEST_F(CZoneSceneTest, APileOfAHundredBoxesSettlesAndSleeps)
{
    desc.params.restTimeLimit = 200000;
    const u32 floor = Floor();
    std::vector<u32> boxes;
    for (u32 layer = 0; layer < 4; ++layer)
        for (u32 i = 0; i < 25; ++i)
        {
            const f32 x = -3.0f + 1.2f * f32(i % 5) + 0.1f * f32(layer % 2);
            const f32 z = -3.0f + 1.2f * f32(i / 5) + 0.05f * f32(layer);
            boxes.push_back(Box(x, 0.02f + 1.1f * f32(layer), z));
        }
    f32 deepest = 0.0f;
    u32 asleep = 0;
    for (u32 step = 0; step < 600 && asleep < boxes.size(); ++step)
    {
        Frames(1, kStepUs);
        asleep = 0;
        for (u64 k = 0; k < boxes.size(); ++k)
        {
            asleep += Zone()->bodies.At(boxes[k])->sleepStamp != 0;
            // The box below in the pile (same column, one layer down) or the floor.
            const f32 support = k >= 25 ? Highest(boxes[k - 25]) : 0.0f;
            deepest = std::min(deepest, Lowest(boxes[k]) - support);
        }
    }
    EXPECT_EQ(asleep, boxes.size());
    EXPECT_GT(deepest, -1e-4f);
    EXPECT_EQ(Zone()->failureDetections, 0u);
    for (u64 k = 0; k < boxes.size(); ++k)
    {
        const CPhBody* box = Zone()->bodies.At(boxes[k]);
        const CPhBody* support = Zone()->bodies.At(k >= 25 ? boxes[k - 25] : floor);
        EXPECT_FALSE(box->TestPenetration(support, true, 0xFFFF)) << k;
        EXPECT_NEAR(Lowest(boxes[k]), 0.0003f + 1.0003f * f32(k / 25), 0.002f) << k;
    }
}

TEST_F(CZoneEventTest, AHardLandingRaisesCollisionThenContactOnce)
{
    Floor();
    const u32 box = ReportingBox(1.0f);
    // Falling asleep leaves the contact untouched: one "separated" in that frame, then nothing.
    EXPECT_EQ(UntilAsleep(box, 240), (std::vector<std::string>{"collision", "contact", "separated"}));
    log.clear();
    Frames(3, kStepUs);
    EXPECT_TRUE(log.empty());
}

TEST_F(CZoneEventTest, ASoftLandingRaisesOnlyContact)
{
    Floor();
    const u32 box = ReportingBox(0.01f);
    EXPECT_EQ(UntilAsleep(box, 240), (std::vector<std::string>{"contact", "separated"}));
}

TEST_F(CZoneEventTest, LiftingABoxOffRaisesSeparatedOnce)
{
    Floor();
    const u32 box = ReportingBox(0.01f);
    Frames(20, kStepUs);
    ASSERT_EQ(log, (std::vector<std::string>{"contact"}));
    log.clear();
    CPhBody* body = Zone()->bodies.At(box);
    SPhPlacement place;
    place.transform.translation = {0.1f, 3.0f, 0.2f};
    body->Place(&desc, place, false);
    Frames(3, kStepUs);
    EXPECT_EQ(log, (std::vector<std::string>{"separated"}));
}

// The penetration audit on request: an interpenetrating pair joins the ignore set and each side is told once; a
// pair that is close but apart is left alone.
TEST_F(CZoneEventTest, AnAuditIgnoresInterpenetratingPairsAndReportsEachSideOnce)
{
    SLogger failure{&log, "collisionfailure"};
    Subscribe(SPhSeparatedEventRecord::kTypeSymbol, &failure);
    world->SetGravity({0.0f, 0.0f, 0.0f});
    const u32 a = Box(0.0f, 1.0f, 0.0f);
    const u32 inside = Box(0.5f, 1.3f, 0.2f);
    // Beside a, 5e-4 away: closer than the bounds but farther than the contact tolerance.
    const u32 touching = Box(-1.0005f, 1.0f, 0.0f);
    auto ignored = [&](u32 x, u32 y)
    { return Zone()->separationSet.HasPair(Zone()->bodies.At(x)->self, Zone()->bodies.At(y)->self, 0xFFFF); };
    Frames(1, kStepUs);
    EXPECT_FALSE(ignored(a, inside)) << "a static overlap is invisible to the sweeps";
    log.clear();
    Zone()->requestFlags |= 0x1;
    Frames(1, kStepUs);
    EXPECT_EQ(Zone()->requestFlags & 0x1, 0u);
    EXPECT_TRUE(ignored(a, inside));
    EXPECT_FALSE(ignored(a, touching));
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("collisionfailure")), 2);
    // Without a request nothing is audited; a second audit finds the pair ignored already.
    log.clear();
    Frames(1, kStepUs);
    Zone()->requestFlags |= 0x1;
    Frames(1, kStepUs);
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("collisionfailure")), 0);
}

// The impacts of one step come back as records of the next before its first collision pass.
class CContactCacheTest : public CZoneSceneTest
{
protected:
    CPhNarrowPhase* Narrow() { return Zone()->pipelineA.narrow; }
    // A box resting on the floor after a few steps; the last step's impacts are saved.
    void RestingBox()
    {
        floor = Floor();
        box = Box(0.2f, 0.001f, -0.3f);
        Frames(4, kStepUs);
        ASSERT_GT(Narrow()->GetSavedParticleTriangles().Count(), 0u);
    }
    // Restores the saved contacts into an emptied frame as the next step would; the restored record count.
    u64 Restore()
    {
        Narrow()->ResetFrame();
        Narrow()->RestoreCache();
        return Narrow()->GetParticleTriangleContacts().Count() + Narrow()->GetEdgeEdgeContacts().Count();
    }
    struct SRecordsAtFirstSearch
    {
        CContactCacheTest* test;
        bool restored = false;
        bool searched = false;
        u64 records = 0;
        static void Hook(void* context, const char* text)
        {
            auto* self = static_cast<SRecordsAtFirstSearch*>(context);
            const std::string label = text;
            if (label == "[CPhNarrowPhase::RestoreCache] hash tables")
                self->restored = true;
            else if (self->restored && !self->searched && label == "ph|broad|searchbyactv")
            {
                self->searched = true;
                self->records = self->test->Narrow()->GetParticleTriangleContacts().Count();
            }
        }
    };
    void TearDown() override
    {
        SetPhTraceHook(nullptr, nullptr);
        CZoneSceneTest::TearDown();
    }
    u32 floor = 0;
    u32 box = 0;
};

TEST_F(CContactCacheTest, AStepsImpactsAreRecordsBeforeTheNextStepsFirstPass)
{
    RestingBox();
    const CArray<SPhSavedContact>& saved = Narrow()->GetSavedParticleTriangles();
    std::vector<SPhSavedContact> kept(saved.begin(), saved.end());
    for (const SPhSavedContact& c : kept)
    {
        // Box particles against floor triangles (the box's own triangles meet no floor particle).
        EXPECT_EQ(c.bodyA.index, box);
        EXPECT_EQ(c.bodyB.index, floor);
    }
    SRecordsAtFirstSearch probe{this};
    SetPhTraceHook(&SRecordsAtFirstSearch::Hook, &probe);
    Frames(1, kStepUs);
    SetPhTraceHook(nullptr, nullptr);
    ASSERT_TRUE(probe.searched);
    EXPECT_EQ(probe.records, kept.size());
    // Each restored pair is found by its features and was not made a second time by the passes.
    for (const SPhSavedContact& c : kept)
        EXPECT_NE(Narrow()->FindParticleTriangle(static_cast<u16>(c.bodyA.index), static_cast<u16>(c.bodyB.index),
                                                 c.featureA, c.featureB),
                  SPhNarrowEntry::kNoEntry);
    EXPECT_EQ(Zone()->failureDetections, 0u);
}

TEST_F(CContactCacheTest, SavedContactsOfGoneKinematicInactiveOrFixedPairsAreNotRestored)
{
    enum EChange
    {
        kUnchanged,
        kDestroyed,
        kSlotReused,
        kKinematic,
        kFixed,
        kInactive,
        kExcluded
    };
    struct SCase
    {
        const char* what;
        EChange change;
        bool restored;
    };
    const SCase cases[] = {
        {"unchanged", kUnchanged, true},
        {"box destroyed", kDestroyed, false},
        {"box slot reused", kSlotReused, false},
        {"box kinematic", kKinematic, false},
        {"box fixed too", kFixed, false},
        {"box not on this frame's active list", kInactive, false},
        {"pair refused by the filter", kExcluded, false},
    };
    for (const SCase& c : cases)
    {
        RestingBox();
        const u64 saved = Narrow()->GetSavedParticleTriangles().Count() + Narrow()->GetSavedEdgeEdges().Count();
        CPhBody* b = Zone()->bodies.At(box);
        switch (c.change)
        {
        case kUnchanged:
            break;
        case kDestroyed:
            Zone()->RemoveItemNow(EPhItemKind::Body, box);
            break;
        case kSlotReused:
            Zone()->RemoveItemNow(EPhItemKind::Body, box);
            EXPECT_EQ(Box(0.2f, 0.001f, -0.3f), box);
            break;
        case kKinematic:
            b->params.stateFlags |= CPhBody::kStateKinematic;
            break;
        case kFixed:
            b->params.stateFlags |= CPhBody::kStateFixed;
            break;
        case kInactive:
            b->listStamp = 0;
            break;
        case kExcluded:
            // Against a fixed body the box must accept fixed partners.
            b->params.stateFlags &= ~CPhZone::kFilterAcceptsFixed;
            break;
        }
        EXPECT_EQ(Restore(), c.restored ? saved : 0u) << c.what;
        Narrow()->ClearSavedCaches();
        Narrow()->ResetFrame();
        for (u32 index : {box, floor})
            if (Zone()->bodies.At(index)->self.index != kPhNoIndex)
                Zone()->RemoveItemNow(EPhItemKind::Body, index);
    }
}

// Two layers of four boxes: enough saved contacts and records for several blocks, so the workers make them side
// by side.
class CContactBlocksTest : public CContactCacheTest
{
protected:
    void TwoLayers()
    {
        floor = Floor();
        for (u32 k = 0; k < 4; ++k)
            for (f32 bottom : {0.001f, 1.01f})
                Box(1.5f * f32(k % 2), bottom, 1.5f * f32(k / 2));
    }
    // Record i of either table is the one its entry names: its bodies and features.
    void ExpectRecordsFollowEntries()
    {
        const CArray<SPhNarrowEntry>& plain = Narrow()->GetParticleTriangleEntries();
        const CArray<SPhParticleTriangleContact>& plainRecords = Narrow()->GetParticleTriangleContacts();
        ASSERT_EQ(plainRecords.Count(), plain.Count());
        for (u64 i = 0; i < plain.Count(); ++i)
        {
            const SPhParticleTriangleContact& r = plainRecords[i];
            ASSERT_EQ(r.bodyA, Zone()->bodies.At(plain[i].bodyA)) << i;
            ASSERT_EQ(r.bodyB, Zone()->bodies.At(plain[i].bodyB)) << i;
            ASSERT_EQ(r.particleIndex, plain[i].featureA) << i;
            ASSERT_EQ(r.triangleIndex, plain[i].featureB) << i;
        }
        const CArray<SPhNarrowEntry>& edges = Narrow()->GetEdgeEdgeEntries();
        const CArray<SPhEdgeEdgeContact>& edgeRecords = Narrow()->GetEdgeEdgeContacts();
        ASSERT_EQ(edgeRecords.Count(), edges.Count());
        for (u64 i = 0; i < edges.Count(); ++i)
        {
            const SPhEdgeEdgeContact& r = edgeRecords[i];
            const CPhBody* a = Zone()->bodies.At(edges[i].bodyA);
            const CPhBody* b = Zone()->bodies.At(edges[i].bodyB);
            ASSERT_EQ(r.bodyA, a) << i;
            ASSERT_EQ(r.bodyB, b) << i;
            ASSERT_EQ(r.edgeA, &a->params.meshDescriptor->edges.data[edges[i].featureA]) << i;
            ASSERT_EQ(r.edgeB, &b->params.meshDescriptor->edges.data[edges[i].featureB]) << i;
        }
    }
};

TEST_F(CContactBlocksTest, RecordsMadeOnWorkersAfterAPassAreTheRecordsOfTheirEntries)
{
    CSteppingWorkers stepping(3);
    ASSERT_TRUE(stepping.ok);
    TwoLayers();
    // The first steps find every contact in the passes (nothing saved yet), the later ones add to restored ones.
    for (u32 step = 0; step < 6; ++step)
    {
        Frames(1, kStepUs);
        ExpectRecordsFollowEntries();
    }
    EXPECT_GT(Narrow()->GetParticleTriangleContacts().Count(), 3u * 64u);
}

// The entries restored and found on the workers are linked into their bucket chains and made into candidates
// there: a key finds its last entry, as when each entry went to the head of its chain in turn (a key may come
// twice), and candidate i of either table names the bodies and features of entry i; the frame's reset empties
// every bucket the entries used. A pile of 75 boxes brings thousands of entries with every restore and new ones
// with every pass, so both tables' links and several candidate chunks have work.
TEST_F(CContactBlocksTest, EntriesLinkedAndMadeIntoCandidatesOnWorkersAreFoundAndNamedByTheirKeys)
{
    CSteppingWorkers stepping(3);
    ASSERT_TRUE(stepping.ok);
    floor = Floor();
    for (u32 k = 0; k < 75; ++k)
        Box(1.5f * f32(k % 5), 0.001f + 1.01f * f32(k / 25), 1.5f * f32((k / 5) % 5));
    IPhCollisionPipeline* pipeline = Zone()->collisionPipelines[0];
    ASSERT_NE(pipeline, nullptr);
    for (u32 step = 0; step < 4; ++step)
    {
        Frames(1, kStepUs);
        for (bool edges : {false, true})
        {
            const CArray<SPhNarrowEntry>& entries =
                edges ? Narrow()->GetEdgeEdgeEntries() : Narrow()->GetParticleTriangleEntries();
            ASSERT_EQ(pipeline->GetCandidateCount(edges), entries.Count()) << "step " << step;
            std::map<u64, u32> last;
            const auto key = [](const SPhNarrowEntry& e)
            { return u64(e.bodyA) | u64(e.bodyB) << 16 | u64(e.featureA) << 32 | u64(e.featureB) << 48; };
            for (u32 i = 0; i < entries.Count(); ++i)
                last[key(entries[i])] = i;
            for (u32 i = 0; i < entries.Count(); ++i)
            {
                const SPhNarrowEntry& e = entries[i];
                ASSERT_EQ(edges ? Narrow()->FindEdgeEdge(e.bodyA, e.bodyB, e.featureA, e.featureB)
                                : Narrow()->FindParticleTriangle(e.bodyA, e.bodyB, e.featureA, e.featureB),
                          last[key(e)])
                    << "step " << step << (edges ? " edge " : " plain ") << i;
                const SPhCollisionCandidate* c = pipeline->GetCandidate(edges ? i | kPhEdgePairBit : i);
                ASSERT_NE(c, nullptr);
                ASSERT_TRUE(c->bodyA == entries[i].bodyA && c->bodyB == entries[i].bodyB &&
                            c->featureA == entries[i].featureA && c->featureB == entries[i].featureB)
                    << "step " << step << (edges ? " edge " : " plain ") << i;
            }
        }
    }
    EXPECT_GT(Narrow()->GetParticleTriangleEntries().Count(), 2u * 2048u);
    // The frame's reset on the workers empties every bucket the entries used: no key finds anything after it.
    const std::vector<SPhNarrowEntry> plain(Narrow()->GetParticleTriangleEntries().begin(),
                                            Narrow()->GetParticleTriangleEntries().end());
    const std::vector<SPhNarrowEntry> edges(Narrow()->GetEdgeEdgeEntries().begin(),
                                            Narrow()->GetEdgeEdgeEntries().end());
    Narrow()->ResetFrame();
    for (const SPhNarrowEntry& e : plain)
    {
        ASSERT_EQ(Narrow()->FindParticleTriangle(e.bodyA, e.bodyB, e.featureA, e.featureB), SPhNarrowEntry::kNoEntry);
    }
    for (const SPhNarrowEntry& e : edges)
    {
        ASSERT_EQ(Narrow()->FindEdgeEdge(e.bodyA, e.bodyB, e.featureA, e.featureB), SPhNarrowEntry::kNoEntry);
    }
}

// The candidates' loops of a pass (triangle pairs, feature tests, entries), the restore and the candidates' sync
// go out in home blocks cut anew for each count of homes: the entries of both tables, their order and their
// chains, the collision candidates and the records the step left come out of each of five steps as on the calling
// thread alone, at one to six workers.
TEST_F(CContactBlocksTest, APilesEntriesAndChainsAreTheCallingThreadsAtEveryWorkerCount)
{
    const auto run = [this](u32 workers)
    {
        CSteppingWorkers stepping(workers);
        EXPECT_TRUE(stepping.ok);
        floor = Floor();
        std::vector<u32> boxes;
        // Three layers, settled by the last steps: a restore then brings more entries than the calling thread
        // syncs by itself.
        for (u32 k = 0; k < 75; ++k)
            boxes.push_back(Box(1.5f * f32(k % 5), 0.001f + 1.01f * f32(k / 25), 1.5f * f32((k / 5) % 5)));
        std::vector<u32> words;
        for (u32 step = 0; step < 5; ++step)
        {
            Frames(1, kStepUs);
            IPhCollisionPipeline* pipeline = Zone()->collisionPipelines[0];
            for (bool edges : {false, true})
            {
                const CArray<SPhNarrowEntry>& entries =
                    edges ? Narrow()->GetEdgeEdgeEntries() : Narrow()->GetParticleTriangleEntries();
                for (u32 i = 0; i < entries.Count(); ++i)
                {
                    const SPhNarrowEntry& e = entries[i];
                    words.insert(words.end(), {u32(e.bodyA) | u32(e.bodyB) << 16,
                                               u32(e.featureA) | u32(e.featureB) << 16, e.next});
                    const SPhCollisionCandidate* c =
                        pipeline != nullptr ? pipeline->GetCandidate(edges ? i | kPhEdgePairBit : i) : nullptr;
                    words.insert(words.end(), {c != nullptr ? u32(c->bodyA) | u32(c->bodyB) << 16 : 0xFFFFFFFFu,
                                               c != nullptr ? c->featureA : 0u, c != nullptr ? c->featureB : 0u});
                }
            }
            for (const SPhParticleTriangleContact& r : Narrow()->GetParticleTriangleContacts())
                words.insert(words.end(), {r.flags, std::bit_cast<u32>(r.startDistance), std::bit_cast<u32>(r.time)});
            words.push_back(0xFFFFFFFFu);
        }
        EXPECT_GT(Narrow()->GetParticleTriangleEntries().Count(), 2u * 2048u);
        for (u32 index : boxes)
            Zone()->RemoveItemNow(EPhItemKind::Body, index);
        Zone()->RemoveItemNow(EPhItemKind::Body, floor);
        return words;
    };
    const std::vector<u32> alone = run(0);
    ASSERT_GT(alone.size(), 3u * 2048u);
    for (const u32 workers : {1u, 3u, 6u})
        EXPECT_EQ(run(workers), alone) << workers << " workers";
}

// Between frames the collision set is empty, every list of it, and keeps the room its frame grew: the next
// frame's waves fill it without growing it again.
TEST_F(CContactBlocksTest, AFramesCollisionSetIsEmptiedAtItsEndAndKeepsItsRoom)
{
    TwoLayers();
    Frames(3, kStepUs);
    CPhZone* zone = Zone();
    EXPECT_GT(zone->collisionWavesRun, 0u);
    const u64 claimsRoom = zone->collisionClaims.Capacity();
    const u64 pendingRoom = zone->collisionPending.Capacity();
    EXPECT_GT(claimsRoom, 0u);
    EXPECT_GT(pendingRoom, 0u);
    EXPECT_EQ(zone->collisionPending.Count(), 0u);
    EXPECT_EQ(zone->collisionValues.Count(), 0u);
    EXPECT_EQ(zone->collisionSelected.Count(), 0u);
    EXPECT_EQ(zone->collisionSelectedIndex.Count(), 0u);
    EXPECT_EQ(zone->collisionDropped.Count(), 0u);
    EXPECT_EQ(zone->collisionClaims.Count(), 0u);
    EXPECT_EQ(zone->collisionClaimCounts.Count(), 0u);
    EXPECT_EQ(zone->collisionNeeding.Count(), 0u);
    EXPECT_EQ(zone->collisionNeedingCounts.Count(), 0u);
    EXPECT_EQ(zone->collisionChunkReady.Count(), 0u);
    EXPECT_EQ(zone->collisionDropBase.Count(), 0u);
    EXPECT_EQ(zone->collisionClaimable.Count(), 0u);
    EXPECT_FALSE(zone->collisionValuesKept);
    EXPECT_FALSE(zone->collisionClaimsFresh);
    Frames(1, kStepUs);
    EXPECT_EQ(zone->collisionClaims.Capacity(), claimsRoom);
    EXPECT_EQ(zone->collisionPending.Capacity(), pendingRoom);
}

TEST_F(CContactBlocksTest, ContactsRestoredOnWorkersAreWhatTheirSavedPairsMake)
{
    CSteppingWorkers stepping(3);
    ASSERT_TRUE(stepping.ok);
    TwoLayers();
    Frames(6, kStepUs);
    const std::vector<SPhSavedContact> plain(Narrow()->GetSavedParticleTriangles().begin(),
                                             Narrow()->GetSavedParticleTriangles().end());
    const std::vector<SPhSavedContact> edges(Narrow()->GetSavedEdgeEdges().begin(), Narrow()->GetSavedEdgeEdges().end());
    ASSERT_GT(plain.size(), 3u * 64u);
    // Every pair is kept (all bodies active, none fixed but the floor): restored in the saved order.
    ASSERT_EQ(Restore(), plain.size() + edges.size());
    ExpectRecordsFollowEntries();
    const CArray<SPhNarrowEntry>& plainEntries = Narrow()->GetParticleTriangleEntries();
    for (u64 i = 0; i < plain.size(); ++i)
    {
        ASSERT_EQ(plainEntries[i].bodyA, plain[i].bodyA.index) << i;
        ASSERT_EQ(plainEntries[i].bodyB, plain[i].bodyB.index) << i;
        ASSERT_EQ(plainEntries[i].featureA, plain[i].featureA) << i;
        ASSERT_EQ(plainEntries[i].featureB, plain[i].featureB) << i;
        // The record's values are those of a make from the same inputs.
        SPhParticleTriangleContact made;
        PhMakeParticleTriangleContact(&made, Zone(), Zone()->bodies.At(plainEntries[i].bodyA),
                                      Zone()->bodies.At(plainEntries[i].bodyB), plain[i].featureA, plain[i].featureB);
        const SPhParticleTriangleContact& r = Narrow()->GetParticleTriangleContacts()[i];
        ASSERT_EQ(std::memcmp(&r.startDistance, &made.startDistance, sizeof(f32)), 0) << i;
        ASSERT_EQ(std::memcmp(r.accumulators, made.accumulators, sizeof(made.accumulators)), 0) << i;
    }
    const CArray<SPhNarrowEntry>& edgeEntries = Narrow()->GetEdgeEdgeEntries();
    for (u64 i = 0; i < edges.size(); ++i)
    {
        // Edge entries hold the smaller body first, with their features.
        const bool swapped = edges[i].bodyB.index < edges[i].bodyA.index;
        ASSERT_EQ(edgeEntries[i].bodyA, swapped ? edges[i].bodyB.index : edges[i].bodyA.index) << i;
        ASSERT_EQ(edgeEntries[i].featureA, swapped ? edges[i].featureB : edges[i].featureA) << i;
        ASSERT_EQ(edgeEntries[i].featureB, swapped ? edges[i].featureA : edges[i].featureB) << i;
    }
}

// The contacts a save keeps: the records with an impact, in record order, table by table.
std::vector<SPhSavedContact> ImpactsInRecordOrder(CPhZone* zone, CPhNarrowPhase* narrow, bool edges)
{
    std::vector<SPhSavedContact> out;
    const CArray<SPhNarrowEntry>& entries = edges ? narrow->GetEdgeEdgeEntries() : narrow->GetParticleTriangleEntries();
    for (u64 i = 0; i < entries.Count(); ++i)
    {
        const bool impact = edges ? (narrow->GetEdgeEdgeContacts()[i].mode & SPhEdgeEdgeContact::kModeImpact) != 0
                                  : (narrow->GetParticleTriangleContacts()[i].flags &
                                     SPhParticleTriangleContact::kFlagImpact) != 0;
        if (impact)
        {
            const SPhNarrowEntry& e = entries[i];
            out.push_back({zone->bodies.At(e.bodyA)->self, zone->bodies.At(e.bodyB)->self, e.featureA, e.featureB});
        }
    }
    return out;
}

void ExpectSameContacts(const CArray<SPhSavedContact>& saved, const std::vector<SPhSavedContact>& expected,
                        u32 workers)
{
    ASSERT_EQ(saved.Count(), expected.size()) << workers << " workers";
    for (u64 i = 0; i < expected.size(); ++i)
    {
        const SPhSavedContact& s = saved[i];
        const SPhSavedContact& e = expected[i];
        ASSERT_TRUE(s.bodyA.IsSameItem(e.bodyA) && s.bodyB.IsSameItem(e.bodyB) && s.bodyA.zone == e.bodyA.zone &&
                    s.bodyB.zone == e.bodyB.zone && s.featureA == e.featureA && s.featureB == e.featureB)
            << i << ", " << workers << " workers";
    }
}

TEST_F(CContactBlocksTest, ContactsSavedOnWorkersKeepTheRecordOrderOfEachTable)
{
    {
        CSteppingWorkers stepping(3);
        ASSERT_TRUE(stepping.ok);
        Floor();
        for (u32 k = 0; k < 6; ++k)
        {
            for (f32 bottom : {0.001f, 1.01f})
            {
                Box(1.5f * f32(k % 3), bottom, 1.5f * f32(k / 3));
            }
        }
        Frames(6, kStepUs);
    }
    const std::vector<SPhSavedContact> plain = ImpactsInRecordOrder(Zone(), Narrow(), false);
    const std::vector<SPhSavedContact> edges = ImpactsInRecordOrder(Zone(), Narrow(), true);
    // More chunks of records than workers, impacts in several of them, and some records without one.
    ASSERT_GT(Narrow()->GetParticleTriangleContacts().Count(), 4u * 256u);
    ASSERT_GT(plain.size(), 2u * 256u);
    ASSERT_LT(plain.size(), Narrow()->GetParticleTriangleContacts().Count());
    // The step's own save, then saves of the same records again on each count of workers.
    ExpectSameContacts(Narrow()->GetSavedParticleTriangles(), plain, 3);
    ExpectSameContacts(Narrow()->GetSavedEdgeEdges(), edges, 3);
    for (u32 workers : {0u, 1u, 2u, 4u})
    {
        CSteppingWorkers stepping(workers);
        ASSERT_TRUE(stepping.ok);
        Narrow()->SaveCache();
        ExpectSameContacts(Narrow()->GetSavedParticleTriangles(), plain, workers);
        ExpectSameContacts(Narrow()->GetSavedEdgeEdges(), edges, workers);
    }
}

TEST_F(CContactCacheTest, WithTheNoCacheFlagNothingIsSavedOrRestored)
{
    Zone()->zoneFlags |= CPhZone::kZoneFlagNoContactCache;
    Floor();
    Box(0.2f, 0.001f, -0.3f);
    std::vector<std::string> labels;
    SetPhTraceHook([](void* context, const char* text) { static_cast<std::vector<std::string>*>(context)->push_back(text); },
                   &labels);
    Frames(4, kStepUs);
    SetPhTraceHook(nullptr, nullptr);
    EXPECT_EQ(Narrow()->GetSavedParticleTriangles().Count(), 0u);
    for (const std::string& l : labels)
        EXPECT_EQ(l.find("ph|narrow|restore"), std::string::npos) << l;
    EXPECT_GT(Narrow()->GetParticleTriangleContacts().Count(), 0u) << "the box still touches the floor";
}

TEST(ContactEvaluationTest, OnlyRecordsWhoseParticlesMovedSinceTheLastIterationAreEvaluated)
{
    SPhContactRecord records[2] = {};
    struct SCase
    {
        u32 word;
        u32 stamps[2];
        bool linked[2];
        bool evaluated;
    };
    const SCase cases[] = {
        {0x80000005u, {0, 0}, {false, false}, true},   // the first iteration evaluates everything
        {5, {0, 0}, {false, false}, false},            // no claims at all
        {5, {3, 4}, {true, true}, true},               // a particle moved in the previous iteration
        {5, {3, 5}, {true, false}, false},             // the fresh stamp is not linked
        {5, {3, 2}, {true, true}, false},              // older than the previous iteration
        {0, {0xFFFFFFFEu, 7}, {true, true}, false},    // word 0: the bound wraps to the largest stamp
        {0, {0xFFFFFFFFu, 0}, {true, false}, true},
    };
    for (const SCase& c : cases)
    {
        SPhContactRecord* claims[4] = {nullptr, nullptr, nullptr, nullptr};
        for (u32 k = 0; k < 2; ++k)
        {
            records[k].stamp = c.stamps[k];
            claims[k + 1] = c.linked[k] ? &records[k] : nullptr;
        }
        EXPECT_EQ(PhContactNeedsEvaluation(claims, c.word), c.evaluated) << c.word << " " << c.stamps[0];
    }
}

// Soft boxes (contacts move their particles, not the whole box) dropped in three overlapping layers onto a floor:
// the steps give the same particle positions to the last bit on the calling thread alone and on one to six
// workers, through the landing and the settling, where many contacts of equal merit compete within one iteration
// (the per-body loops hand their bodies out in home blocks, cut anew for each count of homes).
TEST_F(CZoneSceneTest, ASoftPileStepsToTheSameBitsOnAnyWorkerCount)
{
    auto run = [&](u32 workers)
    {
        CSteppingWorkers stepping(workers);
        EXPECT_TRUE(stepping.ok);
        const u32 floor = Floor();
        std::vector<u32> boxes;
        for (u32 layer = 0; layer < 3; ++layer)
            for (u32 k = 0; k < 9; ++k)
            {
                const f32 shift = (layer & 1) != 0 ? 0.5f : 0.0f;
                boxes.push_back(Drop({1.2f * f32(k % 3) + shift, 0.3f + 1.3f * f32(layer), 1.2f * f32(k / 3) + shift},
                                     kMeets | kInGrids | CPhBody::kStateParticlesCollide |
                                         CPhBody::kStateTrianglesCollide));
            }
        std::vector<CVector3> positions;
        for (u32 step = 0; step < 45; ++step)
            Frames(1, kStepUs);
        for (u32 index : boxes)
            for (const CVector3& p : Zone()->bodies.At(index)->positions)
                positions.push_back(p);
        for (u32 index : boxes)
            Zone()->RemoveItemNow(EPhItemKind::Body, index);
        Zone()->RemoveItemNow(EPhItemKind::Body, floor);
        return positions;
    };
    const std::vector<CVector3> alone = run(0);
    for (u32 round = 0; round < 2; ++round)
    {
        const std::vector<CVector3> spread = run(3);
        ASSERT_EQ(spread.size(), alone.size());
        EXPECT_EQ(std::memcmp(spread.data(), alone.data(), alone.size() * sizeof(CVector3)), 0) << "round " << round;
    }
    for (const u32 workers : {1u, 6u})
    {
        const std::vector<CVector3> spread = run(workers);
        ASSERT_EQ(spread.size(), alone.size());
        EXPECT_EQ(std::memcmp(spread.data(), alone.data(), alone.size() * sizeof(CVector3)), 0) << workers << " workers";
    }
}
} // namespace
} // namespace NZyrEngine
