#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/event_callback.h"

#include <atomic>

namespace NZyrEngine
{
struct AuPostSourceArray;

// Playing ids: one record per post for as long as anything of it is pending (queued post, pending actions) or
// active (playing instances). The record holds the caller's callback; the end-of-event callback runs when both
// counts reach 0, after the record is gone, so it is the post's last callback. Records are kept in 1,024 buckets by
// playing id; ids come from a counter, so the buckets fill evenly and a lookup walks a short chain even with
// thousands of posts in flight.
//
// Callbacks run without the lock. While one runs, m_running is above 0; CancelCallbacks, called from any thread
// but the one running callbacks, waits until the callback that was running when it cleared the record has returned
// (m_finished counts returns), so after it returns no callback of that playing id runs or will run.
class CAuPlayingManager
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term();
    // Records a new playing id: active 0, pending 1 (the post itself), one reference on sources (may be null).
    // Without a callback only the bits of kAuPostFlagsWithoutCallback are kept. 1, or 52.
    AuResult AddPlayingId(u32 playingId, u32 eventId, u64 gameObject, AuEventCallback callback, void* cookie, u32 flags,
                          AuPostSourceArray* sources);
    // One more pending item (a queued post, a pending action); playing id 0 is ignored.
    void AddPending(u32 playingId);
    // One pending item fewer, then the end check.
    void RemovePending(u32 playingId);
    // One more playing instance of the post; the record's flags go to flags (0 without a record). 1.
    AuResult AddActive(u32 playingId, u32* flags);
    // One playing instance fewer, then the end check.
    void RemoveActive(u32 playingId);
    // Clears the callback and its request bits; waits for a running callback unless called from inside one.
    void CancelCallbacks(u32 playingId);
    // The flags of a playing id, 0 when it has ended.
    u32 GetFlags(u32 playingId);
    // Sends a marker notice (kind 0x4) to the post, when it asked for markers.
    void NotifyMarker(u32 playingId, u32 identifier, u32 positionSamples, const char* label);
    // Sends a duration notice (kind 0x8), durations in ms.
    void NotifyDuration(u32 playingId, f32 durationMs, f32 estimatedDurationMs, u32 audioNodeId, bool streaming);
    // Sends a notice without data of its own (starvation 0x20, music play started 0x80).
    void NotifyPlain(u32 playingId, u32 kind);
    // Sends a music notice (kinds 0x100-0x4000) with its meter and cue name already in info.
    void NotifyMusic(u32 playingId, u32 kind, AuMusicCallbackInfo* info) { Deliver(playingId, kind, info); }
    // Asks the post's playlist-select callback (kind 0x40) about a pick; index and stop come back changed or not.
    void NotifyPlaylistSelect(u32 playingId, u32 itemId, u32 childCount, u32* index, u32* stop);
    // Playing ids in flight.
    u32 ActiveCount() const { return m_count; }

private:
    struct SEntry
    {
        SEntry* next;
        AuPostSourceArray* sources;
        u64 gameObject;
        u32 playingId;
        u32 eventId;
        u32 active;
        u32 pending;
        u32 flags;
        AuEventCallback callback;
        void* cookie;
    };
    static constexpr u32 kBucketCount = 1024;
    SEntry** Link(u32 playingId);
    SEntry* Find(u32 playingId) { return *Link(playingId); }
    // With m_lock entered: ends the record at link when both counts are 0; leaves the lock either way.
    void EndIfDone(SEntry** link);
    // Fills info's common part and runs the callback without the lock when the post wants kind.
    void Deliver(u32 playingId, u32 kind, AuCallbackInfo* info);
    // Runs callback outside the lock, counted in m_running and m_finished.
    void Call(AuEventCallback callback, u32 kind, AuCallbackInfo* info);

    CCriticalSection m_lock;
    SEntry* m_buckets[kBucketCount] = {};
    u32 m_count = 0;
    std::atomic<u32> m_running{0};
    std::atomic<u64> m_finished{0};
    std::atomic<u64> m_callbackThread{0};
};

extern CAuPlayingManager* g_auPlayingManager;
} // namespace NZyrEngine
