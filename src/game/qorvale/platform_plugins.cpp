/*
 * Drives plugin modules through entry points looked up by name, for a net service provider and for
 * platform modules such as trophies. Each wrapper holds at most one module, and a null module
 * pointer is the state in which its calls do nothing. Entries are looked up afresh on each call,
 * so no function pointer is kept past an unload. The provider reports a missing entry as an error,
 * while GetExport just returns null.
 */
#include "game/qorvale/platform_plugins.h"

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/logging.h"
#include "game/qorvale/plugins/provider_social.h"
#include "netservice/plugin_loader.h"
#include "os/sys_module.h"

namespace NZyrEngine
{
namespace
{
using NoArgumentEntryFn = int (*)();
using VoidEntryFn = void (*)();
// The modules take the allocator as an untyped pointer.
using InitGlobalsFn = void (*)(void*);
using SocialFn = CQorProviderSocial* (*)();
using UpdateFn = void (*)(u64, void*);
using ModalVisibleFn = i32 (*)();
using UnlockTrophyFn = void (*)(u32, const char*);

template <class Fn> Fn FindExport(void* module, const char* name)
{
    return reinterpret_cast<Fn>(FindPluginExport(module, name));
}
} // namespace

CQorNetServiceProvider::~CQorNetServiceProvider()
{
    Unload();
}

ErrCode CQorNetServiceProvider::Load(const char* name)
{
    // Releasing the held module first means a failed load leaves the provider empty, not on its
    // previous module.
    Unload();
    m_module = LoadPluginModuleByName(name);
    if (m_module == nullptr)
        return ZYR_RAISE(kCodeError, "Failed to load net service provider '%s'", name != nullptr ? name : "");
    CopyFixedString(m_name, sizeof(m_name), name);
    return kOk;
}

void CQorNetServiceProvider::Unload()
{
    if (m_module == nullptr)
        return;
    UnloadPluginModule(m_module);
    m_module = nullptr;
    // The flag describes the module just unloaded and would otherwise stay set until the next
    // UpdateModalUI.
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
    // Tested here because FindEntry would report an error on every poll made without a provider.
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
    m_module = LoadPluginModuleByName(m_name);
    if (m_module == nullptr)
        return;
    if (auto initialize = FindExport<NoArgumentEntryFn>(m_module, "Initialize"); initialize != nullptr)
    {
        // Zero from the module's Initialize means it did not start: it is unloaded without its
        // Shutdown being called, and a later Initialize tries again. A module without this entry
        // counts as started.
        if (initialize() == 0)
        {
            UnloadPluginModule(m_module);
            m_module = nullptr;
        }
    }
}

void CQorPlatformModule::Shutdown()
{
    if (m_module == nullptr)
        return;
    // The module's own Shutdown has to run while its code is still loaded.
    if (auto shutdown = FindExport<VoidEntryFn>(m_module, "Shutdown"))
        shutdown();
    UnloadPluginModule(m_module);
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
