// The round's level: what a peer is told and in which order, the platform's stable id, part categories and flags,
// the kill volume from Ground bodies only, placed assets with powers off and client-only assets, the report without
// the game's data, the platform impulse, and the per-round category limits.
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/script_game_data.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "physics/ph_body.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Runs the server's level set-up against game data held in memory and checks what a connected peer
// receives and what the server keeps. The fixture writes the common config, creates the server,
// connects the peer and fills the data for one platform with three parts; a test then sets up the
// level and steps the network until the messages are in. Other tests call the helpers of the
// set-up directly, such as the ground extent, the platform impulse and the limited creation. The
// game data and the scene source are global pointers to objects the tests own, so they are cleared
// again.
CSymbol64 Sym(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

class CLevelSetUpTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        // Inserting at 1 places these members just after the opening brace, and the comma at their
        // end joins them to the rest of the config.
        std::string config = kTestCommonConfig;
        config.insert(1, R"("kill_volume_defaults": {"height": -20.0, "time": 2.0, "radius": 30.0},
            "round_defaults": {"platform_maxangle": 0.3, "platform_sensitivity": 0.5, "platform_damping": 0.9},
            "assets": {"t_power": {"compound": {"player_power": "speed"}}, "t_glow": {"client_only": true},
                       "t_crate": {"category": "crates"}, "t_rock": {"category": "rocks"},
                       "t_box": {"type": "prop", "subtype": "box", "carryable": true, "carryfixed": true},
                       "t_bin": {"type": "prop"}},
            "categories": {"crates": 1},)");
        // The config file must be written before MakeServer, which starts the server that uses it.
        WriteJson(m_json, "common_config.json", config);
        MakeServer();
        peer = AddPeer("a", 0);
        server->match.platform = Sym("t_arena");
        // Data paths name the platform by the number of its symbol, as platforms|#number, and not
        // by its text.
        key = "platforms|#" + std::to_string(server->match.platform.Value());
        data.strings[key + "|name"] = "Arena";
        data.reals[key + "|radius"] = 12.0;
        data.lengths[key + "|parts"] = 3;
        // Each part is its name, then whether it is fixed, then whether it is cosmetic; "none"
        // leaves a property off. The three parts cover both, fixed alone and neither.
        const char* parts[3][3] = {
            {"t_rim", "fixed", "cosmetic"}, {"t_gate", "fixed", "none"}, {"t_ramp", "none", "none"}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                data.strings[key + "|parts[" + std::to_string(i) + "][" + std::to_string(j) + "]"] = parts[i][j];
        // A symbol holds only a hash, so the server has to be told the text of each name used
        // here.
        for (const char* name :
             {"t_arena", "t_rim", "t_gate", "t_ramp", "t_power", "t_glow", "t_crate", "t_rock", "t_box", "t_bin"})
            server->SetSymbolName(Sym(name), name);
        SetQorGameData(&data);
    }
    void TearDown() override
    {
        // Both globals are cleared before the objects behind them go, also when a failed assertion
        // has ended a test early.
        SetQorGameData(nullptr);
        SetQorPlacedAssetSource(nullptr);
        CServerTest::TearDown();
    }
    // The set-up run directly, then the messages delivered.
    void SetUpLevelAndDeliver()
    {
        // Earlier messages are dropped, so index 0 in a test is the first message of this set-up,
        // also when a test sets up a second round.
        peer->received.clear();
        server->SetUpLevel();
        // Setting up only queues the messages; a few network steps with pumping between them bring
        // them to the peer.
        for (int i = 0; i < 4; ++i)
        {
            server->NetworkStep(1.0f / 60.0f);
            PumpFor(5);
        }
    }
    // The names in arrival order of the level's messages.
    std::vector<std::string> LevelMessages() const
    {
        std::vector<std::string> names;
        // Keeps the arrival order and ignores messages of other kinds, which may come in between.
        for (const auto& message : peer->received)
            for (const char* name : {"SQorPrepareRound", "SQorCreatePlatformComponent", "SQorSetPlatformData",
                                     "SQorCreateEntity", "SQorCreateClientOnlyEntity"})
                if (message.name == name)
                    names.push_back(name);
        return names;
    }

    CMapGameData data;
    CTestPeer* peer = nullptr;
    std::string key;
};

