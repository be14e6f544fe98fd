#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// Readers of the three chunks that configure the engine instead of adding objects; each reads its whole payload
// through a bounded cursor on the bank thread, under the engine's global lock. A count or length that runs past the
// payload fails with 7; the first failure ends the chunk, and what was applied before it stays applied.

// "STMG": the volume threshold and voice limit (refusals of these two do not end the chunk), the state groups
// with their transition times, the switch groups driven by game parameters and the game parameters' defaults,
// ramps and built-in bindings. An empty payload is ignored.
AuResult AuReadGlobalSettings(const u8* payload, u32 size);
// "ENVS": the six environment curves, each {u8 enabled; u8 scaling; u16 count; count x 12-byte points}. An empty
// payload fails with 2.
AuResult AuReadEnvironmentCurves(const u8* payload, u32 size);
// "PLAT": {u32 length; name bytes}: recorded by the first bank, every later bank must name the same platform
// byte for byte (83 otherwise). An empty payload is ignored.
AuResult AuReadPlatform(const u8* payload, u32 size);
} // namespace NZyrEngine
