/*
 * Computes on the CPU how many particles an emitter should emit each frame, where it stands and
 * how much room its particles need. Init binds the emitter to its stored definition and resolves
 * curve and texture indices to pointers; Restart rewinds the clocks but keeps those bindings.
 * Update runs the steps in a fixed order: capacity, emission count, loop and burst ends, parameter
 * evaluators, then the frame's axes and bounds, which read the evaluators' fresh results. Clocks,
 * counters and flags carry over between frames, with -1 standing for an endless loop or burst
 * count.
 */
#include "gs/gpu_particle_emitter.h"

#include "gs/stored_fields.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u32 kNone = 0xFFFFFFFFu;
constexpr f32 kMinBatchInterval = 0.033f;
// PlanBatches divides its window by this number through the factor 0.0625, so the two must change
// together.
constexpr u32 kMaxBatches = 16;
constexpr f32 kFrameSlack = 0.033334f;
constexpr f32 kDegreesToRadians = 0.017453292f;

// Byte offsets in the definition at which a curve's index is stored. Position in the table decides
// the slot: the common entries fill slots 0 to 7, and the type's own tables continue at slot 8.
constexpr u64 kCommonCurves[8] = {2356, 2360, 2364, 2380, 2420, 2404, 2496, 2500};
constexpr u64 kBillboardCurves[19] = {2620, 2624, 2640, 2676, 3004, 3008, 3036, 3040, 3056, 3140,
                                      3144, 3172, 3176, 3192, 3084, 2876, 2908, 2948, 3112};
constexpr u64 kBillboardTextures[5] = {kGEmitBillboardTextures, kGEmitBillboardTextures + 36,
                                       kGEmitBillboardTextures + 72, kGEmitBillboardTextures + 108,
                                       kGEmitBillboardTextures + 144};
constexpr u64 kMeshCurves[3] = {3544, 3568, 3508};
constexpr u64 kRibbonCurve = 3624;
constexpr u64 kRibbonTexture = 3628;
constexpr u64 kVolumeCurves[2] = {3676, 3692};

CVector3 Normalised(const CVector3& v)
{
    const f32 length = Length(v);
    return length > 0.0f ? v * (1.0f / length) : v;
}

CVector3 Vec3(const SGParticleParamEvaluator* e)
{
    return {e[0].result, e[1].result, e[2].result};
}
} // namespace

// Stored types 2 to 5 become 1 to 4; any other value becomes 0, which has no curves or textures of
// its own.
u32 GetParticleTypeOfEmitter(u32 emitterType)
{
    return emitterType >= 2 && emitterType <= 5 ? emitterType - 1 : 0;
}

f32 SGPUEmitter::DefF32(u64 offset) const
{
    return LoadStored<f32>(definition, offset);
}

u32 SGPUEmitter::DefU32(u64 offset) const
{
    return LoadStored<u32>(definition, offset);
}

