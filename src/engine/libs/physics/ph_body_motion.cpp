/*
 * Switches a body between dynamic, kinematic and fixed motion and keeps its storage, its entries
 * in the zone's grids and its own cell grids in step with that type. The state flags choose the
 * zone grid, so a switch takes the body out of its grid first, then changes flags, masses and
 * particle storage, and enters it again near the end. Whole-body entry, cluster entry and the
 * stepped variants share gridSlot, the head of the body's item chain. Other methods carry wakes
 * and unlinking to joined bodies and bring constraint sets back in line with the rest positions.
 */
#include "physics/internal_constraints.h"
#include "physics/feature_bounds.h"
#include "physics/ph_body.h"
#include "physics/pin_constraint.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"
#include "physics/pressure_constraints.h"
#include "physics/shape_constraints.h"
#include "containers/error.h"
#include "physics/spatial_hash.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// The zone grid of the body's motion type.
CPhSpatialHash* GridOf(const CPhBody& body, CPhZone* zone)
{
    if (zone == nullptr)
        return nullptr;
    // The tests go by precedence: a kinematic body is filed as kinematic even when asleep, and a
    // fixed one that sleeps stays in the static grid.
    u32 which = SPhZoneHashSet::kDynamic;
    if (body.IsKinematic())
        which = SPhZoneHashSet::kKinematic;
    else if (body.IsFixed())
        which = SPhZoneHashSet::kStatic;
    else if (body.IsAsleep())
        which = SPhZoneHashSet::kSleeping;
    return zone->grids.grids[which];
}

void InsertUnder(CPhSpatialHash* grid, const SPhDop18& b, u16 item, bool dopForm)
{
    if (b.IsEmpty())
        return;
    // Bounds the grid refuses (not finite, too many cells) leave the entry without cells: the refusal is logged as
    // a warning and its record released, so far-out bodies never fill the thread's error database.
    ErrCode result = dopForm ? grid->InsertDop(b, item)
                             : grid->InsertBox({b.min[0], b.min[1], b.min[2]}, {b.max[0], b.max[1], b.max[2]}, item);
    if (result != kOk)
        ReportError(result, kLogWarning);
}
} // namespace

void CPhBody::MarkTouched()
{
    params.stateFlags |= kStateTouched;
    if (setupInProgress == 0)
    {
        sleepTimer = 0;
        cellGridsValid = 0;
    }
}

// A kinematic body or a member of a live compound ignores the request. ConvertToKinematic cannot
// be undone through these methods: it clears the fixed flag, and ConvertToDynamic returns for a
// body that is not fixed.
void CPhBody::MakeDynamic()
{
    if (!IsKinematic() && PhGetCompound(compound) == nullptr)
        ConvertToDynamic();
}

void CPhBody::MakeKinematic()
{
    if (!IsKinematic() && PhGetCompound(compound) == nullptr)
        ConvertToKinematic();
}

void CPhBody::MakeFixed()
{
    if (!IsKinematic() && PhGetCompound(compound) == nullptr)
        ConvertToFixed();
}

void CPhBody::ConvertToDynamic()
{
    if (!IsFixed())
        return;
    // Has to come before the flags change, because gridSlot indexes the items of the grid that the
    // old flags select.
    RemoveFromGrid();
    params.stateFlags = (params.stateFlags | kStateTouched) & ~kStateFixed;
    Thaw();
    if (setupInProgress == 0)
    {
        sleepTimer = 0;
        cellGridsValid = 0;
        Wake(true, true);
    }
    // FillCellGrid matches a triangle's stamp with cellGridStamp on a fixed body and with the
    // caller's stamp on others. Clearing the cached states keeps stamps taken under one rule from
    // being read under the other.
    std::memset(static_cast<void*>(triangleStates.Data()), 0, triangleStates.iused * sizeof(SPhTriangleState));
    std::memset(static_cast<void*>(particleStates.Data()), 0, particleStates.iused * sizeof(SPhFeatureState));
    std::memset(static_cast<void*>(edgeStates.Data()), 0, edgeStates.iused * sizeof(SPhFeatureState));
    EnterGrid();
    UpdateCategory(false);
}

