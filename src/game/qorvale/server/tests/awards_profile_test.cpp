// The end-of-match awards and rankings messages, and the profile update with levels, prestige and the penalties
// script's changes.
#include "game/qorvale/server/rules/profile_update.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "network/uri_container.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Checks how a finished match turns into award messages, rankings and lasting profile changes for
// three connected peers. The reward and progression documents are parsed straight into the server,
// and the tests set statistics before calling it. EvaluateAwards sends the earned awards to the
// slot's peer and adds their amounts to a set of changes. UpdatePlayerProfile passes such a set
// through the penalties call and applies the outcome to the stored profile, where experience turns
// into levels and ranks. GrantEndOfMatchRewards does both for the slots it serves, but leaves a
// guest's profile alone. Results are read from raw message bytes or from the statistics.
CSymbol64 Sym(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// The penalties script's stand-in: answers through ModifyAwards as the native will, with the changes below, or
// stays silent.
struct SPenaltiesAnswer
{
    bool answer = true;
    f32 penalty = 0.0f;
    f32 xp = 0.0f;
    f32 prestige = 0.0f;
    f32 gold = 0.0f;
    u32 calls = 0;
    // Starts at a value that no test grants, which tells "not called" from a call with 0
    // experience.
    i64 seenXp = -1;
};
SPenaltiesAnswer g_answer;

bool AnswerPenalties(CQorServer* server, u32 slot, CQorStatSet* changes, f32, i64 xp, i64, i64)
{
    ++g_answer.calls;
    g_answer.seenXp = xp;
    if (g_answer.answer)
        server->ModifyAwards(slot, changes, g_answer.penalty, g_answer.xp, g_answer.prestige, g_answer.gold);
    return true;
}

// Three human peers in slots 0-2 (their lobby ids are the slots' profile ids), the service known, and the two
// documents of the tests.
class CAwardsTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        // The trophy file is written before the server is made, so it is there whenever the server
        // comes to read it.
        WriteJson(m_json, "trophy_config.json", R"({"lvl_level_01": {"required": 5.0}})");
        MakeServer();
        for (u32 slot = 0; slot < 3; ++slot)
        {
            const char* names[] = {"a", "b", "c"};
            peers[slot] = AddPeer(names[slot], slot, &ids[slot]);
            server->AddPlayer(slot, slot, ids[slot], false);
            // The end-of-match grant compares this id with the entrant's current one and passes
            // over a slot where they differ.
            server->slotIds[slot] = lobby.entrants[slot].id;
            peers[slot]->Listen("SQorPlayerAwardsEvent");
            peers[slot]->Listen("SQorPlayerRankingsEvent");
        }
        CURIContainer uri;
        ASSERT_EQ(uri.Parse("tcp://127.0.0.1:1"), kOk);
        server->tcpBroadcaster->AddNamedPeer(ZYR_SYM("login").Value(), 1, uri);
        server->occupiedLobbySlots = 3;
        server->match.gameType = ZYR_SYM("deathmatch");
        // The entry at index L - 1 is the price of leaving level L, and the last entry also serves
        // the levels above it. The rewards differ from entry to entry, so the sums of gold and
        // strands show which entries were paid. Prestige costs 1000 a rank, with a cap at rank 3.
        Progression(R"({"player_level_threshold": [{"threshold": 100, "reward": {"gold": 1, "strands": 10}},
                                                   {"threshold": 100, "reward": {"gold": 2, "strands": 20}},
                                                   {"threshold": 150, "reward": {"gold": 3, "strands": 30}},
                                                   {"threshold": 200, "reward": {"gold": 4, "strands": 40}}],
                        "prestige_rank_threshold": {"xp": 1000, "rank_max": 3}})");
        // The global outlives a test, so the counts and amounts of the one before are cleared
        // here.
        g_answer = SPenaltiesAnswer();
        SetQorPenaltiesCall(&AnswerPenalties);
    }
    void TearDown() override
    {
        SetQorPenaltiesCall(nullptr);
        CServerTest::TearDown();
    }
    void Rewards(const char* text)
    {
        // Cached lookups belong to the document held so far, so they are dropped before the new
        // text is parsed.
        server->rewardsData.DropCache();
        ASSERT_EQ(server->rewardsData.ParseText(text, std::strlen(text)), kOk);
    }
    void Progression(const char* text) { ASSERT_EQ(server->progressionData.ParseText(text, std::strlen(text)), kOk); }
    // Match gives a counter of the current match and Stored one of the lasting profile. Both
    // return a pointer into the server's own set, so a test can write its input through it as well
    // as read the result.
    CQorStatCounter* Match(u32 slot, const char* name) { return server->slotStats[slot].Find(Sym(name)); }
    CQorStatCounter* Stored(u32 slot, const char* name) { return server->slotProfiles[slot].Find(Sym(name)); }
    // The awards messages slot's peer received (each the 8-byte fixed part and the tail).
    std::vector<CTestPeer::SMessage> Awards(u32 slot)
    {
        // The messages must be pumped across before they can be read. The peer keeps all it has
        // received, so a later call in the same test returns the earlier messages too.
        PumpFor(6);
        return peers[slot]->Of("SQorPlayerAwardsEvent");
    }
    // A fresh profile-changes set.
    static std::unique_ptr<CQorStatSet> Changes()
    {
        auto set = std::make_unique<CQorStatSet>();
        // ASSERT_TRUE needs a function returning void, so a failure here is recorded and the set
        // is returned all the same.
        EXPECT_TRUE(set->InitProfileStats());
        return set;
    }

    CTestPeer* peers[3] = {};
    u64 ids[3] = {};
};

