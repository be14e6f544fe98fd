// Repeat and buildup fire and the throw buildup through the per-player step: a repeat weapon's first shot waits one
// interval, a buildup shot needs its minimum and fires at once at its maximum, nothing fires without tribs, and a
// held throw builds its level along the kind's curve.
#include "game/qorvale/server/players/player_step.h"
#include "game/qorvale/server/tests/action_test_support.h"

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Drives a seated player's record through the server step at 60 steps a second and checks when
// shots leave and how a throw's level grows. The fixture supplies the weapon table, Shooter seats
// a player with one of those weapons, and Hold repeats button input and reports the tribs spent.
// The record keeps its hold time between Hold calls, so the order of calls within a test matters
// and successive holds add up.
constexpr f32 kFireDt = 1.0f / 60.0f;

// A repeat weapon at 6 shots a second (an interval of 10 steps) and a buildup weapon of 0.1-0.5 s.
constexpr const char* kWeapons = R"({
    "gun": {"onhold": "repeat", "rate": {"low": 6.0, "high": 6.0},
            "clusters_per_shot": {"low": 1.0, "high": 1.0}, "tribs_per_cluster": {"low": 1.0, "high": 1.0},
            "timeout": {"low": 2.0, "high": 2.0}, "velocity": {"low": 10.0, "high": 10.0}},
    "lob": {"onhold": "buildup", "min_buildup": 0.1, "max_buildup": 0.5,
            "clusters_per_shot": {"low": 1.0, "high": 1.0}, "tribs_per_cluster": {"low": 1.0, "high": 1.0},
            "timeout": {"low": 2.0, "high": 2.0}, "velocity": {"low": 10.0, "high": 10.0}}
})";

class CFireStepTest : public CActionTest
{
protected:
    const char* Weapons() const override { return kWeapons; }
    // A fragment of a JSON object rather than a whole one: the trailing comma means another member
    // must follow it.
    std::string CommonExtra() const override { return R"("tribspool": {"tribs": [[0, "trib1"]]},)"; }
    void SetUp() override
    {
        CActionTest::SetUp();
        watcher->Listen("SQorTribFire");
    }
    SQorPlayerRecord* Shooter(const char* weapon, u32 tribs = 20)
    {
        // Gives {"fire": {"primary": "gun"}} for "gun"; the name has to be a key of kWeapons.
        const std::string form = std::string(R"({"fire": {"primary": ")") + weapon + "\"}}";
        SQorPlayerRecord* record = Seat(0, 1, form.c_str());
        record->tribs = static_cast<u16>(tribs);
        // With the flag set up front, a test can hold the button from its first step without a
        // release step before it.
        record->flags |= SQorPlayerRecord::kShootReleased;
        return record;
    }
    // Steps with the fire button held or up; the tribs the steps fired.
    u32 Hold(SQorPlayerRecord* record, bool down, u32 steps)
    {
        // Both weapons fire one cluster of one trib, so the drop in tribs equals the number of
        // shots.
        const u32 before = record->tribs;
        for (u32 i = 0; i < steps; ++i)
        {
            record->latestInput.SetFlags(down ? SQorInputRecord::kFlagShootControl : 0);
            StepServerPlayer(server, record, kFireDt);
        }
        return before - record->tribs;
    }
};

TEST_F(CFireStepTest, ARepeatWeaponWaitsOneIntervalThenFiresEachInterval)
{
    SQorPlayerRecord* record = Shooter("gun");
    EXPECT_EQ(Hold(record, true, 10), 0u) << "held for less than one interval";
    // The interval is 1/6 s, or 10 steps. The shot may land on step 11 or 12, which leaves room
    // for rounding in the summed step times.
    EXPECT_EQ(Hold(record, true, 2), 1u) << "the first shot after one interval";
    EXPECT_EQ(Hold(record, true, 11), 1u) << "and one per interval after it";
    EXPECT_EQ(Hold(record, false, 1), 0u);
    EXPECT_EQ(record->fireBuildup, 0.0f) << "let go: the hold time resets";
}

TEST_F(CFireStepTest, ABuildupFiresOnReleaseOnlyPastItsMinimumAndAtOnceAtItsMaximum)
{
    SQorPlayerRecord* record = Shooter("lob");
    // Three steps are 0.05 s, under the 0.1 s minimum; the 12 steps further down are 0.2 s,
    // between minimum and maximum.
    EXPECT_EQ(Hold(record, true, 3), 0u);
    EXPECT_EQ(Hold(record, false, 1), 0u) << "released before the minimum";
    EXPECT_EQ(record->fireBuildup, 0.0f);

    EXPECT_EQ(Hold(record, true, 12), 0u);
    EXPECT_EQ(Hold(record, false, 1), 1u) << "released past the minimum";

    // The maximum of 0.5 s is 30 steps, so 40 steps pass it with the button still down.
    EXPECT_EQ(Hold(record, true, 40), 1u) << "fired at the maximum while still held";
    EXPECT_TRUE(record->fire.latched);
    EXPECT_EQ(Hold(record, true, 40), 0u) << "latched until let go";
    Hold(record, false, 1);
    EXPECT_FALSE(record->fire.latched);
}

TEST_F(CFireStepTest, NothingFiresWithoutTribsOrOutsidePlay)
{
    SQorPlayerRecord* record = Shooter("gun", 0);
    EXPECT_EQ(Hold(record, true, 30), 0u);
    // Hold sees only the trib count; the missing event also rules out a shot that cost no trib.
    EXPECT_TRUE(Received("SQorTribFire").empty());
    u64 bits;
    std::memcpy(&bits, server->match.playerStates[0].words, 8);
    EXPECT_EQ(bits & (1ull << 33), 0u) << "cannot fire without tribs";
    EXPECT_EQ(bits & (1ull << 32), 0u) << "though nothing else holds it back";
    record->tribs = 5;
    // Tribs are available again, so the match state is what must stop the shot here.
    server->matchState = kMatchStatePostMatch;
    EXPECT_EQ(Hold(record, true, 30), 0u);
}

TEST_F(CFireStepTest, AHeldThrowBuildsItsLevelWhileCarrying)
{
    SQorPlayerRecord* record = Seat(0, 1, R"({"throw": {"long": {"buildup": {"time": 0.5}}}})");
    SQorEntity* crate = Make("object|crate", {0, 0, 3});
    // The throw builds only for a carrier, so the crate is tied to the player before the first
    // step.
    record->carriedId = crate->id;
    i32 level = 0;
    for (u32 i = 0; i < 15; ++i)
    {
        record->latestInput.SetFlags(1ull << 14); // lob armed
        StepServerPlayer(server, record, kFireDt);
    }
    // The level is read as four bytes at offset 116 of the player's state. Fifteen steps are 0.25
    // s of the 0.5 s buildup.
    std::memcpy(&level, reinterpret_cast<const u8*>(server->match.playerStates[0].words) + 116, 4);
    EXPECT_EQ(level, 32) << "half the buildup time on a straight curve";
    EXPECT_NE(server->match.playerStates[0].words[0] & (1u << 8), 0u);
    record->latestInput.SetFlags(0);
    StepServerPlayer(server, record, kFireDt);
    std::memcpy(&level, reinterpret_cast<const u8*>(server->match.playerStates[0].words) + 116, 4);
    EXPECT_EQ(level, 0) << "disarmed without a release: the buildup stops";
}
} // namespace
