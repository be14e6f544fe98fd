/*
 * Steps a small physics world and compares what its zone leaves behind with figures worked out by
 * hand: falls under gravity, sub-step counts, allowed pairs, stamps, list sizes and heap use. The
 * tests share the fixture's world. Drop returns a body's index, which is looked up through
 * Zone()->bodies, and Frames or world->Step then moves time on. The filter tests run no frame:
 * they set flags directly on bodies and zone and ask CanCollide. Their tables pass each case
 * through one loop that removes its bodies before the next.
 */
#include "physics/tests/zone_test_support.h"

#include "physics/ph_records.h"

#include <cstring>

using namespace NZyrEngine;

namespace
{
TEST_F(CZoneFrameTest, BodyFallsUnderWorldGravityFrameByFrame)
{
    const u32 body = Drop({0, 0, 0});
    const f32 start = Y(body);
    u64 listed = 0;
    // The lambda captures nothing and reaches the counter through the context pointer. That
    // pointer names a local of this test, so the hook is taken off again as soon as the frames are
    // done.
    world->SetZoneFrameHook(
        [](void* context, CPhZone* zone, bool postFrame)
        {
            // Sampled in the call before the post-frame, while the frame's lists are still filled.
            // Each frame overwrites the count, so the value checked below is the tenth frame's.
            if (!postFrame)
                *static_cast<u64*>(context) = zone->activeBodies.Count();
        },
        &listed);
    // With g = -10 and dt = 0.04 the downward speed goes 0.4, 0.8, ... 4.0. These sum to 22, and
    // times 0.04 that is a fall of 0.88 units.
    Frames(10);
    world->SetZoneFrameHook(nullptr, nullptr);
    // Each frame adds g dt to the velocity before moving: the fall is g dt^2 (1 + 2 + ... + 10).
    EXPECT_NEAR(Y(body) - start, -10.0f * 0.04f * 0.04f * 55.0f, 1e-5f);
    EXPECT_EQ(listed, 1u);
    // The post-frame gives the frame's lists back.
    EXPECT_EQ(Zone()->activeBodies.Count(), 0u);
}

TEST_F(CZoneFrameTest, OneThreadRepeatsBitForBit)
{
    auto run = [&]()
    {
        const u32 a = Drop({0, 0, 0});
        const u32 b = Drop({3, 1, 0});
        // The spin brings rotation into the comparison; without it both bodies would only fall
        // straight down.
        Zone()->bodies.At(b)->AddAngularVelocity({0.3f, 1.0f, 0.0f});
        Frames(6);
        // Positions are copied out by value because both bodies are removed before the run
        // returns. Removing them lets the second run drop its pair into a zone that no longer
        // holds the first.
        std::vector<CVector3> out(Zone()->bodies.At(a)->positions.begin(), Zone()->bodies.At(a)->positions.end());
        out.insert(out.end(), Zone()->bodies.At(b)->positions.begin(), Zone()->bodies.At(b)->positions.end());
        Zone()->RemoveItemNow(EPhItemKind::Body, a);
        Zone()->RemoveItemNow(EPhItemKind::Body, b);
        return out;
    };
    const std::vector<CVector3> first = run();
    const std::vector<CVector3> second = run();
    ASSERT_EQ(first.size(), second.size());
    // A comparison of zero bytes would succeed whatever the frames did, so the sample has to hold
    // something.
    ASSERT_FALSE(first.empty());
    // Compares the raw bytes, with no tolerance: even a last-bit rounding difference or a zero of
    // the other sign fails.
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(CVector3)), 0);
}

TEST_F(CZoneFrameTest, GravityScaleOwnGravityAndFixedBodies)
{
    const u32 unscaled = Drop({0, 0, 0});
    Zone()->bodies.At(unscaled)->gravityScale = 0.0f;
    const u32 fixed = Drop({3, 0, 0}, CPhBody::kStateFixed);
    const u32 own = Drop({6, 0, 0});
    Zone()->bodies.At(own)->thirdFlags |= CPhBody::kThirdOwnGravity;
    // Own gravity replaces the world's and the zone's together: this body rises by 5 * 0.0016 * 55
    // = 0.44 units, untouched by the -5 given to the zone below.
    Zone()->bodies.At(own)->ownGravity = {0.0f, 5.0f, 0.0f};
    // Zone gravity adds to the world's.
    const u32 plain = Drop({9, 0, 0});
    Zone()->gravity = {0.0f, -5.0f, 0.0f};
    // Heights are read after all the settings and before the first frame. The plain body feels -10
    // - 5 = -15 and falls 1.32 units.
    const f32 y0[4] = {Y(unscaled), Y(fixed), Y(own), Y(plain)};
    Frames(10);
    // Exact equality is meant here and for the fixed body: neither may drift by even a rounding
    // error.
    EXPECT_EQ(Y(unscaled), y0[0]);
    EXPECT_EQ(Y(fixed), y0[1]);
    EXPECT_NEAR(Y(own) - y0[2], 5.0f * 0.04f * 0.04f * 55.0f, 1e-5f);
    EXPECT_NEAR(Y(plain) - y0[3], -15.0f * 0.04f * 0.04f * 55.0f, 1e-5f);
}

