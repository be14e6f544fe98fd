#include "game/qorvale/deformation/qor_bend_anim.h"

#include "containers/fixed_string.h"
#include "game/qorvale/blend_curve.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_deform_simd.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "json/json.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
#if defined(ZYR_QOR_DEFORM_SIMD)
// Floats of a bend's per-particle memo block: four rest positions, then their four bent points packed as
// positions are (x y z x / y z x y / z x y z).
constexpr u64 kBendBlockFloats = 24;

// The bend rule over the groups of four of n with pass frame frame, the memo blocks (null without) and sliceOf
// for heights the blocks do not hold; returns the count done. Compiled twice: as the build targets, and in the
// three-operand encoding where the machine runs it (the same operations, so the same bits).
template <class SliceOf>
__attribute__((always_inline)) inline u64 BendGroups(const SQorBendAnim& b, const SQorBendAnim::SFrame& frame,
                                                     CVector3* positions, const CVector3* rest, u64 n, f32* blocks,
                                                     SliceOf& sliceOf)
{
    // SliceHeight and Bend four particles at a time, in their order of operations; slices are looked up per
    // lane.
    const auto lanes = [](const CVector3& v) { return SQorLanes3{_mm_set1_ps(v.x), _mm_set1_ps(v.y), _mm_set1_ps(v.z)}; };
    const SQorLanes3 side = lanes(frame.side);
    const SQorLanes3 up = lanes(frame.up);
    const SQorLanes3 forward = lanes(frame.forward);
    const SQorLanes3 restSide = lanes(frame.restSide);
    const SQorLanes3 restUp = lanes(frame.restUp);
    const SQorLanes3 restForward = lanes(frame.restForward);
    const __m128 height = _mm_set1_ps(frame.height);
    const __m128 inverseHeight = _mm_set1_ps(frame.inverseHeight);
    const __m128 lowest = _mm_set1_ps(b.minHeight);
    const __m128 keep = _mm_set1_ps(frame.keep);
    const __m128 scale = _mm_set1_ps(frame.scale);
    const auto dot = [](const SQorLanes3& p, const SQorLanes3& d)
    { return _mm_add_ps(_mm_add_ps(_mm_mul_ps(p.x, d.x), _mm_mul_ps(p.y, d.y)), _mm_mul_ps(p.z, d.z)); };
    u64 i = 0;
    for (; i + 4 <= n; i += 4)
    {
        // The bent point, from the block the last pass kept when it holds these rest positions.
        const SQorRestBits bits = QorLoadRestBits(rest + i);
        f32* block = blocks != nullptr ? blocks + (i / 4) * kBendBlockFloats : nullptr;
        SQorPacked3 bent;
        if (block != nullptr && QorBlockHoldsRest(block, bits))
            bent = {_mm_loadu_ps(block + 12), _mm_loadu_ps(block + 16), _mm_loadu_ps(block + 20)};
        else
        {
            const SQorLanes3 q = QorLoadLanes(rest + i);
            const __m128 a = dot(q, restSide);
            const __m128 c = dot(q, restForward);
            const __m128 u = QorClampUnitLanes(_mm_mul_ps(_mm_sub_ps(dot(q, restUp), lowest), inverseHeight));
            alignas(16) f32 heights[4];
            _mm_store_ps(heights, u);
            // The lanes are gathered in registers (a vector read of four scalar writes would stall).
            const SQorBendAnim::SSlice& s0 = sliceOf(heights[0]);
            const SQorBendAnim::SSlice& s1 = sliceOf(heights[1]);
            const SQorBendAnim::SSlice& s2 = sliceOf(heights[2]);
            const SQorBendAnim::SSlice& s3 = sliceOf(heights[3]);
            const __m128 pointX = _mm_setr_ps(s0.point.x, s1.point.x, s2.point.x, s3.point.x);
            const __m128 pointY = _mm_setr_ps(s0.point.y, s1.point.y, s2.point.y, s3.point.y);
            const __m128 flare = _mm_setr_ps(s0.point.z, s1.point.z, s2.point.z, s3.point.z);
            const __m128 dx = _mm_setr_ps(s0.dx, s1.dx, s2.dx, s3.dx);
            const __m128 dy = _mm_setr_ps(s0.dy, s1.dy, s2.dy, s3.dy);
            const __m128 flaredSide = _mm_mul_ps(a, flare);
            const __m128 flaredForward = _mm_mul_ps(c, flare);
            const __m128 rise =
                _mm_sub_ps(_mm_add_ps(lowest, _mm_mul_ps(pointY, height)), _mm_mul_ps(dx, flaredForward));
            const __m128 ahead = _mm_add_ps(_mm_mul_ps(pointX, height), _mm_mul_ps(dy, flaredForward));
            const auto along = [&](__m128 s, __m128 up1, __m128 f)
            {
                return _mm_add_ps(_mm_add_ps(_mm_mul_ps(s, flaredSide), _mm_mul_ps(up1, rise)),
                                  _mm_mul_ps(f, ahead));
            };
            bent = QorPackLanes(
                {along(side.x, up.x, forward.x), along(side.y, up.y, forward.y), along(side.z, up.z, forward.z)});
            if (block != nullptr)
            {
                QorKeepRestBits(block, bits);
                _mm_storeu_ps(block + 12, bent.a);
                _mm_storeu_ps(block + 16, bent.b);
                _mm_storeu_ps(block + 20, bent.c);
            }
        }
        // The blend is the same for every component, so it runs on the packed floats as they lie.
        f32* f = &positions[i].x;
        const auto out = [&](int k, __m128 b)
        { _mm_storeu_ps(f + k, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(f + k), keep), _mm_mul_ps(b, scale))); };
        out(0, bent.a);
        out(4, bent.b);
        out(8, bent.c);
    }
    return i;
}

