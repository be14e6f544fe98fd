// A whole match over loopback with a remote client: the server runs its round machine with the client's peer, a
// second human peer and a bot; the client answers each round preparation with one ready message and follows the
// server's phases; the level and the players carry the server's ids, and a fall and the revive after it reach the
// client.
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
constexpr const char* kLoadout = R"({"form": "brawler", "resource": {"scene": "brawler_scene"}})";

// Game data of the match: every slot its own alliance, the first row of "match_length" (rounds) and of
// "round_length".
i64 MatchGameData(CQorServer*, const char* path, i64 def)
{
    if (const char* index = std::strstr(path, "slotalliances["); index != nullptr)
        return std::atoi(index + std::strlen("slotalliances["));
    if (std::strstr(path, "roundcountidx") != nullptr || std::strstr(path, "roundlengthidx") != nullptr)
        return 0;
    return def;
}

class CClientMatchTest : public CServerTest
{
protected:
    void Build(u32 rounds)
    {
        std::string config = kTestCommonConfig;
        config.insert(1, "\"match_length\": [[0, " + std::to_string(rounds) +
                             "]], \"round_length\": [[0, 1]], \"first_preround_time\": 0.5, \"preround_time\": 0.5,"
                             " \"postround_time\": 0.1, \"awards\": {\"calculation_time\": 0.1, \"idle_time\": 0.1},");
        WriteJson(m_json, "common_config.json", config);
        WriteJson(m_json, "client_config.json", R"({"hud": {"update_lag": 500}})");
        MakeServer(false);
        GetServerHooks().gameDataInt = &MatchGameData;
        GetServerHooks().hasGameData = [](CQorServer*) { return true; };
        SetQorGameData(&data);
        u64 ids[2] = {};
        peers[0] = AddPeer("guest", 0, &ids[0]);
        peers[1] = AddPeer("other", 1, &ids[1]);
        for (u32 slot = 0; slot < 2; ++slot)
        {
            lobby.entrants[slot].ints["guest"] = 1;
            server->AddPlayer(slot, slot, ids[slot], false);
            server->match.lobbySlots[slot].words[0] = 2;
        }
        SQorClientSetup setup;
        setup.broadcaster = peers[0]->Broadcaster();
        setup.serverPeer = peers[0]->serverPeer;
        setup.userDevices = {&device};
        client = std::make_unique<CQorClient>(setup);
    }
    void TearDown() override
    {
        client.reset();
        SetQorGameData(nullptr);
        CServerTest::TearDown();
    }
    void Start()
    {
        const u8 start = 0;
        DeliverServerMessage(server, 3, kPeerIdSelf, &start, 1);
    }
    // One frame of both programs; the other human answers each pre-round itself, the client's own choice is sent
    // for it (its chooser is not part of the client yet).
    void Step()
    {
        Frame();
        while (client->PerformNextDeferredEvent())
        {
        }
        client->ProcessEarly(kStep);
        client->Process(kStep);
        client->AdvancePhysics(kStep);
        client->PostClientPlayers(kStep);
        client->PostSync();
        for (u32 i = 0; i < 2; ++i)
        {
            const u64 preRounds = peers[i]->Of("SQorPreRound").size();
            if (preRounds > answered[i])
            {
                answered[i] = preRounds;
                if (i == 1)
                    peers[i]->SendClientReady();
                peers[i]->SendPreRoundClient(static_cast<u8>(i | 0x80 | (2 << 4)), kLoadout);
            }
        }
        lagged = lagged || client->IsLagging();
        if (phases.empty() || phases.back() != client->phase)
            phases.push_back(client->phase);
    }

    static constexpr f32 kStep = 1.0f / 60.0f;
    CMapGameData data;
    CTimelineDevice device;
    CTestPeer* peers[2] = {};
    u64 answered[2] = {};
    std::unique_ptr<CQorClient> client;
    std::vector<u32> phases;
    bool lagged = false;
};

