// The grab step, the pending grab's update and the slam.
#include "game/qorvale/server/players/player_grab.h"

#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/players/player_carry.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/grab_visitor.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Turns grab presses into grabs and keeps a running grab or carry consistent. The step first
// settles what is already under way: a lost partner, a pending or finished grab, a carry broken by
// an attack. Then it judges a new press, which is either refused with an event or marked as in
// progress and updated at once. The pending flag keeps the update running on later steps until the
// grab resolves, while grabStart serves both as the slam's clock and as the mark of the step in
// which the press came.
constexpr u64 kGrabPress = 1ull << 2;
constexpr u64 kGrabShieldRequest = 1ull << 20;
// Dying, dead, spawning, rampage, charging, shielding and carried.
constexpr u64 kGrabBlockingFlags = (1ull << 9) | (1ull << 10) | (1ull << 11) | (1ull << 13) | (1ull << 16) |
                                   (1ull << 18) | SQorPlayerRecord::kCarried;
constexpr u64 kGrabInProgress = SQorPlayerRecord::kGrabbing | SQorPlayerRecord::kGrabPending;
// State bits: carrying, air grab without slam, can grab.
constexpr u32 kStateCarrying = 6;
constexpr u32 kStateAirGrab = 11;
constexpr u32 kStateCanGrab = 59;

