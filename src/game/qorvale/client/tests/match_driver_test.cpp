// The match driver over a server this program hosts: one client as the server's child, a human on a user device
// and a bot, whose input updates both reach the server's records through the frames the driver runs.
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/match_driver.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace NZyrQorTest
{
namespace
{
constexpr f32 kDriverFrame = 1.0f / 60.0f;

u64 g_deferredRuns = 0;

class CQorMatchDriverTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        ResetClientWorkers();
        g_deferredRuns = 0;
    }
    void TearDown() override
    {
        driver.reset();
        SetHostedServer(nullptr);
        ResetClientWorkers();
        CServerTest::TearDown();
    }

    CTimelineDevice device;
    std::unique_ptr<CQorMatchDriver> driver;
};

TEST_F(CQorMatchDriverTest, AHostedMatchCarriesTheHumansAndTheBotsInputToTheServer)
{
    MakeServer(true);
    SetHostedServer(server);
    lobby.entrants[0].joined = true;
    lobby.entrants[0].peer = kPeerIdSelf;
    lobby.entrants[4].joined = true;
    lobby.entrants[4].ints["bot"] = 1;
    SQorClientSetup setup;
    setup.broadcaster = broadcaster;
    setup.serverPeer = kPeerIdSelf;
    setup.hostedLocally = true;
    setup.userDevices = {&device};
    driver = std::make_unique<CQorMatchDriver>(setup, server);
    CQorClient* client = driver->GetClient();
    EXPECT_EQ(client->parent, static_cast<SQorEnvironment*>(server));
    device.BindPlayer(client->localPlayers[0]);

    server->ConfigureMatch();
    SQorLocalPlayer* bot = GetBotPlayer(server, 4);
    ASSERT_NE(bot, nullptr) << "the client's hooks gave the bot slot its record";
    ASSERT_NE(server->GetPlayer(0), nullptr);
    server->matchState = kMatchStatePlaying;
    server->match.roundTime = 0.0f;
    server->match.roundLength = 1000.0f; // the round goes on through the test
    client->phase = CQorClient::kPhasePlaying;
    device.Set("PlayerF", 0.5f);
    bot->botDevice->SetControlTo(ZYR_SYM("PlayerR"), 1.0f, 0.0f);
    for (int frame = 0; frame < 4; ++frame)
    {
        m_clock.now += 16667; // the broadcaster's clock of the test
        driver->Frame(kDriverFrame);
    }
    EXPECT_EQ(server->matchState, kMatchStatePlaying);
    EXPECT_FALSE(client->IsLagging()) << "a hosted client hears itself";
    ASSERT_NE(server->GetPlayer(0), nullptr);
    EXPECT_EQ(server->GetPlayer(0)->latestInput.Axis(0), 0.5f);
    EXPECT_EQ(server->GetPlayer(4)->latestInput.Axis(1), 1.0f);

    // Work queued between frames runs at the start of the next one, from the queue client and server share.
    SetClientWorker(EQorClientWorker::PreShow, [](CQorClient*, const u8*, const u8*, u64) { ++g_deferredRuns; });
    ASSERT_TRUE(QueueClientWorker(client, EQorClientWorker::PreShow, nullptr, 0, 0));
    EXPECT_EQ(g_deferredRuns, 0u);
    driver->Frame(kDriverFrame);
    EXPECT_EQ(g_deferredRuns, 1u);
}
} // namespace
} // namespace NZyrQorTest
