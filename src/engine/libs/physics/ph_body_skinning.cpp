// Skinning output: the particle matrices, the frames carried by triangles, the frames of particle groups and the
// root frame, written as 48-byte transposed 3x4 entries (row j = (M[0][j], M[1][j], M[2][j], T[j])). Every entry
// index, whether the body's own slots or one named by asset data, is checked against the caller's entry count and
// skipped when outside the buffer.

#include "numerics/shape_match.h"
#include "physics/ph_body.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kNoSlot = 0xFFFFFFFFu;
constexpr f32 kByteWeight = 0.003921569f; // 1/255

// Does no bounds check of its own: each caller compares the index with entryCount first.
f32* Entry(void* buffer, u64 entry)
{
    return reinterpret_cast<f32*>(static_cast<u8*>(buffer) + 48 * entry);
}

// CMatrix34 holds three rotation rows and then the translation in m[9..11]. The entry takes them
// column by column, so the translation's x, y and z land in elements 3, 7 and 11.
void StoreTransposed(f32* e, const CMatrix34& M)
{
    for (u32 j = 0; j < 3; ++j)
    {
        e[4 * j + 0] = M.m[j];
        e[4 * j + 1] = M.m[3 + j];
        e[4 * j + 2] = M.m[6 + j];
        e[4 * j + 3] = M.m[9 + j];
    }
}

// p through a transposed entry.
CVector3 ThroughEntry(const f32* e, const CVector3& p)
{
    f32 out[3];
    for (u32 j = 0; j < 3; ++j)
        out[j] = e[4 * j] * p.x + e[4 * j + 1] * p.y + e[4 * j + 2] * p.z + e[4 * j + 3];
    return {out[0], out[1], out[2]};
}

// The collision particles that have both a particle and a buffer entry.
u64 SkinnedParticleCount(const CPhBody& body, u64 entryCount)
{
    // The slot >= entryCount test must come before the subtraction below, which is unsigned and
    // would wrap. With slot 10, 16 entries, 20 collision particles and 8 positions, n is 8 and the
    // buffer has room for 6, so 6 is returned.
    const u32 slot = body.params.skinSlot;
    const SPhMeshDesc* mesh = body.params.meshDescriptor;
    if (slot == kNoSlot || mesh == nullptr || slot >= entryCount)
        return 0;
    u64 n = mesh->collisionParticleCount < body.positions.iused ? mesh->collisionParticleCount : body.positions.iused;
    return n < entryCount - slot ? n : entryCount - slot;
}
} // namespace

void CPhBody::WriteSkinningMatrices(void* buffer, u64 entryCount, const CMatrix34& transform) const
{
    // Must run before the triangle frames, which read the particle entries back from the buffer.
    WriteParticleSkinning(buffer, entryCount, transform);
    WriteTriangleFrames(buffer, entryCount);
    WriteGroupFrames(buffer, entryCount, transform);
    WriteRootFrame(buffer, entryCount, transform);
}

// Animated entries go in first because the physics pass blends over them. With skin data and a
// weight of 0.25 both passes run; at 1 only physics does, and at 0 or when not simulated only
// animation. A mesh without skin data gets the physics pass whatever its state.
void CPhBody::WriteParticleSkinning(void* buffer, u64 entryCount, const CMatrix34& transform) const
{
    if (params.skinSlot == kNoSlot || params.meshDescriptor == nullptr)
        return;
    const bool skin = params.meshDescriptor->HasSkinData();
    const bool simulated = IsSimulated();
    const f32 w = GetSimulationWeight();
    if (skin && (!simulated || w < 1.0f))
        WriteAnimatedSkinning(buffer, entryCount);
    if (!skin || (simulated && w > 0.0f))
        WritePhysicsSkinning(buffer, entryCount, transform);
}

