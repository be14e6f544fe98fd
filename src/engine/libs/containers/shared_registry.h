#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"

namespace NZyrEngine
{
class CRingBuffer;
// Key of the registry: a class symbol and a value (0 in every use), ordered by
// the symbol as signed, then by the value as unsigned.
struct SRegistryKey
{
    CSymbol64 symbol;
    u64 value;
};

constexpr u32 kInvalidTlsSlot = ~0u;

// The process-wide registry through which the host and its plug-in modules
// share thread-local slots and singleton instances.
class CSharedRegistry
{
public:
    struct STlsEntry
    {
        SRegistryKey key;
        u32 slot;
    };
    struct SPointerEntry
    {
        SRegistryKey key;
        void* pointer;
    };
    struct SState
    {
        CCriticalSection tlsLock;
        CCriticalSection pointerLock;
        CArray<STlsEntry> tlsMap;
        CArray<SPointerEntry> pointerMap;
    };

    CSharedRegistry() = default;
    CSharedRegistry(const CSharedRegistry&) = delete;
    CSharedRegistry& operator=(const CSharedRegistry&) = delete;

    // Creates the state from the process's default allocator; false when it cannot.
    bool Create();
    // Frees the state through the default allocator; lookups then return null.
    void Destroy();
    bool HasState() const { return m_state != nullptr; }

    // The OS TLS slot shared under key, allocated on first request; kInvalidTlsSlot when the OS has none left.
    u32 GetTlsSlot(CSymbol64 symbol, u64 value);
    // The pointer published under key, or null.
    void* FindPointer(CSymbol64 symbol, u64 value);
    // FindPointer for a caller that holds the pointer-map lock.
    void* FindPointerUnlocked(CSymbol64 symbol, u64 value);
    // Publishes a pointer (non-null) under an absent key, or removes the key (null).
    void SetPointer(CSymbol64 symbol, u64 value, void* pointer);
    // SetPointer for a caller that holds the pointer-map lock.
    void SetPointerUnlocked(CSymbol64 symbol, u64 value, void* pointer);
    // Enters the pointer-map lock for the life of the returned scope.
    CCriticalSectionScope LockPointerMap();

    // Binary search by key; the entry's index when found, else the insertion position.
    template <class Entry> static bool FindIndex(const CArray<Entry>& map, const SRegistryKey& key, u64* index);

private:
    SState* m_state = nullptr;
};

// Orders two registry keys: symbol as signed, then value as unsigned.
inline int CompareRegistryKeys(const SRegistryKey& a, const SRegistryKey& b)
{
    if (a.symbol.Signed() != b.symbol.Signed())
        return a.symbol.Signed() < b.symbol.Signed() ? -1 : 1;
    if (a.value != b.value)
        return a.value < b.value ? -1 : 1;
    return 0;
}

template <class Entry> bool CSharedRegistry::FindIndex(const CArray<Entry>& map, const SRegistryKey& key, u64* index)
{
    u64 lo = 0;
    u64 hi = map.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        const int order = CompareRegistryKeys(map[mid].key, key);
        if (order > 0)
            hi = mid;
        else if (order < 0)
            lo = mid + 1;
        else
        {
            *index = mid;
            return true;
        }
    }
    *index = hi;
    return false;
}

// The process's registry, or null before the memory system made it (or a host handed it over).
CSharedRegistry* GetSharedRegistry();
// Makes registry the process's registry, as a plug-in module does with its host's.
void SetSharedRegistry(CSharedRegistry* registry);

// Sets the calling thread's value of a per-thread slot shared under symbol:
// adopts the record another module published, or allocates and publishes this
// module's. False when no OS slot can be had.
bool PublishSharedTlsSlot(CSymbol64 symbol, SSharedTlsSlot* record, void* value);
// The calling thread's value of a shared slot record, null when it has none.
void* GetSharedTlsValue(const SSharedTlsSlot& record);
// Sets the calling thread's value of a shared slot record that already has its slot.
void SetSharedTlsValue(const SSharedTlsSlot& record, void* value);
// The calling thread's ring buffer: its per-thread slot is shared under "CRingBuffer" by whoever gives threads
// their rings; null when no ring was published for this thread.
CRingBuffer* GetSharedThreadRingBuffer();
} // namespace NZyrEngine
