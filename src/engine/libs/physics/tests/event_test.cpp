/*
 * Checks the path from raising a physics event to the subscribers that receive it. A raise builds
 * a path of parts joined by '|' and stores one record for each prefix and one for the root, so a
 * subscriber hears of an event through whichever prefix it chose. Recorded events wait in the
 * database of their record type until the world's step or its after-step callbacks flush them,
 * while immediate ones are delivered inside the raise. The database has to exist before anyone
 * subscribes or raises. The tests also cover unsubscribing, changes made from within a delivery,
 * and raising from many threads.
 */
#include "physics/event_db.h"
#include "physics/event_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include "containers/shared_registry.h"
#include "containers/testing/test_support.h"
#include "memory/allocator_set.h"
#include "os/task_kernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Subscriptions are looked up by the hash of the path text, so a test has to spell a prefix
// exactly as the raise prints it, separators and hex digits included.
CSymbol64 Key(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// A subscriber that counts its calls and keeps the last payload; returns its result.
struct SListener
{
    // Zero keeps the subscription; any other result ends it after the call.
    int calls = 0;
    int result = 0;
    std::vector<u8> last;
    // Number of payload bytes to copy. Subscribe sets it before the first delivery, and it must
    // not exceed the size of the record type delivered.
    u32 bytes = 0;
    std::function<void()> onCall;

    // The context arrives as the address of the stored pointer, so one dereference gives the
    // listener. The payload is copied because the tests look at it after the delivery is over.
    static int Call(void** context, const void* payload)
    {
        SListener* self = static_cast<SListener*>(*context);
        ++self->calls;
        self->last.assign(static_cast<const u8*>(payload), static_cast<const u8*>(payload) + self->bytes);
        // Runs after the count and the copy are updated, so a hook can tell the first call by
        // calls == 1.
        if (self->onCall)
            self->onCall();
        return self->result;
    }
    // Holds a bare pointer to this listener, which therefore has to outlive its subscription.
    SPhEventCallable Callable() { return {this, &SListener::Call}; }
};

class CPhysicsEventTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        world = new CPhWorld(GetCurrentAllocator());
        // Raise takes no world argument, so the world under test is made the current one.
        SetCurrentPhWorld(world);
        world->CreateZone(&slot);
        ASSERT_EQ(world->GetZoneAt(slot)->Init(12.0f, 2.0f, GetCurrentAllocator()), kOk);
    }
    void TearDown() override
    {
        // The current world is cleared before the delete so that the global pointer does not
        // outlast the object.
        SetCurrentPhWorld(nullptr);
        delete world;
        CErrorDbTest::TearDown();
    }
    CPhZone* Zone() { return world->GetZoneAt(slot); }

    // A contact between two new bodies; its handle.
    SPhItemHandle MakeContact()
    {
        // Two new bodies on each call guarantee that the contact is created and not found.
        const SPhItemHandle a = Zone()->bodies.At(Zone()->CreateBody())->self;
        const SPhItemHandle b = Zone()->bodies.At(Zone()->CreateBody())->self;
        return Zone()->contacts.At(Zone()->FindOrCreateContact(a, b))->self;
    }
    i64 Subscribe(CSymbol64 type, const char* key, SListener* listener, u32 bytes)
    {
        // An empty key text selects the default symbol, which is the root key, instead of a hash.
        // The database of the record type must already exist, or the subscription returns an error
        // and the expectation fails.
        listener->bytes = bytes;
        i64 index = -1;
        EXPECT_EQ(
            SubscribePhysicsEvent(world, type, key[0] != '\0' ? Key(key) : CSymbol64(), listener->Callable(), &index),
            kOk);
        return index;
    }

    CPhWorld* world = nullptr;
    u32 slot = 0;
};
} // namespace

