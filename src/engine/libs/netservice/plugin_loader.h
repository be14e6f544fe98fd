#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// File extension of plug-in modules, appended by the "CPlugin" path alias.
inline constexpr const char* kPluginExtension = ".so";

// Plug-in modules: shared libraries loaded by name from the program's folder
// (the "CPlugin" path alias) and started with the host's set-up protocol. The
// host's memory context, factory registry, path database, shared registry,
// thread hooks and symbol-debug hooks are handed over (a missing set-up export
// is recorded and dropped unprinted), then the module's init entry runs and
// last its main entry, whose failure is printed and unloads the module. A
// module already loaded in the process is returned as it is, without a
// second set-up.

// Loads the module name under the "CPlugin" alias; null when there is no path database or the load fails.
void* LoadPluginModuleByName(const char* name);
// Loads the module at path; null when it cannot be loaded or its main entry fails.
void* LoadPluginModule(const char* path);
// Runs the module's shutdown entry, drains the deferred deletes and unloads it; null is ignored.
void UnloadPluginModule(void* module);
// An export of a module by name; null for a null module or a missing export (nothing is cached).
void* FindPluginExport(void* module, const char* name);
} // namespace NZyrEngine

// Entries the program exports for its plug-in modules, which look them up by these C names.
extern "C"
{
    // Logs a module's trace line at debug level.
    void ZyrPluginHostLog(const char* line);
    // Raises an error in the calling thread's error database under "ZYR:CODE ERROR"; its code.
    int ZyrPluginHostRaise(const char* message);
}
