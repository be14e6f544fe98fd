// The per-body work of the zone's sphere-effect stage: partners, sub-step motion, rigid state and transforms.
#include "containers/bit_array.h"
#include "physics/body_grid_walk.h"
#include "physics/particle_geometry.h"
#include "physics/ph_body.h"
#include "containers/error.h"
#include "physics/ph_zone.h"
#include "physics/spin_word.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Extra bounds margin of a sphere-effect body beyond its particle radius and contact margin (units).
constexpr f32 kKinematicBoundsMargin = 0.02f;
// A sphere's share of its own inertia per unit mass: 2/5 r^2.
constexpr f32 kSolidSphere = 0.4f;

constexpr u32 kAcceptsFixed = 0x10000;
constexpr u32 kAcceptsOrdinary = 0x20000;
constexpr u32 kAcceptsKinematic = 0x40000;

// Sets the visited bit of an item; false when it was set before.
bool Visit(CBitArray* visited, u64 bit)
{
    if (visited->Test(bit))
        return false;
    visited->Set(bit);
    return true;
}

// The zone body of a grid item id, null for a free or stale slot.
CPhBody* ItemBody(CPhZone* zone, u32 id)
{
    if (id >= zone->bodies.GetUsedCount())
        return nullptr;
    CPhBody* body = zone->bodies.At(id);
    return body->self.index == kPhNoIndex ? nullptr : body;
}

// Runs walk(visited) with a visited set of one bit per body and per further cluster of the zone.
template <class TWalk> void WithVisitedSet(CPhZone* zone, TWalk&& walk)
{
    CBitArray visited;
    CAllocator* owner = zone->allocator != nullptr ? zone->allocator : GetCurrentAllocator();
    if (!visited.Reset(owner, u64(zone->bodies.GetUsedCount()) + zone->clusterBits + 1))
        return;
    walk(&visited);
}
} // namespace

int CPhBody::AddCandidatePartner(CPhBody* partner, u16 sub)
{
    SPhSphereEffectState& s = sphereEffect;
    u16* tail = nullptr;
    if (partner->IsKinematicWithRadius())
    {
        if (s.candidateHash.Count() != SPhSphereEffectState::kHashBuckets)
        {
            s.candidateHash.Clear();
            const u16 empty = SPhSphereEffectState::kEnd;
            if (!s.candidateHash.AppendCopies(&empty, SPhSphereEffectState::kHashBuckets))
                return 0;
        }
        tail = &s.candidateHash[partner->self.index & (SPhSphereEffectState::kHashBuckets - 1)];
        while (*tail != SPhSphereEffectState::kEnd)
        {
            SPhCandidatePartner& entry = s.candidatePartners[*tail];
            if (entry.partner.IsSameItem(partner->self))
                return 0;
            tail = &entry.link;
        }
    }
    // The table's links are 16 bits wide: a list at its last index takes no more partners.
    if (s.candidatePartners.Count() >= SPhSphereEffectState::kEnd)
        return 0;
    const u16 index = static_cast<u16>(s.candidatePartners.Count());
    const SPhCandidatePartner entry = {partner->self, SPhSphereEffectState::kEnd, sub, 0};
    if (s.candidatePartners.Add(entry) == nullptr)
        return 0;
    // Appending may have moved the entries: the chain's tail is found again by its place.
    if (tail != nullptr)
    {
        u16* link = &s.candidateHash[partner->self.index & (SPhSphereEffectState::kHashBuckets - 1)];
        while (*link != SPhSphereEffectState::kEnd && *link != index)
            link = &s.candidatePartners[*link].link;
        *link = index;
    }
    return 1;
}