TEST_F(CAwardsTest, PrerequisitesCompareIntegersRealsAndRanges)
{
    // A number or a pair of numbers is a condition. Text, a boolean or a pair with a non-number in
    // it is passed over, even under an unknown name, while a numeric condition on an unknown
    // statistic fails. An empty or missing block holds.
    Rewards(R"({"p": {"range": {"Kills": [3, 10]}, "exact": {"Kills": 4}, "real": {"TimePlayed": 1.5},
                      "realRange": {"TimePlayed": [1.0, 2.0]}, "unknown": {"NotAStat": 1},
                      "ignored": {"NotAStat": "text", "Kills": ["a", 1], "Deaths": true}, "none": {}}})");
    const CQorStatSet& stats = server->slotStats[0];
    // Ranges include both ends: 3 and 10 kills pass, 2 and 11 do not. A single real is compared
    // with a small tolerance: floats near 1.5 lie about 1.19e-7 apart, so 1.5000004 and 1.4999996
    // are 3 steps away and pass, while 1.5000006 is 5 steps away and fails. A NaN lies in no
    // range.
    const struct
    {
        i64 kills;
        f32 time;
        const char* path;
        bool holds;
    } cases[] = {
        {2, 0, "p|range", false},
        {3, 0, "p|range", true},
        {10, 0, "p|range", true},
        {11, 0, "p|range", false},
        {4, 0, "p|exact", true},
        {5, 0, "p|exact", false},
        {0, 1.5000004f, "p|real", true},
        {0, 1.5000006f, "p|real", false},
        {0, 1.4999996f, "p|real", true},
        {0, 2.0f, "p|realRange", true},
        {0, 2.0001f, "p|realRange", false},
        {0, std::nanf(""), "p|realRange", false},
        {0, 0, "p|unknown", false},
        {0, 0, "p|ignored", true},
        {0, 0, "p|none", true},
        {0, 0, "p|missing", true},
    };
    for (const auto& c : cases)
    {
        Match(0, "Kills")->SetInt(c.kills);
        Match(0, "TimePlayed")->SetFloat(c.time);
        EXPECT_EQ(server->CheckAwardPrereqs(stats, c.path), c.holds) << c.path << " " << c.kills << " " << c.time;
    }
}

