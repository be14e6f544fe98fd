#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Result of every sound-engine operation that can fail: 1 is success, any other value names the failure.
using AuResult = u32;

// The result codes the sound engine's core returns.
constexpr AuResult kAuSuccess = 1;
constexpr AuResult kAuFail = 2;
constexpr AuResult kAuPartialSuccess = 3;
constexpr AuResult kAuInvalidId = 14;
constexpr AuResult kAuIdNotFound = 15;
constexpr AuResult kAuNoMoreData = 17; // a source or stream has given its last data
constexpr AuResult kAuNotThere = 29;
constexpr AuResult kAuInvalidParameter = 31;
constexpr AuResult kAuNeedsMore = 43;   // a buffer wants more input before it can give output
constexpr AuResult kAuDataReady = 45;   // data is there to be read
constexpr AuResult kAuNoDataReady = 46; // no data yet: ask again later
constexpr AuResult kAuInsufficientMemory = 52;
constexpr AuResult kAuNotAllowedToPlay = 80; // refused by a limit; the play may start virtual
constexpr AuResult kAuMidiFiltered = 82;     // a MIDI note-on refused by the MIDI filter of a node
constexpr AuResult kAuMemoryManagerNotInitialized = 74;
constexpr AuResult kAuStreamManagerNotInitialized = 75;
constexpr AuResult kAuPlatformMismatch = 83;

// Game-object ids reserved by the engine: 0 is its own object, all bits set means global (or every object).
constexpr u64 kAuEngineGameObject = 0;
constexpr u64 kAuGlobalGameObject = ~0ull;
} // namespace NZyrEngine
