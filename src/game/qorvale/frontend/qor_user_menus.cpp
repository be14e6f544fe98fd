// The user object's menus: the screen of each state, its commands and where they lead, the end of finished
// activities and the profile statistics view.
#include "containers/error.h"
#include "game/qorvale/frontend/frontend_payloads.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/stage_activity.h"
#include "game/qorvale/net_user_link.h"

#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui.h"

#include "netservice/ns_lobby.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Runs the menus one step at a time: UpdateMenuStep settles party and finished activities, then
// lets m_state choose the screen to update. A live lobby screen takes the whole step, so the menus
// below it rest until UpdateActivities has removed it. The lab and the credits run as a stage
// object that exists only while their state lasts. Screens pass commands back through m_screens,
// and the update methods answer by changing state, which the next step acts on. The rest covers
// the item shop, loss of the game service and the profile statistics.
constexpr const char* kKillKeys[5] = {"KillsCharge", "KillsShoot", "KillsThrow", "KillsPower", "KillsSpawn"};
// The position matters here, as in the kill keys: ShowProfileStats sends the index of the largest
// count plus one, so moving a key changes the number the view receives.
constexpr const char* kDeathKeys[5] = {"DeathsCharge", "DeathsShoot", "DeathsThrow", "DeathsPower", "DeathsSpawn"};
// The index in this list is the number sent to the favourite class fields, so the order is part of
// what the screen expects.
constexpr const char* kClasses[5] = {"PlayedAsGuardian", "PlayedAsStriker", "PlayedAsRanger", "PlayedAsMarksman",
                                     "PlayedAsSpeedster"};

// The counts the profile view shows as they are: screen key, statistic.
constexpr std::pair<const char*, const char*> kProfileCounts[] = {
    {"profile_data|dm_kills", "DeathMatchKills"},
    {"profile_data|dm_deaths", "DeathMatchDeaths"},
    {"profile_data|dm_killstreak", "DeathMatchKillstreak_max"},
    {"profile_data|tdm_kills", "TeamDeathMatchKills"},
    {"profile_data|tdm_deaths", "TeamDeathMatchDeaths"},
    {"profile_data|tdm_killstreak", "TeamDeathMatchKillstreak_max"},
    {"profile_data|tdm_kill_assist", "TeamDeathMatchKillAssists"},
    {"profile_data|tdm_mvp", "TeamDeathMatchMVPs"},
    {"profile_data|fb_saves", "FormBallSaves"},
    {"profile_data|fb_assists", "FormBallAssists"},
    {"profile_data|fb_mvp", "FormBallMVPs"},
    {"profile_data|dm_played", "DeathMatchesPlayed"},
    {"profile_data|dm_won", "DeathMatchWins"},
    {"profile_data|tdm_played", "TeamDeathMatchesPlayed"},
    {"profile_data|tdm_won", "TeamDeathMatchWins"},
    {"profile_data|fb_played", "FormBallsPlayed"},
    {"profile_data|fb_won", "FormBallWins"},
    {"profile_data|pl_level", "PlayerLevel"},
    {"profile_data|pl_xp", "PlayerXP"},
    {"profile_data|pl_prestige", "PrestigeRank"},
    {"profile_data|pl_prestige_xp", "PrestigeXP"},
};

// Joins base and key with a bar, so base "stats" and key "PlayerLevel" read "stats|PlayerLevel";
// def is returned by the lookup when it finds nothing.
i64 StatInt(const CJson& data, const char* base, const char* key, i64 def)
{
    char path[256];
    std::snprintf(path, sizeof(path), "%s|%s", base, key);
    return data.GetInt(path, def);
}

f64 StatReal(const CJson& data, const char* base, const char* key, f64 def)
{
    char path[256];
    std::snprintf(path, sizeof(path), "%s|%s", base, key);
    // A statistic may be stored as a whole number, and such a value is read as an integer and
    // widened, so 12 comes back as 12.0.
    if (data.IsInteger(path) != 0)
        return static_cast<f64>(data.GetInt(path, 0));
    return data.GetReal(path, def);
}