void SGPUEmitter::Init(CGGPUParticleEffectInstance* effect, const u8* def, const SGParticleCurveList& curveList,
                       CGTexture* const* textureList, u32 textureCount, u32 meshInstanceCount,
                       const SGPUEffectMultipliers* effectMultipliers, u32 emitterSeed, SGPUEmitter* parentEmitter)
{
    // Stands in when no multipliers are given, so the pointer can be read without a null test;
    // static because the emitter keeps its address.
    static const SGPUEffectMultipliers kUnit;
    owner = effect;
    definition = def;
    parent = parentEmitter;
    multipliers = effectMultipliers != nullptr ? effectMultipliers : &kUnit;
    seed = emitterSeed;
    InitEmitterEvaluators(state, def + 16, curveList, DefF32(kGEmitLoopDuration), seed);

    const auto curveAt = [&](u64 offset) -> const CQuantizer* {
        const u32 index = DefU32(offset);
        return index != kNone && index < curveList.count ? curveList.curves[index] : nullptr;
    };
    const auto textureAt = [&](u64 offset) -> CGTexture* {
        const u32 index = DefU32(offset);
        return index != kNone && index < textureCount ? textureList[index] : nullptr;
    };
    // Slots are cleared first because each type fills only its own range, and an index that is
    // unset or past the list also has to read as null.
    std::fill(std::begin(curves), std::end(curves), nullptr);
    std::fill(std::begin(textures), std::end(textures), nullptr);
    for (u32 i = 0; i < 8; ++i)
        curves[i] = curveAt(kCommonCurves[i]);
    textures[0] = textureAt(kGEmitCommonTexture);
    particleType = GetParticleTypeOfEmitter(DefU32(kGEmitType));
    meshCount = 0;
    switch (particleType)
    {
    case 1:
        for (u32 i = 0; i < 19; ++i)
            curves[8 + i] = curveAt(kBillboardCurves[i]);
        for (u32 i = 0; i < 5; ++i)
            textures[1 + i] = textureAt(kBillboardTextures[i]);
        break;
    case 2:
        for (u32 i = 0; i < 3; ++i)
            curves[8 + i] = curveAt(kMeshCurves[i]);
        // Indices past the effect's mesh instances name none; at most twelve fit before the curve slots.
        for (u32 i = 0, n = std::min(DefU32(kGEmitMeshCount), kGEmitMaxMeshes); i < n; ++i)
        {
            const u32 index = DefU32(kGEmitMeshIndices + 4 * i);
            if (index < meshInstanceCount)
                meshIndices[meshCount++] = index;
        }
        break;
    case 3:
        curves[8] = curveAt(kRibbonCurve);
        textures[1] = textureAt(kRibbonTexture);
        break;
    case 4:
        curves[8] = curveAt(kVolumeCurves[0]);
        curves[9] = curveAt(kVolumeCurves[1]);
        break;
    default:
        break;
    }
    ResetClocks();
    // Of the old flags only the owner's enable bit survives. A positive burst delay holds back
    // continuous emission until the first burst has fired.
    flags = (flags & kGEmitterEnabled) | (DefF32(kGEmitBurstDelay) > 0.0f ? kGEmitterAwaitingBurst : 0u) |
            (DefU32(kGEmitFlags) & kGEmitterActive);
    alive = flags & kGEmitterActive;
    remaining = (flags & kGEmitterActive) != 0 ? kGEmitterNeverEmitted : kGEmitterGrace;
    sortedMask = 0;
    flag6Mask = 0;
    EstimateCapacity();
}

void SGPUEmitter::ResetClocks()
{
    // The clock starts below zero by the start offset: an offset of 2 gives -2, and the evaluators
    // stand still until it reaches 0.
    clock = -std::fabs(DefF32(kGEmitStartOffset));
    loopsLeft = DefI32(kGEmitLoopCount);
    burstTimer = DefF32(kGEmitBurstDelay);
    burstsLeft = DefI32(kGEmitBursts);
}

void SGPUEmitter::Restart()
{
    accumulator = 0.0f;
    RestartEmitterEvaluators(state, seed);
    ResetClocks();
    // Unlike Init, this sets the enable bit whatever it was before, so a restarted emitter is
    // switched on.
    flags = kGEmitterEnabled | (DefF32(kGEmitBurstDelay) > 0.0f ? kGEmitterAwaitingBurst : 0u) |
            (DefU32(kGEmitFlags) & kGEmitterActive);
    alive = flags & kGEmitterActive;
    remaining = (flags & kGEmitterActive) != 0 ? kGEmitterNeverEmitted : kGEmitterGrace;
}

// Splits the particles of a window into equal batches, at least kMinBatchInterval apart and at
// most sixteen. For rate 100 and window 0.5, c is 50 and the interval 0.033, which gives 15
// batches; c is rounded up to 60, so perBatch is 4. For window 1 the division gives more than
// sixteen, so the interval becomes 0.0625 and 100 particles round up to 112, 7 per batch. False
// means that no batch is planned.
bool SGPUEmitter::PlanBatches(f32 rate, f32 window)
{
    // The upper bound is the largest float below 2^32, which keeps the cast defined.
    u32 c = static_cast<u32>(std::fmin(std::fmax(rate * window, 0.0f), 4294967040.0f));
    if (c == 0 || window < kMinBatchInterval)
    {
        batched = 0;
        return false;
    }
    const f32 interval = std::fmax(1.0f / rate, kMinBatchInterval);
    const f32 batches = window / interval + 0.5f;
    u32 d = batches <= static_cast<f32>(kMaxBatches) ? static_cast<u32>(batches) : kMaxBatches + 1;
    if (d <= kMaxBatches)
        batchInterval = interval;
    else
    {
        batchInterval = window * 0.0625f;
        d = kMaxBatches;
    }
    d = std::max(d, 1u);
    c = c + d - 1 - (c - 1) % d;
    batched = c;
    perBatch = c / d;
    return true;
}

