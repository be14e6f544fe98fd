// The front end's session object: the sign-in and menu state with its two change rules, the local players,
// the network start (broadcaster, login and matchmaker connections), the answers of the login service, the
// matchmaker and the lobby, and the frame limiter. One exists on a program with a user interface.
//
// State changes go through EnterState (unconditional apart from what the caller tests) or SetState (skips a
// repeated state, never lets a notice replace a hard error, and sends an offline player who could go online
// back to the title). Entering 0 or a hard error (1000-1999) signs every local player out.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/frame_pacer.h"
#include "game/qorvale/frontend/frame_waits.h"
#include "game/qorvale/frontend/frontend_payloads.h"
#include "game/qorvale/frontend/local_players.h"
#include "game/qorvale/frontend/login_credential.h"
#include "game/qorvale/frontend/screen_scripts.h"
#include "game/qorvale/frontend/screen_values.h"
#include "json/json.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
class CBroadcaster;
class CJson;
class CNSLobby;
class CNSSocial;
class CNSUser;
class CQorLobbyScreen;
class CQorStageActivity;
class CQorvale;
class CQorViewer;
class CQorServerLink;
class IQorLobbyMatch;
class CTcpBroadcaster;

// Notice colours and durations (seconds).
constexpr u32 kQorNoticeWarning = 0xff666600u;
constexpr u32 kQorNoticeProfile = 0xff0080ffu;
constexpr f32 kQorNoticeSeconds = 8.0f;
constexpr f32 kQorConnectionNoticeSeconds = 5.0f;

// Flag bits of the user object.
constexpr u32 kQorFlagDirectoryRequested = 1u << 1;
constexpr u32 kQorFlagLeaveActivity = 1u << 4;
constexpr u32 kQorFlagPartyNoticeShown = 1u << 6;
constexpr u32 kQorFlagLoginFailed = 1u << 7;
constexpr u32 kQorFlagSpawnedOffline = 1u << 11;
constexpr u32 kQorFlagReturnToLearn = 1u << 12;
// Offline reasons (bits 7-10 of the flags word in the original layout; kept apart here).
constexpr u32 kQorOfflineNoInternet = 1;
constexpr u32 kQorOfflineServiceDown = 2;
constexpr u32 kQorOfflineLoginFailed = 3;

// What the front end asks of the platform, the services and the UI; the defaults reach the real ones, a test
// derives its own.
class CQorUserServices
{
public:
    virtual ~CQorUserServices() = default;
    // Queues a notice with a header and a body key in colour for seconds.
    virtual void QueueNotice(const char* header, const char* body, u32 colour, f32 seconds);
    // Told every state the user object enters.
    virtual void StateChanged(i32 state);
    // Hands the presence name to the platform (nothing on this platform).
    virtual void UpdatePresence(const char* name);
    // True while the login service's connection is up.
    virtual bool IsLoginConnected();
    // True when the machine has an internet connection.
    virtual bool IsInternetConnected();
    // Drops the login and matchmaker connections so that the next network start makes them again.
    virtual void DisconnectServices(CNSLobby* lobby);
    // Runs a script the login service sent (name "login").
    virtual void RunServiceScript(const SQorServiceScript& script);
    // A new guest account id from the system's identifier generator; false when there is none.
    virtual bool MakeGuestAccount(i64* account);
    // Reads the eight gamepad slots of the input system; false when there is no input system.
    virtual bool ReadPads(SQorPadState (&slots)[kQorGamepadSlots]);
    // True once when the pad of slot pressed the join action this frame.
    virtual bool TakeJoinPress(i32 slot);
    // Creates and deletes the match server this program hosts (the game application's).
    virtual void CreateHostedServer(bool offlineMatch);
    virtual void DestroyHostedServer();
    // The login service's shop: buys the item for the user, asks for the item catalogue again.
    virtual void RequestItemPurchase(const SNSOnlineId& id, const char* item);
    virtual void RefreshItemCatalog(const SNSOnlineId& id);
};

