#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "memory/allocator.h"
#include "os/sync.h"

#include <atomic>

// The process-wide registry of the Dyn kinds and the selector environment,
// both shared between the host program and its plug-in modules through the
// shared registry (under "CDynFuncMap" and "SSelectorEnvData").

namespace NZyrEngine
{
// One registered kind.
struct SDynKindEntry
{
    // The symbol of the kind's class name; the sort key.
    CSymbol64 classSymbol;
    // The symbol of the kind's short name.
    CSymbol64 nameSymbol;
    // The size in bytes of one value of the kind.
    u64 instanceSize;
    // How many times the kind is registered; the entry goes when this drops to 0.
    i64 registrations;
    u64 reserved;
};

// The kinds, sorted by class symbol (compared as signed), behind a slim reader/writer lock.
class CDynFuncMap
{
public:
    static constexpr u64 kGrowStep = 32;

    // The entries in ascending signed order of their class symbols.
    CArray<SDynKindEntry> entries;
    // Guards entries.
    CReadWriteLock lock;
    // Acquisitions on top of the first; 1 when created.
    std::atomic<u64> useCount{1};

    // An empty registry with storage from the current allocator.
    CDynFuncMap() : entries(kGrowStep) {}
    CDynFuncMap(const CDynFuncMap&) = delete;
    CDynFuncMap& operator=(const CDynFuncMap&) = delete;

    // Adds one registration of a kind: a known class symbol gets registrations + 1, a new one is inserted in
    // order as given. False when the array cannot grow (nothing changes).
    bool Register(const SDynKindEntry& entry);
    // Takes one registration away; at 0 the entry is removed. An unknown class symbol changes nothing.
    void Unregister(CSymbol64 classSymbol);
    // Copies the entry of a class symbol to *out under a shared hold; false when the kind is not registered.
    bool Find(CSymbol64 classSymbol, SDynKindEntry* out);
    // The number of registered kinds.
    u64 GetKindCount();
};

// Joins (or creates) the shared registry with the eight built-in kinds when the calling thread has none;
// otherwise adds 1 to its use count.
void AcquireDynRegistry();
// Subtracts 1 from the registry's use count; the last release unregisters the built-in kinds and leaves
// (destroying when this module made it) the shared registry. Does nothing when the thread has no registry.
void ReleaseDynRegistry();
// The registry: the calling thread's cached pointer, else the shared one (then cached); null when none.
CDynFuncMap* GetDynRegistry();
// Register on the process registry; false when there is none or it cannot grow.
bool RegisterDynKind(const SDynKindEntry& entry);
// Unregister on the process registry; nothing when there is none.
void UnregisterDynKind(CSymbol64 classSymbol);

// Where CDynDataRoot::Init records the positions of the roots it makes: offsets from a 32-bit base.
struct SDynOffsetRecorder
{
    CArray<i32> offsets;
    u32 base = 0;
};

// The process-wide selector environment.
struct SSelectorEnvData
{
    // The installed offset recorder; null when none (the program installs none, modules may).
    SDynOffsetRecorder* target = nullptr;
    // Acquisitions on top of the first; 1 when created.
    std::atomic<u64> useCount{1};
    // The allocator that made this object, which frees it.
    CAllocator* allocator = nullptr;
};

// Joins (or creates) the shared selector environment when the calling thread has none; otherwise adds 1 to
// its use count.
void AcquireSelectorEnv();
// Subtracts 1 from its use count; the last release leaves (destroying when this module made it) the shared
// environment. Does nothing when the thread has none.
void ReleaseSelectorEnv();
// The selector environment: the thread's cached pointer, else the shared one (then cached); null when none.
SSelectorEnvData* GetSelectorEnv();
} // namespace NZyrEngine
