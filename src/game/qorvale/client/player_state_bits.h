// The public player state record as the player control and presentation read it: named flag bits and a small
// view that reads the record's fields at their byte offsets.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/environment/qor_common.h"

#include <cstring>

namespace NZyrEngine
{
// Flag bits of the state record's u64 flag word.
constexpr u32 kStateJumping = 0;
constexpr u32 kStateChargeHeld = 1;
constexpr u32 kStateCharging = 2;
constexpr u32 kStateVacuuming = 4;
constexpr u32 kStateGrabbing = 5;
constexpr u32 kStateCarrying = 6;
constexpr u32 kStateThrowing = 7;
constexpr u32 kStateThrowBuildup = 8;
constexpr u32 kStateSpawnImpact = 10;
constexpr u32 kStateAirGrab = 11;
constexpr u32 kStateSlamGrab = 12;
constexpr u32 kStateSlam = 13;
constexpr u32 kStateGrabPending = 14;
constexpr u32 kStateStunned = 15;
constexpr u32 kStateDazed = 16;
constexpr u32 kStateShielding = 17;
constexpr u32 kStateHasTarget = 18;
constexpr u32 kStateCarried = 20;
constexpr u32 kStateInCarry = 21;
constexpr u32 kStateCarriesPlayer = 22;
constexpr u32 kStateSpawning = 24;
constexpr u32 kStateDying = 25;
constexpr u32 kStateActionCooldown = 26;
constexpr u32 kStateJumpReady = 28;
constexpr u32 kStateJumpLanded = 29;
constexpr u32 kStatePowerReady = 30;
constexpr u32 kStateCanCharge = 31;
constexpr u32 kStateCannotFire = 32;
constexpr u32 kStateCanFire = 33;
constexpr u32 kStateCanShield = 34;
constexpr u32 kStatePowerActive = 44;
constexpr u32 kStateShieldPredicted = 52;
constexpr u32 kStateCanGrab = 59;

// The second flag word of a body carries its LOD switch in bit 19: a predicted trib turns it on, a jump off.
constexpr u32 kQorBodyLodEnabled = 1u << 19;
// Aim axes and directions shorter than this count as zero.
constexpr f32 kQorAimEpsilon = 1.1920929e-7f;

// Read access to a player state record by byte offset.
struct SQorPlayerStateView
{
    explicit SQorPlayerStateView(const SQorPlayerState& state) : bytes(reinterpret_cast<const u8*>(state.words)) {}

    template <class T> T At(u64 offset) const
    {
        T value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    }
    u64 Flags() const { return At<u64>(0); }
    bool Has(u32 bit) const { return ((Flags() >> bit) & 1) != 0; }
    CSymbol64 Power() const { return CSymbol64(At<u64>(8)); }
    CSymbol64 ThrowAnimation() const { return CSymbol64(At<u64>(16)); }
    i32 Fragments() const { return At<i32>(24); }
    i32 Debris() const { return At<i32>(28); }
    u32 TribCount() const { return At<u32>(68); }
    i32 GrowthLevel() const { return At<i32>(76); }
    u32 ThrowId() const { return At<u32>(80); }
    i32 HitCooldown() const { return At<i32>(84); }
    i32 ShieldEnergy() const { return At<i32>(92); }
    i32 SpeedBoostLevel() const { return At<i32>(96); }
    i32 Fullness() const { return At<i32>(100); }
    i32 Health() const { return At<i32>(104); }
    i32 ChargeLevel() const { return At<i32>(108); }
    i32 FireHold() const { return At<i32>(112); }
    i32 ThrowLevel() const { return At<i32>(116); }
    u32 GrabResolveTime() const { return At<u32>(124); }
    u32 Vacuumed() const { return At<u32>(128); }

    const u8* bytes;
};

// A string of the slot's class configuration ("" without one).
const char* QorClassString(CQorCommon* environment, u64 slot, const char* path);
// Starts the entity's prediction-recovery blend: from its current pose back to the network's over the client
// configuration's "game|prediction_recovery|time" (not below 0).
void QorStartPredictionRecovery(const CQorCommon* environment, SQorEntity* entity);

// Sets or clears a flag bit of a state record.
inline void SetPlayerStateBit(SQorPlayerState* state, u32 bit, bool on)
{
    u64 flags;
    std::memcpy(&flags, state->words, sizeof(flags));
    flags = on ? (flags | (1ull << bit)) : (flags & ~(1ull << bit));
    std::memcpy(state->words, &flags, sizeof(flags));
}
} // namespace NZyrEngine
