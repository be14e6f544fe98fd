/*
 * Turns item handles into record pointers in the current world. A kind-specific getter finds the
 * zone in slot h.zone, then lets one of that zone's pools check index and serial. Zone handles
 * skip the pools, and PhGetItem picks the getter from h.kind. IsActive climbs parent handles
 * through PhGetItem.
 */
#include "physics/ph_item.h"

#include "physics/ph_world.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
// The zone slot a handle names in the current world, null when it names no live zone.
CPhZone* ZoneOf(const SPhItemHandle& h)
{
    if (h.index == kPhNoIndex)
        return nullptr;
    CPhWorld* world = GetCurrentPhWorld();
    // No serial is compared here; the pool's Resolve compares the item's own.
    return world != nullptr ? world->GetZoneAt(h.zone) : nullptr;
}

// Pool is a member pointer fixed at compile time, so the getter called, not h.kind, decides which
// pool is searched.
template <class T, CPhItemPool<T> CPhZone::*Pool> T* Lookup(const SPhItemHandle& h)
{
    CPhZone* zone = ZoneOf(h);
    return zone != nullptr ? (zone->*Pool).Resolve(h) : nullptr;
}
} // namespace

bool CPhItem::IsActive() const
{
    // Parent chains are short and never cyclic; the walk follows them up to the root.
    const CPhItem* item = this;
    for (;;)
    {
        // A disabled ancestor makes everything below it inactive while their own flags stay set:
        // an enabled body under a disabled compound passes the first round and fails here in the
        // second.
        if (item->self.index == kPhNoIndex || (item->flags & kFlagEnabled) == 0)
            return false;
        if (item->parent.index == kPhNoIndex)
            return true;
        item = PhGetItem(item->parent);
        // A parent destroyed since the link was made no longer resolves, so its children count as
        // inactive.
        if (item == nullptr)
            return false;
    }
}

CPhZone* CPhItem::GetZone() const
{
    CPhWorld* world = GetCurrentPhWorld();
    return world != nullptr ? world->GetZoneAt(self.zone) : nullptr;
}

CPhZone* PhGetZone(const SPhItemHandle& h)
{
    CPhWorld* world = GetCurrentPhWorld();
    if (world == nullptr || h.index == kPhNoIndex)
        return nullptr;
    // A zone's slot is in h.index; h.zone is not read.
    CPhZone* zone = world->GetZoneAt(h.index);
    // With serial 7 in the handle and 9 in the slot's zone, the answer is null.
    return zone != nullptr && zone->self.serial == h.serial ? zone : nullptr;
}

CPhBody* PhGetBody(const SPhItemHandle& h)
{
    return Lookup<CPhBody, &CPhZone::bodies>(h);
}
CPhCompound* PhGetCompound(const SPhItemHandle& h)
{
    return Lookup<CPhCompound, &CPhZone::compounds>(h);
}
CPhContact* PhGetContact(const SPhItemHandle& h)
{
    return Lookup<CPhContact, &CPhZone::contacts>(h);
}
CPhRegionEvent* PhGetRegionEvent(const SPhItemHandle& h)
{
    return Lookup<CPhRegionEvent, &CPhZone::regionEvents>(h);
}
CPhForceField* PhGetForceField(const SPhItemHandle& h)
{
    return Lookup<CPhForceField, &CPhZone::forceFields>(h);
}
CPhScript* PhGetScript(const SPhItemHandle& h)
{
    return Lookup<CPhScript, &CPhZone::scripts>(h);
}
CPhSkeleton* PhGetSkeleton(const SPhItemHandle& h)
{
    return Lookup<CPhSkeleton, &CPhZone::skeletons>(h);
}

CPhConstraintEvent* PhGetConstraintEvent(const SPhItemHandle& h)
{
    return Lookup<CPhConstraintEvent, &CPhZone::constraintEvents>(h);
}

CPhPinConstraint* PhGetPinConstraint(const SPhItemHandle& h)
{
    return Lookup<CPhPinConstraint, &CPhZone::pins>(h);
}

CPhInternalConstraints* PhGetConstraintSet(const SPhItemHandle& h)
{
    // The first pool whose record at h.index bears h.serial answers, and later pools are not
    // asked.
    if (CPhInternalConstraints* set = Lookup<CPhDistanceConstraints, &CPhZone::distanceConstraints>(h))
        return set;
    if (CPhInternalConstraints* set = Lookup<CPhShapeConstraints, &CPhZone::shapeConstraints>(h))
        return set;
    return Lookup<CPhPressureConstraints, &CPhZone::pressureConstraints>(h);
}

CPhItem* PhGetItem(const SPhItemHandle& h)
{
    if (h.kind == kPhKindZone)
        return PhGetZone(h);
    if (h.kind == kPhKindBody)
        return PhGetBody(h);
    if (h.kind == kPhKindCompound)
        return PhGetCompound(h);
    if (h.kind == kPhKindForceField)
        return PhGetForceField(h);
    if (h.kind == kPhKindScript)
        return PhGetScript(h);
    if (h.kind == kPhKindRegionEvent)
        return PhGetRegionEvent(h);
    if (h.kind == kPhKindConstraintEvent)
        return PhGetConstraintEvent(h);
    if (h.kind == kPhKindSkeleton)
        return PhGetSkeleton(h);
    if (h.kind == kPhKindPinConstraint)
        return PhGetPinConstraint(h);
    if (h.kind == kPhKindContact)
        return PhGetContact(h);
    // The null handle's empty kind also ends here, and its missing index gives null.
    return PhGetConstraintSet(h);
}
} // namespace NZyrEngine
