// The user object and the provider's party: the party's callbacks, the ids and the cross-play choice the lobby
// search sends, the party data of the local players, following the leader into its lobby, the party screen and
// the profile views.
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/script_ui.h"

#include "json/json_traversal.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"
#include "netservice/platform_front_ends.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Root of the screen's data paths too: WriteEntry and UpdatePartyScreen spell it out again in
// their format strings, so a rename has to reach those as well.
constexpr const char* kPartyScreen = "party";
// Inverted option: true means the player refuses cross-play. StoreUserPartyData writes it below
// "self|" in the party data, and IsCrossplayAllowed reads it back from the same place.
constexpr const char* kNoCrossplay = "options|network|nocrossplay";
// Entries of the party screen: a party has at most eight players with its guests.
constexpr u32 kPartyScreenEntries = 8;

// One entry of the party screen.
struct SPartyEntry
{
    // -1 stands for unknown. The guests of an online party keep it, because UpdatePartyScreen
    // fills in no account for them.
    i64 account = -1;
    // The platform index on this machine, or -1 for a player who sits at another one.
    i64 localId = -1;
    std::string name;
    bool primary = false;
    bool leader = false;
    bool local = false;
    bool guest = false;
    i64 level = 0;
    i64 prestige = 0;
};

void WriteEntry(CJson& screen, u32 n, const SPartyEntry& entry)
{
    char path[64];
    // Every call formats into the one shared buffer, so a returned path is valid only until the
    // next call. Entry 2 with "name" gives "party|members[2]|name".
    const auto field = [&](const char* key) {
        std::snprintf(path, sizeof(path), "party|members[%u]|%s", n, key);
        return path;
    };
    (void)screen.SetInt(field("accountid"), entry.account);
    (void)screen.SetInt(field("localid"), entry.localId);
    (void)screen.SetString(field("name"), entry.name.c_str());
    (void)screen.SetBool(field("primary"), entry.primary ? 1 : 0);
    (void)screen.SetBool(field("leader"), entry.leader ? 1 : 0);
    (void)screen.SetBool(field("islocal"), entry.local ? 1 : 0);
    (void)screen.SetBool(field("guest"), entry.guest ? 1 : 0);
    (void)screen.SetInt(field("level"), entry.level);
    (void)screen.SetInt(field("prestige"), entry.prestige);
}

void CopySubtree(CJson* destination, const char* dstPath, CJson* source, const char* srcPath)
{
    // Without the source path nothing is copied and the destination keeps what it had.
    if (source->HasPath(srcPath) == 0)
        return;
    CJsonTraversal copy;
    copy.Traverse(destination, source, dstPath, srcPath);
}

// The party's callbacks land on the user object.
void PartyChanged(void* context)
{
    // The context is the CQorUser that SetParty registered, which is what makes the cast valid
    // here and in the two callbacks below.
    static_cast<CQorUser*>(context)->OnPartyChanged();
}

void PartyJoinError(void* context, i32 kind)
{
    static_cast<CQorUser*>(context)->OnPartyJoinError(kind);
}

bool PartyInvite(void* context, i32 platformIndex, i32 keep)
{
    // Unlike the other two, this callback hands an answer back to the party: whether the invite
    // was taken up.
    return static_cast<CQorUser*>(context)->OnPartyInvite(platformIndex, keep);
}
} // namespace

// A null module detaches the user from its party through SetParty, which then clears the
// callbacks.
void CQorUser::SetProviderModule(void* module)
{
    m_providerModule = module;
    SetParty(module != nullptr ? CNSProvider::GetSocial(module) : nullptr);
}

void CQorUser::SetParty(CNSSocial* party)
{
    // The old party is released first, as it still holds this object as its callback context and
    // would go on calling into it after the switch. Passing the same party again just clears and
    // restores its callbacks.
    if (m_party != nullptr)
        m_party->SetCallbacks(SNSPartyCallbacks{});
    m_party = party;
    if (m_party != nullptr)
        m_party->SetCallbacks(SNSPartyCallbacks{this, &PartyChanged, &PartyJoinError, &PartyInvite});
}

bool CQorUser::IsPartyFollower() const
{
    return m_party != nullptr && m_party->IsInParty() && !m_party->IsLeader();
}

