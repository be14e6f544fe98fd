// The user object with a party of the provider: a stand-in party whose members, data and lobby the tests set.
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/qor_user.h"

#include "game/qorvale/frontend/tests/test_party.h"
#include "json/json.h"
#include "netservice/ns_social.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Keeps just the two texts; the colour and duration arguments of QueueNotice are dropped, because
// the tests of this fixture compare only texts and counts.
struct SNotice
{
    std::string header;
    std::string body;
};

// Reports both the login service and the internet as reachable for good, so a test here goes
// offline by calling SetOfflineReason and not by changing an answer of the services.
class CPartyServices : public CQorUserServices
{
public:
    // The vector is borrowed and has to outlive the services, which belong to the user object.
    explicit CPartyServices(std::vector<SNotice>* notices) : m_notices(notices) {}
    void QueueNotice(const char* header, const char* body, u32, f32) override { m_notices->push_back({header, body}); }
    void UpdatePresence(const char*) override {}
    bool IsLoginConnected() override { return true; }
    bool IsInternetConnected() override { return true; }
    void DisconnectServices(CNSLobby*) override {}
    void CreateHostedServer(bool) override {}
    void DestroyHostedServer() override {}

private:
    std::vector<SNotice>* m_notices;
};

// Joins a user object without configuration or settings to a party that the test fills by hand.
// m_party and m_notices are declared before m_user, so they are also destroyed after it.
class QorUserPartyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_user = std::make_unique<CQorUser>(nullptr, nullptr, "", std::make_unique<CPartyServices>(&m_notices));
        // The party is passed by address and stays a member of the fixture, so a test can change
        // it at any time and the next call on the user object works with the change.
        m_user->SetParty(&m_party);
        m_user->SetFrameLimiterEnabled(false);
    }
    // The user object goes while the party and the notice list it points to still exist.
    void TearDown() override { m_user.reset(); }
    // The account follows from the index: player 0 is account 100 and player 1 is 101. A guest
    // differs only by the kGuest bit in its provider, 4 | kGuest. The expected ids and accounts in
    // the tests rest on this rule.
    void AddPlayer(i32 index, bool guest = false)
    {
        SQorLocalUser local;
        local.platformIndex = index;
        local.id.provider = 4 | (guest ? SNSOnlineId::kGuest : 0);
        local.id.account = 100 + index;
        m_user->AddLocalUser(local);
    }
    // Keeps the order of the user object's own list, so a comparison checks who is left and also
    // in which order.
    std::vector<i32> PlatformIndices() const
    {
        std::vector<i32> indices;
        for (const SQorLocalUser& local : m_user->GetLocalUsers())
            indices.push_back(local.platformIndex);
        return indices;
    }

    CTestParty m_party;
    std::vector<SNotice> m_notices;
    std::unique_ptr<CQorUser> m_user;
};
} // namespace