TEST_F(CAwardsTest, TwoEarnedAwardsFillTheSixArraysInListOrder)
{
    // With 7 kills the first entry holds, the second fails because it asks for exactly 0, and the
    // third holds because null sets no condition. So two awards are earned, and the 1000
    // experience of the second must not appear in any sum.
    Rewards(R"({"list": [
        {"prereqs": {"Kills": [1, 100]}, "content": {"player_xp": {"statname": "Kills", "scalar": 10.0, "max": 50.0},
                                                    "gold": 25, "medal": "gold_medal", "starcount": 3,
                                                    "statname": "Kills", "prestige_xp": 7}},
        {"prereqs": {"Kills": 0}, "content": {"player_xp": 1000}},
        {"prereqs": null, "content": {"player_xp": 5, "starcount": 4294967295, "other": 1}}]})");
    auto changes = Changes();
    Match(0, "Kills")->SetInt(7);
    server->EvaluateAwards(0, changes.get(), "list", 1.0f, 1.5f);
    const auto got = Awards(0);
    ASSERT_EQ(got.size(), 1u);
    const std::vector<u8>& m = got[0].bytes;
    ASSERT_EQ(m.size(), 8u + 96u);
    EXPECT_EQ(ReadAt<u32>(m, 0), 2u);
    EXPECT_EQ(ReadAt<u32>(m, 4), 0u);
    // The tail holds one packed array after another, each with one element per earned award. For n
    // awards the medals start at 0, the statistic names at 8n, the star counts at 16n, the
    // experience at 20n, the prestige experience at 28n and the gold at 36n. With n = 2 that gives
    // 0, 16, 32, 40, 56 and 72.
    const u64 t = 8;
    EXPECT_EQ(ReadAt<u64>(m, t + 0), Sym("gold_medal").Value());
    EXPECT_EQ(ReadAt<u64>(m, t + 8), ~0ull) << "no medal: the empty symbol";
    EXPECT_EQ(ReadAt<u64>(m, t + 16), Sym("Kills").Value());
    EXPECT_EQ(ReadAt<i32>(m, t + 32), 3);
    EXPECT_EQ(ReadAt<i32>(m, t + 36), -1) << "the star count's low 32 bits";
    EXPECT_EQ(ReadAt<i64>(m, t + 40), 50) << "min(7 x 10, 50)";
    EXPECT_EQ(ReadAt<i64>(m, t + 48), 5);
    EXPECT_EQ(ReadAt<i64>(m, t + 56), 7);
    EXPECT_EQ(ReadAt<i64>(m, t + 72), 37) << "25 x 1.5 truncated";
    // The set collects the sum over the earned awards, 50 + 5, while the message carries each
    // amount by itself.
    EXPECT_EQ(changes->Find(Sym("PlayerXP"))->GetInt(), 55);
    EXPECT_EQ(changes->Find(Sym("Gold"))->GetInt(), 37);
    EXPECT_EQ(changes->Find(Sym("PrestigeXP"))->GetInt(), 7);

    // With 3 kills the statistic grants 30.
    auto fewer = Changes();
    Match(0, "Kills")->SetInt(3);
    server->EvaluateAwards(0, fewer.get(), "list", 1.0f, 1.0f);
    const auto again = Awards(0);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(ReadAt<i64>(again[1].bytes, 8 + 40), 30);
}

TEST_F(CAwardsTest, ListsWithNothingEarnedStillSendZeroButEmptyListsSendNothing)
{
    // No kills are set, so "failing" earns nothing, yet its message goes out with a count of 0 and
    // no tail. An entry without prereqs, as in "huge", is earned.
    Rewards(R"({"failing": [{"prereqs": {"Kills": 99}, "content": {"gold": 1}}], "empty": [],
                "huge": [{"content": {"player_xp": 9223372036854775807, "gold": -9223372036854775807}}]})");
    auto changes = Changes();
    server->EvaluateAwards(1, changes.get(), "failing", 1.0f, 1.0f);
    server->EvaluateAwards(1, changes.get(), "empty", 1.0f, 1.0f);
    server->EvaluateAwards(1, changes.get(), "absent", 1.0f, 1.0f);
    auto got = Awards(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), 8u);
    EXPECT_EQ(ReadAt<u32>(got[0].bytes, 0), 0u);
    EXPECT_EQ(ReadAt<u32>(got[0].bytes, 4), 1u);
    // Products beyond the 64-bit range saturate instead of overflowing.
    server->EvaluateAwards(1, changes.get(), "huge", 4.0f, 4.0f);
    got = Awards(1);
    ASSERT_EQ(got.size(), 2u);
    // One award puts the experience at 20 and the gold at 36 of the tail, after the fixed 8 bytes.
    // Four times either amount leaves the range, so each stops at the limit on its own side.
    EXPECT_EQ(ReadAt<i64>(got[1].bytes, 8 + 20), INT64_MAX);
    EXPECT_EQ(ReadAt<i64>(got[1].bytes, 8 + 36), INT64_MIN);
}

