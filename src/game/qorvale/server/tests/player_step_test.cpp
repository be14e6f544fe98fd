// The server's per-player step driven directly: a body outside the simulation skips it whole, the charge builds and
// launches (full at once with no buildup time, at once in the post-match phase and uncounted there), and a bot
// hands its input over.
#include "game/qorvale/server/players/player_step.h"
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/ph_body.h"

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr f32 kDt = 1.0f / 60.0f;

// Strong and weak release values differ so a level share shows in them; attack outlasts boost.
constexpr const char* kChargeForm = R"({"charge": {
    "buildup": {"time": 0.0, "curve": {"s": 0.0}},
    "steerang": 45.0,
    "strong": {"boosttime": 0.5, "attacktime": 0.8, "speed": 20.0, "charge_cooldown": 1.0},
    "weak": {"boosttime": 0.1, "attacktime": 0.2, "speed": 4.0, "charge_cooldown": 0.3}}})";

class CPlayerStepTest : public CActionTest
{
protected:
    SQorPlayerRecord* Charger(const char* form = kChargeForm)
    {
        SQorPlayerRecord* record = Seat(0, 1, form);
        record->flags |= SQorPlayerRecord::kChargeReleased | SQorPlayerRecord::kChargeReady;
        return record;
    }
    // Holds or releases the charge button with the stick at (forward, right), then refreshes the state (its
    // can-charge bit) and steps the player once.
    void Step(SQorPlayerRecord* record, bool charge, f32 forward = 0.0f, f32 right = 0.0f)
    {
        SQorInputRecord& latest = record->latestInput;
        latest.Write<f32>(0, forward);
        latest.Write<f32>(4, right);
        const u64 flags = latest.Flags();
        latest.SetFlags(charge ? flags | SQorInputRecord::kFlagChargeControl
                               : flags & ~SQorInputRecord::kFlagChargeControl);
        server->PackPlayerStates();
        StepServerPlayer(server, record, kDt);
    }
    i32 StateLevel(u32 slot)
    {
        i32 level;
        std::memcpy(&level, reinterpret_cast<const u8*>(server->match.playerStates[slot].words) + 108, 4);
        return level;
    }
};

TEST_F(CPlayerStepTest, ZeroBuildupIsFullAfterOneHeldStepAndLaunchesOnRelease)
{
    SQorPlayerRecord* record = Charger();
    Step(record, true);
    EXPECT_EQ(record->charge.level, 63u);
    EXPECT_EQ(StateLevel(0), 63);
    EXPECT_NE(server->match.playerStates[0].words[0] & 2u, 0u) << "held bit";
    EXPECT_FALSE(record->charge.charging);
    EXPECT_EQ(Stat(0, "ChargeTotal"), 0);

    Step(record, false, 1.0f, 0.0f);
    EXPECT_TRUE(record->charge.charging);
    EXPECT_NE(record->flags & (1ull << 16), 0u);
    EXPECT_FLOAT_EQ(record->charge.boostLeft, 0.5f) << "the strong release value at level 63";
    EXPECT_FLOAT_EQ(record->charge.speed, 20.0f);
    EXPECT_FLOAT_EQ(record->charge.steerX, 1.0f);
    EXPECT_EQ(Stat(0, "ChargeTotal"), 1);

    // The attack runs out: the charge ends and its cooldown blocks the next one.
    for (int i = 0; i < 60 && record->charge.charging; ++i)
        Step(record, false);
    EXPECT_FALSE(record->charge.charging);
    EXPECT_EQ(record->flags & (1ull << 16), 0u);
    EXPECT_GT(record->charge.cooldown, 0.0f);
    server->PackPlayerStates();
    u64 bits;
    std::memcpy(&bits, server->match.playerStates[0].words, 8);
    EXPECT_EQ(bits & (1ull << 31), 0u) << "no charge during the cooldown";
}

