/*
 * Tests how CQorUser reacts to menu input. A test fetches a named JSON screen, enters a state,
 * writes a command flag or field into that screen, calls UpdateMenus and then checks the resulting
 * state and the values written back. The screens belong to the user and are shared by reference,
 * so the test and the menu code see the same data. The stage tests also step Process and check the
 * free functions through which scripts reach the running lab or credits.
 */
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/stage_activity.h"

#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

using namespace NZyrEngine;

namespace
{
// Drops notices and presence and reports both connections as down, so the menu transitions are
// tested without a network.
class CMenuServices : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    void UpdatePresence(const char*) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return false; }
    void DisconnectServices(CNSLobby*) override {}
};

class QorUserMenusTest : public ::testing::Test
{
protected:
    // Runs before each test, so no screen, player or setting carries over from one test to
    // another. The settings are parsed into an empty object before the user gets their address.
    void SetUp() override
    {
        (void)m_settings.ParseText("{}", 2);
        m_user = std::make_unique<CQorUser>(nullptr, &m_settings, "", std::make_unique<CMenuServices>());
    }
    // Registers the player in two places, the local user list and the device bindings, because the
    // gamepad test needs both. AddUser takes no index, so the tests add players in rising order
    // from 0. Accounts are 100 + index, which keeps the ids distinct.
    void AddPlayer(i32 index)
    {
        SQorLocalUser local;
        local.platformIndex = index;
        local.id.provider = 4;
        local.id.account = 100 + index;
        m_user->AddLocalUser(local);
        m_user->GetDeviceBindings().AddUser();
    }
    CJson& Screen(const char* name) { return m_user->GetScreens().Make(name); }

    // Declared before m_user, which holds a pointer to it: members are destroyed in reverse order,
    // so the settings outlive the user.
    CJson m_settings;
    std::unique_ptr<CQorUser> m_user;
};
} // namespace

// The same back flag on the same screen leads to different places, chosen by the state the user is
// in when UpdateMenus runs.
TEST_F(QorUserMenusTest, BackFromTheStatusScreenWhileJoiningGoesToTheLobbyFind)
{
    AddPlayer(0);
    CJson& info = Screen("main_info");
    m_user->EnterState(kQorStateJoiningLobby);
    (void)info.SetBool("command_back", 1);
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateLobbyFind);
    EXPECT_EQ(m_user->GetScreens().GetActive(), "main_info");

    // A hard error goes back to the title.
    m_user->EnterState(kQorStatePortError);
    (void)info.SetBool("command_back", 1);
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateTitle);
}

TEST_F(QorUserMenusTest, StatusMessageFollowsTheState)
{
    CJson& info = Screen("main_info");
    m_user->EnterState(kQorStateFindingSession);
    m_user->UpdateMenus();
    EXPECT_STREQ(info.GetString("message", ""), "user_finding_lobby_session");
    // The fallback is the opposite of the expected value, here and in the check after the credits,
    // so a key that was never written fails the test.
    EXPECT_EQ(info.GetBool("back_button_allowed", 0), 1);
    m_user->EnterState(kQorStateCredits);
    m_user->UpdateMenus();
    EXPECT_EQ(info.GetBool("back_button_allowed", 1), 0);
}

TEST_F(QorUserMenusTest, AvailableGamepads)
{
    CJson& menu = Screen("main_menu");
    SQorPadState pads[kQorGamepadSlots] = {};
    pads[0] = {1, true};
    pads[1] = {2, true};
    (void)m_user->GetPadScanner().Scan(pads);
    AddPlayer(0);
    // Two pads are present and this binding takes one, which leaves the 1 expected below.
    m_user->GetDeviceBindings().Bind(0, 0, true);
    m_user->EnterState(kQorStateMainMenu);
    m_user->UpdateMenus();
    EXPECT_EQ(menu.GetInt("availgamepads", -1), 1) << "pad 1 is free, pad 0 is player 0's only input";
    EXPECT_EQ(menu.GetInt("loggedincount", -1), 1);

    // Nobody binds pad 1 here, so the count drops from 1 to 0 through the number of players alone.
    for (i32 index = 1; index < 4; ++index)
        AddPlayer(index);
    m_user->UpdateMenus();
    EXPECT_EQ(menu.GetInt("availgamepads", -1), 0) << "four players: no room";
}