// Works from both dynamic and fixed. The particle set may be replaced on the way, so the zone grid
// is entered only once the new bounds stand.
void CPhBody::ConvertToKinematic()
{
    if (IsKinematic())
        return;
    RemoveFromGrid();
    DestroyCellGrids();
    Thaw();
    if (setupInProgress == 0)
    {
        sleepTimer = 0;
        cellGridsValid = 0;
    }
    restTimer = 0;
    sleepStamp = 0;
    params.stateFlags = ((params.stateFlags | kStateTouched) & ~kStateFixed) | kStateKinematic;
    if (IsKinematicWithRadius())
        SwitchToKinematicParticles();
    CreateCellGrids();
    EnterGrid();
    UpdateCategory(false);
}

void CPhBody::ConvertToFixed()
{
    Wake(true, true);
    if (IsFixed())
        return;
    RemoveFromGrid();
    params.stateFlags |= kStateTouched | kStateFixed;
    Freeze();
    std::memset(static_cast<void*>(triangleStates.Data()), 0, triangleStates.iused * sizeof(SPhTriangleState));
    std::memset(static_cast<void*>(particleStates.Data()), 0, particleStates.iused * sizeof(SPhFeatureState));
    std::memset(static_cast<void*>(edgeStates.Data()), 0, edgeStates.iused * sizeof(SPhFeatureState));
    RebuildCellGrids(-1);
    EnterGrid();
    UpdateCategory(false);
}

// Parks the masses and the sweep-start array and makes sweepStart an alias of positions, so that
// both ends of a particle's sweep are the same memory. A non-null savedSweepStart marks the body
// as frozen until Thaw puts the array back.
void CPhBody::Freeze()
{
    // Freezing twice would park the positions as the sweep-start storage.
    if (savedSweepStart != nullptr)
        return;
    savedMass = params.mass;
    savedInverseMass = params.inverseMass;
    params.mass = kPhInfinity;
    params.inverseMass = 0.0f;
    if (!IsClustered())
    {
        previousCentre = centre;
        previousReferenceCentre = referenceCentre;
        linearVelocity = previousLinearVelocity = {0.0f, 0.0f, 0.0f};
        for (u64 i = 0; i < positions.iused; ++i)
        {
            sweepStart[i] = positions[i];
            velocityCorrections[i] = {0.0f, 0.0f, 0.0f};
            velocities[i] = {0.0f, 0.0f, 0.0f};
            contactRecords[i].stamp = 0;
        }
    }
    const u64 n = sweepStart.iused;
    savedSweepStart = sweepStart.Data();
    sweepStart.AttachFixed(positions.Data(), n);
    sweepStart.iused = n;
}

// The masses are written back before the frozen test, so also for a dynamic body that
// ConvertToKinematic passes in; savedMass and savedInverseMass must therefore be valid without a
// freeze.
void CPhBody::Thaw()
{
    params.mass = savedMass;
    params.inverseMass = savedInverseMass;
    if (savedSweepStart == nullptr)
        return;
    // The parked array is reattached with the present particle count, so the particle arrays may
    // not grow while the body is frozen. Copying the positions into it gives the first sweep after
    // the thaw zero length.
    const u64 n = positions.iused;
    sweepStart.AttachFixed(savedSweepStart, n);
    sweepStart.iused = n;
    savedSweepStart = nullptr;
    for (u64 i = 0; i < n; ++i)
        sweepStart[i] = positions[i];
}

void CPhBody::SetEnabled(bool enabled, bool update)
{
    SetEnabledFlag(enabled);
    if (!update)
        return;
    if (enabled)
        InsertIntoGrid();
    else
        RemoveFromGrid();
}

