/*
 * Steps the debug print and delay nodes through a harness and checks their return codes, log lines
 * and timing. The first Step only sets a node up with its defaults, so tests bind pins after it;
 * from the second Step on the node does its work, returning -1 while it runs and 0 once finished.
 * Time comes from the fixture's clock, which tests either set in seconds or tick by microseconds.
 * Pausing goes through a static query that reads the current fixture.
 */
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <limits>

using namespace NZyrEngine;

namespace
{
class DebugNodesTest : public CScriptTest
{
protected:
    // The clock takes a plain function without a user pointer, so the paused flag is reached
    // through s_current.
    static bool IsPaused() { return s_current != nullptr && s_current->paused; }
    void SetUp() override
    {
        CScriptTest::SetUp();
        s_current = this;
    }
    void TearDown() override
    {
        // The query is removed before s_current is cleared, so the clock no longer asks a fixture
        // that is going away.
        SetClockPauseQuery(nullptr);
        s_current = nullptr;
        CScriptTest::TearDown();
    }

    bool paused = false;
    static inline DebugNodesTest* s_current = nullptr;
};

constexpr auto kInteger = EScriptValueKind::Integer;
constexpr auto kReal = EScriptValueKind::Real;
constexpr auto kInline = EScriptValueKind::StringInline;
} // namespace

TEST_F(DebugNodesTest, AnIntegerPrintWithoutDurationLogsOnceAndFinishesInItsStartingCall)
{
    CNodeHarness node("DebugPrintIntegerNode");
    ASSERT_EQ(node.Step(), -1);
    EXPECT_EQ(node.state.state, 1);
    EXPECT_EQ(node.Read<SScriptNodeState*>(16), &node.state) << "the run-time part points back at the record";
    ASSERT_TRUE(node.Bind("message", kInline, "hp"));
    ASSERT_TRUE(node.Bind("value", kInteger, i32{7}));
    EXPECT_EQ(node.Step(), 0);
    ASSERT_EQ(CapturedLines().size(), 1u);
    EXPECT_EQ(CapturedLines()[0], "[DEBUGPRINT] hp 7");
}

TEST_F(DebugNodesTest, EveryPrintNodeFormatsItsValue)
{
    // Components that are not bound print as zero. The z case binds an integer -3 to a real pin
    // and expects -3.000000, so the value is converted and its bits are not reinterpreted.
    const struct
    {
        const char* node;
        void (*bind)(CNodeHarness&);
        const char* line;
    } cases[] = {
        {"DebugPrintRealNode", [](CNodeHarness& n) { n.Bind("value", kReal, 1.5f); }, "[DEBUGPRINT] m 1.500000"},
        {"DebugPrintReal2Node", [](CNodeHarness& n) { n.Bind("value.y", kReal, 2.0f); },
         "[DEBUGPRINT] m (0.000000, 2.000000)"},
        {"DebugPrintReal3Node", [](CNodeHarness& n) { n.Bind("value.z", kInteger, i32{-3}); },
         "[DEBUGPRINT] m (0.000000, 0.000000, -3.000000)"},
        {"DebugPrintReal4Node", [](CNodeHarness& n) { n.Bind("value.w", kReal, 0.25f); },
         "[DEBUGPRINT] m (0.000000, 0.000000, 0.000000, 0.250000)"},
        {"DebugPrintSymbolNode", [](CNodeHarness&) {}, "[DEBUGPRINT] m "},
    };
    for (const auto& c : cases)
    {
        // Emptied for each case so that the size check below counts this node's line alone.
        CapturedLines().clear();
        CNodeHarness node(c.node);
        ASSERT_EQ(node.Step(), -1);
        ASSERT_TRUE(node.Bind("message", kInline, "m")) << c.node;
        c.bind(node);
        EXPECT_EQ(node.Step(), 0) << c.node;
        ASSERT_EQ(CapturedLines().size(), 1u) << c.node;
        EXPECT_EQ(CapturedLines()[0], c.line);
    }
}

TEST_F(DebugNodesTest, APrintWithADurationLogsOnEveryCallUntilTheGameTimePasses)
{
    SetGameSeconds(10.0);
    CNodeHarness node("DebugPrintRealNode");
    node.Step();
    // Started at 10.0 with a duration of 0.5, the node prints at 10.0, 10.25 and 10.5. The last
    // call both prints and finishes, so reaching the end time exactly is enough and three lines
    // result.
    node.Bind("duration", kReal, 0.5f);
    EXPECT_EQ(node.Step(), -1);
    SetGameSeconds(10.25);
    EXPECT_EQ(node.Step(), -1);
    SetGameSeconds(10.5);
    EXPECT_EQ(node.Step(), 0);
    EXPECT_EQ(CapturedLines().size(), 3u);
}

