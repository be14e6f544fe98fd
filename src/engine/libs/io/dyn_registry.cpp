/*
 * Keeps a sorted table of kinds and a selector environment, each reached through a shared
 * singleton and counted by use. Acquiring attaches when no object is found and otherwise raises
 * the count; releasing lowers it and detaches on the last use. The table is searched and changed
 * under its lock, while the use counts are atomics changed outside it. RegisterDynKind fails until
 * a registry can be found.
 */
#include "io/dyn_registry.h"

#include "containers/shared_singleton.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// constinit demands constant initialisation, so neither singleton depends on the order in which
// static constructors run.
constinit CSharedThreadSingleton<CDynFuncMap> g_dynRegistrySingleton(ZYR_SYM("CDynFuncMap"));
constinit CSharedThreadSingleton<SSelectorEnvData> g_selectorEnvSingleton(ZYR_SYM("SSelectorEnvData"));

struct SBuiltInKind
{
    CSymbol64 classSymbol;
    CSymbol64 nameSymbol;
    u64 instanceSize;
};

// Registered in this order; unregistered in the reverse one.
constexpr SBuiltInKind kBuiltInKinds[] = {
    {ZYR_SYM("CDynBase"), ZYR_SYM("DynBase"), 1},
    {ZYR_SYM("CDynFixed"), ZYR_SYM("Fixed"), 1},
    {ZYR_SYM("CDynStruct"), ZYR_SYM("DynStruct"), 8},
    {ZYR_SYM("CDynList"), ZYR_SYM("DynList"), 8},
    {ZYR_SYM("CDynArray"), ZYR_SYM("DynArray"), 16},
    {ZYR_SYM("CDynDataRoot"), ZYR_SYM("DynDataRoot"), 16},
    {ZYR_SYM("CDynTypeNameArray"), ZYR_SYM("DynTypeNameArray"), 16},
    {ZYR_SYM("CDynTypeName"), ZYR_SYM("DynTypeName"), 24},
};

// Binary search by signed class symbol: true and the index when found, else false and the insertion index.
bool FindKindIndex(const CArray<SDynKindEntry>& entries, CSymbol64 classSymbol, u64* index)
{
    u64 lo = 0;
    u64 hi = entries.Count();
    // Keys before lo are smaller and keys from hi on are greater, so lo ends as the insertion
    // index. Searching 25 in 10, 20, 30: mid 1 moves lo to 2, mid 2 moves hi to 2, and the result
    // is 2.
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        const i64 key = entries[mid].classSymbol.Signed();
        if (key < classSymbol.Signed())
            lo = mid + 1;
        else if (key > classSymbol.Signed())
            hi = mid;
        else
        {
            *index = mid;
            return true;
        }
    }
    *index = lo;
    return false;
}

CDynFuncMap* NewDynRegistry()
{
    return NewFromCurrent<CDynFuncMap>();
}

void DeleteDynRegistry(CDynFuncMap* registry)
{
    // The array's allocator is the one that was current when the registry was made.
    CAllocator* allocator = registry->entries.GetAllocator();
    // The allocator is fetched before this call because the destructor ends the array that names
    // it.
    registry->~CDynFuncMap();
    allocator->Free(registry);
}

SSelectorEnvData* NewSelectorEnv()
{
    SSelectorEnvData* env = NewFromCurrent<SSelectorEnvData>();
    // A failed allocation is passed on as null.
    if (env != nullptr)
        env->allocator = GetCurrentAllocator();
    return env;
}

void DeleteSelectorEnv(SSelectorEnvData* env)
{
    // Read before the destructor ends the object's fields. The recorder behind target is only
    // pointed to and is not freed here.
    CAllocator* allocator = env->allocator;
    env->~SSelectorEnvData();
    allocator->Free(env);
}

// Scoped shared hold of a reader/writer lock.
class CSharedHold
{
public:
    explicit CSharedHold(CReadWriteLock* lock) : m_lock(lock) { m_lock->LockShared(); }
    ~CSharedHold() { m_lock->UnlockShared(); }
    CSharedHold(const CSharedHold&) = delete;
    CSharedHold& operator=(const CSharedHold&) = delete;

private:
    CReadWriteLock* m_lock;
};

// Subtracts 1 from a use count unless it is already 0; the value it had.
u64 DropUse(std::atomic<u64>* useCount)
{
    u64 value = useCount->load();
    // A failed exchange reloads value, so the test for 0 is repeated on the current count and it
    // cannot wrap below 0.
    while (value != 0 && !useCount->compare_exchange_weak(value, value - 1))
    {
    }
    return value;
}
} // namespace

