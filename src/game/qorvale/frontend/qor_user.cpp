/*
 * Keeps the front end's state, its local players and its service connections in step. Messages
 * from the UDP-side and TCP broadcasters arrive at Dispatch, which checks them and calls a
 * handler; handlers move the state either through SetState, which may refuse or redirect, or
 * through EnterState, which does not. Entering the title or a hard error signs out the local
 * players, so a state change can empty m_localUsers, and an index or reference into it must not be
 * kept across one. SetUpNetwork may be called repeatedly, as it skips the parts already set up.
 * Notices, presence and connection checks go through CQorUserServices, which the constructor's
 * caller can replace.
 */
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/frontend/qor_user.h"

#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "containers/logging.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/player_names.h"
#include "game/qorvale/frontend/stage_activity.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui.h"
#include "json/json.h"
#include "netservice/lobby_messages.h"
#include "netservice/login_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"
#include "netservice/platform_lobby.h"
#include "os/sys_file.h"
#include "os/sys_os.h"
#include "network/uri_container.h"
#include "os/network/sys_net.h"
#include "tcp_broadcast/tcp_broadcaster.h"
#include "tcp_broadcast/tcp_peer_id.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Result code of a successful login.
constexpr u8 kQorLoginSucceeded = 9;
// These two are connection names, compared with the name a TCP connection event carries; the kMsg
// constants below are message symbols to listen for.
constexpr CSymbol64 kLoginName = CSymbol64::Const("login");
constexpr CSymbol64 kMatchmakerName = CSymbol64::Const("matchmaker");
constexpr CSymbol64 kMsgEula = CSymbol64::Const("SNSEula");
constexpr CSymbol64 kMsgScript = CSymbol64::Const("SNSScript");
constexpr CSymbol64 kMsgJoinSessionFailure = CSymbol64::Const("SNSLobbyJoinSessionFailure");
constexpr CSymbol64 kMsgSessionError = CSymbol64::Const("SNSLobbySessionError");
constexpr CSymbol64 kMsgTerminateProcess = CSymbol64::Const("SNSLobbyTerminateProcess");
constexpr CSymbol64 kMsgRefreshProfileFromServer = CSymbol64::Const("SNSRefreshProfileFromServer");
// Default service addresses: the login service stand-in that the main provider module opens on this machine (it
// refuses every login, so players play offline; tests name a services stand-in of their own).
constexpr const char* kDefaultLoginHost = "tcp://127.0.0.1:47810";
// Used when there is no configuration or it has no "matchmaker_host" string.
constexpr const char* kDefaultMatchmakerHost = "tcp://127.0.0.1:47810";

// Turns the broadcaster's plain callback into a member call: owner is the CQorUser and handler[0]
// the message symbol, both stored by MakeCallback. A callback left registered after the user is
// gone would call through a dangling owner, so the destructor removes the listeners.
void ListenerAdapter(void* owner, const uintptr_t* handler, const void* payload, u64 length, u64, u64)
{
    static_cast<CQorUser*>(owner)->Dispatch(static_cast<u64>(handler[0]), payload, length);
}

// Puts the message symbol into the callback itself, so one adapter serves all the messages and
// Dispatch can still tell them apart.
SBroadcastCallback MakeCallback(CQorUser* user, CSymbol64 message)
{
    SBroadcastCallback callback;
    callback.owner = user;
    callback.handler[0] = static_cast<uintptr_t>(message.Value());
    callback.adapter = &ListenerAdapter;
    return callback;
}

// Reads the symbol from the first 8 bytes of the payload; the caller must have checked the length.
// The copy avoids relying on the payload's alignment.
CSymbol64 ReadName(const void* payload)
{
    u64 value = 0;
    std::memcpy(&value, payload, sizeof(value));
    return CSymbol64(value);
}
} // namespace

// ---- Services ----

void CQorUserServices::QueueNotice(const char* header, const char* body, u32 colour, f32 seconds)
{
    (void)QueueUiNotification(header, body, nullptr, 4, static_cast<i64>(colour), seconds);
}

// The default services publish no presence, though EnterState calls this on each state change.
void CQorUserServices::UpdatePresence(const char*) {}

void CQorUserServices::StateChanged(i32 state)
{
    LogLevel(kLogDebug, "Front end state %d", state);
}

bool CQorUserServices::IsLoginConnected()
{
    return CNSProvider::IsLoginConnected();
}

bool CQorUserServices::IsInternetConnected()
{
    return CSysNet::IsInternetConnected();
}

// lobby may be null, in which case just the login connection is dropped.
void CQorUserServices::DisconnectServices(CNSLobby* lobby)
{
    if (lobby != nullptr)
        lobby->UnregisterMatchmaker();
    CNSProvider::DisconnectLogin();
}

// The default services accept a decoded script and do nothing with it.
void CQorUserServices::RunServiceScript(const SQorServiceScript&) {}

bool CQorUserServices::MakeGuestAccount(i64* account)
{
    // The namespace must be spelled out: the bare name would find this member and recurse without
    // end.
    return NZyrEngine::MakeGuestAccount(account);
}