TEST_F(CPhysicsEventTest, ContactRaiseReachesItsKeysAndTheRootOnce)
{
    auto* db = GetOrCreateEventDatabase<SPhCollisionEventRecord>(world);
    ASSERT_NE(db, nullptr);
    // A second request returns the same database, so tests can ask for it without knowing who
    // created it.
    EXPECT_EQ(GetOrCreateEventDatabase<SPhCollisionEventRecord>(world), db);
    SListener contact, root, collision, byDescriptor;
    Subscribe(SPhCollisionEventRecord::kTypeSymbol, "contact", &contact, sizeof(SPhCollisionEventRecord));
    Subscribe(SPhCollisionEventRecord::kTypeSymbol, "", &root, sizeof(SPhCollisionEventRecord));
    Subscribe(SPhCollisionEventRecord::kTypeSymbol, "collision", &collision, sizeof(SPhCollisionEventRecord));
    // The body's descriptor symbol is empty: all bits set, printed as sixteen f digits.
    Subscribe(SPhCollisionEventRecord::kTypeSymbol, "contact|ffffffffffffffff", &byDescriptor,
              sizeof(SPhCollisionEventRecord));
    SPhCollisionEventRecord record;
    record.contact = MakeContact();
    record.side = 1;
    record.Raise(0);
    // "contact|ffffffffffffffff|1|3|1": four '|', so six stored records (five prefixes and the root).
    EXPECT_EQ(db->GetStoredCount(), 6u);
    // Storing alone calls nobody; the step performs the delivery.
    EXPECT_EQ(contact.calls, 0);
    world->Step(1000);
    EXPECT_EQ(contact.calls, 1);
    // Six records are stored for one raise, but each sits under its own key, so a subscriber of
    // one key gets one call.
    EXPECT_EQ(root.calls, 1);
    EXPECT_EQ(byDescriptor.calls, 1);
    // The path of this raise starts with "contact", so a listener on "collision" stays silent
    // although it shares the record type.
    EXPECT_EQ(collision.calls, 0);
    EXPECT_EQ(db->GetStoredCount(), 0u);
    SPhCollisionEventRecord seen;
    std::memcpy(&seen, root.last.data(), sizeof(seen));
    EXPECT_EQ(std::memcmp(&seen.contact, &record.contact, sizeof(SPhItemHandle)), 0);
    EXPECT_EQ(seen.side, 1u);
    // A contact that does not resolve raises nothing.
    record.contact.serial += 100;
    record.Raise(1);
    EXPECT_EQ(db->GetStoredCount(), 0u);
}

// The order of the parts differs by event: "fractured" names the compound first and then the
// fragment, while "strain" starts with the fragment. A subscriber that swaps them hashes a
// different key and never hears the event.
TEST_F(CPhysicsEventTest, PathsNameTheirItemsInTheirOrder)
{
    GetOrCreateEventDatabase<SPhCompoundEventRecord>(world);
    GetOrCreateEventDatabase<SPhRegionEventRecord>(world);
    GetOrCreateEventDatabase<SPhSeparatedEventRecord>(world);
    CPhZone* zone = Zone();
    const SPhItemHandle compound = zone->compounds.At(zone->CreateCompound())->self;
    const SPhItemHandle fragment = zone->compounds.At(zone->CreateCompound())->self;
    const SPhItemHandle region = zone->regionEvents.At(zone->CreateRegionEvent())->self;
    // The tag is printed in hexadecimal without a prefix, so 0xabc becomes the part "abc".
    zone->regionEvents.At(region.index)->tag = CSymbol64(0xabcull);
    auto path = [](const char* format, auto... values)
    {
        char text[128];
        std::snprintf(text, sizeof(text), format, values...);
        return std::string(text);
    };
    SListener fractured, strain, exit, failure;
    const std::string fracturedPath = path("fractured|%u|%u|%u|%u|%u", compound.index, compound.serial, fragment.index,
                                           fragment.serial, fragment.zone);
    const std::string strainPath =
        path("strain|%u|%u|%u|%u", fragment.index, fragment.serial, compound.index, compound.serial);
    const std::string exitPath = path("region|abc|%u|%u|%u|exit", region.index, region.serial, region.zone);
    Subscribe(SPhCompoundEventRecord::kTypeSymbol, fracturedPath.c_str(), &fractured, sizeof(SPhCompoundEventRecord));
    Subscribe(SPhCompoundEventRecord::kTypeSymbol, strainPath.c_str(), &strain, sizeof(SPhCompoundEventRecord));
    Subscribe(SPhRegionEventRecord::kTypeSymbol, exitPath.c_str(), &exit, sizeof(SPhRegionEventRecord));
    Subscribe(SPhSeparatedEventRecord::kTypeSymbol, "collisionfailure|7|9", &failure, sizeof(SPhSeparatedEventRecord));
    // Kind 2 ends up under "fractured" and kind 0 under "strain". Only the strain raise carries
    // damage values, which the payload checks below rely on.
    RaiseCompoundEvent(2, compound, fragment, 0.0f, 0.0f, 0.0f);
    RaiseCompoundEvent(0, compound, fragment, 0.25f, 0.5f, 2.0f);
    SPhRegionEventRecord regionRecord;
    regionRecord.region = region;
    regionRecord.item = compound;
    regionRecord.Raise(1, kPhEventImmediate);
    // Checked before the callbacks run, because an immediate raise has already delivered when it
    // returns.
    EXPECT_EQ(exit.calls, 1);
    SPhSeparatedEventRecord separated;
    // The subscribed prefix takes 7 and 9 directly after the name; the 2 between them in the
    // handle is not part of that prefix.
    separated.self = {kPhKindBody, 7, 2, 9, kPhNoIndex};
    separated.Raise(1);
    world->RunAfterStepCallbacks();
    EXPECT_EQ(fractured.calls, 1);
    EXPECT_EQ(strain.calls, 1);
    EXPECT_EQ(failure.calls, 1);
    SPhCompoundEventRecord seen;
    std::memcpy(&seen, fractured.last.data(), sizeof(seen));
    EXPECT_EQ(seen.part.index, fragment.index);
    std::memcpy(&seen, strain.last.data(), sizeof(seen));
    EXPECT_EQ(seen.damageDelta, 0.25f);
    EXPECT_EQ(seen.damageLimit, 2.0f);
}