// Online, the rows come from the party's data, each member followed by its guests; offline they
// come from the local players. Both halves write to the same screen, so the second also shows that
// old rows are cleared.
TEST_F(QorUserPartyTest, PartyScreenListsTheMembersThenTheirGuests)
{
    CJson& screen = m_user->GetScreens().Make("party");
    AddPlayer(0);
    // Account 100 is what AddPlayer(0) signs in with, so member 100 is at once the leader, the
    // primary player and local.
    m_party.leaderAccount = 100;
    m_party.AddMember(100, 0, R"({"self":{"displayname":"Ada","profile_stats":{"PlayerLevel":5,"PrestigeRank":1}},
                                   "guests":[{"accountid":900,"localid":1,"displayname":"Ada+1",
                                              "profile_stats":{"PlayerLevel":2}}]})");
    // Member 200 plays elsewhere (local index -1). Its guest carries localid 3, which must not be
    // taken for a controller of this machine: the row is expected to show -1. Neither entry has
    // statistics, which gives level 0.
    m_party.AddMember(200, -1, R"({"self":{"displayname":"Bo"},"guests":[{"localid":3,"displayname":"Bo+1"}]})");
    m_user->UpdatePartyScreen();

    // One expected row. A guest row shows account -1 even where the party data holds one, as with
    // 900 for the first guest.
    struct SRow
    {
        i64 account;
        i64 localId;
        const char* name;
        bool primary, leader, local, guest;
        i64 level;
    };
    const SRow rows[] = {
        {100, 0, "Ada", true, true, true, false, 5},
        {-1, 1, "Ada+1", false, false, true, true, 2},
        {200, -1, "Bo", false, false, false, false, 0},
        {-1, -1, "Bo+1", false, false, false, true, 0},
    };
    char path[64];
    for (u32 n = 0; n < std::size(rows); ++n)
    {
        SCOPED_TRACE(n);
        // Each call overwrites the one shared path buffer, so a result is good only until the next
        // call; no expectation below uses two of them at once.
        const auto at = [&](const char* key) {
            std::snprintf(path, sizeof(path), "party|members[%u]|%s", n, key);
            return path;
        };
        EXPECT_EQ(screen.GetInt(at("accountid"), 0), rows[n].account);
        EXPECT_EQ(screen.GetInt(at("localid"), 0), rows[n].localId) << "a remote member's guest is not local";
        EXPECT_STREQ(screen.GetString(at("name"), "?"), rows[n].name);
        // The fallback 2 is neither true nor false, so a missing key fails whichever value the row
        // expects.
        EXPECT_EQ(screen.GetBool(at("primary"), 2), rows[n].primary ? 1 : 0);
        EXPECT_EQ(screen.GetBool(at("leader"), 2), rows[n].leader ? 1 : 0);
        EXPECT_EQ(screen.GetBool(at("islocal"), 2), rows[n].local ? 1 : 0);
        EXPECT_EQ(screen.GetBool(at("guest"), 2), rows[n].guest ? 1 : 0);
        EXPECT_EQ(screen.GetInt(at("level"), -1), rows[n].level);
    }
    EXPECT_EQ(screen.GetInt("party|members[0]|prestige", -1), 1);
    // Slots 4 to 7 have nobody in them. They must hold an empty name, since a slot that was never
    // written would answer with the fallback "?".
    for (u32 n = std::size(rows); n < 8; ++n)
    {
        std::snprintf(path, sizeof(path), "party|members[%u]|name", n);
        EXPECT_STREQ(screen.GetString(path, "?"), "") << n;
    }

    // Offline the party is the players at this machine, the first one leading.
    AddPlayer(1, true);
    // The party still has its two members, but with an offline reason set the same update ignores
    // them and lists players 0 and 1. The local guest now shows its own account, 100 + 1 = 101,
    // where a guest row online shows -1.
    m_user->SetOfflineReason(kQorOfflineServiceDown);
    m_user->UpdatePartyScreen();
    EXPECT_EQ(screen.GetInt("party|members[0]|localid", -1), 0);
    EXPECT_EQ(screen.GetBool("party|members[0]|leader", 0), 1);
    EXPECT_EQ(screen.GetInt("party|members[1]|accountid", -1), 101);
    EXPECT_EQ(screen.GetBool("party|members[1]|guest", 0), 1);
    EXPECT_EQ(screen.GetBool("party|members[1]|leader", 1), 0);
    // This row held "Bo" after the online update, so a shorter list has to blank what a longer one
    // left behind.
    EXPECT_STREQ(screen.GetString("party|members[2]|name", "?"), "");
}

// Nobody is signed in, so the update leaves the screen untouched although the party has a member:
// not even the "party" node is created.
TEST_F(QorUserPartyTest, PartyScreenNeedsAnActivePlayer)
{
    CJson& screen = m_user->GetScreens().Make("party");
    m_party.AddMember(100, 0, R"({"self":{"displayname":"Ada"}})");
    m_user->UpdatePartyScreen();
    EXPECT_EQ(screen.HasPath("party"), 0);
}

// The ids come in party order, each member directly followed by its guests. The empty guest object
// of the first member still takes a place, with account -1, so two members and two guests make
// four ids.
TEST_F(QorUserPartyTest, SearchIdsNameEveryMemberAndGuest)
{
    AddPlayer(0);
    AddPlayer(1);
    m_party.AddMember(100, 0, R"({"guests":[{"accountid":900},{}]})");
    m_party.AddMember(200, -1, "{}");
    const std::vector<SNSOnlineId> ids = m_user->GetPartyIds();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], (SNSOnlineId{4, 100}));
    EXPECT_EQ(ids[1], (SNSOnlineId{4 | SNSOnlineId::kGuest, 900}));
    EXPECT_EQ(ids[2], (SNSOnlineId{4 | SNSOnlineId::kGuest, -1})) << "a guest without an account";
    EXPECT_EQ(ids[3], (SNSOnlineId{4, 200}));

    // Outside a party, or offline: the players here.
    m_party.inParty = false;
    // The party would still give four ids; the answer is now players 0 and 1 with accounts 100 and
    // 101.
    EXPECT_EQ(m_user->GetPartyIds(), (std::vector<SNSOnlineId>{{4, 100}, {4, 101}}));
    m_party.inParty = true;
    m_user->SetOfflineReason(kQorOfflineNoInternet);
    // Being in the party again does not help while offline. The size tells the sources apart: 4
    // from the party, 2 from the local players.
    EXPECT_EQ(m_user->GetPartyIds().size(), 2u);
}