// Gives the index of the largest of five counts. The prefix goes straight in front of each key, so
// "DeathMatch" and "PlayedAsRanger" read "DeathMatchPlayedAsRanger". A missing count is 0 and does
// not stop the comparison.
i32 LargestOf(const CJson& data, const char* base, const char* prefix, const char* const (&keys)[5])
{
    i64 counts[5];
    char key[96];
    for (int i = 0; i < 5; ++i)
    {
        std::snprintf(key, sizeof(key), "%s%s", prefix, keys[i]);
        counts[i] = StatInt(data, base, key, 0);
    }
    return LargestCountIndex(counts);
}
} // namespace

// Counts the pads that are both known to the scanner and allowed to join by the bindings.
// UpdateMainMenuInfo caps the result by the room left for players.
u64 CQorUser::CountJoinableDevices() const
{
    u64 count = 0;
    for (u32 slot = 0; slot < kQorGamepadSlots; ++slot)
        if (m_padScanner.GetKnown(slot) != 0 && m_bindings.CanDeviceJoin(static_cast<i32>(slot)))
            ++count;
    return count;
}

void CQorUser::SyncScreenScripts()
{
    m_screenScripts.Sync(CQorvale::GetSquirrelHost(), m_screens);
}

// Scripts are synced on both sides of the step: before it for screens changed since the last one,
// after it for screens the step itself changed. Doing this out here also covers the early return
// in UpdateMenuStep.
void CQorUser::UpdateMenus()
{
    SyncScreenScripts();
    UpdateMenuStep();
    SyncScreenScripts();
}

void CQorUser::UpdateMenuStep()
{
    if (m_party != nullptr && m_state < 1000)
    {
        // The party sees this player as available while it is in the menus.
        const i32 availability[4] = {1, 0, 0, 0};
        m_party->SetAvailability(availability);
    }
    // Followed only below state 1000, the same limit as for the availability above, so a party
    // does not pull a player away from the states beyond it.
    if (m_state < 1000)
        FollowPartyLobby();
    UpdatePartyScreen();
    // Has to run before the lobby screen test: it destroys a finished lobby screen and picks the
    // next state, and the menus then carry on in the same step.
    UpdateActivities();
    if (m_lobbyScreen != nullptr)
    {
        if (m_lobbyScreen->GetState() != CQorLobbyScreen::kFinished)
            m_lobbyScreen->UpdateUi();
        // Read again after UpdateUi, which can change it. A screen that finishes here is removed
        // by UpdateActivities in the next step.
        m_lobbyScreenState = m_lobbyScreen->GetState();
        return;
    }
    UpdateMainMenuInfo();
    if (m_stage != nullptr && m_state != kQorStateLab && m_state != kQorStateCredits)
    {
        // Left another way (a sign-out, an error): the stage's screen unloads, the stage goes.
        m_stage->Abort();
        m_stage.reset();
    }
    // States without a screen of their own, such as waiting for a session, fall to the main_info
    // screen with its message and back button.
    switch (m_state)
    {
    case kQorStateLab:
    case kQorStateCredits:
        UpdateStageActivity();
        UpdateMainInfo();
        break;
    case kQorStateTitle: UpdatePressStart(); break;
    case kQorStateLoginScreen: UpdateLogin(); break;
    case kQorStateMainMenu: UpdateMainMenu(); break;
    case kQorStateLicence: UpdateEula(); break;
    case kQorStateLearn: UpdateLearn(); break;
    case kQorStateLobbyFind: UpdateLobbyFind(); break;
    case kQorStateLobbyBrowser: UpdateLobbyBrowser(); break;
    case kQorStateReplayBrowser: UpdateReplayBrowser(); break;
    case kQorStateLoadingReplay: UpdateReplayViewer(); break;
    default: UpdateMainInfo(); break;
    }
}

