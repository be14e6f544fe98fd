// A lobby match between two programs. Each program first signs its player in through the provider module (loaded
// by name, its login service refusing the remembered login, so the player goes on offline as the platform's
// player of that program). The host program then hosts a closed lobby on its machine with its own match
// server and adds a bot; the member program joins it over loopback (the player session a matchmaker would hand it
// is given to its lobby), both mark ready and the host starts. Both programs make their match client and start
// recording; the member plays as a person on the host's server. The match has two rounds. The host plays them,
// records them frame by frame and opens the recording in its lobby's viewer, which plays the first clip to its end;
// it then saves the recording (the replay panel's save action) and opens the file from its replay browser, which
// plays it through. The member lists the host's bot as the host does, plays the rounds on the host's server as a
// person (its client chooses, receives each round's start, its own player and the server's states) and records and
// replays them as well. Before each round, in each program, the player chooses its form and then marks ready by
// pressing its chooser screen's choose control; the chooser sends each to the server, the round's players line up
// and the round begins, in that order. The pre-round gives the players time to choose as a match would: the
// member loads the round's level itself before its chooser opens, which takes it longer than the host; the round
// starts as soon as everyone has chosen.
// One test binary plays both parts: CLobbyMatchPeers starts this program twice, each copy running
// CLobbyMatchPeer.PlaysItsPart in the role ZYR_LOBBY_PEER_ROLE names, the two meeting through files in
// ZYR_LOBBY_PEER_DIR (the host writes its port and lobby id, the member says when it is done).
#include "game/qorvale/frontend/tests/lobby_match_fixture.h"