// No step or flush happens in this test, so each count proves a delivery from within the raise
// itself.
TEST_F(CPhysicsEventTest, SolverHooksAreDeliveredAtOnce)
{
    GetOrCreateEventDatabase<SPhCustomConstraintEventRecord>(world);
    GetOrCreateEventDatabase<SPhExternalSolverEventRecord>(world);
    SListener preext, solver, external;
    const std::string hook = "solver|custom|preext|" + std::to_string(slot);
    // Eight bytes are enough here, since only the leading float of the payload is examined.
    Subscribe(SPhCustomConstraintEventRecord::kTypeSymbol, hook.c_str(), &preext, 8);
    Subscribe(SPhCustomConstraintEventRecord::kTypeSymbol, "solver", &solver, 8);
    Subscribe(SPhExternalSolverEventRecord::kTypeSymbol, "solver|external", &external, 8);
    SPhCustomConstraintEventRecord record;
    // The first raise matches both the full hook path with its zone slot and the prefix "solver".
    // The second has another kind and reaches only the prefix, which gives one call against two.
    RaiseCustomConstraintEvent(&record, 1, slot, 0.125f);
    RaiseCustomConstraintEvent(&record, 2, slot, 0.5f);
    EXPECT_EQ(preext.calls, 1);
    EXPECT_EQ(solver.calls, 2);
    f32 value = 0.0f;
    std::memcpy(&value, preext.last.data(), sizeof(value));
    EXPECT_EQ(value, 0.125f);
    SPhExternalSolverEventRecord externalRecord;
    RaiseExternalSolverEvent(&externalRecord, slot);
    EXPECT_EQ(external.calls, 1);
}

TEST_F(CPhysicsEventTest, NonZeroResultUnsubscribesAndTheKeyGoesWithTheLast)
{
    auto* db = GetOrCreateEventDatabase<SPhSeparatedEventRecord>(world);
    SListener once;
    once.result = 1;
    Subscribe(SPhSeparatedEventRecord::kTypeSymbol, "separated", &once, sizeof(SPhSeparatedEventRecord));
    EXPECT_EQ(db->GetKeyCount(), 1u);
    SPhSeparatedEventRecord record;
    // Both records are stored before the flush. The first delivery returns 1 and removes the
    // subscription, so the second record finds nobody and the count stays at 1.
    record.Raise(0);
    record.Raise(0);
    world->RunAfterStepCallbacks();
    EXPECT_EQ(once.calls, 1);
    // A key lives only as long as it has subscribers, so losing the last one removes it.
    EXPECT_EQ(db->GetKeyCount(), 0u);
    once.result = 0;
    Subscribe(SPhSeparatedEventRecord::kTypeSymbol, "separated", &once, sizeof(SPhSeparatedEventRecord));
    EXPECT_EQ(db->GetKeyCount(), 1u);
    record.Raise(0);
    world->RunAfterStepCallbacks();
    EXPECT_EQ(once.calls, 2);
}

