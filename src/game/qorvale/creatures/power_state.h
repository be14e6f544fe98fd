#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CQorStatCounter;
class CQorStatSet;
struct CPhBody;
struct SQorEntity;
struct SQorEnvironment;

// The server player that holds a power state: its entity id (-1 without one).
class IQorPowerOwner
{
public:
    virtual ~IQorPowerOwner() = default;
    virtual u64 GetPowerEntityId() const = 0;
};

// A player's power slot on the match server: the equipped power (a top-level
// key of the powers database; the empty symbol for none), its timers, charges
// and handlers, and the player's entity and root body that the power acts on,
// bound again by Refresh before every power operation. The numbers and
// handlers hold values only while a power is equipped; construction zeroes
// them.
struct SQorPowerState
{
    using FHandler = void (*)(SQorPowerState* state);

    SQorPowerState(SQorEnvironment* owningEnvironment, IQorPowerOwner* owningPlayer)
        : environment(owningEnvironment), owner(owningPlayer)
    {
    }

    // True when a power is equipped.
    bool HasPower() const { return power != CSymbol64(); }
    // Binds entity and body to the owner's entity and its root body (null when missing, or without environment
    // or owner); true when both were found.
    bool Refresh();
    // Records a granted use in the "PowerUse" counter of the slot's match statistics (nothing without one).
    static void RecordUse(CQorStatSet* slotStats);

    CSymbol64 power;
    SQorEnvironment* environment;
    IQorPowerOwner* owner;
    SQorEntity* entity = nullptr;
    CPhBody* body = nullptr;
    f32 duration = 0.0f;
    f32 activeLeft = 0.0f;
    f32 recharge = 0.0f;
    f32 rechargeLeft = 0.0f;
    i32 charges = 0;
    i32 chargesLeft = 0;
    FHandler onUse = nullptr;
    FHandler onStep = nullptr;
    FHandler onEnd = nullptr;
};
} // namespace NZyrEngine