TEST_F(CZoneFrameTest, LateSubStepsRunAtTheMinimumStep)
{
    world->SetMinStepUs(10000);
    struct SCase
    {
        bool requested;
        u64 count;
        u64 runs;
    };
    // A step of 40000 us holds four minimum steps of 10000 us. Requested with count 0, three late
    // sub-steps run; a count of 2 is taken as given; without the request the count of 5 is ignored
    // and one runs.
    const SCase cases[] = {{true, 0, 3}, {true, 2, 2}, {false, 5, 1}};
    for (const SCase& c : cases)
    {
        CPhZone* zone = Zone();
        // The counter keeps growing from case to case, so each case looks at the difference.
        const u64 before = zone->lateSubStepsRun;
        // Cleared so that a plain sub-step, which must not write it, is seen to leave 0.
        zone->lastLateSubStep = 0;
        if (c.requested)
            zone->requestFlags |= CPhZone::kRequestLateSubSteps;
        else
            zone->requestFlags &= ~CPhZone::kRequestLateSubSteps;
        zone->lateSubStepCount = c.count;
        world->Step(40000);
        zone = Zone();
        EXPECT_EQ(zone->lateSubStepsRun - before, c.runs);
        // Only the last of requested sub-steps is told it is last; a plain sub-step never is.
        EXPECT_EQ(zone->lastLateSubStep, c.requested ? zone->lateSubStepsRun : 0u);
        // A request lasts for one step: the flag and the count are both used up, so a caller
        // wanting sub-steps again has to set them again.
        EXPECT_EQ(zone->requestFlags & CPhZone::kRequestLateSubSteps, 0u);
        EXPECT_EQ(zone->lateSubStepCount, 0u);
        // dt keeps the length of the last sub-step, the minimum step if requested and the whole
        // 0.04 if not, while the elapsed ratio ends at 1 either way.
        EXPECT_FLOAT_EQ(zone->dt, c.requested ? 0.01f : 0.04f);
        EXPECT_FLOAT_EQ(zone->elapsedRatio, 1.0f);
    }
}

