// Movement, the velocity stage and the jump.
#include "game/qorvale/server/players/player_movement.h"

#include "broadcast/broadcaster.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/power_numbers.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Drives a player's body from its latest input. Stick movement becomes a velocity change added to
// the body's current velocity, and the sum passes through a shaping stage that either eases it
// down to a speed cap or pulls it toward the charge boost. The result is applied as a difference
// from the present velocity. Jumps take a separate path that sets position and velocity directly
// after predicting them forward by the lag. Both paths refresh the body's linear velocity before
// reading it, and both do nothing without a body.
constexpr u64 kGrabbing = 1ull << 20;
CVector3 MoveScale(const CVector3& a, f32 k)
{
    return {a.x * k, a.y * k, a.z * k};
}
CVector3 MoveAdd(const CVector3& a, const CVector3& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
CVector3 MoveSub(const CVector3& a, const CVector3& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
bool MoveFinite(const CVector3& a)
{
    return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z);
}
CPhBody* PlayerBody(CQorServer& server, const SQorPlayerRecord& record, SQorEntity** entity)
{
    *entity = server.FindEntity(record.entityId);
    // The entity is handed out even when it has no body, so callers test the returned body, which
    // implies a valid entity.
    return *entity != nullptr ? PhGetBody((*entity)->GetRootBodyHandle()) : nullptr;
}
// A movement number under the speed power: with the player's speed factor f above 0, value x (f x0 + 1 - f) + f x1,
// x0 and x1 being the entries key "[0]" and "[1]" under the power "speed" in the powers configuration; else value.
f32 SpeedBlend(CQorServer& server, const SQorPlayerRecord& record, f32 value, const char* key0, const char* key1)
{
    const f32 f = record.speedFactor;
    // Written as a negation so that a NaN factor also leaves the value alone.
    if (!(f > 0.0f))
        return value;
    constexpr CSymbol64 kSpeedPower = ZYR_SYM("speed");
    const f32 x0 = PowerNumber(&server, kSpeedPower, key0);
    const f32 x1 = PowerNumber(&server, kSpeedPower, key1);
    // With f 0.5, x0 1.5 and x1 2, a value of 10 becomes 10 * 1.25 + 1 = 13.5; a factor of 1 gives
    // the full value * x0 + x1.
    return value * (f * x0 + (1.0f - f)) + f * x1;
}

CVector3 GravityDirection(CQorServer& server)
{
    const CVector3 up = server.GetUp();
    return {-up.x, -up.y, -up.z};
}
} // namespace

