/*
 * Drives whole lobby visits through CQorUser: hosting, finding, browsing, joining over loopback,
 * voice and leaving. Commands reach the user as values in its screens' JSON or as dispatched
 * messages, and the tests then step it until an expected state or a bound of frames is reached.
 * Three fixtures build on each other: one user with its network, a second user that joins the
 * first, and both with a running sound engine. Teardown goes from the users down to what they
 * stand on, because lobby screens hold emitters of the sound engine.
 */
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/player_names.h"
#include "game/qorvale/frontend/qor_user.h"

#include "audio/audio_input_registry.h"
#include "audio/aural/aural_audio_input.h"
#include "audio/aural/aural_engine.h"
#include "audio/aural/aural_sound_player.h"
#include "audio/sound.h"
#include "broadcast/broadcaster.h"
#include "containers/presence_tagged.h"
#include "containers/sound_symbol.h"
#include "engine/testing/value_input_device.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/lowerengine/output_device.h"
#include "nodes/scene_container.h"
#include "resource/factory_registry.h"
#include "tools/bank_writer/bank_writer.h"
#include "broadcast/broadcast_wire.h"
#include "json/json.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/platform_lobby.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Counts hosted servers in an int owned by the fixture, so a test sees both their creation and
// their removal. Destroying stops at 0, so a call with nothing to destroy cannot push the count
// below zero and hide a later creation.
class CHostServices : public CQorUserServices
{
public:
    explicit CHostServices(int* servers) : m_servers(servers) {}
    void QueueNotice(const char*, const char*, u32, f32) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return true; }
    void DisconnectServices(CNSLobby*) override {}
    void CreateHostedServer(bool) override { ++*m_servers; }
    void DestroyHostedServer() override
    {
        if (*m_servers > 0)
            --*m_servers;
    }

private:
    int* m_servers;
};

// A platform lobby that registers at once under a fixed id and accepts every player.
class CInstantPlatformLobby : public CNSPlatformLobby
{
public:
    explicit CInstantPlatformLobby(CBroadcaster* broadcaster) : m_broadcaster(broadcaster) {}
    void Update(f32) override {}
    void Register(CSymbol64, CSymbol64, const CJson*) override
    {
        // The answer is posted from within Register, so a registration needs no platform service.
        // It consists of two 64-bit values, the first being the lobby id.
        const i64 fixed[2] = {4321, 0};
        m_broadcaster->PostLocalEvent(kMsgLobbyRegistrationSuccess.Value(), "SNSLobbyRegistrationSuccess", fixed,
                                      sizeof(fixed));
    }
    void Unregister() override {}
    void Close() override {}
    void Lock() override {}
    void Unlock() override {}
    void AcceptPlayers(u64 count, const u8 (*tokens)[16]) override
    {
        // The payload is an 8-byte count followed by 16 bytes for each token, so two players give
        // 8 + 2 * 16 = 40 bytes. All tokens go back unchanged, which accepts everyone. With a
        // count of 0 the token pointer is not touched.
        std::vector<u8> payload(8 + count * 16);
        std::memcpy(payload.data(), &count, 8);
        if (count != 0)
            std::memcpy(payload.data() + 8, tokens, count * 16);
        m_broadcaster->PostLocalEvent(kMsgLobbyAcceptPlayersSuccess.Value(), "SNSLobbyAcceptPlayersSuccess",
                                      payload.data(), payload.size());
    }
    void RemovePlayer(const u8 (&)[16]) override {}

private:
    CBroadcaster* m_broadcaster;
};

class QorUserLobbyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep parallel runs and different tests out of each
        // other's folder, which TearDown deletes as a whole.
        m_folder = std::filesystem::temp_directory_path() /
                   ("qorfrontend_lobby_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
        // Port 0 lets the system choose a free port, so two users in one process and parallel test
        // runs do not compete for a fixed one. The file has to exist before SetUpNetwork.
        std::ofstream(m_folder / "netconfig_client.json")
            << R"({"broadcaster_init":{"port":0,"retries":8,"allow_incoming":true}})";
        (void)m_config.ParseText("{}", 2);
        m_user = std::make_unique<CQorUser>(&m_config, nullptr, m_folder.c_str(),
                                            std::make_unique<CHostServices>(&m_servers));
        // Outside state 2 the network start adds no player: the test adds its own.
        m_user->EnterState(kQorStateMainMenu);
        m_user->SetUpNetwork();
        ASSERT_TRUE(m_user->IsBroadcasterStarted());
        SQorLocalUser local;
        local.platformIndex = 0;
        // Provider 4 with account 77 identifies the host's player; later tests look this pair up
        // among the entrants.
        local.id.provider = 4;
        local.id.account = 77;
        m_user->AddLocalUser(local);
        // The state is set once more after the network start and the new player, so each test
        // begins in the main menu.
        m_user->EnterState(kQorStateMainMenu);
    }
    void TearDown() override
    {
        // The user goes before the folder it was given.
        m_user.reset();
        std::filesystem::remove_all(m_folder);
    }
    // Runs frames of the broadcaster and the lobby until the state is reached (or a bound of frames).
    bool RunUntil(i32 state)
    {
        // 400 frames with pauses of 2 ms allow at least 0.8 s of real time, after which a state
        // that never comes gives false instead of a hang. The 0.005 s passed to the lobby is its
        // simulated step and does not depend on the pause.
        for (int frame = 0; frame < 400; ++frame)
        {
            m_user->GetBroadcaster()->Update();
            m_user->GetLobby()->Update(0.005f);
            if (m_user->GetState() == state)
                return true;
            ::usleep(2000);
        }
        return false;
    }

    std::filesystem::path m_folder;
    CJson m_config;
    int m_servers = 0;
    std::unique_ptr<CQorUser> m_user;
};
} // namespace

