// Entity completion from its asset type, lookups by name and liveness, creation from list entries and spawning at
// a random clear spot.
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "numerics/random.h"
#include "physics/dop18.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
class CSpawnTest : public CQorEnvTest
{
protected:
    void TearDown() override
    {
        // m_random is set only by UseOwnRandom, so a test that never swapped leaves the thread's
        // generator alone. The old one goes back before m_random is destroyed, or the thread would
        // keep a dangling pointer.
        if (m_random != nullptr)
            SetThreadRandom(m_previous);
        CQorEnvTest::TearDown();
    }
    // Makes a generator of the test's own the thread's (after the environments are built).
    void UseOwnRandom()
    {
        m_previous = GetThreadRandom();
        m_random = std::make_unique<CRandom>();
        // A failed ASSERT returns from this helper only; the calling test runs on.
        ASSERT_TRUE(SetThreadRandom(m_random.get()));
    }
    CRandom* m_previous = nullptr;
    std::unique_ptr<CRandom> m_random;
};
} // namespace

TEST_F(CSpawnTest, ZeroRadiusSpawnsAtTheZonePointAboveTheCentre)
{
    CTestCommon server(1, kQorEnvServer | kQorEnvCommon);
    UseOwnRandom();
    GetEntityHookStandIns().createdId = 42;
    u64 id = 0;
    // With radius 0 the random offset vanishes and the spot is (0, 7.5, 0). The numbers 1, 2, 3
    // arrive as options 0 to 2, and option 3 is -1.
    server.SpawnAtRandomSpot(&id, "creaturespool|creatures", 0, nullptr, 1, 2, 3, 7.5f, 0.0f);
    EXPECT_EQ(id, 42u);
    ASSERT_EQ(GetEntityHookCalls(EQorHook::CreateServerEntity), 1u);
    const SQorEntityRequest& r = GetEntityHookStandIns().lastRequest;
    EXPECT_EQ(r.position.x, 0.0f);
    EXPECT_EQ(r.position.y, 7.5f);
    EXPECT_EQ(r.position.z, 0.0f);
    EXPECT_EQ(r.rotation.w, 1.0f);
    EXPECT_EQ(r.options[0], 1);
    EXPECT_EQ(r.options[2], 3);
    EXPECT_EQ(r.options[3], -1);
}

TEST_F(CSpawnTest, FiveBlockedTriesGiveNoEntity)
{
    CTestCommon server(1, kQorEnvServer | kQorEnvCommon);
    CCubeMaker cubes;
    // The cube blocks (0, 7.5, 0), the one spot radius 0 can give, so every try fails. createdId
    // is 42, so an id of ~0 shows that creation was not reached.
    CPhBody* cube = PhGetBody(cubes.Make(server.GetZone(), {-0.5f, 7.0f, -0.5f}, true));
    ASSERT_NE(cube, nullptr);
    cube->params.stateFlags |= CPhZone::kFilterCollides;
    UseOwnRandom();
    GetEntityHookStandIns().createdId = 42;
    u64 id = 0;
    server.SpawnAtRandomSpot(&id, "creaturespool|creatures", 0, nullptr, 0, 0, 0, 7.5f, 0.0f);
    EXPECT_EQ(id, ~0ull);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::CreateServerEntity), 0u);
    // A radius that is not a number spends every try without a query.
    server.SpawnAtRandomSpot(&id, "creaturespool|creatures", 0, nullptr, 0, 0, 0, 100.0f, std::nanf(""));
    EXPECT_EQ(id, ~0ull);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::CreateServerEntity), 0u);
}

TEST_F(CSpawnTest, RefusedRegionQueriesAreNotClear)
{
    CTestScene scene;
    const CVector3 at = {0.0f, 0.0f, 0.0f};
    // The scene is empty, so radius 4 is clear and each false below comes from the query being
    // refused. Refusal has to count as blocked, or a spawn could go to a spot that was not tested.
    EXPECT_TRUE(scene.IsRegionClear(SPhDop18::FromSphere(at, 4.0f), at, 4.0f, 0, 0, 1, 1, 1));
    const f32 refused[] = {std::nanf(""), 1.0e30f, INFINITY};
    for (f32 r : refused)
        EXPECT_FALSE(scene.IsRegionClear(SPhDop18::FromSphere(at, r), at, r, 0, 0, 1, 1, 1)) << r;
}

