// Body creation from a descriptor: create (storage and constraint slots), place (layout, motion, constraint sets)
// and activate (grid and category lists).
#include "containers/error.h"
#include "numerics/matrix.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Constraint-set feature flags of a body.
constexpr u32 kFeatureDistance1 = 0x1;
constexpr u32 kFeatureDistance2 = 0x2;
constexpr u32 kFeaturePressure = 0x8;
constexpr u32 kFeatureShapeWhole = 0x10;
constexpr u32 kFeatureShapeNeighbours = 0x20;
// The two element flags ask for separate sets, but Place builds both through BuildFromElements and
// gives both the stiffness params.shapeStiffness34.
constexpr u32 kFeatureShapeElements = 0x80;
constexpr u32 kFeatureShapeElementsExtended = 0x100;
// Largest count that 16-bit particle, triangle and edge indices reach.
constexpr u32 kMaxIndexedCount = 0xFFFF;

// Limits a stiffness from the parameters to 0..1: 1.7 gives 1 and -0.2 gives 0. Both comparisons
// are false for a NaN, which therefore comes back unchanged.
f32 Clamp01(f32 x)
{
    return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}

// One flagged group is enough. CreateStorage uses the answer to decide on shapeSet5, which has no
// feature flag of its own.
bool HasShapeGroups(const SPhMeshDesc* mesh)
{
    if (mesh == nullptr)
        return false;
    for (u32 g = 0; g < mesh->groups.count; ++g)
        if ((mesh->groups.data[g].flags & SPhParticleGroup::kFlagShapeSet) != 0)
            return true;
    return false;
}
// Triangles and edges come from asset data: every particle they name must be one of the body's, and every edge a
// triangle names one of the mesh's.
ErrCode CheckMeshIndices(const SPhMeshDesc* mesh, u32 particles)
{
    if (mesh == nullptr)
        return kOk;
    for (u64 i = 0; i < mesh->triangles.count; ++i)
    {
        const SPhMeshTriangle& t = mesh->triangles.data[i];
        // k walks the three corners and the three edges together. The edge test is dropped when
        // the mesh has no edge table, so such a mesh passes whatever its triangles hold in their
        // edge fields.
        for (int k = 0; k < 3; ++k)
            if (t.vertex[k] >= particles || (t.edge[k] >= mesh->edges.count && mesh->edges.count != 0))
                return ZYR_RAISE(kDataError, "Physics body: triangle %llu names particle %u or edge %u outside the body",
                                 static_cast<unsigned long long>(i), t.vertex[k], t.edge[k]);
    }
    for (u64 i = 0; i < mesh->edges.count; ++i)
    {
        const SPhMeshEdge& e = mesh->edges.data[i];
        // Indices are zero-based: with 10 particles, 9 is the last one accepted and 10 is refused.
        if (e.particle[0] >= particles || e.particle[1] >= particles)
            return ZYR_RAISE(kDataError, "Physics body: edge %llu names a particle outside the body",
                             static_cast<unsigned long long>(i));
    }
    return kOk;
}
// The collision counts name the leading particles, triangles and edges of the mesh, so none may pass the records the
// asset holds (they size the body's arrays and cell grids); rest layouts and cluster bounds, which size the cell
// grids, must be finite.
ErrCode CheckMeshCounts(const SPhMeshDesc* mesh, const SPhVec3Span& rest, const SPhVec3Span& fitting)
{
    // The layouts are tested before the null check on the mesh, so a body without a mesh has its
    // rest positions checked as well.
    for (const SPhVec3Span& span : {rest, fitting})
        for (u64 i = 0; i < span.count; ++i)
        {
            const CVector3 p = span.At(i);
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                return ZYR_RAISE(kDataError, "Physics body: rest position %llu is not finite",
                                 static_cast<unsigned long long>(i));
        }
    if (mesh == nullptr)
        return kOk;
    // A count equal to the number of records passes, since it then names all of them.
    if (mesh->collisionParticleCount > mesh->restPositions.count ||
        mesh->collisionTriangleCount > mesh->triangles.count || mesh->collisionEdgeCount > mesh->edges.count)
        return ZYR_RAISE(kDataError,
                         "Physics body: %u collision particles, %u collision triangles and %u collision edges pass "
                         "the %u particles, %u triangles and %u edges the asset holds",
                         mesh->collisionParticleCount, mesh->collisionTriangleCount, mesh->collisionEdgeCount,
                         mesh->restPositions.count, mesh->triangles.count, mesh->edges.count);
    for (u64 i = 0; i < mesh->clusters.count; ++i)
    {
        const SPhMeshCluster& c = mesh->clusters.data[i];
        bool finite = true;
        for (u32 a = 0; a < SPhDop18::kAxes; ++a)
            finite = finite && std::isfinite(c.bounds.min[a]) && std::isfinite(c.bounds.max[a]);
        // The end of the triangle range is exclusive: a cluster with first triangle 10 and 5
        // triangles needs at least 15 collision triangles. An empty cluster is still refused when
        // its first triangle lies beyond the count.
        if (!finite || u32{c.firstTriangle} + c.triangleCount > mesh->collisionTriangleCount)
            return ZYR_RAISE(kDataError,
                             "Physics body: cluster %llu has bounds that are not finite or triangles %u..%u past the "
                             "%u collision triangles",
                             static_cast<unsigned long long>(i), c.firstTriangle,
                             u32{c.firstTriangle} + c.triangleCount, mesh->collisionTriangleCount);
    }
    return kOk;
}
} // namespace

