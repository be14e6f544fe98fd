// A whole offline match through the front end without graphics: the user hosts a closed lobby (its own hosted
// server on the user's broadcaster, as the program makes it), adds two bots, readies and starts; the lobby screen
// makes the match client with the user's local player, records the match frame by frame as the render step offers
// them, tears the client down when the match is over and opens the recording in its viewer, which plays it to the
// clip's end; the saved replay then opens from the replay browser and plays through as well.
#include "game/qorvale/frontend/tests/lobby_match_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace NZyrQorTest
{
namespace
{
using CLobbyMatchTest = CLobbyMatchFixture;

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
    // The bots' loadouts name no scene, so only the host's player has a form to line up.
    ASSERT_EQ(m_rounds.size(), 1u) << "the chooser opened once, before the one round";
    EXPECT_EQ(m_rounds[0].lineupSeen, 1u) << "the chooser lined up the round's player before the round";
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
            browsed->frameTime = kLobbyMatchStep;
            return browsed->IsReady() && browsed->currentClip == 0 && browsed->currentTime >= browsed->GetClipEnd();
        },
        3000));
    EXPECT_EQ(browsed->loadState, CQorViewer::kReplayReady);
}
} // namespace
} // namespace NZyrQorTest
