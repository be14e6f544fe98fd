/*
 * Turns an asset symbol into a module path, loads that module and lets its setup export fill the
 * bindings table. Load only picks the executable's directory; LoadFrom then builds the path,
 * loads, looks up the export and fills the table, in that order. Handle and table belong together:
 * a failed lookup or an Unload leaves the table zeroed. The file-scope installer and flag record
 * which install steps are done, so the remove function undoes just those.
 */
#include "script/resource/script_resource.h"

#include "containers/error.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"
#include "os/sys_file.h"
#include "os/sys_module.h"
#include "resource/asset_types.h"
#include "resource/factory_installer.h"
#include "script/script_registry.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace NZyrEngine
{
namespace
{
CFactoryInstaller<CScriptResource>* g_installer = nullptr;
// Kept with the installer because the current allocator may be another one by the time the
// installer is freed.
CAllocator* g_installerAllocator = nullptr;
bool g_typesRegistered = false;
} // namespace

ZYR_PRESENCE_TYPE_DEFINE(CScriptResource)

CScriptResource::CScriptResource(const CPresenceInit& init) : CResource(init)
{
    std::memset(&m_bindings, 0, sizeof(m_bindings));
    InitScriptContext(&m_defaultContext);
    // Nulled after the initialiser has run, so the default context has no memory entries whatever
    // the initialiser stored.
    m_defaultContext.allocate = nullptr;
    m_defaultContext.free = nullptr;
}

CScriptResource::~CScriptResource()
{
    Unload();
}

void CScriptResource::Unload()
{
    // The null check makes a second call harmless, which the destructor relies on after an
    // explicit Unload.
    if (m_module != nullptr)
        CSysModule::Unload(m_module, false);
    m_module = nullptr;
    // The module's entry points went with it.
    std::memset(&m_bindings, 0, sizeof(m_bindings));
}

ErrCode CScriptResource::Load(CMemStream (&)[kAssetVariantCount])
{
    char directory[kSysPathCapacity];
    CSysModule::GetExecutableDirectory(directory);
    return LoadFrom(directory);
}

ErrCode CScriptResource::LoadFrom(const char* directory)
{
    char path[kScriptModulePathCapacity];
    void* module = nullptr;
    // When the path does not fit, module stays null and an earlier module is given up just as
    // after a failed load.
    if (BuildScriptModulePath(path, directory, GetAssetSymbol().Value()))
        module = CSysModule::Load(path, nullptr, false);
    // A module loaded before stays as it is until Unload; the new handle refers to the same module when the
    // path names it again.
    if (m_module != nullptr && module != m_module)
        CSysModule::Unload(m_module, false);
    // Stored before the export lookup, so that a module without the export is still owned and
    // released later.
    m_module = module;
    auto setup = reinterpret_cast<ScriptSetupBindingsFn>(CSysModule::GetProcAddress(m_module, kScriptSetupBindingsName));
    if (setup == nullptr)
    {
        // Entries a module bound before point into code that may be gone now: none of them stays.
        std::memset(&m_bindings, 0, sizeof(m_bindings));
        return ZYR_RAISE(kCodeError, "%s", kNoScriptBindingsMessage);
    }
    // Cleared first, so that every entry the module leaves unset reads null and is skipped.
    std::memset(&m_bindings, 0, sizeof(m_bindings));
    // Set before setup runs, so the module can already use these lookups inside it.
    m_bindings.emptyHook = &ScriptEmptyHook;
    m_bindings.findNode = &FindScriptNodeExecutor;
    m_bindings.inspectPin = &InspectScriptNodePin;
    m_bindings.findExpression = &FindScriptExpression;
    setup(&m_bindings);
    return kOk;
}

bool BuildScriptModulePath(char (&out)[kScriptModulePathCapacity], const char* directory, u64 asset)
{
    const int written = std::snprintf(out, sizeof(out), "%s/%016llx.so", directory != nullptr ? directory : "",
                                      static_cast<unsigned long long>(asset));
    // snprintf returns the length without the NUL: 511 fits the 512 characters, 512 does not.
    if (written < 0 || static_cast<u64>(written) >= sizeof(out))
    {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool InstallScriptResourceFactory()
{
    if (!CreateScriptRegistries())
        return false;
    if (g_installer == nullptr)
    {
        CAllocator* allocator = GetCurrentAllocator();
        void* memory = allocator != nullptr ? allocator->Allocate(sizeof(CFactoryInstaller<CScriptResource>)) : nullptr;
        if (memory == nullptr)
            return false;
        g_installer = new (memory) CFactoryInstaller<CScriptResource>();
        g_installerAllocator = allocator;
    }
    if (!g_typesRegistered)
    {
        RegisterResourceAssetTypes<CScriptResource>();
        g_typesRegistered = true;
    }
    return true;
}

void RemoveScriptResourceFactory()
{
    DestroyScriptRegistries();
    if (g_typesRegistered)
    {
        // The asset types go before the installer, the reverse of the install order.
        UnregisterResourceAssetTypes<CScriptResource>();
        g_typesRegistered = false;
    }
    if (g_installer != nullptr)
    {
        // The installer was built with placement new, so it is destroyed by hand before its memory
        // goes back.
        std::destroy_at(g_installer);
        g_installerAllocator->Free(g_installer);
        g_installer = nullptr;
        g_installerAllocator = nullptr;
    }
}
} // namespace NZyrEngine