void CQorUserServices::CreateHostedServer(bool offlineMatch)
{
    CQorvale::CreateServer(offlineMatch ? kServerModeOffline : kServerModeOnline);
}

void CQorUserServices::DestroyHostedServer()
{
    CQorvale::DestroyServer();
}

void CQorUserServices::RequestItemPurchase(const SNSOnlineId& id, const char* item)
{
    CNSProvider::RequestItemPurchase(id, item);
}

void CQorUserServices::RefreshItemCatalog(const SNSOnlineId& id)
{
    CNSProvider::RefreshItemCatalog(id);
}

// ---- Construction ----

CQorUser::CQorUser(CJson* config, CJson* userSettings, const char* jsonFolder,
                   std::unique_ptr<CQorUserServices> services)
    : m_config(config), m_userSettings(userSettings), m_jsonFolder(jsonFolder != nullptr ? jsonFolder : ""),
      m_services(services != nullptr ? std::move(services) : std::make_unique<CQorUserServices>()),
      m_broadcaster(CBroadcaster::Create()), m_tcpBroadcaster(std::make_unique<CTcpBroadcaster>())
{
    // Created before RegisterListeners adds listeners to it. The JSON files loaded next are
    // optional here: a failed load is ignored and construction goes on.
    m_tcpBroadcaster->Create();
    (void)m_commonConfig.LoadFile((m_jsonFolder + "/common_config.json").c_str(), 1);
    (void)m_defaultProfileRw.LoadFile((m_jsonFolder + "/defaultprofile_rw.json").c_str(), 1);
    (void)m_defaultProfileRo.LoadFile((m_jsonFolder + "/defaultprofile_ro.json").c_str(), 1);
    // Without a broadcaster there is no lobby either, which is why other methods test m_lobby for
    // null.
    if (m_broadcaster != nullptr)
        m_lobby = std::make_unique<CNSLobby>(m_broadcaster);
    RegisterListeners();
    RestoreLogin();
}

// Tears down from the users of the broadcasters to the broadcasters themselves: screens, viewer,
// lobby and local players first, then the provider's hold on them, then this object's listeners,
// and last m_broadcaster. Destroying a broadcaster earlier would leave the lobby or provider users
// pointing at it.
CQorUser::~CQorUser()
{
    // The party outlives the user object: it must not call back into it.
    if (m_party != nullptr)
        m_party->SetCallbacks(SNSPartyCallbacks{});
    DestroyLobbyScreen();
    DestroyViewer();
    m_lobby.reset();
    m_localUsers.clear();
    // The provider keeps the broadcasters it was set up with: let go of ours before they are deleted.
    if (m_tcpBroadcaster != nullptr && CNSProvider::GetLoginBroadcaster() == m_tcpBroadcaster.get())
    {
        // Its users were made over our broadcasters too (they stop listening to them as they go).
        CNSProvider::DestroyAllUsers();
        // Reached only if the provider's login runs over this object's TCP broadcaster; another
        // user object's login is left alone.
        CNSProvider::DisconnectLogin();
        CNSProvider::ResetLoginState();
    }
    if (m_tcpBroadcaster != nullptr)
        m_tcpBroadcaster->RemoveListenersOf(this);
    if (m_broadcaster != nullptr)
    {
        // The callbacks hold a raw pointer to this object, so they go before the broadcaster is
        // given up.
        m_broadcaster->RemoveListenersOf(this);
        CBroadcaster::Destroy(&m_broadcaster);
    }
}

// Splits the messages by transport: connection events, the licence, scripts and join-session
// failures come over TCP, the login result and lobby messages over m_broadcaster. A new message
// needs both an entry here and a branch in Dispatch.
void CQorUser::RegisterListeners()
{
    for (CSymbol64 message : {kTcpConnectionFailedEvent, kTcpConnectionLostEvent, kTcpConnectionRestoredEvent,
                              kMsgJoinSessionFailure, kMsgEula, kMsgScript})
        m_tcpBroadcaster->AddListener(message.Value(), MakeCallback(this, message));
    if (m_broadcaster == nullptr)
        return;
    for (CSymbol64 message : {kMsgLoginResult, kMsgLobbyDirectory, kMsgTerminateProcess, kMsgSessionError, kMsgLobbyRegistrationSuccess,
                              kMsgLobbyRegistrationFailure, kMsgLobbySessionStarting, kMsgLobbySessionSuccess,
                              kMsgLobbySessionFailure, kMsgLobbyJoinAccepted, kMsgLobbyHostDisconnected,
                              kMsgLobbyJoinRejected, kMsgRefreshProfileFromServer, kMsgLobbyLockEntrants,
                              kMsgLobbyUnlockEntrants})
        m_broadcaster->AddListener(message.Value(), 1, MakeCallback(this, message), 0);
}

// ---- State ----

void CQorUser::EnterState(i32 s)
{
    // Stored first because GetPresenceName, two lines on, derives the presence from m_state.
    m_state = s;
    m_services->StateChanged(s);
    m_services->UpdatePresence(GetPresenceName());
    // Signing out comes last, with the new state in place; SignOutAll keeps its removals from
    // changing that state.
    if (s == kQorStateTitle || IsHardErrorState(s))
        SignOutAll();
}