// Works on a database of its own, without a world, and posts immediate events so that the order of
// calls can be read right after each post.
TEST_F(CPhysicsEventTest, ResetRemovesAllOrOneOwnersSubscriptionsKeepingOrder)
{
    CEventDBT<SPhSeparatedEventRecord> db;
    std::vector<int> order;
    struct SOrdered
    {
        std::vector<int>* order;
        int id;
        static int Call(void** context, const void*)
        {
            SOrdered* self = static_cast<SOrdered*>(*context);
            self->order->push_back(self->id);
            return 0;
        }
    };
    SOrdered a{&order, 1}, b{&order, 2}, c{&order, 3};
    // Indices follow the order of subscription: a has 0, b has 1, c has 2, and b under "other" has
    // 3.
    db.Subscribe(Key("k"), {&a, &SOrdered::Call});
    db.Subscribe(Key("k"), {&b, &SOrdered::Call});
    db.Subscribe(Key("k"), {&c, &SOrdered::Call});
    db.Subscribe(Key("other"), {&b, &SOrdered::Call});
    // The owner is recognised by its context pointer across all keys. Both entries of b go, which
    // leaves "other" without subscribers, so one key remains and a still precedes c.
    db.Reset(&b);
    SPhSeparatedEventRecord record;
    db.Post(Key("k"), &record, kPhEventImmediate);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(db.GetKeyCount(), 1u);
    // A removed index and an index out of range change nothing; Unsubscribe of a live one removes it.
    db.Unsubscribe(1);
    db.Unsubscribe(99);
    // Index 0 is still a after the reset, so removing entries must not renumber the others. Only c
    // is left.
    db.Unsubscribe(0);
    order.clear();
    db.Post(Key("k"), &record, kPhEventImmediate);
    EXPECT_EQ(order, (std::vector<int>{3}));
    // A null owner clears every subscription.
    db.Reset(nullptr);
    EXPECT_EQ(db.GetKeyCount(), 0u);
    order.clear();
    db.Post(Key("k"), &record, kPhEventImmediate);
    EXPECT_TRUE(order.empty());
}

TEST_F(CPhysicsEventTest, SubscribersMayRaiseAndRemoveItemsDuringAFlushButNotSubscribe)
{
    auto* db = GetOrCreateEventDatabase<SPhRegionEventRecord>(world);
    CPhZone* zone = Zone();
    const SPhItemHandle region = zone->regionEvents.At(zone->CreateRegionEvent())->self;
    const SPhItemHandle body = zone->bodies.At(zone->CreateBody())->self;
    SListener listener;
    SListener late;
    bool subscribeRefused = false;
    listener.onCall = [&]()
    {
        // Only the first delivery acts. Without this check the exit delivered by the second flush
        // would raise yet another one.
        if (listener.calls != 1)
            return;
        // A region exit raised from a subscriber (it would take the registry lock) and a removal of the body.
        SPhRegionEventRecord exit;
        exit.region = region;
        exit.item = body;
        exit.Raise(1, kPhEventRecorded);
        Zone()->RemoveItem(EPhItemKind::Body, body.index);
        // The body has to stay resolvable while the delivery runs, as subscribers later in the
        // same flush may still look it up.
        EXPECT_NE(PhGetBody(body), nullptr);
        i64 index = -1;
        subscribeRefused =
            SubscribePhysicsEvent(world, SPhRegionEventRecord::kTypeSymbol, Key("x"), late.Callable(), &index) != kOk;
    };
    Subscribe(SPhRegionEventRecord::kTypeSymbol, "region", &listener, sizeof(SPhRegionEventRecord));
    SPhRegionEventRecord enter;
    enter.region = region;
    enter.item = body;
    enter.Raise(0, kPhEventRecorded);
    world->RunAfterStepCallbacks();
    EXPECT_EQ(listener.calls, 1);
    // A subscription attempted during the delivery returns an error instead of changing the lists
    // being walked.
    EXPECT_TRUE(subscribeRefused);
    // The removal waited for the end of the delivery; the raise waits for the next flush.
    EXPECT_EQ(PhGetBody(body), nullptr);
    // The exit path has six parts, region, tag, index, serial, zone and "exit", which makes six
    // prefixes plus the root.
    EXPECT_EQ(db->GetStoredCount(), 7u);
    world->RunAfterStepCallbacks();
    // The exit is delivered although its body is gone by now, because the record carries the
    // handle and not the body.
    EXPECT_EQ(listener.calls, 2);
    SPhRegionEventRecord seen;
    std::memcpy(&seen, listener.last.data(), sizeof(seen));
    EXPECT_EQ(seen.kind, 1u);
}

