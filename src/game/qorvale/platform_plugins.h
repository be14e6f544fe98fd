#pragma once

#include "base/types.h"
#include "game/qorvale/trophy_table.h"
#include "netservice/plugin_loader.h"

namespace NZyrEngine
{
class CAllocator;
class CQorProviderSocial;

// The net-service provider plug-in as the game uses it: loaded by name,
// called through its named entries, which fall back to a default (with an
// error report) when the module does not export them.
class CQorNetServiceProvider
{
public:
    CQorNetServiceProvider() = default;
    // Unloads a module that is still loaded.
    ~CQorNetServiceProvider();
    CQorNetServiceProvider(const CQorNetServiceProvider&) = delete;
    CQorNetServiceProvider& operator=(const CQorNetServiceProvider&) = delete;

    // Loads the provider module name (unloading a previous one first); 0, or an error code when it cannot be
    // loaded ("Failed to load net service provider '%s'").
    ErrCode Load(const char* name);
    // Unloads the module; nothing when none is loaded.
    void Unload();
    // True while a module is loaded.
    bool IsLoaded() const { return m_module != nullptr; }
    // Hands the provider the host's global allocator (the JSON fast allocator).
    void InitGlobals(CAllocator* allocator);
    // The provider's social object, or null.
    CQorProviderSocial* GetSocial();
    // The provider's per-frame update with the frame's simulation step in microseconds and the game's table.
    void Update(u64 microseconds, void* context);
    // Polls the platform overlay once per frame and remembers whether it is shown.
    void UpdateModalUI();
    // True while the platform overlay is shown.
    bool IsModalUIVisible();
    // The overlay state remembered by the last poll.
    bool WasModalUIVisible() const { return m_modalVisible != 0; }

private:
    // The export name of the module, or null after an error report ("not initialized" or "unimplemented").
    void* FindEntry(const char* name) const;

    void* m_module = nullptr;
    char m_name[64] = {};
    i32 m_modalVisible = 0;
};

// A platform service module (users, system service or trophies) loaded by
// name. It is kept only when its "Initialize" export, when present, accepts.
class CQorPlatformModule
{
public:
    // A front end over the module name (static text); nothing is loaded yet.
    explicit CQorPlatformModule(const char* name) : m_name(name) {}
    // Shuts a module down that is still loaded.
    ~CQorPlatformModule();
    CQorPlatformModule(const CQorPlatformModule&) = delete;
    CQorPlatformModule& operator=(const CQorPlatformModule&) = delete;

    // Loads the module and runs its "Initialize"; a module that answers 0 is unloaded again.
    void Initialize();
    // Runs the module's "Shutdown" when exported, then unloads it.
    void Shutdown();
    // True while the module is loaded.
    bool IsLoaded() const { return m_module != nullptr; }
    // An export of the loaded module, or null.
    void* GetExport(const char* name) const;

private:
    const char* m_name;
    void* m_module = nullptr;
};

// The trophies service over the platform module "svc_trophy".
class CQorPlatformTrophies : public CQorTrophyService
{
public:
    CQorPlatformTrophies() : m_module("svc_trophy") {}
    // Loads and starts the module.
    void Initialize() override { m_module.Initialize(); }
    // Stops and unloads the module.
    void Shutdown() override { m_module.Shutdown(); }
    // Passes the unlock to the module's "UnlockTrophy" when it exports one; otherwise nothing.
    void UnlockTrophy(u32 userIndex, const char* platformId) override;

private:
    CQorPlatformModule m_module;
};
} // namespace NZyrEngine
