#pragma once

#include "base/types.h"
#include "gs/particle_evaluators.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQuantizer;
class CGTexture;
class CGGPUParticleEffectInstance;

// Emitter definition fields (byte offsets in the 3,728-byte emitter record).
constexpr u64 kGEmitFlags = 8;            // u32: bit 0 starts active, bit 3 / bit 4 orient along the motion, bit 5 local,
                                          // bit 6 (kGEmitCastsShadows) its sprites cast shadows, bit 7
                                          // (kGEmitUpdatesShadows) its casters are binned again between draws
constexpr u64 kGEmitParent = 12;          // u32 parent emitter index, all ones = none
constexpr u64 kGEmitRateStart = 496;      // f32 × 2: emission rate range (inside the parameter block)
constexpr u64 kGEmitLifetimeStart = 520;  // f32 × 2: particle lifetime range
constexpr u64 kGEmitStartOffset = 2208;   // f32: the clock starts at −|value|
constexpr u64 kGEmitLoopDuration = 2212;  // f32 seconds
constexpr u64 kGEmitLoopCount = 2216;     // i32, −1 endless
constexpr u64 kGEmitCommonTexture = 2224; // u32 texture index
constexpr u64 kGEmitBurstDelay = 2264;
constexpr u64 kGEmitBurstCount = 2268;
constexpr u64 kGEmitBurstCountRandom = 2272;
constexpr u64 kGEmitBursts = 2276; // i32, −1 unlimited
constexpr u64 kGEmitBurstInterval = 2280;
constexpr u64 kGEmitBurstIntervalRandom = 2284;
constexpr u64 kGEmitRateRandom = 2288;
constexpr u64 kGEmitBatchWindow = 2292;
constexpr u64 kGEmitExtraLifetime = 2296;
constexpr u64 kGEmitFixedCapacity = 2300;
constexpr u64 kGEmitMinDistance = 2304;
constexpr u64 kGEmitMaxDistance = 2308;
constexpr u64 kGEmitType = 2436;   // u32: 2-5 give particle types 1-4, other values type 0
constexpr u64 kGEmitOffset = 2444; // f32 × 3 in the effect's space
constexpr u64 kGEmitDrawParameter = 2520;
constexpr u64 kGEmitBillboardLighting = 2604; // u32 (billboards): bit 0 lit by the frame's lights, bit 18
                                              // (kGEmitBillboardTessellate) lit per tessellated vertex
constexpr u64 kGEmitTessellationFactor = 2608;   // f32 (billboards): parts each quad edge is cut into, 1-64
constexpr u64 kGEmitTessellationDistance = 2612; // f32 (billboards): farthest camera that tessellates, ≤ 0 any
constexpr u64 kGEmitFlowCycles = 2616;           // f32 (billboards): flow-map cycles over a particle's life
constexpr u64 kGEmitFlowStrength = 2628;         // f32 (billboards): texture coordinates one flow cycle moves
constexpr u64 kGEmitBillboardTextures = 2680;    // u32 × 5, 36 bytes apart (billboards): kind texture indices
constexpr u64 kGEmitMeshCount = 3456;   // u32 (mesh emitters)
constexpr u64 kGEmitMeshIndices = 3460; // u32 × at most kGEmitMaxMeshes
constexpr u32 kGEmitMaxMeshes = 12;

// The definition flag of emitters whose point sprites and billboards cast shadows.
constexpr u32 kGEmitCastsShadows = 0x40;
// The definition flag of casting emitters whose casters UpdateShadowCasters bins again (with kGEmitCastsShadows).
constexpr u32 kGEmitUpdatesShadows = 0x80;
// The billboard lighting bit that asks lit billboards to be tessellated.
constexpr u32 kGEmitBillboardTessellate = 0x40000;
// Texture slots of billboards: kind slot 0 the emissive texture, kind slot 1 the flow map.
constexpr u32 kGEmitterEmissiveTexture = 1;
constexpr u32 kGEmitterFlowTexture = 2;

