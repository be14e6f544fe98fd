// Shape-matching clusters of a body: building from the mesh descriptor, rest offsets and the projection.
#include "physics/shape_constraints.h"

#include "memory/stack_allocator.h"
#include "numerics/matrix.h"
#include "numerics/shape_match.h"
#include "physics/particle_moments.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_scratch.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NZyrEngine
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The projection view must lie wholly within the first 128 bytes of the object, and owner and
// stiffness must start there. A member added ahead of them can break the build here.
static_assert(offsetof(CPhShapeConstraints, view) + sizeof(CPhShapeConstraints::SProjectionView) <= 128 &&
              offsetof(CPhShapeConstraints, owner) < 128 && offsetof(CPhShapeConstraints, stiffness) < 128);
#pragma GCC diagnostic pop

namespace
{
constexpr f32 kTinyLength = 1.1920929e-7f;
// The stride between element records. BuildFromElements reads only the first 32 bytes of each.
constexpr u64 kElementRecordBytes = 40;
constexpr u32 kAbsent = 0xFFFFFFFFu;
// Largest particle index a cluster can hold (16-bit member indices).
constexpr u32 kMaxMemberIndex = 0xFFFF;
// Scratch bytes a cluster's projection keeps on the call's own stack: the deltas of up to 64 members.
constexpr u64 kInlineScratchBytes = 64 * sizeof(CVector4);

// Appends the n values at from to out; false when out cannot grow.
template <class T> bool AppendAll(CArray<T>* out, const T* from, u64 n)
{
    if (!out->Reserve(n))
        return false;
    for (u64 i = 0; i < n; ++i)
        out->Add(from[i]);
    return true;
}

// The members of cluster c, its indices and weights slices of the set's indices and weights.
SPhIndexWeights MembersOf(const CPhShapeConstraints::SCluster& c, const u16* indices, const f32* weights)
{
    // Null indices mean that member j is particle j, and null weights mean that each member weighs
    // 1. Code that takes an SPhIndexWeights has to handle both.
    SPhIndexWeights m;
    m.count = c.memberCount;
    m.indices = c.indexCount != 0 ? indices + c.indexStart : nullptr;
    m.weights = c.weightCount != 0 ? weights + c.weightStart : nullptr;
    return m;
}

// Bytes of a slice of n values of T in a packed block, rounded up so that the next slice stays 16-byte aligned.
template <class T> u64 SliceBytes(u64 n) { return (n * sizeof(T) + 15) & ~u64{15}; }

// Copies array's values to *cursor and lends the array that storage, exactly its size.
template <class T> void MoveIntoSlice(CArray<T>* array, u8** cursor)
{
    // The values are copied as raw bytes, so T must be trivially copyable. The count is read
    // before the array is attached to the slice and set again afterwards.
    const u64 n = array->iused;
    if (n != 0)
        std::memcpy(static_cast<void*>(*cursor), array->Data(), n * sizeof(T));
    array->AttachFixed(reinterpret_cast<T*>(*cursor), n);
    array->iused = n;
    *cursor += SliceBytes<T>(n);
}

// Gives a lent array its own storage holding the same values, with the grow step the set's arrays start with.
template <class T> void MoveOutOfSlice(CArray<T>* array)
{
    // An array that already owns its storage is left as it is.
    if ((array->flags & kArrayLentStorage) == 0)
        return;
    CArray<T> owned{32};
    AppendAll(&owned, array->Data(), array->iused);
    *array = std::move(owned);
}
} // namespace

// The arrays let go of their slices before the block beneath them is freed, and the view is
// refreshed last so that it keeps no pointer into that block.
void CPhShapeConstraints::Release()
{
    clusters.Free();
    clusterSources.Free();
    memberIndices.Free();
    memberWeights.Free();
    builtOffsets.Free();
    restOffsets.Free();
    clusterStates.Free();
    if (packedBlock != nullptr)
        packedAllocator->FreeAligned(packedBlock);
    packedBlock = nullptr;
    packedAllocator = nullptr;
    RefreshView();
    ClearIdentity();
}

