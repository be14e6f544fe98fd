#pragma once

#include "tools/physics_writer/physics_writer.h"

#include <array>
#include <vector>

// Collision meshes for the writer: a particle surface described by its corners and triangles, stored as the
// particle-data block a body collides with (triangle and edge records, owner maps, collision counts, centre,
// extent and rest shape).
namespace NZyrEngine::NPhysicsWriter
{
// A triangle surface in body space. Triangles wind counter-clockwise seen from the side they face, so
// (b - a) x (c - a) points out of the surface.
struct SCollisionMesh
{
    std::vector<std::array<f32, 3>> particles;
    std::vector<std::array<u32, 3>> triangles;
    // The triangles close a volume (stored as surface flag bit 0).
    bool closed = false;
};

// The particle-data block of mesh: rest positions; triangle records with the edge indices of their sides (0-1,
// 1-2, 2-0); one edge record per distinct side with its first and second triangle (0xFFFFFFFF: a border edge);
// owner maps naming the first triangle that holds each particle and each edge; every particle, triangle and edge
// a collision feature (counts at 64, 68, 72); the particles' centroid (76) and largest distance from it (88);
// fitting rest positions and the rest shape about the centre (the particles less the centroid); surface flags.
SBodyData CollisionMeshData(const SCollisionMesh& mesh);

// An open box facing inward: a floor of width x depth at y = 0 centred on the origin and four walls of the given
// height around it (8 particles, 10 triangles).
SCollisionMesh OpenBoxMesh(f32 width, f32 height, f32 depth);

// A closed sphere of the given radius about the origin: an icosahedron with each face split in four and the new
// corners pushed out to the radius (42 particles, 80 triangles), facing outward.
SCollisionMesh SphereMesh(f32 radius);
} // namespace NZyrEngine::NPhysicsWriter
