#pragma once

#include "base/types.h"
#include "memory/allocator.h"

#include <atomic>
#include <pthread.h>

namespace NZyrEngine
{
struct SMemoryOps;

constexpr u32 kStandardAllocatorCount = 10;

// The global memory context: the engine's ten standard allocators (slot 0 is
// the default one), the global memory lock word and the back-end table.
struct SAllocatorSet
{
    CAllocator* allocators[kStandardAllocatorCount];
    std::atomic<u32>* lockWord;
    const SMemoryOps* ops;
};

// Record of a thread-local slot shared between the host and plug-in modules:
// how many modules use it and the OS key that holds the per-thread value.
struct SSharedTlsSlot
{
    u64 useCount;
    u32 slot;
    u32 valid;
};

// The global memory context, or null before InitAllocatorSet and after ClearAllocatorSet.
SAllocatorSet* GetAllocatorSet();
// The standard allocator of a slot (0..9); a missing context is a programming error.
CAllocator* GetStandardAllocator(u32 slot);
// Prepares the context with a back-end table (null for heap-manager heaps) and empty slots.
void InitAllocatorSet(const SMemoryOps* ops);
// Fills the ten slots and makes slot 0 the calling thread's current allocator.
void InstallAllocatorSet(CAllocator* const allocators[kStandardAllocatorCount]);
// Clears the context, its slots and the calling thread's current allocator.
void ClearAllocatorSet();

namespace AllocatorSetDetail
{
// This module's record of the current-allocator slot; reach it through the functions below.
extern SSharedTlsSlot g_allocatorSlot;
} // namespace AllocatorSetDetail

// This module's record of the current-allocator slot (its address is fixed at link time).
inline SSharedTlsSlot* GetAllocatorTlsSlotRecord()
{
    return &AllocatorSetDetail::g_allocatorSlot;
}

// The calling thread's current allocator, null when none was installed on this thread. The slot's key is read at
// every call: it changes when a plug-in module's record is adopted.
inline CAllocator* GetCurrentAllocator()
{
    const SSharedTlsSlot& slot = AllocatorSetDetail::g_allocatorSlot;
    return slot.valid ? static_cast<CAllocator*>(pthread_getspecific(static_cast<pthread_key_t>(slot.slot))) : nullptr;
}

// Installs an allocator as the calling thread's current one.
inline void SetCurrentAllocator(CAllocator* allocator)
{
    const SSharedTlsSlot& slot = AllocatorSetDetail::g_allocatorSlot;
    if (slot.valid)
        pthread_setspecific(static_cast<pthread_key_t>(slot.slot), allocator);
}
// Obtains the current-allocator slot, adopting another module's record when one
// is given, and sets the calling thread's value.
void PublishAllocatorTlsSlot(const SSharedTlsSlot* published, CAllocator* value);

// Installs an allocator for the life of the scope and restores the previous one, also during unwinding.
class CAllocatorScope
{
public:
    explicit CAllocatorScope(CAllocator* allocator) : m_previous(GetCurrentAllocator())
    {
        SetCurrentAllocator(allocator);
    }
    ~CAllocatorScope() { SetCurrentAllocator(m_previous); }
    CAllocatorScope(const CAllocatorScope&) = delete;
    CAllocatorScope& operator=(const CAllocatorScope&) = delete;

private:
    CAllocator* m_previous;
};

// Per-thread start and end hooks: take one integer, return 0 on failure.
using ThreadHookFn = int (*)(int);
void SetThreadStartHook(ThreadHookFn hook);
void SetThreadEndHook(ThreadHookFn hook);
ThreadHookFn GetThreadStartHook();
ThreadHookFn GetThreadEndHook();
// Calls the start hook with argument and returns its result; 1 when none is installed.
int CallThreadStartHook(int argument);
// Calls the end hook with argument and returns its result; 1 when none is installed.
int CallThreadEndHook(int argument);

// Writes a 32-bit pattern over byteCount bytes (the tail gets the pattern's first bytes); returns destination.
void* FillPattern32(void* destination, u32 pattern, u64 byteCount);
} // namespace NZyrEngine