// Drives the lab or the credits. The stage is built on the first step in the state, replaced when
// the other kind is wanted, and destroyed once MenuStep reports that it is done, before the main
// menu is entered.
void CQorUser::UpdateStageActivity()
{
    const CQorStageActivity::EKind kind =
        m_state == kQorStateLab ? CQorStageActivity::EKind::kLab : CQorStageActivity::EKind::kCredits;
    if (m_stage != nullptr && m_stage->GetKind() != kind)
        m_stage.reset();
    if (m_stage == nullptr)
    {
        // Stays null when there is no active user or the active one has no user object; the stage
        // is built either way.
        const CJson* readOnly = nullptr;
        if (m_activeUser >= 0 && static_cast<u64>(m_activeUser) < m_localUsers.size())
            if (CNSUser* user = m_localUsers[static_cast<u64>(m_activeUser)].user)
                readOnly = &user->GetReadOnlyProfile();
        m_stage = std::make_unique<CQorStageActivity>(kind, m_engine, &m_screens, m_jsonFolder.c_str(),
                                                      GetActiveNetUser(), readOnly);
    }
    if (m_stage->MenuStep())
    {
        m_stage.reset();
        EnterState(kQorStateMainMenu);
    }
}

// Requests an item for the active player. True means only that the request was passed to the
// services, not that the item was bought; offline, without an active player or without an item
// name nothing is sent.
bool CQorUser::PurchaseItem(const char* item)
{
    if (IsOffline() || m_activeUser < 0 || static_cast<u64>(m_activeUser) >= m_localUsers.size() ||
        item == nullptr || item[0] == '\0')
        return false;
    m_services->RequestItemPurchase(m_localUsers[static_cast<u64>(m_activeUser)].id, item);
    return true;
}

// Online, the services are asked for the catalog and the answer comes later. Offline, the lab's
// shop is filled at once from item_unlocks.json, which needs a running lab; in the credits or
// without a stage the result is false.
bool CQorUser::RefreshItemCatalog()
{
    if (m_activeUser < 0 || static_cast<u64>(m_activeUser) >= m_localUsers.size())
        return false;
    if (!IsOffline())
    {
        m_services->RefreshItemCatalog(m_localUsers[static_cast<u64>(m_activeUser)].id);
        return true;
    }
    CQorLabSession* lab = m_stage != nullptr ? m_stage->GetLab() : nullptr;
    if (lab == nullptr)
        return false;
    CJson unlocks;
    if (ErrCode loaded = unlocks.LoadFile((m_jsonFolder + "/item_unlocks.json").c_str(), 1); loaded != kOk)
    {
        // The failure is reported to the caller as false, so the error itself is released here.
        ReleaseError(&loaded);
        return false;
    }
    lab->Shop().ShowOfflineItems(unlocks);
    return true;
}

void CQorUser::UpdatePressStart()
{
    m_screens.Activate("press_to_start");
    if (m_screens.TakeCommand("press_to_start", "command_start") && m_state != kQorStateStartNetwork)
        EnterState(kQorStateStartNetwork);
}

void CQorUser::UpdateLogin()
{
    constexpr const char* kScreen = "login";
    m_screens.Activate(kScreen);
    CJson* screen = m_screens.Find(kScreen);
    if (screen == nullptr)
        return;
    CopyProfileName(screen->GetString("profile", m_profileName), m_profileName);
    const char* typed = screen->GetString("textpass", m_passwordField);
    std::memset(m_passwordField, 0, sizeof(m_passwordField));
    std::memcpy(m_passwordField, typed, strnlen(typed, sizeof(m_passwordField) - 1));
    // The current value is the default, so a screen that has no such field leaves the choice as it
    // was.
    m_savedPassword = screen->GetBool("savedpass", m_savedPassword ? 1 : 0) != 0;
    m_saveLogin = screen->GetBool("savelogin", m_saveLogin ? 1 : 0) != 0;
    if (m_screens.TakeCommand(kScreen, "command_login"))
    {
        // With the saved password in use the typed field is ignored. The password has to be
        // applied before RetryLogins, which starts the attempt.
        if (!m_savedPassword)
            ApplyTypedPassword(m_passwordField, m_saveLogin);
        RetryLogins();
        if (m_state != kQorStateLoginPending)
            EnterState(kQorStateLoginPending);
    }
    if (m_screens.TakeCommand(kScreen, "command_quit"))
        m_quitRequested = true;
}

