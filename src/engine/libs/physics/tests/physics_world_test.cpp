#include "physics/ph_world.h"
#include "physics/ph_world_link.h"
#include "physics/ph_zone.h"
#include "physics/spatial_hash.h"

#include "containers/date_time.h"
#include "containers/testing/test_support.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A world made current for the test, with one initialised zone in slot 1.
class CPhysicsWorldTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        world = new CPhWorld(GetCurrentAllocator());
        SetCurrentPhWorld(world);
    }
    void TearDown() override
    {
        SetCurrentPhWorld(nullptr);
        delete world;
        CErrorDbTest::TearDown();
    }

    // A new zone, initialised as the scene initialises its zones.
    u32 MakeZone()
    {
        u32 slot = 0;
        EXPECT_NE(world->CreateZone(&slot), nullptr);
        EXPECT_EQ(world->GetZoneAt(slot)->Init(12.0f, 2.0f, GetCurrentAllocator()), kOk);
        return slot;
    }
    CPhZone* Zone(u32 slot) { return world->GetZoneAt(slot); }

    // One item of every kind in zone, returned by handle.
    std::vector<SPhItemHandle> MakeOneOfEach(u32 slot)
    {
        std::vector<SPhItemHandle> handles;
        CPhZone* zone = Zone(slot);
        const u32 created[] = {zone->CreateBody(),
                               zone->CreateCompound(),
                               zone->CreateForceField(),
                               zone->CreateScript(),
                               zone->CreateRegionEvent(),
                               zone->CreateConstraintEvent(),
                               zone->CreateSkeleton(),
                               zone->CreatePinConstraint(),
                               zone->CreateDistanceConstraints(),
                               zone->CreateShapeConstraints(),
                               zone->CreatePressureConstraints()};
        for (u32 kind = 0; kind < 11; ++kind)
            handles.push_back(zone->GetSlot(static_cast<EPhItemKind>(kind), created[kind])->self);
        SPhItemHandle a = handles[0];
        SPhItemHandle b = a;
        b.index = 5;
        const u32 contact = Zone(slot)->FindOrCreateContact(a, b);
        handles.push_back(Zone(slot)->contacts.At(contact)->self);
        return handles;
    }

    CPhWorld* world = nullptr;
};

// One item in each body grid of zone over the box [lo, hi]: ids 1 static, 2 dynamic, 3 sleeping, 4 kinematic.
void PlaceInBodyGrids(CPhZone* zone, const CVector3& lo, const CVector3& hi, u16 extra)
{
    const u32 slots[] = {SPhZoneHashSet::kStatic, SPhZoneHashSet::kDynamic, SPhZoneHashSet::kSleeping,
                         SPhZoneHashSet::kKinematic};
    for (u16 id = 1; id <= 4; ++id)
    {
        CPhSpatialHash* grid = zone->grids.grids[slots[id - 1]];
        const u16 item = grid->AddItem(id, extra, CPhSpatialHash::kNoItem);
        ASSERT_EQ(grid->InsertBox(lo, hi, item), kOk);
    }
}

struct SHookLog
{
    std::vector<std::pair<u32, bool>> calls;
    u64 sleepUs = 0;
    static void Hook(void* context, CPhZone* zone, bool postFrame)
    {
        SHookLog* log = static_cast<SHookLog*>(context);
        log->calls.emplace_back(zone->self.index, postFrame);
        if (log->sleepUs != 0 && !postFrame)
        {
            const i64 start = GetPerformanceCounter();
            while (static_cast<u64>(GetPerformanceCounter() - start) * 1000000ull /
                       static_cast<u64>(GetPerformanceFrequency()) <=
                   log->sleepUs)
                std::this_thread::yield();
        }
    }
};
} // namespace

