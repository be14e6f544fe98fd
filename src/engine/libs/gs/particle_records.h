#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// One simulated particle state (72 bytes); states come in pairs, previous then current.
constexpr u64 kParticleStateWords = 18;
namespace NParticleState
{
constexpr u32 kPosition = 0;     // 3 f32
constexpr u32 kColour = 3;       // four 8-bit channels in one word
constexpr u32 kSize = 5;         // f32
constexpr u32 kRectMin = 6;      // 2 f32 (u, v)
constexpr u32 kRectMax = 8;      // 2 f32 (u, v)
constexpr u32 kRectScale = 10;   // f32
constexpr u32 kRectAngle = 11;   // f32, radians
constexpr u32 kRotation = 12;    // quaternion x, y, z, w
constexpr u32 kRepeatLength = 16; // f32
} // namespace NParticleState

// A particle as vertex generation reads it: position, packed colour, size, the camera-distance sort key,
// texture rectangle with scale and angle, rotation quaternion (or, for stretched particles, their vector in
// x, y, z) and texture repeat length.
struct SGParticleRenderRecord
{
    f32 position[3];
    u32 colour;
    f32 size;
    f32 sortKey;
    f32 rectMin[2];
    f32 rectMax[2];
    f32 rectScale;
    f32 rectAngle;
    f32 rotation[4];
    f32 repeatLength;
};
static_assert(sizeof(SGParticleRenderRecord) == 68);

// One record per whole pair of states (an odd last state is ignored), interpolated at t from the previous to the
// current state: positions and rectangles as (B − A)·t + A, colour bytes truncated, scalars linearly, rotations by
// spherical interpolation. Sort keys are left as they were. Returns the number of records written.
u64 ConvertParticleStates(f32 t, const f32* states, u64 stateCount, SGParticleRenderRecord* out);
// Sorts by sort key, largest (farthest) first, in place: a quicksort with a three-way split around the middle
// element, ranges kept on a fixed stack of 512 with the smaller part taken first (so the stack never holds more
// than log2 of the count), no allocation. Equal keys end in no particular order.
void SortParticleRecords(SGParticleRenderRecord* records, u64 count);
} // namespace NZyrEngine
