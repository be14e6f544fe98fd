#include "physics/ph_body.h"

#include "memory/allocator.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "numerics/geometry.h"
#include "physics/particle_geometry.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"
#include "physics/spatial_hash.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The allocator of the body's zone, else the current one.
CAllocator* ZoneAllocator(const CPhZone* zone)
{
    return zone != nullptr && zone->allocator != nullptr ? zone->allocator : GetCurrentAllocator();
}

// Attaches the next count elements of the block at *cursor to array and moves the cursor on.
template <class T> void AttachSlice(CArray<T>* array, u8** cursor, u64 count)
{
    array->AttachFixed(reinterpret_cast<T*>(*cursor), count);
    array->iused = count;
    *cursor += count * sizeof(T);
}

template <class T> void DetachSlice(CArray<T>* array)
{
    array->Free();
    array->flags = 0;
}

u64 CeilDiv(u64 a, u64 b) { return (a + b - 1) / b; }
} // namespace

// The members the per-body passes of every step read start right after the header and end where params starts,
// within the record's first 32 cache lines: a step over thousands of bodies reads that block of each record (and
// a few lines of params) rather than lines spread over the whole record. The collision filter opens the block and
// ends the header's line, and params starts a line, so that a box visit reads two lines of a body: the header's and
// the one with the state and behaviour flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(alignof(CPhBody) == 64 && sizeof(CPhBody) % 64 == 0);
static_assert(offsetof(CPhBody, collisionCategory) == sizeof(CPhItem) &&
              offsetof(CPhBody, collisionMask) + sizeof(u32) == 64 && offsetof(CPhBody, categoryNext) == 64);
static_assert(offsetof(CPhBody, params) <= 32 * 64 && offsetof(CPhBody, params) % 64 == 0);
static_assert((offsetof(CPhBody, params) + offsetof(SPhBodyParams, stateFlags)) / 64 ==
              (offsetof(CPhBody, params) + offsetof(SPhBodyParams, behaviourFlags) + sizeof(u32) - 1) / 64);
// What every constraint iteration reads and writes of the body, from the correction limit to the reference
// centre, lies within 144 bytes and three cache lines; the frame flags and the skeleton handle it reads first lie
// within 48 bytes; the secondary pass's hull list and secondary constraints end where params starts, whose head it
// reads too.
static_assert(offsetof(CPhBody, referenceCentre) + sizeof(CVector3) - offsetof(CPhBody, maxCorrection) <= 144);
static_assert((offsetof(CPhBody, referenceCentre) + sizeof(CVector3) - 1) / 64 - offsetof(CPhBody, maxCorrection) / 64 <=
              2);
static_assert(offsetof(CPhBody, skeleton) + sizeof(SPhItemHandle) - offsetof(CPhBody, thirdFlags) <= 48);
// The constraint walk's iteration count lies on the line of the centres every projection writes.
static_assert(offsetof(CPhBody, iterationCount) / 64 == offsetof(CPhBody, referenceCentre) / 64);
// So does the copy of the shape stiffness that every shape projection reads.
static_assert(offsetof(CPhBody, shapeStiffness) / 64 == offsetof(CPhBody, referenceCentre) / 64);
static_assert(offsetof(CPhBody, secondary) + sizeof(void*) == offsetof(CPhBody, params) &&
              offsetof(CPhBody, hullList) + sizeof(CArray<u16>) == offsetof(CPhBody, secondary));
// The storage pointer and the count of each of the three arrays every iteration reads lie on one cache line: a
// pass that only needs a body's positions reads one line of their header, not two.
constexpr bool PointerAndCountShareALine(u64 array)
{
    const u64 pointer = array + offsetof(CArray<CVector3>, block) + offsetof(CMemBlock, mem);
    const u64 count = array + offsetof(CArray<CVector3>, iused);
    return pointer / 64 == (pointer + sizeof(void*) - 1) / 64 && pointer / 64 == count / 64 &&
           count / 64 == (count + sizeof(u64) - 1) / 64;
}
static_assert(PointerAndCountShareALine(offsetof(CPhBody, positions)) &&
              PointerAndCountShareALine(offsetof(CPhBody, velocities)) &&
              PointerAndCountShareALine(offsetof(CPhBody, sweepStart)));
