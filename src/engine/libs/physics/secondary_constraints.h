#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "physics/tapered_capsule.h"

namespace NZyrEngine
{
// A tether: the particle may not move farther than its rest length (minus the body's slack, times its scale)
// from its anchor; stiffness 0..1.
struct SPhTether
{
    u32 anchor;
    u32 particle;
    f32 stiffness;
    f32 restLength;
};
static_assert(sizeof(SPhTether) == 16);

// The skinning of one particle: four bones and weights (0..255). The first bone always counts; a zero weight from
// the second on ends the list.
struct SPhSkinRecord
{
    u8 bones[4];
    u8 weights[4];
};

// The free region of a skinned particle around its target: radius (below 2^-23 the particle is pinned), the inner
// and outer factors of the normal limits, and a word not read here.
struct SPhSkinLimit
{
    f32 maxDistance;
    f32 inner;
    f32 outer;
    f32 unused;
};

// An edge of the stretch limit: its particles and rest length.
struct SPhStretchEdge
{
    u32 p0;
    u32 p1;
    f32 restLength;
};

// A swept hull a body collides with: the capsule and its motion over the step (row vectors).
struct SPhHull
{
    SPhTaperedCapsule capsule;
    CMatrix34 motion = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
};

// The secondary constraints of a deformable body: its tables (borrowed from the body's asset data; skin records,
// rest normals and skin limits cover the first skinCount particles) and parameters. Strengths and stiffnesses are
// per frame (0 disables), radii in rest-shape units, periods in sub-steps (0: every sub-step).
struct SPhSecondaryDesc
{
    const SPhTether* tethers = nullptr;
    u64 tetherCount = 0;
    const SPhSkinRecord* skin = nullptr;
    const CVector3* restNormals = nullptr;
    const SPhSkinLimit* skinLimits = nullptr;
    u64 skinCount = 0;
    const SPhStretchEdge* stretchEdges = nullptr;
    u64 stretchEdgeCount = 0;
    f32 skinStiffness = 0.0f;
    u32 skinPeriod = 0;
    f32 tetherStrength = 0.0f;
    f32 tetherSlack = 0.0f;
    f32 selfCollisionStiffness = 0.0f;
    f32 selfCollisionRadius = 0.0f;
    f32 selfCollisionFriction = 0.0f;
    u32 selfCollisionMaxPairs = 4;
    u32 selfCollisionIterations = 1;
    u32 selfCollisionPeriod = 0;
    f32 hullStiffness = 0.0f;
    u32 hullIterations = 1;
    f32 stretchStiffness = 0.0f;
};

// Tethers per job.
inline constexpr u32 kPhTetherBatch = 128;

// Orders tethers into batches of at most 128 (a group larger than that stays whole): every tether that moves a
// particle, and every tether whose anchor is a particle another tether moves, lands in one batch with that
// particle's own tethers, so concurrent batches never touch the same moved particle. Tethers naming a particle
// outside [0, particleCount) are left out. order receives tether indices, batchEnds the end of each batch in order.
bool PhBuildTetherBatches(const SPhTether* tethers, u64 count, u32 particleCount, CArray<u32>* order,
                          CArray<u32>* batchEnds);

// The self-collision cell of a position coordinate: floor(x / h) as a 16-bit value, through a clamped integer so
// that far or non-finite positions stay defined.
u16 PhSelfCollisionCell(f32 x, f32 h);
// The self-collision bucket of a cell.
u16 PhSelfCollisionBucket(u16 x, u16 y, u16 z);
} // namespace NZyrEngine
