// The user object's road into a lobby: going online, the lobby find and browser menus, the requests to the
// matchmaker and the lobby, and the lobby's answers.
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/lobby_search.h"
#include "game/qorvale/frontend/lobby_screen_view.h"
#include "game/qorvale/frontend/lobby_slot_rules.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/frontend/player_names.h"
#include "game/qorvale/frontend/qor_user.h"

#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "json/json_traversal.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"
#include "netservice/session_endpoints.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Moves the local players from the menus into a lobby, with m_state recording how far they have
// come. The find screen hosts a lobby here, creates a session or searches for one, while the
// browser joins a directory entry directly. Each request puts the user into a waiting state, and
// the registration and session success handlers drop an answer that finds another state. A good
// answer leads to JoinHost or JoinOwnHostedSession, which build the lobby screen, and an accepted
// join enters kQorStateInLobby. DestroyLobbyScreen takes down the screen, the hosted server and
// the lobby and party membership together.
constexpr const char* kFindScreen = "lobby_find";
constexpr const char* kBrowserScreen = "lobby_browser";
// The slot count given to StartHostedSession. It is fixed and does not follow the player limit
// that HostLobby registered.
constexpr u64 kHostedSlots = 8;

// The host's slot grant: free slots without a remote peer, the alliance with most of them first. Without game
// data every alliance is 0, so the first free slots are granted.
ErrCode ChooseHostSlots(void* object, u64 wanted, std::vector<u64>* slots)
{
    // HostLobby pairs this function with m_lobby.get() in the SNSSlotAssigner, and the cast relies
    // on that pairing.
    const CNSLobby* lobby = static_cast<const CNSLobby*>(object);
    const u64 count = lobby->GetHostSlotCount();
    std::vector<i64> alliances(count, 0);
    std::vector<bool> eligible(count, false);
    IQorGameData* data = GetQorGameData();
    const CSymbol64 gameType = lobby->ReadSettingSymbol("gametype", CSymbol64());
    for (u64 slot = 0; slot < count; ++slot)
    {
        // A slot that fails either test stays in the list as ineligible, so an index into
        // alliances or eligible is still the slot number.
        eligible[slot] = lobby->HasNoRemotePeer(slot) && lobby->GetHostSlotState(slot) == SNSLobbyHostSlot::kFree;
        const i64 player = LobbySlotToPlayerSlot(lobby, static_cast<i64>(slot));
        char path[96];
        // The longest result is 67 characters, with 20 digits for the type and 20 characters for
        // the slot, so the path is not cut. Player slot 2 reads "slotalliances[2]" under the game
        // type's number.
        std::snprintf(path, sizeof(path), "gametypes|#%llu|slotalliances[%lld]",
                      static_cast<unsigned long long>(gameType.Value()), static_cast<long long>(player));
        // A lobby slot without a player slot gives a negative number and is not looked up. A
        // failed lookup puts the alliance back to 0 in case the call left something in it.
        if (data != nullptr && player >= 0 && !data->GetInt(path, &alliances[slot]))
            alliances[slot] = 0;
    }
    const std::vector<u64> granted = BuildHostSlotList(alliances, eligible, wanted);
    // The grant is appended, so entries the caller already has in the list stay in front.
    slots->insert(slots->end(), granted.begin(), granted.end());
    return kOk;
}

void ClearJson(CJson* json)
{
    (void)json->ParseText("{}", 2);
}
} // namespace

CSymbol64 CQorUser::ProviderId() const
{
    return m_providerModule != nullptr ? CNSProvider::GetProviderId(m_providerModule) : CSymbol64();
}

// Lists the ids in the order of m_localUsers and skips nobody, so entry i belongs to local user i;
// JoinHost depends on this to pair tokens with ids. A player without a user object contributes the
// stored id. In a spawned offline match with "no_secondary" set, the list stops after the first
// player.
std::vector<SNSOnlineId> CQorUser::JoiningIds() const
{
    std::vector<SNSOnlineId> ids;
    const bool firstOnly = (m_flags & kQorFlagSpawnedOffline) != 0 && m_offlineSettings.GetBool("no_secondary", 0) != 0;
    for (const SQorLocalUser& local : m_localUsers)
    {
        ids.push_back(local.user != nullptr ? local.user->GetOnlineId() : local.id);
        if (firstOnly)
            break;
    }
    return ids;
}

