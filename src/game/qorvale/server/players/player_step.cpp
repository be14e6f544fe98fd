// The per-player step: its stages in order for a player whose body takes part in the simulation.
#include "game/qorvale/server/players/player_step.h"

#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/players/player_charge.h"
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
constexpr u64 kJumpReady = 1ull << 17;
constexpr u64 kSquished = 1ull << 25;
constexpr u32 kJumpSequenceShift = 27;
constexpr u32 kInputJumpSequenceShift = 25;
// Buttons 1-6 and 20-24 of the input's flag word.
constexpr u64 kBotClearedButtons = 0x7Eull | (0x1Full << 20);

bool BodySimulated(CQorServer& server, const SQorPlayerRecord& record)
{
    const SQorEntity* entity = server.FindEntity(record.entityId);
    const CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    return body != nullptr && body->IsSimulated();
}
} // namespace

void HandOverBotInput(CQorServer& server, SQorPlayerRecord& record)
{
    SQorInputRecord& latest = record.latestInput;
    record.previousInput = latest;
    latest.Write<f32>(0, 0.0f);
    latest.Write<f32>(4, 0.0f);
    u64 buttons = latest.Flags();
    const u64 sequence = (buttons >> kInputJumpSequenceShift) & 0xF;
    if (sequence == ((record.flags >> kJumpSequenceShift) & 0xF))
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
    for (f32* timer : {&record->stunTime, &record->stunSpinTime, &record->damageCooldown, &record->shieldCooldown,
                       &record->vacuumDelay, &record->contactDelay, &record->blockTimers[0], &record->blockTimers[1]})
        CountDownTimer(timer, dt);
    record->sinceHit += dt;
    StepChargeEvasion(*server, *record);
    StepChargeTimers(*server, *record, dt);
    StepChargeBuildup(*server, *record, dt);
    StepShield(*server, *record, dt);
    StepGrabPress(*server, *record);
    StepThrowRequest(*server, *record);
    record->flags &= ~kJumpReady;
    // A squished player (in a pending attack with an enemy) and a carried one do not move or jump.
    const bool carried = record->carrierId != ~0ull;
    if ((record->flags & kSquished) == 0 && !carried)
    {
        StepMovement(*server, *record, dt);
        StepJump(*server, *record, dt);
    }
    if (server->IsBotSlot(record->Slot()))
        HandOverBotInput(*server, *record);
}
} // namespace NZyrEngine