void ApplyWantedVelocity(CQorServer& server, SQorPlayerRecord& record, CVector3 v, f32 dt)
{
    SQorEntity* entity = nullptr;
    CPhBody* body = PlayerBody(server, record, &entity);
    if (body == nullptr || !MoveFinite(v))
        return;
    const u32 slot = record.Slot();
    const CVector3 g = GravityDirection(server);
    SQorChargeState& c = record.charge;
    const bool rampage = (record.flags & SQorPlayerRecord::kRampaging) != 0;
    if (c.boostTime <= 0.0f)
    {
        // While the damage cooldown runs, or after the match, the velocity passes through
        // uncapped.
        if (record.damageCooldown == 0.0f && server.EffectiveState() != kMatchStatePostMatch)
        {
            // Only motion along gravity is taken out, so falling is never slowed by the cap, while
            // upward speed still counts toward it.
            const f32 falling = Dot(v, g) > 0.0f ? Dot(v, g) : 0.0f;
            const CVector3 horizontal = MoveSub(v, MoveScale(g, falling));
            const f32 speed = std::sqrt(Dot(horizontal, horizontal));
            const f32 cap = SpeedBlend(server, record,
                                       server.PlayerParam(slot, rampage ? "rampage|nav|speed" : "nav|speed"),
                                       "|speed[0]", "|speed[1]");
            // A form without a positive speed limit is not capped (rather than held still).
            if (!(cap > 0.0f) || speed <= cap)
                c.rampVelocity = {0.0f, 0.0f, 0.0f};
            else
            {
                // Scaling keeps the direction: at speed 20 with a cap of 10 the target is half the
                // vector. The spring approaches it over rampOut instead of cutting the speed at
                // once.
                const CVector3 target = MoveScale(horizontal, cap / speed);
                CVector3 h = horizontal;
                StepSpring(&h.x, target.x, &c.rampVelocity.x, c.rampOut, dt);
                StepSpring(&h.y, target.y, &c.rampVelocity.y, c.rampOut, dt);
                StepSpring(&h.z, target.z, &c.rampVelocity.z, c.rampOut, dt);
                // The fall speed set aside above is put back unchanged.
                v = MoveAdd(h, MoveScale(g, falling));
            }
        }
    }
    else
    {
        // Boosting: along the aim, at least the slope's share of the charge speed, steered by the launch stick.
        const SQorInputRecord& input = record.latestInput;
        CVector3 dir = InputVector(input, kInputForwardOffset);
        const CVector3 side = InputVector(input, kInputSideOffset);
        const CVector3 up = {-g.x, -g.y, -g.z};
        f32 cosine = Dot(dir, up);
        // Rounding can push the dot product slightly past 1, where acos would give NaN.
        cosine = cosine < -1.0f ? -1.0f : (cosine > 1.0f ? 1.0f : cosine);
        // Keeps the largest cosine met, that is, the steepest upward aim so far.
        c.maxSlope = c.maxSlope > cosine ? c.maxSlope : cosine;
        const f32 boostSpeed = c.speed * ChargeSlopeFactor(std::acos(cosine), c.angleLow, c.angleHigh);
        const f32 steering = server.PlayerConfigOf(slot) != nullptr
                                 ? server.PlayerConfigOf(slot)->GetFloat("charge|steering", 0.0f)
                                 : 0.0f;
        if (steering > 0.0f)
        {
            // Pulling the stick back counts as 0, so steering can turn the boost sideways but not
            // reverse it.
            const f32 forwardShare = c.steerX < 0.0f ? 0.0f : (c.steerX > 1.0f ? 1.0f : c.steerX);
            const CVector3 st = MoveSub(MoveScale(dir, forwardShare), MoveScale(side, c.steerY));
            const f32 length = std::sqrt(Dot(st, st));
            // The configuration is known to exist here, since without one steering would be 0.
            const f32 least = server.PlayerConfigOf(slot)->GetFloat("charge|steermag", 0.0f);
            // Below the minimum the stick is ignored. The tiny floor keeps the division by length
            // valid when that minimum is 0.
            if (length >= (least > 1.1920929e-7f ? least : 1.1920929e-7f))
                dir = MoveAdd(MoveScale(st, steering / length), MoveScale(dir, 1.0f - steering));
        }
        // A player already faster than the boost keeps its speed as the target: at 30 with a boost
        // of 25 the target is 30.
        const f32 magnitude = std::sqrt(Dot(v, v)) > boostSpeed ? std::sqrt(Dot(v, v)) : boostSpeed;
        const CVector3 target = MoveScale(dir, magnitude);
        StepSpring(&v.x, target.x, &c.rampVelocity.x, c.rampIn, dt);
        StepSpring(&v.y, target.y, &c.rampVelocity.y, c.rampIn, dt);
        StepSpring(&v.z, target.z, &c.rampVelocity.z, c.rampIn, dt);
    }
    // Tested a second time because the parameters and springs above can bring in non-finite
    // values.
    if (!MoveFinite(v))
        return;
    body->UpdateLinearVelocity();
    // The body takes a change of velocity, so the current one is subtracted, and it has to be
    // refreshed first.
    body->AddLinearVelocity(MoveSub(v, body->linearVelocity), false);
    body->UpdateLinearVelocity();
}

