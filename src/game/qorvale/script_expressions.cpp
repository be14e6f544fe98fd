/*
 * Runs the bodies of the script expressions. A body with inputs presets its locals, lets read fill
 * them from the input pins, computes one result and hands it to write. Texts are built by the
 * script_formatting functions and leave through WriteText on value_out; masks come from the
 * Compute functions and leave through WriteMask on output. The Compute functions share
 * g_clientView and must have LocalPlayers succeed before they use the player list or call
 * EntityLocalPlayer.
 */
#include "game/qorvale/script_expressions.h"

#include "containers/error_db.h"
#include "containers/symbol64.h"
#include "game/qorvale/script_formatting.h"
#include "script/script_pins.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// The kinds as the plain numbers that read and write take. The variable is passed by untyped
// address, so kind and variable type must be changed together: kInteger goes with i32, kReal with
// f32, kSymbol with u64 and kBoolean with a u8 flag.
constexpr u32 kInteger = static_cast<u32>(EScriptValueKind::Integer);
constexpr u32 kReal = static_cast<u32>(EScriptValueKind::Real);
constexpr u32 kSymbol = static_cast<u32>(EScriptValueKind::Symbol);
constexpr u32 kBoolean = static_cast<u32>(EScriptValueKind::Boolean);
constexpr u32 kStringInline = static_cast<u32>(EScriptValueKind::StringInline);

// Pin ids computed at compile time from the names, so a changed spelling gives another id and no
// build error.
constexpr u64 kValueIn = ZYR_SYM("value_in").Value();
constexpr u64 kValueOut = ZYR_SYM("value_out").Value();
constexpr u64 kNumLeadingZeros = ZYR_SYM("numleadingzeros").Value();
constexpr u64 kShowMinutes = ZYR_SYM("showminutes").Value();
constexpr u64 kShowSeconds = ZYR_SYM("showseconds").Value();
constexpr u64 kShowTenths = ZYR_SYM("showtenths").Value();
constexpr u64 kShowHundredths = ZYR_SYM("showhundredths").Value();
constexpr u64 kAllianceId = ZYR_SYM("allianceid").Value();
constexpr u64 kActor = ZYR_SYM("actor").Value();
constexpr u64 kOutput = ZYR_SYM("output").Value();

// Borrowed, not owned: the implementer has to publish null before it goes away. The interface's
// protected destructor rules out a delete through this pointer.
IQorScriptClientView* g_clientView = nullptr;

const SScriptContext* ContextOf(const void* record)
{
    // The record arrives untyped, so the pointer in its first bytes is copied out with memcpy
    // instead of read through a cast. A null record yields a null context, which is still passed
    // on to the client view.
    const SScriptContext* context = nullptr;
    if (record != nullptr)
        std::memcpy(&context, record, sizeof(context));
    return context;
}

u32 ViewportBit(const SQorLocalPlayerView& player)
{
    // The & 31 keeps the shift inside the 32-bit word, since a shift by 32 or more is undefined.
    // Index 2 gives 4, index 33 wraps to bit 1, and kQorNoViewRecord (255) lands on bit 31.
    return 1u << (player.viewportIndex & 31u);
}

// The local players, false without a client environment.
bool LocalPlayers(const void* record, const SQorLocalPlayerView** players, u32* count)
{
    *players = nullptr;
    *count = 0;
    return g_clientView != nullptr && g_clientView->GetLocalPlayers(ContextOf(record), players, count);
}

// The local player controlling actor's entity, null when the entity or such a local player is missing.
const SQorLocalPlayerView* EntityLocalPlayer(u64 actor, const void* record, const SQorLocalPlayerView* players,
                                             u32 count)
{
    // g_clientView is used here without a null test, so callers must have had LocalPlayers return
    // true first.
    i32 slot = -1;
    if (!g_clientView->FindEntityPlayerSlot(ContextOf(record), actor, &slot))
        return nullptr;
    // Matches by player slot, not by position in the list, and the first match wins. The result
    // points into the client's own array and is good only as long as that list is.
    for (u32 i = 0; i < count; ++i)
        if (players[i].slot == slot)
            return &players[i];
    return nullptr;
}

// Taking the array by reference fixes the buffer at 64 bytes, the size that the formatters fill to
// the end.
void WriteText(ScriptValueWriteFn write, u64 id, const char (&text)[64])
{
    CErrorScope scope;
    write(id, kValueOut, kStringInline, text);
}

void WriteMask(ScriptValueWriteFn write, u64 id, i32 mask)
{
    // The address of the parameter is handed out, so the mask is there to be read only until this
    // call returns.
    CErrorScope scope;
    write(id, kOutput, kInteger, &mask);
}
} // namespace

void SetQorScriptClientView(IQorScriptClientView* view)
{
    g_clientView = view;
}

