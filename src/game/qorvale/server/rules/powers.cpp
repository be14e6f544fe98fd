// The players' powers: equipping, the per-frame update with use requests, the shared use checks and the ten
// powers' callbacks. A power has charges; a use makes it active for its duration and starts its recharge, which
// only counts down while the power is not active; once the last charge's active time has run out the slot is
// empty again.
#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/power_numbers.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "physics/ph_body.h"

#include <cstring>

namespace NZyrEngine
{
// Drives the single power state held in each player's record. EquipPower fills it from the
// configuration and picks its handlers from kCallbacks by name. UpdatePower then counts either the
// active time or the recharge down by the frame's seconds and calls the handlers, with UsePower
// taking the charge and setting both timers before the activate handler runs. Handlers receive
// only the state and reach the server and the record through its environment and owner, so the
// slot methods go through BindPower first. FinishPower ends the active time and, once no charge is
// left, empties the slot.
f32 PowerNumber(CQorServer* server, CSymbol64 power, const char* key)
{
    const CSymbol64 path = CSymbol64::Extend(power, key);
    switch (server->powersConfig.GetCachedType(path))
    {
    case kJsonReal:
        return server->powersConfig.GetCachedFloat(path, 0.0f);
    case kJsonInteger:
        return static_cast<f32>(server->powersConfig.GetCachedInt(path, 0));
    default:
        return 0.0f;
    }
}

namespace
{
CQorServer* ServerOf(SQorPowerState* state)
{
    return static_cast<CQorServer*>(static_cast<CQorCommon*>(state->environment));
}

SQorPlayerRecord* RecordOf(SQorPowerState* state)
{
    return static_cast<SQorPlayerRecord*>(state->owner);
}

// The squish, growth and bend paths: "<prefix><name>".
void AnimationPath(char (&path)[512], const char* prefix, const char* name)
{
    FormatString512(path, "%s%s", prefix, name != nullptr ? name : "");
}

void OnBlast(SQorPowerState* state)
{
    CQorServer* server = ServerOf(state);
    char path[512];
    AnimationPath(path, "squish_animations|",
                  server->powersConfig.GetCachedString(CSymbol64::Extend(state->power, "|anim"), ""));
    state->entity->PlaySecondSquish(server->commonConfig, path, 0);
    server->KeepVerticalMotion(state->body);
    server->Explode(state->entity->id, &server->powersConfig, state->power, state->body->centre, state->power, 1.0f);
}

void OnSpeedTick(SQorPowerState* state)
{
    CQorServer* server = ServerOf(state);
    const f32 rampIn = PowerNumber(server, state->power, "|ramp_in");
    const f32 rampOut = PowerNumber(server, state->power, "|ramp_out");
    const f32 elapsed = state->duration - state->activeLeft;
    f32 factor = 1.0f;
    if (elapsed < rampIn)
        factor = elapsed / rampIn;
    else if (state->activeLeft < rampOut)
        factor = state->activeLeft / rampOut;
    RecordOf(state)->speedFactor = factor;
}

void OnSpeedEnd(SQorPowerState* state)
{
    // UpdatePower calls this in place of the last tick, so the factor has to be reset here.
    RecordOf(state)->speedFactor = 0.0f;
}

void OnRampageStart(SQorPowerState* state)
{
    CQorServer* server = ServerOf(state);
    SQorPlayerRecord* record = RecordOf(state);
    const CJson* config = server->PlayerConfigOf(record->Slot());
    char path[512];
    AnimationPath(path, "growth_animations|", config != nullptr ? config->GetString("rampage|anim", "") : "");
    state->entity->PlayGrowth(server->commonConfig, path, static_cast<i32>(server->clockMicros));
    record->rampageStart = server->clockMicros;
    // The growth sets the length of the rampage when it runs; without one the configured duration holds.
    if (state->entity->IsGrowthActive())
        state->duration = state->activeLeft = state->entity->GetGrowthDuration();
    record->flags |= SQorPlayerRecord::kRampaging;
}

// Derives the time left from the server clock, in microseconds, and so replaces the countdown
// UpdatePower has just made.
void OnRampageTick(SQorPowerState* state)
{
    if (!state->entity->IsGrowthActive())
        return;
    const f32 elapsed = static_cast<f32>(ServerOf(state)->clockMicros - RecordOf(state)->rampageStart) * 1.0e-6f;
    const f32 left = state->entity->GetGrowthDuration() - elapsed;
    // Must not store 0 here: UpdatePower would then see an inactive power and OnRampageEnd would
    // never run. With a growth of 6.5 and 7 seconds elapsed, 0.0001 is stored, and the next frame
    // of 0.016 seconds counts it down to 0 and calls the end handler.
    state->activeLeft = left > 0.0001f ? left : 0.0001f;
}

void OnRampageEnd(SQorPowerState* state)
{
    state->entity->FinishGrowth();
    SQorPlayerRecord* record = RecordOf(state);
    record->rampageStart = 0;
    record->flags &= ~SQorPlayerRecord::kRampaging;
}

void OnCloakStart(SQorPowerState* state)
{
    RecordOf(state)->flags |= SQorPlayerRecord::kCloaked;
}
void OnCloakEnd(SQorPowerState* state)
{
    RecordOf(state)->flags &= ~SQorPlayerRecord::kCloaked;
}
void OnMagnetStart(SQorPowerState* state)
{
    RecordOf(state)->flags |= SQorPlayerRecord::kMagnet;
}
void OnMagnetEnd(SQorPowerState* state)
{
    RecordOf(state)->flags &= ~SQorPlayerRecord::kMagnet;
}
void OnShotgun(SQorPowerState* state)
{
    ServerOf(state)->FireShotgunCone(RecordOf(state)->Slot());
}
// One handler serves several rows of the table; state->power tells SpawnBomb which configuration
// entry to launch.
void OnBomb(SQorPowerState* state)
{
    ServerOf(state)->SpawnBomb(state->power, RecordOf(state)->Slot());
}

// A null handler is allowed and skipped by Call. The tick runs on frames that leave active time
// over, and the end handler on the frame that uses it up, or from FinishPower when the power is
// cut short.
struct SPowerCallbacks
{
    const char* name;
    SQorPowerState::FHandler activate;
    SQorPowerState::FHandler tick;
    SQorPowerState::FHandler end;
};

// A configured power without a row here can still be equipped and uses up its charges, but no
// handler runs for it. A row whose activate handler sets a flag needs an end handler that clears
// it.
constexpr SPowerCallbacks kCallbacks[] = {
    {"blast", &OnBlast, nullptr, nullptr},
    {"speed", nullptr, &OnSpeedTick, &OnSpeedEnd},
    {"rampage", &OnRampageStart, &OnRampageTick, &OnRampageEnd},
    {"cloak", &OnCloakStart, nullptr, &OnCloakEnd},
    {"magnet", &OnMagnetStart, nullptr, &OnMagnetEnd},
    {"shotgun", &OnShotgun, nullptr, nullptr},
    {"bouncybomb", &OnBomb, nullptr, nullptr},
    {"megabomb", &OnBomb, nullptr, nullptr},
    {"stickybomb", &OnBomb, nullptr, nullptr},
    {"alliancebeacon", &OnBomb, nullptr, nullptr},
};

void Call(SQorPowerState::FHandler handler, SQorPowerState* state)
{
    if (handler != nullptr)
        handler(state);
}
} // namespace

f32 QorPowerActiveFraction(const SQorPowerState& state)
{
    // Written as a negated comparison so that a NaN duration is refused along with 0 and negative
    // ones, before the division.
    if (!state.HasPower() || !(state.duration > 0.0f))
        return 0.0f;
    const f32 x = state.activeLeft / state.duration;
    return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}

void CQorServer::KeepVerticalMotion(CPhBody* body)
{
    if (body == nullptr)
        return;
    const CVector3 v = body->linearVelocity;
    // Adds exactly what leaves the part of the velocity along gravity. With gravityDir (0,-1,0)
    // and v (3,-4,0) the dot product is 4, the change (-3,0,0) and the result (0,-4,0). This
    // relies on gravityDir having unit length.
    body->AddLinearVelocity(gravityDir * Dot(v, gravityDir) - v, false);
}

// Callers use the state's entity and body without testing them, so success from Refresh has to
// mean that both are there.
SQorPowerState* CQorServer::BindPower(u32 slot)
{
    SQorPlayerRecord* record = GetPlayer(slot);
    if (record == nullptr)
        return nullptr;
    record->powerSlot.environment = this;
    return record->powerSlot.Refresh() ? &record->powerSlot : nullptr;
}

void CQorServer::EquipPower(u32 slot, CSymbol64 power)
{
    SQorPowerState* state = BindPower(slot);
    if (state == nullptr)
        return;
    // FinishPower keeps a power that still has charges, so they are zeroed first. The old power's
    // end handler then runs if it was active, and its flags do not outlive the change.
    state->chargesLeft = 0;
    FinishPower(slot);
    // An empty or unconfigured power therefore just leaves the slot empty, and no event is sent.
    if (power.IsEmpty() || powersConfig.GetCachedType(power) != kJsonObject)
        return;
    state->power = power;
    state->duration = PowerNumber(this, power, "|duration");
    state->activeLeft = 0.0f;
    state->recharge = PowerNumber(this, power, "|recharge");
    state->rechargeLeft = 0.0f;
    // A power with 0 charges is emptied again by the next UpdatePower. A negative count passes the
    // tests against 0 and moves further from it with each use, so it does not run down to empty.
    state->charges = state->chargesLeft = static_cast<i32>(powersConfig.GetCachedInt(CSymbol64::Extend(power, "|charges"), 0));
    state->onUse = state->onStep = state->onEnd = nullptr;
    for (const SPowerCallbacks& callbacks : kCallbacks)
        if (power == CSymbol64(CSymbol64::HashString(callbacks.name)))
        {
            state->onUse = callbacks.activate;
            state->onStep = callbacks.tick;
            state->onEnd = callbacks.end;
        }
    // The slot is widened to eight bytes here, unlike in SQorUsePower, where slot and team take
    // four each.
    u64 message[2] = {slot, power.Value()};
    SendEvent(ZYR_SYM("SQorPowerEquipped"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
}

// Checks the player's condition and the charges but not the timers, which CanActivatePower adds. A
// bound state implies a player record, so the record is read only after the state test. A
// carriedId with all bits set means nothing is carried.
bool CQorServer::CanUsePower(u32 slot)
{
    SQorPowerState* state = BindPower(slot);
    const SQorPlayerRecord* record = GetPlayer(slot);
    return state != nullptr && (record->flags & 0x40600) == 0 && (record->flags & 0x100800) == 0 &&
           record->stunTime == 0.0f && record->carriedId == ~0ull && state->chargesLeft != 0 &&
           !state->entity->IsSquishActive();
}

bool CQorServer::CanActivatePower(u32 slot)
{
    const SQorPowerState* state = BindPower(slot);
    // The exact comparisons with 0 work because UpdatePower clamps both timers to exactly 0.
    return state != nullptr && state->HasPower() && state->rechargeLeft == 0.0f && state->activeLeft == 0.0f &&
           CanUsePower(slot);
}

// Takes the charge and announces the use, but does not call onUse: that is left to the caller, as
// UpdatePower does when this returns 1. A return of 0 means no charge was taken.
u32 CQorServer::UsePower(u32 slot)
{
    if (!CanActivatePower(slot))
        return 0;
    SQorPlayerRecord* record = GetPlayer(slot);
    SQorPowerState& state = record->powerSlot;
    --state.chargesLeft;
    // Both timers are set together but run one after the other: with a duration of 5 and a
    // recharge of 10, the next use is possible after 15 seconds. A duration of 0 never counts as
    // active, so its recharge starts on the next frame.
    state.rechargeLeft = state.recharge;
    state.activeLeft = state.duration;
    GetRuleHooks().uncarry(this, record);
    u8 message[16];
    const u32 team = record->Alliance();
    const u64 power = state.power.Value();
    std::memcpy(message, &slot, 4);
    std::memcpy(message + 4, &team, 4);
    std::memcpy(message + 8, &power, 8);
    SendEvent(ZYR_SYM("SQorUsePower"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
    SQorPowerState::RecordUse(&slotStats[slot]);
    const char* name = GetSymbolName(state.power);
    char event[512];
    FormatString512(event, "powers|%s", state.HasPower() && name[0] != '\0' ? name : "Empty");
    AwardScoreEvent(slot, event, 0.0f);
    ApplyPlayerParamSet(slot, CSymbol64::Extend(state.power, "|cooldown"));
    record->flags &= ~SQorPlayerRecord::kShootReleased;
    return 1;
}

void CQorServer::UpdatePower(u32 slot, f32 seconds, bool useRequested)
{
    SQorPowerState* state = BindPower(slot);
    if (state == nullptr)
        return;
    // Taken before the timers move, so a power used in this frame gets its first tick in the next
    // one.
    const bool active = state->HasPower() && state->activeLeft != 0.0f;
    const auto bit = [&](const char* name)
    {
        char path[512];
        FormatString512(path, "collisiontypes|%s", name);
        const i64 n = commonConfig.GetInt(path, 0);
        // A number outside 0 to 31 gives an empty mask instead of an undefined shift.
        return n >= 0 && n < 32 ? 1u << n : 0u;
    };
    const u32 pickup = bit("Pickup");
    const bool inclusion = (state->body->collisionMask & bit("Inclusion")) != 0;
    // The Pickup bit is set when exactly one of the two holds: a body that collides with Inclusion
    // loses it while a power is active, and a body that does not gains it then. This stands before
    // the test for an empty slot because such players need the bit as well.
    state->body->collisionMask = inclusion != active ? (state->body->collisionMask | pickup)
                                                     : (state->body->collisionMask & ~pickup);
    if (!state->HasPower())
        return;
    if (active)
    {
        state->activeLeft = state->activeLeft - seconds > 0.0f ? state->activeLeft - seconds : 0.0f;
        Call(state->activeLeft != 0.0f ? state->onStep : state->onEnd, state);
    }
    else
    {
        state->rechargeLeft = state->rechargeLeft - seconds > 0.0f ? state->rechargeLeft - seconds : 0.0f;
        // The recharge may reach 0 and the power be used in the same frame. A request that comes
        // too early is not remembered here. UsePower goes first so that the handler finds the
        // timers set and may replace them, as OnRampageStart does.
        if (state->rechargeLeft == 0.0f && useRequested && UsePower(slot) != 0)
            Call(state->onUse, state);
    }
    // A last charge with no duration empties the slot right after its handler has run, and the
    // recharge it started is dropped.
    if (state->activeLeft == 0.0f && state->chargesLeft == 0)
        FinishPower(slot);
}

void CQorServer::FinishPower(u32 slot)
{
    SQorPowerState* state = BindPower(slot);
    if (state == nullptr || !state->HasPower())
        return;
    if (state->activeLeft != 0.0f)
    {
        // Zeroed before the handler is called. When UpdatePower has already run the time out, this
        // block is skipped, so the end handler runs once for each use.
        state->activeLeft = 0.0f;
        Call(state->onEnd, state);
    }
    // With charges left only the active time ends; the power stays equipped and goes on
    // recharging.
    if (state->chargesLeft != 0)
        return;
    state->power = CSymbol64();
    state->duration = state->activeLeft = state->recharge = state->rechargeLeft = 0.0f;
    state->charges = state->chargesLeft = 0;
    state->onUse = state->onStep = state->onEnd = nullptr;
}

void CQorServer::ClearPower(u32 slot)
{
    if (SQorPowerState* state = BindPower(slot))
    {
        // As in EquipPower, the charges go first, or FinishPower would leave the power in the
        // slot.
        state->chargesLeft = 0;
        FinishPower(slot);
    }
}
} // namespace NZyrEngine