TEST_F(CPhysicsWorldTest, NullHandleResolvesToNothingForEveryKind)
{
    MakeZone();
    const SPhItemHandle none = kPhNullHandle;
    EXPECT_EQ(none.reserved, kPhNoIndex);
    EXPECT_EQ(PhGetZone(none), nullptr);
    EXPECT_EQ(PhGetBody(none), nullptr);
    EXPECT_EQ(PhGetCompound(none), nullptr);
    EXPECT_EQ(PhGetContact(none), nullptr);
    EXPECT_EQ(PhGetRegionEvent(none), nullptr);
    EXPECT_EQ(PhGetConstraintEvent(none), nullptr);
    EXPECT_EQ(PhGetForceField(none), nullptr);
    EXPECT_EQ(PhGetScript(none), nullptr);
    EXPECT_EQ(PhGetSkeleton(none), nullptr);
    EXPECT_EQ(PhGetPinConstraint(none), nullptr);
    EXPECT_EQ(PhGetConstraintSet(none), nullptr);
    EXPECT_EQ(PhGetItem(none), nullptr);
}

TEST_F(CPhysicsWorldTest, HandlesOfEveryKindResolveThroughGetItemAndTheirOwnLookup)
{
    const u32 slot = MakeZone();
    const std::vector<SPhItemHandle> handles = MakeOneOfEach(slot);
    for (const SPhItemHandle& h : handles)
    {
        const CPhItem* item = PhGetItem(h);
        ASSERT_NE(item, nullptr) << h.kind.Value();
        EXPECT_EQ(item->self.kind, h.kind);
        EXPECT_EQ(item->self.zone, slot);
        EXPECT_EQ(item->self.reserved, kPhNoIndex);
    }
    EXPECT_EQ(PhGetBody(handles[0]), static_cast<const void*>(PhGetItem(handles[0])));
    EXPECT_EQ(PhGetContact(handles[11]), static_cast<const void*>(PhGetItem(handles[11])));
    // The constraint-set kinds are found in whichever of the three pools holds them.
    for (u32 i = 8; i < 11; ++i)
        EXPECT_EQ(PhGetConstraintSet(handles[i]), static_cast<const void*>(PhGetItem(handles[i])));
    // A kind-specific lookup ignores the kind: a body lookup of a compound handle looks in the body pool.
    EXPECT_EQ(PhGetBody(handles[1]), nullptr);
    // A new body is disabled; every other kind starts enabled.
    EXPECT_FALSE(PhGetItem(handles[0])->IsEnabled());
    for (size_t i = 1; i < handles.size(); ++i)
        EXPECT_TRUE(PhGetItem(handles[i])->IsEnabled()) << i;
    // Internal-constraint sets start with the base's weight and an empty parent kind.
    EXPECT_EQ(PhGetConstraintSet(handles[8])->stiffness, 1.0f);
    EXPECT_TRUE(PhGetConstraintSet(handles[9])->parent.kind.IsEmpty());
    // A new contact names no bodies' features.
    EXPECT_EQ(PhGetContact(handles[11])->featureA.kind, SPhFeatureRef::kKindNone);
}

TEST_F(CPhysicsWorldTest, SerialsStartAtOneAndEveryCreationTakesTheNext)
{
    const u32 slot = MakeZone();
    EXPECT_EQ(Zone(slot)->self.serial, 1u);
    EXPECT_EQ(Zone(slot)->self.index, 1u);
    EXPECT_EQ(Zone(slot)->self.zone, kPhNoIndex);
    const u32 a = Zone(slot)->CreateCompound();
    const u32 b = Zone(slot)->CreateScript();
    EXPECT_EQ(Zone(slot)->compounds.At(a)->self.serial, 2u);
    EXPECT_EQ(Zone(slot)->scripts.At(b)->self.serial, 3u);
    EXPECT_EQ(world->GetSerial(), 3u);
}

TEST_F(CPhysicsWorldTest, ReusedSlotGetsNewSerialAndOldHandleStopsResolving)
{
    const u32 slot = MakeZone();
    CPhZone* zone = Zone(slot);
    const u32 first = zone->CreateBody();
    const u32 middle = zone->CreateBody();
    const u32 last = zone->CreateBody();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(middle, 1u);
    EXPECT_EQ(last, 2u);
    const SPhItemHandle old = zone->bodies.At(middle)->self;
    zone->RemoveItem(EPhItemKind::Body, middle);
    EXPECT_EQ(PhGetBody(old), nullptr);
    EXPECT_EQ(zone->bodies.GetFreeHead(), middle);
    const u32 again = zone->CreateBody();
    EXPECT_EQ(again, middle);
    const SPhItemHandle fresh = zone->bodies.At(again)->self;
    EXPECT_GT(fresh.serial, old.serial);
    EXPECT_EQ(PhGetBody(old), nullptr);
    EXPECT_EQ(PhGetBody(fresh), zone->bodies.At(again));
    // An index equal to the used count, and a zone slot out of range, resolve to null.
    SPhItemHandle past = fresh;
    past.index = zone->bodies.GetUsedCount();
    EXPECT_EQ(PhGetBody(past), nullptr);
    SPhItemHandle elsewhere = fresh;
    elsewhere.zone = 77;
    EXPECT_EQ(PhGetBody(elsewhere), nullptr);
    elsewhere.zone = 0;
    EXPECT_EQ(PhGetBody(elsewhere), nullptr);
}

