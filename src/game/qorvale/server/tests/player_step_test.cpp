// The server's per-player step driven directly: a body outside the simulation skips it whole, the charge builds and
// launches (full at once with no buildup time, at once in the post-match phase and uncounted there), and a bot
// hands its input over.
#include "game/qorvale/server/players/player_step.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>
#include <limits>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// One server step of 1/60 s. The expected values below are worked out from it, so a rate in a form
// times kDt is the change made by one step.
constexpr f32 kDt = 1.0f / 60.0f;

// Strong and weak release values differ so a level share shows in them; attack outlasts boost.
constexpr const char* kChargeForm = R"({"charge": {
    "buildup": {"time": 0.0, "curve": {"s": 0.0}},
    "steerang": 45.0,
    "strong": {"boosttime": 0.5, "attacktime": 0.8, "speed": 20.0, "charge_cooldown": 1.0},
    "weak": {"boosttime": 0.1, "attacktime": 0.2, "speed": 4.0, "charge_cooldown": 0.3}}})";

// Base of the step fixtures below. It drives StepServerPlayer without the server's frame, so a
// test decides exactly how many steps run and what the input holds in each.
class CPlayerStepTest : public CActionTest
{
protected:
    // Seats the player in slot 0 with the released and ready flags already set, so that the first
    // held step can start to build a charge.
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
        // Only the stick and the charge button change; the other input flags stay as the test left
        // them.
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
        // The level lies 108 bytes into the packed state. It is copied out with memcpy because the
        // state is an array of words of another type.
        std::memcpy(&level, reinterpret_cast<const u8*>(server->match.playerStates[slot].words) + 108, 4);
        return level;
    }
};

TEST_F(CPlayerStepTest, ZeroBuildupIsFullAfterOneHeldStepAndLaunchesOnRelease)
{
    SQorPlayerRecord* record = Charger();
    Step(record, true);
    // 63 is the full level. A buildup time of 0 has to give it directly, since a share of hold
    // time over buildup time would divide by zero.
    EXPECT_EQ(record->charge.level, 63u);
    EXPECT_EQ(StateLevel(0), 63);
    EXPECT_NE(server->match.playerStates[0].words[0] & 2u, 0u) << "held bit";
    EXPECT_FALSE(record->charge.charging);
    EXPECT_EQ(Stat(0, "ChargeTotal"), 0);

    // The release step launches, and the stick of that same step sets the direction: straight
    // forward gives steerX 1.
    Step(record, false, 1.0f, 0.0f);
    EXPECT_TRUE(record->charge.charging);
    EXPECT_NE(record->flags & (1ull << 16), 0u);
    // Level 63 takes the strong values whole: 0.5 s of boost and not the weak 0.1 s, and a speed
    // of 20 and not 4.
    EXPECT_FLOAT_EQ(record->charge.boostLeft, 0.5f) << "the strong release value at level 63";
    EXPECT_FLOAT_EQ(record->charge.speed, 20.0f);
    EXPECT_FLOAT_EQ(record->charge.steerX, 1.0f);
    EXPECT_EQ(Stat(0, "ChargeTotal"), 1);

    // The attack runs out: the charge ends and its cooldown blocks the next one.
    for (int i = 0; i < 60 && record->charge.charging; ++i)
        Step(record, false);
    // The strong attack time of 0.8 s is 48 steps of 1/60 s, so the loop's limit of 60 leaves room
    // and still ends if the charge never does.
    EXPECT_FALSE(record->charge.charging);
    EXPECT_EQ(record->flags & (1ull << 16), 0u);
    EXPECT_GT(record->charge.cooldown, 0.0f);
    // Step packs the state before it moves the player, so the last packed state is one step old.
    // It is packed again here to show the cooldown.
    server->PackPlayerStates();
    u64 bits;
    // The first two state words are read as one 64-bit value, whose bit 31 is the can-charge bit.
    std::memcpy(&bits, server->match.playerStates[0].words, 8);
    EXPECT_EQ(bits & (1ull << 31), 0u) << "no charge during the cooldown";
}

TEST_F(CPlayerStepTest, BackwardStickLaunchesAtTheSteeringLimit)
{
    SQorPlayerRecord* record = Charger();
    Step(record, true);
    // The stick points straight back, but steerang caps the turn at 45 degrees. With no sideways
    // stick the turn has no side, so only the forward part remains: cos 45 = sqrt(0.5), about
    // 0.7071.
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
    // Has to be set before the held step, because the phase decides whether that step builds the
    // charge or launches it.
    server->matchState = kMatchStatePostMatch;
    // One held step with no release. By buildup time alone it would fill just 1/60 of the charge.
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
    // Step packs the state again before stepping, so this flag withdraws the can-charge bit in
    // time for the next step. The button is still down, yet the hold time gathered so far is
    // dropped and nothing launches.
    record->flags |= SQorPlayerRecord::kOutOfPlay;
    Step(record, true);
    EXPECT_EQ(record->charge.holdTime, 0.0f);
    EXPECT_FALSE(record->charge.held);
    EXPECT_FALSE(record->charge.charging);
}

