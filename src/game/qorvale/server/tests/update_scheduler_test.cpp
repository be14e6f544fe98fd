// The entity update scheduler alone: pool delays and capacities, exclusive pools, clamped configuration,
// requirements and priorities.
#include "game/qorvale/server/tests/server_test_support.h"
#include "game/qorvale/server/update_scheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Fixture that owns an environment for the entities and one scheduler. A test configures the
// scheduler from JSON text, names the viewers and then asks about single entities. Configure is
// meant to run once per scheduler, because filters and the capacity total add up across calls.
class CSchedulerTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_env = std::make_unique<CTestCommon>(1, kQorEnvServer);
    }
    void TearDown() override
    {
        // The environment goes first because it was built on top of what the base SetUp prepared.
        m_env.reset();
        CQorEnvTest::TearDown();
    }
    // The extra text is spliced in right after the filters value, inside "n", so it must bring its
    // own leading comma.
    void Configure(const std::string& pools, const std::string& filters, const std::string& extra = "")
    {
        const std::string text = R"({"n": {"pools": )" + pools + R"(, "filters": )" + filters + extra + "}}";
        ASSERT_EQ(m_config.ParseText(text.c_str(), text.size()), kOk) << text;
        m_scheduler.Configure(m_config, "n");
    }
    SQorEntity* Entity(const char* category, const CVector3& at = {0.0f, 0.0f, 0.0f})
    {
        SQorEntity* entity = AddBodyEntity(m_env.get(), m_cubes.Make(m_env->GetZone(), at, true));
        CopyString64(entity->category, category);
        return entity;
    }
    // Slots is a bit mask, 1 for slot 0 and 2 for slot 1, and clock is in microseconds. No viewer
    // body is given, so distances stay infinite in these tests.
    void Viewers(u8 slots, u32 clock = 0)
    {
        SQorViewerSet viewers;
        viewers.slots = slots;
        viewers.clock = clock;
        m_scheduler.SetViewers(viewers);
    }
    // Asking is not free of effects: a selected entity takes a place in its pool and in the round,
    // so a second call can answer differently.
    bool Selected(const SQorEntity* entity)
    {
        return (m_scheduler.SelectPool(entity).flags & SQorUpdateSelection::kSelected) != 0;
    }

    std::unique_ptr<CTestCommon> m_env;
    CCubeMaker m_cubes;
    CJson m_config;
    CQorUpdateScheduler m_scheduler;
};

// Matches entities whose category starts with the whole component "actor" and sends them to pool
// "p".
constexpr const char* kActorFilter = R"([{"target": "p", "require": [["type", "begins", "actor"]]}])";
} // namespace

// The counter for this viewer set starts at 0 and grows by one for each round without a send. It
// reaches 3 at round 3, the send puts it back to 0, and rounds 4 to 6 wait again until round 7.
TEST_F(CSchedulerTest, PoolWithDelayThreeIsClosedForThreeRoundsAfterSending)
{
    Configure(R"({"p": {"capacity": 1, "delay": 3}})", kActorFilter);
    SQorEntity* e = Entity("actor|npc");
    Viewers(1);
    // The first round opens only once the counter reaches the delay: rounds 0-2 wait.
    const bool expected[] = {false, false, false, true, false, false, false, true, false};
    for (u32 round = 0; round < std::size(expected); ++round)
    {
        EXPECT_EQ(Selected(e), expected[round]) << round;
        m_scheduler.EndViewerRound();
    }
    // Mask 2 has its own counter, untouched by the rounds ended under mask 1, so it is still at 0
    // and the delay holds.
    Viewers(2);
    EXPECT_FALSE(Selected(e)) << "each viewer set counts its own rounds";
}

// The empty requirement lists match any entity, so it is capacity alone that refuses: with a total
// of 0 the round has no room and SelectPool returns before it looks at a filter.
TEST_F(CSchedulerTest, PoolsOfCapacityZeroSendNothing)
{
    Configure(R"({"p": {"capacity": 0, "exclusive": true}, "q": {"capacity": 0}})",
              R"([{"target": "p", "require": []}, {"target": "q", "require": []}])");
    SQorEntity* e = Entity("actor");
    Viewers(1);
    EXPECT_FALSE(m_scheduler.HasRoomThisRound());
    EXPECT_FALSE(Selected(e));
}

TEST_F(CSchedulerTest, FullExclusivePoolBlocksLaterFiltersAndAFullSharedOneDoesNot)
{
    for (const bool exclusive : {true, false})
    {
        // A new scheduler for each pass, since sent counts and configured filters would otherwise
        // carry over from the first.
        CQorUpdateScheduler fresh;
        const std::string pools = std::string(R"({"p": {"capacity": 1, "exclusive": )") +
                                  (exclusive ? "true" : "false") + R"(}, "q": {"capacity": 5}})";
        CJson config;
        // Pool p takes only npc entities, while q has no requirements and takes whatever gets that
        // far.
        const std::string text = R"({"n": {"pools": )" + pools +
                                 R"(, "filters": [{"target": "p", "require": [["type", "has", "npc"]]},
                                                  {"target": "q", "require": []}]}})";
        ASSERT_EQ(config.ParseText(text.c_str(), text.size()), kOk);
        fresh.Configure(config, "n");
        SQorViewerSet viewers;
        viewers.slots = 1;
        fresh.SetViewers(viewers);
        SQorEntity* first = Entity("actor|npc");
        SQorEntity* second = Entity("actor|npc", {3.0f, 0.0f, 0.0f});
        SQorEntity* prop = Entity("actor|prop", {6.0f, 0.0f, 0.0f});
        EXPECT_NE(fresh.SelectPool(first).flags, 0u);
        // The first entity used up p's single place. If p is exclusive, the matching filter ends
        // the search with nothing selected; if shared, p's filter is skipped and q takes the
        // entity.
        EXPECT_EQ(fresh.SelectPool(second).flags != 0, !exclusive) << exclusive;
        EXPECT_NE(fresh.SelectPool(prop).flags, 0u) << "an entity the full pool's filter does not match goes on";
    }
}