// Raising never creates a database. The compound exists, so the missing database is the only thing
// that stops its event, while subscribing reports the same lack as an error.
TEST_F(CPhysicsEventTest, RaiseWithoutADatabaseDoesNothing)
{
    SPhSeparatedEventRecord record;
    record.Raise(0);
    RaiseCompoundAllDetached(Zone()->compounds.At(Zone()->CreateCompound())->self, {1, 2, 3}, {4, 5, 6});
    EXPECT_EQ(world->GetEventDatabaseCount(), 0u);
    i64 index = 0;
    EXPECT_TRUE(IsError(SubscribePhysicsEvent(world, SPhSeparatedEventRecord::kTypeSymbol, Key("separated"),
                                              {nullptr, nullptr}, &index),
                        kCodeError, "no database"));
}

// Each of the 3,200 posts carries its thread number and its own counter, which together name one
// cell of a table. After the flush each cell must hold exactly 1, so a lost record shows as 0 and
// a repeated one as 2.
TEST(PhysicsEventThreadsTest, SixteenRaisingThreadsLoseNothingWhileTheLockIsHeld)
{
    constexpr u32 kThreads = 16;
    constexpr u32 kPerThread = 200;
    auto kernel = std::make_unique<CTaskScheduler>();
    ASSERT_EQ(kernel->Init(256, 64, 64, 16, kThreads, true), kOk);
    SetTaskScheduler(kernel.get());
    {
        // The inner scope destroys the database before the scheduler is withdrawn and shut down.
        CEventDBT<SPhSeparatedEventRecord> db;
        // Held while the raisers start, so their posts have to go through the pending queue.
        db.LockDelivery();
        struct SRaiser
        {
            CEventDBT<SPhSeparatedEventRecord>* db;
            u32 thread;
        };
        // Filled completely before the first submit: the tasks keep pointers to the elements, and
        // a growing vector would move them.
        std::vector<SRaiser> raisers;
        for (u32 t = 0; t < kThreads; ++t)
            raisers.push_back({&db, t});
        std::atomic<u64> done{0};
        auto entry = [](CTaskKernel*, STaskDesc* task)
        {
            const SRaiser* raiser = static_cast<const SRaiser*>(task->data);
            for (u32 i = 0; i < kPerThread; ++i)
            {
                SPhSeparatedEventRecord record;
                record.self.index = raiser->thread;
                record.self.serial = i;
                raiser->db->Post(CSymbol64(), &record, kPhEventRecorded);
            }
        };
        for (u32 t = 0; t < kThreads; ++t)
            ASSERT_EQ(kernel->Submit(entry, &raisers[t], 0, &done, nullptr, static_cast<i32>(t), kTaskAnyWorker, 0,
                                     "raise", 0),
                      1);
        // The raisers fill the pending queue and keep trying while this thread holds the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The lock must be released before waiting for the tasks. Raisers that met a full queue
        // keep trying until it is free, so the opposite order would never finish.
        db.UnlockDelivery();
        while (done.load() != 0)
            std::this_thread::yield();
        std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kPerThread, 0));
        struct SCollect
        {
            std::vector<std::vector<int>>* seen;
            // Plain counters suffice, since the raisers have finished and the calls come from the
            // flush on the test's own thread.
            static int Call(void** context, const void* payload)
            {
                SPhSeparatedEventRecord record;
                std::memcpy(&record, payload, sizeof(record));
                (*static_cast<SCollect*>(*context)->seen)[record.self.index][record.self.serial] += 1;
                return 0;
            }
        } collect{&seen};
        // Subscribing after all posts shows that records are kept even if nobody listened when
        // they were raised.
        db.Subscribe(CSymbol64(), {&collect, &SCollect::Call});
        // Only an upper bound; the exact check is made per cell after the flush.
        EXPECT_EQ(db.GetStoredCount() <= kThreads * kPerThread, true);
        db.Flush();
        for (u32 t = 0; t < kThreads; ++t)
            for (u32 i = 0; i < kPerThread; ++i)
                ASSERT_EQ(seen[t][i], 1) << t << "/" << i;
        EXPECT_EQ(db.GetStoredCount(), 0u);
    }
    SetTaskScheduler(nullptr);
    kernel->Shutdown();
}