TEST_F(QorUserLobbyTest, SpawnedOfflineLobbyReachesTheLobby)
{
    m_user->HostLobby(true);
    // HostLobby only starts the registration. The rest happens in the updates that RunUntil makes.
    EXPECT_EQ(m_user->GetState(), kQorStateRegisteringLobby);
    ASSERT_TRUE(RunUntil(kQorStateInLobby)) << "state " << m_user->GetState();
    EXPECT_EQ(m_servers, 1);
    ASSERT_NE(m_user->GetLobbyScreen(), nullptr);
    EXPECT_EQ(m_user->GetLobbyScreen()->GetState(), 2);
    EXPECT_EQ(m_user->GetLobby()->GetSlotCount(), 8u);
    // All eight slots exist from the start, and the one local player, account 77, fills the first.
    EXPECT_EQ(m_user->GetLobby()->CountOccupiedSlots(), 1u);
    EXPECT_EQ(m_user->GetLobby()->GetEntrantAccountId(0), 77);

    m_user->LeaveLobby();
    // No frame is stepped after LeaveLobby, so state, screen and server have to be settled by the
    // time it returns.
    EXPECT_EQ(m_user->GetState(), kQorStateMainMenu);
    EXPECT_EQ(m_user->GetLobbyScreen(), nullptr);
    EXPECT_EQ(m_servers, 0) << "leaving the lobby deletes the hosted server";
    EXPECT_FALSE(m_user->GetLobby()->IsHost());
}

TEST_F(QorUserLobbyTest, HostedLobbyJoinsItsOwnSessionAfterAskingForOne)
{
    CJson& find = m_user->GetScreens().Make("lobby_find");
    (void)find.SetInt("player_limit", 8);
    // The platform lobby has to be attached before hosting, because an online registration without
    // one fails at once. It gets the user's own broadcaster, through which its answers come back.
    m_user->GetLobby()->AttachPlatformLobby(std::make_unique<CInstantPlatformLobby>(m_user->GetBroadcaster()));
    m_user->EnterState(kQorStateLobbyFind);
    m_user->HostLobby(false);
    // The loop stops in the frame that creates the server, so the checks below see the state right
    // after the registration was answered. Four frames bound the wait.
    for (int frame = 0; frame < 4 && m_servers == 0; ++frame)
        m_user->GetBroadcaster()->Update();
    EXPECT_EQ(m_servers, 1);
    // The host's players join the session it hosts (the player sessions then come from the matchmaker).
    EXPECT_EQ(m_user->GetState(), kQorStateJoiningLobby);
    ASSERT_NE(m_user->GetLobbyScreen(), nullptr);
    EXPECT_TRUE(m_user->GetLobby()->IsJoining());
    EXPECT_EQ(m_user->GetLobby()->GetSlotCount(), 8u);

    // The matchmaker's answer naming this program comes too late to make it join itself as a member.
    SNSLobbySessionSuccessFixed success{};
    // This is the id that the instant platform lobby registered, so the answer names the lobby
    // hosted here.
    success.lobbyId = 4321;
    success.port = 1;
    m_user->Dispatch(kMsgLobbySessionSuccess.Value(), &success, sizeof(success));
    EXPECT_EQ(m_user->GetState(), kQorStateJoiningLobby);
    // The screen still carries the name made from the all-ones id and not one made from 4321, so
    // the late answer did not replace it.
    EXPECT_EQ(m_user->GetLobbyScreen()->GetDisplayName(), MakeLobbyDisplayName(~0ull));
    EXPECT_TRUE(m_user->GetLobby()->IsHost());
}

TEST_F(QorUserLobbyTest, SessionSuccessWithBadKeyMaterialFails)
{
    m_user->EnterState(kQorStateFindingSession);
    std::vector<u8> payload(sizeof(SNSLobbySessionSuccessFixed) + 5, 0);
    SNSLobbySessionSuccessFixed fixed{};
    // All bits of both security words are set while just five zero bytes follow the fixed part.
    // The message has to be refused as a whole: the state becomes the failed one and no lobby
    // screen is made.
    fixed.securityA = ~0ull;
    fixed.securityB = ~0ull;
    std::memcpy(payload.data(), &fixed, sizeof(fixed));
    m_user->Dispatch(kMsgLobbySessionSuccess.Value(), payload.data(), payload.size());
    EXPECT_EQ(m_user->GetState(), kQorStateLobbyCreateFailed);
    EXPECT_EQ(m_user->GetLobbyScreen(), nullptr);
}