TEST_F(CLevelSetUpTest, AnnouncesThePlatformItsPartsAndItsDataInOrder)
{
    SetUpLevelAndDeliver();
    EXPECT_EQ(LevelMessages(), (std::vector<std::string>{"SQorPrepareRound", "SQorCreatePlatformComponent",
                                                         "SQorCreatePlatformComponent", "SQorCreatePlatformComponent",
                                                         "SQorSetPlatformData"}));
    const auto prepare = peer->Of("SQorPrepareRound");
    ASSERT_EQ(prepare.size(), 1u);
    ASSERT_EQ(prepare[0].bytes.size(), 64u);
    // The first field is the platform's entity id, the same id the server keeps for itself.
    const u64 platformId = ReadAt<u64>(prepare[0].bytes, 0);
    EXPECT_EQ(platformId, server->platformEntityId);
    EXPECT_EQ(ReadAt<u64>(prepare[0].bytes, 8), Sym("t_arena").Value());
    EXPECT_EQ(ReadAt<u64>(prepare[0].bytes, 16), Sym("Arena").Value());
    EXPECT_EQ(ReadAt<u64>(prepare[0].bytes, 24), Sym("level|platform").Value());
    EXPECT_EQ(ReadAt<f32>(prepare[0].bytes, 56), 1.0f);
    EXPECT_EQ(ReadAt<i32>(prepare[0].bytes, 60), -1);

    // Parts: both fixed and cosmetic (no entity), fixed, neither.
    const auto parts = peer->Of("SQorCreatePlatformComponent");
    ASSERT_EQ(parts.size(), 3u);
    struct SCase
    {
        const char* category;
        u8 bits;
        bool entity;
    };
    // Bit 0 stands for fixed and bit 1 for cosmetic, so the first part has 1 | 2 = 3. A part that
    // is neither takes the platform's own category.
    const SCase cases[3] = {{"level|fixed|cosmetic", 3, false}, {"level|fixed", 1, true}, {"level|platform", 0, true}};
    for (u32 i = 0; i < 3; ++i)
    {
        ASSERT_EQ(parts[i].bytes.size(), 65u);
        EXPECT_EQ(ReadAt<u64>(parts[i].bytes, 24), Sym(cases[i].category).Value()) << i;
        EXPECT_EQ(parts[i].bytes[64], cases[i].bits) << i;
        const u64 id = ReadAt<u64>(parts[i].bytes, 0);
        // A part that is both fixed and cosmetic is sent with ~0 as its id, because the server
        // creates no entity for it.
        EXPECT_EQ(id != ~0ull, cases[i].entity) << i;
        if (cases[i].entity)
        {
            const SQorEntity* entity = server->FindEntity(id);
            ASSERT_NE(entity, nullptr);
            EXPECT_STREQ(entity->category, cases[i].category);
            EXPECT_EQ((entity->flags & 0x100) != 0, cases[i].bits == 0) << "only a loose part moves with the platform";
        }
    }
    EXPECT_EQ(ReadAt<u64>(parts[1].bytes, 16), Sym("Level Component - t_gate").Value());

    const auto platformData = peer->Of("SQorSetPlatformData");
    ASSERT_EQ(platformData[0].bytes.size(), 100u);
    // No bodies: no mass, extent 0, the level's radius over the default and the default height.
    EXPECT_EQ(ReadAt<f32>(platformData[0].bytes, 0), 0.0f);
    EXPECT_EQ(ReadAt<f32>(platformData[0].bytes, 92), 0.0f);
    // The level's data names no height, so the config's default of -20 is sent.
    EXPECT_EQ(ReadAt<f32>(platformData[0].bytes, 96), -20.0f);
    // The level's radius of 12 wins over the default of 30, while the time of 2 in the next line
    // is the default.
    EXPECT_EQ(server->killVolume[3], 12.0f);
    EXPECT_EQ(server->killVolume[2], 2.0f);
    EXPECT_FLOAT_EQ(server->tiltParameters[2], 0.9f);
    EXPECT_TRUE(std::isinf(server->ballRespawnDelay));

    // The next round: the platform keeps its id, the parts are made anew.
    const u64 gateId = ReadAt<u64>(parts[1].bytes, 0);
    SetUpLevelAndDeliver();
    EXPECT_EQ(ReadAt<u64>(peer->Of("SQorPrepareRound")[0].bytes, 0), platformId);
    // The received list now holds only the second round, so gateId had to be read before this
    // set-up.
    EXPECT_NE(ReadAt<u64>(peer->Of("SQorCreatePlatformComponent")[1].bytes, 0), gateId);
    EXPECT_EQ(server->FindEntity(gateId), nullptr) << "the last round's entities are gone";
}

