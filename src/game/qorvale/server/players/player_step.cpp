// The per-player step: its stages in order for a player whose body takes part in the simulation.
#include "game/qorvale/server/players/player_step.h"

#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/players/player_carry.h"
#include "game/qorvale/server/players/player_charge.h"
#include "game/qorvale/server/players/player_fire.h"
#include "game/qorvale/server/players/player_grab.h"
#include "game/qorvale/server/players/player_movement.h"
#include "game/qorvale/server/players/player_shield.h"
#include "game/qorvale/server/players/throw_request.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kChargingFlag = 1ull << 16;
constexpr u64 kPowerRequest = 1ull << 18;
constexpr u32 kPowerSequenceShift = 31;
constexpr u32 kInputPowerSequenceShift = 29;
// Buttons 1-6 and 20-24 of the input's flag word.
constexpr u64 kBotClearedButtons = 0x7Eull | (0x1Full << 20);

bool BodySimulated(CQorServer& server, const SQorPlayerRecord& record)
{
    const SQorEntity* entity = server.FindEntity(record.entityId);
    const CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    return body != nullptr && body->IsSimulated();
}

// May the player vacuum this step: not in a carry, its vacuum delay and stun over and not spawning, and not jumping,
// charging or shielding where the form says those block the vacuum.
void StepVacuumPermission(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    CountDownTimer(&record.vacuumDelay, dt);
    const u32 slot = record.Slot();
    const u64 f = record.flags;
    bool allowed = record.carriedId == ~0ull && record.carrierId == ~0ull && record.vacuumDelay == 0.0f &&
                   record.stunTime == 0.0f && (f & SQorPlayerRecord::kSpawning) == 0;
    if ((record.jumpTime != 0.0f && PlayerBool(server, slot, "jump|blocks_vacuum")) ||
        ((f & kChargingFlag) != 0 && PlayerBool(server, slot, "charge|blocks_vacuum")) ||
        ((f & SQorPlayerRecord::kShieldRaised) != 0 && PlayerBool(server, slot, "shield|blocks_vacuum")))
        allowed = false;
    record.flags = allowed ? (f | SQorPlayerRecord::kVacuuming) : (f & ~SQorPlayerRecord::kVacuuming);
}

// The power button: a request whose 4-bit sequence is newer than the player's (modulo 16) is a press; the power slot
// steps by dt with it, and the player takes the input's sequence.
void StepPowerTrigger(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    if ((record.flags & (SQorPlayerRecord::kOutOfPlay | SQorPlayerRecord::kSpawning)) != 0)
        return;
    const u64 buttons = record.latestInput.Flags();
    const u32 stored = static_cast<u32>(record.flags >> kPowerSequenceShift) & 0xF;
    const u32 input = static_cast<u32>(buttons >> kInputPowerSequenceShift) & 0xF;
    const bool newer = ((input - stored) & 0xF) < ((stored - input) & 0xF);
    server.UpdatePower(record.Slot(), dt, (buttons & kPowerRequest) != 0 && newer);
    record.flags = (record.flags & ~(0xFull << kPowerSequenceShift)) | (static_cast<u64>(input) << kPowerSequenceShift);
}
} // namespace

void HandOverBotInput(CQorServer& server, SQorPlayerRecord& record)
{
    SQorInputRecord& latest = record.latestInput;
    record.previousInput = latest;
    latest.Write<f32>(0, 0.0f);
    latest.Write<f32>(4, 0.0f);
    u64 buttons = latest.Flags();
    const u64 sequence = (buttons >> SQorInputRecord::kJumpSequenceShift) & 0xF;
    if (sequence == ((record.flags >> SQorPlayerRecord::kJumpSequenceShift) & 0xF))
        buttons &= ~SQorInputRecord::kFlagJumpRequest;
    buttons &= ~kBotClearedButtons;
    u64 stateBits;
    std::memcpy(&stateBits, server.match.playerStates[record.Slot()].words, 8);
    for (u32 k = 0; k < 6; ++k)
        if ((stateBits & (1ull << (46 + k))) != 0)
            buttons &= ~(1ull << (7 + k));
    latest.SetFlags(buttons);
}

void StepServerPlayer(CQorServer* server, SQorPlayerRecord* record, f32 dt)
{
    CountServerHookCall(EQorServerHook::StepPlayer);
    if (!BodySimulated(*server, *record))
        return;
    StepVacuumPermission(*server, *record, dt);
    for (f32* timer : {&record->stunTime, &record->stunSpinTime, &record->damageCooldown, &record->shieldCooldown,
                       &record->contactDelay, &record->blockTimers[0], &record->blockTimers[1]})
        CountDownTimer(timer, dt);
    record->sinceHit += dt;
    // A condemned (dying) player's countdown runs out into its death.
    if ((record->flags & SQorPlayerRecord::kCondemned) != 0)
    {
        CountDownTimer(&record->condemnCountdown, dt);
        if (record->condemnCountdown == 0.0f)
        {
            server->KillPlayer(record, CQorServer::kDeathCondemned);
            return;
        }
    }
    server->SetPlayerOutState(record->Slot());
    StepChargeEvasion(*server, *record);
    StepPowerTrigger(*server, *record, dt);
    StepChargeTimers(*server, *record, dt);
    StepChargeBuildup(*server, *record, dt);
    StepShield(*server, *record, dt);
    StepGrab(*server, *record, dt);
    StepThrowRequest(*server, *record, dt);
    record->flags &= ~SQorPlayerRecord::kJumpReady;
    // A squished player (in a pending attack with an enemy) neither moves, jumps, fires nor struggles; a carried one
    // struggles instead.
    if ((record->flags & SQorPlayerRecord::kSquished) == 0)
    {
        if ((record->flags & SQorPlayerRecord::kCarried) != 0)
            StepStruggle(*server, *record, dt);
        else
        {
            StepMovement(*server, *record, dt);
            StepJump(*server, *record, dt);
            StepFire(*server, *record, dt);
            TransferCarryMotion(*server, *record, dt);
        }
    }
    if (server->IsBotSlot(record->Slot()))
        HandOverBotInput(*server, *record);
}
} // namespace NZyrEngine