// The script's alliance numbers start at 1 and the players' at 0, hence the + 1; 0 selects no
// alliance and gives -1. With id 2 and players of alliance 1 in viewports 0 and 1 the result is 3.
// An alliance without local players gives 0, not -1.
i32 ComputeAllianceViewports(i32 allianceId, const void* record)
{
    const SQorLocalPlayerView* players;
    u32 count;
    if (allianceId == 0 || !LocalPlayers(record, &players, &count))
        return -1;
    u32 mask = 0;
    for (u32 i = 0; i < count; ++i)
        if (players[i].alliance + 1 == allianceId)
            mask |= ViewportBit(players[i]);
    return static_cast<i32>(mask);
}

i32 ComputeEntityViewportBit(u64 actor, const void* record)
{
    const SQorLocalPlayerView* players;
    u32 count;
    if (!LocalPlayers(record, &players, &count))
        return -1;
    const SQorLocalPlayerView* player = EntityLocalPlayer(actor, record, players, count);
    // An entity that no local player controls gets -1 as well, the same as without a client
    // environment.
    return player != nullptr ? static_cast<i32>(ViewportBit(*player)) : -1;
}

i32 ComputeEntityAllianceViewports(u64 actor, const void* record)
{
    const SQorLocalPlayerView* players;
    u32 count;
    if (!LocalPlayers(record, &players, &count))
        return -1;
    const SQorLocalPlayerView* player = EntityLocalPlayer(actor, record, players, count);
    if (player == nullptr)
        return -1;
    // Both alliance numbers come from the player list, so no + 1 is needed here. With alliances 0,
    // 0, 1 in viewports 0, 1, 2 and an entity of the second player the mask is 3; the entity's own
    // bit is always part of it.
    u32 mask = 0;
    for (u32 i = 0; i < count; ++i)
        if (players[i].alliance == player->alliance)
            mask |= ViewportBit(players[i]);
    return static_cast<i32>(mask);
}

i32 ComputeLocalPlayerViewports(const void* record)
{
    const SQorLocalPlayerView* players;
    u32 count;
    // Without a client environment the mask of all viewports, like the other three masks.
    if (!LocalPlayers(record, &players, &count))
        return -1;
    // An empty player list gives 0, which differs from the -1 returned when there is no client
    // environment.
    u32 mask = 0;
    for (u32 i = 0; i < count; ++i)
        mask |= ViewportBit(players[i]);
    return static_cast<i32>(mask);
}

void IntToStringExpression(void*, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    // The zero width prints the plain number. Value 7 with numLeadingZeros 3 is formatted with
    // "%03d" and gives "007": the pin sets the total width, not the count of zeros added.
    SIntToStringInput input = {0, 0};
    {
        CErrorScope scope;
        read(id, kValueIn, kInteger, &input.value);
        read(id, kNumLeadingZeros, kInteger, &input.numLeadingZeros);
    }
    char text[64];
    FormatIntToString(input, text);
    WriteText(write, id, text);
}

void RealToStringExpression(void*, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    f32 value = 0.0f;
    {
        CErrorScope scope;
        read(id, kValueIn, kReal, &value);
    }
    char text[64];
    FormatRealToString(&value, text);
    WriteText(write, id, text);
}

void SecondsToTimeExpression(void*, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    // Flags that the module does not supply count as not set.
    SSecondsToTimeInput input = {0.0f, 0, 0, 0, 0};
    {
        CErrorScope scope;
        read(id, kValueIn, kReal, &input.seconds);
        read(id, kShowMinutes, kBoolean, &input.showMinutes);
        read(id, kShowSeconds, kBoolean, &input.showSeconds);
        read(id, kShowTenths, kBoolean, &input.showTenths);
        read(id, kShowHundredths, kBoolean, &input.showHundredths);
    }
    // Leaving out a piece does not move its time into the next one: 75.25 without minutes and
    // hundredths gives "15.2", not "75.2".
    char text[64];
    FormatSecondsToTime(input, text);
    WriteText(write, id, text);
}

void QorAllianceViewportsExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    // The preset 0 leads to -1, so an expression without an alliance selects all viewports.
    i32 allianceId = 0;
    {
        CErrorScope scope;
        read(id, kAllianceId, kInteger, &allianceId);
    }
    WriteMask(write, id, ComputeAllianceViewports(allianceId, record));
}

void QorEntityViewportIDExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    // An empty actor is still looked up: the client view then falls back to the script's owning
    // entity.
    u64 actor = CSymbol64::kEmpty;
    {
        CErrorScope scope;
        read(id, kActor, kSymbol, &actor);
    }
    WriteMask(write, id, ComputeEntityViewportBit(actor, record));
}

void QorEntityAllianceViewportsExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    u64 actor = CSymbol64::kEmpty;
    {
        CErrorScope scope;
        read(id, kActor, kSymbol, &actor);
    }
    WriteMask(write, id, ComputeEntityAllianceViewports(actor, record));
}

void QorLocalPlayerViewportsExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn)
{
    {
        CErrorScope scope;
    }
    WriteMask(write, id, ComputeLocalPlayerViewports(record));
}
} // namespace NZyrEngine
