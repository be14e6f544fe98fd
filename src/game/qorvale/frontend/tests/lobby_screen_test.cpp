#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/frontend/lobby_client_match.h"
#include "game/qorvale/frontend/lobby_match.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/platform_preview.h"
#include "game/qorvale/frontend/preview_scene.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/tests/test_party.h"
#include "game/qorvale/frontend/replay_saves.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_recording.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/replay/replay_viewer_transport.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/game_state.h"

#include "broadcast/broadcast_callback.h"
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "json/json.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace NZyrEngine;

namespace
{
// These symbols must be built from the same names the screen listens under, because the dispatch
// goes by the symbol's value alone.
constexpr CSymbol64 kServerJoinAccepted = CSymbol64::Const("SQorServerJoinAccepted");
constexpr CSymbol64 kGameStarting = CSymbol64::Const("SQorGameStarting");
constexpr CSymbol64 kServerStartGame = CSymbol64::Const("SQorServerStartGame");
constexpr CSymbol64 kPostMatch = CSymbol64::Const("SQorPostMatch");
constexpr CSymbol64 kLobbyOnStartGame = CSymbol64::Const("SQorLobbyOnStartGame");

// User services that do nothing. CreateHostedServer makes no server, so nobody answers a start
// request and the tests send the server's join acceptance themselves.
class CScreenTestServices : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return true; }
    void DisconnectServices(CNSLobby*) override {}
    void CreateHostedServer(bool) override {}
    void DestroyHostedServer() override {}
};

// A recorded world with nothing in it: the recorder writes headers and statistics only.
class CEmptySource : public IQorReplaySource
{
public:
    const char* GetRecordedBy() override { return "lobby test"; }
    void GetClipFacts(SQorReplayClipFacts* out) override { *out = SQorReplayClipFacts{}; }
    void GetPlayerFacts(u64, SQorReplayPlayerFacts* out) override { *out = SQorReplayPlayerFacts{}; }
    u64 PrepareFrame() override { return 0; }
    const SQorReplayEntitySnapshot* GetEntity(u64) override { return nullptr; }
    void ClearTeleport(u64) override {}
    u64 GetEffectCount() override { return 0; }
    void GetEffect(u64, SQorReplayEffectRecord* out) override { *out = SQorReplayEffectRecord{}; }
    void GetZoneTransform(CVector3* translation, CVector4* rotation) override
    {
        std::memset(translation, 0, sizeof(*translation));
        std::memset(rotation, 0, sizeof(*rotation));
    }
    void GetPlayerRecord(u64, SQorReplayPlayerRecord* out) override { *out = SQorReplayPlayerRecord{}; }
};

// The match as the lobby screen drives it: a client that exists or not, a phase the test sets.
class CFakeMatch : public IQorLobbyMatch
{
public:
    // creates counts attempts, refused ones included, and last keeps the request so that a test
    // can check the viewport choice. With refuse set the answer is false and HasClient stays
    // false.
    bool CreateClient(const SQorLobbyClientRequest& request) override
    {
        ++creates;
        last = request;
        client = !refuse;
        return client;
    }
    void DestroyClient() override
    {
        // destroys counts only teardowns of a client that existed, so a repeated or needless call
        // does not show up as a second teardown.
        if (client)
            ++destroys;
        client = false;
        // Without this reset the phase 9 that ended one match would still be there for the next,
        // which would be torn down at its first ProcessPost.
        phase = 0;
    }
    bool HasClient() const override { return client; }
    u32 GetPhase() const override { return phase; }
    void ProcessEarly(f32) override { ++early; }
    void Process(f32) override {}
    void ProcessPhysics(f32) override {}
    void ProcessPost(f32) override {}
    void ProcessPostSync() override {}
    void FrameSync() override {}
    IQorReplaySource* GetReplaySource() override { return &source; }
    void AttachRecorder(CQorRecorder* attached) override { recorder = attached; }

    CEmptySource source;
    // Borrowed from the screen, which owns the recorder and gives it up to the save job.
    // PlayRecordedMatch writes its clip through this pointer.
    CQorRecorder* recorder = nullptr;
    SQorLobbyClientRequest last;
    bool client = false;
    bool refuse = false;
    // Written by the tests: 9 is the value that makes the screen's ProcessPost ask for the
    // teardown.
    u32 phase = 0;
    int creates = 0;
    int destroys = 0;
    int early = 0;
};

// The game's data table: names of game type 5 and platform 6, and alliance 1 for player slots 2 and up.
class CGameData : public IQorGameData
{
public:
    // Answers only paths that contain a slotalliances index. atoi stops at the closing bracket, so
    // "slotalliances[2]" reads 2 and gives alliance 1, while index 1 gives alliance 0. Over eight
    // slots that is six against two, enough to move the host's player to slot 2.
    bool GetInt(const char* path, i64* out) override
    {
        const char* index = std::strstr(path, "slotalliances[");
        if (index == nullptr)
            return false;
        *out = std::atoi(index + std::strlen("slotalliances[")) >= 2 ? 1 : 0;
        return true;
    }
    bool GetReal(const char*, f64*) override { return false; }
    const char* GetString(const char* path) override
    {
        if (std::strcmp(path, "gametypes|#5|name") == 0)
            return "Team Play";
        if (std::strcmp(path, "platforms|#6|name") == 0)
            return "A platform whose name runs past thirty-two characters";
        return nullptr;
    }
    i64 GetLength(const char*) override { return -1; }
};

// The listener's owner pointer is the counter itself, so the fixture counts messages without an
// object of its own; the payload is ignored.
void CountAdapter(void* owner, const uintptr_t*, const void*, u64, u64, u64)
{
    ++*static_cast<int*>(owner);
}

