#include "physics/tests/zone_test_support.h"

#include "physics/ph_dispatch.h"
#include "physics/ph_zone_jobs.h"

#include <fstream>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kEarly = CPhZone::kFilterEarlyEffect;
constexpr u32 kReducedDetail = 0x80000000u;

class CZoneListsTest : public CZoneFrameTest
{
protected:
    void TearDown() override
    {
        SetPhTraceHook(nullptr, nullptr);
        CZoneFrameTest::TearDown();
    }
    // The body lists of a frame as the solve sees them: collected while the zone solves.
    void Collect()
    {
        CPhZone* zone = Zone();
        zone->zoneFlags |= CPhZone::kZoneFlagSolving;
        ++zone->frameNumber;
        zone->ReserveBodyLists();
        zone->CollectDynamicBodies();
        zone->CollectEffectBodies();
        zone->zoneFlags &= ~CPhZone::kZoneFlagSolving;
    }
    bool Listed(const CArray<u32>& list, u32 index)
    {
        for (u32 i : list)
        {
            if (i == index)
                return true;
        }
        return false;
    }
};

TEST_F(CZoneListsTest, SleepingBodiesStayOutAndDisturbedOnesAreWoken)
{
    const u32 resting = Drop({0, 0, 0});
    const u32 disturbed = Drop({3, 0, 0});
    const u32 early = Drop({6, 0, 0}, kEarly);
    for (u32 index : {resting, disturbed})
    {
        CPhBody* body = Zone()->bodies.At(index);
        // Past its rest limit: the sleep-state update puts it to sleep.
        body->restTimer = static_cast<u64>(body->params.restTimeLimit) + 1;
    }
    Zone()->bodies.At(disturbed)->params.stateFlags |= CPhBody::kStateTouched;
    Collect();
    CPhZone* zone = Zone();
    EXPECT_TRUE(zone->bodies.At(resting)->IsAsleep());
    EXPECT_FALSE(Listed(zone->activeBodies, resting));
    EXPECT_FALSE(zone->bodies.At(disturbed)->IsAsleep());
    EXPECT_TRUE(Listed(zone->activeBodies, disturbed));
    EXPECT_EQ(zone->bodies.At(disturbed)->params.stateFlags & CPhBody::kStateTouched, 0u);
    EXPECT_EQ(zone->bodies.At(disturbed)->restTimer, 0u);
    EXPECT_TRUE(Listed(zone->earlyBodies, early));
    // A body is listed once per frame number.
    zone->zoneFlags |= CPhZone::kZoneFlagSolving;
    EXPECT_FALSE(zone->CollectBodyOnce(zone->bodies.At(disturbed), &zone->activeBodies));
    zone->zoneFlags &= ~CPhZone::kZoneFlagSolving;
}

TEST_F(CZoneListsTest, StuckCheckTakesTheOldestCandidateTwentyFramesBehind)
{
    constexpr u32 kCandidate = 0x2000000;
    struct SCase
    {
        u64 lastCheck[2];
        i32 tracked;
    };
    const SCase cases[] = {
        {{90, 70}, 1},
        {{70, 90}, 0},
        {{85, 90}, -1},
        // Never checked (0) is the oldest of all.
        {{0, 70}, 0},
    };
    for (const SCase& c : cases)
    {
        u32 index[2];
        for (u32 k = 0; k < 2; ++k)
        {
            index[k] = Drop({3.0f * static_cast<f32>(k), 0, 0}, CPhZone::kFilterCollides);
            CPhBody* body = Zone()->bodies.At(index[k]);
            body->thirdFlags |= kCandidate;
            body->zoneState.lastStuckCheck = c.lastCheck[k];
        }
        Zone()->frameNumber = 99;
        Collect();
        CPhZone* zone = Zone();
        EXPECT_EQ(zone->trackedBody.index, c.tracked < 0 ? kPhNoIndex : index[c.tracked]) << c.lastCheck[0];
        // The check stamps the tracked body.
        zone->RefreshTrackedBody();
        if (c.tracked >= 0)
        {
            EXPECT_EQ(zone->bodies.At(index[c.tracked])->zoneState.lastStuckCheck, 100u);
        }
        for (u32 k = 0; k < 2; ++k)
            zone->RemoveItemNow(EPhItemKind::Body, index[k]);
    }
}

