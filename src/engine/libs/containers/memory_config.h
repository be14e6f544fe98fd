#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The memory back-ends the memory system can start on.
enum EMemoryBackEnd : u32
{
    // Named heaps of the heap manager.
    kMemoryBackEndHeaps = 0,
    // One shared allocator over the C runtime heap.
    kMemoryBackEndRuntime = 1,
};

// The engine heaps, in the order of their sizes in SMemoryConfig.
enum EEngineHeap : u32
{
    kEngineHeapSystem = 0,
    kEngineHeapGpu,
    kEngineHeapTexture,
    kEngineHeapShared,
    kEngineHeapExternal,
    kEngineHeapCount,
};

// How the memory system starts: its back-end and the sizes in bytes of the engine heaps.
struct SMemoryConfig
{
    u32 backEnd;
    u64 heapSizes[kEngineHeapCount];
};

// The configuration this binary was linked with: the program's own (full-size
// heaps) unless the binary links a configuration of its own, as tests do.
const SMemoryConfig& GetLinkedMemoryConfig();
} // namespace NZyrEngine