TEST_F(QorUserLobbyTest, LobbyFindCommands)
{
    // Without the screen a session cannot be made.
    m_user->EnterState(kQorStateLobbyFind);
    m_user->CreateSession(false, -1);
    EXPECT_EQ(m_user->GetState(), kQorStateInvalidData);

    m_user->EnterState(kQorStateMainMenu);
    SQorLocalUser local;
    local.platformIndex = 0;
    local.id.provider = 4;
    local.id.account = 77;
    m_user->AddLocalUser(local);
    CJson& find = m_user->GetScreens().Make("lobby_find");
    m_user->EnterState(kQorStateLobbyFind);
    (void)find.SetBool("command_back", 1);
    m_user->UpdateLobbyFind();
    EXPECT_EQ(m_user->GetState(), kQorStateMainMenu);
    EXPECT_EQ(find.GetBool("command_back", 1), 0) << "a command is taken once";

    // One command has three outcomes, chosen by settings in the same JSON. With cloud set the user
    // searches for a session, with cloud and closedlobby it creates one, and without cloud this
    // program hosts. The state is entered again before each case because the previous outcome has
    // left it.
    m_user->EnterState(kQorStateLobbyFind);
    (void)find.SetBool("command_find", 1);
    (void)find.SetBool("settings|develop|cloud", 1);
    m_user->UpdateLobbyFind();
    EXPECT_EQ(m_user->GetState(), kQorStateFindingSession);

    // The test does not reset earlier settings: cloud stays 1 from the step before, and
    // closedlobby stays 1 in the next one. That last case still ends in hosting, so cloud decides
    // before closedlobby.
    m_user->EnterState(kQorStateLobbyFind);
    (void)find.SetBool("command_find", 1);
    (void)find.SetBool("settings|options|closedlobby", 1);
    m_user->UpdateLobbyFind();
    EXPECT_EQ(m_user->GetState(), kQorStateCreatingSession);

    m_user->EnterState(kQorStateLobbyFind);
    (void)find.SetBool("command_find", 1);
    (void)find.SetBool("settings|develop|cloud", 0);
    m_user->UpdateLobbyFind();
    // Hosting goes through the platform lobby; without one the registration is refused at once.
    EXPECT_EQ(m_user->GetState(), kQorStateLobbyCreateFailed);
}

TEST_F(QorUserLobbyTest, BrowserListsAndJoins)
{
    CJson& browser = m_user->GetScreens().Make("lobby_browser");
    m_user->EnterState(kQorStateLobbyBrowser);
    // The message below plays the answer to a directory request, so the request is noted first.
    m_user->MarkDirectoryRequested();
    // The layout is the fixed part, three entries, and 3 bytes for an empty JSON text with its
    // terminating zero. The entries are copied to computed offsets because the buffer is plain
    // bytes.
    std::vector<u8> payload(sizeof(SQorDirectoryFixed) + 3 * sizeof(SQorDirectoryEntry) + 3, 0);
    const SQorDirectoryFixed fixed{3, 1};
    std::memcpy(payload.data(), &fixed, sizeof(fixed));
    const u64 players[] = {3, 8, 2};
    for (u64 i = 0; i < 3; ++i)
    {
        SQorDirectoryEntry entry{};
        entry.lobbyId = 500 + i;
        // On a little-endian machine this value lies in memory as 7f 00 00 01, the loopback
        // address in network order.
        entry.addressA = entry.addressB = 0x0100007f;
        entry.port = 9;
        std::snprintf(entry.peerName, sizeof(entry.peerName), "peer%llu", static_cast<unsigned long long>(i));
        entry.playerCount = players[i];
        std::memcpy(payload.data() + sizeof(fixed) + i * sizeof(entry), &entry, sizeof(entry));
    }
    std::memcpy(payload.data() + payload.size() - 3, "{}", 3);
    m_user->Dispatch(kMsgLobbyDirectory.Value(), payload.data(), payload.size());
    m_user->UpdateLobbyBrowser();
    EXPECT_EQ(browser.GetInt("lobbyguids[0]", -1), 500);
    // Lobby 501 has 8 players and is full. Its place is kept as null, so index 2 still means lobby
    // 502 in each of the parallel lists.
    EXPECT_EQ(browser.IsNull("lobbyguids[1]"), 1);
    EXPECT_EQ(browser.GetInt("lobbyguids[2]", -1), 502);
    EXPECT_STREQ(browser.GetString("lobbyinlobby[2]", ""), "2 players");
    EXPECT_STREQ(browser.GetString("lobbypeernames[0]", ""), "peer0");

    // A lobby no longer listed: nothing happens.
    (void)browser.SetInt("command_join", 999);
    m_user->UpdateLobbyBrowser();
    EXPECT_EQ(m_user->GetState(), kQorStateLobbyBrowser);
    (void)browser.SetInt("command_join", 502);
    // The id is looked up in the directory received last: 502 is the third entry, and its peer
    // name goes to the lobby screen.
    m_user->UpdateLobbyBrowser();
    EXPECT_EQ(m_user->GetState(), kQorStateJoiningLobby);
    ASSERT_NE(m_user->GetLobbyScreen(), nullptr);
    EXPECT_EQ(m_user->GetLobbyScreen()->GetPeerName(), "peer2");
    // Taking the command writes -1 back, so the next update does not join a second time.
    EXPECT_EQ(browser.GetInt("command_join", 0), -1);
}

TEST_F(QorUserLobbyTest, OfflineMatchFromLearnReturnsToLearn)
{
    m_user->GetScreens().Make("learn");
    m_user->EnterState(kQorStateLearn);
    m_user->UpdateMenus();
    m_user->HostLobby(true);
    ASSERT_TRUE(RunUntil(kQorStateInLobby));
    // The host goes away: the screen says so until the player goes back, then the menus take over again.
    const u8 byte = 0;
    m_user->GetBroadcaster()->PostLocalEvent(kMsgLobbyHostDisconnected.Value(), "SNSLobbyHostDisconnected", &byte, 1);
    // The info screen is made before the menu update that writes the failure message into it.
    m_user->GetScreens().Make("main_info");
    m_user->UpdateMenus();
    ASSERT_NE(m_user->GetLobbyScreen(), nullptr);
    EXPECT_EQ(m_user->GetLobbyScreen()->GetState(), CQorLobbyScreen::kHostWentAway);
    EXPECT_STREQ(m_user->GetScreens().GetString("main_info", "message", ""), "lobby_game_failed");
    m_user->GetScreens().SetBool("main_info", "command_back", true);
    // Going back takes more than one menu update. The checks look at the end result and not at the
    // steps between.
    m_user->UpdateMenus();
    m_user->UpdateMenus();
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateLearn);
    EXPECT_EQ(m_user->GetLobbyScreen(), nullptr);
    // The offline flag has to go with the visit, or it would still be set when the next lobby is
    // hosted.
    EXPECT_EQ(m_user->GetFlags() & kQorFlagSpawnedOffline, 0u);
}