TEST_F(CPhysicsWorldTest, FreeingTheLastSlotShrinksAndASecondOrOutOfRangeFreeDoesNothing)
{
    const u32 slot = MakeZone();
    CPhZone* zone = Zone(slot);
    zone->CreateSkeleton();
    const u32 last = zone->CreateSkeleton();
    ASSERT_EQ(zone->skeletons.GetUsedCount(), 2u);
    zone->RemoveItem(EPhItemKind::Skeleton, last);
    EXPECT_EQ(zone->skeletons.GetUsedCount(), 1u);
    EXPECT_EQ(zone->skeletons.GetFreeHead(), kPhNoIndex);
    EXPECT_EQ(zone->skeletons.GetLiveCount(), 1u);
    zone->RemoveItem(EPhItemKind::Skeleton, 0);
    zone->RemoveItem(EPhItemKind::Skeleton, 0);
    EXPECT_EQ(zone->skeletons.GetLiveCount(), 0u);
    EXPECT_EQ(zone->skeletons.GetUsedCount(), 0u);
    for (u32 kind = 0; kind < 12; ++kind)
    {
        zone->RemoveItem(static_cast<EPhItemKind>(kind), 12345);
        zone->RemoveItem(static_cast<EPhItemKind>(kind), kPhNoIndex);
    }
    world->DestroyZone(999);
    world->DestroyZone(0);
    EXPECT_NE(Zone(slot), nullptr);
}

TEST_F(CPhysicsWorldTest, ActivityFollowsTheParentChain)
{
    const u32 slot = MakeZone();
    CPhZone* zone = Zone(slot);
    const SPhItemHandle grand = zone->compounds.At(zone->CreateCompound())->self;
    const SPhItemHandle parent = zone->compounds.At(zone->CreateCompound())->self;
    const SPhItemHandle child = zone->scripts.At(zone->CreateScript())->self;
    PhGetCompound(parent)->parent = grand;
    PhGetScript(child)->parent = parent;
    EXPECT_TRUE(PhGetScript(child)->IsActive());
    PhGetCompound(grand)->SetEnabledFlag(false);
    EXPECT_FALSE(PhGetScript(child)->IsActive());
    PhGetCompound(grand)->SetEnabledFlag(true);
    zone->RemoveItem(EPhItemKind::Compound, parent.index);
    EXPECT_FALSE(PhGetScript(child)->IsActive());
    // The zone is an item too: a disabled zone makes its items inactive only through their parents.
    EXPECT_TRUE(PhGetItem(Zone(slot)->self)->IsActive());
}

TEST_F(CPhysicsWorldTest, BodyPoolStopsAtTheLargestGridId)
{
    CPhZone* zone = Zone(MakeZone());
    for (u32 i = 0; i < CPhZone::kMaxBodies; ++i)
        ASSERT_EQ(zone->CreateBody(), i);
    EXPECT_EQ(zone->CreateBody(), kPhNoIndex);
    zone->RemoveItem(EPhItemKind::Body, 100);
    EXPECT_EQ(zone->CreateBody(), 100u);
    EXPECT_EQ(zone->bodies.GetLiveCount(), CPhZone::kMaxBodies);
}

