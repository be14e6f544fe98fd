/*
 * Forwards user, system and trophy calls to three optional plug-in modules, whose handles live in
 * file-level globals. Calls that need a module look up its export by name each time through
 * Export, which gives null for a null handle, so most of them need no module test of their own and
 * fall back to a fixed answer. Initialize has to run before a module can answer, and Shutdown
 * clears the handle, after which the fallbacks apply again.
 */
#include "netservice/platform_front_ends.h"

#include "containers/fixed_string.h"
#include "netservice/plugin_loader.h"
#include "netservice/system_languages.h"
#include "os/path_db.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
using InitializeFn = int (*)();
using ShutdownFn = void (*)();
using LoggedOnFn = int (*)();
using AccountIdFn = i64 (*)(u32);
using OnlineIdFn = const char* (*)(u32);
using TextFn = const char* (*)();
using UnlockFn = void (*)(u32, const char*);

struct SUsersState
{
    void* module = nullptr;
    u32 userIndices[CPlatformUsers::kSlotCount] = {0, 1, 2, 3};
    // Room for the longest u64 in decimal, 20 digits, plus the terminator. Stays empty until
    // Initialize gets past its path database test.
    char accountText[21] = {};
    u32 signedOut = 0;
};

SUsersState g_users;
void* g_service = nullptr;
void* g_trophies = nullptr;

template <class Fn> Fn Export(void* module, const char* name)
{
    return reinterpret_cast<Fn>(FindPluginExport(module, name));
}

// Loads a module by name and keeps it only when its "Initialize", if exported, accepts.
void* LoadServiceModule(const char* name)
{
    void* module = LoadPluginModuleByName(name);
    if (module == nullptr)
        return nullptr;
    if (auto initialize = Export<InitializeFn>(module, "Initialize"); initialize != nullptr && initialize() == 0)
    {
        UnloadPluginModule(module);
        return nullptr;
    }
    return module;
}

// Takes the address of the handle so that it can null it: a second call then does nothing. The
// module's own "Shutdown" must run before the unload, while its code is still mapped.
void ShutdownServiceModule(void** module)
{
    if (*module == nullptr)
        return;
    if (auto shutdown = Export<ShutdownFn>(*module, "Shutdown"))
        shutdown();
    UnloadPluginModule(*module);
    *module = nullptr;
}
} // namespace

void CPlatformUsers::Initialize()
{
    for (u32 i = 0; i < kSlotCount; ++i)
        g_users.userIndices[i] = i;
    if (GetPathDb() == nullptr)
        return;
    g_users.module = LoadPluginModuleByName("svc_users");
    if (g_users.module == nullptr)
    {
        CopyFixedString(g_users.accountText, sizeof(g_users.accountText), "0");
        return;
    }
    if (auto initialize = Export<InitializeFn>(g_users.module, "Initialize");
        initialize != nullptr && initialize() == 0)
    {
        UnloadPluginModule(g_users.module);
        g_users.module = nullptr;
    }
    char text[32];
    // Runs after the handle may have been cleared, so a module that refused gives "0". A module
    // without the "GetAccountID" export gives -1, which the unsigned cast prints as
    // 18446744073709551615, exactly filling accountText.
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(GetAccountID(0)));
    CopyFixedString(g_users.accountText, sizeof(g_users.accountText), text);
}

void CPlatformUsers::Shutdown()
{
    ShutdownServiceModule(&g_users.module);
}

void CPlatformUsers::LoggedOn(u32)
{
    // Cleared first, so without a module or its export the user counts as signed in; only an
    // answer of 0 sets the flag.
    g_users.signedOut = 0;
    if (auto loggedOn = Export<LoggedOnFn>(g_users.module, "LoggedOn"))
        g_users.signedOut = loggedOn() == 0 ? 1 : 0;
}

bool CPlatformUsers::IsSignedOut()
{
    return g_users.signedOut != 0;
}

i64 CPlatformUsers::GetAccountID(u32 userIndex)
{
    if (g_users.module == nullptr)
        return userIndex == 0 ? 0 : -1;
    auto accountId = Export<AccountIdFn>(g_users.module, "GetAccountID");
    return accountId != nullptr ? accountId(userIndex) : -1;
}

const char* CPlatformUsers::GetOnlineID(u32 userIndex)
{
    auto onlineId = Export<OnlineIdFn>(g_users.module, "GetOnlineID");
    return onlineId != nullptr ? onlineId(userIndex) : nullptr;
}

const char* CPlatformUsers::GetAccountIDText(u32 userIndex)
{
    return userIndex == 0 ? g_users.accountText : "";
}

u32 CPlatformUsers::GetPlatformUserIndex(u32 slot)
{
    // A slot of 4 or more gives all bits set instead of reading past the table.
    return slot < kSlotCount ? g_users.userIndices[slot] : ~0u;
}

bool CPlatformUsers::CheckStatus(u32* reason)
{
    if (reason != nullptr)
        *reason = 0;
    return true;
}

void* CPlatformUsers::GetModule()
{
    return g_users.module;
}

void CPlatformService::Initialize()
{
    // A repeated call keeps the handle and does not run the module's "Initialize" again.
    if (g_service == nullptr)
        g_service = LoadServiceModule("svc_system");
}

void CPlatformService::Shutdown()
{
    ShutdownServiceModule(&g_service);
}

CSymbol64 CPlatformService::SystemLanguage()
{
    if (auto language = Export<TextFn>(g_service, "SystemLanguage"))
    {
        // A null name from the module gives an empty symbol, just as an unknown name does, and
        // both go on to the locale id.
        const CSymbol64 symbol = LanguageOfPlatformName(language());
        if (!symbol.IsEmpty())
            return symbol;
    }
    return LanguageOfLocaleId(GetUserDefaultLCID());
}

i32 CPlatformService::SystemUIEnabled()
{
    // InitializeFn is reused here only because the signature matches: no arguments, int result.
    auto enabled = Export<InitializeFn>(g_service, "SystemUIEnabled");
    return enabled != nullptr ? enabled() : 1;
}

void* CPlatformService::GetModule()
{
    return g_service;
}

void CPlatformTrophies::Initialize()
{
    if (g_trophies == nullptr)
        g_trophies = LoadServiceModule("svc_trophy");
}

void CPlatformTrophies::Shutdown()
{
    ShutdownServiceModule(&g_trophies);
}

void CPlatformTrophies::UnlockTrophy(u32 userIndex, const char* trophyId)
{
    if (auto unlock = Export<UnlockFn>(g_trophies, "UnlockTrophy"))
        unlock(userIndex, trophyId);
}
} // namespace NZyrEngine
