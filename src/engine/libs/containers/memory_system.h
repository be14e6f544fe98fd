#pragma once

#include "base/types.h"
#include "containers/memory_config.h"

namespace NZyrEngine
{
// Builds the symbol table, the current-allocator slot, the standard
// allocators and the shared registry; runs before any other static initialiser.
void InitMemorySystem();
// Tears down what InitMemorySystem made, in reverse; runs at process exit.
void ShutdownMemorySystem();
// True between InitMemorySystem and ShutdownMemorySystem.
bool IsMemorySystemUp();
// The back-end the memory system runs on (EMemoryBackEnd).
u32 GetMemoryBackEnd();

// Starts the heap manager, creates the five engine heaps at the given sizes
// and installs them in the allocator set; false when a heap could not be made.
bool CreateEngineHeaps(const u64 (&sizes)[kEngineHeapCount]);
// Frees what CreateEngineHeaps kept, destroys the heaps, clears the set and
// shuts the heap manager down.
void DestroyEngineHeaps();
} // namespace NZyrEngine