TEST_F(CAwardsTest, TheMultipliersFollowThePlayerCountAtTheStart)
{
    Rewards(R"({"modifiers": {"player_xp_modifiers": [1.0, 2.0, 3.0], "player_gold_modifiers": [1.0, 4.0]},
                "end_of_match_rewards": {"FFA_REWARDS": [{"content": {"player_xp": 10, "gold": 10}}]}})");
    // Two players use the first multiplier, and each further player moves one place on: three give
    // 2.0 and 4.0, so 10 becomes 20 and 40. Four reach 3.0 for experience but run past the end of
    // the gold list. One player gets the same as two.
    const struct
    {
        u32 players;
        i64 xp;
        i64 gold;
    } cases[] = {{1, 10, 10}, {2, 10, 10}, {3, 20, 40}, {4, 30, 0}};
    for (const auto& c : cases)
    {
        server->occupiedLobbySlots = c.players;
        server->GrantEndOfMatchRewards();
        // Each pass adds a message to the ones already received, so the last one belongs to this
        // case.
        const auto got = Awards(0);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(ReadAt<i64>(got.back().bytes, 8 + 20), c.xp) << c.players;
        EXPECT_EQ(ReadAt<i64>(got.back().bytes, 8 + 36), c.gold) << c.players << ": a missing multiplier reads 0";
    }
}

TEST_F(CAwardsTest, OnlyPlayersStillHoldingTheirSlotAreServed)
{
    Rewards(R"({"end_of_match_rewards": {"FFA_REWARDS": [{"content": {"gold": 1}}],
                                         "TEAM_REWARDS": [{"content": {"gold": 2}}]}})");
    // Each slot is ruled out by a different check, so one missing check would show as a message
    // for that slot alone.
    server->match.lobbySlots[0].words[0] = 1; // a bot
    server->GetPlayer(1)->connection.dropped = true;
    lobby.entrants[2].id = SNSOnlineId{4, 555}; // another entrant took the slot
    server->GrantEndOfMatchRewards();
    for (u32 slot = 0; slot < 3; ++slot)
        EXPECT_TRUE(Awards(slot).empty()) << slot;

    // With the id restored slot 2 is served again, while slots 0 and 1 are still ruled out.
    lobby.entrants[2].id = server->slotIds[2];
    server->match.gameType = ZYR_SYM("team_deathmatch");
    server->GrantEndOfMatchRewards();
    const auto got = Awards(2);
    ASSERT_EQ(got.size(), 1u) << "the team list; the game type's own list is empty";

    // Without a document there is nothing at all.

    CJson none;
    // The progression document is taken away while the rewards stay loaded. The count of 1 below
    // is the message from the grant before, so this grant sent nothing.
    std::swap(server->progressionData.root, none.root);
    server->GrantEndOfMatchRewards();
    EXPECT_EQ(Awards(2).size(), 1u);
}

TEST_F(CAwardsTest, AGuestIsAwardedButItsProfileStaysAsItWas)
{
    // Three players use the second multiplier, so the list needs two entries for the 10 experience
    // to arrive unchanged.
    Rewards(R"({"modifiers": {"player_xp_modifiers": [1.0, 1.0]},
                "end_of_match_rewards": {"FFA_REWARDS": [{"content": {"player_xp": 10}}]}})");
    server->match.lobbySlots[1].words[0] = 2;
    server->GrantEndOfMatchRewards();
    EXPECT_EQ(Awards(1).size(), 1u);
    EXPECT_EQ(Stored(1, "PlayerXP")->GetInt(), 0);
    EXPECT_EQ(Stored(0, "PlayerXP")->GetInt(), 10);
    // The guest's update is left out before the penalties call, not just when the profile is
    // written.
    EXPECT_EQ(g_answer.calls, 2u) << "slots 0 and 2 only";
}