void StepMovement(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    SQorEntity* entity = nullptr;
    CPhBody* body = PlayerBody(server, record, &entity);
    if (body == nullptr)
        return;
    const u32 slot = record.Slot();
    const bool spawning = (record.flags & SQorPlayerRecord::kSpawning) != 0;
    const bool rampage = (record.flags & SQorPlayerRecord::kRampaging) != 0;
    const bool grounded = (entity->flags & SQorEntity::kFlagStanding) != 0;
    // Spawning wins over the other cases, so a rampaging player that is spawning still uses the
    // spawn rate.
    const char* key = spawning   ? "nav|spawn_accel"
                      : grounded ? (rampage ? "rampage|nav|ground_accel" : "nav|ground_accel")
                                 : (rampage ? "rampage|nav|air_accel" : "nav|air_accel");
    // Multiplied by dt, the acceleration becomes a velocity change: 30 over 1/60 s adds 0.5.
    const f32 a = SpeedBlend(server, record, server.PlayerParam(slot, key),
                             grounded ? "|ground_accel[0]" : "|air_accel[0]",
                             grounded ? "|ground_accel[1]" : "|air_accel[1]") *
                  dt;
    const SQorInputRecord& input = record.latestInput;
    // While spawning, the stick's first direction runs along the aim's up axis instead of forward.
    const CVector3 along = InputVector(input, spawning ? kInputUpOffset : kInputForwardOffset);
    const CVector3 side = InputVector(input, kInputSideOffset);
    const CVector3 dir = StickToWorld(StickAxis(input.Axis(0)), StickAxis(input.Axis(1)), along, side);
    CVector3 dv = MoveScale(dir, a);
    const CVector3 g = GravityDirection(server);
    // Only a push uphill is weakened. The strict comparison also guarantees a non-zero length for
    // the division below.
    if (grounded && Dot(dv, g) < 0.0f)
    {
        const f32 length = std::sqrt(Dot(dv, dv));
        const f32 fromUp = std::acos(std::fmax(-1.0f, std::fmin(1.0f, -Dot(dv, g) / length)));
        const f32 lo = server.PlayerParam(slot, rampage ? "rampage|nav|move_angle_min" : "nav|move_angle_min");
        const f32 hi = server.PlayerParam(slot, rampage ? "rampage|nav|move_angle_max" : "nav|move_angle_max");
        // The limits are given as elevation above the horizontal, but fromUp is measured from up:
        // a minimum of 30 degrees becomes 60, a maximum of 60 becomes 30.
        dv = MoveScale(dv, ChargeSlopeFactor(fromUp, (90.0f - lo) * kMechanicsRadiansPerDegree,
                                             (90.0f - hi) * kMechanicsRadiansPerDegree));
    }
    body->UpdateLinearVelocity();
    ApplyWantedVelocity(server, record, MoveAdd(body->linearVelocity, dv), dt);
}

