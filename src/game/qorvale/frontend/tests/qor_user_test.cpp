/*
 * Drives the user object through its states without a real service: sign-in, offline play, network
 * start, server messages, guests, saved passwords, frame pacing and shop requests. A test sets
 * answers in SWorld and values in the configuration, then creates the object with Make and calls
 * it or dispatches raw messages. The fake services write what they are told into SWorld, and the
 * test compares that record with the state, flags and players. Settings and files must be in place
 * before Make or SetUpNetwork reads them. EnterState puts the object directly into a state, while
 * SetState applies the rules about which state may replace another.
 */
#include "game/qorvale/frontend/qor_user.h"

#include "broadcast/broadcaster.h"
#include "containers/symbol64.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "json/json.h"
#include "netservice/lobby_messages.h"
#include "netservice/login_messages.h"
#include "tcp_broadcast/tcp_peer_id.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <zlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Keeps all four arguments, because these tests also check the colour and how long a notice is
// shown.
struct SNotice
{
    std::string header;
    std::string body;
    u32 colour;
    f32 seconds;
};

// What the front end told the world, and the answers the test chooses.
struct SWorld
{
    std::vector<SNotice> notices;
    std::vector<std::string> presence;
    std::vector<std::string> scripts;
    // The services read these answers at every call, so a test can take the connection away from a
    // user object that is already running.
    bool loginConnected = true;
    bool internet = true;
    int disconnects = 0;
    // Shop requests as "<account>:<item>" ("<account>:" for a catalogue refresh).
    std::vector<std::string> shop;
};

// Records into a world it does not own. The user object owns the services, but the record belongs
// to the fixture and survives when a test replaces the user object.
class CFakeServices : public CQorUserServices
{
public:
    explicit CFakeServices(SWorld* world) : m_world(world) {}
    void QueueNotice(const char* header, const char* body, u32 colour, f32 seconds) override
    {
        m_world->notices.push_back({header, body, colour, seconds});
    }
    void UpdatePresence(const char* name) override { m_world->presence.push_back(name); }
    bool IsLoginConnected() override { return m_world->loginConnected; }
    bool IsInternetConnected() override { return m_world->internet; }
    void DisconnectServices(CNSLobby*) override { ++m_world->disconnects; }
    void RunServiceScript(const SQorServiceScript& script) override { m_world->scripts.push_back(script.name); }
    void RequestItemPurchase(const SNSOnlineId& id, const char* item) override
    {
        m_world->shop.push_back(std::to_string(id.account) + ":" + item);
    }
    void RefreshItemCatalog(const SNSOnlineId& id) override
    {
        m_world->shop.push_back(std::to_string(id.account) + ":");
    }

private:
    SWorld* m_world;
};

// Index 0 gives account 1000. The guests are platform indices of other local players, not
// accounts.
SQorLocalUser Player(i32 index, std::vector<i32> guests = {})
{
    SQorLocalUser local;
    local.platformIndex = index;
    local.id.provider = 4;
    local.id.account = 1000 + index;
    local.guests = std::move(guests);
    return local;
}

class QorUserTest : public ::testing::Test
{
protected:
    // Creates no user object: the tests first change the configuration, the settings or the world
    // and then call Make.
    void SetUp() override
    {
        // The process id and the test name together give every test its own folder, also when
        // tests run in parallel.
        m_folder = std::filesystem::temp_directory_path() /
                   ("qorfrontend_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
        (void)m_config.ParseText("{}", 2);
        (void)m_settings.ParseText("{}", 2);
    }
    void TearDown() override
    {
        m_user.reset();
        std::filesystem::remove_all(m_folder);
    }
    // Calling this again destroys the earlier user object, so a reference from a previous call
    // must not be used any more. The world and both JSON documents stay as they are.
    CQorUser& Make()
    {
        m_user = std::make_unique<CQorUser>(&m_config, &m_settings, m_folder.c_str(),
                                            std::make_unique<CFakeServices>(&m_world));
        return *m_user;
    }
    void WriteNetconfig(const std::string& text)
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // SetUpNetwork can read it.
        std::ofstream(m_folder / "netconfig_client.json") << text;
    }
    void Send(u64 message, const void* payload, u64 length) { m_user->Dispatch(message, payload, length); }
    // Connection events identify the connection by the 64-bit hash of its name.
    void SendName(CSymbol64 event, const char* name)
    {
        const u64 value = CSymbol64::HashString(name);
        Send(event.Value(), &value, sizeof(value));
    }

