// A party of the provider for the front end's tests: members, their data, the players' data and the party's
// lobby are set by the test; the operations the front end calls are counted.
#pragma once

#include "json/json.h"
#include "netservice/ns_social.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace NZyrEngine
{
// Answers the front end's questions from public fields and records its calls in counters and
// lists, so a test sets a situation, runs the front end and reads back what it asked for. Members
// are kept by index: entry i of accounts and localIndices belongs to m_memberData[i].
class CTestParty final : public CNSSocial
{
public:
    CTestParty()
    {
        // Starts each data database as an empty object, so it can be read before a test gives it a
        // text.
        for (CJson& data : m_userData)
            (void)data.ParseText("{}", 2);
        for (CJson& data : m_memberData)
            (void)data.ParseText("{}", 2);
    }
    void Reset() override { ++resets; }
    // Keeps only the record's first four bytes, as an i32.
    void SetAvailability(const void* record) override { std::memcpy(&availability, record, sizeof(availability)); }
    void AddLocalUser(u32 index) override { added.push_back(index); }
    void RemoveLocalUser(u32 index) override { removed.push_back(index); }
    void CancelJoin() override { ++cancels; }
    bool IsInParty() override { return inParty; }
    i64 GetLeaderAccountId() override { return leaderAccount; }
    bool IsLeader() override { return leader; }
    u64 GetPartyId() override { return 77; }
    void SetLobbyClosed(bool on) override { closed = on ? 1 : 0; }
    i64 GetMemberAccountId(u32 member) override { return member < accounts.size() ? accounts[member] : -1; }
    // An index past the lists gives -1 for both account and local index; the memset leaves the
    // record's other fields zero.
    void GetMemberInfo(SNSPartyMemberInfo* out, u32 member) override
    {
        std::memset(out, 0, sizeof(*out));
        out->account = GetMemberAccountId(member);
        out->localIndex = member < localIndices.size() ? localIndices[member] : -1;
    }
    CJson* GetUserData(u32 platformIndex, const void*) override { return LocalUserData(platformIndex); }
    void SetLobby(i64 lobbyId) override { joinedLobby = lobbyId; }
    void LeaveLobby() override { ++leaves; }
    void LockEntrants(const char*, const void*) override { ++locks; }
    void UnlockEntrants(const void*) override { ++unlocks; }
    ErrCode Start(u32) override { return kOk; }
    void Stop() override {}

    // Members by account, local platform index (-1 remote) and data text.
    void AddMember(i64 account, i32 localIndex, const char* data)
    {
        // Checked before anything is stored, since the count is also the index written in
        // m_memberData.
        ASSERT_LT(m_memberCount, kMaxMembers);
        accounts.push_back(account);
        localIndices.push_back(localIndex);
        ASSERT_EQ(m_memberData[m_memberCount].ParseText(data, std::strlen(data)), kOk);
        ++m_memberCount;
    }
    void SetUserData(u32 platformIndex, const char* data)
    {
        ASSERT_EQ(m_userData[platformIndex].ParseText(data, std::strlen(data)), kOk);
    }
    // Sets the party's own lobby in the base class, apart from joinedLobby, which records what was
    // passed to SetLobby.
    void SetLobbyOfParty(i64 lobbyId) { SetPartyLobbyId(lobbyId); }
    using CNSSocial::NotifyChanged;
    using CNSSocial::NotifyInvite;
    using CNSSocial::NotifyJoinError;

    bool inParty = true;
    bool leader = false;
    i64 leaderAccount = -1;
    std::vector<i64> accounts;
    std::vector<i32> localIndices;
    i32 availability = 0;
    int resets = 0;
    int cancels = 0;
    int leaves = 0;
    int locks = 0;
    int unlocks = 0;
    // -1 until SetLobbyClosed is first called, then 0 for open or 1 for closed.
    int closed = -1;
    i64 joinedLobby = -1;
    std::vector<u32> added;
    std::vector<u32> removed;
};
} // namespace NZyrEngine