// Picks the first step of going online. One signed-out player holds everyone back with the
// user_restricted message, a party follower joins the party's lobby, and everybody else lands on
// the find screen.
void CQorUser::GoOnline()
{
    for (const SQorLocalUser& local : m_localUsers)
    {
        const bool signedOut = local.signedOut || (local.user != nullptr && local.user->IsSignedOut());
        if (!signedOut)
            continue;
        if (IsHeld(kQorStateUserRestricted))
            return;
        EnterState(kQorStateUserRestricted);
        if (m_screens.Exists("main_info"))
            m_screens.SetString("main_info", "message", "user_restricted");
        return;
    }
    // A party member that does not lead goes where the leader's lobby is.
    if (IsPartyFollower())
    {
        const i64 partyLobby = m_party->GetLobbyId();
        const i64 ownLobby = m_lobby != nullptr ? m_lobby->GetLobbyId() : -1;
        // -1 stands for no lobby on both sides. A party in lobby 7 while this user has none gives
        // 7 against -1 and joins; 7 against 7 means the user is already there and falls through to
        // the find screen.
        if (partyLobby != -1 && partyLobby != ownLobby)
        {
            JoinSession(partyLobby);
            return;
        }
    }
    if (m_state != kQorStateLobbyFind)
        EnterState(kQorStateLobbyFind);
}

// Runs while the find screen is up. It first drops what a spawned offline match left behind, so
// neither its flag nor its settings reach a lobby started from here.
void CQorUser::UpdateLobbyFind()
{
    m_flags &= ~kQorFlagSpawnedOffline;
    ClearJson(&m_offlineSettings);
    m_screens.Activate(kFindScreen);
    if (m_screens.TakeCommand(kFindScreen, "command_back"))
    {
        SetState(kQorStateMainMenu);
        return;
    }
    if (!m_screens.TakeCommand(kFindScreen, "command_find"))
        return;
    // Without the cloud setting the lobby is hosted by this program, and the closed option is read
    // later, once registration succeeds. With it, a closed lobby is created outright, since
    // searching would lead to other players' sessions, and an open one starts as a search.
    if (!m_screens.GetBool(kFindScreen, "settings|develop|cloud", false))
        HostLobby(false);
    else if (m_screens.GetBool(kFindScreen, "settings|options|closedlobby", false))
        CreateSession(true, -1);
    else
        FindSession();
}

// Asks for a new session. hostedLobbyId is the id that registration returned for a lobby hosted
// here, or -1 when there is none. The find screen must exist because settings and limit are read
// from it; without it the state becomes kQorStateInvalidData and nothing is requested, which
// OnLobbyRegistrationSuccess detects by looking at m_state afterwards.
void CQorUser::CreateSession(bool closed, i64 hostedLobbyId)
{
    m_flags &= ~kQorFlagSpawnedOffline;
    ClearJson(&m_offlineSettings);
    CJson* screen = m_screens.Find(kFindScreen);
    if (screen == nullptr)
    {
        if (m_state != kQorStateInvalidData)
            EnterState(kQorStateInvalidData);
        return;
    }
    // Emptied before the copy so that an option chosen for an earlier session does not survive
    // when the screen no longer has it.
    ClearJson(&m_searchSettings);
    if (screen->HasPath("settings") != 0)
    {
        CJsonTraversal copy;
        copy.Traverse(&m_searchSettings, screen, "", "settings");
    }
    const CSymbol64 key = LobbyFilterKey(m_config != nullptr ? m_config->GetString("publisher_lock", nullptr) : nullptr);
    if (m_party != nullptr)
        m_party->SetLobbyClosed(closed);
    // The request carries the ids of the whole party, whereas the join that follows it sends the
    // local players from JoiningIds.
    const std::vector<SNSOnlineId> ids = GetPartyIds();
    const i64 limit = CreatePlayerLimit(screen->GetInt("player_limit", 8));
    if (m_lobby != nullptr)
        m_lobby->CreateSession(hostedLobbyId, key, ProviderId(), ids.data(), ids.size(), static_cast<u64>(limit),
                               closed, IsCrossplayAllowed(), m_searchSettings);
    EnterState(kQorStateCreatingSession);
}

