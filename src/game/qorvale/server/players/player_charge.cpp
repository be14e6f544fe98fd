// The charge buildup, its release and the charge countdowns.
#include "game/qorvale/server/players/player_charge.h"

#include "game/qorvale/blend_curve.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/qor_server.h"

#include <cmath>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// Lives in the record's flags and must agree with charge.charging: the places here that change one
// change the other too.
constexpr u64 kCharging = 1ull << 16;
constexpr u32 kStateHeld = 1u << 1;
constexpr u32 kStateBoosting = 1u << 2;
constexpr u64 kLevelOffset = 108;

// The release value of key: the strong and weak settings blended by the level share.
f32 Blend(CQorServer& server, u32 slot, const char* key, f32 share)
{
    // share is 1 for purely strong and 0 for purely weak. A strong value of 20 and a weak one of 8
    // at a share of 0.25 give 5 + 6 = 11.
    const std::string strong = std::string("charge|strong|") + key;
    const std::string weak = std::string("charge|weak|") + key;
    return server.PlayerParam(slot, strong.c_str()) * share + server.PlayerParam(slot, weak.c_str()) * (1.0f - share);
}

void PublishCharge(CQorServer& server, SQorPlayerRecord& record)
{
    // Copies the charge into the slot's state. StepChargeBuildup calls it on every way out and
    // StepChargeTimers at its end, so a new early return needs the call as well.
    SQorPlayerState& state = server.match.playerStates[record.Slot()];
    state.words[0] = record.charge.held ? (state.words[0] | kStateHeld) : (state.words[0] & ~kStateHeld);
    state.words[0] =
        record.charge.boostLeft != 0.0f ? (state.words[0] | kStateBoosting) : (state.words[0] & ~kStateBoosting);
    const i32 level = static_cast<i32>(record.charge.level);
    std::memcpy(reinterpret_cast<u8*>(state.words) + kLevelOffset, &level, 4);
    // The state refresh reads the boost and the blocking cooldown from these.
    record.chargeRecovery = record.charge.boostLeft;
    record.chargeLock = record.charge.cooldown;
}

void Release(CQorServer& server, SQorPlayerRecord& record, u32 slot)
{
    SQorChargeState& c = record.charge;
    // The level runs from 0 to 63, so level 21 launches with a third of the strong settings.
    const f32 share = static_cast<f32>(c.level) / 63.0f;
    // StepChargeBuildup launches whenever the button is up and the hold time is positive; without
    // this reset it would launch again on the next step.
    c.holdTime = 0.0f;
    c.cooldown = Blend(server, slot, "charge_cooldown", share);
    record.chargeHitCooldowns[0] = Blend(server, slot, "cooldown|action", share);
    record.chargeHitCooldowns[1] = Blend(server, slot, "cooldown|motion", share);
    record.chargeHitCooldowns[2] = Blend(server, slot, "cooldown|nav", share);
    c.boostTime = Blend(server, slot, "boosttime", share);
    c.attackTime = Blend(server, slot, "attacktime", share);
    c.speed = Blend(server, slot, "speed", share);
    c.rampIn = Blend(server, slot, "ramp_in", share);
    c.rampOut = Blend(server, slot, "ramp_out", share);
    // The settings are turned into angles from up, the measure ChargeSlopeFactor takes: a setting
    // of 30 degrees becomes 60 degrees, or 1.05 radians.
    c.angleLow = (90.0f - Blend(server, slot, "angle_low", share)) * kMechanicsRadiansPerDegree;
    c.angleHigh = (90.0f - Blend(server, slot, "angle_high", share)) * kMechanicsRadiansPerDegree;
    record.overkillLimit = Blend(server, slot, "overkill_limit", share);
    record.overkillMultiplier = Blend(server, slot, "overkill_mul", share);
    record.overkillAngle = Blend(server, slot, "overkill_angle", share) * kMechanicsRadiansPerDegree;

    record.flags |= kCharging;
    c.charging = true;
    // The remaining times start as copies of the full ones. StepChargeTimers counts both down, but
    // the end of the attack and the boosting bit depend on the remaining ones.
    c.boostLeft = c.boostTime;
    c.attackLeft = c.attackTime;
    c.steerX = record.latestInput.Axis(0);
    c.steerY = record.latestInput.Axis(1);
    // One bad axis discards both, since half a direction would steer the charge sideways or
    // straight by accident.
    if (!std::isfinite(c.steerX) || !std::isfinite(c.steerY))
        c.steerX = c.steerY = 0.0f;
    c.maxSlope = -1.0f;
    LimitSteering(&c.steerX, &c.steerY, server.PlayerParam(slot, "charge|steerang"));
    if (server.EffectiveState() != kMatchStatePostMatch)
        server.AddStatCount(slot, "ChargeTotal", 1);
}
} // namespace