template <class SliceOf>
u64 BendGroupsFour(const SQorBendAnim& b, const SQorBendAnim::SFrame& frame, CVector3* positions, const CVector3* rest,
                   u64 n, f32* blocks, SliceOf& sliceOf)
{
    return BendGroups(b, frame, positions, rest, n, blocks, sliceOf);
}

template <class SliceOf>
__attribute__((target("avx"))) u64 BendGroupsVex(const SQorBendAnim& b, const SQorBendAnim::SFrame& frame,
                                                 CVector3* positions, const CVector3* rest, u64 n, f32* blocks,
                                                 SliceOf& sliceOf)
{
    return BendGroups(b, frame, positions, rest, n, blocks, sliceOf);
}
#endif

class CBendRule final : public IQorDeformRule
{
public:
    explicit CBendRule(SQorBendAnim& bend) : m_bend(bend) {}
    void WriteBody(CPhBody& body, const CVector3* rest, u64 n) override
    {
        // The spine searches start once per body at the two keyframes' first times, and each slice (height) is
        // evaluated once while the keyframe pair and curve stay: the bend's memo by the height's bits.
        const SQorBendAnim::SSpineCursors cursors = m_bend.SeekSpines();
        const SQorBendAnim::SFrame frame = m_bend.PassFrame();
        CVector3* positions = body.positions.Data();
        SQorBendAnim::SSliceEntry* table = PrepareMemo(n);
        if (table == nullptr)
        {
            for (u64 i = 0; i < n; ++i)
                positions[i] = m_bend.DeformPointFrom(cursors, positions[i], rest[i]);
            return;
        }
        const u64 mask = m_bend.sliceMemo.Count() - 1;
        CArray<SQorBendAnim::SSlice>& slices = m_bend.sliceMemoSlices;
        // The last height looked up and its slice: neighbouring particles often share a height (a mesh's rows).
        u32 lastKey = SQorBendAnim::kSliceEmpty;
        u32 lastSlot = 0;
        const auto sliceOf = [&](f32 u) -> const SQorBendAnim::SSlice&
        {
            u32 key = 0;
            std::memcpy(&key, &u, sizeof(key));
            if (key == lastKey)
                return slices[lastSlot];
            u64 k = (static_cast<u64>(key) * 0x9E3779B97F4A7C15ull) >> 40;
            for (k &= mask; table[k].key != SQorBendAnim::kSliceEmpty && table[k].key != key; k = (k + 1) & mask)
            {
            }
            if (table[k].key != key)
            {
                // Room for n slices more was reserved, so earlier references stay good.
                table[k].key = key;
                table[k].slot = static_cast<u32>(slices.Count());
                slices.Add(m_bend.SliceAt(cursors, u));
            }
            lastKey = key;
            lastSlot = table[k].slot;
            return slices[lastSlot];
        };
        u64 i = 0;
#if defined(ZYR_QOR_DEFORM_SIMD)
        f32* blocks = ParticleBlocks(n);
        i = QorRunsVexLanes() ? BendGroupsVex(m_bend, frame, positions, rest, n, blocks, sliceOf)
                              : BendGroupsFour(m_bend, frame, positions, rest, n, blocks, sliceOf);
#endif
        for (; i < n; ++i)
        {
            f32 a = 0.0f;
            f32 c = 0.0f;
            const f32 u = m_bend.SliceHeight(frame, rest[i], &a, &c);
            positions[i] = m_bend.Bend(frame, sliceOf(u), a, c, positions[i]);
        }
    }

private:
    // This body's blocks of the bend's per-particle slices (emptied when the memo generation moved on, grown with
    // empty blocks), and the next body's place after them; null when there is no memory for them.
    f32* ParticleBlocks(u64 n)
    {
        SQorBendAnim& b = m_bend;
        f32 empty = 0.0f;
        const u32 emptyBits = SQorBendAnim::kSliceEmpty;
        std::memcpy(&empty, &emptyBits, sizeof(empty));
        f32 stamp[20];
        std::memcpy(stamp, b.entityFrame.m, sizeof(b.entityFrame.m));
        std::memcpy(stamp + 9, b.bodyRotation.m, sizeof(b.bodyRotation.m));
        stamp[18] = b.minHeight;
        stamp[19] = b.maxHeight;
        if (b.particleSlicesGeneration != b.sliceMemoGeneration ||
            std::memcmp(stamp, b.particleStamp, sizeof(stamp)) != 0)
        {
            for (f32& x : b.particleSlices)
                x = empty;
            b.particleSlicesGeneration = b.sliceMemoGeneration;
            std::memcpy(b.particleStamp, stamp, sizeof(stamp));
        }
        return QorTakeMemoBlocks(b.particleSlices, &m_nextBlock, n, kBendBlockFloats, empty);
    }

