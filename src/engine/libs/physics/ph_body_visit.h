// The reusable state of CPhZone::VisitBodiesInBox: the visited bits (one per body, then one per further cluster of
// the level bodies) and the bodies found. Kept by the caller from query to query, so that in steady state a query
// allocates nothing; visits of one zone with buffers of their own may run at once.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
struct CPhBody;

// A body (or one cluster of a fixed body) found by a box visit: its slot and serial (what resolving its handle
// compares) and its sub-index.
struct SPhBodyVisitItem
{
    u32 index;
    u32 serial;
    u16 part;
};

struct SPhBodyVisitBuffers
{
    CArray<SPhBodyVisitItem> items{64};
    // Visited bits: one per body slot, then one per further cluster of the fixed clustered bodies.
    CArray<u64> visited{64};
};

// The visitor of a box visit: the body and its sub-index (a fixed body's cluster index; a whole body's grid
// sub-index, 0 or 0xFFFF).
using PhBodyVisitor = void (*)(void* context, CPhBody* body, u16 part);
} // namespace NZyrEngine