#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_user.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace NZyrQorTest
{
namespace
{
namespace fs = std::filesystem;

constexpr const char* kRoleVariable = "ZYR_LOBBY_PEER_ROLE";
constexpr const char* kFolderVariable = "ZYR_LOBBY_PEER_DIR";
// Frames a program waits for the other at most (a minute of paced frames).
constexpr int kPatience = 3600;
// The rounds of the match: the chooser opens before each.
constexpr u64 kRounds = 2;

class CLobbyMatchPeer : public CLobbyMatchFixture
{
protected:
    void SetUp() override
    {
        const char* role = std::getenv(kRoleVariable);
        const char* folder = std::getenv(kFolderVariable);
        if (role == nullptr || folder == nullptr)
            GTEST_SKIP() << "a part of CLobbyMatchPeers.*, which starts it";
        m_host = std::strcmp(role, "host") == 0;
        m_folder = folder;
        m_signInName = m_host ? "hostplayer" : "memberplayer";
        m_preRoundSeconds = 30.0f;
        m_roundCount = kRounds;
        CLobbyMatchFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The chooser screen the player presses to choose its form and mark ready.
        m_scripts = std::make_unique<CScriptHostScope>();
        ASSERT_NE(m_scripts->Load("chooser", "classcards <- 0; activeviewports <- 0; chosen <- false; ready <- false;"
                                             " press <- \"\";"),
                  nullptr);
        m_chooseByInput = true;
    }
    // The player signs in through the provider module before the lobby: the module's user sends the remembered
    // login to the login service the module stands in for, which refuses it (it keeps no accounts), and the
    // player goes on with an offline profile to the main menu.
    void ExpectSignedIn()
    {
        ASSERT_EQ(m_user->GetLocalUsers().size(), 1u);
        const SQorLocalUser& local = m_user->GetLocalUsers()[0];
        ASSERT_NE(local.user, nullptr) << "a user of the provider module";
        EXPECT_EQ(local.user->GetProviderWord(), kProviderZyr);
        EXPECT_NE(local.user->NeedsCredentials(), 0);
        EXPECT_EQ(m_user->GetState(), kQorStateLoginPending) << "the login went to the login service";
        ASSERT_TRUE(Wait([&] { return m_user->GetState() != kQorStateLoginPending; })) << "no answer to the login";
        EXPECT_EQ(m_user->GetState(), kQorStateMainMenu);
        EXPECT_NE(m_user->GetFlags() & kQorFlagLoginFailed, 0u) << "the stand-in keeps no accounts";
        // The platform's player of this program (its account), playing offline under an offline name.
        EXPECT_EQ(local.user->GetOnlineId().account, m_host ? 77 : 88);
        EXPECT_STRNE(local.user->GetOnlineID(), "");
        EXPECT_STRNE(local.user->GetOnlineID(), m_host ? "hostplayer" : "memberplayer");
        Say("signed in");
    }
    void TearDown() override
    {
        if (m_folder.empty())
            return;
        m_scripts.reset();
        CLobbyMatchFixture::TearDown();
    }

    // One frame, paced to the frame time so that both programs' clocks run alike.
    void PacedFrame()
    {
        const auto begin = std::chrono::steady_clock::now();
        Frame();
        std::this_thread::sleep_until(begin + std::chrono::microseconds(16000));
    }
    template <class F> bool Wait(F done, int frames = kPatience)
    {
        for (int frame = 0; frame < frames; ++frame)
        {
            PacedFrame();
            if (done())
                return true;
        }
        return false;
    }
    void Say(const char* what)
    {
        std::printf("%s: %s\n", m_host ? "host" : "member", what);
        std::fflush(stdout);
    }
    // Writes a file the other program waits for, whole or not at all.
    void Publish(const char* name, const std::string& text)
    {
        const fs::path path = fs::path(m_folder) / name;
        std::ofstream(path.string() + ".part") << text;
        fs::rename(path.string() + ".part", path);
    }
    // The lobby slot of the other program's player (a remote entrant that is not a bot), -1 while there is none.
    i64 RemoteSlot()
    {
        for (u64 slot = 0; slot < Lobby()->GetSlotCount(); ++slot)
            if (Lobby()->IsSlotOccupied(slot) && !Lobby()->IsEntrantLocal(slot) &&
                Lobby()->GetEntrantBool(slot, "bot", 0) == 0)
                return static_cast<i64>(slot);
        return -1;
    }
    // The start of the match: the client made and the recorder started.
    void StartMatch()
    {
        ASSERT_TRUE(Wait([&] { return Screen()->GetState() == CQorLobbyScreen::kMatchRunning; }))
            << "lobby screen state " << Screen()->GetState();
        ASSERT_NE(m_match->GetClient(), nullptr);
        ASSERT_NE(Screen()->GetRecorder(), nullptr);
        Say("match started");
    }
    // How often the program's client handled a server message.
    static u64 HandlerCalls(CSymbol64 message)
    {
        const i32 index = FindClientMessage(message);
        return index >= 0 ? GetClientHandlerCalls(static_cast<u32>(index)) : 0;
    }
    // The match from the start to the client's teardown, then the viewer on the recording to the clip's end.
    void PlayRecordAndReplay()
    {
        StartMatch();
        if (HasFatalFailure())
            return;
        if (m_host)
        {
            // The member plays on the hosted server as a person, the lobby's bot as a bot.
            const i64 member = RemoteSlot();
            ASSERT_GE(member, 0);
            ASSERT_TRUE(Wait([&] { return m_server != nullptr && m_server->GetPlayer(static_cast<u32>(member)) != nullptr; }))
                << "the member's player on the hosted server";
            EXPECT_FALSE(m_server->IsBotSlot(static_cast<u32>(member)));
            Say("member playing");
        }
        ASSERT_TRUE(Wait([&] { return Screen()->GetState() == CQorLobbyScreen::kInLobby && !m_match->HasClient(); }))
            << "client phase " << m_maxPhase;
        EXPECT_GE(m_maxPhase, static_cast<u32>(CQorClient::kPhasePlaying)) << "the round was played";
        EXPECT_TRUE(m_sawChooser) << "the local player chose its form on the front end's chooser";
        // Before each round the player's presses reached the chooser: it chose, then readied (each sent by the
        // chooser), then the round's players lined up, then the round began.
        ASSERT_EQ(m_rounds.size(), kRounds) << "the chooser opens once before each round";
        for (u64 round = 0; round < kRounds; ++round)
        {
            EXPECT_EQ(m_rounds[round].steps, (std::vector<std::string>{"choose", "ready", "lineup", "round"}))
                << "round " << round + 1;
            EXPECT_EQ(m_rounds[round].played, static_cast<i32>(round)) << "the round after the chooser";
            EXPECT_EQ(m_rounds[round].choicesSent, 2u)
                << "round " << round + 1 << ": the choice and the ready mark, sent by the chooser";
            // The host's, the member's and the bot's players all line up.
            EXPECT_EQ(m_rounds[round].lineupSeen, 3u)
                << "round " << round + 1 << ": the chooser lined up the round's players before the round";
        }
        // The server's messages reach the client's handler: the match's start once, each round's start, the three
        // players (the host's, the member's and the bot) and the server's states.
        EXPECT_EQ(HandlerCalls(ZYR_SYM("SQorPrepareMatch")), 1u);
        EXPECT_EQ(HandlerCalls(ZYR_SYM("SQorPlayRound")), kRounds);
        EXPECT_EQ(HandlerCalls(ZYR_SYM("SQorCreatePlayer")), 3u * kRounds) << "each round makes its players";
        EXPECT_GT(HandlerCalls(ZYR_SYM("SQorUpdateSim")), 10u) << "the server's states of the round";
        ASSERT_NE(Screen()->GetRecorder(), nullptr);
        for (u64 round = 0; round < kRounds; ++round)
        {
            const std::string frames = "clips[" + std::to_string(round) + "]|frames";
            EXPECT_GT(Screen()->GetRecorder()->GetTrailer().GetInt(frames.c_str(), 0), 10) << frames;
        }
        Say("match over");
        ASSERT_TRUE(Wait([&] { return Screen()->GetMatchViewer() != nullptr; }, 10));
        CQorViewer* viewer = Screen()->GetMatchViewer();
        ASSERT_TRUE(Wait([&] {
            return viewer->IsReady() && viewer->currentClip == 0 && viewer->currentTime >= viewer->GetClipEnd();
        }))
            << "viewer state " << viewer->loadState << " time " << viewer->currentTime << " of "
            << viewer->GetClipEnd();
        EXPECT_GT(viewer->GetClipEnd(), viewer->GetClipStart());
        Say("recording played");
    }

    void PlayHost()
    {
        const char* settings = R"({"options":{"closedlobby":true},"loadout":[{"form":"brawler"}],"classes":[1]})";
        ASSERT_EQ(m_user->GetOfflineMatchSettings().ParseText(settings, std::strlen(settings)), kOk);
        m_user->HostLobby(true);
        ASSERT_TRUE(Wait([&] { return Screen() != nullptr && Screen()->GetState() == CQorLobbyScreen::kInLobby; }));
        Screen()->AddDummy();
        ASSERT_TRUE(Wait([&] { return Screen()->GetBotsAdded() == 1; }));
        Publish("host.txt", std::to_string(m_user->GetBroadcaster()->GetEndpoint().GetPort()) + " " +
                                std::to_string(m_user->GetLobby()->GetLobbyId()));
        Say("hosting");
        ASSERT_TRUE(Wait([&] { return Lobby()->CountOccupiedSlots() == 3; })) << "the member never came";
        Say("member in the lobby");
        Lobby()->SetEntrantBool(0, "readytoplay", true);
        ASSERT_TRUE(Wait([&] {
            const i64 member = RemoteSlot();
            return member >= 0 && Lobby()->GetEntrantBool(static_cast<u64>(member), "readytoplay", 0) != 0;
        })) << "the member never readied";
        m_user->GetScreens().SetBool("lobby", "command_start", true);
        PlayRecordAndReplay();
        if (HasFatalFailure())
            return;

        // Saved through the panel's action, the recording opens from the replay browser and plays through.
        ASSERT_TRUE(Screen()->SaveReplay());
        ASSERT_TRUE(Screen()->WaitForSaveJob());
        const std::string saved = Screen()->GetLastSavePath();
        CQorRecording recording;
        ASSERT_EQ(recording.ReadFile(saved.c_str(), true, true), kOk) << saved;
        EXPECT_STREQ(recording.GetInfo().GetString("clips[0]|player_name[1]", ""), "Dummy 1");
        Say("saved");
        Publish("host.over", "1");
        // The member ends its part before the lobby goes.
        ASSERT_TRUE(Wait([&] { return fs::exists(fs::path(m_folder) / "member.done"); })) << "the member's part";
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
        ASSERT_TRUE(Wait([&] {
            browsed->frameTime = kLobbyMatchStep;
            return browsed->IsReady() && browsed->currentClip == 0 && browsed->currentTime >= browsed->GetClipEnd();
        }));
        EXPECT_EQ(browsed->loadState, CQorViewer::kReplayReady);
        Say("browsed replay played");
    }

    void PlayMember()
    {
        const fs::path hostFile = fs::path(m_folder) / "host.txt";
        for (int i = 0; i < 600 && !fs::exists(hostFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(fs::exists(hostFile)) << "the host never hosted";
        u32 port = 0;
        i64 lobbyId = 0;
        std::ifstream(hostFile) >> port >> lobbyId;
        ASSERT_NE(port, 0u);
        const u32 loopback = htonl(0x7F000001u);
        m_user->JoinHost(loopback, loopback, static_cast<u16>(port), lobbyId, "host", 0, 0);
        ASSERT_TRUE(Wait([&] { return Screen() != nullptr && Screen()->GetState() == CQorLobbyScreen::kJoinPending; }));
        u8 sessions[24 + 16] = {};
        sessions[0] = 1;
        sessions[24] = 0x42;
        Lobby()->DispatchMatchmakerForTest(kMsgPlayerSessionsSuccess.Value(), 0, sessions, sizeof(sessions));
        // In the lobby with the host's player and the bot the host added before the join, as the host lists them.
        ASSERT_TRUE(Wait([&] { return Screen()->GetState() == CQorLobbyScreen::kInLobby; }))
            << "screen state " << Screen()->GetState();
        EXPECT_EQ(Lobby()->CountOccupiedSlots(), 3u);
        u64 bots = 0;
        for (u64 slot = 0; slot < Lobby()->GetSlotCount(); ++slot)
            if (Lobby()->IsSlotOccupied(slot) && Lobby()->GetEntrantBool(slot, "bot", 0) != 0)
            {
                ++bots;
                EXPECT_STREQ(Lobby()->GetEntrantName(slot, false), "Dummy 1");
                EXPECT_FALSE(Lobby()->IsEntrantLocal(slot));
            }
        EXPECT_EQ(bots, 1u);
        EXPECT_FALSE(Lobby()->IsOwner());
        const i64 own = m_user->GetLocalUsers()[0].lobbySlot;
        ASSERT_GE(own, 0);
        Say("in the lobby");
        Lobby()->SetEntrantBool(static_cast<u64>(own), "readytoplay", true);
        ASSERT_TRUE(Wait([&] { return Screen()->GetState() == CQorLobbyScreen::kMatchRunning; }));
        ASSERT_NE(m_match->GetClient(), nullptr);
        EXPECT_EQ(m_match->GetClient()->localPlayers.size(), 1u);
        EXPECT_EQ(m_match->GetUserEntries()[0].slot, static_cast<u64>(own));
        EXPECT_EQ(m_server, nullptr) << "the member hosts no server";
        PlayRecordAndReplay();
        EXPECT_TRUE(Wait([&] { return fs::exists(fs::path(m_folder) / "host.over"); })) << "the host's part";
        m_user->LeaveLobby();
        EXPECT_EQ(Screen(), nullptr);
        Publish("member.done", "1");
    }

    bool m_host = false;
    std::string m_folder;
    std::unique_ptr<CScriptHostScope> m_scripts;
};

TEST_F(CLobbyMatchPeer, PlaysItsPart)
{
    ExpectSignedIn();
    if (HasFatalFailure())
        return;
    if (m_host)
        PlayHost();
    else
        PlayMember();
}

// Starts this program in a role; its output goes to <folder>/<role>.out.
pid_t StartPart(const std::string& role, const fs::path& folder)
{
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CLobbyMatchPeer.PlaysItsPart";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    environment.push_back(std::string(kRoleVariable) + "=" + role);
    environment.push_back(std::string(kFolderVariable) + "=" + folder.string());
    // The platform's signed-in player of each program, as the users module reads it.
    environment.push_back(std::string("ZYR_SVC_USER=") + (role == "host" ? "77:hostplayer" : "88:memberplayer"));
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (folder / (role + ".out")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status of a part, waiting at most limit; a part still running then is killed (-1).
int WaitForPart(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CLobbyMatchPeers, TwoProgramsMeetInALobbyAndStartAMatchTheHostPlaysWithABotRecordsSavesAndReplays)
{
    char pattern[] = "/tmp/lobby_match_peers_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const pid_t host = StartPart("host", folder);
    const pid_t member = StartPart("member", folder);
    const int memberStatus = WaitForPart(member, std::chrono::seconds(600));
    const int hostStatus = WaitForPart(host, std::chrono::seconds(120));
    const std::string hostOut = ReadText(folder / "host.out");
    const std::string memberOut = ReadText(folder / "member.out");
    EXPECT_EQ(hostStatus, 0) << hostOut;
    EXPECT_EQ(memberStatus, 0) << memberOut;
    for (const char* step : {"host: member in the lobby", "host: member playing", "host: match over", "host: recording played", "host: saved",
                             "host: browsed replay played"})
        EXPECT_NE(hostOut.find(step), std::string::npos) << step;
    for (const char* step : {"member: in the lobby", "member: match started", "member: match over", "member: recording played"})
        EXPECT_NE(memberOut.find(step), std::string::npos) << step;
    EXPECT_EQ(hostOut.find("[  SKIPPED ]"), std::string::npos);
    fs::remove_all(folder);
}
} // namespace
} // namespace NZyrQorTest