#pragma GCC diagnostic pop

CPhBody::CPhBody()
{
    InitHeader(kPhKindBody);
    shapeStiffness = params.shapeStiffness;
}

void CPhBody::Release() { Reset(); }

CPhZone* CPhBody::Zone() const { return GetZone(); }

u32 CPhBody::ActiveParticleCount() const
{
    if (UsesKinematicParticles())
        return params.kinematicDescriptor->restPositions.count;
    return params.meshDescriptor != nullptr ? params.meshDescriptor->restPositions.count : 0;
}

CVector3 CPhBody::ActiveCentreOfMassOffset() const
{
    if (UsesKinematicParticles())
        return params.kinematicDescriptor->centreOfMassOffset;
    return params.meshDescriptor != nullptr ? params.meshDescriptor->centreOfMassOffset : CVector3{0, 0, 0};
}

f32 CPhBody::ActiveRestExtent() const
{
    if (UsesKinematicParticles())
        return params.kinematicDescriptor->restExtent;
    return params.meshDescriptor != nullptr ? params.meshDescriptor->restExtent : 0.0f;
}

namespace
{
// The array pick names of the active descriptor (the kinematic one while the body runs on its particles).
template <class TPick> SPhVec3Span ActiveArray(const CPhBody& body, TPick&& pick)
{
    if (body.UsesKinematicParticles())
    {
        const auto& r = pick(*body.params.kinematicDescriptor);
        return SPhVec3Span::Packed(r.data, r.count);
    }
    if (body.params.meshDescriptor == nullptr)
        return {};
    const auto& r = pick(*body.params.meshDescriptor);
    return SPhVec3Span::Packed(r.data, r.count);
}
} // namespace

SPhVec3Span CPhBody::ActiveFittingRest() const
{
    return ActiveArray(*this, [](const auto& d) -> const auto& { return d.fittingRestPositions; });
}

SPhVec3Span CPhBody::ActiveRestLayout() const
{
    return ActiveArray(*this, [](const auto& d) -> const auto& { return d.restPositions; });
}

u64 CPhBody::ParticleBlockBytes(u64 n, u64 p, u64 t, u64 e, bool clustered, bool skin)
{
    u64 bytes = 24 * n;
    if (!clustered)
        bytes += 116 * n;
    bytes += 76 * (p + e) + 160 * t;
    if (skin)
        bytes += 28 * n;
    return bytes;
}

bool CPhBody::AllocateParticleArrays()
{
    ReleaseParticleArrays();
    const SPhMeshDesc* mesh = params.meshDescriptor;
    const u64 n = ActiveParticleCount();
    const bool clustered = IsClustered();
    const bool skin = mesh != nullptr && mesh->HasSkinData();
    const u64 p = mesh != nullptr ? mesh->collisionParticleCount : 0;
    const u64 t = mesh != nullptr ? mesh->collisionTriangleCount : 0;
    const u64 e = mesh != nullptr ? mesh->collisionEdgeCount : 0;
    const u64 bytes = ParticleBlockBytes(n, p, t, e, clustered, skin);
    if (bytes == 0)
        return true;
    CAllocator* allocator = ZoneAllocator(Zone());
    CAllocatorScope scope(allocator);
    void* block = allocator->Allocate(bytes);
    storageAllocator = allocator;
    if (block == nullptr)
        return false;
    // Arrays start zeroed, so that a body is never read from stale memory before it is placed.
    std::memset(block, 0, bytes);
    particleBlock = block;
    particleBlockSize = bytes;
    u8* cursor = static_cast<u8*>(block);
    AttachSlice(&positions, &cursor, n);
    AttachSlice(&sweepStart, &cursor, n);
    if (!clustered)
    {
        AttachSlice(&velocities, &cursor, n);
        AttachSlice(&olderVelocities, &cursor, n);
        AttachSlice(&previousVelocities, &cursor, n);
        AttachSlice(&velocityCorrections, &cursor, n);
        AttachSlice(&contactRecords, &cursor, n);
        AttachSlice(&restPositions, &cursor, n);
    }
    if (mesh != nullptr)
    {
        AttachSlice(&triangleShapes, &cursor, t);
        AttachSlice(&triangleStates, &cursor, t);
        AttachSlice(&particleStates, &cursor, p);
        AttachSlice(&edgeStates, &cursor, e);
    }
    if (skin)
    {
        AttachSlice(&skinTargets, &cursor, n);
        AttachSlice(&particleChannels, &cursor, n);
    }
    return true;
}

