#pragma once

#include "base/types.h"
#include "squirrel/squirrel.h"

namespace NZyrEngine
{
class CSquirrelHost;

// Bind the natives of one namespace, in its table's order, as "global|<namespace>|<name>" into the root of the
// host's global script. Each name has a function of its own; a name whose body this program lacks gets one that
// logs "<namespace>.<name>: not available" (level 3) on its first call per host and returns null.
void RegisterGeneralNatives(CSquirrelHost* host);
void RegisterMathNatives(CSquirrelHost* host);
void RegisterArchiveNatives(CSquirrelHost* host);
void RegisterEnvNatives(CSquirrelHost* host);
void RegisterGuiNatives(CSquirrelHost* host);
void RegisterServerNatives(CSquirrelHost* host);
void RegisterEntityNatives(CSquirrelHost* host);
void RegisterLobbyNatives(CSquirrelHost* host);
void RegisterBroadcasterNatives(CSquirrelHost* host);
void RegisterSyntheticNatives(CSquirrelHost* host);
// The ten registrations in the game's order: general, math, archive, env, gui, server, entity, lobby,
// broadcaster, synthetic.
void RegisterAllNatives(CSquirrelHost* host);

// Stores the 35 GUI font keys as font symbols (integers) under gui.fonts of the root ("sans" is "sansbold24").
void RegisterGuiFontSymbols(CSquirrelHost* host);

// A lookup of native bodies by namespace and name; null when it has none for them.
using NativeBodyLookupFn = SQFUNCTION (*)(const char* space, const char* name);
// Adds a lookup that the registrations consult after the game's own bodies: libraries above the game's core (the
// world, server and lobby natives) install theirs before the host registers its natives. Adding one twice keeps
// it once; false when all eight places are taken.
bool AddNativeBodyLookup(NativeBodyLookupFn lookup);

// True when native number index (registration order) has a body in this program, with the lookups added so far.
bool HasNativeBody(u32 index);

// The shared native that does nothing and returns no result.
SQInteger NoOpNative(HSQUIRRELVM vm);
} // namespace NZyrEngine
