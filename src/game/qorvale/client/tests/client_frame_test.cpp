#include "broadcast/broadcast_wire.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "os/time_source.h"
#include "physics/ph_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace NZyrQorTest
{
namespace
{
constexpr f32 kClientFrame = 1.0f / 60.0f;

class CQorClientFrameTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        ResetClientWorkers();
    }
    void TearDown() override
    {
        client.reset();
        ResetClientWorkers();
        CServerTest::TearDown();
    }
    // A client on a peer connected to the server, with "hud|update_lag" as given.
    void MakeConnectedClient(i64 updateLag, u32 devices = 1)
    {
        WriteJson(m_json, "client_config.json", R"({"hud": {"update_lag": )" + std::to_string(updateLag) + "}}");
        MakeServer(true);
        peer = AddPeer("client", 0, &peerOnServer);
        SQorClientSetup setup;
        setup.broadcaster = peer->Broadcaster();
        setup.serverPeer = peer->serverPeer;
        for (u32 i = 0; i < devices; ++i)
            setup.userDevices.push_back(&device);
        client = std::make_unique<CQorClient>(setup);
    }
    // Moves the clock on with only the client's broadcaster running: the server says nothing.
    void Silence(u64 micros)
    {
        m_clock.now += micros;
        peer->Broadcaster()->Update();
    }
    // The server says something to the client and both broadcasters run.
    void Hear()
    {
        const u32 word = 0;
        broadcaster->Send(ZYR_SYM("SQorPause").Value(), 0, &word, 4, nullptr, 0, peerOnServer, ~0ull, 1.0f, ~0ull);
        PumpFor(3);
    }
    u64 Steps() { return GetCurrentPhWorld()->GetStepCount(); }

    CTimelineDevice device;
    CTestPeer* peer = nullptr;
    u64 peerOnServer = ~0ull;
    std::unique_ptr<CQorClient> client;
};

TEST_F(CQorClientFrameTest, ASilentServerFreezesTheLiveWorldUntilItIsHeardAgain)
{
    MakeConnectedClient(500);
    client->phase = CQorClient::kPhasePlaying;
    Hear();
    client->Process(kClientFrame);
    EXPECT_FALSE(client->IsLagging());
    u64 before = Steps();
    client->AdvancePhysics(kClientFrame);
    EXPECT_GT(Steps(), before) << "a heard server lets physics run";

    Silence(400000);
    client->Process(kClientFrame);
    EXPECT_FALSE(client->IsLagging()) << "400 ms is within the allowed 500";
    Silence(200000);
    client->Process(kClientFrame);
    EXPECT_TRUE(client->IsLagging()) << "600 ms of silence";
    before = Steps();
    client->AdvancePhysics(kClientFrame);
    client->PostClientPlayers(kClientFrame);
    EXPECT_EQ(Steps(), before) << "physics stands still while lagging";
    client->phase = CQorClient::kPhasePostMatch;
    client->AdvancePhysics(kClientFrame);
    EXPECT_EQ(Steps(), before);

    Hear();
    client->Process(kClientFrame);
    EXPECT_FALSE(client->IsLagging()) << "the next frame that hears the server resumes";
    client->AdvancePhysics(kClientFrame);
    EXPECT_GT(Steps(), before);

    // Outside play and post-match physics never runs, lagging or not.
    client->phase = 6;
    before = Steps();
    client->AdvancePhysics(kClientFrame);
    EXPECT_EQ(Steps(), before);
}

TEST_F(CQorClientFrameTest, WithoutAnAllowedLagAnySilenceLagsAndAnUnknownServerAlways)
{
    MakeConnectedClient(0);
    Hear();
    Silence(1000);
    client->Process(kClientFrame);
    EXPECT_TRUE(client->IsLagging()) << "1 ms over 0";
    client->serverPeer = kPeerIdSelf;
    Silence(10000000);
    client->Process(kClientFrame);
    EXPECT_FALSE(client->IsLagging()) << "a hosted client hears itself";
    EXPECT_EQ(client->GetServerSilenceMilliseconds(), 0.0f);
    client->serverPeer = 0x7777;
    EXPECT_TRUE(std::isinf(client->GetServerSilenceMilliseconds()));
    client->Process(kClientFrame);
    EXPECT_TRUE(client->IsLagging());
}

TEST_F(CQorClientFrameTest, PendingEntityUpdatesAreAppliedOnceEachAndEmptied)
{
    MakeConnectedClient(500, 2);
    EXPECT_EQ(QorParallelJobCount(9, CQorClient::kUpdateEntityChunk, 8), 2u)
        << "9 updates in chunks of 4 over 8 workers: 3 jobs, the caller takes one";
    client->pendingEntityUpdates.resize(9);
    client->Process(kClientFrame);
    EXPECT_EQ(GetAppliedUpdateCalls(), 9u);
    EXPECT_EQ(client->appliedUpdateCount, 9u);
    EXPECT_TRUE(client->pendingEntityUpdates.empty());
    EXPECT_EQ(client->flags & kQorEnvViewCountMask, 2u) << "two local players";
    client->Process(kClientFrame);
    EXPECT_EQ(client->appliedUpdateCount, 0u);
    EXPECT_EQ(GetAppliedUpdateCalls(), 9u);
}

TEST_F(CQorClientFrameTest, TheClockFollowsRealTimeOnlyInPlayPostMatchAndAwards)
{
    MakeConnectedClient(500);
    client->timeScale = 0.5f;
    struct SCase
    {
        u32 phase;
        bool moves;
    };
    const SCase cases[] = {{5, true}, {6, false}, {7, true}, {8, true}, {4, false}, {0, false}};
    for (const SCase& c : cases)
    {
        client->phase = c.phase;
        client->clockMicros = 123;
        client->clockBase = 1000000;
        client->clockBaseTime = GetTimeMicroseconds();
        client->roundTime = 0.0f;
        EXPECT_EQ(client->ProcessEarly(0.1f), 0.05f);
        EXPECT_EQ(client->clockMicros >= 1000000, c.moves) << c.phase;
        EXPECT_EQ(client->roundTime, c.moves ? 0.1f : 0.0f) << c.phase;
    }
}
} // namespace
} // namespace NZyrQorTest