    std::filesystem::path m_folder;
    CJson m_config;
    CJson m_settings;
    SWorld m_world;
    std::unique_ptr<CQorUser> m_user;
};
} // namespace

// Asking for the main menu while offline sends the player back to the title if going online is
// possible again. That also signs everybody out and clears the offline reason, which is why the
// second half sets up both anew.
TEST_F(QorUserTest, OfflineMainMenuReturnsToTitleWhenPlayersCanGoOnline)
{
    CQorUser& user = Make();
    user.AddLocalUser(Player(0));
    user.SetOfflineReason(kQorOfflineServiceDown);
    user.SetState(kQorStateMainMenu);
    EXPECT_EQ(user.GetState(), kQorStateTitle);
    EXPECT_TRUE(user.GetLocalUsers().empty());
    EXPECT_FALSE(user.IsOffline());

    // With the login service down the offline player stays in the menu.
    m_world.loginConnected = false;
    user.AddLocalUser(Player(0));
    user.SetOfflineReason(kQorOfflineServiceDown);
    user.SetState(kQorStateMainMenu);
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);
    EXPECT_EQ(user.GetLocalUsers().size(), 1u);
}

// Going through SetState, a hard error gives way to another hard error but not to a mere notice
// state. EnterState has no such check and sets up the first error here.
TEST_F(QorUserTest, HardErrorsAreNotReplacedByNotices)
{
    CQorUser& user = Make();
    user.AddLocalUser(Player(0));
    user.EnterState(kQorStateInvalidData);
    EXPECT_TRUE(user.GetLocalUsers().empty()) << "a hard error signs everybody out";
    user.SetState(kQorStateLoginUnreachable);
    EXPECT_EQ(user.GetState(), kQorStateInvalidData);
    user.SetState(kQorStatePortError);
    EXPECT_EQ(user.GetState(), kQorStatePortError);
}

TEST_F(QorUserTest, UnreachableLoginBecomesANoticeAndTheMainMenu)
{
    CQorUser& user = Make();
    user.EnterState(kQorStateLoginUnreachable);
    // Counted after EnterState, which may report presence itself; only updates made by
    // RefreshStatus would raise the number.
    const u64 presenceUpdates = m_world.presence.size();
    // Null means there is no status left to show: the state has been turned into a queued notice
    // and the main menu.
    EXPECT_EQ(user.RefreshStatus(), nullptr);
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);
    ASSERT_EQ(m_world.notices.size(), 1u);
    EXPECT_EQ(m_world.notices[0].header, "offline_notify_header");
    EXPECT_EQ(m_world.notices[0].body, "offline_notify_body");
    EXPECT_EQ(m_world.notices[0].colour, 0xff666600u);
    EXPECT_EQ(m_world.notices[0].seconds, 8.0f);
    EXPECT_EQ(m_world.presence.size(), presenceUpdates) << "moving to 4 here skips the presence update";
}

// The status groups the states: 1 in the lab, 0 during network start, -1 on the login screen and
// -2 for a join error.
TEST_F(QorUserTest, PresenceAndStatusFollowTheState)
{
    CQorUser& user = Make();
    user.EnterState(kQorStateLab);
    EXPECT_EQ(m_world.presence.back(), "InLab");
    EXPECT_EQ(user.GetUserStatus(), 1);
    user.EnterState(kQorStateLoginScreen);
    EXPECT_EQ(user.GetUserStatus(), -1);
    user.EnterState(kQorStateJoinErrorFull);
    EXPECT_EQ(user.GetUserStatus(), -2);
    user.EnterState(kQorStateStartNetwork);
    EXPECT_EQ(user.GetUserStatus(), 0);
}

// The one-byte reason is not simply added to a base number: 1 gives 2002 and 2 gives 2001, while 3
// and 4 give 2003 and 2004.
TEST_F(QorUserTest, JoinSessionFailureReasonsOnlyWhileJoining)
{
    CQorUser& user = Make();
    const CSymbol64 failure = CSymbol64::Const("SNSLobbyJoinSessionFailure");
    const std::pair<u8, i32> cases[] = {{1, 2002}, {2, 2001}, {3, 2003}, {4, 2004}};
    for (const auto& [reason, state] : cases)
    {
        // Entered again for every case, since the previous failure has already moved the state on
        // and a failure outside joining is ignored.
        user.EnterState(kQorStateJoiningSession);
        Send(failure.Value(), &reason, 1);
        EXPECT_EQ(user.GetState(), state) << int(reason);
    }
    // A failure that arrives after the player has left the joining state must not pull the front
    // end into an error.
    user.EnterState(kQorStateLobbyFind);
    const u8 reason = 4;
    Send(failure.Value(), &reason, 1);
    EXPECT_EQ(user.GetState(), kQorStateLobbyFind);
    Send(failure.Value(), &reason, 0);
    EXPECT_EQ(user.GetState(), kQorStateLobbyFind);
}

