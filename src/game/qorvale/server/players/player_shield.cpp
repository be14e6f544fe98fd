// The shield: raise, hold, break, recharge.
#include "game/qorvale/server/players/player_shield.h"

#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/players/player_charge.h"
#include "game/qorvale/server/qor_server.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Tracks how much shield energy a player has used and decides on each step whether the shield is
// up. The used amount grows while the shield is held and shrinks after a delay once it is down. It
// is turned into the remaining strength before the raise or the end is carried out.
constexpr u64 kCanShield = 1ull << 34;
constexpr u64 kShieldHeld = 1ull << 5;
constexpr u64 kShieldRequest = 1ull << 20;
} // namespace

void StepShield(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    SQorShieldState& s = record.shield;
    const u32 slot = record.Slot();
    const bool shielding = (record.flags & SQorPlayerRecord::kShieldRaised) != 0;
    // Frozen while the shield is up, so the delays set at the raise start to run after it is
    // lowered.
    if (!shielding)
    {
        CountDownTimer(&s.reshieldDelay, dt);
        CountDownTimer(&s.rechargeDelay, dt);
    }
    const f32 cost = server.PlayerParam(slot, "shield|cost");
    const f32 limit = server.PlayerParam(slot, "shield|limit");
    u64 stateBits;
    std::memcpy(&stateBits, server.match.playerStates[slot].words, 8);
    const bool canShield = (stateBits & kCanShield) != 0;
    const u64 buttons = record.latestInput.Flags();
    bool on = false;
    if (canShield)
    {
        // Raising needs the request; a raised shield also stays up on the held button alone.
        if ((buttons & kShieldRequest) == 0 && !(shielding && (buttons & kShieldHeld) != 0))
            on = false;
        else if (!shielding)
        {
            s.decelVelocity = 0.0f;
            s.reshieldDelay = server.PlayerParam(slot, "shield|reshield_delay");
            s.rechargeDelay = server.PlayerParam(slot, "shield|recharge_delay");
            server.AddStatCount(slot, "ShieldTotal", 1);
            on = true;
        }
        else
        {
            // At cost 10 and limit 50 an unused shield lasts 5 s.
            s.used += cost * dt;
            on = s.used < limit;
            if (!on)
                s.used = limit;
        }
        if (shielding && !on)
        {
            const f32 minCost = server.PlayerParam(slot, "shield|min_cost");
            // A floor on the total, not a surcharge: with a minimum of 8, 2 used becomes 8 and 20
            // stays 20.
            s.used = s.used > minCost ? s.used : minCost;
        }
    }
    if (!on && s.rechargeDelay == 0.0f)
    {
        s.used -= server.PlayerParam(slot, "shield|recharge") * dt;
        s.used = s.used > 0.0f ? s.used : 0.0f;
    }
    // A limit of 0 (or less) leaves no energy rather than 0/0.
    const f32 share = limit > 0.0f ? s.used / limit : 1.0f;
    record.shieldStrength = 1.0f - (share < 0.0f ? 0.0f : (share > 1.0f ? 1.0f : share));
    if (on && !shielding)
    {
        DropCharge(record);
        record.flags |= SQorPlayerRecord::kShieldRaised;
    }
    else if (!on)
        server.EndShield(slot);
}
} // namespace NZyrEngine