// The guarded way to change state. Asking for the current state does nothing, and while a hard
// error stands a state of 2000 or more is refused, so the first error stays visible; a request for
// 1999 would still pass. Use EnterState where the change must happen regardless.
void CQorUser::SetState(i32 s)
{
    if (s == m_state || (IsHardErrorState(m_state) && s >= 2000))
        return;
    // An offline run heading for the main menu goes to the title instead once nothing prevents
    // going online; EnterState then signs everyone out.
    if (IsOffline() && s == kQorStateMainMenu && CanGoOnline(false))
        s = kQorStateTitle;
    EnterState(s);
}

// Clears the login failure and offline reason, removes the players, resets the party and finally
// drops the service connections.
void CQorUser::SignOutAll()
{
    m_flags &= ~kQorFlagLoginFailed;
    m_offlineReason = 0;
    // The removals must not send the players to the title: the caller's state (a hard error) stands.
    m_signingOut = true;
    // The size is read again on each pass because removing one player can take its guests too.
    while (!m_localUsers.empty())
        RemoveLocalUser(m_localUsers.size() - 1);
    m_signingOut = false;
    if (m_party != nullptr)
        m_party->Reset();
    m_services->DisconnectServices(m_lobby.get());
}

// True when login has not failed, the login service is connected and no local player is signed
// out; an empty player list passes. With notify, the first signed-out player found causes one
// notice, saying whether the platform or the service signed it out. A failed login or missing
// connection returns false without a notice.
bool CQorUser::CanGoOnline(bool notify)
{
    if ((m_flags & kQorFlagLoginFailed) != 0 || !m_services->IsLoginConnected())
        return false;
    for (SQorLocalUser& local : m_localUsers)
    {
        bool signedOut = local.signedOut;
        bool platform = false;
        if (local.user != nullptr)
        {
            // Refreshed before the checks below, so that they judge the player's current sign-in
            // rather than an earlier one.
            local.user->RefreshLoggedOn();
            signedOut = signedOut || local.user->IsSignedOut();
            platform = local.user->IsPlatformSignedOut();
        }
        if (!signedOut)
            continue;
        if (notify)
            m_services->QueueNotice("offline_notify_header", platform ? "system_network_signout" : "user_restricted",
                                    kQorNoticeWarning, kQorNoticeSeconds);
        return false;
    }
    return true;
}

// Returns the status text key for the state, but also has an effect: an unreachable login is
// turned into a notice and the main menu, and null is returned, so the notice is queued once
// rather than on each call.
const char* CQorUser::RefreshStatus()
{
    if (m_state == kQorStateLoginUnreachable)
    {
        m_services->QueueNotice("offline_notify_header", "offline_notify_body", kQorNoticeWarning, kQorNoticeSeconds);
        // Written directly because SetState could redirect the main menu to the title.
        m_state = kQorStateMainMenu;
        m_services->StateChanged(m_state);
        return nullptr;
    }
    return GetStatusKey(m_state);
}

const char* CQorUser::GetPresenceName() const
{
    return NZyrEngine::GetPresenceName(m_state, m_lobbyScreenState >= 0,
                                       m_hasGameType ? m_lobbyGameType.c_str() : nullptr);
}

i32 CQorUser::GetUserStatus() const
{
    return NZyrEngine::GetUserStatus(m_state, m_lobbyScreenState);
}

void CQorUser::SetLobbyScreen(i32 state, const char* gameType)
{
    m_lobbyScreenState = state;
    // Kept apart from the text so that GetPresenceName can tell no game type (null) from an empty
    // one.
    m_hasGameType = gameType != nullptr;
    m_lobbyGameType = gameType != nullptr ? gameType : "";
}

// Starts the login through the state: SetUpNetwork adds the first provider player when it finds
// kQorStateStartNetwork.
void CQorUser::CommandLogin()
{
    if (m_state != kQorStateStartNetwork)
        EnterState(kQorStateStartNetwork);
}

void CQorUser::CommandRecoverError()
{
    // Set before the early return, so the activity is left even when the main menu is already up.
    m_flags |= kQorFlagLeaveActivity;
    if (m_state == kQorStateMainMenu)
        return;
    // Uses EnterState because this must be able to leave a hard error; the title is chosen when an
    // offline run could go online again.
    EnterState(IsOffline() && CanGoOnline(false) ? kQorStateTitle : kQorStateMainMenu);
}

// Tells a failure handler that entering s would be pointless (already there) or would hide a hard
// error. Handlers test this before calling EnterState, which has no such guard.
bool CQorUser::IsHeld(i32 s) const
{
    return IsHardErrorState(m_state) || m_state == s;
}

// ---- Local players ----

void CQorUser::SetLocalUserLobbySlot(u64 i, i64 slot, u64 order)
{
    // An index out of range is ignored.
    if (i >= m_localUsers.size())
        return;
    m_localUsers[i].lobbySlot = slot;
    m_localUsers[i].localOrder = order;
}