void CPhBody::InsertIntoGrid()
{
    if (setupInProgress != 0)
        return;
    ResetBounds();
    EnterGrid();
}

// A fixed clustered body keeps the default-constructed bounds, as its grid entries take theirs per
// cluster from GetClusterDop. Setting all three copies alike leaves no trace of earlier movement
// in them.
void CPhBody::ResetBounds()
{
    SPhDop18 b;
    if (!IsFixedClustered())
        ComputeBounds(&b, -1);
    bounds = previousBounds = stepStartBounds = b;
    if (CPhZone* z = Zone())
        z->CopyBodyBounds(*this);
}

void CPhBody::EnterGrid() { EnterGridWithBounds(GridOf(*this, Zone()), bounds, !IsKinematic()); }

// Adds items on the first entry and reuses them while gridSlot is set. The slot is an index into
// one particular grid, so a body must have left any other grid before it enters this one.
void CPhBody::EnterGridWithBounds(CPhSpatialHash* grid, const SPhDop18& b, bool dopForm)
{
    // Bounds written by hand before the body enters a grid reach the zone's copy here.
    if (CPhZone* z = Zone())
        z->CopyBodyBounds(*this);
    if (grid == nullptr)
        return;
    const u16 id = static_cast<u16>(self.index);
    if (IsFixedClustered())
    {
        const u32 k = params.meshDescriptor->clusters.count;
        if (gridSlot == kNoGridSlot)
        {
            u16 head = CPhSpatialHash::kNoItem;
            // Each new item goes in front of the chain and carries its cluster in extra: three
            // clusters are walked as 2, 1, 0. If the grid runs out of items, the chain built so
            // far is used.
            for (u32 i = 0; i < k; ++i)
            {
                const u16 item = grid->AddItem(id, static_cast<u16>(i), head);
                if (item == CPhSpatialHash::kNoItem)
                    break;
                head = item;
            }
            gridSlot = static_cast<i16>(head);
        }
        for (u16 item = static_cast<u16>(gridSlot); item != CPhSpatialHash::kNoItem;
             item = grid->GetItems()[item].next)
        {
            SPhDop18 d;
            GetClusterDop(&d, grid->GetItems()[item].extra);
            InsertUnder(grid, d, item, dopForm);
        }
        return;
    }
    if (gridSlot == kNoGridSlot)
    {
        const u16 item = grid->AddItem(id, kWholeBody, CPhSpatialHash::kNoItem);
        if (item == CPhSpatialHash::kNoItem)
            return;
        gridSlot = static_cast<i16>(item);
    }
    InsertUnder(grid, b, static_cast<u16>(gridSlot), dopForm);
}

// Splits the triangles into consecutive runs, one per grid. The size is rounded up, then lowered
// by one if the grids before the last would pass the end. 10 triangles in 4 grids give 3, 3, 3, 1.
// With 5 in 4, size 2 would need 6 for the first three, so it drops to 1 and the runs are 1, 1, 1,
// 2.
void CPhBody::CellGridRange(u32 i, u32 gridCount, u32 triangles, u32* first, u32* count)
{
    if (gridCount == 0)
    {
        *first = *count = 0;
        return;
    }
    u32 c = (triangles + gridCount - 1) / gridCount;
    if (static_cast<u64>(gridCount - 1) * c > triangles)
        --c;
    const u64 start = static_cast<u64>(i) * c;
    if (i + 1 < gridCount)
    {
        *first = static_cast<u32>(start);
        *count = c;
        return;
    }
    // The last grid takes whatever remains.
    *first = static_cast<u32>(start);
    *count = start < triangles ? static_cast<u32>(triangles - start) : 0;
}

