// Rest-shape plasticity: a body keeps the part of its deformation that passes its yield.
#include "memory/allocator.h"
#include "memory/stack_allocator.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kEdgeRecordBytes = 48;

// The particles of edge record e of the mesh's edge list.
void EdgeAt(const SPhMeshDesc& mesh, u64 e, u32* i, u32* j)
{
    u32 ab[2];
    std::memcpy(ab, mesh.distanceRecords.data + e * kEdgeRecordBytes, sizeof(ab));
    *i = ab[0];
    *j = ab[1];
}
} // namespace

// Finds how far each particle is from its rest position in the body's own frame, evens this out
// along the edges, and moves the rest position by the share that passes the yield. Without a
// positive dt or enough initial rest positions nothing changes.
void CPhBody::UpdatePlasticity(bool predict)
{
    if (IsKinematicWithRadius())
        return;
    const CPhZone* z = Zone();
    const f32 dt = z != nullptr ? z->dt : 0.0f;
    const u32 n = static_cast<u32>(restPositions.iused < positions.iused ? restPositions.iused : positions.iused);
    const SPhVec3Span initial = ActiveFittingRest();
    if (n == 0 || !(dt > 0.0f) || initial.count < n)
        return;
    CMatrix33 m;
    // The transposed matrix is the inverse rotation, which takes world offsets back into the frame
    // of the rest positions.
    QuatToMatrix33Transposed(&m, orientation);
    const f32 inverseScale = 1.0f / scale;
    // Deviations, neighbour sums and neighbour weights; from the thread's stack, else the storage allocator.
    const u64 bytes = (sizeof(CVector3) * 2 + sizeof(f32)) * u64(n);
    CStackBlock block(bytes);
    void* buffer = block.data;
    CAllocator* fallback = buffer == nullptr ? storageAllocator : nullptr;
    if (fallback != nullptr)
        buffer = fallback->Allocate(bytes);
    if (buffer == nullptr)
        return;
    CVector3* d = static_cast<CVector3*>(buffer);
    CVector3* s = d + n;
    f32* w = reinterpret_cast<f32*>(s + n);
    for (u32 i = 0; i < n; ++i)
    {
        CVector3 x = positions[i] - referenceCentre;
        if (predict)
            x.Add(velocities[i] * dt);
        x.MulMatrix33(m);
        d[i] = x * inverseScale - restPositions[i];
        s[i] = {0.0f, 0.0f, 0.0f};
        w[i] = 0.0f;
    }
    const SPhMeshDesc* mesh = params.meshDescriptor;
    const u64 edges = mesh != nullptr && !UsesKinematicParticles() ? mesh->distanceRecords.count : 0;
    for (u32 pass = 0; pass < plasticSmoothPasses && edges != 0; ++pass)
    {
        // The pass only reads d and gathers into s and w; d changes in the loop after it, so the
        // order of the edges does not steer the smoothing.
        for (u64 e = 0; e < edges; ++e)
        {
            u32 i = 0, j = 0;
            EdgeAt(*mesh, e, &i, &j);
            if (i >= n || j >= n)
                continue;
            s[i].Add(d[j]);
            s[j].Add(d[i]);
            w[i] += 1.0f;
            w[j] += 1.0f;
        }
        for (u32 i = 0; i < n; ++i)
        {
            // A particle on no edge keeps its own deviation.
            if (w[i] > 0.0f)
                d[i] = d[i] * (1.0f - plasticBlend) + s[i] * (plasticBlend / w[i]);
            s[i] = {0.0f, 0.0f, 0.0f};
            w[i] = 0.0f;
        }
    }
    plasticTotal = 0.0f;
    const f32 rateScale = 1.0f / dt;
    // With a limit above the yield the share t grows linearly: yield 2, limit 6 and rate 3 give t
    // = 0.25. Otherwise a rate above the yield takes over the whole deviation, which also avoids
    // dividing by a near-zero gap.
    const bool graded = plasticLimit > plasticYield + FLT_EPSILON;
    for (u32 i = 0; i < n; ++i)
    {
        // The thresholds are rates, not lengths: a deviation of 0.02 at dt = 0.01 counts as 2.
        const f32 rate = Length(d[i]) * rateScale;
        f32 t = 1.0f;
        if (graded)
        {
            t = std::fmin(std::fmax((rate - plasticYield) / (plasticLimit - plasticYield), 0.0f), 1.0f);
            if (!(t > 0.0f))
                continue;
        }
        else if (!(rate > plasticYield))
            continue;
        const CVector3 r = restPositions[i];
        CVector3 next = r * (1.0f - t) + (r + d[i]) * t;
        const CVector3 o = initial.At(i);
        const f32 away = Length(next - o);
        // Measured from the initial shape, not the last one, so repeated small steps cannot creep
        // past plasticMaxDeviation.
        if (away > plasticMaxDeviation)
            next = o + (next - o) * (plasticMaxDeviation / away);
        plasticTotal += Length(next - r);
        restPositions[i] = next;
    }
    if (fallback != nullptr)
        fallback->Free(buffer);
    // The constraint sets still hold rest values from the old positions, so they are refreshed
    // once some particle's rest position has moved.
    if (plasticTotal > 0.0f)
        RebuildRestState();
}
} // namespace NZyrEngine
