/*
 * Animates an emitter's parameters: each evaluator blends a start and an end value from the stored
 * block along an optional curve, at a randomly drawn rate. InitEmitterEvaluators binds the tree to
 * the block, AdvanceEmitterEvaluators steps the times and refreshes the results,
 * RestartEmitterEvaluators rewinds, and the Get functions read the last results. The evaluators
 * keep pointers into the block and to the curves, so both must outlive them. One random state
 * passes through them in a fixed order, so changing that order changes the values a seed gives.
 */
#include "gs/particle_evaluators.h"

#include "containers/error.h"
#include "gs/stored_fields.h"
#include "numerics/vector.h"
#include "resource/quantizer_resource.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kLoopPingPong = 1;
constexpr u32 kLoopClamp = 2;
constexpr u32 kNoCurve = 0xFFFFFFFFu;
constexpr f32 kDegrees = 3.14159265358979f / 180.0f;

// Rate-part fields, from the start of the rate part.
constexpr u64 kRateBase = 0;
constexpr u64 kRateRange = 4;
constexpr u64 kLoopMode = 8;
constexpr u64 kCurveIndex = 12;

// No curve and a bad index both give null, which holds the parameter at its start value. Only the
// bad index raises the flag, and nothing here lowers it, so one flag serves a whole tree.
const CQuantizer* CurveOf(const u8* ratePart, const SGParticleCurveList& curves, bool* badCurve)
{
    const u32 index = LoadStored<u32>(ratePart, kCurveIndex);
    if (index == kNoCurve)
        return nullptr;
    if (index >= curves.count)
    {
        *badCurve = true;
        return nullptr;
    }
    return curves.curves[index];
}

// The random factor lies in [−1, 1], so base 1 and range 0.5 give rates from 0.5 to 1.5; the
// absolute value keeps a fresh rate from running backwards.
f32 DrawRate(const u8* ratePart, u32& state)
{
    return std::fabs(LoadStored<f32>(ratePart, kRateBase) + LoadStored<f32>(ratePart, kRateRange) * ParticleRandom(state));
}

// The curve's value at time / duration (0 for a duration ≤ 0), or 0 without a curve.
f32 CurveAt(const CQuantizer* curve, f32 time, f32 duration)
{
    if (curve == nullptr)
        return 0.0f;
    f32 u = 0.0f;
    if (duration > 0.0f)
        u = std::fmin(std::fmax(time / duration, 0.0f), 1.0f);
    return curve->Evaluate(u);
}

// Block offsets of the scalar evaluators in tree order, and of the colour.
struct STreeLayout
{
    u32 scalar[SGEmitterEvaluators::kScalars];
    u32 colour;

    STreeLayout() : scalar{}, colour(744)
    {
        // A scalar parameter takes 24 bytes: start, end and a 16-byte rate part. They follow each
        // other without gaps except for the 48-byte colour at 744 and the 16-byte header of each
        // group from 1152 on. The calls below fill 86 entries, which kScalars must match.
        u32 n = 0;
        auto vec = [&](u32 offset, u32 components) {
            for (u32 c = 0; c < components; ++c)
                scalar[n++] = offset + 24 * c;
        };
        vec(0, 1);
        vec(24, 1);
        for (u32 k = 0; k < 6; ++k)
            vec(48 + 72 * k, 3);
        for (u32 k = 0; k < 4; ++k)
            vec(480 + 24 * k, 1);
        vec(576, 3);
        vec(576 + 72, 2);
        vec(576 + 120, 1);
        vec(576 + 144, 1);
        vec(792, 1);
        vec(816, 2);
        vec(864, 2);
        vec(912, 1);
        vec(936, 3);
        vec(1008, 3);
        vec(1080, 1);
        vec(1104, 2);
        for (u32 k = 0; k < 5; ++k)
        {
            // One header and seven scalars: 16 + 7 · 24 = 184 bytes. GetGroupBSegment relies on
            // this order.
            const u32 b = 1152 + 184 * k;
            vec(b + 16, 3);
            for (u32 s : {88u, 112u, 136u, 160u})
                vec(b + s, 1);
        }
        for (u32 k = 0; k < 5; ++k)
            vec(2072 + 24 * k, 1);
    }
};

const STreeLayout& Layout()
{
    static const STreeLayout layout;
    return layout;
}

