#include "engine/thread_slots.h"

#include "base/critical_section.h"
#include "containers/shared_registry.h"
#include "containers/symbol64.h"
#include "containers/thread_stack_allocator.h"
#include "memory/allocator_set.h"
#include "memory/ring_buffer.h"
#include "memory/stack_allocator.h"
#include "numerics/random.h"

#include <initializer_list>
#include <pthread.h>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kRandomSymbol = ZYR_SYM("CRandom");
constexpr CSymbol64 kRingBufferSymbol = ZYR_SYM("CRingBuffer");
constexpr CSymbol64 kStackAllocatorSymbol = ZYR_SYM("CStackAllocator");

// This module's record of the ring-buffer slot.
SSharedTlsSlot g_ringSlot = {0, 0, 0};
// The generator slot's record, owned by the numerics module: known once the first generator was published.
SSharedTlsSlot* g_randomRecord = nullptr;

// Each kind's publications and releases run under its own lock.
CCriticalSection g_randomLock;
CCriticalSection g_ringLock;
CCriticalSection g_stackLock;
// Serialises the releases of slots while the process has no registry.
CCriticalSection g_unsharedReleaseLock;

// Empties the calling thread's value of a slot and drops one use; the last use deletes the OS slot and removes the
// record from the registry. When record mirrors a record another module published, the uses are counted in that
// one, and both forget the OS slot when it goes (a record left naming a deleted slot would hand a later slot of
// another kind to its publications). Returns the value the thread held.
void* ReleaseSlot(CSymbol64 symbol, SSharedTlsSlot* record)
{
    void* value = GetSharedTlsValue(*record);
    SetSharedTlsValue(*record, nullptr);
    CSharedRegistry* registry = GetSharedRegistry();
    CCriticalSectionScope lock =
        registry != nullptr ? registry->LockPointerMap() : CCriticalSectionScope(g_unsharedReleaseLock);
    auto* published =
        registry != nullptr ? static_cast<SSharedTlsSlot*>(registry->FindPointerUnlocked(symbol, 0)) : nullptr;
    const bool shared = published != nullptr && published != record && published->valid != 0 &&
                        published->slot == record->slot;
    SSharedTlsSlot* counted = shared ? published : record;
    if (counted->useCount > 1)
    {
        --counted->useCount;
        record->useCount = counted->useCount;
        return value;
    }
    if (registry != nullptr && published == counted)
        registry->SetPointerUnlocked(symbol, 0, nullptr);
    pthread_key_delete(static_cast<pthread_key_t>(record->slot));
    for (SSharedTlsSlot* forget : {record, counted})
    {
        forget->useCount = 0;
        forget->slot = 0;
        forget->valid = 0;
    }
    return value;
}

template <class T> void DestroyWithDefault(T* object)
{
    if (object == nullptr)
        return;
    CAllocator* allocator = GetStandardAllocator(0);
    CAllocatorScope scope(allocator);
    object->~T();
    allocator->Free(object);
}
} // namespace

CRingBuffer* GetThreadRingBuffer()
{
    return static_cast<CRingBuffer*>(GetSharedTlsValue(g_ringSlot));
}

bool PublishThreadRandom(CRandom* random)
{
    CCriticalSectionScope lock(g_randomLock);
    CSharedRegistry* registry = GetSharedRegistry();
    if (g_randomRecord == nullptr && registry != nullptr)
        g_randomRecord = static_cast<SSharedTlsSlot*>(registry->FindPointer(kRandomSymbol, 0));
    if (g_randomRecord == nullptr)
    {
        // The numerics module makes, counts and registers its slot record with the first generator.
        if (!SetThreadRandom(random))
            return false;
        if (registry != nullptr)
            g_randomRecord = static_cast<SSharedTlsSlot*>(registry->FindPointer(kRandomSymbol, 0));
        return true;
    }
    return PublishSharedTlsSlot(kRandomSymbol, g_randomRecord, random);
}

bool PublishThreadRingBuffer(CRingBuffer* ring)
{
    CCriticalSectionScope lock(g_ringLock);
    return PublishSharedTlsSlot(kRingBufferSymbol, &g_ringSlot, ring);
}

bool PublishThreadStackAllocatorCounted(CStackAllocator* stack)
{
    CCriticalSectionScope lock(g_stackLock);
    SSharedTlsSlot* record = GetStackAllocatorTlsSlotRecord();
    // A new slot starts with its creator counted; an existing one counts this thread now.
    const bool existed = record->valid != 0;
    if (!PublishThreadStackAllocator(stack))
        return false;
    if (!existed)
        return true;
    // When this module's record mirrors another module's, the use is counted in that one (see ReleaseSlot).
    CSharedRegistry* registry = GetSharedRegistry();
    CCriticalSectionScope registryLock =
        registry != nullptr ? registry->LockPointerMap() : CCriticalSectionScope(g_unsharedReleaseLock);
    auto* published = registry != nullptr
                          ? static_cast<SSharedTlsSlot*>(registry->FindPointerUnlocked(kStackAllocatorSymbol, 0))
                          : nullptr;
    if (published != nullptr && published != record && published->valid != 0 && published->slot == record->slot)
    {
        ++published->useCount;
        record->useCount = published->useCount;
    }
    else
        ++record->useCount;
    return true;
}

void ReleaseThreadRandom()
{
    CCriticalSectionScope lock(g_randomLock);
    if (g_randomRecord == nullptr)
    {
        // Without a registry the slot is not counted: only the thread's generator goes.
        if (CRandom* random = GetThreadRandom(); random != nullptr)
        {
            SetThreadRandom(nullptr);
            DestroyWithDefault(random);
        }
        return;
    }
    if (g_randomRecord->valid == 0)
        return;
    DestroyWithDefault(static_cast<CRandom*>(ReleaseSlot(kRandomSymbol, g_randomRecord)));
}

void ReleaseThreadRingBuffer()
{
    CCriticalSectionScope lock(g_ringLock);
    if (g_ringSlot.valid == 0)
        return;
    DestroyWithDefault(static_cast<CRingBuffer*>(ReleaseSlot(kRingBufferSymbol, &g_ringSlot)));
}

void ReleaseThreadStackAllocator()
{
    CCriticalSectionScope lock(g_stackLock);
    SSharedTlsSlot* record = GetStackAllocatorTlsSlotRecord();
    if (record->valid == 0)
        return;
    DestroyWithDefault(static_cast<CStackAllocator*>(ReleaseSlot(kStackAllocatorSymbol, record)));
}
} // namespace NZyrEngine
