// A whole match in the running game without graphics on the test arena and player read from archives through the
// engine's archive loader: two human peers (guests) and a bot play two 5 s rounds from the host's start through
// the post-match show and the awards back to the lobby. Nothing stands in for entity creation: the level and every
// player are made from their physics assets, and each player comes to rest on the arena's floor.
#include "engine/testing/engine_test_capacities.h"
#include "game/qorvale/environment/tests/physics_archive_support.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "os/path_db.h"
#include "physics/ph_body.h"
#include "tools/physics_writer/arena_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
namespace W = NZyrEngine::NPhysicsWriter;

CSymbol64 Sym(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

class ArchivedMatch : public CQorGameSuiteTest
{
protected:
    void SetUp() override
    {
        CQorGameSuiteTest::SetUp();
        ResetEntityHooks();
        ResetServerHooks();
        // The game's JSON files in a scratch copy, with the match's own common configuration.
        const std::string source = m_scratch / "sourcedb";
        const std::string json = source + "/game/json/qorvale";
        std::filesystem::create_directories(json);
        std::filesystem::copy(std::string(ZYR_SOURCE_JSON_DIR), json,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        // The game's scripts as they are (the server loads its own and the game's start-up script).
        std::filesystem::copy(std::string(ZYR_SOURCE_DB_DIR) + "/game/squirrel", source + "/game/squirrel",
                              std::filesystem::copy_options::recursive);
        SetSourceDbRoot(source);
        WriteFile(json + "/gibs.json", "{}");
        WriteFile(json + "/screen_stats.json",
                  R"({"scoreboard": ["Kills", "Deaths"], "postround": ["Deaths"], "postmatch": ["Kills", "Deaths"]})");
        std::string config = kTestCommonConfig;
        config.insert(1, R"("match_length": [[0, 2]], "round_length": [[0, 5]],
            "first_preround_time": 0.5, "preround_time": 0.5, "postround_time": 0.5,
            "awards": {"calculation_time": 0.1, "idle_time": 0.1},
            "kill_volume_defaults": {"height": -3.0, "time": 0.1, "radius": 40.0},
            "player_spawn_radius": 3.0, "player_spawn_height": 1.0, "serverplayer": "t_player",)");
        WriteFile(json + "/common_config.json", config);

        // The engine's data and the two archives in a scratch data root.
        const std::string root = m_scratch / "data";
        std::filesystem::create_directories(root);
        std::string engineData = m_pathDb->roots[kRootDataBuild];
        std::replace(engineData.begin(), engineData.end(), '\\', '/');
        std::filesystem::copy(engineData, root, std::filesystem::copy_options::recursive);
        CopyString512(m_pathDb->roots[kRootDataBuild], root.c_str());
        CopyString512(m_pathDb->roots[kRootDataWin7], (root + "/win7").c_str());
        WritePhysicsArchive(root, "t_arena", "t_arena", W::ArenaAsset());
        WritePhysicsArchive(root, "t_player", "t_player", W::PlayerAsset());

        m_game.GetMainArgs().Parse("qorclient -synthetic_test");
        ASSERT_EQ(CQorvale::Initialize(&m_game, 0, 0, 1), kOk) << CLogCapture::All(kLogError);
        char text[256];
        std::snprintf(text, sizeof(text), R"({"%016llX": {"asset": "t_player", "archive": "t_player"}})",
                      static_cast<unsigned long long>(Sym("t_player").Value()));
        m_assetTable.emplace();
        ASSERT_EQ(m_assetTable->ParseText(text, std::strlen(text)), kOk);
        GetQorGameState().assetTable = &*m_assetTable;

        CJson init;
        const char* initText = R"({"broadcaster_init": {"allow_incoming": true, "name": "host"}})";
        ASSERT_EQ(init.ParseText(initText, std::strlen(initText)), kOk);
        ASSERT_EQ(init.BuildCache(), kOk);
        broadcaster = CBroadcaster::Create();
        broadcaster->SetClock(m_clock.Get());
        ASSERT_TRUE(broadcaster->Configure(init, ZYR_SYM("broadcaster_init")));
        server = NewFromCurrent<CQorServer>(&m_game, broadcaster, &lobby, false);
        broadcaster->GetPeerGroups(kPeerIdSelf) |= 4 | kQorPeerGroupMatch;
        for (const char* name : {"t_arena", "t_player"})
            server->SetSymbolName(Sym(name), name);
        // The player's archive loaded beforehand, as the game's scripts do before a match; the level's archive
        // each round's set-up loads itself.
        server->archives.LoadArchiveNow(Sym("t_player"));
        ASSERT_TRUE(server->archives.IsLoaded(Sym("t_player"))) << CLogCapture::All(kLogError);

        lobby.settings["platform"] = "t_arena";
        data.strings["platforms|#" + std::to_string(Sym("t_arena").Value()) + "|name"] = "Arena";
        data.reals["platforms|#" + std::to_string(Sym("t_arena").Value()) + "|radius"] = 6.0;
        SetQorGameData(&data);
        SetQorPlacedAssetSource(&scene);

        for (u32 slot = 0; slot < 2; ++slot)
        {
            u64 id = ~0ull;
            humans[slot] = Connect(slot == 0 ? "a" : "b", slot, &id);
            ASSERT_NE(humans[slot], nullptr);
            lobby.entrants[slot].ints["guest"] = 1;
            server->AddPlayer(slot, slot, id, false);
            server->match.lobbySlots[slot].words[0] = 2 | (static_cast<u64>(slot) << 2); // a guest
        }
        lobby.entrants[2].joined = true;
        lobby.entrants[2].ints["bot"] = 1;
        lobby.entrants[2].strings["bot_lform"] = "{}";
        server->AddPlayer(2, 2, ~0ull, true);
        server->match.lobbySlots[2].words[0] = 3 | (2ull << 2); // a bot
        std::strcpy(server->match.loadouts[2].text, "{}");
    }
    void TearDown() override
    {
        SetQorGameData(nullptr);
        SetQorPlacedAssetSource(nullptr);
        for (CTestPeer* peer : humans)
            delete peer;
        if (server != nullptr)
            DeleteFromCurrent(server);
        if (broadcaster != nullptr)
            CBroadcaster::Destroy(&broadcaster);
        GetQorGameState().assetTable = nullptr;
        m_assetTable.reset();
        EXPECT_EQ(m_game.Shutdown(), kOk);
        ResetServerHooks();
        ResetEntityHooks();
        CQorGameSuiteTest::TearDown();
    }

    // A peer connected to the server's broadcaster, admitted to slot and to the match; its id on the server.
    CTestPeer* Connect(const char* name, u32 slot, u64* id)
    {
        CTestPeer* peer = new CTestPeer(name, &m_clock);
        peer->serverPeer =
            peer->Broadcaster()->Connect(Loopback(broadcaster->GetEndpoint().GetPort()), nullptr, nullptr);
        for (int i = 0; i < 200 && (*id == ~0ull || !broadcaster->IsPeerConnected(*id) ||
                                    !peer->Broadcaster()->IsPeerConnected(peer->serverPeer));
             ++i)
        {
            Pump(peer);
            *id = broadcaster->FindPeerByAddress(Loopback(peer->station.Port()));
        }
        EXPECT_TRUE(broadcaster->IsPeerConnected(*id));
        lobby.Admit(slot, *id, broadcaster);
        broadcaster->GetPeerGroups(*id) |= kQorPeerGroupMatch;
        return peer;
    }
    // One step of every broadcaster (12 ms of the manual clock); extra is a peer not yet kept.
    void Pump(CTestPeer* extra = nullptr)
    {
        m_clock.now += 12000;
        broadcaster->Update();
        for (CTestPeer* peer : humans)
            if (peer != nullptr)
                peer->Broadcaster()->Update();
        if (extra != nullptr)
            extra->Broadcaster()->Update();
    }
    // One game frame of the hosted server in the game's order; the peers answer each pre-round as clients do.
    void Frame()
    {
        const f32 dt = 1.0f / 60.0f;
        Pump();
        server->NetworkStep(dt);
        server->RunFibers(0.003f);
        server->Update(dt);
        server->StepPhysics(dt);
        server->PostBotPlayers(dt, &m_frameCounter);
        if (CTaskKernel* kernel = GetThreadTaskKernel(); kernel != nullptr)
            kernel->WaitForCounter(&m_frameCounter, "Master Game Sync");
        server->SyncBotPlayers();
        for (u32 i = 0; i < 2; ++i)
        {
            const u64 preRounds = humans[i]->Of("SQorPreRound").size();
            if (preRounds > answered[i])
            {
                answered[i] = preRounds;
                humans[i]->SendClientReady();
            }
            if (answered[i] != 0 && server->matchState == kMatchStatePreRound)
                humans[i]->SendPreRoundClient(static_cast<u8>(i | 0x80 | (2 << 4)), "{}");
        }
        if (states.empty() || states.back() != server->matchState)
        {
            if (!states.empty() && states.back() == kMatchStatePlaying)
                RecordPlayersAtRoundEnd();
            states.push_back(server->matchState);
        }
    }
    // Where each player's ball is as its round's play ends.
    void RecordPlayersAtRoundEnd()
    {
        for (u32 slot = 0; slot < 3; ++slot)
        {
            SQorEntity* entity = server->GetPlayerEntity(slot);
            const CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
            ballsAtRoundEnd.push_back(body != nullptr ? body->centre.y : -1000.0f);
        }
        SQorEntity* platform = server->FindEntity(server->platformEntityId);
        const CPhBody* floor = platform != nullptr ? PhGetBody(platform->GetRootBodyHandle()) : nullptr;
        fixedFloorAtRoundEnd.push_back(floor != nullptr && floor->IsFixed());
    }

    CQorvale m_game;
    std::optional<CJson> m_assetTable;
    SManualClock m_clock;
    CTestLobby lobby;
    CBroadcaster* broadcaster = nullptr;
    CQorServer* server = nullptr;
    std::atomic<u64> m_frameCounter{0};
    CMapGameData data;
    CListScene scene;
    CTestPeer* humans[2] = {};
    u64 answered[2] = {};
    std::vector<i32> states;
    std::vector<f32> ballsAtRoundEnd;
    std::vector<bool> fixedFloorAtRoundEnd;
};

TEST_F(ArchivedMatch, TwoPeersAndABotPlayTwoRoundsOnTheArchivedArenaBackToTheLobby)
{
    const u8 start = 0;
    DeliverServerMessage(server, 3, kPeerIdSelf, &start, 1);
    states.push_back(server->matchState);
    for (int i = 0; i < 3000 && server->matchState != kMatchStateIdle; ++i)
        Frame();
    for (int i = 0; i < 50; ++i)
        Pump();
    ASSERT_EQ(server->matchState, kMatchStateIdle) << "the match never came back to the lobby";
    EXPECT_EQ(states, (std::vector<i32>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7, 8, 9, 0}));
    EXPECT_EQ(CLogCapture::Count(kLogError, ""), 0u) << CLogCapture::All(kLogError);

    // Both rounds made the level from its archive and the players from theirs; the balls stood on the floor.
    ASSERT_EQ(fixedFloorAtRoundEnd, (std::vector<bool>{true, true}));
    ASSERT_EQ(ballsAtRoundEnd.size(), 6u);
    for (const f32 y : ballsAtRoundEnd)
        EXPECT_NEAR(y, W::kPlayerRadius, 0.1f) << "each player rests on the arena floor";

    // Every peer got the phases in order, each once a round, and the end of the game last.
    for (CTestPeer* peer : humans)
    {
        SCOPED_TRACE(peer == humans[0] ? "peer a" : "peer b");
        std::vector<std::string> phases;
        for (const CTestPeer::SMessage& m : peer->received)
            for (const char* name : {"SQorPrepareRound", "SQorPreRound", "SQorRoundState", "SQorPlayersPrepared",
                                     "SQorPlayRound", "SQorPostRound", "SQorServerEndGame"})
                if (m.name == name)
                    phases.push_back(name);
        const std::vector<std::string> round = {"SQorPrepareRound", "SQorPreRound", "SQorRoundState",
                                                "SQorPlayersPrepared", "SQorPlayRound", "SQorPostRound"};
        // The last round goes from play straight to the show, without a post-round.
        std::vector<std::string> expected = round;
        expected.insert(expected.end(), round.begin(), round.end() - 1);
        expected.push_back("SQorServerEndGame");
        EXPECT_EQ(phases, expected);
        EXPECT_EQ(peer->Of("SQorCreatePlayer").size(), 6u) << "three players each round";
    }

    // Back in the lobby: no player and no entity left.
    for (u32 slot = 0; slot < 3; ++slot)
        EXPECT_EQ(server->GetPlayer(slot), nullptr);
    u64 entities = 0;
    server->GetRootEntityTable().ForEach([&](u64, SQorEntity&) { ++entities; });
    EXPECT_EQ(entities, 0u);
}
} // namespace
} // namespace NZyrQorTest
