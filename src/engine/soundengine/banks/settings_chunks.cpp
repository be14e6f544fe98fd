/*
 * Decodes the payloads of three bank chunks and pushes the values straight into the engine's
 * managers. The global settings share one cursor across two scalars, state groups, switch mappings
 * and game parameters. Each helper starts at the byte where the previous one stopped, so their
 * order and the bytes each consumes are part of the format. Point arrays and the platform name's
 * copy come from the default pool and are freed here once the call that takes them returns.
 */
#include "engine/soundengine/banks/settings_chunks.h"

#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/banks/curve_points.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/environment_curves.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/core/sound_engine_state.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/core/switch_manager.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// The precedence with which a bank's settings are applied: weaker than the game's own calls.
constexpr i32 kBankPrecedence = 2;
AuResult ReadStateGroups(CAuItemCursor& cursor)
{
    const u32 groups = cursor.U32();
    // The group count is not checked up front; a count larger than the payload ends at the first
    // read that fails.
    for (u32 g = 0; g < groups && !cursor.Failed(); ++g)
    {
        const u32 group = cursor.U32();
        const u32 defaultMs = cursor.U32();
        // Checked before the manager is touched, so an id or time from a truncated read is not
        // applied.
        if (cursor.Failed())
            break;
        AuResult result = g_auStateManager->AddStateGroup(group);
        if (result == kAuSuccess)
            result = g_auStateManager->SetDefaultTransitionTime(group, defaultMs);
        if (result != kAuSuccess)
            return result;
        const u32 transitions = cursor.U32();
        // Each transition is three u32 values, 12 bytes, so 10 transitions need 120 bytes.
        // Checking the total here lets the loop below read without testing the cursor each time.
        if (!cursor.Fits(transitions, 12))
            break;
        for (u32 t = 0; t < transitions; ++t)
        {
            const u32 from = cursor.U32();
            const u32 to = cursor.U32();
            const u32 ms = cursor.U32();
            result = g_auStateManager->SetTransitionTime(group, from, to, ms, false);
            if (result != kAuSuccess)
                return result;
        }
    }
    return cursor.Result();
}

AuResult ReadSwitchMappings(CAuItemCursor& cursor)
{
    const u32 mappings = cursor.U32();
    for (u32 m = 0; m < mappings && !cursor.Failed(); ++m)
    {
        const u32 group = cursor.U32();
        const u32 gameParam = cursor.U32();
        const u8 kind = cursor.U8();
        const u32 count = cursor.U32();
        // A mapping without points binds nothing and the next one is read; after a failed read the
        // loop condition stops the walk instead.
        if (cursor.Failed() || count == 0)
            continue;
        AuResult result = kAuSuccess;
        AuSwitchBankPoint* points = AuReadCurvePoints<AuSwitchBankPoint>(cursor, count, &result);
        if (!points)
            return result;
        result = g_auSwitchManager->SetGameParamBinding(group, gameParam, kind, points, count);
        // Freed before the result is looked at, so a refused binding does not leak the points.
        AU::MemoryMgr::Free(AuDefaultPool(), points);
        if (result != kAuSuccess)
            return result;
    }
    return cursor.Result();
}

AuResult ReadGameParams(CAuItemCursor& cursor)
{
    const u32 params = cursor.U32();
    // A record is five 4-byte fields and one byte, 21 in all; the loop relies on this check and
    // never tests the cursor itself.
    if (!cursor.Fits(params, 21))
        return kAuInvalidFile;
    for (u32 r = 0; r < params; ++r)
    {
        const u32 id = cursor.U32();
        const f32 defaultValue = cursor.F32();
        const u32 rampKind = cursor.U32();
        const f32 up = cursor.F32();
        const f32 down = cursor.F32();
        const u8 builtIn = cursor.U8();
        AuResult result = g_auGameParameterManager->SetDefaultValue(id, defaultValue);
        if (result == kAuSuccess)
            result = g_auGameParameterManager->SetRampSettings(id, rampKind, up, down);
        // A zero byte means the parameter has no built-in binding.
        if (result == kAuSuccess && builtIn != 0)
            result = g_auGameParameterManager->BindBuiltIn(builtIn, id);
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}
} // namespace

AuResult AuReadGlobalSettings(const u8* payload, u32 size)
{
    if (size == 0)
        return kAuSuccess;
    CCriticalSectionScope hold(AuGlobalLock());
    CAuItemCursor cursor(payload, size);
    const f32 threshold = cursor.F32();
    // Tested before the setter runs, so a threshold cut short by the payload's end never replaces
    // the current one.
    if (cursor.Failed())
        return cursor.Result();
    // The setters refuse out-of-range values; a refusal keeps the previous setting and the chunk goes on.
    AU::SoundEngine::SetVolumeThreshold(threshold, kBankPrecedence);
    const u16 maxVoices = cursor.U16();
    if (cursor.Failed())
        return cursor.Result();
    AU::SoundEngine::SetMaxVoices(maxVoices, kBankPrecedence);
    AuResult result = ReadStateGroups(cursor);
    // Runs only after success: a helper that stopped early leaves the cursor inside its own
    // section, and the next would read those bytes as its count.
    if (result == kAuSuccess)
        result = ReadSwitchMappings(cursor);
    if (result == kAuSuccess)
        result = ReadGameParams(cursor);
    return result;
}

AuResult AuReadEnvironmentCurves(const u8* payload, u32 size)
{
    if (size == 0)
        return kAuFail;
    CCriticalSectionScope hold(AuGlobalLock());
    CAuItemCursor cursor(payload, size);
    // The payload carries no curve count; exactly kCount records are expected, and bytes after
    // them are not looked at.
    for (u32 index = 0; index < CAuEnvironmentCurves::kCount; ++index)
    {
        const bool enabled = cursor.U8() != 0;
        const u8 scaling = cursor.U8();
        const u16 count = cursor.U16();
        if (cursor.Failed())
            return cursor.Result();
        AuResult result = kAuSuccess;
        AuCurvePoint* points = count ? AuReadCurvePoints<AuCurvePoint>(cursor, count, &result) : nullptr;
        // Null points are an error only when some were announced; a count of 0 goes on to SetCurve
        // with a null array.
        if (count && !points)
            return result;
        result = g_auEnvironmentCurves->SetCurve(index, enabled, scaling, points, count);
        if (points)
            AU::MemoryMgr::Free(AuDefaultPool(), points);
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}

AuResult AuReadPlatform(const u8* payload, u32 size)
{
    if (size == 0)
        return kAuSuccess;
    CAuItemCursor cursor(payload, size);
    const u32 length = cursor.U32();
    const u8* name = cursor.Bytes(length);
    if (!name)
        return kAuInvalidFile;
    // A name holding a zero byte would compare shorter than it is: no platform is named that way.
    if (std::memchr(name, 0, length))
        return kAuInvalidFile;
    // Widened to 64 bits before adding 1: a length of 0xFFFFFFFF would otherwise wrap to an
    // allocation of 0 bytes.
    char* copy = static_cast<char*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{length} + 1));
    if (!copy)
        return kAuInsufficientMemory;
    std::memcpy(copy, name, length);
    // The name in the payload has no terminator, and the check below receives only a pointer.
    copy[length] = '\0';
    const AuResult result = AU::SoundEngine::CheckPlatformName(copy);
    AU::MemoryMgr::Free(AuDefaultPool(), copy);
    return result;
}
} // namespace NZyrEngine
