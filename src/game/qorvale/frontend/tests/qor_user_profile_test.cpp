/*
 * Checks how the user object fills, replaces and exposes the profile of a signed-in player, and
 * how a broken login connection takes that profile offline. The fixture builds a user object, then
 * a minimal player on its broadcasters, gives the player an offline profile and signs it in. The
 * tests then apply option defaults, dispatch raw server messages, or read through the local user
 * view. The player is held by plain pointer in the user object's list and itself uses that
 * object's broadcasters, so the user object is created first and destroyed last.
 */
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/qor_user.h"

#include "json/json.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_user.h"
#include "tcp_broadcast/tcp_peer_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

using namespace NZyrEngine;

namespace
{
// The smallest concrete player: every provider hook does nothing or returns 0, so what the tests
// see comes from CNSUser and the user object.
class CProfileUser final : public CNSUser
{
public:
    CProfileUser(CBroadcaster* local, CTcpBroadcaster* login) : CNSUser(local, login, 0, 4, 31) {}
    i64 DoSetCredentials(const char*, const u8*, u64, i32) override { return 0; }
    i64 DoLogin() override { return 0; }
    void DoGetLoginToken(SNSLoginToken*) override {}
    void DoUpdate() override {}
    void OnProfileInteger(const char*, i64) override {}
    void OnProfileBool(const char*, bool) override {}
    void OnProfileReal(const char*, f32) override {}
    void OnProfileString(const char*, const char*) override {}
    i32 UsesOnlineName() override { return 0; }
    i32 NeedsCredentials() override { return 0; }
    void OnProfileSent() override {}
};

// Both connections are reported down from the start. That alone does not make the user object
// offline, as the last test asserts before it sends its event.
class CProfileServices : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return false; }
    void DisconnectServices(CNSLobby*) override {}
};

class QorUserProfileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        m_folder = std::filesystem::temp_directory_path() / ("qorfrontend_profile_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
        // This is a static setting shared by the whole process, which is why TearDown sets it back
        // to an empty path.
        CNSProvider::SetUsersFolder(m_folder.c_str());
        m_user = std::make_unique<CQorUser>(nullptr, nullptr, "", std::make_unique<CProfileServices>());
        m_player = std::make_unique<CProfileUser>(m_user->GetBroadcaster(), m_user->GetTcpBroadcaster());
        // The writable profile starts with a single option, camera shake off, which the defaults
        // test needs as a value that must survive. The lengths passed to ParseText, 38 and 2, do
        // not count the terminating zero.
        CJson rw;
        CJson ro;
        (void)rw.ParseText("{\"options\":{\"camera\":{\"shake\":false}}}", 38);
        (void)ro.ParseText("{}", 2);
        m_player->LoadOfflineProfiles(rw, ro, "Tester");
        SQorLocalUser local;
        local.user = m_player.get();
        local.platformIndex = 0;
        // Server messages are matched to a player by this id, so it is taken from the player
        // itself.
        local.id = m_player->GetOnlineId();
        m_user->AddLocalUser(local);
    }
    void TearDown() override
    {
        // The player listens on the user object's broadcasters: it goes first.
        m_player.reset();
        m_user.reset();
        CNSProvider::SetUsersFolder("");
        std::filesystem::remove_all(m_folder);
    }

    // The order matters here too: members are destroyed in reverse, so even without TearDown the
    // player would go before the user object.
    std::filesystem::path m_folder;
    std::unique_ptr<CQorUser> m_user;
    std::unique_ptr<CProfileUser> m_player;
};
} // namespace

// The defaults use short flat keys that map to nested option paths: gpvibration becomes
// options|gamepad|vibration, and vmode inside audio becomes options|audio|voicemode. A default is
// written only where the profile has no value.
TEST_F(QorUserProfileTest, OptionDefaultsFillWhatTheProfileLacks)
{
    CJson common;
    const char* text = R"({"user_defaults":{"gpvibration":true,"camshake":true,"kbmsensitivity":0.25,
        "audio":{"vmode":2}}})";
    ASSERT_EQ(common.ParseText(text, std::strlen(text)), kOk);
    m_user->ApplyOptionDefaults(m_player.get(), &common);
    CJson& profile = m_player->GetProfile();
    EXPECT_EQ(profile.GetBool("options|gamepad|vibration", 0), 1);
    // The default says true and the profile false; the fallback 1 makes a lost value fail as well.
    EXPECT_EQ(profile.GetBool("options|camera|shake", 1), 0) << "the profile's own value stays";
    EXPECT_EQ(profile.GetInt("options|audio|voicemode", -1), 2);
    EXPECT_NEAR(profile.GetReal("options|keyboard_mouse|sensitivity", 0.0), 0.25, 1e-6);
    // The common data has no entry for this option, yet it must exist as a bool afterwards.
    EXPECT_EQ(profile.IsBool("options|network|nocrossplay"), 1);
}

