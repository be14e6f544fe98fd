// The two-stage triangle query over a zone's grids and the bodies' local triangle grids.
#include "physics/zone_triangle_query.h"

#include "containers/bit_array.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "physics/body_grid_walk.h"
#include "physics/broad_phase.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
// Most grid entries a query box may meet for the items it met to be kept in a list instead of a visited set.
constexpr u32 kListedVisits = 64;
} // namespace

ErrCode PhQueryTriangles(CPhZone* zone, const SPhDop18& dop, const SPhTriangleClient& client, u32 categoryMask,
                         u32 categoryBits, u32 collisionMask, u64* handed)
{
    *handed = 0;
    CAllocator* zoneAllocator = zone->allocator != nullptr ? zone->allocator : GetCurrentAllocator();
    CStackAllocator* stack = GetThreadStackAllocator();
    CAllocator* scratch = stack != nullptr ? static_cast<CAllocator*>(stack) : zoneAllocator;
    CAllocatorScope scope(scratch);
    const u64 bodyBits = zone->bodies.GetUsedCount() + zone->clusterBits;
    // Released in the reverse order of taking: candidates last taken, first given back.
    CBitArray visited;
    ErrCode result = kOk;
    {
        // Room for a candidate per grid entry the box meets, counted first, so that the array never grows on the
        // scratch allocator and a small box in a large zone costs no more than the entries it meets (not the
        // zone's body count).
        u64 entries = 0;
        if (const ErrCode counted = zone->QueryBoxCollect(dop, categoryMask,
                                                          [&](const SPhGridCellKey&, u16, u16) { ++entries; });
            counted != kOk)
            return counted;
        // A box meeting few grid entries keeps the items it met in a short list, so that its cost does not grow
        // with the zone's body count; one meeting more takes a visited set of a bit per body and cluster.
        const bool listed = entries <= kListedVisits;
        if (!listed && !visited.Reset(scratch, bodyBits == 0 ? 1 : bodyBits))
            return ZYR_RAISE(kCodeError, "Triangle query: a visited set of %llu bits could not be had",
                             static_cast<unsigned long long>(bodyBits));
        u64 met[kListedVisits];
        u32 metCount = 0;
        const u64 room = entries < bodyBits ? entries : bodyBits;
        CArray<SPhBoxQueryCandidate> candidates{16};
        if (!candidates.Reserve(room == 0 ? 1 : room))
            return ZYR_RAISE(kCodeError, "Triangle query: room for %llu candidates could not be had",
                             static_cast<unsigned long long>(room));
        SPhBoxQuery query;
        query.zone = zone;
        query.dop = dop;
        query.category = categoryBits;
        query.mask = collisionMask;
        query.visited = listed ? nullptr : &visited;
        query.candidates = &candidates;
        result = zone->QueryBoxCollect(dop, categoryMask,
                                       [&](const SPhGridCellKey&, u16 body, u16 sub)
                                       {
                                           if (listed)
                                           {
                                               const u64 bit = PhVisitedBit(*zone, body, sub);
                                               for (u32 i = 0; i < metCount; ++i)
                                                   if (met[i] == bit)
                                                       return;
                                               // The walk meets the entries it counted: the list has room.
                                               if (metCount < kListedVisits)
                                                   met[metCount++] = bit;
                                           }
                                           PhBoxQueryItem(&query, body, sub);
                                       });
        if (result == kOk && !candidates.IsEmpty())
        {
            // One bit per candidate triangle: a triangle met in several cells or grids goes to the client once.
            CBitArray triangles;
            if (!triangles.Reset(scratch, query.runningTotal == 0 ? 1 : query.runningTotal))
                result = ZYR_RAISE(kCodeError, "Triangle query: a set of %u triangle bits could not be had",
                                   query.runningTotal);
            for (u64 c = 0; result == kOk && c < candidates.Count(); ++c)
            {
                const SPhBoxQueryCandidate& candidate = candidates[c];
                const CPhBody* body = zone->bodies.At(candidate.body);
                const bool whole = candidate.sub == 0 || candidate.sub == 0xFFFF;
                const u64 first = whole ? 0 : candidate.sub;
                const u64 end = whole ? body->cellGrids.Count() : candidate.sub + 1u;
                for (u64 g = first; g < end && g < body->cellGrids.Count(); ++g)
                {
                    const CPhSpatialHash* grid = body->cellGrids[g];
                    if (grid == nullptr)
                        continue;
                    const CPhSpatialHash* grids[1] = {grid};
                    const CArray<SPhGridLink>& links = grid->GetLinks();
                    CPhBroadPhase::WalkCells(*grid, dop, grids, 1,
                                             [&](const SPhGridCellKey& key)
                                             {
                                                 const SPhGridCell* cell = grid->FindCell(key);
                                                 if (cell == nullptr)
                                                     return;
                                                 for (u32 l = cell->first; l != CPhSpatialHash::kNone;
                                                      l = links[l].next)
                                                 {
                                                     const u16 t = links[l].extra;
                                                     const u64 bit = candidate.firstTriangle + t;
                                                     if (t >= candidate.triangleCount || triangles.Test(bit))
                                                         continue;
                                                     triangles.Set(bit);
                                                     ++*handed;
                                                     client.visit(client.context, static_cast<u16>(candidate.body),
                                                                  t);
                                                 }
                                             });
                }
            }
        }
    }
    return result;
}
} // namespace NZyrEngine