TEST_F(CZoneListsTest, SlowFramesThinTheFarthestEffectBodies)
{
    // 34 early effect bodies from 10 to 43 units away, one at 4 units and one already at the lowest detail.
    std::vector<u32> far;
    for (u32 k = 0; k < 34; ++k)
        far.push_back(Drop({10.0f + static_cast<f32>(k), 0, 0}, kEarly));
    const u32 near = Drop({0, 4, 0}, kEarly);
    const u32 lowest = Drop({100, 0, 0}, kEarly);
    CPhZone* zone = Zone();
    zone->bodies.At(near)->zoneState.detailWeight = 0.9f;
    zone->bodies.At(lowest)->zoneState.detailWeight = -0.2f;
    zone->bodies.At(lowest)->thirdFlags |= kReducedDetail;
    zone->zoneFlags &= ~CPhZone::kZoneFlagDistanceDetail;
    zone->graphicsFrameUs = 40000;
    zone->UpdateDistanceDetail();
    EXPECT_EQ(zone->bodies.At(near)->zoneState.detailWeight, 0.9f);
    zone->zoneFlags |= CPhZone::kZoneFlagDistanceDetail;
    zone->UpdateDistanceDetail();
    EXPECT_EQ(zone->bodies.At(near)->zoneState.detailWeight, 1.0f);
    EXPECT_EQ(zone->bodies.At(far[0])->zoneState.detailWeight, 1.0f);
    EXPECT_EQ(zone->bodies.At(far[1])->zoneState.detailWeight, 1.0f);
    for (u32 k = 2; k < 34; ++k)
        EXPECT_FLOAT_EQ(zone->bodies.At(far[k])->zoneState.detailWeight, 0.9f) << k;
    EXPECT_EQ(zone->bodies.At(lowest)->zoneState.detailWeight, -0.2f);
    EXPECT_NE(zone->bodies.At(lowest)->thirdFlags & kReducedDetail, 0u);
    // Twelve slow frames take the farthest to the lowest detail and mark them.
    for (u32 frame = 0; frame < 11; ++frame)
        zone->UpdateDistanceDetail();
    EXPECT_EQ(zone->bodies.At(far[33])->zoneState.detailWeight, -0.2f);
    EXPECT_NE(zone->bodies.At(far[33])->thirdFlags & kReducedDetail, 0u);
    // A fast frame gives the 8 nearest thinned bodies 0.1 back.
    zone->graphicsFrameUs = 16000;
    zone->UpdateDistanceDetail();
    EXPECT_FLOAT_EQ(zone->bodies.At(far[2])->zoneState.detailWeight, -0.2f + 0.1f);
    EXPECT_FLOAT_EQ(zone->bodies.At(far[10])->zoneState.detailWeight, -0.2f);
}

TEST_F(CZoneListsTest, BlastsAgeByTheStepAndGo)
{
    CPhZone* zone = Zone();
    SPhFieldParams blast;
    blast.timeScale = 1e-8f;
    zone->AddBlast(blast, kPhNullHandle);
    EXPECT_EQ(zone->blasts.Count(), 0u);
    blast.timeScale = 0.05f;
    blast.flags = SPhFieldParams::kFlagBlendSphereB;
    blast.sphereA = {0, 0, 0, 1};
    blast.sphereB = {10, 0, 0, 3};
    zone->AddBlast(blast, kPhNullHandle);
    ASSERT_EQ(zone->blasts.Count(), 1u);
    EXPECT_EQ(zone->blasts[0].endSphereB.x, 10.0f);
    zone->dt = 0.02f;
    const f32 remaining[3] = {0.03f, 0.01f, -0.01f};
    for (f32 expected : remaining)
    {
        zone->UpdateBlasts();
        ASSERT_EQ(zone->blasts.Count(), 1u);
        EXPECT_NEAR(zone->blasts[0].remaining, expected, 1e-6f);
    }
    // The blend is not clamped: past the end, sphere B lies beyond the end sphere by the same share.
    EXPECT_NEAR(zone->blasts[0].sphereB.x, 12.0f, 1e-4f);
    EXPECT_NEAR(zone->blasts[0].sphereB.w, 3.4f, 1e-4f);
    zone->UpdateBlasts();
    EXPECT_EQ(zone->blasts.Count(), 0u);
}

