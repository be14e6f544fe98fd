// The zone's region detection pass: bodies offered to the regions whose grid cells their bounds overlap.
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/region_event.h"
#include "physics/spatial_hash.h"

namespace NZyrEngine
{
namespace
{
// Second flag word: the body takes part in region detection.
constexpr u32 kSecondRegionDetect = 0x200000;
} // namespace

void CPhZone::UpdateRegionMembership()
{
    if (regionEvents.GetLiveCount() == 0)
        return;
    CPhSpatialHash* grid = grids.grids[SPhZoneHashSet::kRegions];
    if (grid != nullptr)
    {
        const u32 savedFlags = grid->GetFlags();
        grid->SetFlags(savedFlags | CPhSpatialHash::kFlagRegionWalk);
        const CArray<SPhGridLink>& links = grid->GetLinks();
        for (const CArray<u32>* list : {&activeBodies, &sphereBodies, &earlyBodies, &softBodies})
        {
            for (const u32 index : *list)
            {
                const CPhBody* body = bodies.At(index);
                if (body->self.index == kPhNoIndex || !body->IsSimulated() ||
                    (body->secondFlags & kSecondRegionDetect) == 0)
                    continue;
                // A fixed body with clusters has empty whole-body bounds and so is never found.
                const SPhDop18 box = body->GetBounds(0xFFFF);
                // Bad bounds visit nothing: the body simply meets no region this step (the refusal is logged as a
                // warning and its record released).
                const ErrCode visited = grid->VisitBoxCells(box,
                                          [&](const SPhGridCellKey& key)
                                          {
                                              const SPhGridCell* cell = grid->FindCell(key);
                                              if (cell == nullptr)
                                                  return true;
                                              for (u32 l = cell->first; l < links.Count(); l = links[l].next)
                                              {
                                                  const u32 region = links[l].id;
                                                  if (region < regionEvents.GetUsedCount())
                                                      regionEvents.At(region)->Offer(*body);
                                              }
                                              return true;
                                          });
                if (visited != kOk)
                    ReportError(visited, kLogWarning);
            }
        }
        grid->SetFlags(savedFlags);
    }
    // Every active region turns what it found into its new membership ("exit" for stale or departed bodies).
    for (u32 i = 0; i < regionEvents.GetUsedCount(); ++i)
    {
        CPhRegionEvent* region = regionEvents.At(i);
        if (region->self.index != kPhNoIndex && region->IsActive())
            region->UpdateMembership();
    }
}
} // namespace NZyrEngine
