/*
 * Answers geometric questions about a body, such as feature points, clusters, volume and skinning
 * matrices, and holds the setters and per-iteration updates that act on the same state. Most
 * queries combine the shared mesh descriptor with the body's own positions and fall back to a
 * neutral value when an index or the mesh is missing. Constraint sets live in the zone and are
 * created on first use, the body keeping only their index. The mesh is shared until a group weight
 * changes; the body then switches to its own copy. Position integration relies on sweepStart from
 * the prediction step.
 */
#include "containers/error.h"
#include "physics/particle_geometry.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"
#include "physics/physics_script.h"
#include "physics/spatial_hash.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Smallest group weight that UpdateParticleChannels adds in, and the smallest change that
// SetGroupWeight reports.
constexpr f32 kChangedValue = 4.7683716e-07f;
// Stops the sub-step interpolation of bodies that are not teleported in IntegratePositionsAt; the
// flag below does the same for the blend of teleported ones.
constexpr u64 kZoneFlagNoInterpolation = 0x1000;
constexpr u64 kZoneFlagPassA = 0x200000;

// The point of a feature over points, or fallback when the feature does not resolve.
CVector3 FeaturePoint(const SPhMeshDesc* mesh, const SPhFeatureRef& ref, const SPhVec3Span& points,
                      const CVector3& fallback)
{
    // Each index is checked against the mesh and the point span before use, so a stale reference
    // or a span shorter than the mesh ends in the fallback, not in a read past the end.
    if (mesh == nullptr)
        return fallback;
    switch (ref.kind)
    {
    case SPhFeatureRef::kKindParticle:
        if (ref.index < points.count)
            return points.At(ref.index);
        break;
    case SPhFeatureRef::kKindEdge:
        if (ref.index < mesh->edges.count)
        {
            const u32* e = mesh->edges.data[ref.index].particle;
            // t runs from the first particle to the second: t = 0.25 gives three quarters of the
            // first and one quarter of the second.
            if (e[0] < points.count && e[1] < points.count)
                return points.At(e[0]) * (1.0f - ref.t) + points.At(e[1]) * ref.t;
        }
        break;
    case SPhFeatureRef::kKindTriangle:
        if (ref.index < mesh->triangles.count)
        {
            const u32* v = mesh->triangles.data[ref.index].vertex;
            // For a triangle t is the weight of the first vertex, not an edge parameter. The three
            // weights are used as stored, so they must add up to 1 for the point to lie in the
            // triangle's plane.
            if (v[0] < points.count && v[1] < points.count && v[2] < points.count)
                return points.At(v[0]) * ref.t + points.At(v[1]) * ref.w1 + points.At(v[2]) * ref.w2;
        }
        break;
    default:
        break;
    }
    return fallback;
}
} // namespace

// Reads the mesh's rest positions instead of the current ones. Without a mesh the span is empty,
// and the active centre of mass offset is returned.
CVector3 CPhBody::GetRestFeaturePoint(const SPhFeatureRef& ref) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    const SPhVec3Span rest =
        mesh != nullptr ? SPhVec3Span::Packed(mesh->restPositions.data, mesh->restPositions.count) : SPhVec3Span{};
    return FeaturePoint(mesh, ref, rest, ActiveCentreOfMassOffset());
}

// The caller chooses the points, for example positions of another moment, but they must be indexed
// like the mesh's particles. The fallback is the current centre.
CVector3 CPhBody::GetFeaturePointIn(const SPhFeatureRef& ref, const SPhVec3Span& points) const
{
    return FeaturePoint(params.meshDescriptor, ref, points, centre);
}

CVector3 CPhBody::GetFeaturePoint(const SPhFeatureRef& ref) const { return GetFeaturePointIn(ref, PositionSpan()); }