TEST_F(CPhysicsWorldTest, ZoneConstructionAndInit)
{
    u32 slot = 0;
    ASSERT_NE(world->CreateZone(&slot), nullptr);
    EXPECT_EQ(slot, 1u);
    CPhZone* zone = Zone(slot);
    EXPECT_EQ(zone->zoneFlags, 0x6000001u);
    const u64 passes[8] = {6, 8, 3, 3, 4, 4, 2, 3};
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(zone->passCounts[i], passes[i]);
    EXPECT_EQ(zone->requestFlags, 0xFF8ull | (1ull << 29) | (1ull << 44) | (1ull << 46));
    EXPECT_EQ(zone->allocator, nullptr);
    EXPECT_EQ(zone->frameNumber, 7u);
    EXPECT_EQ(zone->boundsMin.x, kPhInfinity);
    EXPECT_EQ(zone->statistics.Count(), 1u);
    EXPECT_EQ(zone->statistics.Capacity(), 2u);
    EXPECT_EQ(zone->grids.grids[0], nullptr);

    ASSERT_EQ(zone->Init(12.0f, 2.0f, GetCurrentAllocator()), kOk);
    EXPECT_EQ(zone->frameNumber, 7u);
    EXPECT_GE(zone->bodies.GetCapacity(), 4000u);
    EXPECT_EQ(zone->bodies.GetUsedCount(), 0u);
    ASSERT_EQ(zone->contactIndex.Count(), 65536u);
    for (u16 head : zone->contactIndex)
        ASSERT_EQ(head, 0xFFFF);
    ASSERT_NE(zone->stack, nullptr);
    EXPECT_STREQ(zone->stack->GetName(), "Current.PhysicsZoneStack");
    EXPECT_EQ(zone->stack->GetCapacity(), 8388608u);
    EXPECT_EQ(zone->stack->GetEntryLimit(), 8192u);
    EXPECT_EQ(zone->smallBlocks.maxPages, 4080u);
    EXPECT_EQ(zone->largeBlocks.maxPages, 8160u);
    EXPECT_EQ(zone->boundsMin.x, -kPhInfinity);
    EXPECT_EQ(zone->boundsMax.z, kPhInfinity);
    EXPECT_EQ(zone->exceptionSet.GetBuckets().Count(), 65536u);
    for (u32 i = 0; i < SPhZoneHashSet::kGridCount; ++i)
    {
        ASSERT_NE(zone->grids.grids[i], nullptr);
        EXPECT_EQ(zone->grids.grids[i]->GetCellSize(), i < 4 ? 12.0f : 48.0f);
    }
    EXPECT_NE(zone->pipelineA.narrow, nullptr);
    EXPECT_EQ(zone->pipelineB.mid->GetBroadPhase(), zone->pipelineB.broad);
    EXPECT_EQ(zone->zoneFlags & CPhZone::kZoneFlagStepped, 0u);
}

TEST_F(CPhysicsWorldTest, TeardownDestroysEveryKindAndFreesTheSlotAlsoUnderAHeldLock)
{
    for (bool holdLock : {false, true})
    {
        const u32 slot = MakeZone();
        const SPhItemHandle zoneHandle = Zone(slot)->self;
        const std::vector<SPhItemHandle> handles = MakeOneOfEach(slot);
        if (holdLock)
        {
            Zone(slot)->Lock();
            Zone(slot)->Lock();
        }
        world->DestroyZone(slot);
        CPhZone* freed = world->GetZones().At(slot);
        EXPECT_EQ(freed->self.index, kPhNoIndex);
        EXPECT_EQ(freed->allocator, nullptr);
        EXPECT_EQ(freed->stack, nullptr);
        EXPECT_EQ(freed->bodies.GetUsedCount(), 0u);
        EXPECT_EQ(freed->contacts.GetFreeHead(), kPhNoIndex);
        EXPECT_EQ(freed->pressureConstraints.GetLiveCount(), 0u);
        EXPECT_EQ(freed->grids.grids[4], nullptr);
        EXPECT_EQ(freed->pipelineA.broad, nullptr);
        EXPECT_EQ(freed->smallBlocks.maxPages, 0u);
        EXPECT_TRUE(freed->contactIndex.IsEmpty());
        EXPECT_EQ(PhGetZone(zoneHandle), nullptr);
        for (const SPhItemHandle& h : handles)
            EXPECT_EQ(PhGetItem(h), nullptr);
        if (holdLock)
        {
            // Teardown took the lock once more and gave that hold back: the two holds taken here remain.
            EXPECT_EQ(freed->threadLock.count, 2u);
            UnlockZoneThread(&freed->threadLock);
            UnlockZoneThread(&freed->threadLock);
        }
        EXPECT_EQ(freed->threadLock.owner.load(), kNoThreadId);
    }
}

