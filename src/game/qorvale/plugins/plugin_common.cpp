// The host's set-up entries that every module exports, and the module log.
#include "game/qorvale/plugins/plugin_common.h"

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>

namespace
{
// What the host handed over, kept for the module's life.
void* g_memoryContext = nullptr;
void* g_factoryRegistry = nullptr;
void* g_pathDatabase = nullptr;
void* g_sharedRegistry = nullptr;

using HostLogFn = void (*)(const char*);

// The host's trace function, looked up once in the process's global symbols.
HostLogFn HostLog()
{
    // The function-local static makes the lookup run once, at the first trace, and keeps its
    // result for good, null included. RTLD_DEFAULT finds the function only if the host's symbol is
    // in the global scope, so a program must export it dynamically.
    static const HostLogFn hostLog = reinterpret_cast<HostLogFn>(::dlsym(RTLD_DEFAULT, ZYR_PLUGIN_HOST_LOG_NAME));
    return hostLog;
}
} // namespace

void PluginLog(const char* format, ...)
{
    const HostLogFn hostLog = HostLog();
    if (hostLog == nullptr)
        return;
    // Longer text is cut at 511 characters. The line buffer then has room for the two brackets,
    // the space, the terminator and a module name of up to 85 characters (511 + 3 + 85 + 1 = 600).
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    char line[600];
    std::snprintf(line, sizeof(line), "[%s] %s", ZYR_PLUGIN_NAME, text);
    hostLog(line);
}

extern "C"
{
    // C linkage and default visibility keep this name findable by a symbol lookup in the loaded
    // module. The pointer is stored without being read through, and the trace tells just whether
    // it was null.
    __attribute__((visibility("default"))) int ZyrPluginSetAllocator(void* memoryContext)
    {
        g_memoryContext = memoryContext;
        PluginLog("ZyrPluginSetAllocator(%s)", memoryContext != nullptr ? "memory context" : "null");
        return 0;
    }

    __attribute__((visibility("default"))) int ZyrPluginSetPresenceFactory(void* factoryRegistry)
    {
        g_factoryRegistry = factoryRegistry;
        PluginLog("ZyrPluginSetPresenceFactory(%s)", factoryRegistry != nullptr ? "factory registry" : "null");
        return 0;
    }

    __attribute__((visibility("default"))) int ZyrPluginSetFileTypes(void* pathDatabase)
    {
        g_pathDatabase = pathDatabase;
        PluginLog("ZyrPluginSetFileTypes(%s)", pathDatabase != nullptr ? "path database" : "null");
        return 0;
    }

    __attribute__((visibility("default"))) int ZyrPluginSetEnvironment(void* sharedRegistry)
    {
        g_sharedRegistry = sharedRegistry;
        PluginLog("ZyrPluginSetEnvironment(%s)", sharedRegistry != nullptr ? "shared registry" : "null");
        return 0;
    }

    // Neither hook is kept, so the module never calls them; the trace records which of the two
    // were given.
    __attribute__((visibility("default"))) int ZyrPluginSetEnvironmentMethods(void* threadStart, void* threadEnd)
    {
        PluginLog("ZyrPluginSetEnvironmentMethods(%s, %s)", threadStart != nullptr ? "start hook" : "null",
                  threadEnd != nullptr ? "end hook" : "null");
        return 0;
    }

    __attribute__((visibility("default"))) int ZyrPluginSetSymbolDebugMethodsMethod(void*, void*, void*, void*)
    {
        PluginLog("ZyrPluginSetSymbolDebugMethodsMethod");
        return 0;
    }

    __attribute__((visibility("default"))) int ZyrPluginInit(void*)
    {
        PluginLog("ZyrPluginInit");
        return 0;
    }

    __attribute__((visibility("default"))) int ZyrPluginMain(int argument)
    {
        PluginLog("ZyrPluginMain(%d)", argument);
        return 0;
    }

    // Drops the host's pointers so that none outlives the shutdown. The trace function is held
    // apart from them, in HostLog, and still works afterwards.
    __attribute__((visibility("default"))) int ZyrPluginShutdown()
    {
        PluginLog("ZyrPluginShutdown");
        g_memoryContext = nullptr;
        g_factoryRegistry = nullptr;
        g_pathDatabase = nullptr;
        g_sharedRegistry = nullptr;
        return 0;
    }
}