// The payload is the raw bytes of the online id followed by JSON text and a terminating zero.
TEST_F(QorUserProfileTest, ProfileFromTheServer)
{
    const u64 message = CSymbol64::Const("SNSRefreshProfileFromServer").Value();
    const SNSOnlineId id = m_player->GetOnlineId();
    const std::string json = R"({"profile_stats":{"PlayerLevel":7}})";
    // The extra byte is the terminator: the vector starts zeroed and the copies below never reach
    // its last byte. The text has 35 characters, so the payload is the id plus 36 bytes.
    std::vector<u8> payload(sizeof(id) + json.size() + 1, 0);
    std::memcpy(payload.data(), &id, sizeof(id));
    std::memcpy(payload.data() + sizeof(id), json.data(), json.size());

    // Without its terminating zero the text is not read.
    m_user->Dispatch(message, payload.data(), payload.size() - 1);
    EXPECT_EQ(m_player->GetReadOnlyProfile().GetInt("profile_stats|PlayerLevel", -1), -1);
    // The same bytes with the length one higher now include the zero, and the level goes from
    // missing (-1) to 7.
    m_user->Dispatch(message, payload.data(), payload.size());
    EXPECT_EQ(m_player->GetReadOnlyProfile().GetInt("profile_stats|PlayerLevel", -1), 7);

    // Bad JSON changes nothing.
    const std::string bad = "{\"profile_stats\":";
    // This payload is properly terminated, so it gets as far as the parser and fails there. The
    // earlier level 7 must survive, so a failed parse may not empty the profile.
    std::vector<u8> broken(sizeof(id) + bad.size() + 1, 0);
    std::memcpy(broken.data(), &id, sizeof(id));
    std::memcpy(broken.data() + sizeof(id), bad.data(), bad.size());
    m_user->Dispatch(message, broken.data(), broken.size());
    EXPECT_EQ(m_player->GetReadOnlyProfile().GetInt("profile_stats|PlayerLevel", -1), 7);
}

// The view looks players up by platform index and gives null for an index nobody has, including a
// negative one.
TEST_F(QorUserProfileTest, TheLocalUserViewFindsThePlayersReadOnlyProfileAndActiveUser)
{
    CQorLocalUserView view(*m_user);
    ASSERT_EQ(m_player->GetReadOnlyProfile().SetInt("stats|wins", 4), kOk);
    const CJson* profile = view.FindReadOnlyProfile(0);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->GetInt("stats|wins", 0), 4);
    EXPECT_EQ(view.FindReadOnlyProfile(1), nullptr) << "no player of that index";
    EXPECT_EQ(view.FindReadOnlyProfile(-1), nullptr);

    // Both values are placeholders that GetActiveUser has to overwrite.
    u32 index = 9;
    const char* name = nullptr;
    ASSERT_TRUE(view.GetActiveUser(&index, &name));
    EXPECT_EQ(index, m_player->GetUserIndex());
    // This compares two pointers, not two texts: the view must return the player's own string,
    // which is valid only as long as the player keeps it.
    EXPECT_EQ(name, m_player->GetOnlineID());
}

// A failed or lost login connection takes every signed-in player offline with its profile, so that no later
// profile refresh or update is sent to the unreachable service.
TEST_F(QorUserProfileTest, ALoginConnectionGoneTakesEveryPlayersProfileOffline)
{
    // Pairs each event with a state in which it can arrive: a failure while the login is pending,
    // a loss while in a lobby.
    struct SCase
    {
        CSymbol64 event;
        u32 state;
    };
    for (const SCase& c : {SCase{kTcpConnectionFailedEvent, kQorStateLoginPending},
                           SCase{kTcpConnectionLostEvent, kQorStateInLobby}})
    {
        // Each case gets its own user object and player, so the offline state of the first cannot
        // carry over into the second.
        auto user = std::make_unique<CQorUser>(nullptr, nullptr, "", std::make_unique<CProfileServices>());
        auto player = std::make_unique<CProfileUser>(user->GetBroadcaster(), user->GetTcpBroadcaster());
        SQorLocalUser local;
        local.user = player.get();
        local.platformIndex = 0;
        local.id = player->GetOnlineId();
        user->AddLocalUser(local);
        user->EnterState(c.state);
        // Both must start online, or the checks after the event would prove nothing.
        ASSERT_FALSE(user->IsOffline());
        ASSERT_FALSE(player->IsOffline());
        // The event carries the hash of the connection's name as its payload, which tells the
        // login connection from the others.
        const u64 name = CSymbol64::HashString("login");
        user->Dispatch(c.event.Value(), &name, sizeof(name));
        EXPECT_TRUE(user->IsOffline());
        EXPECT_TRUE(player->IsOffline()) << "the player keeps an online profile";
        EXPECT_STRNE(player->GetName(), "") << "an offline player gets a name";
        // The player has to go before the user object whose broadcasters it uses.
        player.reset();
    }
}
