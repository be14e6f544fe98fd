// Environments of each mode: construction order, zone settings, links, registry and destruction.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include "physics/event_records.h"

namespace NZyrQorTest
{
namespace
{
using QorEnvironment = CQorEnvTest;

// Builds real environments on the fixture's world and reads back what construction, a child link,
// a reset and destruction leave in the zone, the registry and the queues. An environment built
// without a root makes its own zone, while one given a root borrows the root's zone, entities and
// deferred queue. The root must therefore be declared first, so that it is destroyed last. The
// later tests drive one environment directly: they pause its zone, run queued events, pair
// charging players and empty a match.
TEST_F(QorEnvironment, ACommonEnvironmentOwnsAZoneStepsItAtItsOwnStepAndSubscribesThreeStages)
{
    CTestCommon common(1, 0);
    EXPECT_EQ(common.flags, 0x1040u);
    ASSERT_NE(common.GetPhysicsNode(), nullptr);
    CPhZone* zone = common.GetZone();
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->fixedStepUs, 33333u);
    EXPECT_EQ(zone->zoneFlags & (1ull << 25), 0u);
    EXPECT_NE(zone->zoneFlags & (1ull << 14), 0u);
    EXPECT_EQ(zone->zoneFlags & (1ull << 0), 0u) << "only the environment's own step sets bit 0";
    EXPECT_EQ(zone->zoneFlags & (1ull << 26), 0u);
    EXPECT_EQ(zone->requestFlags & (1ull << 2), 0u);
    EXPECT_NE(zone->requestFlags & (1ull << 40), 0u);
    // -1 stands for no subscription. A child environment keeps -1 in these three fields, because
    // the root already listens to the shared zone.
    EXPECT_NE(common.customShapeSubscription, -1);
    EXPECT_NE(common.simpleCollisionSubscription, -1);
    EXPECT_NE(common.externalSolverSubscription, -1);
    EXPECT_EQ(common.lodHeap.Count(), 1u);
    // A fresh wake queue already counts 1, and a reset brings it back to 1, so a count of 1 must
    // not be read as one waiting entry.
    EXPECT_EQ(common.bodyWakeQueue.Count(), 1u);
    EXPECT_EQ(common.chargeCollisions.Capacity(), 64u);
    EXPECT_EQ(common.platformKeys.Capacity(), 4096u);
    // The data tree's gravity went into the zone, and its configuration names into the symbol table.
    EXPECT_FLOAT_EQ(zone->gravity.y, -9.80665f);
    EXPECT_STREQ(common.GetSymbolName(CSymbol64(CSymbol64::HashString("goal"))), "goal");
    EXPECT_STREQ(common.GetSymbolName(CSymbol64(CSymbol64::HashString("dash"))), "dash");
    // A symbol without a name gives an empty string, not null, so the result can be compared or
    // printed without a check.
    EXPECT_STREQ(common.GetSymbolName(CSymbol64()), "");
    EXPECT_EQ(GetEntityHookCalls(EQorHook::CreateInstancedAssets), 1u);
}

TEST_F(QorEnvironment, EnvironmentsRegisterUnderIndexesThatAreNeverReused)
{
    i64 first = -1;
    {
        // The inner scope destroys this scene before the next one is built. Index 0 is free by
        // then, yet the next scene gets 1, so an index kept from a destroyed environment finds
        // null and not a stranger. The exact values 0 and 1 need an index count that starts at
        // zero for this test.
        CTestScene a;
        first = a.environmentIndex;
        EXPECT_EQ(first, 0);
        EXPECT_EQ(CQorvale::FindEnvironment(0), &a);
    }
    EXPECT_EQ(CQorvale::FindEnvironment(0), nullptr);
    CTestScene b;
    EXPECT_EQ(b.environmentIndex, 1);
    EXPECT_EQ(CQorvale::FindEnvironment(1), &b);
}

TEST_F(QorEnvironment, AChildSharesTheRootsZoneAndEntitiesAndLeavesThemOnDestruction)
{
    CTestCommon server(1, kQorEnvServer | kQorEnvHosting);
    // The id used below is read back from the entity that was made, not taken from the ~0ull
    // passed in.
    SQorEntity* made = server.CreateEntity(~0ull, nullptr);
    ASSERT_NE(made, nullptr);
    const u64 id = made->id;
    CPhysicsNode* node = server.GetPhysicsNode();
    CEventDBT_* database = nullptr;
    {
        // The shared lock covers only the search and is released before the client is built. The
        // pointer is used long after that, so the test relies on the database staying in the world
        // until the end.
        std::shared_lock lock(m_world->GetRegistryLock());
        database = static_cast<CEventDBT_*>(m_world->FindEventDatabase(SPhCustomConstraintEventRecord::kTypeSymbol)->database);
    }
    // This is the baseline for the shared database. The same count while the child lives and after
    // it is gone shows that the child neither added keys of its own nor took the root's away.
    const u64 keys = database->GetKeyCount();
    {
        CTestCommon client(0, kQorEnvClient | kQorEnvHosting, &server);
        EXPECT_EQ(client.GetPhysicsNode(), node);
        EXPECT_EQ(client.customShapeSubscription, -1);
        EXPECT_EQ(client.simpleCollisionSubscription, -1);
        EXPECT_EQ(client.externalSolverSubscription, -1);
        EXPECT_EQ(database->GetKeyCount(), keys);
        // Read together with the next check: the client finds the entity although its own table
        // holds none, so the lookup goes on to the root.
        EXPECT_EQ(client.FindEntity(id), made);
        EXPECT_EQ(client.entities.UsedCount(), 0u);
        EXPECT_EQ(client.GetRootEnvironment(), &server);
        // The child's step does nothing: only the root steps the shared zone.
        const u64 frames = server.GetZone()->frameNumber;
        client.AdvancePhysics(0.1f);
        EXPECT_EQ(server.GetZone()->frameNumber, frames);
        EXPECT_EQ(client.GetDeferredEventQueue(), &server.deferredEvents);
    }
    // The client is gone here. A child that released the node, the zone, the event keys or the
    // subscriptions in its destructor would break the server, which still uses them all.
    EXPECT_EQ(server.GetPhysicsNode(), node);
    EXPECT_NE(server.GetZone(), nullptr);
    EXPECT_EQ(database->GetKeyCount(), keys);
    EXPECT_NE(server.customShapeSubscription, -1);
    EXPECT_EQ(server.FindEntity(id), made);
}

TEST_F(QorEnvironment, ViewAndClientEnvironmentsFollowTheModesFlags)
{
    CTestCommon server(1, kQorEnvServer | kQorEnvHosting);
    EXPECT_EQ(server.GetViewEnvironment(), &server) << "a hosting server without a local client shows itself";
    EXPECT_EQ(server.GetClient(), nullptr);
    CTestCommon client(0, kQorEnvClient | kQorEnvHosting, &server);
    // The server finds its client through this static link, which the test sets by hand. From here
    // on both the view and the client of the server are the other environment.
    SQorEnvironment::SetLocalClient(&client);
    EXPECT_EQ(server.GetViewEnvironment(), &client);
    EXPECT_EQ(server.GetClient(), &client);
    EXPECT_EQ(client.GetViewEnvironment(), &client);
    EXPECT_EQ(client.GetClient(), &client);

    // Without the hosting flag and without a root, a client is its own view, its own client and
    // its own root.
    CTestCommon joined(0, kQorEnvClient);
    EXPECT_EQ(joined.GetViewEnvironment(), &joined);
    EXPECT_EQ(joined.GetClient(), &joined);
    EXPECT_EQ(joined.GetRootEnvironment(), &joined);
    CTestScene scene;
    EXPECT_EQ(scene.GetViewEnvironment(), &scene);
    EXPECT_EQ(scene.GetClient(), nullptr);
    EXPECT_EQ(scene.GetPlayerTeam(3), 8);
    EXPECT_EQ(scene.AsCommon(), nullptr);
    EXPECT_EQ(joined.AsClient(), &joined);
}

TEST_F(QorEnvironment, SimulationActiveSwitchesTheZonesPauseBit)
{
    CTestScene scene;
    // The environment flag and bit 4 of the zone are opposites: inactive clears the flag and sets
    // the bit, active does the reverse. Both directions are checked because a call that only ever
    // set the bit would pass the first half.
    scene.SetSimulationActive(false);
    EXPECT_EQ(scene.flags & kQorEnvSimulationActive, 0u);
    EXPECT_NE(scene.GetZone()->zoneFlags & (1ull << 4), 0u);
    scene.SetSimulationActive(true);
    EXPECT_NE(scene.flags & kQorEnvSimulationActive, 0u);
    EXPECT_EQ(scene.GetZone()->zoneFlags & (1ull << 4), 0u);
}

TEST_F(QorEnvironment, DeferredEventsRunWithTheirArgumentsAndPayload)
{
    CTestCommon common(1, 0);
    SQorDeferredEventQueue* queue = common.GetDeferredEventQueue();
    EXPECT_FALSE(common.HasDeferredEvents());
    struct SSeen
    {
        std::string payload;
        u8 firstArgument = 0;
        void* target = nullptr;
    };
    // Static, so that the callback can write to it without a capture.
    static SSeen seen;
    // The trailing 8 is a byte offset added to the target when the event runs, so the callback
    // receives the address of the environment plus 8 and not the address that was queued.
    const SQorBoundCallback callback = {[](void* target, const u8* arguments, const u8* payload, u64 length)
                                        {
                                            seen.target = target;
                                            seen.firstArgument = arguments[0];
                                            seen.payload.assign(reinterpret_cast<const char*>(payload), length);
                                        },
                                        8};
    // Only the first byte is 7 and the rest are zero; the callback reads that byte back to show
    // that the arguments were copied into the record.
    u8 arguments[32] = {7};
    ASSERT_TRUE(CQorCommon::AppendDeferredEvent(queue, &common, callback, arguments, "hello", 5));
    ASSERT_TRUE(CQorCommon::AppendDeferredEvent(queue, &common, callback, arguments, nullptr, 0));
    EXPECT_TRUE(common.HasDeferredEvents());
    // Each record takes 72 bytes plus its payload, packed without padding: 72 + 5 = 77 for the
    // first and 72 for the second, 149 in all.
    ASSERT_EQ(queue->bytes.Count(), 72u + 5u + 72u);
    u64 size = 0;
    // A record begins with its whole size in 8 bytes. Records can start at any byte, here at 0 and
    // 77, so the size is copied out and not read through a cast pointer.
    std::memcpy(&size, queue->bytes.Data(), 8);
    EXPECT_EQ(size, 77u);
    // The return value is the size of the record just run, which is the step to the next one: 0 +
    // 77 leads to the second record.
    EXPECT_EQ(PerformDeferredEvent(queue->bytes.Data()), 77u);
    EXPECT_EQ(seen.payload, "hello");
    EXPECT_EQ(seen.firstArgument, 7);
    EXPECT_EQ(seen.target, reinterpret_cast<u8*>(&common) + 8);
    EXPECT_EQ(PerformDeferredEvent(queue->bytes.Data() + 77), 72u);
    // The empty payload replaced "hello", so the second record really ran and passed a length of
    // 0.
    EXPECT_EQ(seen.payload, "");
}

TEST_F(QorEnvironment, ChargeCollisionsPairEachCoupleOnceFromTheirBlendedSpheres)
{
    CTestCommon common(1, 0);
    CCubeMaker cubes;
    SQorEntity* a = AddBodyEntity(&common, cubes.Make(common.GetZone(), {0, 0, 0}));
    SQorEntity* b = AddBodyEntity(&common, cubes.Make(common.GetZone(), {4, 0, 0}));
    ASSERT_TRUE(a != nullptr && b != nullptr);
    a->playerSlot = 0;
    b->playerSlot = 1;
    // The spheres are placed apart from the bodies on purpose. At blend 0.5 A lies at (0 + 2) / 2
    // = 1 with radius 1, and B at 6 with radius (0 + 2) / 2 = 1. Taking the body positions 0 and 4
    // instead would fail the checks below.
    common.playerSpheres[0].previousCentre = {0, 0, 0};
    common.playerSpheres[0].centre = {2, 0, 0};
    common.playerSpheres[0].previousRadius = common.playerSpheres[0].radius = 1.0f;
    common.playerSpheres[1].previousCentre = common.playerSpheres[1].centre = {6, 0, 0};
    common.playerSpheres[1].previousRadius = 0.0f;
    common.playerSpheres[1].radius = 2.0f;
    SQorChargeCollision* record = common.CreateChargeCollision(a->id, b->id, 0.5f);
    ASSERT_NE(record, nullptr);
    EXPECT_FLOAT_EQ(record->centreA.x, 1.0f);
    EXPECT_FLOAT_EQ(record->direction.x, -1.0f) << "from B's centre toward A's";
    // Surfaces at 1 + 1 = 2 and 6 - 1 = 5.
    EXPECT_FLOAT_EQ(record->midpoint.x, 3.5f);
    EXPECT_EQ(record->startTime, -1);
    // Swapping the ids does not make a new couple. This refusal and that of the unknown id 999
    // both leave the table with its single record.
    EXPECT_EQ(common.CreateChargeCollision(b->id, a->id, 0.5f), nullptr) << "the couple is paired already";
    EXPECT_EQ(common.CreateChargeCollision(a->id, 999, 0.5f), nullptr);
    EXPECT_EQ(common.chargeCollisions.Count(), 1u);
    EXPECT_EQ(common.IsInChargeCollision(b->id), 1);
    // Writing kOver is enough to end the collision for its players; the record need not be removed
    // first.
    record->startTime = SQorChargeCollision::kOver;
    EXPECT_EQ(common.IsInChargeCollision(b->id), 0);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(QorEnvironment, AResetBetweenMatchesEmptiesTheMatchButKeepsTheConfiguration)
{
    CTestCommon common(1, 0);
    CCubeMaker cubes;
    // Every part checked below is filled first, so that an empty table after the reset proves
    // something was cleared.
    ASSERT_NE(AddBodyEntity(&common, cubes.Make(common.GetZone(), {0, 0, 0})), nullptr);
    common.forms[0] = R"({"x": 1.0})";
    ASSERT_TRUE(common.BuildPlayerConfig(0));
    common.AddChargeCollision();
    ASSERT_NE(common.AddAttachPair(), nullptr);
    common.SetSymbolName(CSymbol64(3), "three");
    ASSERT_TRUE(common.QueueBodyWake(kPhNullHandle, 1));
    common.Reset();
    EXPECT_EQ(common.entities.UsedCount(), 0u);
    EXPECT_EQ(common.playerConfigMask, 0u);
    EXPECT_EQ(common.playerConfigs[0], nullptr);
    EXPECT_EQ(common.chargeCollisions.Count(), 0u);
    EXPECT_EQ(common.attachPairs.Count(), 1u) << "attach pairs survive a reset";
    EXPECT_EQ(common.bodyWakeQueue.Count(), 1u);
    // The name added during the match is forgotten, while "goal", which comes from the
    // configuration, can still be looked up after the reset.
    EXPECT_STREQ(common.GetSymbolName(CSymbol64(3)), "");
    EXPECT_STREQ(common.GetSymbolName(CSymbol64(CSymbol64::HashString("goal"))), "goal");
    EXPECT_FLOAT_EQ(common.GetZone()->gravity.y, -9.80665f);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::LoadFiberRun), 0u) << "the load fiber is made, not run";
}
} // namespace
} // namespace NZyrQorTest
