// Trophy events and derived statistics: the event reaches the player's peer with its value unless the slot is
// empty, the match is offline without rounds or the trophy is online-only while hosting; the collections per life,
// wasted shields and time played follow the match's counters.
#include "game/qorvale/server/players/trophies_and_stats.h"
#include "game/qorvale/server/tests/action_test_support.h"

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Fixture for trophy and statistics tests: the watcher listens for trophy events, and the trophy
// table holds one entry of each kind. The tests seat players, send events or set counters, then
// read back the peer's messages or the slot's statistics.
class CTrophiesStatsTest : public CActionTest
{
protected:
    void SetUp() override
    {
        CActionTest::SetUp();
        watcher->Listen("SQorTrophyEvent");
        // A non-zero round total keeps the match from counting as one without rounds; it is also
        // the factor in the time played expected below.
        server->match.roundTotal = 2;
        const char* trophies = R"({"lan_only": {"online_only": false}, "web_only": {"online_only": true}})";
        ASSERT_EQ(server->trophyConfig.ParseText(trophies, std::strlen(trophies)), kOk);
        ASSERT_EQ(server->trophyConfig.BuildCache(), kOk);
    }
    // The lookup result is used without a null check, so name must be a statistic the slot already
    // holds.
    void SetStat(u32 slot, const char* name, i64 value)
    {
        server->slotStats[slot].Find(CSymbol64(CSymbol64::HashString(name)))->SetInt(value);
    }
};

TEST_F(CTrophiesStatsTest, ATrophyReachesItsPlayersPeerWithItsValueUnlessRuledOut)
{
    // Passing watcherId ties slot 0 to the listening peer, so what goes to that player shows up in
    // Received.
    Seat(0, 1, "{}", {0, 0, 0}, watcherId);
    server->flags |= kQorEnvHosting;
    SendTrophyEvent(*server, 0, ZYR_SYM("lan_only"), 2.5f);
    SendTrophyEvent(*server, 0, ZYR_SYM("web_only"), 1.0f);
    // Nobody was seated in slot 4, so this event has no peer to go to.
    SendTrophyEvent(*server, 4, ZYR_SYM("lan_only"), 1.0f);
    PumpFor(3);
    std::vector<CTestPeer::SMessage> events = Received("SQorTrophyEvent");
    // Of the three sends one arrives: web_only is ruled out by the hosting flag and slot 4 is
    // empty.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].bytes.size(), 16u);
    EXPECT_EQ(At<u32>(events[0].bytes, 0), 0u);
    EXPECT_EQ(At<f32>(events[0].bytes, 4), 2.5f);
    EXPECT_EQ(At<u64>(events[0].bytes, 8), ZYR_SYM("lan_only").Value());

    // The cast comes before the complement so that the mask keeps all the upper bits set and
    // clears just the hosting one.
    server->flags &= ~static_cast<u64>(kQorEnvHosting);
    SendTrophyEvent(*server, 0, ZYR_SYM("web_only"), 1.0f);
    PumpFor(3);
    // Received still holds the first event, so 2 means that exactly one more came.
    EXPECT_EQ(Received("SQorTrophyEvent").size(), 2u) << "online-only counts only while hosting";
}

// A life count is deaths plus one, with integer division: 7 / (2 + 1) is 2 and 9 / 3 is 3. Wasted
// shields are what is left of the total, 10 - 3 - 4 = 3, and time played is 2 rounds of 90
// seconds.
TEST_F(CTrophiesStatsTest, DerivedStatisticsFollowTheMatchCounters)
{
    Seat(0, 1, "{}");
    server->match.roundLength = 90.0f;
    SetStat(0, "CollectionMatchTribs", 7);
    SetStat(0, "CollectionMatchDebris", 9);
    SetStat(0, "Deaths", 2);
    SetStat(0, "ShieldTotal", 10);
    SetStat(0, "ShieldPerfect", 3);
    SetStat(0, "ShieldImperfect", 4);
    // Slot 1 has no seated player, yet its derived values are expected as well.
    SetStat(1, "CollectionMatchTribs", 5);
    FillDerivedStats(*server);
    EXPECT_EQ(Stat(0, "CollectionPerLifeTribs"), 2) << "7 / 3";
    EXPECT_EQ(Stat(0, "CollectionPerLifeDebris"), 3);
    EXPECT_EQ(Stat(0, "ShieldWasted"), 3);
    EXPECT_EQ(Stat(1, "CollectionPerLifeTribs"), 5) << "no deaths: the match collection";
    EXPECT_EQ(server->slotStats[0].Find(ZYR_SYM("TimePlayed"))->GetFloat(), 180.0f);
}
} // namespace