namespace
{
// A second program's user object joining the first's lobby over loopback.
class QorUserTwoProgramsTest : public QorUserLobbyTest
{
protected:
    // Repeats the base SetUp for a second user with account 88, so the lobby can tell the two
    // players apart. It hands over the address of m_memberSettings, which the caller fills
    // beforehand. Both users share the server count and the folder with the network configuration.
    void MakeMember()
    {
        m_member = std::make_unique<CQorUser>(&m_config, &m_memberSettings, m_folder.c_str(),
                                              std::make_unique<CHostServices>(&m_servers));
        m_member->SetFrameLimiterEnabled(false);
        m_member->EnterState(kQorStateMainMenu);
        m_member->SetUpNetwork();
        ASSERT_TRUE(m_member->IsBroadcasterStarted());
        SQorLocalUser local;
        local.platformIndex = 0;
        local.id.provider = 4;
        local.id.account = 88;
        m_member->AddLocalUser(local);
        m_member->EnterState(kQorStateMainMenu);
    }
    // The host user hosts a lobby on this machine and steps until it is in it.
    void HostLobbyOnThisMachine()
    {
        m_user->GetScreens().Make("lobby");
        m_user->HostLobby(true);
        // Unlike RunUntil, this goes through Process and UpdateMenus, so the host takes the same
        // path per frame as it does later in RunBoth.
        for (int frame = 0; frame < 400 && m_user->GetState() != kQorStateInLobby; ++frame)
        {
            m_user->SetFrameLimiterEnabled(false);
            m_user->Process(0.01f);
            m_user->UpdateMenus();
            ::usleep(1000);
        }
        ASSERT_EQ(m_user->GetState(), kQorStateInLobby);
    }
    // Makes the member with the given settings and has it join the host's lobby over loopback, up to the sending of
    // its join request (the player session a matchmaker would hand it); the caller waits for it to be in the lobby.
    void JoinMemberOverLoopback(const char* settings)
    {
        ASSERT_EQ(m_memberSettings.ParseText(settings, std::strlen(settings)), kOk);
        MakeMember();
        m_member->GetScreens().Make("lobby");
        // The configuration asks for port 0, so the real number is known only from the running
        // broadcaster.
        const u16 port = m_user->GetBroadcaster()->GetEndpoint().GetPort();
        const u32 loopback = htonl(0x7F000001u);
        m_member->JoinHost(loopback, loopback, port, m_user->GetLobby()->GetLobbyId(), "host", 0, 0);
        // The session answer belongs to a join that is waiting for it, so both programs run until
        // the member's screen reports a pending join.
        ASSERT_TRUE(RunBoth([&] {
            return m_member->GetLobbyScreen() != nullptr &&
                   m_member->GetLobbyScreen()->GetState() == CQorLobbyScreen::kJoinPending;
        }));
        // One player session in the matchmaker's layout: 24 leading bytes that begin with 1, then
        // 16 bytes that begin with 0x42. The test delivers the answer itself because no matchmaker
        // is running.
        u8 sessions[24 + 16] = {};
        sessions[0] = 1;
        sessions[24] = 0x42;
        m_member->GetLobby()->DispatchMatchmakerForTest(kMsgPlayerSessionsSuccess.Value(), 0, sessions,
                                                        sizeof(sessions));
    }
    // Steps the host and then the member in each frame, since each waits for messages from the
    // other, and asks for the result after both have run. It gives up after 600 frames. A
    // condition that always returns false turns it into a plain way to let all 600 frames pass.
    template <class F> bool RunBoth(F done)
    {
        for (int frame = 0; frame < 600; ++frame)
        {
            for (CQorUser* user : {m_user.get(), m_member.get()})
            {
                user->SetFrameLimiterEnabled(false);
                user->Process(0.01f);
                user->UpdateMenus();
            }
            if (done())
                return true;
            ::usleep(1000);
        }
        return false;
    }
    void TearDown() override
    {
        // The member is destroyed first; the base then takes down the host and deletes the folder
        // both were given.
        m_member.reset();
        QorUserLobbyTest::TearDown();
    }
    CJson m_memberSettings;
    std::unique_ptr<CQorUser> m_member;
};
} // namespace