TEST_F(CSpawnTest, ListEntriesGoThroughTheEnvironmentsRole)
{
    CJson db;
    const char text[] = R"({"list": [["first", "one"], ["tribling", "two"]]})";
    ASSERT_EQ(db.ParseText(text, std::strlen(text)), kOk);
    // Index 1 picks the pair "tribling" and "two", the name and the text of the symbol. The client
    // goes through the local hook and the server through the server hook; the plain scene has
    // neither role and gives ~0 although createdId is still 9.
    CTestCommon server(1, kQorEnvServer | kQorEnvCommon);
    CTestCommon client(1, kQorEnvClient | kQorEnvCommon);
    CTestScene scene;
    GetEntityHookStandIns().createdId = 9;
    u64 id = 0;
    client.CreateEntityFromList(&id, db, "list", 1, nullptr, {1.0f, 2.0f, 3.0f}, kQuatIdentity, 0, 0, 0, 4);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::CreateLocalEntity), 1u);
    EXPECT_STREQ(GetEntityHookStandIns().lastRequest.name, "tribling");
    EXPECT_EQ(GetEntityHookStandIns().lastRequest.symbol.Value(), CSymbol64(CSymbol64::HashString("two")).Value());
    server.CreateEntityFromList(&id, db, "list", 0, nullptr, {}, kQuatIdentity, 0, 0, 0, 4);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::CreateServerEntity), 1u);
    EXPECT_STREQ(GetEntityHookStandIns().lastRequest.name, "first");
    scene.CreateEntityFromList(&id, db, "list", 0, nullptr, {}, kQuatIdentity, 0, 0, 0, 4);
    EXPECT_EQ(id, ~0ull);
}

TEST_F(CSpawnTest, AssetTypeSetsActorFlagAndGravityMask)
{
    CTestScene scene;
    CCubeMaker cubes;
    SQorEntity* entity = AddBodyEntity(&scene, cubes.Make(scene.GetZone(), {0.0f, 0.0f, 0.0f}));
    ASSERT_NE(entity, nullptr);
    // 34 bodies: index 33 has the gravity flag, every other one not.
    for (u32 i = 1; i < 34; ++i)
        entity->bodySet->bodies.Add(cubes.Make(scene.GetZone(), {3.0f * static_cast<f32>(i), 0.0f, 0.0f}));
    for (u32 i = 0; i < 34; ++i)
    {
        u32& state = entity->GetBodyByIndex(i)->params.stateFlags;
        state = i == 33 ? (state | 0x10u) : (state & ~0x10u);
    }
    const struct
    {
        const char* category;
        bool actor;
    } cases[] = {{"actor|player|x", true}, {"actor|playerx", false}, {"actor|npc|critter", true}, {"", false}};
    // One entity goes through the cases in turn, expecting set, cleared, set, cleared, so the call
    // must clear a stale actor flag as well as set it. "playerx" does not pass for "player".
    for (const auto& c : cases)
    {
        std::strcpy(entity->category, c.category);
        entity->gravityBodyMask = 0;
        scene.InitEntityFromAsset(entity);
        EXPECT_EQ((entity->flags & SQorEntity::kFlagActor) != 0, c.actor) << c.category;
        // The mask has 32 bits and a body's bit is its index modulo 32: 33 mod 32 = 1, so bodies 1
        // and 33 share bit 1.
        EXPECT_EQ(entity->gravityBodyMask, 1u << 1) << c.category;
    }
}

TEST_F(CSpawnTest, LookupsByNameAndLiveness)
{
    CTestScene scene;
    SQorEntity* a = scene.CreateEntity(~0ull, nullptr);
    SQorEntity* b = scene.CreateEntity(~0ull, nullptr);
    a->nameSymbol = CSymbol64(CSymbol64::HashString("gate"));
    // An entity being released is hidden from FindLiveEntity, while FindEntity still returns it.
    b->flags |= SQorEntity::kFlagBeingReleased;
    EXPECT_EQ(scene.FindEntityByNameSymbol(CSymbol64(CSymbol64::HashString("gate"))), a);
    EXPECT_EQ(scene.FindEntityByNameSymbol(CSymbol64()), nullptr);
    EXPECT_EQ(scene.FindLiveEntity(a->id), a);
    EXPECT_EQ(scene.FindLiveEntity(b->id), nullptr);
    EXPECT_EQ(scene.FindEntity(b->id), b);
}