TEST_F(CLevelSetUpTest, WithoutGameDataNothingIsBuiltOrSentAndTheMotionIsReset)
{
    SetQorGameData(nullptr);
    // The motion is made non-zero first, so that the zeros checked below can only come from the
    // reset.
    server->platformMotion.vectorA = {1.0f, 2.0f, 3.0f};
    server->platformMotion.orientation[0] = 0.5;
    SetUpLevelAndDeliver();
    EXPECT_TRUE(LevelMessages().empty());
    EXPECT_EQ(server->platformMotion.vectorA.y, 0.0f);
    EXPECT_EQ(server->platformMotion.orientation[0], 0.0);
    u64 entities = 0;
    // Walks the whole table, since no platform or part may be left in it.
    server->GetRootEntityTable().ForEach([&](u64, SQorEntity&) { ++entities; });
    EXPECT_EQ(entities, 0u);
}

TEST_F(CLevelSetUpTest, PlacedAssetsSkipPowersWhenPowersAreOffAndClientOnlyAssetsStayOnTheClients)
{
    // The scene also notes what was loaded and how often it was unloaded, so the test can see that
    // the set-up gives the scene back exactly once.
    CListScene scene;
    // One asset for each path: a compound with a power, a client-only asset and an ordinary one,
    // alike in everything but the asset.
    for (const char* name : {"t_power", "t_glow", "t_crate"})
    {
        SQorPlacedAsset placed;
        placed.asset = Sym(name);
        placed.name = Sym(name);
        placed.position = {1.0f, 2.0f, 3.0f};
        scene.assets.push_back(placed);
    }
    SetQorPlacedAssetSource(&scene);
    server->match.roundFlags = CQorServer::kRoundPowersOff;
    SetUpLevelAndDeliver();
    EXPECT_EQ(scene.loaded, Sym("t_arena"));
    EXPECT_EQ(scene.unloads, 1);
    const auto created = peer->Of("SQorCreateEntity");
    // t_power is skipped because powers are off and t_glow has its own message, which leaves
    // t_crate.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(ReadAt<u64>(created[0].bytes, 8), Sym("t_crate").Value());
    // The asset names no type, so the placed entity gets the category actor|npc.
    EXPECT_EQ(ReadAt<u64>(created[0].bytes, 24), Sym("actor|npc").Value());
    ASSERT_EQ(peer->Of("SQorCreateClientOnlyEntity").size(), 1u);
    // This message begins with the asset and not with an entity id, as the server makes no entity
    // for it.
    EXPECT_EQ(ReadAt<u64>(peer->Of("SQorCreateClientOnlyEntity")[0].bytes, 0), Sym("t_glow").Value());
    // The scene's assets come before the platform data.
    EXPECT_EQ(LevelMessages().back(), "SQorSetPlatformData");

    // With powers on the pick-up is made.
    server->match.roundFlags = 0;
    SetUpLevelAndDeliver();
    // t_power and t_crate. The crate is made again although its category allows only one, because
    // the limit starts anew with the round.
    EXPECT_EQ(peer->Of("SQorCreateEntity").size(), 2u);

    // Without a scene resource the set-up goes on to the platform data.
    SetQorPlacedAssetSource(nullptr);
    SetUpLevelAndDeliver();
    EXPECT_EQ(peer->Of("SQorSetPlatformData").size(), 1u);
}

TEST_F(CLevelSetUpTest, TheExtentCountsGroundBodiesOnly)
{
    CCubeMaker cubes;
    SQorEntity* entity = AddBodyEntity(server, cubes.Make(server->GetZone(), {4.0f, 0.0f, 0.0f}));
    ASSERT_NE(entity, nullptr);
    // The second body lies farther out, with a far corner at about the root of 102, or 10.1.
    // Counting it by mistake would therefore show in the result.
    entity->bodySet->bodies.Add(cubes.Make(server->GetZone(), {-10.0f, 0.0f, 0.0f}));
    const u32 ground = 1u << 0;
    entity->GetBodyByIndex(0)->collisionCategory = ground;
    entity->GetBodyByIndex(1)->collisionCategory = 1u << 1;
    f32 extent = 0.0f;
    WidenGroundExtent(entity, {0.0f, 0.0f, 0.0f}, ground, &extent);
    // The far corner of the cube spanning [4, 5] x [0, 1] x [0, 1].
    EXPECT_NEAR(extent, std::sqrt(27.0f), 1e-5f);
    // A smaller extent never shrinks a larger one.
    extent = 100.0f;
    WidenGroundExtent(entity, {0.0f, 0.0f, 0.0f}, ground, &extent);
    EXPECT_EQ(extent, 100.0f);
    extent = 0.0f;
    // Neither body has bit 5, so the extent stays as it was passed in.
    WidenGroundExtent(entity, {0.0f, 0.0f, 0.0f}, 1u << 5, &extent);
    EXPECT_EQ(extent, 0.0f);
}

