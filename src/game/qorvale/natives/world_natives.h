// The natives that act on the game world: the hosted match server and its bots, the front end's synthetic tests,
// and (as they are built) the entities, the lobby and the replay viewer. They live above the game's core, so the
// registrations reach them through a body lookup that InstallWorldNatives adds; a program installs it once, before
// its script host registers the natives.
#pragma once

#include "script/squirrel_script.h"
#include "squirrel/squirrel.h"

namespace NZyrEngine
{
// Adds the world natives' lookup to the registrations and publishes the world view of the script nodes (once;
// later calls change nothing).
void InstallWorldNatives();
// The body of a world native by namespace and name; null when this library has none.
SQFUNCTION FindWorldNativeBody(const char* space, const char* name);

// Runs body(script) for the calling script of a native; 0 results when the VM has no script.
template <class TBody> SQInteger WithNativeScript(HSQUIRRELVM vm, TBody body)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? body(script) : 0;
}

class CQorCommon;
class CQorUser;
struct SQorEnvironment;
// The environment as a client or server environment; null for any other (or none).
CQorCommon* AsCommonEnvironment(SQorEnvironment* environment);
// The front end's user object; null without a front end or before it made the object.
CQorUser* FindFrontEndUser();

// The bodies of each namespace by name; null for a name without one.
SQFUNCTION FindServerNativeBody(const char* name);
SQFUNCTION FindSyntheticNativeBody(const char* name);
SQFUNCTION FindLobbyNativeBody(const char* name);
SQFUNCTION FindEntityNativeBody(const char* name);
// The general namespace's natives that reach the front end's user object (script_natives_lobby.cpp).
SQFUNCTION FindFrontEndGeneralNativeBody(const char* name);
// The entity namespace's natives of the lab and the credits (script_natives_stage.cpp).
SQFUNCTION FindStageNativeBody(const char* name);

// The environment an environment selector at path names: an integer is a registration index; the texts "server"
// and "client" (case-insensitive) the hosted server and the front end's client environment; absent or null the
// most recently registered environment still registered; anything else none.
SQorEnvironment* ResolveScriptEnvironment(CSquirrelScript* script, const char* path);
} // namespace NZyrEngine