TEST_F(CZoneFrameTest, PairFilterRules)
{
    constexpr u32 kCollides = CPhZone::kFilterCollides;
    constexpr u32 kOrdinary = CPhZone::kFilterAcceptsOrdinary;
    constexpr u32 kFixedOk = CPhZone::kFilterAcceptsFixed;
    constexpr u32 kEarly = CPhZone::kFilterEarlyEffect;
    constexpr u32 kFixed = CPhBody::kStateFixed;
    struct SCase
    {
        const char* what;
        u32 flagsA, flagsB;
        u32 groupA, groupB;
        u32 groupMode;
        bool expected;
    };
    // Each side must accept the other's kind, so one refusal is enough to part a pair. Early
    // effect rules out ordinary partners even where they are accepted, but leaves accepted fixed
    // ones. Under group mode the grouped flag does the work of the collides flag: groups 5 and 6
    // meet, 5 and 5 do not.
    const SCase cases[] = {
        {"ordinary pair", kCollides | kOrdinary, kCollides | kOrdinary, 0, 0, 0, true},
        {"B refuses ordinary bodies", kCollides | kOrdinary, kCollides, 0, 0, 0, false},
        {"A refuses ordinary bodies", kCollides, kCollides | kOrdinary, 0, 0, 0, false},
        {"no collides flag", kOrdinary, kCollides | kOrdinary, 0, 0, 0, false},
        {"early effect and ordinary", kCollides | kOrdinary | kEarly, kCollides | kOrdinary, 0, 0, 0, false},
        {"early effect and fixed", kCollides | kOrdinary | kFixedOk | kEarly, kCollides | kOrdinary | kFixed, 0, 0, 0,
         true},
        {"fixed not accepted", kCollides | kOrdinary | kEarly, kCollides | kOrdinary | kFixed, 0, 0, 0, false},
        {"grouped, one group", kOrdinary | CPhZone::kFilterAcceptsGrouped, kOrdinary | CPhZone::kFilterAcceptsGrouped,
         5, 5, 1, false},
        {"grouped, two groups", kOrdinary | CPhZone::kFilterAcceptsGrouped, kOrdinary | CPhZone::kFilterAcceptsGrouped,
         5, 6, 1, true},
        {"ungrouped under group mode", kCollides | kOrdinary, kCollides | kOrdinary, 0, 0, 1, false},
    };
    for (const SCase& c : cases)
    {
        const u32 a = Drop({0, 0, 0}, c.flagsA);
        const u32 b = Drop({3, 0, 0}, c.flagsB);
        CPhZone* zone = Zone();
        zone->bodies.At(a)->collisionGroup = c.groupA;
        zone->bodies.At(b)->collisionGroup = c.groupB;
        // The mode belongs to the zone and outlives the case's bodies, so every case writes it,
        // zero included.
        zone->stampWords[CPhZone::kGroupModeWord] = c.groupMode;
        // Asked in both orders, since the answer must not depend on which body comes first. The -1
        // asks about the pair as a whole, not one cluster of it.
        EXPECT_EQ(zone->CanCollide(zone->bodies.At(a), zone->bodies.At(b), -1), c.expected) << c.what;
        EXPECT_EQ(zone->CanCollide(zone->bodies.At(b), zone->bodies.At(a), -1), c.expected) << c.what;
        zone->RemoveItemNow(EPhItemKind::Body, a);
        zone->RemoveItemNow(EPhItemKind::Body, b);
    }
}

TEST_F(CZoneFrameTest, LayerApartAndMasksForbidAPair)
{
    // With these flags on both sides the pair meets, so each refusal below comes from the one
    // thing just changed.
    const u32 flags = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsOrdinary;
    CPhZone* zone = Zone();
    const u32 a = Drop({0, 0, 0}, flags);
    const u32 b = Drop({3, 0, 0}, flags);
    zone = Zone();
    CPhBody* bodyA = zone->bodies.At(a);
    CPhBody* bodyB = zone->bodies.At(b);
    bodyA->collisionLayer = bodyB->collisionLayer = 2;
    EXPECT_TRUE(zone->CanCollide(bodyA, bodyB, -1));
    // Sharing a layer forbids nothing by itself; the flag on just one of the two bodies is enough
    // to make it count. Moving B to layer 3 frees the pair with the flag still set.
    bodyB->thirdFlags |= CPhZone::kFilterLayerApart;
    EXPECT_FALSE(zone->CanCollide(bodyA, bodyB, -1));
    bodyB->collisionLayer = 3;
    EXPECT_TRUE(zone->CanCollide(bodyA, bodyB, -1));
    // A mask without the sign bit names what it refuses.
    bodyA->collisionCategory = 0x4;
    // A's category is tested against B's mask: 0x4 & 0x4 is not zero, so B refuses. Setting the
    // category back to 0 lifts this, although B keeps its mask for the compound checks.
    bodyB->collisionMask = 0x4;
    EXPECT_FALSE(zone->CanCollide(bodyA, bodyB, -1));
    // Bodies under one root compound never meet, whatever compound of the chain holds them.
    bodyA->collisionCategory = 0;
    const u32 root = zone->CreateCompound();
    const u32 child = zone->CreateCompound();
    // A sits in the root and B in its child, so their direct compounds differ and only a walk up
    // the parent chain finds the common root.
    zone->compounds.At(child)->parentCompound = zone->compounds.At(root)->self;
    bodyA->compound = zone->compounds.At(root)->self;
    bodyB->compound = zone->compounds.At(child)->self;
    EXPECT_FALSE(zone->CanCollide(bodyA, bodyB, -1));
    bodyB->compound = kPhNullHandle;
    EXPECT_TRUE(zone->CanCollide(bodyA, bodyB, -1));
    // A body that is not simulated meets nothing.
    bodyB->collisionMask = 0;
    bodyA->params.behaviourFlags |= CPhBody::kBehaviourDisabled;
    EXPECT_FALSE(zone->CanCollide(bodyA, bodyB, -1));
}

