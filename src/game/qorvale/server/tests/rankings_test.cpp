// Player and alliance rankings and the alliance scores.
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Checks how scores become places and how alliance scores are added up. Seat fills slots from rows
// and writes the two scores into the slots' statistics, ComputeRankings turns them into rank
// statistics, an ordered slot list and a count, and Stat and Order read these back. The alliance
// score test calls the adding functions directly and follows both the match's score and the
// credited player's ModeScore.
struct SPlayer
{
    u32 slot;
    u32 alliance;
    i64 playScore;
    i64 modeScore;
};

class CRankingsTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        MakeServer();
    }
    void Seat(const std::vector<SPlayer>& players)
    {
        for (const SPlayer& p : players)
        {
            ASSERT_NE(server->AddPlayer(p.slot, p.alliance, ~0ull, true), nullptr);
            server->slotStats[p.slot].Find(ZYR_SYM("PlayScore"))->SetInt(p.playScore);
            server->slotStats[p.slot].Find(ZYR_SYM("ModeScore"))->SetInt(p.modeScore);
        }
    }
    i64 Stat(u32 slot, const char* name) { return server->GetStatInt(slot, CSymbol64(CSymbol64::HashString(name))); }
    std::vector<i64> Order() { return std::vector<i64>(server->rankingOrder, server->rankingOrder + 8); }
};
} // namespace

TEST_F(CRankingsTest, TiedScoresShareTheBetterPlaceAndTheNextScoreTakesItsPosition)
{
    // Scores 10, 7, 7, 3 give places 1, 2, 2, 4: the tie uses up place 3.
    Seat({{0, 0, 10, 0}, {1, 1, 7, 0}, {2, 2, 7, 0}, {3, 3, 3, 0}});
    server->ComputeRankings();
    EXPECT_EQ(Stat(0, "IndividualRank"), 1);
    EXPECT_EQ(Stat(1, "IndividualRank"), 2);
    EXPECT_EQ(Stat(2, "IndividualRank"), 2);
    EXPECT_EQ(Stat(3, "IndividualRank"), 4);
    // Alone in their alliances, each ranks first within it; equal scores keep slot order.
    for (u32 slot = 0; slot < 4; ++slot)
        EXPECT_EQ(Stat(slot, "RankWithinTeam"), 1) << slot;
    EXPECT_EQ(Order(), (std::vector<i64>{0, 1, 2, 3, -1, -1, -1, -1}));
    EXPECT_EQ(server->rankingCount, 4);
}

TEST_F(CRankingsTest, FreeForAllOrderFollowsScoresAndEmptySlotsKeepTheirStatistics)
{
    // Slot 0 stays without a player, so 77 is a marker that ComputeRankings must leave alone.
    server->slotStats[0].Find(ZYR_SYM("IndividualRank"))->SetInt(77);
    Seat({{4, 0, 5, 0}, {1, 1, 9, 0}});
    server->ComputeRankings();
    EXPECT_EQ(Order(), (std::vector<i64>{1, 4, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(server->rankingCount, 2);
    EXPECT_EQ(Stat(0, "IndividualRank"), 77);
    EXPECT_EQ(Stat(1, "TeamRank"), 1);
    EXPECT_EQ(Stat(4, "TeamRank"), 2);
}

TEST_F(CRankingsTest, TeamGameRanksAlliancesByModeThenPlayTotalsAndListsThemAllianceByAlliance)
{
    server->match.gameType = ZYR_SYM("team_deathmatch");
    struct SCase
    {
        const char* what;
        std::vector<SPlayer> players;
        std::vector<i64> teamRanks; // by slot 0-3
        std::vector<i64> order;
    };
    // In the first case slots 0 and 2 total mode 1 + 2 = 3 and play 4 + 1 = 5, slots 1 and 3 total
    // 3 + 0 = 3 and 2 + 3 = 5, a full tie. In the second, play 11 beats 5; in the third, mode 3
    // beats 2 although play is 5 against 41. Inside an alliance the play score sets the order, so
    // slot 3 precedes slot 1 despite its lower mode score.
    const SCase cases[] = {
        {"equal totals share place 1",
         {{0, 0, 4, 1}, {1, 1, 2, 3}, {2, 0, 1, 2}, {3, 1, 3, 0}},
         {1, 1, 1, 1},
         {0, 2, 3, 1, -1, -1, -1, -1}},
        {"the play total breaks a mode tie",
         {{0, 0, 4, 1}, {1, 1, 2, 3}, {2, 0, 1, 2}, {3, 1, 9, 0}},
         {2, 1, 2, 1},
         {3, 1, 0, 2, -1, -1, -1, -1}},
        {"the mode total comes first",
         {{0, 0, 40, 1}, {1, 1, 2, 3}, {2, 0, 1, 1}, {3, 1, 3, 0}},
         {2, 1, 2, 1},
         {3, 1, 0, 2, -1, -1, -1, -1}},
    };
    for (const SCase& c : cases)
    {
        server->ReleasePlayers();
        Seat(c.players);
        server->ComputeRankings();
        for (u32 slot = 0; slot < 4; ++slot)
            EXPECT_EQ(Stat(slot, "TeamRank"), c.teamRanks[slot]) << c.what << " slot " << slot;
        EXPECT_EQ(Order(), c.order) << c.what;
        EXPECT_EQ(server->rankingCount, 4) << c.what;
    }
    EXPECT_EQ(Stat(3, "RankWithinTeam"), 1);
    EXPECT_EQ(Stat(1, "RankWithinTeam"), 2);
}

TEST_F(CRankingsTest, AllianceScoresStayWithinAByteAndCreditTheLowestSlot)
{
    // Slot 5 is seated before slot 3, so a credit to slot 3 shows that the slot number counts and
    // not the order of joining.
    Seat({{5, 2, 0, 0}, {3, 2, 0, 0}, {1, 4, 0, 0}, {6, 0, 0, 0}});
    struct SCase
    {
        i64 before;
        i64 amount;
        u32 after;
    };
    const SCase cases[] = {{250, 10, 255}, {10, 5, 15}, {3, -10, 0}, {0, -1, 0}, {200, 1000000, 255}};
    for (const SCase& c : cases)
    {
        // The score is set anew for each case, but ModeScore adds up across them and takes the
        // full amounts: 250 + 10 stops at 255, yet the player gains 10.
        server->match.allianceScores[2] = static_cast<u32>(c.before);
        server->AddAllianceScore(2, c.amount);
        EXPECT_EQ(server->match.allianceScores[2], c.after) << c.before << " + " << c.amount;
    }
    // Every amount went to the alliance's lowest slot (3), none to slot 5.
    EXPECT_EQ(Stat(3, "ModeScore"), 10 + 5 - 10 - 1 + 1000000);
    EXPECT_EQ(Stat(5, "ModeScore"), 0);
    // An alliance without a player changes only its score.
    server->AddAllianceScore(7, 4);
    EXPECT_EQ(server->match.allianceScores[7], 4u);

    for (u32& score : server->match.allianceScores)
        score = 0;
    // Alliances 4 and 0 have players and gain 3; alliance 7 has none and gets nothing here, unlike
    // in the direct call above.
    server->AddScoreToOtherAlliances(2, 3);
    EXPECT_EQ(server->match.allianceScores[2], 0u);
    EXPECT_EQ(server->match.allianceScores[4], 3u);
    EXPECT_EQ(server->match.allianceScores[0], 3u);
    EXPECT_EQ(server->match.allianceScores[7], 0u);
    EXPECT_EQ(Stat(1, "ModeScore"), 3);
    EXPECT_EQ(Stat(6, "ModeScore"), 3);
}