class LobbyScreenTest : public ::testing::Test
{
protected:
    // The order matters here. The configuration files are written before the user that is given
    // the folder, the match is set before any lobby is hosted, and the network is up before a
    // local player is added and the listener needs the broadcaster.
    void SetUp() override
    {
        m_folder = std::filesystem::temp_directory_path() /
                   ("qorfrontend_screen_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        std::ofstream(m_folder / "netconfig_client.json")
            << R"({"broadcaster_init":{"port":0,"retries":8,"allow_incoming":true}})";
        // Both values are checked later: 0.05 comes back as the recorder's minFrameDelay, and the
        // replays path is where the saved files are looked for.
        const std::string config =
            R"({"recorder":{"min_frame_delay":0.05},"replaysdb_path":")" + (m_folder / "replays").string() + R"("})";
        ASSERT_EQ(m_config.ParseText(config.c_str(), config.size()), kOk);
        m_user = std::make_unique<CQorUser>(&m_config, nullptr, m_folder.c_str(), std::make_unique<CScreenTestServices>());
        m_user->SetFrameLimiterEnabled(false);
        m_user->SetLobbyMatch(&m_match);
        m_user->EnterState(kQorStateMainMenu);
        m_user->SetUpNetwork();
        ASSERT_TRUE(m_user->IsBroadcasterStarted());
        // The account number 77 reappears as the name of the folder the replays are saved in.
        SQorLocalUser local;
        local.platformIndex = 0;
        local.id.provider = 4;
        local.id.account = 77;
        m_user->AddLocalUser(local);
        m_user->EnterState(kQorStateMainMenu);
        // Counts each SQorServerStartGame message on the user's broadcaster. This is how the tests
        // see a start request without a hosted server to act on it.
        SBroadcastCallback counter;
        counter.owner = &m_serverStarts;
        counter.handler[0] = 1;
        counter.adapter = &CountAdapter;
        m_user->GetBroadcaster()->AddListener(kServerStartGame.Value(), 1, counter, 0);
        // The tests use the result of Find("lobby") without a null check, so both documents must
        // exist from the start.
        m_user->GetScreens().Make("lobby");
        m_user->GetScreens().Make("ingame");
    }
    void TearDown() override
    {
        // The user goes first, while the match and configuration it points to are still alive and
        // before the folder it works in is deleted.
        m_user.reset();
        std::filesystem::remove_all(m_folder);
    }
    // Hosts a spawned offline match with the settings and waits until its lobby screen is in the lobby.
    void Host(const char* settings)
    {
        // The settings must be in place before HostLobby. A failed ASSERT in this helper returns
        // from the helper alone, so the calling test carries on after it.
        ASSERT_EQ(m_user->GetOfflineMatchSettings().ParseText(settings, std::strlen(settings)), kOk);
        m_user->HostLobby(true);
        ASSERT_TRUE(RunUntil([&] { return Screen() != nullptr && Screen()->GetState() == CQorLobbyScreen::kInLobby; }))
            << "user state " << m_user->GetState();
    }
    // Runs whole frames in the program's order and checks the condition after each, so at least
    // one frame passes before it can succeed. Each frame advances the game by 0.01 seconds, while
    // the real sleep of a millisecond gives network and worker threads time to deliver. With the
    // default 400 frames, a condition that never holds costs at least 0.4 seconds.
    template <class F> bool RunUntil(F done, int frames = 400)
    {
        for (int frame = 0; frame < frames; ++frame)
        {
            m_user->Process(0.01f);
            m_user->UpdateMenus();
            m_user->FrameSync();
            if (done())
                return true;
            ::usleep(1000);
        }
        return false;
    }
    // The condition never holds, so exactly count frames run; the false result is expected and
    // dropped.
    void Frames(int count)
    {
        (void)RunUntil([] { return false; }, count);
    }
    CQorLobbyScreen* Screen() { return m_user->GetLobbyScreen(); }
    // Starts a match, records one clip of four frames through the recorder handed to the client, sets the match's
    // start time (1/2/2027 23:59:59) and ends the match.
    void PlayRecordedMatch()
    {
        // Takes the place of the server's answer. The screen makes the client and attaches the
        // recorder in response, which is why m_match.recorder can be used below.
        const u8 accepted = 0;
        Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
        // The payload is 28 bytes: six 16-bit values for the date and time fill bytes 0 to 11, the
        // game type takes 12 to 19 and the platform 20 to 27. memcpy writes the two symbols
        // because neither offset is a multiple of eight.
        u16 start[14] = {2027, 1, 2, 23, 59, 59};
        const u64 gameType = 5;
        const u64 platform = 6;
        std::memcpy(reinterpret_cast<u8*>(start) + 12, &gameType, 8);
        std::memcpy(reinterpret_cast<u8*>(start) + 20, &platform, 8);
        Send(kLobbyOnStartGame, kPeerIdSelf, start, 28);
        EXPECT_EQ(Screen()->GetMatchDate(), "1/2/2027");
        EXPECT_EQ(Screen()->GetMatchTime(), "23:59:59");
        EXPECT_EQ(Screen()->GetMatchGameType().Value(), 5u);
        ASSERT_NE(m_match.recorder, nullptr);
        // The clip header comes before its frames, which then belong to clip 0.
        m_match.recorder->WriteClipHeader("Round 1", 0);
        // The frame times run 0.1, 0.2, 0.3 and 0.4. Steps of 0.1 stay above the configured
        // minimum delay of 0.05, so no frame is skipped and each capture must answer true.
        for (int frame = 0; frame < 4; ++frame)
            EXPECT_TRUE(m_match.recorder->CaptureFrame(SQorFrameStats{}, 0.1f * static_cast<f32>(frame + 1)));
        // Ending takes two calls: ProcessPost sees the phase and raises the teardown flag, and the
        // following Process destroys the client and returns the screen to the lobby.
        m_match.phase = 9;
        Screen()->ProcessPost(0.01f);
        Screen()->Process(0.01f);
        ASSERT_EQ(Screen()->GetState(), CQorLobbyScreen::kInLobby);
    }
    CNSLobby* Lobby() { return m_user->GetLobby(); }
    // Hands a message to the screen as if it had arrived from the given peer, without the network.
    // The handler has run by the time this returns, so a test can check its effect on the next
    // line.
    void Send(CSymbol64 message, u64 sender, const void* payload, u64 length)
    {
        Screen()->DispatchForTest(message.Value(), sender, payload, length);
    }
    // Waits for each bot before asking for the next, so the bots join one by one and their numbers
    // follow the slots.
    void AddBots(u64 count)
    {
        for (u64 i = 0; i < count; ++i)
        {
            const u64 before = Screen()->GetBotsAdded();
            Screen()->AddDummy();
            ASSERT_TRUE(RunUntil([&] { return Screen()->GetBotsAdded() == before + 1; })) << "bot " << i;
        }
    }

    // Members are destroyed in reverse order, so m_user stays last: it holds pointers to the
    // configuration, the match and the start counter above it.
    std::filesystem::path m_folder;
    CJson m_config;
    CFakeMatch m_match;
    int m_serverStarts = 0;
    std::unique_ptr<CQorUser> m_user;
};

TEST_F(LobbyScreenTest, ConnectionAndRejectionStates)
{
    struct SCase
    {
        CSymbol64 message;
        i32 before;
        u8 byte;
        i32 after;
    };
    // Each row gives the message, the state before, the first payload byte and the state after. A
    // host connection moves a fresh screen from 0 to 1 but is an error, 6, from 1 or 2. From state
    // 1, rejection reasons 1 and 2 have states of their own, 8 and 9, while 0 and 3 end in the
    // general 7; reason 1 from state 2 is a 7 as well. States 7 and 8 outlive a later connection
    // failure or disconnect, so the first cause stays visible.
    const SCase cases[] = {
        {kMsgLobbyHostConnected, 0, 0, 1},   {kMsgLobbyHostConnected, 2, 0, 6},
        {kMsgLobbyHostConnected, 1, 0, 6},   {kMsgLobbyJoinRejected, 1, 1, 8},
        {kMsgLobbyJoinRejected, 1, 2, 9},    {kMsgLobbyJoinRejected, 0, 4, 10},
        {kMsgLobbyJoinRejected, 1, 0, 7},    {kMsgLobbyJoinRejected, 1, 3, 7},
        {kMsgLobbyJoinRejected, 2, 1, 7},    {kMsgLobbyHostConnectFailed, 5, 0, 6},
        {kMsgLobbyHostConnectFailed, 7, 0, 7}, {kMsgLobbyHostDisconnected, 1, 0, 6},
        {kMsgLobbyHostDisconnected, 2, 0, 13}, {kMsgLobbyHostDisconnected, 8, 0, 8},
    };
    for (const SCase& c : cases)
    {
        // A new screen for each row keeps flags and state left by one message from affecting the
        // next.
        CQorLobbyScreen screen(m_user.get(), "d", "p", nullptr);
        screen.SetState(c.before);
        u8 payload[8] = {c.byte};
        screen.DispatchForTest(c.message.Value(), kPeerIdSelf, payload, sizeof(payload));
        EXPECT_EQ(screen.GetState(), c.after) << CSymbol64(c.message).Value() << " from " << c.before;
    }
    CQorLobbyScreen screen(m_user.get(), "d", "p", nullptr);
    // One byte short of the eight sent above. A fresh screen would go from 0 to 1 had the message
    // been handled, so staying at 0 proves it was dropped.
    screen.DispatchForTest(kMsgLobbyHostConnected.Value(), kPeerIdSelf, "1234567", 7);
    EXPECT_EQ(screen.GetState(), 0) << "a payload below its minimum never reaches the handler";
}

TEST_F(LobbyScreenTest, RejectionLeavesTheLobby)
{
    Host(R"({"options":{"closedlobby":true}})");
    // Checked first so that the missing session below can be put down to the rejection.
    ASSERT_TRUE(Lobby()->HasSession());
    // Host() has already brought the screen into the lobby, so the pending state is forced back to
    // make the rejection count.
    Screen()->SetState(CQorLobbyScreen::kJoinPending);
    const u8 reason = 4;
    Send(kMsgLobbyJoinRejected, kPeerIdSelf, &reason, 1);
    EXPECT_EQ(Screen()->GetState(), CQorLobbyScreen::kLobbyFull);
    EXPECT_FALSE(Lobby()->HasSession());
    EXPECT_STREQ(Screen()->GetStatusMessage(), "lobby_join_error_lobby_full");
}

TEST_F(LobbyScreenTest, JoinAcceptedOnlyFromTheHostAndWithinItsSlots)
{
    Host(R"({"options":{"closedlobby":true}})");
    CQorLobbyScreen* screen = Screen();
    // Serves as a marker: a join that is taken clears readytoplay, so as long as it is set no
    // acceptance has gone through.
    Lobby()->SetEntrantBool(0, "readytoplay", true);
    screen->SetState(CQorLobbyScreen::kJoinPending);
    // The payload is a 64-bit count followed by that many 64-bit slot numbers. This one announces
    // two slots but carries one.
    const u64 shortTail[2] = {2, 0};
    Send(kMsgLobbyJoinAccepted, kPeerIdSelf, shortTail, sizeof(shortTail));
    EXPECT_EQ(screen->GetState(), CQorLobbyScreen::kJoinPending) << "a tail shorter than its count is ignored";
    const u64 fromStranger[2] = {1, 0};
    Send(kMsgLobbyJoinAccepted, 4242, fromStranger, sizeof(fromStranger));
    EXPECT_EQ(screen->GetState(), CQorLobbyScreen::kJoinPending) << "only the host peer's answer counts";
    EXPECT_NE(Lobby()->GetEntrantBool(0, "readytoplay", 0), 0);
    // The join itself is accepted, but slot 1000 is skipped, so the local player keeps slot 0.
    const u64 beyond[2] = {1, 1000};
    Send(kMsgLobbyJoinAccepted, kPeerIdSelf, beyond, sizeof(beyond));
    EXPECT_EQ(screen->GetState(), CQorLobbyScreen::kInLobby);
    EXPECT_EQ(m_user->GetLocalUsers()[0].lobbySlot, 0) << "a slot beyond the lobby is not taken";
    const u64 accepted[2] = {1, 0};
    screen->SetState(CQorLobbyScreen::kJoinPending);
    Send(kMsgLobbyJoinAccepted, kPeerIdSelf, accepted, sizeof(accepted));
    EXPECT_EQ(screen->GetState(), CQorLobbyScreen::kInLobby);
    // The default of 1 differs from the expected 0, so a missing field would fail the check; the
    // answer has to come from a stored false.
    EXPECT_EQ(Lobby()->GetEntrantBool(0, "readytoplay", 1), 0);
    EXPECT_EQ(Lobby()->GetEntrantBool(0, "guest", 1), 0);
    // An acceptance that arrives after the lobby was reported full is no longer welcome and turns
    // into a join error.
    screen->SetState(CQorLobbyScreen::kLobbyFull);
    Send(kMsgLobbyJoinAccepted, kPeerIdSelf, accepted, sizeof(accepted));
    EXPECT_EQ(screen->GetState(), CQorLobbyScreen::kJoinError);
}

TEST_F(LobbyScreenTest, EntrantDataSurvivesTheLobbysOwnJoinHandler)
{
    // The screen's join handler runs after the lobby's, which clears the entrant it fills.
    Host(R"({"options":{"closedlobby":true}})");
    // Host() went through a real join over the broadcaster, so both handlers have run on this
    // entrant in their true order. Fields written before the lobby's clearing would be missing
    // here.
    EXPECT_EQ(m_user->GetLocalUsers()[0].lobbySlot, 0);
    EXPECT_EQ(Lobby()->GetEntrantData(0).HasPath("readytoplay"), 1);
    EXPECT_EQ(Lobby()->GetEntrantData(0).HasPath("guest"), 1);
    // The join asks for the platform preview; the next lobby frame takes the request.
    Screen()->SetState(CQorLobbyScreen::kJoinPending);
    const u64 accepted[2] = {1, 0};
    Send(kMsgLobbyJoinAccepted, kPeerIdSelf, accepted, sizeof(accepted));
    // The handler only raises the flag; the preview work itself is left to the next frame.
    EXPECT_NE(Screen()->GetFlags() & CQorLobbyScreen::kFlagPreviewRestart, 0u);
    Frames(1);
    EXPECT_EQ(Screen()->GetFlags() & CQorLobbyScreen::kFlagPreviewRestart, 0u);
}

TEST_F(LobbyScreenTest, PartyFieldsOfTheLocalEntrants)
{
    CTestParty party;
    party.leader = true;
    // The party is set before hosting because the join copies its fields to the entrant.
    m_user->SetParty(&party);
    Host(R"({"options":{"closedlobby":true}})");
    EXPECT_EQ(Lobby()->GetEntrantSymbol(0, "party|id", CSymbol64(0)).Value(), 77u);
    EXPECT_EQ(Lobby()->GetEntrantBool(0, "party|leader", 0), 1) << "the leader's first player";

    // A change of the party reaches the entrants at once.
    party.leader = false;
    party.NotifyChanged();
    EXPECT_EQ(Lobby()->GetEntrantBool(0, "party|leader", 1), 0);
    // The party lives on this test's stack while the user lives until TearDown, so it is detached
    // before it goes out of scope.
    m_user->SetParty(nullptr);
}

TEST_F(LobbyScreenTest, BotsAndReadiness)
{
    Host(R"({"options":{"closedlobby":true}})");
    AddBots(2);
    ASSERT_EQ(Lobby()->CountOccupiedSlots(), 3u);
    for (u64 slot = 1; slot <= 2; ++slot)
    {
        EXPECT_STREQ(Lobby()->GetEntrantName(slot, false), slot == 1 ? "Dummy 1" : "Dummy 2");
        EXPECT_NE(Lobby()->GetEntrantBool(slot, "bot", 0), 0);
        EXPECT_NE(Lobby()->GetEntrantBool(slot, "guest", 0), 0);
        EXPECT_NE(Lobby()->GetEntrantBool(slot, "readytoplay", 0), 0);
        // Without classes in the settings no fixed class can be expected, so only the range 0 to 4
        // is checked.
        const i64 botClass = Lobby()->GetEntrantInteger(slot, "bot_class", -1);
        EXPECT_GE(botClass, 0);
        EXPECT_LE(botClass, 4);
        EXPECT_STREQ(Lobby()->GetEntrantString(slot, "bot_lform", "x"), "") << "no loadouts: an empty form";
    }
    // The two bots are ready and the host is not: 2 of 8 slots give 0.25. Once the host is ready
    // as well, the fraction is only 0.375 but everyone counts as ready, because empty slots do not
    // hold up a start.
    EXPECT_FALSE(Screen()->AreAllReady());
    EXPECT_FLOAT_EQ(Screen()->GetReadyFraction(), 0.25f);
    Lobby()->SetEntrantBool(0, "readytoplay", true);
    EXPECT_TRUE(Screen()->AreAllReady());
    // The readiness reaches the UI document during a frame, so the document is read after one has
    // run.
    Frames(1);
    const CJson* lobby = m_user->GetScreens().Find("lobby");
    EXPECT_DOUBLE_EQ(lobby->GetReal("readypercent", 0.0), 0.375) << "a fraction of eight slots";
    EXPECT_NE(lobby->GetBool("readytostart", 0), 0);
    EXPECT_STREQ(lobby->GetString("inlobby[1]", ""), "Dummy 1");
    EXPECT_EQ(lobby->GetInt("inpid[2]", -1), 2);
    EXPECT_NE(lobby->GetBool("iamowner", 0), 0);

    // Three of the eight slots are taken, which leaves five requests. RemoveBots below then
    // answers seven, the five new bots and the two from before, and the host remains alone.
    EXPECT_EQ(Screen()->FillBots(), 5u) << "one request for each free slot of eight";
    ASSERT_TRUE(RunUntil([&] { return Lobby()->CountOccupiedSlots() == 8; }));
    EXPECT_EQ(Screen()->RemoveBots(), 7u);
    ASSERT_TRUE(RunUntil([&] { return Lobby()->CountOccupiedSlots() == 1; }));
}

TEST_F(LobbyScreenTest, AddDummyOnlyInAClosedLobby)
{
    Host(R"({"options":{"closedlobby":false}})");
    Screen()->AddDummy();
    // Twenty frames leave time for an answer to a request that should not have been sent; the
    // cleared request bits then show that none is pending.
    Frames(20);
    EXPECT_EQ(Lobby()->CountOccupiedSlots(), 1u);
    EXPECT_EQ(Screen()->GetFlags() & CQorLobbyScreen::kBotRequestMask, 0u);
}

TEST_F(LobbyScreenTest, OfflineMatchWithoutLobbyFillsSevenBotsAndStarts)
{
    // Each dummies entry picks an index into both loadout and classes. Slot 1 uses entry 0, which
    // holds 0: class 3 and form a. Slot 2 uses entry 1, which holds 1: class 2 and form b. The
    // pattern repeats, so odd slots get the first pair and even slots the second.
    Host(R"({"no_lobby":true,"options":{"closedlobby":true},"dummies":[0,1,0,1,0,1,0,1,0,1],)"
         R"("loadout":[{"form":"a"},{"form":"b"}],"classes":[3,2]})");
    // Nobody readies or presses start here: no_lobby alone must fill the seven free slots and send
    // the start request.
    ASSERT_TRUE(RunUntil([&] { return Screen()->GetBotsAdded() == 7 && m_serverStarts > 0; }))
        << "bots " << Screen()->GetBotsAdded();
    EXPECT_EQ(Screen()->GetBotsWanted(), 7u);
    EXPECT_EQ(Lobby()->CountOccupiedSlots(), 8u);
    for (u64 slot = 1; slot <= 7; ++slot)
    {
        EXPECT_EQ(std::string(Lobby()->GetEntrantName(slot, false)), "Dummy " + std::to_string(slot));
        EXPECT_EQ(Lobby()->GetEntrantInteger(slot, "bot_class", -1), slot % 2 == 1 ? 3 : 2);
        EXPECT_STREQ(Lobby()->GetEntrantString(slot, "bot_lform", ""),
                     slot % 2 == 1 ? R"({"form":"a"})" : R"({"form":"b"})");
    }
    EXPECT_EQ(Screen()->GetStartPhase(), 4u);
    // One request in total, although frames kept running while the bots were joining.
    EXPECT_EQ(m_serverStarts, 1);
}

TEST_F(LobbyScreenTest, MatchStartsRunsAndTearsDown)
{
    Host(R"({"options":{"closedlobby":true}})");
    Lobby()->SetEntrantBool(0, "readytoplay", true);
    Frames(1);
    // The same command field the start button writes; the next menu update picks it up.
    m_user->GetScreens().SetBool("lobby", "command_start", true);
    Frames(1);
    // The start phase counts down: 4 once the start is requested, 3 when the server has accepted
    // the join, then 2 and 1 on the following two ProcessEarly calls. It stays at 1 during the
    // match and returns to 0 at the teardown.
    EXPECT_EQ(Screen()->GetStartPhase(), 4u);
    EXPECT_STREQ(Screen()->GetStatusMessage(), "lobby_game_starting") << "a start on its way says so";
    EXPECT_EQ(m_serverStarts, 1) << "the host's own start request starts the hosted match";
    // The start uses up the ready flag, so the next match needs a new one.
    EXPECT_EQ(Lobby()->GetEntrantBool(0, "readytoplay", 1), 0);

    const u8 accepted = 0;
    Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
    EXPECT_EQ(Screen()->GetStartPhase(), 3u);
    EXPECT_EQ(Screen()->GetState(), CQorLobbyScreen::kMatchRunning);
    EXPECT_EQ(m_match.creates, 1);
    EXPECT_EQ(m_match.last.viewportLayout, 0u);
    EXPECT_EQ(m_match.last.viewportMode, 1);
    EXPECT_TRUE(m_match.last.offlineMatch);
    ASSERT_NE(Screen()->GetRecorder(), nullptr);
    EXPECT_EQ(m_match.recorder, Screen()->GetRecorder());
    // The value comes from recorder|min_frame_delay in the fixture's configuration.
    EXPECT_FLOAT_EQ(Screen()->GetRecorder()->minFrameDelay, 0.05f);
    EXPECT_EQ(Screen()->GetReplayName(), "Game #1");
    EXPECT_NE(m_user->GetScreens().GetBool("ingame", "replenabled", false), false);
    Screen()->ProcessEarly(0.01f);
    EXPECT_EQ(Screen()->GetStartPhase(), 2u);
    Screen()->ProcessEarly(0.01f);
    EXPECT_EQ(Screen()->GetStartPhase(), 1u);
    Screen()->ProcessEarly(0.01f);
    EXPECT_EQ(Screen()->GetStartPhase(), 1u) << "phase 1 stays until the match ends";

    m_match.phase = 9;
    Screen()->ProcessPost(0.01f);
    // ProcessPost only raises the flag and the client still exists at this point; the destroy
    // comes with the next Process.
    EXPECT_NE(Screen()->GetFlags() & CQorLobbyScreen::kFlagTeardown, 0u);
    Screen()->Process(0.01f);
    EXPECT_EQ(m_match.destroys, 1);
    EXPECT_EQ(Screen()->GetState(), CQorLobbyScreen::kInLobby);
    EXPECT_EQ(Screen()->GetStartPhase(), 0u);
    EXPECT_EQ(Screen()->GetFlags() & (CQorLobbyScreen::kFlagTeardown | CQorLobbyScreen::kFlagMatchRunning), 0u);
    EXPECT_NE(Screen()->GetRecorder(), nullptr) << "the recording stays for the replay panel";
}

TEST_F(LobbyScreenTest, WithPresentationSeveralLocalPlayersSplitTheScreen)
{
    Host(R"({"options":{"closedlobby":true}})");
    Screen()->SetPresentation(true);
    struct Case
    {
        u32 layout;
        u32 viewports;
        i32 mode;
    };
    // One local player fills the screen; two, three and four split it in their layouts.
    const Case cases[] = {{0, 1, 1}, {7, 2, -1}, {9, 3, -1}, {8, 4, -1}};
    // Each pass plays a short match with the local players present and then adds one more for the
    // next pass, so the player count equals the row's viewports. The fake match keeps the request,
    // and its phase reset lets the same screen start again.
    for (const Case& c : cases)
    {
        const u8 accepted = 0;
        Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
        ASSERT_EQ(Screen()->GetState(), CQorLobbyScreen::kMatchRunning) << c.viewports;
        EXPECT_EQ(m_match.last.viewportLayout, c.layout) << c.viewports << " local players";
        EXPECT_EQ(m_match.last.debugViewports, c.viewports);
        EXPECT_EQ(m_match.last.viewportMode, c.mode);
        m_match.phase = 9;
        Screen()->ProcessPost(0.01f);
        Screen()->Process(0.01f);
        ASSERT_EQ(Screen()->GetState(), CQorLobbyScreen::kInLobby);
        SQorLocalUser local;
        // The new player needs a platform index and an account of its own. viewports gives indices
        // 1, 2 and 3 for the players that count, beside the fixture's player at 0 with account 77.
        local.platformIndex = static_cast<i32>(c.viewports);
        local.id.provider = 4;
        local.id.account = 78 + c.viewports;
        m_user->AddLocalUser(local);
    }
}

// The program's graphics flag switches presentation on (a synthetic run has none), unless the spawned offline
// match skips the lobby; with it a settings change previews the named platform without any test override.
TEST_F(LobbyScreenTest, TheGraphicsFlagOfTheRunSwitchesPresentationOnUnlessTheLobbyIsSkipped)
{
    // The key "#11" parses to the symbol 11, the value written to platform[0] below.
    CJson data;
    const char* text = R"({"platforms":{"#11":{"gametypes":["team"]}}})";
    ASSERT_EQ(data.ParseText(text, std::strlen(text)), kOk);
    struct SCase
    {
        i32 graphics;
        const char* settings;
        bool presentation;
    };
    const SCase cases[] = {
        {0, R"({"options":{"closedlobby":true}})", false},
        {1, R"({"options":{"closedlobby":true}})", true},
        {1, R"({"no_lobby":true,"options":{"closedlobby":true}})", false},
    };
    // The graphics flag belongs to global state shared by the whole test program. It is changed
    // only around Host(), where the screen is made and reads it, and is put back before any check
    // that could end the test early.
    const i32 previous = GetQorGameState().graphics;
    for (const SCase& c : cases)
    {
        GetQorGameState().graphics = c.graphics;
        Host(c.settings);
        GetQorGameState().graphics = previous;
        ASSERT_NE(Screen(), nullptr);
        EXPECT_EQ(Screen()->HasPresentation(), c.presentation) << c.graphics << " " << c.settings;
        Screen()->SetPlatformTable(&data);
        (void)m_user->GetScreens().Find("lobby")->SetSymbol("platform[0]", CSymbol64(11));
        (void)m_user->GetScreens().Find("lobby")->SetSymbol("gametype[0]", CSymbol64(3));
        Screen()->ApplyPrivateSettings();
        Frames(3);
        EXPECT_EQ(Screen()->GetPlatformPreview() != nullptr, c.presentation) << c.graphics << " " << c.settings;
        // Each row needs a screen of its own, so this one must be gone before the next Host()
        // waits for a screen in the lobby.
        Screen()->Leave(true);
        ASSERT_TRUE(RunUntil([&] { return Screen() == nullptr; })) << c.settings;
    }
}

// With presentation the lobby previews the platform its screen names: the owner's settings change (re)starts the
// preview, a match's start shuts it down, a match without a recording brings it back, a recorded one opens the
// viewer in its place, and a leave ends it before the screen finishes. Without presentation there is none.
TEST_F(LobbyScreenTest, WithPresentationTheLobbyPreviewsTheNamedPlatformBetweenMatches)
{
    // Written before Host() so that the preview can find its camera settings in the user's folder.
    std::ofstream(m_folder / "preview_config.json") << R"({"camera":{"fov":60,"lookat_lag":0.5}})";
    CJson data;
    const char* text = R"({"platforms":{"#11":{"gametypes":["team"],"height":4},"#12":{"height":7}}})";
    ASSERT_EQ(data.ParseText(text, std::strlen(text)), kOk);
    Host(R"({"options":{"closedlobby":true}})");
    Screen()->SetPlatformTable(&data);
    // Does what the owner's settings panel does: writes the choice into the first element of the
    // UI lists, then applies it.
    auto choose = [&](u64 platform)
    {
        (void)m_user->GetScreens().Find("lobby")->SetSymbol("platform[0]", CSymbol64(platform));
        (void)m_user->GetScreens().Find("lobby")->SetSymbol("gametype[0]", CSymbol64(3));
        Screen()->ApplyPrivateSettings();
    };
    choose(11);
    Frames(3);
    EXPECT_EQ(Screen()->GetPlatformPreview(), nullptr) << "no preview without presentation";

    Screen()->SetPresentation(true);
    choose(11);
    ASSERT_TRUE(RunUntil([&] { return Screen()->GetPlatformPreview() != nullptr && Screen()->GetPlatformPreview()->IsShown(); }));
    EXPECT_EQ(Screen()->GetPlatformPreview()->GetPlatform().Value(), 11u);
    EXPECT_GT(Screen()->GetPreviewScene()->GetView().applied, 0u) << "the end of the frame applies the camera";

    // Another platform: the preview is made again for it.
    choose(12);
    // The preview of platform 11 may still be shown for some frames, so the wait checks the
    // platform too and not merely that a preview is shown.
    ASSERT_TRUE(RunUntil([&] {
        const CQorPlatformPreview* p = Screen()->GetPlatformPreview();
        return p != nullptr && p->IsShown() && p->GetPlatform().Value() == 12u;
    }));

    // A match's start shuts the preview down; its end without a recording brings it back.
    const u8 accepted = 0;
    Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
    ASSERT_EQ(Screen()->GetState(), CQorLobbyScreen::kMatchRunning);
    // The match start requests the shutdown through a flag, and the frame below performs it.
    EXPECT_NE(Screen()->GetFlags() & CQorLobbyScreen::kFlagPreviewShutdown, 0u);
    Frames(1);
    EXPECT_EQ(Screen()->GetPlatformPreview(), nullptr) << "gone while the match runs";
    m_match.phase = 9;
    Screen()->ProcessPost(0.01f);
    Screen()->Process(0.01f);
    ASSERT_EQ(Screen()->GetState(), CQorLobbyScreen::kInLobby);
    // No clip was written, so there is nothing for the viewer to open, and the teardown brings the
    // preview back for the platform chosen last.
    ASSERT_NE(Screen()->GetPlatformPreview(), nullptr) << "no recording to show: the preview instead";
    EXPECT_EQ(Screen()->GetPlatformPreview()->GetPlatform().Value(), 12u);

    // A leave: the screen finishes only once the preview has gone.
    Screen()->Leave(true);
    // UpdateUi is called directly instead of running a whole frame, because the user deletes a
    // finished screen and there would be nothing left to examine.
    Screen()->UpdateUi();
    EXPECT_EQ(Screen()->GetState(), CQorLobbyScreen::kFinished);
    EXPECT_EQ(Screen()->GetPlatformPreview(), nullptr);
}

// A recorded match opens its viewer in the preview's place; while the recording lasts, a settings change brings
// the viewer back over the preview it started.
TEST_F(LobbyScreenTest, WithPresentationARecordedMatchShowsItsViewerInsteadOfThePreview)
{
    CJson data;
    const char* text = R"({"platforms":{"#11":{"gametypes":["team"]}}})";
    ASSERT_EQ(data.ParseText(text, std::strlen(text)), kOk);
    Host(R"({"options":{"closedlobby":true}})");
    Screen()->SetPlatformTable(&data);
    Screen()->SetPresentation(true);
    (void)m_user->GetScreens().Find("lobby")->SetSymbol("platform[0]", CSymbol64(11));
    (void)m_user->GetScreens().Find("lobby")->SetSymbol("gametype[0]", CSymbol64(3));
    Screen()->ApplyPrivateSettings();
    // The preview has to exist before the match; otherwise its absence afterwards would prove
    // nothing about the viewer taking its place.
    ASSERT_TRUE(RunUntil([&] { return Screen()->GetPlatformPreview() != nullptr; }));
    PlayRecordedMatch();
    EXPECT_NE(Screen()->GetMatchViewer(), nullptr);
    EXPECT_EQ(Screen()->GetPlatformPreview(), nullptr);
    Screen()->ApplyPrivateSettings();
    Frames(2);
    EXPECT_NE(Screen()->GetMatchViewer(), nullptr);
    EXPECT_EQ(Screen()->GetPlatformPreview(), nullptr);
}

TEST_F(LobbyScreenTest, SecondJoinAcceptedDuringAMatchFailsTheStart)
{
    Host(R"({"options":{"closedlobby":true}})");
    const u8 accepted = 0;
    Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
    ASSERT_EQ(Screen()->GetState(), CQorLobbyScreen::kMatchRunning);
    // A second client cannot be made over a running one. The screen fails the start and flags the
    // teardown, and the one existing client is destroyed at the next Process.
    Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
    EXPECT_EQ(Screen()->GetState(), CQorLobbyScreen::kInvalidGameStart);
    EXPECT_NE(Screen()->GetFlags() & CQorLobbyScreen::kFlagTeardown, 0u);
    Screen()->Process(0.01f);
    EXPECT_EQ(m_match.destroys, 1);
    EXPECT_STREQ(Screen()->GetStatusMessage(), "lobby_invalid_game_start");
}

TEST_F(LobbyScreenTest, RefusedClientFailsTheStart)
{
    Host(R"({"options":{"closedlobby":true}})");
    // The fake match now answers false, so the start fails before a recorder is left behind.
    m_match.refuse = true;
    const u8 accepted = 0;
    Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
    EXPECT_EQ(Screen()->GetState(), CQorLobbyScreen::kInvalidGameStart);
    EXPECT_EQ(Screen()->GetRecorder(), nullptr);
}

TEST_F(LobbyScreenTest, GameStartingOnlyFromSelfOrTheOwnersPeer)
{
    Host(R"({"options":{"closedlobby":true}})");
    const u8 unread = 0;
    // Peer 4242 is neither this user nor the lobby owner's peer, so the counter must not move. The
    // same message from self then proves the payload was acceptable.
    Send(kGameStarting, 4242, &unread, 1);
    EXPECT_EQ(m_serverStarts, 0) << "a stranger cannot start the hosted match";
    Send(kGameStarting, kPeerIdSelf, &unread, 1);
    EXPECT_EQ(m_serverStarts, 1);
}

TEST_F(LobbyScreenTest, SlotOrderFollowsMovedEntrants)
{
    Host(R"({"options":{"closedlobby":true}})");
    // The muted mark is a tracer: it shows whether a slot's record moves together with its
    // entrant.
    Screen()->SetSlotMuted(3, true);
    // A move from a slot to itself must leave the order as it was, each slot at its own index.
    const u64 same[2] = {3, 3};
    Send(kMsgLobbyEntrantSlotChanged, kPeerIdSelf, same, sizeof(same));
    for (u64 i = 0; i < 8; ++i)
        EXPECT_EQ(Screen()->GetSlotOrder(i), i);
    // Slots 0 and 3 trade places in the order. The muted record of slot 3 ends up at 0, and the
    // local player, who was in slot 0, now reports slot 3.
    const u64 moved[2] = {0, 3};
    Send(kMsgLobbyEntrantSlotChanged, kPeerIdSelf, moved, sizeof(moved));
    EXPECT_EQ(Screen()->GetSlotOrder(0), 3u);
    EXPECT_EQ(Screen()->GetSlotOrder(3), 0u);
    EXPECT_TRUE(Screen()->IsSlotMuted(0)) << "the slot record follows the entrant";
    EXPECT_FALSE(Screen()->IsSlotMuted(3));
    EXPECT_EQ(m_user->GetLocalUsers()[0].lobbySlot, 3);
    const u64 outside[2] = {2, 9};
    Send(kMsgLobbyEntrantSlotChanged, kPeerIdSelf, outside, sizeof(outside));
    EXPECT_EQ(Screen()->GetSlotOrder(2), 2u) << "slots of 8 or more never reach the order";
    // Valid slots run from 0 to 7. Writes to 9 and -1 are ignored, and GetSlot answers null for 8,
    // the first index past the end.
    Screen()->SetSlotMuted(9, true);
    EXPECT_FALSE(Screen()->IsSlotMuted(9));
    Screen()->ToggleSlotMuted(-1);
    EXPECT_EQ(Screen()->GetSlot(8), nullptr);
}

TEST_F(LobbyScreenTest, MatchCounterWrapsAndNamesTheReplay)
{
    Host(R"({"options":{"closedlobby":true}})");
    // 4095 is the largest value of a 12-bit counter, so the next post-match message must bring it
    // back to 0.
    for (int i = 0; i < 4095; ++i)
        Send(kPostMatch, kPeerIdSelf, nullptr, 0);
    EXPECT_EQ(Screen()->GetMatchCounter(), 4095u);
    Send(kPostMatch, kPeerIdSelf, nullptr, 0);
    EXPECT_EQ(Screen()->GetMatchCounter(), 0u);
    // The counter shares the flags word with other bits, so the wrap must not carry into bit 19.
    EXPECT_EQ(Screen()->GetFlags() & ~CQorLobbyScreen::kMatchCounterMask & (1u << 19), 0u) << "no carry out";
    const u8 accepted = 0;
    Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
    // The name uses the counter plus one, so after the wrap from 4095 to 0 the numbering starts
    // again at 1.
    EXPECT_EQ(Screen()->GetReplayName(), "Game #1");
}

TEST_F(LobbyScreenTest, SavedReplayIsListedWithItsStatistics)
{
    Host(R"({"options":{"closedlobby":true}})");
    PlayRecordedMatch();

    // A second press while the first is pending changes nothing. The state goes from 1 to 2 to 3
    // over two Process calls, and the save itself begins on the second.
    Screen()->PressSaveReplay();
    Screen()->PressSaveReplay();
    EXPECT_EQ(Screen()->GetSaveState(), 1u);
    Screen()->Process(0.01f);
    EXPECT_EQ(Screen()->GetSaveState(), 2u);
    EXPECT_TRUE(Screen()->GetLastSavePath().empty()) << "the save starts two frames after the press";
    Screen()->Process(0.01f);
    EXPECT_EQ(Screen()->GetSaveState(), 3u);
    EXPECT_EQ(Screen()->GetRecorder(), nullptr) << "the save took the recorder";
    // The job writes the file apart from the frame, so the file may be looked for only after the
    // wait.
    EXPECT_TRUE(Screen()->WaitForSaveJob());
    // The folder is the account number, and the file name comes from the start time that
    // PlayRecordedMatch sent, with slashes and colons turned into underscores.
    const std::filesystem::path expected = m_folder / "replays" / "77" / "1_2_2027_23_59_59.qrpl";
    EXPECT_TRUE(std::filesystem::exists(expected)) << Screen()->GetLastSavePath();
    // State 3 is final for this recording: a later press starts no second save, even after two
    // more frames.
    Screen()->PressSaveReplay();
    Screen()->Process(0.01f);
    Screen()->Process(0.01f);
    EXPECT_EQ(Screen()->GetSaveState(), 3u) << "saved once";

    CJson list;
    EXPECT_EQ(RefreshReplayList((m_folder / "replays").c_str(), &list), 1u);
    std::string path;
    ASSERT_TRUE(FindReplayListEntry(list, 0, &path));
    EXPECT_EQ(path, expected.string());
    CQorRecording recording;
    ASSERT_EQ(recording.ReadFile(path.c_str(), true, true), kOk);
    EXPECT_STREQ(recording.GetInfo().GetString("stats|global|date", ""), "1/2/2027");
    EXPECT_STREQ(recording.GetInfo().GetString("stats|global|time", ""), "23:59:59");
    EXPECT_EQ(recording.GetInfo().GetCount("clips"), 1u);
}

TEST_F(LobbyScreenTest, ReplayBrowserOpensTheSavedReplayAndExitReturnsToIt)
{
    Host(R"({"options":{"closedlobby":true}})");
    PlayRecordedMatch();
    ASSERT_TRUE(Screen()->SaveReplay());
    m_user->LeaveLobby();
    ASSERT_EQ(Screen(), nullptr);
    m_user->GetScreens().Make("replay_browser");
    m_user->EnterState(kQorStateReplayBrowser);
    m_user->AdvanceTimers(1.0f);
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateReplayBrowser) << "nothing opens without a choice";
    EXPECT_STREQ(m_user->GetScreens().GetString("replay_browser", "replays[0]", ""), "Game #1");
    // No game data table is installed in this test, so the stored game type 5 and platform 6 have
    // no names and the browser shows placeholders.
    EXPECT_STREQ(m_user->GetScreens().GetString("replay_browser", "repdat1[0]", ""),
                 "<invalid game type> on <invalid platform>");
    EXPECT_STREQ(m_user->GetScreens().GetString("replay_browser", "repdat2[0]", ""), "1/2/2027 23:59:59");
    // The field holds the index of the chosen entry, and -1 means no choice. The browser sets it
    // back to -1 once taken, so one choice does not open the replay again.
    m_user->GetScreens().SetInt("replay_browser", "command_view", 0);
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateLoadingReplay);
    ASSERT_NE(m_user->GetViewer(), nullptr);
    EXPECT_EQ(m_user->GetScreens().GetInt("replay_browser", "command_view", 0), -1);
    CQorViewer* viewer = m_user->GetViewer();
    // This loop replaces RunUntil because the viewer's frameTime has to be set before each step
    // for playback to move on. The limit of 2000 frames keeps a stuck viewer from hanging the
    // test.
    for (int frame = 0; frame < 2000 && !(viewer->IsReady() && viewer->currentClip == 0 &&
                                         viewer->currentTime >= viewer->GetClipEnd());
         ++frame)
    {
        viewer->frameTime = 0.01f;
        m_user->Process(0.01f);
        m_user->UpdateMenus();
    }
    EXPECT_EQ(viewer->loadState, CQorViewer::kReplayReady);
    EXPECT_EQ(viewer->currentClip, 0);
    EXPECT_GE(viewer->currentTime, viewer->GetClipEnd()) << "played to the clip's end";
    // Setting the exit state by hand acts as the viewer's exit; the next menu update closes the
    // viewer and returns to the browser.
    viewer->loadState = CQorViewer::kReplayExit;
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateReplayBrowser);
    EXPECT_EQ(m_user->GetViewer(), nullptr);
}

