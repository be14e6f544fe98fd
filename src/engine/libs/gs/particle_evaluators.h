#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQuantizer;

// The particle random step: advances the u32 state and gives a float in [−1, 1].
f32 ParticleRandom(u32& state);

// The curves an effect instance loaded, in the effect's curve list order (an entry may be null).
struct SGParticleCurveList
{
    const CQuantizer* const* curves = nullptr;
    u32 count = 0;
};

// One animated scalar. Its stored parameter (24 bytes, at any byte position): f32 start, f32 end, then the rate
// part: f32 rate base, f32 rate range, u32 loop mode (1 ping-pong, 2 clamp, else loop), u32 curve index
// (0xFFFFFFFF none). The result blends start to end by the curve's value at time / duration, clamped to [0, 1];
// without a curve (or when start and end are within 2^-21) it is the start.
struct SGParticleParamEvaluator
{
    const u8* param = nullptr;
    const u8* ratePart = nullptr;
    const CQuantizer* curve = nullptr;
    f32 time = 0.0f;
    f32 duration = 0.0f;
    f32 rate = 0.0f;
    f32 result = 0.0f;

    // Points the evaluator at its parameter, takes its curve (none when the index is past the list: *badCurve is
    // then set), draws a rate and evaluates at time 0.
    static void Init(SGParticleParamEvaluator& e, const u8* param, const SGParticleCurveList& curves, f32 duration,
                     u32& state, bool* badCurve);
    // Recomputes the result at the current time.
    void Evaluate();
    // Moves time by dt × rate (seconds) and wraps it by the loop mode, drawing a new rate on a wrap; nothing
    // without a curve, for dt ≤ 0 or for a duration ≤ 0.
    void Advance(f32 dt, u32& state);
    // rate := |rate base + rate range × r| for the next random r.
    void Rerandomize(u32& state);
};

// The animated colour. Stored (48 bytes): start x, y, z, start scale, end x, y, z, end scale, then the rate part.
// The result is start × start scale + (end × end scale − start × start scale) × a, with a the curve's value (not
// clamped, so a curve past 1 extrapolates); 0 without a curve.
struct SGParticleColorEvaluator
{
    const u8* param = nullptr;
    const u8* ratePart = nullptr;
    const CQuantizer* curve = nullptr;
    f32 time = 0.0f;
    f32 duration = 0.0f;
    f32 rate = 0.0f;
    f32 result[3] = {};

    static void Init(SGParticleColorEvaluator& e, const u8* param, const SGParticleCurveList& curves, f32 duration,
                     u32& state, bool* badCurve);
    void Evaluate();
};

// The 87 evaluators of one emitter's parameter block, in the block's order: scalars 0-30, the colour, scalars
// 31-85. Named positions: group A at scalar 24 (vec3, vec2, scalar, scalar), group B k at scalar 46 + 7k (vec3,
// then the scalars at +88, +112, +136, +160 of its record).
struct SGEmitterEvaluators
{
    static constexpr u32 kScalars = 86;
    static constexpr u32 kColourPosition = 31;
    static constexpr u32 kGroupA = 24;
    static constexpr u32 kGroupB = 46;
    static constexpr u32 kGroupBStride = 7;

    SGParticleParamEvaluator scalars[kScalars];
    SGParticleColorEvaluator colour;
    // The 184-byte record of each group B (its header holds a u32 and three Euler angles in degrees).
    const u8* groupB[5] = {};
};

// Builds and evaluates an emitter's tree over its parameter block (emitter record byte 16). A curve index past
// the list leaves that evaluator without a curve and is reported once per tree.
void InitEmitterEvaluators(SGEmitterEvaluators& tree, const u8* block, const SGParticleCurveList& curves,
                           f32 duration, u32& state);
// Restarts every evaluator (time 0, a new rate, evaluated); durations stay.
void RestartEmitterEvaluators(SGEmitterEvaluators& tree, u32& state);
// Advances every evaluator by dt seconds, then evaluates it, in tree order.
void AdvanceEmitterEvaluators(SGEmitterEvaluators& tree, f32 dt, u32& state);

// The results of two consecutive evaluators.
void GetVec2Results(const SGParticleParamEvaluator* first, f32 out[2]);
// Group A's seven results in evaluator order.
void GetGroupAResults(const SGEmitterEvaluators& tree, f32 out[7]);
// Group B k's 44-byte segment: start x, y, z, end x, y, z (the vec3 centre ∓ the header rotation applied to
// (0, half the +136 scalar, 0)), the results at +88, +112 and +160, the header's u32 and a zero u32.
void GetGroupBSegment(const SGEmitterEvaluators& tree, u32 k, u8 out[44]);
} // namespace NZyrEngine
