// Charge evasion: who got out of the way of an enemy's charge.
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/players/player_charge.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Each call compares one player with the enemies in the other slots and rewards it for a charge
// that came close and ended without touching it. A bit in evasionRange opens when a charging enemy
// comes within the evasion distance, evasionHit notes a pending attack seen meanwhile, and closing
// the window pays out only if no hit was noted. The same search of the pending attacks rebuilds
// the squished flag from nothing, and while it is set the grab lockout is pushed back.
constexpr u64 kSquishedFlag = 1ull << 25;

const CPhBody* RootBodyOf(CQorServer& server, u64 entityId)
{
    const SQorEntity* entity = server.FindEntity(entityId);
    return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
}

// A live pending attack between the two entities, in either role.
bool InPendingAttack(const CQorServer& server, u64 a, u64 b)
{
    for (u64 i = 0; i < server.chargeCollisions.Count(); ++i)
    {
        const SQorChargeCollision& attack = server.chargeCollisions[i];
        if (attack.startTime != SQorChargeCollision::kOver &&
            ((attack.idA == a && attack.idB == b) || (attack.idA == b && attack.idB == a)))
            return true;
    }
    return false;
}
} // namespace

void StepChargeEvasion(CQorServer& server, SQorPlayerRecord& record)
{
    const u32 slot = record.Slot();
    SQorChargeState& c = record.charge;
    const CPhBody* own = RootBodyOf(server, record.entityId);
    const f32 evasionDistance = server.PlayerParam(slot, "charge|evasion_dist");
    bool squished = false;
    for (u32 other = 0; other < 8; ++other)
    {
        SQorPlayerRecord* charger = server.GetPlayer(other);
        if (other == slot || charger == nullptr || charger->Alliance() == record.Alliance())
            continue;
        // Seven opponents fit in the u8 by leaving out the own slot: for slot 2, others 0 and 1
        // use bits 0 and 1, and others 3 to 7 use bits 2 to 6.
        const u8 bit = static_cast<u8>(1u << (other > slot ? other - 1 : other));
        const CPhBody* theirs = RootBodyOf(server, charger->entityId);
        bool inRange = false;
        if (own != nullptr && theirs != nullptr)
        {
            const CVector3 d = theirs->centre - own->centre;
            const f32 gap =
                std::sqrt(Dot(d, d)) - server.playerSpheres[slot].radius - server.playerSpheres[other].radius;
            inRange = gap < evasionDistance;
        }
        const bool hit = InPendingAttack(server, record.entityId, charger->entityId);
        squished = squished || hit;
        if ((c.evasionRange & bit) != 0)
        {
            // The hit is noted before the closing test, so an attack first seen in the very step
            // that ends the charge still denies the reward.
            if (hit)
                c.evasionHit |= bit;
            if (!inRange || !charger->charge.charging)
            {
                if ((c.evasionHit & bit) == 0)
                {
                    server.AwardScoreEvent(slot, "charge|evaded", 1.0f);
                    server.AddStatCount(other, "ChargeMiss", 1);
                }
                c.evasionRange &= static_cast<u8>(~bit);
                c.evasionHit &= static_cast<u8>(~bit);
            }
        }
        else if (inRange && charger->charge.charging && !c.charging)
        {
            // A window opens only while this player is not charging itself, and it starts without
            // a hit left from an earlier one.
            c.evasionRange |= bit;
            c.evasionHit &= static_cast<u8>(~bit);
        }
    }
    record.flags = squished ? (record.flags | kSquishedFlag) : (record.flags & ~kSquishedFlag);
    // A squished player's next grab waits for the squish delay rather than the regrab delay.
    if (squished)
    {
        const u32 slot = record.Slot();
        const f64 extra = static_cast<f64>(server.PlayerParam(slot, "grab|squishgrab_delay")) -
                          static_cast<f64>(server.PlayerParam(slot, "grab|regrab_delay"));
        if (std::isfinite(extra))
        {
            // Within the clock's comparable range (the modular difference holds for 35 minutes).
            const f64 bounded = extra < -2000.0 ? -2000.0 : (extra > 2000.0 ? 2000.0 : extra);
            // The lockout adds the regrab delay to this time, so only the difference is stored:
            // with a squish delay of 1.5 s and a regrab delay of 0.5 s it is now + 1.0 s. Going
            // through i64 lets a negative difference wrap properly on the u32 clock.
            const u32 until = server.clockMicros + static_cast<u32>(static_cast<i64>(bounded * 1.0e6));
            SQorGrabLockout& lockout = record.grabLockout;
            // An armed lockout only ever moves later here; an unarmed one holds no time worth
            // comparing.
            if (!lockout.armed || ClockBefore(lockout.regrabTime, until))
                lockout.regrabTime = until;
            lockout.armed = true;
        }
    }
}
} // namespace NZyrEngine
