// The paged entity table, the entity record's defaults and the lookups of a parent chain.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <vector>

namespace NZyrQorTest
{
namespace
{
using QorEntityTable = CQorEnvTest;

// The destroy callback is a plain function and cannot carry a list of its own, so it writes
// through this pointer. A test points it at a local vector and must set it back to null before
// that vector goes; while it is null, nothing is recorded.
std::vector<u64>* g_destroyed = nullptr;
void RecordDestroyed(SQorEntity* entity, u64, u64)
{
    if (g_destroyed != nullptr)
        g_destroyed->push_back(entity->id);
}

// Also covers the two links that a removal has to mend: the list of used nodes, which gives the
// visiting order, and the chain of a bucket.
TEST(QorPagedTable, NodesComeInPagesAndTheUsedListRunsNewestFirst)
{
    // The second argument is the number of nodes in a page, here 256.
    CQorPagedTable<u64> table(0, 256);
    EXPECT_EQ(table.PageCount(), 0u) << "no page before the first insertion";
    int existed = -1;
    *table.FindOrAdd(10, &existed) = 100;
    // The out value is 0 for a node that was just added and 1 for a key already present, as the
    // second call for key 10 shows.
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(table.PageCount(), 1u);
    EXPECT_EQ(table.FreeCount(), 255u);
    *table.FindOrAdd(10 + 4096, &existed) = 200; // same bucket, end of its chain
    *table.FindOrAdd(11, &existed) = 300;
    EXPECT_EQ(*table.FindOrAdd(10, &existed), 100u);
    EXPECT_EQ(existed, 1);
    std::vector<u64> order;
    table.ForEach([&](u64 key, u64&) { order.push_back(key); });
    // Looking up key 10 again did not move it to the front: the order is that of insertion alone.
    EXPECT_EQ(order, (std::vector<u64>{11, 10 + 4096, 10}));
    // Removing the head makes its predecessor the head; removing from the middle keeps the others' order.
    EXPECT_TRUE(table.Remove(11));
    EXPECT_EQ(table.KeyAt(table.UsedHead()), 10u + 4096u);
    *table.FindOrAdd(12, &existed) = 400;
    // With 12 added, this key sits between 12 and 10, so here a node with neighbours on both sides
    // is removed.
    EXPECT_TRUE(table.Remove(10 + 4096));
    order.clear();
    table.ForEach([&](u64 key, u64&) { order.push_back(key); });
    EXPECT_EQ(order, (std::vector<u64>{12, 10}));
    EXPECT_EQ(*table.Find(10), 100u) << "the chain past a removed node still links";
    EXPECT_FALSE(table.Remove(10 + 4096)) << "a second removal finds nothing";
    EXPECT_EQ(table.Find(10 + 4096), nullptr);
}

// The limit is 255 pages of 256 nodes, 65280 in all, so keys 0 to 65279 fit and key 65280 is the
// first one refused.
TEST(QorPagedTable, TheNodeAfterTheLastPageIsRefusedAndTheTableStaysWhole)
{
    CQorPagedTable<u32> table(0, 256);
    EXPECT_EQ(table.MaxNodes(), 65280u);
    for (u32 i = 0; i < 65280; ++i)
        ASSERT_NE(table.FindOrAdd(i), nullptr) << i;
    EXPECT_EQ(table.PageCount(), 255u);
    int existed = -1;
    // A refused insertion also reports 0 for existed, so only the null pointer tells it from a
    // successful one.
    EXPECT_EQ(table.FindOrAdd(65280, &existed), nullptr);
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(table.UsedCount(), 65280u);
    EXPECT_EQ(table.PageCount(), 255u);
    EXPECT_NE(table.Find(65279), nullptr);
    // Once a node is free again, an insertion succeeds.
    EXPECT_TRUE(table.Remove(0));
    // The page count is at its limit, so this insertion can only succeed by reusing the node that
    // was just freed.
    EXPECT_NE(table.FindOrAdd(65280), nullptr);
}

// Node order matters because it shows in UsedHead, so reserving ahead must not change which node
// an insertion gets.
TEST(QorPagedTable, ReservedPagesGiveTheirNodesInTheOrderOfPagesAddedOnDemand)
{
    CQorPagedTable<u32> table(0, 4);
    EXPECT_TRUE(table.Reserve(0));
    EXPECT_EQ(table.PageCount(), 0u);
    // Keys 0 to 2 take nodes 0 to 2 of the first page of four and leave node 3 free.
    for (u32 key = 0; key < 3; ++key)
        *table.FindOrAdd(key) = key;
    EXPECT_TRUE(table.Remove(1)); // free: node 1, then node 3
    EXPECT_TRUE(table.Reserve(2)) << "already free";
    EXPECT_EQ(table.PageCount(), 1u);
    // Two nodes are free and seven are wanted, so five are missing and two pages of four are
    // added. That makes three pages and 2 + 8 = 10 free nodes.
    EXPECT_TRUE(table.Reserve(7));
    EXPECT_EQ(table.PageCount(), 3u);
    EXPECT_EQ(table.FreeCount(), 10u);
    std::vector<u16> nodes;
    for (u32 key = 10; key < 20; ++key)
    {
        *table.FindOrAdd(key) = key;
        nodes.push_back(table.UsedHead());
    }
    // The old free nodes 1 and 3 are used up first, then the new pages in rising order, 4 to 7 and
    // 8 to 11.
    EXPECT_EQ(nodes, (std::vector<u16>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(table.PageCount(), 3u) << "no insertion added a page";
    EXPECT_EQ(*table.Find(2), 2u);
    EXPECT_EQ(*table.Find(19), 19u);
}

// A reservation that is too large returns false but keeps the pages it could add, so the table
// ends up at its full 65280 free nodes.
TEST(QorPagedTable, AReservationPastTheNodeLimitStopsThereAndInsertionsStillWork)
{
    CQorPagedTable<u32> table(0, 256);
    EXPECT_FALSE(table.Reserve(70000));
    EXPECT_EQ(table.PageCount(), 255u);
    EXPECT_EQ(table.FreeCount(), 65280u);
    ASSERT_NE(table.FindOrAdd(7), nullptr);
    EXPECT_EQ(table.UsedHead(), 0u);
    EXPECT_EQ(table.UsedCount(), 1u);
}

TEST_F(QorEntityTable, AFreshRecordHasItsDefaults)
{
    CTestScene scene;
    // The record is taken straight from the table, not through CreateEntity. The table does not
    // write its key into the record, so the id below is still the default, all bits set.
    SQorEntity* entity = scene.entities.FindOrAdd(5);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->id, ~0ull);
    EXPECT_EQ(entity->flags, 0x1800000002ull);
    EXPECT_EQ(entity->rotation.w, 1.0f);
    EXPECT_EQ(entity->spawnRotation.w, 1.0f);
    EXPECT_EQ(entity->bodySet, nullptr);
    // Without a body set the root handle has no index and the body iterator starts at its end, so
    // loops over the bodies do nothing.
    EXPECT_EQ(entity->GetRootBodyHandle().index, kPhNoIndex);
    EXPECT_TRUE(entity->BodiesBegin().AtEnd());
    const CMatrix33 m = entity->GetOrientationMatrix();
    EXPECT_EQ(m.m[0], 1.0f);
    EXPECT_EQ(m.m[4], 1.0f);
    EXPECT_EQ(m.m[8], 1.0f);
    EXPECT_EQ(entity->GetParm(CSymbol64(7), 2.5f), 2.5f);
    // The fallback for a missing up vector reads gravity from the environment, so the environment
    // has to be set first.
    entity->environment = &scene;
    entity->upVector = {0, 0, 0};
    const CVector3 up = entity->GetUpVector();
    EXPECT_EQ(up.y, 1.0f) << "the negated gravity direction";
    // A vector of length 2 comes back with length 1, so the stored up vector need not be
    // normalised.
    entity->upVector = {0, 2, 0};
    EXPECT_EQ(entity->GetUpVector().y, 1.0f);
    // The age is an unsigned difference: 1000 - 3000 microseconds wraps round to a large positive
    // number.
    scene.clockMicros = 1000;
    entity->createdTime = 3000;
    EXPECT_GT(entity->GetAge(), 4000.0f) << "a clock set back wraps, it never goes negative";
}

// The client is created with the server as its root, so both put their entities into the server's
// table. The flag alone keeps the client's own ones out of the server's lookups.
TEST_F(QorEntityTable, AServerDoesNotFindItsClientsClientOnlyEntities)
{
    CTestCommon server(1, kQorEnvServer | kQorEnvHosting);
    CTestCommon client(0, kQorEnvClient | kQorEnvHosting, &server);
    // Starting at the top bit keeps these ids apart from the server's, which matters because both
    // share one table.
    client.nextEntityId = 1ull << 63; // the client's own ids
    SQorEntity* shared = server.CreateEntity(~0ull, nullptr);
    SQorEntity* local = client.CreateEntity(~0ull, nullptr);
    ASSERT_TRUE(shared != nullptr && local != nullptr);
    local->flags |= SQorEntity::kFlagClientOnly;
    EXPECT_EQ(server.FindEntity(local->id), nullptr);
    EXPECT_EQ(client.FindEntity(local->id), local);
    EXPECT_EQ(client.FindEntity(shared->id), shared);
    EXPECT_EQ(client.entities.UsedCount(), 0u);
    // Both records live here, including the one that the server's own lookup refuses to return.
    EXPECT_EQ(server.entities.UsedCount(), 2u);
    EXPECT_EQ(local->environment, &server) << "an entity's environment is the root";
}

TEST_F(QorEntityTable, ClearAndTheDestructorDestroyNewestFirstAndClearStartsAFreshPage)
{
    std::vector<u64> destroyed;
    g_destroyed = &destroyed;
    {
        CTestScene scene;
        for (int i = 0; i < 3; ++i)
            scene.CreateEntity(~0ull, nullptr)->onDestroy = &RecordDestroyed;
        // A destructor that looks entities up during Clear finds none.
        SQorEntity* probe = scene.entities.Find(0);
        // The callback takes no captures, so it reaches the scene through a static pointer, which
        // must be set before Clear runs.
        static CTestScene* owner = nullptr;
        owner = &scene;
        probe->onDestroy = [](SQorEntity* entity, u64, u64)
        {
            RecordDestroyed(entity, 0, 0);
            EXPECT_EQ(owner->FindEntity(1), nullptr);
        };
        scene.entities.Clear();
        EXPECT_EQ(destroyed, (std::vector<u64>{2, 1, 0}));
        EXPECT_EQ(scene.FindEntity(0), nullptr);
        EXPECT_EQ(scene.entities.PageCount(), 0u);
        // Ids go on counting after Clear, so this is entity 3. It gets no callback and never shows
        // up in the list.
        ASSERT_NE(scene.CreateEntity(~0ull, nullptr), nullptr);
        EXPECT_EQ(scene.entities.PageCount(), 1u);
        destroyed.clear();
        scene.CreateEntity(~0ull, nullptr)->onDestroy = &RecordDestroyed;
        scene.CreateEntity(~0ull, nullptr)->onDestroy = &RecordDestroyed;
        EXPECT_TRUE(scene.RemoveEntity(4));
        EXPECT_FALSE(scene.RemoveEntity(4));
        EXPECT_EQ(destroyed, (std::vector<u64>{4}));
    }
    // Entity 4 was recorded when it was removed by hand, and entity 5 when the scene was destroyed
    // at the end of the block.
    EXPECT_EQ(destroyed, (std::vector<u64>{4, 5}));
    g_destroyed = nullptr;
}

// A key is not an id: the scene draws an id for a new key and remembers it, so an entity made
// again under that key has the id it had before.
TEST_F(QorEntityTable, KeyedCreationsReuseTheirIdAndAFullTableIsReported)
{
    CTestScene scene;
    SQorEntity* first = scene.CreateEntity(77, nullptr);
    const u64 id = first->id;
    // This takes the next id, so the keyed entity gets its old id back from the record of its key
    // and not by chance from the counter.
    scene.CreateEntity(~0ull, nullptr);
    ASSERT_TRUE(scene.RemoveEntity(id));
    SQorEntity* again = scene.CreateEntity(77, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id, id);
    EXPECT_EQ(scene.CreateEntity(77, nullptr), again) << "the live entity of the key";
    scene.nextEntityId = id; // a range that runs into ids in use
    ErrCode clash = kOk;
    EXPECT_EQ(scene.CreateEntity(~0ull, &clash), nullptr);
    EXPECT_NE(clash, kOk);
    ReleaseError(&clash);
    EXPECT_EQ(scene.FindEntity(id), again);

    scene.entities.Clear();
    // The table is filled directly, without CreateEntity, under keys far from the ids the scene
    // draws. Only the lack of a node can then make the creation fail.
    for (u32 i = 0; i < 65280; ++i)
        ASSERT_NE(scene.entities.FindOrAdd(1000000 + i), nullptr);
    ErrCode error = kOk;
    EXPECT_EQ(scene.CreateEntity(~0ull, &error), nullptr);
    EXPECT_NE(error, kOk);
    ReleaseError(&error);
    EXPECT_EQ(scene.entities.UsedCount(), 65280u);
}

// A creation under a new key that fails (its fresh id taken, or the table full) hands out no entity and records
// no id for the key, so that a later creation under the key draws a fresh id of its own.
TEST_F(QorEntityTable, AFailedKeyedCreationRecordsNoIdForItsKey)
{
    CTestScene scene;
    SQorEntity* other = scene.CreateEntity(~0ull, nullptr);
    // The next id to draw is the one already in use, so the creation under the new key must clash.
    scene.nextEntityId = other->id;
    ErrCode clash = kOk;
    EXPECT_EQ(scene.CreateEntity(88, &clash), nullptr) << "another entity is not handed out under a new key";
    EXPECT_NE(clash, kOk);
    ReleaseError(&clash);
    EXPECT_EQ(scene.entityIdByKey.Find(88), nullptr);
    // The failed attempt moved on past the taken id, so the same call now succeeds without the
    // counter being set again.
    SQorEntity* keyed = scene.CreateEntity(88, nullptr);
    ASSERT_NE(keyed, nullptr);
    EXPECT_NE(keyed, other);

    scene.entities.Clear();
    for (u32 i = 0; i < 65280; ++i)
        ASSERT_NE(scene.entities.FindOrAdd(1000000 + i), nullptr);
    // Id 5 is free, so the next failure comes from the full table and not from a clash.
    scene.nextEntityId = 5;
    ErrCode full = kOk;
    EXPECT_EQ(scene.CreateEntity(99, &full), nullptr);
    EXPECT_NE(full, kOk);
    ReleaseError(&full);
    EXPECT_EQ(scene.entityIdByKey.Find(99), nullptr) << "the failed creation left its key behind";
    ASSERT_TRUE(scene.RemoveEntity(1000000));
    SQorEntity* made = scene.CreateEntity(99, nullptr);
    ASSERT_NE(made, nullptr);
    // The attempt that failed for want of a node did not use up its id: once one node is free, the
    // same key gets id 5.
    EXPECT_EQ(made->id, 5u);
}

TEST_F(QorEntityTable, SymbolNamesKeepTheirFirstSlot)
{
    CTestScene scene;
    const CSymbol64 symbol(CSymbol64::HashString("alpha"));
    ASSERT_TRUE(scene.SetSymbolName(symbol, "alpha"));
    int existed = 0;
    // Looking the symbol up by its value finds the slot that SetSymbolName made, so existed is 1
    // and no second slot is added.
    SQorSymbolName* slot = scene.symbolNames.FindOrAdd(symbol.Value(), &existed);
    EXPECT_EQ(existed, 1);
    EXPECT_STREQ(slot->text, "alpha");
    // Names are cut to the slot's size: of 200 characters the first 127 are kept, and the call
    // still succeeds.
    const std::string longText(200, 'x');
    ASSERT_TRUE(scene.SetSymbolName(CSymbol64(3), longText.c_str()));
    EXPECT_EQ(std::string(scene.GetSymbolName(CSymbol64(3))), std::string(127, 'x'));
    // An unknown symbol gives an empty string and not null, so the result can be printed without a
    // check.
    EXPECT_STREQ(scene.GetSymbolName(CSymbol64(4)), "");
}
} // namespace
} // namespace NZyrQorTest
