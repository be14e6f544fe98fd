/*
 * Generates triangle surfaces and turns a surface into the particle-data block that WriteBody
 * emits. The box and sphere builders give corners that neighbouring triangles share by index.
 * CollisionMeshData relies on that sharing: it matches sides by particle index, not by position,
 * so two corners at the same place would split an edge in two. It walks the triangles once for
 * edges and owners, then the particles for the centroid and the extent, and fills arrays and
 * scalar fields last.
 */
#include "tools/physics_writer/collision_mesh.h"

#include "tools/anim_writer/anim_writer.h"

#include <cmath>
#include <map>
#include <utility>

namespace NZyrEngine::NPhysicsWriter
{
namespace
{
using NAnimWriter::CByteWriter;
using SPoint = std::array<f32, 3>;

// Marks both an edge without a second triangle and a particle that no triangle uses.
constexpr u32 kNone = 0xFFFFFFFFu;
// Must equal the element size the writer's reference table gives for the triangle array.
constexpr u32 kTriangleRecordBytes = 52;
// Array slots of the particle-data block (by the block offset of their reference).
constexpr u32 kRestPositionsArray = 0;  // 0
constexpr u32 kTrianglesArray = 1;      // 16
constexpr u32 kFittingArray = 5;        // 184
constexpr u32 kAboutCentreArray = 6;    // 200
constexpr u32 kParticleOwnersArray = 7; // 216
constexpr u32 kEdgeOwnersArray = 8;     // 232
constexpr u32 kEdgesArray = 10;         // 264
// Scalar fields of the block.
constexpr u32 kCollisionParticlesOffset = 64;
constexpr u32 kCollisionTrianglesOffset = 68;
constexpr u32 kCollisionEdgesOffset = 72;
constexpr u32 kCentreOffset = 76;
constexpr u32 kExtentOffset = 88;
constexpr u32 kSurfaceFlagsOffset = 360;
constexpr u32 kClosedSurface = 1u;

SCounted Points(const std::vector<SPoint>& points)
{
    CByteWriter w;
    for (const SPoint& p : points)
        w.F32(p[0]).F32(p[1]).F32(p[2]);
    return {static_cast<u32>(points.size()), w.bytes};
}

SCounted Words(const std::vector<u32>& words)
{
    CByteWriter w;
    for (u32 v : words)
        w.U32(v);
    return {static_cast<u32>(words.size()), w.bytes};
}
} // namespace

// Each triangle index must be below the particle count, because it indexes particleOwners
// directly. An empty mesh gives a zero centroid and extent, since the loop that divides by the
// count never runs.
SBodyData CollisionMeshData(const SCollisionMesh& mesh)
{
    const u32 particleCount = static_cast<u32>(mesh.particles.size());
    // Sides: an edge per distinct pair of corners, keyed by (lower, higher) particle.
    std::map<std::pair<u32, u32>, u32> edgeOf;
    std::vector<std::array<u32, 4>> edges; // {particle, particle, first triangle, second triangle}
    std::vector<u32> edgeOwners;
    std::vector<u32> particleOwners(particleCount, kNone);
    CByteWriter triangles;
    for (u32 t = 0; t < mesh.triangles.size(); ++t)
    {
        const std::array<u32, 3>& v = mesh.triangles[t];
        u32 sides[3];
        for (u32 k = 0; k < 3; ++k)
        {
            const u32 a = v[k], b = v[(k + 1) % 3];
            // The key is sorted because neighbours walk a shared side in opposite directions. In
            // the open box, triangle {0, 1, 2} makes edges 0, 1 and 2; triangle {0, 2, 3} then
            // finds its side 0-2 under key (0, 2) and reuses edge 2.
            const auto key = std::make_pair(a < b ? a : b, a < b ? b : a);
            const auto found = edgeOf.find(key);
            if (found == edgeOf.end())
            {
                sides[k] = static_cast<u32>(edges.size());
                edgeOf.emplace(key, sides[k]);
                // The record keeps the direction of the first triangle, not the sorted order of
                // the key.
                edges.push_back({a, b, t, kNone});
                edgeOwners.push_back(t);
            }
            else
            {
                sides[k] = found->second;
                // There is room for two triangles per edge: a third one on the same side would
                // replace the second, so surfaces must not branch.
                edges[sides[k]][3] = t;
            }
            if (particleOwners[v[k]] == kNone)
                particleOwners[v[k]] = t;
        }
        triangles.U32(v[0]).U32(v[1]).U32(v[2]).U32(sides[0]).U32(sides[1]).U32(sides[2]);
        // The six indices take 24 bytes; 28 zero bytes complete the 52-byte record.
        triangles.Fill(kTriangleRecordBytes - 24, 0);
    }
    CByteWriter edgeRecords;
    for (const auto& e : edges)
        edgeRecords.U32(e[0]).U32(e[1]).U32(e[2]).U32(e[3]);

    // The arena's box, with four corners at y = 0 and four at y = 1, has its centroid at (0, 0.5,
    // 0). Its extent is sqrt(36 + 0.25 + 36) = 8.5.
    SPoint centre = {0, 0, 0};
    for (const SPoint& p : mesh.particles)
        for (u32 i = 0; i < 3; ++i)
            centre[i] += p[i] / static_cast<f32>(particleCount);
    std::vector<SPoint> aboutCentre;
    f32 extent = 0.0f;
    for (const SPoint& p : mesh.particles)
    {
        const SPoint d = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
        aboutCentre.push_back(d);
        extent = std::fmax(extent, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    }

    SBodyData data;
    data.arrays[kRestPositionsArray] = Points(mesh.particles);
    data.arrays[kTrianglesArray] = {static_cast<u32>(mesh.triangles.size()), triangles.bytes};
    data.arrays[kFittingArray] = Points(aboutCentre);
    data.arrays[kAboutCentreArray] = Points(aboutCentre);
    data.arrays[kParticleOwnersArray] = Words(particleOwners);
    data.arrays[kEdgeOwnersArray] = Words(edgeOwners);
    data.arrays[kEdgesArray] = {static_cast<u32>(edges.size()), edgeRecords.bytes};
    // These counts are separate from the array counts, which the writer patches in beside each
    // reference. Both must be set.
    PutImageU32(&data.image, kCollisionParticlesOffset, particleCount);
    PutImageU32(&data.image, kCollisionTrianglesOffset, static_cast<u32>(mesh.triangles.size()));
    PutImageU32(&data.image, kCollisionEdgesOffset, static_cast<u32>(edges.size()));
    for (u32 i = 0; i < 3; ++i)
        PutImageF32(&data.image, kCentreOffset + 4 * i, centre[i]);
    PutImageF32(&data.image, kExtentOffset, extent);
    PutImageU32(&data.image, kSurfaceFlagsOffset, mesh.closed ? kClosedSurface : 0u);
    return data;
}

SCollisionMesh OpenBoxMesh(f32 width, f32 height, f32 depth)
{
    const f32 x = 0.5f * width, z = 0.5f * depth;
    SCollisionMesh m;
    // Floor corners 0-3, then the wall tops 4-7 above them.
    for (f32 y : {0.0f, height})
        for (const SPoint& c : {SPoint{-x, y, -z}, SPoint{-x, y, z}, SPoint{x, y, z}, SPoint{x, y, -z}})
            m.particles.push_back(c);
    // The floor winds so that its normal points up, into the box.
    m.triangles = {{0, 1, 2}, {0, 2, 3}};
    // Each wall from floor corner a to floor corner b (b follows a round the floor), facing the inside.
    for (u32 a = 0; a < 4; ++a)
    {
        // The last wall wraps round: a = 3 gives b = 0 and the triangles {3, 7, 4} and {3, 4, 0}.
        const u32 b = (a + 1) % 4;
        m.triangles.push_back({a, a + 4, b + 4});
        m.triangles.push_back({a, b + 4, b});
    }
    return m;
}

SCollisionMesh SphereMesh(f32 radius)
{
    // The golden ratio, about 1.618, puts the twelve corners at equal distances from the origin,
    // about 1.902, with sides of length 2.
    const f32 g = (1.0f + std::sqrt(5.0f)) * 0.5f;
    std::vector<SPoint> corners = {{-1, g, 0},  {1, g, 0},  {-1, -g, 0}, {1, -g, 0}, {0, -1, g},  {0, 1, g},
                                   {0, -1, -g}, {0, 1, -g}, {g, 0, -1},  {g, 0, 1},  {-g, 0, -1}, {-g, 0, 1}};
    const std::vector<std::array<u32, 3>> faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                                   {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                                   {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                                   {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    SCollisionMesh m;
    m.closed = true;
    m.particles = corners;
    // The middle of each side, made once.
    std::map<std::pair<u32, u32>, u32> middleOf;
    // Two faces share each side, so the lookup makes 30 middles instead of 60, and 12 + 30 gives
    // the 42 particles. A second copy of a middle would leave border edges inside the closed
    // surface.
    auto middle = [&](u32 a, u32 b)
    {
        const auto key = std::make_pair(a < b ? a : b, a < b ? b : a);
        const auto found = middleOf.find(key);
        if (found != middleOf.end())
            return found->second;
        const SPoint& p = m.particles[a];
        const SPoint& q = m.particles[b];
        // The new point is computed before push_back can move the storage; p and q may dangle
        // afterwards and must not be read again.
        m.particles.push_back({0.5f * (p[0] + q[0]), 0.5f * (p[1] + q[1]), 0.5f * (p[2] + q[2])});
        const u32 index = static_cast<u32>(m.particles.size() - 1);
        middleOf.emplace(key, index);
        return index;
    };
    for (const auto& f : faces)
    {
        const u32 ab = middle(f[0], f[1]), bc = middle(f[1], f[2]), ca = middle(f[2], f[0]);
        // The three corner triangles and the inner one keep the winding of the face, so all four
        // still face outward.
        m.triangles.push_back({f[0], ab, ca});
        m.triangles.push_back({f[1], bc, ab});
        m.triangles.push_back({f[2], ca, bc});
        m.triangles.push_back({ab, bc, ca});
    }
    // Runs after all splitting, as corners and middles lie at different distances. For radius 0.5
    // a corner is scaled by about 0.263 and a middle, at distance 1.618, by about 0.309.
    for (SPoint& p : m.particles)
    {
        const f32 scale = radius / std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        for (f32& c : p)
            c *= scale;
    }
    return m;
}
} // namespace NZyrEngine::NPhysicsWriter