TEST_F(QorUserMenusTest, TypedPasswordOnTheLoginScreen)
{
    CJson& login = Screen("login");
    m_user->EnterState(kQorStateLoginScreen);
    const std::string typed(31, 'k');
    (void)login.SetString("textpass", typed.c_str());
    (void)login.SetString("profile", "hero");
    (void)login.SetBool("savelogin", 1);
    (void)login.SetBool("command_login", 1);
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateLoginPending);
    // The stored length is one more than the 31 typed characters. In hex each byte takes two
    // digits, so 32 bytes give 64, and 'k' is 0x6B, hence the leading "6B".
    EXPECT_EQ(m_user->GetSavedCredential().length, 32u);
    const std::string hex = m_settings.GetString("last_used_password", "");
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 2), "6B");
    EXPECT_STREQ(m_user->GetProfileName(), "hero");

    (void)login.SetBool("command_quit", 1);
    // The quit flag is set before the state is entered, so it has to survive EnterState.
    m_user->EnterState(kQorStateLoginScreen);
    m_user->UpdateMenus();
    EXPECT_TRUE(m_user->IsQuitRequested());
}

TEST_F(QorUserMenusTest, TheLabAndTheCreditsRunFromTheMenuAndReturnToIt)
{
    AddPlayer(0);
    m_user->SetFrameLimiterEnabled(false);
    CJson& menu = Screen("main_menu");
    const struct
    {
        const char* command;
        i32 state;
        const char* screen;
    } cases[] = {{"command_lab", kQorStateLab, "lab"}, {"command_credits", kQorStateCredits, "credits"}};
    for (const auto& c : cases)
    {
        m_user->EnterState(kQorStateMainMenu);
        (void)menu.SetBool(c.command, 1);
        m_user->UpdateMenus();
        ASSERT_EQ(m_user->GetState(), c.state) << c.command;
        // Entering the state does not by itself mean the stage is running; three steps of 0.1 give
        // it time to reach kRunning and count some time.
        for (int frame = 0; frame < 3; ++frame)
        {
            m_user->Process(0.1f);
            m_user->UpdateMenus();
            m_user->FrameSync();
        }
        const CQorStageActivity* stage = m_user->GetStageActivity();
        ASSERT_NE(stage, nullptr) << c.command;
        EXPECT_TRUE(m_user->GetScreens().Exists(c.screen));
        EXPECT_EQ(stage->Flow().GetState(), CQorStageFlow::kRunning) << c.command;
        EXPECT_GT(stage->Flow().GetElapsed(), 0.0f) << "the running stage counts its time";
        EXPECT_EQ(GetCreditsCameraPose() != nullptr, c.state == kQorStateCredits)
            << "the running credits hand their camera to the scripts";
        EXPECT_EQ(GetActiveLabSession(), stage->GetLab()) << "the scripts reach the lab while it runs";
        // A stage without a lab has a null GetLab, so the pointer is tested before its shop is
        // addressed, and no local lab is then expected.
        EXPECT_EQ(GetLocalLab(), stage->GetLab() != nullptr ? &stage->GetLab()->Shop() : nullptr)
            << "and its shop answers their item natives";
        m_user->GetScreens().SetBool(c.screen, "command_back", true);
        // Leaving may take several frames. The loop stops as soon as the state changes, and the
        // limit of 10 turns a stage that never ends into a failed check instead of a hang.
        for (int frame = 0; frame < 10 && m_user->GetState() == c.state; ++frame)
        {
            m_user->Process(0.1f);
            m_user->UpdateMenus();
        }
        EXPECT_EQ(m_user->GetState(), kQorStateMainMenu) << c.command;
        // The stage and everything it published must be gone before the next case, which runs on
        // the same user.
        EXPECT_EQ(m_user->GetStageActivity(), nullptr);
        EXPECT_EQ(GetActiveLabSession(), nullptr);
        EXPECT_EQ(GetLocalLab(), nullptr);
        EXPECT_EQ(GetCreditsCameraPose(), nullptr);
    }

    // Leaving another way (the title after an error) ends the stage too.
    m_user->EnterState(kQorStateMainMenu);
    (void)menu.SetBool("command_lab", 1);
    m_user->UpdateMenus();
    // The first call takes the command; the stage is looked for after this second one.
    m_user->UpdateMenus();
    ASSERT_NE(m_user->GetStageActivity(), nullptr);
    m_user->EnterState(kQorStateTitle);
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetStageActivity(), nullptr);
    EXPECT_EQ(GetActiveLabSession(), nullptr);
}