TEST_F(CZoneListsTest, PairSetsKeepPairsApartUntilTheirBoundsSeparate)
{
    const u32 flags = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsOrdinary;
    const u32 a = Drop({0, 0, 0}, flags);
    const u32 b = Drop({0.5f, 0, 0}, flags);
    CPhZone* zone = Zone();
    CPhBody* bodyA = zone->bodies.At(a);
    CPhBody* bodyB = zone->bodies.At(b);
    ASSERT_TRUE(zone->CanCollide(bodyA, bodyB, -1));
    ASSERT_EQ(zone->exceptionSet.AddPair(bodyB->self, bodyA->self, CPhPairSet::kNone, 0.0f), kOk);
    EXPECT_TRUE(zone->IsPairExcluded(bodyA->self, bodyB->self));
    EXPECT_FALSE(zone->CanCollide(bodyA, bodyB, -1));
    zone->exceptionSet.RemovePair(bodyA->self, bodyB->self, CPhPairSet::kNone);
    EXPECT_TRUE(zone->CanCollide(bodyA, bodyB, -1));
    // The ignore set is looked up with the kind: another cluster's entry leaves the whole pair free.
    ASSERT_EQ(zone->separationSet.AddPair(bodyA->self, bodyB->self, 3, 0.0f), kOk);
    EXPECT_TRUE(zone->CanCollide(bodyA, bodyB, -1));
    EXPECT_FALSE(zone->CanCollide(bodyA, bodyB, 3));
    ASSERT_EQ(zone->separationSet.AddPair(bodyA->self, bodyB->self, CPhPairSet::kNone, 0.0f), kOk);
    EXPECT_FALSE(zone->CanCollide(bodyA, bodyB, -1));
    // Overlapping bounds keep the entry; apart, it goes.
    zone->PruneIgnoredPairs();
    EXPECT_TRUE(zone->IsPairIgnored(bodyA->self, bodyB->self));
    bodyB->Teleport({20.0f, 0.0f, 0.0f}, false, true, true);
    zone->PruneIgnoredPairs();
    EXPECT_FALSE(zone->IsPairIgnored(bodyA->self, bodyB->self));
    // An entry whose body is gone is pruned as well.
    ASSERT_EQ(zone->separationSet.AddPair(bodyA->self, bodyB->self, CPhPairSet::kNone, 0.0f), kOk);
    const SPhItemHandle goneA = bodyA->self;
    const SPhItemHandle goneB = bodyB->self;
    zone->RemoveItemNow(EPhItemKind::Body, a);
    zone->PruneIgnoredPairs();
    for (const SPhPairEntry& entry : zone->separationSet.GetEntries())
        EXPECT_EQ(entry.references, 0u);
    EXPECT_FALSE(zone->IsPairIgnored(goneA, goneB));
}

TEST_F(CZoneListsTest, ContactObservationsSumIntoBothBodies)
{
    const u32 a = Drop({0, 0, 0});
    const u32 b = Drop({3, 0, 0});
    const u32 fixed = Drop({0, -3, 0}, CPhBody::kStateFixed);
    CPhZone* zone = Zone();
    zone->bodies.At(fixed)->collisionCategory = 0x2;
    // Body a sums moving partners; its fixed-partner mask names (and so refuses) category 2.
    zone->bodies.At(a)->zoneState.contactMaskFixed = 0x2;
    zone->AddContactObservation(zone->bodies.At(b), zone->bodies.At(a), {1, 2, 3}, {0, 1, 0}, {0, -2, 0}, 0.5f,
                                SPhFeatureRef(), SPhFeatureRef());
    zone->AddContactObservation(zone->bodies.At(a), zone->bodies.At(fixed), {0, -1, 0}, {0, -1, 0}, {0, 0, 0}, 1.0f,
                                SPhFeatureRef(), SPhFeatureRef());
    const SPhContactAccumulator& movingA = zone->bodies.At(a)->zoneState.contactsMoving;
    const SPhContactAccumulator& movingB = zone->bodies.At(b)->zoneState.contactsMoving;
    // Swapped into pool order, a is the first body: the normal and velocity seen from a are negated.
    EXPECT_EQ(movingA.normalSum.y, -1.0f);
    EXPECT_EQ(movingA.velocitySum.y, 2.0f);
    EXPECT_EQ(movingB.normalSum.y, 1.0f);
    EXPECT_EQ(movingA.pointSum.z, 3.0f);
    EXPECT_EQ(movingB.pointSum.z, 3.0f);
    EXPECT_EQ(movingA.weightSum, 0.5f);
    EXPECT_EQ(zone->bodies.At(a)->zoneState.contactsFixed.weightSum, 0.0f);
    EXPECT_EQ(zone->bodies.At(fixed)->zoneState.contactsMoving.weightSum, 0.0f);
}

