// The synthetic natives against the program's front end (its user object with services the test answers).
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "game/qorvale/qorvale.h"
#include "gui/gui_input.h"

#include <vector>

namespace NZyrQorTest
{
namespace
{
// Runs the synthetic natives from script against a front end whose services are a test double,
// then checks the user object. This log works both ways: tests set loginConnected to choose an
// answer, and the double appends each state change it is told of. User() publishes a new front end
// in the program's links before asking it for its user. A test puts that user into a starting
// state, runs a native, and reads back its state, flags, local users or lobby screen. The links
// and the active input index are shared by the whole process, so the fixture restores them.
struct SServiceLog
{
    std::vector<i32> states;
    bool loginConnected = true;
    int disconnects = 0;
};

class CTestServices : public CQorUserServices
{
public:
    explicit CTestServices(SServiceLog* log) : m_log(log) {}
    void QueueNotice(const char*, const char*, u32, f32) override {}
    void StateChanged(i32 state) override { m_log->states.push_back(state); }
    void UpdatePresence(const char*) override {}
    bool IsLoginConnected() override { return m_log->loginConnected; }
    bool IsInternetConnected() override { return true; }
    void DisconnectServices(CNSLobby*) override { ++m_log->disconnects; }

private:
    SServiceLog* m_log;
};

// The account follows the index, so players differ: Player(3) has platform index 3 and account
// 1003.
SQorLocalUser Player(i32 index)
{
    SQorLocalUser local;
    local.platformIndex = index;
    local.id.provider = 4;
    local.id.account = 1000 + index;
    return local;
}

class SyntheticNativesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = CQorvale::GetLinks().frontEnd;
        m_natives.Install();
    }
    void TearDown() override
    {
        // The link is put back while m_frontEnd is still alive, since that member is destroyed
        // only with the fixture; the link therefore does not outlast the object it points to.
        m_natives.Uninstall();
        CQorvale::GetLinks().frontEnd = m_saved;
        NZyrGui::SetActiveInputIndex(0);
    }
    // Installs a front end and makes its user object.
    CQorUser& User()
    {
        // Another call in the same test would destroy the previous front end, so take the
        // reference once and keep it.
        m_frontEnd = std::make_unique<CQorFrontEnd>(std::make_unique<CTestServices>(&m_log));
        CQorvale::GetLinks().frontEnd = m_frontEnd.get();
        return m_frontEnd->GetUser();
    }

    CNativeTestHost m_natives;
    // Must stay declared before m_frontEnd: members are destroyed in reverse order, and the
    // services inside the front end hold a pointer to this log.
    SServiceLog m_log;
    std::unique_ptr<CQorFrontEnd> m_frontEnd;
    CQorFrontEndLink* m_saved = nullptr;
};

TEST_F(SyntheticNativesTest, WithoutAFrontEndNothingHappens)
{
    CQorvale::GetLinks().frontEnd = nullptr;
    EXPECT_EQ(m_natives.Integer("synthetic.user_status()"), -1);
    m_natives.Run("synthetic.login(); synthetic.recover_error(); synthetic.ready_up(); synthetic.leave_lobby();"
                  "synthetic.disconnect_host(true); synthetic.set_latency_send(1.0); synthetic.set_packetloss_recv(1.0);");
    // A front end whose user object is not made yet counts as none too.
    m_frontEnd = std::make_unique<CQorFrontEnd>(std::make_unique<CTestServices>(&m_log));
    CQorvale::GetLinks().frontEnd = m_frontEnd.get();
    EXPECT_EQ(m_natives.Integer("synthetic.user_status()"), -1);
    // FindUser only looks, whereas GetUser makes the user. The status query above must not create
    // one as a side effect.
    EXPECT_EQ(m_frontEnd->FindUser(), nullptr);
}

