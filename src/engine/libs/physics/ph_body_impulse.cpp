/*
 * Decides whether a body takes part in the simulation, spreads impulses over it, wakes it and
 * attaches it to a host body. An impulse is split in turn: a share goes to the root compound, and
 * what is left moves the body rigidly, goes to the struck feature's particles, or both. The shares
 * are measured against impulseScale, and each stage hands on only what the one before left over.
 * Waking and the simulation test apply the same conditions, both using the simulation weight.
 * Attaching keeps the link lists and counts of the two bodies in step.
 */
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
// Impulses whose squared length is below 2^-20 are ignored.
constexpr f32 kSmallestImpulseSquared = 9.536743e-7f;
constexpr f32 kTinyWeight = 1.1920929e-7f;
constexpr u64 kZoneFlagWeightRulesOff = 0x20000;

// The root compound of a body: its compound, then each parent while it resolves.
CPhCompound* RootCompound(const CPhBody& body)
{
    // A body without a compound gives null, which callers take as no compound share. The walk also
    // ends at a compound that names itself as its parent.
    CPhCompound* c = PhGetCompound(body.compound);
    while (c != nullptr)
    {
        CPhCompound* up = PhGetCompound(c->parentCompound);
        if (up == nullptr || up == c)
            break;
        c = up;
    }
    return c;
}
} // namespace

bool CPhBody::IsSimulated() const
{
    if (self.index == kPhNoIndex || (params.behaviourFlags & kBehaviourDisabled) != 0)
        return false;
    return IsSimulatedIn(Zone());
}

// The weight counts only for a body that is not fixed, in a zone whose in-frame flag is set;
// otherwise activity alone decides. Writing the test as !(weight > 0) also turns away a NaN
// weight.
bool CPhBody::IsSimulatedIn(const CPhZone* z) const
{
    if (self.index == kPhNoIndex || (params.behaviourFlags & kBehaviourDisabled) != 0)
        return false;
    if (z != nullptr && (z->zoneFlags & CPhZone::kZoneFlagInFrame) != 0 && !IsFixed() && !(GetSimulationWeight() > 0.0f))
        return false;
    return IsActive();
}

f32 CPhBody::GetSimulationWeight() const
{
    if ((params.behaviourFlags & kBehaviourWeightZero) != 0)
        return 0.0f;
    f32 w = 1.0f;
    const bool ownCategory = (params.featureFlags & kFeatureOwnCategory) != 0;
    // Levels at or below -0.2 give 0, while those between -0.2 and kTinyWeight are raised to
    // kTinyWeight. A level of -0.1 therefore still yields a weight above 0 and passes the test in
    // IsSimulatedIn.
    if (!ownCategory && ((params.stateFlags & kStateSkinDriven) != 0 || IsKinematicWithoutRadius()))
        w = simulationLevel <= -0.2f ? 0.0f : (simulationLevel > kTinyWeight ? simulationLevel : kTinyWeight);
    // Without either weight feature the zone's rules change nothing, and the zone need not be looked up.
    if ((params.featureFlags & (kFeatureWeightZero | kFeatureWeightScaled)) == 0)
        return w;
    const CPhZone* z = Zone();
    // The weight rules also apply when the body has no zone; only a zone with the flag set turns
    // them off.
    if (z == nullptr || (z->zoneFlags & kZoneFlagWeightRulesOff) == 0)
    {
        if ((params.featureFlags & kFeatureWeightZero) != 0 && (params.featureFlags & kFeatureLiftRules) == 0)
            return 0.0f;
        if ((params.featureFlags & kFeatureWeightScaled) != 0)
            w *= weightScale;
    }
    return w;
}

// Fitted from the particle positions and velocities at each call, so it reflects impulses already
// added to the particles.
CVector3 CPhBody::GetAngularVelocity() const
{
    CVector3 w = {0.0f, 0.0f, 0.0f};
    if (IsFixed() || positions.iused == 0)
        return w;
    PhFitAngularVelocity(&w, PositionSpan(), VelocitySpan(), {});
    return w;
}

void CPhBody::ApplyCompoundImpulse(const CVector3& point, const CVector3& J)
{
    MarkTouched();
    // The root compound moves its members together as one rigid whole.
    if (CPhCompound* c = RootCompound(*this))
    {
        c->pendingImpulse.Add(J);
        c->DistributeImpulse(point, J, self);
    }
}

// Returns the part of impulseScale that the compound took, not a fraction of 1, and callers
// subtract it from impulseScale. With impulseScale 2 and compoundShare 0.25 it returns 0.5,
// leaving 1.5 for the body. Without a compound it returns 0 and the body takes everything. The
// root's lastImpulse gets the unscaled J, even when the share is 0.
f32 CPhBody::ApplyCompoundShare(const CVector3& point, const CVector3& J)
{
    CPhCompound* root = RootCompound(*this);
    if (root == nullptr)
        return 0.0f;
    root->lastImpulse = J;
    const f32 c = params.impulseScale * params.compoundShare;
    if (c > 0.0f)
        ApplyCompoundImpulse(point, c * J);
    return c;
}

