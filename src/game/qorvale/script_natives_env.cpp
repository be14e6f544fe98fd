// The env namespace: scripts load, reload, run and unload other scripts of the host, raise two host flags, and move
// script data to and from JSON files.
#include "containers/error.h"
#include "containers/symbol64.h"
#include "game/qorvale/script_native_bodies.h"
#include "json/json.h"
#include "os/path_db.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Bit 6 of the host's flags: a halt was asked for.
constexpr u64 kHostFlagHalt = CSquirrelHost::kFlagHalt;

// The host loads scripts by their text name but queues them by symbol; this turns the one into the
// other.
CSymbol64 NameSymbol(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

// The arguments of the load family: name "$1", file "$2" (default empty), run queue "$3" (default 1).
struct SLoadArgs
{
    // Both pointers are borrowed, not owned, so the struct is for use within the native call that
    // filled it.
    const char* name;
    const char* file;
    i32 queue;
};

// A missing argument isn't an error here: the defaults go on to the host, which decides what to do
// with them.
SLoadArgs ReadLoadArgs(CSquirrelScript* script)
{
    return {script->GetString("$1", "", false), script->GetString("$2", "", false),
            static_cast<i32>(script->GetInteger("$3", 1, false))};
}

// The file path of argument 3, cut to 511 characters and normalised.
void ReadFilePath(CSquirrelScript* script, char (&path)[kPathCapacity])
{
    // The bounded print cuts an overlong argument and still ends it with a zero, which
    // NormalizePath needs.
    std::snprintf(path, sizeof(path), "%s", script->GetString("$3", "", false));
    NormalizePath(path);
}

// Runs body with the calling script and its host; null result without either.
template <class TBody> SQInteger WithHost(HSQUIRRELVM vm, TBody body)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr || script->GetHost() == nullptr)
        return 0;
    return body(script, script->GetHost());
}
} // namespace

// Loads the script without queueing it to run; EnvExecuteNative does that as a separate step, and
// EnvImportNative does both.
SQInteger EnvLoadNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript* script, CSquirrelHost* host) {
        const SLoadArgs args = ReadLoadArgs(script);
        return script->ReturnBool(host->LoadScript(args.name, args.file, args.queue));
    });
}

// Unloads the script and loads it again under the same name. The old one is gone before the new
// load is tried, so a false result means that neither is there. The script isn't queued.
SQInteger EnvReloadNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript* script, CSquirrelHost* host) {
        const SLoadArgs args = ReadLoadArgs(script);
        host->UnloadScript(args.name);
        return script->ReturnBool(host->LoadScript(args.name, args.file, args.queue));
    });
}

SQInteger EnvImportNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript* script, CSquirrelHost* host) {
        const SLoadArgs args = ReadLoadArgs(script);
        // The script is queued only if the load succeeded. A false result may come from either
        // step, and a script that loaded but couldn't be queued isn't unloaded again.
        const bool queued = host->LoadScript(args.name, args.file, args.queue) &&
                            host->QueueScript(NameSymbol(args.name));
        return script->ReturnBool(queued);
    });
}

// Leaves the whole exchange to the host's ReloadScript, where EnvReloadNative makes separate
// unload and load calls.
SQInteger EnvReimportNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript* script, CSquirrelHost* host) {
        const SLoadArgs args = ReadLoadArgs(script);
        return script->ReturnBool(host->ReloadScript(args.name, args.file, args.queue));
    });
}

SQInteger EnvUnloadNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript* script, CSquirrelHost* host) {
        // The name is copied so that the text passed to UnloadScript stays valid whatever the
        // unload does to the scripts and their strings.
        char name[512];
        std::snprintf(name, sizeof(name), "%s", script->GetString("$1", "", false));
        host->UnloadScript(name);
        return SQInteger(0);
    });
}

SQInteger EnvExecuteNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript* script, CSquirrelHost* host) {
        return script->ReturnBool(host->QueueScript(NameSymbol(script->GetString("$1", "", false))));
    });
}

SQInteger EnvShowNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript*, CSquirrelHost* host) {
        // The console-to-front flag takes the value of the user-interface flag.
        u64 flags = host->GetFlags() & ~CSquirrelHost::kFlagToFront;
        // The flag was cleared above, so it also drops when the user-interface flag is off;
        // setting it alone would never lower it again.
        if ((flags & CSquirrelHost::kFlagUserInterface) != 0)
            flags |= CSquirrelHost::kFlagToFront;
        host->SetFlags(flags);
        return SQInteger(0);
    });
}

// Only raises the flag and keeps the host's other flags; the calling script carries on after this
// native returns.
SQInteger EnvHaltNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript*, CSquirrelHost* host) {
        host->SetFlags(host->GetFlags() | kHostFlagHalt);
        return SQInteger(0);
    });
}

// Copies the script value "$1" to the place "$2" of a fresh JSON document and saves that to the
// file "$3". The result tells whether the save succeeded.
SQInteger EnvToJsonNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript* script, CSquirrelHost*) {
        CJson json;
        script->CopyToJson(&json, "$1", script->GetString("$2", "", false));
        char path[kPathCapacity];
        ReadFilePath(script, path);
        return script->ReturnBool(ReportNativeError(json.SaveFile(path, 1, 4)));
    });
}

// The reverse of EnvToJsonNative with the same argument order: "$2" is the place in the JSON
// document and "$1" receives the value.
SQInteger EnvFromJsonNative(HSQUIRRELVM vm)
{
    return WithHost(vm, [](CSquirrelScript* script, CSquirrelHost*) {
        CJson json;
        char path[kPathCapacity];
        ReadFilePath(script, path);
        // Leaving here on a failed load keeps "$1" as it was.
        if (!ReportNativeError(json.LoadFile(path, 1)))
            return script->ReturnBool(false);
        script->CopyFromJson(json, script->GetString("$2", "", false), "$1");
        return script->ReturnBool(true);
    });
}
} // namespace NZyrEngine