TEST_F(CPlayerStepTest, ABodyOutsideTheSimulationSkipsTheWholeStep)
{
    SQorPlayerRecord* record = Charger();
    // Two running timers show whether the step ran at all, because a normal step takes kDt off
    // each.
    record->stunTime = 1.0f;
    record->actionCooldown = 1.0f;
    CPhBody* body = Body(server->FindEntity(record->entityId));
    ASSERT_NE(body, nullptr);
    body->params.behaviourFlags |= CPhBody::kBehaviourDisabled;
    Step(record, true);
    EXPECT_EQ(record->stunTime, 1.0f);
    EXPECT_EQ(record->actionCooldown, 1.0f);
    EXPECT_EQ(record->charge.holdTime, 0.0f);

    // Back in the simulation, each timer loses one kDt and not two: the skipped step is not made
    // up for.
    body->params.behaviourFlags &= ~CPhBody::kBehaviourDisabled;
    Step(record, false);
    EXPECT_FLOAT_EQ(record->stunTime, 1.0f - kDt);
    EXPECT_FLOAT_EQ(record->actionCooldown, 1.0f - kDt);
}

TEST_F(CPlayerStepTest, BotHandsItsInputOver)
{
    SQorPlayerRecord* record = Seat(0, 1, "{}");
    // The sequence sits in flags bits 27 to 30 of the player, but starts at bit 25 in the input,
    // hence the different shifts below.
    record->flags |= 5ull << 27; // the player's jump sequence
    struct SCase
    {
        u64 sequence;
        bool jumpKept;
    };
    // A request whose sequence equals the player's 5 has already been consumed and is dropped;
    // sequence 6 is still new and has to survive until a step acts on it.
    for (const SCase c : {SCase{5, false}, SCase{6, true}})
    {
        SQorInputRecord& latest = record->latestInput;
        latest.Write<f32>(0, 0.75f);
        latest.Write<f32>(4, -0.5f);
        // Buttons 1-6, 7 and 13, 20-24, the jump request and the sequence.
        const u64 buttons = 0x7Eull | (1ull << 7) | (1ull << 13) | (0x1Full << 20) | SQorInputRecord::kFlagJumpRequest |
                            (c.sequence << 25);
        latest.SetFlags(buttons);
        HandOverBotInput(*server, *record);
        // The previous input receives the whole input before anything is cleared, since press
        // detection in the next step compares against it.
        EXPECT_EQ(record->previousInput.Flags(), buttons);
        EXPECT_EQ(record->previousInput.Axis(0), 0.75f);
        EXPECT_EQ(latest.Axis(0), 0.0f);
        EXPECT_EQ(latest.Axis(1), 0.0f);
        // Bits 1 to 6 and 20 to 24 and both stick axes are cleared, so a bot must set them again
        // each time. Bits 7 and 13 and the sequence stay.
        const u64 kept =
            (1ull << 7) | (1ull << 13) | (c.sequence << 25) | (c.jumpKept ? SQorInputRecord::kFlagJumpRequest : 0);
        EXPECT_EQ(latest.Flags(), kept) << c.sequence;
    }
}
} // namespace

namespace
{
// Cost 1 per second against a limit of 0.1 breaks in six steps of 1/60 s; the minimum cost is above the limit's
// share a short hold uses.
constexpr const char* kShieldForm = R"({"shield": {"cost": 1.0, "limit": 0.1, "min_cost": 0.05, "recharge": 0.6,
    "recharge_delay": 0.0}})";

// Drives the shield alone, with its request and its hold as separate buttons: the request raises
// it and the hold keeps it up.
class CShieldStepTest : public CPlayerStepTest
{
protected:
    // Replaces bit 20 (request) and bit 5 (hold) and leaves the other flags. The state is packed
    // before the step because the permission to shield is read from it.
    void Press(SQorPlayerRecord* record, bool request, bool held)
    {
        u64 flags = record->latestInput.Flags() & ~((1ull << 20) | (1ull << 5));
        flags |= (request ? 1ull << 20 : 0) | (held ? 1ull << 5 : 0);
        record->latestInput.SetFlags(flags);
        server->PackPlayerStates();
        StepServerPlayer(server, record, kDt);
    }
    bool Shielding(const SQorPlayerRecord* record) const
    {
        return (record->flags & SQorPlayerRecord::kShieldRaised) != 0;
    }
};