// A signed-in local player.
struct SQorLocalUser
{
    // The online user; may be null for a player whose provider user does not exist (yet).
    CNSUser* user = nullptr;
    // Platform user index (the gamepad slot of its device).
    i32 platformIndex = -1;
    // Online id (provider word, account).
    SNSOnlineId id{};
    // Platform indices of the local guests this player brought (its party data's guest list).
    std::vector<i32> guests;
    // True while the player is signed out of the platform network.
    bool signedOut = false;
    // The lobby slot the player holds (-1 none) and its place among the joining players.
    i64 lobbySlot = -1;
    u64 localOrder = 0;
};

class CQorUser
{
public:
    // Builds the object over the game configuration and the user settings (either may be null) and the folder
    // that holds the game's JSON files (netconfig_client.json); services null: the real ones.
    CQorUser(CJson* config, CJson* userSettings, const char* jsonFolder, std::unique_ptr<CQorUserServices> services);
    ~CQorUser();
    CQorUser(const CQorUser&) = delete;
    CQorUser& operator=(const CQorUser&) = delete;

    // ---- State ----
    i32 GetState() const { return m_state; }
    // The enter rule: state = s, presence updated; 0 and hard errors sign everybody out.
    void EnterState(i32 s);
    // The guarded change (see the file comment).
    void SetState(i32 s);
    // Removes every local player, clears the login-failed flag and the offline reason, drops the services.
    void SignOutAll();
    // True when the login did not fail, the login connection is up and no local player is signed out; with
    // notify, the signed-out player gets a notice.
    bool CanGoOnline(bool notify);
    // The status screen's refresh: returns the localisation key to show (null: leave the text). In 2016 it
    // queues the offline notice and moves to 4 without the enter rule.
    const char* RefreshStatus();
    const char* GetPresenceName() const;
    // The scripts' "user_status".
    i32 GetUserStatus() const;
    // Script command "login": enter 2 unless already 2.
    void CommandLogin();
    // Script command "recover_error": leave the activity next frame; then 4 (0 when offline and able to go online).
    void CommandRecoverError();

    u32 GetFlags() const { return m_flags; }
    u32 GetOfflineReason() const { return m_offlineReason; }
    bool IsOffline() const { return m_offlineReason != 0; }
    void SetOfflineReason(u32 reason) { m_offlineReason = reason; }
    void SetFlags(u32 flags) { m_flags = flags; }
    // Lobby screen state (-1: no lobby screen) and its match client's game type (null: none).
    void SetLobbyScreen(i32 state, const char* gameType);
    i32 GetLobbyScreenState() const { return m_lobbyScreenState; }
    // A new state of the lobby screen that is shown (nothing without one), keeping its game type.
    void SetLobbyScreenState(i32 state)
    {
        if (m_lobbyScreenState >= 0)
            m_lobbyScreenState = state;
    }

    // ---- Local players ----
    const std::vector<SQorLocalUser>& GetLocalUsers() const { return m_localUsers; }
    // Records the lobby slot and joining order of player i (nothing for an unknown player).
    void SetLocalUserLobbySlot(u64 i, i64 slot, u64 order);
    // Every player holding lobby slot from now holds slot to.
    void MoveLocalUserLobbySlot(i64 from, i64 to);
    // Adds a signed-in player record; the first becomes the active player.
    void AddLocalUser(const SQorLocalUser& user);
    // Removes the first player of that platform index (nothing when none).
    void RemoveLocalUserByPlatformIndex(i32 platformIndex);
    // Removes player i together with the guests it brought, each player once, then sends the players back to
    // the title when the active player went or an offline main menu could go online again.
    void RemoveLocalUser(u64 i);
    // Makes player i a guest with a new account id. Offline that is all; online an SNSLoginResult of success for
    // the guest is posted on the broadcaster so that it signs in like any other player. False when no id came.
    bool SignInGuest(u64 i);
    // Adds a player that is to be a guest (a demo-provider secondary is one too): a refused guest enters 1003 for
    // the primary player, 2012 for another, and in a notice state the player is removed again. True when added.
    bool AddGuestPlayer(const SQorLocalUser& user);
    // Index of the active player, -1 when none.
    i64 GetActiveUser() const { return m_activeUser; }