void SGPUEmitter::EstimateCapacity()
{
    const f64 typeCapacity = kGParticleTypeCapacity[particleType];
    if (const u32 fixed = DefU32(kGEmitFixedCapacity); fixed != 0)
    {
        capacity = capacityWithMargin = static_cast<u32>(std::min<f64>(fixed, typeCapacity));
        return;
    }
    f32 g = std::fmax(0.0f, std::fabs(DefF32(kGEmitRateRandom)) +
                                std::fmax(DefF32(kGEmitRateStart), DefF32(kGEmitRateStart + 4)));
    const f32 f = std::fmax(0.0f, std::fabs(DefF32(kGEmitExtraLifetime)) +
                                      std::fmax(DefF32(kGEmitLifetimeStart), DefF32(kGEmitLifetimeStart + 4))) +
                  kFrameSlack;
    const f32 h = std::fmax(0.0f, std::fabs(DefF32(kGEmitBurstCountRandom)) + DefF32(kGEmitBurstCount));
    f32 b = std::fmax(0.0f, DefF32(kGEmitBurstInterval) - std::fabs(DefF32(kGEmitBurstIntervalRandom)));
    // NaN fields fail every comparison below and count as no emission.
    if (!(g > 0.0f) && !(h > 0.0f))
    {
        capacity = 0;
        return;
    }
    f64 est = 0.0;
    f32 l = FLT_MAX;
    if (g > 0.0f)
    {
        g = std::fmax(g, 0.1f);
        est = static_cast<f64>(g) * f;
        l = 1.0f / g;
    }
    else
        g = 0.0f;
    if (h > 0.0f)
    {
        b = std::fmax(b, 0.016666668f);
        // When particles outlive the burst interval, several bursts are alive together: lifetime
        // 3, interval 1 and 20 per burst count as 60. Otherwise one burst is enough.
        est += f > b ? static_cast<f64>(f) / b * h : h;
        l = std::fmin(l, b);
    }
    // Estimates past the type's capacity (or past u32, or undefined) hold at the type's capacity.
    const auto bounded = [typeCapacity](f64 v) { return std::isnan(v) ? typeCapacity : std::clamp(v, 0.0, typeCapacity); };
    f64 value = bounded(std::ceil(est));
    if (parent != nullptr)
    {
        // A child's estimate is multiplied by its parent's capacity, counted up to 1024, with an
        // allowance for new emission on top. The parent must therefore have been estimated before
        // the child.
        const f64 hh = h > 0.0f ? h : 0.0;
        value = value * std::min<u32>(parent->capacity, 1024) +
                std::ceil((static_cast<f64>(g) * 0.0666666 + hh) * parent->capacityWithMargin);
        value = bounded(value);
    }
    capacity = static_cast<u32>(value);
    capacityWithMargin = capacity + (f > l ? 32u : 0u);
}

void SGPUEmitter::Accumulate(f32 dt, f32 nearest, f32 farthest)
{
    toEmit = 0;
    batched = 0;
    burstTimer -= dt;
    const f32 emission = multipliers->emission;
    // A burst fires only while bursts are left (−1: without end); none left means none fires, so a definition
    // of zero bursts emits no burst at all.
    if (burstTimer <= 0.0f && burstsLeft != 0)
    {
        const f32 r0 = ParticleRandom(seed);
        accumulator += std::fabs(r0 * DefF32(kGEmitBurstCountRandom) + DefF32(kGEmitBurstCount)) * emission;
        const f32 r1 = ParticleRandom(seed);
        burstTimer = r1 * DefF32(kGEmitBurstIntervalRandom) + DefF32(kGEmitBurstInterval);
        burstsLeft = burstsLeft > 0 ? burstsLeft - 1 : -1;
        flags &= ~kGEmitterAwaitingBurst;
    }
    // The view range is tested loosely: one view beyond the minimum distance and one within the
    // maximum are enough, and they need not be the same view.
    if ((flags & kGEmitterAwaitingBurst) == 0 && (flags & kGEmitterEnabled) != 0 &&
        farthest >= DefF32(kGEmitMinDistance) && nearest <= DefF32(kGEmitMaxDistance))
    {
        const f32 r = ParticleRandom(seed);
        accumulator += std::fabs(r * DefF32(kGEmitRateRandom) + GetEmissionRate()) * dt * emission;
        if (parent == nullptr && (flags & (kGEmitterBatchSuppressed | kGEmitterBatchOff)) == 0 &&
            DefF32(kGEmitBatchWindow) > 0.0f)
        {
            // A failed plan sets the flag so that planning is not tried again until emission is
            // gated off or the emitter restarts.
            if (!PlanBatches(std::fabs(GetEmissionRate()) * emission, DefF32(kGEmitBatchWindow)))
                flags |= kGEmitterBatchOff;
        }
        // A NaN or a sum past u32 holds at the largest count the simulation could take.
        accumulator = std::fmax(accumulator, 0.0f);
        const f32 whole = std::fmin(std::trunc(accumulator), 16777216.0f);
        toEmit = static_cast<u32>(whole) + std::min(batched, 16777216u);
        // The fraction is carried over so that low rates still emit: 0.7 left over plus 0.5 new
        // emits 1 and keeps 0.2.
        accumulator -= std::trunc(accumulator);
    }
    else
    {
        // Nothing is saved up while the gate is closed, not even a burst that fired in this call,
        // so opening it causes no sudden flood.
        accumulator = 0.0f;
        flags &= ~kGEmitterBatchOff;
    }
}