// In an online party the list holds each member followed directly by that member's guests.
// Otherwise it holds only the local players, in their list order.
std::vector<SNSOnlineId> CQorUser::GetPartyIds() const
{
    std::vector<SNSOnlineId> ids;
    if (!IsOffline() && m_party != nullptr && m_party->IsInParty())
    {
        u64 provider = 0;
        // Members are known by account alone, so the provider part is borrowed from the active
        // local player and applied to all of them. With no active player it stays 0.
        if (m_activeUser >= 0)
        {
            const SQorLocalUser& active = m_localUsers[static_cast<u64>(m_activeUser)];
            // The live user's id wins over the stored one, which serves only when there is no user
            // object.
            provider = (active.user != nullptr ? active.user->GetOnlineId() : active.id).provider;
        }
        // The active player may itself be a guest. Its guest bit must not spread to the members,
        // and it is put back below for the real guests only.
        provider &= ~static_cast<u64>(SNSOnlineId::kGuest);
        for (u32 member = 0; member < m_party->GetMemberCount() && member < CNSSocial::kMaxMembers; ++member)
        {
            const i64 account = m_party->GetMemberAccountId(member);
            ids.push_back(SNSOnlineId{provider, account});
            const CJson* data = m_party->FindMemberData(account);
            // A member whose data has not been found counts as having no guests, but its own id is
            // still listed.
            const u64 guests = data != nullptr ? data->GetCount("guests") : 0;
            char path[48];
            for (u64 k = 0; k < guests; ++k)
            {
                std::snprintf(path, sizeof(path), "guests[%llu]|accountid", static_cast<unsigned long long>(k));
                // A guest entry without an account id is still added, with account -1.
                ids.push_back(SNSOnlineId{provider | SNSOnlineId::kGuest, data->GetInt(path, -1)});
            }
        }
        return ids;
    }
    for (const SQorLocalUser& local : m_localUsers)
        ids.push_back(local.user != nullptr ? local.user->GetOnlineId() : local.id);
    return ids;
}

// The leader's choice decides for the whole party. The own profile is asked only when there is no
// party or no data for its leader, and with no active user object the answer is yes.
bool CQorUser::IsCrossplayAllowed() const
{
    if (IsOffline())
        return false;
    if (m_party != nullptr)
        if (const CJson* leader = m_party->FindMemberData(m_party->GetLeaderAccountId()))
        {
            char path[96];
            std::snprintf(path, sizeof(path), "self|%s", kNoCrossplay);
            // The option is a refusal, so a missing or false value means cross-play is allowed.
            return leader->GetBool(path, 0) == 0;
        }
    if (m_activeUser < 0 || m_localUsers[static_cast<u64>(m_activeUser)].user == nullptr)
        return true;
    return m_localUsers[static_cast<u64>(m_activeUser)].user->GetProfileBool(kNoCrossplay, 0) == 0;
}

// Publishes what the other machines read about local player i: the name, the cross-play choice and
// the stats. A player writes to its own data under "self", a guest to its owner's under "guests".
void CQorUser::StoreUserPartyData(u64 i)
{
    if (m_party == nullptr || i >= m_localUsers.size())
        return;
    SQorLocalUser& local = m_localUsers[i];
    CNSUser* user = local.user;
    // Without a user object the guest bit of the stored id tells the two cases apart.
    const bool guest = user != nullptr ? user->IsGuest() : (local.id.provider & SNSOnlineId::kGuest) != 0;
    const char* name = user != nullptr ? user->GetName() : "";
    char path[128];
    if (guest)
    {
        // A guest is listed in its owner's data, once: its entry is found by its platform index.
        const u32 owner = CPlatformUsers::GetOwnerUserIndex(static_cast<u32>(local.platformIndex));
        // An owner of ~0u means that none was found. The guest then has nowhere to be listed and
        // is skipped.
        CJson* data = owner != ~0u ? m_party->GetUserData(owner, nullptr) : nullptr;
        if (data == nullptr)
            return;
        const u64 count = data->GetCount("guests");
        // Starting k at the count makes "not found" and "append" the same value. With guests of
        // localid 1 and 3 stored, index 3 gives k = 1 and overwrites that entry, while index 2
        // leaves k = 2 and creates a new one.
        u64 k = count;
        for (u64 g = 0; g < count && k == count; ++g)
        {
            std::snprintf(path, sizeof(path), "guests[%llu]|localid", static_cast<unsigned long long>(g));
            if (data->GetInt(path, -1) == local.platformIndex)
                k = g;
        }
        // Reuses the buffer of the search above, so k has to be settled before the first call.
        const auto field = [&](const char* key) {
            std::snprintf(path, sizeof(path), "guests[%llu]|%s", static_cast<unsigned long long>(k), key);
            return path;
        };
        (void)data->SetInt(field("accountid"), user != nullptr ? user->GetAccountId() : local.id.account);
        (void)data->SetInt(field("localid"), local.platformIndex);
        (void)data->SetString(field("displayname"), name);
        // Without a user there is no profile to copy, and stats written earlier stay in the entry.
        if (user != nullptr)
            CopySubtree(data, field("profile_stats"), &user->GetReadOnlyProfile(), "profile_stats");
        return;
    }
    CJson* data = m_party->GetUserData(static_cast<u32>(local.platformIndex), nullptr);
    if (data == nullptr)
        return;
    (void)data->SetString("self|displayname", name);
    // The same path IsCrossplayAllowed builds for the leader. A player without a user object
    // publishes 0, which reads as cross-play allowed.
    std::snprintf(path, sizeof(path), "self|%s", kNoCrossplay);
    (void)data->SetBool(path, user != nullptr ? user->GetProfileBool(kNoCrossplay, 0) : 0);
    if (user != nullptr)
        CopySubtree(data, "self|profile_stats", &user->GetReadOnlyProfile(), "profile_stats");
}