    // ---- Network ----
    // Starts the broadcaster from netconfig_client.json (overridden by "client_port" and "port_retries" of the
    // game configuration) and checks the service addresses; states 1001, 1002 and 2016 on failure.
    void SetUpNetwork();
    CBroadcaster* GetBroadcaster() const { return m_broadcaster; }
    // The game configuration and the user settings (either may be null).
    CJson* GetConfig() const { return m_config; }
    CJson* GetUserSettings() const { return m_userSettings; }
    CTcpBroadcaster* GetTcpBroadcaster() const { return m_tcpBroadcaster.get(); }
    bool IsBroadcasterStarted() const;
    // Reactions to the service connections; name is "login" or "matchmaker".
    void OnTcpConnectionFailed(CSymbol64 name);
    void OnTcpConnectionLost(CSymbol64 name);
    void OnTcpConnectionRestored(CSymbol64 name);

    // ---- Messages ----
    // Hands a received message to its handler; payloads shorter than the message's fixed part are dropped.
    void Dispatch(u64 message, const void* payload, u64 length);
    // The licence screen's values after an SNSEula (empty until one arrived).
    const std::string& GetEulaText() const { return m_eulaText; }
    // The lobby browser's directory (after an SNSLobbyDirectory in state 12 with a pending request).
    const SQorLobbyDirectory& GetLobbyDirectory() const { return m_directory; }
    f32 GetLobbiesRefreshTimer() const { return m_lobbiesRefreshTimer; }
    // Sets the directory-request flag and restarts the browser's refresh timer.
    void MarkDirectoryRequested();

    // ---- Lobby search ----
    // The lobby (built over the broadcaster).
    CNSLobby* GetLobby() const { return m_lobby.get(); }
    // The provider module whose id the requests carry (null: none); its party, when it has one, becomes the
    // user object's (SetParty).
    void SetProviderModule(void* module);
    void* GetProviderModule() const { return m_providerModule; }
    // The running game (null: none) whose root the front end's own scenes join, as the credits' scene does.
    void SetEngine(CQorvale* engine) { m_engine = engine; }
    // The running game (null in tests without one).
    CQorvale* GetEngine() const { return m_engine; }
    // The folder of the game's JSON files.
    const std::string& GetJsonFolder() const { return m_jsonFolder; }
    CQorScreenValues& GetScreens() { return m_screens; }
    // Brings the screens and their scripts in the game's script host together (loading the scripts the first
    // time); the menu step runs it before and after its work.
    void SyncScreenScripts();
    const CQorScreenScripts& GetScreenScripts() const { return m_screenScripts; }
    // The lobby screen, null when none.
    CQorLobbyScreen* GetLobbyScreen() const { return m_lobbyScreen.get(); }
    // The match the lobby screens make their clients through (null: none; not owned).
    void SetLobbyMatch(IQorLobbyMatch* match) { m_lobbyMatch = match; }
    // Checks that every player may play online; then the lobby find menu (11) or the signed-out notice (2006).
    void GoOnline();
    // The menus of states 11 and 12, run every frame.
    void UpdateLobbyFind();
    void UpdateLobbyBrowser();
    // Asks the matchmaker for a new session (hostedLobbyId -1: without a hosted lobby).
    void CreateSession(bool closed, i64 hostedLobbyId);
    // Asks the matchmaker for a session to join.
    void FindSession();
    // Registers this program as a lobby host; spawned: an offline lobby on this machine.
    void HostLobby(bool spawned);
    // Joins the session this program hosts with its players.
    void JoinOwnHostedSession();
    // Joins a lobby host at two IPv4 addresses (network order) and a port (host order).
    void JoinHost(u32 addressA, u32 addressB, u16 port, i64 lobbyId, const char* peerName, u64 securityA,
                  u64 securityB);
    // Asks the matchmaker to join a known session.
    void JoinSession(i64 lobbyId);
    // Asks the matchmaker for the list of hosted lobbies.
    void RequestLobbyDirectory();
    // Leaves the lobby and returns to the main menu.
    void LeaveLobby();
    // Deletes the lobby screen, the hosted server, and leaves and stops hosting the lobby.
    void DestroyLobbyScreen();
    // The settings of a spawned offline match (the lobby screen reads them).
    CJson& GetOfflineMatchSettings() { return m_offlineSettings; }

