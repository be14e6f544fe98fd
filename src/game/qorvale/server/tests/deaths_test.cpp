// Deaths, kills and assists: who gets the credit, the death message and the statistics.
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Slots 0 (alliance 0, the victim), 1 and 2 (alliance 1), 3 (alliance 0); a peer of the match receives the events.
class CDeathsTest : public CServerTest
{
protected:
    // Both configuration files are written before MakeServer(), so that the server starts with the
    // reset time and the trophy steps the tests count on. Tests then act on the four records
    // directly and read the outcome from the statistics and from what the peer received.
    void SetUp() override
    {
        CServerTest::SetUp();
        std::string config = kTestCommonConfig;
        // Position 1 is just behind the opening brace of the common configuration, and the
        // trailing comma joins the new member to the ones that follow. The text must therefore
        // start with the brace and hold at least one member.
        config.insert(1, R"("killer_reset_time": 5.0,)");
        WriteJson(m_json, "common_config.json", config);
        WriteJson(m_json, "trophy_config.json", R"({"kills_01": {"required": 1.0}, "kills_02": {"required": 5.0},
                                                     "kills_03": {"required": 10.0}, "kills_04": {"required": 20.0}})");
        MakeServer();
        // AddPeer fills in the id, and only the victim's record is made with it; the other three
        // pass all ones in its place.
        u64 id = 0;
        peer = AddPeer("watcher", 0, &id);
        victim = server->AddPlayer(0, 0, id, false);
        a = server->AddPlayer(1, 1, ~0ull, true);
        b = server->AddPlayer(2, 1, ~0ull, true);
        friendOfVictim = server->AddPlayer(3, 0, ~0ull, true);
        // Set by hand because deaths are counted only in a live state; before a round KillPlayer
        // would merely mark the player and every statistic below would stay 0.
        server->matchState = kMatchStatePlaying;
    }
    // Damage by dealer, then time passes for the victim (the per-player step's count of its timers).
    void Hit(u32 dealer, const char* kind, f32 thenSeconds)
    {
        // The credit comes first because it restarts sinceHit; adding the seconds earlier would
        // lose them. After Hit(1, "shot", 6.0f) the victim was last hit 6 seconds ago.
        server->CreditDamage(victim, dealer, CSymbol64(CSymbol64::HashString(kind)));
        victim->sinceHit += thenSeconds;
        victim->sincePreviousHit += thenSeconds;
    }
    i64 Stat(u32 slot, const char* name) { return server->GetStatInt(slot, CSymbol64(CSymbol64::HashString(name))); }
    f32 RealStat(u32 slot, const char* name)
    {
        return server->slotStats[slot].Find(CSymbol64(CSymbol64::HashString(name)))->GetFloat();
    }
    std::vector<u16> Deaths()
    {
        // Messages reach the peer only by pumping. The peer keeps all it has received, so a second
        // call returns the earlier deaths too, and an unchanged size proves that no new death was
        // announced.
        PumpFor(5);
        std::vector<u16> out;
        for (const CTestPeer::SMessage& m : peer->Of("SQorPlayerDeath"))
        {
            EXPECT_EQ(m.bytes.size(), 2u);
            out.push_back(ReadAt<u16>(m.bytes, 0));
        }
        return out;
    }

    CTestPeer* peer = nullptr;
    SQorPlayerRecord* victim = nullptr;
    SQorPlayerRecord* a = nullptr;
    SQorPlayerRecord* b = nullptr;
    SQorPlayerRecord* friendOfVictim = nullptr;
};
} // namespace

TEST_F(CDeathsTest, TheLastEnemyWithinTheResetTimeKillsAndThePreviousOneAssists)
{
    Hit(1, "shot", 1.0f);
    Hit(2, "Charge", 1.0f);
    // The last hit is 1 second old and the one before it 2 seconds, both inside the reset time of
    // 5, so player 2 gets the kill and player 1 the assist.
    server->KillPlayer(victim, CQorServer::kDeathFell);
    // Killer 2 | victim 0 << 4 | cause 2 << 8.
    EXPECT_EQ(Deaths(), (std::vector<u16>{0x0202}));
    EXPECT_EQ(Stat(2, "Kills"), 1);
    // The kind of the last hit is appended to the statistic's name, for the killer as well as for
    // the victim.
    EXPECT_EQ(Stat(2, "KillsCharge"), 1);
    EXPECT_EQ(Stat(0, "DeathsCharge"), 1);
    EXPECT_EQ(Stat(2, "Killstreak"), 1);
    // The streak is held twice, as a counter in the record and as a statistic of the slot, and
    // both must move together.
    EXPECT_EQ(b->killStreak, 1u);
    EXPECT_EQ(Stat(1, "KillAssists"), 1);
    EXPECT_EQ(Stat(1, "Kills"), 0);
    EXPECT_EQ(Stat(0, "Deaths"), 1);
    EXPECT_EQ(Stat(0, "Suicides"), 0);
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::AwardTrophy), 1u) << "kills_01 reached, kills_02 not";
    // This flag is what the second KillPlayer below runs into: a player already out of play gets
    // neither a message nor another death.
    EXPECT_NE(victim->flags & SQorPlayerRecord::kOutOfPlay, 0u);

    // Killing the dead player again does nothing.
    server->KillPlayer(victim, CQorServer::kDeathFell);
    EXPECT_EQ(Deaths().size(), 1u);
    EXPECT_EQ(Stat(0, "Deaths"), 1);
}

