#pragma once

#include "base/types.h"
#include "physics/dop18.h"

namespace NZyrEngine
{
class CPhZone;

// The receiver of a triangle query: visit(context, body pool index, triangle index) per triangle found.
struct SPhTriangleClient
{
    void (*visit)(void* context, u16 body, u16 triangle);
    void* context;
};

// Hands every triangle near dop of every qualifying body of zone to client, once each. Stage one finds the bodies
// (and clusters) in the grids that categoryMask selects (the zone's query bits: static, dynamic, sleeping,
// kinematic) whose bounds meet dop and whose masks match categoryBits / collisionMask, each body or cluster once;
// stage two walks each found body's local triangle grids (its cluster's grid for a cluster) over dop. Temporary
// sets come from the thread's stack allocator (else the zone's) and are given back before returning. The
// number of triangles handed over; an error (nothing handed over) for bounds the zone's grid walk refuses.
ErrCode PhQueryTriangles(CPhZone* zone, const SPhDop18& dop, const SPhTriangleClient& client, u32 categoryMask,
                         u32 categoryBits, u32 collisionMask, u64* handed);
} // namespace NZyrEngine
