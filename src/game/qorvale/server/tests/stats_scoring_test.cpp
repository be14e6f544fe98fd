// Match statistics messages and score events as the match's peers receive them.
#include "game/qorvale/server/tests/server_test_support.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Drives the server's counter senders and score awards directly, then decodes the raw bytes that
// the two peers captured. Each test seats its own players after the fixture has joined both peers.
// In the message tests, counters change or an event is awarded, PumpFor lets the messages out, and
// Of picks them from the peer's capture by name. Statistics travel as these 24-byte records or,
// for a summary, as JSON text. Awards change three things that are checked together: the returned
// points, the PlayScore counter and the server's score tables.
struct SStatRecord
{
    u64 symbol;
    i64 mantissa;
    i32 exponent;
    u32 count;
};

std::vector<SStatRecord> Records(const std::vector<u8>& tail)
{
    std::vector<SStatRecord> out;
    // Adding to the offset, not subtracting from the unsigned size, keeps a tail shorter than 24
    // bytes from wrapping round. A partial record at the end is dropped silently, so callers check
    // the count.
    for (u64 offset = 0; offset + 24 <= tail.size(); offset += 24)
        out.push_back({ReadAt<u64>(tail, offset), ReadAt<i64>(tail, offset + 8), ReadAt<i32>(tail, offset + 16),
                       ReadAt<u32>(tail, offset + 20)});
    return out;
}

class CStatsScoringTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        MakeServer();
        a = AddPeer("a", 2, &idA);
        b = AddPeer("b", 4, &idB);
    }
    CTestPeer* a = nullptr;
    CTestPeer* b = nullptr;
    // AddPeer fills these ids and the tests pass them to AddPlayer, which ties a slot to a peer;
    // the same peer takes slot 2 in one test and slot 1 in another.
    u64 idA = 0;
    u64 idB = 0;
};
} // namespace

TEST_F(CStatsScoringTest, CounterValuesTravelAsMantissaAndExponent)
{
    server->AddPlayer(2, 0, idA, false);
    CQorStatSet& set = server->slotStats[2];
    set.Find(ZYR_SYM("Damage"))->MergeFloat(2.5f);
    set.Find(ZYR_SYM("LongestLife"))->MergeFloat(12.0f);
    set.Find(ZYR_SYM("ModeScore"))->MergeInt(-7);
    const CSymbol64 list[] = {ZYR_SYM("Damage"), ZYR_SYM("LongestLife"), ZYR_SYM("ModeScore"), ZYR_SYM("TimePlayed"),
                              ZYR_SYM("Missing")};
    server->SendGameStatsUpdate(kQorMatchGroup, 2, set, list, 5);
    PumpFor(5);
    const auto updates = a->Of("SQorGameStatsUpdate");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].key & 7, 2u);
    const std::vector<SStatRecord> records = Records(updates[0].bytes);
    ASSERT_EQ(records.size(), 4u) << "a missing counter is skipped";
    struct SCase
    {
        CSymbol64 name;
        i64 mantissa;
        i32 exponent;
    };
    // A value is mantissa times two to the power of exponent: 160 * 2^-6 is 2.5 and 3 * 2^2 is 12.
    // TimePlayed was not merged but exists, so it is sent as zero, unlike the missing counter.
    const SCase cases[] = {{ZYR_SYM("Damage"), 160, -6},
                           {ZYR_SYM("LongestLife"), 3, 2},
                           {ZYR_SYM("ModeScore"), -7, 0},
                           {ZYR_SYM("TimePlayed"), 0, 0}};
    for (u32 i = 0; i < 4; ++i)
    {
        EXPECT_EQ(records[i].symbol, cases[i].name.Value()) << i;
        EXPECT_EQ(records[i].mantissa, cases[i].mantissa) << i;
        EXPECT_EQ(records[i].exponent, cases[i].exponent) << i;
    }
}