void CQorUser::MoveLocalUserLobbySlot(i64 from, i64 to)
{
    for (SQorLocalUser& local : m_localUsers)
        if (local.lobbySlot == from)
            local.lobbySlot = to;
}

// m_activeUser is an index into m_localUsers, with -1 for none; a player added while it is -1
// makes the first in the list active.
void CQorUser::AddLocalUser(const SQorLocalUser& user)
{
    m_localUsers.push_back(user);
    if (m_activeUser < 0)
        m_activeUser = 0;
}

// Removes the player at index i with all the guests it brought, directly or through other guests,
// then repairs the remaining guest lists and the active index and may change the state. Indices
// and references into m_localUsers are invalid afterwards.
void CQorUser::RemoveLocalUser(u64 i)
{
    if (i >= m_localUsers.size())
        return;
    // Gather the player and, transitively, the guests it brought; a guest list naming a player already taken
    // (itself included) adds nothing, so every player is removed once.
    std::vector<i32> doomed{m_localUsers[i].platformIndex};
    // Adds a platform index once; this is what ends the search below when guest lists form a
    // circle.
    const auto take = [&](i32 guest) {
        if (std::find(doomed.begin(), doomed.end(), guest) == doomed.end())
            doomed.push_back(guest);
    };
    // The list grows while it is walked, so it is indexed rather than iterated, since push_back
    // may move its storage. If player 0 brought 1 and 1 brought 2, it goes from {0} to {0, 1} to
    // {0, 1, 2}.
    for (u64 k = 0; k < doomed.size(); ++k)
    {
        for (const SQorLocalUser& local : m_localUsers)
            if (local.platformIndex == doomed[k])
                for (i32 guest : local.guests)
                    take(guest);
        // The guests the party data lists for the player (only players signed in here are removed).
        for (i32 guest : PartyGuestsOf(doomed[k]))
            if (std::any_of(m_localUsers.begin(), m_localUsers.end(),
                            [&](const SQorLocalUser& local) { return local.platformIndex == guest; }))
                take(guest);
    }
    // Remembered by platform index because positions shift when players are removed.
    const i32 activeIndex = m_activeUser >= 0 ? m_localUsers[static_cast<u64>(m_activeUser)].platformIndex : -1;
    bool activeRemoved = false;
    std::vector<SQorLocalUser> kept;
    for (SQorLocalUser& local : m_localUsers)
    {
        const bool gone = (&local == &m_localUsers[i]) ||
                          std::find(doomed.begin(), doomed.end(), local.platformIndex) != doomed.end();
        if (gone)
        {
            activeRemoved = activeRemoved || (local.platformIndex == activeIndex);
            // The party is told only of players that have a provider user which is not offline.
            if (m_party != nullptr && local.user != nullptr && !local.user->IsOffline())
                m_party->RemoveLocalUser(static_cast<u32>(local.platformIndex));
            continue;
        }
        // A player who stays must drop the removed guests from both places that list them, the
        // party data and its own list; otherwise a later removal would search for them again.
        ForgetPartyGuests(local.platformIndex, doomed);
        std::erase_if(local.guests, [&](i32 g) { return std::find(doomed.begin(), doomed.end(), g) != doomed.end(); });
        kept.push_back(std::move(local));
    }
    m_localUsers = std::move(kept);
    // Finds the active player's new position: if it was at 2 and the player at 0 left, it is now
    // at 1. It stays -1 if the active player itself was removed.
    m_activeUser = -1;
    if (!activeRemoved)
        for (u64 k = 0; k < m_localUsers.size(); ++k)
            if (m_localUsers[k].platformIndex == activeIndex)
                m_activeUser = static_cast<i64>(k);
    // During SignOutAll the caller has already chosen the state, so the choices below are skipped.
    if (m_signingOut)
        return;
    // Losing the active player sends the front end to the title, and entering it signs out whoever
    // is left.
    if (m_activeUser < 0)
    {
        SetState(kQorStateTitle);
        return;
    }
    // The player just removed may have been the signed-out one that kept CanGoOnline false.
    if (IsOffline() && m_state == kQorStateMainMenu && CanGoOnline(false))
        SetState(kQorStateTitle);
}

// Reads the platform indices of the guests the party data lists for a player, last first. The
// result is empty without a party, for a negative index or when there is no data; an entry without
// "localid" reads as -1.
std::vector<i32> CQorUser::PartyGuestsOf(i32 platformIndex) const
{
    std::vector<i32> guests;
    CJson* data = m_party != nullptr && platformIndex >= 0 ? m_party->GetUserData(static_cast<u32>(platformIndex), nullptr)
                                                           : nullptr;
    const u64 count = data != nullptr ? data->GetCount("guests") : 0;
    char path[48];
    // Last first, as the guests are removed.
    for (u64 k = count; k-- > 0;)
    {
        // Gives paths such as "guests[2]|localid". Even a 20-digit index needs 37 bytes with the
        // terminator, so 48 are enough.
        std::snprintf(path, sizeof(path), "guests[%llu]|localid", static_cast<unsigned long long>(k));
        guests.push_back(static_cast<i32>(data->GetInt(path, -1)));
    }
    return guests;
}