TEST_F(CAwardsTest, RankingsCarryTheRankedSlotsInOrder)
{
    // A -1 marks a place without a player. It is skipped and does not end the list, so slot 1
    // behind it is still sent: the count is 3 and the tail holds 2, 0, 1 as 64-bit values.
    const i64 order[8] = {2, 0, -1, 1, -1, -1, -1, -1};
    std::memcpy(server->rankingOrder, order, sizeof(order));
    server->SendPlayerRankings(kQorMatchGroup);
    PumpFor(6);
    const auto got = peers[1]->Of("SQorPlayerRankingsEvent");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].bytes.size(), 8u + 24u);
    EXPECT_EQ(ReadAt<u64>(got[0].bytes, 0), 3u);
    EXPECT_EQ(ReadAt<u64>(got[0].bytes, 8), 2u);
    EXPECT_EQ(ReadAt<u64>(got[0].bytes, 16), 0u);
    EXPECT_EQ(ReadAt<u64>(got[0].bytes, 24), 1u);
}

// ---- The profile update ----

TEST_F(CAwardsTest, LevelsSpendExperienceThroughTheThresholds)
{
    // Level 4 with 450 pays the last entry's 200 twice, which leaves 50 at level 6 with 2 x 4 gold
    // and 2 x 40 strands. Level 3 with 250 pays 150 once, and the 100 left cannot pay the 200
    // asked at level 4. The last case spends its experience to exactly 0, so a threshold that is
    // just met counts.
    const struct
    {
        i64 level;
        i64 xp;
        i64 newLevel;
        i64 left;
        i64 gold;
        i64 strands;
    } cases[] = {
        {3, 250, 4, 100, 3, 30},  // entry 2 once
        {4, 450, 6, 50, 8, 80},   // entry 3 twice
        {1, 99, 1, 99, 0, 0},     // not enough
        {0, 1000, 0, 1000, 0, 0}, // below level 1: no threshold at all
        {1, 350, 4, 0, 6, 60},    // 100 + 100 + 150
    };
    for (const auto& c : cases)
    {
        // Gold and strands are compared as totals, so each case has to start from an empty
        // profile.
        server->slotProfiles[0].ResetValues();
        Stored(0, "PlayerLevel")->SetInt(c.level);
        Stored(0, "PlayerXP")->SetInt(c.xp);
        auto changes = Changes();
        server->UpdatePlayerProfile(0, changes.get());
        EXPECT_EQ(Stored(0, "PlayerLevel")->GetInt(), c.newLevel) << c.level << "/" << c.xp;
        EXPECT_EQ(Stored(0, "PlayerXP")->GetInt(), c.left) << c.level << "/" << c.xp;
        EXPECT_EQ(Stored(0, "Gold")->GetInt(), c.gold) << c.level << "/" << c.xp;
        EXPECT_EQ(Stored(0, "Strands")->GetInt(), c.strands) << c.level << "/" << c.xp;
    }
    // A small last threshold against a huge experience counts its levels at once (and saturates its rewards).
    Progression(R"({"player_level_threshold": [{"threshold": 2, "reward": {"gold": 3}},
                                               {"threshold": 1, "reward": {"gold": 9223372036854775807}}]})");
    server->slotProfiles[0].ResetValues();
    Stored(0, "PlayerLevel")->SetInt(1);
    Stored(0, "PlayerXP")->SetInt(INT64_MAX);
    {
        auto changes = Changes();
        server->UpdatePlayerProfile(0, changes.get());
    }
    // Level 1 pays 2 and reaches level 2 with INT64_MAX - 2 experience left. At a price of 1 that
    // buys INT64_MAX - 2 more levels, which lands exactly on INT64_MAX. Paying level by level
    // would not finish in any useful time.
    EXPECT_EQ(Stored(0, "PlayerLevel")->GetInt(), INT64_MAX);
    EXPECT_EQ(Stored(0, "PlayerXP")->GetInt(), 0);
    EXPECT_EQ(Stored(0, "Gold")->GetInt(), INT64_MAX);

    // A threshold below 1 ends the levelling like 0 does (it would never use the experience up).
    Progression(R"({"player_level_threshold": [{"threshold": -5}]})");
    server->slotProfiles[0].ResetValues();
    Stored(0, "PlayerLevel")->SetInt(1);
    Stored(0, "PlayerXP")->SetInt(10);
    auto changes = Changes();
    server->UpdatePlayerProfile(0, changes.get());
    EXPECT_EQ(Stored(0, "PlayerLevel")->GetInt(), 1);
}