TEST_F(CDeathsTest, CreditRules)
{
    struct SCase
    {
        const char* what;
        std::vector<std::pair<u32, const char*>> hits; // each followed by one second
        u32 lastDamager;
        u32 previousDamager;
        const char* lastKind;
    };
    // Slot 8 stands for nobody. In the third case player 1 hits, then player 2 takes over as last
    // damager and 1 becomes the previous one; the second hit by 2 changes only the kind to "throw"
    // and must not push 1 out, or 1 would lose the assist.
    const SCase cases[] = {
        {"a friend's damage credits nothing", {{3, "shot"}}, 8, 8, ""},
        {"ignored damage keeps damager and kind", {{1, "shot"}, {2, "ignored"}}, 1, 8, "shot"},
        {"two hits by one player keep the previous damager", {{1, "shot"}, {2, "shot"}, {2, "throw"}}, 2, 1, "throw"},
        {"a dealer without a record credits nothing", {{6, "shot"}}, 8, 8, ""},
    };
    for (const SCase& c : cases)
    {
        // All cases share one victim, so what the case before left behind is wiped first.
        victim->lastDamager = victim->previousDamager = 8;
        victim->lastDamageKind = CSymbol64();
        victim->sinceHit = 0.0f;
        for (const auto& hit : c.hits)
            Hit(hit.first, hit.second, 1.0f);
        EXPECT_EQ(victim->lastDamager, c.lastDamager) << c.what;
        EXPECT_EQ(victim->previousDamager, c.previousDamager) << c.what;
        // An empty kind in the table means that none was recorded, which is the default symbol and
        // not the hash of a text.
        const CSymbol64 kind = c.lastKind[0] != '\0' ? CSymbol64(CSymbol64::HashString(c.lastKind)) : CSymbol64();
        EXPECT_EQ(victim->lastDamageKind, kind) << c.what;
    }
    // Ignored damage restarts the time since the last hit.
    Hit(1, "shot", 3.0f);
    // The Hit before left sinceHit at 3 seconds, so a value of 0 can only come from this call,
    // although it changes neither damager nor kind.
    server->CreditDamage(victim, 2, ZYR_SYM("ignored"));
    EXPECT_EQ(victim->sinceHit, 0.0f);
    // A condemned victim takes no credit at all.
    victim->flags |= SQorPlayerRecord::kCondemned;
    // A timer of 2 seconds and a different dealer make both possible changes visible: a credit
    // would set the timer to 0 and the damager to 2.
    victim->sinceHit = 2.0f;
    server->CreditDamage(victim, 2, ZYR_SYM("shot"));
    EXPECT_EQ(victim->lastDamager, 1u);
    EXPECT_EQ(victim->sinceHit, 2.0f);
}

TEST_F(CDeathsTest, AHitOlderThanTheResetTimeEarnsNothingAndTheDeathIsASuicide)
{
    // 6 seconds is past the reset time of 5, so the hit by player 1 no longer counts.
    Hit(1, "shot", 6.0f);
    server->KillPlayer(victim, CQorServer::kDeathOutOfRange);
    // Killer 8 (nobody), victim 0 << 4 and cause 1 << 8 give 0x0108.
    EXPECT_EQ(Deaths(), (std::vector<u16>{0x0108}));
    EXPECT_EQ(Stat(1, "Kills"), 0);
    EXPECT_EQ(Stat(0, "Suicides"), 1);
    EXPECT_EQ(Stat(0, "Deaths"), 1);
}