TEST_F(LobbyScreenTest, LeavingEndsInFinishedAndTheUserDeletesTheScreen)
{
    Host(R"({"options":{"closedlobby":true}})");
    // The back button's command. The leave takes several steps, so the test waits for the user to
    // delete the finished screen instead of checking after one frame.
    m_user->GetScreens().SetBool("lobby", "command_back", true);
    ASSERT_TRUE(RunUntil([&] { return Screen() == nullptr; }));
    EXPECT_EQ(m_user->GetState(), kQorStateMainMenu);
    // The published view points into the screen, so it must be cleared when the screen is deleted.
    EXPECT_EQ(GetQorLobbyScreenView(), nullptr);
}

TEST_F(LobbyScreenTest, RealClientIsMadeRecordedDrivenAndTornDown)
{
    // Replaces the fixture's fake before Host(), so that the screen drives a real client from the
    // start.
    CQorLobbyClientMatch match(m_user.get(), nullptr);
    m_user->SetLobbyMatch(&match);
    Host(R"({"options":{"closedlobby":true}})");
    const u8 accepted = 0;
    Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
    ASSERT_EQ(Screen()->GetState(), CQorLobbyScreen::kMatchRunning);
    ASSERT_NE(match.GetClient(), nullptr);
    EXPECT_NE(match.GetClient()->recorder, nullptr) << "the recorder hook is the client's";
    ASSERT_NE(Screen()->GetRecorder(), nullptr);
    // Ten frames are more than the two ProcessEarly calls that bring the start phase from 3 down
    // to 1, where it stays.
    Frames(10);
    EXPECT_EQ(Screen()->GetStartPhase(), 1u);
    EXPECT_TRUE(match.HasClient());
    const u8 gone = 0;
    Send(kMsgLobbyHostDisconnected, kPeerIdSelf, &gone, 1);
    EXPECT_EQ(Screen()->GetState(), CQorLobbyScreen::kHostWentAway);
    Frames(1);
    EXPECT_FALSE(match.HasClient()) << "the host's loss tears the match down at the next frame";
    // match is a local object and is destroyed before TearDown, so the screen that drives it has
    // to go first.
    m_user->LeaveLobby();
}

