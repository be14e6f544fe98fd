#pragma once

// Shared by the stand-in platform modules: they stand for the platform's own
// modules, which lie outside this program, and log every request they get on
// standard output, prefixed with the module's name.

// Prints one line "[<module>] <text>" on standard output and flushes it.
void PluginLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