// Asks the matchmaker for a session to join. An open search also opens the party's lobby setting,
// undoing an earlier closed choice. As in CreateSession, a missing find screen ends in
// kQorStateInvalidData.
void CQorUser::FindSession()
{
    CJson* screen = m_screens.Find(kFindScreen);
    if (screen == nullptr)
    {
        if (m_state != kQorStateInvalidData)
            EnterState(kQorStateInvalidData);
        return;
    }
    const CSymbol64 key = LobbyFilterKey(m_config != nullptr ? m_config->GetString("publisher_lock", nullptr) : nullptr);
    if (m_party != nullptr)
        m_party->SetLobbyClosed(false);
    const std::vector<SNSOnlineId> ids = GetPartyIds();
    const i64 limit = FindPlayerLimit(screen->GetInt("player_limit", -1));
    if (m_lobby != nullptr)
        m_lobby->FindSession(key, ProviderId(), ids.data(), ids.size(), static_cast<u64>(limit), IsCrossplayAllowed(),
                             m_searchSettings);
    EnterState(kQorStateFindingSession);
}

// Registers a lobby hosted by this program. A spawned match needs no find screen and uses a limit
// of 8; otherwise the limit comes from the screen. The rest follows in OnLobbyRegistrationSuccess.
void CQorUser::HostLobby(bool spawned)
{
    i64 limit = 8;
    if (!spawned)
    {
        if (!m_screens.Exists(kFindScreen))
        {
            if (m_state != kQorStateInvalidData)
                EnterState(kQorStateInvalidData);
            return;
        }
        limit = m_screens.GetInt(kFindScreen, "player_limit", 0);
    }
    // The flag has to be right before the request goes out, because OnLobbyRegistrationSuccess
    // reads it to choose between the offline match and a session from the matchmaker.
    if (spawned)
        m_flags |= kQorFlagSpawnedOffline;
    else
        m_flags &= ~kQorFlagSpawnedOffline;
    const CSymbol64 region =
        m_config != nullptr ? m_config->GetSymbol("server_region", CSymbol64::Const("ZYR")) : CSymbol64::Const("ZYR");
    const CSymbol64 key = LobbyFilterKey(m_config != nullptr ? m_config->GetString("publisher_lock", nullptr) : nullptr);
    // Entered before RegisterHost, since both registration answers are ignored in any other state.
    EnterState(kQorStateRegisteringLobby);
    if (m_lobby != nullptr)
        m_lobby->RegisterHost(region, key, static_cast<u64>(limit), m_config,
                              SNSSlotAssigner{m_lobby.get(), &ChooseHostSlots}, spawned);
}

// Puts the host's own players into the session without going through JoinHost, so no address or
// token is involved.
void CQorUser::JoinOwnHostedSession()
{
    const std::vector<SNSOnlineId> ids = JoiningIds();
    // OnLobbySessionStarting treats every state but this one as an error and leaves the lobby, so
    // the state must be set before the session starts.
    if (m_state != kQorStateCreatingSession)
        EnterState(kQorStateCreatingSession);
    if (m_lobby != nullptr)
        m_lobby->StartHostedSession(ids.data(), ids.size(), kHostedSlots, m_offlineSettings);
    // Moves on only if the start left the state alone; an error state entered meanwhile is kept.
    if (m_state == kQorStateCreatingSession)
        EnterState(kQorStateJoiningLobby);
    CreateLobbyScreen(-1, "");
}

