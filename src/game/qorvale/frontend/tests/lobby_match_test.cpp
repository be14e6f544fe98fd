// A whole offline match through the front end without graphics: the user hosts a closed lobby (its own hosted
// server on the user's broadcaster, as the program makes it), adds two bots, readies and starts; the lobby screen
// makes the match client with the user's local player, records the match frame by frame as the render step offers
// them, tears the client down when the match is over and opens the recording in its viewer, which plays it to the
// clip's end; the saved replay then opens from the replay browser and plays through as well.
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/frame_stats.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lobby_client_match.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/replay_saves.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_recording.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/online_lobby.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include "broadcast/broadcaster.h"
#include "json/json.h"
#include "netservice/ns_lobby.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace NZyrQorTest
{
namespace
{
constexpr f32 kStep = 1.0f / 60.0f;
constexpr const char* kLoadout = R"({"loadout": [{"form": "brawler"}]})";

i64 LobbyMatchGameData(CQorServer*, const char* path, i64 def)
{
    if (std::strstr(path, "slotalliances[") != nullptr)
        return std::atoi(std::strstr(path, "slotalliances[") + std::strlen("slotalliances["));
    if (std::strstr(path, "roundcountidx") != nullptr || std::strstr(path, "roundlengthidx") != nullptr)
        return 0;
    return def;
}

class CLobbyMatchTest;

// The user's services with the program's hosted server: a match server on the user's broadcaster that reads the
// user's lobby, the program's hosted server while it lives.
class CHostingServices : public CQorUserServices
{
public:
    explicit CHostingServices(CLobbyMatchTest* test) : m_test(test) {}
    void QueueNotice(const char*, const char*, u32, f32) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return true; }
    void DisconnectServices(CNSLobby*) override {}
    void CreateHostedServer(bool offlineMatch) override;
    void DestroyHostedServer() override;

private:
    CLobbyMatchTest* m_test;
};

class CLobbyMatchTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        ResetServerHooks();
        m_json = UseScratchData();
        WriteJson(m_json, "gibs.json", "{}");
        WriteJson(m_json, "screen_stats.json", R"({"scoreboard": ["Kills"], "postround": ["Deaths"]})");
        std::string common = kTestCommonConfig;
        common.insert(1, R"("match_length": [[0, 1]], "round_length": [[0, 1]], "first_preround_time": 0.5,
            "preround_time": 0.5, "postround_time": 0.1, "awards": {"calculation_time": 0.1, "idle_time": 0.1},)");
        WriteJson(m_json, "common_config.json", common);
        WriteJson(m_json, "client_config.json", R"({"hud": {"update_lag": 500}})");
        WriteJson(m_json, "netconfig_client.json",
                  R"({"broadcaster_init":{"port":0,"retries":8,"allow_incoming":true}})");
        const std::string config = R"({"recorder":{"min_frame_delay":0.0},"replaysdb_path":")" +
                                   (m_scratch / "replays") + R"("})";
        ASSERT_EQ(m_config.ParseText(config.c_str(), config.size()), kOk);
        ASSERT_EQ(m_profile.ParseText(kLoadout, std::strlen(kLoadout)), kOk);
        GetServerHooks().gameDataInt = &LobbyMatchGameData;
        GetServerHooks().hasGameData = [](CQorServer*) { return true; };
        SetQorGameData(&m_data);

        m_user = std::make_unique<CQorUser>(&m_config, nullptr, m_json.c_str(),
                                            std::make_unique<CHostingServices>(this));
        m_user->SetFrameLimiterEnabled(false);
        m_match = std::make_unique<CQorLobbyClientMatch>(m_user.get(), nullptr);
        m_user->SetLobbyMatch(m_match.get());
        m_user->EnterState(kQorStateMainMenu);
        m_user->SetUpNetwork();
        ASSERT_TRUE(m_user->IsBroadcasterStarted());
        SQorLocalUser local;
        local.platformIndex = 0;
        local.id.provider = 4;
        local.id.account = 77;
        m_user->AddLocalUser(local);
        m_user->EnterState(kQorStateMainMenu);
        for (const char* screen : {"lobby", "ingame", "replay_browser"})
            m_user->GetScreens().Make(screen);
    }
    void TearDown() override
    {
        m_user.reset();
        m_match.reset();
        DestroyServer();
        SetQorGameData(nullptr);
        ResetServerHooks();
        CQorEnvTest::TearDown();
    }