TEST_F(CShieldStepTest, HeldToItsLimitTheShieldBreaks)
{
    SQorPlayerRecord* record = Seat(0, 1, kShieldForm);
    Press(record, true, true);
    ASSERT_TRUE(Shielding(record));
    EXPECT_EQ(Stat(0, "ShieldTotal"), 1);
    int steps = 0;
    // Each held step uses 1/60 of energy, so the limit of 0.1 is reached after about six. The
    // bound of 60 only stops a shield that never breaks.
    while (Shielding(record) && steps < 60)
    {
        Press(record, false, true);
        ++steps;
    }
    EXPECT_FALSE(Shielding(record)) << "broken at the limit";
    EXPECT_LT(steps, 10);
    // Used up to the limit, then the first recharge of the lowered shield in the same step (0.6/60).
    EXPECT_NEAR(record->shield.used, 0.1f - 0.01f, 1e-6);
    // Strength is the unused share of the limit: (0.1 - 0.09) / 0.1 = 0.1.
    EXPECT_NEAR(record->shieldStrength, 0.1f, 1e-5);
    EXPECT_EQ(Stat(0, "ShieldTotal"), 1);
}

TEST_F(CShieldStepTest, AShortShieldCostsAtLeastItsMinimum)
{
    SQorPlayerRecord* record = Seat(0, 1, kShieldForm);
    record->shieldCooldown = 0.0f;
    Press(record, true, true);
    Press(record, false, true); // one held step: 1/60 of use
    // The real use of 1/60, about 0.017, is below min_cost, so lowering the shield raises it to
    // 0.05.
    Press(record, false, false);
    EXPECT_FALSE(Shielding(record));
    // The drop charges the minimum; recharging in the same step takes 0.6/60 off it.
    EXPECT_NEAR(record->shield.used, 0.05f - 0.01f, 1e-6);
}

TEST_F(CShieldStepTest, WithoutPermissionARequestDoesNothingAndEnergyRecharges)
{
    SQorPlayerRecord* record = Seat(0, 1, kShieldForm);
    // Starts half used, so one step's recharge of 0.6/60 = 0.01 is visible: 0.05 falls to 0.04,
    // and the strength becomes (0.1 - 0.04) / 0.1 = 0.6.
    record->shield.used = 0.05f;
    record->flags |= SQorPlayerRecord::kOutOfPlay; // no shield for the dead
    Press(record, true, true);
    EXPECT_FALSE(Shielding(record));
    EXPECT_EQ(Stat(0, "ShieldTotal"), 0);
    EXPECT_NEAR(record->shield.used, 0.04f, 1e-6);
    EXPECT_NEAR(record->shieldStrength, 0.6f, 1e-5);
}

TEST_F(CShieldStepTest, AZeroLimitLeavesNoEnergyNotNaN)
{
    // With a limit of 0 the strength would be 0/0. The packed value is checked too, because
    // turning NaN into an integer has no defined result.
    SQorPlayerRecord* record = Seat(0, 1, R"({"shield": {"cost": 1.0, "limit": 0.0}})");
    Press(record, true, true);
    Press(record, false, true);
    EXPECT_EQ(record->shieldStrength, 0.0f);
    server->PackPlayerStates();
    i32 packed;
    std::memcpy(&packed, reinterpret_cast<const u8*>(server->match.playerStates[0].words) + 92, 4);
    EXPECT_EQ(packed, 0);
}
} // namespace

namespace
{
class CMovementStepTest : public CPlayerStepTest
{
protected:
    // Sets the latest input's stick and aim frame (forward +z, side +x, up +y unless given).
    void Input(SQorPlayerRecord* record, f32 forward, f32 right, u64 buttons = 0)
    {
        SQorInputRecord& in = record->latestInput;
        in.Write<f32>(0, forward);
        in.Write<f32>(4, right);
        // Nine floats in the order forward, side, up, written from byte 28 to byte 60 of the
        // input.
        const f32 frame[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0};
        for (u32 i = 0; i < 9; ++i)
            in.Write<f32>(28 + i * 4, frame[i]);
        // Replaces all flags, so a call without buttons also releases those of an earlier call.
        in.SetFlags(buttons);
    }
    CPhBody* BodyOf(const SQorPlayerRecord* record) { return Body(server->FindEntity(record->entityId)); }
    CVector3 Velocity(const SQorPlayerRecord* record)
    {
        CPhBody* body = BodyOf(record);
        // The body's linearVelocity has to be brought up to date before it is read.
        body->UpdateLinearVelocity();
        return body->linearVelocity;
    }
};

TEST_F(CMovementStepTest, SpawningAcceleratesAlongSideAndUp)
{
    // The spawn acceleration differs from the other two by far, so using the wrong one would show
    // at once: 6/60 = 0.1 along up, against 100/60.
    SQorPlayerRecord* record =
        Seat(0, 1, R"({"nav": {"spawn_accel": 6.0, "air_accel": 100.0, "ground_accel": 100.0}})");
    record->flags |= SQorPlayerRecord::kSpawning;
    Input(record, 1.0f, 0.5f);
    StepServerPlayer(server, record, kDt);
    const CVector3 v = Velocity(record);
    EXPECT_NEAR(v.x, 6.0f * 0.5f * kDt, 1e-4f) << "moveRight along side";
    EXPECT_NEAR(v.y, 6.0f * kDt, 1e-4f) << "moveForward along up while spawning";
    EXPECT_NEAR(v.z, 0.0f, 1e-4f);
}

TEST_F(CMovementStepTest, WildAxesNeverReachTheBodyAsNaN)
{
    SQorPlayerRecord* record = Seat(0, 1, R"({"nav": {"air_accel": 60.0, "ground_accel": 60.0, "speed": 5.0}})");
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // The same player goes through all four values without being seated again, so a NaN that one
    // case leaves in the body would also fail the cases after it.
    for (f32 axis : {nan, inf, -inf, 1e30f})
    {
        Input(record, axis, axis);
        record->latestInput.Write<f32>(28, nan); // a broken forward axis
        StepServerPlayer(server, record, kDt);
        const CVector3 v = Velocity(record);
        EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) << axis;
        EXPECT_TRUE(std::isfinite(BodyOf(record)->centre.x)) << axis;
    }
}