TEST_F(SyntheticNativesTest, LoginStartsTheSignInOnceAndHandsTheInputToTheActiveUser)
{
    CQorUser& user = User();
    user.EnterState(kQorStateStartNetwork);
    // Counted after EnterState, so that only a state change caused by the login itself would alter
    // the number.
    const u64 changes = m_log.states.size();
    m_natives.Run("synthetic.login();");
    EXPECT_EQ(m_log.states.size(), changes) << "already signing in";

    user.AddLocalUser(Player(3));
    user.EnterState(5);
    // Starting from 0 shows that the 3 read below was set by the login, taken from the local
    // user's platform index.
    NZyrGui::SetActiveInputIndex(0);
    m_natives.Run("synthetic.login();");
    EXPECT_EQ(user.GetState(), kQorStateStartNetwork);
    EXPECT_EQ(NZyrGui::GetActiveInputIndex(), 3u);
}

TEST_F(SyntheticNativesTest, RecoverErrorMarksAndReturnsToTheMenuOrTheTitle)
{
    CQorUser& user = User();
    user.EnterState(kQorStateMainMenu);
    m_natives.Run("synthetic.recover_error();");
    EXPECT_EQ(user.GetState(), kQorStateMainMenu);
    EXPECT_NE(user.GetFlags() & kQorFlagLeaveActivity, 0u) << "only the recovery mark";

    // Going to the title takes both an offline reason and a connected login. The second row drops
    // the connection and the third drops the reason, and either one alone leads to the main menu.
    const struct
    {
        u32 offlineReason;
        bool online;
        i32 want;
    } cases[] = {
        {kQorOfflineServiceDown, true, kQorStateTitle}, // offline and able to go online: signed out to the title
        {kQorOfflineServiceDown, false, kQorStateMainMenu},
        {0, true, kQorStateMainMenu},
    };
    for (const auto& c : cases)
    {
        // Clearing the flags keeps the mark of the previous case from passing for this one. The
        // player and the offline reason are set after state 1005 because entering it would wipe
        // them.
        user.SetFlags(0);
        user.EnterState(1005); // a hard error signs everybody out and clears the offline reason
        user.AddLocalUser(Player(2));
        user.SetOfflineReason(c.offlineReason);
        m_log.loginConnected = c.online;
        m_natives.Run("synthetic.recover_error();");
        EXPECT_EQ(user.GetState(), c.want) << c.offlineReason << " " << c.online;
        EXPECT_EQ(user.GetLocalUsers().empty(), c.want == kQorStateTitle) << "signed out only at the title";
        EXPECT_NE(user.GetFlags() & kQorFlagLeaveActivity, 0u);
        // Cases that end in the main menu keep their player, so the list is emptied before the
        // next case adds its own.
        while (!user.GetLocalUsers().empty())
            user.RemoveLocalUser(0);
    }
}

TEST_F(SyntheticNativesTest, UserStatusFollowsTheLobbyScreen)
{
    CQorUser& user = User();
    user.EnterState(kQorStateMainMenu);
    EXPECT_EQ(m_natives.Integer("synthetic.user_status()"), 1);
    m_natives.Run("synthetic.leave_lobby();");
    EXPECT_EQ(user.GetLobbyScreenState(), -1) << "no lobby screen to leave";
    user.SetLobbyScreen(3, nullptr);
    // While a lobby screen is up the status follows it and not the main menu state, which alone
    // gave 1: screen state 3 reads as 3, and screen state 5, set by leaving, reads as -2.
    EXPECT_EQ(m_natives.Integer("synthetic.user_status()"), 3);
    m_natives.Run("synthetic.leave_lobby();");
    EXPECT_EQ(user.GetLobbyScreenState(), 5);
    EXPECT_EQ(m_natives.Integer("synthetic.user_status()"), -2);
    // Entering state 1 gives status 0, so the lobby screen that was being left no longer shows
    // through.
    user.EnterState(1);
    EXPECT_EQ(m_natives.Integer("synthetic.user_status()"), 0);
}
} // namespace
} // namespace NZyrQorTest
