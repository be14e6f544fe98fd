// The reusable state of CPhZone::VisitBodiesInBox: the candidates of one query, the visited bits (one per body,
// then one per further cluster of the level bodies) and the bodies found. Kept by the caller from query to query, so
// that in steady state a query allocates nothing.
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

// A body's bounds as the zone copies them for box visits (by slot), with the mark of the last visit that kept the
// body: a visit tests and de-duplicates whole bodies here, in one packed array, without reading the body records.
struct SPhBodyBoundsCopy
{
    SPhDop18 bounds;
    // The zone's visit count when a visit last kept the body (0: none since the slot was made or the count wrapped).
    u32 visitMark;
    // Keeps the records 16-byte strided.
    u32 unused;
};

struct SPhBodyVisitBuffers
{
    CArray<SPhBodyVisitItem> items{64};
    // Visited bits of the clusters of fixed clustered bodies (and of a whole body whose slot has no bounds copy).
    CArray<u64> visited{64};
};

// The visitor of a box visit: the body and its sub-index (a fixed body's cluster index; a whole body's grid
// sub-index, 0 or 0xFFFF).
using PhBodyVisitor = void (*)(void* context, CPhBody* body, u16 part);
} // namespace NZyrEngine
