// A whole match over loopback with a remote client: the server runs its round machine with the client's peer, a
// second human peer and a bot; the client answers each round preparation with one ready message and follows the
// server's phases; the level and the players carry the server's ids, and a fall and the revive after it reach the
// client.
#include "game/qorvale/client/client_hud.h"
#include "game/qorvale/client/post_match_view.h"
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/client_snapshots.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "numerics/random.h"
#include "physics/ph_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
constexpr const char* kLoadout =
    R"({"form": "brawler", "resource": {"scene": "brawler_scene"}, "nav": {"air_accel": 2.0, "ground_accel": 2.0}})";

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
    void Build(u32 rounds, u32 roundSeconds = 1)
    {
        std::string config = kTestCommonConfig;
        config.insert(1, "\"match_length\": [[0, " + std::to_string(rounds) + "]], \"round_length\": [[0, " +
                             std::to_string(roundSeconds) + "]], \"first_preround_time\": 0.5, \"preround_time\": 0.5,"
                             " \"postround_time\": 0.1, \"awards\": {\"calculation_time\": 0.1, \"idle_time\": 0.1},");
        WriteJson(m_json, "common_config.json", EditCommonConfig(config));
        WriteJson(m_json, "client_config.json", clientConfig);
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
        if (userEntry != nullptr)
            setup.userEntries = {userEntry};
        client = std::make_unique<CQorClient>(setup);
    }
    // The common configuration as a fixture wants it.
    virtual std::string EditCommonConfig(std::string config) const { return config; }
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
        ClientStep();
    }
    // The client's frame, the other peer's answers and the phase record.
    void ClientStep()
    {
        while (client->PerformNextDeferredEvent())
        {
        }
        client->ProcessEarly(kStep);
        client->Process(kStep);
        client->AdvancePhysics(kStep);
        client->PostClientPlayers(kStep);
        client->PostSync();
        if (present)
            client->Present();
        for (u32 i = 0; i < 2; ++i)
        {
            const u64 preRounds = peers[i]->Of("SQorPreRound").size();
            if (preRounds > answered[i] && (i == 1 || answerForClient))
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
    // The client frame ends with the presentation step.
    bool present = false;
    std::string clientConfig = R"({"hud": {"update_lag": 500}})";
    // The harness answers each pre-round for the client's player (else its own chooser must).
    bool answerForClient = true;
    // The client's user (null: a local player without a user).
    SQorUserEntry* userEntry = nullptr;
};

// A chooser on which the player never chooses: its first loadout and class stay selected and it is never ready.
class CUnansweredChooser final : public IQorChooser
{
public:
    void Update() override {}
    void Draw(const u8*) override {}
    void EndFrame() override {}
    void GetChoice(u16* loadoutIndex, u16* classIndex, bool* ready) const override
    {
        *loadoutIndex = 0;
        *classIndex = 2;
        *ready = false;
    }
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
    EXPECT_EQ(phases, (std::vector<u32>{0, 1, 2, 3, 4, 5, 7, 8, 9}));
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

// A player who never chooses still answers every frame of the pre-round with the chooser's selection and the
// profile's loadout: the server holds a loadout when its timer starts the round, keeps the player and the client
// follows into play (without the answer the server drops the player and the client waits in the chooser).
TEST_F(CClientMatchTest, APlayerWhoNeverChoosesSendsTheSelectedLoadoutAndPlaysTheRound)
{
    CJson profile;
    const std::string text = std::string(R"({"loadout": [)") + kLoadout + "]}";
    ASSERT_EQ(profile.ParseText(text.c_str(), text.size()), kOk);
    SQorUserEntry user;
    user.slot = 0;
    user.profile = &profile;
    userEntry = &user;
    answerForClient = false;
    SetQorChooserFactory([](SQorLocalPlayer*, const SQorChooserArgs&) -> IQorChooser* {
        return new CUnansweredChooser();
    });
    Build(1);
    Start();
    bool chosenAtServer = false;
    for (int frame = 0; frame < 600 && client->phase != CQorClient::kPhasePlaying; ++frame)
    {
        Step();
        if (const SQorPlayerRecord* record = server->GetPlayer(0); record != nullptr)
            chosenAtServer = chosenAtServer || record->chosen;
    }
    SetQorChooserFactory(nullptr);
    EXPECT_EQ(client->phase, CQorClient::kPhasePlaying);
    EXPECT_EQ(phases, (std::vector<u32>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(chosenAtServer) << "the answers never said ready";
    const SQorPlayerRecord* record = server->GetPlayer(0);
    ASSERT_NE(record, nullptr) << "the server kept the player";
    EXPECT_FALSE(record->connection.dropped);
    CJson sent;
    ASSERT_EQ(sent.ParseText(server->match.loadouts[0].text, std::strlen(server->match.loadouts[0].text)), kOk);
    EXPECT_STREQ(sent.GetString("form", ""), "brawler");
    EXPECT_EQ((server->match.loadouts[0].packed >> 1) & 0xFF, 2u) << "the chooser's class";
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

CClientMatchTest* g_bodyMatch = nullptr;

// The same match with bodies: the server's players are cubes made by its creation hook, and the client's player
// entities get cubes of their own once made (a headless client loads no model assets), so the server streams
// their bodies and the client's revive has a body to teleport. The server's frame is split to keep each tick's
// player states as they were sent.
class CClientBodiesMatchTest : public CClientMatchTest
{
protected:
    void SetUp() override
    {
        CClientMatchTest::SetUp();
        g_bodyMatch = this;
        // The revive's angle draws from the thread's generator.
        m_previousRandom = GetThreadRandom();
        ASSERT_TRUE(SetThreadRandom(&m_random));
    }
    void TearDown() override
    {
        g_bodyMatch = nullptr;
        CClientMatchTest::TearDown();
        SetThreadRandom(m_previousRandom);
    }
    // A kill volume far around the players, so that only the test's own fall takes one out of play.
    std::string EditCommonConfig(std::string config) const override
    {
        config.insert(1, R"("kill_volume_defaults": {"height": -100.0, "time": 0.1, "radius": 100.0},)");
        return config;
    }
    void BuildWithBodies()
    {
        // A round long enough for the pushes, a fall and the revive.
        Build(1, 10);
        GetServerHooks().createEntityLocal = [](CQorServer* server, const char*, CSymbol64 asset, const char* kind,
                                                const CVector3& position, const CVector4&) -> u64
        {
            auto* self = static_cast<CClientBodiesMatchTest*>(g_bodyMatch);
            SQorEntity* entity = AddBodyEntity(server, self->cubes.Make(server->GetZone(), position, true));
            std::snprintf(entity->category, sizeof(entity->category), "%s", kind);
            entity->assetSymbol = asset;
            entity->flags |= SQorEntity::kFlagNetworked;
            entity->SetBodiesOwnerId(entity->id);
            return entity->id;
        };
        device.BindPlayer(client->localPlayers[0]);
    }
    // Step with the server's frame taken apart: the player states of each sent tick are kept; the client's
    // player entities get their cubes as they appear.
    void StepKeepingStates()
    {
        ServerFrameKeepingStates();
        ClientStep();
        GiveClientPlayersBodies();
    }
    // The server's frame, each sent tick's player states kept. There is no floor: the players float where they
    // are placed.
    void ServerFrameKeepingStates()
    {
        server->GetZone()->gravity = {0.0f, 0.0f, 0.0f};
        client->GetZone()->gravity = {0.0f, 0.0f, 0.0f};
        Pump();
        server->NetworkStep(kStep);
        std::array<SQorPlayerState, 3>& sent = sentStates[server->GameStateTick()];
        for (u32 slot = 0; slot < 3; ++slot)
            sent[slot] = server->match.playerStates[slot];
        server->RunFibers(0.003f);
        server->Update(kStep);
        server->StepPhysics(kStep);
        server->PostBotPlayers(kStep, &m_frameCounter);
        if (CTaskKernel* kernel = GetThreadTaskKernel(); kernel != nullptr)
            kernel->WaitForCounter(&m_frameCounter, "Master Game Sync");
        server->SyncBotPlayers();
    }
    void GiveClientPlayersBodies()
    {
        for (u32 slot = 0; slot < 3; ++slot)
        {
            SQorEntity* entity = client->playerIds[slot] != ~0ull ? client->FindEntity(client->playerIds[slot]) : nullptr;
            if (entity != nullptr && PhGetBody(entity->GetRootBodyHandle()) == nullptr)
                AddServerBodyEntity(client.get(), entity->id, cubes.Make(client->GetZone(), {0, 0, 0}, true));
        }
    }

    CRandom m_random{5};
    CRandom* m_previousRandom = nullptr;

public:
    CCubeMaker cubes;
    std::map<i32, std::array<SQorPlayerState, 3>> sentStates;
};

TEST_F(CClientBodiesMatchTest, EachReceivedPlayerStateIsTheServersForItsTickAndAReviveTeleportsTheBody)
{
    BuildWithBodies();
    Start();
    for (int frame = 0; frame < 900 && client->phase != CQorClient::kPhasePlaying; ++frame)
        StepKeepingStates();
    ASSERT_EQ(client->phase, CQorClient::kPhasePlaying);
    const u64 playerId = client->playerIds[0];
    ASSERT_NE(PhGetBody(server->FindEntity(playerId)->GetRootBodyHandle()), nullptr);
    // There is no floor to land on: the player counts as landed, so that it walks rather than spawns.
    server->GetPlayer(0)->flags &= ~SQorPlayerRecord::kSpawning;
    for (int frame = 0; frame < 10; ++frame)
        StepKeepingStates();

    // The guest pushes forward: its input reaches the server's state, which comes back to the client.
    device.Set("PlayerF", 1.0f);
    CPhBody* ownBody = PhGetBody(client->FindEntity(playerId)->GetRootBodyHandle());
    ASSERT_NE(ownBody, nullptr);
    ownBody->UpdateCentre();
    const CVector3 startAt = ownBody->centre;
    u32 compared = 0;
    f32 lastTime = -1.0f;
    bool forwardShown = false;
    for (int frame = 0; frame < 120; ++frame)
    {
        StepKeepingStates();
        const u32 received =
            (client->clientFlags & CQorClient::kStatesReceivedMask) >> CQorClient::kStatesReceivedShift;
        if (received < 2 || client->currentState.time == lastTime)
            continue;
        lastTime = client->currentState.time;
        const i32 tick = static_cast<i32>(std::lround(client->currentState.time / kQorTickSeconds));
        const auto sent = sentStates.find(tick);
        ASSERT_NE(sent, sentStates.end()) << "the client's state is of a tick the server sent";
        // The match's two players (slot 2 is empty and never sent).
        for (u32 slot = 0; slot < 2; ++slot)
            EXPECT_EQ(std::memcmp(&client->currentState.players[slot], &sent->second[slot], sizeof(SQorPlayerState)),
                      0)
                << "slot " << slot << " tick " << tick;
        forwardShown = forwardShown || ReadAt<i32>(std::vector<u8>(reinterpret_cast<const u8*>(
                                                                       &client->currentState.players[0]),
                                                                   reinterpret_cast<const u8*>(
                                                                       &client->currentState.players[0]) +
                                                                       sizeof(SQorPlayerState)),
                                                   132) == 127;
        ++compared;
    }
    EXPECT_GT(compared, 20u);
    EXPECT_TRUE(forwardShown) << "PlayerF 1 shows as 127";
    // The body went along the aim the guest sent (forward of its input record), and nowhere else.
    const SQorInputRecord& input = server->GetPlayer(0)->latestInput;
    const CVector3 along = {input.Read<f32>(28), input.Read<f32>(32), input.Read<f32>(36)};
    ASSERT_NEAR(Dot(along, along), 1.0f, 1e-4f);
    ownBody = PhGetBody(client->FindEntity(playerId)->GetRootBodyHandle());
    ASSERT_NE(ownBody, nullptr);
    ownBody->UpdateCentre();
    const CVector3 moved = ownBody->centre - startAt;
    const f32 ahead = Dot(moved, along);
    const CVector3 aside = moved - along * ahead;
    EXPECT_GT(ahead, 1.0f) << "the guest's body moved forward";
    EXPECT_LT(Length(aside), 0.05f * ahead) << "and only forward";
    device.Set("PlayerF", 0.0f);

    // A fall: the player leaves play; the server's revive puts it back, teleported to the revive's position.
    const u64 revivesBefore = peers[0]->Of("SQorRevivePlayer").size();
    auto slot0Revive = [&]() -> std::vector<u8>
    {
        const auto revives = peers[0]->Of("SQorRevivePlayer");
        for (u64 i = revivesBefore; i < revives.size(); ++i)
            if ((ReadAt<u32>(revives[i].bytes, 0) & 7) == 0)
                return revives[i].bytes;
        return {};
    };
    const u64 teleportsBefore = client->teleportCount;
    server->KillPlayer(server->GetPlayer(0), 2);
    bool wentAway = false;
    for (int frame = 0; frame < 900; ++frame)
    {
        ServerFrameKeepingStates();
        if (!slot0Revive().empty())
            break;
        ClientStep();
        GiveClientPlayersBodies();
        wentAway = wentAway || client->activePlayerIds[0] == ~0ull;
    }
    EXPECT_TRUE(wentAway);
    const std::vector<u8> revive = slot0Revive();
    ASSERT_FALSE(revive.empty());
    // The client's frame up to its physics: the revive is applied, nothing has moved the body since.
    while (client->PerformNextDeferredEvent())
    {
    }
    client->ProcessEarly(kStep);
    client->Process(kStep);
    const u32 word = ReadAt<u32>(revive, 0);
    ASSERT_NE(word & 0x40, 0u);
    const SQorEntity* player = client->FindEntity(playerId);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(client->teleportCount, teleportsBefore + 1) << "one teleport for the new counter";
    EXPECT_EQ((player->flags >> SQorEntity::kTeleportShift) & 7, (word >> 3) & 7);
    EXPECT_NE(client->currentState.players[0].words[0] & (1u << 24), 0u);
    CPhBody* body = PhGetBody(player->GetRootBodyHandle());
    ASSERT_NE(body, nullptr);
    body->UpdateCentre();
    const CVector3 at = {ReadAt<i32>(revive, 4) * 0.0001f, ReadAt<i32>(revive, 8) * 0.0001f,
                         ReadAt<i32>(revive, 12) * 0.0001f};
    EXPECT_NEAR(body->centre.x, at.x, 0.0001f + 1e-5f * std::fabs(at.x));
    EXPECT_NEAR(body->centre.y, at.y, 0.0001f + 1e-5f * std::fabs(at.y));
    EXPECT_NEAR(body->centre.z, at.z, 0.0001f + 1e-5f * std::fabs(at.z));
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
    EXPECT_EQ(phases, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7, 8, 9}));
}
// The match HUD in a client match: made for the local player when the match information arrives, driven by the
// presentation step, told of the round start and of the player's death through its own listeners.
class CClientHudMatchTest : public CClientMatchTest
{
protected:
    void BuildWithHud(bool writeConfig)
    {
        if (writeConfig)
            WriteJson(m_json, "hud_config.json", R"({"firereticle_len": 0.25, "hitreticle_len": 0.5})");
        else
            std::remove((m_json + "/hud_config.json").c_str()); // the scratch copy of the default data has one
        WriteJson(m_json, "postmatchtags_config.json",
                  R"({"smarttags": {"fadetime": 0.2, "small_transit": 0.1, "small_tag_dist": 1000.0}})");
        clientConfig = R"({"hud": {"update_lag": 500}, "respawn_fade": {"begin": 2.0, "in": 1.0}})";
        Build(1, 30);
        client->showsGraphics = true;
        client->hudCanvas = &canvas;
        present = true;
    }
    SQorPlayerHud* Hud() const { return client->localPlayers[0]->hud.get(); }
    u64 CanvasCalls(const std::string& prefix) const
    {
        u64 n = 0;
        for (const std::string& call : canvas.calls)
            n += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }

    CRecordingHudCanvas canvas;
};

TEST_F(CClientHudMatchTest, TheLocalPlayersHudFollowsTheRoundStartAndItsDeathAndDrawsFromThePresentationStep)
{
    BuildWithHud(true);
    EXPECT_EQ(Hud(), nullptr) << "no HUD before the match information";
    Start();
    for (int frame = 0; frame < 900 && Hud() == nullptr; ++frame)
        Step();
    ASSERT_NE(Hud(), nullptr) << "the match information made the HUD";
    EXPECT_EQ(&Hud()->hud.canvas, &canvas);
    EXPECT_EQ(Hud()->hud.respawnFadeState, 0);
    EXPECT_TRUE(canvas.calls.empty()) << "nothing is drawn before play";

    for (int frame = 0; frame < 900 && client->phase != CQorClient::kPhasePlaying; ++frame)
        Step();
    ASSERT_EQ(client->phase, CQorClient::kPhasePlaying);
    EXPECT_EQ(Hud()->hud.respawnFadeState, 3) << "the round start reached the HUD's listener";
    EXPECT_GT(Hud()->hud.respawnFadeTimer, 0.0f);
    EXPECT_LT(Hud()->hud.respawnFadeTimer, 2.0f) << "the fade-in counts down in the presented frames";

    // Each presented frame in play updates the HUD by the frame time and draws it on the client's canvas.
    const u64 framesBefore = Hud()->frames;
    canvas.calls.clear();
    Hud()->hud.fireReticleTimer = 1.0f;
    for (int frame = 0; frame < 5; ++frame)
        Step();
    EXPECT_EQ(Hud()->frames, framesBefore + 5);
    EXPECT_FLOAT_EQ(Hud()->hud.frameTime, client->GetScaledFrameTime());
    EXPECT_LT(Hud()->hud.fireReticleTimer, 1.0f);
    EXPECT_EQ(CanvasCalls("viewport"), 2 * 5u) << "the HUD and its smart tags once per presented frame";
    Hud()->hud.fireReticleTimer = 0.0f;
    Hud()->hud.OnShotFired();
    EXPECT_FLOAT_EQ(Hud()->hud.fireReticleTimer, 0.25f) << "the HUD read the game's hud_config.json";

    // The server kills the local player: its streak's points end.
    Hud()->hud.killstreakScore = 7;
    const u64 deathsBefore = peers[0]->Of("SQorPlayerDeath").size();
    server->KillPlayer(server->GetPlayer(0), 2);
    for (int frame = 0; frame < 60 && peers[0]->Of("SQorPlayerDeath").size() == deathsBefore; ++frame)
        Step();
    Step();
    ASSERT_GT(peers[0]->Of("SQorPlayerDeath").size(), deathsBefore);
    ASSERT_EQ(client->phase, CQorClient::kPhasePlaying) << "still in the round: only the death reset the streak";
    EXPECT_EQ(Hud()->hud.killstreakScore, 0u);

    // The HUD's listeners leave with its player: a death posted after the client is gone reaches nothing.
    client.reset();
    const u16 death = 0x0210;
    peers[0]->Broadcaster()->PostLocalEvent(CSymbol64::HashString("SQorPlayerDeath"), "SQorPlayerDeath", &death,
                                            sizeof(death));
}

TEST_F(CClientHudMatchTest, WithoutAHudConfigurationTheMatchRunsWithoutAHud)
{
    BuildWithHud(false);
    Start();
    for (int frame = 0; frame < 900 && client->phase != CQorClient::kPhasePlaying; ++frame)
        Step();
    ASSERT_EQ(client->phase, CQorClient::kPhasePlaying);
    EXPECT_EQ(Hud(), nullptr);
    EXPECT_TRUE(client->hudConfigMissingLogged);
    EXPECT_TRUE(canvas.calls.empty());
}

// A whole match as its local player sees it: the HUD's round timer, round info and smart tags in play, the kill
// feed of another player's death, the scoreboard's groups, the post-match countdown and waves, and the award
// pages, with the screens as scripts.
class CClientHudLongMatchTest : public CClientHudMatchTest
{
protected:
    void SetUp() override
    {
        CClientHudMatchTest::SetUp();
        scripts = std::make_unique<CScriptHostScope>();
        const std::string texts = "game_text <- { [" + std::to_string(static_cast<i64>(CSymbol64::HashString(
                                      "has_died"))) + "] = \"has died\" };\ngame_color <- {};\n";
        ASSERT_NE(scripts->Load("text_data", texts.c_str()), nullptr);
        notificator = scripts->Load("ui_notificator", R"(
class central_notification { message = null; bold = null; color = null; timeleft = 0.0; scalefx = false;
    constructor() { message = ["", "", ""]; bold = [false, false, false]; color = [0, 0, 0]; } }
c_viewp0 <- []; lt_viewp0 <- [];
)");
        scoreboard = scripts->Load("scoreboard", "setup <- false; current_wave <- -1;\n");
        level = scripts->Load("level_experience", "stats <- [{}]; io <- {state = 0}; viewports <- 0;\n");
        prestige = scripts->Load("prestige", "stats <- [{}]; io <- {state = 0}; viewports <- 0;\n");
        ASSERT_NE(notificator, nullptr);
        ASSERT_NE(scoreboard, nullptr);
        ASSERT_NE(level, nullptr);
        ASSERT_NE(prestige, nullptr);
        WriteJson(m_json, "hud_config.json", R"({
            "smarttags": {"fadetime": 0.2, "small_transit": 0.1},
            "awaremarkers": {"near_dist": 5.0, "far_dist": 40.0, "min_scale": 0.5, "max_scale": 1.0},
            "round_info": {"sequence": {"layers": [{"name": "roundn", "text": ""}, {"name": "roundt", "text": ""}]}}})");
        clientConfig = R"({"hud": {"update_lag": 500},
            "post_match": {"timeout_sequence": {"layers": [{"name": "countdown_text", "text": ""}]}}})";
        Build(1, 3);
        client->showsGraphics = true;
        client->hudCanvas = &canvas;
        present = true;
    }
    void TearDown() override
    {
        client.reset();
        scripts.reset();
        CClientHudMatchTest::TearDown();
    }
    // The final pose and the awards last long enough for their countdowns to show.
    std::string EditCommonConfig(std::string config) const override
    {
        const std::string key = "\"postmatch\": {";
        config.insert(config.find(key) + key.size(), "\"idle_time\": 0.5, ");
        const std::string awards = "\"awards\": {";
        config.insert(config.find(awards) + awards.size(), "\"timer\": 2.0, \"prestige_time\": 1.0, ");
        return config;
    }
    // One frame of both programs; the client's players get bodies the client cannot make without their assets.
    void StepWithBodies()
    {
        Step();
        for (u32 slot = 0; slot < 2; ++slot)
        {
            SQorEntity* entity = client->playerIds[slot] != ~0ull ? client->FindEntity(client->playerIds[slot]) : nullptr;
            if (entity != nullptr && PhGetBody(entity->GetRootBodyHandle()) == nullptr)
                AddServerBodyEntity(client.get(), entity->id,
                                    cubes.Make(client->GetZone(), {3.0f * static_cast<f32>(slot), 1.0f, 4.0f}, true));
        }
    }
    // Steps until the client reaches phase, at most frames frames.
    void StepTo(u32 phase, int frames)
    {
        for (int frame = 0; frame < frames && client->phase != phase; ++frame)
            StepWithBodies();
    }
    // The texts drawn since the canvas was last cleared.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const std::string& call : canvas.Find("text "))
            out.push_back(call.substr(5, call.find(" colour ") - 5));
        return out;
    }

    CCubeMaker cubes;
    std::unique_ptr<CScriptHostScope> scripts;
    CSquirrelScript* notificator = nullptr;
    CSquirrelScript* scoreboard = nullptr;
    CSquirrelScript* level = nullptr;
    CSquirrelScript* prestige = nullptr;
};

