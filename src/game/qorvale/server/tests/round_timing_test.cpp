// Round counts and lengths, time scaling and the lives recorded when a round ends.
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Sets match fields by hand and calls the round functions directly, so no test waits for real
// time. The fixture writes the round tables into the common configuration before it makes the
// server. ConfigureRounds then picks rows from them, ResetRoundSettings goes back to the unset
// state, and CheckRoundEnd measures round time against round length and moves the match state on.
class CRoundTimingTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        std::string config = kTestCommonConfig;
        // Position 1 is just behind the opening brace, and the trailing comma joins the new
        // members to the existing ones.
        config.insert(1, R"("match_length": [[1, 3], [2, 5]], "round_length": [[0, 90], [1, 60]],
                            "round_extra_time": 5,)");
        WriteJson(m_json, "common_config.json", config);
        MakeServer();
    }
};
} // namespace

TEST_F(CRoundTimingTest, TheRowsGiveTheRoundTotalAndLengthPlusTheExtraTime)
{
    // Leftovers of an earlier match, planted so that the checks below show ConfigureRounds
    // replacing them.
    server->match.lobbySlots[4].words[0] = 1;
    std::strcpy(server->match.loadouts[4].text, "{}");
    server->match.allianceScores[3] = 7;
    server->match.creaturePool.kinds[SCreaturePool::kGlob].live = 2;
    server->match.creaturePool.pending = 0;
    // The two numbers pick rows by position: row 1 of match_length is [2, 5], giving 5 rounds, and
    // row 1 of round_length gives 60 + 5 = 65. A lookup by first number would give 3 rounds.
    server->ConfigureRounds(ZYR_SYM("t_arena"), ZYR_SYM("deathmatch"), 1, 1);
    EXPECT_EQ(server->match.creaturePool.kinds[SCreaturePool::kGlob].live, 0u) << "a fresh creature pool";
    EXPECT_EQ(server->match.creaturePool.pending, -1);
    EXPECT_EQ(server->match.roundTotal, 5u);
    EXPECT_EQ(server->match.roundLength, 65.0f);
    EXPECT_EQ(server->match.roundNumber, 0u);
    EXPECT_EQ(server->match.roundTime, 0.0f);
    EXPECT_EQ(server->match.platform, ZYR_SYM("t_arena"));
    EXPECT_EQ(server->match.lobbySlots[4].words[0], 0x3cu) << "an empty slot word";
    EXPECT_EQ(server->match.loadouts[4].text[0], '\0');
    EXPECT_EQ(server->match.allianceScores[3], 0u);
    // A row the tables lack gives 0 rounds and only the extra time.
    server->ConfigureRounds(ZYR_SYM("t_arena"), ZYR_SYM("deathmatch"), 7, 7);
    EXPECT_EQ(server->match.roundTotal, 0u);
    EXPECT_EQ(server->match.roundLength, 5.0f);

    server->match.tribsPool.liveTribs = 12;
    server->ResetRoundSettings();
    EXPECT_EQ(server->match.tribsPool.liveTribs, 0u) << "the trib pool's count starts again";
    // The unset state differs from the zero rounds a lacking row gives: all bits set, and an
    // infinite length.
    EXPECT_EQ(server->match.roundTotal, ~0ull);
    EXPECT_TRUE(std::isinf(server->match.roundLength));
    EXPECT_TRUE(server->match.gameType.IsEmpty());
}

TEST_F(CRoundTimingTest, TimeScalingKeepsThePhysicsRateAboveItsFloor)
{
    struct SCase
    {
        f32 game;
        f32 physics;
        f32 timeScale;
        f32 rate;
    };
    // The game scale passes through as given, even 0, while a physics rate of 0 or -3 is raised to
    // 0.001.
    const SCase cases[] = {
        {0.5f, 0.5f, 0.5f, 0.5f}, {0.0f, 0.0f, 0.0f, 0.001f}, {1.0f, -3.0f, 1.0f, 0.001f}, {2.0f, 1.0f, 2.0f, 1.0f}};
    for (const SCase& c : cases)
    {
        server->SetTimeScaling(c.game, c.physics);
        EXPECT_EQ(server->timeScale, c.timeScale) << c.game;
        EXPECT_EQ(server->physicsTimeRate, c.rate) << c.physics;
    }
}

TEST_F(CRoundTimingTest, TheRoundsEndRecordsTheLivesStillRunning)
{
    SQorPlayerRecord* alive = server->AddPlayer(0, 0, ~0ull, true);
    SQorPlayerRecord* gone = server->AddPlayer(1, 1, ~0ull, true);
    // This life runs from 20 to the round's end at 50, hence the 30 recorded below; the dropped
    // player gets no entry.
    alive->reviveRoundTime = 20.0f;
    gone->connection.dropped = true;
    server->matchState = kMatchStatePlaying;
    server->match.roundTotal = 3;
    server->match.roundNumber = 0;
    server->match.roundLength = 0.0f;
    server->match.roundTime = 0.0f;
    // Length 0 and time 0: progress 0, the round goes on.
    EXPECT_EQ(server->CheckRoundEnd(0.0f), 0.0f);
    EXPECT_EQ(server->matchState, kMatchStatePlaying);
    server->match.roundLength = 50.0f;
    server->match.roundTime = 25.0f;
    // Progress is 25 / 50; the step of 0.1 is not added to the round time, or this would be 0.502.
    EXPECT_EQ(server->CheckRoundEnd(0.1f), 0.5f);
    server->match.roundTime = 50.0f;
    EXPECT_EQ(server->CheckRoundEnd(0.1f), 0.0f);
    EXPECT_EQ(server->matchState, kMatchStatePostRound) << "rounds are left";
    EXPECT_FLOAT_EQ(server->slotStats[0].Find(ZYR_SYM("LongestLife"))->GetFloat(), 30.0f);
    EXPECT_EQ(server->slotStats[1].Find(ZYR_SYM("LongestLife"))->count, 0u);
    // The last round ends the match instead.
    server->matchState = kMatchStatePlaying;
    // Rounds count from 0, so 2 is the last of 3. The time still stands at the full 50, so the
    // next check ends the round again.
    server->match.roundNumber = 2;
    server->CheckRoundEnd(0.1f);
    EXPECT_EQ(server->matchState, kMatchStateMatchEnding);
}