// The view holds raw pointers and a count, and the projection reads only these. It must be
// refreshed after anything that moves or resizes one of the five arrays; writing values in place
// needs no refresh.
void CPhShapeConstraints::RefreshView()
{
    view.clusters = clusters.Data();
    view.indices = memberIndices.Data();
    view.weights = memberWeights.Data();
    view.offsets = restOffsets.Data();
    view.states = clusterStates.Data();
    view.clusterCount = static_cast<u32>(clusters.iused);
}

// Puts the five arrays that the projection reads into one aligned block. clusterSources and
// builtOffsets stay outside because only building and resetting use them. If there is nothing to
// pack or the allocation fails, the arrays keep their own storage and the view simply points
// there.
void CPhShapeConstraints::PackArrays()
{
    UnpackArrays();
    // Each slice is rounded up to 16 bytes: three CVector3 take 36 bytes and occupy 48. This sum
    // must name the same arrays as the moves below, or the cursor would run past the block.
    const u64 bytes = SliceBytes<SCluster>(clusters.iused) + SliceBytes<u16>(memberIndices.iused) +
                      SliceBytes<f32>(memberWeights.iused) + SliceBytes<CVector3>(restOffsets.iused) +
                      SliceBytes<SClusterState>(clusterStates.iused);
    CAllocator* allocator = clusters.GetAllocator();
    void* block = bytes != 0 && allocator != nullptr ? allocator->AllocateAligned(16, bytes) : nullptr;
    if (block != nullptr)
    {
        packedBlock = block;
        packedAllocator = allocator;
        CAllocatorScope scope(allocator);
        u8* cursor = static_cast<u8*>(block);
        MoveIntoSlice(&clusters, &cursor);
        MoveIntoSlice(&memberIndices, &cursor);
        MoveIntoSlice(&memberWeights, &cursor);
        MoveIntoSlice(&restOffsets, &cursor);
        MoveIntoSlice(&clusterStates, &cursor);
    }
    RefreshView();
}

// Lent arrays are exactly as long as their contents, so building has to unpack them before
// appending. The values are copied out first, as the block that holds them is freed here.
void CPhShapeConstraints::UnpackArrays()
{
    if (packedBlock == nullptr)
        return;
    CAllocatorScope scope(packedAllocator);
    MoveOutOfSlice(&clusters);
    MoveOutOfSlice(&memberIndices);
    MoveOutOfSlice(&memberWeights);
    MoveOutOfSlice(&restOffsets);
    MoveOutOfSlice(&clusterStates);
    packedAllocator->FreeAligned(packedBlock);
    packedBlock = nullptr;
    packedAllocator = nullptr;
    RefreshView();
}

// Gives null when the owner does not resolve or has no mesh descriptor. The builders answer that
// with EndBuild(false), so a refused build ends with an empty set.
CPhBody* CPhShapeConstraints::BeginBuild(const SPhItemHandle& ownerHandle)
{
    UnpackArrays();
    CPhBody* body = SetOwner(ownerHandle);
    return body != nullptr && body->params.meshDescriptor != nullptr ? body : nullptr;
}

// Each builder leaves through here. A failure drops the whole set, not just the cluster that was
// refused, so no partly built set is projected. Packing runs in either case because it also
// refreshes the view.
bool CPhShapeConstraints::EndBuild(bool ok)
{
    if (!ok)
    {
        clusters.Clear();
        clusterSources.Clear();
        memberIndices.Clear();
        memberWeights.Clear();
        builtOffsets.Clear();
        clusterStates.Clear();
    }
    // restOffsets is the working copy that RefreshRestOffsets may overwrite; builtOffsets keeps
    // the values to return to. Both have the same order and length after a build, which is why one
    // start index serves both.
    restOffsets.Clear();
    if (!AppendAll(&restOffsets, builtOffsets.Data(), builtOffsets.iused))
        ok = false;
    ResetRestOffsets();
    PackArrays();
    return ok;
}

SPhIndexWeights CPhShapeConstraints::Members(const SCluster& c) const
{
    return MembersOf(c, memberIndices.Data(), memberWeights.Data());
}

