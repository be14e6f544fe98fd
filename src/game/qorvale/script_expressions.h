// The game's seven script expressions: three turn numbers into text
// (IntToString, RealToString, SecondsToTime) and four compute a 32-bit
// viewport mask from the local players of the script owner's client
// environment (bit 1 << (viewport index & 31) per local player; a player
// without a view record counts as index 255). Without a client environment
// every mask expression writes -1, the mask of all viewports.
#pragma once

#include "base/types.h"
#include "script/script_context.h"

namespace NZyrEngine
{
// A local player as the viewport masks see it.
struct SQorLocalPlayerView
{
    // 0-based alliance number.
    i32 alliance;
    // Player slot.
    i32 slot;
    // Viewport index; kQorNoViewRecord when the player has no view record.
    u32 viewportIndex;
};
constexpr u32 kQorNoViewRecord = 255;

// What the mask expressions need of the client: the game's client implements it and publishes it.
class IQorScriptClientView
{
public:
    // The local players of the client environment of the script instance that context belongs to; false when
    // there is no client environment.
    virtual bool GetLocalPlayers(const SScriptContext* context, const SQorLocalPlayerView** players, u32* count) = 0;
    // The player slot of the entity named actor, else of the script's owning entity (actor empty or unknown);
    // false when there is no such entity.
    virtual bool FindEntityPlayerSlot(const SScriptContext* context, u64 actor, i32* slot) = 0;

protected:
    ~IQorScriptClientView() = default;
};

// Publishes the client view (null: no client environment).
void SetQorScriptClientView(IQorScriptClientView* view);

// The masks; record is the expression record, whose first field is the script context.
i32 ComputeAllianceViewports(i32 allianceId, const void* record);
i32 ComputeEntityViewportBit(u64 actor, const void* record);
i32 ComputeEntityAllianceViewports(u64 actor, const void* record);
i32 ComputeLocalPlayerViewports(const void* record);

void IntToStringExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void RealToStringExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void SecondsToTimeExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void QorAllianceViewportsExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void QorEntityViewportIDExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void QorEntityAllianceViewportsExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void QorLocalPlayerViewportsExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
} // namespace NZyrEngine
