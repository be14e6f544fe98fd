// The pair filter: which two bodies of a zone may meet.
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
bool Has(const CPhBody* body, u32 flag)
{
    return (body->params.stateFlags & flag) != 0;
}

// CPhBody::IsSimulated, its common case decided from the body record alone: a live, enabled body without a parent
// whose own flags give it a simulation weight of 1 (not weight-zero, skin-driven or kinematic, no weight features),
// so that neither the parent chain nor the zone's in-frame weight rule can turn it off. Every other body asks the
// full test, which looks up its zone and walks its parents.
bool IsSimulatedPlain(const CPhBody* body)
{
    constexpr u32 kBehaviour = CPhBody::kBehaviourDisabled | CPhBody::kBehaviourWeightZero;
    constexpr u32 kStates = CPhBody::kStateSkinDriven | CPhBody::kStateKinematic;
    constexpr u32 kFeatures = CPhBody::kFeatureWeightZero | CPhBody::kFeatureWeightScaled;
    if (body->self.index != kPhNoIndex && (body->params.behaviourFlags & kBehaviour) == 0 &&
        (body->params.stateFlags & kStates) == 0 && (body->params.featureFlags & kFeatures) == 0 &&
        (body->flags & CPhItem::kFlagEnabled) != 0 && body->parent.index == kPhNoIndex)
        return true;
    return body->IsSimulated();
}
} // namespace

SPhItemHandle CPhZone::RootCompoundOf(const CPhBody* body)
{
    SPhItemHandle root = kPhNullHandle;
    const CPhCompound* compound = compounds.Resolve(body->compound);
    if (compound != nullptr)
        root = body->compound;
    // A compound chain is bounded by the pool: a cycle cannot keep the walk going.
    for (u32 steps = 0; compound != nullptr && steps < compounds.GetUsedCount(); ++steps)
    {
        const CPhCompound* parent = compounds.Resolve(compound->parentCompound);
        if (parent == nullptr)
            break;
        root = compound->parentCompound;
        compound = parent;
    }
    return root;
}

bool CPhZone::CanCollide(const CPhBody* a, const CPhBody* b, i32 kind)
{
    if (!IsSimulatedPlain(a) || !IsSimulatedPlain(b))
        return false;
    const bool fixedA = a->IsFixed();
    const bool fixedB = b->IsFixed();
    // Early effect bodies meet fixed bodies only.
    if (!fixedA && !fixedB && (Has(a, kFilterEarlyEffect) || Has(b, kFilterEarlyEffect)))
        return false;
    const SPhItemHandle rootA = RootCompoundOf(a);
    if (rootA.index != kPhNoIndex)
    {
        const SPhItemHandle rootB = RootCompoundOf(b);
        if (rootB.index == rootA.index && rootB.serial == rootA.serial)
            return false;
    }
    const u32 groupA = a->collisionGroup;
    const u32 groupB = b->collisionGroup;
    if (stampWords[kGroupModeWord] != 0)
    {
        // One group never meets itself; ungrouped bodies share group 0.
        if (groupA == groupB)
            return false;
    }
    else if (!Has(a, kFilterCollides) || !Has(b, kFilterCollides))
        return false;
    if ((groupA != 0 && !Has(b, kFilterAcceptsGrouped)) || (groupB != 0 && !Has(a, kFilterAcceptsGrouped)))
        return false;
    if ((fixedA && !Has(b, kFilterAcceptsFixed)) || (fixedB && !Has(a, kFilterAcceptsFixed)))
        return false;
    const bool kinematicA = Has(a, CPhBody::kStateKinematic);
    const bool kinematicB = Has(b, CPhBody::kStateKinematic);
    if ((kinematicA && !Has(b, kFilterAcceptsKinematic)) || (kinematicB && !Has(a, kFilterAcceptsKinematic)))
        return false;
    const bool ordinaryA = groupA == 0 && !fixedA && !kinematicA;
    const bool ordinaryB = groupB == 0 && !fixedB && !kinematicB;
    if ((ordinaryA && !Has(b, kFilterAcceptsOrdinary)) || (ordinaryB && !Has(a, kFilterAcceptsOrdinary)))
        return false;
    if ((groupA != 0 && kinematicB) || (groupB != 0 && kinematicA))
        return false;
    // Bodies of one layer meet by the layer's categories and masks, or never with kFilterLayerApart.
    const bool sharedLayer = a->collisionLayer != 0 && a->collisionLayer == b->collisionLayer;
    if (sharedLayer && ((a->thirdFlags & kFilterLayerApart) != 0 || (b->thirdFlags & kFilterLayerApart) != 0))
        return false;
    const bool masks = sharedLayer ? CPhBody::CollisionMasksMatch(a->zoneState.layerCategory,
                                                                  b->zoneState.layerCategory,
                                                                  a->zoneState.layerMask, b->zoneState.layerMask)
                                   : CPhBody::CollisionMasksMatch(a->collisionCategory, b->collisionCategory,
                                                                  a->collisionMask, b->collisionMask);
    if (!masks)
        return false;
    // Pairs game code keeps apart, then pairs kept apart until they have separated (per cluster kind).
    return !IsPairExcluded(a->self, b->self) && !separationSet.HasPair(a->self, b->self, static_cast<u16>(kind));
}

bool CPhZone::IsPairExcluded(const SPhItemHandle& a, const SPhItemHandle& b)
{
    return exceptionSet.HasPair(a, b, CPhPairSet::kNone);
}

bool CPhZone::IsPairIgnored(const SPhItemHandle& a, const SPhItemHandle& b)
{
    return separationSet.HasPair(a, b, CPhPairSet::kNone);
}
} // namespace NZyrEngine