// Needs an owner with a mesh descriptor, as BeginBuild ensures. All members are checked before
// anything is appended, so a refusal leaves the arrays unchanged. Null weights give an unweighted
// cluster.
bool CPhShapeConstraints::AddCluster(const u32* members, u32 n, const f32* weights, CSymbol64 name)
{
    const SPhMeshDesc& mesh = *owner->params.meshDescriptor;
    const u32 particles =
        owner->GetParticleCount() < mesh.restPositions.count ? owner->GetParticleCount() : mesh.restPositions.count;
    for (u32 j = 0; j < n; ++j)
        if (members[j] >= particles || members[j] > kMaxMemberIndex)
            return false;
    SCluster c;
    SClusterSource source;
    source.name = name;
    c.indexStart = static_cast<u32>(memberIndices.iused);
    c.indexCount = n;
    source.builtStart = static_cast<u32>(builtOffsets.iused);
    c.memberCount = n;
    for (u32 j = 0; j < n; ++j)
        memberIndices.Add(static_cast<u16>(members[j]));
    if (weights != nullptr)
    {
        c.weightStart = static_cast<u32>(memberWeights.iused);
        c.weightCount = n;
        AppendAll(&memberWeights, weights, n);
    }
    CVector3 centroid;
    // Members(c) reads the index and weight arrays, so the centroid can be taken only after both
    // have been filled for this cluster.
    PhWeightedCentroid(&centroid, SPhVec3Span::Packed(mesh.restPositions.data, mesh.restPositions.count), Members(c));
    for (u32 j = 0; j < n; ++j)
        builtOffsets.Add(mesh.restPositions.data[members[j]] - centroid);
    c.offsetStart = source.builtStart;
    // clusterStates, clusters and clusterSources each grow by one together; entry c of one belongs
    // to entry c of the others.
    clusterStates.Add(SClusterState());
    clusters.Add(c);
    clusterSources.Add(source);
    return true;
}

// Makes one cluster of all rest positions without an index list, its offsets taken ready-made from
// restAboutCentre. Member j is particle j, so the mesh may not have more rest positions than the
// body has particles.
bool CPhShapeConstraints::BuildWholeBody(const SPhItemHandle& ownerHandle)
{
    CPhBody* body = BeginBuild(ownerHandle);
    if (body == nullptr)
        return EndBuild(false);
    const SPhMeshDesc& mesh = *body->params.meshDescriptor;
    const u32 n = mesh.restPositions.count;
    if (n > kMaxMemberIndex + 1 || n > body->GetParticleCount() || mesh.restAboutCentre.count < n)
        return EndBuild(false);
    SCluster c;
    SClusterSource source;
    source.builtStart = static_cast<u32>(builtOffsets.iused);
    c.memberCount = n;
    // Taken from restOffsets, whose length matches builtOffsets between builds, so it equals
    // builtStart.
    c.offsetStart = static_cast<u32>(restOffsets.iused);
    AppendAll(&builtOffsets, mesh.restAboutCentre.data, n);
    clusterStates.Add(SClusterState());
    clusters.Add(c);
    clusterSources.Add(source);
    return EndBuild(true);
}

// Makes one cluster per rest position: the particle itself first, then its neighbours. The range
// table holds pairs of first entry and count. A particle beyond the table's end gets a cluster of
// its own, whose correction comes out as zero because its mean is the correction itself.
bool CPhShapeConstraints::BuildNeighbourhoods(const SPhItemHandle& ownerHandle)
{
    CPhBody* body = BeginBuild(ownerHandle);
    if (body == nullptr)
        return EndBuild(false);
    const SPhMeshDesc& mesh = *body->params.meshDescriptor;
    const u32 n = mesh.restPositions.count;
    clusters.Reserve(n);
    CArray<u32> members{32};
    // Each particle's range is its own slice of the list: ranges that name more entries in all than the list holds
    // would make the clusters grow with the square of the asset's size, and are refused.
    u64 named = 0;
    for (u32 i = 0; i < n; ++i)
    {
        members.Clear();
        members.Add(i);
        if (2ull * i + 1 < mesh.neighbourRanges.count)
        {
            const u32 first = mesh.neighbourRanges.data[2 * i];
            const u32 count = mesh.neighbourRanges.data[2 * i + 1];
            named += count;
            // The sum is taken in 64 bits so that a large first entry cannot wrap past the check.
            // With a list of 6 entries, two particles that each name all 6 bring named to 12, and
            // the build is refused.
            if (u64(first) + count > mesh.neighbourList.count || named > mesh.neighbourList.count)
                return EndBuild(false);
            for (u32 k = 0; k < count; ++k)
                members.Add(mesh.neighbourList.data[first + k]);
        }
        if (!AddCluster(members.Data(), static_cast<u32>(members.iused), nullptr, CSymbol64()))
            return EndBuild(false);
    }
    return EndBuild(true);
}