// Rebuilds the entries from scratch on each call, from the local players when offline and from the
// party data when online. Online but outside a party the list stays empty, and all the names on
// the screen are blanked.
void CQorUser::UpdatePartyScreen()
{
    CJson* screen = m_screens.Find(kPartyScreen);
    if (m_activeUser < 0 || m_party == nullptr || screen == nullptr)
        return;
    std::vector<SPartyEntry> entries;
    if (IsOffline())
    {
        for (u64 i = 0; i < m_localUsers.size(); ++i)
        {
            const SQorLocalUser& local = m_localUsers[i];
            SPartyEntry entry;
            entry.account = local.user != nullptr ? local.user->GetAccountId() : local.id.account;
            entry.localId = local.platformIndex;
            entry.name = local.user != nullptr ? local.user->GetName() : "";
            // Offline there is no party leader to ask, so the first local player takes both roles.
            entry.primary = entry.leader = i == 0;
            entry.local = true;
            entry.guest = local.user != nullptr ? local.user->IsGuest() : (local.id.provider & SNSOnlineId::kGuest) != 0;
            if (local.user != nullptr)
            {
                entry.level = local.user->GetReadOnlyProfile().GetInt("profile_stats|PlayerLevel", 0);
                entry.prestige = local.user->GetReadOnlyProfile().GetInt("profile_stats|PrestigeRank", 0);
            }
            entries.push_back(entry);
        }
    }
    else if (m_party->IsInParty())
    {
        // The index is valid here because a negative active user has already returned above.
        const SQorLocalUser& active = m_localUsers[static_cast<u64>(m_activeUser)];
        const i64 activeAccount = active.user != nullptr ? active.user->GetAccountId() : active.id.account;
        const i64 leader = m_party->GetLeaderAccountId();
        char path[64];
        for (u32 member = 0; member < m_party->GetMemberCount() && member < CNSSocial::kMaxMembers; ++member)
        {
            SNSPartyMemberInfo info{};
            // Set before the call so that a member counts as remote unless GetMemberInfo supplies
            // a local index.
            info.localIndex = -1;
            m_party->GetMemberInfo(&info, member);
            SPartyEntry entry;
            entry.account = m_party->GetMemberAccountId(member);
            entry.localId = info.localIndex;
            entry.primary = entry.account == activeAccount;
            entry.leader = entry.account == leader;
            // Follows from the preset above: any index other than -1 means that the member plays
            // on this machine.
            entry.local = entry.localId != -1;
            const CJson* data = m_party->FindMemberData(entry.account);
            if (data != nullptr)
            {
                // These paths mirror what StoreUserPartyData wrote on the member's own machine.
                // Without data the entry keeps an empty name and zero stats.
                entry.name = data->GetString("self|displayname", "");
                entry.level = data->GetInt("self|profile_stats|PlayerLevel", 0);
                entry.prestige = data->GetInt("self|profile_stats|PrestigeRank", 0);
            }
            entries.push_back(entry);
            const u64 guests = data != nullptr ? data->GetCount("guests") : 0;
            for (u64 k = 0; k < guests; ++k)
            {
                // Shares the outer path buffer, so each result has to be used up before the next
                // call.
                const auto field = [&](const char* key) {
                    std::snprintf(path, sizeof(path), "guests[%llu]|%s", static_cast<unsigned long long>(k), key);
                    return path;
                };
                SPartyEntry guest;
                // A guest's localid is a platform index of its owner's machine. It means something
                // here only when the owner is local too; for a remote owner it could be mistaken
                // for one of our own players. The data pointer is not null inside this loop, since
                // without data the guest count is 0.
                guest.localId = entry.local ? data->GetInt(field("localid"), -1) : -1;
                guest.name = data->GetString(field("displayname"), "");
                guest.local = entry.local;
                guest.guest = true;
                guest.level = data->GetInt(field("profile_stats|PlayerLevel"), 0);
                guest.prestige = data->GetInt(field("profile_stats|PrestigeRank"), 0);
                entries.push_back(guest);
            }
        }
    }
    u32 n = 0;
    // Guests take up entries as well, so whatever comes after the eighth entry is dropped.
    for (; n < entries.size() && n < kPartyScreenEntries; ++n)
        WriteEntry(*screen, n, entries[n]);
    char path[48];
    // Only the name of an unused entry is cleared; its other fields keep their old values. With
    // three players, entries 3 to 7 get an empty name.
    for (; n < kPartyScreenEntries; ++n)
    {
        std::snprintf(path, sizeof(path), "party|members[%u]|name", n);
        (void)screen->SetString(path, "");
    }
}