// The result is not normalised: its length is twice the triangle's area. Edges (2, 0, 0) and (0,
// 3, 0) give (0, 0, 6) for an area of 3. A bad index gives the zero vector, so check the length
// before dividing by it.
CVector3 CPhBody::GetTriangleNormal(u32 index) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr || index >= mesh->triangles.count)
        return {0.0f, 0.0f, 0.0f};
    const u32* v = mesh->triangles.data[index].vertex;
    if (v[0] >= positions.iused || v[1] >= positions.iused || v[2] >= positions.iused)
        return {0.0f, 0.0f, 0.0f};
    const CVector3& p0 = positions[v[0]];
    return Cross(positions[v[1]] - p0, positions[v[2]] - p0);
}

SPhDop18* CPhBody::GetClusterDop(SPhDop18* out, u32 cluster) const
{
    *out = SPhDop18();
    const SPhMeshDesc* mesh = params.meshDescriptor;
    // Only the low 16 bits name the cluster, and 0xFFFF there means none. In that case, or for an
    // index past the end, the caller gets the default bounds set above.
    if ((cluster & 0xFFFF) == 0xFFFF || mesh == nullptr || (cluster & 0xFFFF) >= mesh->clusters.count)
        return out;
    *out = mesh->clusters.data[cluster & 0xFFFF].bounds;
    // Only the placement's translation is applied; its rotation and the particles' deformation do
    // not enter.
    out->Translate(placement.translation);
    return out;
}

// Binary search over clusters whose ranges must ascend without overlap in the quantity that range
// reads. With ranges 0..9, 10..29 and 30..34, index 12 starts at the middle cluster, lies in
// 10..29 and returns 1. A mesh without clusters returns 0, which looks the same as a hit on the
// first cluster.
template <class TRange> u64 CPhBody::FindCluster(u64 index, TRange&& range) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr || mesh->clusters.count == 0)
        return 0;
    // Bounds [lo, hi] over the valid clusters only; signed, so that hi = mid - 1 at mid 0 ends the search.
    i64 lo = 0;
    i64 hi = static_cast<i64>(mesh->clusters.count) - 1;
    i64 mid = 0;
    while (lo <= hi)
    {
        mid = (lo + hi) / 2;
        u64 start;
        u64 count;
        range(mesh->clusters.data[mid], &start, &count);
        if (index < start)
            hi = mid - 1;
        else if (index >= start + count)
            lo = mid + 1;
        else
            return static_cast<u64>(mid);
    }
    // An index in no cluster's range is a caller error: the nearest cluster searched is returned.
    return static_cast<u64>(mid);
}

// This and the two lookups below share one search and differ only in the start and count they
// read, so the clusters must be sorted by particle, edge and triangle ranges alike.
u64 CPhBody::FindClusterOfParticle(u64 index) const
{
    return FindCluster(index, [](const SPhMeshCluster& c, u64* s, u64* n) {
        *s = c.firstParticle;
        *n = c.particleCount;
    });
}

u64 CPhBody::FindClusterOfEdge(u64 index) const
{
    return FindCluster(index, [](const SPhMeshCluster& c, u64* s, u64* n) {
        *s = c.firstEdge;
        *n = c.edgeCount;
    });
}

u64 CPhBody::FindClusterOfTriangle(u64 index) const
{
    return FindCluster(index, [](const SPhMeshCluster& c, u64* s, u64* n) {
        *s = c.firstTriangle;
        *n = c.triangleCount;
    });
}

// Takes the descriptor's stored volume for a kinematic body with radius, 0 without a mesh, and
// otherwise measures the current positions, so it has to run again after the particles move.
void CPhBody::UpdateVolume()
{
    if (IsKinematicWithRadius())
    {
        volume = params.kinematicDescriptor->storedVolume;
        return;
    }
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr)
    {
        volume = 0.0f;
        return;
    }
    const SPhTriangleSpan triangles = {mesh->triangles.data, sizeof(SPhMeshTriangle), mesh->triangles.count};
    // A closed surface counts as a solid only while areaScale is 0. Otherwise the volume is area
    // times areaScale: area 4 at scale 0.05 gives 0.2, and an open surface at scale 0 gives 0.
    if (mesh->IsClosedSurface() && params.areaScale == 0.0f)
        volume = PhTriangleMeshVolume(PositionSpan(), triangles, 0);
    else
        volume = PhTriangleArea(PositionSpan(), triangles) * params.areaScale;
}