// Makes one cluster per element record from its first four indices. With withExtras, the next four
// join where they are not kAbsent, giving 4 to 8 members.
bool CPhShapeConstraints::BuildFromElements(const SPhItemHandle& ownerHandle, bool withExtras)
{
    CPhBody* body = BeginBuild(ownerHandle);
    if (body == nullptr)
        return EndBuild(false);
    const SPhMeshDesc& mesh = *body->params.meshDescriptor;
    const u32 n = mesh.elementRecords.count;
    if (n != 0 && mesh.elementRecords.data == nullptr)
        return EndBuild(false);
    clusters.Reserve(n);
    memberIndices.Reserve(4ull * n);
    for (u32 e = 0; e < n; ++e)
    {
        u32 record[8];
        // The records are addressed by byte offset, so the words are copied out rather than read
        // through a cast pointer.
        std::memcpy(record, mesh.elementRecords.data + e * kElementRecordBytes, sizeof(record));
        u32 members[8];
        u32 count = 4;
        std::memcpy(members, record, 4 * sizeof(u32));
        for (u32 k = 4; withExtras && k < 8; ++k)
            if (record[k] != kAbsent)
                members[count++] = record[k];
        if (!AddCluster(members, count, nullptr, CSymbol64()))
            return EndBuild(false);
    }
    return EndBuild(true);
}

// Makes one weighted cluster per group flagged as a shape set; other groups neither form clusters
// nor count towards named. Indices and weights share one range, so it must fit in both lists.
bool CPhShapeConstraints::BuildFromGroups(const SPhItemHandle& ownerHandle)
{
    CPhBody* body = BeginBuild(ownerHandle);
    if (body == nullptr)
        return EndBuild(false);
    const SPhMeshDesc& mesh = *body->params.meshDescriptor;
    CArray<u32> members{32};
    // Shape groups take their own slices of the member list: more members in all than the list holds is refused,
    // so that overlapping groups cannot multiply the asset's size.
    u64 named = 0;
    for (u32 g = 0; g < mesh.groups.count; ++g)
    {
        const SPhParticleGroup& group = mesh.groups.data[g];
        if ((group.flags & SPhParticleGroup::kFlagShapeSet) == 0)
            continue;
        named += group.count;
        if (u64(group.first) + group.count > mesh.groupIndices.count ||
            u64(group.first) + group.count > mesh.groupWeights.count || named > mesh.groupIndices.count)
            return EndBuild(false);
        members.Clear();
        for (u32 k = 0; k < group.count; ++k)
            members.Add(mesh.groupIndices.data[group.first + k]);
        if (!AddCluster(members.Data(), group.count, mesh.groupWeights.data + group.first, group.name))
            return EndBuild(false);
    }
    return EndBuild(true);
}

// Returns to the built shape, undoing RefreshRestOffsets. The basis goes back to its initial value
// too, so that nothing the rotation fit kept for the old offsets carries over.
void CPhShapeConstraints::ResetRestOffsets()
{
    for (u64 c = 0; c < clusters.iused; ++c)
    {
        clusterStates[c].basis = SClusterState().basis;
        const SCluster& cluster = clusters[c];
        for (u32 j = 0; j < cluster.memberCount; ++j)
            restOffsets[cluster.offsetStart + j] = builtOffsets[clusterSources[c].builtStart + j];
    }
}