// Compares the party's lobby with our own and moves this player after its leader. While something
// else is under way it waits, and tells the player once that a join is coming.
void CQorUser::FollowPartyLobby()
{
    if (m_party == nullptr)
        return;
    if (m_party->IsLeader() || !m_party->IsInParty())
    {
        // Re-arms the notice, so that it can be shown again the next time this player follows a
        // leader.
        m_flags &= ~kQorFlagPartyNoticeShown;
        return;
    }
    const i64 partyLobby = m_party->GetLobbyId();
    // Idle means that nothing would be interrupted by a move: the title, the main menu, the lobby
    // search, or a lobby whose screen is missing or in its plain kInLobby state.
    const bool idle = m_state == kQorStateTitle || m_state == kQorStateMainMenu || m_state == kQorStateLobbyFind ||
                      (m_state == kQorStateInLobby &&
                       (m_lobbyScreen == nullptr || m_lobbyScreen->GetState() == CQorLobbyScreen::kInLobby));
    // -1 means no lobby, as it does for the party, so two sides without a lobby compare as equal.
    const i64 ownLobby = m_lobby != nullptr ? m_lobby->GetLobbyId() : -1;
    // Equal ids do not settle it when the session was spawned offline; the steps below still have
    // to run then.
    if (partyLobby == ownLobby && (m_flags & kQorFlagSpawnedOffline) == 0)
    {
        // Neither side has a lobby, yet the state is past the main menu, so the player is brought
        // back to it.
        if (idle && partyLobby == -1 && m_state > kQorStateMainMenu)
            SetState(kQorStateMainMenu);
        return;
    }
    if (partyLobby == -1)
    {
        // The leader left its lobby: so does the party, once nothing is under way.
        if (idle && m_lobbyScreen != nullptr)
            m_lobbyScreen->Leave(false);
        if (idle)
            m_flags &= ~kQorFlagPartyNoticeShown;
        return;
    }
    if (idle)
    {
        (void)ActivateUiScreen("", true, true, true);
        // The party data of every local player is refreshed before going online, while the session
        // is still idle.
        for (u64 i = 0; i < m_localUsers.size(); ++i)
            StoreUserPartyData(i);
        GoOnline();
        m_flags &= ~kQorFlagPartyNoticeShown;
        return;
    }
    // The flag keeps the notice from being queued again on each call while the player stays busy.
    if ((m_flags & kQorFlagPartyNoticeShown) == 0 && m_state != kQorStateInLobby)
    {
        m_services->QueueNotice("party_notify_header", "party_notify_will_join_lobby", kQorNoticeWarning,
                                kQorNoticeSeconds);
        m_flags |= kQorFlagPartyNoticeShown;
    }
}

void CQorUser::OnPartyChanged()
{
    if (m_lobbyScreen == nullptr)
        return;
    // A lobbySlot of -1 means that the player has no place in the lobby, hence no fields to
    // refresh.
    for (const SQorLocalUser& local : m_localUsers)
        if (local.lobbySlot != -1)
            m_lobbyScreen->SetPartyFields(static_cast<u64>(local.lobbySlot));
}

void CQorUser::OnPartyJoinError(i32 kind)
{
    // Kept for any kind other than 1 to 4.
    const char* body = "party_notify_error_join_unknown";
    switch (kind)
    {
    case 1: body = "party_notify_error_join_notfound"; break;
    case 2: body = "party_notify_error_join_timeout"; break;
    case 3: body = "party_notify_error_join_locked"; break;
    case 4: body = "party_notify_error_join_full"; break;
    default: break;
    }
    m_services->QueueNotice("party_notify_header", body, kQorNoticeWarning, kQorNoticeSeconds);
}