TEST_F(QorUserTwoProgramsTest, RemoteVoiceIsHeardUnlessMutedAndNeverRecordedInListenMode)
{
    // The host: a lobby hosted on this machine, which a second program joins over loopback.
    HostLobbyOnThisMachine();
    // A failed ASSERT inside a helper returns from that helper only. The test has to stop itself
    // here before it uses a lobby screen that may not exist.
    ASSERT_FALSE(HasFatalFailure());
    CQorLobbyScreen* host = m_user->GetLobbyScreen();
    ASSERT_NE(host, nullptr);

    // The member joins over loopback; listen-only voice.
    JoinMemberOverLoopback(R"({"options":{"audio":{"voicemode":1}}})");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(RunBoth([&] {
        // Three conditions, because the checks below need the member's screen in the lobby and
        // also both entrants in the member's own copy of the slots.
        return m_member->GetLobbyScreen() != nullptr &&
               m_member->GetLobbyScreen()->GetState() == CQorLobbyScreen::kInLobby &&
               m_member->GetLobby()->CountOccupiedSlots() == 2;
    })) << "host occupied " << m_user->GetLobby()->CountOccupiedSlots() << " member joining "
        << m_member->GetLobby()->IsJoining() << " member slots " << m_member->GetLobby()->GetSlotCount()
        << " member state " << m_member->GetState() << " member screen state "
        << (m_member->GetLobbyScreen() != nullptr ? m_member->GetLobbyScreen()->GetState() : -1);
    CQorLobbyScreen* member = m_member->GetLobbyScreen();
    const i64 hostSlot = m_member->GetLobby()->FindEntrant(SNSOnlineId{4, 77});
    // A negative slot means the player was not found, so this comes before the casts to u64, which
    // would turn it into a huge index.
    ASSERT_GE(hostSlot, 0);
    EXPECT_FALSE(m_member->GetLobby()->IsEntrantLocal(static_cast<u64>(hostSlot)));

    EXPECT_EQ(member->GetVoiceMode(), 1);
    EXPECT_FALSE(member->IsVoiceMuted()) << "listen only hears";
    for (u64 slot = 0; slot < 8; ++slot)
        EXPECT_FALSE(member->IsTalking(slot)) << "listen only never records";

    // Voice entries of the host's slot: heard, dropped while muted, heard again after unmuting.
    member->Process(0.01f);
    EXPECT_EQ(member->GetVoiceInput(static_cast<u64>(hostSlot)), -1) << "without an emitter nothing plays";
    // An entry starts with two 32-bit words, the first being the speaker's slot, followed by the
    // sample bytes. The six bytes run from 10 to 15, so the data can be recognised when it is read
    // back.
    std::vector<u8> entry(8 + 6);
    const u32 fixed[2] = {static_cast<u32>(hostSlot), 0xFF};
    std::memcpy(entry.data(), fixed, 8);
    for (u64 i = 0; i < 6; ++i)
        entry[8 + i] = static_cast<u8>(10 + i);
    member->DispatchForTest(kMsgLobbyVoiceEntry.Value(), kPeerIdSelf, entry.data(), entry.size());
    EXPECT_EQ(member->GetSlot(static_cast<u64>(hostSlot))->samples.GetBufferedBytes(), 6u);
    member->SetSlotMuted(hostSlot, true);
    member->DispatchForTest(kMsgLobbyVoiceEntry.Value(), kPeerIdSelf, entry.data(), entry.size());
    EXPECT_EQ(member->GetSlot(static_cast<u64>(hostSlot))->samples.GetBufferedBytes(), 6u) << "a muted slot drops";
    member->SetSlotMuted(hostSlot, false);
    member->DispatchForTest(kMsgLobbyVoiceEntry.Value(), kPeerIdSelf, entry.data(), entry.size());
    // The muted entry left nothing behind: 6 + 0 + 6 = 12 bytes.
    EXPECT_EQ(member->GetSlot(static_cast<u64>(hostSlot))->samples.GetBufferedBytes(), 12u);
    u8 out[64] = {};
    // The 12 buffered bytes are six 16-bit samples, and that number is returned although 32 were
    // asked for. Reading starts with the oldest entry, whose first byte is 10.
    EXPECT_EQ(member->FeedVoice(static_cast<u64>(hostSlot), out, 32), 6u)
        << "more asked than buffered: the buffered bytes / 2";
    EXPECT_EQ(out[0], 10);
    const i64 ownSlot = m_member->GetLocalUsers()[0].lobbySlot;
    ASSERT_GE(ownSlot, 0);
    const u32 own[2] = {static_cast<u32>(ownSlot), 0xFF};
    // Only the head changes and the samples stay the same, so the slot alone causes the drop: a
    // player does not hear its own voice.
    std::memcpy(entry.data(), own, 8);
    member->DispatchForTest(kMsgLobbyVoiceEntry.Value(), kPeerIdSelf, entry.data(), entry.size());
    EXPECT_EQ(member->GetSlot(static_cast<u64>(ownSlot))->samples.GetBufferedBytes(), 0u) << "a local slot drops";
    // The lobby screen's list is indexed by player slot, so the lobby slot is converted before the
    // key is built.
    EXPECT_TRUE(m_member->GetScreens().GetBool("lobby", ("invchat[" + std::to_string(LobbySlotToPlayerSlot(
                                                             m_member->GetLobby(), hostSlot)) + "]").c_str(),
                                               false));
    m_member->LeaveLobby();
}