TEST_F(CLevelSetUpTest, PlatformImpulseTurnsByTheInverseInertiaAndTheOrientation)
{
    // Unit torque about x from an upward lever and a push along z.
    const CVector3 point = {0.0f, 1.0f, 0.0f};
    const CVector3 impulse = {0.0f, 0.0f, 1.0f};
    // Singular inertia (no mass): nothing.
    server->AddPlatformImpulse(point, impulse);
    EXPECT_EQ(server->platformMotion.vectorA.x, 0.0f);
    // Checked apart from the value, because dividing by a zero determinant would give NaN or
    // infinity.
    EXPECT_FALSE(std::isnan(server->platformMotion.vectorA.x));

    // An inertia of 2 about each axis has the inverse 0.5, which turns the unit torque into a
    // change of 0.5 about x.
    const f64 inertia[9] = {2.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 2.0};
    std::memcpy(server->platformInertia, inertia, sizeof(inertia));
    server->AddPlatformImpulse(point, impulse);
    EXPECT_NEAR(server->platformMotion.vectorA.x, 0.5f, 1e-6f);
    EXPECT_NEAR(server->platformMotion.vectorA.z, 0.0f, 1e-6f);

    // A quarter turn about y: the first row of the row-vector rotation is (0, 0, -1).
    server->platformMotion.vectorA = {0.0f, 0.0f, 0.0f};
    const f64 half = std::sqrt(0.5);
    // Stored as x, y, z, w: the sine and cosine of half of 90 degrees, both the root of 0.5, with
    // y as the axis.
    const f64 quarter[4] = {0.0, half, 0.0, half};
    std::memcpy(server->platformMotion.orientation, quarter, sizeof(quarter));
    server->AddPlatformImpulse(point, impulse);
    EXPECT_NEAR(server->platformMotion.vectorA.x, 0.0f, 1e-6f);
    // The change of 0.5 along x is multiplied by that row, (0, 0, -1), and so ends up as -0.5
    // along z.
    EXPECT_NEAR(server->platformMotion.vectorA.z, -0.5f, 1e-6f);
}

