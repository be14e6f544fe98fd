/*
 * Condenses an input map's press and hold state into one button word for scripts and a two-action
 * navigation test.
 */
#include "game/qorvale/script_input_state.h"

#include "engine/input_action_map.h"

namespace NZyrEngine
{
u64 ButtonStateMask(const CInputActionMap* map, bool altDown)
{
    if (map == nullptr)
        return 0;
    u64 mask = 0;
    // Alt with the confirm key is not a confirm.
    for (u32 action = altDown ? 1 : 0; action < kScriptButtonActions; ++action)
    {
        const CSymbol64 symbol(action);
        if (map->WasPressed(symbol))
            mask |= u64{1} << action;
        if (map->HeldFor(symbol, kScriptLongPressMicroseconds))
            mask |= u64{1} << (32 + action);
    }
    return mask;
}

bool IsEitherActionPressed(CInputActionMap* map, CSymbol64 a, CSymbol64 b)
{
    if (map == nullptr)
        return false;
    // The chain stops at its first hit: a fresh press of a skips ConsumeHeldFor for a as well,
    // leaving its hold timer unconsumed.
    return map->WasPressed(a) || map->ConsumeHeldFor(a, kScriptLongPressMicroseconds) || map->WasPressed(b) ||
           map->ConsumeHeldFor(b, kScriptLongPressMicroseconds);
}
} // namespace NZyrEngine
