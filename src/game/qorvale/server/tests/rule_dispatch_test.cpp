// The collision and region rule sets: the order of the category pairs, the rows that stop, the re-check of the
// entities before dispatch, and the death, goal and end-zone regions with their effects and counters.
#include "game/qorvale/server/tests/rules_test_support.h"
#include "physics/region_event.h"

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Dispatches by hand to a rule set bound to the test server, so a test chooses which pair arrives,
// in what order and with which event. What ran is read from the result of Dispatch and from the
// call counters of the rule hooks, which the base fixture clears before and after a test.
class CDispatchTest : public CRulesTest
{
protected:
    void SetUp() override
    {
        CRulesTest::SetUp();
        rules.Init(server);
    }
    // The rules were bound to the server after the base fixture made it, so they are reset before
    // the base takes its own part down.
    void TearDown() override
    {
        rules.Reset();
        CRulesTest::TearDown();
    }
    // An event between two fresh entities of the two categories.
    SQorCollisionEvent Event(const char* a, const char* b)
    {
        SQorEntity* ea = Make(a, {0, 0, 0});
        SQorEntity* eb = Make(b, {3, 0, 0});
        SQorCollisionEvent event;
        event.idA = ea->id;
        event.idB = eb->id;
        event.entityA = ea;
        event.entityB = eb;
        // The generations are taken when the event is recorded. An entity changed after this point
        // no longer fits its event, which is how a test makes a stale one for Process.
        event.generationA = QorEntityGeneration(ea);
        event.generationB = QorEntityGeneration(eb);
        return event;
    }
    CQorCollisionRules rules;
};

// The pairs a rule table saw, in order.
std::vector<std::string>* g_seen = nullptr;
// Each index yields a function of its own, so a table row is recognised by the number it appends.
// The answer 1 lets the dispatch go on to the next matching row. g_seen must point to a list
// before a dispatch reaches one of these.
template <int kIndex> int Record(const SQorRuleBinding*, void*)
{
    g_seen->push_back(std::to_string(kIndex));
    return 1;
}
} // namespace

