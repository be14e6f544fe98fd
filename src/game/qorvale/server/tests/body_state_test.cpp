// The body state pass: tribs above the form's maximum are cut from the player and the match's total, fullness
// comes from tribs, fragments and debris, the shape follows its targets (snapping without a spring time) and the
// grab's resolve time is reported.
#include "game/qorvale/server/tests/action_test_support.h"

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Seats a player with a given form, sets fields of its record, calls PackPlayerStates and compares
// the packed state with the record. The pass works in both directions: it writes the state that
// StateAt reads by byte offset, and it also corrects the record and the match total, so several
// tests check both. Fullness is packed on a scale where 63 is full. Fields set on the record keep
// their values between calls unless the pass changes them, which lets one test pack several times.
class CBodyStateTest : public CActionTest
{
protected:
    std::string CommonExtra() const override
    {
        return R"("collectable": {"trib": {"size": 1.0}, "player_frag": {"size": 2.0}, "debris": {"size": 0.5}},)";
    }
    // The offset counts bytes, not words. Copying the bytes out lets any T be read without a cast
    // to a pointer of the wrong type.
    template <class T> T StateAt(u32 slot, u64 offset)
    {
        T value;
        std::memcpy(&value, reinterpret_cast<const u8*>(server->match.playerStates[slot].words) + offset, sizeof(T));
        return value;
    }
};

constexpr const char* kShapeForm = R"({"collectables": {"max_tribs": 10,
    "value": {"trib": 0.01, "player_frag": 0.1, "debris": 0.2}},
    "shape": {"spring": 0.0, "scale": 1.5, "pressure": 0.8}})";

TEST_F(CBodyStateTest, TribsAboveTheMaximumAreCutFromThePlayerAndTheTotal)
{
    SQorPlayerRecord* record = Seat(0, 1, kShapeForm);
    record->tribs = 14;
    server->tribsTotal = 20;
    server->PackPlayerStates();
    EXPECT_EQ(record->tribs, 10u);
    // The player loses 14 - 10 = 4 tribs, and the same 4 leave the total: 20 - 4 = 16.
    EXPECT_EQ(server->tribsTotal, 16u);
    EXPECT_EQ(StateAt<u32>(0, 68), 10u);
    // 10 x 0.01 = 0.1, and 0.1 of 63 is 6.3, packed as 6.
    EXPECT_EQ(StateAt<i32>(0, 100), 6) << "10 tribs x 0.01 of fullness";
    record->tribs = 30;
    server->tribsTotal = 5;
    server->PackPlayerStates();
    // The cut of 20 is larger than the total of 5; the total is unsigned, so a plain subtraction
    // would wrap round to a huge number.
    EXPECT_EQ(server->tribsTotal, 0u) << "never below 0";
}

TEST_F(CBodyStateTest, WithoutTribsFullnessComesFromFragmentsAndDebris)
{
    SQorPlayerRecord* record = Seat(0, 1, kShapeForm);
    record->fragments = 2.0f;
    record->debris = 3.0f;
    server->PackPlayerStates();
    // 2 x 2 x 0.1 + 3 x 0.5 x 0.2 = 0.7 of 63.
    EXPECT_EQ(StateAt<i32>(0, 100), 44);
    // Fragments and debris are packed in tenths: 2.0 becomes 20 and 3.0 becomes 30.
    EXPECT_EQ(StateAt<i32>(0, 24), 20);
    EXPECT_EQ(StateAt<i32>(0, 28), 30);
}

TEST_F(CBodyStateTest, AZeroSpringSnapsTheShapeAndAPositiveOneEasesIt)
{
    SQorPlayerRecord* record = Seat(0, 1, kShapeForm);
    server->scaledFrameTime = 1.0f / 60.0f;
    server->PackPlayerStates();
    EXPECT_EQ(record->shapeScale, 1.5f);
    EXPECT_EQ(record->shapePressure, 0.8f);
    EXPECT_EQ(StateAt<i32>(0, 36), 95);
    // The seat is given up so that slot 0 can be taken again with another form; the record pointer
    // is fetched anew below.
    Unseat();

    record = Seat(0, 1, R"({"shape": {"spring": 0.5, "scale": 2.0, "pressure": 1.0}})");
    server->PackPlayerStates();
    // One frame of 1/60 s is short beside a spring of 0.5, so the scale has left 1 but has not
    // reached its target of 2.
    EXPECT_GT(record->shapeScale, 1.0f);
    EXPECT_LT(record->shapeScale, 2.0f);
}