    // The memo with room for n more heights and slices while staying at most half full (started again for another
    // keyframe pair or curve, or when it would pass kMaxMemo entries); null when there is no memory for it. u in
    // [0, 1] is never a NaN, so a NaN's bits mark a free entry.
    SQorBendAnim::SSliceEntry* PrepareMemo(u64 n)
    {
        static constexpr u64 kMaxMemo = 1u << 16;
        SQorBendAnim& b = m_bend;
        u32 state[2] = {static_cast<u32>(b.previousKey) << 16 | b.currentKey, 0};
        std::memcpy(&state[1], &b.curve, sizeof(state[1]));
        const u64 capacity = b.sliceMemo.Count();
        const bool same = capacity != 0 && state[0] == b.sliceMemoState[0] && state[1] == b.sliceMemoState[1];
        const u64 used = same ? b.sliceMemoSlices.Count() : 0;
        if (same && 2 * (used + n) <= capacity)
            return b.sliceMemoSlices.Reserve(used + n) ? b.sliceMemo.Data() : nullptr;
        // Room for twice the heights it must take, so that the next pass over the same heights still finds the
        // memo at most half full and keeps it (and the particles' bent points with it).
        u64 wanted = 16;
        while (wanted < 4 * (used + n))
            wanted *= 2;
        // A memo grown past its bound starts again from this body's heights alone.
        if (wanted > kMaxMemo)
            for (wanted = 16; wanted < 2 * n;)
                wanted *= 2;
        b.sliceMemo.Clear();
        b.sliceMemoSlices.Clear();
        ++b.sliceMemoGeneration;
        b.sliceMemoState[0] = state[0];
        b.sliceMemoState[1] = state[1];
        if (wanted > kMaxMemo || !b.sliceMemo.Reset(wanted) || !b.sliceMemoSlices.Reserve(n))
        {
            b.sliceMemo.Clear();
            return nullptr;
        }
        // Every byte 0xFF: every key kSliceEmpty.
        std::memset(b.sliceMemo.Data(), 0xFF, wanted * sizeof(SQorBendAnim::SSliceEntry));
        return b.sliceMemo.Data();
    }

    SQorBendAnim& m_bend;
    // The first block of the next body of this pass.
    u64 m_nextBlock = 0;
};

// The real at "<path>|keyframes[k]|<key>", def when missing or not finite, bounded like every setting.
f32 Real(const CJson& configuration, const char* full, f32 def)
{
    const f32 v = configuration.GetCachedFloat(CJson::PathSymbol(full), def);
    return std::isfinite(v) ? QorClamp(v, -kQorMaxDeformSetting, kQorMaxDeformSetting) : def;
}

f32 KeyReal(const CJson& configuration, const char* path, u64 k, const char* key, f32 def)
{
    char full[512];
    FormatString512(full, "%s|keyframes[%llu]|%s", path, static_cast<unsigned long long>(k), key);
    return Real(configuration, full, def);
}