TEST_F(CDispatchTest, EveryPrefixOfBIsTriedAgainstAWholeAThenAIsCut)
{
    std::vector<std::string> seen;
    g_seen = &seen;
    // This table gets no Init, so the rows inserted below are the ones that can match.
    CQorCollisionRules table;
    const char* a[] = {"actor|player", "actor"};
    const char* b[] = {"actor|npc|trib", "actor|npc", "actor"};
    QorRuleFunction functions[] = {&Record<0>, &Record<1>, &Record<2>, &Record<3>, &Record<4>, &Record<5>};
    // Row i * 3 + j pairs a[i] with b[j]: rows 0 to 2 belong to "actor|player" and rows 3 to 5 to
    // "actor". Seeing the numbers in rising order therefore proves that b is cut down completely
    // before a loses a component.
    for (u32 i = 0; i < 2; ++i)
        for (u32 j = 0; j < 3; ++j)
            table.table.Insert(Sym(a[i]), Sym(b[j]), {&table, functions[i * 3 + j]});
    SQorCollisionEvent event;
    EXPECT_EQ(table.Dispatch("actor|player", "actor|npc|trib", &event), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    // A category that merely begins like a registered one matches nothing: only whole components are cut.
    seen.clear();
    // A dispatch that matches no row answers 1, the same as one whose rows all answered 1, so the
    // result alone cannot tell them apart and the list has to be checked as well.
    EXPECT_EQ(table.Dispatch("actorx", "actor|npcx", &event), 1);
    EXPECT_TRUE(seen.empty());
    // Rules of one pair run newest first.
    seen.clear();
    // Inserting a pair that is already present adds a rule to it and does not replace the old one:
    // row 5 still runs, after 9.
    table.table.Insert(Sym("actor"), Sym("actor"), {&table, &Record<9>});
    table.Dispatch("actor", "actor", &event);
    EXPECT_EQ(seen, (std::vector<std::string>{"9", "5"}));
    // The list is a local of this test, so the global pointer is dropped before the list goes out
    // of scope.
    g_seen = nullptr;
}

TEST_F(CDispatchTest, PrefixSymbolsAreTheSymbolsOfTheWholeComponentPrefixesLongestFirst)
{
    struct SCase
    {
        const char* text;
        std::vector<const char*> prefixes;
    };
    // The text is cut at its bars from the right, and a cut takes the bar with it. "a||b" first
    // loses "|b", which leaves "a|", and then the remaining bar, which leaves "a". In "|actor" the
    // cut would leave empty text, which is not listed, and empty text itself yields no prefix at
    // all.
    const SCase cases[] = {
        {"actor|npc|trib|projectile", {"actor|npc|trib|projectile", "actor|npc|trib", "actor|npc", "actor"}},
        {"actor", {"actor"}},
        {"", {}},
        {"actor|", {"actor|", "actor"}},
        {"|actor", {"|actor"}},
        {"a||b", {"a||b", "a|", "a"}},
    };
    for (const SCase& c : cases)
    {
        CSymbol64 out[CQorRuleTable::kMaxPrefixes];
        const u32 n = CQorRuleTable::PrefixSymbols(c.text, out, CQorRuleTable::kMaxPrefixes);
        ASSERT_EQ(n, c.prefixes.size()) << c.text;
        for (u32 i = 0; i < n; ++i)
            EXPECT_EQ(out[i], Sym(c.prefixes[i])) << c.text << " " << i;
    }
    // Past the capacity the longest prefixes are kept.
    CSymbol64 two[2];
    // "a|b|c" has three prefixes but there is room for two. The result is the number written, not
    // the number that exists, and "a" is the one lost.
    ASSERT_EQ(CQorRuleTable::PrefixSymbols("a|b|c", two, 2), 2u);
    EXPECT_EQ(two[0], Sym("a|b|c"));
    EXPECT_EQ(two[1], Sym("a|b"));
}

TEST_F(CDispatchTest, StopRowsEndTheDispatchBeforeAnyLessSpecificRule)
{
    struct SCase
    {
        const char* a;
        const char* b;
        int result;
        EQorRuleHook hook;
        u64 calls;
    };
    // A result of 0 means that a row ended the dispatch, and the call count shows whether the
    // effect ran before that. EQorRuleHook::Count as the hook marks a case with no counter to look
    // at, where the result is the whole check.
    const SCase cases[] = {
        // Row 8: a shot reported by the shot stops; row 9 ("actor") would run otherwise.
        {"actor|npc|trib|projectile", "actor|player", 0, EQorRuleHook::ProjectileImpact, 0},
        // Row 14 keeps row 9 away from a trib.
        {"actor|npc|trib|projectile", "actor|npc|trib", 0, EQorRuleHook::ProjectileImpact, 0},
        // Row 13 through the prefix "level", then row 15 ends it.
        {"actor|npc|trib|projectile", "level|platform", 0, EQorRuleHook::ProjectileImpact, 1},
        // Row 28 keeps row 27 ("actor|npc") away from a trib.
        {"actor|npc|ball", "actor|npc|trib", 0, EQorRuleHook::BallObject, 0},
        {"actor|npc|ball", "actor|npc", 0, EQorRuleHook::BallObject, 1},
        // Row 15: a loose object on the platform.
        {"actor|npc", "level|platform", 0, EQorRuleHook::Count, 0},
        // Row 7.
        {"actor|npc|trib", "actor|player", 0, EQorRuleHook::Count, 0},
        // A bomb row ends the dispatch.
        {"actor|bomb", "actor|bomb", 0, EQorRuleHook::BombBomb, 1},
    };
    for (const SCase& c : cases)
    {
        // The counters add up over dispatches, so they are cleared for each case; otherwise a call
        // from an earlier pair would be counted again here.
        ResetRuleHooks();
        SQorCollisionEvent event = Event(c.a, c.b);
        EXPECT_EQ(rules.Dispatch(c.a, c.b, &event), c.result) << c.a << " x " << c.b;
        if (c.hook != EQorRuleHook::Count)
        {
            EXPECT_EQ(GetRuleHookCalls(c.hook), c.calls) << c.a << " x " << c.b;
        }
    }
}

TEST_F(CDispatchTest, TwoCompoundsThatBothReportAreHandledOnceByTheSmallerId)
{
    SQorCollisionEvent event = Event("actor|npc|compound", "actor|npc|compound");
    // Both bodies report the same contact, so the second event is the first with its sides
    // exchanged. One of the two has the smaller id first and the other has it second, and the hook
    // may run for just one of them.
    SQorCollisionEvent reverse = event;
    std::swap(reverse.idA, reverse.idB);
    std::swap(reverse.entityA, reverse.entityB);
    rules.Dispatch("actor|npc|compound", "actor|npc|compound", &event);
    rules.Dispatch("actor|npc|compound", "actor|npc|compound", &reverse);
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::CompoundPair), 1u);
}