// Remembers the outcome in createRefused as well as returning it. Place and Activate ask for it
// through ReportRefusedCreate and do nothing on a refused body, so a caller that ignores the error
// code gets warnings instead of work on missing arrays.
ErrCode CPhBody::Create(const SPhBodyDescriptor* descriptor)
{
    const ErrCode code = CreateStorage(descriptor);
    createRefused = code != kOk;
    return code;
}

// Copies the parameters, checks the mesh, allocates the particle arrays and last reserves the
// constraint sets. A null descriptor skips the reset and the copy, so the body is made from the
// parameters it already holds. The sets stay unbuilt here, because they need the layout that Place
// writes.
ErrCode CPhBody::CreateStorage(const SPhBodyDescriptor* descriptor)
{
    setupInProgress = 1;
    if (descriptor != nullptr)
    {
        Reset();
        // Raised again after Reset, so it is 1 whatever Reset leaves in it. Place lowers it once
        // the constraint sets are built.
        setupInProgress = 1;
        params.CopyFrom(descriptor->params);
    }
    iterationCount = params.constraintIterations;
    shapeStiffness = params.shapeStiffness;
    const SPhMeshDesc* mesh = params.meshDescriptor;
    const u32 particles = ActiveParticleCount();
    // 65535 of a kind is accepted and 65536 refused. The edge and triangle counts tested here are
    // the collision counts, not the full sizes of the mesh tables.
    if (particles > kMaxIndexedCount ||
        (mesh != nullptr &&
         (mesh->collisionTriangleCount > kMaxIndexedCount || mesh->collisionEdgeCount > kMaxIndexedCount ||
          mesh->collisionParticleCount > kMaxIndexedCount)))
        return ZYR_RAISE(kDataError,
                         "Physics body %016llx: %u particles, %u collision particles, %u triangles and %u edges do "
                         "not fit 16-bit indices (at most %u each).",
                         static_cast<unsigned long long>(descriptorSymbol.Value()), particles,
                         mesh != nullptr ? mesh->collisionParticleCount : 0,
                         mesh != nullptr ? mesh->collisionTriangleCount : 0,
                         mesh != nullptr ? mesh->collisionEdgeCount : 0, kMaxIndexedCount);
    // Both mesh checks come before the allocation, so a body they refuse has taken neither a
    // particle block nor a constraint set in this call.
    if (const ErrCode code = CheckMeshCounts(mesh, ActiveRestLayout(), ActiveFittingRest()); code != kOk)
        return code;
    if (const ErrCode code = CheckMeshIndices(mesh, particles); code != kOk)
        return code;
    // A body without its particle arrays would still name its mesh's particles: it is refused, not half made.
    if (!AllocateParticleArrays())
        return ZYR_RAISE(kCodeError, "Physics body %016llx: the particle block of %u particles could not be had",
                         static_cast<unsigned long long>(descriptorSymbol.Value()), particles);
    CPhZone* z = Zone();
    // Success without constraint sets: a kinematic body with a radius, or a body outside a zone,
    // uses none. Place repeats this condition before it builds any.
    if (IsKinematicWithRadius() || z == nullptr)
        return kOk;
    const u32 f = params.featureFlags;
    // Each Create call on the zone yields an index that Place later looks up in the zone's arrays,
    // where kPhNoIndex stands for no set. Flags of 0x11, for example, reserve distanceSet1 and
    // shapeSet1.
    if ((f & kFeatureDistance1) != 0)
        distanceSet1 = z->CreateDistanceConstraints();
    if ((f & kFeatureDistance2) != 0)
        distanceSet2 = z->CreateDistanceConstraints();
    // The pressure flag alone is not enough: without a mesh, or with a surface that is not closed,
    // it is passed over and creation still succeeds.
    if ((f & kFeaturePressure) != 0 && mesh != nullptr && mesh->IsClosedSurface())
        pressureSet = z->CreatePressureConstraints();
    if ((f & kFeatureShapeWhole) != 0)
        shapeSet1 = z->CreateShapeConstraints();
    if ((f & kFeatureShapeNeighbours) != 0)
        shapeSet2 = z->CreateShapeConstraints();
    if ((f & kFeatureShapeElements) != 0)
        shapeSet3 = z->CreateShapeConstraints();
    if ((f & kFeatureShapeElementsExtended) != 0)
        shapeSet4 = z->CreateShapeConstraints();
    if (HasShapeGroups(mesh))
        shapeSet5 = z->CreateShapeConstraints();
    return kOk;
}