void CPhBody::RefreshCandidatePartners()
{
    SPhSphereEffectState& s = sphereEffect;
    s.overlapList.Clear();
    s.contactQueue.Clear();
    CPhZone* z = Zone();
    const CPhSpatialHash* lattice = z != nullptr ? z->grids.grids[SPhZoneHashSet::kStatic] : nullptr;
    const u32 flags = params.stateFlags;
    const bool searches = (flags & kStateActiveSearch) != 0 &&
                          (flags & (kAcceptsFixed | kAcceptsOrdinary | kAcceptsKinematic)) != 0;
    i32 lo[3];
    i32 hi[3];
    ErrCode error = kOk;
    // Bounds that give no cell range (not finite, or too wide for the grid) find no partners; the grid's refusal is
    // logged as a warning and its record released, so far-out bodies never fill the thread's error database.
    const bool ranged =
        searches && lattice != nullptr &&
        lattice->CellRange({bounds.min[0], bounds.min[1], bounds.min[2]}, {bounds.max[0], bounds.max[1], bounds.max[2]},
                           lo, hi, &error);
    if (error != kOk)
        ReportError(error, kLogWarning);
    if (!ranged)
    {
        s.candidatePartners.Clear();
        if (s.candidateHash.Count() != 0)
            s.candidateHash.Fill(0, &SPhSphereEffectState::kEnd, s.candidateHash.Count());
        s.ForgetCells();
        return;
    }
    const i32 range[6] = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
    bool same = true;
    for (u32 i = 0; i < 6; ++i)
        same = same && range[i] == s.candidateCells[i];
    SPhSphereEffectStage& stage = z->sphereEffects;
    if (same && s.walkEpoch == stage.frameEpoch)
        return;
    if (!same)
        stage.cellEpoch.fetch_add(1, std::memory_order_relaxed);
    s.walkEpoch = stage.frameEpoch;
    s.candidatePartners.Clear();
    s.candidateHash.Clear();
    const u16 empty = SPhSphereEffectState::kEnd;
    if (!s.candidateHash.AppendCopies(&empty, SPhSphereEffectState::kHashBuckets))
    {
        s.ForgetCells();
        return;
    }
    const u32 categories =
        ((flags & kAcceptsFixed) != 0 ? CPhZone::kQueryStatic : 0u) |
        ((flags & kAcceptsKinematic) != 0 ? CPhZone::kQueryKinematic : 0u);
    bool walked = false;
    WithVisitedSet(z,
                   [&](CBitArray* visited)
                   {
                       const ErrCode code = z->QueryBoxCollect(
                           bounds, categories,
                           [&](const SPhGridCellKey&, u32 id, u32 extra)
                           {
                               if (id == self.index)
                                   return;
                               const u16 sub = static_cast<u16>(extra);
                               if (!Visit(visited, PhVisitedBit(*z, static_cast<u16>(id), sub)))
                                   return;
                               CPhBody* partner = ItemBody(z, id);
                               if (partner != nullptr && z->CanPartner(this, partner, sub))
                                   AddCandidatePartner(partner, sub);
                           });
                       walked = code == kOk;
                       // Bounds the grids refuse (not finite, too many cells): no partners this frame, the
                       // refusal logged as a warning and its record released.
                       if (!walked)
                           ReportError(code, kLogWarning);
                   });
    if (!walked)
    {
        s.ForgetCells();
        return;
    }
    for (u32 i = 0; i < 6; ++i)
        s.candidateCells[i] = range[i];
}

void CPhBody::CollectOverlappingPartners()
{
    SPhSphereEffectState& s = sphereEffect;
    CPhZone* z = Zone();
    if (z == nullptr)
        return;
    for (const SPhCandidatePartner& candidate : s.candidatePartners)
    {
        CPhBody* partner = z->bodies.Resolve(candidate.partner);
        if (partner == nullptr || !(partner->IsFixed() || partner->IsKinematicWithRadius()))
            continue;
        if (!z->CanPartner(this, partner, candidate.sub))
            continue;
        SPhDop18 other = partner->bounds;
        if (partner->IsFixedClustered())
            partner->GetClusterDop(&other, candidate.sub);
        bool overlap = true;
        for (u32 i = 0; i < SPhDop18::kAxes && overlap; ++i)
            overlap = other.max[i] >= bounds.min[i] && bounds.max[i] >= other.min[i];
        if (overlap)
            s.overlapList.Add((u32(candidate.sub) << 16) | (partner->self.index & 0xFFFFu));
    }
}

void CPhBody::MarkKinematicContacts()
{
    CPhZone* z = Zone();
    if (z == nullptr)
        return;
    // Bounds that miss the stage's kinematic reach meet no body the walk would queue on: the query then asks no
    // grid, and only checks the bounds (the same error for bounds the grids refuse).
    const u32 categories =
        SPhDop18::Overlaps(z->sphereEffects.kinematicReach, bounds) ? CPhZone::kQueryKinematic : 0u;
    WithVisitedSet(z,
                   [&](CBitArray* visited)
                   {
                       const ErrCode code = z->QueryBoxCollect(
                           bounds, categories,
                           [&](const SPhGridCellKey&, u32 id, u32 extra)
                           {
                               if (id == self.index ||
                                   !Visit(visited, PhVisitedBit(*z, static_cast<u16>(id), static_cast<u16>(extra))))
                                   return;
                               CPhBody* item = ItemBody(z, id);
                               // Only sphere-effect bodies listed this frame keep a contact queue.
                               if (item == nullptr || !item->IsKinematicWithRadius() ||
                                   item->listStamp != z->frameNumber || !z->CanCollide(item, this, -1) ||
                                   !SPhDop18::Overlaps(item->bounds, bounds))
                                   return;
                               u32 word = 0;
                               while (!item->lock.compare_exchange_weak(word, 1, std::memory_order_acquire))
                                   word = 0;
                               item->sphereEffect.contactQueue.Add(self.index);
                               item->lock.store(0, std::memory_order_release);
                           });
                       // Bounds the grids refuse mark no contacts: logged as a warning, the record released.
                       if (code != kOk)
                           ReportError(code, kLogWarning);
                   });
}