public:
    void CreateServer(bool offline)
    {
        DestroyServer();
        m_serverLobby = std::make_unique<CQorOnlineLobby>(m_user->GetLobby());
        m_server = NewFromCurrent<CQorServer>(nullptr, m_user->GetBroadcaster(), m_serverLobby.get(), offline);
        SetHostedServer(m_server);
        m_user->SetHostedServer(m_server);
        ++m_serversMade;
    }
    void DestroyServer()
    {
        if (m_server == nullptr)
            return;
        if (m_user != nullptr)
            m_user->SetHostedServer(nullptr);
        SetHostedServer(nullptr);
        DeleteFromCurrent(m_server);
        m_server = nullptr;
        m_serverLobby.reset();
    }

protected:
    CQorLobbyScreen* Screen() { return m_user->GetLobbyScreen(); }
    CNSLobby* Lobby() { return m_user->GetLobby(); }

    // One frame of the program in its order: the hosted server's network step, the front end's processing (the
    // server's fibers, then the user's frame), its menus, the frame's sync and the render step's offer of the
    // frame to the recorder. The host's chooser answers with the player's loadout, as its player would.
    void Frame()
    {
        if (m_server != nullptr)
        {
            m_server->NetworkStep(kStep);
            m_server->RunFibers(kServerDeferredEventBudget);
        }
        m_user->Process(kStep);
        m_user->UpdateMenus();
        m_user->FrameSync();
        if (CQorClient* client = m_match->GetClient())
        {
            m_sawClient = true;
            m_maxPhase = std::max(m_maxPhase, client->phase);
            if (client->phase == CQorClient::kPhaseChooser && !client->localPlayers.empty())
            {
                m_sawChooser |= client->localPlayers[0]->GetChooser() != nullptr;
                client->localPlayers[0]->SendPreRoundClient(m_profile, true);
            }
        }
        m_match->CaptureFrame(SQorFrameStatsSample{});
        ::usleep(500);
    }
    template <class F> bool RunUntil(F done, int frames)
    {
        for (int frame = 0; frame < frames; ++frame)
        {
            Frame();
            if (done())
                return true;
        }
        return false;
    }

    std::string m_json;
    CJson m_config;
    CJson m_profile;
    CMapGameData m_data;
    std::unique_ptr<CQorUser> m_user;
    std::unique_ptr<CQorLobbyClientMatch> m_match;
    std::unique_ptr<CQorOnlineLobby> m_serverLobby;
    CQorServer* m_server = nullptr;
    int m_serversMade = 0;
    bool m_sawClient = false;
    bool m_sawChooser = false;
    u32 m_maxPhase = 0;
};

void CHostingServices::CreateHostedServer(bool offlineMatch)
{
    m_test->CreateServer(offlineMatch);
}

void CHostingServices::DestroyHostedServer()
{
    m_test->DestroyServer();
}

