// The server hosted by the running game without graphics: the game's frame drives the network step, the update,
// the physics step and the bot job (on the engine's task kernel, joined at the frame's sync wait), while the host
// harness pumps the match broadcaster as the front end would.
#include "broadcast/tests/broadcast_test_support.h"
#include "engine/testing/engine_test_capacities.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "os/sys_os.h"

#include <gtest/gtest.h>

#include <cstring>

namespace NZyrQorTest
{
namespace
{
// Puts a real broadcaster, a server and a loopback client on one manual clock, so time moves only
// when the test moves it. The client must connect before it can be admitted to the lobby, put in
// the match group and seated beside a bot; only then do the game's frames run. Hook counts show
// what ran in those frames, and the client's received messages show what was sent. The global
// links to the server are taken down before the server, and the server before its broadcaster.
class HostedGame : public CQorGameSuiteTest
{
};

TEST_F(HostedGame, TheGamesFramesRunTheHostedServerAndPeersGetItsStreams)
{
    SetSourceDbRoot(ZYR_SOURCE_DB_DIR);
    ResetEntityHooks();
    ResetServerHooks();
    CQorvale game;
    game.GetMainArgs().Parse("qorclient -synthetic_test");
    ASSERT_EQ(CQorvale::Initialize(&game, 0, 0, 1), kOk) << CLogCapture::All(kLogError);
    {
        // The clock, lobby and peer live in this inner block, so they are gone before
        // game.Shutdown runs.
        SManualClock clock;
        CJson init;
        const char* text = R"({"broadcaster_init": {"allow_incoming": true, "name": "host"}})";
        ASSERT_EQ(init.ParseText(text, std::strlen(text)), kOk);
        ASSERT_EQ(init.BuildCache(), kOk);
        CBroadcaster* broadcaster = CBroadcaster::Create();
        broadcaster->SetClock(clock.Get());
        ASSERT_TRUE(broadcaster->Configure(init, ZYR_SYM("broadcaster_init")));
        CTestLobby lobby;
        CQorServer* server = NewFromCurrent<CQorServer>(&game, broadcaster, &lobby, false);
        ASSERT_EQ(server->matchState, 0);
        SetHostedServer(server);
        GetQorGameState().links.server = server;

        CTestPeer peer("client", &clock);
        peer.serverPeer = peer.Broadcaster()->Connect(Loopback(broadcaster->GetEndpoint().GetPort()), nullptr, nullptr);
        // ~0 means no peer found yet, and the loop condition tests it first so that
        // IsPeerConnected is not asked about it. The limit is 200 steps of 12 ms, or 2.4 s of
        // clock time.
        u64 id = ~0ull;
        for (int i = 0; i < 200 && (id == ~0ull || !broadcaster->IsPeerConnected(id)); ++i)
        {
            clock.now += 12000;
            broadcaster->Update();
            peer.Broadcaster()->Update();
            id = broadcaster->FindPeerByAddress(Loopback(peer.station.Port()));
        }
        ASSERT_TRUE(broadcaster->IsPeerConnected(id));
        lobby.Admit(0, id, broadcaster);
        broadcaster->GetPeerGroups(id) |= kQorPeerGroupMatch;
        server->AddPlayer(0, 0, id, false);
        // The bot in slot 4 has no connection, hence the ~0 peer id.
        server->AddPlayer(4, 1, ~0ull, true);
        server->botControllers[4] = server;
        server->matchState = kMatchStatePlaying;
        server->match.roundTime = 0.0f;

        for (int frame = 0; frame < 30; ++frame)
        {
            // 16667 microseconds is about a sixtieth of a second, so thirty frames cover half a
            // second.
            clock.now += 16667;
            broadcaster->Update();
            peer.Broadcaster()->Update();
            CQorvale::RunFrame(&game);
        }
        // Nothing new is simulated here; the extra pumps let the last frame's messages reach the
        // peer.
        for (int i = 0; i < 5; ++i)
        {
            clock.now += 12000;
            broadcaster->Update();
            peer.Broadcaster()->Update();
        }
        EXPECT_EQ(GetServerHookCalls(EQorServerHook::StepPlayer), 60u) << "two players, thirty frames";
        EXPECT_EQ(GetServerHookCalls(EQorServerHook::BotPostStep), 30u);
        EXPECT_EQ(GetServerHookCalls(EQorServerHook::BotPostSync), 30u);
        // Zero shows that no job is still counted after the last frame's wait.
        EXPECT_EQ(game.GetMasterSyncCounter()->load(), 0u);
        EXPECT_GT(server->match.roundTime, 0.0f);
        for (const char* stream : {"SQorUpdateTimestamp", "SQorUpdateSim", "SQorGameStateUpdate",
                                   "SQorClientPlayerStateUpdate", "SQorUpdateCarries"})
            EXPECT_FALSE(peer.Of(stream).empty()) << stream;

        server->botControllers[4] = nullptr;
        GetQorGameState().links.server = nullptr;
        SetHostedServer(nullptr);
        DeleteFromCurrent(server);
        CBroadcaster::Destroy(&broadcaster);
    }
    EXPECT_EQ(game.Shutdown(), kOk);
    ResetServerHooks();
    ResetEntityHooks();
}
} // namespace
} // namespace NZyrQorTest
