// The creature pool: the glob request and its respawn, the kind limits, the twelve slots, critter adoption and the
// removal hook that gives the live count and the controller back.
#include "game/qorvale/creatures/creature.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/server/rules/creature_pool.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "numerics/random.h"
#include "physics/ph_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// The spawner's entity creation in these tests: a cube entity of the requested category at the spot.
CQorServer* g_server = nullptr;
// The creation hook is a plain function pointer and cannot reach the fixture, so SetUp hands it
// the server and the cube maker through these globals.
CCubeMaker* g_cubes = nullptr;
// Counts the entities made through the hook and is set back to 0 in SetUp. Cubes made by
// LevelEntity do not pass through the hook and leave it alone.
u64 g_created = 0;

// Returns the new entity's id, or all ones when no entity could be made. A failed creation is not
// counted in g_created.
u64 CreateCube(SQorEnvironment*, const SQorEntityRequest& request)
{
    SQorEntity* entity = AddBodyEntity(g_server, g_cubes->Make(g_server->GetZone(), request.position, true));
    if (entity == nullptr)
        return ~0ull;
    // The request carries the category as untyped data, read here as a C string. A request without
    // data becomes a plain npc.
    const char* category = request.data != nullptr ? static_cast<const char*>(request.data) : "actor|npc";
    std::strncpy(entity->category, category, sizeof(entity->category) - 1);
    std::strncpy(entity->assetName, request.name, sizeof(entity->assetName) - 1);
    entity->SetBodiesOwnerId(entity->id);
    ++g_created;
    return entity->id;
}

// Puts a pool with known limits on a test server and swaps two things that outlive a test: the
// thread's random source and the creation hook. Both must be put back in TearDown, or later tests
// would run with them.
class CCreaturePoolTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        std::string config = kTestCommonConfig;
        // Position 1 is just inside the opening brace of the common config, and the inserted text
        // ends with a comma so that the config's own keys can follow. The row order gives the kind
        // numbers: 0 is none, 1 the glob with a total of 1, 2 the prey with a total of 12.
        config.insert(1, R"("creaturespool": {
                "creatures": [["none", "", 0, {}], ["t_glob", "t_glob", 0, {"total": 1}],
                              ["t_prey", "t_prey", 0, {"total": 12}]],
                "spawn_y": 30.0, "spawn_r": -10.0, "spawn_speed": [3.0, 3.0], "spawn_rot": 0.0},
            "spawn_clearance": 0.1,
            "assets": {"t_critter": {"creature": {"type": "critter"}}, "t_loud": {"creature": {"type": "Critter"}},
                       "t_rock": {}},)");
        WriteJson(m_json, "common_config.json", config);
        MakeServer();
        // The fixed seed makes the pool's random draws repeat from run to run.
        m_random = std::make_unique<CRandom>(11);
        m_previousRandom = GetThreadRandom();
        ASSERT_TRUE(SetThreadRandom(m_random.get()));
        m_previousCreate = GetEntityHooks().createServerEntity;
        GetEntityHooks().createServerEntity = &CreateCube;
        g_server = server;
        g_cubes = &m_cubes;
        g_created = 0;
        pool = &server->match.creaturePool;
        pool->LoadConfig(server->commonConfig);
    }
    // The thread must let go of m_random here, because the fixture destroys that generator soon
    // afterwards. The hook is restored while the server still exists.
    void TearDown() override
    {
        GetEntityHooks().createServerEntity = m_previousCreate;
        SetThreadRandom(m_previousRandom);
        CServerTest::TearDown();
    }
    // A level entity of asset name (a cube at the origin).
    SQorEntity* LevelEntity(const char* asset)
    {
        SQorEntity* entity = AddBodyEntity(server, m_cubes.Make(server->GetZone(), {0.0f, 0.0f, 0.0f}, true));
        std::strncpy(entity->assetName, asset, sizeof(entity->assetName) - 1);
        return entity;
    }

    // Points into the server's match state, so it is valid just as long as the server is.
    SCreaturePool* pool = nullptr;
    CCubeMaker m_cubes;
    std::unique_ptr<CRandom> m_random;
    CRandom* m_previousRandom = nullptr;
    u64 (*m_previousCreate)(SQorEnvironment*, const SQorEntityRequest&) = nullptr;
};