TEST_F(CDispatchTest, SpawningObjectsReachTheActorRowAndUncollectableTribsFallThroughToTheObjectRow)
{
    SQorCollisionEvent spawned = Event("spawning", "actor|npc|trib");
    rules.Dispatch("spawning", "actor|npc|trib", &spawned);
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::SpawnerActorImpact), 1u);

    // A trib kept for another player: row 5 answers 1, row 2 kicks it.
    Seat(1, 1, R"({"collectables": {"max_tribs": 10}})");
    // Event makes a player entity without a record. The touch needs a seated player whose trib
    // count can be read, so side A is replaced by the form of slot 1, both id and pointer.
    SQorCollisionEvent touch = Event("actor|player", "actor|npc|trib");
    touch.idA = server->GetPlayer(1)->entityId;
    touch.entityA = server->FindEntity(touch.idA);
    // The hook reports the trib as reserved for 5 with no delay left, while the player touching it
    // sits in slot 1, so the collection is refused.
    GetRuleHooks().tribReservation = [](CQorServer*, u64, f32* delay) -> i64
    {
        *delay = 0.0f;
        return 5;
    };
    EXPECT_EQ(rules.Dispatch("actor|player", "actor|npc|trib", &touch), 0);
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::KickObject), 1u);
    // The seat allows 10 tribs, so a count of 0 comes from the reservation and not from a full
    // player.
    EXPECT_EQ(server->GetPlayer(1)->tribs, 0u);
}

TEST_F(CDispatchTest, EntitiesRemovedOrMadeAgainSinceTheRecordAreNotDispatched)
{
    // Three events of the same pair that differ in what happens after the record: nothing, the
    // removal of side B, and a new generation on side A. A single BombBomb call at the end means
    // that the first alone got through.
    SQorCollisionEvent kept = Event("actor|bomb", "actor|bomb");
    SQorCollisionEvent removed = Event("actor|bomb", "actor|bomb");
    SQorCollisionEvent remade = Event("actor|bomb", "actor|bomb");
    server->RemoveEntity(removed.idB);
    // Adds one to the counter kept in the flags from kTeleportShift upwards. The entity and its id
    // stay, but its generation no longer equals the one stored in the event.
    remade.entityA->flags += 1ull << SQorEntity::kTeleportShift;
    for (const SQorCollisionEvent* event : {&kept, &removed, &remade})
        rules.pending.Add(*event);
    rules.Process();
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::BombBomb), 1u);
    // Events that fail the check are taken off the list too and do not wait for a later Process.
    EXPECT_TRUE(rules.pending.IsEmpty());
}

