#pragma once

#include "tools/physics_writer/collision_mesh.h"

// The test level and the test player as physics assets: a walled arena the player stands in, and a ball.
namespace NZyrEngine::NPhysicsWriter
{
// Body state flags the assets store (offset 136 of a body image): the body collides, meets fixed and ordinary
// bodies, enters the zone's grids; fixed; its particles collide with triangles; its triangles with particles;
// gravity and the medium act on it; the body is its entity's root.
inline constexpr u32 kStateMeetsEverything = 0x1000u | 0x10000u | 0x20000u | 0x80000u;
inline constexpr u32 kStateFixedBody = 0x4u;
inline constexpr u32 kStateParticlesCollide = 0x2000u;
inline constexpr u32 kStateTrianglesCollide = 0x8000u;
inline constexpr u32 kStateMediumForces = 0x800u | 0x10u;
inline constexpr u32 kStateEntityRoot = 0x8000000u;

// The arena's size: a 12 x 12 floor at y = 0 inside walls 1 high.
inline constexpr f32 kArenaWidth = 12.0f;
inline constexpr f32 kArenaWallHeight = 1.0f;
// The player ball's radius.
inline constexpr f32 kPlayerRadius = 0.5f;

// "t_arena": one fixed body, the inward-facing open box of the arena's size, its triangles colliding.
SAsset ArenaAsset();
// "t_player": one body, the ball of the player's radius (a closed surface) that falls under gravity, its
// particles and triangles colliding, mass 1.
SAsset PlayerAsset();
} // namespace NZyrEngine::NPhysicsWriter
