/*
 * Builds cube, cone and sphere triangle lists into arrays the caller owns. The builders append at
 * two cursors passed by reference and check no capacity, so the arrays must already have room. The
 * sphere takes a second pass: its faces are measured through the indices just written and its
 * vertices are then rescaled, so both lists must be complete before that pass starts.
 */
#include "gs/light_volume_meshes.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u16 kCubeIndices[36] = {0, 3, 7, 7, 4, 0, 2, 1, 5, 5, 6, 2, 3, 2, 6, 6, 7, 3,
                                  1, 0, 4, 4, 5, 1, 1, 2, 3, 3, 0, 1, 4, 7, 6, 6, 5, 4};
constexpr SGLightVolumeVertex kCubeVertices[8] = {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0},
                                                  {0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}};
constexpr f32 kConeStep = 0.31415927f; // π/10
constexpr f32 kFullTurn = 6.2831855f;
constexpr u16 kConeRing = 20;

// A 20-sided polygon with its corners at radius 1 / cos(π/20) ≈ 1.01247 has sides that touch the
// unit circle at their midpoints. The static computes the cosine once.
f32 ConeScale()
{
    static const f32 scale = 1.0f / std::cos(kConeStep / 2.0f);
    return scale;
}

void Triangle(u16* indices, u16& cursor, u32 a, u32 b, u32 c)
{
    indices[cursor++] = static_cast<u16>(a);
    indices[cursor++] = static_cast<u16>(b);
    indices[cursor++] = static_cast<u16>(c);
}
} // namespace

void BuildUnitCubeMesh(u16& indexCursor, u16& vertexCursor, SGLightVolumeVertex* vertices, u16* indices)
{
    // Taken before the vertex cursor moves, so the cube can follow other meshes in the same
    // arrays: with 22 vertices already there, index 7 is written as 29.
    const u16 base = vertexCursor;
    for (const SGLightVolumeVertex& vertex : kCubeVertices)
        vertices[vertexCursor++] = vertex;
    for (u16 index : kCubeIndices)
        indices[indexCursor++] = static_cast<u16>(base + index);
}

void ReverseTriangleWinding(u16* indices, u64 count)
{
    for (u64 i = 0; i + 2 < count; i += 3)
    {
        const u16 second = indices[i + 1];
        indices[i + 1] = indices[i + 2];
        indices[i + 2] = second;
    }
}

void BuildConeMesh(u16& vertexCursor, u16& indexCursor, SGLightVolumeVertex* vertices, u16* indices, f32* scale)
{
    const f32 k = ConeScale();
    if (scale != nullptr)
        *scale = k;
    vertices[vertexCursor++] = {0.0f, 0.0f, 0.0f};
    // The ring's angles are accumulated in single precision; the last one written is the first whose successor
    // passes a full turn, so no vertex repeats the one at 0.
    for (f32 a = 0.0f;; a += kConeStep)
    {
        // The index code below counts on exactly kConeRing vertices here, numbered 1 to 20, so a
        // change to the step or to how the angle accumulates must keep that number.
        vertices[vertexCursor++] = {k * std::sin(a), k * std::cos(a), k};
        if (a + kConeStep > kFullTurn)
            break;
    }
    for (u32 j = 0; j + 1 < kConeRing; ++j)
        Triangle(indices, indexCursor, 0, j + 1, j + 2);
    // The loop ends with the pair (19, 20); this triangle closes the ring from 20 back to 1.
    Triangle(indices, indexCursor, 0, kConeRing, 1);
    vertices[vertexCursor++] = {0.0f, 0.0f, 1.0f};
    const u32 centre = kConeRing + 1;
    for (u32 j = 0; j + 1 < kConeRing; ++j)
        Triangle(indices, indexCursor, j + 2, j + 1, centre);
    Triangle(indices, indexCursor, 1, kConeRing, centre);
}

u16 SphereMeshVertexCount(u32 segments)
{
    const u16 n = static_cast<u16>(segments);
    return static_cast<u16>(n * static_cast<u16>(n / 2 - 2) + 2);
}

