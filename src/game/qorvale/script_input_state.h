#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CInputActionMap;

// Microseconds an action is held before it counts as a long press and before a held navigation action repeats.
constexpr u64 kScriptLongPressMicroseconds = 500000;
// The GUI actions the button word covers (0-23).
constexpr u32 kScriptButtonActions = 24;

// The 64-bit button word of a map: bit k for action k pressed in the last update, bit 32 + k for action k held at
// least half a second; action 0 (confirm) counts in neither while Alt is down. 0 for a null map.
u64 ButtonStateMask(const CInputActionMap* map, bool altDown);
// Navigation: a pressed or its half-second hold-repeat due, else the same for b (b's timer is left alone when a
// fires). False for a null map.
bool IsEitherActionPressed(CInputActionMap* map, CSymbol64 a, CSymbol64 b);
} // namespace NZyrEngine