// Connects to a lobby at a known address, either from a session answer or from a browser row. The
// screen is created before the join is sent, so it is already there when the lobby answers.
void CQorUser::JoinHost(u32 addressA, u32 addressB, u16 port, i64 lobbyId, const char* peerName, u64 securityA,
                        u64 securityB)
{
    EnterState(kQorStateJoiningLobby);
    CreateLobbyScreen(lobbyId, peerName);
    const std::vector<SNSOnlineId> ids = JoiningIds();
    // One 16-byte token for each id, at the same index. A player without a user object keeps
    // sixteen zero bytes, so the two arrays stay equally long.
    std::vector<std::array<u8, 16>> tokens(ids.size(), std::array<u8, 16>{});
    for (u64 i = 0; i < ids.size() && i < m_localUsers.size(); ++i)
        if (m_localUsers[i].user != nullptr)
            std::memcpy(tokens[i].data(), m_localUsers[i].user->GetSessionToken(), 16);
    if (m_lobby != nullptr)
        m_lobby->JoinHost(addressA, addressB, port, lobbyId, ProviderId(),
                          reinterpret_cast<const u8(*)[16]>(tokens.data()), ids.data(), ids.size(),
                          IsCrossplayAllowed(), securityA, securityB);
    if (m_party != nullptr)
        m_party->SetLobby(lobbyId);
}

void CQorUser::JoinSession(i64 lobbyId)
{
    // Must come before the new request: it calls Leave on the same m_lobby, which would otherwise
    // hit the join just started.
    DestroyLobbyScreen();
    const std::vector<SNSOnlineId> ids = JoiningIds();
    if (m_lobby != nullptr)
        m_lobby->JoinSession(lobbyId, ProviderId(), ids.data(), ids.size(), IsCrossplayAllowed());
    EnterState(kQorStateJoiningSession);
}

void CQorUser::RequestLobbyDirectory()
{
    MarkDirectoryRequested();
    const CSymbol64 key = LobbyFilterKey(m_config != nullptr ? m_config->GetString("publisher_lock", nullptr) : nullptr);
    if (m_lobby != nullptr)
        m_lobby->RequestDirectory(key, ProviderId(), IsCrossplayAllowed());
}

// Runs while the browser is up: back, then join, then refresh, then the rows. A join command ends
// the step even if its lobby is no longer in the directory, and the list is drawn again in the
// next one.
void CQorUser::UpdateLobbyBrowser()
{
    m_screens.Activate(kBrowserScreen);
    if (m_screens.TakeCommand(kBrowserScreen, "command_back"))
    {
        SetState(kQorStateLobbyFind);
        return;
    }
    const i64 join = m_screens.TakeIntCommand(kBrowserScreen, "command_join");
    if (join != -1)
    {
        if (const SQorDirectoryEntry* entry = FindDirectoryEntry(m_directory.entries, join))
        {
            // Copied because entry points into m_directory.entries, and JoinHost replaces the
            // lobby screen and changes state while it still uses the address and peer name.
            const SQorDirectoryEntry chosen = *entry;
            JoinHost(chosen.addressA, chosen.addressB, chosen.port, static_cast<i64>(chosen.lobbyId), chosen.peerName,
                     0, 0);
        }
        return;
    }
    const f64 refresh = m_config != nullptr ? m_config->GetReal("lobbiesrefresh", 1.0) : 1.0;
    if (m_lobbiesRefreshTimer >= refresh)
        RequestLobbyDirectory();
    CJson* screen = m_screens.Find(kBrowserScreen);
    if (screen == nullptr)
        return;
    // The lists are emptied on every step, otherwise a lobby gone from the directory would keep
    // its old row.
    for (const char* list : {"lobbyguids", "lobbydispnames", "lobbypeernames", "lobbyinlobby", "lobbysettings"})
        (void)screen->SetNull(list);
    const std::vector<SQorBrowserSlot> rows = BuildBrowserRows(m_directory.entries);
    char path[64];
    // The index is the position in rows, not a count of filled ones. If rows 0 and 2 are filled
    // and row 1 is not, the screen gets entries [0] and [2] and the gap stays.
    for (u64 j = 0; j < rows.size(); ++j)
    {
        if (!rows[j].hasRow)
            continue;
        const SQorBrowserRow& row = rows[j].row;
        const auto index = static_cast<unsigned long long>(j);
        std::snprintf(path, sizeof(path), "lobbyguids[%llu]", index);
        (void)screen->SetInt(path, row.lobbyId);
        std::snprintf(path, sizeof(path), "lobbydispnames[%llu]", index);
        (void)screen->SetString(path, MakeLobbyDisplayName(static_cast<u64>(row.lobbyId)).c_str());
        std::snprintf(path, sizeof(path), "lobbypeernames[%llu]", index);
        (void)screen->SetString(path, row.peerName.c_str());
        std::snprintf(path, sizeof(path), "lobbyinlobby[%llu]", index);
        (void)screen->SetString(path, row.playerCount.c_str());
    }
}