// The same message means different things by state: a hard error with everybody signed out in the
// main menu, a failed creation while a session is being made.
TEST_F(QorUserTest, SessionErrorInTheMainMenuSignsEverybodyOut)
{
    CQorUser& user = Make();
    user.AddLocalUser(Player(0));
    user.EnterState(kQorStateMainMenu);
    const u8 byte = 0;
    Send(CSymbol64::Const("SNSLobbySessionError").Value(), &byte, 1);
    EXPECT_EQ(user.GetState(), kQorStateUnknownError);
    EXPECT_TRUE(user.GetLocalUsers().empty());

    user.EnterState(kQorStateCreatingSession);
    Send(CSymbol64::Const("SNSLobbySessionError").Value(), &byte, 1);
    EXPECT_EQ(user.GetState(), kQorStateLobbyCreateFailed);
}

TEST_F(QorUserTest, DirectoryOnlyWhenRequestedInTheBrowser)
{
    CQorUser& user = Make();
    // The layout is the fixed part, one entry, then the text "{}" with its zero, which accounts
    // for the 3 extra bytes.
    std::vector<u8> payload(sizeof(SQorDirectoryFixed) + sizeof(SQorDirectoryEntry) + 3);
    const SQorDirectoryFixed fixed{1, 5};
    std::memcpy(payload.data(), &fixed, sizeof(fixed));
    SQorDirectoryEntry entry{};
    entry.lobbyId = 77;
    entry.playerCount = 2;
    std::memcpy(payload.data() + sizeof(fixed), &entry, sizeof(entry));
    std::memcpy(payload.data() + sizeof(fixed) + sizeof(entry), "{}", 3);

    user.EnterState(kQorStateLobbyBrowser);
    Send(kMsgLobbyDirectory.Value(), payload.data(), payload.size());
    EXPECT_TRUE(user.GetLobbyDirectory().entries.empty()) << "not requested";

    user.EnterState(kQorStateLobbyFind);
    // From here on the request is pending, so the next refusal comes from the state alone.
    user.MarkDirectoryRequested();
    // Gives the timer a value that a refused message must leave alone; the accepted one at the end
    // sets it back to 0.
    user.AdvanceTimers(0.5f);
    Send(kMsgLobbyDirectory.Value(), payload.data(), payload.size());
    EXPECT_TRUE(user.GetLobbyDirectory().entries.empty()) << "outside the browser";
    EXPECT_EQ(user.GetLobbiesRefreshTimer(), 0.5f);

    user.EnterState(kQorStateLobbyBrowser);
    // A tail too short for its entries is ignored and the request stays pending.
    Send(kMsgLobbyDirectory.Value(), payload.data(), payload.size() - 4);
    EXPECT_TRUE(user.GetLobbyDirectory().entries.empty());
    EXPECT_NE(user.GetFlags() & kQorFlagDirectoryRequested, 0u);

    Send(kMsgLobbyDirectory.Value(), payload.data(), payload.size());
    ASSERT_EQ(user.GetLobbyDirectory().entries.size(), 1u);
    // Acceptance takes the browser state, a pending request and a complete payload. It uses up the
    // request, so another directory would have to be asked for again.
    EXPECT_EQ(user.GetLobbyDirectory().entries[0].lobbyId, 77u);
    EXPECT_EQ(user.GetLobbiesRefreshTimer(), 0.0f);
    EXPECT_EQ(user.GetFlags() & kQorFlagDirectoryRequested, 0u);
}

TEST_F(QorUserTest, ServiceScriptsAreGatedAndNamedLogin)
{
    (void)Make();
    for (u64 gate : {1793ull, 1792ull})
    {
        // Zero-filling matters: it terminates the copied name and clears the fields the test does
        // not set.
        SQorScriptFixed fixed{};
        std::strcpy(fixed.name, "login");
        fixed.gate = gate;
        Send(CSymbol64::Const("SNSScript").Value(), &fixed, sizeof(fixed));
    }
    SQorScriptFixed other{};
    std::strcpy(other.name, "main_menu");
    Send(CSymbol64::Const("SNSScript").Value(), &other, sizeof(other));
    // Three messages, one script run: one of the two gate values is refused, and main_menu does
    // not get through either.
    ASSERT_EQ(m_world.scripts.size(), 1u);
    EXPECT_EQ(m_world.scripts[0], "login");
}