TEST_F(LobbyScreenTest, NextPlatformFromTheGameData)
{
    Host(R"({"options":{"closedlobby":false},"gametype":"team"})");
    CJson data;
    // Only "#11" can be drawn for game type "team": "#12" is marked dev, "#13" lists only duel,
    // and "x14" lacks the leading '#' of a platform key.
    const char* text = R"({"platforms":{"#11":{"gametypes":["team","duel"]},"#12":{"dev":true,"gametypes":["team"]},)"
                       R"("#13":{"gametypes":["duel"]},"x14":{"gametypes":["team"]}}})";
    ASSERT_EQ(data.ParseText(text, std::strlen(text)), kOk);
    Lobby()->SetSettingSymbol("platform", CSymbol64(11));
    Screen()->ChooseNextPlatform(&data);
    EXPECT_EQ(Lobby()->ReadSettingSymbol("platform", CSymbol64()).Value(), 11u)
        << "the one candidate stays even when it repeats (dev platforms and other game types are skipped)";
    EXPECT_EQ(Lobby()->ReadSettingSymbol("gametype", CSymbol64()), Lobby()->GetSettingSymbol(ZYR_SYM("gametype")));
    Screen()->ChooseNextPlatform(nullptr);
    EXPECT_TRUE(Lobby()->ReadSettingSymbol("platform", CSymbol64()).IsEmpty()) << "an open lobby without data: none";

    // At a match's preparation the owner draws only with the game's data.
    Lobby()->SetSettingSymbol("platform", CSymbol64(13));
    // A zeroed payload is enough, because the test looks only at the platform drawn when the
    // message arrives. Without a table platform 13 stays; with it, the same message draws 11.
    std::vector<u8> prepare(472, 0);
    Send(CSymbol64::Const("SQorPrepareMatch"), kPeerIdSelf, prepare.data(), prepare.size());
    EXPECT_EQ(Lobby()->ReadSettingSymbol("platform", CSymbol64()).Value(), 13u);
    Screen()->SetPlatformTable(&data);
    Send(CSymbol64::Const("SQorPrepareMatch"), kPeerIdSelf, prepare.data(), prepare.size());
    EXPECT_EQ(Lobby()->ReadSettingSymbol("platform", CSymbol64()).Value(), 11u);
}