TEST_F(CClientMatchTest, AOneRoundMatchRunsThroughEveryClientPhaseInStepWithTheServer)
{
    Build(1);
    Start();
    for (int frame = 0; frame < 900 && server->matchState != kMatchStateIdle; ++frame)
        Step();
    for (int frame = 0; frame < 10; ++frame)
        Step();
    EXPECT_EQ(server->matchState, kMatchStateIdle);
    const u64 prepares = peers[0]->Of("SQorPrepareRound").size();
    EXPECT_EQ(prepares, 1u);
    EXPECT_EQ(client->readySent, prepares) << "one ready answer per round preparation";
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases, (std::vector<u32>{0, 1, 2, 3, 4, 5, 7, 9}));
    EXPECT_FALSE(lagged) << "the server is never silent for 500 ms";
    EXPECT_EQ(client->clientConfig.GetInt("hud|update_lag", 0), 500);
    EXPECT_EQ(client->levelEntity, ReadAt<u64>(peers[0]->Of("SQorPrepareRound")[0].bytes, 0));
    EXPECT_TRUE(std::isfinite(client->killHeight)) << "the platform data arrived";
    EXPECT_NE(client->roundSlotWords[0] & 1, 0u) << "the round state names the client's slot";

    // The client's listeners leave with it.
    ResetClientHandlerCalls();
    client.reset();
    peers[0]->Broadcaster()->PostLocalEvent(CSymbol64::HashString("SQorKickedToLobby"), "SQorKickedToLobby",
                                            nullptr, 0);
    EXPECT_EQ(GetClientHandlerCalls(static_cast<u32>(FindClientMessage(ZYR_SYM("SQorKickedToLobby")))), 0u);
}

TEST_F(CClientMatchTest, AFallTakesThePlayerOutOfPlayAndTheServersReviveBringsItBack)
{
    Build(1);
    Start();
    for (int frame = 0; frame < 900 && client->phase != CQorClient::kPhasePlaying; ++frame)
        Step();
    for (int frame = 0; frame < 10; ++frame)
        Step();
    ASSERT_EQ(client->phase, CQorClient::kPhasePlaying);
    const u64 playerId = client->playerIds[0];
    ASSERT_NE(client->FindEntity(playerId), nullptr) << "the player carries the server's id";
    EXPECT_EQ(playerId, server->GetPlayer(0)->entityId);
    EXPECT_EQ(client->activePlayerIds[0], playerId);
    const u64 levelId = ReadAt<u64>(peers[0]->Of("SQorPrepareRound")[0].bytes, 0);
    EXPECT_NE(client->FindEntity(levelId), nullptr) << "the level carries the server's id";

    const u64 revivesBefore = peers[0]->Of("SQorRevivePlayer").size();
    // The first revive of slot 0 the server sends after the kill (the other slot's may come too).
    auto slot0Revive = [&]() -> std::vector<u8> {
        const auto revives = peers[0]->Of("SQorRevivePlayer");
        for (u64 i = revivesBefore; i < revives.size(); ++i)
            if ((ReadAt<u32>(revives[i].bytes, 0) & 7) == 0)
                return revives[i].bytes;
        return {};
    };
    server->KillPlayer(server->GetPlayer(0), 2);
    bool wentAway = false;
    for (int frame = 0; frame < 900 && slot0Revive().empty(); ++frame)
    {
        Step();
        wentAway = wentAway || client->activePlayerIds[0] == ~0ull;
    }
    EXPECT_TRUE(wentAway) << "the fall left slot 0 without an active player";
    const std::vector<u8> revive = slot0Revive();
    ASSERT_FALSE(revive.empty()) << "the server revived the player";
    Step();
    const u32 word = ReadAt<u32>(revive, 0);
    EXPECT_EQ(client->activePlayerIds[0], playerId);
    const SQorEntity* player = client->FindEntity(playerId);
    ASSERT_NE(player, nullptr);
    EXPECT_NE(player->flags & SQorEntity::kFlagSpawned, 0u);
    ASSERT_NE(word & 0x40, 0u) << "the server's revive carries its teleport counter";
    EXPECT_EQ((player->flags >> SQorEntity::kTeleportShift) & 7, (word >> 3) & 7) << "the revive counter is kept";
}

using CClientLongMatchTest = CClientMatchTest;

TEST_F(CClientLongMatchTest, TwoRoundsRunThroughThePostRoundAndOnToThePostMatch)
{
    Build(2);
    Start();
    for (int frame = 0; frame < 1800 && server->matchState != kMatchStateIdle; ++frame)
        Step();
    for (int frame = 0; frame < 10; ++frame)
        Step();
    EXPECT_EQ(server->matchState, kMatchStateIdle);
    EXPECT_EQ(peers[0]->Of("SQorPrepareRound").size(), 2u);
    EXPECT_EQ(client->readySent, 2u);
    EXPECT_EQ(phases, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7, 9}));
}
} // namespace
} // namespace NZyrQorTest
