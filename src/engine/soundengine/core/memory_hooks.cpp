/*
 * Forwards the memory manager's requests through a table of four function pointers, which starts
 * out filled with versions over malloc and mmap. Installing another table replaces all four at
 * once. Memory must go back through the table that supplied it, since mappings made here carry a
 * private length header and count towards a shared total of live blocks.
 */
#include "engine/soundengine/core/memory_hooks.h"

#include <atomic>
#include <cstdlib>
#include <sys/mman.h>

namespace NZyrEngine
{
namespace
{
std::atomic<i64> g_liveBlocks{0};

void* StandInAlloc(u64 size)
{
    // malloc(0) may return null, which would read as a failure, so a request for 0 bytes asks for
    // 1.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory)
        g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return memory;
}

void StandInFree(void* pointer)
{
    if (!pointer)
        return;
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(pointer);
}

// A mapping starts with one page that records its length, so the release needs no size.
constexpr u64 kMapHeader = 4096;

void* StandInVirtualAlloc(void* address, u64 size, u32 allocationType, u32 protection)
{
    if (address || size == 0 || (allocationType & kAuMemCommit) == 0 || protection != kAuMemReadWrite)
        return nullptr;
    // The extra page goes in front: a request for 10000 bytes maps 14096, and the caller's pointer
    // starts 4096 bytes in.
    void* mapping = mmap(nullptr, size + kMapHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    *static_cast<u64*>(mapping) = size + kMapHeader;
    g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return static_cast<u8*>(mapping) + kMapHeader;
}

void StandInVirtualFree(void* pointer, u64, u32 freeType)
{
    if (!pointer || freeType != kAuMemRelease)
        return;
    // Steps back to the header page, because munmap needs the start and the full length of the
    // mapping.
    u8* mapping = static_cast<u8*>(pointer) - kMapHeader;
    munmap(mapping, *reinterpret_cast<u64*>(mapping));
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

constexpr SAuMemHooks kStandInHooks = {StandInAlloc, StandInFree, StandInVirtualAlloc, StandInVirtualFree};
SAuMemHooks g_hooks = kStandInHooks;
} // namespace

void AuSetMemHooks(const SAuMemHooks* hooks) { g_hooks = hooks ? *hooks : kStandInHooks; }

void* AuMemAllocHook(u64 size) { return g_hooks.alloc(size); }
void AuMemFreeHook(void* pointer) { g_hooks.free(pointer); }
void* AuMemVirtualAllocHook(void* address, u64 size, u32 allocationType, u32 protection)
{
    return g_hooks.virtualAlloc(address, size, allocationType, protection);
}
void AuMemVirtualFreeHook(void* pointer, u64 size, u32 freeType) { g_hooks.virtualFree(pointer, size, freeType); }

i64 AuStandInHookLiveBlocks() { return g_liveBlocks.load(std::memory_order_relaxed); }
} // namespace NZyrEngine
