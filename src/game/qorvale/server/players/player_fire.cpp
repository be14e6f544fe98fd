// Repeat and buildup fire.
#include "game/qorvale/server/players/player_fire.h"

#include "containers/fixed_string.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/qor_server.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Steps a player's primary weapon while the match is in play. The step looks up the weapon's hold
// mode, works out whether something keeps the player from shooting, writes the answer to the state
// bits and, if firing is allowed, hands over to the repeat or the buildup logic. Both count the
// held seconds in the record's fireBuildup, where 0 means a fresh press, so a blocked step that
// zeroes it also restarts the hold.
constexpr u32 kStateFireChargeHeld = 1;
constexpr u32 kStateCannotFire = 32;
constexpr u32 kStateCanFire = 33;

void StepRepeat(CQorServer& server, SQorPlayerRecord& record, const char* weapon, bool down, f32 dt)
{
    SQorFireState& fire = record.fire;
    f32& hold = record.fireBuildup;
    if (!down)
    {
        hold = 0.0f;
        // A finite remainder is kept, so tapping the button does not shorten the interval; an
        // infinite one is cleared so that the next press evaluates the rate again.
        if (!std::isfinite(fire.repeatTime))
            fire.repeatTime = 0.0f;
        return;
    }
    if (hold > 0.0f && fire.repeatTime > 0.0f)
    {
        CountDownTimer(&fire.repeatTime, dt);
        hold += dt;
        return;
    }
    // On the first step of a press hold is still 0, so an interval starts without a shot.
    if (hold > 0.0f)
        server.FireTribs(&record, record.Slot(), weapon, nullptr);
    if (fire.repeatTime == 0.0f)
    {
        // A weapon without a positive rate does not repeat.
        const f32 rate = server.EvalWeaponRamp(weapon, hold, 1.0f, "rate");
        // A rate of 4 gives 0.25 s; infinity never counts down to 0, so no shot follows.
        fire.repeatTime = rate > 0.0f && std::isfinite(rate) ? 1.0f / rate : std::numeric_limits<f32>::infinity();
    }
    CountDownTimer(&fire.repeatTime, dt);
    hold += dt;
}

void StepBuildup(CQorServer& server, SQorPlayerRecord& record, const char* weapon, bool down, f32 dt)
{
    SQorFireState& fire = record.fire;
    f32& hold = record.fireBuildup;
    if (!down && hold == 0.0f)
        return;
    // With a minimum of 0.5 and a maximum of 2, release at 0.3 s fires nothing, release at 1 s
    // fires, and reaching 2 s latches and fires on the next step.
    if (hold >= server.GetWeaponParam(weapon, "max_buildup"))
        fire.latched = true;
    if (!fire.latched && down)
    {
        hold += dt;
        return;
    }
    if (hold >= server.GetWeaponParam(weapon, "min_buildup"))
    {
        f32 held = hold;
        server.FireTribs(&record, record.Slot(), weapon, &held);
        server.ApplyPlayerParamSet(record.Slot(), ZYR_SYM("fire|buildup_cooldown"));
    }
    hold = 0.0f;
}
} // namespace

void StepFire(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    if (server.EffectiveState() != kMatchStatePlaying)
        return;
    const u32 slot = record.Slot();
    const CJson* config = server.PlayerConfigOf(slot);
    const char* weapon = config != nullptr ? config->GetString("fire|primary", "") : "";
    char path[512];
    FormatString512(path, "%s|onhold", weapon);
    const char* mode = server.weaponsConfig.GetString(path, "");
    const bool repeat = std::strcmp(mode, "repeat") == 0;
    const bool buildup = std::strcmp(mode, "buildup") == 0;
    const bool down = (record.latestInput.Flags() & SQorInputRecord::kFlagShootControl) != 0;
    if (!down)
        record.fire.latched = false;
    SQorPlayerState& state = server.match.playerStates[slot];
    const u64 f = record.flags;
    const bool chargeBlocks = (StateFlags(state) & (1ull << kStateFireChargeHeld)) != 0 || record.charge.boostLeft > 0.0f;
    // Shield and charge block only where the form says so; the other conditions always do. An id
    // of all ones means no partner.
    if ((PlayerBool(server, slot, "shield|blocks_fire") && (f & SQorPlayerRecord::kShieldRaised) != 0) ||
        (PlayerBool(server, slot, "charge|blocks_fire") && chargeBlocks) ||
        (f & (SQorPlayerRecord::kSpawning | SQorPlayerRecord::kRampaging | SQorPlayerRecord::kGrabbing)) != 0 ||
        record.carriedId != ~0ull || record.carrierId != ~0ull)
        record.flags &= ~SQorPlayerRecord::kShootReleased;
    const bool cannot = record.fire.latched || record.stunTime > 0.0f || record.damageCooldown > 0.0f ||
                        record.actionCooldown > 0.0f || (record.flags & SQorPlayerRecord::kShootReleased) == 0;
    // Without tribs but otherwise free to fire, neither state bit is set.
    const bool can = !cannot && record.tribs > 0;
    SetStateFlag(state, kStateCannotFire, cannot);
    SetStateFlag(state, kStateCanFire, can);
    if (!can)
    {
        record.fireBuildup = 0.0f;
        return;
    }
    if (repeat)
        StepRepeat(server, record, weapon, down, dt);
    else if (buildup)
        StepBuildup(server, record, weapon, down, dt);
}
} // namespace NZyrEngine
