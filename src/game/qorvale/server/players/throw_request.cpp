// Throw buildup, throw requests and their acknowledgements.
#include "game/qorvale/server/players/throw_request.h"

#include "containers/fixed_string.h"
#include "game/qorvale/blend_curve.h"
#include "game/qorvale/environment/qor_match_physics.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/rule_hooks.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kThrowTimeOffset = 112;
// The armed pair drives the buildup and the released pair raises a throw request. Where both of a
// pair are set, the lob bit decides the kind.
constexpr u64 kReleasedOnGround = 1ull << 13;
constexpr u64 kLobArmed = 1ull << 14;
constexpr u64 kTossArmed = 1ull << 15;
constexpr u64 kLobReleased = 1ull << 16;
constexpr u64 kTossReleased = 1ull << 17;
// The grab in progress and the pending grab keep the hands busy.
constexpr u64 kThrowBlockingGrab = SQorPlayerRecord::kGrabbing | SQorPlayerRecord::kGrabPending;
// State: carrying, throw buildup running; the throw animation, acknowledged throw time and throw level.
constexpr u32 kStateThrowCarrying = 6;
constexpr u32 kStateThrowBuilding = 8;
// These three are byte offsets into the state's 32-bit words, unlike the two bit numbers above: 16
// is words[4] and [5], 80 is words[20] and 116 is words[29].
constexpr u64 kStateThrowAnimation = 16;
constexpr u64 kStateThrowAnswered = 80;
constexpr u64 kStateThrowLevel = 116;

// Copies raw bytes, so a value may span words whatever its type. Nothing checks the range: offset
// + size must stay inside the state's words.
void PutState(SQorPlayerState& state, u64 offset, const void* value, u64 size)
{
    std::memcpy(reinterpret_cast<u8*>(state.words) + offset, value, size);
}

// Runs before the request is judged, on every step with an entity. A release counts as a reason to
// go on building, so the step that lets go of the button still has the level of the last held
// step; without that the level would fall to 0 just before the throw reads it.
void StepBuildup(CQorServer& server, SQorPlayerRecord& record, bool request, f32 dt)
{
    SQorFireState& fire = record.fire;
    SQorPlayerState& state = server.match.playerStates[record.Slot()];
    const u64 buttons = record.latestInput.Flags();
    const bool armed = (buttons & (kLobArmed | kTossArmed)) != 0;
    const bool carrying = (StateFlags(state) & (1ull << kStateThrowCarrying)) != 0;
    if (carrying && (request || armed))
    {
        if (!fire.throwBuilding)
        {
            // Kind, time and curve are read once, at the start of a buildup. Changing from one
            // armed button to the other while building keeps the first choice until the buildup
            // ends.
            const char* kind = (buttons & kLobArmed) != 0 ? "throw|long" : "throw|short";
            record.throwKind = CSymbol64(CSymbol64::HashString(kind));
            char path[512];
            FormatString512(path, "%s|buildup|time", kind);
            fire.throwBuildupTime = server.PlayerParam(record.Slot(), path);
            FormatString512(path, "%s|buildup|curve|s", kind);
            fire.throwCurveS = server.PlayerParam(record.Slot(), path);
            fire.throwBuilding = true;
            fire.throwHoldTime = 0.0f;
        }
    }
    else if (fire.throwBuilding)
    {
        // Reached when the player stops carrying, or has neither a button armed nor an unanswered
        // request. A refused throw also ends up here one step later if nothing is armed, because
        // its throw time then counts as answered.
        fire.throwLevel = 0;
        fire.throwBuilding = false;
        fire.throwHoldTime = 0.0f;
    }
    if (armed && carrying)
    {
        // The hold time stops at the buildup time, so holding longer adds nothing and the ratio
        // below ends at 1.
        fire.throwHoldTime = std::fmin(fire.throwHoldTime + dt, fire.throwBuildupTime);
        // A buildup time of 0 is full at once (the ratio's limit).
        const f32 ratio = fire.throwBuildupTime > 0.0f ? fire.throwHoldTime / fire.throwBuildupTime : 1.0f;
        const f32 t = std::isfinite(ratio) ? std::fmin(std::fmax(ratio, 0.0f), 1.0f) : 1.0f;
        // Adding 0.5 before the floor rounds to the nearest of the 64 levels: a blend of 0.5 gives
        // floor(31.5 + 0.5) = 32, and a blend of 1 gives 63.
        fire.throwLevel = static_cast<u32>(std::floor(Blend2Ex(t, 0.0f, fire.throwCurveS) * 63.0f + 0.5f));
    }
    SetStateFlag(state, kStateThrowBuilding, fire.throwBuilding);
    const i32 level = static_cast<i32>(fire.throwLevel);
    PutState(state, kStateThrowLevel, &level, 4);
}
} // namespace