// Refreshes the main menu's player details whenever that screen exists, whatever the state is.
void CQorUser::UpdateMainMenuInfo()
{
    constexpr const char* kScreen = "main_menu";
    if (!m_screens.Exists(kScreen))
        return;
    const char* name = "<Unknown>";
    if (m_activeUser >= 0 && m_localUsers[static_cast<u64>(m_activeUser)].user != nullptr)
        name = m_localUsers[static_cast<u64>(m_activeUser)].user->GetName();
    m_screens.SetString(kScreen, "loggedinas", name);
    m_screens.SetInt(kScreen, "loggedincount", static_cast<i64>(m_localUsers.size()));
    // The test comes before the subtraction because both numbers are unsigned. If the limit were
    // 4, three players would leave room for 1, and two joinable pads would be shown as min(2, 1) =
    // 1.
    const u64 room = m_localUsers.size() < kQorMaxLocalPlayers ? kQorMaxLocalPlayers - m_localUsers.size() : 0;
    m_screens.SetInt(kScreen, "availgamepads", static_cast<i64>(std::min(CountJoinableDevices(), room)));
}

// The commands form one chain, so a step acts on at most one of them, and play wins over the rest.
void CQorUser::UpdateMainMenu()
{
    constexpr const char* kScreen = "main_menu";
    m_screens.Activate(kScreen);
    m_screens.SetBool(kScreen, "justaslave", IsPartyFollower());
    if (m_screens.TakeCommand(kScreen, "command_play"))
    {
        // The party learns of every player before the search.
        for (u64 i = 0; i < m_localUsers.size(); ++i)
            StoreUserPartyData(i);
        GoOnline();
    }
    else if (m_screens.TakeCommand(kScreen, "command_lab"))
        EnterState(kQorStateLab);
    else if (m_screens.TakeCommand(kScreen, "command_credits"))
        SetState(kQorStateCredits);
    else if (m_screens.TakeCommand(kScreen, "command_tutorials"))
        SetState(kQorStateLearn);
    else if (m_screens.TakeCommand(kScreen, "command_logout"))
    {
        // Everyone is signed out before the login screen is entered, so it does not start with
        // players still signed in.
        SignOutAll();
        EnterState(kQorStateLoginScreen);
    }
}

void CQorUser::SetGameAvailable()
{
    if (m_state != kQorStateTitle)
        EnterState(kQorStateTitle);
}

// Handles the loss of the game service. The change to offline and the profile work happen once, as
// a user already offline skips them, while ui_master is activated on each call.
void CQorUser::SetGameNotAvailable()
{
    if (!IsOffline())
    {
        m_offlineReason = kQorOfflineServiceDown;
        for (u64 i = 0; i < m_localUsers.size(); ++i)
            PrepareProfile(i);
        // Only activities that lean on the service are marked for leaving. The main menu, the
        // credits and a spawned offline match carry on.
        if (m_state != kQorStateMainMenu && m_state != kQorStateCredits && (m_flags & kQorFlagSpawnedOffline) == 0)
            m_flags |= kQorFlagLeaveActivity;
    }
    (void)ActivateUiScreen("ui_master", true, true, false);
}

