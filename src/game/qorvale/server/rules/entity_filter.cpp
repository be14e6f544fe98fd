/*
 * Judges one entity against a set of optional criteria. Constructing a walk turns the filter's set
 * fields into a bit mask, and the match then tests just the criteria in that mask and stops at the
 * first failure. The filter's own methods build a fresh walk on each call, so one walk is cheaper
 * for many entities. A walk refers to its filter and keeps the mask from construction, so the
 * filter must outlive it and stay unchanged meanwhile.
 */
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
        // One body inside is enough for an entity with several. Handles that no longer resolve to
        // a body are passed over.
        for (u64 k = 0; k < region->inside.Count(); ++k)
            if (const CPhBody* body = PhGetBody(region->inside[k]); body != nullptr && body->ownerWord == id)
                return true;
    }
    return false;
}
} // namespace

bool SQorEntityFilter::TestsEntities() const
{
    return CQorEntityFilterWalk(*this).TestsEntities();
}

bool SQorEntityFilter::Matches(const SQorEntity* entity) const
{
    return CQorEntityFilterWalk(*this).Matches(entity);
}

CQorEntityFilterWalk::CQorEntityFilterWalk(const SQorEntityFilter& filter) : m_filter(filter)
{
    // The default speed range, 0 to infinity, sets the speed bit too; only the range [0, 0] leaves
    // it off.
    const auto set = [this](bool on, u32 criterion) { m_criteria |= on ? criterion : 0u; };
    set(filter.kindPattern != nullptr && filter.kindPattern[0] != '\0', kKind);
    set(!filter.name.IsEmpty(), kName);
    set(!filter.asset.IsEmpty(), kAsset);
    set(filter.slot != 0, kSlot);
    set(filter.slotAlliance != 0, kSlotAlliance);
    set(filter.ownerSlot != 0, kOwnerSlot);
    set(filter.ownerAlliance != 0, kOwnerAlliance);
    set(filter.minSpeed != 0.0f || filter.maxSpeed != 0.0f, kSpeed);
    set(!filter.region.IsEmpty(), kRegion);
    // The same comparisons as in MatchesCriteria with speed 0 put in, so the inline shortcut and
    // the full test agree. A range of 0 to 10 passes a bodiless entity, 1 to 10 does not.
    m_bodilessPasses = 0.0f >= filter.minSpeed && !(0.0f > filter.maxSpeed);
}

bool CQorEntityFilterWalk::MatchesCriteria(const SQorEntity* entity) const
{
    const SQorEntityFilter& f = m_filter;
    if (entity == nullptr)
        return false;
    if ((m_criteria & kKind) != 0 && !PathStartsWithComponent(entity->category, f.kindPattern))
        return false;
    if ((m_criteria & kName) != 0 && f.name != entity->nameSymbol)
        return false;
    if ((m_criteria & kAsset) != 0 && f.asset != entity->assetSymbol)
        return false;
    if ((m_criteria & kSlot) != 0 && entity->playerSlot != static_cast<u64>(f.slot) - 1)
        return false;
    // An alliance of -1 (no player in the slot) never equals a wanted alliance.
    if ((m_criteria & kSlotAlliance) != 0 &&
        AllianceOf(entity, entity->playerSlot) != static_cast<i64>(f.slotAlliance) - 1)
        return false;
    // An owner of -1 becomes 0xFFFFFFFF, which no wanted slot can equal: the filter value is at
    // least 1 here, so one less stays below that.
    if ((m_criteria & kOwnerSlot) != 0 && static_cast<u32>(entity->ownerSlot) != f.ownerSlot - 1)
        return false;
    if ((m_criteria & kOwnerAlliance) != 0 &&
        AllianceOf(entity, static_cast<u64>(static_cast<u32>(entity->ownerSlot))) !=
            static_cast<i64>(f.ownerAlliance) - 1)
        return false;
    if ((m_criteria & kSpeed) != 0)
    {
        f32 speed = 0.0f;
        if (const CPhBody* body = PhGetBody(entity->GetRootBodyHandle()))
            speed = Length(body->linearVelocity);
        // Both ends of the range pass. The negated form also rejects a speed that is not a number.
        if (!(speed >= f.minSpeed) || speed > f.maxSpeed)
            return false;
    }
    if ((m_criteria & kRegion) == 0)
        return true;
    // Left to the end because it may walk every region item and the bodies inside.
    return entity->environment != nullptr && InsideRegion(entity->environment->GetZone(), f.region, entity->id);
}
} // namespace NZyrEngine