// Emitter flag bits.
constexpr u32 kGEmitterActive = 0x1;
constexpr u32 kGEmitterEnabled = 0x2;
constexpr u32 kGEmitterAwaitingBurst = 0x4;
constexpr u32 kGEmitterRestartMark = 0x200;
constexpr u32 kGEmitterBatchSuppressed = 0x800;
constexpr u32 kGEmitterBatchOff = 0x2000;

// Curve and texture slots of an emitter: 8 common curves then 19 of its kind; the common texture then 5.
constexpr u32 kGEmitterCurveSlots = 27;
constexpr u32 kGEmitterTextureSlots = 6;
// Particle types and their particle capacities (point sprites, billboards, meshes, ribbons, volumetrics).
constexpr u32 kGParticleTypes = 5;
constexpr u32 kGParticleTypeCapacity[kGParticleTypes] = {1048576, 204800, 8192, 16384, 204800};
// Remaining time that means "nothing emitted yet", and the time particles count as gone after they die.
constexpr f32 kGEmitterNeverEmitted = 3.4028235e38f;
constexpr f32 kGEmitterGrace = -0.13333334f;

// The particle type of an emitter type word.
u32 GetParticleTypeOfEmitter(u32 emitterType);

// The effect-wide factors emitters read: the emission multiplier scales every emission count, the effect scale
// multiplies the bounds. The others are carried for the simulation.
struct SGPUEffectMultipliers
{
    f32 emission = 1.0f;
    f32 size = 1.0f;
    CVector4 colour = {1.0f, 1.0f, 1.0f, 1.0f};
    CVector4 colourEnd = {1.0f, 1.0f, 1.0f, 1.0f};
    CVector3 scale = {1.0f, 1.0f, 1.0f};
    CVector3 velocity = {1.0f, 1.0f, 1.0f};
    CVector3 extent = {1.0f, 1.0f, 1.0f};
    f32 lifetime = 1.0f;
};

// The emitter's direction: unit direction, two angles (radians) and two lengths scaled by the transform.
struct SGEmitterDirection
{
    CVector3 direction = {0.0f, 0.0f, 1.0f};
    f32 angles[2] = {};
    f32 lengths[2] = {};
};

// The emitter's world-space frame the simulation reads.
struct SGEmitterFrame
{
    CVector3 position = {}, previousPosition = {}, rawPosition = {};
    CVector3 xAxis = {}, previousXAxis = {}, zAxis = {}, previousZAxis = {};
    CVector3 extents = {}, previousExtents = {};
    CVector3 boundsMax = {}, boundsMin = {};
    // (previous − current position) / dt.
    CVector3 motion = {};
    CVector3 rotatedOffset = {};
    SGEmitterDirection direction;
};

// What the emitter reads of its state evaluators (see the tree in particle_evaluators.h): scalar 20 the emission
// rate, 21 the particle lifetime, 2-4 the extents, 5-7 and 8-10 the two bound corners, 24-30 the direction (group
// A: vector, two angles in degrees, two lengths), 44-45 the exposure pair.
struct SGEmitterStateView
{
    static constexpr u32 kRate = 20, kLifetime = 21, kExtents = 2, kBoundsU = 5, kBoundsV = 8, kExposure = 44;
};

// One emitter of a GPU particle effect: its definition, its clocks and emission, its capacity estimate and its
// world frame. Units: seconds, particles per second, effect-space lengths. The GPU particle manager keeps pointers
// to emitters, which never move after the effect's load.
//
// Per frame, Update runs: the clock, loops and bursts advance; Accumulate adds burst and continuous emission into a
// fractional accumulator (continuous emission only when the owner enables it, the first burst has fired and a view
// lies within the distance limits) and hands out the whole part; the remaining time tracks how long the last
// emitted particles live, so the emitter stays alive until they are gone.
struct SGPUEmitter
{
    CGGPUParticleEffectInstance* owner = nullptr;
    const u8* definition = nullptr;
    SGPUEmitter* parent = nullptr;
    const SGPUEffectMultipliers* multipliers = nullptr;
    const CQuantizer* curves[kGEmitterCurveSlots] = {};
    CGTexture* textures[kGEmitterTextureSlots] = {};
    // Mesh-instance indices of a mesh emitter (valid ones only) and their count.
    u32 meshIndices[kGEmitMaxMeshes] = {};
    u32 meshCount = 0;

