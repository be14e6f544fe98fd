#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CFastAllocator;

// The one binned heap that serves every allocation of the script language: made before the script host and
// destroyed after it. While it exists the language's memory hooks route to it.

// The block counts the game uses for block sizes 32 .. 2,048 bytes (shifts 5 .. 11).
extern const u64 kSquirrelHeapBlockCounts[7];

// Creates "Squirrel Fast Heap" from the thread's current allocator (its parent) with classes of
// 2^minShift .. 2^maxShift bytes holding counts[i] blocks each, and installs the language's memory hooks.
// False (nothing made) when a heap exists already or the parent cannot supply the block.
bool InitSquirrelFastHeap(u64 minShift, u64 maxShift, const u64* counts);
// Removes the hooks and destroys the heap; nothing when none exists.
void ShutdownSquirrelFastHeap();
// The heap, null when none exists.
CFastAllocator* GetSquirrelFastHeap();
} // namespace NZyrEngine