TEST_F(CAwardsTest, PrestigeRanksRiseUpToTheCap)
{
    // At 1000 a rank, rank 2 with 2500 rises to the cap of 3 and loses the 1500 left over; rank 3
    // loses its 10 as well. A rank already above the cap keeps rising and keeps its remainder: 5
    // with 2500 becomes 7 with 500. Below the cap an insufficient amount stays, and negative
    // values are left untouched.
    const struct
    {
        i64 rank;
        i64 xp;
        i64 newRank;
        i64 left;
    } cases[] = {{2, 2500, 3, 0},
                 {0, 1500, 1, 500},
                 {5, 2500, 7, 500},
                 {3, 10, 3, 0},
                 {1, 999, 1, 999},
                 {-5, -100, -5, -100},
                 // Above the cap the rank rises for as long as the experience lasts, without a step per rank.
                 {4, INT64_MAX, 4 + INT64_MAX / 1000, INT64_MAX % 1000}};
    for (const auto& c : cases)
    {
        server->slotProfiles[0].ResetValues();
        Stored(0, "PrestigeRank")->SetInt(c.rank);
        Stored(0, "PrestigeXP")->SetInt(c.xp);
        auto changes = Changes();
        server->UpdatePlayerProfile(0, changes.get());
        EXPECT_EQ(Stored(0, "PrestigeRank")->GetInt(), c.newRank) << c.rank << "/" << c.xp;
        EXPECT_EQ(Stored(0, "PrestigeXP")->GetInt(), c.left) << c.rank << "/" << c.xp;
    }
}

TEST_F(CAwardsTest, ThePenaltiesScriptsChangesAreBoundedAndRounded)
{
    // A deduction greater than the grant stops at 0, so -1000 on 300 does not store -700. Halves
    // end up rounded upwards: 297.5 is stored as 298 and 302.5 as 303.
    const struct
    {
        f32 xp;
        i64 granted;
        i64 stored;
    } cases[] = {{-1000.0f, 300, 0}, {-2.5f, 300, 298}, {2.5f, 300, 303}};
    // Without thresholds no experience is spent on levels, so the stored amount shows the script's
    // change alone.
    Progression(R"({})");
    for (const auto& c : cases)
    {
        server->slotProfiles[0].ResetValues();
        Stored(0, "PenaltyLevel")->SetFloat(2.0f);
        g_answer.xp = c.xp;
        g_answer.penalty = -5.0f;
        auto changes = Changes();
        changes->Find(Sym("PlayerXP"))->MergeInt(c.granted);
        server->UpdatePlayerProfile(0, changes.get());
        EXPECT_EQ(g_answer.seenXp, c.granted);
        EXPECT_EQ(Stored(0, "PlayerXP")->GetInt(), c.stored) << c.xp;
        EXPECT_FLOAT_EQ(Stored(0, "PenaltyLevel")->GetFloat(), 0.0f) << "a penalty of -5 on 2 adds -2";
        EXPECT_EQ(server->pendingPenalties, 0u);
    }
}

TEST_F(CAwardsTest, ASilentScriptDoesNotHoldTheMatchAndTheChangesGoOn)
{
    // The call is still made and reported as made, but ModifyAwards is not called, so the update
    // has to go on without an answer and keep the 40 experience as granted.
    g_answer.answer = false;
    auto changes = Changes();
    changes->Find(Sym("PlayerXP"))->MergeInt(40);
    server->UpdatePlayerProfile(0, changes.get());
    EXPECT_EQ(g_answer.calls, 1u);
    EXPECT_EQ(server->pendingPenalties, 0u) << "the pending count is cleared after the bound";
    EXPECT_EQ(Stored(0, "PlayerXP")->GetInt(), 40);
}