void CPhBody::WriteAnimatedSkinning(void* buffer, u64 entryCount) const
{
    const u64 n = SkinnedParticleCount(*this, entryCount);
    if (n == 0)
        return;
    const u32 slot = params.skinSlot;
    // The loop below adds into the entries, so they must start at zero. Particles past the end of
    // skinBindings keep all-zero entries.
    std::memset(Entry(buffer, slot), 0, 48 * n);
    const SPhArrayRef<u64>& bindings = params.meshDescriptor->skinBindings;
    for (u64 i = 0; i < n && i < bindings.count; ++i)
    {
        // A binding is eight bytes in memory order: four entry indices, then their four weights.
        // Bytes 3, 7, 0, 0, 204, 51, 0, 0 give 0.8 of entry 3 plus 0.2 of entry 7. The sum is not
        // rescaled when an influence is skipped.
        u8 b[8];
        std::memcpy(b, &bindings.data[i], 8);
        f32* out = Entry(buffer, slot + i);
        for (u32 k = 0; k < 4; ++k)
        {
            if (b[4 + k] == 0 || b[k] >= entryCount)
                continue;
            const f32 weight = static_cast<f32>(b[4 + k]) * kByteWeight;
            const f32* src = Entry(buffer, b[k]);
            for (u32 c = 0; c < 12; ++c)
                out[c] += weight * src[c];
        }
    }
}

void CPhBody::WritePhysicsSkinning(void* buffer, u64 entryCount, const CMatrix34& transform) const
{
    const u64 n = SkinnedParticleCount(*this, entryCount);
    if (n == 0)
        return;
    const SPhMeshDesc* mesh = params.meshDescriptor;
    const u64 P = mesh->collisionParticleCount < positions.iused ? mesh->collisionParticleCount : positions.iused;
    // Sized by P and not by n, which the buffer may cut shorter: the two passes below receive only
    // a pointer, with no count.
    std::vector<CMatrix34> frames(P, CMatrix34{});
    AccumulateEdgeFrames(frames.data());
    FinishParticleFrames(frames.data());
    // Without skin data no animated entry was written to blend with, so the physics matrix counts
    // in full.
    const f32 b = mesh->HasSkinData() ? GetSimulationWeight() : 1.0f;
    for (u64 i = 0; i < n; ++i)
    {
        CMatrix34 M;
        CMatrix34::Multiply(&M, frames[i], transform);
        f32* e = Entry(buffer, params.skinSlot + i);
        // At full weight the entry is overwritten without being read, so its former content
        // doesn't matter.
        if (b >= 1.0f)
        {
            StoreTransposed(e, M);
            continue;
        }
        f32 t[12];
        StoreTransposed(t, M);
        for (u32 c = 0; c < 12; ++c)
            e[c] = (1.0f - b) * e[c] + b * t[c];
    }
}

// Rebuilds each triangle from the entries already written, fits a rotation to it and places the
// frame at a weighted point. It takes no transform because the particle entries already include
// it.
void CPhBody::WriteTriangleFrames(void* buffer, u64 entryCount) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (params.skinSlot == kNoSlot || mesh == nullptr)
        return;
    // Held in 64 bits so that slot + v[k] below can't wrap past the entry check.
    const u64 slot = params.skinSlot;
    for (u32 r = 0; r < mesh->triangleFrames.count; ++r)
    {
        const SPhTriangleFrameRecord& rec = mesh->triangleFrames.data[r];
        if (rec.entry == SPhTriangleFrameRecord::kNoEntry || rec.entry >= entryCount || rec.triangle >= mesh->triangles.count)
            continue;
        const u32* v = mesh->triangles.data[rec.triangle].vertex;
        bool inside = true;
        for (u32 k = 0; k < 3; ++k)
            inside = inside && v[k] < mesh->restPositions.count && slot + v[k] < entryCount;
        if (!inside)
            continue;
        CVector3 X[3];
        CVector3 T = {0, 0, 0};
        for (u32 k = 0; k < 3; ++k)
        {
            const f32* e = Entry(buffer, slot + v[k]);
            // The corner is its rest position carried by its own particle's entry. T blends where
            // the three entries carry the record's local point, so the weights are used as given,
            // without normalising.
            X[k] = ThroughEntry(e, mesh->restPositions.data[v[k]]);
            if (rec.weights[k] > 0.0f)
                T.Add(ThroughEntry(e, rec.local) * rec.weights[k]);
        }
        // The fit is made about the origin, so the corners are first taken relative to their
        // centroid. The centroid affects the rotation only; the frame's position comes from T.
        const CVector3 C = (X[0] + X[1] + X[2]) * 0.33333334f;
        for (CVector3& x : X)
            x = x - C;
        CMatrix44d basis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
        CTransform F;
        BestFitRotation(&F.rotation, CVector3{0, 0, 0}, SPointArray{X, sizeof(CVector3), 3},
                        SRestArray{rec.reference, sizeof(CVector3)}, &basis);
        F.translation = T;
        // Shifting by -rec.local before the rotation makes the frame carry rec.local exactly to T.
        CTransform back;
        back.translation = -rec.local;
        F.PostMultiply(back);
        CMatrix34 M;
        CTransform::ToMatrix34(&M, F);
        StoreTransposed(Entry(buffer, rec.entry), M);
    }
}