// The throw time identifies a request. The player's input may carry the same release over many
// steps, and the time kept in throwAnswered is what turns all but the first of them into no
// request.
void StepThrowRequest(CQorServer& server, SQorPlayerRecord& record, f32 dt)
{
    const u32 slot = record.Slot();
    SQorEntity* entity = server.FindEntity(record.entityId);
    if (entity == nullptr)
        return;
    const u64 buttons = record.latestInput.Flags();
    const u32 throwTime = record.latestInput.Read<u32>(kThrowTimeOffset);
    // The any flag is needed because every u32 is a possible time: without it a first request
    // whose time equals the stored initial value would be taken as answered.
    const bool answered = record.throwAnswered.any && record.throwAnswered.time == throwTime;
    const bool request = !answered && (buttons & (kLobReleased | kTossReleased)) != 0;
    StepBuildup(server, record, request, dt);
    if (!request)
        return;
    SQorPlayerState& state = server.match.playerStates[slot];
    const bool carrying = record.carriedId != ~0ull && (StateFlags(state) & (1ull << kStateThrowCarrying)) != 0;
    const bool blocked =
        record.actionCooldown > 0.0f || (record.flags & kThrowBlockingGrab) != 0 || entity->IsSquishActive();
    const bool accepted = carrying && !blocked;
    // Recorded for refused requests too, so a refusal is final for that throw time. The player
    // needs a new time to try again, even if the block ends on the next step.
    record.throwAnswered.any = true;
    record.throwAnswered.time = throwTime;
    PutState(state, kStateThrowAnswered, &throwTime, 4);
    u8 ack[5];
    std::memcpy(ack, &throwTime, 4);
    // The low four bits hold the slot and bit 4 the verdict: slot 3 gives 0x13 when accepted and
    // 0x03 when refused.
    ack[4] = static_cast<u8>((slot & 0xF) | (accepted ? 0x10 : 0));
    server.SendEvent(ZYR_SYM("SQorThrowAck"), ack, sizeof(ack), nullptr, 0, kQorMatchGroup);
    if (!accepted)
        return;
    const bool carriesPlayer = server.FindPlayerSlotOfEntity(record.carriedId) >= 0;
    // The throw's animation: by ground or air release, what is thrown and the throw's kind (a lob is long).
    const u64 symbol =
        GetThrowAnimSymbol((buttons & kReleasedOnGround) != 0, carriesPlayer, (buttons & kLobReleased) == 0).Value();
    PutState(state, kStateThrowAnimation, &symbol, 8);
    if (!record.fire.throwBuilding)
        record.throwKind = (buttons & kLobReleased) != 0 ? ZYR_SYM("throw|long") : ZYR_SYM("throw|short");
    // Looked up before the uncarry hook runs, so the throw does not depend on what the hook leaves
    // in carriedId. If the entity is already gone, the carry still ends and only the throw itself
    // is skipped.
    SQorEntity* thrown = server.FindEntity(record.carriedId);
    GetRuleHooks().uncarry(&server, &record);
    // Turns the level back into a fraction: 63 throws with 1.0 and 32 with about 0.51.
    if (thrown != nullptr)
        server.Throw(&record, slot, static_cast<f32>(record.fire.throwLevel) / 63.0f, thrown);
    // Closes the buildup in the same step, so the state does not show one still running beside the
    // throw animation.
    record.fire.throwBuilding = false;
    record.fire.throwHoldTime = 0.0f;
    SetStateFlag(state, kStateThrowBuilding, false);
}
} // namespace NZyrEngine
