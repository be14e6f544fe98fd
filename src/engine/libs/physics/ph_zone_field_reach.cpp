// Which bodies a force field may act on, and the bodies within a field's swept reach.
#include "containers/bit_array.h"
#include "containers/error.h"
#include "memory/allocator_set.h"
#include "physics/ph_body.h"
#include "physics/ph_field_params.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
// First flag word: receptive to force fields in the first and the second mode; an early effect body.
constexpr u32 kFieldReceptiveFirst = 0x100;
// Tested when secondMode is set, as CollectFieldReach does; ApplyForceFieldToBody asks for the
// first mode.
constexpr u32 kFieldReceptiveSecond = 0x200;
constexpr u32 kEarlyEffect = 0x20000000;
} // namespace

// Every test can only refuse; a body that passes them all is finally decided by the category and
// mask match.
bool CPhZone::FieldAffectsBody(const SPhFieldParams& field, const CPhBody& body, bool secondMode) const
{
    const u32 state = body.params.stateFlags;
    if (!body.IsSimulated() || (state & (secondMode ? kFieldReceptiveSecond : kFieldReceptiveFirst)) == 0)
        return false;
    const bool fixed = body.IsFixed();
    const bool kinematic = body.IsKinematic();
    // Fixed bodies need their own flag, and a containment field refuses them even with it.
    if (fixed && ((field.flags & SPhFieldParams::kFlagFixedBodies) == 0 ||
                  (field.flags & SPhFieldParams::kFlagContainment) != 0))
        return false;
    if (!fixed && !kinematic && (field.flags & SPhFieldParams::kFlagOrdinaryBodies) == 0)
        return false;
    if ((field.flags & SPhFieldParams::kFlagUnitMass) != 0 &&
        ((state & kEarlyEffect) != 0 || body.IsKinematicWithRadius()))
        return false;
    // A body both fixed and kinematic is judged as fixed only, so this flag does not matter for
    // it.
    if (!fixed && kinematic && (field.flags & SPhFieldParams::kFlagKinematicBodies) == 0)
        return false;
    // A body sharing the field's layer is matched with the field's layer category and mask instead
    // of the general ones. Layer 0 means no layer, so two zeros do not count as shared.
    const bool layered = body.collisionLayer != 0 && body.collisionLayer == field.layer;
    return CPhBody::CollisionMasksMatch(body.collisionCategory, layered ? field.layerCategory : field.category,
                                        body.collisionMask, layered ? field.layerMask : field.mask);
}

// The two zone flags split the bodies into four sets, and a body belongs to exactly one: both its
// kinematic and its effect side must equal the pass's.
bool CPhZone::InCurrentBodySet(const CPhBody& body) const
{
    const bool kinematicPass = (zoneFlags & kZoneFlagKinematicPass) != 0;
    const bool effectPass = (zoneFlags & kZoneFlagEffectPass) != 0;
    const bool effect = (body.params.stateFlags & kEarlyEffect) != 0 || body.IsKinematicWithoutRadius() ||
                        (body.params.featureFlags & CPhBody::kFeatureOwnCategory) != 0;
    return body.IsKinematic() == kinematicPass && effect == effectPass;
}

// Appends to out without clearing it, so the caller empties the list between fields, as
// PrepareForceFieldPass does.
ErrCode CPhZone::CollectFieldReach(const SPhFieldParams& field, const SPhItemHandle& owner, const SPhDop18& swept,
                                   bool earlyOnly, CArray<u32>* out, bool withSleeping)
{
    // A body can turn up in several cells, and its bit keeps it from being listed twice. The extra
    // bit keeps the size above zero in a zone without bodies.
    CBitArray visited;
    if (!visited.Reset(GetCurrentAllocator(), u64(bodies.GetUsedCount()) + 1))
        return ZYR_RAISE(kCodeError, "Physics zone: no memory for the field reach of %u bodies",
                         bodies.GetUsedCount());
    const bool kinematicPass = (zoneFlags & kZoneFlagKinematicPass) != 0;
    // A kinematic pass turns off the first two switches, so withSleeping has no effect there.
    const SFieldWalkSwitches switches = {!kinematicPass, !kinematicPass && withSleeping, kinematicPass};
    ErrCode error = VisitBoxCellsMultiGrid(
        swept, switches,
        [&](const CPhSpatialHash& grid, const SPhGridCell& cell)
        {
            for (u32 l = cell.first; l != CPhSpatialHash::kNone; l = grid.GetLinks()[l].next)
            {
                const u32 index = grid.GetLinks()[l].id;
                if (index >= bodies.GetUsedCount() || visited.Test(index))
                    continue;
                // Marked before the filters, so a refused body is not tested again in the next
                // cell.
                visited.Set(index);
                CPhBody* body = bodies.At(index);
                if (body->self.index == kPhNoIndex || !InCurrentBodySet(*body) ||
                    !FieldAffectsBody(field, *body, true))
                    continue;
                if (IsPairExcluded(body->self, owner) || IsPairIgnored(body->self, owner))
                    continue;
                if (earlyOnly && (body->params.stateFlags & kEarlyEffect) == 0)
                    continue;
                // Sharing a cell only means being near; the body's own bounds must overlap the
                // sweep before it is marked as touched and listed.
                if (!SPhDop18::Overlaps(body->bounds, swept))
                    continue;
                body->params.stateFlags |= CPhBody::kStateTouched;
                out->Add(index);
            }
        });
    // The bits are released whether or not the walk failed. On an error PrepareForceFieldPass
    // skips the field and uses nothing from out.
    visited.Release();
    return error;
}
} // namespace NZyrEngine
