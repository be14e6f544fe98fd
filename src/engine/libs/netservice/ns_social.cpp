/*
 * Keeps the party data shared with a derived provider class and answers lobby and member questions
 * from it. The derived class supplies the live party state through virtual calls and uses the
 * Notify functions to reach the installed callbacks, which may be null.
 */
#include "netservice/ns_social.h"

#include "containers/error.h"

#include <cstdio>

namespace NZyrEngine
{
CNSSocial::CNSSocial() = default;

CNSSocial::~CNSSocial() = default;

i64 CNSSocial::GetLobbyId()
{
    if (IsLeader())
        return m_leaderLobbyId;
    // The type is tested first, so a missing or non-integer field gives -1.
    return m_partyData.IsInteger("lobbyid") != 0 ? m_partyData.GetInt("lobbyid", -1) : -1;
}

u64 CNSSocial::CountMembersWithGuests()
{
    if (!IsInParty())
        return 0;
    u64 count = m_memberCount;
    // Two members with 1 and 3 guests give 2 + 1 + 3 = 6.
    for (u32 member = 0; member < m_memberCount && member < kMaxMembers; ++member)
        count += m_memberData[member].GetCount("guests");
    return count;
}

CJson* CNSSocial::FindMemberData(i64 account)
{
    for (u32 member = 0; member < m_memberCount && member < kMaxMembers; ++member)
        if (GetMemberAccountId(member) == account)
            return &m_memberData[member];
    return nullptr;
}

bool CNSSocial::IsPartyMember(i64 account)
{
    if (!IsInParty())
        return false;
    for (u32 member = 0; member < m_memberCount && member < kMaxMembers; ++member)
        if (GetMemberAccountId(member) == account)
            return true;
    return false;
}

void CNSSocial::NotifyChanged()
{
    if (m_callbacks.changed != nullptr)
        m_callbacks.changed(m_callbacks.context);
}

void CNSSocial::NotifyJoinError(i32 kind)
{
    if (m_callbacks.joinError != nullptr)
        m_callbacks.joinError(m_callbacks.context, kind);
}

bool CNSSocial::NotifyInvite(i32 platformIndex, i32 keep)
{
    return m_callbacks.invite != nullptr && m_callbacks.invite(m_callbacks.context, platformIndex, keep);
}

void CNSSocial::SetPartyLobbyId(i64 lobbyId)
{
    // Removed first, so that -1 leaves no field behind and GetLobbyId then gives -1 to a
    // non-leader.
    ReportError(m_partyData.Remove("lobbyid"), kLogError);
    if (lobbyId != -1)
        ReportError(m_partyData.SetInt("lobbyid", lobbyId), kLogError);
}
} // namespace NZyrEngine
