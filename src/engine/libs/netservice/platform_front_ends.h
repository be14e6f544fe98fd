#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// The platform's users module ("svc_users"): signed-in state, account ids and online names of the local players.
// One module handle per process, loaded at start-up; without the module or one of its exports every query answers
// a fixed default, so the game runs unchanged without it. Main thread only.
class CPlatformUsers
{
public:
    // Number of local player slots.
    static constexpr u32 kSlotCount = 4;

    // Sets the user index table to 0-3 and loads the module (only while a path database exists); a module whose
    // "Initialize" answers 0 is unloaded. Formats user 0's account id text.
    static void Initialize();
    // Runs the module's "Shutdown" and unloads it.
    static void Shutdown();
    // Asks the platform whether a user is signed in and stores the signed-out flag (the index is not passed on).
    static void LoggedOn(u32 userIndex);
    // The signed-out flag as the last LoggedOn stored it.
    static bool IsSignedOut();
    // The platform account id: without a module 0 for index 0 and -1 otherwise; -1 without the export.
    static i64 GetAccountID(u32 userIndex);
    // The platform's online name of a user, or null.
    static const char* GetOnlineID(u32 userIndex);
    // User 0's account id in decimal ("%llu"), "" for every other index.
    static const char* GetAccountIDText(u32 userIndex);
    // The platform user index of a local slot (0-3).
    static u32 GetPlatformUserIndex(u32 slot);
    // True for the primary user, index 0.
    static bool IsPrimaryUser(u32 userIndex) { return userIndex == 0; }
    // The owner of a user: none (all bits) for the primary user, 0 for the others.
    static u32 GetOwnerUserIndex(u32 userIndex) { return userIndex == 0 ? ~0u : 0u; }
    // The platform's status check: always good, reason 0.
    static bool CheckStatus(u32* reason);
    // The loaded module, or null.
    static void* GetModule();
};

// The platform's system service module ("svc_system"): system language and whether the system UI is enabled.
class CPlatformService
{
public:
    // Loads the module; one whose "Initialize" answers 0 is unloaded.
    static void Initialize();
    // Runs the module's "Shutdown" and unloads it.
    static void Shutdown();
    // The engine language symbol of the system: the module's platform language name when the table knows it,
    // else the user's default locale id.
    static CSymbol64 SystemLanguage();
    // The module's answer, or 1 without module or export.
    static i32 SystemUIEnabled();
    // The loaded module, or null.
    static void* GetModule();
};

// The platform's trophies module ("svc_trophy").
class CPlatformTrophies
{
public:
    // Loads the module; one whose "Initialize" answers 0 is unloaded.
    static void Initialize();
    // Runs the module's "Shutdown" and unloads it.
    static void Shutdown();
    // Passes an unlock (user index, the platform's trophy id) to the module; nothing without module or export.
    static void UnlockTrophy(u32 userIndex, const char* trophyId);
};
} // namespace NZyrEngine