TEST_F(LobbyScreenTest, AClosedLobbysNamedLevelReachesTheMatchAtTheStartWithoutGameData)
{
    // An offline match's settings name the level and game type by symbol; without the game's platform table the
    // host's start writes them where the hosted match reads them.
    const std::string settings = R"({"options":{"closedlobby":true},"platform":)" +
                                 std::to_string(ZYR_SYM("t_arena").Signed()) + R"(,"gametype":)" +
                                 std::to_string(ZYR_SYM("t_brawl").Signed()) + "}";
    // The symbols are written into the settings as signed numbers, since JSON integers are read
    // into signed 64-bit values. Hosting alone must not publish the platform yet, which the empty
    // setting below confirms.
    Host(settings.c_str());
    EXPECT_TRUE(Lobby()->ReadSettingSymbol("platform", CSymbol64()).IsEmpty());
    Lobby()->SetEntrantBool(0, "readytoplay", true);
    Frames(1);
    m_user->GetScreens().SetBool("lobby", "command_start", true);
    Frames(1);
    EXPECT_EQ(Screen()->GetStartPhase(), 4u);
    EXPECT_EQ(Lobby()->ReadSettingSymbol("platform", CSymbol64()), ZYR_SYM("t_arena"));
    EXPECT_EQ(Lobby()->ReadSettingSymbol("gametype", CSymbol64()), ZYR_SYM("t_brawl"));
}