void CPhBody::WriteSkinningMatrix(void* buffer, u64 entry, const CMatrix34& M, const CMatrix34& transform) const
{
    // An entry is three rows of four floats, 48 bytes, so entry 2 starts at byte 96. The buffer
    // must reach to the end of the entry written.
    f32* e = reinterpret_cast<f32*>(static_cast<u8*>(buffer) + 48 * entry);
    if ((params.behaviourFlags & kBehaviourZeroSkin) != 0)
    {
        std::memset(e, 0, 48);
        return;
    }
    const f32 w = GetSimulationWeight();
    if (IsSimulated() && w > 0.0f)
    {
        CMatrix34 P;
        CMatrix34::Multiply(&P, M, transform);
        for (u32 j = 0; j < 3; ++j)
        {
            // CMatrix34 keeps the translation in m[9..11], while the buffer wants it as the fourth
            // value of each row. Row j therefore gathers column j of the 3x3 part and then m[9 +
            // j].
            f32 row[4] = {P.m[0 * 3 + j], P.m[1 * 3 + j], P.m[2 * 3 + j], P.m[9 + j]};
            // Partial weight blends each row toward the identity: at w = 0.25 a diagonal value of
            // 0.6 becomes 0.75 + 0.15 = 0.9, and a translation of 2 becomes 0.5.
            if (w < 1.0f)
                for (u32 c = 0; c < 4; ++c)
                    row[c] = (1.0f - w) * (c == j ? 1.0f : 0.0f) + w * row[c];
            std::memcpy(e + 4 * j, row, 16);
        }
        return;
    }
    // A body that is not simulated, or has no weight, gets the identity, so M and transform have
    // no effect.
    for (u32 j = 0; j < 3; ++j)
        for (u32 c = 0; c < 4; ++c)
            e[4 * j + c] = c == j ? 1.0f : 0.0f;
}

void CPhBody::SetShapeStiffness(f32 x)
{
    const f32 v = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
    if (v != params.shapeStiffness)
        params.shapeStiffness = v;
    // Copied even when the parameter did not change, so a body value that had moved away from it
    // is brought back.
    shapeStiffness = params.shapeStiffness;
}

// Switching the feature off also puts weightScale back to 1, so an old scale does not return when
// it is switched on again.
void CPhBody::SetWeightScaled(bool on)
{
    if (on)
        params.featureFlags |= kFeatureWeightScaled;
    else
    {
        params.featureFlags &= ~kFeatureWeightScaled;
        weightScale = 1.0f;
    }
}

void CPhBody::SetProxyFaded(bool on)
{
    params.featureFlags = on ? (params.featureFlags | kFeatureProxyFaded) : (params.featureFlags & ~kFeatureProxyFaded);
}

// IntegratePositionsAt reads this flag: without it a body that is not teleported takes its whole
// move in iteration 0 and later iterations leave it alone.
void CPhBody::SetSubStepScaling(bool on)
{
    params.behaviourFlags =
        on ? (params.behaviourFlags | kBehaviourSubStepScaling) : (params.behaviourFlags & ~kBehaviourSubStepScaling);
}

bool CPhBody::IsKinematicWithoutRadius() const
{
    return IsKinematic() && (params.kinematicDescriptor == nullptr || params.kinematicDescriptor->particleRadius == 0.0f);
}

// A true result guarantees a kinematic descriptor; UpdateVolume and FinalizeStep dereference it
// without a null test on that ground.
bool CPhBody::IsKinematicWithRadius() const
{
    return IsKinematic() && params.kinematicDescriptor != nullptr && params.kinematicDescriptor->particleRadius > 0.0f;
}

