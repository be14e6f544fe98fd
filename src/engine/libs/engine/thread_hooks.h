#pragma once

#include "audio/sound_symbols/sound_id.h"
#include "base/types.h"

namespace NZyrEngine
{
// Size of each hooked thread's stack allocator block in bytes, its allocation records and its name.
constexpr u64 kThreadStackBytes = 2097152;
constexpr u64 kThreadStackRecords = 8192;
inline constexpr const char* kThreadStackName = "System.GlobalStack1";
// Size of each hooked thread's ring buffer in bytes.
constexpr u64 kThreadRingBytes = 0xC0000;
// Level mask of the console sink that the start hook registers for the main thread (info, warning, error).
constexpr u32 kThreadHookConsoleMask = 14;

// Sets the sound engine's name-to-sound-id function that the start hook stores in the shared sound-symbol
// environment; while it is null the hook leaves the environment's function as it is.
void SetEngineSoundIdFunction(SoundIdFromNameFn function);
// True when the engine's start hook gave the calling thread its resources and the end hook has not taken them yet.
bool IsThreadHooked();
} // namespace NZyrEngine