TEST_F(CPlayerStepTest, BackwardStickLaunchesAtTheSteeringLimit)
{
    SQorPlayerRecord* record = Charger();
    Step(record, true);
    Step(record, false, -1.0f, 0.0f);
    ASSERT_TRUE(record->charge.charging);
    EXPECT_EQ(record->charge.steerY, 0.0f) << "moveRight 0 steers straight";
    EXPECT_NEAR(record->charge.steerX, std::sqrt(0.5f), 1e-5);
}

TEST_F(CPlayerStepTest, PostMatchLaunchesAtOnceAtFullUncounted)
{
    // A slow buildup would take a second to fill outside the post-match.
    SQorPlayerRecord* record = Charger(R"({"charge": {"buildup": {"time": 1.0},
        "strong": {"boosttime": 0.5, "attacktime": 0.8}, "weak": {"boosttime": 0.1, "attacktime": 0.2}}})");
    server->matchState = kMatchStatePostMatch;
    Step(record, true);
    EXPECT_TRUE(record->charge.charging);
    EXPECT_EQ(record->charge.level, 63u);
    EXPECT_FLOAT_EQ(record->charge.boostLeft, 0.5f);
    EXPECT_EQ(Stat(0, "ChargeTotal"), 0);
}

TEST_F(CPlayerStepTest, ChargeWithoutPermissionIsCancelled)
{
    SQorPlayerRecord* record = Charger(R"({"charge": {"buildup": {"time": 1.0}}})");
    Step(record, true);
    EXPECT_GT(record->charge.holdTime, 0.0f);
    record->flags |= SQorPlayerRecord::kOutOfPlay;
    Step(record, true);
    EXPECT_EQ(record->charge.holdTime, 0.0f);
    EXPECT_FALSE(record->charge.held);
    EXPECT_FALSE(record->charge.charging);
}

TEST_F(CPlayerStepTest, ABodyOutsideTheSimulationSkipsTheWholeStep)
{
    SQorPlayerRecord* record = Charger();
    record->stunTime = 1.0f;
    record->actionCooldown = 1.0f;
    CPhBody* body = Body(server->FindEntity(record->entityId));
    ASSERT_NE(body, nullptr);
    body->params.behaviourFlags |= CPhBody::kBehaviourDisabled;
    Step(record, true);
    EXPECT_EQ(record->stunTime, 1.0f);
    EXPECT_EQ(record->actionCooldown, 1.0f);
    EXPECT_EQ(record->charge.holdTime, 0.0f);

    body->params.behaviourFlags &= ~CPhBody::kBehaviourDisabled;
    Step(record, false);
    EXPECT_FLOAT_EQ(record->stunTime, 1.0f - kDt);
    EXPECT_FLOAT_EQ(record->actionCooldown, 1.0f - kDt);
}

TEST_F(CPlayerStepTest, BotHandsItsInputOver)
{
    SQorPlayerRecord* record = Seat(0, 1, "{}");
    record->flags |= 5ull << 27; // the player's jump sequence
    struct SCase
    {
        u64 sequence;
        bool jumpKept;
    };
    for (const SCase c : {SCase{5, false}, SCase{6, true}})
    {
        SQorInputRecord& latest = record->latestInput;
        latest.Write<f32>(0, 0.75f);
        latest.Write<f32>(4, -0.5f);
        // Buttons 1-6, 7 and 13, 20-24, the jump request and the sequence.
        const u64 buttons = 0x7Eull | (1ull << 7) | (1ull << 13) | (0x1Full << 20) | SQorInputRecord::kFlagJumpRequest |
                            (c.sequence << 25);
        latest.SetFlags(buttons);
        StepServerPlayer(server, record, kDt);
        EXPECT_EQ(record->previousInput.Flags(), buttons);
        EXPECT_EQ(record->previousInput.Axis(0), 0.75f);
        EXPECT_EQ(latest.Axis(0), 0.0f);
        EXPECT_EQ(latest.Axis(1), 0.0f);
        const u64 kept = (1ull << 7) | (1ull << 13) | (c.sequence << 25) |
                         (c.jumpKept ? SQorInputRecord::kFlagJumpRequest : 0);
        EXPECT_EQ(latest.Flags(), kept) << c.sequence;
    }
}
} // namespace