TEST_F(CAwardsTest, TheMatchFillsTheChangesByGameType)
{
    // The total of 9 is deliberately not 3 + 4, so the result shows whether a mode adds up hits
    // and misses or takes the total. The ranks differ in the same way: first alone is a win in
    // deathmatch, second as a team is a loss in team deathmatch.
    Match(0, "ChargeHit")->SetInt(3);
    Match(0, "ChargeMiss")->SetInt(4);
    Match(0, "ChargeTotal")->SetInt(9);
    Match(0, "Kills")->SetInt(5);
    Match(0, "IndividualRank")->SetInt(1);
    Match(0, "TeamRank")->SetInt(2);
    Match(0, "Class")->SetInt(2);
    Match(0, "LongestLife")->SetFloat(30.0f);
    server->slotProfiles[0].ResetValues();
    Stored(0, "LongestLife")->SetFloat(20.0f);
    Stored(0, "DisconnectTime1")->SetInt(1234);
    auto changes = Changes();
    server->UpdatePlayerProfile(0, changes.get());
    EXPECT_EQ(Stored(0, "DeathMatchChargeHit")->GetInt(), 3);
    EXPECT_EQ(Stored(0, "DeathMatchChargeTotal")->GetInt(), 7) << "hits plus misses in deathmatch";
    EXPECT_EQ(Stored(0, "DeathMatchWins")->GetInt(), 1);
    EXPECT_EQ(Stored(0, "DeathMatchKills")->GetInt(), 5);
    EXPECT_EQ(Stored(0, "TeamDeathMatchChargeTotal")->GetInt(), 0);
    EXPECT_EQ(Stored(0, "PlayedAsRanger")->GetInt(), 1);
    EXPECT_EQ(Stored(0, "DeathMatchPlayedAsRanger")->GetInt(), 1);
    EXPECT_FLOAT_EQ(Stored(0, "LongestLife")->GetFloat(), 30.0f) << "the stored best raised to the match's";
    EXPECT_EQ(Stored(0, "DisconnectTime1")->GetInt(), 1234);
    EXPECT_EQ(server->slotGameStats[0].Find(Sym("Kills"))->GetInt(), 5);

    // The match statistics stay as they are and the stored profile is emptied, so the differences
    // below come from the game type alone. The deathmatch total must then stay at 0.
    server->match.gameType = ZYR_SYM("team_deathmatch");
    server->slotProfiles[0].ResetValues();
    auto team = Changes();
    server->UpdatePlayerProfile(0, team.get());
    EXPECT_EQ(Stored(0, "TeamDeathMatchChargeTotal")->GetInt(), 9) << "the match's own total in team deathmatch";
    EXPECT_EQ(Stored(0, "TeamDeathMatchLosses")->GetInt(), 1);
    EXPECT_EQ(Stored(0, "TeamDeathMatchMVPs")->GetInt(), 1);
    EXPECT_EQ(Stored(0, "DeathMatchChargeTotal")->GetInt(), 0);
}

TEST_F(CAwardsTest, LevelTrophiesAreCheckedWithTheNewLevel)
{
    // The 200 experience pays exactly for the step from level 4 to 5. A check made with the old
    // level would miss the trophy that requires 5 and make one call fewer.
    Stored(0, "PlayerLevel")->SetInt(4);
    Stored(0, "PlayerXP")->SetInt(200);
    // The hook's counter keeps running, so each check compares the difference across one update.
    const u64 before = GetServerHookCalls(EQorServerHook::AwardTrophy);
    auto changes = Changes();
    server->UpdatePlayerProfile(0, changes.get());
    // Level 5 reaches "lvl_level_01" (5); the others have no requirement and are passed on too.
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::AwardTrophy) - before, 6u);
    Stored(0, "PlayerLevel")->SetInt(1);
    Stored(0, "PlayerXP")->SetInt(0);
    const u64 low = GetServerHookCalls(EQorServerHook::AwardTrophy);
    auto again = Changes();
    server->UpdatePlayerProfile(0, again.get());
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::AwardTrophy) - low, 5u) << "level 1 misses lvl_level_01";
}
} // namespace
