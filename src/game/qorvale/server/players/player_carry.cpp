// Release, grab end, struggle and carry motion.
#include "game/qorvale/server/players/player_carry.h"

#include "game/qorvale/blend_curve.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Bits a released player loses: carried and its two re-arms (fire, charge).
constexpr u64 kReleasedBits = SQorPlayerRecord::kCarried | SQorPlayerRecord::kShootReleased |
                              SQorPlayerRecord::kChargeReleased;
// The struggle buttons: the shoulder and face buttons, bits 33-40 of the input.
constexpr u64 kStruggleButtons = 0xFFull << 33;
// The exception kind ReleaseCarry adds between two actors that have just separated.
constexpr i32 kUncarryExceptionKind = 2;

void SendCarryEvent(CQorServer& server, u32 kind, u32 slot, u32 carriedSlot, u64 id)
{
    // The first two bytes pack three 4-bit fields: kind, slot and carried slot, from the lowest
    // bits up. Kind 2, slot 3 and carried slot 15 give 0xF32. The entity id fills the last eight
    // bytes and the bytes between stay zero.
    u8 message[22] = {};
    const u16 word = static_cast<u16>((kind & 0xF) | (slot & 0xF) << 4 | (carriedSlot & 0xF) << 8);
    std::memcpy(message, &word, 2);
    std::memcpy(message + 14, &id, 8);
    server.SendEvent(ZYR_SYM("SQorPlayerCarryEvent"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
}

CPhBody* RootBody(const SQorEntity* entity)
{
    return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
}

SQorPlayerRecord* PlayerOfEntity(CQorServer& server, u64 id)
{
    // The ball and plain objects have no player slot, so callers must expect null for them.
    const i64 slot = server.FindPlayerSlotOfEntity(id);
    return slot >= 0 ? server.GetPlayer(static_cast<u64>(slot)) : nullptr;
}

void ForgetCarry(SQorPlayerRecord& record)
{
    // Clears both directions of the link, so it serves the carrier and the carried player alike.
    // The wiggle distance goes too, or a leftover would count toward the first wiggle of the next
    // carry.
    record.flags &= ~kReleasedBits;
    record.carriedId = ~0ull;
    record.carrierId = ~0ull;
    record.carry.wiggleDistance = 0.0f;
}

// The point of body farthest along direction (its particles' extreme).
CVector3 ExtremePoint(const CPhBody& body, const CVector3& direction)
{
    // A body without particles yields its centre. direction need not have unit length, since
    // scaling it does not change which particle wins.
    CVector3 best = body.centre;
    f32 bestDot = -FLT_MAX;
    for (u64 i = 0; i < body.positions.iused; ++i)
    {
        const f32 d = Dot(body.positions[i], direction);
        if (d > bestDot)
        {
            bestDot = d;
            best = body.positions[i];
        }
    }
    return best;
}

// The carry record of the two entities; null when none.
SQorCarry* FindCarry(CQorServer& server, u64 carrierId, u64 carriedId)
{
    // The roles matter: a record with the two ids swapped does not match. The result points at the
    // list's own entry, so the caller's writes land in it.
    for (u64 i = 0; i < server.carries.Count(); ++i)
        if (server.carries[i].carrierId == carrierId && server.carries[i].carriedId == carriedId)
            return &server.carries[i];
    return nullptr;
}
} // namespace

void EndGrab(CQorServer& server, SQorPlayerRecord& record)
{
    if ((record.flags & SQorPlayerRecord::kGrabbing) == 0)
        return;
    // The flags and the lockout are settled before the entity is looked up, so a grab also ends
    // for a player whose entity is gone.
    record.flags &= ~(SQorPlayerRecord::kGrabbing | SQorPlayerRecord::kSlamFalling | SQorPlayerRecord::kGrabPending);
    record.grabLockout.regrabTime = server.clockMicros;
    record.grabLockout.armed = true;
    if (SQorEntity* entity = server.FindEntity(record.entityId))
        entity->FinishSquish();
}

void ReleaseCarry(CQorServer& server, SQorPlayerRecord& record, bool escape)
{
    // Decides which side the player is on. The carried role wins and needs both the flag and a
    // carrier id; otherwise the player is taken as the carrier and the partner is whatever it
    // holds.
    const bool isCarried = (record.flags & SQorPlayerRecord::kCarried) != 0 && record.carrierId != ~0ull;
    const u64 partnerId = isCarried ? record.carrierId : record.carriedId;
    SQorEntity* self = server.FindEntity(record.entityId);
    SQorEntity* partner = partnerId != ~0ull ? server.FindEntity(partnerId) : nullptr;
    // Stands in for the carrier's record until the real one is found, so it is never null, even
    // when the partner is gone or the carrier is not a player.
    SQorPlayerRecord* carrierRecord = &record;
    const u32 now = server.clockMicros;
    if (self != nullptr && partner != nullptr)
    {
        SQorEntity* carrier = isCarried ? partner : self;
        SQorEntity* carried = isCarried ? self : partner;
        SQorPlayerRecord* carriedRecord = PlayerOfEntity(server, carried->id);
        SQorPlayerRecord* owner = PlayerOfEntity(server, carrier->id);
        carrierRecord = owner != nullptr ? owner : &record;
        if (carriedRecord != nullptr)
        {
            ForgetCarry(*carriedRecord);
            carriedRecord->grabLockout.regrabTime = now;
            carriedRecord->grabLockout.armed = true;
        }
        // Only a pair of actors gets the exception; the ball and objects go without. AddException
        // may return null, and then the release simply goes on.
        if ((carrier->flags & SQorEntity::kFlagActor) != 0 && (carried->flags & SQorEntity::kFlagActor) != 0)
            if (SQorCollisionException* exception = server.AddException(kUncarryExceptionKind))
            {
                exception->firstId = carrier->id;
                exception->secondId = carried->id;
            }
        CPhBody* carrierBody = RootBody(carrier);
        CPhBody* carriedBody = RootBody(carried);
        if (carrierBody != nullptr && carriedBody != nullptr)
        {
            if (CPhZone* zone = carrierBody->Zone())
            {
                const f32 distance = server.commonConfig.GetFloat("uncarry_excl_dist", 0.0f);
                // The pair leaves the no-collision set and enters the separation set in the same
                // step, so the bodies, which may still overlap, change directly from one rule to
                // the other.
                zone->exceptionSet.RemovePair(carrierBody->self, carriedBody->self, 0xFFFF);
                ReportError(zone->separationSet.AddPair(carrierBody->self, carriedBody->self, 0xFFFF, distance),
                            kLogError);
                // The carrier's force fields are bodies of their own, so each one needs the same
                // exchange against the carried body.
                for (SQorBodyIterator it = carrier->ForceFieldsBegin(); !it.AtEnd(); it.NextForceField())
                {
                    zone->exceptionSet.RemovePair(carriedBody->self, it.handles[it.index], 0xFFFF);
                    ReportError(zone->separationSet.AddPair(carriedBody->self, it.handles[it.index], 0xFFFF, distance),
                                kLogError);
                }
            }
            if (escape)
            {
                const u32 slot = carrierRecord->Slot();
                // The push depends on what was held, but its speed is read from the carrier's
                // slot.
                const char* key = carriedRecord != nullptr ? "grab|carry|player_separate_speed"
                                  : carried->id == server.ballId ? "grab|carry|ball_separate_speed"
                                                                 : "grab|carry|object_separate_speed";
                // Both centres are refreshed first because the push direction is their difference.
                // An offset of (3, 0, 4) has length 5, so a speed of 10 adds (6, 0, 8).
                carrierBody->UpdateCentre();
                carriedBody->UpdateCentre();
                const CVector3 d = carriedBody->centre - carrierBody->centre;
                const f32 length = Length(d);
                // With the centres on top of each other there is no direction to normalise, so the
                // push goes up.
                const CVector3 n = length > FLT_EPSILON ? d * (1.0f / length) : server.GetUp();
                const f32 speed = server.PlayerParam(slot, key);
                if (std::isfinite(speed))
                    carriedBody->AddLinearVelocity(n * speed, false);
            }
        }
        // The score goes to the player who broke free, so an escaping object scores nothing.
        if (escape && carriedRecord != nullptr)
            server.AwardScoreEvent(carriedRecord->Slot(), "carry|escape", 0.0f);
        // Slot 15 in the event means that the carried entity is not a player.
        const i64 carriedSlot = server.FindPlayerSlotOfEntity(carried->id);
        SendCarryEvent(server, escape ? 2 : 3, carrierRecord->Slot(),
                       carriedSlot >= 0 ? static_cast<u32>(carriedSlot) : 15u, carried->id);
        carried->ownerSlot = -1;
        carrierRecord->grabLockout.regrabTime = now;
        carrierRecord->grabLockout.armed = true;
    }
    // Outside the block above on purpose of the missing partner: the carry records and the links
    // are cleared even when no event could be sent. When the player is the carrier both calls
    // clear the same record, which does no harm.
    server.RemoveCarriesOf(record.entityId);
    ForgetCarry(*carrierRecord);
    ForgetCarry(record);
}

void StepStruggle(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    if (server.FindEntity(record.entityId) == nullptr)
        return;
    SQorEntity* carrier = server.FindEntity(record.carrierId);
    if (carrier == nullptr)
    {
        record.flags &= ~SQorPlayerRecord::kCarried;
        return;
    }
    const u32 slot = record.Slot();
    SQorCarryState& c = record.carry;
    // The points are tested before this step adds to them, so the escape comes on the step after
    // the threshold is reached.
    const f32 escapePoints = server.PlayerParam(slot, "grab|carried|escapepoints");
    if (escapePoints > c.strugglePoints)
    {
        SQorCarry* carry = FindCarry(server, carrier->id, record.entityId);
        // Without the carrier's body or the carry record the struggle stands still for this step:
        // no points, no phase, no idle time.
        if (RootBody(carrier) == nullptr || carry == nullptr)
            return;
        const SQorInputRecord& latest = record.latestInput;
        const SQorInputRecord& previous = record.previousInput;
        // Counts only buttons that went down since the previous input, so holding one does not
        // keep the struggle active.
        bool pressed = (latest.Flags() & kStruggleButtons & ~previous.Flags()) != 0;
        // The wiggle is the length of the path the stick travels, not its position: from full left
        // to full right adds 2, a stick held still adds 0.
        const f32 df = StickAxis(latest.Axis(0)) - StickAxis(previous.Axis(0));
        const f32 dr = StickAxis(latest.Axis(1)) - StickAxis(previous.Axis(1));
        c.wiggleDistance += std::sqrt(df * df + dr * dr);
        const f32 w = server.PlayerParam(slot, "grab|carried|wiggledist");
        // The lower bound keeps fmod away from a zero divisor. The remainder is kept: at a wiggle
        // distance of 1.5 a total of 2.0 counts as one press and leaves 0.5.
        if (w > FLT_EPSILON && c.wiggleDistance >= w)
        {
            c.wiggleDistance = std::fmod(c.wiggleDistance, w);
            pressed = true;
        }
        c.strugglePhase += dt;
        c.struggleIdleTime = pressed ? 0.0f : c.struggleIdleTime + dt;
        const f32 grace = server.PlayerParam(slot, "grab|carried|graceperiod");
        const f32 idle = server.PlayerParam(slot, "grab|carried|timetoidle");
        // Activity falls from 1 at the end of the grace period to 0 after the idle time; with no idle time it
        // drops at once when the grace period ends (the limit of the ramp).
        f32 t;
        // With a grace period of 1 s and an idle time of 2 s, an idle stretch of 2 s gives (2 - 3)
        // / -2 = 0.5.
        if (idle > 0.0f && std::isfinite(idle))
            t = (c.struggleIdleTime - (grace + idle)) / (-idle);
        else
            t = c.struggleIdleTime <= grace ? 1.0f : 0.0f;
        // A broken setting counts as idle instead of spreading into the points.
        t = std::isfinite(t) ? std::fmin(std::fmax(t, 0.0f), 1.0f) : 0.0f;
        const f32 k = Blend2Ex(t, 0.0f, server.PlayerParam(slot, "grab|carried|idlecurve|s"));
        c.struggleActivity = k;
        // The rates are per second and mixed by the activity: with k = 0.25, 8 struggle points and
        // 2 idle points the player gains 3.5 a second.
        c.strugglePoints += (k * server.PlayerParam(slot, "grab|carried|strugglepoints") +
                             (1.0f - k) * server.PlayerParam(slot, "grab|carried|idlepoints")) *
                            dt;
        // The wobble shrinks with the activity, so an idle player hangs still. It swings only
        // along the input's side axis, since the forward share passed below is 0.
        const f32 radius = k * server.PlayerParam(slot, "grab|carried|struggle_radius");
        const f32 freq = server.PlayerParam(slot, "grab|carried|struggle_freq");
        const f32 sideways = radius * std::sin(c.strugglePhase * kTwoPi * freq);
        CVector3 offset = StickToWorld(0.0f, std::isfinite(sideways) ? sideways : 0.0f,
                                       InputVector(latest, kInputForwardOffset), InputVector(latest, kInputSideOffset));
        const CVector3 change = (offset - c.wobble) * dt;
        c.wobble = offset;
        std::memcpy(carry->fields + 8, &offset, 12);
        std::memcpy(carry->fields + 20, &change, 12);
        // Two steps long and renewed on every struggling step, so counting it down by one dt does
        // not bring it to zero in between.
        record.damageCooldown = 2.0f * dt;
        return;
    }
    // A negative slot means the carrier is not a player, and then only the escaping player
    // receives a cooldown set.
    const i64 carrierSlot = server.FindPlayerSlotOfEntity(carrier->id);
    ReleaseCarry(server, record, true);
    server.AddStatCount(slot, "CarryEscape", 1);
    if (carrierSlot >= 0)
        server.ApplyPlayerParamSet(static_cast<u32>(carrierSlot), ZYR_SYM("grab|carry|escaped|cooldown"));
    server.ApplyPlayerParamSet(slot, ZYR_SYM("grab|carried|escape|cooldown"));
    // ReleaseCarry leaves the points alone; without this reset the next carry would begin at the
    // threshold and end at once.
    record.carry.strugglePoints = 0.0f;
}

void TransferCarryMotion(CQorServer& server, SQorPlayerRecord& record, f32)
{
    SQorEntity* entity = server.FindEntity(record.entityId);
    SQorEntity* carried = record.carriedId != ~0ull ? server.FindEntity(record.carriedId) : nullptr;
    CPhBody* body = RootBody(entity);
    CPhBody* carriedBody = RootBody(carried);
    // A body implies an entity, so testing the bodies first keeps the squish call off a null
    // pointer. A player who is carried passes no motion on.
    if (body == nullptr || carriedBody == nullptr || (record.flags & SQorPlayerRecord::kCarried) != 0 ||
        entity->IsSquishActive())
        return;
    const u32 slot = record.Slot();
    // The ball records the interaction with the carrier's slot, while a held player has the
    // carrier noted as the source of damage.
    if (carried->id == server.ballId)
        server.BallInteract(slot, 1, {0.0f, 0.0f, 0.0f}, 0.0f);
    else if (SQorPlayerRecord* victim = PlayerOfEntity(server, carried->id))
    {
        // The previous damager moves down only when the damager changes; otherwise a second throw
        // by the same player would overwrite it with that player's own slot.
        if (victim->lastDamager != slot)
        {
            victim->previousDamager = victim->lastDamager;
            victim->lastDamager = slot;
        }
        victim->lastDamageKind = ZYR_SYM("throw");
    }
    body->UpdateCentre();
    carriedBody->UpdateCentre();
    const f32 share = server.PlayerParam(slot, "grab|carry|vel_transfer");
    // Taken from the velocities before either is changed. With a share of 0.5, a carrier at 10 and
    // a carried body at 4, the body gains 3; a share that is not finite passes nothing on.
    const CVector3 dv = (body->linearVelocity - carriedBody->linearVelocity) * (std::isfinite(share) ? share : 0.0f);
    const CVector3 n = carriedBody->centre - body->centre;
    const f32 nn = Dot(n, n);
    // nn divides the spin below, so bodies with coinciding centres skip the spin and still get the
    // velocity.
    if (nn > FLT_EPSILON)
    {
        const CVector3 e = ExtremePoint(*carriedBody, n * -1.0f);
        const CVector3 g = ExtremePoint(*body, n);
        const f32 extent = Dot(e - body->centre, n * -1.0f);
        if (extent != 0.0f)
        {
            const f32 h = Dot(g - body->centre, n) / extent;
            const CVector3 w = body->GetAngularVelocity();
            // Keeps the part of w along n and reverses the part across it, scaled by h; nn is
            // there because n is not normalised. For h = 1, n = (1, 0, 0) and w = (2, 3, 0) the
            // result is (2, -3, 0).
            const CVector3 spin = n * (2.0f * h * Dot(w, n) / nn) - w * h;
            if (std::isfinite(spin.x) && std::isfinite(spin.y) && std::isfinite(spin.z))
                carriedBody->SetAngularVelocity(spin);
        }
    }
    carriedBody->AddLinearVelocity(dv, false);
}
} // namespace NZyrEngine
