#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "physics/dop18.h"
#include "physics/spatial_hash.h"

namespace NZyrEngine
{
class CBitArray;
class CPhZone;

// One body (or cluster of a level body) found by a box query, with the running total of triangles before it.
struct SPhBoxQueryCandidate
{
    u32 body;
    u32 sub;
    u32 firstTriangle;
    u32 triangleCount;
};
static_assert(sizeof(SPhBoxQueryCandidate) == 16);

// The state of one box query over a zone's grids: its DOP and collision filter, the visited set (one bit per
// body, then one per further cluster of the level bodies) and the candidates found so far. Private to one walk.
struct SPhBoxQuery
{
    CPhZone* zone = nullptr;
    SPhDop18 dop;
    u32 category = 0;
    u32 mask = 0;
    CBitArray* visited = nullptr;
    CArray<SPhBoxQueryCandidate>* candidates = nullptr;
    u32 runningTotal = 0;
};

// The visited bit of a grid item: the body index for a whole body (sub-index 0 or 0xFFFF), else
// body count + sub-index + the body's first cluster bit - 1.
u64 PhVisitedBit(const CPhZone& zone, u16 body, u16 sub);
// The box-query test of one grid item: skips items already visited (and marks the others), bodies that are not
// simulated, whose bounds for the sub-index miss the query DOP, whose masks do not match the query's, or that
// have no mesh; appends a candidate otherwise. True when one was appended.
bool PhBoxQueryItem(SPhBoxQuery* query, u16 body, u16 sub);
// Runs the box-query test on every item of the cell (x, y, z) of grid, when that cell exists.
void PhBoxQueryCell(SPhBoxQuery* query, const CPhSpatialHash& grid, const SPhGridCellKey& key);
} // namespace NZyrEngine