TEST_F(LobbyScreenTest, SaveJobRunsOnTheTaskKernel)
{
    Host(R"({"options":{"closedlobby":true}})");
    PlayRecordedMatch();
    {
        // The kernel exists only in this block. The save is started and waited for inside it, so
        // no job is left when the kernel goes away, and the file is checked afterwards.
        CBenchWorld kernel(2);
        ASSERT_TRUE(Screen()->SaveReplay());
        EXPECT_EQ(Screen()->GetRecorder(), nullptr);
        EXPECT_TRUE(Screen()->WaitForSaveJob()) << "claimed by a worker or run by the wait, once";
        EXPECT_TRUE(Screen()->WaitForSaveJob()) << "no job left to wait for";
    }
    EXPECT_TRUE(std::filesystem::exists(m_folder / "replays" / "77" / "1_2_2027_23_59_59.qrpl"));
}

TEST_F(LobbyScreenTest, GameDataNamesTheSavedMatchAndGroupsTheHostsSlots)
{
    CGameData data;
    // Installed before Host(), because the host's slot is chosen while the lobby is being made.
    SetQorGameData(&data);
    // Clears the global pointer even when an ASSERT returns early. Being declared after data, the
    // guard runs before the table is destroyed.
    struct SUninstall
    {
        ~SUninstall() { SetQorGameData(nullptr); }
    } uninstall;
    Host(R"({"options":{"closedlobby":true}})");
    // Slots 2 to 7 are in alliance 1 and slots 0 and 1 in alliance 0, so the six win and the first
    // of them is 2.
    EXPECT_EQ(m_user->GetLocalUsers()[0].lobbySlot, 2) << "the host's player goes to the alliance with most slots";
    PlayRecordedMatch();
    ASSERT_TRUE(Screen()->SaveReplay());
    ASSERT_TRUE(Screen()->WaitForSaveJob());
    CQorRecording recording;
    ASSERT_EQ(recording.ReadFile(Screen()->GetLastSavePath().c_str(), true, false), kOk);
    EXPECT_STREQ(recording.GetInfo().GetString("stats|global|gametype", ""), "Team Play");
    // The platform name is cut to 32 characters, the trailing space included; the shorter game
    // type name fits whole.
    EXPECT_STREQ(recording.GetInfo().GetString("stats|global|platform", ""), "A platform whose name runs past ");
}