// Recomputes the offsets from the body's present rest positions. It writes in place, so the view
// stays valid, and it leaves both the builtOffsets and each cluster's basis alone.
void CPhShapeConstraints::RefreshRestOffsets()
{
    const CPhBody* body = ResolveOwner();
    if (body == nullptr)
        return;
    const SPhVec3Span rest = SPhVec3Span::Packed(body->restPositions.Data(), body->restPositions.iused);
    for (u64 c = 0; c < clusters.iused; ++c)
    {
        const SCluster& cluster = clusters[c];
        const SPhIndexWeights members = Members(cluster);
        // A cluster without an index list that has more members than there are rest positions
        // keeps its former offsets.
        if (cluster.indexCount == 0 && cluster.memberCount > rest.count)
            continue;
        CVector3 centroid;
        // Without an index list the span is cut to the member count, so that the centroid covers
        // just the cluster's particles.
        const u64 span = members.indices != nullptr ? rest.count : cluster.memberCount;
        PhWeightedCentroid(&centroid, SPhVec3Span{rest.data, rest.stride, span}, members);
        for (u32 j = 0; j < cluster.memberCount; ++j)
        {
            const u32 i = members.indices != nullptr ? members.indices[j] : j;
            restOffsets[cluster.offsetStart + j] = rest.At(i) - centroid;
        }
    }
}

// Works out the stiffness and the blend, then projects the clusters here or in ranges of kBatch.
// Positions are only read; the corrections go into the accumulators, which must outlive the
// batches because each batch holds the pointer.
void CPhShapeConstraints::Project(f32 stepFraction, const SPhConstraintAccumulators* accumulators, f32 strength)
{
    const u32 n = view.clusterCount;
    if (n == 0)
        return;
    CPhBody* body = ResolveOwner();
    if (body == nullptr)
        return;
    // Rigid goals keep these values: no blend towards the placement, so the rotation comes from
    // the particles alone.
    f32 s = 1.0f;
    f32 b = 0.0f;
    if ((body->params.behaviourFlags & kBehaviourRigidGoals) == 0)
    {
        s = IterationStiffness(strength, stepFraction);
        const f32 sigma = body->GetShapeStiffness();
        // Shape stiffness becomes a share per step: sigma = 0.75 with stepFraction 0.5 gives b =
        // 0.5. That share pulls each fitted rotation towards the body's placement.
        b = sigma >= 1.0f ? 1.0f : 1.0f - std::pow(1.0f - sigma, stepFraction);
    }
    const f32 k = body->constraintStrengthScale;
    const f32 scale = body->scale;
    if (n <= kBatch)
    {
        // One batch (a rigid box's whole set) is projected here, whole or not: handing it to a job and waiting for
        // it costs more than the batch. Which thread runs a batch only picks its accumulator layer, as a job's does.
        PhTraceWork("ph|shape_const|project");
        ProjectBatch(SBatch{this, 0, n, scale, s * k, b * k, accumulators});
        return;
    }
    // The lambda refers to locals of this call, so it may only be used before Project returns. The
    // SBatch it makes holds copies and can live on.
    SpawnOrRunRanges(
        n, kBatch,
        [&](u64 first, u64 count)
        { return SBatch{this, static_cast<u32>(first), static_cast<u32>(count), scale, s * k, b * k, accumulators}; },
        &body->jobCounter, "ph|shape_const|project");
}