f32 SampleReal(const CJson& configuration, const char* path, u64 k, u64 i, const char* key)
{
    char full[512];
    FormatString512(full, "%s|keyframes[%llu]|samples[%llu]%s", path, static_cast<unsigned long long>(k),
                    static_cast<unsigned long long>(i), key);
    return Real(configuration, full, 0.0f);
}

CVector3 Spine(const SQorKeySpline& spline, const SQorKeySpline::SCursor& from, f32 x)
{
    f32 v[3];
    spline.EvaluateFrom(from, x, v);
    return {v[0], v[1], v[2]};
}
} // namespace

SQorBendAnim::SQorBendAnim(SQorEntity& entity) : environment(entity.environment), entityId(entity.id) {}

void SQorBendAnim::Start(const CJson& configuration, const char* path, i32 startSerial)
{
    serial = startSerial;
    curveInput[0] = curveInput[1] = 0xFFFFFFFFu;
    sliceMemo.Clear();
    sliceMemoSlices.Clear();
    ++sliceMemoGeneration;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    const CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (root == nullptr)
        return;
    QuatToMatrix33(&bodyRotation, root->orientation);
    elapsed = 0.0f;
    keyframes.Clear();
    spine.ClearKeys();
    totalDuration = 0.0f;

    char full[512];
    FormatString512(full, "%s|keyframes", path);
    const u64 count = configuration.GetCachedCount(CJson::PathSymbol(full));
    SQorBendKey previous = {0u, 0.0f, 0.0f, 0.5f, 0.5f};
    for (u64 k = 0; k < count && k < 0x7FFF; ++k)
    {
        SQorBendKey key = previous;
        const f32 duration = KeyReal(configuration, path, k, "duration", 0.0f);
        totalDuration += duration > 0.0f ? duration : 0.0f;
        key.endTime = totalDuration;
        FormatString512(full, "%s|keyframes[%llu]|pin", path, static_cast<unsigned long long>(k));
        if ((previous.flags & SQorBendKey::kPin) == 0 && configuration.GetCachedBool(CJson::PathSymbol(full), 0) != 0)
            key.flags |= SQorBendKey::kPin;
        key.p = KeyReal(configuration, path, k, "p", previous.p);
        key.s = KeyReal(configuration, path, k, "s", previous.s);
        key.strength = KeyReal(configuration, path, k, "strength", previous.strength);
        if (keyframes.Add(key) == nullptr)
            break;
        previous = key;

        const f32 base = 2.0f * static_cast<f32>(k);
        FormatString512(full, "%s|keyframes[%llu]|samples", path, static_cast<unsigned long long>(k));
        const u64 samples = configuration.GetCachedCount(CJson::PathSymbol(full));
        if (samples == 0)
        {
            // No spine of its own: hold the unbent one.
            spine.keys.Add(SQorSplineKey{base, {0.0f, 0.0f, 1.0f}});
            spine.keys.Add(SQorSplineKey{base + 1.0f, {0.0f, 1.0f, 1.0f}});
        }
        f32 last = 0.0f;
        for (u64 i = 0; i < samples; ++i)
        {
            // Sample times are kept in [0, 1] and in order so that the keyframe's curve stays in its window.
            f32 t = QorClamp(SampleReal(configuration, path, k, i, "[0]"), 0.0f, 1.0f);
            t = t > last ? t : last;
            last = t;
            const f32 forward = SampleReal(configuration, path, k, i, "[1]|offset[0]");
            const f32 height = SampleReal(configuration, path, k, i, "[1]|offset[1]");
            const f32 flare = SampleReal(configuration, path, k, i, "[1]|flare");
            spine.keys.Add(SQorSplineKey{base + t, {forward, t + height, flare}});
        }
        spine.keys.Add(SQorSplineKey{__builtin_inff(), {0.0f, 0.0f, 0.0f}});
    }

    minHeight = SQorEntity::kInfinity;
    maxHeight = -SQorEntity::kInfinity;
    entityFrame = entity->GetOrientationMatrix();
    const CVector3 up = RestAxis(QorMatrixRow(entityFrame, 1));
    u64 n = 0;
    const CVector3* rest = QorBodyRestPositions(*root, &n);
    for (u64 i = 0; i < n; ++i)
    {
        const f32 h = Dot(rest[i], up);
        minHeight = h < minHeight ? h : minHeight;
        maxHeight = h > maxHeight ? h : maxHeight;
    }
    if (n == 0)
        minHeight = maxHeight = 0.0f;
    pins.Clear();
    if (!keyframes.IsEmpty() && (keyframes[0].flags & SQorBendKey::kPin) != 0)
        CapturePins();
}

