// Per-particle deformation frames: the 3x3 map of a particle's rest neighbourhood onto its current one.
//
// An edge (a, b) adds the outer product u (x) c of its rest direction per unit rest length u = (r_b - r_a) / L
// and its current edge per unit rest length c = (x_b - x_a) / (s L); the triangle fan adds the outer product of
// its unit rest and current normal sums. The sum, times the scale s, is the frame's 3x3 part; the particle's
// position is its translation. A term whose divisor (L, s L or s^2) is at most 2^-23 is left out, so coincident
// rest particles or a zero scale give no inf or NaN frames.

#include "physics/ph_body.h"

#include <vector>

namespace NZyrEngine
{
namespace
{
// row r, column k += w u_r c_k.
void AddOuter(f32* m, const CVector3& u, const CVector3& c, f32 w)
{
    const f32 ur[3] = {u.x * w, u.y * w, u.z * w};
    const f32 ck[3] = {c.x, c.y, c.z};
    for (u32 r = 0; r < 3; ++r)
        for (u32 k = 0; k < 3; ++k)
            m[3 * r + k] += ur[r] * ck[k];
}

void Scale3x3(f32* m, f32 s)
{
    for (u32 i = 0; i < 9; ++i)
        m[i] *= s;
}

// The edge term's two vectors of the edge from a to b; false when a divisor is too small.
bool EdgeVectors(const CVector3& ra, const CVector3& rb, const CVector3& xa, const CVector3& xb, f32 s, CVector3* u,
                 CVector3* c)
{
    const f32 L = Length(rb - ra);
    if (L <= kEps23 || s * L <= kEps23)
        return false;
    *u = (rb - ra) * (1.0f / L);
    *c = (xb - xa) * (1.0f / (s * L));
    return true;
}

// The entries [first, first + count) of the adjacency list, or an empty range when it runs outside the list.
SPhIndexRange CheckedRange(const SPhArrayRef<SPhIndexRange>& ranges, const SPhArrayRef<u32>& list, u64 a)
{
    if (a >= ranges.count)
        return {0, 0};
    const SPhIndexRange r = ranges.data[a];
    if (u64(r.first) + r.count > list.count)
        return {0, 0};
    return r;
}

CVector3 TriangleCross(const CVector3* p, const u32* v)
{
    return Cross(p[v[1]] - p[v[0]], p[v[2]] - p[v[0]]);
}
} // namespace

// The rest and current normal sums of a's triangle fan (3 x the cross products; current times 1 / s^2); false
// when the scale is too small to divide by.
static bool FanNormals(const CPhBody& body, u64 a, CVector3* nr, CVector3* nc)
{
    const SPhMeshDesc& mesh = *body.params.meshDescriptor;
    *nr = {0, 0, 0};
    *nc = {0, 0, 0};
    const f32 s2 = body.scale * body.scale;
    if (s2 <= kEps23)
        return false;
    const SPhIndexRange range = CheckedRange(mesh.particleTriangleRanges, mesh.adjacencyList, a);
    const u64 n = body.positions.iused;
    for (u32 k = 0; k < range.count; ++k)
    {
        const u32 t = mesh.adjacencyList.data[range.first + k];
        if (t >= mesh.triangles.count)
            continue;
        const u32* v = mesh.triangles.data[t].vertex;
        if (v[0] >= n || v[1] >= n || v[2] >= n || v[0] >= mesh.restPositions.count ||
            v[1] >= mesh.restPositions.count || v[2] >= mesh.restPositions.count)
            continue;
        nr->Add(TriangleCross(mesh.restPositions.data, v) * 3.0f);
        nc->Add(TriangleCross(body.positions.Data(), v) * (3.0f / s2));
    }
    return true;
}

// Calls f(u, c) for each usable edge of particle a.
template <class F> static void ForEachEdgeTerm(const CPhBody& body, u64 a, F&& f)
{
    const SPhMeshDesc& mesh = *body.params.meshDescriptor;
    const SPhIndexRange range = CheckedRange(mesh.particleEdgeRanges, mesh.adjacencyList, a);
    const u64 n = body.positions.iused;
    for (u32 k = 0; k < range.count; ++k)
    {
        const u32 e = mesh.adjacencyList.data[range.first + k];
        if (e >= mesh.edges.count)
            continue;
        const u32 b = static_cast<u32>(mesh.edges.data[e].particle[0] ^ mesh.edges.data[e].particle[1] ^ a);
        if (b >= n || b >= mesh.restPositions.count)
            continue;
        CVector3 u, c;
        if (EdgeVectors(mesh.restPositions.data[a], mesh.restPositions.data[b], body.positions[a], body.positions[b],
                        body.scale, &u, &c))
            f(u, c);
    }
}

void CPhBody::AccumulateParticleFrame(u64 a, CMatrix34* frame) const
{
    if (params.meshDescriptor == nullptr || a >= positions.iused || a >= params.meshDescriptor->restPositions.count)
        return;
    ForEachEdgeTerm(*this, a, [&](const CVector3& u, const CVector3& c) { AddOuter(frame->m, u, c, 1.0f); });
    CVector3 nr, nc;
    if (FanNormals(*this, a, &nr, &nc))
    {
        const f32 lr = Length(nr);
        const f32 lc = Length(nc);
        if (lr > kEps21 && lc > kEps21)
            AddOuter(frame->m, nr * (1.0f / lr), nc * (1.0f / lc), 1.0f);
    }
    Scale3x3(frame->m, scale);
    frame->m[9] += positions[a].x;
    frame->m[10] += positions[a].y;
    frame->m[11] += positions[a].z;
}

void CPhBody::AccumulateParticleRotation(u64 a, CMatrix34* sum, f32 weight) const
{
    if (params.meshDescriptor == nullptr || a >= positions.iused || a >= params.meshDescriptor->restPositions.count)
        return;
    auto add = [&](const CVector3& u, const CVector3& c) {
        AddOuter(sum->m, u, c, weight);
        const CVector3 axial = Cross(u, c) * weight;
        sum->m[9] += axial.x;
        sum->m[10] += axial.y;
        sum->m[11] += axial.z;
    };
    ForEachEdgeTerm(*this, a, add);
    CVector3 nr, nc;
    if (FanNormals(*this, a, &nr, &nc))
    {
        const f32 lr = Length(nr);
        const f32 lc = Length(nc);
        if (lr > kEps21 && lc > kEps21)
            add(nr * (1.0f / lr), nc * (1.0f / lc));
    }
}

void CPhBody::AccumulateEdgeFrames(CMatrix34* frames) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr)
        return;
    const u64 P = mesh->collisionParticleCount;
    const u64 E = mesh->collisionEdgeCount < mesh->edges.count ? mesh->collisionEdgeCount : mesh->edges.count;
    const u64 n = positions.iused;
    for (u64 e = 0; e < E; ++e)
    {
        const u32 a = mesh->edges.data[e].particle[0];
        const u32 b = mesh->edges.data[e].particle[1];
        if (a >= P || b >= P || a >= n || b >= n || a >= mesh->restPositions.count || b >= mesh->restPositions.count)
            continue;
        CVector3 u, c;
        if (!EdgeVectors(mesh->restPositions.data[a], mesh->restPositions.data[b], positions[a], positions[b], scale,
                         &u, &c))
            continue;
        AddOuter(frames[a].m, u, c, 1.0f);
        AddOuter(frames[b].m, u, c, 1.0f);
    }
}