// The answer depends on the leader's options and the offline state, and missing data counts as
// permission. The party data is left in place between the steps, so each change of the answer
// comes from the one value set before it.
TEST_F(QorUserPartyTest, CrossplayFollowsTheLeader)
{
    AddPlayer(0);
    EXPECT_TRUE(m_user->IsCrossplayAllowed()) << "no leader data, no profile: allowed";
    m_party.leaderAccount = 200;
    m_party.AddMember(200, -1, R"({"self":{"options":{"network":{"nocrossplay":true}}}})");
    EXPECT_FALSE(m_user->IsCrossplayAllowed());
    // No member has account 300, so the refusal stored for account 200 no longer applies.
    m_party.leaderAccount = 300;
    EXPECT_TRUE(m_user->IsCrossplayAllowed()) << "the leader's data is not known";
    // The call just before returned true with the same party, so the refusal comes from the
    // offline reason alone.
    m_user->SetOfflineReason(kQorOfflineNoInternet);
    EXPECT_FALSE(m_user->IsCrossplayAllowed());
}

// Guests are found through the "guests" lists in the party data, by platform index. The lists may
// form a circle, so a removal must cope with meeting the same player twice.
TEST_F(QorUserPartyTest, RemovingAPlayerTakesTheGuestsItsPartyDataListsOnce)
{
    // Player 3 is the active one (removing the active player would send everybody to the title).
    for (i32 i : {3, 0, 1, 2})
        AddPlayer(i);
    // Player 0 brought 1 and 2; player 2's data names 0 again (each player goes once); player 3 lists 1 and
    // someone not signed in here (5), who is not looked for.
    m_party.SetUserData(0, R"({"guests":[{"localid":1},{"localid":2}]})");
    m_party.SetUserData(2, R"({"guests":[{"localid":0}]})");
    m_party.SetUserData(3, R"({"guests":[{"localid":1},{"localid":5}]})");
    m_user->EnterState(kQorStateLab);
    // Player 1 has no party data of its own, so it leaves alone and its owners stay. Its entry is
    // also taken out of the list of player 3, where of {1, 5} only 5 remains.
    m_user->RemoveLocalUserByPlatformIndex(1);
    EXPECT_EQ(PlatformIndices(), (std::vector<i32>{3, 0, 2}));
    CJson* three = m_party.GetUserData(3, nullptr);
    ASSERT_EQ(three->GetCount("guests"), 1u) << "the removed guest leaves the other lists";
    EXPECT_EQ(three->GetInt("guests[0]|localid", -1), 5);

    // Player 0 takes guest 2 with it, and the list of player 2 names 0 again. The walk 0, 2, 0
    // must end there, leaving just the active player 3.
    m_user->RemoveLocalUserByPlatformIndex(0);
    EXPECT_EQ(PlatformIndices(), (std::vector<i32>{3}));
    // The active player was never removed, so the lab state is kept.
    EXPECT_EQ(m_user->GetState(), kQorStateLab);
}

// A guest has no party data of its own to publish: its entry goes into the "guests" list of player
// 0, while a full player writes under "self".
TEST_F(QorUserPartyTest, GuestDataGoesToItsOwnerOnce)
{
    AddPlayer(0);
    AddPlayer(1, true);
    m_user->StoreUserPartyData(1);
    // Storing twice must update the existing entry. Appending would show the guest twice to the
    // whole party.
    m_user->StoreUserPartyData(1);
    CJson* owner = m_party.GetUserData(0, nullptr);
    ASSERT_EQ(owner->GetCount("guests"), 1u) << "found again by its platform index";
    EXPECT_EQ(owner->GetInt("guests[0]|localid", -1), 1);
    EXPECT_EQ(owner->GetInt("guests[0]|accountid", -1), 101);

    m_user->StoreUserPartyData(0);
    EXPECT_EQ(owner->IsString("self|displayname"), 1);
    // The option is written even though this player has no profile; the fallback 1 would make a
    // missing value fail.
    EXPECT_EQ(owner->GetBool("self|options|network|nocrossplay", 1), 0);
}