// For each cluster it finds the present centre, chooses a goal rotation and adds the members'
// corrections to this thread's layer. Besides that layer it writes only the states of its own
// clusters, so batches over separate ranges can run at once.
void CPhShapeConstraints::ProjectBatch(const SBatch& batch)
{
    if (owner == nullptr)
        return;
    CVector4* layer = batch.accumulators->Layer();
    const u64 particles = owner->positions.iused;
    const CVector3* x = owner->positions.Data();
    const bool rigidGoals = (owner->params.behaviourFlags & kBehaviourRigidGoals) != 0;
    const CVector4 p = owner->placementOrientation;
    const SProjectionView v = view;
    // The goals' scale, stiffness and kind are the batch's. Without a blend every cluster's goal rotation is the
    // placement's too, so its matrix is formed once; only the centre is each cluster's.
    SPhClusterGoals goals;
    goals.rotation = {};
    goals.scale = batch.scale;
    goals.stiffness = batch.stiffness;
    goals.rigid = rigidGoals;
    // An exact comparison, matched by the test in the loop: at 1 no rotation is fitted and the
    // shared matrix is used, otherwise each cluster forms its own.
    const bool placementGoals = batch.blend == 1.0f;
    if (placementGoals)
        QuatToMatrix33(&goals.rotation, p);
    for (u32 c = batch.first; c < batch.first + batch.count; ++c)
    {
        const SCluster& cluster = v.clusters[c];
        const SPhIndexWeights members = MembersOf(cluster, v.indices, v.weights);
        const u32 n = cluster.memberCount;
        // Empty clusters are skipped because the correction step divides by n. A cluster without
        // an index list must also fit within the positions.
        if (n == 0 || (members.indices == nullptr && n > particles))
            continue;
        const SPhVec3Span span = {x, 12, members.indices != nullptr ? particles : n};
        CVector3 centre;
        PhWeightedCentroid(&centre, span, members);
        const CVector3* offsets = v.offsets + cluster.offsetStart;
        CVector4 q = p;
        if (batch.blend != 1.0f)
        {
            CMatrix34 M;
            // The covariance is summed into M, so it has to start at zero.
            std::memset(&M, 0, sizeof(M));
            AccumulateRotationCovarianceSelected(&M, centre, SPointArray{x, 12, span.count}, SRestArray{offsets, 12},
                                                 SPointSelection{n, members.indices, members.weights});
            // The cluster's basis is passed by address and stays in its state between projections.
            QuatFromMatrix34Eigen(&q, M, &v.states[c].basis);
        }
        if (batch.blend > 0.0f && batch.blend < 1.0f)
        {
            // q and -q are the same rotation, so the sign nearer to p is used. Without this, q =
            // (0, 0, 0, 1) and p = (0, 0, 0, -1) would cancel to zero at a blend of 0.5.
            if (p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w < 0.0f)
                q = {-q.x, -q.y, -q.z, -q.w};
            q = {q.x + (p.x - q.x) * batch.blend, q.y + (p.y - q.y) * batch.blend, q.z + (p.z - q.z) * batch.blend,
                 q.w + (p.w - q.w) * batch.blend};
            // Mixing the components shortens the quaternion, so it is scaled back to unit length;
            // if almost nothing is left, the placement is used.
            const f32 l = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
            q = l > kTinyLength ? CVector4{q.x / l, q.y / l, q.z / l, q.w / l} : p;
        }
        // The deltas go to scratch (the record's own for small clusters, else the thread's stack allocator) for
        // their mean, or without scratch are formed twice, once for their mean and once to apply them.
        goals.centre = centre;
        if (!placementGoals)
            QuatToMatrix33(&goals.rotation, q);
        CPhScratch<kInlineScratchBytes> scratch(sizeof(CVector4) * n, nullptr);
        PhAddClusterCorrections(layer, x, offsets, members, n, goals, static_cast<CVector4*>(scratch.data));
    }
}

// Works in two passes: the first finds each member's step to its goal and their mean, the second
// adds each step less that mean. Needs n above zero. x must not change between the passes, since
// without scratch the steps are computed again.
void PhAddClusterCorrectionsPortable(CVector4* layer, const CVector3* x, const CVector3* offsets,
                                     const SPhIndexWeights& members, u32 n, const SPhClusterGoals& goals,
                                     CVector4* scratch)
{
    auto delta = [&](u32 j)
    {
        const u32 i = members.indices != nullptr ? members.indices[j] : j;
        CVector3 goal = offsets[j] * goals.scale;
        goal.MulMatrix33(goals.rotation);
        CVector3 d = goals.centre + goal - x[i];
        // Rigid goals ignore both the member weights and the stiffness, so each member is asked to
        // go all the way.
        if (!goals.rigid)
            d = d * ((members.weights != nullptr ? members.weights[j] : 1.0f) * goals.stiffness);
        return d;
    };
    CVector3 sum = {0.0f, 0.0f, 0.0f};
    for (u32 j = 0; j < n; ++j)
    {
        const CVector3 d = delta(j);
        if (scratch != nullptr)
            scratch[j] = {d.x, d.y, d.z, 0.0f};
        sum.Add(d);
    }
    // Removing the plain mean makes the cluster's corrections sum to zero, so it turns and
    // reshapes without drifting: steps of 1 and 3 become -1 and 1. Weighted clusters need this
    // most, as their offsets are centred by weight and not by count.
    const CVector3 mean = sum * (1.0f / static_cast<f32>(n));
    for (u32 j = 0; j < n; ++j)
    {
        const CVector3 d = scratch != nullptr ? CVector3{scratch[j].x, scratch[j].y, scratch[j].z} : delta(j);
        SPhConstraintAccumulators::Add(layer, members.indices != nullptr ? members.indices[j] : j, d - mean);
    }
}