bool CPhBody::ApplyImpulseAtPoint(const CVector3& point, const CVector3& J)
{
    if (LengthSquared(J) < kSmallestImpulseSquared)
        return false;
    const f32 c = ApplyCompoundShare(point, J);
    const f32 rest = params.impulseScale - c;
    if (rest > 0.0f)
        ApplyRigidImpulse(point, rest * J, savedInverseMass, centre, inverseInertia);
    return true;
}

bool CPhBody::ApplyImpulseAtFeature(const SPhFeatureRef& feature, const CVector3& J)
{
    if (LengthSquared(J) < kSmallestImpulseSquared)
        return false;
    const f32 c = ApplyCompoundShare(GetFeaturePoint(feature), J);
    const f32 rest = params.impulseScale - c;
    if (rest > 0.0f)
        ApplyLocalImpulse(feature, rest * J);
    return true;
}

bool CPhBody::ApplyImpulseAtFeaturePoint(const CVector3& point, const SPhFeatureRef& feature, const CVector3& J)
{
    if (LengthSquared(J) < kSmallestImpulseSquared)
        return false;
    const f32 c = ApplyCompoundShare(point, J);
    // rigidShare divides only what the compound left. With impulseScale 2, c 0.5 and rigidShare
    // 0.4, the rigid part is 0.6 and the feature gets 0.9.
    const f32 g = (params.impulseScale - c) * params.rigidShare;
    if (g > 0.0f)
        ApplyRigidImpulse(point, g * J, savedInverseMass, centre, inverseInertia);
    const f32 rest = params.impulseScale - c - g;
    if (rest > 0.0f)
        ApplyLocalImpulse(feature, rest * J);
    return true;
}

// Adds to each particle the velocity a rigid body would gain at that place. With inverse mass 0.5,
// an identity inverse inertia, J (0, 4, 0) and the point at c + (1, 0, 0), dv is (0, 2, 0) and dw
// is (0, 0, 2): a particle at the point gains (0, 4, 0), and one at c - (1, 0, 0) gains nothing.
void CPhBody::ApplyRigidImpulse(const CVector3& point, const CVector3& J, f32 inverseMassValue, const CVector3& c,
                                const CMatrix33& inverseInertiaValue)
{
    if (IsFixed())
        return;
    MarkTouched();
    const CVector3 dv = inverseMassValue * J;
    CVector3 dw = Cross(point - c, J);
    dw.MulMatrix33(inverseInertiaValue);
    // The inverse mass is applied here, so the inverse inertia passed in must be the one for unit
    // mass.
    dw = dw * inverseMassValue;
    for (u64 i = 0; i < velocities.iused; ++i)
        velocities[i].Add(dv + Cross(dw, positions[i] - c));
    linearVelocity.Add(dv);
}

void CPhBody::ApplyLocalImpulse(const SPhFeatureRef& feature, const CVector3& J)
{
    if (IsFixed())
        return;
    MarkTouched();
    const u64 n = velocities.iused;
    // Scaled by the particle count because only a few particles take it. With inverse mass 0.1, 20
    // particles and J of length 3, D has length 6; given to one particle, that raises the average
    // velocity by 6 / 20 = 0.3, which is J times the inverse mass.
    const CVector3 D = J * (savedInverseMass * static_cast<f32>(n));
    const SPhMeshDesc* mesh = params.meshDescriptor;
    switch (feature.kind)
    {
    case SPhFeatureRef::kKindParticle:
        if (feature.index < n)
            velocities[feature.index].Add(D);
        break;
    case SPhFeatureRef::kKindTriangle:
        if (mesh != nullptr && feature.index < mesh->triangles.count)
        {
            const u32* v = mesh->triangles.data[feature.index].vertex;
            // For a triangle, t is the weight of the first vertex; for an edge it is the position
            // along the edge.
            AddTriangleVelocity(v[0], v[1], v[2], D * (1.0f / 3.0f), feature.t, feature.w1, feature.w2);
        }
        break;
    case SPhFeatureRef::kKindEdge:
        if (mesh != nullptr && feature.index < mesh->edges.count)
        {
            // The feature point is (1 - t) p0 + t p1, so the first end takes the (1 - t) share.
            const u32* e = mesh->edges.data[feature.index].particle;
            if (e[0] < n)
                velocities[e[0]].Add(D * (0.5f * (1.0f - feature.t)));
            if (e[1] < n)
                velocities[e[1]].Add(D * (0.5f * feature.t));
        }
        break;
    default:
        break;
    }
}

void CPhBody::AddTriangleVelocity(u32 i0, u32 i1, u32 i2, const CVector3& dv, f32 w0, f32 w1, f32 w2)
{
    const u64 n = velocities.iused;
    if (i0 < n)
        velocities[i0].Add(dv * w0);
    if (i1 < n)
        velocities[i1].Add(dv * w1);
    if (i2 < n)
        velocities[i2].Add(dv * w2);
}