TEST_F(CDispatchTest, TheServerRunsItsRuleSetsFromTheStartOfAMatchUntilItsReset)
{
    // The start of a match subscribes both rule sets; the reset takes them down again.
    const u8 start = 0;
    // The fixture leaves the server in a playing match, so it is put back to idle for the start
    // message to have something to start.
    server->matchState = kMatchStateIdle;
    DeliverServerMessage(server, 3, kPeerIdSelf, &start, 1);
    EXPECT_NE(server->collisionRules.subscription, -1);
    EXPECT_NE(server->regionRules.subscription, -1);
    // These counts cover the whole tables, so adding or removing a rule row means changing them
    // here.
    EXPECT_EQ(server->collisionRules.table.Count(), 34u);
    EXPECT_EQ(server->regionRules.table.Count(), 17u);
    server->ResetMatch();
    EXPECT_EQ(server->collisionRules.subscription, -1);
    EXPECT_EQ(server->regionRules.table.Count(), 0u);
}

namespace
{
// Feeds hand-made region records to a rule set of its own, so no shape or physics step is
// involved. A test names a region, reports an enter (kind 0) or an exit (kind 1) and calls
// Process, then reads the messages, statistics and counters that result. The ball game is the
// default because goals score in it.
class CRegionTest : public CRulesTest
{
protected:
    void SetUp() override
    {
        CRulesTest::SetUp();
        regions.Init(server);
        server->match.gameType = ZYR_SYM("form_ball");
    }
    void TearDown() override
    {
        regions.Reset();
        CRulesTest::TearDown();
    }
    // The region gets a name but no shape. The name is what the rules go by, and its trailing
    // number tells which goal or end zone it is.
    SPhItemHandle Region(const char* name)
    {
        CPhRegionEvent* region = server->GetZone()->regionEvents.At(server->GetZone()->CreateRegionEvent());
        region->name = Sym(name);
        return region->self;
    }
    void Report(const SPhItemHandle& region, const SQorEntity* entity, u32 kind)
    {
        SQorRegionEvent event;
        event.record.region = region;
        event.record.item = entity->GetRootBodyHandle();
        event.record.kind = kind;
        event.entityId = entity->id;
        regions.pending.Add(event);
    }
    // Touches, most recent first: slot | alliance << 4 | kind << 8.
    void Touches(std::initializer_list<u32> words)
    {
        u32 i = 0;
        for (u32 word : words)
            server->ballSlots[i++].word = word;
    }
    CQorRegionRules regions;
};
} // namespace

TEST_F(CRegionTest, AGoalCreditsTheOtherAlliancesTheScorerAndTheAssisterButNotTheDefender)
{
    for (u32 slot : {2u, 5u, 6u})
        Seat(slot, slot == 2 ? 2 : 1, "{}");
    SQorEntity* ball = Make("actor|npc|ball", {0, 0, 0});
    server->ballId = ball->id;
    // The latest touch is by slot 5, then slot 2 of the other alliance, then slot 6. Slot 5
    // scores, and the assist passes over slot 2 to slot 6, a team mate of the scorer.
    Touches({5 | 1 << 4 | 1 << 8, 2 | 2 << 4, 6 | 1 << 4});
    Report(Region("goal3"), ball, 0);
    regions.Process();
    const auto goals = Received("SQorGoalEvent");
    ASSERT_EQ(goals.size(), 1u);
    // Read by hex digits from the right: 2 is the goal number less one, 5 the scorer and 6 the
    // assister. The goal index 2 is also the alliance whose score stays at 0 below.
    EXPECT_EQ(ReadAt<u16>(goals[0].bytes, 0), 0x0652);
    EXPECT_EQ(Stat(5, "FormballGoals"), 1);
    EXPECT_EQ(Stat(6, "FormballAssists"), 1);
    EXPECT_EQ(Stat(2, "FormballGoals") + Stat(2, "FormballAssists"), 0);
    EXPECT_EQ(server->match.allianceScores[1], 1u);
    EXPECT_EQ(server->match.allianceScores[2], 0u);
    EXPECT_EQ(server->FindEntity(ball->id), nullptr) << "the ball goes after a goal";
}

