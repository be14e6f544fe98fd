#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "physics/pair_set.h"

namespace NZyrEngine
{
// The collision objects a zone owns: its pair sets, the two pipelines of
// broad, mid and narrow phase, and the contact cache. They hold what the zone
// makes and clears of them; the collision code fills them in.

// The broad phase of a collision pipeline.
struct CPhBroadPhase
{
};

// The mid phase of a collision pipeline, over its broad phase.
struct CPhMidPhase
{
    explicit CPhMidPhase(CPhBroadPhase* broad) : broadPhase(broad) {}
    CPhBroadPhase* broadPhase;
};

// The narrow phase of a collision pipeline, over its broad and mid phase.
struct CPhNarrowPhase
{
    CPhNarrowPhase(CPhBroadPhase* broad, CPhMidPhase* mid) : broadPhase(broad), midPhase(mid) {}
    CPhBroadPhase* broadPhase;
    CPhMidPhase* midPhase;
};

// One collision pipeline: broad, mid and narrow phase, made in that order.
struct SPhPipeline
{
    CPhBroadPhase* broad = nullptr;
    CPhMidPhase* mid = nullptr;
    CPhNarrowPhase* narrow = nullptr;
};

// The contacts kept from one frame to the next.
struct CPhContactCache
{
    u64 entries = 0;
    // Forgets every kept contact.
    void Reset() { entries = 0; }
};
} // namespace NZyrEngine