// A kinematic body without its own category is skipped and its valid mark stays as it was. On a
// fixed clustered body the grid index is also the cluster index, so there may be no more grids
// than clusters.
void CPhBody::RebuildCellGrids(i32 stamp)
{
    if (IsKinematic() && (params.featureFlags & kFeatureOwnCategory) == 0)
        return;
    CPhZone* z = Zone();
    const SPhMeshDesc* mesh = params.meshDescriptor;
    const u32 a = static_cast<u32>(cellGrids.iused);
    const u32 T = mesh != nullptr ? mesh->collisionTriangleCount : 0;
    if (z != nullptr)
        cellGridStamp = z->cellGridStamp;
    const CVector3 reference = z != nullptr ? z->referencePoint : CVector3{0, 0, 0};
    for (u32 i = 0; i < a; ++i)
    {
        CPhSpatialHash* grid = cellGrids[i];
        if (grid == nullptr)
            continue;
        grid->Reset();
        u32 first;
        u32 count;
        if (IsFixedClustered())
        {
            first = mesh->clusters.data[i].firstTriangle;
            count = mesh->clusters.data[i].triangleCount;
        }
        else
            CellGridRange(i, a, T, &first, &count);
        FillCellGrid(grid, first, count, stamp, reference);
    }
    cellGridsValid = 1;
}

void CPhBody::RefreshTriangleShape(u32 triangle, const CVector3& reference, i32 stamp)
{
    UpdateTriangleState(triangle, stamp);
    const u32* v = params.meshDescriptor->triangles.data[triangle].vertex;
    SPhTriangleShape& shape = triangleShapes[triangle];
    for (u32 k = 0; k < 3; ++k)
        shape.corner[k] = FeatureVertex(v[k]) - reference;
    PhInflateTriangle(&shape.corner[0], &shape.corner[1], &shape.corner[2], kPhCellGridInflation);
}

// Files a run of triangles by their bounds, first refreshing those whose stamp is out of date or
// whose bounds are empty. The run is cut to both the mesh list and the state array. If the grid
// has no item left, filing stops there.
void CPhBody::FillCellGrid(CPhSpatialHash* grid, u32 first, u32 count, i32 stamp, const CVector3& reference)
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr || grid == nullptr)
        return;
    const u32 wanted = IsFixed() ? cellGridStamp : static_cast<u32>(stamp);
    const u32 end = first + count;
    const u32 limit = static_cast<u32>(triangleStates.iused) < mesh->triangles.count
                          ? static_cast<u32>(triangleStates.iused)
                          : mesh->triangles.count;
    for (u32 t = first; t < end && t < limit; ++t)
    {
        if (triangleStates[t].stamp != wanted || triangleStates[t].bounds.IsEmpty())
        {
            RefreshTriangleShape(t, reference, stamp);
        }
        const u16 item = grid->AddItem(static_cast<u16>(self.index), static_cast<u16>(t), CPhSpatialHash::kNoItem);
        if (item == CPhSpatialHash::kNoItem)
            return;
        InsertUnder(grid, triangleStates[t].bounds, item, true);
    }
}

// The mode is settled first. While the zone is solving, sleeping linked bodies get only
// Wake(false, false); otherwise those not in set-up also have their sleep timer reset and their
// cell grids marked stale.
void CPhBody::WakeLinked()
{
    CPhZone* z = Zone();
    neighbourWakeMode = z != nullptr && (z->zoneFlags & CPhZone::kZoneFlagSolving) != 0 ? 1 : 0;
    CPhSpatialHash* sleepingGrid = z != nullptr ? z->grids.grids[SPhZoneHashSet::kSleeping] : nullptr;
    if (sleepingGrid != nullptr && (params.stateFlags & (kStateWakeSleepingNeighbours | kStateWakeKinematicNeighbours)) != 0)
    {
        // The region-walk flag belongs to the grid, which other bodies share, so it is raised for
        // this one call and lowered again.
        sleepingGrid->SetFlags(sleepingGrid->GetFlags() | CPhSpatialHash::kFlagRegionWalk);
        sleepingGrid->WakeNeighbours(bounds, this);
        sleepingGrid->SetFlags(sleepingGrid->GetFlags() & ~CPhSpatialHash::kFlagRegionWalk);
    }
    // Linked skeletons wake unless a skinned one drives this body (a kinematic or skin-driven body of its own).
    const bool driven = (params.stateFlags & (kStateKinematic | kStateSkinDriven)) != 0;
    for (const SPhItemHandle& h : linkedItems)
        if (CPhSkeleton* s = PhGetSkeleton(h); s != nullptr && (s->GetKind() != CPhSkeleton::kKindSkinned || !driven))
            s->Wake();
    for (const SPhItemHandle& h : linkedBodies)
    {
        CPhBody* other = PhGetBody(h);
        if (other == nullptr || !other->IsAsleep())
            continue;
        if (neighbourWakeMode != 0)
            other->Wake(false, false);
        else if (other->setupInProgress == 0)
        {
            other->sleepTimer = 0;
            other->cellGridsValid = 0;
            other->Wake(true, false);
        }
    }
}