// Losing the login in a lobby changes the state and asks to leave the activity, without a notice.
// In the main menu the player stays and gets a notice instead.
TEST_F(QorUserTest, LostLoginConnection)
{
    CQorUser& user = Make();
    user.AddLocalUser(Player(0));
    user.EnterState(kQorStateInLobby);
    SendName(kTcpConnectionLostEvent, "login");
    EXPECT_EQ(user.GetState(), kQorStateLoginLost);
    EXPECT_NE(user.GetFlags() & kQorFlagLeaveActivity, 0u);
    // The world still reports internet, so the blame goes to the service; the second half switches
    // it off and expects the other reason.
    EXPECT_EQ(user.GetOfflineReason(), kQorOfflineServiceDown);
    EXPECT_TRUE(m_world.notices.empty());

    // In the main menu only a notice of 5 s.
    CQorUser& menu = Make();
    menu.AddLocalUser(Player(0));
    menu.EnterState(kQorStateMainMenu);
    m_world.internet = false;
    SendName(kTcpConnectionLostEvent, "login");
    EXPECT_EQ(menu.GetState(), kQorStateMainMenu);
    EXPECT_EQ(menu.GetOfflineReason(), kQorOfflineNoInternet);
    EXPECT_EQ(menu.GetFlags() & kQorFlagLeaveActivity, 0u);
    // The notices are collected across both halves, so a count of 1 also confirms that the lobby
    // case queued none.
    ASSERT_EQ(m_world.notices.size(), 1u);
    EXPECT_EQ(m_world.notices[0].body, "offline_online_lost");
    EXPECT_EQ(m_world.notices[0].seconds, 5.0f);
}

TEST_F(QorUserTest, ConnectionFailuresAndRestore)
{
    CQorUser& user = Make();
    user.AddLocalUser(Player(0));
    user.EnterState(kQorStateLoginPending);
    SendName(kTcpConnectionFailedEvent, "login");
    EXPECT_EQ(user.GetState(), kQorStateLoginUnreachable);
    EXPECT_TRUE(user.IsOffline());
    (void)user.RefreshStatus();
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);

    // Another connection name in the same event leads to another state, so the name hash in the
    // payload decides.
    SendName(kTcpConnectionFailedEvent, "matchmaker");
    EXPECT_EQ(user.GetState(), kQorStateMatchmakerUnavailable);

    user.EnterState(kQorStateMainMenu);
    // The player is offline in the main menu and the world reports the login as connected, so the
    // restored connection leads back to the title for a new sign-in.
    SendName(kTcpConnectionRestoredEvent, "login");
    EXPECT_EQ(user.GetState(), kQorStateTitle) << "offline in the menu and able to go online";
    EXPECT_EQ(m_world.notices.back().body, "offline_online_restored");
}

// Guest lists may name their owner or each other, so a removal has to remember whom it has already
// taken.
TEST_F(QorUserTest, RemovingPlayersTakesTheirGuestsOnce)
{
    CQorUser& user = Make();
    user.EnterState(kQorStateMainMenu);
    // Player 1's guest list names itself and player 2, whose list names player 1 again.
    user.AddLocalUser(Player(0));
    user.AddLocalUser(Player(1, {1, 2}));
    user.AddLocalUser(Player(2, {1}));
    user.AddLocalUser(Player(3));
    // Player 1 names 1 and 2, and 2 names 1 again. Each goes once, leaving 0 and 3 with the active
    // player unchanged.
    user.RemoveLocalUser(1);
    ASSERT_EQ(user.GetLocalUsers().size(), 2u);
    EXPECT_EQ(user.GetLocalUsers()[0].platformIndex, 0);
    EXPECT_EQ(user.GetLocalUsers()[1].platformIndex, 3);
    EXPECT_EQ(user.GetActiveUser(), 0);
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);

    // Removing the active player returns to the title.
    user.RemoveLocalUser(0);
    EXPECT_EQ(user.GetState(), kQorStateTitle);
    // Player 3 was nobody's guest, but the return to the title signs out everybody.
    EXPECT_TRUE(user.GetLocalUsers().empty());
}

// The folder is empty, so there is no network configuration to load. That is a hard error, and the
// broadcaster is not started.
TEST_F(QorUserTest, NetworkStartNeedsTheConfiguration)
{
    CQorUser& user = Make();
    user.EnterState(kQorStateStartNetwork);
    user.SetUpNetwork();
    EXPECT_EQ(user.GetState(), kQorStateInvalidData);
    EXPECT_FALSE(user.IsBroadcasterStarted());
}

