// The natives that reach the front end's party: the profile view of a member and the party membership of an
// entrant, over the real front end with a stand-in party.
#include "broadcast/broadcaster.h"
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/tests/test_party.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "netservice/ns_lobby.h"
#include "json/json.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

namespace NZyrQorTest
{
namespace
{
// Services for a front end that has nothing outside the test: notices and presence go nowhere, and
// both connection queries answer false.
class CQuietServices : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    void UpdatePresence(const char*) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return false; }
    void DisconnectServices(CNSLobby*) override {}
};

// The real front end, linked for the natives, with a stand-in party and one local user of account 100.
struct SPartyFrontEnd
{
    void Attach()
    {
        m_saved = CQorvale::GetLinks().frontEnd;
        m_frontEnd = std::make_unique<CQorFrontEnd>(std::make_unique<CQuietServices>());
        CQorvale::GetLinks().frontEnd = m_frontEnd.get();
        // Points into the front end just built, so it is good only until Detach destroys that.
        m_user = &m_frontEnd->GetUser();
        // Members added to m_party after this are seen by the natives, so tests can fill the party
        // step by step.
        m_user->SetParty(&m_party);
        SQorLocalUser local;
        local.platformIndex = 0;
        local.id = SNSOnlineId{4, 100};
        m_user->AddLocalUser(local);
        m_natives.Install();
    }
    void Detach()
    {
        // The link goes back to its old value before the front end is destroyed, so it never
        // points at a dead object.
        m_natives.Uninstall();
        CQorvale::GetLinks().frontEnd = m_saved;
        m_frontEnd.reset();
    }

    CTestParty m_party;
    CQorFrontEndLink* m_saved = nullptr;
    std::unique_ptr<CQorFrontEnd> m_frontEnd;
    CQorUser* m_user = nullptr;
    CNativeTestHost m_natives;
};

class PartyNativesTest : public ::testing::Test
{
protected:
    void SetUp() override { m_host.Attach(); }
    void TearDown() override { m_host.Detach(); }

    SPartyFrontEnd m_host;
    CTestParty& m_party = m_host.m_party;
    // A reference to the pointer, not a copy of it: the pointer is still null when the fixture is
    // built and gets its value in Attach.
    CQorUser*& m_user = m_host.m_user;
    CNativeTestHost& m_natives = m_host.m_natives;
};
} // namespace

TEST_F(PartyNativesTest, ProfileViewOfAPartyMember)
{
    // Made before the call, so the test holds the very record the native fills. The member's
    // PlayerLevel of 4 comes out as pl_level, and the -1 default would show a value that was never
    // written.
    CJson& view = m_user->GetScreens().Make("view_profile");
    m_party.AddMember(200, -1, R"({"self":{"profile_stats":{"PlayerLevel":4}}})");
    m_natives.Run("general.set_view_profile_for(200);");
    EXPECT_EQ(view.GetInt("profile_data|pl_level", -1), 4);
}

TEST_F(PartyNativesTest, APartyWithAMemberNotKnownHereIsNotLocal)
{
    m_party.AddMember(100, 0, "{}");
    EXPECT_TRUE(m_natives.Bool("general.is_local_party()"));
    m_party.AddMember(-1, -1, "{}");
    EXPECT_FALSE(m_natives.Bool("general.is_local_party()"));
    m_user->SetOfflineReason(1);
    EXPECT_TRUE(m_natives.Bool("general.is_local_party()")) << "offline the party is the players here";
    // Detach puts the saved link back, so the test may clear it here.
    CQorvale::GetLinks().frontEnd = nullptr;
    EXPECT_TRUE(m_natives.Bool("general.is_local_party()"));
}

TEST_F(PartyNativesTest, GameAvailabilityReachesTheUserObject)
{
    // Starts away from state 0, so the 0 at the end can't be left over from the start.
    m_user->EnterState(4);
    m_natives.Run("general.setgamenotavailable();");
    EXPECT_TRUE(m_user->IsOffline());
    m_natives.Run("general.setgameavailable();");
    EXPECT_EQ(m_user->GetState(), 0);
}

TEST_F(PartyNativesTest, PartyMembershipNeedsAnOccupiedSlot)
{
    // The account is in the party already, so the false answers come from the slot and the missing
    // link, not from the party.
    m_party.AddMember(100, 0, "{}");
    EXPECT_FALSE(m_natives.Bool("lobby.ispartymember(0)")) << "no entrant in the slot";
    EXPECT_FALSE(m_natives.Bool("lobby.ispartymember(-1)"));
    CQorvale::GetLinks().frontEnd = nullptr;
    EXPECT_FALSE(m_natives.Bool("lobby.ispartymember(0)"));
}

namespace
{
// The front end over a game data folder of its own, whose network configuration takes any free port.
class PartyLobbyNativesTest : public CQorvaleTest
{
protected:
    void SetUp() override
    {
        CQorvaleTest::SetUp();
        const std::filesystem::path json = std::filesystem::path(m_scratch.Path()) / "game" / "json" / "qorvale";
        std::filesystem::create_directories(json);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the front end is built and can read it.
        std::ofstream(json / "netconfig_client.json")
            << R"({"broadcaster_init":{"port":0,"retries":8,"allow_incoming":true}})";
        SetSourceDbRoot(m_scratch.Path());
        m_host.Attach();
    }
    void TearDown() override
    {
        m_host.Detach();
        CQorvaleTest::TearDown();
    }

    SPartyFrontEnd m_host;
    CTestParty& m_party = m_host.m_party;
    CQorUser*& m_user = m_host.m_user;
    CNativeTestHost& m_natives = m_host.m_natives;
};
} // namespace

TEST_F(PartyLobbyNativesTest, AnEntrantWhoseAccountIsInThePartyIsAPartyMember)
{
    // The front end's own spawned lobby: the local player (account 100) is the entrant of slot 0.
    m_user->EnterState(kQorStateMainMenu);
    m_user->SetUpNetwork();
    ASSERT_TRUE(m_user->IsBroadcasterStarted());
    m_user->HostLobby(true);
    // At most 400 passes, each 5 ms of lobby time and a 2 ms sleep: 2 seconds for the lobby in at
    // least 0.8 real ones. If the state isn't reached, the assertion below reports it.
    for (int frame = 0; frame < 400 && m_user->GetState() != kQorStateInLobby; ++frame)
    {
        m_user->GetBroadcaster()->Update();
        m_user->GetLobby()->Update(0.005f);
        ::usleep(2000);
    }
    ASSERT_EQ(m_user->GetState(), kQorStateInLobby);
    ASSERT_EQ(m_user->GetLobby()->GetEntrantAccountId(0), 100);
    EXPECT_FALSE(m_natives.Bool("lobby.ispartymember(0)")) << "no party yet";
    // A party alone isn't enough: slot 0 holds account 100, and only a member with that account
    // makes the entrant a party member.
    m_party.AddMember(200, -1, "{}");
    EXPECT_FALSE(m_natives.Bool("lobby.ispartymember(0)")) << "a party without the entrant's account";
    m_party.AddMember(100, 0, "{}");
    EXPECT_TRUE(m_natives.Bool("lobby.ispartymember(0)"));
    EXPECT_FALSE(m_natives.Bool("lobby.ispartymember(1)")) << "a free slot";
    m_user->LeaveLobby();
}
} // namespace NZyrQorTest