// Returns true when the invite is taken up here and false when it is refused or has no player yet.
// The checks run from the most to the least restrictive state, and each one relies on those before
// it having returned.
bool CQorUser::OnPartyInvite(i32 platformIndex, i32 keep)
{
    // States from 1000 up turn every invite down without a notice. OnLoginResult leaves them alone
    // in the same way when a login fails.
    if (m_state >= 1000)
        return false;
    if (m_state == kQorStateInLobby && m_lobbyScreen != nullptr &&
        m_lobbyScreen->GetState() == CQorLobbyScreen::kMatchRunning)
    {
        m_services->QueueNotice("party_notify_header", "party_notify_midgame", kQorNoticeWarning, 0.0f);
        return false;
    }
    // -1 means that the invite names no local player. A separate state handles that, chosen by
    // whether the main menu has been reached, and the invite itself is answered with false.
    if (platformIndex == -1)
    {
        if (m_state < kQorStateMainMenu)
        {
            // Entered only once, so a repeated invite does not restart the state.
            if (m_state != kQorStateInviteUnassignedEarly)
                EnterState(kQorStateInviteUnassignedEarly);
        }
        else if (!IsHardErrorState(m_state) && m_state != kQorStateInviteUnassigned)
            EnterState(kQorStateInviteUnassigned);
        return false;
    }
    // The invited player starts the front end from the title.
    if (m_state < kQorStateMainMenu && m_screens.Exists("press_to_start"))
    {
        // Sets the screen's start command as if the player had given it. The local players are not
        // touched on this path.
        m_screens.Activate("press_to_start");
        m_screens.SetBool("press_to_start", "command_start", true);
        return true;
    }
    const auto holds = [&](i32 index) {
        for (const SQorLocalUser& local : m_localUsers)
            if (local.platformIndex == index)
                return true;
        return false;
    };
    if (keep == 0)
    {
        // In this state the active player may not be replaced by another one. An invite for the
        // active player itself passes.
        if (m_activeUser >= 0 && m_localUsers[static_cast<u64>(m_activeUser)].platformIndex != platformIndex &&
            m_state == kQorStateLab)
        {
            m_services->QueueNotice("party_notify_header", "party_notify_invite_noprimaryswitch_workshop",
                                    kQorNoticeWarning, kQorNoticeSeconds);
            return false;
        }
        // The invited player becomes the session's only owner: the others leave, its own guests stay.
        for (u64 i = m_localUsers.size(); i-- > 0;)
        {
            // The list is walked backwards so that a removal does not shift entries still to be
            // visited. This check covers a removal that takes out more than one entry.
            if (i >= m_localUsers.size())
                continue;
            const i32 index = m_localUsers[i].platformIndex;
            const u32 owner = CPlatformUsers::GetOwnerUserIndex(static_cast<u32>(index));
            // With an invite for index 2, players 0 and 1 are removed, while player 2 and a guest
            // 3 owned by 2 stay.
            if (index != platformIndex && owner != static_cast<u32>(platformIndex))
                RemoveLocalUser(i);
        }
    }
    // Asked only after the removals, so it looks at the final list and does not add a player
    // twice.
    if (!holds(platformIndex))
        AddProviderPlayer(platformIndex);
    return true;
}

void CQorUser::ViewLocalUserProfile(i32 platformIndex)
{
    for (const SQorLocalUser& local : m_localUsers)
        if (local.platformIndex == platformIndex && local.user != nullptr)
        {
            ShowProfileStats(local.user->GetReadOnlyProfile(), "profile_stats");
            return;
        }
}

// The id changes meaning with the mode: a platform index when offline, an account id when online.
// These are the localid and accountid that the party screen writes for its entries.
void CQorUser::ViewProfileFor(i64 id)
{
    if (IsOffline())
        ViewLocalUserProfile(static_cast<i32>(id));
    else
        ViewPartyMemberProfile(id);
}

bool CQorUser::IsPartyMemberAccount(i64 account) const
{
    return m_activeUser >= 0 && m_party != nullptr && m_party->IsPartyMember(account);
}

bool CQorUser::IsLocalParty() const
{
    if (IsOffline() || m_party == nullptr || !m_party->IsInParty())
        return true;
    for (u32 member = 0; member < m_party->GetMemberCount() && member < CNSSocial::kMaxMembers; ++member)
        if (m_party->GetMemberAccountId(member) == -1)
            return false;
    return true;
}

void CQorUser::ViewPartyMemberProfile(i64 account)
{
    if (m_party == nullptr)
        return;
    // Shows the stats the member itself published, so a member without data opens nothing.
    if (const CJson* data = m_party->FindMemberData(account))
        ShowProfileStats(*data, "self|profile_stats");
}
} // namespace NZyrEngine