void CPhBody::ReleaseParticleArrays()
{
    if (particleBlock != nullptr)
        GetStorageAllocator()->Free(particleBlock);
    savedSweepStart = nullptr;
    particleBlock = nullptr;
    particleBlockSize = 0;
    DetachSlice(&positions);
    DetachSlice(&sweepStart);
    DetachSlice(&velocities);
    DetachSlice(&olderVelocities);
    DetachSlice(&previousVelocities);
    DetachSlice(&velocityCorrections);
    DetachSlice(&contactRecords);
    DetachSlice(&restPositions);
    DetachSlice(&triangleShapes);
    DetachSlice(&triangleStates);
    DetachSlice(&particleStates);
    DetachSlice(&edgeStates);
    DetachSlice(&skinTargets);
    DetachSlice(&particleChannels);
}

u32 CPhBody::GridSizeClass(const CVector3& extent, f32 cellSize)
{
    // In double, so that a huge or non-finite box cannot overflow the count: anything past 2^15 cells is class 16.
    const f64 c = cellSize;
    const f64 d[3] = {extent.x, extent.y, extent.z};
    f64 cells = 1.0;
    for (f64 v : d)
    {
        const f64 k = std::ceil(v / c);
        if (!std::isfinite(k))
            return 16;
        // A flat box still spans one cell across: counting it as none would give a level floor of thousands of
        // cells the smallest table, with bucket chains thousands of cells long.
        cells *= k > 1.0 ? k : 1.0;
    }
    if (!(cells <= 32768.0))
        return 16;
    u32 m = 0;
    while (static_cast<f64>(1u << m) < cells)
        ++m;
    const u32 k = m + 1;
    return k < 4 ? 4 : (k > 16 ? 16 : k);
}

void CPhBody::CreateCellGrids()
{
    DestroyCellGrids();
    const SPhMeshDesc* mesh = params.meshDescriptor;
    u64 count;
    if (IsFixedClustered())
        count = mesh->clusters.count;
    else
    {
        const u64 n = GetParticleCount();
        const u64 t = mesh != nullptr ? mesh->collisionTriangleCount : 0;
        const u64 a = CeilDiv(n, kCellGridChunk);
        const u64 b = CeilDiv(t, kCellGridChunk);
        count = a > b ? a : b;
    }
    CPhZone* z = Zone();
    CAllocator* allocator = ZoneAllocator(z);
    storageAllocator = allocator;
    CAllocatorScope scope(allocator);
    if (!cellGrids.Reset(count))
        return;
    const f32 c = z != nullptr && z->cellSize > 0.0f ? z->cellSize : 1.0f;
    // The rest bounds of the active particle set serve every grid of a body without clusters.
    CVector3 restExtent = {0.0f, 0.0f, 0.0f};
    if (!IsFixedClustered())
    {
        SPhDop18 rest;
        const SPhVec3Span fitting = ActiveFittingRest();
        PhBoundsDop(&rest, fitting, 0.0f, {});
        if (!rest.IsEmpty())
            restExtent = {rest.max[0] - rest.min[0], rest.max[1] - rest.min[1], rest.max[2] - rest.min[2]};
    }
    for (u64 i = 0; i < count; ++i)
    {
        CVector3 extent = restExtent;
        if (IsFixedClustered())
        {
            const SPhDop18& d = mesh->clusters.data[i].bounds;
            extent = {d.max[0] - d.min[0], d.max[1] - d.min[1], d.max[2] - d.min[2]};
        }
        cellGrids[i] = NewWith<CPhSpatialHash>(allocator, c, 0u, GridSizeClass(extent, c));
    }
}