TEST_F(CClientHudLongMatchTest, TheHudShowsTheMatchFromPlayThroughTheAwards)
{
    Start();
    StepTo(CQorClient::kPhasePlaying, 900);
    ASSERT_EQ(client->phase, CQorClient::kPhasePlaying);
    ASSERT_NE(Hud(), nullptr);
    EXPECT_EQ(client->roundLength, ReadAt<f32>(peers[0]->Of("SQorPrepareMatch")[0].bytes, 20));
    EXPECT_GE(client->roundLength, 3.0f);

    // The round timer shows the time left of the client's round clock; the round info shows round 1 of 1.
    for (int frame = 0; frame < 30; ++frame)
        StepWithBodies();
    canvas.calls.clear();
    StepWithBodies();
    const IQorHudSource& source = Hud()->source;
    const unsigned left = static_cast<unsigned>(std::ceil(source.GetRemainingTime()));
    char timer[16];
    std::snprintf(timer, sizeof(timer), "%u:%02u", left / 60, left % 60);
    const std::vector<std::string> texts = Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), timer), texts.end()) << timer;
    EXPECT_LT(source.GetRemainingTime(), 3.0f);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "1"), 2) << "round 1 of 1";

    // The other human is tagged or marked from the client's own entity of its slot; the own player never is.
    SQorSmartTagSet& tags = Hud()->hud.smartTags;
    const u64 other = client->playerIds[1];
    const u64 own = client->playerIds[0];
    ASSERT_NE(other, ~0ull);
    EXPECT_TRUE(tags.tags.Find(other) != nullptr || tags.markers.Find(other) != nullptr);
    EXPECT_EQ(tags.tags.Find(own), nullptr);
    EXPECT_EQ(tags.markers.Find(own), nullptr);

    // Another player's death reaches the kill feed with its name.
    const u64 deaths = peers[0]->Of("SQorPlayerDeath").size();
    server->KillPlayer(server->GetPlayer(1), 2);
    for (int frame = 0; frame < 60 && peers[0]->Of("SQorPlayerDeath").size() == deaths; ++frame)
        StepWithBodies();
    StepWithBodies();
    ASSERT_GE(notificator->GetSize("lt_viewp0"), 1u);
    std::string feed;
    for (int part = 0; part < 3; ++part)
        feed += std::string(notificator->GetString(("lt_viewp0[0]|message[" + std::to_string(part) + "]").c_str(),
                                                   "", false)) + "|";
    EXPECT_NE(feed.find(client->GetSlotName(1)), std::string::npos) << feed;

    // After the round: the scoreboard's groups (each player its own alliance), the waves and the countdown.
    StepTo(CQorClient::kPhasePostMatch, 900);
    ASSERT_EQ(client->phase, CQorClient::kPhasePostMatch);
    ASSERT_NE(client->GetPostMatchCamera(), nullptr);
    canvas.calls.clear();
    // The post-match view draws its tags (the HUD itself draws nothing after play) and targets the players that
    // have landed. The players fall through this test's level, so whether a tag shows is left to the view's tests.
    u32 landedWord = 0;
    bool tagsDrawn = false;
    bool countdownDrawn = false;
    for (int frame = 0; frame < 900 && client->phase != CQorClient::kPhaseAwards; ++frame)
    {
        // The players have no floor to land on here: each activated one lands at once.
        for (u64 slot = 0; slot < 2; ++slot)
            if (SQorPlayerRecord* record = server->GetPlayer(slot);
                record != nullptr && (record->flags & SQorPlayerRecord::kPostMatchActivated) != 0)
                record->flags |= SQorPlayerRecord::kPostMatchLanded;
        StepWithBodies();
        if (client->postMatchView != nullptr)
            for (u64 slot = 0; slot < 2; ++slot)
                if (client->postMatchView->targets[slot] == client->playerIds[slot] &&
                    client->playerIds[slot] != ~0ull)
                    landedWord |= 1u << slot;
        tagsDrawn = tagsDrawn || !canvas.Find("subwindow smart_tags").empty();
        countdownDrawn = countdownDrawn || !canvas.Find("layout post_match post_match|layout").empty();
        canvas.calls.clear();
    }
    ASSERT_EQ(client->phase, CQorClient::kPhaseAwards);
    EXPECT_EQ(client->GetPostMatchCamera(), nullptr) << "the awards state removed the post-match camera";
    EXPECT_TRUE(tagsDrawn) << "the post-match tags were drawn";
    EXPECT_EQ(landedWord, 3u) << "both players landed and were tag targets";
    EXPECT_EQ(scoreboard->GetInteger("alliance_count", -1, false), 2);
    EXPECT_GE(scoreboard->GetInteger("current_wave", -1, false), 0) << "the post-match waves reached the screen";
    EXPECT_TRUE(countdownDrawn) << "the countdown was drawn";

    // The awards: both pages written for the one local player, then the match ends.
    EXPECT_EQ(level->GetInteger("viewports", -1, false), 1);
    EXPECT_EQ(prestige->GetInteger("viewports", -1, false), 1);
    EXPECT_EQ(level->GetInteger("io|state", -1, false), 2);
    EXPECT_EQ(prestige->GetInteger("io|state", -1, false), 0);
    canvas.calls.clear();
    StepTo(CQorClient::kPhaseEnded, 900);
    EXPECT_EQ(prestige->GetInteger("io|state", -1, false), 2) << "the prestige page followed as the timer ran down";
    EXPECT_FALSE(canvas.Find("layout post_match awards|layout").empty()) << "the awards countdown was drawn";
    EXPECT_EQ(phases, (std::vector<u32>{0, 1, 2, 3, 4, 5, 7, 8, 9}));
    for (const std::string& call : canvas.calls)
        EXPECT_EQ(call.find("nan"), std::string::npos) << call;
}
} // namespace
} // namespace NZyrQorTest