// FollowPartyLobby acts on the lobby the party reports, and the current state decides the outcome:
// a busy player gets a notice, an idle one in the main menu joins. UpdateMenus makes the same
// check by itself.
TEST_F(QorUserPartyTest, AFollowerJoinsTheLeadersLobbyWhenIdle)
{
    AddPlayer(0);
    m_user->EnterState(kQorStateMainMenu);
    (void)m_user->GetScreens().Make("main_menu");
    m_party.SetLobbyOfParty(555);
    // A busy follower is told once.
    m_user->EnterState(kQorStateLab);
    // In the lab the first call queues the notice and changes no state. The second must add
    // nothing, as this may be called again for the same lobby.
    m_user->FollowPartyLobby();
    m_user->FollowPartyLobby();
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0].body, "party_notify_will_join_lobby");
    EXPECT_EQ(m_user->GetState(), kQorStateLab);

    m_user->EnterState(kQorStateMainMenu);
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateJoiningSession);
    EXPECT_EQ(m_party.availability, 1) << "available while in the menus";
    EXPECT_EQ(m_user->GetScreens().GetBool("main_menu", "justaslave", false), false) << "not shown this frame";

    // The leader follows nobody and plays.
    m_party.leader = true;
    m_user->EnterState(kQorStateMainMenu);
    // The party still reports lobby 555, so only the leader flag keeps this player in the menu.
    m_user->UpdateMenus();
    EXPECT_EQ(m_user->GetState(), kQorStateMainMenu);
    // The fallback is true, so this passes only if false was really written to the screen.
    EXPECT_FALSE(m_user->GetScreens().GetBool("main_menu", "justaslave", true));
    m_party.leader = false;
    // Without a lobby to join the follower stays in the menu, and "justaslave" is set there.
    m_party.SetLobbyOfParty(-1);
    m_user->UpdateMenus();
    EXPECT_TRUE(m_user->GetScreens().GetBool("main_menu", "justaslave", false));
}

// Walks through the steps of a lobby in order and reads what the test party recorded after each
// one. The counters are never cleared, so a later step builds on the earlier numbers.
TEST_F(QorUserPartyTest, LobbyStepsTellTheParty)
{
    AddPlayer(0);
    (void)m_user->GetScreens().Make("lobby_find");
    m_user->CreateSession(true, -1);
    EXPECT_EQ(m_party.closed, 1);
    m_user->FindSession();
    EXPECT_EQ(m_party.closed, 0);
    // The party must receive the lobby id, 321, and not one of the neighbouring numbers.
    m_user->JoinHost(0x0100007f, 0x0100007f, 9, 321, "peer", 0, 0);
    EXPECT_EQ(m_party.joinedLobby, 321);
    m_user->DestroyLobbyScreen();
    EXPECT_EQ(m_party.leaves, 1);
    EXPECT_EQ(m_party.closed, 1);

    // Failure messages count only in the joining state, so it is entered first. Reason 3 leads to
    // the locked error and also cancels the party's own join once.
    m_user->EnterState(kQorStateJoiningSession);
    const u8 reason = 3;
    m_user->Dispatch(CSymbol64::Const("SNSLobbyJoinSessionFailure").Value(), &reason, 1);
    EXPECT_EQ(m_user->GetState(), kQorStateJoinErrorLocked);
    EXPECT_EQ(m_party.cancels, 1);

    // Locked entrants: the party hears of it.
    const u8 lockByte = 0;
    m_user->Dispatch(CSymbol64::Const("SNSLobbyLockEntrants").Value(), &lockByte, 1);
    m_user->Dispatch(CSymbol64::Const("SNSLobbyUnlockEntrants").Value(), &lockByte, 1);
    // Length 0 with a valid pointer: the length alone decides that this message is dropped, so the
    // unlock count stays at 1.
    m_user->Dispatch(CSymbol64::Const("SNSLobbyUnlockEntrants").Value(), &lockByte, 0);
    EXPECT_EQ(m_party.locks, 1);
    EXPECT_EQ(m_party.unlocks, 1) << "an empty payload is dropped";

    m_user->SignOutAll();
    EXPECT_EQ(m_party.resets, 1);
}

