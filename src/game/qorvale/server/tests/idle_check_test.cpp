// The idle check on a connected human: warned once its sticks have been still for the warning time, told when it
// moves again, kicked after the disconnect time with the notice slot | alliance << 4, never two notices in one
// check; a bot is never checked.
#include "game/qorvale/server/players/idle_check.h"
#include "game/qorvale/server/tests/action_test_support.h"

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Seats one player and calls the idle check by hand with steps of 0.1 s, counting the notices that
// reach the watcher. The settings are shortened to a warning at 0.3 s and a kick at 0.6 s, so
// twenty checks (2 s) are ample for both. The watcher has to listen for the three notices before
// the first check, which SetUp sees to.
class CIdleCheckTest : public CActionTest
{
protected:
    std::string CommonExtra() const override
    {
        return R"("activity": {"send_warning": 0.3, "disconnect": 0.6, "thresh": 0.05, "sample": 0.1, "delay": 1,
                  "window": 2},)";
    }
    void SetUp() override
    {
        CActionTest::SetUp();
        for (const char* name : {"SQorIdleWarning", "SQorIdleRecover", "SQorInactivityKick"})
            watcher->Listen(name);
    }
    // The count runs from the start of the test, so a loop detects a new notice by comparing with
    // the total it saw before.
    u64 Count(const char* name) { return Received(name).size(); }
};

TEST_F(CIdleCheckTest, StillSticksWarnThenKickInSeparateChecks)
{
    SQorPlayerRecord* record = Seat(2, 3, "{}", {0, 0, 0}, watcherId);
    server->ConfigureActivity(record);
    u64 warnings = 0;
    u64 kicks = 0;
    for (int check = 0; check < 20 && kicks == 0; ++check)
    {
        CheckPlayerIdle(server, 2, 0.1f);
        const u64 w = Count("SQorIdleWarning");
        const u64 k = Count("SQorInactivityKick");
        // Both totals are compared with those of the previous check, so this fails only if the two
        // notices arrive from the same call.
        EXPECT_FALSE(w > warnings && k > kicks) << "a warning and a kick in one check";
        warnings = w;
        kicks = k;
    }
    EXPECT_EQ(warnings, 1u);
    ASSERT_EQ(kicks, 1u);
    const std::vector<CTestPeer::SMessage> kick = Received("SQorInactivityKick");
    ASSERT_EQ(kick[0].bytes.size(), 4u);
    // Shifting binds tighter than the bitwise or: 2 | (3 << 4) = 2 | 48 = 50.
    EXPECT_EQ(At<u32>(kick[0].bytes, 0), 2u | 3u << 4);
    const std::vector<CTestPeer::SMessage> warning = Received("SQorIdleWarning");
    // Sixteen bytes: the slot as a u64, then the warning and disconnect times as floats at 8 and
    // 12.
    ASSERT_EQ(warning[0].bytes.size(), 16u);
    EXPECT_EQ(At<u64>(warning[0].bytes, 0), 2u);
    EXPECT_FLOAT_EQ(At<f32>(warning[0].bytes, 8), 0.3f);
    EXPECT_FLOAT_EQ(At<f32>(warning[0].bytes, 12), 0.6f);
    // Gone from the match: no second kick.
    for (int check = 0; check < 5; ++check)
        CheckPlayerIdle(server, 2, 0.1f);
    EXPECT_EQ(Count("SQorInactivityKick"), 1u);
}

TEST_F(CIdleCheckTest, MovingAgainClearsTheWarning)
{
    SQorPlayerRecord* record = Seat(2, 3, "{}", {0, 0, 0}, watcherId);
    server->ConfigureActivity(record);
    // Stopping at the first warning leaves the player in the match, warned but not yet kicked.
    for (int check = 0; check < 20 && Count("SQorIdleWarning") == 0; ++check)
        CheckPlayerIdle(server, 2, 0.1f);
    ASSERT_EQ(Count("SQorIdleWarning"), 1u);
    f32 stick = 1.0f;
    for (int check = 0; check < 10 && Count("SQorIdleRecover") == 0; ++check)
    {
        // The value flips between -1 and 1, so every check sees a change of far more than the 0.05
        // threshold.
        stick = -stick;
        record->currentInput.Write<f32>(0, stick);
        record->currentInput.Write<f32>(8, stick);
        CheckPlayerIdle(server, 2, 0.1f);
    }
    EXPECT_EQ(Count("SQorIdleRecover"), 1u);
    EXPECT_EQ(Count("SQorInactivityKick"), 0u);
}

TEST_F(CIdleCheckTest, BotsAreNotChecked)
{
    // Seated without a peer id, which makes this player a bot.
    Seat(1, 1, "{}");
    for (int check = 0; check < 20; ++check)
        CheckPlayerIdle(server, 1, 0.1f);
    EXPECT_EQ(Count("SQorIdleWarning") + Count("SQorInactivityKick"), 0u);
}
} // namespace