TEST_F(CLobbyMatchTest, AnOfflineLobbyMatchWithTwoBotsIsRecordedAndPlayedBack)
{
    const char* settings = R"({"options":{"closedlobby":true},"loadout":[{"form":"brawler"}],"classes":[1]})";
    ASSERT_EQ(m_user->GetOfflineMatchSettings().ParseText(settings, std::strlen(settings)), kOk);
    m_user->HostLobby(true);
    ASSERT_TRUE(RunUntil([&] { return Screen() != nullptr && Screen()->GetState() == CQorLobbyScreen::kInLobby; },
                         400))
        << "user state " << m_user->GetState();
    EXPECT_EQ(m_serversMade, 1) << "the spawned offline lobby hosts its own server";
    for (u64 bot = 0; bot < 2; ++bot)
    {
        Screen()->AddDummy();
        ASSERT_TRUE(RunUntil([&] { return Screen()->GetBotsAdded() == bot + 1; }, 400)) << "bot " << bot;
    }
    ASSERT_EQ(Lobby()->CountOccupiedSlots(), 3u);
    Lobby()->SetEntrantBool(0, "readytoplay", true);
    Frame();
    m_user->GetScreens().SetBool("lobby", "command_start", true);

    ASSERT_TRUE(RunUntil([&] { return Screen()->GetState() == CQorLobbyScreen::kMatchRunning; }, 400))
        << "lobby screen state " << Screen()->GetState();
    ASSERT_NE(m_match->GetClient(), nullptr);
    ASSERT_EQ(m_match->GetClient()->localPlayers.size(), 1u) << "the host's one local player";
    EXPECT_EQ(SQorEnvironment::GetLocalClient(), m_match->GetClient()) << "the program's client";
    EXPECT_EQ(m_server->GetClient(), m_match->GetClient()) << "the hosting server sees its client";
    EXPECT_EQ(m_match->GetUserEntries()[0].slot, 0u);
    ASSERT_NE(m_server, nullptr);
    for (u32 slot = 1; slot <= 2; ++slot)
    {
        ASSERT_NE(m_server->GetPlayer(slot), nullptr) << slot;
        EXPECT_TRUE(m_server->IsBotSlot(slot)) << "the lobby's bots play on the hosted server";
    }
    ASSERT_NE(Screen()->GetRecorder(), nullptr);

    // The match: one round, the post-match and the awards, until the client is torn down.
    ASSERT_TRUE(RunUntil([&] { return Screen()->GetState() == CQorLobbyScreen::kInLobby && !m_match->HasClient(); },
                         3000))
        << "client phase " << m_maxPhase << ", server state " << (m_server != nullptr ? m_server->matchState : -1);
    EXPECT_GE(m_maxPhase, static_cast<u32>(CQorClient::kPhasePlaying)) << "the round was played";
    EXPECT_EQ(SQorEnvironment::GetLocalClient(), nullptr);
    EXPECT_TRUE(m_sawChooser) << "the host's player chose its form on the front end's chooser";
    ASSERT_NE(Screen()->GetRecorder(), nullptr) << "the recording stays for the replay panel";
    EXPECT_GT(Screen()->GetRecorder()->GetTrailer().GetInt("clips[0]|frames", 0), 10) << "every frame of the round";

    // The embedded viewer opens on the recording and plays the clip to its end.
    ASSERT_TRUE(RunUntil([&] { return Screen()->GetMatchViewer() != nullptr; }, 10));
    CQorViewer* viewer = Screen()->GetMatchViewer();
    ASSERT_TRUE(RunUntil(
        [&] { return viewer->IsReady() && viewer->currentClip == 0 && viewer->currentTime >= viewer->GetClipEnd(); },
        3000))
        << "viewer state " << viewer->loadState << " time " << viewer->currentTime << " of " << viewer->GetClipEnd();
    EXPECT_GT(viewer->GetClipEnd(), viewer->GetClipStart());
    // The lobby natives see the same viewer through the published lobby screen.
    ASSERT_EQ(GetQorLobbyScreenView(), static_cast<IQorLobbyScreenView*>(Screen()));
    IQorReplayViewerControl* control = GetQorLobbyScreenView()->GetViewer();
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(control->IsAvailable());
    EXPECT_EQ(control->GetClipEndTime(), viewer->GetClipEnd());

    // Saved, the recording is the browser's first entry and plays through from there too.
    ASSERT_TRUE(Screen()->SaveReplay());
    ASSERT_TRUE(Screen()->WaitForSaveJob());
    const std::string saved = Screen()->GetLastSavePath();
    CQorRecording recording;
    ASSERT_EQ(recording.ReadFile(saved.c_str(), true, true), kOk) << saved;
    EXPECT_GE(recording.GetInfo().GetCount("clips"), 1u);
    EXPECT_GT(recording.GetInfo().GetInt("clips[0]|frames", 0), 10);
    EXPECT_STREQ(recording.GetInfo().GetString("clips[0]|name", ""), "ROUND 1 OF 1");
    EXPECT_STREQ(recording.GetInfo().GetString("clips[0]|player_name[1]", ""), "Dummy 1");
    EXPECT_STREQ(recording.GetInfo().GetString("clips[0]|player_name[2]", ""), "Dummy 2");
    EXPECT_GT(recording.GetInfo().GetReal("clips[0]|time_span[1]", 0.0), 0.9) << "the whole one-second round";
    m_user->LeaveLobby();
    ASSERT_EQ(Screen(), nullptr);
    m_user->EnterState(kQorStateReplayBrowser);
    m_user->AdvanceTimers(1.0f);
    m_user->UpdateMenus();
    EXPECT_STREQ(m_user->GetScreens().GetString("replay_browser", "replays[0]", ""), "Game #1");
    m_user->GetScreens().SetInt("replay_browser", "command_view", 0);
    m_user->UpdateMenus();
    ASSERT_NE(m_user->GetViewer(), nullptr);
    CQorViewer* browsed = m_user->GetViewer();
    ASSERT_TRUE(RunUntil(
        [&] {
            browsed->frameTime = kStep;
            return browsed->IsReady() && browsed->currentClip == 0 && browsed->currentTime >= browsed->GetClipEnd();
        },
        3000));
    EXPECT_EQ(browsed->loadState, CQorViewer::kReplayReady);
}
} // namespace
} // namespace NZyrQorTest