// Rewrites the body's state from its parameters and the placement, so it serves for the first
// placement and for moving a body already in play. The order matters: layout first, then mass
// properties, velocities and constraint sets, which work from the placed particles, then the fixed
// or sleeping state, and the grid last. A body that is fixed and clustered skips the middle part.
void CPhBody::Place(const SPhBodyDescriptor* descriptor, const SPhPlacement& placementIn, bool startFixed)
{
    (void)descriptor;
    if (ReportRefusedCreate("placed"))
        return;
    // A body already in play leaves its grid while its motion type still names the grid, and comes back below.
    const bool active = IsActive();
    // Noted before RemoveFromGrid and the flag changes below, because the end of the function
    // needs to know how the body stood on entry.
    const bool inGrid = active && gridSlot != kNoGridSlot;
    if (inGrid)
        RemoveFromGrid();
    // Read once, before the state flags change, so that the tests further down all take the same
    // branch.
    const bool fixedClustered = IsFixedClustered();
    if (particleBlock != nullptr)
        std::memset(particleBlock, 0, particleBlockSize);
    const SPhVec3Span rest = ActiveFittingRest();
    // Stops at the shorter of the layout and the array, so a mismatch in size leaves the remaining
    // entries alone.
    if (!fixedClustered)
        for (u64 j = 0; j < rest.count && j < restPositions.iused; ++j)
            restPositions[j] = rest.At(j);
    staticFriction = params.staticFriction;
    dynamicFriction = params.dynamicFriction;
    innerFriction = params.innerFriction;
    savedMass = params.mass;
    savedInverseMass = params.inverseMass;
    constraintStrengthScale = attachmentStrength = extraFactor = 1.0f;
    invConstraintIterations = 1.0f / static_cast<f32>(params.constraintIterations);
    placement = placementIn.transform;
    // The layout uses the active descriptor's rest positions as stored (not about the centre).
    const SPhVec3Span layout = ActiveRestLayout();
    for (u64 j = 0; j < layout.count && j < positions.iused; ++j)
    {
        CTransform::TransformPoint(&positions[j], layout.At(j), placement);
        // The sweep starts where the particle is placed, so the jump to the new place does not
        // count as travel.
        if (j < sweepStart.iused)
            sweepStart[j] = positions[j];
    }
    scale = placement.scale;
    orientation = placementOrientation = placement.rotation;
    // The flags as they stood on entry. Some are cleared below while the body is set up, and the
    // search and teleport decisions go by this copy.
    const u32 remembered = params.stateFlags;
    if (!fixedClustered)
    {
        startFixed = startFixed || (params.stateFlags & kStateFixed) != 0;
        // Mass properties, velocities and constraints are worked out with the body marked as not
        // fixed. The wish to be fixed is kept in startFixed and applied after the sets are built.
        params.stateFlags &= ~(kStateFixed | kStateActiveSearch);
        UpdateMassProperties(true, true, true);
        // The previous values are copied after UpdateMassProperties, so they equal the current
        // ones and the body starts with no apparent motion.
        previousCentre = centre;
        previousReferenceCentre = referenceCentre;
        previousOrientation = orientation;
        CMatrix33 R;
        QuatToMatrix33(&R, orientation);
        const CVector3 origin = GetOrigin();
        // The first nine entries hold the rotation and the last three the origin.
        frame = CMatrix34{
            {R.m[0], R.m[1], R.m[2], R.m[3], R.m[4], R.m[5], R.m[6], R.m[7], R.m[8], origin.x, origin.y, origin.z}};
        previousFrame = frame;
        // Only a finite placement velocity is applied: a NaN would spread to every particle.
        const CVector3 v = placementIn.linearVelocity;
        const bool finite = std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
        // The difference is added, so the body ends at the requested velocity instead of gaining
        // it on top: at 1 along x with 3 requested, 2 is added. A request of zero changes nothing.
        if (finite && (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f))
            AddLinearVelocity(v - linearVelocity, false);
        if (placementIn.angularSpeed != 0.0f && std::isfinite(placementIn.angularSpeed))
            AddAngularVelocity(placementIn.angularAxis * placementIn.angularSpeed - GetAngularVelocity());
        CPhZone* z = Zone();
        if (!IsKinematicWithRadius() && z != nullptr)
        {
            // The mode is taken from bit 30 of the state flags upward: 0x40000000 gives 1.
            const i32 mode = static_cast<i32>(params.stateFlags >> 30);
            if (distanceSet1 != kPhNoIndex)
            {
                CPhDistanceConstraints* set = z->distanceConstraints.At(distanceSet1);
                set->Build(self, mode);
                // Written after Build, so the value from the parameters is the one that stands.
                set->stiffness = Clamp01(params.distanceStiffness1);
            }
            if (distanceSet2 != kPhNoIndex)
            {
                CPhDistanceConstraints* set = z->distanceConstraints.At(distanceSet2);
                set->Build(self, mode);
                set->stiffness = Clamp01(params.distanceStiffness2);
            }
            if (pressureSet != kPhNoIndex)
            {
                CPhPressureConstraints* set = z->pressureConstraints.At(pressureSet);
                set->Build(self);
                SetPressureVolumeFactor(params.pressureVolumeFactor);
                SetPressureGradientScale(params.pressureGradientScale);
                set->stiffness = Clamp01(params.pressureStiffness);
            }
            struct SShapeSlot
            {
                u32 slot;
                int builder;
                f32 stiffness;
            };
            // Builders 2 and 3 share BuildFromElements, and 3 passes true for the extended form.
            // The 1.0 in the last row is a filler that is not written to the set.
            const SShapeSlot shapes[5] = {{shapeSet1, 0, params.shapeStiffness1},
                                          {shapeSet2, 1, params.shapeStiffness2},
                                          {shapeSet3, 2, params.shapeStiffness34},
                                          {shapeSet4, 3, params.shapeStiffness34},
                                          {shapeSet5, 4, 1.0f}};
            for (const SShapeSlot& s : shapes)
            {
                if (s.slot == kPhNoIndex)
                    continue;
                CPhShapeConstraints* set = z->shapeConstraints.At(s.slot);
                if (s.builder == 0)
                    set->BuildWholeBody(self);
                else if (s.builder == 1)
                    set->BuildNeighbourhoods(self);
                else if (s.builder == 4)
                    set->BuildFromGroups(self);
                else
                    set->BuildFromElements(self, s.builder == 3);
                // The set made from groups keeps the stiffness that BuildFromGroups leaves in it.
                if (s.builder != 4)
                    set->stiffness = Clamp01(s.stiffness);
            }
        }
        else if (IsKinematicWithRadius())
        {
            // The particles were already laid out with the placement's scale; from here on the
            // body itself counts as unscaled.
            scale = 1.0f;
        }
        setupInProgress = 0;
        params.stateFlags |= remembered & kStateActiveSearch;
        // A kinematic body is left out, so its fixed flag stays cleared even when startFixed is
        // true.
        if (!IsKinematic())
            params.stateFlags = startFixed ? (params.stateFlags | kStateFixed) : (params.stateFlags & ~kStateFixed);
    }
    if (IsFixed())
        Freeze();
    else if ((params.stateFlags & kStateStartAsleep) != 0)
    {
        // One past the delay, so a delay of 60 gives 61 and the test sleepTimer > sleepDelay in
        // IsImmovableForDamping holds at once. A body that is not kinematic takes the zone's stamp
        // instead, with 1 in place of 0 so that the stamp is not zero.
        if (IsKinematic())
            sleepTimer = static_cast<u64>(params.sleepDelay) + 1;
        else if (const CPhZone* z = Zone())
            sleepStamp = z->stampWords[1] != 0 ? z->stampWords[1] : 1;
    }
    if (!fixedClustered)
        FitOrientation();
    CreateCellGrids();
    cellGridStamp = 0;
    for (CArray<SPhFeatureState>* states : {&particleStates, &edgeStates})
        if (states->iused != 0)
            std::memset(static_cast<void*>(states->Data()), 0, sizeof(SPhFeatureState) * states->iused);
    if (triangleStates.iused != 0)
        std::memset(static_cast<void*>(triangleStates.Data()), 0, sizeof(SPhTriangleState) * triangleStates.iused);
    params.stateFlags &= ~kStateTouched;
    // The teleported flag survives for a body that had it on entry and is not fixed. Its sweeps
    // then start at the centre, which replaces the starts written with the layout.
    if ((remembered & kStateTeleported) == 0 || IsFixed())
        params.stateFlags &= ~(kStateTouched | kStateTeleported);
    else
        for (u64 i = 0; i < sweepStart.iused; ++i)
            sweepStart[i] = centre;
    // The proxy frame matrices of a kinematic body with radius belong to the effect-body code.
    if (active)
    {
        // Bounds are renewed before the body goes back into the grid, since its particles have
        // moved. A body in play that held no grid slot gets new bounds and a category update but
        // no grid entry.
        ResetBounds();
        if (inGrid)
            EnterGrid();
        UpdateCategory(false);
    }
}