// The early returns match IsSimulatedIn, so a body that is not simulated stays as it is. A body
// neither fixed nor kinematic goes through the first branch, the only one to use the two
// arguments. Kinematic bodies only have their timer and cell ranges reset.
void CPhBody::Wake(bool resetRestTimer, bool wakeNeighbours)
{
    if (self.index == kPhNoIndex || (params.behaviourFlags & kBehaviourDisabled) != 0)
        return;
    CPhZone* z = Zone();
    if (z != nullptr && (z->zoneFlags & CPhZone::kZoneFlagInFrame) != 0 && !IsFixed() && !(GetSimulationWeight() > 0.0f))
        return;
    if (!IsActive())
        return;
    if (!IsFixed() && !IsKinematic())
    {
        // Read before sleepStamp is cleared, since the later steps need the old state. The body
        // leaves the grid while still marked asleep and goes back in once the mark is gone.
        const bool wasAsleep = IsAsleep();
        if (wasAsleep)
            RemoveFromGrid();
        sleepStamp = 0;
        if (resetRestTimer)
            restTimer = 0;
        if (wasAsleep)
            InsertIntoGrid();
        if (wakeNeighbours)
            WakeLinked();
        // An asleep compound wakes with its bodies (the chain clears its asleep bit before it wakes them).
        if (wasAsleep)
            if (CPhCompound* c = PhGetCompound(compound); c != nullptr && (c->compoundFlags & CPhCompound::kFlagAsleep) != 0)
                c->WakeChain();
        if (wasAsleep && z != nullptr && (z->zoneFlags & CPhZone::kZoneFlagSolving) != 0)
            z->wakeLists[(params.stateFlags & kStateSkinDriven) != 0 ? 1 : 0].Add(self.index);
        return;
    }
    if (!IsKinematic())
        return;
    if ((params.featureFlags & kFeatureOwnCategory) != 0)
        return;
    // A kinematic body at or below its delay is already awake. With a delay of 30, a timer of 31
    // is set to 29, so a second call stops here and does not list the body again. Fixed bodies
    // skip this test.
    if (!IsFixed() && sleepTimer <= params.sleepDelay)
        return;
    // One below the delay marks the body just awake; a delay of 0 stays at 0 instead of wrapping.
    sleepTimer = params.sleepDelay > 0 ? params.sleepDelay - 1 : 0;
    cellRanges[0] = SPhCellRange();
    cellRanges[1] = SPhCellRange();
    if (z != nullptr && (z->zoneFlags & CPhZone::kZoneFlagSolving) != 0)
        z->wakeLists[IsKinematicWithRadius() ? 2 : 3].Add(self.index);
}

bool CPhBody::AttachToHost(const SPhItemHandle& host)
{
    if (IsFixed() || IsKinematicWithRadius() || params.meshDescriptor == nullptr)
        return false;
    bool any = false;
    const auto& points = params.meshDescriptor->attachmentPoints;
    // The call stands left of the || so that every point is tried, even after one has succeeded.
    for (u32 i = 0; i < points.count; ++i)
        any = AttachPoint(points.data[i].identifier, host) || any;
    return any;
}

bool CPhBody::AttachPoint(u64 identifier, const SPhItemHandle& hostHandle)
{
    CPhBody* host = PhGetBody(hostHandle);
    if (host == nullptr || IsFixed() || IsKinematicWithRadius() || host->IsFixed() || host->IsKinematicWithRadius())
        return false;
    const SPhMeshDesc* mine = params.meshDescriptor;
    const SPhMeshDesc* theirs = host->params.meshDescriptor;
    if (mine == nullptr || theirs == nullptr)
        return false;
    // Finds the first entry with the identifier. Stopping at 0xFFFF keeps the 16-bit counter from
    // wrapping and looping for ever on a longer list.
    auto find = [identifier](const auto& list, u16* out) {
        for (u16 i = 0; i < list.count && i != 0xFFFF; ++i)
            if (list.data[i].identifier == identifier)
            {
                *out = i;
                return true;
            }
        return false;
    };
    u16 hostPoint;
    u16 ownPoint;
    u16 record;
    // All three lookups come before any change, so a failed one leaves an earlier attachment of
    // this point in place.
    if (!find(theirs->attachmentPoints, &hostPoint) || !find(mine->attachmentPoints, &ownPoint) ||
        !find(mine->attachmentRecords, &record))
        return false;
    // A point attached before lets go of its old host first: the links of both bodies name the new host only.
    for (u64 i = attachments.iused; i-- > 0;)
        if (attachments[i].identifier == identifier)
        {
            Unlink(self, self, attachments[i].host);
            attachments.RemoveAt(i);
        }
    const SPhAttachment entry = {identifier, host->self, hostPoint, ownPoint, record, 0};
    attachments.Add(entry);
    // Both bodies count the link and list this body as the linked item, while each lists the other
    // in linkedBodies. The counts go up per attachment, so two points on one host add 2 to each
    // side.
    ++linkCount;
    linkedItems.Add(self);
    ++host->linkCount;
    host->linkedItems.Add(self);
    linkedBodies.Add(host->self);
    host->linkedBodies.Add(self);
    return true;
}
} // namespace NZyrEngine