TEST_F(QorUserTest, ClientPortWinsOverTheFile)
{
    // A port the system gives us, free again once the probe closes.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const u16 port = ntohs(address.sin_port);
    ::close(probe);

    // The comment behind the JSON is part of the file, so the loader has to accept it. With
    // retries at 0 the broadcaster may not move on to another port, which makes the port compared
    // below the configured one.
    WriteNetconfig("{\"broadcaster_init\":{\"port\":1,\"retries\":0}} // the file's port is refused\n");
    (void)m_config.SetInt("client_port", port);
    (void)m_config.SetString("login_host", "tcp://127.0.0.1:1");
    (void)m_config.SetString("matchmaker_host", "tcp://127.0.0.1:1");
    m_world.loginConnected = false;
    CQorUser& user = Make();
    user.EnterState(kQorStateStartNetwork);
    user.SetUpNetwork();
    ASSERT_TRUE(user.IsBroadcasterStarted());
    // The address keeps its port in network byte order, like the socket structure above.
    EXPECT_EQ(ntohs(user.GetBroadcaster()->GetOwnAddress().GetPort()), port);
    // Without a provider the pressing player plays offline.
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);
    // The test added no player itself: the network start signed this one in for offline play.
    EXPECT_EQ(user.GetLocalUsers().size(), 1u);
    EXPECT_TRUE(user.IsOffline());
}

// The socket stays open until the checks are done, because the port must be taken while
// SetUpNetwork tries it.
TEST_F(QorUserTest, TakenPortWithoutRetriesIsAPortError)
{
    const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // The file wants the port in host byte order. Without retries the first failed bind is final.
    WriteNetconfig("{\"broadcaster_init\":{\"port\":" + std::to_string(ntohs(address.sin_port)) + ",\"retries\":0}}");
    CQorUser& user = Make();
    user.EnterState(kQorStateStartNetwork);
    user.SetUpNetwork();
    EXPECT_EQ(user.GetState(), kQorStatePortError);
    EXPECT_FALSE(user.IsBroadcasterStarted());
    ::close(taken);
}

// The broadcaster starts before the login address is used, so a bad address costs only the online
// part: the state is a notice, not a hard error, and RefreshStatus moves on to the main menu.
TEST_F(QorUserTest, BadLoginHostPlaysOffline)
{
    WriteNetconfig("{\"broadcaster_init\":{\"port\":0,\"retries\":8,\"allow_incoming\":true}}");
    (void)m_config.SetString("login_host", "::not a uri::");
    CQorUser& user = Make();
    user.EnterState(kQorStateStartNetwork);
    user.SetUpNetwork();
    EXPECT_TRUE(user.IsBroadcasterStarted());
    EXPECT_EQ(user.GetState(), kQorStateLoginUnreachable);
    EXPECT_TRUE(user.IsOffline());
    (void)user.RefreshStatus();
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);
}

TEST_F(QorUserTest, RememberedLogin)
{
    // 64 hex digits for 32 bytes, with capital and small letters mixed so that both have to
    // decode.
    const std::string hex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
    (void)m_settings.SetString("last_used_password", hex.c_str());
    (void)m_settings.SetString("last_used_profile", "a_profile_name_of_forty_characters_long_");
    CQorUser& user = Make();
    EXPECT_TRUE(user.HasSavedPassword());
    // The field shows eight stars for a 32-byte credential, so it does not give away the length.
    EXPECT_STREQ(user.GetPasswordField(), "********");
    ASSERT_EQ(user.GetSavedCredential().length, 32u);
    EXPECT_EQ(user.GetSavedCredential().bytes[0], 0x00);
    EXPECT_EQ(user.GetSavedCredential().bytes[31], 0xff);
    // The name in the settings has 40 characters and is cut to 31.
    EXPECT_EQ(std::strlen(user.GetProfileName()), 31u);
    EXPECT_EQ(std::string(user.GetProfileName()), std::string("a_profile_name_of_forty_characters_long_").substr(0, 31));
}

TEST_F(QorUserTest, RememberedLoginKeepsItsDecodedLength)
{
    (void)m_settings.SetString("last_used_password", "414243");
    CQorUser& user = Make();
    // Six digits give three bytes: the credential is not padded to 32 when it is read back.
    EXPECT_EQ(user.GetSavedCredential().length, 3u);
    (void)m_settings.SetString("last_used_password", "");
    // The changed setting shows up in a newly made user object, which is why Make is called again.
    CQorUser& empty = Make();
    EXPECT_FALSE(empty.HasSavedPassword());
    EXPECT_STREQ(empty.GetPasswordField(), "");
}