TEST_F(CPhysicsWorldTest, ZoneSlotsAreReusedAndTheLastOneShrinks)
{
    const u32 a = MakeZone();
    const u32 b = MakeZone();
    const u32 c = MakeZone();
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(c, 3u);
    const SPhItemHandle old = Zone(b)->self;
    world->DestroyZone(b);
    EXPECT_EQ(world->GetZones().GetFreeHead(), b);
    world->DestroyZone(b);
    u32 again = 0;
    world->CreateZone(&again);
    EXPECT_EQ(again, b);
    EXPECT_GT(Zone(again)->self.serial, old.serial);
    EXPECT_EQ(PhGetZone(old), nullptr);
    EXPECT_EQ(PhGetZone(Zone(again)->self), Zone(again));
    const u32 used = world->GetZones().GetUsedCount();
    world->DestroyZone(c);
    EXPECT_EQ(world->GetZones().GetUsedCount(), used - 1);
    // The table grows past its first five slots and keeps every zone.
    for (int i = 0; i < 6; ++i)
        MakeZone();
    EXPECT_GT(world->GetZones().GetCapacity(), 5u);
    EXPECT_NE(PhGetZone(Zone(a)->self), nullptr);
}

TEST_F(CPhysicsWorldTest, StepLengthsFollowTheLimits)
{
    world->SetMinStepUs(CPhWorld::kEngineMinStepUs);
    const u32 slot = MakeZone();
    const struct
    {
        u64 fixedStep;
        u64 request;
        u64 step;
        u64 requestUs;
    } cases[] = {
        {0, 1000, 33333, 1000},     {0, 20000000, 10000000, 10000000}, {16000, 40000, 40000, 40000},
        {16000, 1000, 16000, 1000}, {0, 50000, 50000, 50000},
    };
    for (const auto& c : cases)
    {
        Zone(slot)->fixedStepUs = c.fixedStep;
        world->Step(c.request);
        EXPECT_EQ(world->GetStepUs(), c.step) << c.request;
        EXPECT_EQ(world->GetRequestUs(), c.requestUs) << c.request;
        EXPECT_FLOAT_EQ(world->GetDt(), static_cast<f32>(c.step) * 1e-6f);
        EXPECT_FLOAT_EQ(world->GetInvRequestDt(), 1.0f / (static_cast<f32>(c.requestUs) * 1e-6f));
        EXPECT_EQ(Zone(slot)->stepUs, c.step);
    }
}

TEST_F(CPhysicsWorldTest, StepZeroChangesNothingAndAnEmptyWorldStillCounts)
{
    static int afterSteps = 0;
    afterSteps = 0;
    SPhEventDatabaseEntry entry;
    entry.key = ZYR_SYM("STestRecord");
    entry.afterStep.function = [](SPhEventCallback*, void*) { ++afterSteps; };
    ASSERT_TRUE(world->AddEventDatabase(entry));
    world->Step(0);
    EXPECT_EQ(world->GetStepCount(), 0u);
    EXPECT_EQ(afterSteps, 0);
    world->Step(100);
    EXPECT_EQ(world->GetStepCount(), 1u);
    EXPECT_EQ(afterSteps, 1);
    EXPECT_EQ(world->GetFlags() & CPhWorld::kFlagStepping, 0u);
    EXPECT_EQ(GetCurrentPhWorld(), world);
}

TEST_F(CPhysicsWorldTest, DisabledOrInactiveZonesAreSkipped)
{
    SHookLog log;
    world->SetZoneFrameHook(&SHookLog::Hook, &log);
    const u32 a = MakeZone();
    const u32 b = MakeZone();
    const u32 c = MakeZone();
    Zone(a)->zoneFlags &= ~CPhZone::kZoneFlagEnabled;
    Zone(b)->SetEnabledFlag(false);
    const u64 frame = Zone(c)->frameNumber;
    world->Step(16000);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0], std::make_pair(c, false));
    EXPECT_EQ(log.calls[1], std::make_pair(c, true));
    EXPECT_EQ(Zone(c)->frameNumber, frame + 1);
    EXPECT_NE(Zone(c)->zoneFlags & CPhZone::kZoneFlagStepped, 0u);
    EXPECT_EQ(Zone(a)->zoneFlags & CPhZone::kZoneFlagStepped, 0u);
}