void CQorUser::CreateLobbyScreen(i64 lobbyId, const char* peerName)
{
    // Destroys the old screen before the new one is built; assigning alone would have both alive
    // during construction.
    m_lobbyScreen.reset();
    m_lobbyScreen = std::make_unique<CQorLobbyScreen>(this, MakeLobbyDisplayName(static_cast<u64>(lobbyId)).c_str(),
                                                      peerName, m_lobbyMatch);
    m_lobbyScreenState = 0;
}

// The single way out of a lobby, used before joining another, after a finished visit and on back.
// It leaves m_state and the offline flag to the caller, which is why LeaveLobby and
// UpdateActivities handle both themselves.
void CQorUser::DestroyLobbyScreen()
{
    m_lobbyScreen.reset();
    m_lobbyScreenState = -1;
    m_services->DestroyHostedServer();
    if (m_lobby != nullptr)
    {
        m_lobby->Leave();
        m_lobby->StopHosting();
    }
    if (m_party != nullptr)
    {
        m_party->LeaveLobby();
        m_party->SetLobbyClosed(true);
    }
}

void CQorUser::LeaveLobby()
{
    DestroyLobbyScreen();
    m_flags &= ~kQorFlagSpawnedOffline;
    SetState(kQorStateMainMenu);
}

void CQorUser::OnLobbyRegistrationSuccess(const u8* payload)
{
    if (m_state != kQorStateRegisteringLobby)
        return;
    i64 lobbyId = -1;
    std::memcpy(&lobbyId, payload, sizeof(lobbyId));
    // Read first, because CreateSession below clears this flag.
    const bool offlineMatch = (m_flags & kQorFlagSpawnedOffline) != 0;
    m_services->CreateHostedServer(offlineMatch);
    if (offlineMatch)
    {
        JoinOwnHostedSession();
        return;
    }
    // CreateSession reads its settings from this screen and gives up without it, so it is
    // activated first.
    m_screens.Activate(kFindScreen);
    CreateSession(m_screens.GetBool(kFindScreen, "settings|options|closedlobby", false), lobbyId);
    // The matchmaker's answer to a hosted lobby names this program itself; the host's own players join their
    // session here instead, where there is a free slot for them.
    if (m_state == kQorStateCreatingSession)
        JoinOwnHostedSession();
}

// Accepts a session only while one is being created, found or joined. The payload is a fixed part
// followed by key material; with both security values zero and no tail there is nothing to decode
// and the join goes ahead at once.
void CQorUser::OnLobbySessionSuccess(const u8* payload, u64 length)
{
    if (m_state != kQorStateCreatingSession && m_state != kQorStateFindingSession &&
        m_state != kQorStateJoiningSession)
        return;
    SNSLobbySessionSuccessFixed fixed;
    std::memcpy(&fixed, payload, sizeof(fixed));
    SChannelKeys a{};
    SChannelKeys b{};
    const u64 tailLength = length - sizeof(fixed);
    if ((fixed.securityA != 0 || fixed.securityB != 0 || tailLength != 0) &&
        !DecodeSessionEndpoints(fixed, payload + sizeof(fixed), tailLength, &a, &b))
    {
        // Key material that does not fit its descriptors is a failed session.
        EnterState(kQorStateLobbyCreateFailed);
        return;
    }
    JoinHost(fixed.addressA, fixed.addressB, fixed.port, static_cast<i64>(fixed.lobbyId), "", fixed.securityA,
             fixed.securityB);
}

