#pragma once

#include "base/types.h"
#include "gs/particle_records.h"

namespace NZyrEngine
{
// A vertex of the particle grids (60 bytes): position, normal, texture coordinates, repeat coordinates (span,
// fraction), packed colour, a zero tangent.
struct SGProceduralVertex
{
    f32 position[3];
    f32 normal[3];
    f32 texCoord[2];
    f32 repeat[2];
    u32 colour;
    f32 tangent[4];
};
static_assert(sizeof(SGProceduralVertex) == 60);

// Emitter flags the generation reads.
constexpr u32 kParticleFlagFaceCameraPosition = 0x800;
constexpr u32 kParticleFlagRoll = 0x80000000u;
// Orientation modes.
enum EGParticleOrientation : u32
{
    kParticleFaceCamera = 0,
    kParticleHorizontal = 1,
    kParticleVertical = 2,
    kParticleStretched = 3,
    kParticleAxisLocked = 4,
    kParticleOwnRotation = 5,
};

// The emitter settings vertex generation reads.
struct SGParticleEmitterLook
{
    u32 flags = 0;
    f32 stretch = 0.0f;
    f32 widthScale = 1.0f;
    f32 heightScale = 1.0f;
    u32 orientation = kParticleFaceCamera;
    u32 normalMode = 0;
};

// One instance's generation: the model-view's rotation rows and translation (row vectors), the camera position in
// the particles' space, the grid side s (2 or more), the emitter look, the sorted records and where the n × s²
// vertices go.
struct SGParticleGenContext
{
    f32 rows[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    f32 translation[3] = {0, 0, 0};
    f32 camera[3] = {0, 0, 0};
    u32 side = 4;
    SGParticleEmitterLook look;
    const SGParticleRenderRecord* records = nullptr;
    u64 count = 0;
    SGProceduralVertex* out = nullptr;
};

// Writes s × s vertices per record, row by row: a quad oriented by the emitter's mode (camera-facing, fixed
// horizontal or vertical, stretched along the particle's vector, locked to the y axis, or the particle's own
// rotation), optionally rolled, scaled by size × width and height scales, with flat or corner-bent normals and
// texture coordinates from the particle's (optionally rotated) rectangle. Degenerate inputs never give NaN: an
// empty rectangle has span 0 and fraction 0 and is not rotated, a zero-size particle bends its normals with the
// unscaled axes, and in modes 3 and 4 an X that would come out of a zero cross product falls back to mode 0's X
// made orthogonal to Y.
void GenerateParticleVertices(const SGParticleGenContext& context);
// The 16-bit triangle list of count particles of side s: per cell (TL, TR, BR), (BR, BL, TL), base vertex k·s².
// Writes 6·(s − 1)²·count indices.
void BuildParticleGridIndices(u32 side, u32 count, u16* out);
} // namespace NZyrEngine
