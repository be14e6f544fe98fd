/*
 * Holds the table of standard allocators and gives access to each thread's current allocator,
 * along with two thread hooks and a pattern fill. The current allocator lives under a pthread key,
 * so PublishAllocatorTlsSlot must have obtained one before InitAllocatorSet or InstallAllocatorSet
 * can set it; without a valid key, setting does nothing. InitAllocatorSet makes the table
 * reachable, InstallAllocatorSet fills it, and ClearAllocatorSet hides and empties it.
 */
#include "memory/allocator_set.h"

#include "base/debug.h"

#include <cstring>
#include <pthread.h>

namespace NZyrEngine
{
namespace AllocatorSetDetail
{
SSharedTlsSlot g_allocatorSlot = {0, 0, 0};
} // namespace AllocatorSetDetail

using AllocatorSetDetail::g_allocatorSlot;

namespace
{
SAllocatorSet g_allocatorSet;
SAllocatorSet* g_allocatorContext = nullptr;
std::atomic<u32> g_memoryLockWord{0};
ThreadHookFn g_threadStartHook = nullptr;
ThreadHookFn g_threadEndHook = nullptr;
} // namespace

SAllocatorSet* GetAllocatorSet()
{
    return g_allocatorContext;
}

CAllocator* GetStandardAllocator(u32 slot)
{
    if (g_allocatorContext == nullptr || slot >= kStandardAllocatorCount)
    {
        ZYR_DEBUG_BREAK();
        return nullptr;
    }
    return g_allocatorContext->allocators[slot];
}

void InitAllocatorSet(const SMemoryOps* ops)
{
    SetCurrentAllocator(nullptr);
    g_allocatorSet.ops = ops;
    for (CAllocator*& slot : g_allocatorSet.allocators)
        slot = nullptr;
    g_allocatorSet.lockWord = &g_memoryLockWord;
    g_allocatorContext = &g_allocatorSet;
}

void InstallAllocatorSet(CAllocator* const allocators[kStandardAllocatorCount])
{
    for (u32 i = 0; i < kStandardAllocatorCount; ++i)
        g_allocatorSet.allocators[i] = allocators[i];
    // Affects the calling thread alone; other threads keep their own value, which is null until
    // they set one.
    SetCurrentAllocator(g_allocatorSet.allocators[0]);
}

void ClearAllocatorSet()
{
    g_allocatorContext = nullptr;
    g_allocatorSet.ops = nullptr;
    for (CAllocator*& slot : g_allocatorSet.allocators)
        slot = nullptr;
    SetCurrentAllocator(nullptr);
}

void PublishAllocatorTlsSlot(const SSharedTlsSlot* published, CAllocator* value)
{
    // Adoption copies the other module's key, so both modules read and write the same per-thread
    // value. With no valid record from elsewhere, a key that this module already has is kept, and
    // one is created only if there is none.
    if (published != nullptr && published != &g_allocatorSlot && published->valid)
    {
        g_allocatorSlot = *published;
        ++g_allocatorSlot.useCount;
    }
    else if (!g_allocatorSlot.valid)
    {
        pthread_key_t key;
        if (pthread_key_create(&key, nullptr) != 0)
        {
            ZYR_DEBUG_BREAK();
            return;
        }
        g_allocatorSlot.slot = static_cast<u32>(key);
        g_allocatorSlot.valid = 1;
        g_allocatorSlot.useCount = 1;
    }
    SetCurrentAllocator(value);
}

void SetThreadStartHook(ThreadHookFn hook)
{
    g_threadStartHook = hook;
}

void SetThreadEndHook(ThreadHookFn hook)
{
    g_threadEndHook = hook;
}

ThreadHookFn GetThreadStartHook()
{
    return g_threadStartHook;
}

ThreadHookFn GetThreadEndHook()
{
    return g_threadEndHook;
}

int CallThreadStartHook(int argument)
{
    ThreadHookFn hook = g_threadStartHook;
    return hook != nullptr ? hook(argument) : 1;
}

int CallThreadEndHook(int argument)
{
    ThreadHookFn hook = g_threadEndHook;
    return hook != nullptr ? hook(argument) : 1;
}

void* FillPattern32(void* destination, u32 pattern, u64 byteCount)
{
    u8* out = static_cast<u8*>(destination);
    // For 10 bytes this gives two whole patterns and then the pattern's first two bytes; memcpy
    // lets destination have any alignment.
    const u64 words = byteCount / 4;
    for (u64 i = 0; i < words; ++i)
        std::memcpy(out + i * 4, &pattern, 4);
    std::memcpy(out + words * 4, &pattern, byteCount % 4);
    return destination;
}
} // namespace NZyrEngine