TEST_F(LobbyScreenTest, FinishedMatchOpensInTheViewerAndPlaysToItsEnd)
{
    Host(R"({"options":{"closedlobby":true}})");
    const u8 accepted = 0;
    Send(kServerJoinAccepted, kPeerIdSelf, &accepted, 1);
    // Ends a match in which no clip header was written, so there is nothing to play.
    m_match.phase = 9;
    Screen()->ProcessPost(0.01f);
    Screen()->Process(0.01f);
    EXPECT_EQ(Screen()->GetMatchViewer(), nullptr) << "a match without clips opens nothing";

    PlayRecordedMatch();
    CQorViewer* viewer = Screen()->GetMatchViewer();
    ASSERT_NE(viewer, nullptr) << "the recorded match opens at the teardown";
    const CJson* lobby = m_user->GetScreens().Find("lobby");
    EXPECT_NE(lobby->GetBool("replay|busy", 0), 0);
    // The recording loads over several frames. The viewer must be ready and show clip 0 before its
    // time is compared with the clip's end, since before that the times are not those of the clip.
    ASSERT_TRUE(RunUntil([&] {
        return viewer->IsReady() && viewer->currentClip == 0 && viewer->currentTime >= viewer->GetClipEnd();
    })) << "state " << viewer->loadState << " time " << viewer->currentTime;
    EXPECT_EQ(lobby->GetBool("replay|busy", 1), 0);
    EXPECT_EQ(lobby->GetInt("replay|clip", -1), 0);
    EXPECT_STREQ(lobby->GetString("replay|clipnames|names[0]", ""), "Round 1");
    EXPECT_STREQ(lobby->GetString("replay|clipend_", ""), "00:01");
    // The clock shown counts from the start of the clip and not from the start of the recording.
    EXPECT_STREQ(lobby->GetString("replay|cliptime_", ""), FormatClock(viewer->GetClampedTime() - viewer->GetClipStart()).c_str());

    // Scrubbing moves the viewer within the clip.
    m_user->GetScreens().SetBool("lobby", "replay|scrubbing", true);
    (void)m_user->GetScreens().Find("lobby")->SetReal("replay|cliptime", -5.0);
    // The requested time of -5 lies before the clip and is held at its start.
    Frames(2);
    EXPECT_FLOAT_EQ(viewer->GetClampedTime(), viewer->GetClipStart());

    // The scripts' control drives the same viewer.
    IQorReplayViewerControl* control = Screen()->GetViewer();
    ASSERT_NE(control, nullptr);
    // Scrubbing is switched off again before the control sets the time itself.
    m_user->GetScreens().SetBool("lobby", "replay|scrubbing", false);
    EXPECT_TRUE(control->IsAvailable());
    EXPECT_EQ(control->GetClipStartTime(), viewer->GetClipStart());
    EXPECT_EQ(control->GetClipEndTime(), viewer->GetClipEnd());
    // The flags are read, changed and written back whole, so the other bits keep their values.
    control->SetFlags(control->GetFlags() & ~IQorReplayViewerControl::kPlaying);
    EXPECT_EQ(viewer->viewerFlags & CQorViewer::kPlaying, 0u);
    control->SetFlags(control->GetFlags() | IQorReplayViewerControl::kPaths);
    EXPECT_NE(viewer->viewerFlags & CQorViewer::kPaths, 0u);
    control->SetPlaybackSpeed(0.5f);
    EXPECT_EQ(viewer->playSpeed, 0.5f);
    // A single range sets the path length on both sides of the current time.
    control->SetPathsRange(10.0f);
    EXPECT_EQ(viewer->pathsBefore, 10.0f);
    EXPECT_EQ(viewer->pathsAfter, 10.0f);
    control->SetScrubTarget(viewer->GetClipStart());
    EXPECT_EQ(viewer->currentTime, viewer->GetClipStart());
    const struct
    {
        u32 mode;
        u32 cameraBits; // bits 0, 1 and 4 of the camera's flags
        bool viewerBit13;
    } cameras[] = {{3, 0x01, false}, {2, 0x11, false}, {1, 0x10, false}, {0, 0x02, true}};
    for (const auto& c : cameras)
    {
        control->SetCameraMode(c.mode);
        // 0x13 keeps bits 0, 1 and 4 of the camera flags. Mode 2 sets bits 0 and 4, giving 0x11,
        // while mode 0 sets bit 1 alone and is the one mode that also raises the free camera flag.
        EXPECT_EQ(control->GetCameraFlags() & 0x13u, c.cameraBits) << c.mode;
        EXPECT_EQ((control->GetFlags() & IQorReplayViewerControl::kFreeCamera) != 0, c.viewerBit13) << c.mode;
    }
    // The recording has one clip, number 0. Selecting 5 leaves the selection and the shown clip
    // different, and the control stays unavailable while they differ.
    control->SelectClip(5);
    EXPECT_FALSE(control->IsAvailable()) << "the selected clip is not the one shown";

    // Saving closes the viewer first (it reads the capture file the save takes away).
    ASSERT_TRUE(Screen()->SaveReplay());
    EXPECT_EQ(Screen()->GetMatchViewer(), nullptr);
    EXPECT_EQ(Screen()->GetViewer(), nullptr);
    EXPECT_TRUE(Screen()->WaitForSaveJob());
}
} // namespace