    // Key of the system slot in the manager (generation << 32 | slot), all ones when none.
    u64 simulationHandle = ~0ull;
    SGEmitterEvaluators state;
    SGEmitterFrame frame;

    f32 accumulator = 0.0f;
    u32 toEmit = 0;
    u32 perBatch = 0;
    u32 batched = 0;
    f32 batchInterval = 0.0f;
    f32 maxScale = 1.0f;
    f32 clock = 0.0f;
    i32 loopsLeft = 0;
    f32 burstTimer = 0.0f;
    i32 burstsLeft = 0;
    u32 flags = kGEmitterEnabled;
    u32 seed = 0;
    u32 capacity = 0;
    u32 capacityWithMargin = 0;
    f32 remaining = kGEmitterNeverEmitted;
    u32 alive = 0;
    u16 sortedMask = 0;
    u16 flag6Mask = 0;

    // Manager bookkeeping: the particle type, the position in its type's effect list (all ones when not listed),
    // the warm-up request (particles and seconds) and whether the warm-up was handed to the simulation.
    u32 particleType = 0;
    u32 listIndex = ~0u;
    u32 warmUpCount = 0;
    f32 warmUpTime = 0.0f;
    u32 warmedUp = 0;

    // Sets the emitter up from its definition: state evaluators over the curve list, slot pointers (an index past
    // its array gives none), clocks, flags, mesh indices and the first capacity estimate.
    void Init(CGGPUParticleEffectInstance* effect, const u8* def, const SGParticleCurveList& curveList,
              CGTexture* const* textureList, u32 textureCount, u32 meshInstanceCount,
              const SGPUEffectMultipliers* effectMultipliers, u32 emitterSeed, SGPUEmitter* parentEmitter);
    // Back to the initial state: accumulator cleared, evaluators re-seeded, clocks and flags as after Init.
    void Restart();
    // The frame's step of dt seconds at transform; first makes previous and current frame values equal; nearest
    // and farthest are the distances to the closest and farthest view.
    void Update(f32 dt, const CTransformRTS& transform, bool first, f32 nearest, f32 farthest);
    // The particle capacity estimate (clamped to the particle type's capacity) and the capacity with margin.
    void EstimateCapacity();
    // Burst and continuous emission of dt seconds into toEmit.
    void Accumulate(f32 dt, f32 nearest, f32 farthest);
    // Plans batches for rate particles per second over window seconds; false (batched 0) when none fit.
    bool PlanBatches(f32 rate, f32 window);
    // Evaluates the direction block under a transform scale.
    void SetupDirection(const CVector3& scale);

    // Definition readers.
    f32 DefF32(u64 offset) const;
    u32 DefU32(u64 offset) const;
    i32 DefI32(u64 offset) const { return static_cast<i32>(DefU32(offset)); }
    // The emitter state's current emission rate and particle lifetime.
    f32 GetEmissionRate() const { return state.scalars[SGEmitterStateView::kRate].result; }
    f32 GetLifetime() const { return state.scalars[SGEmitterStateView::kLifetime].result; }
    // Particles handed to the simulation this frame (the whole emission plus batched ones).
    u32 GetEmissionCount() const { return toEmit; }
    bool HasKey() const { return simulationHandle != ~0ull; }

private:
    void ResetClocks();
};

// x, y and z axes of a frame whose z axis is the unit direction d.
void MakeBasisFromDirection(const CVector3& d, CVector3* x, CVector3* y, CVector3* z);
} // namespace NZyrEngine