// Removes the link from both bodies; a handle that no longer resolves is passed over. Each body's
// lock is released before the other's is taken, so two workers unlinking the same pair in opposite
// order cannot block each other.
void CPhBody::Unlink(const SPhItemHandle& link, const SPhItemHandle& a, const SPhItemHandle& b)
{
    auto drop = [&](const SPhItemHandle& me, const SPhItemHandle& other) {
        CPhBody* body = PhGetBody(me);
        if (body == nullptr)
            return;
        // Pins of one body may break in the same solver iteration on different workers.
        u32 expected = 0;
        // A failed exchange writes the value it saw into expected, so that has to go back to 0, or
        // the next try would succeed on a held lock.
        while (!body->lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            expected = 0;
        for (u64 i = 0; i < body->linkedItems.iused; ++i)
            if (body->linkedItems[i].IsSameItem(link))
            {
                body->linkedItems.RemoveSwap(i);
                --body->linkCount;
                break;
            }
        // RemoveSwap fills the gap from the end; walking backwards means that the entry moved in
        // has already been checked.
        for (u64 i = body->linkedBodies.iused; i-- > 0;)
            if (body->linkedBodies[i].IsSameItem(other))
                body->linkedBodies.RemoveSwap(i);
        body->lock.store(0, std::memory_order_release);
    };
    drop(a, b);
    drop(b, a);
}
} // namespace NZyrEngine