TEST_F(DebugNodesTest, TheInertPrintNodesLogNothingAndFinishAtOnceUnlessADeadlineHoldsThem)
{
    for (const char* name : {"DebugPrintNode", "Debug3DTextNode"})
    {
        CNodeHarness node(name);
        ASSERT_EQ(node.Step(), -1);
        EXPECT_STREQ(node.Read<const char*>(0), "empty message");
        EXPECT_EQ(node.Step(), 0) << name;
    }
    CNodeHarness held("Debug3DTextNode");
    held.Step();
    EXPECT_EQ(held.Read<f32>(16), 1.0f);
    EXPECT_EQ(held.Read<f32>(36), 0.0f);
    // The deadline is in microseconds of game time: 2000000 still holds the node at 1.0 seconds
    // and lets it finish at 2.0.
    held.state.deadline = 2000000;
    SetGameSeconds(1.0);
    EXPECT_EQ(held.Step(), -1);
    SetGameSeconds(2.0);
    EXPECT_EQ(held.Step(), 0);
    EXPECT_TRUE(CapturedLines().empty());
}

TEST_F(DebugNodesTest, ADelayWaitsItsTimeInGameTimeAndStandsStillWhilePaused)
{
    SetClockPauseQuery(&DebugNodesTest::IsPaused);
    const u64 startTicks = clock.timer.startMicroseconds;
    CNodeHarness node("DelayNode");
    node.Step();
    EXPECT_EQ(node.Read<f32>(0), 1.0f) << "the default time";
    EXPECT_EQ(node.Step(), -1);
    // Two real seconds pass while paused: the game time does not move.
    paused = true;
    clock.TickAt(startTicks + 1000000);
    clock.TickAt(startTicks + 2000000);
    EXPECT_EQ(node.Step(), -1);
    paused = false;
    // Only the time after the last paused tick counts: 2.6 - 2.0 gives 0.6 seconds, short of the
    // delay of 1, and the tick at 3.1 brings it to 1.1.
    clock.TickAt(startTicks + 2600000);
    EXPECT_EQ(node.Step(), -1);
    clock.TickAt(startTicks + 3100000);
    EXPECT_EQ(node.Step(), 0);
}

TEST_F(DebugNodesTest, ADelayOfZeroOrLessFinishesInItsFirstCall)
{
    for (f32 time : {0.0f, -1.0f})
    {
        CNodeHarness node("DelayNode");
        node.Step();
        node.Bind("time", kReal, time);
        EXPECT_EQ(node.Step(), 0) << time;
    }
}

TEST_F(DebugNodesTest, ANaNDurationRunsUntilTheDeadline)
{
    CNodeHarness node("DebugPrintRealNode");
    node.Step();
    // Comparisons with NaN are false, so no elapsed time ends the print. Only the deadline does:
    // 1000000000 microseconds is the 1000 seconds already on the clock.
    node.Bind("duration", kReal, std::numeric_limits<f32>::quiet_NaN());
    SetGameSeconds(100.0);
    EXPECT_EQ(node.Step(), -1);
    SetGameSeconds(1000.0);
    EXPECT_EQ(node.Step(), -1);
    node.state.deadline = 1000000000;
    EXPECT_EQ(node.Step(), 0);
}

TEST_F(DebugNodesTest, ARandomDelayDrawsWithinItsRangeInEitherOrder)
{
    CNodeHarness zero("RandomDelayNode");
    zero.Step();
    EXPECT_EQ(zero.Step(), 0) << "the default range (0, 0)";

    for (int i = 0; i < 20; ++i)
    {
        CNodeHarness node("RandomDelayNode");
        node.Step();
        // The bounds are given in reverse on purpose. The checks fit a draw of l + r * (h - l)
        // with r in [0, 1): r = 0 gives 3, and 2 itself is not reached. Repeating it covers more
        // than one random value.
        node.Bind("time.l", kReal, 3.0f);
        node.Bind("time.h", kReal, 2.0f);
        EXPECT_EQ(node.Step(), -1);
        const f32 delay = node.Read<f32>(16);
        EXPECT_GT(delay, 2.0f);
        EXPECT_LE(delay, 3.0f);
    }
}

TEST_F(DebugNodesTest, AStopRequestFinishesAndUnknownStatesReturnZero)
{
    CNodeHarness node("DelayNode");
    node.Step();
    node.Step();
    // Writing state 3 by hand asks the running node to stop; it finishes although its delay of one
    // second has not passed.
    node.state.state = 3;
    EXPECT_EQ(node.Step(), 0);
    node.state.state = 9;
    EXPECT_EQ(node.Step(), 0);
}