TEST_F(QorUserTwoProgramsTest, AMemberThatDoesNotOwnTheLobbyAddsNoBot)
{
    const char* closed = R"({"options":{"closedlobby":true}})";
    // The settings belong to the host and have to be in place before it hosts. The member sees
    // closedlobby through the lobby and not from its own settings.
    ASSERT_EQ(m_user->GetOfflineMatchSettings().ParseText(closed, std::strlen(closed)), kOk);
    HostLobbyOnThisMachine();
    ASSERT_FALSE(HasFatalFailure());
    JoinMemberOverLoopback("{}");
    ASSERT_FALSE(HasFatalFailure());
    // In the lobby with the host's settings: the lobby is closed, so only the ownership can refuse the bot.
    ASSERT_TRUE(RunBoth([&] {
        return m_member->GetLobbyScreen() != nullptr &&
               m_member->GetLobbyScreen()->GetState() == CQorLobbyScreen::kInLobby &&
               m_member->GetLobby()->CountOccupiedSlots() == 2 &&
               m_member->GetLobby()->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0;
    }));
    CQorLobbyScreen* member = m_member->GetLobbyScreen();
    ASSERT_FALSE(m_member->GetLobby()->IsOwner());
    member->AddDummy();
    EXPECT_EQ(member->GetFlags() & CQorLobbyScreen::kBotRequestMask, 0u) << "no bot request is made";
    (void)RunBoth([] { return false; });
    // 600 frames have passed on both sides, so a request sent in spite of the check would have had
    // time to add a bot.
    EXPECT_EQ(m_user->GetLobby()->CountOccupiedSlots(), 2u);
    EXPECT_EQ(m_member->GetLobby()->CountOccupiedSlots(), 2u);
    EXPECT_EQ(member->GetBotsAdded(), 0u);
    // The owner's request in the same lobby is granted.
    m_user->GetLobbyScreen()->AddDummy();
    // The same call by the owner takes the count from 2 to 3. This shows that the lobby does
    // accept bots and that the refusal above came from the missing ownership.
    EXPECT_TRUE(RunBoth([&] { return m_user->GetLobby()->CountOccupiedSlots() == 3; }))
        << "host bots " << m_user->GetLobbyScreen()->GetBotsAdded() << " member sees "
        << m_member->GetLobby()->CountOccupiedSlots();
}

namespace
{
namespace BW = BankWriter;

// The two programs over a running sound engine (the Aural back-end on SDL's dummy device, its output captured):
// the member's voice event is an audio input source whose samples its lobby screen feeds.
class QorUserVoicePlaybackTest : public QorUserTwoProgramsTest
{
protected:
    // Builds from the bottom up: registries and scene container, the audio back-end, the sound
    // player, the users of the base fixture, and last the bank with the voice event. TearDown goes
    // the other way. Each step relies on the ones before it, so a failed one ends the set-up.
    void SetUp() override
    {
        // SDL reads its driver from the environment when audio starts, so this has to come before
        // the back-end. No sound hardware is needed then.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_NE(AttachPresenceReg(), nullptr);
        SetFactoryRegistry(&m_registry);
        ASSERT_EQ(m_container.Init(), kOk);
        SetSceneContainer(&m_container);
        InstallAuralBackEnd();
        CPresence* made = m_registry.Create(CSoundPlayer::kTypeSymbol, CSoundPlayer::kTypeSymbol);
        ASSERT_NE(made, nullptr);
        // The factory returns the base type, and the type symbol it was asked for is what makes
        // this cast valid. The fixture owns the player and releases it with DestroyPresence.
        m_player = static_cast<CSoundPlayer*>(made);
        ASSERT_EQ(m_player->Init(SSoundPlayerSettings{0x1}), kOk);
        // The capture file lies outside m_folder, so TearDown removes it separately.
        m_capture = (std::filesystem::temp_directory_path() /
                     ("qorfrontend_voice_" + std::to_string(static_cast<unsigned long>(::getpid())) + ".wav"))
                        .string();
        QorUserTwoProgramsTest::SetUp();
        // Tells the lobby screen which event to play for an entrant's voice. The name has to match
        // the event in the bank below.
        ASSERT_EQ(m_config.SetString("events|lobby|vchat|begin|sound", "Lobby_Vchat_Begin"), kOk);
        // The voice event plays sound 50, an audio input source (gain 0 dB) on bus 10.
        const std::vector<u8> gain(4, 0);
        // The items form a chain by their ids: the event runs action 60, the action plays sound
        // 50, and the sound goes to bus 10. The four zero bytes of its plug-in parameters are a
        // float gain of 0.
        m_bank = std::make_unique<BW::CAlignedBank>(
            BW::CBankBuilder()
                .Header(0x5601, BW::kBankVersion, 0)
                .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {}})},
                            {BW::kItemSound, BW::SoundPayload({.id = 50,
                                                               .sourceId = 0x9001,
                                                               .pluginId = AuPluginKey(2, 0, 200),
                                                               .pluginParams = gain,
                                                               .outputBus = 10,
                                                               .properties = {}})},
                            {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x5601)})},
                            {BW::kItemEvent, BW::EventPayload(BW::NameId("Lobby_Vchat_Begin"), {60})}})
                .Aligned());
        // The engine is given the address of the bank's memory, so the bank is kept as a member
        // that outlasts the back-end.
        ASSERT_EQ(GetAuralEngine()->LoadBank(m_bank->Data(), m_bank->Size(), 0x5601), kOk);
    }
    void TearDown() override
    {
        // The lobby screens (and their emitters) go before the sound engine.
        m_member.reset();
        m_user.reset();
        // TearDown also runs when SetUp stopped early, and then there may be no player to shut
        // down.
        if (m_player != nullptr)
        {
            EXPECT_EQ(m_player->Shutdown(), kOk);
            DestroyPresence(m_player);
        }
        UninstallAuralBackEnd();
        SetSceneContainer(nullptr);
        m_container.Shutdown();
        SetFactoryRegistry(nullptr);
        DetachPresenceReg();
        std::filesystem::remove(m_capture);
        // The users are gone by now, and resetting their empty pointers again does nothing. What
        // is left for the base is to delete the folder.
        QorUserTwoProgramsTest::TearDown();
    }
    // The largest sample magnitude of the captured output.
    i32 CapturedPeak() const
    {
        std::ifstream in(m_capture, std::ios::binary);
        const std::vector<u8> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        i32 peak = 0;
        // Reads 16-bit samples with the low byte first: 0xE0 and 0x2E give 0x2EE0 = 12000. The
        // value is widened to i32 before abs, so -32768 has a magnitude that fits. A missing or
        // too short file gives a peak of 0, and an odd last byte is skipped.
        for (size_t at = 46; at + 1 < file.size(); at += 2)
            peak = std::max(peak, std::abs(static_cast<i32>(static_cast<i16>(file[at] | (file[at + 1] << 8)))));
        return peak;
    }

    CFactoryRegistry m_registry;
    CSceneContainer m_container;
    CSoundPlayer* m_player = nullptr;
    std::unique_ptr<BW::CAlignedBank> m_bank;
    std::string m_capture;
};
} // namespace