namespace NZyrEngine
{
void CPhBody::EnterDynamicGrid()
{
    CPhZone* z = Zone();
    if (z != nullptr)
        EnterGridWithBounds(z->grids.grids[SPhZoneHashSet::kDynamic], bounds, false);
}

// Spreads a grid entry over several calls: start at step 0 and go up by one while it returns 1.
// Step 0 sets the bounds and builds the item chain that later steps need. With 3 clusters, steps 0
// and 1 return 1 and step 2 returns 0.
int CPhBody::InsertIntoGridStep(u64 step)
{
    if (step == 0)
    {
        SPhDop18 b;
        if (!IsFixedClustered())
            ComputeBounds(&b, -1);
        bounds = previousBounds = stepStartBounds = b;
        if (CPhZone* z = Zone())
            z->CopyBodyBounds(*this);
    }
    if (!IsFixedClustered())
    {
        EnterGrid();
        return 0;
    }
    CPhZone* z = Zone();
    CPhSpatialHash* grid = z != nullptr ? z->grids.grids[SPhZoneHashSet::kStatic] : nullptr;
    const u64 k = params.meshDescriptor->clusters.count;
    if (step >= k || grid == nullptr)
        return 0;
    if (step == 0 && gridSlot == kNoGridSlot)
    {
        u16 head = CPhSpatialHash::kNoItem;
        for (u32 i = 0; i < k; ++i)
        {
            const u16 item = grid->AddItem(static_cast<u16>(self.index), static_cast<u16>(i), head);
            if (item == CPhSpatialHash::kNoItem)
                break;
            head = item;
        }
        gridSlot = static_cast<i16>(head);
    }
    // The chain starts with the last cluster added, so step 0 of a full chain files cluster k - 1.
    u16 item = static_cast<u16>(gridSlot);
    for (u64 s = 0; s < step && item != CPhSpatialHash::kNoItem; ++s)
        item = grid->GetItems()[item].next;
    if (item != CPhSpatialHash::kNoItem)
    {
        SPhDop18 d;
        GetClusterDop(&d, grid->GetItems()[item].extra);
        InsertUnder(grid, d, item, true);
    }
    return step + 1 < k ? 1 : 0;
}

// Refills one cluster's cell grid per call and returns 1 while more remain. cellGridStamp is
// copied in step 0 alone, so all steps compare with one value even if the zone's moves on between
// calls.
int CPhBody::RebuildCellGridsStep(u64 step)
{
    if (!IsFixedClustered())
    {
        RebuildCellGrids(-1);
        return 0;
    }
    const u64 count = cellGrids.iused;
    if (step >= count)
        return 0;
    CPhZone* z = Zone();
    if (step == 0 && z != nullptr)
        cellGridStamp = z->cellGridStamp;
    const SPhMeshCluster& cluster = params.meshDescriptor->clusters.data[step];
    if (CPhSpatialHash* grid = cellGrids[step])
    {
        grid->Reset();
        FillCellGrid(grid, cluster.firstTriangle, cluster.triangleCount, -1,
                     z != nullptr ? z->referencePoint : CVector3{0, 0, 0});
    }
    if (step + 1 < count)
        return 1;
    cellGridsValid = 1;
    return 0;
}

// Replaces the mesh's particles by the kinematic descriptor's and keeps the rigid motion. The
// order matters: pins break while the old arrays stand, the arrays are then reallocated and
// filled, and mass, orientation and bounds are worked out from the new particles.
void CPhBody::SwitchToKinematicParticles()
{
    const SPhKinematicDesc* k = params.kinematicDescriptor;
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (k == nullptr || mesh == nullptr)
        return;
    // Read before anything changes, since linearVelocity is zeroed below and SetRigidVelocity
    // needs both values at the end.
    const CVector3 keptV = linearVelocity;
    const CVector3 keptOmega = GetAngularVelocity();
    // The pins that hold the body name particles of the set it leaves (checked against it at their set-up): they
    // break, unlinking both of their bodies, instead of indexing the proxy's differently sized arrays.
    CArray<SPhItemHandle> pins{8};
    for (const SPhItemHandle& h : linkedItems)
        if (PhGetPinConstraint(h) != nullptr)
            pins.Add(h);
    for (const SPhItemHandle& h : pins)
        if (CPhPinConstraint* pin = PhGetPinConstraint(h))
            pin->Break();
    params.descriptorFlags |= SPhBodyParams::kKinematicParticles;
    if (!AllocateParticleArrays())
        return;
    linkedBodies.Clear();
    linkedItems.Clear();
    linkCount = 0;
    CVector3 shift;
    // The new rest positions are laid out around the centre, so it moves by the difference of the
    // two offsets, turned into world space. Offsets of 0.5 and 0.2 along one body axis move it 0.3
    // along that turned axis.
    QuatRotateVector(&shift, k->centreOfMassOffset - mesh->centreOfMassOffset, orientation);
    centre.Add(shift);
    const u64 n = positions.iused;
    for (u64 i = 0; i < n; ++i)
    {
        CVector3 p;
        QuatRotateVector(&p, k->restPositions.data[i], orientation);
        positions[i] = sweepStart[i] = centre + p;
    }
    UpdateMassProperties(true, true, true);
    skeleton.index = kPhNoIndex;
    linearVelocity = previousLinearVelocity = {0.0f, 0.0f, 0.0f};
    previousCentre = referenceCentre = previousReferenceCentre = centre;
    const u64 restCount = k->fittingRestPositions.count < restPositions.iused ? k->fittingRestPositions.count
                                                                              : restPositions.iused;
    for (u64 i = 0; i < restCount; ++i)
        restPositions[i] = k->fittingRestPositions.data[i];
    ReleaseConstraintSets();
    FitOrientation();
    // The proxy frame matrices belong to the effect-body code; the bounds are the proxy's particle bounds.
    SPhDop18 b;
    ComputeBounds(&b, -1);
    bounds = previousBounds = stepStartBounds = b;
    if (CPhZone* z = Zone())
        z->CopyBodyBounds(*this);
    cellRanges[0] = SPhCellRange();
    cellRanges[1] = SPhCellRange();
    // The rigid motion it had, now carried by the new particles.
    SetRigidVelocity(keptOmega, centre, keptV, 0.0f);
    if (CPhZone* z = Zone())
        if (z->trackedBody.index == self.index)
            z->trackedBody.index = kPhNoIndex;
}

// Brings the active constraint sets in line with restPositions after UpdatePlasticity has moved
// them. With kBehaviourRigidGoals set, only shapeSet1 is refreshed.
void CPhBody::RebuildRestState()
{
    CPhZone* z = Zone();
    if (z == nullptr || IsKinematicWithRadius())
        return;
    // Each set of a filled slot, when it is active.
    auto live = [](auto& pool, u32 slot) -> decltype(pool.At(0))
    {
        // An unset slot, one past the pool's used range and an inactive set all give null, so
        // callers need a single test.
        if (slot == kPhNoIndex || slot >= pool.GetUsedCount() || !pool.At(slot)->IsActive())
            return nullptr;
        return pool.At(slot);
    };
    const bool all = (params.behaviourFlags & CPhShapeConstraints::kBehaviourRigidGoals) == 0;
    if (all)
    {
        for (u32 slot : {distanceSet1, distanceSet2})
            if (CPhDistanceConstraints* set = live(z->distanceConstraints, slot))
                set->AdaptRestLengths();
        if (CPhShapeConstraints* set = live(z->shapeConstraints, shapeSet2))
            set->RefreshRestOffsets();
    }
    if (CPhShapeConstraints* set = live(z->shapeConstraints, shapeSet1))
        set->RefreshRestOffsets();
    if (!all)
        return;
    for (u32 slot : {shapeSet3, shapeSet4, shapeSet5})
        if (CPhShapeConstraints* set = live(z->shapeConstraints, slot))
            set->RefreshRestOffsets();
    if (CPhPressureConstraints* set = live(z->pressureConstraints, pressureSet))
        set->RefreshRestVolumes();
}

// Takes back what UpdatePlasticity has built up: the sets reset their rest values, and
// restPositions are copied from the same span that plasticity measures its largest deviation from.
void CPhBody::ResetRestShape()
{
    // Every filled slot, active or not.
    if (CPhZone* z = Zone())
    {
        auto filled = [](auto& pool, u32 slot) -> decltype(pool.At(0))
        { return slot != kPhNoIndex && slot < pool.GetUsedCount() ? pool.At(slot) : nullptr; };
        for (u32 slot : {distanceSet1, distanceSet2})
            if (CPhDistanceConstraints* set = filled(z->distanceConstraints, slot))
                set->ResetRestLengths();
        for (u32 slot : {shapeSet2, shapeSet1, shapeSet3, shapeSet4, shapeSet5})
            if (CPhShapeConstraints* set = filled(z->shapeConstraints, slot))
                set->ResetRestOffsets();
        if (CPhPressureConstraints* set = filled(z->pressureConstraints, pressureSet))
            set->ResetRestVolumes();
    }
    const SPhVec3Span rest = ActiveFittingRest();
    const u64 n = rest.count < restPositions.iused ? rest.count : restPositions.iused;
    for (u64 i = 0; i < n; ++i)
        restPositions[i] = rest.At(i);
}
} // namespace NZyrEngine