void CQorUser::ForgetPartyGuests(i32 platformIndex, const std::vector<i32>& removed)
{
    CJson* data = m_party != nullptr && platformIndex >= 0 ? m_party->GetUserData(static_cast<u32>(platformIndex), nullptr)
                                                           : nullptr;
    if (data == nullptr)
        return;
    char path[48];
    // Runs from the end because removing an element moves down those after it. With guests 5, 7, 8
    // and both 7 and 8 to go, removing position 2 leaves position 1 where it was.
    for (u64 k = data->GetCount("guests"); k-- > 0;)
    {
        std::snprintf(path, sizeof(path), "guests[%llu]|localid", static_cast<unsigned long long>(k));
        const i32 guest = static_cast<i32>(data->GetInt(path, -1));
        if (std::find(removed.begin(), removed.end(), guest) != removed.end())
            (void)data->RemoveArrayElement("guests", k);
    }
}

void CQorUser::RemoveLocalUserByPlatformIndex(i32 platformIndex)
{
    for (u64 i = 0; i < m_localUsers.size(); ++i)
        if (m_localUsers[i].platformIndex == platformIndex)
        {
            // Returns at once: the call rebuilds m_localUsers and may have taken guests as well,
            // so the loop could not go on with its index.
            RemoveLocalUser(i);
            return;
        }
}

// Turns the player at index i into a guest with a newly made account. The account comes first, so
// a failure leaves the player as it was.
bool CQorUser::SignInGuest(u64 i)
{
    if (i >= m_localUsers.size())
        return false;
    i64 account = -1;
    if (!m_services->MakeGuestAccount(&account))
        return false;
    SQorLocalUser& local = m_localUsers[i];
    local.id.provider |= SNSOnlineId::kGuest;
    local.id.account = account;
    if (local.user != nullptr)
        local.user->SetGuest(account);
    // An offline run needs no login result; the guest is ready.
    if (IsOffline())
        return true;
    // Online, a successful login result is posted locally for the guest, so it takes the same path
    // through Dispatch and OnLoginResult as a player the service logged in. The id is copied after
    // the guest bit and account are set, so the result names the guest.
    SNSLoginResult result{};
    result.id = local.id;
    result.staleInventory = 0;
    result.result = kQorLoginSucceeded;
    if (m_broadcaster != nullptr)
        m_broadcaster->PostLocalEvent(kMsgLoginResult.Value(), "SNSLoginResult", &result, sizeof(result));
    return true;
}

bool CQorUser::AddGuestPlayer(const SQorLocalUser& user)
{
    // Read before the player is added, as the list is not empty afterwards.
    const bool primary = m_localUsers.empty();
    AddLocalUser(user);
    if (SignInGuest(m_localUsers.size() - 1))
        return true;
    SetState(primary ? kQorStatePrimaryUserInvalid : kQorStateSecondaryUserInvalid);
    // Entering a hard error has already signed everyone out, hence the test for a player still
    // being there before the last one is removed.
    if (m_state >= 2000 && !m_localUsers.empty())
        RemoveLocalUser(m_localUsers.size() - 1);
    return false;
}

// ---- Network ----

bool CQorUser::IsBroadcasterStarted() const
{
    return m_broadcaster != nullptr && m_broadcaster->IsOpen();
}

