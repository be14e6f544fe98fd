#include "game/qorvale/platform_plugins.h"

#include "containers/deferred_delete.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/logging.h"
#include "containers/shared_registry.h"
#include "game/qorvale/plugins/provider_social.h"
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
using VoidEntryFn = void (*)();
// The modules take the allocator as an untyped pointer.
using InitGlobalsFn = void (*)(void*);
using SocialFn = CQorProviderSocial* (*)();
using UpdateFn = void (*)(u64, void*);
using ModalVisibleFn = i32 (*)();
using UnlockTrophyFn = void (*)(u32, const char*);

// Records the missing-export error of a set-up entry and drops it unprinted; a set-up entry never stops a load.
void DropMissingExport()
{
    ErrCode code = ZYR_RAISE_BASIC(kModuleMethodError);
    ReleaseError(&code);
}

// Drops a set-up entry's failure code unprinted.
void DropResult(ErrCode result)
{
    if (result != kOk)
        ReleaseError(&result);
}

template <class Fn> Fn FindExport(void* module, const char* name)
{
    return reinterpret_cast<Fn>(CSysModule::GetProcAddress(module, name));
}

// Hands the module the host's services, in the protocol's order.
void SetUpModule(void* module)
{
    if (auto setAllocator = FindExport<PointerEntryFn>(module, "ZyrPluginSetAllocator"))
        DropResult(setAllocator(GetAllocatorSet()));
    else
        DropMissingExport();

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

    if (auto init = FindExport<PointerEntryFn>(module, "ZyrPluginInit"))
        DropResult(init(module));
    else
        DropMissingExport();
}
} // namespace

extern "C" __attribute__((visibility("default"))) void ZyrPluginHostLog(const char* line)
{
    LogLevel(kLogDebug, "%s", line != nullptr ? line : "");
}

void* CQorPluginLoader::LoadByName(const char* name)
{
    if (GetPathDb() == nullptr || name == nullptr)
        return nullptr;
    char path[kPathCapacity];
    MakeAliasPath(path, name, kPluginAlias);
    if (path[0] == '\0')
        return nullptr;
    return Load(path);
}

void* CQorPluginLoader::Load(const char* path)
{
    if (void* loaded = CSysModule::GetModuleHandle(path))
        return loaded;
    void* module = CSysModule::Load(path, nullptr, false);
    if (module == nullptr)
        return nullptr;
    SetUpModule(module);
    if (auto main = FindExport<MainEntryFn>(module, kPluginMainName))
    {
        if (ReportError(main(0), kLogError) != 0)
        {
            Unload(module);
            return nullptr;
        }
    }
    return module;
}

void CQorPluginLoader::Unload(void* module)
{
    if (module == nullptr)
        return;
    if (auto shutdown = FindExport<NoArgumentEntryFn>(module, kPluginShutdownName))
        DropResult(shutdown());
    FlushDeferredDeletes(kDeferredDeleteNoLimit);
    CSysModule::Unload(module, false);
}

CQorNetServiceProvider::~CQorNetServiceProvider()
{
    Unload();
}

ErrCode CQorNetServiceProvider::Load(const char* name)
{
    Unload();
    m_module = CQorPluginLoader::LoadByName(name);
    if (m_module == nullptr)
        return ZYR_RAISE(kCodeError, "Failed to load net service provider '%s'", name != nullptr ? name : "");
    CopyFixedString(m_name, sizeof(m_name), name);
    return kOk;
}

void CQorNetServiceProvider::Unload()
{
    if (m_module == nullptr)
        return;
    CQorPluginLoader::Unload(m_module);
    m_module = nullptr;
    m_modalVisible = 0;
}

void* CQorNetServiceProvider::FindEntry(const char* name) const
{
    if (m_module == nullptr)
    {
        ReportError(ZYR_RAISE(kCodeError, "Net service provider not initialized"), kLogError);
        return nullptr;
    }
    void* entry = CSysModule::GetProcAddress(m_module, name);
    if (entry == nullptr)
    {
        char path[kSysPathCapacity];
        CSysModule::GetModuleFileName(m_module, path);
        ReportError(ZYR_RAISE(kCodeError, "Method '%s' is unimplemented for net service provider '%s'", name, path),
                    kLogError);
    }
    return entry;
}

void CQorNetServiceProvider::InitGlobals(CAllocator* allocator)
{
    if (auto entry = reinterpret_cast<InitGlobalsFn>(FindEntry("InitGlobals")))
        entry(allocator);
}

CQorProviderSocial* CQorNetServiceProvider::GetSocial()
{
    auto entry = reinterpret_cast<SocialFn>(FindEntry("Social"));
    return entry != nullptr ? entry() : nullptr;
}

void CQorNetServiceProvider::Update(u64 microseconds, void* context)
{
    if (auto entry = reinterpret_cast<UpdateFn>(FindEntry("Update")))
        entry(microseconds, context);
}

bool CQorNetServiceProvider::IsModalUIVisible()
{
    if (m_module == nullptr)
        return false;
    auto entry = reinterpret_cast<ModalVisibleFn>(FindEntry("ModalUIVisible"));
    return entry != nullptr && entry() != 0;
}

void CQorNetServiceProvider::UpdateModalUI()
{
    m_modalVisible = IsModalUIVisible() ? 1 : 0;
}

CQorPlatformModule::~CQorPlatformModule()
{
    Shutdown();
}

void CQorPlatformModule::Initialize()
{
    if (m_module != nullptr)
        return;
    m_module = CQorPluginLoader::LoadByName(m_name);
    if (m_module == nullptr)
        return;
    if (auto initialize = FindExport<NoArgumentEntryFn>(m_module, "Initialize"); initialize != nullptr)
    {
        if (initialize() == 0)
        {
            CQorPluginLoader::Unload(m_module);
            m_module = nullptr;
        }
    }
}

void CQorPlatformModule::Shutdown()
{
    if (m_module == nullptr)
        return;
    if (auto shutdown = FindExport<VoidEntryFn>(m_module, "Shutdown"))
        shutdown();
    CQorPluginLoader::Unload(m_module);
    m_module = nullptr;
}

void* CQorPlatformModule::GetExport(const char* name) const
{
    return m_module != nullptr ? CSysModule::GetProcAddress(m_module, name) : nullptr;
}

void CQorPlatformTrophies::UnlockTrophy(u32 userIndex, const char* platformId)
{
    if (auto unlock = reinterpret_cast<UnlockTrophyFn>(m_module.GetExport("UnlockTrophy")))
        unlock(userIndex, platformId);
}
} // namespace NZyrEngine