void CPhBody::DestroyCellGrids()
{
    CAllocator* allocator = GetStorageAllocator();
    CAllocatorScope scope(allocator);
    for (CPhSpatialHash* grid : cellGrids)
        if (grid != nullptr)
            DeleteWith(allocator, grid);
    cellGrids.Clear();
}

void CPhBody::Reset()
{
    RemoveFromGrid();
    DestroyCellGrids();
    cellGrids.Free();
    ReleaseOwnedMeshDescriptor();
    ReleaseOwnedKinematicDescriptor();
    params.SetDefaults();
    iterationCount = params.constraintIterations;
    shapeStiffness = params.shapeStiffness;
    nextFree = kPhNoIndex;
    gridSlot = kNoGridSlot;
    skeleton.index = kPhNoIndex;
    jointSubsets = SPhJointSubsetTables();
    skinJointWeight = 0.0f;
    skinSelectionWeight = 0.0f;
    secondary = nullptr;
    tetherOrder.Free();
    tetherBatchEnds.Free();
    hulls = nullptr;
    hullCount = 0;
    hullList.Free();
    ReleaseParticleArrays();
    linkedBodies.Free();
    linkedItems.Free();
    constraintEvents.Free();
    scratchIndices.Free();
    attachments.Free();
    weldIndices.Free();
    tags.Free();
    triangleSurfaces.Free();
    sphereEffect.Free();
    linkCount = 0;
    ReleaseConstraintSets();
    UpdateCategory(true);
    // The motion state, bounds, timers and accumulators as the constructor writes them.
    const SPhItemHandle keepSelf = self;
    const SPhItemHandle keepParent = parent;
    const u32 keepFlags = flags;
    // Everything above is released, so the fresh record owns nothing: a byte-level reconstruction is safe.
    new (this) CPhBody();
    self = keepSelf;
    parent = keepParent;
    flags = keepFlags;
    if (CPhZone* z = Zone())
        z->CopyBodyBounds(*this);
}

void CPhBody::ReleaseConstraintSets()
{
    CPhZone* z = Zone();
    auto release = [&](auto* pool, u32* slot) {
        if (z != nullptr && *slot != kPhNoIndex && *slot < pool->GetUsedCount())
            pool->Free(*slot);
        *slot = kPhNoIndex;
    };
    release(z != nullptr ? &z->distanceConstraints : nullptr, &distanceSet1);
    release(z != nullptr ? &z->distanceConstraints : nullptr, &distanceSet2);
    release(z != nullptr ? &z->shapeConstraints : nullptr, &shapeSet1);
    release(z != nullptr ? &z->shapeConstraints : nullptr, &shapeSet2);
    release(z != nullptr ? &z->shapeConstraints : nullptr, &shapeSet3);
    release(z != nullptr ? &z->shapeConstraints : nullptr, &shapeSet4);
    release(z != nullptr ? &z->shapeConstraints : nullptr, &shapeSet5);
    release(z != nullptr ? &z->pressureConstraints : nullptr, &pressureSet);
}

