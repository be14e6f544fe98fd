// The reusable state of CPhZone::VisitBodiesInBox: the visit marks of whole bodies, the visited bits of the
// clusters of the level bodies and the bodies found. Kept by the caller from query to query, so that in steady state
// a query allocates nothing; visits of one zone with buffers of their own may run at once.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "physics/dop18.h"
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

// A body's bounds as the zone copies them for box visits (by slot): a visit tests whole bodies here, in one packed
// array, without reading the body records.
struct SPhBodyBoundsCopy
{
    SPhDop18 bounds;
    // Keeps the records 16-byte strided.
    u32 padding[2];
};

struct SPhBodyVisitBuffers
{
    CArray<SPhBodyVisitItem> items{64};
    // By body slot: the visit count of the last visit through these buffers that kept the whole body (0: none since
    // the count last wrapped round).
    CArray<u32> marks{64};
    // Visits run through these buffers (wrapping past 0xFFFFFFFF to 1, every mark then cleared).
    u32 visitCount = 0;
    // Visited bits of the clusters of fixed clustered bodies (and of a whole body whose slot has no bounds copy).
    CArray<u64> visited{64};
};

// The visitor of a box visit: the body and its sub-index (a fixed body's cluster index; a whole body's grid
// sub-index, 0 or 0xFFFF).
using PhBodyVisitor = void (*)(void* context, CPhBody* body, u16 part);
} // namespace NZyrEngine
