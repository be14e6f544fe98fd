#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Allocation type and protection words of the virtual-memory hooks.
constexpr u32 kAuMemCommit = 0x1000;
constexpr u32 kAuMemReadWrite = 4;
constexpr u32 kAuMemRelease = 0x8000;

// The four functions through which the memory manager obtains and returns pool memory. The audio layer installs
// its own; until it does, hooks over malloc and mmap stand in and count the blocks they hand out.
struct SAuMemHooks
{
    // Returns size bytes, or null.
    void* (*alloc)(u64 size);
    // Returns memory from alloc; null is ignored.
    void (*free)(void* pointer);
    // Returns size committed read-write bytes (address null, type kAuMemCommit, protection kAuMemReadWrite), or null.
    void* (*virtualAlloc)(void* address, u64 size, u32 allocationType, u32 protection);
    // Releases memory from virtualAlloc (size 0, type kAuMemRelease).
    void (*virtualFree)(void* pointer, u64 size, u32 freeType);
};

// Installs the hooks (null restores the stand-in hooks); call only while the memory manager is not initialised.
void AuSetMemHooks(const SAuMemHooks* hooks);

// The memory manager's calls through the installed hooks.
void* AuMemAllocHook(u64 size);
void AuMemFreeHook(void* pointer);
void* AuMemVirtualAllocHook(void* address, u64 size, u32 allocationType, u32 protection);
void AuMemVirtualFreeHook(void* pointer, u64 size, u32 freeType);

// Blocks the stand-in hooks have handed out and not taken back (both kinds together).
i64 AuStandInHookLiveBlocks();
} // namespace NZyrEngine
