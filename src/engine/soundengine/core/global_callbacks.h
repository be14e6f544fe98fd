#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// A per-frame callback: flag 0 once per audio frame, 1 once at Term.
using AuGlobalCallback = void (*)(u32 flag);

// Calls every global callback with flag, last registered first.
void AuCallGlobalCallbacks(u32 flag);
// Frees the callback list.
void AuFreeGlobalCallbacks();
} // namespace NZyrEngine