    // ---- Replays ----
    // The replay browser (state 7): lists the saved replays and opens the chosen one ("command_view") in the viewer.
    void UpdateReplayBrowser();
    // Rebuilds the replay list once the refresh timer reaches "replayrefresh" (seconds, default 0.5).
    void RefreshReplayList();
    // The browser's entry of key ("dir[i]|file[j]"): reads the file's trailer once (a file that cannot be read is
    // marked invalid and skipped), writes "replays[n]", "repdat1[n]", "repdat2[n]" of the running index n, and
    // gives the key when n is selected. False for an invalid file (index unchanged).
    bool FillReplayListEntry(const char* key, u64* index, i64 selected, std::string* selectedKey);
    // The viewer of the selected replay (state 8): updated every frame; its EXIT returns to the browser.
    void UpdateReplayViewer();
    CQorViewer* GetViewer() const { return m_viewer.get(); }
    void DestroyViewer();
    const CJson& GetReplayList() const { return m_replayDb; }
    // The folder saved replays go to (the configuration's "replaysdb_path").
    std::string GetReplaysFolder() const;

    // ---- Sign-in ----
    // Adds local player n (the count so far) through the provider for a pad slot and signs it in: the login
    // screen (22) when credentials are needed and none is remembered, a login request (3) online, else an
    // offline profile and the main menu.
    void AddProviderPlayer(i32 slot);
    // Signs local player i in (see AddProviderPlayer).
    void SignInPlayer(u64 i);
    // Handles an SNSLoginResult (online id, stale-inventory flag, result code 9 for success).
    void OnLoginResult(const u8* payload);
    // Sends the logins of the players not logged in yet with the remembered credentials.
    void RetryLogins();
    // Gives player i an offline profile from the default profiles (a random name when offline).
    void PrepareProfile(u64 i);
    // Writes each option of the player's profile back into its read-write profile, the common configuration's
    // default ("user_defaults|...") where the profile has none.
    void ApplyOptionDefaults(CNSUser* user, const CJson* commonConfig);

    // ---- Menus ----
    // The menu of the current state, after ending finished activities; nothing while a lobby screen runs. The
    // screens' scripts are synced before and after.
    void UpdateMenus();
    void UpdatePressStart();
    void UpdateLogin();
    void UpdateMainMenu();
    void UpdateMainMenuInfo();
    void UpdateLearn();
    // The licence screen (state 5): the player named by its "user" accepts (the profile's "legal|eula_version"
    // becomes the screen's "eula_version") or declines (the player is removed); both go back to the menu.
    void UpdateEula();
    void UpdateMainInfo();
    void UpdateActivities();
    // The lab or the credits of the user's state: made on entering, ended with its stage, then the main menu.
    void UpdateStageActivity();
    // Fills "view_profile" from profile statistics under base ("profile_stats" or "self|profile_stats").
    void ShowProfileStats(const CJson& data, const char* base);
    // The platform lets the game be played again: the title (unless already there).
    void SetGameAvailable();
    // The platform no longer lets the game be played online: an online user goes offline (offline profiles for
    // every player) and, unless in the main menu, the credits or a spawned offline match, leaves its activity
    // next frame; the user interface is unlocked and shows the master screen.
    void SetGameNotAvailable();
    // True once the engine should quit (the login screen's quit command).
    bool IsQuitRequested() const { return m_quitRequested; }
    // The pads the scan knows and their bindings to players.
    CQorDeviceBindings& GetDeviceBindings() { return m_bindings; }
    CQorPadScanner& GetPadScanner() { return m_padScanner; }
    // Pads that may start a new player.
    u64 CountJoinableDevices() const;

