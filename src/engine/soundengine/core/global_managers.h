#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// The global managers that Init creates besides the object index, the registry and the transition list. Each has
// an Init that returns a result code and a Term. The later parts of the engine (banks, game syncs, playback) fill
// them in; here they keep what the core itself needs.

// Game parameters: values per scope, ramps and subscriptions.
class CAuGameParameterManager
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() {}
    // A game parameter's value for a game object (or the global one): false when it has none.
    bool GetValue(u32 gameParameter, u64 gameObject, f32* value, bool* fromObject) const;
    // Whether the game parameter exists, and its default value.
    bool GetDefault(u32 gameParameter, f32* value) const;
};

// The six environment curves of the voice pipeline.
class CAuEnvironmentCurves
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() {}
};

// Bank requests (banks/bank_manager.h).
class CAuBankManager;

// Playing ids: the events in flight, counted by their pending actions. Entries are kept in 1,024 buckets by
// playing id; ids come from a counter, so the buckets fill evenly and a lookup walks a short chain even with
// thousands of posts in flight.
class CAuPlayingManager
{
public:
    using EndCallback = void (*)(u32 playingId, void* cookie);

    AuResult Init();
    void Term();
    // Records a new playing id with its caller's callback: 1, or 52 when the table can't grow.
    AuResult AddPlayingId(u32 playingId, u32 eventId, EndCallback callback, void* cookie, u32 flags);
    // One more pending item (a queued post, a pending action) for the playing id.
    void AddPending(u32 playingId);
    // One pending item fewer; the playing id ends with its last one (its callback runs, if any).
    void RemovePending(u32 playingId);
    // Clears the callback of a playing id.
    void CancelCallbacks(u32 playingId);
    // Playing ids in flight.
    u32 ActiveCount() const { return m_count; }

private:
    struct SEntry
    {
        SEntry* next;
        u32 playingId;
        u32 eventId;
        u32 pending;
        u32 flags;
        EndCallback callback;
        void* cookie;
    };
    static constexpr u32 kBucketCount = 1024;
    SEntry** Link(u32 playingId);
    SEntry* Find(u32 playingId) { return *Link(playingId); }
    CCriticalSection m_lock;
    SEntry* m_buckets[kBucketCount] = {};
    u32 m_count = 0;
};

// Play positions of sources by playing id.
class CAuPositionRepository
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() {}
};

// Modulator outputs and their subscribers.
class CAuModulatorSubscriptions
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() {}
};

// Position paths.
class CAuPathManager
{
public:
    AuResult Init(u32 capacity)
    {
        m_capacity = capacity == 0 ? 255 : capacity;
        return kAuSuccess;
    }
    void Term() {}
    void Update(u32) {}

private:
    u32 m_capacity = 0;
};

// Switch values per game object.
class CAuSwitchManager
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() {}
};

// The state id of the name "none", which means no state.
constexpr u32 kAuStateNone = 0x2CA33BDB;

// States of state groups.
class CAuStateManager
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() { m_states.Term(); }
    // Sets a group's state ("none" is stored as 0); 1, or 52.
    AuResult SetState(u32 group, u32 state);
    // A group's state, 0 for an unknown group.
    u32 GetState(u32 group) const;

private:
    struct SState
    {
        u32 group;
        u32 state;
    };
    CAuArray<SState> m_states{4};
};

extern CAuGameParameterManager* g_auGameParameterManager;
extern CAuEnvironmentCurves* g_auEnvironmentCurves;
extern CAuBankManager* g_auBankManager;
extern CAuPlayingManager* g_auPlayingManager;
extern CAuPositionRepository* g_auPositionRepository;
extern CAuModulatorSubscriptions* g_auModulatorSubscriptions;
extern CAuPathManager* g_auPathManager;
extern CAuSwitchManager* g_auSwitchManager;
extern CAuStateManager* g_auStateManager;
} // namespace NZyrEngine