TEST_F(CPhysicsWorldTest, StatisticsWindowRestartsAfterThreeSeconds)
{
    SHookLog log;
    world->SetZoneFrameHook(&SHookLog::Hook, &log);
    MakeZone();
    log.sleepUs = CPhWorld::kStatisticsWindowUs;
    world->Step(1000);
    EXPECT_EQ(world->GetStepCount(), 1u);
    EXPECT_GT(world->GetTotalStepUs(), CPhWorld::kStatisticsWindowUs);
    log.sleepUs = 0;
    world->Step(1000);
    EXPECT_EQ(world->GetStepCount(), 1u);
    EXPECT_EQ(world->GetTotalStepUs(), world->GetLastStepUs());
}

TEST_F(CPhysicsWorldTest, ContactsAreFoundInEitherOrderAndStampedPerFrame)
{
    CPhZone* zone = Zone(MakeZone());
    const SPhItemHandle a = zone->bodies.At(zone->CreateBody())->self;
    const SPhItemHandle b = zone->bodies.At(zone->CreateBody())->self;
    const u32 first = zone->FindOrCreateContact(b, a);
    CPhContact* contact = zone->contacts.At(first);
    EXPECT_EQ(contact->bodyA.index, a.index);
    EXPECT_EQ(contact->bodyB.index, b.index);
    EXPECT_EQ(zone->FindOrCreateContact(a, b), first);
    // Same frame stamp: the second find clears the first-find bit.
    EXPECT_EQ(zone->contacts.At(first)->state & CPhContact::kStateFirstFind, 0);
    // A new frame stamp: first find again, and a disabled contact is enabled and says so.
    zone->contacts.At(first)->SetEnabledFlag(false);
    zone->stampWords[1] += 1;
    EXPECT_EQ(zone->FindOrCreateContact(a, b), first);
    EXPECT_EQ(zone->contacts.At(first)->state, CPhContact::kStateFirstFind | CPhContact::kStateWasDisabled);
    EXPECT_TRUE(zone->contacts.At(first)->IsEnabled());
    const u32 second = zone->FindOrCreateContact(a, a);
    EXPECT_NE(second, first);
    // Removing the last contact slot shrinks the slot count; the first is unlinked from its bucket.
    zone->RemoveContact(second);
    EXPECT_EQ(zone->contacts.GetUsedCount(), 1u);
    zone->RemoveContact(first);
    EXPECT_EQ(zone->contactIndex[CPhZone::ContactBucket(a.index, b.index)], CPhZone::kNoContact);
    EXPECT_NE(zone->FindOrCreateContact(a, b), kPhNoIndex);
}

TEST_F(CPhysicsWorldTest, SceneLinkCreatesInitialisesAndDestroysZones)
{
    SetScenePhysicsWorld(world->GetSceneLink());
    IScenePhysicsZone* zone = world->GetSceneLink()->CreateZone();
    ASSERT_NE(zone, nullptr);
    const SPhItemHandle handle = zone->GetHandle();
    EXPECT_EQ(handle.index, 1u);
    EXPECT_EQ(handle.kind, kPhKindZone);
    ASSERT_EQ(zone->Init(12.0f, 2.0f, GetCurrentAllocator()), kOk);
    zone->ClearRequestFlags(IScenePhysicsZone::kRequestFlagCreated);
    zone->SetZoneFlags(IScenePhysicsZone::kZoneFlagMoved);
    EXPECT_EQ(Zone(1)->requestFlags & IScenePhysicsZone::kRequestFlagCreated, 0u);
    EXPECT_NE(Zone(1)->zoneFlags & IScenePhysicsZone::kZoneFlagMoved, 0u);
    STransformRow row = {};
    row.transform.translation = {1.0f, 2.0f, 3.0f};
    zone->SetCurrentTransform(row);
    EXPECT_EQ(Zone(1)->transform.transform.translation.y, 2.0f);
    EXPECT_EQ(zone->GetThreadLock(), &Zone(1)->threadLock);
    EXPECT_EQ(ResolvePhysicsZone(handle), zone);
    EXPECT_EQ(ResolvePhysicsBody(handle), nullptr);
    // The view survives the growth of the zone table.
    for (int i = 0; i < 8; ++i)
        world->GetSceneLink()->CreateZone();
    EXPECT_EQ(ResolvePhysicsZone(handle), zone);
    EXPECT_EQ(zone->GetHandle().serial, handle.serial);
    world->GetSceneLink()->DestroyZone(handle.index);
    EXPECT_EQ(ResolvePhysicsZone(handle), nullptr);
    EXPECT_TRUE(IsError(zone->Init(1.0f, 1.0f, nullptr), kCodeError, "holds no zone"));
    SetScenePhysicsWorld(nullptr);
}