// A remote entrant's voice entries reach the speakers: the slot's emitter plays the voice event, whose audio input
// (registered under the event's playing id) the sound engine's audio thread drains from the slot's samples.
// Listen-only voice hears and never records; a muted slot's entries are dropped.
TEST_F(QorUserVoicePlaybackTest, ARemoteEntrantsVoicePlaysThroughItsSlotsEmitter)
{
    // The lobby screen's side and the bank each hash the event name with their own function. If
    // the results differed, the event would not be found and the voice would stay silent.
    EXPECT_EQ(MakeSoundSymbol("Lobby_Vchat_Begin"), BW::NameId("Lobby_Vchat_Begin"));
    HostLobbyOnThisMachine();
    ASSERT_FALSE(HasFatalFailure());
    JoinMemberOverLoopback(R"({"options":{"audio":{"voicemode":1}},"audio":{"volume":{"voice":3.0}}})");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(RunBoth([&] {
        return m_member->GetLobbyScreen() != nullptr &&
               m_member->GetLobbyScreen()->GetState() == CQorLobbyScreen::kInLobby &&
               m_member->GetLobby()->CountOccupiedSlots() == 2;
    }));
    CQorLobbyScreen* member = m_member->GetLobbyScreen();
    const i64 hostSlot = m_member->GetLobby()->FindEntrant(SNSOnlineId{4, 77});
    ASSERT_GE(hostSlot, 0);
    const i64 ownSlot = m_member->GetLocalUsers()[0].lobbySlot;
    ASSERT_GE(ownSlot, 0);

    // The registry is set before an emitter exists, so it is in place when the first voice event
    // starts and registers its input.
    member->SetVoiceInputRegistry(GetAuralAudioInputRegistry());
    member->CreateVoiceEmitters(m_player);
    SQorLobbySlotRecord* remote = member->GetSlot(static_cast<u64>(hostSlot));
    ASSERT_NE(remote->emitter, nullptr);
    EXPECT_EQ(remote->emitter->GetPlayer(), m_player);
    EXPECT_NE(remote->emitter->GetEngineObjectId(), CSoundEmitter::kNoEngineObject) << "prepared";
    // Muted on purpose before the first Process, so that the unmuted slot below proves the reset
    // for a new entrant.
    member->SetSlotMuted(hostSlot, true);
    member->Process(0.01f);
    ASSERT_NE(remote->playing, nullptr) << "the voice event plays on the remote slot's emitter";
    EXPECT_FALSE(member->IsSlotMuted(hostSlot)) << "a new remote entrant starts unmuted";
    const i64 input = member->GetVoiceInput(static_cast<u64>(hostSlot));
    ASSERT_GE(input, 0);
    EXPECT_EQ(static_cast<u32>(input), remote->playing->object->GetPlayingId()) << "the input is the playing id";
    EXPECT_EQ(member->GetSlot(static_cast<u64>(ownSlot))->playing, nullptr) << "the own slot plays nothing";
    EXPECT_EQ(member->GetVoiceInput(static_cast<u64>(ownSlot)), -1);
    // The audio thread uses the same registry, so the lookup holds its lock. Just the yes or no
    // leaves the lambda and not the callback pointer, which could become invalid once the lock is
    // released.
    const auto registered = [](u32 id)
    {
        CAudioInputCallbackRegistry* inputs = GetAuralAudioInputRegistry();
        inputs->GetLock().Lock();
        const bool found = inputs->FindCallback(id) != nullptr;
        inputs->GetLock().Unlock();
        return found;
    };
    EXPECT_TRUE(registered(static_cast<u32>(input)));

    // 20 ms entries of a 500 Hz square wave at 12,000, one a frame for about a second; the mode hears.
    EXPECT_FALSE(member->IsVoiceMuted());
    const u32 fixed[2] = {static_cast<u32>(hostSlot), 0xFF};
    std::vector<u8> entry(8 + 640);
    std::memcpy(entry.data(), fixed, 8);
    // The sign changes after 16 samples, so a full wave takes 32, and 500 waves a second need
    // 16,000 samples. The 320 samples of an entry therefore last 20 ms and fill 640 bytes.
    for (u64 i = 0; i < 320; ++i)
    {
        const i16 sample = (i / 16) % 2 == 0 ? 12000 : -12000;
        std::memcpy(entry.data() + 8 + 2 * i, &sample, 2);
    }
    CAuOutputDevice::StartCapture(m_capture.c_str());
    for (int frame = 0; frame < 60; ++frame)
    {
        member->DispatchForTest(kMsgLobbyVoiceEntry.Value(), kPeerIdSelf, entry.data(), entry.size());
        // Four steps of 1/240 s make one frame of 1/60 s for the engine. The sleeps give the audio
        // thread at least 16 ms of real time for each entry to take samples and produce output.
        for (int step = 0; step < 4; ++step)
        {
            EXPECT_EQ(m_player->Update(1.0f / 240.0f), kOk);
            EXPECT_EQ(m_player->Render(), kOk);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }
    // The capture is stopped before CapturedPeak reads the file.
    CAuOutputDevice::StopCapture();
    // The 60 entries carry 60 * 640 = 38,400 bytes. Fewer than half of them may still be waiting.
    EXPECT_LT(remote->samples.GetBufferedBytes(), 640u * 30) << "the audio thread took the slot's samples";
    // The bound is a quarter of the 12,000 put in. It leaves room for changes in level on the way
    // to the output but fails on silence.
    EXPECT_GT(CapturedPeak(), 3000) << "the voice was heard";
    for (u64 slot = 0; slot < 8; ++slot)
        EXPECT_FALSE(member->IsTalking(slot)) << "listen only never records";

    // The sound player's voice volume at 0 mutes every voice.
    m_player->SetVoiceVolume(0.0f);
    // No Process runs after the volume change, so the mute state is worked out from the player's
    // current volume when it is asked for.
    EXPECT_TRUE(member->IsVoiceMuted());
    m_player->SetVoiceVolume(1.0f);
    EXPECT_FALSE(member->IsVoiceMuted());

    // Muted, the entries are dropped; unmuted, the next one is kept. One second of samples each, far more than
    // the audio thread takes between the entry and the look.
    std::vector<u8> second(8 + 32000, 0x11);
    std::memcpy(second.data(), fixed, 8);
    // Clearing first makes each result independent of the entries before it. The 32,000 sample
    // bytes are one second at 16,000 samples of 2 bytes. The audio thread may take some before the
    // count is read, so the unmuted check uses a lower bound instead of the exact size.
    const auto keptOfASecond = [&]
    {
        remote->samples.Clear();
        member->DispatchForTest(kMsgLobbyVoiceEntry.Value(), kPeerIdSelf, second.data(), second.size());
        return remote->samples.GetBufferedBytes();
    };
    member->SetSlotMuted(hostSlot, true);
    EXPECT_EQ(keptOfASecond(), 0u);
    member->SetSlotMuted(hostSlot, false);
    EXPECT_GT(keptOfASecond(), 24000u);

    // Push to talk: the talker's "input|lobby" actions (a pad whose control k drives action k) decide; outside a
    // match the in-lobby variant counts. Mute-all silences every slot.
    ASSERT_EQ(m_memberSettings.SetInt("options|audio|voicemode", 2), kOk);
    // The slot's actions are bound to this device by address. It lives to the end of the test,
    // past the LeaveLobby that ends the visit.
    CValueInputDevice pad;
    SQorLobbySlotRecord* own = member->GetSlot(static_cast<u64>(ownSlot));
    for (u32 action = 0; action < 6; ++action)
        ASSERT_TRUE(own->actions.BindDevice(CSymbol64(static_cast<u64>(action)), &pad, static_cast<i32>(action)));
    // The value is set before Process, which reads the actions. It stays in the pad until it is
    // written again, so each press below is followed by a release with 0 before another action is
    // tried.
    const auto frameWith = [&](u32 action, f32 value)
    {
        pad.values[action] = value;
        member->Process(0.01f);
    };
    member->Process(0.01f);
    EXPECT_FALSE(member->IsTalking(static_cast<u64>(ownSlot)));
    frameWith(1, 1.0f);
    EXPECT_TRUE(member->IsTalking(static_cast<u64>(ownSlot))) << "PushToTalkInLobby held";
    EXPECT_FALSE(member->IsTalking(static_cast<u64>(hostSlot))) << "a remote slot never talks here";
    frameWith(1, 0.0f);
    frameWith(2, 1.0f);
    EXPECT_FALSE(member->IsTalking(static_cast<u64>(ownSlot))) << "the in-game variant outside a match";
    frameWith(2, 0.0f);
    frameWith(0, 1.0f);
    EXPECT_TRUE(member->IsTalking(static_cast<u64>(ownSlot))) << "PushToTalk";
    frameWith(0, 0.0f);
    frameWith(3, 1.0f);
    EXPECT_TRUE(member->IsVoiceMuted()) << "PushToMuteAll";
    // Mute-all empties the mask itself, and so entries are dropped on arrival instead of being
    // buffered for later.
    EXPECT_EQ(member->GetAudibleMask(), 0u);
    EXPECT_EQ(keptOfASecond(), 0u) << "dropped while everything is muted";
    frameWith(3, 0.0f);
    EXPECT_FALSE(member->IsVoiceMuted());
    // One bit per slot, and just the host's is set: with the host in slot 0 the mask is 1, in slot
    // 2 it is 4. The member's own slot and the empty ones do not count as audible.
    EXPECT_EQ(member->GetAudibleMask(), 1u << hostSlot);

    // Leaving stops the voice: the input is gone and the emitters are deleted.
    const SPresenceHandle emitter = remote->emitterHandle;
    // The emitter's handle was copied first because the slot record belongs to the lobby screen,
    // which goes away here. A handle can still be resolved after its object is deleted and then
    // gives null.
    m_member->LeaveLobby();
    EXPECT_FALSE(registered(static_cast<u32>(input)));
    EXPECT_EQ(ResolvePresenceHandle(emitter), nullptr);
}