TEST_F(CZoneListsTest, DeferredPinNotificationsNeedThePinAndItsFirstBody)
{
    const u32 a = Drop({0, 0, 0});
    const u32 b = Drop({3, 0, 0});
    CPhZone* zone = Zone();
    const u32 pin = zone->CreatePinConstraint();
    const u32 event = zone->CreateConstraintEvent();
    zone->pins.At(pin)->bodyA = zone->bodies.At(a)->self;
    zone->pins.At(pin)->bodyB = zone->bodies.At(b)->self;
    zone->pins.At(pin)->pinFlags |= CPhPinConstraint::kPinTwoBodies;
    SPhItemHandle stale = zone->constraintEvents.At(event)->self;
    ++stale.serial;
    for (u32 index : {a, b})
    {
        zone->bodies.At(index)->constraintEvents.Add(zone->constraintEvents.At(event)->self);
        zone->bodies.At(index)->constraintEvents.Add(stale);
    }
    SPhConstraintNotification notification;
    notification.kind = SPhConstraintNotification::kKindPin;
    notification.constraint = zone->pins.At(pin)->self;
    zone->QueueConstraintNotification(notification);
    world->Step(40000);
    zone = Zone();
    // Both bodies heard it through their live event item; the stale handles left their lists.
    EXPECT_EQ(zone->notificationsDelivered, 2u);
    EXPECT_EQ(zone->bodies.At(a)->constraintEvents.Count(), 1u);
    EXPECT_EQ(zone->deferredList->items.Count(), 0u);
    // With the first body gone the notification is dropped.
    zone->QueueConstraintNotification(notification);
    zone->RemoveItemNow(EPhItemKind::Body, a);
    world->Step(40000);
    EXPECT_EQ(Zone()->notificationsDelivered, 2u);
}

// The labels and wait texts of one frame of two dynamic boxes, a kinematic body and an early-effect body.
TEST_F(CZoneListsTest, OneFrameRunsItsPhasesInTheGoldenOrder)
{
    Drop({0, 0, 0}, CPhZone::kFilterCollides);
    Drop({3, 0, 0}, CPhZone::kFilterCollides);
    const u32 kinematic = Drop({6, 0, 0});
    Zone()->bodies.At(kinematic)->MakeKinematic();
    Drop({9, 0, 0}, kEarly);
    ASSERT_EQ(Zone()->bodies.At(kinematic)->category, 7u);
    std::vector<std::string> lines;
    SetPhTraceHook(
        [](void* context, const char* text)
        {
            const std::string line = text;
            if (line.rfind("ph|zone|", 0) == 0 || line.rfind("[CPhZone::", 0) == 0)
                static_cast<std::vector<std::string>*>(context)->push_back(line);
        },
        &lines);
    world->Step(40000);
    SetPhTraceHook(nullptr, nullptr);
    std::ifstream golden(ZYR_PROJECT_DIR "/src/engine/libs/physics/tests/data/zone_frame_trace.golden");
    ASSERT_TRUE(golden.good());
    std::vector<std::string> expected;
    for (std::string line; std::getline(golden, line);)
    {
        if (!line.empty())
            expected.push_back(line);
    }
    EXPECT_EQ(lines, expected);
}
} // namespace