TEST_F(CCreaturePoolTest, ARequestedGlobIsLaunchedAndASecondRequestDoesNothing)
{
    pool->RequestGlob();
    // pending is the index of the slot that holds the requested creature, and -1 means that
    // nothing is requested.
    ASSERT_EQ(pool->pending, 0);
    SQorEntity* glob = pool->GetPendingCreature();
    ASSERT_NE(glob, nullptr);
    EXPECT_STREQ(glob->category, "actor|npc|creature|predator|glob");
    EXPECT_EQ(glob->creatureKind, SCreaturePool::kGlob);
    ASSERT_NE(glob->creatureController, nullptr);
    EXPECT_EQ(static_cast<SQorCreature_*>(glob->creatureController)->GetKind(), 1u);
    EXPECT_EQ(pool->kinds[SCreaturePool::kGlob].live, 1u);
    // Spawned at the level's height (20) plus spawn_y, within radius 10 - 10 = 0: straight above the centre.
    const CPhBody* body = PhGetBody(glob->GetRootBodyHandle());
    ASSERT_NE(body, nullptr);
    // Level height 20 plus spawn_y 30 places the cube at 50. Its centre lies half a unit higher,
    // at 50.5.
    EXPECT_NEAR(body->centre.y, 50.5f, 0.6f);
    // Launched at the configured speed toward the ground point (no platform: the origin), without spin.
    EXPECT_NEAR(Length(body->linearVelocity), 3.0f, 1e-3f);
    EXPECT_LT(body->linearVelocity.y, 0.0f);
    const CVector3 spin = body->GetAngularVelocity();
    EXPECT_NEAR(Length(spin), 0.0f, 1e-5f);

    pool->RequestGlob();
    EXPECT_EQ(g_created, 1u);
    EXPECT_EQ(pool->GetPendingCreature(), glob);
}

// A request outlives the creature it made: pending stays set when the glob is removed, and the
// next Update makes another. KillPending ends both the creature and the request.
TEST_F(CCreaturePoolTest, AKilledGlobReturnsWhileRequestedAndTheWithdrawalExplodesIt)
{
    pool->RequestGlob();
    const u64 first = pool->GetPendingCreature()->id;
    server->RemoveEntity(first);
    // The live count falls during the removal itself, before any Update. A late count would hold
    // the kind at its total of 1 and block the respawn.
    EXPECT_EQ(pool->kinds[SCreaturePool::kGlob].live, 0u);
    pool->Update(0.02f);
    SQorEntity* second = pool->GetPendingCreature();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->id, first);
    EXPECT_EQ(pool->kinds[SCreaturePool::kGlob].live, 1u);

    // Emptied first, so that the single explosion counted below must come from KillPending.
    server->pendingExplosions.Clear();
    pool->KillPending();
    EXPECT_EQ(pool->pending, -1);
    EXPECT_EQ(server->pendingExplosions.Count(), 1u);
    EXPECT_EQ(pool->kinds[SCreaturePool::kGlob].live, 0u);
    pool->Update(0.02f);
    // Two creations are the first glob and its replacement. The Update after the withdrawal adds
    // none.
    EXPECT_EQ(g_created, 2u);
    for (const SCreaturePool::SSlot& slot : pool->slots)
        EXPECT_EQ(slot.entityId, ~0ull);
}

TEST_F(CCreaturePoolTest, AGlobBeyondItsTotalStaysPendingAndIsRetried)
{
    SQorEntity* other = LevelEntity("t_rock");
    ASSERT_NE(pool->Adopt(other, SCreaturePool::kGlob), nullptr); // the one glob allowed
    pool->RequestGlob();
    // Slot 0 belongs to the adopted glob, so the request takes slot 1. The slot is reserved
    // although the kind's total of 1 leaves it without a creature.
    EXPECT_EQ(pool->pending, 1);
    EXPECT_EQ(pool->GetPendingCreature(), nullptr);
    pool->Update(0.02f);
    EXPECT_EQ(g_created, 0u);
    // Once the other glob has gone the standing request is met.
    server->RemoveEntity(other->id);
    pool->Update(0.02f);
    EXPECT_NE(pool->GetPendingCreature(), nullptr);
    EXPECT_EQ(g_created, 1u);
}

