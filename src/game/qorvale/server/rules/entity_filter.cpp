#include "game/qorvale/server/rules/entity_filter.h"

#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_environment.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/region_event.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// The alliance of slot in the entity's environment; -1 without an environment.
i64 AllianceOf(const SQorEntity* entity, u64 slot)
{
    return entity->environment != nullptr ? static_cast<i64>(entity->environment->GetPlayerTeam(slot)) : -1;
}

// True when a body whose owner word is id is inside an active region-event item of name in zone.
bool InsideRegion(CPhZone* zone, CSymbol64 name, u64 id)
{
    if (zone == nullptr)
        return false;
    CPhItemPool<CPhRegionEvent>& pool = zone->regionEvents;
    for (u32 i = 0; i < pool.GetUsedCount(); ++i)
    {
        const CPhRegionEvent* region = pool.At(i);
        if (region->self.index == kPhNoIndex || !region->IsActive() || region->name != name)
            continue;
        for (u64 k = 0; k < region->inside.Count(); ++k)
            if (const CPhBody* body = PhGetBody(region->inside[k]); body != nullptr && body->ownerWord == id)
                return true;
    }
    return false;
}
} // namespace

bool SQorEntityFilter::TestsEntities() const
{
    return (kindPattern != nullptr && kindPattern[0] != '\0') || !name.IsEmpty() || !asset.IsEmpty() || slot != 0 ||
           slotAlliance != 0 || ownerSlot != 0 || ownerAlliance != 0 || minSpeed != 0.0f || maxSpeed != 0.0f ||
           !region.IsEmpty();
}

bool SQorEntityFilter::Matches(const SQorEntity* entity) const
{
    if (entity == nullptr)
        return false;
    if (kindPattern != nullptr && kindPattern[0] != '\0' && !PathStartsWithComponent(entity->category, kindPattern))
        return false;
    if (!name.IsEmpty() && name != entity->nameSymbol)
        return false;
    if (!asset.IsEmpty() && asset != entity->assetSymbol)
        return false;
    if (slot != 0 && entity->playerSlot != static_cast<u64>(slot) - 1)
        return false;
    // An alliance of -1 (no player in the slot) never equals a wanted alliance.
    if (slotAlliance != 0 && AllianceOf(entity, entity->playerSlot) != static_cast<i64>(slotAlliance) - 1)
        return false;
    if (ownerSlot != 0 && static_cast<u32>(entity->ownerSlot) != ownerSlot - 1)
        return false;
    if (ownerAlliance != 0 && AllianceOf(entity, static_cast<u64>(static_cast<u32>(entity->ownerSlot))) !=
                                  static_cast<i64>(ownerAlliance) - 1)
        return false;
    if (minSpeed != 0.0f || maxSpeed != 0.0f)
    {
        f32 speed = 0.0f;
        if (const CPhBody* body = PhGetBody(entity->GetRootBodyHandle()))
            speed = Length(body->linearVelocity);
        if (!(speed >= minSpeed) || speed > maxSpeed)
            return false;
    }
    if (region.IsEmpty())
        return true;
    return entity->environment != nullptr && InsideRegion(entity->environment->GetZone(), region, entity->id);
}
} // namespace NZyrEngine