TEST_F(CStatsScoringTest, ScoreboardServesOccupiedSlotsInTurnEverySecondCall)
{
    server->AddPlayer(1, 0, idA, false);
    server->AddPlayer(5, 1, idB, false);
    // The updates are keyed (newest only): each sending call's message is let out before the next.
    for (int i = 0; i < 8; ++i)
    {
        server->BroadcastStats("scoreboard", false);
        PumpFor(3);
    }
    const auto updates = a->Of("SQorGameStatsUpdate");
    ASSERT_EQ(updates.size(), 4u);
    const u64 slots[4] = {1, 5, 1, 5};
    for (u32 i = 0; i < 4; ++i)
    {
        EXPECT_EQ(updates[i].key & 7, slots[i]) << i;
        EXPECT_EQ(Records(updates[i].bytes).size(), 2u) << "Kills once, PlayScore; no record for a non-counter";
    }
    // Slot 5 was served last, so the turn wraps past the empty slots to 1, then skips the empty 2
    // and reaches 3. Four calls make two messages, six in all.
    server->AddPlayer(3, 0, ~0ull, true);
    for (int i = 0; i < 4; ++i)
    {
        server->BroadcastStats("scoreboard", false);
        PumpFor(3);
    }
    const auto later = a->Of("SQorGameStatsUpdate");
    ASSERT_EQ(later.size(), 6u);
    EXPECT_EQ(later[4].key & 7, 1u) << "the turn goes on from slot 6";
    EXPECT_EQ(later[5].key & 7, 3u) << "a new slot is served when the turn passes it";
}

TEST_F(CStatsScoringTest, SummaryOfAnAverageCarriesItsSumAndCount)
{
    server->AddPlayer(2, 0, idA, false);
    CQorStatCounter* streak = server->slotStats[2].Find(ZYR_SYM("SurvivalStreak"));
    // Merging 3 and 5 must send the sum 8 and the count 2, not the mean 4; dividing is left to the
    // reader.
    streak->MergeFloat(3.0f);
    streak->MergeFloat(5.0f);
    server->BroadcastStats("postround", true);
    PumpFor(5);
    const auto events = a->Of("SQorGameStatsEvent");
    ASSERT_EQ(events.size(), 1u);
    // The payload is a four-byte slot, the text and a closing zero. The string below is built up
    // to that zero, so there must be something beyond the slot to read.
    ASSERT_GT(events[0].bytes.size(), 5u);
    EXPECT_EQ(ReadAt<u32>(events[0].bytes, 0), 2u);
    EXPECT_EQ(events[0].bytes.back(), 0u);
    const std::string text(reinterpret_cast<const char*>(events[0].bytes.data() + 4));
    CJson parsed;
    ASSERT_EQ(parsed.ParseText(text.c_str(), text.size()), kOk) << text;
    EXPECT_EQ(parsed.GetReal("SurvivalStreak_avg", 0.0), 8.0);
    EXPECT_EQ(parsed.GetInt("SurvivalStreak_cnt", 0), 2);
}

