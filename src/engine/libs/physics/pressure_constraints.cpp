// Volume constraints over a body's closed surface.
#include "physics/pressure_constraints.h"

#include "memory/stack_allocator.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTinyLength = 1.1920929e-7f;
constexpr u32 kMaxIndex = 0xFFFF;
} // namespace

f32 PhClosedSurfaceVolume(const SPhVec3Span& points, const u16* triangles, u32 triangleCount, u16 apex)
{
    // Returns before the apex is read: a volume without triangles carries apex 0xFFFF, which need
    // not be a point.
    if (triangleCount == 0)
        return 0.0f;
    const CVector3 o = points.At(apex);
    f32 sum = 0.0f;
    for (u32 t = 0; t < triangleCount; ++t)
    {
        const u16* v = triangles + 3 * t;
        const CVector3 A = points.At(v[0]) - o;
        const CVector3 B = points.At(v[1]) - o;
        const CVector3 C = points.At(v[2]) - o;
        // Six times the signed volume of the tetrahedron from o to the triangle. A triangle that
        // contains the apex has a zero corner vector and adds 0, so callers may pass just the open
        // triangles.
        sum += Dot(A, Cross(B, C));
    }
    return 0.16666667f * sum;
}

void CPhPressureConstraints::Release()
{
    volumes.Free();
    triangleIndices.Free();
    restVolumes.Free();
    volumeFactor = 1.0f;
    gradientScale = 1.0f;
    ClearIdentity();
}

f32 CPhPressureConstraints::Build(const SPhItemHandle& ownerHandle, bool* ok)
{
    if (ok != nullptr)
        *ok = false;
    CPhBody* body = SetOwner(ownerHandle);
    if (body == nullptr || body->params.meshDescriptor == nullptr)
        return 0.0f;
    const SPhMeshDesc& mesh = *body->params.meshDescriptor;
    const u32 triangles = mesh.collisionTriangleCount;
    const u32 particles =
        body->GetParticleCount() < mesh.restPositions.count ? body->GetParticleCount() : mesh.restPositions.count;
    // Triangle counts and corner indices are stored in 16 bits. Particle numbers start at 0, so
    // 65,536 particles still fit (0 to 65,535), but only 65,535 triangles do.
    if (triangles > kMaxIndex || triangles > mesh.triangles.count || mesh.collisionParticleCount > kMaxIndex + 1)
        return 0.0f;
    // Every corner must be both a particle and a rest position: ProjectBatch reads the positions
    // and the rest volume reads restPositions through these indices without testing them again.
    for (u32 t = 0; t < triangles; ++t)
        for (u32 k = 0; k < 3; ++k)
            if (mesh.triangles.data[t].vertex[k] >= particles)
                return 0.0f;
    // All three reservations come before the first Add, so a failed one returns with no entry
    // appended.
    if (!triangleIndices.Reserve(3ull * triangles) || !volumes.Reserve(1) || !restVolumes.Reserve(1))
        return 0.0f;
    SVolume volume;
    volume.vertexCount = mesh.collisionParticleCount;
    volume.triangleStart = static_cast<u32>(triangleIndices.iused);
    volume.triangleCount = static_cast<u16>(triangles);
    for (u32 t = 0; t < triangles; ++t)
        for (u32 k = 0; k < 3; ++k)
            triangleIndices.Add(static_cast<u16>(mesh.triangles.data[t].vertex[k]));
    // This has to come before the rest volume, which is computed from the apex, the triangle order
    // and openTriangleCount that it sets.
    ChooseApex(&volume);
    volume.restVolume =
        PhClosedSurfaceVolume(SPhVec3Span::Packed(mesh.restPositions.data, mesh.restPositions.count),
                              triangleIndices.Data() + volume.triangleStart, volume.openTriangleCount, volume.apex);
    volumes.Add(volume);
    restVolumes.Add(volume.restVolume);
    // Sets every volume back to its built value, so results of RefreshRestVolumes are replaced for
    // volumes added earlier too.
    ResetRestVolumes();
    if (ok != nullptr)
        *ok = true;
    return volume.restVolume;
}