TEST_F(QorUserTest, TypedPasswordBecomesA32ByteCredential)
{
    CQorUser& user = Make();
    const std::string typed(31, 'p');
    // 39 characters are typed and 31 are kept, followed by a zero byte, which makes the 32 bytes.
    user.ApplyTypedPassword((typed + "overflow").c_str(), true);
    EXPECT_EQ(user.GetSavedCredential().length, 32u);
    EXPECT_EQ(user.GetSavedCredential().bytes[31], 0);
    const std::string saved = m_settings.GetString("last_used_password", "");
    // Two hex digits per byte: 'p' is 0x70, so the text begins with 70, and the closing zero byte
    // gives 00.
    EXPECT_EQ(saved.size(), 64u);
    EXPECT_EQ(saved.substr(0, 2), "70");
    EXPECT_EQ(saved.substr(62), "00");
    // Without the wish to remember it, the password saved earlier is removed from the settings
    // altogether.
    user.ApplyTypedPassword("x", false);
    EXPECT_EQ(m_settings.IsString("last_used_password"), 0);
}

namespace
{
// The pacer takes plain functions that cannot carry state, so the fake time and the recorded waits
// live in globals. Each case has to reset them.
u64 g_now = 0;
std::vector<u64> g_waits;
u64 FakeClock()
{
    return g_now;
}
void FakeWait(i32, u64 microseconds)
{
    g_waits.push_back(microseconds);
    // Waiting must move the fake clock, otherwise the pacer would see no time pass however long it
    // waited.
    g_now += microseconds;
}
} // namespace

// Modes 1 and 2 limit the frame rate; 0 and the unknown value 7 do not. A cap of 0 or below
// switches the limit off in a limiting mode too.
TEST_F(QorUserTest, LimiterModesAndCaps)
{
    struct SCase
    {
        i64 mode;
        i64 fps;
        bool waits;
    };
    const SCase cases[] = {{0, 65, false}, {2, 65, true}, {1, 65, true}, {2, 0, false}, {2, -5, false}, {7, 65, false}};
    for (const SCase& c : cases)
    {
        (void)m_settings.SetInt("fpslockmode", c.mode);
        (void)m_settings.SetInt("max_fps", c.fps);
        CQorUser& user = Make();
        g_now = 1000000;
        g_waits.clear();
        user.SetFramePacer(CQorFramePacer(&FakeClock, &FakeWait));
        // At 65 frames per second a frame lasts about 15385 microseconds, and each one here uses
        // only 1000, so an active limiter has to wait. Several frames give it an earlier one to
        // measure from.
        for (int frame = 0; frame < 3; ++frame)
        {
            (void)user.LimitFrame();
            g_now += 1000;
        }
        EXPECT_EQ(!g_waits.empty(), c.waits) << c.mode << " " << c.fps;
    }
}

namespace
{
// Adds guest accounts to the fake services: either the fixed account 4242, which a test can
// recognise, or a refusal that leaves the output untouched.
class CGuestServices : public CFakeServices
{
public:
    CGuestServices(SWorld* world, bool refuse) : CFakeServices(world), m_refuse(refuse) {}
    // A refusal models an identifier whose halves XOR to -1.
    bool MakeGuestAccount(i64* account) override
    {
        if (m_refuse)
            return false;
        *account = 4242;
        return true;
    }

private:
    bool m_refuse;
};

// Filled by a plain callback function, hence a global; a test clears it before it listens.
std::vector<SNSLoginResult> g_results;
void CollectLoginResult(void*, const uintptr_t*, const void* payload, u64 length, u64, u64)
{
    ASSERT_EQ(length, sizeof(SNSLoginResult));
    SNSLoginResult result;
    // Copied out byte by byte, as the payload pointer carries no promise of alignment.
    std::memcpy(&result, payload, sizeof(result));
    g_results.push_back(result);
}
} // namespace