TEST_F(CZoneFrameTest, AnyBodyTheSimulationLeavesOutMeetsNothing)
{
    // Each case turns one way a body can leave the simulation on A (a disabled item or parent, a weight of zero
    // from its flags or its level, which counts only inside a frame); B accepts every kind of body. The pair meets
    // exactly when A is simulated, from either side.
    constexpr u32 kAll = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsOrdinary |
                         CPhZone::kFilterAcceptsKinematic | CPhZone::kFilterAcceptsFixed;
    struct SCase
    {
        const char* what;
        // The spare body serves the parent cases, which need a third body to hang A from.
        void (*setUp)(CPhZone* zone, CPhBody* a, CPhBody* spare);
        bool inFrame;
        bool expected;
    };
    const SCase cases[] = {
        {"ordinary", [](CPhZone*, CPhBody*, CPhBody*) {}, true, true},
        {"item disabled", [](CPhZone*, CPhBody* a, CPhBody*) { a->flags &= ~CPhItem::kFlagEnabled; }, false, false},
        {"parent disabled",
         [](CPhZone*, CPhBody* a, CPhBody* spare)
         {
             spare->flags &= ~CPhItem::kFlagEnabled;
             a->parent = spare->self;
         },
         false, false},
        {"parent enabled", [](CPhZone*, CPhBody* a, CPhBody* spare) { a->parent = spare->self; }, true, true},
        {"weight zero by behaviour", [](CPhZone*, CPhBody* a, CPhBody*)
         { a->params.behaviourFlags |= CPhBody::kBehaviourWeightZero; }, true, false},
        {"weight zero by behaviour, between frames", [](CPhZone*, CPhBody* a, CPhBody*)
         { a->params.behaviourFlags |= CPhBody::kBehaviourWeightZero; }, false, true},
        {"weight zero by feature", [](CPhZone*, CPhBody* a, CPhBody*)
         { a->params.featureFlags |= CPhBody::kFeatureWeightZero; }, true, false},
        {"weight scaled to zero",
         [](CPhZone*, CPhBody* a, CPhBody*)
         {
             a->params.featureFlags |= CPhBody::kFeatureWeightScaled;
             a->weightScale = 0.0f;
         },
         true, false},
        {"skin-driven at level -1",
         [](CPhZone*, CPhBody* a, CPhBody*)
         {
             a->params.stateFlags |= CPhBody::kStateSkinDriven;
             a->simulationLevel = -1.0f;
         },
         true, false},
        {"kinematic at level -1",
         [](CPhZone*, CPhBody* a, CPhBody*)
         {
             a->params.stateFlags |= CPhBody::kStateKinematic;
             a->simulationLevel = -1.0f;
         },
         true, false},
        {"kinematic at level -1, between frames",
         [](CPhZone*, CPhBody* a, CPhBody*)
         {
             a->params.stateFlags |= CPhBody::kStateKinematic;
             a->simulationLevel = -1.0f;
         },
         false, true},
        {"kinematic at level 1",
         [](CPhZone*, CPhBody* a, CPhBody*)
         {
             // Counterpart of the level -1 case: being kinematic does not take a body out, the
             // level does.
             a->params.stateFlags |= CPhBody::kStateKinematic;
             a->simulationLevel = 1.0f;
         },
         true, true},
    };
    for (const SCase& c : cases)
    {
        // All three accept every kind, so a refusal cannot come from the filter flags when a case
        // makes A kinematic.
        const u32 a = Drop({0, 0, 0}, kAll);
        const u32 b = Drop({3, 0, 0}, kAll);
        const u32 spare = Drop({6, 0, 0}, kAll);
        CPhZone* zone = Zone();
        CPhBody* bodyA = zone->bodies.At(a);
        CPhBody* bodyB = zone->bodies.At(b);
        c.setUp(zone, bodyA, zone->bodies.At(spare));
        const u64 flags = zone->zoneFlags;
        // The in-frame flag is set by hand instead of running a frame, which lets the same body
        // state be asked about inside and outside one. The saved flags go back before the bodies
        // are removed.
        zone->zoneFlags = c.inFrame ? (flags | CPhZone::kZoneFlagInFrame) : (flags & ~CPhZone::kZoneFlagInFrame);
        EXPECT_EQ(zone->CanCollide(bodyA, bodyB, -1), c.expected) << c.what;
        EXPECT_EQ(zone->CanCollide(bodyB, bodyA, -1), c.expected) << c.what;
        zone->zoneFlags = flags;
        bodyA->parent = kPhNullHandle;
        for (u32 body : {a, b, spare})
            zone->RemoveItemNow(EPhItemKind::Body, body);
    }
}

