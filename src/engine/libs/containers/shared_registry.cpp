/*
 * Keeps the state through which modules of one process share thread-local slots and pointers: two
 * maps sorted by key, each behind its own lock. GetTlsSlot and SetPointer look a key up and insert
 * it under one hold of the lock, so callers that race for a key meet the same entry.
 * PublishSharedTlsSlot builds on the pointer map: it publishes the address of a slot record, which
 * other modules then copy. Create must succeed before lookups can find anything.
 */
#include "containers/shared_registry.h"

#include <new>
#include <pthread.h>

namespace NZyrEngine
{
namespace
{
CSharedRegistry* g_registry = nullptr;
constexpr u64 kRegistryGrowStep = 32;
// Serialises the publications of slots while the process has no registry to share them through.
CCriticalSection g_unsharedSlotLock;
} // namespace

// The registry holds the address of the slot record, not of a ring, so the record is looked up
// first and its OS slot is then read for the calling thread. No registry, no record and no value
// for this thread all end in null.
CRingBuffer* GetSharedThreadRingBuffer()
{
    CSharedRegistry* registry = GetSharedRegistry();
    const auto* record = registry != nullptr
                             ? static_cast<const SSharedTlsSlot*>(registry->FindPointer(ZYR_SYM("CRingBuffer"), 0))
                             : nullptr;
    return record != nullptr ? static_cast<CRingBuffer*>(GetSharedTlsValue(*record)) : nullptr;
}

CSharedRegistry* GetSharedRegistry()
{
    return g_registry;
}

void SetSharedRegistry(CSharedRegistry* registry)
{
    g_registry = registry;
}

bool CSharedRegistry::Create()
{
    CAllocator* system = GetStandardAllocator(0);
    if (system == nullptr)
        return false;
    void* memory = system->Allocate(sizeof(SState));
    if (memory == nullptr)
        return false;
    // The maps are built with the system allocator as the current one, and Destroy makes it
    // current again before it tears them down.
    CAllocatorScope scope(system);
    SState* state = new (memory) SState();
    state->tlsMap.expand = kRegistryGrowStep;
    state->pointerMap.expand = kRegistryGrowStep;
    m_state = state;
    return true;
}

void CSharedRegistry::Destroy()
{
    if (m_state == nullptr)
        return;
    CAllocator* system = GetStandardAllocator(0);
    CAllocatorScope scope(system);
    m_state->~SState();
    system->Free(m_state);
    m_state = nullptr;
}

u32 CSharedRegistry::GetTlsSlot(CSymbol64 symbol, u64 value)
{
    if (m_state == nullptr)
        return kInvalidTlsSlot;
    const SRegistryKey key = {symbol, value};
    CCriticalSectionScope lock(m_state->tlsLock);
    u64 index = 0;
    // On a miss, index is the insertion position, which keeps the map sorted for later binary
    // searches.
    if (FindIndex(m_state->tlsMap, key, &index))
        return m_state->tlsMap[index].slot;
    pthread_key_t osKey;
    if (pthread_key_create(&osKey, nullptr) != 0)
        return kInvalidTlsSlot;
    const STlsEntry entry = {key, static_cast<u32>(osKey)};
    if (!m_state->tlsMap.InsertAt(index, entry))
    {
        // A slot that could not be recorded would never be found by another caller, so it goes
        // back to the OS.
        pthread_key_delete(osKey);
        return kInvalidTlsSlot;
    }
    return entry.slot;
}

void* CSharedRegistry::FindPointer(CSymbol64 symbol, u64 value)
{
    if (m_state == nullptr)
        return nullptr;
    CCriticalSectionScope lock(m_state->pointerLock);
    return FindPointerUnlocked(symbol, value);
}

void* CSharedRegistry::FindPointerUnlocked(CSymbol64 symbol, u64 value)
{
    if (m_state == nullptr || m_state->pointerMap.IsEmpty())
        return nullptr;
    u64 index = 0;
    if (!FindIndex(m_state->pointerMap, SRegistryKey{symbol, value}, &index))
        return nullptr;
    return m_state->pointerMap[index].pointer;
}

void CSharedRegistry::SetPointer(CSymbol64 symbol, u64 value, void* pointer)
{
    if (m_state == nullptr)
        return;
    CCriticalSectionScope lock(m_state->pointerLock);
    SetPointerUnlocked(symbol, value, pointer);
}

void CSharedRegistry::SetPointerUnlocked(CSymbol64 symbol, u64 value, void* pointer)
{
    if (m_state == nullptr)
        return;
    const SRegistryKey key = {symbol, value};
    u64 index = 0;
    const bool found = FindIndex(m_state->pointerMap, key, &index);
    if (pointer != nullptr)
    {
        if (found)
            m_state->pointerMap[index].pointer = pointer;
        else
            m_state->pointerMap.InsertAt(index, SPointerEntry{key, pointer});
    }
    else if (found)
    {
        m_state->pointerMap.RemoveAt(index, 1);
    }
}

CCriticalSectionScope CSharedRegistry::LockPointerMap()
{
    // A scope needs some lock to hold, so this one stands in while there is no state.
    static CCriticalSection unused;
    return CCriticalSectionScope(m_state != nullptr ? m_state->pointerLock : unused);
}

bool PublishSharedTlsSlot(CSymbol64 symbol, SSharedTlsSlot* record, void* value)
{
    CSharedRegistry* registry = GetSharedRegistry();
    // Held to the end of the function: lookup, slot creation and publication form one step, so two
    // modules sharing a registry cannot both publish a first slot. It is also the lock the
    // Unlocked calls below expect.
    CCriticalSectionScope lock =
        registry != nullptr ? registry->LockPointerMap() : CCriticalSectionScope(g_unsharedSlotLock);
    auto* published =
        registry != nullptr ? static_cast<SSharedTlsSlot*>(registry->FindPointerUnlocked(symbol, 0)) : nullptr;
    if (published != nullptr && published != record && published->valid)
    {
        // The uses of a shared slot are counted once, in the published record: each module's copy only mirrors
        // it, so that no module takes its own count for the whole and frees the OS slot under the others.
        ++published->useCount;
        *record = *published;
        SetSharedTlsValue(*record, value);
        return true;
    }
    // A record that already has its slot keeps it, and just its count grows.
    if (!record->valid)
    {
        pthread_key_t osKey;
        if (pthread_key_create(&osKey, nullptr) != 0)
            return false;
        record->useCount = 0;
        record->slot = static_cast<u32>(osKey);
        record->valid = 1;
        // The map stores the address of record itself, so record must stay in place while it is
        // published.
        if (registry != nullptr)
            registry->SetPointerUnlocked(symbol, 0, record);
    }
    ++record->useCount;
    SetSharedTlsValue(*record, value);
    return true;
}

void* GetSharedTlsValue(const SSharedTlsSlot& record)
{
    return record.valid ? pthread_getspecific(static_cast<pthread_key_t>(record.slot)) : nullptr;
}

void SetSharedTlsValue(const SSharedTlsSlot& record, void* value)
{
    if (record.valid)
        pthread_setspecific(static_cast<pthread_key_t>(record.slot), value);
}
} // namespace NZyrEngine
