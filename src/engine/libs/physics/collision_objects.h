#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "physics/broad_phase.h"
#include "physics/mid_phase.h"
#include "physics/narrow_phase.h"
#include "physics/pair_set.h"

namespace NZyrEngine
{
// The collision objects a zone owns: its pair sets, the two pipelines of
// broad, mid and narrow phase, and the contact cache. They hold what the zone
// makes and clears of them; the collision code fills them in.

// One collision pipeline: broad, mid and narrow phase, made in that order.
struct SPhPipeline
{
    CPhBroadPhase* broad = nullptr;
    CPhMidPhase* mid = nullptr;
    CPhNarrowPhase* narrow = nullptr;

    // One collision pass: the broad phase by activity, the mid phase, the narrow phase; the contact records the
    // pass added (they follow the earlier records of the step in the narrow phase's arrays).
    u64 RunPass()
    {
        const u64 before = narrow->GetContactCount();
        broad->Run();
        mid->Run();
        narrow->Run();
        return narrow->GetContactCount() - before;
    }
};

// The contacts kept from one frame to the next.
struct CPhContactCache
{
    u64 entries = 0;
    // Forgets every kept contact.
    void Reset() { entries = 0; }
};
} // namespace NZyrEngine