// Brings up the broadcaster, the login and matchmaker connections and the platform lobby, in that
// order. Each part has its own test for being done, so a later call resumes where an earlier one
// stopped. Missing configuration, a broadcaster that does not start and a bad address each end in
// a state of their own.
void CQorUser::SetUpNetwork()
{
    if (!IsBroadcasterStarted())
    {
        CJson netconfig;
        const std::string path = m_jsonFolder + "/netconfig_client.json";
        if (m_broadcaster == nullptr || netconfig.LoadFile(path.c_str(), 1) != kOk)
        {
            ReportError(ZYR_RAISE(kCodeError, "Network configuration %s not loaded", path.c_str()), kLogWarning);
            // The state is compared first so that repeated calls with the same failure do not run
            // EnterState's notifications and sign-out again.
            if (m_state != kQorStateInvalidData)
                EnterState(kQorStateInvalidData);
            return;
        }
        // The user's configuration overrides the file just loaded: a "client_port" of 6000
        // replaces its "broadcaster_init|port". A value that is not an integer is passed over.
        // This has to precede Configure, which starts the broadcaster from the result.
        if (m_config != nullptr && m_config->IsInteger("client_port"))
            (void)netconfig.SetInt("broadcaster_init|port", m_config->GetInt("client_port", 0));
        if (m_config != nullptr && m_config->IsInteger("port_retries"))
            (void)netconfig.SetInt("broadcaster_init|retries", m_config->GetInt("port_retries", 0));
        if (netconfig.BuildCache() != kOk || !m_broadcaster->Configure(netconfig, CSymbol64::Const("broadcaster_init")))
        {
            ReportError(ZYR_RAISE(kCodeError, "Broadcaster did not start"), kLogWarning);
            if (m_state != kQorStatePortError)
                EnterState(kQorStatePortError);
            return;
        }
        m_broadcaster->SetLogging(m_config != nullptr && m_config->GetBool("broadcaster_logging", 0) != 0);
    }
    // The service addresses: a bad one makes this an offline run (2016 shows the notice, then the main menu).
    for (const char* key : {"login_host", "matchmaker_host"})
    {
        const char* fallback = std::strcmp(key, "login_host") == 0 ? kDefaultLoginHost : kDefaultMatchmakerHost;
        const char* text = m_config != nullptr ? m_config->GetString(key, fallback) : fallback;
        CURIContainer uri;
        // Both addresses are parsed even without a provider module, so a malformed one leads to
        // the offline path either way.
        if (uri.Parse(text) != kOk)
        {
            ReportError(ZYR_RAISE(kCodeError, "Service address %s = \"%s\" is not a URI", key, text), kLogWarning);
            if (!IsHeld(kQorStateLoginUnreachable))
                EnterState(kQorStateLoginUnreachable);
            // A reason already recorded is kept.
            if (m_offlineReason == 0)
                m_offlineReason = m_services->IsInternetConnected() ? kQorOfflineServiceDown : kQorOfflineNoInternet;
            return;
        }
        if (m_providerModule == nullptr)
            continue;
        // HasLoginPeer, and HasMatchmaker below, keep a repeated call from setting up a second
        // connection.
        if (std::strcmp(key, "login_host") == 0 && !CNSProvider::HasLoginPeer())
        {
            if (ReportError(CNSProvider::SetupLogin(m_broadcaster, m_tcpBroadcaster.get(), &uri), kLogWarning) != 0)
            {
                SetState(kQorStateLoginUnreachable);
                return;
            }
            char folder[kSysPathCapacity];
            CSysOs::GetLocalAppDataFolder(folder);
            CNSProvider::SetUsersFolder((std::string(folder) + "/ZYR/Zentaurix/Users").c_str());
        }
        else if (std::strcmp(key, "matchmaker_host") == 0 && m_lobby != nullptr && !m_lobby->HasMatchmaker())
            m_lobby->RegisterMatchmaker(&uri);
    }
    // The flag makes this happen once in the object's life, however often the network is set up.
    if (m_providerModule != nullptr && m_lobby != nullptr && !m_platformLobbyAttached)
    {
        m_lobby->AttachPlatformLobby(std::make_unique<CNSServiceLobby>(m_broadcaster));
        m_platformLobbyAttached = true;
    }
    // Reached only when nothing above returned early, and only a login in progress adds the
    // player.
    if (m_state == kQorStateStartNetwork)
        AddProviderPlayer(0);
}

void CQorUser::PrepareOffline()
{
    // With the internet reachable the service itself is taken to be down; otherwise the connection
    // is to blame.
    m_offlineReason = m_services->IsInternetConnected() ? kQorOfflineServiceDown : kQorOfflineNoInternet;
    for (u64 i = 0; i < m_localUsers.size(); ++i)
        PrepareProfile(i);
}

// A login failure prepares the players for offline play and shows the unreachable state, unless
// the run is already offline. A matchmaker failure changes just the state.
void CQorUser::OnTcpConnectionFailed(CSymbol64 name)
{
    if (name == kLoginName)
    {
        if (IsOffline())
            return;
        PrepareOffline();
        if (!IsHeld(kQorStateLoginUnreachable))
            EnterState(kQorStateLoginUnreachable);
    }
    else if (name == kMatchmakerName)
    {
        if (!IsHeld(kQorStateMatchmakerUnavailable))
            EnterState(kQorStateMatchmakerUnavailable);
    }
}

// Losing the login in the main menu, the credits or an offline match, or when already offline,
// costs the player only a notice. Anywhere else the front end enters the login-lost state and asks
// for the activity to be left.
void CQorUser::OnTcpConnectionLost(CSymbol64 name)
{
    if (name == kLoginName)
    {
        const bool offlineMatch = (m_flags & kQorFlagSpawnedOffline) != 0;
        if (!IsOffline())
        {
            PrepareOffline();
            if (m_state != kQorStateMainMenu && m_state != kQorStateCredits && !offlineMatch)
            {
                if (!IsHeld(kQorStateLoginLost))
                    EnterState(kQorStateLoginLost);
                m_flags |= kQorFlagLeaveActivity;
                return;
            }
        }
        m_services->QueueNotice("offline_notify_header", "offline_online_lost", kQorNoticeWarning,
                                kQorConnectionNoticeSeconds);
    }
    else if (name == kMatchmakerName)
    {
        if (!IsHeld(kQorStateMatchmakerUnavailable))
            EnterState(kQorStateMatchmakerUnavailable);
        m_flags |= kQorFlagLeaveActivity;
    }
}