TEST_F(CStatsScoringTest, ScoreEventPointsAndFirstBonuses)
{
    server->AddPlayer(2, 0, idA, false);
    server->AddPlayer(4, 1, idB, false);
    EXPECT_EQ(server->AwardScoreEvent(2, "test|event", 1.5f), 87);
    // The extra points go only with a first award. Slot 2's repeat drops to 15, while slot 4's
    // first try still earns 35, though slot 2 scored the event before it.
    EXPECT_EQ(server->AwardScoreEvent(2, "test|event", 1.0f), 15);
    EXPECT_EQ(server->AwardScoreEvent(4, "test|event", 1.0f), 35);
    EXPECT_EQ(server->AwardScoreEvent(6, "test|event", 1.0f), 0) << "empty slot";
    // This event gives 10 points per unit, so -0.55 makes -5.5, which is cut towards zero to -5
    // rather than rounded to -6.
    EXPECT_EQ(server->AwardScoreEvent(2, "test|negative", -0.55f), -5);
    EXPECT_EQ(server->GetStatInt(2, ZYR_SYM("PlayScore")), 87 + 15 - 5);
    EXPECT_EQ(server->scoreTableA.Find(ZYR_SYM("test|event"))->firstScorer, 2u);
    PumpFor(5);
    const auto toA = a->Of("SQorScoreEvent");
    ASSERT_EQ(toA.size(), 2u) << "only the configured event notifies, only its scorer";
    EXPECT_EQ(ReadAt<u64>(toA[0].bytes, 0), ZYR_SYM("test|event").Value());
    EXPECT_EQ(ReadAt<i32>(toA[0].bytes, 8), 87);
    EXPECT_EQ(ReadAt<f32>(toA[0].bytes, 12), 1.5f);
    // The low four bits hold the scorer's slot. Bit 0x20 comes with the first award to slot 2 and
    // to slot 4, bit 0x10 only with the very first one, and the repeat has neither.
    EXPECT_EQ(toA[0].bytes[16], 0x32u);
    EXPECT_EQ(toA[1].bytes[16], 0x02u);
    const auto toB = b->Of("SQorScoreEvent");
    ASSERT_EQ(toB.size(), 1u);
    EXPECT_EQ(ReadAt<i32>(toB[0].bytes, 8), 35);
    EXPECT_EQ(toB[0].bytes[16], 0x24u);
    // The event travels as a symbol, so its string must be registered with the peer before the
    // first message that uses it.
    EXPECT_LT(a->FirstIndexOf("SQorRegisterString"), a->FirstIndexOf("SQorScoreEvent"));

    // Table A is added into B before it is cleared, or its points would be lost. B then holds 87 +
    // 15 = 102 for slot 2 under this event.
    server->scoreTableB.Add(server->scoreTableA);
    server->scoreTableA.Clear();
    EXPECT_EQ(server->scoreTableA.Find(ZYR_SYM("test|event")), nullptr);
    EXPECT_EQ(server->scoreTableB.Find(ZYR_SYM("test|event"))->points[2], 102);
    EXPECT_EQ(server->scoreTableB.Points(4), 35);
}

TEST_F(CStatsScoringTest, CloakedPlayerScoresTheCloakFormOnlyWhereItIsConfigured)
{
    SQorPlayerRecord* record = server->AddPlayer(2, 0, idA, false);
    EXPECT_EQ(server->AwardScoreEvent(2, "mortality|player_kill", 1.0f), 1);
    record->flags |= SQorPlayerRecord::kCloaked;
    // The flag is looked at when the award is made: the same event name now scores as
    // "cloak|player_kill", worth 7 instead of 1.
    EXPECT_EQ(server->AwardScoreEvent(2, "mortality|player_kill", 1.0f), 7);
    EXPECT_NE(server->scoreTableA.Find(ZYR_SYM("cloak|player_kill")), nullptr);
    EXPECT_EQ(server->AwardScoreEvent(2, "test|negative", 1.0f), 10) << "no cloak form configured";
}

TEST_F(CStatsScoringTest, PropDamageScoresByKind)
{
    server->AddPlayer(2, 0, idA, false);
    EXPECT_EQ(server->ScorePropDamage(2, ZYR_SYM("shot"), 1, 0.0f), 3);
    EXPECT_EQ(server->GetStatInt(2, ZYR_SYM("Breakables")), 1);
    EXPECT_EQ(server->ScorePropDamage(2, ZYR_SYM("Charge"), 0, 0.0f), 0);
    EXPECT_EQ(server->ScorePropDamage(-1, ZYR_SYM("shot"), 1, 0.0f), 0);
    EXPECT_NE(server->scoreTableA.Find(ZYR_SYM("shot|prop_kill")), nullptr);
    // The award is worth 0 points but still enters its event in the table, so only the table shows
    // which event was chosen.
    EXPECT_EQ(server->ScorePropDamage(2, ZYR_SYM("glob"), 0, 2.0f), 0);
    EXPECT_NE(server->scoreTableA.Find(ZYR_SYM("carry|object_hit_prop")), nullptr);
}