TEST_F(CCreaturePoolTest, TwelveSlotsAndOnlyTheTwoKinds)
{
    SQorEntity* rock = LevelEntity("t_rock");
    EXPECT_EQ(pool->Adopt(rock, 0), nullptr);
    // The configured kinds end at 2, so 3 is out of range. Kind 0 is refused above because it
    // stands for an empty slot.
    EXPECT_EQ(pool->Adopt(rock, 3), nullptr);
    for (const SCreaturePool::SSlot& slot : pool->slots)
        EXPECT_EQ(slot.kind, SCreaturePool::kNone);
    // The prey's total equals the number of slots, so the twelfth adoption reaches both limits at
    // once.
    for (u32 i = 0; i < SCreaturePool::kSlots; ++i)
        ASSERT_NE(pool->Adopt(LevelEntity("t_rock"), SCreaturePool::kPrey), nullptr) << i;
    SQorEntity* thirteenth = LevelEntity("t_rock");
    EXPECT_EQ(pool->Adopt(thirteenth, SCreaturePool::kPrey), nullptr);
    EXPECT_EQ(thirteenth->creaturePool, nullptr);
    EXPECT_EQ(pool->kinds[SCreaturePool::kPrey].live, 12u);
    // No slot is left for a glob either.
    pool->RequestGlob();
    // With every slot taken the request is dropped. This differs from a full kind, where a free
    // slot keeps the request pending for a later retry.
    EXPECT_EQ(pool->pending, -1);
}

TEST_F(CCreaturePoolTest, OnlyAnExactCritterIsAdopted)
{
    struct SCase
    {
        const char* asset;
        bool adopted;
    };
    // The type is compared with its case, so "Critter" fails. The last two cases cover an asset
    // without a creature block and an asset that the config does not list.
    const SCase cases[] = {{"t_critter", true}, {"t_loud", false}, {"t_rock", false}, {"t_unknown", false}};
    for (const SCase& c : cases)
    {
        SQorEntity* entity = LevelEntity(c.asset);
        EXPECT_EQ(pool->AdoptLevelCreature(entity), c.adopted) << c.asset;
        EXPECT_EQ(entity->creatureKind, c.adopted ? SCreaturePool::kPrey : 0) << c.asset;
    }
}

TEST_F(CCreaturePoolTest, RemovalFreesTheSlotAndWithdrawingAPreyRemovesNothing)
{
    SQorEntity* prey = LevelEntity("t_critter");
    ASSERT_TRUE(pool->AdoptLevelCreature(prey));
    const u64 id = prey->id;
    // Set by hand, since requests are made for globs. KillPending must look at the kind in the
    // slot before it removes anything: here it clears the request and leaves the prey alive in its
    // slot.
    pool->pending = 0; // a request that names the prey's slot
    pool->KillPending();
    EXPECT_EQ(pool->pending, -1);
    EXPECT_NE(server->FindEntity(id), nullptr);
    EXPECT_EQ(pool->slots[0].entityId, id);

    server->RemoveEntity(id);
    EXPECT_EQ(pool->kinds[SCreaturePool::kPrey].live, 0u);
    // The live count is already back at 0, and the slot's entity id is checked after an Update has
    // run.
    pool->Update(0.02f);
    EXPECT_EQ(pool->slots[0].entityId, ~0ull);
    // The freed slot takes the next creature.
    SQorEntity* next = LevelEntity("t_critter");
    ASSERT_TRUE(pool->AdoptLevelCreature(next));
    EXPECT_EQ(pool->slots[0].entityId, next->id);
}
} // namespace