// Rebuilds the four channels of each particle from scratch: base values or group weights first,
// then the optional blend with the second groups, then weighted group additions to x, and last a
// clamp. The later steps build on the earlier ones, so their order has to stay.
void CPhBody::UpdateParticleChannels()
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    const u64 n = particleChannels.iused;
    if (mesh == nullptr || n == 0)
        return;
    // The loop does not stop at a match, so the last of several groups with the same name wins. A
    // default symbol finds no group.
    auto findGroup = [mesh](CSymbol64 name) -> const SPhParticleGroup* {
        const SPhParticleGroup* found = nullptr;
        if (name == CSymbol64())
            return nullptr;
        for (u32 i = 0; i < mesh->groups.count; ++i)
            if (mesh->groups.data[i].name == name)
                found = &mesh->groups.data[i];
        return found;
    };
    // Visits a group's particles with their weights. A missing weight counts as 1, the walk ends
    // where the shared index list ends, and particles beyond the channel array are skipped.
    auto forMembers = [&](const SPhParticleGroup* g, auto&& visit) {
        if (g == nullptr)
            return;
        for (u32 k = 0; k < g->count; ++k)
        {
            const u64 at = static_cast<u64>(g->first) + k;
            if (at >= mesh->groupIndices.count)
                break;
            const u16 p = mesh->groupIndices.data[at];
            const f32 w = at < mesh->groupWeights.count ? mesh->groupWeights.data[at] : 1.0f;
            if (p < n)
                visit(p, w);
        }
    };
    const SPhParticleGroup* first[4];
    for (u32 i = 0; i < 4; ++i)
        first[i] = findGroup(params.channelGroup[i]);
    const SPhParticleGroup* second[3];
    for (u32 i = 0; i < 3; ++i)
        second[i] = findGroup(channelGroupSecond[i]);
    const f32 base2 = (params.featureFlags & kFeatureChannel2) != 0 ? 1.0f : 0.0f;
    const f32 base3 = (params.behaviourFlags & kBehaviourChannel3) != 0 ? 1.0f : 0.0f;
    // A channel without a group gets one value for all particles. With a group it starts at 0, so
    // that particles outside the group stay at 0 once the members are filled in.
    for (u64 i = 0; i < n; ++i)
        particleChannels[i] = {first[0] == nullptr ? params.channelScale0 : 0.0f,
                               first[1] == nullptr ? params.channelScale1 : 0.0f, first[2] == nullptr ? base2 : 0.0f,
                               first[3] == nullptr ? base3 : 0.0f};
    forMembers(first[0], [&](u16 p, f32 w) { particleChannels[p].x = w * params.channelScale0; });
    forMembers(first[1], [&](u16 p, f32 w) { particleChannels[p].y = w * params.channelScale1; });
    forMembers(first[2], [&](u16 p, f32 w) { particleChannels[p].z = w; });
    forMembers(first[3], [&](u16 p, f32 w) { particleChannels[p].w = w; });
    if (channelBlend != 0.0f)
    {
        // The second set has three values, which go to x, z and w; channel y has no second group
        // and is not blended. If scratch cannot be had, the first set stays as it is.
        CArray<CVector3> scratch{0};
        if (scratch.Reset(n))
        {
            for (u64 i = 0; i < n; ++i)
                scratch[i] = {second[0] == nullptr ? params.channelScale0 : 0.0f, second[1] == nullptr ? base2 : 0.0f,
                              second[2] == nullptr ? base3 : 0.0f};
            forMembers(second[0], [&](u16 p, f32 w) { scratch[p].x = w * params.channelScale0; });
            forMembers(second[1], [&](u16 p, f32 w) { scratch[p].y = w; });
            forMembers(second[2], [&](u16 p, f32 w) { scratch[p].z = w; });
            const f32 b = channelBlend;
            for (u64 i = 0; i < n; ++i)
            {
                CVector4& c = particleChannels[i];
                // With b = 0.25, a second value of 1 and a first value of 0.2 the channel becomes
                // 0.25 + 0.15 = 0.4.
                c.x = b * scratch[i].x + (1.0f - b) * c.x;
                c.z = b * scratch[i].y + (1.0f - b) * c.z;
                c.w = b * scratch[i].z + (1.0f - b) * c.w;
            }
        }
    }
    // These weights are added after the blend, so channelBlend does not scale them. SetGroupWeight
    // can change them, and the new value reaches x only when this method runs again.
    for (u32 g = 0; g < mesh->groups.count; ++g)
    {
        const SPhParticleGroup& group = mesh->groups.data[g];
        if ((group.flags & SPhParticleGroup::kFlagChannelWeight) != 0 && std::fabs(group.weight) > kChangedValue)
            forMembers(&group, [&](u16 p, f32 w) { particleChannels[p].x += w * group.weight; });
    }
    // Negative group weights can pull x below zero, so the clamp has to come after all the
    // additions.
    for (u64 i = 0; i < n; ++i)
        if (particleChannels[i].x < 0.0f)
            particleChannels[i].x = 0.0f;
}

