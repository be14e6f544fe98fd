// Waking the sleeping and kinematic neighbours of a body.
#include "memory/allocator_set.h"
#include "physics/broad_phase.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/spatial_hash.h"

namespace NZyrEngine
{
// Walks the cells of the region using this grid as the lattice, while the items come from the
// zone's sleeping and kinematic grids. The body's two state flags choose which of those are
// searched; a body without a zone wakes nothing.
void CPhSpatialHash::WakeNeighbours(const SPhDop18& dop, CPhBody* body) const
{
    CPhZone* zone = body->Zone();
    if (zone == nullptr)
        return;
    const bool sleeping = (body->params.stateFlags & CPhBody::kStateWakeSleepingNeighbours) != 0;
    const bool kinematic = (body->params.stateFlags & CPhBody::kStateWakeKinematicNeighbours) != 0;
    // A grid whose flag is clear stays null and is skipped in each cell, so with both flags clear
    // nothing is collected.
    const CPhSpatialHash* grids[2] = {sleeping ? zone->grids.grids[SPhZoneHashSet::kSleeping] : nullptr,
                                      kinematic ? zone->grids.grids[SPhZoneHashSet::kKinematic] : nullptr};
    // Waking moves a body between grids, so the neighbours are collected first and woken after the walk.
    CAllocatorScope scope(zone->allocator != nullptr ? zone->allocator : GetCurrentAllocator());
    CArray<u32> found{16};
    CPhBroadPhase::WalkCells(*this, dop, grids, 2,
                             [&](const SPhGridCellKey& key)
                             {
                                 for (const CPhSpatialHash* grid : grids)
                                 {
                                     const SPhGridCell* cell = grid != nullptr ? grid->FindCell(key) : nullptr;
                                     if (cell == nullptr)
                                         continue;
                                     const CArray<SPhGridLink>& links = grid->GetLinks();
                                     // Body index in the high half, sub-index in the low: body 3
                                     // with sub-index 2 packs to 0x00030002. Repeats are kept, so
                                     // an item met in two cells is passed on twice.
                                     for (u32 l = cell->first; l != kNone; l = links[l].next)
                                         found.Add((u32(links[l].id) << 16) | links[l].extra);
                                 }
                             });
    // The mask leaves the sub-index unsigned, so 0xFFFF arrives as 65535 and not as -1.
    for (u32 item : found)
        body->WakeIfOverlapping(static_cast<u16>(item >> 16), static_cast<i32>(item & 0xFFFF));
}
} // namespace NZyrEngine
