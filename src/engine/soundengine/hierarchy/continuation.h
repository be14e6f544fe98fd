#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"

namespace NZyrEngine
{
// Frames by which a chain that looks for its next item after a level played nothing queues it; an item that ended
// after its reported length adds the continuous look-ahead to them.
constexpr u32 kAuChainMarginFrames = 10;
// A time in ms as output samples, rounded half away from zero and held to the u32 range (negative: 0).
u32 AuMsToSamples(f64 ms);
// The chain margin in samples, with or without the look-ahead frames.
u32 AuChainMarginSamples(bool withLookAhead);

// One level of a continuous walk: the container walking its playlist, where it stands and the loops it has left.
struct AuContinuationEntry
{
    CAuRandomSequenceContainer* container; // holds a reference
    CAuPlaylistState* state;               // owned
    AuLoopCounter loops;
};

// The levels of one continuous chain, innermost last. Whoever carries the chain on (a queued play-and-continue
// action, a continuous instance) holds a reference; the last release releases the containers and destroys their
// states. Audio thread only.
class CAuContinuationStack
{
public:
    // A stack with one reference, or null when memory runs out.
    static CAuContinuationStack* Create();
    void AddRef() { ++m_refCount; }
    void Release();

    // Pushes a level for container (taking a reference) with a fresh loop counter: the entry, or null.
    AuContinuationEntry* Push(CAuRandomSequenceContainer* container);
    // Drops the innermost level.
    void Pop();
    AuContinuationEntry* Top() { return m_entries.Count() ? &m_entries[m_entries.Count() - 1] : nullptr; }
    u32 Count() const { return m_entries.Count(); }
    const AuContinuationEntry& At(u32 index) const { return m_entries[index]; }

    // Use Create and Release.
    CAuContinuationStack() = default;
    ~CAuContinuationStack();
    CAuContinuationStack(const CAuContinuationStack&) = delete;
    CAuContinuationStack& operator=(const CAuContinuationStack&) = delete;

private:
    CAuArray<AuContinuationEntry> m_entries{2};
    i32 m_refCount = 1;
};
} // namespace NZyrEngine