// The path holds just the name and the compound's index, serial and zone. The two bodies travel in
// the payload, so a subscriber cannot select by them and has to read part and other.
TEST_F(CPhysicsEventTest, WholeCompoundEventsNameOnlyTheCompound)
{
    auto* db = GetOrCreateEventDatabase<SPhCompoundEventRecord>(world);
    const SPhItemHandle compound = Zone()->compounds.At(Zone()->CreateCompound())->self;
    const SPhItemHandle a = Zone()->bodies.At(Zone()->CreateBody())->self;
    const SPhItemHandle b = Zone()->bodies.At(Zone()->CreateBody())->self;
    char broken[64];
    std::snprintf(broken, sizeof(broken), "connectionbroken|%u|%u|%u", compound.index, compound.serial, compound.zone);
    SListener onBroken, onDetached;
    Subscribe(SPhCompoundEventRecord::kTypeSymbol, broken, &onBroken, sizeof(SPhCompoundEventRecord));
    Subscribe(SPhCompoundEventRecord::kTypeSymbol, "alldetached", &onDetached, sizeof(SPhCompoundEventRecord));
    RaiseCompoundConnectionBroken(compound, a, b, {1.0f, 2.0f, 3.0f});
    // Four parts give four prefixes, and the root makes five.
    EXPECT_EQ(db->GetStoredCount(), 5u);
    // "alldetached" is delivered at once.
    RaiseCompoundAllDetached(compound, {4.0f, 5.0f, 6.0f}, {7.0f, 8.0f, 9.0f});
    EXPECT_EQ(onDetached.calls, 1);
    SPhCompoundEventRecord seen;
    std::memcpy(&seen, onDetached.last.data(), sizeof(seen));
    EXPECT_EQ(seen.point.y, 5.0f);
    EXPECT_EQ(seen.vector.z, 9.0f);
    world->RunAfterStepCallbacks();
    ASSERT_EQ(onBroken.calls, 1);
    std::memcpy(&seen, onBroken.last.data(), sizeof(seen));
    EXPECT_EQ(seen.part.index, a.index);
    EXPECT_EQ(seen.other.index, b.index);
    EXPECT_EQ(seen.point.x, 1.0f);
    // A compound that is gone raises nothing.
    Zone()->RemoveItem(EPhItemKind::Compound, compound.index);
    RaiseCompoundAllDetached(compound, {}, {});
    EXPECT_EQ(onDetached.calls, 1);
}

// Guards against a store that moves its records while a subscriber is still reading one. The 700
// nested raises need 3,500 entries, more than the initial room, so the store has to grow in the
// middle of the delivery.
TEST_F(CPhysicsEventTest, RecordsStoredDuringAFlushGrowTheStoreAndWaitForTheNextFlush)
{
    auto* db = GetOrCreateEventDatabase<SPhSeparatedEventRecord>(world);
    struct SRaiser
    {
        int calls = 0;
        bool payloadIntact = false;
        static int Call(void** context, const void* payload)
        {
            SRaiser* self = static_cast<SRaiser*>(*context);
            // Raising only on the first call keeps the second flush from producing 700 further
            // events per delivery.
            if (++self->calls != 1)
                return 0;
            SPhSeparatedEventRecord before;
            std::memcpy(&before, payload, sizeof(before));
            // 700 raises of five records each: far past the store's first 2,048 entries.
            for (u32 i = 0; i < 700; ++i)
            {
                SPhSeparatedEventRecord record;
                record.self.index = 1000 + i;
                record.Raise(0);
            }
            // Compares the original payload address, not the copy, because growth must leave the
            // bytes behind that pointer unchanged.
            self->payloadIntact = std::memcmp(&before, payload, sizeof(before)) == 0;
            return 0;
        }
    } raiser;
    i64 index = -1;
    ASSERT_EQ(SubscribePhysicsEvent(world, SPhSeparatedEventRecord::kTypeSymbol, CSymbol64(), {&raiser, &SRaiser::Call},
                                    &index),
              kOk);
    SPhSeparatedEventRecord first;
    first.self.index = 7;
    first.Raise(0);
    world->RunAfterStepCallbacks();
    // The nested records are not picked up by the flush that is running, or the count would
    // already be higher.
    EXPECT_EQ(raiser.calls, 1);
    EXPECT_TRUE(raiser.payloadIntact);
    EXPECT_EQ(db->GetStoredCount(), 700u * 5u);
    world->RunAfterStepCallbacks();
    // The root listener gets one call per raise: the first one plus 700.
    EXPECT_EQ(raiser.calls, 701);
    EXPECT_EQ(db->GetStoredCount(), 0u);
}