// Matters to an offline run only. The notice is queued wherever the player is, but just the main
// menu leads on to the title; CanGoOnline(true) adds a notice when a signed-out player prevents
// that.
void CQorUser::OnTcpConnectionRestored(CSymbol64 name)
{
    if (name != kLoginName || !IsOffline())
        return;
    m_services->QueueNotice("offline_notify_header", "offline_online_restored", kQorNoticeWarning,
                            kQorConnectionNoticeSeconds);
    if (m_state == kQorStateMainMenu && CanGoOnline(true) && m_state != kQorStateTitle)
        EnterState(kQorStateTitle);
}

// ---- Messages ----

void CQorUser::Dispatch(u64 message, const void* payload, u64 length)
{
    // Compares the symbol and checks the least length a handler needs before calling it, so
    // handlers that take no length may read their fixed part. OnEula, OnLobbyDirectory and
    // OnScript check their own length. Messages that are unknown or too short are dropped
    // silently.
    const u8* bytes = static_cast<const u8*>(payload);
    if (bytes == nullptr && length != 0)
        return;
    const CSymbol64 symbol(message);
    if (symbol == kTcpConnectionFailedEvent || symbol == kTcpConnectionLostEvent ||
        symbol == kTcpConnectionRestoredEvent)
    {
        // The name that ReadName copies takes 8 bytes.
        if (length < 8)
            return;
        if (symbol == kTcpConnectionFailedEvent)
            OnTcpConnectionFailed(ReadName(bytes));
        else if (symbol == kTcpConnectionLostEvent)
            OnTcpConnectionLost(ReadName(bytes));
        else
            OnTcpConnectionRestored(ReadName(bytes));
    }
    else if (symbol == kMsgLoginResult && length >= sizeof(SNSLoginResult))
        OnLoginResult(bytes);
    else if (symbol == kMsgEula)
        OnEula(bytes, length);
    else if (symbol == kMsgLobbyDirectory)
        OnLobbyDirectory(bytes, length);
    else if (symbol == kMsgJoinSessionFailure && length >= 1)
        OnLobbyJoinSessionFailure(bytes);
    else if (symbol == kMsgSessionError && length >= 1)
        OnLobbySessionError();
    else if (symbol == kMsgTerminateProcess && length >= 1)
        OnLobbyTerminateProcess();
    else if (symbol == kMsgScript)
        OnScript(bytes, length);
    else if (symbol == kMsgLobbyRegistrationSuccess && length >= 16)
        OnLobbyRegistrationSuccess(bytes);
    else if (symbol == kMsgLobbySessionSuccess && length >= sizeof(SNSLobbySessionSuccessFixed))
        OnLobbySessionSuccess(bytes, length);
    else if (symbol == kMsgRefreshProfileFromServer && length >= 16)
        OnRefreshProfileFromServer(bytes, length);
    else if (symbol == kMsgLobbySessionStarting && length >= 1)
        OnLobbySessionStarting();
    else if ((symbol == kMsgLobbyLockEntrants || symbol == kMsgLobbyUnlockEntrants) && length >= 1)
    {
        // The party keeps its members out of other lobbies while this one's entrants are locked.
        if (m_party == nullptr)
            return;
        // The session id is empty text when there is no lobby; the payload is handed on unread.
        if (symbol == kMsgLobbyLockEntrants)
            m_party->LockEntrants(m_lobby != nullptr ? m_lobby->GetSessionIdText() : "", payload);
        else
            m_party->UnlockEntrants(payload);
    }
    else if ((symbol == kMsgLobbyRegistrationFailure || symbol == kMsgLobbySessionFailure ||
              symbol == kMsgLobbyJoinAccepted || symbol == kMsgLobbyHostDisconnected ||
              symbol == kMsgLobbyJoinRejected) &&
             length >= 1)
        OnLobbyEvent(message);
}

// Shows a licence to the local player it is addressed to. It is ignored in a state of 1000 or
// more, when it is too short, or when its id matches nobody here. A missing screen or text that
// does not decompress leads to the unknown-error state.
void CQorUser::OnEula(const u8* payload, u64 length)
{
    if (length < sizeof(SQorEulaFixed) || m_state >= 1000)
        return;
    SQorEulaFixed fixed;
    std::memcpy(&fixed, payload, sizeof(fixed));
    auto local = std::find_if(m_localUsers.begin(), m_localUsers.end(),
                              [&](const SQorLocalUser& player) { return player.id.Matches(fixed.id); });
    if (local == m_localUsers.end())
        return;
    constexpr const char* kScreen = "eula";
    if (!m_screens.Exists(kScreen))
    {
        if (m_state != kQorStateUnknownError)
            EnterState(kQorStateUnknownError);
        return;
    }
    std::string text;
    const ErrCode code = DecompressEulaText(fixed, payload + sizeof(fixed), length - sizeof(fixed), &text);
    if (code != kOk)
    {
        ReportError(code, kLogWarning);
        SetState(kQorStateUnknownError);
        return;
    }
    m_eulaText = std::move(text);
    SetState(kQorStateLicence);
    // The player the licence is for answers it on the screen.
    m_screens.SetInt(kScreen, "user", local->platformIndex);
    m_screens.SetString(kScreen, "eula_text", m_eulaText.c_str());
    m_screens.SetInt(kScreen, "eula_version", static_cast<i64>(fixed.version));
    if (CJson* screen = m_screens.Find(kScreen))
        (void)screen->SetFloat("scroll_lim", fixed.scrollLimit);
}