void Restart(SGParticleParamEvaluator& e, u32& state)
{
    e.time = 0.0f;
    e.Rerandomize(state);
    e.Evaluate();
}
} // namespace

f32 ParticleRandom(u32& state)
{
    u32 s = (state ^ 0xBC602Fu) * 0x9E3779B9u;
    s ^= (s << 6) | (s >> 26);
    state = s;
    u32 t = s * 0x9E3779B9u;
    t += (t << 5) ^ (t >> 12);
    // Puts 23 random bits into the mantissa of a float in [1, 2). The top bit then picks the half:
    // (0, 1] when set, [−1, 0) otherwise, so 0 itself never comes out.
    const u32 bits = 0x3F800000u | (t & 0x007FFFFFu);
    f32 m;
    std::memcpy(&m, &bits, sizeof m);
    return (t & 0x80000000u) != 0 ? 2.0f - m : m - 2.0f;
}

void SGParticleParamEvaluator::Init(SGParticleParamEvaluator& e, const u8* param, const SGParticleCurveList& curves,
                                    f32 duration, u32& state, bool* badCurve)
{
    e.param = param;
    e.ratePart = param + 8;
    e.curve = CurveOf(e.ratePart, curves, badCurve);
    e.duration = duration;
    e.time = 0.0f;
    e.rate = DrawRate(e.ratePart, state);
    e.Evaluate();
}

void SGParticleParamEvaluator::Evaluate()
{
    const f32 start = LoadStored<f32>(param, 0), end = LoadStored<f32>(param, 4);
    if (std::fabs(end - start) <= 4.7683716e-7f)
    {
        result = start;
        return;
    }
    // Start 2, end 6 and a curve value of 0.25 give 3; the clamp keeps the result between start
    // and end.
    const f32 c = std::fmin(std::fmax(CurveAt(curve, time, duration), 0.0f), 1.0f);
    result = (1.0f - c) * start + c * end;
}

void SGParticleParamEvaluator::Advance(f32 dt, u32& state)
{
    // The negated tests reject a NaN as well. Without a curve the time has no effect, so no random
    // number is spent.
    if (curve == nullptr || !(dt > 0.0f) || !(duration > 0.0f))
        return;
    time += dt * rate;
    switch (LoadStored<u32>(ratePart, kLoopMode))
    {
    case kLoopPingPong:
        if (time >= duration)
        {
            // The overshoot is dropped. A fresh rate is never negative, so its sign is flipped to
            // run back to 0, where the other branch draws a forward rate again.
            time = duration;
            Rerandomize(state);
            rate = -rate;
        }
        else if (time <= 0.0f)
        {
            time = 0.0f;
            Rerandomize(state);
        }
        break;
    case kLoopClamp:
        time = std::fmin(std::fmax(time, 0.0f), duration);
        break;
    default:
        if (time >= duration)
        {
            // Keeps the remainder: duration 2 and time 2.3 continue at 0.3. Only one duration
            // comes off per step; CurveAt clamps any time still past the end.
            time -= duration;
            Rerandomize(state);
        }
        break;
    }
}

void SGParticleParamEvaluator::Rerandomize(u32& state)
{
    rate = DrawRate(ratePart, state);
}

void SGParticleColorEvaluator::Init(SGParticleColorEvaluator& e, const u8* param, const SGParticleCurveList& curves,
                                    f32 duration, u32& state, bool* badCurve)
{
    e.param = param;
    e.ratePart = param + 32;
    e.curve = CurveOf(e.ratePart, curves, badCurve);
    e.duration = duration;
    e.time = 0.0f;
    e.rate = DrawRate(e.ratePart, state);
    e.Evaluate();
}

void SGParticleColorEvaluator::Evaluate()
{
    // Not clamped, unlike the scalar rule: a curve value above 1 carries the colour past its end.
    // Each end is multiplied by its own scale before the blend.
    const f32 a = CurveAt(curve, time, duration);
    const f32 startScale = LoadStored<f32>(param, 12), endScale = LoadStored<f32>(param, 28);
    for (u32 c = 0; c < 3; ++c)
    {
        const f32 start = LoadStored<f32>(param, 4 * c) * startScale;
        const f32 end = LoadStored<f32>(param, 16 + 4 * c) * endScale;
        result[c] = (end - start) * a + start;
    }
}