namespace
{
TEST_F(CZoneListsTest, BodiesWokenWhileSolvingAreForgottenByTheNextFrame)
{
    const u32 index = Drop({0, 0, 0});
    for (u32 frame = 0; frame < 3; ++frame)
    {
        CPhBody* body = Zone()->bodies.At(index);
        body->PutToSleep(false);
        body->params.stateFlags |= CPhBody::kStateTouched;
        world->Step(40000);
    }
    // Each frame woke the body during its solve once; the wake lists hold that frame's wake-up only.
    EXPECT_LE(Zone()->wakeLists[0].Count(), 1u);
}
TEST_F(CZoneListsTest, SolverPassFieldsOfASkinnedSkeletonOutOfViewAreHidden)
{
    // A skinned skeleton over a weighted body and a plain one, with a solver-pass field and an advance-only field
    // on its joints; a solver-pass field of a plain skeleton beside it.
    const u32 weighted = Drop({100, 0, 0});
    const u32 plain = Drop({0, 0, 0});
    CPhZone* zone = Zone();
    const u32 skinnedSlot = zone->CreateSkeleton();
    const u32 otherSlot = zone->CreateSkeleton();
    CPhSkeleton* skinned = zone->skeletons.At(skinnedSlot);
    skinned->descriptor.kind = CPhSkeleton::kKindSkinned;
    skinned->bodies.Add(zone->bodies.At(weighted)->self);
    skinned->bodies.Add(zone->bodies.At(plain)->self);
    CPhSkeleton* other = zone->skeletons.At(otherSlot);
    other->bodies.Add(zone->bodies.At(weighted)->self);
    auto makeField = [&](CPhSkeleton* on, u32 passFlags)
    {
        CPhForceField* f = zone->forceFields.At(zone->CreateForceField());
        f->flags |= passFlags;
        f->attachA = f->attachB = on->self;
        f->jointA = f->jointB = 0;
        f->attachFlags = CPhForceField::kAttachJointA | CPhForceField::kAttachJointB;
        f->RegisterWithSkeleton();
        return f->self;
    };
    const SPhItemHandle solver = makeField(skinned, CPhForceField::kFlagSolverPass);
    const SPhItemHandle advance = makeField(skinned, CPhForceField::kFlagAdvance);
    const SPhItemHandle plainSkeletonField = makeField(other, CPhForceField::kFlagSolverPass);
    // Both ends on one skeleton register the field once.
    ASSERT_EQ(skinned->forceFields.Count(), 2u);
    auto disabled = [](const SPhItemHandle& h) { return (PhGetForceField(h)->flags & CPhForceField::kFlagDisabled) != 0; };

    struct SCase
    {
        const char* what;
        u32 stateFlags;
        u32 featureFlags;
        f32 weight;
        bool before;
        bool after;
    };
    constexpr u32 kSkin = CPhBody::kStateSkinDriven;
    constexpr u32 kKinematic = CPhBody::kStateKinematic;
    constexpr u32 kOwn = CPhBody::kFeatureOwnCategory;
    const SCase cases[] = {
        {"skin-driven body at the lowest detail", kSkin, 0, -0.2f, false, true},
        {"skin-driven body just above it", kSkin, 0, -0.19f, true, false},
        {"kinematic body without radius at the lowest detail", kKinematic, 0, -0.2f, false, true},
        {"kinematic body without radius in view", kKinematic, 0, 1.0f, true, false},
        // No detail-weighted body: the fields stay as they were.
        {"a body of its own category is not weighted", kSkin, kOwn, -0.2f, false, false},
        {"a body of its own category is not weighted", kSkin, kOwn, 1.0f, true, true},
        {"a dynamic body is not weighted", 0, 0, -0.2f, false, false},
        {"a dynamic body is not weighted", 0, 0, 1.0f, true, true},
    };
    CPhBody* body = zone->bodies.At(weighted);
    const u32 savedState = body->params.stateFlags;
    const u32 savedFeatures = body->params.featureFlags;
    // The plain body's weight never counts.
    zone->bodies.At(plain)->zoneState.detailWeight = 1.0f;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        body->params.stateFlags = (savedState & ~(kSkin | kKinematic)) | c.stateFlags;
        body->params.featureFlags = (savedFeatures & ~kOwn) | c.featureFlags;
        body->zoneState.detailWeight = c.weight;
        for (const SPhItemHandle& h : {solver, advance, plainSkeletonField})
        {
            CPhForceField* f = PhGetForceField(h);
            f->flags = c.before ? (f->flags | CPhForceField::kFlagDisabled) : (f->flags & ~CPhForceField::kFlagDisabled);
        }
        zone->HideFieldsOfUnseenSkeletons();
        EXPECT_EQ(disabled(solver), c.after);
        EXPECT_EQ(disabled(advance), c.before);
        EXPECT_EQ(disabled(plainSkeletonField), c.before);
    }
    body->params.stateFlags = savedState | kSkin;
    body->params.featureFlags = savedFeatures;