void StepJump(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    SQorEntity* entity = nullptr;
    CPhBody* body = PlayerBody(server, record, &entity);
    if (body == nullptr)
        return;
    const u32 slot = record.Slot();
    bool ready = (record.flags & kGrabbing) == 0;
    ready = ready && record.actionCooldown <= 0.0f && record.stunTime <= 0.0f &&
            (record.flags & SQorPlayerRecord::kShieldRaised) == 0 && server.IsInChargeCollision(entity->id) == 0;
    const bool onGround = (entity->flags & SQorEntity::kFlagInContact) != 0;
    const f32 slopeLimit = std::cos(server.PlayerParam(slot, "jump|slopelimit") * kMechanicsRadiansPerDegree);
    const bool canJumpFromGround = onGround && entity->GetUprightness() > slopeLimit;
    // jumpLanded lets a player who has left the ground without jumping still jump once in the air;
    // launching clears it.
    if (!canJumpFromGround && !record.jumpLanded)
        ready = false;
    if (ready)
    {
        // The cooldown runs only while the other conditions hold, so it pauses in the air after a
        // jump and while the player is stunned or shielding.
        CountDownTimer(&record.jumpTime, dt);
        ready = record.jumpTime <= 0.0f;
    }
    record.flags = ready ? (record.flags | SQorPlayerRecord::kJumpReady) : (record.flags & ~SQorPlayerRecord::kJumpReady);

    const SQorInputRecord& input = record.latestInput;
    const u64 buttons = input.Flags();
    const u32 sequence = static_cast<u32>(buttons >> SQorInputRecord::kJumpSequenceShift) & 0xF;
    const u32 stored = static_cast<u32>(record.flags >> SQorPlayerRecord::kJumpSequenceShift) & 0xF;
    // Newer modulo 16: the forward distance is the shorter one.
    const u32 forward = (sequence - stored) & 0xF;
    const bool requested = (buttons & SQorInputRecord::kFlagJumpRequest) != 0;
    // From stored 15 to 1 the distance is 2, a new press; from 1 to 15 it is 14, an old one. Equal
    // numbers are a press already handled.
    const bool newer = forward != 0 && forward < 8;
    // Storing the input's sequence is what keeps the same press from launching twice.
    auto consume = [&]
    { record.flags = (record.flags & ~(0xFull << SQorPlayerRecord::kJumpSequenceShift)) | (u64(sequence) << SQorPlayerRecord::kJumpSequenceShift); };
    if (ready && requested && newer)
    {
        const f32 origin[3] = {input.Read<f32>(kInputBodyOriginOffset), input.Read<f32>(kInputBodyOriginOffset + 4),
                               input.Read<f32>(kInputBodyOriginOffset + 8)};
        const f32 velocity[3] = {input.Read<f32>(kInputBodyVelocityOffset), input.Read<f32>(kInputBodyVelocityOffset + 4),
                                 input.Read<f32>(kInputBodyVelocityOffset + 8)};
        // The client reports its body's origin: it is checked against, and moved to, this body's origin.
        const CVector3 bodyOrigin = body->GetOrigin();
        const f32 here[3] = {bodyOrigin.x, bodyOrigin.y, bodyOrigin.z};
        body->UpdateLinearVelocity();
        CVector3 p = bodyOrigin;
        CVector3 v = body->linearVelocity;
        if (AcceptJumpReport(origin, velocity, here))
        {
            p = {origin[0], origin[1], origin[2]};
            v = {velocity[0], velocity[1], velocity[2]};
        }
        // Bots and peers that are not connected have no ping to read, so they count as local. The
        // ping is scaled by 0.001 to seconds, 80 becoming 0.08.
        const bool remote = !server.IsBotSlot(slot) && server.broadcaster != nullptr &&
                            server.broadcaster->IsPeerConnected(record.connection.peerId);
        f32 lag = JumpLagSeconds(
            remote, remote ? server.broadcaster->GetPeerPing(record.connection.peerId) * 0.001f : 0.0f, dt);
        const CPhZone* zone = server.GetZone();
        const CVector3 gz = zone != nullptr ? zone->gravity : CVector3{0.0f, 0.0f, 0.0f};
        // Falls back to 1/60 s when no step length is set, which also keeps the loop below from
        // running with a step of 0.
        const f32 step =
            server.physicsStepMicros > 0 ? static_cast<f32>(server.physicsStepMicros) * 1.0e-6f : 1.0f / 60.0f;
        // Velocity advances before position in each step. A lag of 0.04 s at 1/60 s takes two
        // whole steps and leaves about 0.0067 s for the lines after the loop.
        while (lag > step)
        {
            v = MoveAdd(v, MoveScale(gz, step));
            p = MoveAdd(p, MoveScale(v, step));
            lag -= step;
        }
        // Adds the remaining gravity to the velocity itself, so it must come before the line that
        // updates v.
        p = MoveAdd(p, MoveScale(MoveAdd(v, MoveScale(gz, lag)), lag));
        v = MoveAdd(v, MoveScale(gz, lag));
        if (MoveFinite(p) && MoveFinite(v))
        {
            body->Displace(MoveSub(p, bodyOrigin), true);
            body->AddLinearVelocity(MoveSub(v, body->linearVelocity), false);
            body->UpdateLinearVelocity();
        }
        // The cooldown starts and the press is used up even when a non-finite result kept the body
        // where it was.
        record.jumpTime = server.PlayerParam(slot, "jump|cooldown");
        record.jumpLanded = false;
        consume();
        return;
    }
    if (ready)
    {
        // Needs a ready player, so the extra air jump is not earned again before the cooldown has
        // run out.
        const f32 recover = std::cos(server.PlayerParam(slot, "jump|recover_slope") * kMechanicsRadiansPerDegree);
        if (onGround && entity->GetUprightness() >= recover)
            record.jumpLanded = true;
    }
    else if (requested)
        consume();
}
} // namespace NZyrEngine