// A guest does not go through a login of its own. The user object posts the result that a login
// would have given, so listeners treat the guest like any other player.
TEST_F(QorUserTest, OnlineGuestPostsASuccessfulLoginResult)
{
    m_user = std::make_unique<CQorUser>(&m_config, &m_settings, m_folder.c_str(),
                                        std::make_unique<CGuestServices>(&m_world, false));
    CQorUser& user = *m_user;
    g_results.clear();
    SBroadcastCallback callback;
    callback.owner = &g_results;
    callback.handler[0] = 1;
    callback.adapter = &CollectLoginResult;
    user.GetBroadcaster()->AddListener(kMsgLoginResult.Value(), 1, callback, 0);
    user.EnterState(kQorStateMainMenu);
    user.AddLocalUser(Player(0));
    ASSERT_TRUE(user.AddGuestPlayer(Player(1)));
    // Delivers the posted messages to the listener; the results are looked at only after this.
    user.GetBroadcaster()->Update();
    ASSERT_EQ(g_results.size(), 1u);
    // 9 is the value that the login result test treats as success.
    EXPECT_EQ(g_results[0].result, 9);
    EXPECT_EQ(g_results[0].staleInventory, 0u);
    // The account comes from the services and replaces 1001, which Player(1) brought along.
    EXPECT_EQ(g_results[0].id.account, 4242);
    EXPECT_NE(g_results[0].id.provider & SNSOnlineId::kGuest, 0u);
    EXPECT_TRUE(user.GetLocalUsers()[1].id.Matches(g_results[0].id));
}

TEST_F(QorUserTest, RefusedGuests)
{
    m_user = std::make_unique<CQorUser>(&m_config, &m_settings, m_folder.c_str(),
                                        std::make_unique<CGuestServices>(&m_world, true));
    CQorUser& user = *m_user;
    user.EnterState(kQorStateMainMenu);
    user.AddLocalUser(Player(0));
    // Player 0 is already signed in, so the refused guest is a secondary user: it is dropped and
    // player 0 stays.
    EXPECT_FALSE(user.AddGuestPlayer(Player(1)));
    EXPECT_EQ(user.GetState(), kQorStateSecondaryUserInvalid);
    EXPECT_EQ(user.GetLocalUsers().size(), 1u) << "dropped again in a notice state";

    user.SignOutAll();
    user.EnterState(kQorStateStartNetwork);
    // Now nobody is signed in and the refused guest would have been the first player, so the same
    // refusal is a hard error.
    EXPECT_FALSE(user.AddGuestPlayer(Player(0)));
    EXPECT_EQ(user.GetState(), kQorStatePrimaryUserInvalid);
    EXPECT_TRUE(user.GetLocalUsers().empty()) << "a hard error signs everybody out";
}

// Runs the network start on the project's own data folder instead of a temporary one, so a broken
// default file fails here. The login is reported down, which ends the start in the offline main
// menu.
TEST_F(QorUserTest, DefaultDataStartsTheNetwork)
{
    m_world.loginConnected = false;
    m_user = std::make_unique<CQorUser>(&m_config, &m_settings, ZYR_SOURCE_JSON_DIR,
                                        std::make_unique<CFakeServices>(&m_world));
    m_user->EnterState(kQorStateStartNetwork);
    m_user->SetUpNetwork();
    EXPECT_TRUE(m_user->IsBroadcasterStarted());
    EXPECT_EQ(m_user->GetState(), kQorStateMainMenu);

    for (const char* file : {"defaultprofile_rw.json", "defaultprofile_ro.json"})
    {
        CJson profile;
        ASSERT_EQ(profile.LoadFile((std::string(ZYR_SOURCE_JSON_DIR) + "/" + file).c_str(), 1), kOk) << file;
    }
    CJson rw;
    ASSERT_EQ(rw.LoadFile(ZYR_SOURCE_JSON_DIR "/defaultprofile_rw.json", 1), kOk);
    EXPECT_EQ(rw.GetCount("loadout"), 2u);
    EXPECT_EQ(rw.IsString("displayname"), 1);
}

// A result counts only if its id belongs to a local player. Success and failure both end in the
// main menu; a failure also sets the offline reason and a flag.
TEST_F(QorUserTest, LoginResults)
{
    CQorUser& user = Make();
    user.AddLocalUser(Player(0));
    user.EnterState(kQorStateLoginPending);
    SNSLoginResult result{};
    result.id = Player(0).id;
    result.result = 9;
    // The login still succeeds with this set; it only adds a notice.
    result.staleInventory = 1;
    // A result for somebody else changes nothing.
    SNSLoginResult other = result;
    other.id.account = 5;
    Send(kMsgLoginResult.Value(), &other, sizeof(other));
    EXPECT_EQ(user.GetState(), kQorStateLoginPending);
    Send(kMsgLoginResult.Value(), &result, sizeof(result));
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);
    ASSERT_EQ(m_world.notices.size(), 1u);
    EXPECT_EQ(m_world.notices[0].body, "login_notify_stale_inventory");
    EXPECT_EQ(m_world.notices[0].colour, 0xff0080ffu);

    user.EnterState(kQorStateLoginPending);
    result.result = 2;
    Send(kMsgLoginResult.Value(), &result, sizeof(result));
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);
    EXPECT_EQ(user.GetOfflineReason(), kQorOfflineLoginFailed);
    EXPECT_NE(user.GetFlags() & kQorFlagLoginFailed, 0u);
    EXPECT_EQ(m_world.notices.back().body, "user_crypt_error");
    // The world still reports the login service as connected, so it is the recorded failure that
    // answers no.
    EXPECT_FALSE(user.CanGoOnline(false)) << "a failed login keeps the players offline";
    // Short payloads never reach the handler.
    user.EnterState(kQorStateLoginPending);
    result.result = 9;
    // A valid success result cut by one byte: were it read anyway, the state would change to the
    // main menu.
    Send(kMsgLoginResult.Value(), &result, sizeof(result) - 1);
    EXPECT_EQ(user.GetState(), kQorStateLoginPending);
}

