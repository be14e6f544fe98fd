/*
 * Gathers the bodies or clusters that a box query touches, one grid cell at a time. The cell walk
 * hands each linked item to the item test, which drops repeats through the query's visited set and
 * appends survivors to its candidate list. Both live in the query, so one query must serve all
 * cells of a walk.
 */
#include "physics/body_grid_walk.h"

#include "containers/bit_array.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
u64 PhVisitedBit(const CPhZone& zone, u16 body, u16 sub)
{
    if (sub == 0 || sub == 0xFFFF)
        return body;
    const u64 first = body < zone.bodies.GetUsedCount() ? zone.bodies.At(body)->firstClusterBit : 0;
    // With 10 bodies and a first cluster bit of 0, sub-index 1 gets bit 10, just past body bits 0
    // to 9.
    return zone.bodies.GetUsedCount() + sub + first - 1;
}

bool PhBoxQueryItem(SPhBoxQuery* query, u16 bodyIndex, u16 sub)
{
    CPhZone* zone = query->zone;
    if (zone == nullptr || bodyIndex >= zone->bodies.GetUsedCount())
        return false;
    const u64 bit = PhVisitedBit(*zone, bodyIndex, sub);
    if (query->visited != nullptr)
    {
        if (query->visited->Test(bit))
            return false;
        // Set before the tests below, so an item they reject is not tested again from another
        // cell.
        query->visited->Set(bit);
    }
    const CPhBody* body = zone->bodies.At(bodyIndex);
    if (!body->IsSimulated())
        return false;
    if (!SPhDop18::Overlaps(body->GetBounds(sub), query->dop))
        return false;
    if (!CPhBody::CollisionMasksMatch(body->collisionCategory, query->category, body->collisionMask, query->mask))
        return false;
    const SPhMeshDesc* mesh = body->params.meshDescriptor;
    if (mesh == nullptr)
        return false;
    const SPhBoxQueryCandidate candidate = {bodyIndex, sub, query->runningTotal, mesh->triangles.count};
    if (query->candidates->Add(candidate) == nullptr)
        return false;
    // Grows only after a successful append, so triangle ranges stay contiguous: meshes of 12 and
    // 20 triangles start at 0 and 12.
    query->runningTotal += mesh->triangles.count;
    return true;
}

void PhBoxQueryCell(SPhBoxQuery* query, const CPhSpatialHash& grid, const SPhGridCellKey& key)
{
    const SPhGridCell* cell = grid.FindCell(key);
    if (cell == nullptr)
        return;
    // Each link carries its item's body index and sub-index.
    const auto& links = grid.GetLinks();
    for (u32 link = cell->first; link != CPhSpatialHash::kNone && link < links.iused; link = links[link].next)
        PhBoxQueryItem(query, links[link].id, links[link].extra);
}
} // namespace NZyrEngine
