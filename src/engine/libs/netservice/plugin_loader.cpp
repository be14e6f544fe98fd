/*
 * Loads plug-in libraries, hands them the host's shared services and unloads them again.
 * LoadPluginModule sets a new module up in a fixed order: allocator, environment, "ZyrPluginInit",
 * then the main entry. Failures before main are dropped, so main alone can reject a module after
 * it has loaded. At the end are two C entries that modules can call back into, for logging and
 * raising errors.
 */
#include "netservice/plugin_loader.h"

#include "containers/deferred_delete.h"
#include "containers/error.h"
#include "containers/logging.h"
#include "containers/shared_registry.h"
#include "memory/allocator_set.h"
#include "os/path_db.h"
#include "os/sys_module.h"
#include "resource/factory_registry.h"

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kPluginAlias = ZYR_SYM("CPlugin");

using PointerEntryFn = int (*)(void*);
using TwoPointerEntryFn = int (*)(void*, void*);
using FourPointerEntryFn = int (*)(void*, void*, void*, void*);
using NoArgumentEntryFn = int (*)();
using MainEntryFn = int (*)(int);

// Records the missing-export error of a set-up entry and drops it unprinted; a set-up entry never stops a load.
void DropMissingExport()
{
    // Raised and released at once, so no error stays held after the call.
    ErrCode code = ZYR_RAISE_BASIC(kModuleMethodError);
    ReleaseError(&code);
}

// Drops a set-up entry's failure code unprinted.
void DropResult(ErrCode result)
{
    if (result != kOk)
        ReleaseError(&result);
}

// The cast is unchecked: Fn must match the signature the module really exports under this name.
template <class Fn> Fn FindExport(void* module, const char* name)
{
    return reinterpret_cast<Fn>(CSysModule::GetProcAddress(module, name));
}

// Step 3: the memory context.
void SetPluginAllocator(void* module)
{
    if (auto setAllocator = FindExport<PointerEntryFn>(module, "ZyrPluginSetAllocator"))
        DropResult(setAllocator(GetAllocatorSet()));
    else
        DropMissingExport();
}

// Step 4: the shared services, looked up first and then handed over in the protocol's order.
void SetPluginEnvironment(void* module)
{
    auto setPresenceFactory = FindExport<PointerEntryFn>(module, "ZyrPluginSetPresenceFactory");
    auto setFileTypes = FindExport<PointerEntryFn>(module, "ZyrPluginSetFileTypes");
    auto setEnvironment = FindExport<PointerEntryFn>(module, "ZyrPluginSetEnvironment");
    auto setEnvironmentMethods = FindExport<TwoPointerEntryFn>(module, "ZyrPluginSetEnvironmentMethods");
    auto setSymbolDebug = FindExport<FourPointerEntryFn>(module, "ZyrPluginSetSymbolDebugMethodsMethod");
    if (setPresenceFactory != nullptr)
        DropResult(setPresenceFactory(GetFactoryRegistry()));
    else
        DropMissingExport();
    if (setFileTypes != nullptr)
        DropResult(setFileTypes(GetPathDb()));
    else
        DropMissingExport();
    if (setEnvironment != nullptr)
        DropResult(setEnvironment(GetSharedRegistry()));
    else
        DropMissingExport();
    if (setEnvironmentMethods != nullptr)
        DropResult(setEnvironmentMethods(reinterpret_cast<void*>(GetThreadStartHook()),
                                         reinterpret_cast<void*>(GetThreadEndHook())));
    else
        DropMissingExport();
    // The host installs no symbol-debug hooks of its own, so all four are null.
    if (setSymbolDebug != nullptr)
        DropResult(setSymbolDebug(nullptr, nullptr, nullptr, nullptr));
    else
        DropMissingExport();
}
} // namespace

void* LoadPluginModuleByName(const char* name)
{
    if (GetPathDb() == nullptr || name == nullptr)
        return nullptr;
    char path[kPathCapacity];
    MakeAliasPath(path, name, kPluginAlias);
    // An empty path means the alias gave no usable result, so no load is tried.
    if (path[0] == '\0')
        return nullptr;
    return LoadPluginModule(path);
}

void* LoadPluginModule(const char* path)
{
    // Returned before any set-up, so the allocator, init and main entries do not run twice in one
    // module.
    if (void* loaded = CSysModule::GetModuleHandle(path))
        return loaded;
    void* module = CSysModule::Load(path, nullptr, false);
    if (module == nullptr)
        return nullptr;
    // Goes first, so the module has the host's allocator before its later set-up entries run and
    // may allocate.
    SetPluginAllocator(module);
    SetPluginEnvironment(module);
    if (auto init = FindExport<PointerEntryFn>(module, "ZyrPluginInit"))
        DropResult(init(module));
    else
        DropMissingExport();
    // Optional: a module without a main entry counts as loaded, and nothing is recorded for it.
    if (auto main = FindExport<MainEntryFn>(module, kPluginMainName))
    {
        if (ReportError(main(0), kLogError) != 0)
        {
            // Goes through the full unload, so the module's shutdown entry runs even though its
            // main entry failed.
            UnloadPluginModule(module);
            return nullptr;
        }
    }
    return module;
}

void UnloadPluginModule(void* module)
{
    if (module == nullptr)
        return;
    // Its failure is dropped, so the unload goes ahead regardless.
    if (auto shutdown = FindExport<NoArgumentEntryFn>(module, kPluginShutdownName))
        DropResult(shutdown());
    // Must come between shutdown and unload: deletes still queued may need code in the module,
    // which is no longer mapped after Unload.
    FlushDeferredDeletes(kDeferredDeleteNoLimit);
    CSysModule::Unload(module, false);
}

void* FindPluginExport(void* module, const char* name)
{
    return module != nullptr && name != nullptr ? CSysModule::GetProcAddress(module, name) : nullptr;
}
} // namespace NZyrEngine

// C linkage keeps the name unmangled and default visibility keeps it in the dynamic symbol table,
// so a module can find it by its plain name.
extern "C" __attribute__((visibility("default"))) void ZyrPluginHostLog(const char* line)
{
    // The line is passed as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    NZyrEngine::LogLevel(NZyrEngine::kLogDebug, "%s", line != nullptr ? line : "");
}

extern "C" __attribute__((visibility("default"))) int ZyrPluginHostRaise(const char* message)
{
    return ZYR_RAISE(NZyrEngine::kCodeError, "%s", message != nullptr ? message : "");
}