void SendRefusal(CQorServer& server, u32 slot)
{
    u8 message[22] = {};
    // The shift binds before the or, so slot 3 gives 0x0830. Slots below 128 stay clear of bit 11.
    const u16 word = static_cast<u16>(0x0800 | slot << 4);
    const u64 none = ~0ull;
    std::memcpy(message, &word, 2);
    std::memcpy(message + 14, &none, 8);
    server.SendEvent(ZYR_SYM("SQorPlayerCarryEvent"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
}

bool OnGroundForGrab(CQorServer& server, u32 slot, const SQorEntity& entity)
{
    // Uprightness is compared with a cosine, so a larger angle allows more tilt: 60 degrees asks
    // for more than 0.5.
    const f32 angle = std::cos(server.PlayerParam(slot, "grab|ground_angle") * kMechanicsRadiansPerDegree);
    return (entity.flags & SQorEntity::kFlagInContact) != 0 && entity.GetUprightness() > angle;
}

void TryGrab(CQorServer& server, SQorPlayerRecord& record, bool air)
{
    SQorGrabVisitor query;
    SQorEntity* target = server.FindGrabTarget(&query, record.Slot(), air);
    server.BeginGrab(record.Slot(), target, air);
}

// The pending grab: resolves on the ground, rises and spins through a slam's intro, then falls until it lands;
// an air grab without a slam resolves at once.
void UpdatePendingGrab(CQorServer& server, SQorPlayerRecord& record, SQorEntity& entity, f32 dt)
{
    const u32 slot = record.Slot();
    const u32 now = server.clockMicros;
    SQorCarryState& c = record.carry;
    if (OnGroundForGrab(server, slot, entity))
    {
        // An equal clock means the press came in this same step, so the grab resolves now.
        // Otherwise the player has just landed, and the grab's clock restarts from the landing.
        if (now == record.grabStart)
            c.grabResolveTime = now;
        else
            record.grabStart = now;
        // The pending bit goes before the attempt, so this grab is not updated again on the next
        // step; kGrabbing stays set.
        record.flags &= ~(SQorPlayerRecord::kSlamFalling | SQorPlayerRecord::kGrabPending);
        TryGrab(server, record, false);
        return;
    }
    if (PlayerBool(server, slot, "grab|slam|enabled"))
    {
        if (now == record.grabStart)
            c.grabResolveTime = now;
        CPhBody* body = PhGetBody(entity.GetRootBodyHandle());
        // Without a body the grab stays pending and is tried again next step.
        if (body == nullptr)
            return;
        const CVector3 up = server.GetUp();
        // The parameter is in seconds and the clock in microseconds: 0.3 becomes 300000.
        const f64 intro = static_cast<f64>(server.PlayerParam(slot, "grab|slam|intro")) * 1.0e6;
        if (static_cast<f64>(ClockDelta(record.grabStart, now)) < intro)
        {
            const CVector3 side = InputVector(record.latestInput, kInputSideOffset);
            const f32 spin = -server.PlayerParam(slot, "grab|slam|spin") * kMechanicsRadiansPerDegree;
            const CVector3 target = side * (std::isfinite(spin) ? spin : 0.0f);
            const CVector3 w = body->GetAngularVelocity();
            const f32 time = server.PlayerParam(slot, "grab|slam|spin_up_time");
            f32 x[3] = {w.x, w.y, w.z};
            f32* u[3] = {&c.slamSpinVelocity.x, &c.slamSpinVelocity.y, &c.slamSpinVelocity.z};
            const f32 t[3] = {target.x, target.y, target.z};
            // The spring works one axis at a time and keeps its rate in slamSpinVelocity between
            // steps, which is why a new press has to zero it.
            for (u32 k = 0; k < 3; ++k)
                StepSpring(&x[k], t[k], u[k], time, dt);
            const CVector3 spun = {x[0], x[1], x[2]};
            const f32 rise = server.PlayerParam(slot, "grab|slam|rise");
            // Subtracting the current velocity makes the result exactly the rise speed along up,
            // whatever the body was doing before; sideways motion is lost too.
            body->AddLinearVelocity(up * (std::isfinite(rise) ? rise : 0.0f) - body->linearVelocity, false);
            if (std::isfinite(spun.x) && std::isfinite(spun.y) && std::isfinite(spun.z))
                body->SetAngularVelocity(spun);
            return;
        }
        // Reached on each step after the intro until the ground test at the top succeeds, so the
        // fall speed is held constant rather than building up under gravity.
        record.flags |= SQorPlayerRecord::kSlamFalling;
        const f32 fall = server.PlayerParam(slot, "grab|slam|fall");
        body->AddLinearVelocity(up * -(std::isfinite(fall) ? fall : 0.0f) - body->linearVelocity, false);
        return;
    }
    record.grabStart = now;
    record.flags &= ~(SQorPlayerRecord::kSlamFalling | SQorPlayerRecord::kGrabPending);
    // With the air spin enabled, the resolve time is left as it was.
    if (!PlayerBool(server, slot, "grab|air_spin|enabled"))
        c.grabResolveTime = now;
    TryGrab(server, record, true);
}
} // namespace

void StepGrab(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    const u32 slot = record.Slot();
    SQorEntity* entity = server.FindEntity(record.entityId);
    if (entity == nullptr)
        return;
    const bool isCarried = (record.flags & SQorPlayerRecord::kCarried) != 0;
    const u64 partnerId = isCarried ? record.carrierId : record.carriedId;
    // This runs before the grab update so that the rest of the step does not work with a partner
    // that no longer exists.
    if (partnerId != ~0ull && server.FindEntity(partnerId) == nullptr)
        ReleaseCarry(server, record, false);
    // The squish test is skipped while a grab is pending, so a slam still in the air is not ended
    // by it.
    if ((record.flags & SQorPlayerRecord::kGrabPending) != 0)
        UpdatePendingGrab(server, record, *entity, dt);
    else if ((record.flags & SQorPlayerRecord::kGrabbing) != 0 && !entity->IsSquishActive())
        EndGrab(server, record);
    // A live pending attack on either side of a carry ends it with escape.
    const u64 partner = (record.flags & SQorPlayerRecord::kCarried) != 0 ? record.carrierId : record.carriedId;
    // The partner is looked up afresh because the calls above can change the carry.
    if (partner != ~0ull &&
        (server.IsInChargeCollision(record.entityId) != 0 || server.IsInChargeCollision(partner) != 0))
        ReleaseCarry(server, record, true);

    bool blocked = (record.flags & kGrabBlockingFlags) != 0 ||
                   (record.latestInput.Flags() & kGrabShieldRequest) != 0 || record.damageCooldown > 0.0f ||
                   record.stunTime > 0.0f;
    SQorPlayerState& state = server.match.playerStates[slot];
    const bool carrying = record.carriedId != ~0ull;
    // This bit leaves out the height and regrab delay, which are tested on a press alone, so a
    // press can be refused while the bit is set.
    SetStateFlag(state, kStateCanGrab, !blocked && (record.flags & kGrabInProgress) == 0 && !carrying &&
                                           record.carrierId == ~0ull);
    // Down now and up in the previous input: holding the button does not grab again.
    const bool pressed =
        (record.latestInput.Flags() & kGrabPress) != 0 && (record.previousInput.Flags() & kGrabPress) == 0;
    if (pressed && (record.flags & kGrabInProgress) == 0 && !carrying)
    {
        const bool onGround = OnGroundForGrab(server, slot, *entity);
        // The height applies to any airborne press, also when slams are disabled.
        if (!onGround && server.PlayerParam(slot, "grab|slam|height") > entity->DistanceToGroundPlane())
            blocked = true;
        const u32 now = server.clockMicros;
        if (record.grabLockout.armed)
        {
            const f64 delay = static_cast<f64>(server.PlayerParam(slot, "grab|regrab_delay")) * 1.0e6;
            // A delay of 0.5 s is 500000 microseconds, so a press 200000 after the last grab is
            // refused. An unarmed lockout imposes no wait.
            blocked = blocked || static_cast<f64>(ClockDelta(record.grabLockout.regrabTime, now)) < delay;
        }
        if (blocked)
            SendRefusal(server, slot);
        else
        {
            const bool slam = !onGround && PlayerBool(server, slot, "grab|slam|enabled");
            record.flags &= ~(SQorPlayerRecord::kGrabStartCleared | SQorPlayerRecord::kSlamFalling |
                              SQorPlayerRecord::kSlamming);
            record.flags |= (slam ? SQorPlayerRecord::kSlamming : 0) | kGrabInProgress;
            SetStateFlag(state, kStateAirGrab, !onGround && !slam);
            // Must be set before the update below, which recognises the press step by grabStart
            // being equal to the clock.
            record.grabStart = now;
            record.carry.slamSpinVelocity = {0.0f, 0.0f, 0.0f};
            UpdatePendingGrab(server, record, *entity, dt);
        }
    }
    // The id is read again, not taken from carrying, so that a change made by the grab above
    // counts. A blocked player does not show the bit even while carrying.
    SetStateFlag(state, kStateCarrying, !blocked && record.carriedId != ~0ull);
}
} // namespace NZyrEngine