TEST_F(CMovementStepTest, HorizontalSpeedIsCappedButFallingIsKept)
{
    SQorPlayerRecord* record = Seat(0, 1, R"({"nav": {"speed": 2.0}})");
    Input(record, 0.0f, 0.0f);
    // The sideways speed of 10 is above the cap of 2 and the fall of -3 is too. Only the sideways
    // part may be cut, or a player would fall no faster than it can run.
    BodyOf(record)->AddLinearVelocity({10.0f, -3.0f, 0.0f}, false);
    StepServerPlayer(server, record, kDt);
    const CVector3 v = Velocity(record);
    EXPECT_NEAR(v.x, 2.0f, 1e-4f) << "no ramp-out time: at the cap at once";
    EXPECT_NEAR(v.y, -3.0f, 1e-4f);
}

// The speed power's factor f blends the acceleration (the ground or the air pair) and the speed cap with the
// "speed" power's pairs: x (f x0 + 1 - f) + f x1; factor 0 leaves them as the form has them.
TEST_F(CMovementStepTest, TheSpeedFactorBlendsTheAccelerationAndTheCapWithTheSpeedPowersPairs)
{
    const char* powers = R"({"speed": {"speed": [2.0, 1.0], "ground_accel": [2.0, 4.0], "air_accel": [3, 10]}})";
    // The old cache is dropped before the new text is parsed and built again afterwards, so the
    // step looks the pairs up in the new config.
    server->powersConfig.DropCache();
    ASSERT_EQ(server->powersConfig.ParseText(powers, std::strlen(powers)), kOk);
    ASSERT_EQ(server->powersConfig.BuildCache(), kOk);
    struct SCase
    {
        f32 factor;
        bool grounded;
        f32 acceleration;
        f32 cap;
    };
    // Worked for factor 0.5 in the air: 60 x (0.5 x 3 + 0.5) + 0.5 x 10 = 125, and the cap is 2 x
    // (0.5 x 2 + 0.5) + 0.5 x 1 = 3.5. The largest first step, 190/60 = 3.17, is still below its
    // cap of 5.
    const SCase cases[] = {{0.0f, false, 60.0f, 2.0f}, {0.5f, false, 125.0f, 3.5f}, {1.0f, false, 190.0f, 5.0f},
                           {0.0f, true, 40.0f, 2.0f},  {0.5f, true, 62.0f, 3.5f},   {1.0f, true, 84.0f, 5.0f}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "factor " << c.factor << (c.grounded ? " on the ground" : " in the air"));
        SQorPlayerRecord* record =
            Seat(0, 1, R"({"nav": {"air_accel": 60.0, "ground_accel": 40.0, "speed": 2.0}})");
        record->speedFactor = c.factor;
        SQorEntity* entity = server->FindEntity(record->entityId);
        ASSERT_NE(entity, nullptr);
        // The standing flag picks the ground pair or the air pair. It is set or cleared
        // explicitly, so the case does not depend on how the player was seated.
        entity->flags = c.grounded ? entity->flags | SQorEntity::kFlagStanding : entity->flags & ~SQorEntity::kFlagStanding;
        // From rest, one step along the aim (+z) stays under every cap.
        Input(record, 1.0f, 0.0f);
        StepServerPlayer(server, record, kDt);
        EXPECT_NEAR(Velocity(record).z, c.acceleration * kDt, 1e-4f);
        // Fast sideways with the stick released: brought to the cap at once (no ramp-out time).
        BodyOf(record)->AddLinearVelocity({10.0f, 0.0f, -Velocity(record).z}, false);
        // The push also took away the z speed of the first step, so the horizontal speed lies
        // along x alone and can be compared with the cap directly.
        Input(record, 0.0f, 0.0f);
        StepServerPlayer(server, record, kDt);
        EXPECT_NEAR(Velocity(record).x, c.cap, 1e-4f);
        // Frees slot 0 for the next case, which seats a new player there.
        Unseat();
    }
}

