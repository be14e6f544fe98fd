#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// Where a playing music event stands, in ms: its position from the current segment's entry cue, the segment's
// pre-entry, active and post-exit lengths, and the time left until the position the segment was started from (0
// once passed).
struct AuMusicPositionInfo
{
    i32 positionMs;
    i32 preEntryMs;
    i32 activeMs;
    i32 postExitMs;
    i32 remainingToStartMs;
};

// The post flag that asks for music positions.
constexpr u32 kAuPostFlagMusicPosition = 0x200000;

// The latest musical position of each playing music event that asked for it, with the performance-counter time of
// its update: written by the audio thread once per frame, read by the game from any thread. All operations hold
// the registry's own lock and nothing else.
class CAuMusicPositionRegistry
{
public:
    // An entry for a playing id, zeroed and stamped now: 1, or 2 when the entry can't be made.
    AuResult Add(u32 playingId);
    void Remove(u32 playingId);
    // Copies the position and stamps it; an id without an entry is ignored.
    void Update(u32 playingId, const AuMusicPositionInfo& info);
    // The entry of a playing id: 1 with the position and its time stamp (performance-counter ticks), or 2.
    AuResult Get(u32 playingId, AuMusicPositionInfo* info, i64* stamp);
    void Clear();

private:
    struct SEntry
    {
        u32 playingId;
        AuMusicPositionInfo info;
        i64 stamp;
    };
    CCriticalSection m_lock;
    CAuArray<SEntry> m_entries{4};
};

// The music engine's registry.
CAuMusicPositionRegistry& AuMusicPositions();
} // namespace NZyrEngine
