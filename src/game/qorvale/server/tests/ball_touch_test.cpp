// The ball game's touches: saves by the threatened team, shot attempts, the repeated-shot filter, the history's
// one entry per player and the ownership times.
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/region_event.h"

#include <cinttypes>
#include <cmath>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Feeds touches straight into BallInteract and reads back the players' stats, the messages sent
// and the ball's slot array, without running the ball step. The ball rests at the origin, so
// whether a touch counts as a defence depends on the velocity passed in, the threatened team and
// the goal region made in SetUp. Slots 0 and 1 play for team 1, slots 2 and 3 for team 2. Touches
// build on one another through the history, so their order within a test matters.
class CBallTouchTest : public CActionTest
{
protected:
    std::string CommonExtra() const override
    {
        char hex[32];
        // The game type is keyed by the hash of its name as 16 hexadecimal digits, padded with
        // zeros, and must match the symbol set in SetUp.
        std::snprintf(hex, sizeof(hex), "%016" PRIx64, CSymbol64::HashString("form_ball"));
        return std::string(R"("game_type": {")") + hex +
               R"(": {"ownership": {"shoot": {"timeout": 1.0}}, "defense": {"time_to_goal": 2.0, "timeout": 3.0}}},)";
    }
    void SetUp() override
    {
        CActionTest::SetUp();
        server->match.gameType = Sym("form_ball");
        watcher->Listen("SQorBallInteract");
        server->ballId = Make("actor|npc|ball", {0, 0, 0})->id;
        // Team 1's goal lies ten units ahead along +z.
        CPhRegionEvent* goal = server->GetZone()->regionEvents.At(server->GetZone()->CreateRegionEvent());
        goal->name = Sym("goal2");
        goal->AddSphere({0, 0, 10}, 2.0f);
        // The shape is updated after the sphere is added, so that the region covers the goal
        // before any touch is judged against it.
        ASSERT_EQ(goal->UpdateShape(), kOk);
        for (u32 slot = 0; slot < 4; ++slot)
            Seat(slot, slot < 2 ? 1 : 2, "{}", {3.0f * static_cast<f32>(slot) + 5.0f, 0, 0});
    }
    std::vector<u32> HistorySlots() const
    {
        std::vector<u32> out;
        // The low four bits of an entry's word hold the player's slot; an empty entry reads 8.
        for (const SQorBallSlot& entry : server->ballSlots)
            out.push_back(entry.word & 0xF);
        return out;
    }
};

TEST_F(CBallTouchTest, AGrabByTheThreatenedTeamIsASaveAndNamesTheAttacker)
{
    server->ballThreatenedTeam = 1;
    server->BallInteract(3, 6, {0, 0, 1}, 0.0f); // an enemy's shot
    // At speed 10 the goal's centre, 10 away, is one second off, within the time_to_goal of 2.
    server->BallInteract(0, 2, {0, 0, 10}, 0.0f);
    EXPECT_EQ(Stat(0, "FormballSaves"), 1);
    EXPECT_EQ(Stat(3, "FormballAttempts"), 1);
    EXPECT_EQ(server->ballPlayers[0], -1);
    EXPECT_EQ(server->ballPlayers[1], -1);
    EXPECT_EQ(server->ballTimer, 0.0f);
}

TEST_F(CBallTouchTest, DefenceNeedsTheBallHeadingForTheOwnGoal)
{
    struct SCase
    {
        const char* what;
        u32 threatened;
        CVector3 velocity;
        i64 saves;
    };
    // At speed 1 even the near side of the goal, 8 units away, takes 8 seconds, far beyond the
    // limit of 2.
    const SCase cases[] = {{"heading for it", 1, {0, 0, 10}, 1},
                           {"too slow to reach it in time", 1, {0, 0, 1}, 0},
                           {"heading away", 1, {0, 0, -10}, 0},
                           {"another team threatened", 2, {0, 0, 10}, 0}};
    // The stat is not reset between cases, so each case is compared with the running total, which
    // stays at 1 after the first.
    i64 total = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        server->ballThreatenedTeam = c.threatened;
        server->BallInteract(1, 2, c.velocity, 0.0f);
        total += c.saves;
        EXPECT_EQ(Stat(1, "FormballSaves"), total);
    }
}

TEST_F(CBallTouchTest, ASaveWithoutAnOpponentInTheHistoryGivesNoAttempt)
{
    server->ballThreatenedTeam = 1;
    server->BallInteract(1, 1, {0, 0, 0}, 0.0f); // a team mate's carry, outside any threat
    // The threat is set again so that the second touch starts from it whatever the first touch
    // left behind.
    server->ballThreatenedTeam = 1;
    server->BallInteract(0, 2, {0, 0, 10}, 0.0f);
    EXPECT_EQ(Stat(0, "FormballSaves"), 1);
    for (u32 slot = 1; slot < 4; ++slot)
        EXPECT_EQ(Stat(slot, "FormballAttempts"), 0);
}

TEST_F(CBallTouchTest, ARepeatedShotWithinTheWindowIsNotSentAgain)
{
    server->BallInteract(2, 6, {0, 0, 1}, 0.0f);
    server->BallInteract(2, 6, {0, 0, 1}, 0.0f);
    // The ball step counts the newest entry's time down by half a second.
    const f32 later = 0.5f;
    std::memcpy(server->ballSlots[0].bytes + 12, &later, 4);
    server->BallInteract(2, 6, {0, 0, 1}, 0.0f);
    const std::vector<CTestPeer::SMessage> sent = Received("SQorBallInteract");
    // The first and third shots are sent. The second comes while the newest entry still has its
    // full time, so it is held back.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 24u);
    // The first word packs slot 2, team 2 in the next four bits and kind 6 from bit 8: 2 + 32 +
    // 1536 = 1570.
    EXPECT_EQ(At<u32>(sent[0].bytes, 0), 2u | 2u << 4 | 6u << 8);
    EXPECT_EQ(At<f32>(sent[0].bytes, 16), 1.0f);
}

TEST_F(CBallTouchTest, TheHistoryHoldsEachPlayerOnceNewestFirst)
{
    for (u32 slot : {0u, 1u, 2u, 1u})
        server->BallInteract(slot, 5, {0, 0, 0}, 0.0f);
    // After 0, 1, 2 the order is 2, 1, 0; the second touch by 1 moves it to the front instead of
    // adding an entry, which leaves the last place empty.
    EXPECT_EQ(HistorySlots(), (std::vector<u32>{1, 2, 0, 8}));
    server->BallInteract(3, 5, {0, 0, 0}, 0.0f);
    server->BallInteract(0, 5, {0, 0, 0}, 0.0f);
    // Player 3 goes in front, giving 3, 1, 2, 0, and then 0 moves from the last place to the
    // first.
    EXPECT_EQ(HistorySlots(), (std::vector<u32>{0, 3, 1, 2}));
    // A kind without an ownership time lasts for ever.
    const std::vector<CTestPeer::SMessage> sent = Received("SQorBallInteract");
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::isinf(At<f32>(sent[0].bytes, 16)));
}

TEST_F(CBallTouchTest, NothingHappensWithoutABall)
{
    server->ballId = ~0ull;
    server->BallInteract(0, 2, {0, 0, 10}, 0.0f);
    EXPECT_TRUE(Received("SQorBallInteract").empty());
    EXPECT_EQ(HistorySlots(), (std::vector<u32>{8, 8, 8, 8}));
}
} // namespace
