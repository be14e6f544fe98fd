// A hosted match over loopback with a client in play: a human player on a connected client and a bot slot on the
// server. The client's game-state blocks must equal the server's records for the tick they name, and the bot's
// input must reach the server's record as the bot sent it.
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/server/server_hooks.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace NZyrQorTest
{
namespace
{
class CQorClientLoopbackTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        ResetClientWorkers();
        InstallBotPlayerHooks();
    }
    void TearDown() override
    {
        client.reset();
        if (server != nullptr)
            TearDownBotPlayer(server, 4);
        ResetClientWorkers();
        CServerTest::TearDown();
    }
    // One frame of both programs: the server's steps (its broadcasters pumped first), then the client's.
    void BothFrames()
    {
        Frame();
        client->ProcessEarly(kStep);
        client->Process(kStep);
        client->AdvancePhysics(kStep);
        client->PostClientPlayers(kStep);
        client->PostSync();
    }

    // The bot's frame step as installed, with the record it sent kept (its aim frame moves on after sending).
    static void KeepSentInput(CQorServer* server, u32 slot, f32 seconds)
    {
        s_sendStep(server, slot, seconds);
        if (const SQorLocalPlayer* player = GetBotPlayer(server, slot); player != nullptr)
            player->currentInput.WriteTo(s_sent);
    }

    static constexpr f32 kStep = 1.0f / 60.0f;
    static inline void (*s_sendStep)(CQorServer*, u32, f32) = nullptr;
    static inline u8 s_sent[SQorPlayerInput::kBytes] = {};
    CTimelineDevice device;
    std::unique_ptr<CQorClient> client;
};

TEST_F(CQorClientLoopbackTest, TheClientsGameStateIsTheServersAndTheBotsInputArrivesAsSent)
{
    MakeServer(true);
    u64 id = 0;
    CTestPeer* peer = AddPeer("client", 0, &id);
    server->AddPlayer(0, 0, id, false);
    SQorPlayerRecord* botRecord = server->AddPlayer(4, 1, ~0ull, true);
    ASSERT_NE(botRecord, nullptr);
    server->match.lobbySlots[4].words[0] |= 1;
    SQorLocalPlayer* bot = SetUpBotPlayer(server, 4);
    server->match.allianceScores[1] = 9;

    SQorClientSetup setup;
    setup.broadcaster = peer->Broadcaster();
    setup.serverPeer = peer->serverPeer;
    setup.userDevices = {&device};
    client = std::make_unique<CQorClient>(setup);
    device.BindPlayer(client->localPlayers[0]);
    client->phase = CQorClient::kPhasePlaying;
    // After the client, which installs the bot hooks.
    s_sendStep = GetServerHooks().botFrameStep;
    GetServerHooks().botFrameStep = &KeepSentInput;

    server->matchState = kMatchStatePlaying;
    server->match.roundTime = 0.0f;
    u32 checkedInputs = 0;
    for (int frame = 0; frame < 60; ++frame)
    {
        // The bot walks and turns on a timeline of its own controls.
        bot->botDevice->SetControlTo(ZYR_SYM("PlayerF"), (frame % 20) / 20.0f, 0.0f);
        bot->botDevice->SetControlTo(ZYR_SYM("AltLR"), frame % 2 == 0 ? 0.5f : -0.5f, 0.0f);
        device.Set("PlayerR", (frame % 10) / 10.0f);
        u8 sent[SQorPlayerInput::kBytes];
        std::memcpy(sent, s_sent, sizeof(sent));
        const bool hadSent = frame > 0;
        const u32 stampBefore = botRecord->inputStamp;
        BothFrames();
        // A tick that took one new update holds the update the bot sent in the previous frame.
        if (hadSent && botRecord->inputStamp != stampBefore)
        {
            EXPECT_EQ(std::memcmp(botRecord->latestInput.bytes, sent, SQorPlayerInput::kBytes), 0) << frame;

            ++checkedInputs;
        }
    }
    EXPECT_GT(checkedInputs, 30u);

    // Records stop changing after play; the client's last game state must be the server's.
    server->matchState = kMatchStatePostMatch;
    for (int frame = 0; frame < 20; ++frame)
        BothFrames();
    // The post-match step moves the round time on after each frame's network step: one more sends the last.
    server->NetworkStep(kStep);
    for (int i = 0; i < 30; ++i)
        Pump();
    EXPECT_FLOAT_EQ(client->currentState.time, static_cast<f32>(server->GameStateTick()) * 0.008333334f);
    for (u32 slot : {0u, 4u})
        EXPECT_EQ(std::memcmp(&client->currentState.players[slot], &server->match.playerStates[slot], 172), 0)
            << "slot " << slot;
    EXPECT_EQ(client->currentState.teamScores[1], 9u);
    EXPECT_NE(client->roundTimestamp, ~0u) << "the timestamps reached the client";
}
} // namespace
} // namespace NZyrQorTest