SPhDop18* CPhBody::ComputeBounds(SPhDop18* out, i32 featureIndex) const
{
    if (IsFixedClustered())
        return GetClusterDop(out, static_cast<u32>(featureIndex));
    const CPhZone* z = Zone();
    if (IsKinematicWithRadius())
    {
        // The proxy bounds: the positions grown by the particle radius.
        PhBoundsDop(out, PositionSpan(), params.kinematicDescriptor->particleRadius, {});
        return out;
    }
    if ((params.stateFlags & kStateTeleported) != 0 && z != nullptr && (z->zoneFlags & CPhZone::kZoneFlagInFrame) != 0)
    {
        const f32 e = PhFrameFraction(*z);
        const SPhLerpSpan lerp = {SPhVec3Span::Packed(sweepStart.Data(), sweepStart.iused), PositionSpan(), e};
        return PhLerpBoundsDop(out, lerp, kBoundsMargin, {});
    }
    return PhBoundsDop(out, PositionSpan(), kBoundsMargin, {});
}

void CPhBody::UpdateSweptBounds()
{
    SPhDop18 b;
    if (IsKinematicWithRadius())
    {
        const SPhKinematicDesc* k = params.kinematicDescriptor;
        PhBoundsDop(&b, PositionSpan(), k->particleRadius + k->contactMargin + 0.02f, {});
    }
    else
        ComputeBounds(&b, -1);
    previousBounds = b;
    bounds = SPhDop18::Merge(stepStartBounds, b);
    if (CPhZone* z = Zone())
        z->CopyBodyBounds(*this);
}

void CPhBody::RemoveFromGridOf(CPhSpatialHash* grid)
{
    if (gridSlot == kNoGridSlot || grid == nullptr)
        return;
    const u16 head = static_cast<u16>(gridSlot);
    grid->RemoveItems(head);
    grid->FreeItems(head);
    gridSlot = kNoGridSlot;
}

void CPhBody::RemoveFromGrid()
{
    if (gridSlot == kNoGridSlot)
        return;
    CPhZone* z = Zone();
    if (z == nullptr)
    {
        gridSlot = kNoGridSlot;
        return;
    }
    u32 which = SPhZoneHashSet::kDynamic;
    if (IsKinematic())
        which = SPhZoneHashSet::kKinematic;
    else if (IsFixed())
        which = SPhZoneHashSet::kStatic;
    else if (IsAsleep())
        which = SPhZoneHashSet::kSleeping;
    RemoveFromGridOf(z->grids.grids[which]);
}

bool CPhBody::CollisionMasksMatch(u32 categoryA, u32 categoryB, u32 maskA, u32 maskB)
{
    auto accepts = [](u32 mask, u32 cat) {
        const bool named = (mask & cat & 0x7FFFFFFFu) != 0;
        return (mask & 0x80000000u) != 0 ? named : !named;
    };
    return accepts(maskB, categoryA) && accepts(maskA, categoryB);
}

u32 CPhBody::ComputeCategory() const
{
    if (IsFixed())
    {
        if (IsClustered())
            return 2;
        return PhGetCompound(compound) != nullptr ? 3 : 1;
    }
    if (IsKinematicWithRadius())
        return 5;
    if ((params.featureFlags & kFeatureOwnCategory) != 0)
        return 8;
    if (IsKinematic())
        return 7;
    if ((params.stateFlags & kStateSkinDriven) != 0)
        return 6;
    return 4;
}

void CPhBody::UpdateCategory(bool reset)
{
    const u32 k = reset ? kCategoryNone : ComputeCategory();
    if (k == category)
        return;
    CPhZone* z = Zone();
    if (z == nullptr)
        return;
    if (category != kCategoryNone && category < kCategoryCount)
    {
        if (categoryPrev != kPhNoIndex)
            z->bodies.At(categoryPrev)->categoryNext = categoryNext;
        else
            z->categoryHeads[category] = categoryNext;
        if (categoryNext != kPhNoIndex)
            z->bodies.At(categoryNext)->categoryPrev = categoryPrev;
        else
            z->categoryTails[category] = categoryPrev;
    }
    category = k;
    categoryPrev = kPhNoIndex;
    categoryNext = kPhNoIndex;
    if (k == kCategoryNone)
        return;
    const u32 me = self.index;
    const u32 tail = z->categoryTails[k];
    if (tail == kPhNoIndex)
        z->categoryHeads[k] = me;
    else
    {
        z->bodies.At(tail)->categoryNext = me;
        categoryPrev = tail;
    }
    z->categoryTails[k] = me;
}
} // namespace NZyrEngine