void CPhBody::FinishParticleFrames(CMatrix34* frames) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr)
        return;
    const u64 n = positions.iused;
    const u64 P = mesh->collisionParticleCount < n ? mesh->collisionParticleCount : n;
    std::vector<CVector3> restSums(P, CVector3{0, 0, 0});
    std::vector<CVector3> currentSums(P, CVector3{0, 0, 0});
    const f32 s2 = scale * scale;
    if (s2 > kEps23)
    {
        const u64 T = mesh->collisionTriangleCount < mesh->triangles.count ? mesh->collisionTriangleCount
                                                                             : mesh->triangles.count;
        for (u64 t = 0; t < T; ++t)
        {
            const u32* v = mesh->triangles.data[t].vertex;
            if (v[0] >= P || v[1] >= P || v[2] >= P || v[0] >= mesh->restPositions.count ||
                v[1] >= mesh->restPositions.count || v[2] >= mesh->restPositions.count)
                continue;
            const CVector3 r = TriangleCross(mesh->restPositions.data, v);
            const CVector3 c = TriangleCross(positions.Data(), v) * (1.0f / s2);
            for (u32 k = 0; k < 3; ++k)
            {
                restSums[v[k]].Add(r);
                currentSums[v[k]].Add(c);
            }
        }
    }
    for (u64 i = 0; i < P; ++i)
    {
        CMatrix34& F = frames[i];
        const f32 lr = Length(restSums[i]);
        const f32 lc = Length(currentSums[i]);
        if (lr > kEps21 && lc > kEps21)
            AddOuter(F.m, restSums[i] * (1.0f / lr), currentSums[i] * (1.0f / lc), 1.0f);
        Scale3x3(F.m, scale);
        F.m[9] = positions[i].x;
        F.m[10] = positions[i].y;
        F.m[11] = positions[i].z;
        if (i < mesh->particleRestFrames.count)
            CMatrix34::Multiply(&F, mesh->particleRestFrames.data[i], F);
    }
}
} // namespace NZyrEngine