void DropCharge(SQorPlayerRecord& record)
{
    // The cooldown and the level are left as they are, so dropping a charge does not make the next
    // one available sooner.
    SQorChargeState& c = record.charge;
    c.charging = false;
    record.flags &= ~kCharging;
    c.boostTime = c.attackTime = c.boostLeft = c.attackLeft = 0.0f;
    // Cleared by hand because PublishCharge, which normally copies the boost here, is not called.
    record.chargeRecovery = 0.0f;
}

void StepChargeTimers(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    SQorChargeState& c = record.charge;
    for (f32* timer : {&c.cooldown, &c.boostTime, &c.attackTime, &c.boostLeft, &c.attackLeft, &record.actionCooldown,
                       &record.motionCooldown, &record.navCooldown})
        CountDownTimer(timer, dt);
    // Without the server's landing rule a charge is ready to land again at every step.
    record.flags |= SQorPlayerRecord::kChargeReady;
    // The exact comparison holds because CountDownTimer writes a literal 0 at the end. Clearing
    // charging at the same time makes the cooldown set apply once per charge.
    if (c.charging && c.attackLeft == 0.0f)
    {
        c.charging = false;
        record.flags &= ~kCharging;
        server.ApplyPlayerParamSet(record.Slot(), ZYR_SYM("charge|cooldown"));
    }
    PublishCharge(server, record);
}

void StepChargeBuildup(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    SQorChargeState& c = record.charge;
    const u32 slot = record.Slot();
    const SQorEntity* entity = server.FindEntity(record.entityId);
    // A charge collision cuts the boost time in either branch below. The level survives it and is
    // reset only for a player who is neither holding, charging nor in a collision, so the
    // collision can still use it.
    const bool attacked = entity != nullptr && server.IsInChargeCollision(entity->id) != 0;
    if (!c.held && !c.charging)
    {
        if (attacked)
            c.boostTime = 0.0f;
        else
            c.level = 0;
    }
    else if (attacked)
        c.boostTime = 0.0f;

    u64 stateBits;
    std::memcpy(&stateBits, server.match.playerStates[slot].words, 8);
    const bool canCharge = (stateBits & (1ull << 31)) != 0;
    const bool dyingOrDead = (record.flags & (SQorPlayerRecord::kCondemned | SQorPlayerRecord::kOutOfPlay)) != 0;
    // Ends a buildup without launching: with the hold time at 0 the later release of the button
    // finds nothing to fire.
    if (dyingOrDead || !canCharge)
    {
        // A button still down from the interrupted buildup loses its released mark.
        if (c.holdTime != 0.0f && (record.currentInput.Flags() & SQorInputRecord::kFlagChargeControl) != 0)
            record.flags &= ~SQorPlayerRecord::kChargeReleased;
        c.held = false;
        c.holdTime = 0.0f;
        PublishCharge(server, record);
        return;
    }
    c.buildupTime = server.PlayerParam(slot, "charge|buildup|time");
    c.curveS = server.PlayerParam(slot, "charge|buildup|curve|s");
    c.held = (record.latestInput.Flags() & SQorInputRecord::kFlagChargeControl) != 0;
    if (c.held)
    {
        c.holdTime += dt;
        // A buildup time of 0 (or less) is full at once rather than 0/0.
        const f32 t = c.buildupTime > 0.0f ? c.holdTime / c.buildupTime : 1.0f;
        const f32 clamped = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        // Rounds to the nearest of the 64 levels: a curve value of 0.5 gives 31.5 + 0.5, level 32.
        c.level = static_cast<u32>(std::floor(Blend2Ex(clamped, 0.0f, c.curveS) * 63.0f + 0.5f));
    }
    // Makes a held button look like a finished full hold: held is off and the hold time positive,
    // so the test below falls through to Release in this same step.
    if (server.EffectiveState() == kMatchStatePostMatch && c.held)
    {
        c.held = false;
        c.level = 63;
        c.holdTime = 1.0f;
    }
    // Waits while the button is down, and does nothing when no hold came before. A single step of
    // holding is enough for a launch.
    if (c.held || c.holdTime <= 0.0f)
    {
        PublishCharge(server, record);
        return;
    }
    Release(server, record, slot);
    // Published again after the launch so that the boosting bit and the blocking cooldown show in
    // the same step.
    PublishCharge(server, record);
}
} // namespace NZyrEngine