namespace NZyrEngine
{
SPhDop18 CPhBody::GetBounds(u32 featureIndex) const
{
    if (IsFixedClustered())
    {
        SPhDop18 d;
        GetClusterDop(&d, featureIndex);
        return d;
    }
    return bounds;
}

namespace
{
// The overlap of a body with a volume by the body's overlap mode, given the volume's three tests.
template <class TContains, class TBox, class TSphere>
bool OverlapsByMode(const CPhBody& body, TContains&& contains, TBox&& overlapsBox, TSphere&& overlapsSphere)
{
    switch (body.params.stateFlags & 0x3)
    {
    case 0:
        return contains(body.centre);
    case 1:
        return overlapsBox(CAabb{{body.bounds.min[0], body.bounds.min[1], body.bounds.min[2]},
                                 {body.bounds.max[0], body.bounds.max[1], body.bounds.max[2]}});
    case 2:
    {
        if (body.positions.iused == 0)
            return false;
        CSphere s;
        CSphere::FromPoints(&s, body.positions.Data(), body.positions.iused);
        return overlapsSphere(s);
    }
    default:
        for (u64 i = 0; i < body.positions.iused; ++i)
            if (contains(body.positions[i]))
                return true;
        return false;
    }
}
} // namespace

bool CPhBody::OverlapsBox(const COrientedBox& box) const
{
    return OverlapsByMode(
        *this, [&](const CVector3& p) { return COrientedBox::ContainsPoint(box, p); },
        [&](const CAabb& b) { return COrientedBox::OverlapsAabb(box, b); },
        [&](const CSphere& s) { return COrientedBox::OverlapsSphere(box, s); });
}

bool CPhBody::OverlapsSphere(const CSphere& sphere) const
{
    return OverlapsByMode(
        *this, [&](const CVector3& p) { return CSphere::ContainsPoint(sphere, p); },
        [&](const CAabb& b) { return CSphere::OverlapsAabb(sphere, b); },
        [&](const CSphere& s) { return CSphere::Overlaps(s, sphere); });
}

SPhSweepView CPhBody::GetSweepView(f32 margin) const
{
    return {SPhVec3Span{sweepStart.Data(), 12, sweepStart.iused}, SPhVec3Span{positions.Data(), 12, positions.iused},
            margin, 0};
}

CAllocator* CPhBody::GetStorageAllocator() const
{
    return storageAllocator != nullptr ? storageAllocator : ZoneAllocator(Zone());
}

void CPhBody::ReleaseOwnedMeshDescriptor()
{
    if ((params.descriptorFlags & SPhBodyParams::kOwnsMesh) != 0 && params.meshDescriptor != nullptr)
        GetStorageAllocator()->Free(const_cast<SPhMeshDesc*>(params.meshDescriptor));
    params.descriptorFlags &= ~SPhBodyParams::kOwnsMesh;
    params.meshDescriptor = nullptr;
}

void CPhBody::ReleaseOwnedKinematicDescriptor()
{
    if ((params.descriptorFlags & SPhBodyParams::kOwnsKinematic) != 0 && params.kinematicDescriptor != nullptr)
        GetStorageAllocator()->Free(const_cast<SPhKinematicDesc*>(params.kinematicDescriptor));
    params.descriptorFlags &= ~SPhBodyParams::kOwnsKinematic;
    params.kinematicDescriptor = nullptr;
}
} // namespace NZyrEngine