// Opens the gate for OnLobbyDirectory, which ignores a directory nobody asked for.
void CQorUser::MarkDirectoryRequested()
{
    m_flags |= kQorFlagDirectoryRequested;
    m_lobbiesRefreshTimer = 0.0f;
}

void CQorUser::OnLobbyDirectory(const u8* payload, u64 length)
{
    if (length < sizeof(SQorDirectoryFixed) || m_state != kQorStateLobbyBrowser ||
        (m_flags & kQorFlagDirectoryRequested) == 0)
        return;
    SQorDirectoryFixed fixed;
    std::memcpy(&fixed, payload, sizeof(fixed));
    SQorLobbyDirectory directory;
    // A directory that does not decode leaves the request open and the previous list in place; the
    // flag is cleared only once a good one is in hand.
    if (!DecodeLobbyDirectory(fixed, payload + sizeof(fixed), length - sizeof(fixed), &directory))
        return;
    m_flags &= ~kQorFlagDirectoryRequested;
    m_lobbiesRefreshTimer = 0.0f;
    m_directory = std::move(directory);
}

void CQorUser::OnLobbyJoinSessionFailure(const u8* payload)
{
    // A failure arriving after the player has left the joining state is stale and ignored.
    // Otherwise the first payload byte, whose presence Dispatch has checked, selects the error
    // state.
    if (m_state != kQorStateJoiningSession)
        return;
    EnterState(JoinFailureState(payload[0]));
    if (m_party != nullptr)
        m_party->CancelJoin();
}

// While a session is being created or a lobby joined, this means the lobby failed; in other states
// below 1000 it is an unknown error, and from 1000 up the current state stands.
void CQorUser::OnLobbySessionError()
{
    if (m_state == kQorStateCreatingSession || m_state == kQorStateJoiningLobby)
        EnterState(kQorStateLobbyCreateFailed);
    else if (m_state < 1000)
        EnterState(kQorStateUnknownError);
}

// Handled like a lost login, and the activity is left even if the state is already held by another
// error.
void CQorUser::OnLobbyTerminateProcess()
{
    if (!IsHeld(kQorStateLoginLost))
        EnterState(kQorStateLoginLost);
    m_flags |= kQorFlagLeaveActivity;
}

void CQorUser::OnScript(const u8* payload, u64 length)
{
    if (length < sizeof(SQorScriptFixed))
        return;
    SQorScriptFixed fixed;
    std::memcpy(&fixed, payload, sizeof(fixed));
    SQorServiceScript script;
    // A script that does not decode is dropped without changing the state.
    if (DecodeServiceScript(fixed, payload + sizeof(fixed), length - sizeof(fixed), &script))
        m_services->RunServiceScript(script);
}

// ---- Remembered login ----

void CQorUser::RestoreLogin()
{
    if (m_userSettings == nullptr)
        return;
    CopyProfileName(m_userSettings->GetString("last_used_profile", ""), m_profileName);
    const char* hex = m_userSettings->GetString("last_used_password", "");
    SQorCredential credential;
    // The three login fields are set together, and only when the stored text decodes. The
    // asterisks are a fixed filler for the password field, not the password or its length.
    if (CredentialFromHex(hex, &credential))
    {
        m_savedCredential = credential;
        m_savedPassword = true;
        m_saveLogin = true;
        std::strcpy(m_passwordField, "********");
    }
}

// Keeps the typed password as a credential for this run whether or not it is to be saved. The
// settings get its hex form when saving is on; when it is off, any copy stored earlier is removed.
void CQorUser::ApplyTypedPassword(const char* text, bool saveLogin)
{
    m_savedCredential = MakeCredentialFromText(text);
    m_saveLogin = saveLogin;
    if (m_userSettings == nullptr)
        return;
    if (saveLogin)
    {
        // Two hex digits a byte and a terminator: 4 bytes would need 9 characters.
        char hex[2 * kQorCredentialBytes + 1];
        CredentialToHex(m_savedCredential, hex);
        (void)m_userSettings->SetString("last_used_password", hex);
    }
    else
        (void)m_userSettings->Remove("last_used_password");
}

// ---- Frame ----

u64 CQorUser::LimitFrame()
{
    // Read on each call, so a changed setting applies from the next frame; without user settings
    // both values take their defaults.
    const i64 mode = m_userSettings != nullptr ? m_userSettings->GetInt("fpslockmode", kDefaultFramePaceMode)
                                               : kDefaultFramePaceMode;
    const i64 maxFps = m_userSettings != nullptr ? m_userSettings->GetInt("max_fps", kDefaultMaxFps) : kDefaultMaxFps;
    return m_pacer.Pace(static_cast<i32>(mode), maxFps);
}
} // namespace NZyrEngine