// Works from the simulated positions and not from the particle entries, so a body without a skin
// slot still gets its group frames.
void CPhBody::WriteGroupFrames(void* buffer, u64 entryCount, const CMatrix34& transform) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr)
        return;
    const bool live = IsSimulated();
    for (u32 g = 0; g < mesh->groups.count; ++g)
    {
        const SPhParticleGroup& group = mesh->groups.data[g];
        if (group.skinSlot < 0 || u64(group.skinSlot) >= entryCount)
            continue;
        // Identity stays in place for a group that isn't simulated, is empty or has ranges outside
        // the mesh arrays; its entry is still written, from transform alone.
        CMatrix34 M = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
        // Summed in 64 bits, so a large first plus count can't wrap and pass the range checks.
        const u64 end = u64(group.first) + group.count;
        bool usable = live && group.count != 0 && end <= mesh->groupIndices.count && end <= mesh->groupWeights.count &&
                      end <= mesh->groupRestPoints.count;
        // Each index must name an existing particle before the centroid and the fit read positions
        // through it.
        for (u64 k = group.first; usable && k < end; ++k)
            usable = mesh->groupIndices.data[k] < positions.iused;
        if (usable)
        {
            // Indices, weights and rest points are parallel arrays sharing group.first: the k-th
            // rest point belongs to the particle named by the k-th index.
            const SPhIndexWeights subset = {group.count, mesh->groupIndices.data + group.first,
                                            mesh->groupWeights.data + group.first};
            CVector3 c;
            PhWeightedCentroid(&c, PositionSpan(), subset);
            CMatrix44d basis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
            CTransform F;
            BestFitRotationSelected(&F.rotation, c, SPointArray{positions.Data(), sizeof(CVector3), positions.iused},
                                    SRestArray{mesh->groupRestPoints.data + group.first, sizeof(CVector3)}, &basis,
                                    SPointSelection{subset.count, subset.indices, subset.weights});
            F.translation = c;
            CTransform back;
            // As with the triangles, the shift comes before the rotation, so group.offset lands on
            // the weighted centroid c.
            back.translation = -group.offset;
            F.PostMultiply(back);
            CTransform::ToMatrix34(&M, F);
        }
        WriteSkinningMatrix(buffer, static_cast<u64>(group.skinSlot), M, transform);
    }
}

void CPhBody::WriteRootFrame(void* buffer, u64 entryCount, const CMatrix34& transform) const
{
    // kNoSlot needs its own test: entryCount is 64 bits wide, so the range check alone wouldn't be
    // certain to reject it.
    if (params.rootSlot == kNoSlot || params.rootSlot >= entryCount)
        return;
    // A body that isn't simulated keeps identity here, so its root entry is built from transform
    // alone.
    CMatrix34 M = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    if (IsSimulated())
        GetBodyFrame(&M);
    WriteSkinningMatrix(buffer, params.rootSlot, M, transform);
}
} // namespace NZyrEngine