    // ---- Party ----
    // The provider's party (null: none, and every party step is skipped); installs the user object's callbacks
    // in it (and takes them out of the one before).
    void SetParty(CNSSocial* party);
    CNSSocial* GetParty() const { return m_party; }
    // True in a party that another member leads (the leader chooses the lobby).
    bool IsPartyFollower() const;
    // The ids the lobby search sends: online in a party its members, each followed by its guests; otherwise the
    // local players' online ids.
    std::vector<SNSOnlineId> GetPartyIds() const;
    // Whether this party may meet players of other platforms: never offline; else as the party leader's data
    // says, or without one the active player's profile ("options|network|nocrossplay" false).
    bool IsCrossplayAllowed() const;
    // Writes local player i into the party data: a guest into its owner's guest list, any other player its own
    // name, cross-play option and statistics.
    void StoreUserPartyData(u64 i);
    // The "party" screen: the party's members and their guests (offline: the local players), names after the
    // last one empty. Run every menu frame.
    void UpdatePartyScreen();
    // A party member that does not lead follows the leader into its lobby when idle (else a notice, once).
    void FollowPartyLobby();
    // The party's callbacks: the lobby screen's party fields of every local player in the lobby; a notice of why
    // following failed; an accepted invitation (false when not taken up here).
    void OnPartyChanged();
    void OnPartyJoinError(i32 kind);
    bool OnPartyInvite(i32 platformIndex, i32 keep);
    // The "view_profile" screen of a local player (its read-only profile) or of a party member (its data).
    void ViewLocalUserProfile(i32 platformIndex);
    void ViewPartyMemberProfile(i64 account);
    // The scripts' profile view of id: offline a local player's platform index, online a party member's account.
    void ViewProfileFor(i64 id);
    // True when an active player is signed in here and the account is one of its party's members.
    bool IsPartyMemberAccount(i64 account) const;
    // False only online in a party one of whose members has no account (a member not known here).
    bool IsLocalParty() const;

    // ---- Remembered login ----
    // Reads "last_used_profile" and "last_used_password" from the user settings.
    void RestoreLogin();
    const SQorCredential& GetSavedCredential() const { return m_savedCredential; }
    bool HasSavedPassword() const { return m_savedPassword; }
    const char* GetPasswordField() const { return m_passwordField; }
    const char* GetProfileName() const { return m_profileName; }
    // The login screen's typed password becomes the credential; "last_used_password" keeps its hex when
    // "savelogin" is set.
    void ApplyTypedPassword(const char* text, bool saveLogin);

    // ---- Frame ----
    // The frame driver (seconds): the services' and the lobby's networking, the pads, the hosted server's frame
    // stages in their fixed order, the network start in state 2, then the frame limiter. While the "ui_master"
    // screen plays a transition only the networking and the hosted server advance, and received messages wait.
    void Process(f32 dt);
    // The end-of-frame stage (the activities' end-of-frame steps run in it once they exist).
    void FrameSync();
    // The match server this program hosts (null: none); the driver steps it every frame.
    void SetHostedServer(CQorServerLink* server) { m_hostedServer = server; }
    CQorServerLink* GetHostedServer() const { return m_hostedServer; }
    // The loadout preloader the driver updates (null: none; not owned).
    void SetLoadoutPreloader(class CQorLoadoutPreloader* preloader) { m_preloader = preloader; }
    // The lab or the credits while the user is in them (null otherwise).
    CQorStageActivity* GetStageActivity() const { return m_stage.get(); }
    // "purchaseitem": the active user buys the item from the login service; false (nothing sent) offline, without
    // an active user or without an item name.
    bool PurchaseItem(const char* item);
    // "refreshitempurchasecatalog": online the service sends the catalogue again; offline the lab shows the items
    // of item_unlocks.json that the user has unlocked. False when neither could be done.
    bool RefreshItemCatalog();
    // Ends the frame with the user settings' "fpslockmode" (default 2) and "max_fps" (default 65); a cap of 0 or
    // below does not wait. Returns the microseconds waited.
    u64 LimitFrame();
    // Replaces the limiter (tests give it their clock).
    void SetFramePacer(const CQorFramePacer& pacer) { m_pacer = pacer; }
    // Advances the timers by the frame's seconds.
    void AdvanceTimers(f32 dt)
    {
        m_lobbiesRefreshTimer += dt;
        m_replayRefreshTimer += dt;
    }
    // Whether the driver waits on the frame limiter (a test that drives the clock turns it off).
    void SetFrameLimiterEnabled(bool on) { m_limiterEnabled = on; }

private:
    void RegisterListeners();
    // The platform indices the party data of a player lists as its guests (last first); and the removal of
    // the removed players from a player's guest list.
    std::vector<i32> PartyGuestsOf(i32 platformIndex) const;
    void ForgetPartyGuests(i32 platformIndex, const std::vector<i32>& removed);
    void UpdateMenuStep();
    void OnEula(const u8* payload, u64 length);
    void OnLobbyDirectory(const u8* payload, u64 length);
    void OnLobbyJoinSessionFailure(const u8* payload);
    void OnLobbySessionError();
    void OnLobbyTerminateProcess();
    void OnScript(const u8* payload, u64 length);
    void OnLobbyRegistrationSuccess(const u8* payload);
    void OnRefreshProfileFromServer(const u8* payload, u64 length);
    void OnLobbySessionSuccess(const u8* payload, u64 length);
    void OnLobbySessionStarting();
    void OnLobbyEvent(u64 message);
    void CreateLobbyScreen(i64 lobbyId, const char* peerName);
    std::vector<SNSOnlineId> JoiningIds() const;
    CSymbol64 ProviderId() const;
    // Goes offline for a failed or lost login connection: the reason from the machine's connection, then every
    // player's profile offline, so that nothing more is asked of the login service.
    void PrepareOffline();
    void StepPads(f32 dt);
    void ServerStages(f32 dt, bool transition);
    void WaitForFrameJobs();
    bool IsHeld(i32 s) const;

