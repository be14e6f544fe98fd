#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// A function that Exit calls before the process ends.
using ExitCallbackFn = void (*)();

// Registers a function for Exit to call, newest first (main thread only); false when it cannot be stored.
bool AddExitCallback(ExitCallbackFn callback);
// Calls the registered exit callbacks, newest first, and ends the process with code through the runtime's exit.
[[noreturn]] void Exit(int code);
// Bytes from the C runtime at a multiple of alignment (a power of two; 0 means 1); null on failure.
void* AlignedAlloc(u64 size, u64 alignment);
// Returns memory from AlignedAlloc; null is ignored.
void AlignedFree(void* pointer);
} // namespace NZyrEngine