TEST_F(CMovementStepTest, ASquishedPlayerDoesNotMoveButStillShields)
{
    SQorPlayerRecord* record = Seat(0, 1, R"({"nav": {"air_accel": 60.0, "ground_accel": 60.0},
        "shield": {"cost": 1.0, "limit": 1.0}})");
    // Squished: in a pending attack with an enemy.
    const SQorPlayerRecord* enemy = Seat(1, 2, "{}", {5, 0, 0});
    // idA is the attacker and idB the player it hits. The entry in the server's list is enough to
    // squish; the enemy itself is not stepped.
    SQorChargeCollision attack = {};
    attack.startTime = -1;
    attack.idA = enemy->entityId;
    attack.idB = record->entityId;
    server->chargeCollisions.Add(attack);
    // Stick forward and shield request in the same step: the squish has to stop the first and let
    // the second through.
    Input(record, 1.0f, 0.0f, 1ull << 20);
    server->PackPlayerStates();
    StepServerPlayer(server, record, kDt);
    // Bit 25 is the squished flag, which the step itself sets from the pending attack.
    EXPECT_NE(record->flags & (1ull << 25), 0u);
    EXPECT_NEAR(Length(Velocity(record)), 0.0f, 1e-6f);
    EXPECT_NE(record->flags & SQorPlayerRecord::kShieldRaised, 0u);
}

TEST_F(CMovementStepTest, ABotJumpStartsFromItsReportWithinBounds)
{
    SQorPlayerRecord* record = Seat(0, 1, R"({"jump": {"cooldown": 0.5, "slopelimit": 180.0}})");
    CPhBody* body = BodyOf(record);
    // The report is of the body's origin (the test's cube has its origin at a corner, away from its centre).
    const CVector3 start = body->GetOrigin();
    const CVector3 gravity = server->GetZone()->gravity;
    struct SCase
    {
        CVector3 origin;
        CVector3 velocity;
        bool accepted;
    };
    // The first report is half a unit off and is taken. The second is 100 units away and the third
    // far too fast, so each has one reason to be refused.
    const SCase cases[] = {{start + CVector3{0.5f, 0.0f, 0.0f}, {0.0f, 8.0f, 0.0f}, true},
                           {start + CVector3{100.0f, 0.0f, 0.0f}, {0.0f, 8.0f, 0.0f}, false},
                           {start, {0.0f, 1e6f, 0.0f}, false}};
    u64 sequence = 0;
    for (const SCase& c : cases)
    {
        // Cooldown over and landed, so nothing but the report's bounds decides the case.
        record->jumpTime = 0.0f;
        record->jumpLanded = true;
        const CVector3 before = body->GetOrigin();
        body->UpdateLinearVelocity();
        const CVector3 beforeV = body->linearVelocity;
        // Each press needs a new sequence number, because one equal to the player's counts as
        // already consumed.
        ++sequence;
        Input(record, 0.0f, 0.0f, SQorInputRecord::kFlagJumpRequest | (sequence << 25));
        for (u32 i = 0; i < 3; ++i)
        {
            // The reported origin starts at byte 128 and the velocity at byte 140, three floats
            // each.
            record->latestInput.Write<f32>(128 + i * 4, (&c.origin.x)[i]);
            record->latestInput.Write<f32>(140 + i * 4, (&c.velocity.x)[i]);
        }
        StepServerPlayer(server, record, kDt);
        // A bot's lag is one sub-step: v + g dt and p + (v + g dt) dt.
        const CVector3 v0 = c.accepted ? c.velocity : beforeV;
        const CVector3 p0 = c.accepted ? c.origin : before;
        // A refused report does not cancel the jump's sub-step: the body keeps its own position
        // and velocity and advances from those, so the same formula holds with other starting
        // values.
        const CVector3 wantV = v0 + gravity * kDt;
        const CVector3 wantP = p0 + wantV * kDt;
        const CVector3 v = Velocity(record);
        EXPECT_NEAR(v.y, wantV.y, 1e-3f) << c.origin.x;
        const CVector3 origin = body->GetOrigin();
        EXPECT_NEAR(origin.x, wantP.x, 1e-3f) << c.origin.x;
        EXPECT_NEAR(origin.y, wantP.y, 1e-3f) << c.origin.x;
        // Refused or not, the press starts the full cooldown and uses up its sequence.
        EXPECT_FLOAT_EQ(record->jumpTime, 0.5f);
        EXPECT_EQ((record->flags >> 27) & 0xF, sequence) << "the press is consumed";
        // Brings the body to rest, so that the next case does not start with this one's speed.
        body->AddLinearVelocity(CVector3{0.0f, 0.0f, 0.0f} - v, false);
    }
}
} // namespace