void CPhBody::IntegratePositions(f32 x)
{
    const CPhZone* z = Zone();
    IntegratePositionsAt(x, z != nullptr ? z->collisionIteration : 0);
}

// Iteration 0 applies the velocity corrections and derives velocities from the movement since
// sweepStart; later iterations only advance interpolating bodies. The value x is the share of the
// step that one iteration covers.
void CPhBody::IntegratePositionsAt(f32 x, u64 iteration)
{
    const CPhZone* z = Zone();
    const u64 flagsZ = z != nullptr ? z->zoneFlags : 0;
    const bool teleported = (params.stateFlags & kStateTeleported) != 0;
    // A teleported body interpolates unless the zone's pass flag is set. Any other body needs its
    // own sub-step flag and a zone that does not forbid it.
    const bool interpolates = teleported ? (flagsZ & kZoneFlagPassA) == 0
                                         : (params.behaviourFlags & kBehaviourSubStepScaling) != 0 &&
                                               (flagsZ & kZoneFlagNoInterpolation) == 0;
    const f32 dt = z != nullptr ? z->dt : 0.0f;
    // The counts are read only where a loop needs them: a later iteration of a body that does not interpolate
    // leaves without touching the array headers' lines.
    const auto count = [this] { return positions.iused < velocities.iused ? positions.iused : velocities.iused; };
    if (iteration == 0)
    {
        const u64 n = count();
        // Skin following runs with the skeleton code.
        const f32 invDt = dt > 0.0f ? 1.0f / dt : 0.0f;
        for (u64 i = 0; i < n; ++i)
        {
            positions[i].Add(velocityCorrections[i] * dt);
            // The velocity must be taken from the full move, before the next statement shortens
            // it. With a move of 0.02, dt = 0.02 and x = 0.25 the velocity is 1 while the particle
            // ends at 0.005. A dt of 0 gives zero velocity.
            velocities[i] = (positions[i] - sweepStart[i]) * invDt;
            if (interpolates && !teleported)
                positions[i] = sweepStart[i] * (1.0f - x) + positions[i] * x;
        }
        return;
    }
    if (!interpolates)
        return;
    const u64 n = count();
    if (teleported)
    {
        // Pulls the particle back toward sweepStart by the frame fraction; without a zone e = 1
        // leaves the position unchanged.
        const f32 e = z != nullptr ? PhFrameFraction(*z) : 1.0f;
        for (u64 i = 0; i < n; ++i)
            positions[i] = sweepStart[i] * (1.0f - e) + positions[i] * e;
        return;
    }
    const f32 h = params.interpolationBlend;
    const f32 k = static_cast<f32>(iteration);
    // Mixes a step from the velocity with the mean step so far, h being the share of the latter.
    // Continuing the numbers of iteration 0, iteration 1 has moved 0.005, so both parts propose
    // 0.005 and the particle reaches 0.01 for whatever h. k is not 0 here, because iteration 0 has
    // returned.
    for (u64 i = 0; i < n; ++i)
        positions[i].Add(velocities[i] * (x * dt * (1.0f - h)) + (positions[i] - sweepStart[i]) * (h / k));
}
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// The pressure record of a closed-surface body, reserved (owned by the body) when missing; null otherwise.
CPhPressureConstraints* PressureSetOf(CPhBody* body)
{
    const SPhMeshDesc* mesh = body->params.meshDescriptor;
    CPhZone* z = body->Zone();
    if (mesh == nullptr || !mesh->IsClosedSurface() || z == nullptr)
        return nullptr;
    if (body->pressureSet == kPhNoIndex)
    {
        const u32 index = z->CreatePressureConstraints();
        if (index == kPhNoIndex)
            return nullptr;
        // The index is stored in the body only after a successful build; a failed one is freed at
        // once, so pressureSet does not name an unbuilt record and a later call tries again.
        bool built = false;
        z->pressureConstraints.At(index)->Build(body->self, &built);
        if (!built)
        {
            z->pressureConstraints.Free(index);
            return nullptr;
        }
        body->pressureSet = index;
    }
    return z->pressureConstraints.At(body->pressureSet);
}
} // namespace