// Pool a is clamped from 5000 to 4095 and its delay from 100 to 63, and c from -4 to 0, which
// makes three "clamped" warnings. Pool b's 3000 is within the limit for one pool, but a has used
// the whole total, so b is cut to 0 with the other warning.
TEST_F(CSchedulerTest, OversizedCapacitiesAndDelaysAreClampedWithAWarning)
{
    Configure(R"({"a": {"capacity": 5000, "delay": 100}, "b": {"capacity": 3000}, "c": {"capacity": -4}})",
              kActorFilter);
    ASSERT_NE(m_scheduler.FindPool(ZYR_SYM("a")), nullptr);
    EXPECT_EQ(m_scheduler.FindPool(ZYR_SYM("a"))->capacity + m_scheduler.FindPool(ZYR_SYM("b"))->capacity +
                  m_scheduler.FindPool(ZYR_SYM("c"))->capacity,
              4095u);
    EXPECT_EQ(m_scheduler.TotalCapacity(), 4095u);
    EXPECT_EQ(m_scheduler.FindPool(ZYR_SYM("a"))->delay, 63u);
    EXPECT_EQ(m_scheduler.FindPool(ZYR_SYM("c"))->capacity, 0u);
    EXPECT_GE(CLogCapture::Count(kLogWarning, "clamped"), 3u);
    EXPECT_GE(CLogCapture::Count(kLogWarning, "cut to"), 1u);
}

TEST_F(CSchedulerTest, RequirementsCompareMeasuresPathsAndFlags)
{
    Configure(R"({"p": {"capacity": 1}})", kActorFilter);
    SQorEntity* e = Entity("actor|npc|trib");
    // Made at 0 and viewed at 2000000 microseconds, the entity is 2 seconds old, exactly the
    // operand of the age cases.
    e->createdTime = 0;
    e->playerSlot = 1;
    // Mask 0x2 is slot 1, the entity's own player slot, which is what makes local_player hold.
    Viewers(0x2, 2000000);
    struct SCase
    {
        const char* keyword;
        const char* op;
        const char* text;
        f32 number;
        bool holds;
    };
    // Both dist cases fail because an infinite distance is refused under any operator. The type
    // cases show that "begins" ignores letter case while "is" does not, and that "begins" and
    // "has" want whole components: "np" inside "npc" does not count. Unknown keywords and
    // operators do not hold.
    const SCase cases[] = {
        {"age", "<=", "", 2.0f, true},
        {"age", ">=", "", 2.0f, true},
        {"age", "==", "", 2.0f, true},
        {"age", "<", "", 2.0f, false},
        {"age", ">", "", 2.0f, false},
        {"age", "!=", "", 2.0f, false},
        {"age", "~", "", 2.0f, false},
        {"colour", "==", "", 2.0f, false},
        {"dist", "<", "", 1e9f, false},
        {"dist", ">", "", 0.0f, false},
        {"type", "begins", "actor|npc", 0, true},
        {"type", "begins", "ACTOR|NPC", 0, true},
        {"type", "begins", "actor|np", 0, false},
        {"type", "has", "npc", 0, true},
        {"type", "has", "np", 0, false},
        {"type", "is", "actor|npc|trib", 0, true},
        {"type", "is", "Actor|npc|trib", 0, false},
        {"type", "near", "actor", 0, false},
        {"attrib", "set", "local_player", 0, true},
        {"attrib", "clear", "contact", 0, true},
        {"attrib", "set", "shiny", 0, false},
    };
    for (const SCase& c : cases)
    {
        // The requirement is filled by hand as Configure would fill it: type cases read the text,
        // attrib cases the symbol and measures the number.
        SQorUpdateRequirement r;
        r.keyword = CSymbol64(CSymbol64::HashString(c.keyword));
        r.op = CSymbol64(CSymbol64::HashString(c.op));
        r.operandSymbol = CSymbol64(CSymbol64::HashString(c.text));
        CopyString64(r.operandText, c.text);
        r.operandNumber = c.number;
        EXPECT_EQ(m_scheduler.EvaluateRequirement(e, r), c.holds) << c.keyword << " " << c.op << " " << c.text;
    }
}

TEST_F(CSchedulerTest, PriorityThatIsNotANumberRanksLowest)
{
    // The coefficients {1, 0, 1} make the time and size terms a constant 1, while {0, 1, 1} passes
    // distance and speed through unchanged. The product is then 0 * 1 * infinity * 1, which is not
    // a number.
    Configure(
        R"({"p": {"capacity": 1}})", kActorFilter,
        R"(, "sort": {"time": [1.0, 0.0, 1.0], "dist": [0.0, 1.0, 1.0], "size": [1.0, 0.0, 1.0], "vmag": [0.0, 1.0, 1.0]})");
    SQorEntity* e = Entity("actor");
    Viewers(1);
    // At rest the speed term is 0 and without a viewer body the distance term is +infinity.
    EXPECT_EQ(m_scheduler.SortPriority(e), -std::numeric_limits<f32>::infinity());
}