#if defined(__SSE2__)
// Must give the same result as the portable version, so a change to the formula or the order of
// sums in one belongs in the other.
void PhAddClusterCorrections(CVector4* layer, const CVector3* x, const CVector3* offsets,
                             const SPhIndexWeights& members, u32 n, const SPhClusterGoals& goals, CVector4* scratch)
{
    // Each lane takes the portable path's products and sums in its order: goal = (s·ox)·r0 + (s·oy)·r1, + (s·oz)·r2,
    // then (centre + goal) - x, times (w · stiffness).
    const f32* r = goals.rotation.m;
    // The fourth lane is zero, so the goal gains nothing there from the rotation.
    const __m128 r0 = _mm_setr_ps(r[0], r[1], r[2], 0.0f);
    const __m128 r1 = _mm_setr_ps(r[3], r[4], r[5], 0.0f);
    const __m128 r2 = _mm_setr_ps(r[6], r[7], r[8], 0.0f);
    const __m128 centre = PhLoadXyz(goals.centre);
    const __m128 scale = _mm_set1_ps(goals.scale);
    auto delta = [&](u32 j)
    {
        const u32 i = members.indices != nullptr ? members.indices[j] : j;
        const __m128 o = _mm_mul_ps(PhLoadXyz(offsets[j]), scale);
        const __m128 goal = _mm_add_ps(
            _mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(o, o, _MM_SHUFFLE(0, 0, 0, 0)), r0),
                       _mm_mul_ps(_mm_shuffle_ps(o, o, _MM_SHUFFLE(1, 1, 1, 1)), r1)),
            _mm_mul_ps(_mm_shuffle_ps(o, o, _MM_SHUFFLE(2, 2, 2, 2)), r2));
        __m128 d = _mm_sub_ps(_mm_add_ps(centre, goal), PhLoadXyz(x[i]));
        if (!goals.rigid)
            d = _mm_mul_ps(d, _mm_set1_ps((members.weights != nullptr ? members.weights[j] : 1.0f) * goals.stiffness));
        return d;
    };
    __m128 sum = _mm_setzero_ps();
    for (u32 j = 0; j < n; ++j)
    {
        const __m128 d = delta(j);
        // Unaligned stores and loads are used throughout, so neither scratch nor layer has to be
        // 16-byte aligned.
        if (scratch != nullptr)
            _mm_storeu_ps(&scratch[j].x, d);
        sum = _mm_add_ps(sum, d);
    }
    // Lane 3 of each delta less the mean is replaced by the weight 1 the accumulators add.
    const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    // After the mask clears lane 3, the OR sets it to 1. Each layer entry thus gathers the summed
    // correction in x, y and z and the number of contributions in w.
    const __m128 one = _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f);
    const __m128 mean = _mm_mul_ps(sum, _mm_set1_ps(1.0f / static_cast<f32>(n)));
    for (u32 j = 0; j < n; ++j)
    {
        const __m128 d = scratch != nullptr ? _mm_loadu_ps(&scratch[j].x) : delta(j);
        CVector4& e = layer[members.indices != nullptr ? members.indices[j] : j];
        _mm_storeu_ps(&e.x, _mm_add_ps(_mm_loadu_ps(&e.x), _mm_or_ps(_mm_and_ps(_mm_sub_ps(d, mean), xyz), one)));
    }
}
#else
// Without SSE2 the portable version does the work behind the same signature, so ProjectBatch needs
// no condition of its own.
void PhAddClusterCorrections(CVector4* layer, const CVector3* x, const CVector3* offsets,
                             const SPhIndexWeights& members, u32 n, const SPhClusterGoals& goals, CVector4* scratch)
{
    PhAddClusterCorrectionsPortable(layer, x, offsets, members, n, goals, scratch);
}
#endif
} // namespace NZyrEngine