void InitEmitterEvaluators(SGEmitterEvaluators& tree, const u8* block, const SGParticleCurveList& curves,
                           f32 duration, u32& state)
{
    const STreeLayout& layout = Layout();
    bool badCurve = false;
    for (u32 i = 0; i < SGEmitterEvaluators::kScalars; ++i)
    {
        // The colour draws its rate just before this scalar's; restarting and advancing visit it
        // at the same place.
        if (i == SGEmitterEvaluators::kColourPosition)
            SGParticleColorEvaluator::Init(tree.colour, block + layout.colour, curves, duration, state, &badCurve);
        SGParticleParamEvaluator::Init(tree.scalars[i], block + layout.scalar[i], curves, duration, state, &badCurve);
    }
    for (u32 k = 0; k < 5; ++k)
        tree.groupB[k] = block + 1152 + 184 * k;
    if (badCurve)
        ReportError(ZYR_RAISE(kDataError, "Particle emitter names a curve past its effect's %u curves; those "
                                          "parameters keep their start values",
                              curves.count),
                    kLogWarning);
}

void RestartEmitterEvaluators(SGEmitterEvaluators& tree, u32& state)
{
    for (u32 i = 0; i < SGEmitterEvaluators::kScalars; ++i)
    {
        if (i == SGEmitterEvaluators::kColourPosition)
        {
            tree.colour.time = 0.0f;
            tree.colour.rate = DrawRate(tree.colour.ratePart, state);
            tree.colour.Evaluate();
        }
        Restart(tree.scalars[i], state);
    }
}

void AdvanceEmitterEvaluators(SGEmitterEvaluators& tree, f32 dt, u32& state)
{
    for (u32 i = 0; i < SGEmitterEvaluators::kScalars; ++i)
    {
        if (i == SGEmitterEvaluators::kColourPosition)
        {
            // The colour advances by the scalar rule on its own fields.
            SGParticleParamEvaluator step{tree.colour.param, tree.colour.ratePart, tree.colour.curve,
                                          tree.colour.time, tree.colour.duration, tree.colour.rate, 0.0f};
            // Only Advance fits the temporary: its Evaluate would take the start colour's first
            // two components for a start and an end. Time and rate are copied back, then the
            // colour evaluates itself.
            step.Advance(dt, state);
            tree.colour.time = step.time;
            tree.colour.rate = step.rate;
            tree.colour.Evaluate();
        }
        tree.scalars[i].Advance(dt, state);
        tree.scalars[i].Evaluate();
    }
}

void GetVec2Results(const SGParticleParamEvaluator* first, f32 out[2])
{
    out[0] = first[0].result;
    out[1] = first[1].result;
}

void GetGroupAResults(const SGEmitterEvaluators& tree, f32 out[7])
{
    for (u32 i = 0; i < 7; ++i)
        out[i] = tree.scalars[SGEmitterEvaluators::kGroupA + i].result;
}

void GetGroupBSegment(const SGEmitterEvaluators& tree, u32 k, u8 out[44])
{
    const SGParticleParamEvaluator* e = tree.scalars + SGEmitterEvaluators::kGroupB + SGEmitterEvaluators::kGroupBStride * k;
    const u8* header = tree.groupB[k];
    const CVector3 centre{e[0].result, e[1].result, e[2].result};
    // Half the length, laid along y and rotated, reaches from the centre to either end: centre (0,
    // 1, 0), length 2 and zero angles give (0, 0, 0) and (0, 2, 0).
    const f32 h = 0.5f * e[5].result;
    CVector4 q;
    QuatFromEulerAngles(&q, LoadStored<f32>(header, 8) * kDegrees, LoadStored<f32>(header, 4) * kDegrees,
                        LoadStored<f32>(header, 12) * kDegrees);
    CVector3 r;
    QuatRotateVector(&r, CVector3{0.0f, h, 0.0f}, q);
    const f32 values[9] = {centre.x - r.x, centre.y - r.y, centre.z - r.z, centre.x + r.x, centre.y + r.y,
                           centre.z + r.z, e[3].result, e[4].result, e[6].result};
    // Bytes 0–23 hold the two ends, 24–35 the remaining three scalars, 36–39 the header's first
    // word and 40–43 zero.
    std::memcpy(out, values, sizeof values);
    const u32 tail[2] = {LoadStored<u32>(header, 0), 0};
    std::memcpy(out + 36, tail, sizeof tail);
}
} // namespace NZyrEngine