void CPhBody::LerpFromSweepStart(f32 f)
{
    const u64 n = positions.Count() < sweepStart.Count() ? positions.Count() : sweepStart.Count();
    for (u64 i = 0; i < n; ++i)
        positions[i] = sweepStart[i] * (1.0f - f) + positions[i] * f;
}

void CPhBody::ApplySubstepMotion()
{
    CPhZone* z = Zone();
    const u64 k = z != nullptr ? z->sphereEffects.substepIndex : 0;
    const u64 N = z != nullptr ? z->sphereEffects.substepCount : 1;
    SPhSphereEffectState& s = sphereEffect;
    if (k != 0)
    {
        centre = centre + s.substepOffset;
        referenceCentre = centre;
        CVector4 turn;
        QuatFromRotationVector(&turn, s.substepRotation);
        CVector4 q;
        QuatMultiply(&q, turn, orientation);
        QuatNormalize(&q);
        orientation = q;
        CMatrix33 R;
        QuatToMatrix33(&R, orientation);
        const CVector3 o = GetOrigin();
        frame = {{R.m[0], R.m[1], R.m[2], R.m[3], R.m[4], R.m[5], R.m[6], R.m[7], R.m[8], o.x, o.y, o.z}};
        ApplyRigidPose(1.0f, false);
        s.substepOffset = s.substepRotation = {0.0f, 0.0f, 0.0f};
    }
    if (k != N)
        AdvanceSubstep();
}

void CPhBody::AdvanceSubstep()
{
    const CPhZone* z = Zone();
    const u64 k = z != nullptr ? z->sphereEffects.substepIndex : 0;
    const u64 N = z != nullptr ? z->sphereEffects.substepCount : 1;
    const bool plain = z != nullptr && (z->bodyFlags & CPhZone::kBodyFlagPlainSubSteps) != 0;
    if ((params.behaviourFlags & kBehaviourSubStepScaling) != 0 && !plain && N != 0)
    {
        // Positions sit at k / N of the step (the first sub-step starts from the whole step): scaling toward the
        // sweep start by (k + 1) / k puts them at (k + 1) / N.
        const f32 f = k == 0 ? 1.0f / static_cast<f32>(N) : static_cast<f32>(k + 1) / static_cast<f32>(k);
        LerpFromSweepStart(f);
    }
    UpdateRigidState();
}

void CPhBody::UpdateRigidState()
{
    PhWeightedCentroid(&centre, PositionSpan(), {});
    referenceCentre = centre;
    FitOrientation();
    CMatrix33 R;
    QuatToMatrix33(&R, orientation);
    const CVector3 o = GetOrigin();
    frame = {{R.m[0], R.m[1], R.m[2], R.m[3], R.m[4], R.m[5], R.m[6], R.m[7], R.m[8], o.x, o.y, o.z}};
    ApplyRigidPose(1.0f, false);
    UpdateWorldInertia();
    SPhSphereEffectState& s = sphereEffect;
    s.stepDisplacement = centre - previousCentre;
    CVector4 q;
    QuatMultiply(&q, orientation, QuatConjugate(previousOrientation));
    s.stepRotation = QuatToRotationVector(q);
    UpdateBodyTransforms();
}

void CPhBody::UpdateBodyTransforms()
{
    SPhSphereEffectState& s = sphereEffect;
    CMatrix33 R;
    QuatToMatrix33(&R, orientation);
    const CVector3 o = GetOrigin();
    const SPhKinematicDesc* k = params.kinematicDescriptor;
    const CVector3 pack = k != nullptr ? k->packOffset : CVector3{0.0f, 0.0f, 0.0f};
    CMatrix33 Rt;
    QuatToMatrix33Transposed(&Rt, orientation);
    s.worldToBodyRotation = Rt;
    CVector3 back = o * -1.0f;
    back.MulMatrix33(Rt);
    s.worldToBodyTranslation = back - pack;
    s.bodyToWorldRotation = R;
    CVector3 packed = pack;
    packed.MulMatrix33(R);
    s.bodyToWorldTranslation = o + packed;
}

void CPhBody::UpdateWorldInertia()
{
    // The spheres' tensor about the centre in world axes is the local tensor turned by the orientation; it is
    // taken from the posed particles directly, each a solid sphere of the particle radius.
    const SPhKinematicDesc* k = params.kinematicDescriptor;
    const f64 r = k != nullptr ? k->particleRadius : 0.0;
    CMatrix33d I;
    PhNormalizedInertiaTensor(&I, centre, PositionSpan(), {});
    for (u32 d = 0; d < 3; ++d)
        I.m[d * 4] += kSolidSphere * r * r;
    SetInertiaTensors(I);
}

void CPhBody::GetKinematicBounds(SPhDop18* out) const
{
    const SPhKinematicDesc* k = params.kinematicDescriptor;
    const f32 margin = (k != nullptr ? k->particleRadius + k->contactMargin : 0.0f) + kKinematicBoundsMargin;
    PhBoundsDop(out, PositionSpan(), margin, {});
}
} // namespace NZyrEngine