TEST_F(QorUserMenusTest, MainMenuCommands)
{
    AddPlayer(0);
    CJson& menu = Screen("main_menu");
    struct SCase
    {
        const char* command;
        i32 state;
    };
    const SCase cases[] = {{"command_tutorials", kQorStateLearn},
                           {"command_credits", kQorStateCredits},
                           {"command_lab", kQorStateLab},
                           {"command_play", kQorStateLobbyFind}};
    // The rounds share one menu object and nothing here clears a flag, so a command from an
    // earlier round must not win over the new one.
    for (const SCase& c : cases)
    {
        m_user->EnterState(kQorStateMainMenu);
        (void)menu.SetBool(c.command, 1);
        m_user->UpdateMenus();
        EXPECT_EQ(m_user->GetState(), c.state) << c.command;
    }
    m_user->EnterState(kQorStateMainMenu);
    (void)menu.SetBool("command_logout", 1);
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateLoginScreen);
    EXPECT_TRUE(m_user->GetLocalUsers().empty());
}

TEST_F(QorUserMenusTest, PressStartStartsTheNetwork)
{
    CJson& start = Screen("press_to_start");
    // With no command set, an update leaves a new user on the title.
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateTitle);
    (void)start.SetBool("command_start", 1);
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateStartNetwork);
}

TEST_F(QorUserMenusTest, ProfileFiguresWithTiesAndZeroTotals)
{
    CJson& view = Screen("view_profile");
    CJson data;
    const char* text = R"({"profile_stats":{"KillsShoot":4,"KillsThrow":4,"DeathMatchChargeHit":3,
        "DeathMatchChargeTotal":0,"TimePlayed":120.0,"FormBallGoals":2,"FormBallAttempts":5,
        "TeamDeathMatchPlayedAsRanger":9}})";
    ASSERT_EQ(data.ParseText(text, std::strlen(text)), kOk);
    m_user->ShowProfileStats(data, "profile_stats");
    // Each figure is worked out from the text above: 120 played becomes 2.0 (divided by 60), and 2
    // goals plus 5 attempts make 7 shots. A charge total of 0 must give 0.0 without a division,
    // and the fallback of -1 tells that apart from a missing key.
    EXPECT_EQ(view.GetInt("profile_data|best_at", -1), 2) << "shooting and throwing tie: the earlier kind";
    EXPECT_EQ(view.GetInt("profile_data|vulnerable_to", -1), 0);
    EXPECT_EQ(view.GetReal("profile_data|dm_charge_acc", -1.0), 0.0) << "an explicit 0 total";
    EXPECT_NEAR(view.GetReal("profile_data|time_in_matches", 0.0), 2.0, 1e-5);
    EXPECT_EQ(view.GetInt("profile_data|fb_totalshots", -1), 7);
    EXPECT_EQ(view.GetInt("profile_data|tdm_fav_class", -1), 2);
    EXPECT_EQ(view.GetInt("profile_data|fav_class", -1), 0);
}

TEST_F(QorUserMenusTest, GameNotAvailableTakesTheUserOffline)
{
    AddPlayer(0);
    m_user->EnterState(kQorStateLobbyFind);
    m_user->SetGameNotAvailable();
    EXPECT_EQ(m_user->GetOfflineReason(), kQorOfflineServiceDown);
    EXPECT_NE(m_user->GetFlags() & kQorFlagLeaveActivity, 0u) << "the online activity ends next frame";

    // Already offline, or in the main menu: nothing more to leave.
    m_user->SetFlags(0);
    m_user->SetGameNotAvailable();
    EXPECT_EQ(m_user->GetFlags() & kQorFlagLeaveActivity, 0u);
    // Clears the offline reason so that the main menu, not an earlier offline state, is what keeps
    // the leave flag unset. The user still ends up offline.
    m_user->SetOfflineReason(0);
    m_user->EnterState(kQorStateMainMenu);
    m_user->SetGameNotAvailable();
    EXPECT_EQ(m_user->GetFlags() & kQorFlagLeaveActivity, 0u);
    EXPECT_TRUE(m_user->IsOffline());

    m_user->SetGameAvailable();
    EXPECT_EQ(m_user->GetState(), kQorStateTitle);
    EXPECT_TRUE(m_user->GetLocalUsers().empty()) << "the title signs everybody out";
}