// Creates the pressure record if it is missing, so even setting 0 can allocate one. Negative and
// NaN input become 0, and a body without a closed surface or a zone ignores the call.
void CPhBody::SetPressureVolumeFactor(f32 x)
{
    if (CPhPressureConstraints* set = PressureSetOf(this))
        set->volumeFactor = x > 0.0f ? x : 0.0f;
}

void CPhBody::SetPressureGradientScale(f32 x)
{
    if (CPhPressureConstraints* set = PressureSetOf(this))
        set->gradientScale = x > 0.0f ? x : 0.0f;
}

// Enabling builds the set on first use, while disabling a set that does not exist creates nothing.
// A disabled set is kept, so enabling it again needs no rebuild. The touched flag is set even when
// there is no zone.
void CPhBody::EnableShapeSet1(bool on)
{
    params.stateFlags |= kStateTouched;
    CPhZone* z = Zone();
    if (z == nullptr)
        return;
    if (on && shapeSet1 == kPhNoIndex)
    {
        const u32 index = z->CreateShapeConstraints();
        if (index == kPhNoIndex)
            return;
        if (!z->shapeConstraints.At(index)->BuildWholeBody(self))
        {
            z->shapeConstraints.Free(index);
            return;
        }
        shapeSet1 = index;
    }
    if (shapeSet1 != kPhNoIndex)
        z->shapeConstraints.At(shapeSet1)->SetEnabledFlag(on);
}

bool CPhBody::IsShapeSet1Enabled() const
{
    const CPhZone* z = Zone();
    return z != nullptr && shapeSet1 != kPhNoIndex && z->shapeConstraints.At(shapeSet1)->IsEnabled();
}