void CPhPressureConstraints::ChooseApex(SVolume* volume)
{
    u16* tri = triangleIndices.Data() + (volume->triangleCount != 0 ? volume->triangleStart : 0);
    const u32 n = volume->triangleCount;
    volume->apex = 0xFFFF;
    u32 best = 0;
    // Use counts per corner; without scratch memory each entry is counted by a scan of the entries before it.
    CStackBlock block(sizeof(u16) * u64(volume->vertexCount));
    u16* counts = static_cast<u16*>(block.data);
    if (counts != nullptr)
        std::memset(counts, 0, block.size);
    for (u32 e = 0; e < 3 * n; ++e)
    {
        u32 count = 0;
        if (counts != nullptr && tri[e] < volume->vertexCount)
            count = ++counts[tri[e]];
        else
            for (u32 f = 0; f <= e; ++f)
                count += tri[f] == tri[e] ? 1 : 0;
        // Strictly greater, so among equally used corners the first to reach the top count wins.
        // Both ways of counting give the uses up to and including entry e.
        if (count > best)
        {
            best = count;
            volume->apex = tri[e];
        }
    }
    // For the tetrahedron (0,1,2) (0,3,1) (0,2,3) (1,3,2), corner 0 is the first to reach 3 uses,
    // so one open triangle is left: 4 - 3 = 1.
    volume->openTriangleCount = static_cast<u16>(n - best);
    if (n == 0)
        return;
    auto contains = [&](u32 t)
    { return tri[3 * t] == volume->apex || tri[3 * t + 1] == volume->apex || tri[3 * t + 2] == volume->apex; };
    u32 k = 0;
    u32 last = n - 1;
    // Partitions from both ends: a triangle with the apex is swapped with the one at last, and k
    // stays put because the triangle that came in is still untested. On the tetrahedron above,
    // (1,3,2) ends up first. Once last drops below openTriangleCount, the apex triangles are all
    // in place.
    while (k != last && last >= volume->openTriangleCount)
    {
        if (contains(k))
        {
            for (u32 c = 0; c < 3; ++c)
            {
                const u16 keep = tri[3 * k + c];
                tri[3 * k + c] = tri[3 * last + c];
                tri[3 * last + c] = keep;
            }
            --last;
        }
        else
        {
            ++k;
        }
    }
}

void CPhPressureConstraints::RefreshRestVolumes()
{
    const CPhBody* body = ResolveOwner();
    if (body == nullptr)
        return;
    const SPhVec3Span rest = SPhVec3Span::Packed(body->restPositions.Data(), body->restPositions.iused);
    for (u64 j = 0; j < volumes.iused && j < restVolumes.iused; ++j)
    {
        const SVolume& v = volumes[j];
        // With no open triangles the volume is 0 and the apex is not read, so only a volume that
        // would read it is skipped; that one keeps its old value.
        if (v.openTriangleCount != 0 && v.apex >= rest.count)
            continue;
        restVolumes[j] =
            PhClosedSurfaceVolume(rest, triangleIndices.Data() + v.triangleStart, v.openTriangleCount, v.apex);
    }
}

void CPhPressureConstraints::ResetRestVolumes()
{
    for (u64 j = 0; j < volumes.iused && j < restVolumes.iused; ++j)
        restVolumes[j] = volumes[j].restVolume;
}

void CPhPressureConstraints::Project(f32 stepFraction, const SPhConstraintAccumulators* accumulators, f32 strength)
{
    const u32 n = static_cast<u32>(volumes.iused);
    if (n == 0)
        return;
    CPhBody* body = ResolveOwner();
    if (body == nullptr)
        return;
    const f32 s = IterationStiffness(strength, stepFraction) * body->constraintStrengthScale;
    const f32 scale = body->scale;
    for (u32 first = 0; first < n; first += kBatch)
    {
        // With n = 20 the batches hold 8, 8 and 4 volumes. Rest volumes are unscaled, hence the
        // cube: a scale of 2 asks for 8 times the volume. The jobs point to this set and to the
        // accumulators, so both must outlive them and the volume arrays must not change until the
        // job counter has run down.
        const SBatch batch = {this, first,       n - first < kBatch ? n - first : kBatch, scale, scale * scale * scale,
                              s,    accumulators};
        SpawnOrRunTask(batch, &body->jobCounter, "ph|press_const|project");
    }
}