TEST_F(QorUserTest, LicenceTexts)
{
    CQorUser& user = Make();
    CJson& screen = user.GetScreens().Make("eula");
    user.AddLocalUser(Player(0));
    user.EnterState(kQorStateMainMenu);
    const std::string text = "Be kind.";
    // compressBound gives the largest size the result can have. compress2 then stores the real
    // size in the same variable, and the payload is shrunk to it so that no stray bytes follow the
    // compressed text.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<u8> payload(sizeof(SQorEulaFixed) + size);
    ASSERT_EQ(compress2(payload.data() + sizeof(SQorEulaFixed), &size, reinterpret_cast<const Bytef*>(text.data()),
                        text.size(), 6),
              Z_OK);
    payload.resize(sizeof(SQorEulaFixed) + size);
    SQorEulaFixed fixed{};
    fixed.id = Player(0).id;
    // The length of the text before compression, 8 here, from which the receiver knows how much
    // room the unpacked text needs.
    fixed.textLength = text.size();
    std::memcpy(payload.data(), &fixed, sizeof(fixed));
    const u64 eula = CSymbol64::Const("SNSEula").Value();

    // For somebody who is not signed in here: nothing.
    SQorEulaFixed stranger = fixed;
    stranger.id.account = 9;
    // A copy, because the original payload is sent unchanged right after this.
    std::vector<u8> other = payload;
    std::memcpy(other.data(), &stranger, sizeof(stranger));
    Send(eula, other.data(), other.size());
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);

    Send(eula, payload.data(), payload.size());
    EXPECT_EQ(user.GetState(), kQorStateLicence);
    EXPECT_EQ(user.GetEulaText(), text);
    EXPECT_STREQ(screen.GetString("eula_text", ""), text.c_str());
    EXPECT_EQ(screen.GetInt("user", -1), Player(0).platformIndex);

    // A length past the cap is a bad text: state 1000, nothing allocated for it.
    user.AddLocalUser(Player(0));
    user.EnterState(kQorStateMainMenu);
    // The largest 64-bit value, with the compressed bytes left valid, so the refusal must come
    // from the length.
    fixed.textLength = ~0ull;
    std::memcpy(payload.data(), &fixed, sizeof(fixed));
    Send(eula, payload.data(), payload.size());
    EXPECT_EQ(user.GetState(), kQorStateUnknownError);
}

// Requests reach the service only with a signed-in player who is online, and the return value
// tells whether one was sent.
TEST_F(QorUserTest, ShopRequestsGoToTheServiceForTheActiveUserOnlyOnline)
{
    CQorUser& user = Make();
    EXPECT_FALSE(user.PurchaseItem("hat")) << "no user";
    EXPECT_FALSE(user.RefreshItemCatalog());
    user.AddLocalUser(Player(0));
    EXPECT_TRUE(user.PurchaseItem("hat"));
    // An item needs a name; an empty and a null one are both refused here.
    EXPECT_FALSE(user.PurchaseItem(""));
    EXPECT_FALSE(user.PurchaseItem(nullptr));
    EXPECT_TRUE(user.RefreshItemCatalog());
    // Exactly two entries: the refused calls before and between them must leave no trace at the
    // service.
    EXPECT_EQ(m_world.shop, (std::vector<std::string>{"1000:hat", "1000:"}));

    // Offline nothing is bought; the catalogue is the lab's offline list, and there is no lab here.
    user.SetOfflineReason(kQorOfflineNoInternet);
    EXPECT_FALSE(user.PurchaseItem("hat"));
    EXPECT_FALSE(user.RefreshItemCatalog());
    EXPECT_EQ(m_world.shop.size(), 2u);
}