TEST_F(CDeathsTest, LifeTimeFromTheSpawnClockAndRemovalChangesNoStatistic)
{
    victim->spawnTime = 100.0f;
    // The clock counts microseconds and spawnTime seconds: 130000000 is 130 s, less the spawn at
    // 100 s makes a life of 30 s.
    server->clockMicros = 130000000u;
    server->KillPlayer(victim, CQorServer::kDeathCondemned);
    EXPECT_FLOAT_EQ(RealStat(0, "SurvivalStreak"), 30.0f);
    EXPECT_FLOAT_EQ(RealStat(0, "LongestLife"), 30.0f);
    // The death clears the spawn time, so the same life can't be measured twice.
    EXPECT_EQ(victim->spawnTime, 0.0f);
    EXPECT_EQ(server->lastDeathMicros, 130000000u);

    Hit(2, "shot", 0.0f);
    // With the clock at 130 s this would be a life of 120 s, so a removal that did count would
    // show up in LongestLife.
    a->spawnTime = 10.0f;
    server->CreditDamage(a, 0, ZYR_SYM("shot"));
    server->KillPlayer(a, CQorServer::kDeathRemoved);
    // The first death has no killer (8) and cause 3. The second names player 0 as killer of victim
    // 1 with cause 0, giving 0x0010: a removal still announces the credited damager, though no
    // kill is counted for it.
    EXPECT_EQ(Deaths(), (std::vector<u16>{0x0308, 0x0010}));
    EXPECT_EQ(Stat(0, "Kills"), 0);
    EXPECT_EQ(Stat(1, "Deaths"), 0);
    EXPECT_EQ(server->slotStats[1].Find(ZYR_SYM("LongestLife"))->count, 0u);
}

TEST_F(CDeathsTest, OutsideTheLiveStatesAFormIsOnlyMarkedDead)
{
    CCubeMaker cubes;
    // The victim needs an entity with a body here, since the case is about a player that has a
    // form when it dies outside the live states.
    victim->entityId = AddBodyEntity(server, cubes.Make(server->GetZone(), {0, 0, 0}, true))->id;
    Hit(1, "shot", 0.0f);
    server->matchState = kMatchStatePreRound;
    server->KillPlayer(victim, CQorServer::kDeathFell);
    EXPECT_NE(victim->flags & SQorPlayerRecord::kOutOfPlay, 0u);
    EXPECT_TRUE(Deaths().empty());
    EXPECT_EQ(Stat(0, "Deaths"), 0);
    // The credit of the hit stays in the record after this kind of death.
    EXPECT_EQ(victim->lastDamager, 1u);
}

TEST_F(CDeathsTest, TeamKillResetsTheStreakAndACloakedKillerEarnsThePredatorTrophy)
{
    // A victim of alliance 1 killed by its own alliance's player (credited while enemies, then moved over).
    b->killStreak = 4;
    // The damage has to be credited before the alliance changes, as a friend's damage credits
    // nothing.
    server->CreditDamage(a, 0, ZYR_SYM("throw"));
    // The alliance is a bit field within flags, so the old value is cleared before alliance 1 is
    // shifted in.
    victim->flags &= ~(SQorPlayerRecord::kAllianceMask);
    victim->flags |= 1ull << SQorPlayerRecord::kAllianceShift;
    server->KillPlayer(a, CQorServer::kDeathFell);
    // A team kill still counts under Kills and under its kind; only the streak is lost. The kind
    // "throw" becomes KillsThrow, with its first letter raised.
    EXPECT_EQ(victim->killStreak, 0u);
    EXPECT_EQ(Stat(0, "Kills"), 1);
    EXPECT_EQ(Stat(0, "Killstreak"), 0);
    EXPECT_EQ(Stat(0, "KillsThrow"), 1);

    victim->flags &= ~(SQorPlayerRecord::kAllianceMask);
    // Taken after the first kill, so that trophies awarded for it don't enter the difference
    // checked at the end.
    const u64 trophiesBefore = GetServerHookCalls(EQorServerHook::AwardTrophy);
    // The cloak matters at the moment of the hit: CreditDamage notes it in the flags of the player
    // who was hit, and the kill later reads the trophy from there.
    b->flags |= SQorPlayerRecord::kCloaked;
    server->CreditDamage(friendOfVictim, 2, ZYR_SYM("shot"));
    EXPECT_NE(friendOfVictim->flags & SQorPlayerRecord::kLastHitByCloaked, 0u);
    server->KillPlayer(friendOfVictim, CQorServer::kDeathFell);
    // The streak of 4 set at the start of the test grows by one.
    EXPECT_EQ(b->killStreak, 5u);
    EXPECT_EQ(Stat(2, "Killstreak"), 5);
    // kills_01 and misc_predator.
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::AwardTrophy), trophiesBefore + 2);
}
