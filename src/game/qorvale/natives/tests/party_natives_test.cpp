// The natives that reach the front end's party: the profile view of a member and the party membership of an
// entrant, over the real front end with a stand-in party.
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/tests/test_party.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "game/qorvale/qorvale.h"
#include "json/json.h"

#include <memory>

namespace NZyrQorTest
{
namespace
{
class CQuietServices : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    void UpdatePresence(const char*) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return false; }
    void DisconnectServices(CNSLobby*) override {}
};

class PartyNativesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = CQorvale::GetLinks().frontEnd;
        m_frontEnd = std::make_unique<CQorFrontEnd>(std::make_unique<CQuietServices>());
        CQorvale::GetLinks().frontEnd = m_frontEnd.get();
        m_user = &m_frontEnd->GetUser();
        m_user->SetParty(&m_party);
        SQorLocalUser local;
        local.platformIndex = 0;
        local.id = SNSOnlineId{4, 100};
        m_user->AddLocalUser(local);
        m_natives.Install();
    }
    void TearDown() override
    {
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
} // namespace

TEST_F(PartyNativesTest, ProfileViewOfAPartyMember)
{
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
    CQorvale::GetLinks().frontEnd = nullptr;
    EXPECT_TRUE(m_natives.Bool("general.is_local_party()"));
}

TEST_F(PartyNativesTest, GameAvailabilityReachesTheUserObject)
{
    m_user->EnterState(4);
    m_natives.Run("general.setgamenotavailable();");
    EXPECT_TRUE(m_user->IsOffline());
    m_natives.Run("general.setgameavailable();");
    EXPECT_EQ(m_user->GetState(), 0);
}

TEST_F(PartyNativesTest, PartyMembershipNeedsAnOccupiedSlot)
{
    m_party.AddMember(100, 0, "{}");
    EXPECT_FALSE(m_natives.Bool("lobby.ispartymember(0)")) << "no entrant in the slot";
    EXPECT_FALSE(m_natives.Bool("lobby.ispartymember(-1)"));
    CQorvale::GetLinks().frontEnd = nullptr;
    EXPECT_FALSE(m_natives.Bool("lobby.ispartymember(0)"));
}
} // namespace NZyrQorTest