TEST_F(CPhysicsWorldTest, FrameCollectorsAndStatisticsCopies)
{
    CPhZone* zone = Zone(MakeZone());
    zone->CreateBody();
    const u32 slot = zone->CreateBody();
    CArray<u32> list;
    // Outside the solve nothing is collected; inside once per frame.
    EXPECT_FALSE(zone->CollectBodyOnce(zone->bodies.At(slot), &list));
    zone->zoneFlags |= CPhZone::kZoneFlagSolving;
    EXPECT_TRUE(zone->CollectBodyOnce(zone->bodies.At(slot), &list));
    EXPECT_FALSE(zone->CollectBodyOnce(zone->bodies.At(slot), &list));
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list[0], slot);
    EXPECT_EQ(zone->bodies.At(slot)->listPosition, 0u);
    ++zone->frameNumber;
    EXPECT_TRUE(zone->CollectBodyOnce(zone->bodies.At(slot), &list));
    EXPECT_EQ(zone->bodies.At(slot)->listPosition, 1u);

    const u32 flagsOf[] = {CPhSkeleton::kFlagConstrained, 0, CPhSkeleton::kFlagConstrained | CPhSkeleton::kFlagHeldOut,
                           CPhSkeleton::kFlagConstrained};
    for (u32 flags : flagsOf)
        zone->skeletons.At(zone->CreateSkeleton())->skeletonFlags = flags;
    zone->skeletons.At(3)->SetEnabledFlag(false);
    CArray<CPhSkeleton*> skeletons;
    zone->CollectSkeletons(&skeletons);
    ASSERT_EQ(skeletons.Count(), 1u);
    EXPECT_EQ(skeletons[0]->self.index, 0u);

    SPhZoneStatistics filled;
    std::memset(&filled, 0x5A, sizeof(filled));
    zone->statistics.AppendCopies(nullptr, 2);
    zone->FillStatistics(1, filled, 10);
    EXPECT_EQ(zone->statistics[0].bytes[0], 0);
    EXPECT_EQ(zone->statistics[2].bytes[1655], 0x5A);
    zone->SetStatistics(99, filled);
    EXPECT_EQ(zone->statistics.Count(), 3u);
    zone->FillStatistics(3, filled, 1);
}

TEST_F(CPhysicsWorldTest, OriginInZoneSpaceUndoesTheZoneRotationAndScale)
{
    CPhZone* zone = Zone(MakeZone());
    zone->origin = {2.0f, 0.0f, 0.0f};
    // A quarter turn about y and a scale of 2: (2, 0, 0) in the world is (0, 0, 1) in the zone's axes.
    zone->transform.transform.rotation = {0.0f, 0.70710677f, 0.0f, 0.70710677f};
    zone->transform.transform.scale = {2.0f, 2.0f, 2.0f};
    const CVector3 local = zone->OriginToZoneSpace();
    EXPECT_NEAR(local.x, 0.0f, 1e-6f);
    EXPECT_NEAR(local.y, 0.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(local.z), 1.0f, 1e-6f);
    EXPECT_EQ(zone->GetWorldOrigin().x, 2.0f);
}