void CPhPressureConstraints::ProjectBatch(const SBatch& batch) const
{
    if (owner == nullptr)
        return;
    CVector4* layer = batch.accumulators->Layer();
    const SPhVec3Span x = owner->PositionSpan();
    for (u32 j = batch.first; j < batch.first + batch.count; ++j)
    {
        const SVolume& v = volumes[j];
        if (v.triangleCount == 0)
            continue;
        const u16* tri = triangleIndices.Data() + v.triangleStart;
        const f32 T = batch.scaleCubed * restVolumes[j] * volumeFactor * owner->pressureScale;
        // g_i, the gradient of 6 V at corner i, gathered per triangle into scratch from the thread's stack
        // allocator, in the same pass as the volume: both about the apex, which moves a closed surface's gradient
        // not at all. Without scratch each corner's gradient is summed over the triangles on its own.
        CStackBlock block(sizeof(CVector3) * x.count);
        CVector3* g = static_cast<CVector3*>(block.data);
        f32 V = 0.0f;
        if (g != nullptr)
        {
            std::memset(g, 0, sizeof(CVector3) * x.count);
            const CVector3 o = x.At(v.apex);
            f32 sum = 0.0f;
            // Runs over the apex's triangles too: they add nothing to the volume, but the apex's
            // own gradient comes from them.
            for (u32 t = 0; t < v.triangleCount; ++t)
            {
                const u16* c = tri + 3 * t;
                const CVector3 pa = x.At(c[0]) - o;
                const CVector3 pb = x.At(c[1]) - o;
                const CVector3 pc = x.At(c[2]) - o;
                const CVector3 bc = Cross(pb, pc);
                // The apex's own triangles, last in the range, add an exact 0 to the volume.
                sum += Dot(pa, bc);
                // A . (B x C) is linear in each corner, so the derivative for one corner is the
                // cross product of the other two in cyclic order.
                g[c[0]].Add(bc);
                g[c[1]].Add(Cross(pc, pa));
                g[c[2]].Add(Cross(pa, pb));
            }
            V = 0.16666667f * sum;
        }
        else
        {
            V = PhClosedSurfaceVolume(x, tri, v.openTriangleCount, v.apex);
        }
        // Without scratch each call scans all corners of the volume, and both loops below call it
        // for each particle, so the cost grows with particles x triangles.
        auto gradientAt = [&](u64 i)
        {
            if (g != nullptr)
                return g[i] * gradientScale;
            CVector3 sum = {0.0f, 0.0f, 0.0f};
            for (u32 t = 0; t < v.triangleCount; ++t)
                for (u32 k = 0; k < 3; ++k)
                    if (tri[3 * t + k] == i)
                        sum.Add(Cross(x.At(tri[3 * t + (k + 1) % 3]), x.At(tri[3 * t + (k + 2) % 3])));
            return sum * gradientScale;
        };
        f32 S = 0.0f;
        for (u64 i = 0; i < x.count; ++i)
        {
            const CVector3 gi = gradientAt(i);
            S += Dot(gi, gi);
        }
        // Written as a negation so that a NaN is skipped as well as a surface with next to no
        // gradient, which would make the division below blow up.
        if (!(S > kTinyLength))
            continue;
        // Positive when the volume is below its target, which moves the corners up the gradient.
        // As g belongs to 6 V, these moves alone change V, to first order and with gradientScale
        // 1, by stiffness x (T - V) / 6: by 0.1 for T = 1.6, V = 1 and stiffness 1.
        const f32 lambda = (T - V) / S * batch.stiffness;
        for (u64 i = 0; i < x.count; ++i)
        {
            const CVector3 gi = gradientAt(i);
            // A particle that no triangle uses has a zero gradient and gets no entry in the layer.
            if (gi.x != 0.0f || gi.y != 0.0f || gi.z != 0.0f)
                SPhConstraintAccumulators::Add(layer, static_cast<u32>(i), gi * lambda);
        }
    }
}
} // namespace NZyrEngine