// A result of 0 can mean a missing zone, a missing set or a real stiffness of 0.
f32 CPhBody::GetShapeSet1Strength() const
{
    const CPhZone* z = Zone();
    return z != nullptr && shapeSet1 != kPhNoIndex ? z->shapeConstraints.At(shapeSet1)->stiffness : 0.0f;
}
// Changes a group's weight for this body alone by copying the descriptor before the first write.
// Returns 1 when the change exceeds the threshold, and 0 for a smaller one, a bad group or a
// failed allocation.
int CPhBody::SetGroupWeight(u64 group, f32 w)
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr || group >= mesh->groups.count)
        return 0;
    const f32 old = mesh->groups.data[group].weight;
    if (w == old)
        return 0;
    if ((params.descriptorFlags & SPhBodyParams::kOwnsMesh) == 0)
    {
        // One block: the descriptor, then its group records; the block is the owned descriptor that the body's
        // reset frees.
        const u64 groupBytes = u64{mesh->groups.count} * sizeof(SPhParticleGroup);
        void* block = GetStorageAllocator()->Allocate(sizeof(SPhMeshDesc) + groupBytes);
        if (block == nullptr)
        {
            ReportError(ZYR_RAISE(kCodeError,
                                  "Physics body %016llx: no memory for its own copy of %u particle groups; the "
                                  "weight of group %llu stays %g",
                                  static_cast<unsigned long long>(descriptorSymbol.Value()), mesh->groups.count,
                                  static_cast<unsigned long long>(group), static_cast<double>(old)));
            return 0;
        }
        SPhMeshDesc* own = static_cast<SPhMeshDesc*>(block);
        // A shallow copy: apart from the groups, the arrays still point into the shared mesh,
        // which must therefore outlive this body's descriptor. Only the group pointer is
        // redirected to the records behind the copy.
        std::memcpy(static_cast<void*>(own), mesh, sizeof(SPhMeshDesc));
        SPhParticleGroup* groups = reinterpret_cast<SPhParticleGroup*>(own + 1);
        std::memcpy(static_cast<void*>(groups), mesh->groups.data, groupBytes);
        own->groups.data = groups;
        params.meshDescriptor = own;
        params.descriptorFlags |= SPhBodyParams::kOwnsMesh;
        mesh = own;
    }
    // Casting the const away is allowed only because the records belong to this body by now. The
    // new weight is stored even when the change is too small to be reported.
    const_cast<SPhParticleGroup*>(mesh->groups.data)[group].weight = w;
    return std::fabs(w - old) > kChangedValue ? 1 : 0;
}

// Both handles are cleared first, so a body that has left every script, or has no zone or grid,
// keeps no old one.
void CPhBody::FindScriptVolumes()
{
    frameScript = kPhNullHandle;
    flowMedium = kPhNullHandle;
    CPhZone* z = Zone();
    const CPhSpatialHash* grid = z != nullptr ? z->grids.grids[SPhZoneHashSet::kCoarse] : nullptr;
    if (grid == nullptr || grid->GetItemCount() == 0)
        return;
    const CArray<SPhGridLink>& links = grid->GetLinks();
    // Bad bounds visit no cell: the body then simply lies in no script this time (the refusal is logged as a
    // warning and its record released).
    const ErrCode visited = grid->VisitBoxCells(bounds,
                                                [&](const SPhGridCellKey& key)
                                                {
                                                    const SPhGridCell* cell = grid->FindCell(key);
                                                    if (cell == nullptr)
                                                        return true;
                                                    // The links form a list by index, and an index
                                                    // outside the array ends it.
                                                    for (u32 l = cell->first; l < links.Count(); l = links[l].next)
                                                    {
                                                        const u32 index = links[l].id;
                                                        if (index >= z->scripts.GetUsedCount())
                                                            continue;
                                                        const CPhScript* script = z->scripts.At(index);
                                                        // Sharing a cell only makes a script a candidate;
                                                        // Overlaps decides. A script lying in several cells
                                                        // may be met more than once, which does no harm
                                                        // because only its handle is stored.
                                                        if (!script->IsActive() || !script->Overlaps(*this))
                                                            continue;
                                                        // With several overlapping scripts frameScript ends
                                                        // as the last one visited, while flowMedium keeps
                                                        // the first medium found. Both depend on the
                                                        // visiting order of cells and links.
                                                        frameScript = script->self;
                                                        if ((script->scriptFlags & CPhScript::kFlagMedium) != 0 &&
                                                            flowMedium.index == kPhNoIndex)
                                                            flowMedium = script->self;
                                                    }
                                                    return true;
                                                });
    if (visited != kOk)
        ReportError(visited, kLogWarning);
}
} // namespace NZyrEngine
