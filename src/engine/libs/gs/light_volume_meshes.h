#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// A vertex of the light volume meshes.
struct SGLightVolumeVertex
{
    f32 x, y, z;
};

// Closed meshes drawn around lights: each generator writes vertices and 16-bit triangle-list indices at the
// cursors and advances them past what it wrote. The cube's indices count from its first vertex; the cone's and the
// sphere's are absolute vertex numbers, so those two are written with both cursors at 0.

// The unit cube [0, 1]³: 8 vertices, 36 indices.
void BuildUnitCubeMesh(u16& indexCursor, u16& vertexCursor, SGLightVolumeVertex* vertices, u16* indices);
// A cone of 20 sides with its apex at the origin opening along +z to a base at depth 1, enlarged so that the
// polygon encloses the round cone: 22 vertices, 120 indices. The enlargement 1 / cos(π/20) goes to scale when given.
void BuildConeMesh(u16& vertexCursor, u16& indexCursor, SGLightVolumeVertex* vertices, u16* indices, f32* scale);
// A sphere of n segments around and n/2 rings (poles included) about the origin, enlarged so that every face plane
// lies at distance 1 or more: SphereMeshVertexCount(n) vertices, SphereMeshIndexCount(n) indices. The enlargement
// goes to scale when given. n must be 6 or more.
void BuildSphereMesh(u16& vertexCursor, u16& indexCursor, SGLightVolumeVertex* vertices, u16* indices, f32* scale,
                     u32 segments);
// Turns every triangle of a triangle list round (its second and third index swapped). The generators wind their
// faces counter-clockwise seen from outside under a right-handed reading; the engine's cameras look along +z with
// view x mirrored into clip x and the rasterizer's fronts are counter-clockwise on the target, so meshes drawn
// with face culling are turned round first to make their outward faces the fronts.
void ReverseTriangleWinding(u16* indices, u64 count);
// Vertices and indices of BuildSphereMesh for n segments (16-bit arithmetic).
u16 SphereMeshVertexCount(u32 segments);
u16 SphereMeshIndexCount(u32 segments);
} // namespace NZyrEngine