namespace
{
TEST_F(CPlayerStepTest, ADazeMeterOfZeroReadsFullOrEmpty)
{
    struct SCase
    {
        const char* form;
        f32 daze;
        i32 packed;
    };
    // The packed daze is the share of the meter on a scale of 63: 0.5 / 2 x 63 = 15.75, rounded to
    // 16. A meter of 0 has no share to take, so some daze reads 63 and none reads 0.
    const SCase cases[] = {{R"({"daze": {"meter": 0.0}})", 0.5f, 63},
                           {R"({"daze": {"meter": 0.0}})", 0.0f, 0},
                           {R"({"daze": {"meter": 2.0}})", 0.5f, 16}};
    for (const SCase& c : cases)
    {
        SQorPlayerRecord* record = Seat(0, 1, c.form);
        record->dazeTotal = c.daze;
        server->PackPlayerStates();
        i32 packed;
        std::memcpy(&packed, reinterpret_cast<const u8*>(server->match.playerStates[0].words) + 88, 4);
        EXPECT_EQ(packed, c.packed) << c.form << " " << c.daze;
        Unseat();
    }
}
} // namespace

namespace
{
// Player 0 (alliance 1) beside an enemy charger in slot 1 (alliance 2), one unit apart.
class CEvasionStepTest : public CPlayerStepTest
{
protected:
    void SetUp() override
    {
        CPlayerStepTest::SetUp();
        dodger = Seat(0, 1, R"({"charge": {"evasion_dist": 5.0}})", {0, 0, 0});
        charger = Seat(1, 2, "{}", {1, 0, 0});
        // Set by hand: only the dodger is stepped in these tests, so this charge neither moves nor
        // ends until a test changes it.
        charger->charge.charging = true;
    }
    // Hides the base fixture's Step. It steps the dodger alone and does not pack the states.
    void Step() { StepServerPlayer(server, dodger, kDt); }
    SQorPlayerRecord* dodger = nullptr;
    SQorPlayerRecord* charger = nullptr;
};

TEST_F(CEvasionStepTest, LeavingAnUnhitChargeCountsOnce)
{
    Step();
    // The mask leaves out the player's own slot, so slots above it move down by one.
    EXPECT_EQ(dodger->charge.evasionRange, 1u) << "the charger's bit (slot 1 above ours: bit 0)";
    charger->charge.charging = false;
    Step();
    // A second step after the charge has ended shows that the evasion was cleared when it was
    // counted. The miss goes to the charger's statistics, slot 1.
    Step();
    EXPECT_EQ(Stat(1, "ChargeMiss"), 1) << "once per charge";
    EXPECT_EQ(dodger->charge.evasionRange, 0u);
}

TEST_F(CEvasionStepTest, AHitChargeIsNoEvasionAndSquishes)
{
    // The charger has to be in range and tracked before the hit; otherwise there would be no
    // possible evasion for the hit to cancel.
    Step();
    SQorChargeCollision attack = {};
    attack.startTime = -1;
    attack.idA = charger->entityId;
    attack.idB = dodger->entityId;
    server->chargeCollisions.Add(attack);
    Step();
    EXPECT_NE(dodger->flags & (1ull << 25), 0u) << "squished";
    charger->charge.charging = false;
    // With the attack gone as well as the charge, the last step would count a miss if the hit had
    // not ended the tracking, and it also lifts the squish.
    server->chargeCollisions.Clear();
    Step();
    EXPECT_EQ(Stat(1, "ChargeMiss"), 0);
    EXPECT_EQ(dodger->flags & (1ull << 25), 0u);
}

TEST_F(CEvasionStepTest, ASquishedPlayersNextGrabWaitsForTheSquishDelay)
{
    Unseat();
    dodger = Seat(0, 1, R"({"charge": {"evasion_dist": 5.0}, "grab": {"squishgrab_delay": 1.0, "regrab_delay": 0.25}})",
                  {0, 0, 0});
    charger = Seat(1, 2, "{}", {1, 0, 0});
    server->clockMicros = 0xFFFFFFFFu - 100u; // the lockout is set across the clock's wrap
    SQorChargeCollision attack = {};
    attack.startTime = 5;
    attack.idA = charger->entityId;
    attack.idB = dodger->entityId;
    server->chargeCollisions.Add(attack);
    Step();
    ASSERT_NE(dodger->flags & SQorPlayerRecord::kSquished, 0u);
    EXPECT_TRUE(dodger->grabLockout.armed);
    // The regrab delay of 0.25 s is counted on top of this time, so it is set 1.0 - 0.25 = 0.75 s
    // ahead, which makes the whole wait 1 s. The u32 sum wraps to 749899.
    EXPECT_EQ(dodger->grabLockout.regrabTime, 0xFFFFFFFFu - 100u + 750000u);
}

TEST_F(CEvasionStepTest, AFriendsChargeOrOneOutOfRangeIsNotTracked)
{
    // Too far: 100 units apart.
    CPhBody* body = Body(server->FindEntity(charger->entityId));
    // Moved out of the evasion distance of 5 while still charging, so distance alone rules it out.
    body->Displace({100.0f, 0.0f, 0.0f}, true);
    Step();
    EXPECT_EQ(dodger->charge.evasionRange, 0u);
    Unseat();
    dodger = Seat(0, 1, R"({"charge": {"evasion_dist": 5.0}})", {0, 0, 0});
    // In range and charging, but of the same alliance as the dodger.
    charger = Seat(1, 1, "{}", {1, 0, 0});
    charger->charge.charging = true;
    Step();
    EXPECT_EQ(dodger->charge.evasionRange, 0u);
}
} // namespace

