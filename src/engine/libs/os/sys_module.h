#pragma once

#include "base/types.h"
#include "os/sys_file.h"

namespace NZyrEngine
{
// Category of a call through a module method that the module does not export.
inline constexpr const char* kModuleMethodError = "CModuleMethod: error calling method";

// Names of the two entry points by which a plug-in module is started and stopped.
inline constexpr const char* kPluginMainName = "ZyrPluginMain";
inline constexpr const char* kPluginShutdownName = "ZyrPluginShutdown";

// A function fetched from a module by name; null when the module does not export it.
class CModuleMethod
{
public:
    explicit CModuleMethod(void* function = nullptr) : m_function(function) {}

    // True when the module exported the function.
    bool IsValid() const { return m_function != nullptr; }
    // Calls the function without an argument; its int result, or an error code when it is missing.
    int Call() const;
    // Calls the function with one argument; its int result, or an error code when it is missing.
    int Call(void* argument) const;

private:
    void* m_function;
};

// Loading and querying modules (shared objects) of the process. Handles are
// the OS module handles; null means none.
class CSysModule
{
public:
    // Loads a module by name or path, or returns it at once when already loaded; a newly loaded plug-in is started.
    static void* Load(const char* name, void* argument, bool isPlugin);
    // Stops a plug-in through its shutdown entry point when present and unloads the module; null is ignored.
    static void Unload(void* module, bool isPlugin);
    // The address of an export, or null when the module or the name is null or it is not exported.
    static void* GetProcAddress(void* module, const char* name);
    // The handle of an already loaded module, or null; nothing is loaded.
    static void* GetModuleHandle(const char* name);
    // The directory of the running executable, without a trailing separator.
    static void GetExecutableDirectory(char (&out)[kSysPathCapacity]);
    // The full path of the running executable.
    static void GetExecutableFileName(char (&out)[kSysPathCapacity]);
    // A module's path up to its last separator (null means the executable); the separator's index or -1.
    static i64 GetModuleDirectory(void* module, char (&out)[kSysPathCapacity]);
    // The file-name part of a module's path (null means the executable).
    static void GetModuleFileName(void* module, char (&out)[kSysPathCapacity]);
};
} // namespace NZyrEngine