TEST_F(CRegionTest, AGoalWithoutTouchesNamesNobodyAndOutsideTheBallGameOnlyPlaysTheEffect)
{
    Seat(1, 1, "{}");
    SQorEntity* ball = Make("actor|npc|ball", {0, 0, 0});
    const SPhItemHandle goal = Region("goal1");
    Report(goal, ball, 0);
    regions.Process();
    auto goals = Received("SQorGoalEvent");
    ASSERT_EQ(goals.size(), 1u);
    // Goal index 0, with 8 in both player digits for nobody; 8 cannot be mistaken for slot 0.
    EXPECT_EQ(ReadAt<u16>(goals[0].bytes, 0), 0x0880);

    server->match.gameType = ZYR_SYM("brawl");
    SQorEntity* second = Make("actor|npc|ball", {0, 0, 0});
    Report(goal, second, 0);
    regions.Process();
    // Received returns everything recorded so far, so a size still at 1 means that the second goal
    // sent no event. The effects, by contrast, are expected to number two, one per goal.
    EXPECT_EQ(Received("SQorGoalEvent").size(), 1u);
    EXPECT_NE(server->FindEntity(second->id), nullptr);
    const auto effects = Received("SQorEntityFXEvent");
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(ReadAt<u64>(effects[1].bytes, 0), second->id);
    EXPECT_EQ(ReadAt<u64>(effects[1].bytes, 8), Sym("goal1_enter").Value());
}

TEST_F(CRegionTest, TwoDeathEntersKillOnceAndAnEnterAndExitInOneStepRestoreTheCounter)
{
    SQorPlayerRecord* record = Seat(1, 1, "{}");
    SQorEntity* form = server->FindEntity(record->entityId);
    const SPhItemHandle death = Region("death");
    const SPhItemHandle other = Region("death");
    // A second region with the same name. Both enters count on one parameter of the entity, named
    // after the region, which is why it ends at 2 although the player dies once.
    Report(death, form, 0);
    Report(other, form, 0);
    regions.Process();
    const auto deaths = Received("SQorPlayerDeath");
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(ReadAt<u16>(deaths[0].bytes, 0), 0x0318) << "no killer, victim 1, cause 3";
    EXPECT_EQ(form->GetParm(Sym("death_RegionCount"), -1.0f), 2.0f);

    SQorEntity* crate = Make("actor|npc", {0, 0, 0});
    const SPhItemHandle zone = Region("endzone2");
    // Starting from 3, the enter makes 4 and the exit 3 again. A start other than 0 shows that the
    // exit takes off one and does not clear the counter.
    crate->SetParm(Sym("endzone2_RegionCount"), 3.0f);
    Report(zone, crate, 0);
    Report(zone, crate, 1);
    regions.Process();
    EXPECT_EQ(crate->GetParm(Sym("endzone2_RegionCount"), -1.0f), 3.0f);
}

TEST_F(CRegionTest, AnEndZoneExitCreditsTheDefendersBlockAndTheShootersAttempt)
{
    Seat(3, 1, "{}");
    Seat(4, 2, "{}");
    SQorEntity* ball = Make("actor|npc|ball|special", {0, 0, 0});
    const SPhItemHandle zone = Region("endzone4");
    Report(zone, ball, 0);
    regions.Process();
    EXPECT_EQ(server->ballEndZone, 3);
    // Set by hand in place of real touches: entry 0 is the player credited with the save and entry
    // 1 the one credited with the attempt. The exit uses both up, so entry 0 is back at -1
    // afterwards.
    server->ballPlayers[0] = 3;
    server->ballPlayers[1] = 4;
    Report(zone, ball, 1);
    regions.Process();
    EXPECT_EQ(Stat(3, "FormballSaves"), 1);
    EXPECT_EQ(Stat(4, "FormballAttempts"), 1);
    EXPECT_EQ(server->ballEndZone, -1);
    EXPECT_EQ(server->ballPlayers[0], -1);
}