TEST_F(QorUserPartyTest, JoinErrorsAndInvitations)
{
    // Kinds 1 to 4 have their own texts; 9 stands for any other value and falls back to the
    // unknown error.
    const std::pair<i32, const char*> errors[] = {{1, "party_notify_error_join_notfound"},
                                                  {2, "party_notify_error_join_timeout"},
                                                  {3, "party_notify_error_join_locked"},
                                                  {4, "party_notify_error_join_full"},
                                                  {9, "party_notify_error_join_unknown"}};
    for (const auto& [kind, body] : errors)
    {
        m_party.NotifyJoinError(kind);
        EXPECT_EQ(m_notices.back().body, body);
    }

    // An invitation for somebody not known here: a hard error on the title, a notice later.
    EXPECT_FALSE(m_party.NotifyInvite(-1, 0));
    EXPECT_EQ(m_user->GetState(), kQorStateInviteUnassignedEarly);
    AddPlayer(0);
    m_user->EnterState(kQorStateMainMenu);
    EXPECT_FALSE(m_party.NotifyInvite(-1, 0));
    EXPECT_EQ(m_user->GetState(), kQorStateInviteUnassigned);

    // On the title the invited player starts the front end.
    m_user->EnterState(kQorStateTitle);
    (void)m_user->GetScreens().Make("press_to_start");
    // Player 2 is not signed in, yet the invitation is accepted: it sets the start command on the
    // title screen, as a button press would.
    EXPECT_TRUE(m_party.NotifyInvite(2, 1));
    EXPECT_TRUE(m_user->GetScreens().GetBool("press_to_start", "command_start", false));

    // Keep 0: the invited player becomes the only owner; the others leave (its guests stay).
    AddPlayer(1);
    AddPlayer(0);
    m_user->EnterState(kQorStateMainMenu);
    // Both players were signed in before; with a keep value of 0 everyone but the invited player 1
    // has to go.
    EXPECT_TRUE(m_party.NotifyInvite(1, 0));
    EXPECT_EQ(PlatformIndices(), (std::vector<i32>{1}));
    // In the lab the active player is not replaced.
    AddPlayer(0);
    m_user->EnterState(kQorStateLab);
    // Player 1 is active and player 0 is invited, which would need a change of the active player.
    // The invitation is refused with a notice and nobody is removed.
    EXPECT_FALSE(m_party.NotifyInvite(0, 0));
    EXPECT_EQ(m_notices.back().body, "party_notify_invite_noprimaryswitch_workshop");
    // Keep 1: a player already here is all it takes.
    EXPECT_TRUE(m_party.NotifyInvite(0, 1));
    // Player 1 stays first in the list, so accepting with 1 changes neither the players nor their
    // order.
    EXPECT_EQ(PlatformIndices(), (std::vector<i32>{1, 0}));
}

// The profile view is filled from the party data of a member who has no local profile here;
// PlayerLevel 9 appears as pl_level 9.
TEST_F(QorUserPartyTest, TheProfileOfAPartyMember)
{
    CJson& view = m_user->GetScreens().Make("view_profile");
    AddPlayer(0);
    m_party.AddMember(200, -1, R"({"self":{"profile_stats":{"PlayerLevel":9,"KillsThrow":3}}})");
    m_user->ViewProfileFor(200);
    EXPECT_EQ(view.GetInt("profile_data|pl_level", -1), 9);
    EXPECT_EQ(view.GetInt("profile_data|best_at", -1), 3);
    EXPECT_TRUE(m_user->IsPartyMemberAccount(200));
    EXPECT_FALSE(m_user->IsPartyMemberAccount(201));
    // The data of member 200 is still stored, but outside a party it no longer counts as
    // membership.
    m_party.inParty = false;
    EXPECT_FALSE(m_user->IsPartyMemberAccount(200));
}

// The party outlives the user object, so the callbacks registered by SetParty must be withdrawn
// when the user object is destroyed. A callback left behind would run on freed memory in the three
// calls below.
TEST_F(QorUserPartyTest, ThePartyNoLongerCallsAUserObjectThatWent)
{
    m_user.reset();
    m_party.NotifyChanged();
    EXPECT_FALSE(m_party.NotifyInvite(0, 1));
    m_party.NotifyJoinError(1);
    EXPECT_TRUE(m_notices.empty());
}
