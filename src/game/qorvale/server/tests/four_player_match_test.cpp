// A whole hosted match of four players on real physics: two test peers (one of them through the UDP relay tool)
// and two bots play two rounds on a fixed floor with placed crates (compounds), an autospawn.json that drops
// crates and bombs, and a driver standing in for the player mechanics that shoves one player after the other off
// the floor. The match runs from the host's
// start through the post-match show and the awards back to the lobby, and the peers' view of the deaths,
// statistics and rankings is checked against the server's.
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/server_hooks.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/relay_process.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "json/json.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr u32 kMeets = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;
constexpr u32 kInGrids = 0x80000;
constexpr u32 kBodySummary = 0x10000;
constexpr f32 kFloorHalf = 6.0f;
constexpr const char* kLoadout = "{}";

class CFourPlayerMatchTest;
CFourPlayerMatchTest* g_match = nullptr;

// The game type's rows: round table rows 0, tribs and powers on, each slot its own alliance.
i64 RoundRows(CQorServer*, const char* path, i64 def)
{
    const u64 length = std::strlen(path);
    if ((length > 6 && std::strcmp(path + length - 6, "|tribs") == 0) ||
        (length > 7 && std::strcmp(path + length - 7, "|powers") == 0))
        return 1;
    if (const char* index = std::strstr(path, "slotalliances["); index != nullptr)
        return std::atoi(index + std::strlen("slotalliances["));
    return def;
}

class CFourPlayerMatchTest : public CServerTest
{
public:
    // A falling rigid cube at at that reports strikes on fixed bodies.
    SPhItemHandle Cube(const CVector3& at)
    {
        CPhZone* zone = server->GetZone();
        zone->medium.airDensity = zone->medium.waterDensity = 0.0f;
        m_desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy | kBodySummary | kMeets |
                                   kInGrids | CPhBody::kStateParticlesCollide | CPhBody::kStateTrianglesCollide;
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        EXPECT_EQ(body->Create(&m_desc), kOk);
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&m_desc, place, false);
        body->Activate(true);
        body->rigidityBlend = 1.0f;
        body->SetShapeStiffness(1.0f);
        body->EnableShapeSet1(true);
        body->thirdFlags |= CPhBody::kThirdReportFixed;
        body->collisionThreshold = 0.0f;
        return body->self;
    }
    // The entity the creation hook makes: a cube typed by its asset's configuration and registered with the
    // compound table, as the server's own creation does.
    u64 MakeEntity(const char* name, CSymbol64 asset, const char* kind, const CVector3& position)
    {
        SQorEntity* entity = AddBodyEntity(server, Cube(position));
        const char* assetName = server->GetSymbolName(asset);
        char path[256];
        std::snprintf(path, sizeof(path), "assets|%s|type", assetName);
        std::snprintf(entity->category, sizeof(entity->category), "%s", server->commonConfig.GetString(path, kind));
        std::snprintf(entity->assetName, sizeof(entity->assetName), "%s", assetName);
        std::snprintf(entity->name, sizeof(entity->name), "%s", name != nullptr ? name : "");
        entity->assetSymbol = asset;
        entity->flags |= SQorEntity::kFlagNetworked;
        entity->SetBodiesOwnerId(entity->id);
        if (std::strcmp(kind, "actor|player") == 0)
            entity->flags |= SQorEntity::kFlagGroundFilter;
        server->compounds.Register(entity);
        made[entity->category] += 1;
        return entity->id;
    }

protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        // Revives and the spawner draw from the thread's generator, seeded for a repeatable match.
        m_random = std::make_unique<CRandom>(7);
        m_previousRandom = GetThreadRandom();
        ASSERT_TRUE(SetThreadRandom(m_random.get()));
        WriteJson(m_json, "screen_stats.json",
                  R"({"scoreboard": ["Kills", "Deaths"], "postround": ["Deaths"],
                      "postmatch": ["Kills", "Deaths", "Suicides", "PlayScore"]})");
        WriteJson(m_json, "powers.json", R"({"t_pop": {"impact": {"platform": "detonate"}}})");
        WriteJson(m_json, "autospawn.json", R"({"categories": [
            {"name": "crates", "max_tribs": 100, "delay": {"initial": [0.5, 0.5], "next": [1.5, 1.5]},
             "assets": [{"spawn": {"asset": "t_crate", "odds": 1.0, "clearance": 0.1, "speed": [1.0, 1.0]},
                         "impact": {"platform_impulse": 1.0}}]},
            {"name": "bombs", "max_tribs": 100, "delay": {"initial": [1.0, 1.0], "next": [2.0, 2.0]},
             "assets": [{"spawn": {"asset": "t_pop", "odds": 1.0, "clearance": 0.1, "speed": [1.0, 1.0]},
                         "impact": {"platform_impulse": 1.0}}]}]})");
        std::string config = kTestCommonConfig;
        config.insert(1, R"("match_length": [[0, 2]], "round_length": [[0, 6]],
            "first_preround_time": 0.5, "preround_time": 0.5, "postround_time": 0.5,
            "awards": {"calculation_time": 0.1, "idle_time": 0.1},
            "kill_volume_defaults": {"height": -3.0, "time": 0.1, "radius": 40.0},
            "player_spawn_radius": 3.0, "player_spawn_height": 1.0,
            "spawn_height": 3.0, "spawn_radius": 4.0,
            "assets": {"t_crate": {"compound": {"health": 3.0}}, "t_pop": {"type": "actor|bomb|t_pop"}},)");
        WriteJson(m_json, "common_config.json", config);

        MakeUnitCube(&m_mesh);
        m_desc.params.meshDescriptor = &m_mesh.desc;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        m_desc.params.featureFlags = 0x20;

        MakeServer();
        g_match = this;
        GetServerHooks().gameDataInt = &RoundRows;
        GetServerHooks().createEntityLocal = [](CQorServer*, const char* name, CSymbol64 asset, const char* kind,
                                                const CVector3& position, const CVector4&) -> u64
        { return g_match->MakeEntity(name, asset, kind, position); };
        // The statistics and rankings the show begins with, kept for the comparison with the peers.
        GetServerHooks().setUpPostMatch = [](CQorServer* server)
        {
            server->SetUpPostMatch();
            for (u32 slot = 0; slot < 4; ++slot)
                for (const char* stat : {"Kills", "Deaths", "Suicides", "PlayScore"})
                    g_match->finalStats[slot][stat] = server->GetStatInt(slot, CSymbol64(CSymbol64::HashString(stat)));
            g_match->finalRanking.assign(server->rankingOrder, server->rankingOrder + server->rankingCount);
        };

        Floor();
        platformKey = "platforms|#" + std::to_string(ZYR_SYM("t_arena").Value());
        data.strings[platformKey + "|name"] = "Arena";
        data.reals[platformKey + "|radius"] = kFloorHalf;
        SetQorGameData(&data);
        // Two crates placed on the floor each round.
        scene.assets.push_back({ZYR_SYM("t_crate"), ZYR_SYM("crate_a"), kQuatIdentity, {-3.0f, 0.5f, -3.0f}});
        scene.assets.push_back({ZYR_SYM("t_crate"), ZYR_SYM("crate_b"), kQuatIdentity, {3.0f, 0.5f, 3.0f}});
        SetQorPlacedAssetSource(&scene);
        for (const char* name : {"t_arena", "t_crate", "t_pop", "crate_a", "crate_b"})
            server->SetSymbolName(CSymbol64(CSymbol64::HashString(name)), name);

        // Peer a connects directly, peer b through the relay.
        u64 ids[2] = {};
        humans[0] = AddPeer("a", 0, &ids[0]);
        m_relay = std::make_unique<CRelayProcess>(broadcaster->GetEndpoint().GetPort());
        ASSERT_NE(m_relay->frontPort, 0) << "the relay tool did not start";
        humans[1] = new CTestPeer("b", &m_clock);
        m_peers.push_back(humans[1]);
        ids[1] = ConnectThroughRelay(humans[1], m_relay->frontPort, broadcaster, [this] { Pump(); });
        ASSERT_NE(ids[1], ~0ull) << "the relayed peer did not connect";
        lobby.Admit(1, ids[1], broadcaster);
        broadcaster->GetPeerGroups(ids[1]) |= kQorPeerGroupMatch;
        for (u32 slot = 0; slot < 2; ++slot)
        {
            lobby.entrants[slot].ints["guest"] = 1;
            server->AddPlayer(slot, slot, ids[slot], false);
            server->match.lobbySlots[slot].words[0] = 2 | (static_cast<u64>(slot) << 2); // a guest
        }
        for (u32 slot = 2; slot < 4; ++slot)
        {
            lobby.entrants[slot].joined = true;
            lobby.entrants[slot].ints["bot"] = 1;
            lobby.entrants[slot].strings["bot_lform"] = "{}";
            server->AddPlayer(slot, slot, ~0ull, true);
            server->match.lobbySlots[slot].words[0] = 3 | (static_cast<u64>(slot) << 2); // a bot
            std::strcpy(server->match.loadouts[slot].text, "{}");
        }
        for (CTestPeer* peer : humans)
            peer->Listen("SQorPlayerRankingsEvent");
    }
    void TearDown() override
    {
        SetQorGameData(nullptr);
        SetQorPlacedAssetSource(nullptr);
        ResetServerHooks();
        g_match = nullptr;
        CServerTest::TearDown();
        SetThreadRandom(m_previousRandom);
    }

    // The fixed floor [-6, 6] x [-6, 6] at height 0, two upward triangles; it outlives the rounds' levels.
    void Floor()
    {
        m_floorMesh.rest = {{-kFloorHalf, 0, -kFloorHalf}, {-kFloorHalf, 0, kFloorHalf}, {kFloorHalf, 0, -kFloorHalf},
                            {kFloorHalf, 0, kFloorHalf}};
        m_floorMesh.AddTriangle(0, 1, 2);
        m_floorMesh.AddTriangle(1, 3, 2);
        const u32 sides[5][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {1, 2}};
        for (const auto& side : sides)
            m_floorMesh.edges.push_back({{side[0], side[1]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
        m_floorMesh.Finish(0);
        m_floorDesc = m_desc;
        m_floorDesc.params.meshDescriptor = &m_floorMesh.desc;
        m_floorDesc.params.stateFlags = kMeets | kInGrids | CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide;
        CPhZone* zone = server->GetZone();
        CPhBody* body = zone->bodies.At(zone->CreateBody());
        ASSERT_EQ(body->Create(&m_floorDesc), kOk);
        body->Place(&m_floorDesc, SPhPlacement(), false);
        body->Activate(false);
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();
    }

    // One frame; the peers answer each pre-round; while a round is played the driver shoves one standing player
    // after the other outward, hard enough to leave the floor.
    void Step()
    {
        // The relay is a process of its own that forwards in real time: give it time for each frame's datagrams
        // (the manual clock still runs six times faster), so that the relayed peer's answers arrive before the
        // round's deadlines on that clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Frame();
        if (m_answerLost)
        {
            humans[1]->Broadcaster()->GetEndpoint().SetSendLoss(0.0f);
            m_answerLost = false;
        }
        for (u32 i = 0; i < 2; ++i)
        {
            const u64 preRounds = humans[i]->Of("SQorPreRound").size();
            if (preRounds > answered[i])
            {
                answered[i] = preRounds;
                humans[i]->SendClientReady();
                // Besides the relay's random drops, everything the relayed peer sends on the frame of its first
                // answer is lost outright.
                if (i == 1 && preRounds == 1)
                {
                    humans[1]->Broadcaster()->GetEndpoint().SetSendLoss(1.0f);
                    m_answerLost = true;
                }
            }
            // The answer is keyed (newest value only, never resent by the transport): like a client, the peer
            // keeps sending it through the pre-round, so a lost datagram does not leave its loadout empty when
            // the pre-round ends (the server then disconnects it before the round state).
            if (answered[i] != 0 && server->matchState == kMatchStatePreRound)
                humans[i]->SendPreRoundClient(static_cast<u8>(i | 0x80 | (2 << 4)), kLoadout);
        }
        if (states.empty() || states.back() != server->matchState)
        {
            states.push_back(server->matchState);
            if (server->matchState == kMatchStatePlaying)
            {
                // Entities with bodies at the start of play: the platform has none here.
                u64 count = 0;
                server->GetRootEntityTable().ForEach(
                    [&](u64, SQorEntity& entity) { count += PhGetBody(entity.GetRootBodyHandle()) != nullptr ? 1 : 0; });
                entitiesAtPlay.push_back(count);
            }
        }
        if (server->matchState == kMatchStatePlaying && ++playFrames % 45 == 0)
        {
            const u32 slot = static_cast<u32>(playFrames / 45) % 4;
            SQorEntity* entity = server->GetPlayerEntity(slot);
            CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
            if (body != nullptr && server->GetPlayer(slot) != nullptr &&
                (server->GetPlayer(slot)->flags & SQorPlayerRecord::kOutOfPlay) == 0)
            {
                body->UpdateCentre();
                CVector3 out = {body->centre.x, 0.0f, body->centre.z};
                const f32 length = std::sqrt(out.x * out.x + out.z * out.z);
                out = length > 1e-3f ? out * (1.0f / length) : CVector3{1.0f, 0.0f, 0.0f};
                body->SetRigidVelocity({0.0f, 0.0f, 0.0f}, body->centre, out * 12.0f + CVector3{0.0f, 2.0f, 0.0f},
                                       0.0f);
                ++shoves;
            }
        }
    }

    std::unique_ptr<CRelayProcess> m_relay;
    std::unique_ptr<CRandom> m_random;
    CRandom* m_previousRandom = nullptr;
    STestMesh m_mesh;
    STestMesh m_floorMesh;
    SPhBodyDescriptor m_desc;
    SPhBodyDescriptor m_floorDesc;
    CMapGameData data;
    CListScene scene;
    std::string platformKey;
    CTestPeer* humans[2] = {};
    u64 answered[2] = {};
    std::vector<i32> states;
    u64 playFrames = 0;
    bool m_answerLost = false;
    u32 shoves = 0;
    std::vector<u64> entitiesAtPlay;

public:
    std::map<std::string, u64> made;
    std::map<std::string, i64> finalStats[4];
    std::vector<i64> finalRanking;
};
} // namespace

TEST_F(CFourPlayerMatchTest, FourPlayersPlayTwoRoundsWithCratesAndBombsToTheLobbyAndThePeersAgreeWithTheServer)
{
    const u8 start = 0;
    DeliverServerMessage(server, 3, kPeerIdSelf, &start, 1);
    states.push_back(server->matchState);
    for (int i = 0; i < 6000 && server->matchState != kMatchStateIdle; ++i)
        Step();
    // The relayed peer may need resends: pump until both peers have the end of the game (it comes last).
    for (int i = 0; i < 2000 && (humans[0]->Of("SQorServerEndGame").empty() || humans[1]->Of("SQorServerEndGame").empty());
         ++i)
    {
        Pump();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_EQ(server->matchState, kMatchStateIdle) << "the match never came back to the lobby";
    EXPECT_EQ(states, (std::vector<i32>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7, 8, 9, 0}));
    // The only error records are the platform's: this process has no archive loader, so the level's own asset
    // is reported missing once a round (its floor is the test's).
    EXPECT_EQ(CLogCapture::Count(kLogError, "No archive loader to load archive"), 2u);
    EXPECT_EQ(CLogCapture::Count(kLogError, "Encountered an error"), 2u) << CLogCapture::All(kLogError);
    EXPECT_EQ(CLogCapture::Count(kLogError, "File: "), 2u) << CLogCapture::All(kLogError);

    // The level lived: both rounds placed their crates (compounds), the spawner dropped more crates and bombs,
    // and the players were made each round; each round began with the same level, players and crates.
    EXPECT_EQ(made["actor|player"], 8u) << "the relayed peer's player is missing when its answers came too late";
    EXPECT_GE(made["actor|npc|compound"], 4u + 2u) << "two placed crates a round and dropped ones";
    EXPECT_GE(made["actor|bomb|t_pop"], 2u) << "bombs dropped in both rounds";
    EXPECT_GE(shoves, 4u);
    ASSERT_EQ(entitiesAtPlay.size(), 2u);
    EXPECT_EQ(entitiesAtPlay[0], entitiesAtPlay[1]) << "the round's reset leaves nothing of the round before";
    EXPECT_EQ(entitiesAtPlay[0], 4u + 2u) << "four players and two crates";

    // Every death reached each peer once, and the peers' final statistics and ranking are the server's.
    i64 deathsOf[4] = {};
    i64 totalDeaths = 0;
    for (u32 slot = 0; slot < 4; ++slot)
        totalDeaths += finalStats[slot]["Deaths"];
    EXPECT_GE(totalDeaths, 2) << "shoved players fell to their deaths";
    for (CTestPeer* peer : humans)
    {
        SCOPED_TRACE(peer == humans[0] ? "peer a" : "peer b");
        for (i64& d : deathsOf)
            d = 0;
        for (const auto& death : peer->Of("SQorPlayerDeath"))
        {
            const u32 victim = (ReadAt<u16>(death.bytes, 0) >> 4) & 0xF;
            ASSERT_LT(victim, 4u);
            ++deathsOf[victim];
        }
        std::map<u32, std::string> lastStats;
        for (const auto& event : peer->Of("SQorGameStatsEvent"))
            lastStats[ReadAt<u32>(event.bytes, 0)] =
                std::string(reinterpret_cast<const char*>(event.bytes.data() + 4));
        for (u32 slot = 0; slot < 4; ++slot)
        {
            SCOPED_TRACE(slot);
            EXPECT_EQ(deathsOf[slot], finalStats[slot]["Deaths"]);
            ASSERT_EQ(lastStats.count(slot), 1u);
            CJson stats;
            ASSERT_EQ(stats.ParseText(lastStats[slot].c_str(), lastStats[slot].size()), kOk);
            for (const char* stat : {"Kills", "Deaths", "Suicides", "PlayScore"})
                EXPECT_EQ(stats.GetInt(stat, -1), finalStats[slot][stat]) << stat;
        }
        // The show and the awards each send the ranking.
        const auto rankings = peer->Of("SQorPlayerRankingsEvent");
        ASSERT_FALSE(rankings.empty());
        const auto& ranking = rankings.back();
        const u64 count = ReadAt<u64>(ranking.bytes, 0);
        std::vector<i64> order;
        for (u64 k = 0; k < count && k < 8; ++k)
            order.push_back(static_cast<i64>(ReadAt<u64>(ranking.bytes, 8 + 8 * k)));
        std::vector<i64> expected;
        for (const i64 slot : finalRanking)
            if (slot != -1)
                expected.push_back(slot);
        EXPECT_EQ(order, expected);
        EXPECT_EQ(order.size(), 4u);
    }

    // Back in the lobby: no player and no entity left, the pools emptied.
    for (u32 slot = 0; slot < 4; ++slot)
        EXPECT_EQ(server->GetPlayer(slot), nullptr);
    u64 entities = 0;
    server->GetRootEntityTable().ForEach([&](u64, SQorEntity&) { ++entities; });
    EXPECT_EQ(entities, 0u);
    EXPECT_TRUE(server->autoSpawner.flights.IsEmpty());
}