namespace
{
class CGrabPressTest : public CMovementStepTest
{
protected:
    void SetUp() override
    {
        CMovementStepTest::SetUp();
        watcher->Listen("SQorPlayerCarryEvent");
    }
    // Presses the grab button (up in the previous input) and steps once.
    void Press(SQorPlayerRecord* record, u64 extra = 0)
    {
        // A grab starts on the change from up to down, so the previous input is cleared to make
        // each call a fresh press.
        record->previousInput.SetFlags(0);
        record->latestInput.SetFlags((1ull << 2) | extra);
        server->PackPlayerStates();
        StepServerPlayer(server, record, kDt);
    }
    SQorPlayerRecord* Grabber()
    {
        SQorPlayerRecord* record = Seat(0, 1, R"({"grab": {"regrab_delay": 0.5, "ground_angle": 180.0}})");
        // The contact flag together with a ground_angle of 180 makes this a grab from the ground
        // and not one in the air.
        server->FindEntity(record->entityId)->flags |= SQorEntity::kFlagInContact;
        return record;
    }
};

TEST_F(CGrabPressTest, ARefusedPressSendsTheEmptyCarryEvent)
{
    SQorPlayerRecord* record = Grabber();
    Press(record, 1ull << 20); // asking for the shield blocks the grab
    const std::vector<CTestPeer::SMessage> events = Received("SQorPlayerCarryEvent");
    ASSERT_EQ(events.size(), 1u);
    // The layout is a u16 word, three floats at bytes 2, 6 and 10, and a u64 entity id at 14,
    // which makes 22 bytes. Bit 0 of the word says that a grab started, and an id of all ones
    // means no entity.
    ASSERT_EQ(events[0].bytes.size(), 22u);
    EXPECT_EQ(At<u16>(events[0].bytes, 0), 0x0800u);
    for (u64 offset : {2u, 6u, 10u})
        EXPECT_EQ(At<f32>(events[0].bytes, offset), 0.0f);
    EXPECT_EQ(At<u64>(events[0].bytes, 14), ~0ull);
}

TEST_F(CGrabPressTest, APressWithinTheRegrabDelayIsRefused)
{
    SQorPlayerRecord* record = Grabber();
    server->clockMicros = 0xFFFFFF00u; // the lockout is measured across the clock's wrap
    Press(record);
    std::vector<CTestPeer::SMessage> events = Received("SQorPlayerCarryEvent");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(At<u16>(events[0].bytes, 0), 0x0801u) << "the grab started and found nothing";
    // Without a squish to wait for, the grab ends at the next step: the delay runs from there.
    record->latestInput.SetFlags(0);
    // This step ends the grab and starts the delay. The clock has not moved since the press, so
    // the times below count from the same value.
    StepServerPlayer(server, record, kDt);
    EXPECT_EQ(record->flags & ((1ull << 20) | (1ull << 24)), 0u);
    // The sum wraps past 0 to 399744, yet the unsigned difference to the start is still 400000,
    // which is below the delay of 0.5 s.
    server->clockMicros = 0xFFFFFF00u + 400000u;
    Press(record);
    events = Received("SQorPlayerCarryEvent");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(At<u16>(events[1].bytes, 0), 0x0800u) << "0.4 s after: refused";
    // Also shows that the refused press did not restart the delay: only 0.2 s have passed since
    // that one.
    server->clockMicros = 0xFFFFFF00u + 600000u;
    Press(record);
    events = Received("SQorPlayerCarryEvent");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(At<u16>(events[2].bytes, 0), 0x0801u) << "0.6 s after: grabs";
}

TEST_F(CGrabPressTest, AnAirPressBelowTheSlamHeightIsRefusedAboveItGrabs)
{
    struct SCase
    {
        f32 height;
        u16 word;
    };
    for (const SCase& c : {SCase{0.5f, 0x0800u}, SCase{2.0f, 0x0801u}})
    {
        SQorPlayerRecord* record = Seat(0, 1, R"({"grab": {"slam": {"height": 1.0}}})");
        SQorEntity* entity = server->FindEntity(record->entityId);
        // Without contact the press counts as one in the air, where the height above the probed
        // ground decides.
        entity->flags &= ~SQorEntity::kFlagInContact;
        entity->probeNormal = {0.0f, 1.0f, 0.0f};
        // Puts the ground c.height below the body's centre: 0.5 is under the slam height of 1 and
        // refused, 2 is above it and grabs.
        entity->probePoint = Body(entity)->centre - CVector3{0.0f, c.height, 0.0f};
        Press(record);
        const std::vector<CTestPeer::SMessage> events = Received("SQorPlayerCarryEvent");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(At<u16>(events.back().bytes, 0), c.word) << "at " << c.height;
        EXPECT_EQ(record->flags & SQorPlayerRecord::kGrabPending, 0u) << "an air grab resolves at once";
        Unseat();
    }
}
} // namespace