TEST_F(CZoneFrameTest, StartFrameResetsTheBlockPoolAndCountsTheStepStamp)
{
    CPageArena& pool = Zone()->largeBlocks;
    // As a broad-phase search leaves it: small pages, some taken.
    pool.Recut(2048);
    ASSERT_NE(pool.TakePage(), nullptr);
    CPagedList before(&pool);
    ASSERT_NE(before.Add(4), nullptr);
    const u64 generation = pool.generation;
    const i32 stamp = Zone()->stepStamp;
    Zone()->StartFrame();
    EXPECT_EQ(pool.payloadBytes, 4096u);
    // A page takes 4112 bytes of the block, its 4096 of payload and 16 more, so the page count
    // divides by the larger figure.
    EXPECT_EQ(pool.maxPages, CPhZone::kLargeBlockBytes / 4112);
    EXPECT_EQ(pool.taken.load(), 0u);
    EXPECT_EQ(pool.generation, generation + 1);
    EXPECT_TRUE(before.IsStale());
    EXPECT_EQ(Zone()->stepStamp, stamp + 1);
    // The step stamp counts to 2,147,483,646 and restarts at 1 (also from anything above).
    for (const i32 top : {CPhZone::kStepStampMax, CPhZone::kStepStampMax + 1})
    {
        Zone()->stepStamp = top;
        Zone()->StartFrame();
        EXPECT_EQ(Zone()->stepStamp, 1) << top;
    }
    // One below the top still counts up as usual; the restart comes with the frame after, which
    // the three frames below begin with.
    Zone()->stepStamp = CPhZone::kStepStampMax - 1;
    Zone()->StartFrame();
    EXPECT_EQ(Zone()->stepStamp, CPhZone::kStepStampMax);
    // Every frame of the world starts this way: from the top, 1, 2, 3.
    Frames(3);
    EXPECT_EQ(Zone()->stepStamp, 3);
}

TEST_F(CZoneFrameTest, EmptyZoneRunsAFrameWithEmptyLists)
{
    Frames(2);
    EXPECT_EQ(Zone()->activeBodies.Count(), 0u);
    EXPECT_EQ(Zone()->earlyBodies.Count(), 0u);
    EXPECT_EQ(Zone()->softBodies.Count(), 0u);
    // Empty lists would also be found if the zone had been skipped; this flag shows that its frame
    // did run.
    EXPECT_NE(Zone()->zoneFlags & CPhZone::kZoneFlagStepped, 0u);
    EXPECT_EQ(Zone()->zoneFlags & (CPhZone::kZoneFlagInFrame | CPhZone::kZoneFlagSolving), 0u);
}
TEST_F(CZoneFrameTest, ADestroyedWorldGivesBackEveryBlockItTook)
{
    // A second world with two boxes, stepped (each solve sizes the zone's per-body records) and destroyed: the
    // heap's used figure returns to where it was.
    CAllocator* heap = GetCurrentAllocator();
    // Read before the second world is allocated, so the world object itself is part of the
    // balance.
    const u64 before = heap->GetUsedBytes();
    CPhWorld* kept = world;
    // Takes the place of the fixture's world so that Zone, Drop and Frames work on the new one.
    // The new zone therefore has to land in the slot the fixture remembers.
    world = new CPhWorld(heap);
    SetCurrentPhWorld(world);
    u32 slot = 0;
    ASSERT_NE(world->CreateZone(&slot), nullptr);
    ASSERT_EQ(slot, zoneSlot);
    ASSERT_EQ(Zone()->Init(1.0f, 2.0f, heap), kOk);
    Drop({0, 0, 0}, CPhZone::kFilterCollides | 0x80000);
    Drop({0, 3, 0}, CPhZone::kFilterCollides | 0x80000);
    Frames(3);
    EXPECT_GE(Zone()->frameNumber, 3u);
    // Shows that the world really drew on this heap; otherwise equal figures at the end would
    // prove nothing.
    EXPECT_GT(heap->GetUsedBytes(), before);
    // The current world is switched back before the delete, so it does not go on naming a
    // destroyed one. The fixture's own pointer is restored after it, for the teardown.
    SetCurrentPhWorld(kept);
    delete world;
    world = kept;
    EXPECT_EQ(heap->GetUsedBytes(), before);
}
} // namespace