// Returns true when the caller must stop. The word passed in completes the warning, as in "so it
// is not placed".
bool CPhBody::ReportRefusedCreate(const char* what) const
{
    if (!createRefused)
        return false;
    ReportError(ZYR_RAISE(kCodeError, "Physics body %016llx: its creation was refused, so it is not %s",
                          static_cast<unsigned long long>(descriptorSymbol.Value()), what),
                kLogWarning);
    return true;
}

// Puts a created body into play. With insertWhole it enters the grid, and a fixed body also has
// its cell grids rebuilt; otherwise its bounds are reset and it stays out of the grid here.
void CPhBody::Activate(bool insertWhole)
{
    if (ReportRefusedCreate("activated"))
        return;
    SetEnabledFlag(true);
    if (insertWhole)
    {
        InsertIntoGrid();
        if (IsFixed())
            RebuildCellGrids(-1);
    }
    else
        ResetBounds();
    // Loading the body's own resource belongs to the resource code.
    UpdateCategory(false);
    CPhZone* z = Zone();
    // Adds the clusters beyond the first: 4 clusters add 3 and a single one adds 0. The test for
    // more than zero keeps the subtraction from wrapping.
    if (IsFixed() && z != nullptr && params.meshDescriptor != nullptr && params.meshDescriptor->clusters.count > 0)
        z->clusterBits += params.meshDescriptor->clusters.count - 1;
    const bool skin = params.meshDescriptor != nullptr && params.meshDescriptor->HasSkinData();
    if (skin && ((params.stateFlags & kStateSkinDriven) != 0 || IsKinematicWithoutRadius()))
    {
        // Marks the skin reset as pending and the body as touched. Place clears the touched flag,
        // so placing the body after this call would lose that mark.
        params.behaviourFlags |= kBehaviourSkinResetPending;
        params.stateFlags |= kStateTouched;
    }
}
} // namespace NZyrEngine