namespace
{
class CThrowRequestTest : public CMovementStepTest
{
protected:
    void SetUp() override
    {
        CMovementStepTest::SetUp();
        watcher->Listen("SQorThrowAck");
        thrower = Seat(0, 1, "{}");
        crate = Make("object|crate", {0, 0, 3});
        // The carry is set by hand, without a grab before it, so the release is the only action
        // under test.
        thrower->carriedId = crate->id;
    }
    // A toss released with throw time t.
    void Release(u32 t)
    {
        // Bit 17 is the toss release, and the throw time at byte 112 identifies the throw in its
        // acknowledgement.
        record().latestInput.SetFlags(1ull << 17);
        record().latestInput.Write<u32>(112, t);
        StepServerPlayer(server, thrower, kDt);
    }
    SQorPlayerRecord& record() { return *thrower; }
    SQorPlayerRecord* thrower = nullptr;
    SQorEntity* crate = nullptr;
};

TEST_F(CThrowRequestTest, AThrowWhileGrabbingIsRefusedAndTheCarryStays)
{
    // A slam in its intro keeps the grab pending through the step.
    Unseat();
    thrower = Seat(0, 1, R"({"grab": {"slam": {"enabled": true, "intro": 1.0}}})");
    thrower->carriedId = crate->id;
    thrower->flags |= SQorPlayerRecord::kGrabbing | SQorPlayerRecord::kGrabPending;
    // The intro of 1 s starts at the current clock, so no part of it has passed when the throw
    // arrives.
    thrower->grabStart = server->clockMicros;
    Release(77);
    const std::vector<CTestPeer::SMessage> acks = Received("SQorThrowAck");
    ASSERT_EQ(acks.size(), 1u);
    // Four bytes of throw time and one byte with the slot in its low bits and 0x10 for accepted.
    ASSERT_EQ(acks[0].bytes.size(), 5u);
    EXPECT_EQ(At<u32>(acks[0].bytes, 0), 77u);
    EXPECT_EQ(acks[0].bytes[4], 0u) << "slot 0, accepted bit clear";
    EXPECT_EQ(thrower->carriedId, crate->id);
}

TEST_F(CThrowRequestTest, EachThrowTimeIsAnsweredOnce)
{
    Release(5);
    // The same throw time stands for the same throw seen again in a later input, so it must
    // neither be answered nor release the carry a second time.
    Release(5);
    std::vector<CTestPeer::SMessage> acks = Received("SQorThrowAck");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].bytes[4], 0x10u) << "accepted";
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::Uncarry), 1u) << "the carry is released once";
    u64 animation;
    // The animation's path symbol is stored as 64 bits at byte 16 of the packed state.
    std::memcpy(&animation, reinterpret_cast<const u8*>(server->match.playerStates[0].words) + 16, 8);
    EXPECT_EQ(animation, CJson::PathSymbol("throw|short|anim|air|object").Value()) << "a toss of an object in the air";
    // A new throw time gets its own answer even though the first throw has already ended the
    // carry.
    Release(6);
    acks = Received("SQorThrowAck");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(At<u32>(acks[1].bytes, 0), 6u);
}
} // namespace

namespace
{
TEST_F(CPlayerStepTest, ACondemnedPlayersCountdownEndsInItsDeath)
{
    SQorPlayerRecord* record = Seat(0, 1, "{}");
    record->flags |= SQorPlayerRecord::kCondemned;
    // Two and a half steps leave 1.5, 0.5 and then -0.5 of a step, so the death falls in the third
    // step and no rounding at exactly 0 can shift it.
    record->condemnCountdown = 2.5f * kDt;
    StepServerPlayer(server, record, kDt);
    StepServerPlayer(server, record, kDt);
    EXPECT_EQ(record->flags & SQorPlayerRecord::kOutOfPlay, 0u) << "still dying";
    StepServerPlayer(server, record, kDt);
    EXPECT_NE(record->flags & SQorPlayerRecord::kOutOfPlay, 0u);
}
} // namespace