// Takes a fresh profile for one local player: an online id followed by JSON text. An id that
// matches no local user is ignored.
void CQorUser::OnRefreshProfileFromServer(const u8* payload, u64 length)
{
    SNSOnlineId id;
    std::memcpy(&id, payload, sizeof(id));
    CNSUser* user = nullptr;
    for (const SQorLocalUser& local : m_localUsers)
        if (local.user != nullptr && local.user->GetOnlineId().Matches(id))
            user = local.user;
    if (user == nullptr)
        return;
    // The tail is JSON text with its terminating zero; a tail without one is not read.
    const u8* tail = payload + sizeof(id);
    // The closing zero is counted here but not parsed: a tail of "{}" and its zero has length 3,
    // and 2 characters go to the parser.
    const u64 tailLength = length - sizeof(id);
    if (tailLength == 0 || tail[tailLength - 1] != '\0')
        return;
    CJson profile;
    const ErrCode code = profile.ParseText(reinterpret_cast<const char*>(tail), tailLength - 1);
    if (code != kOk)
    {
        ReportError(code, kLogWarning);
        return;
    }
    // Merged before the party data is stored, so that StoreUserPartyData runs with the new profile
    // in place.
    user->MergeReadOnlyProfile(&profile);
    for (u64 i = 0; i < m_localUsers.size(); ++i)
        if (m_localUsers[i].user == user)
            StoreUserPartyData(i);
    if (m_lobby != nullptr)
    {
        // The player may not be in the lobby at all, so the slot is checked at both ends before
        // the statistics are attached to it.
        const i64 slot = m_lobby->FindEntrant(id);
        if (slot >= 0 && static_cast<u64>(slot) < m_lobby->GetSlotCount())
            m_lobby->SetEntrantJson(static_cast<u64>(slot), &profile, "profile_stats");
    }
}

// Starting is expected only while a session is being created here; at any other time the user goes
// to kQorStateUnknownError and leaves the lobby.
void CQorUser::OnLobbySessionStarting()
{
    if (m_state == kQorStateCreatingSession)
        return;
    if (m_state != kQorStateUnknownError)
        EnterState(kQorStateUnknownError);
    if (m_lobby != nullptr)
        m_lobby->Leave();
}

void CQorUser::OnLobbyEvent(u64 message)
{
    const CSymbol64 symbol(message);
    if (symbol == kMsgLobbyRegistrationFailure)
    {
        // A failure that arrives after the user has moved on must not pull the user out of the new
        // state.
        if (m_state == kQorStateRegisteringLobby)
            EnterState(kQorStateLobbyCreateFailed);
    }
    else if (symbol == kMsgLobbySessionFailure)
    {
        if (m_state == kQorStateCreatingSession || m_state == kQorStateFindingSession)
            EnterState(kQorStateLobbyCreateFailed);
    }
    else if (symbol == kMsgLobbyJoinAccepted)
    {
        // The lobby's own handler runs first; only a join it accepted counts.
        if (m_lobby != nullptr && !m_lobby->IsJoining() && m_lobby->HasSession() && m_state != kQorStateInLobby)
        {
            EnterState(kQorStateInLobby);
        }
    }
    else if (symbol == kMsgLobbyHostDisconnected || symbol == kMsgLobbyJoinRejected)
    {
        // A lobby screen shows what went wrong until the player goes back; without one the visit ends at the next
        // frame.
        if (m_lobbyScreen == nullptr)
            m_flags |= kQorFlagLeaveActivity;
    }
}
} // namespace NZyrEngine