// Shows the licence to one player, whom the screen names by platform index and not by position in
// m_localUsers. If that player is gone, the user returns to the main menu.
void CQorUser::UpdateEula()
{
    constexpr const char* kScreen = "eula";
    m_screens.Activate(kScreen);
    if (!m_screens.Exists(kScreen))
        return;
    const i64 index = m_screens.GetInt(kScreen, "user", -1);
    auto local = std::find_if(m_localUsers.begin(), m_localUsers.end(),
                              [&](const SQorLocalUser& player) { return player.platformIndex == index; });
    if (local == m_localUsers.end())
    {
        if (m_state != kQorStateMainMenu)
            SetState(kQorStateMainMenu);
        return;
    }
    if (m_screens.TakeCommand(kScreen, "command_accept"))
    {
        // Stores the version the screen showed, so the profile records which text was accepted.
        if (local->user != nullptr)
            local->user->SetProfileInteger("legal|eula_version", m_screens.GetInt(kScreen, "eula_version", 0));
        SetState(kQorStateMainMenu);
    }
    else if (m_screens.TakeCommand(kScreen, "command_back"))
    {
        // Declining removes this player alone. The main menu follows only if an active player
        // remains; otherwise the state is whatever the removal left.
        RemoveLocalUserByPlatformIndex(static_cast<i32>(index));
        if (m_activeUser >= 0)
            SetState(kQorStateMainMenu);
    }
}

void CQorUser::UpdateLearn()
{
    m_screens.Activate("learn");
    // Set on every step here, so an offline match started from this screen finds it when it ends,
    // and UpdateActivities leads back to kQorStateLearn. Going back clears it, and later matches
    // return to the main menu.
    m_flags |= kQorFlagReturnToLearn;
    if (m_screens.TakeCommand("learn", "command_back"))
    {
        m_flags &= ~kQorFlagReturnToLearn;
        if (m_state != kQorStateMainMenu)
            SetState(kQorStateMainMenu);
    }
}

// Shows the shared message screen and handles its back command, which abandons whatever was under
// way.
void CQorUser::UpdateMainInfo()
{
    constexpr const char* kScreen = "main_info";
    m_screens.Activate(kScreen);
    if (m_screens.TakeCommand(kScreen, "command_back"))
    {
        if ((m_state == kQorStateCreatingSession || m_state == kQorStateFindingSession) && m_lobby != nullptr)
            m_lobby->CancelPendingSession();
        // The range test relies on the lobby states being declared in a row from registering to
        // joining. Back during a search first becomes kQorStateLobbyCreateFailed, and the choice
        // below turns that into the find screen, where a direct test would have sent the player to
        // the main menu.
        if (m_state >= kQorStateRegisteringLobby && m_state <= kQorStateJoiningLobby)
            SetState(kQorStateLobbyCreateFailed);
        m_flags &= ~kQorFlagLeaveActivity;
        DestroyLobbyScreen();
        // Back from a hard error or from one of the states up to 3 leads to the title screen,
        // since the main menu cannot be assumed there.
        if (!IsHardErrorState(m_state) && m_state > 3)
            SetState(m_state == kQorStateLobbyCreateFailed ? kQorStateLobbyFind : kQorStateMainMenu);
        else if (m_state != kQorStateTitle)
            EnterState(kQorStateTitle);
    }
    // The lab and the credits end through their stage's MenuStep, so the shared back button is
    // withheld.
    m_screens.SetBool(kScreen, "back_button_allowed", m_state != kQorStateLab && m_state != kQorStateCredits);
    if (const char* key = RefreshStatus())
        m_screens.SetString(kScreen, "message", key);
}