bool CDynFuncMap::Register(const SDynKindEntry& entry)
{
    // One exclusive hold spans search and change; otherwise another thread could shift the entries
    // and make index stale.
    CSRWExclusiveLock hold(&lock);
    u64 index = 0;
    if (FindKindIndex(entries, entry.classSymbol, &index))
    {
        // The stored name and size stay as they are; those in the argument are ignored.
        ++entries[index].registrations;
        return true;
    }
    return entries.InsertAt(index, entry);
}

void CDynFuncMap::Unregister(CSymbol64 classSymbol)
{
    CSRWExclusiveLock hold(&lock);
    u64 index = 0;
    if (!FindKindIndex(entries, classSymbol, &index))
        return;
    // Entries are inserted with the count they were given, so one registered with 0 drops to -1
    // here and is removed too.
    if (--entries[index].registrations <= 0)
        entries.RemoveAt(index);
}

bool CDynFuncMap::Find(CSymbol64 classSymbol, SDynKindEntry* out)
{
    // The entry is copied out while the lock is held, since a later insert or removal may move it
    // within the array.
    CSharedHold hold(&lock);
    u64 index = 0;
    if (!FindKindIndex(entries, classSymbol, &index))
        return false;
    *out = entries[index];
    return true;
}

u64 CDynFuncMap::GetKindCount()
{
    CSharedHold hold(&lock);
    return entries.Count();
}

void AcquireDynRegistry()
{
    if (CDynFuncMap* registry = GetDynRegistry(); registry != nullptr)
    {
        // Only the use count rises here; the built-in kinds are registered once, on the attaching
        // path below.
        ++registry->useCount;
        return;
    }
    CDynFuncMap* registry =
        g_dynRegistrySingleton.Attach(CSharedThreadSingleton<CDynFuncMap>::kAttachShared, &NewDynRegistry);
    if (registry == nullptr)
        return;
    // A built-in kind that the attached registry already holds just gains a registration, which
    // ReleaseDynRegistry takes back.
    for (const SBuiltInKind& kind : kBuiltInKinds)
        registry->Register({kind.classSymbol, kind.nameSymbol, kind.instanceSize, 1, 0});
}

void ReleaseDynRegistry()
{
    CDynFuncMap* registry = GetDynRegistry();
    if (registry == nullptr)
        return;
    // DropUse gives the count before the drop: 2 means one use remains and the registry stays, 1
    // means this was the last.
    if (DropUse(&registry->useCount) >= 2)
        return;
    // The index is lowered after the test, so it runs from the last kind down to 0 without an
    // unsigned wrap. This must precede Detach, which may destroy the registry.
    for (u64 i = sizeof(kBuiltInKinds) / sizeof(kBuiltInKinds[0]); i-- != 0;)
        registry->Unregister(kBuiltInKinds[i].classSymbol);
    g_dynRegistrySingleton.Detach(&DeleteDynRegistry);
}

CDynFuncMap* GetDynRegistry()
{
    return g_dynRegistrySingleton.Get();
}

bool RegisterDynKind(const SDynKindEntry& entry)
{
    CDynFuncMap* registry = GetDynRegistry();
    // The null test comes first, so Register is not called without a registry.
    return registry != nullptr && registry->Register(entry);
}

void UnregisterDynKind(CSymbol64 classSymbol)
{
    if (CDynFuncMap* registry = GetDynRegistry(); registry != nullptr)
        registry->Unregister(classSymbol);
}

void AcquireSelectorEnv()
{
    if (SSelectorEnvData* env = GetSelectorEnv(); env != nullptr)
    {
        ++env->useCount;
        return;
    }
    g_selectorEnvSingleton.Attach(CSharedThreadSingleton<SSelectorEnvData>::kAttachShared, &NewSelectorEnv);
}

void ReleaseSelectorEnv()
{
    SSelectorEnvData* env = GetSelectorEnv();
    if (env == nullptr)
        return;
    // As for the registry, an earlier count of 2 or more leaves the environment attached.
    if (DropUse(&env->useCount) >= 2)
        return;
    g_selectorEnvSingleton.Detach(&DeleteSelectorEnv);
}

SSelectorEnvData* GetSelectorEnv()
{
    return g_selectorEnvSingleton.Get();
}
} // namespace NZyrEngine