TEST_F(CPhysicsWorldTest, BoxQueryVisitsTheSelectedBodyGridsInOrder)
{
    CPhZone* zone = Zone(MakeZone());
    PlaceInBodyGrids(zone, {1, 1, 1}, {2, 2, 2}, 7);
    const SPhDop18 query = SPhDop18::FromBox({0.5f, 0.5f, 0.5f}, {3, 3, 3});
    const struct
    {
        u32 categories;
        std::vector<u16> ids;
    } cases[] = {{CPhZone::kQueryStatic, {1}},
                 {CPhZone::kQuerySleeping | CPhZone::kQueryDynamic, {2, 3}},
                 {0xF, {1, 2, 3, 4}},
                 {0, {}}};
    for (const auto& c : cases)
    {
        std::vector<u16> ids;
        ASSERT_EQ(zone->QueryBoxCollect(query, c.categories,
                                        [&](const SPhGridCellKey& key, u16 id, u16 extra)
                                        {
                                            EXPECT_EQ(key.x, 0);
                                            EXPECT_EQ(extra, 7);
                                            ids.push_back(id);
                                        }),
                  kOk);
        EXPECT_EQ(ids, c.ids) << c.categories;
    }
    // A box beside the items finds nothing.
    int calls = 0;
    ASSERT_EQ(zone->QueryBoxCollect(SPhDop18::FromBox({30, 30, 30}, {31, 31, 31}), 0xF,
                                    [&](const SPhGridCellKey&, u16, u16) { ++calls; }),
              kOk);
    EXPECT_EQ(calls, 0);
}

TEST_F(CPhysicsWorldTest, MultiGridWalksVisitTheSwitchedGrids)
{
    CPhZone* zone = Zone(MakeZone());
    PlaceInBodyGrids(zone, {13, 1, 1}, {14, 2, 2}, 0xFFFF);
    auto ids = [](const CPhSpatialHash& grid, const SPhGridCell& cell, std::vector<u16>* out)
    {
        for (u32 l = cell.first; l != CPhSpatialHash::kNone; l = grid.GetLinks()[l].next)
            out->push_back(grid.GetLinks()[l].id);
    };
    const SPhDop18 box = SPhDop18::FromBox({13.5f, 1.5f, 1.5f}, {13.6f, 1.6f, 1.6f});
    const struct
    {
        CPhZone::SFieldWalkSwitches switches;
        std::vector<u16> ids;
    } boxCases[] = {{{true, false, false}, {2}},
                    {{true, true, false}, {2, 3}},
                    {{false, true, true}, {4}},
                    {{true, true, true}, {2, 3, 4}}};
    for (const auto& c : boxCases)
    {
        std::vector<u16> seen;
        ASSERT_EQ(zone->VisitBoxCellsMultiGrid(
                      box, c.switches, [&](const CPhSpatialHash& g, const SPhGridCell& cell) { ids(g, cell, &seen); }),
                  kOk);
        EXPECT_EQ(seen, c.ids);
    }
    // A ray through cells 0 to 3 along x: the ends go to the end visitor, cells 1 and 2 to the grids' visitor.
    const struct
    {
        u32 flags;
        std::vector<u16> ids;
    } rayCases[] = {{0x1, {2, 3}}, {0x4, {1}}, {0x2 | 0x8, {1, 4}}, {0, {}}};
    for (const auto& c : rayCases)
    {
        std::vector<u16> seen;
        std::vector<i32> ends;
        ASSERT_EQ(zone->VisitRayCellsMultiGrid(
                      {6, 6, 6}, {36, 0, 0}, c.flags,
                      [&](const SPhGridCellKey& key)
                      {
                          ends.push_back(key.x);
                          return true;
                      },
                      [&](const CPhSpatialHash& g, const SPhGridCell& cell) { ids(g, cell, &seen); }),
                  kOk);
        EXPECT_EQ(seen, c.ids) << c.flags;
        EXPECT_EQ(ends, (std::vector<i32>{0, 3}));
    }
    // A false answer at the start cell ends the walk.
    std::vector<u16> seen;
    int endCalls = 0;
    ASSERT_EQ(zone->VisitRayCellsMultiGrid(
                  {6, 6, 6}, {36, 0, 0}, 0xF,
                  [&](const SPhGridCellKey&)
                  {
                      ++endCalls;
                      return false;
                  },
                  [&](const CPhSpatialHash& g, const SPhGridCell& cell) { ids(g, cell, &seen); }),
              kOk);
    EXPECT_EQ(endCalls, 1);
    EXPECT_TRUE(seen.empty());
}