TEST_F(CBodyStateTest, ARunningGrowthShowsThePlayerFullAtItsScale)
{
    Seat(0, 1, kShapeForm);
    SQorEntity* entity = server->FindEntity(server->GetPlayer(0)->entityId);
    const char* text = R"({"grow": {"duration": 5.0, "ramp_in": {"duration": 1.0}, "ramp_out": {"duration": 1.0},
                                     "shape": {"basescale": 1.0}}})";
    CJson config;
    ASSERT_EQ(config.ParseText(text, std::strlen(text)), kOk);
    // The cache is built after parsing and before PlayGrowth looks up "grow" in the config.
    ASSERT_EQ(config.BuildCache(), kOk);
    entity->CreateGrowthAnim();
    entity->PlayGrowth(config, "grow", 3);
    ASSERT_TRUE(entity->IsGrowthActive());
    server->PackPlayerStates();
    EXPECT_EQ(StateAt<i32>(0, 100), 63) << "no tribs, yet full while growing";
    // The growth's scale replaces the form's own target of 1.5, although the form's spring of zero
    // would otherwise snap to it.
    EXPECT_EQ(server->GetPlayer(0)->shapeScale, entity->GetGrowthScale());
}

TEST_F(CBodyStateTest, TheGrabsResolveTimeIsReported)
{
    SQorPlayerRecord* record = Seat(0, 1, kShapeForm);
    record->grabStart = 1234;
    record->carry.grabResolveTime = 5678;
    server->PackPlayerStates();
    // The grab's start and its resolve time lie side by side, at bytes 120 and 124; distinct
    // values would show a swap.
    EXPECT_EQ(StateAt<u32>(0, 120), 1234u);
    EXPECT_EQ(StateAt<u32>(0, 124), 5678u);
}
// A player without the speed power shows speed level 0 (a client scales its jumps by the level), and the state's
// jump-landed bit is the jump's landing, not the record's hit-by-another-player flag.
TEST_F(CBodyStateTest, TheSpeedLevelIsTheSpeedPowersAndTheJumpLandedBitTheJumps)
{
    SQorPlayerRecord* record = Seat(0, 1, kShapeForm);
    // The landed bit is bit 29 of the state's first 64-bit word.
    constexpr u64 kLanded = 1ull << 29;
    struct SCase
    {
        const char* name;
        bool landed;
        bool hitByPlayer;
        bool bit;
    };
    // The first two cases set exactly one of the two inputs, so a bit taken from the wrong one
    // fails in both.
    const SCase cases[] = {
        {"landed, not hit", true, false, true},
        {"in the air, hit by another player", false, true, false},
        {"landed and hit", true, true, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        record->jumpLanded = c.landed;
        // Only the hit flag is set or cleared; the record's other flags stay as they were.
        record->flags = c.hitByPlayer ? (record->flags | SQorPlayerRecord::kHitByPlayer)
                                      : (record->flags & ~SQorPlayerRecord::kHitByPlayer);
        server->PackPlayerStates();
        EXPECT_EQ((StateAt<u64>(0, 0) & kLanded) != 0, c.bit);
        EXPECT_EQ(StateAt<i32>(0, 96), 0) << "no speed power";
    }
    // The level stays 0 in all the cases above, whatever the landing or hit flags, and moves only
    // once speedFactor is set.
    record->speedFactor = 0.5f;
    server->PackPlayerStates();
    EXPECT_EQ(StateAt<i32>(0, 96), 32) << "half way up the speed power's ramp";
}
} // namespace
