#pragma once

// Shared by the stand-in platform modules: they stand for the platform's own
// modules, which lie outside this program, and trace every request they get
// into the host's log at debug level, prefixed with the module's name.

// Name of the host's C function that takes a module's trace line (exported by the programs that load modules).
#define ZYR_PLUGIN_HOST_LOG_NAME "ZyrPluginHostLog"

// Hands one line "[<module>] <text>" to the host's trace function; nothing when the host exports none.
void PluginLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