void SQorBendAnim::Update(f32 dt)
{
    if (IsFinished())
        return;
    elapsed += std::isfinite(dt) ? dt : 0.0f;
    if (SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr)
        entity->MarkBodiesTouched();
}

void SQorBendAnim::CapturePins()
{
    if (!pins.IsEmpty())
        return;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    const CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (root != nullptr)
        QorCaptureLowPins(*root, entity->GetUpVector(), pins);
}

void SQorBendAnim::ApplyShape()
{
    if (IsFinished())
        return;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    SQorCollapseBounds* bounds = entity != nullptr ? entity->GetCollapseBounds() : nullptr;
    CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (bounds == nullptr || root == nullptr)
        return;
    bodyScale = root->scale;
    u64 k = 0;
    while (k + 1 < keyframes.Count() && keyframes[k].endTime < elapsed)
        ++k;
    const u64 j = k != 0 ? k - 1 : 0;
    previousKey = static_cast<u16>(j);
    currentKey = static_cast<u16>(k);
    const SQorBendKey& a = keyframes[j];
    const SQorBendKey& b = keyframes[k];
    const f32 at = QorClamp((elapsed - a.endTime) / (b.endTime - a.endTime), 0.0f, 1.0f);
    u32 input[2] = {0, 0};
    std::memcpy(&input[0], &at, sizeof(input[0]));
    std::memcpy(&input[1], &b.s, sizeof(input[1]));
    if (input[0] != curveInput[0] || input[1] != curveInput[1])
    {
        curve = Blend2Ex(at, 0.0f, b.s);
        curveInput[0] = input[0];
        curveInput[1] = input[1];
    }
    const f32 strength = (1.0f - curve) * a.strength + curve * b.strength;
    weight = weightMemo.Get(strength, QorZoneIterations(*root));
    if ((b.flags & SQorBendKey::kPin) != 0)
        CapturePins();
    CBendRule rule(*this);
    QorApplyToEntityBodies(*bounds, rule, true, entity, root);
    const u64 n = root->GetParticleCount();
    for (const SQorDeformPin& pin : pins)
        if (pin.index < n)
            root->positions[pin.index] = root->positions[pin.index] * (1.0f - weight) + pin.position * weight;
}

SQorBendAnim::SSpineCursors SQorBendAnim::SeekSpines() const
{
    return {spine.Seek(2.0f * static_cast<f32>(previousKey)), spine.Seek(2.0f * static_cast<f32>(currentKey))};
}

CVector3 SQorBendAnim::DeformPoint(const CVector3& current, const CVector3& rest) const
{
    return DeformPointFrom(SeekSpines(), current, rest);
}

CVector3 SQorBendAnim::DeformPointFrom(const SSpineCursors& cursors, const CVector3& current,
                                       const CVector3& rest) const
{
    const SFrame f = PassFrame();
    f32 a = 0.0f;
    f32 c = 0.0f;
    const f32 u = SliceHeight(f, rest, &a, &c);
    return Bend(f, SliceAt(cursors, u), a, c, current);
}

SQorBendAnim::SSlice SQorBendAnim::SliceAt(const SSpineCursors& cursors, f32 u) const
{
    const f32 below = QorClamp(u - 0.1f, 0.0f, 1.0f);
    const f32 above = QorClamp(u + 0.1f, 0.0f, 1.0f);
    const f32 kj = 2.0f * static_cast<f32>(previousKey);
    const f32 kk = 2.0f * static_cast<f32>(currentKey);
    const f32 g = curve;
    // One keyframe blended with itself, or a blend at either end, needs one spine.
    const bool single = kj == kk || g == 0.0f || g == 1.0f;
    const f32 only = g == 1.0f ? kk : kj;
    const SQorKeySpline::SCursor& onlyFrom = g == 1.0f ? cursors.current : cursors.previous;
    const auto at = [&](f32 x)
    {
        return single ? Spine(spine, onlyFrom, only + x)
                      : Spine(spine, cursors.previous, kj + x) * (1.0f - g) + Spine(spine, cursors.current, kk + x) * g;
    };
    SSlice slice;
    slice.point = at(u);
    const CVector3 vBelow = at(below);
    const CVector3 vAbove = at(above);
    f32 dx = vAbove.x - vBelow.x;
    f32 dy = vAbove.y - vBelow.y;
    const f32 length = std::sqrt(dx * dx + dy * dy);
    if (length > kQorTiny && std::isfinite(length))
    {
        dx /= length;
        dy /= length;
    }
    else
        dx = dy = 0.0f;
    slice.dx = dx;
    slice.dy = dy;
    return slice;
}

} // namespace NZyrEngine