u16 SphereMeshIndexCount(u32 segments)
{
    const u16 n = static_cast<u16>(segments);
    // For n = 8 there are 4 rings: two fans of 8 triangles and one band of 16 give 32 triangles,
    // or 96 indices. The count fits 16 bits up to n = 149 (64,368); n = 150 would need 65,700.
    return static_cast<u16>(6 * n * static_cast<u16>(n / 2 - 2));
}

void BuildSphereMesh(u16& vertexCursor, u16& indexCursor, SGLightVolumeVertex* vertices, u16* indices, f32* scale,
                     u32 segments)
{
    const u32 n = segments;
    const u32 rings = n / 2;
    const u16 firstVertex = vertexCursor;
    const u16 firstIndex = indexCursor;
    const f32 pi = 3.14159265f;
    for (u32 r = 0; r < rings; ++r)
    {
        const f32 e = pi / static_cast<f32>(rings - 1) * static_cast<f32>(r);
        // The first and last rings are the poles, where all n points would coincide, so each gets
        // a single vertex.
        const u32 count = r == 0 || r == rings - 1 ? 1 : n;
        for (u32 k = 0; k < count; ++k)
        {
            const f32 g = static_cast<f32>(k) * (2.0f * pi / static_cast<f32>(n));
            vertices[vertexCursor++] = {std::sin(e) * std::cos(g), std::cos(e), std::sin(e) * std::sin(g)};
        }
    }
    // Vertex j of ring r (1 … rings − 2).
    const auto ring = [n](u32 r, u32 j) { return 1 + (r - 1) * n + j % n; };
    const u32 bottom = ring(rings - 1, 0);
    for (u32 j = 0; j < n; ++j)
        Triangle(indices, indexCursor, 0, ring(1, j + 1), ring(1, j));
    // Joins neighbouring full rings with two triangles per segment. With n = 6 there are 3 rings,
    // so no band is made and both fans meet at the equator ring.
    for (u32 r = 1; r + 3 <= rings; ++r)
        for (u32 j = 0; j < n; ++j)
        {
            Triangle(indices, indexCursor, ring(r + 1, j + 1), ring(r + 1, j), ring(r, j));
            Triangle(indices, indexCursor, ring(r, j), ring(r, j + 1), ring(r + 1, j + 1));
        }
    for (u32 j = 0; j < n; ++j)
        Triangle(indices, indexCursor, bottom, ring(rings - 2, j), ring(rings - 2, j + 1));

    // The nearest face plane sets the enlargement that puts every face at distance 1 or more.
    f32 nearest = 1.0f;
    for (u32 i = firstIndex; i + 2 < indexCursor; i += 3)
    {
        const SGLightVolumeVertex& p1 = vertices[indices[i]];
        const SGLightVolumeVertex& p2 = vertices[indices[i + 1]];
        const SGLightVolumeVertex& p3 = vertices[indices[i + 2]];
        const f32 ux = p2.x - p1.x, uy = p2.y - p1.y, uz = p2.z - p1.z;
        const f32 vx = p3.x - p1.x, vy = p3.y - p1.y, vz = p3.z - p1.z;
        const f32 nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
        const f32 length = std::sqrt(nx * nx + ny * ny + nz * nz);
        if (length == 0.0f)
            continue;
        // Distance of the face's plane from the origin. For n = 6 it is about 0.6547 for every
        // face, so the vertices are later scaled by about 1.5275.
        const f32 distance = std::fabs(nx * p1.x + ny * p1.y + nz * p1.z) / length;
        if (distance < nearest)
            nearest = distance;
    }
    const f32 k = 1.0f / nearest;
    for (u16 v = firstVertex; v < vertexCursor; ++v)
    {
        vertices[v].x *= k;
        vertices[v].y *= k;
        vertices[v].z *= k;
    }
    if (scale != nullptr)
        *scale = k;
}
} // namespace NZyrEngine