void SGPUEmitter::SetupDirection(const CVector3& scale)
{
    const SGParticleParamEvaluator* a = state.scalars + SGEmitterEvaluators::kGroupA;
    CVector3 d = Vec3(a);
    // The tiny offset gives a zero vector a direction, namely +z, so the normalisation has a
    // length to divide by.
    d.z += FLT_EPSILON;
    d = Normalised(d);
    // Lengths stretch with the scale along the direction only: for a direction along x and scale
    // (2, 1, 1) they double, while a scale of y alone leaves them as they are.
    const f32 k = Length(MulComponents(d, scale));
    frame.direction.direction = d;
    frame.direction.angles[0] = a[3].result * kDegreesToRadians;
    frame.direction.angles[1] = a[4].result * kDegreesToRadians;
    frame.direction.lengths[0] = a[5].result * k;
    frame.direction.lengths[1] = a[6].result * k;
}

// Builds right-angled axes around d, which must have unit length because z and y take their length
// from it. For d = (0, 0, 1) the result is x = (1, 0, 0) and y = (0, 1, 0).
void MakeBasisFromDirection(const CVector3& d, CVector3* x, CVector3* y, CVector3* z)
{
    *z = d;
    // A d along plus or minus y would make the cross product with the y axis vanish, so z serves
    // as reference there.
    const CVector3 reference =
        std::fabs(std::fabs(d.y) - 1.0f) <= 4.7683716e-7f ? CVector3{0.0f, 0.0f, 1.0f} : CVector3{0.0f, 1.0f, 0.0f};
    *x = Normalised(Cross(reference, d));
    *y = Cross(d, *x);
}

