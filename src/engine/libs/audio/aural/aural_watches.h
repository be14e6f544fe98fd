#pragma once

#include "audio/sound_emitter.h"

#include <atomic>
#include <shared_mutex>

namespace NZyrEngine
{
// The table of at most 32 watched game parameters. The main thread adds, removes and reads watches through
// handles (slot, serial); the sound engine's audio thread polls every watched value once per audio frame. Records
// in use sit at positions 0 to count - 1; each handle slot names its record's position, and removing a watch swaps
// the last record into the hole and advances the slot's serial, so every copy of the old handle turns invalid even
// when the slot is reused. Values and their valid flags are atomic: the audio thread writes them under the shared
// lock while the main thread reads them.
class CAuralParameterWatches
{
public:
    static constexpr u32 kCapacity = 32;

    // Empties the table and gives record i slot i.
    void Reset();
    // Empties the table, keeping the slots.
    void Clear();
    // The handle of a watch of parameter on object (-1: the global value); the same pair gives the same handle;
    // the invalid handle when 32 are watched.
    SParameterWatch Watch(u32 parameter, u64 object);
    bool IsValid(SParameterWatch watch) const;
    // Ends a watch; an invalid handle does nothing.
    void Unwatch(SParameterWatch watch);
    // The last polled value: false for an invalid handle or before a value was polled.
    bool Get(SParameterWatch watch, f32* value) const;
    // Reads every watched value from the sound engine (audio thread).
    void Poll();
    u32 Count() const { return m_count; }

private:
    struct SRecord
    {
        u32 parameter = 0;
        u64 object = ~0ull;
        std::atomic<u32> valid{0};
        u32 slot = ~0u;
        u32 scope = 3;
        std::atomic<f32> value{0.0f};
    };
    struct SSlot
    {
        u32 position = ~0u;
        u32 serial = 0;
    };
    bool IsValidLocked(SParameterWatch watch) const;

    SRecord m_records[kCapacity];
    SSlot m_slots[kCapacity];
    u32 m_count = 0;
    mutable std::shared_mutex m_lock;
};

// The back-end's one table.
CAuralParameterWatches& AuralParameterWatches();
// The sound engine's global callback that polls the table (flag 0 each audio frame, 1 at its end).
void AuralGlobalCallback(u32 flag);
} // namespace NZyrEngine