    // Through the frame's distance detail (only with the zone's flag): a hidden field is left out of the solver's
    // field list until its skeleton comes back into view.
    body->zoneState.detailWeight = -0.2f;
    PhGetForceField(solver)->flags &= ~CPhForceField::kFlagDisabled;
    zone->graphicsFrameUs = 40000;
    zone->zoneFlags &= ~CPhZone::kZoneFlagDistanceDetail;
    zone->UpdateDistanceDetail();
    EXPECT_FALSE(disabled(solver));
    zone->zoneFlags |= CPhZone::kZoneFlagDistanceDetail;
    zone->UpdateDistanceDetail();
    EXPECT_TRUE(disabled(solver));
    auto listedInSolverPass = [&]
    {
        zone->fieldListA.Clear();
        zone->fieldListB.Clear();
        zone->UpdateForceFieldLists();
        return Listed(zone->fieldListB, solver.index);
    };
    EXPECT_FALSE(listedInSolverPass());
    body->zoneState.detailWeight = 0.5f;
    zone->UpdateDistanceDetail();
    EXPECT_FALSE(disabled(solver));
    EXPECT_TRUE(listedInSolverPass());

    // A removed field leaves the skeleton's list; the other stays.
    zone->RemoveItemNow(EPhItemKind::ForceField, solver.index);
    ASSERT_EQ(skinned->forceFields.Count(), 1u);
    EXPECT_TRUE(skinned->forceFields[0].IsSameItem(advance));
}

// A separation set that is full refuses further pairs; each refusal must give its error record back, or the
// thread's error database fills up and later errors can no longer be raised.
TEST_F(CZoneListsTest, RefusedSeparationsDoNotHoldOnToErrorRecords)
{
    const u32 flags = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsOrdinary;
    CPhZone* zone = Zone();
    const SPhItemHandle a = zone->bodies.At(Drop({0, 0, 0}, flags))->self;
    const SPhItemHandle b = zone->bodies.At(Drop({0.5f, 0, 0}, flags))->self;
    for (u32 kind = 0; kind < CPhPairSet::kMaxSlots; ++kind)
        ASSERT_EQ(zone->separationSet.AddPair(a, b, static_cast<u16>(kind), 0.0f), kOk) << kind;
    SPhItemHandle other = b;
    for (u32 i = 0; i < 64; ++i)
    {
        ++other.serial;
        zone->SeparatePair(a, other, 0);
        EXPECT_FALSE(zone->separationSet.HasPair(a, other, 0));
    }
    ErrCode probe = ZYR_RAISE(kCodeError, "probe");
    EXPECT_TRUE(IsError(probe, kCodeError, "probe"));
    ReleaseError(&probe);
}

// A walk over several lists as one range, reading ahead or not and in either direction, runs the job once for
// every place with the body the lists name there, also for the places within reach of the range's ends.
TEST_F(CZoneListsTest, ListWalksReadingAheadRunEveryPlaceOnceWithItsBody)
{
    std::vector<u32> indices;
    for (u32 i = 0; i < 21; ++i)
        indices.push_back(Drop({3.0f * static_cast<f32>(i), 0, 0}));
    CArray<u32> lists[3] = {CArray<u32>(8), CArray<u32>(8), CArray<u32>(32)};
    // An empty list between two others; the last one longer than the read-ahead distance.
    for (u32 i = 0; i < 3; ++i)
        lists[0].Add(indices[i]);
    for (u32 i = 3; i < 21; ++i)
        lists[2].Add(indices[i]);
    for (const bool descending : {false, true})
        for (const bool fetchAhead : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "descending " << descending << " fetchAhead " << fetchAhead);
            std::vector<u32> seen(indices.size(), kPhNoIndex);
            std::vector<u32> calls(indices.size(), 0);
            PhForEachInLists(
                Zone(), {&lists[0], &lists[1], &lists[2]}, "test|walk",
                [&](CPhBody* body, u32 place)
                {
                    ASSERT_LT(place, seen.size());
                    seen[place] = body->self.index;
                    ++calls[place];
                },
                descending, fetchAhead);
            EXPECT_EQ(seen, indices);
            EXPECT_EQ(calls, std::vector<u32>(indices.size(), 1u));
        }
}
} // namespace