// Clears up after a lobby screen that has finished and chooses where the player goes next. An
// offline match returns to the learn screen if it was started there, otherwise to the main menu;
// an online one goes to the main menu.
void CQorUser::UpdateActivities()
{
    if (m_lobbyScreen == nullptr || m_lobbyScreen->GetState() != CQorLobbyScreen::kFinished)
        return;
    DestroyLobbyScreen();
    // Outside 4 to 999 the state is left alone, though the screen is destroyed and the learn flag
    // cleared all the same.
    if (m_state >= 4 && m_state <= 999)
    {
        if ((m_flags & kQorFlagSpawnedOffline) != 0)
        {
            m_flags &= ~kQorFlagSpawnedOffline;
            (void)m_offlineSettings.ParseText("{}", 2);
            SetState((m_flags & kQorFlagReturnToLearn) != 0 ? kQorStateLearn : kQorStateMainMenu);
        }
        else
            SetState(kQorStateMainMenu);
    }
    // Cleared only now because the choice above reads it; UpdateLearn sets it again if that is
    // where the player goes.
    m_flags &= ~kQorFlagReturnToLearn;
}

// Fills the view_profile screen from the statistics under base. TimePlayed is divided by about 60,
// so 3600 becomes roughly 60. Averages and accuracies default to 0 over 1, which makes a missing
// one 0. Total shots are goals plus attempts: 3 goals and 5 attempts give 8. The best_at and
// vulnerable_to numbers are key indexes plus one, so KillsThrow, at index 2, is sent as 3.
void CQorUser::ShowProfileStats(const CJson& data, const char* base)
{
    constexpr const char* kScreen = "view_profile";
    CJson* screen = m_screens.Find(kScreen);
    if (screen == nullptr)
        return;
    (void)screen->SetReal("profile_data|time_in_matches", StatReal(data, base, "TimePlayed", 0.0) * 0.016666668);
    (void)screen->SetInt("profile_data|best_at", LargestOf(data, base, "", kKillKeys) + 1);
    (void)screen->SetInt("profile_data|vulnerable_to", LargestOf(data, base, "", kDeathKeys) + 1);
    (void)screen->SetReal("profile_data|average_life", RatioOrZero(StatReal(data, base, "SurvivalStreak_avg", 0.0),
                                                                   StatReal(data, base, "SurvivalStreak_cnt", 1.0)));
    (void)screen->SetInt("profile_data|highest_score", StatInt(data, base, "PlayScore_max", 0));
    (void)screen->SetReal("profile_data|dm_charge_acc",
                          RatioOrZero(StatReal(data, base, "DeathMatchChargeHit", 0.0),
                                      StatReal(data, base, "DeathMatchChargeTotal", 1.0)));
    (void)screen->SetReal("profile_data|dm_shield_acc",
                          RatioOrZero(StatReal(data, base, "DeathMatchShieldHit", 0.0),
                                      StatReal(data, base, "DeathMatchShieldTotal", 1.0)));
    (void)screen->SetInt("profile_data|fb_goals", StatInt(data, base, "FormBallGoals", 0));
    (void)screen->SetInt("profile_data|fb_totalshots",
                         StatInt(data, base, "FormBallGoals", 0) + StatInt(data, base, "FormBallAttempts", 0));
    // These need no arithmetic; a further plain count only needs a new pair in the table.
    for (const auto& [key, stat] : kProfileCounts)
        (void)screen->SetInt(key, StatInt(data, base, stat, 0));
    const std::pair<const char*, const char*> favourites[] = {{"profile_data|fav_class", ""},
                                                              {"profile_data|dm_fav_class", "DeathMatch"},
                                                              {"profile_data|tdm_fav_class", "TeamDeathMatch"},
                                                              {"profile_data|fb_fav_class", "FormBall"}};
    // A negative index is raised to 0, so the screen gets a valid class number, the same one as
    // for the first class. Unlike best_at, nothing is added here: PlayedAsRanger is sent as 2.
    for (const auto& [key, prefix] : favourites)
        (void)screen->SetInt(key, std::max(0, LargestOf(data, base, prefix, kClasses)));
}
} // namespace NZyrEngine