    CJson* m_config;
    CJson* m_userSettings;
    std::string m_jsonFolder;
    std::unique_ptr<CQorUserServices> m_services;
    CBroadcaster* m_broadcaster = nullptr;
    std::unique_ptr<CTcpBroadcaster> m_tcpBroadcaster;
    std::unique_ptr<CNSLobby> m_lobby;
    void* m_providerModule = nullptr;
    CQorvale* m_engine = nullptr;
    CNSSocial* m_party = nullptr;
    CQorScreenValues m_screens;
    CQorScreenScripts m_screenScripts;
    std::unique_ptr<CQorLobbyScreen> m_lobbyScreen;
    std::unique_ptr<CQorStageActivity> m_stage;
    std::unique_ptr<CQorViewer> m_viewer;
    CJson m_replayDb;
    f32 m_replayRefreshTimer = 0.0f;
    std::string m_selectedReplay;
    IQorLobbyMatch* m_lobbyMatch = nullptr;
    CJson m_offlineSettings;
    CJson m_commonConfig;
    CJson m_defaultProfileRw;
    CJson m_defaultProfileRo;
    bool m_platformLobbyAttached = false;
    CQorDeviceBindings m_bindings;
    CQorPadScanner m_padScanner;
    bool m_quitRequested = false;
    CQorServerLink* m_hostedServer = nullptr;
    class CQorLoadoutPreloader* m_preloader = nullptr;
    std::atomic<u64> m_frameCounter{0};
    f32 m_frameTime = 0.0f;
    f32 m_devicesRefreshTimer = 0.0f;
    bool m_limiterEnabled = true;
    CJson m_searchSettings;
    i32 m_state = 0;
    u32 m_flags = 0;
    u32 m_offlineReason = 0;
    i32 m_lobbyScreenState = -1;
    std::string m_lobbyGameType;
    bool m_hasGameType = false;
    std::vector<SQorLocalUser> m_localUsers;
    i64 m_activeUser = -1;
    bool m_signingOut = false;
    std::string m_eulaText;
    SQorLobbyDirectory m_directory;
    f32 m_lobbiesRefreshTimer = 0.0f;
    SQorCredential m_savedCredential;
    bool m_savedPassword = false;
    bool m_saveLogin = false;
    char m_passwordField[32] = {};
    char m_profileName[kQorLoginTextChars + 1] = {};
    CQorFramePacer m_pacer{nullptr, &FrontEndFrameWait};
};
} // namespace NZyrEngine