TEST_F(CLevelSetUpTest, CategoryLimitsHoldPerRoundAndACategoryWithoutALimitGetsNothing)
{
    // Starting from 0 shows that a refused creation writes ~0 itself and does not leave the
    // caller's value.
    u64 id = 0;
    server->CreateEntityLimited(&id, Sym("t_rock"), "rock", "actor|npc", {0.0f, 0.0f, 0.0f}, kQuatIdentity);
    // t_rock names a category that has no entry under categories, and that counts as a limit of
    // nothing.
    EXPECT_EQ(id, ~0ull) << "no categories|rocks";
    server->CreateEntityLimited(&id, Sym("t_crate"), "crate", "actor|npc", {0.0f, 0.0f, 0.0f}, kQuatIdentity);
    ASSERT_NE(id, ~0ull);
    // The entity carries the asset's category as its type symbol, apart from its own category
    // text.
    EXPECT_EQ(server->FindEntity(id)->typeSymbol, Sym("crates"));
    u64 second = 0;
    server->CreateEntityLimited(&second, Sym("t_crate"), "crate", "actor|npc", {0.0f, 0.0f, 0.0f}, kQuatIdentity);
    // The first crate is still there and uses up the single place, so the second is refused.
    EXPECT_EQ(second, ~0ull) << "limit 1";
    // Uncategorised assets are not limited.
    server->CreateEntityLimited(&second, Sym("t_gate"), "gate", "actor|npc", {0.0f, 0.0f, 0.0f}, kQuatIdentity);
    EXPECT_NE(second, ~0ull);
    // A limited creation that is refused announces nothing.
    SetUpLevelAndDeliver();
    // The last argument asks for the limited path. The set-up just before has emptied the received
    // list, so a message for this entity would stand out.
    server->CreateEntity(&second, "rock", Sym("t_rock"), "actor|npc", {0.0f, 0.0f, 0.0f}, kQuatIdentity,
                         {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, false, false, false, -1, true);
    EXPECT_EQ(second, ~0ull);
    server->NetworkStep(1.0f / 60.0f);
    PumpFor(5);
    EXPECT_TRUE(peer->Of("SQorCreateEntity").empty());
    // A new round counts again.
    server->SetUpLevel();
    // The first round's crate no longer counts, and the only place is free again.
    server->CreateEntityLimited(&second, Sym("t_crate"), "crate", "actor|npc", {0.0f, 0.0f, 0.0f}, kQuatIdentity);
    EXPECT_NE(second, ~0ull);
}
TEST_F(CLevelSetUpTest, EntitiesAreTypedFromTheirAssetAndOnlyLevelsKeepTheirIds)
{
    struct SCase
    {
        const char* asset;
        const char* type;
        bool carry;
    };
    // The caller's category is the default type; a subtype follows a '|'.
    const SCase cases[] = {{"t_box", "prop|box", true}, {"t_bin", "prop", false}, {"t_gate", "actor|npc", false}};
    for (const SCase& c : cases)
    {
        u64 id = ~0ull;
        server->CreateEntityLocal(&id, Sym(c.asset), "thing", "actor|npc", {0.0f, 0.0f, 0.0f}, kQuatIdentity, false);
        const SQorEntity* entity = server->FindEntity(id);
        ASSERT_NE(entity, nullptr) << c.asset;
        EXPECT_STREQ(entity->category, c.type);
        EXPECT_EQ(entity->assetSymbol, Sym(c.asset));
        // Bits 19 and 20 come from the asset's carryable and carryfixed settings. Only t_box has
        // them, and it has both.
        EXPECT_EQ((entity->flags & (1ull << 19)) != 0, c.carry) << c.asset;
        EXPECT_EQ((entity->flags & (1ull << 20)) != 0, c.carry) << c.asset;
        EXPECT_EQ(entity->flags & SQorEntity::kFlagGroundFilter, 0u) << "no root body: no ground filter";
    }
    u64 a = ~0ull;
    u64 b = ~0ull;
    server->CreateEntityLocal(&a, Sym("t_gate"), "gate", "actor|npc", {0.0f, 0.0f, 0.0f}, kQuatIdentity, false);
    // The first entity is removed before the next is made, so an allocator that handed back freed
    // ids would be caught.
    server->RemoveEntity(a);
    server->CreateEntityLocal(&b, Sym("t_gate"), "gate", "actor|npc", {0.0f, 0.0f, 0.0f}, kQuatIdentity, false);
    EXPECT_GT(b, a) << "ids are never reused";
    // The true at the end, with a level category, asks for the stable id. It has to be the same
    // after a removal because peers know the platform by it from round to round.
    server->CreateEntityLocal(&a, Sym("t_arena"), "arena", "level|platform", {0.0f, 0.0f, 0.0f}, kQuatIdentity, true);
    server->RemoveEntity(a);
    server->CreateEntityLocal(&b, Sym("t_arena"), "arena", "level|platform", {0.0f, 0.0f, 0.0f}, kQuatIdentity, true);
    EXPECT_EQ(b, a) << "a level keeps the id of its asset";
}
TEST_F(CLevelSetUpTest, TheCommittedGameDataBuildsTheTestArena)
{
    // Reads the script from the source tree as it stands, so a change to that data can fail this
    // test.
    std::ifstream in(std::string(ZYR_SOURCE_DB_DIR) + "/game/squirrel/qorvale/game_data.nut", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string script = text.str();
    // The script heap must exist before a host is made. The block below ends the host first, and
    // only then is the heap shut down.
    ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
    {
        CSquirrelHost host("", 0);
        // The script is loaded, then run once, so that its tables exist before the data object
        // reads from it.
        ASSERT_TRUE(host.LoadScriptFromBuffer("game_data", script.c_str(), script.size(), 1));
        host.RunScriptNow(Sym("game_data"));
        CSquirrelScript* loaded = host.FindScript(Sym("game_data"), true);
        ASSERT_NE(loaded, nullptr);
        CQorScriptGameData scriptData(loaded);
        // Replaces the fixture's map for this one set-up. It is cleared again inside the block
        // because scriptData ends there.
        SetQorGameData(&scriptData);
        SetUpLevelAndDeliver();
        SetQorGameData(nullptr);
    }
    ShutdownSquirrelFastHeap();
    ASSERT_EQ(peer->Of("SQorPrepareRound").size(), 1u);
    EXPECT_EQ(ReadAt<u64>(peer->Of("SQorPrepareRound")[0].bytes, 16), Sym("Test Arena").Value());
    const auto parts = peer->Of("SQorCreatePlatformComponent");
    // The arena's one part is fixed and cosmetic: its bits are 1 | 2 = 3 and its id is ~0, as
    // there is no entity for it on the server.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(ReadAt<u64>(parts[0].bytes, 0), ~0ull);
    EXPECT_EQ(parts[0].bytes[64], 3);
    // The script's own values, -10 and 8, take the place of the config's defaults of -20 and 30.
    EXPECT_EQ(server->killVolume[1], -10.0f);
    EXPECT_EQ(server->killVolume[3], 8.0f);
}
} // namespace
