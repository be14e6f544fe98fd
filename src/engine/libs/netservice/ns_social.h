#pragma once

#include "base/types.h"
#include "json/json.h"

namespace NZyrEngine
{
// A party member as the party screens show it.
struct SNSPartyMemberInfo
{
    i64 account;
    char name[64];
    u32 guests;
    // The member's platform user index on this machine, -1 for a remote member.
    i32 localIndex;
};

// The front end's answers to the party, installed by the front end and called by the provider: each function
// gets the context back. A null function is not called (the invite then counts as not handled).
struct SNSPartyCallbacks
{
    void* context = nullptr;
    // The party's members or their data changed.
    void (*changed)(void* context) = nullptr;
    // Following the party into a lobby failed: 1 not found, 2 timed out, 3 locked, 4 full, other unknown.
    void (*joinError)(void* context, i32 kind) = nullptr;
    // A player of the platform (its index, -1 when not known here) accepted an invitation; keep 0 makes that
    // player the session's only owner. True when the front end handled it.
    bool (*invite)(void* context, i32 platformIndex, i32 keep) = nullptr;
};

// The provider's party (friends, presence and the party a player plays in).
// The provider module derives from it and answers the operations; the party
// data fields are the program's, exported to the module like the online
// user's: this user's party data (its "lobbyid"), one data record per member
// and the leader's own lobby id. Main thread only.
class __attribute__((visibility("default"))) CNSSocial
{
public:
    static constexpr u32 kMaxMembers = 8;
    static constexpr u32 kMaxLocalUsers = 4;

    CNSSocial();
    CNSSocial(const CNSSocial&) = delete;
    CNSSocial& operator=(const CNSSocial&) = delete;

    // Forgets every signed-in user.
    virtual void Reset() = 0;
    // The front end's availability record (first i32: 1 while in the menus).
    virtual void SetAvailability(const void* record) = 0;
    virtual void AddLocalUser(u32 platformIndex) = 0;
    virtual void RemoveLocalUser(u32 platformIndex) = 0;
    // A lobby join failed: stop following the leader into it.
    virtual void CancelJoin() = 0;
    // Member count and member data are valid only while in a party.
    virtual bool IsInParty() = 0;
    virtual i64 GetLeaderAccountId() = 0;
    virtual bool IsLeader() = 0;
    virtual u64 GetPartyId() = 0;
    virtual void SetLobbyClosed(bool closed) = 0;
    virtual i64 GetMemberAccountId(u32 member) = 0;
    virtual void GetMemberInfo(SNSPartyMemberInfo* out, u32 member) = 0;
    // The party data of a local user (its guest list); null when the index is not a local user's.
    virtual CJson* GetUserData(u32 platformIndex, const void* localUser) = 0;
    // The lobby this user joined (its party data's "lobbyid").
    virtual void SetLobby(i64 lobbyId) = 0;
    virtual void LeaveLobby() = 0;
    virtual void LockEntrants(const char* sessionIdText, const void* message) = 0;
    virtual void UnlockEntrants(const void* message) = 0;
    // Starts the party services with the game's flags at start-up; 0 or an error code.
    virtual ErrCode Start(u32 flags) = 0;
    // Stops them at shutdown.
    virtual void Stop() = 0;
    virtual ~CNSSocial();

    // The leader's own lobby id when leading, else the party data's "lobbyid"; -1 when none.
    i64 GetLobbyId();
    // 0 outside a party, else the members and every member's guests.
    u64 CountMembersWithGuests();
    // The data of the first member with that account, or null.
    CJson* FindMemberData(i64 account);
    // True in a party one of whose members has that account.
    bool IsPartyMember(i64 account);
    CJson& GetPartyData() { return m_partyData; }
    // The front end's callbacks (empty ones remove them).
    void SetCallbacks(const SNSPartyCallbacks& callbacks) { m_callbacks = callbacks; }
    const SNSPartyCallbacks& GetCallbacks() const { return m_callbacks; }
    u32 GetMemberCount() const { return m_memberCount; }

protected:
    // Writes the party data's "lobbyid" (-1 removes it).
    void SetPartyLobbyId(i64 lobbyId);
    // The party data of local user index, for the provider's GetUserData.
    CJson* LocalUserData(u32 platformIndex) { return platformIndex < kMaxLocalUsers ? &m_userData[platformIndex] : nullptr; }

    // The provider's calls of the front end's callbacks (nothing, or not handled, without one).
    void NotifyChanged();
    void NotifyJoinError(i32 kind);
    bool NotifyInvite(i32 platformIndex, i32 keep);

    SNSPartyCallbacks m_callbacks;
    CJson m_partyData;
    CJson m_memberData[kMaxMembers];
    CJson m_userData[kMaxLocalUsers];
    u32 m_memberCount = 0;
    i64 m_leaderLobbyId = -1;
};
} // namespace NZyrEngine