void SGPUEmitter::Update(f32 dt, const CTransformRTS& transform, bool first, f32 nearest, f32 farthest)
{
    if (remaining != kGEmitterNeverEmitted)
        remaining -= dt;
    if ((flags & kGEmitterActive) == 0)
    {
        loopsLeft = 0;
        burstsLeft = 0;
        toEmit = 0;
        if (remaining == kGEmitterNeverEmitted)
            remaining = 0.0f;
        // An emitter that has stopped stays alive until the time of its last emitted particles has
        // run out past the grace limit.
        alive = remaining > kGEmitterGrace ? 1u : 0u;
        return;
    }
    EstimateCapacity();
    Accumulate(dt, nearest, farthest);
    clock += dt;
    if (clock >= DefF32(kGEmitLoopDuration))
    {
        clock = 0.0f;
        // An endless -1 stays -1, while a last loop of 1 falls to 0 and ends the emitter below.
        loopsLeft = std::max(loopsLeft - 1, -1);
    }
    if (toEmit != 0)
    {
        const f32 t = std::fabs(DefF32(kGEmitExtraLifetime)) + GetLifetime();
        if (remaining == kGEmitterNeverEmitted || remaining < t)
            remaining = t;
    }
    // Running out of either bursts or loops ends both. This comes after Accumulate, so the final
    // burst is still emitted in this frame; from the next call on, the inactive branch above takes
    // over.
    if (burstsLeft == 0 || loopsLeft == 0)
    {
        burstsLeft = 0;
        loopsLeft = 0;
        flags &= ~kGEmitterActive;
    }
    const CVector3 offset{DefF32(kGEmitOffset), DefF32(kGEmitOffset + 4), DefF32(kGEmitOffset + 8)};
    QuatRotateVector(&frame.rotatedOffset, offset, transform.rotation);
    frame.rawPosition = transform.translation;
    CVector4 rotation = transform.rotation;
    CVector3 position = transform.translation;
    // With this bit, billboards, meshes and ribbons get a frame at the origin without rotation;
    // rawPosition and rotatedOffset above still follow the real transform.
    if (particleType >= 1 && particleType <= 3 && (DefU32(kGEmitFlags) & 0x20u) != 0)
    {
        rotation = kQuatIdentity;
        position = {0.0f, 0.0f, 0.0f};
    }
    // Has to come before SetupDirection and the extents and bounds below, which read the
    // evaluators' results.
    if (clock >= 0.0f)
        AdvanceEmitterEvaluators(state, dt, seed);
    SetupDirection(transform.scale);
    maxScale = std::max({transform.scale.x, transform.scale.y, transform.scale.z});

    // Last frame's position is taken before it is overwritten. On a first frame the new position
    // stands in for it, so motion comes out as zero instead of a jump.
    const CVector3 p0 = first ? position : frame.position;
    frame.position = position;
    // A step of no time keeps the earlier history and avoids dividing by zero. The motion points
    // backwards: going from x = 1 to x = 3 in 0.5 seconds gives -4.
    if (dt > 0.0f)
    {
        frame.previousXAxis = frame.xAxis;
        frame.previousZAxis = frame.zAxis;
        frame.previousExtents = frame.extents;
        frame.previousPosition = p0;
        frame.motion = (p0 - frame.position) * (1.0f / dt);
    }
    QuatRotateVector(&frame.zAxis, CVector3{0.0f, 0.0f, 1.0f}, rotation);
    QuatRotateVector(&frame.xAxis, CVector3{1.0f, 0.0f, 0.0f}, rotation);
    const SGParticleParamEvaluator* s = state.scalars;
    frame.extents = MulComponents(Vec3(s + SGEmitterStateView::kExtents), transform.scale);
    const CVector3 u = MulComponents(Vec3(s + SGEmitterStateView::kBoundsU), transform.scale);
    const CVector3 v = MulComponents(Vec3(s + SGEmitterStateView::kBoundsV), transform.scale);
    const CVector3& effectScale = multipliers->scale;
    // The two stored corners may come in either order, or be swapped by a negative scale, so they
    // are sorted per axis: 1 and -2 give maximum 1 and minimum -2.
    frame.boundsMax = MulComponents(CVector3{std::max(u.x, v.x), std::max(u.y, v.y), std::max(u.z, v.z)}, effectScale);
    frame.boundsMin = MulComponents(CVector3{std::min(u.x, v.x), std::min(u.y, v.y), std::min(u.z, v.z)}, effectScale);

    if (parent == nullptr)
    {
        const u32 defFlags = DefU32(kGEmitFlags);
        if ((defFlags & 0x10u) != 0)
        {
            // Measured from the midpoint, d is half the move since the previous position: a move
            // of 4 units gives length 2. Without a move there is no direction to follow, and the
            // axes from the rotation stay.
            const CVector3 mean = (frame.position + frame.previousPosition) * 0.5f;
            const CVector3 d = frame.position - mean;
            const f32 length = Length(d);
            frame.boundsMin.z = 0.0f;
            frame.extents.z -= length;
            frame.boundsMax.z = length + frame.boundsMax.z;
            if (length != 0.0f)
            {
                CVector3 x, y, z;
                MakeBasisFromDirection(d * (1.0f / length), &x, &y, &z);
                frame.xAxis = x;
                frame.zAxis = z;
            }
        }
        else if ((defFlags & 0x8u) != 0)
        {
            CVector3 d = frame.position - frame.previousPosition;
            // Keeps a resting emitter's direction defined: it points along +z.
            d.z += FLT_EPSILON;
            CVector3 x, y, z;
            MakeBasisFromDirection(Normalised(d), &x, &y, &z);
            frame.xAxis = x;
            frame.zAxis = z;
        }
    }
    // Comes last because the axes and extents are final only now; copying them gives the first
    // frame a history without any change.
    if (first)
    {
        frame.previousPosition = frame.position;
        frame.previousXAxis = frame.xAxis;
        frame.previousZAxis = frame.zAxis;
        frame.previousExtents = frame.extents;
    }
    alive = (burstsLeft > 0 || loopsLeft > 0 || remaining > kGEmitterGrace) ? 1u : 0u;
}
} // namespace NZyrEngine
