#include "game/qorvale/deformation/qor_squish_anim.h"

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
// Floats of a squish's per-particle memo block: four rest positions, then their four placed points packed as
// positions are (x y z x / y z x y / z x y z), then their heights and indents in lanes.
constexpr u64 kSquishBlockFloats = 32;

// The squish rule over the groups of four of n, with the memo blocks (null without) and the indent lookup
// remembered for distances the blocks do not hold; returns the count done. Compiled twice: as the build targets,
// and in the three-operand encoding where the machine runs it (the same operations, so the same bits).
template <class Remembered>
__attribute__((always_inline)) inline u64 SquishGroups(const SQorSquishAnim& q, CVector3* positions,
                                                       const CVector3* rest, u64 n, f32* blocks,
                                                       Remembered& remembered)
{
    // DeformPointWith four particles at a time, in its order of operations; the indent is looked up per lane.
    const SQorLaneMatrix toWorld = QorLaneMatrix(q.restToWorld);
    const __m128 ux = _mm_set1_ps(q.up.x);
    const __m128 uy = _mm_set1_ps(q.up.y);
    const __m128 uz = _mm_set1_ps(q.up.z);
    const __m128 inverseRadius = _mm_set1_ps(q.inverseRadius);
    const __m128 keep = _mm_set1_ps(1.0f - q.weight);
    const __m128 scale = _mm_set1_ps(q.bodyScale * q.weight);
    const __m128 horizontal = _mm_set1_ps(q.horizontal);
    const __m128 spread = _mm_set1_ps(q.horizontal * (q.bodyScale * q.weight));
    const __m128 low = _mm_set1_ps(q.verticalLow);
    const __m128 high = _mm_set1_ps(q.verticalHigh);
    // Up in the packed order of four positions (x y z x / y z x y / z x y z).
    const __m128 upA = _mm_setr_ps(q.up.x, q.up.y, q.up.z, q.up.x);
    const __m128 upB = _mm_setr_ps(q.up.y, q.up.z, q.up.x, q.up.y);
    const __m128 upC = _mm_setr_ps(q.up.z, q.up.x, q.up.y, q.up.z);
    u64 i = 0;
    for (; i + 4 <= n; i += 4)
    {
        // The placed point, its height and its indent, from the block the last pass kept when it holds these rest
        // positions.
        const SQorRestBits bits = QorLoadRestBits(rest + i);
        f32* block = blocks != nullptr ? blocks + (i / 4) * kSquishBlockFloats : nullptr;
        SQorPacked3 w;
        __m128 f;
        __m128 g;
        if (block != nullptr && QorBlockHoldsRest(block, bits))
        {
            w = {_mm_loadu_ps(block + 12), _mm_loadu_ps(block + 16), _mm_loadu_ps(block + 20)};
            f = _mm_loadu_ps(block + 24);
            g = _mm_loadu_ps(block + 28);
        }
        else
        {
            const SQorLanes3 placed = QorPlaceLanes(QorLoadLanes(rest + i), toWorld);
            f = _mm_add_ps(_mm_add_ps(_mm_mul_ps(placed.x, ux), _mm_mul_ps(placed.y, uy)), _mm_mul_ps(placed.z, uz));
            const __m128 x = QorClampUnitLanes(_mm_mul_ps(
                _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(placed.x, placed.x), _mm_mul_ps(placed.z, placed.z))), inverseRadius));
            alignas(16) f32 distances[4];
            _mm_store_ps(distances, x);
            // Gathered in registers (a vector read of four scalar writes would stall).
            g = _mm_setr_ps(remembered(distances[0]), remembered(distances[1]), remembered(distances[2]),
                            remembered(distances[3]));
            w = QorPackLanes(placed);
            if (block != nullptr)
            {
                QorKeepRestBits(block, bits);
                _mm_storeu_ps(block + 12, w.a);
                _mm_storeu_ps(block + 16, w.b);
                _mm_storeu_ps(block + 20, w.c);
                _mm_storeu_ps(block + 24, f);
                _mm_storeu_ps(block + 28, g);
            }
        }
        // g low + (1 - g) high at or above the centre, low below it (and for a NaN height).
        const __m128 above = _mm_cmpge_ps(f, _mm_setzero_ps());
        const __m128 mixed =
            _mm_add_ps(_mm_mul_ps(g, low), _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), g), high));
        const __m128 ml = _mm_or_ps(_mm_and_ps(above, mixed), _mm_andnot_ps(above, low));
        const __m128 t = _mm_mul_ps(f, _mm_mul_ps(_mm_sub_ps(ml, horizontal), scale));
        // Every component takes the same operations, so they run on the packed floats as they lie, with up and
        // each particle's t spread to the packed order.
        f32* p = &positions[i].x;
        const auto out = [&](int k, __m128 wk, __m128 uk, __m128 tk)
        {
            const __m128 current = _mm_loadu_ps(p + k);
            _mm_storeu_ps(p + k, _mm_add_ps(_mm_add_ps(_mm_mul_ps(current, keep), _mm_mul_ps(wk, spread)),
                                            _mm_mul_ps(uk, tk)));
        };
        out(0, w.a, upA, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 0, 0, 0)));
        out(4, w.b, upB, _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 1, 1)));
        out(8, w.c, upC, _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 3, 2)));
    }
    return i;
}

template <class Remembered>
u64 SquishGroupsFour(const SQorSquishAnim& q, CVector3* positions, const CVector3* rest, u64 n, f32* blocks,
                     Remembered& remembered)
{
    return SquishGroups(q, positions, rest, n, blocks, remembered);
}

template <class Remembered>
__attribute__((target("avx"))) u64 SquishGroupsVex(const SQorSquishAnim& q, CVector3* positions, const CVector3* rest,
                                                   u64 n, f32* blocks, Remembered& remembered)
{
    return SquishGroups(q, positions, rest, n, blocks, remembered);
}
#endif

class CSquishRule final : public IQorDeformRule
{
public:
    explicit CSquishRule(SQorSquishAnim& squish) : m_squish(squish) {}
    void WriteBody(CPhBody& body, const CVector3* rest, u64 n) override
    {
        // The indent curve is taken once per distance from the axis (particles of a ring share it, and the
        // distances of one squish stay the same from pass to pass): the squish's memo by the distance's bits.
        const CQorBlend2Ex indent(m_squish.indentS);
        CVector3* positions = body.positions.Data();
        SQorSquishAnim::SIndentEntry* table = PrepareMemo(n);
        const u64 mask = m_squish.indentMemo.Count() - 1;
        const auto remembered = [&](f32 x)
        {
            if (table == nullptr)
                return indent(x);
            u32 key = 0;
            std::memcpy(&key, &x, sizeof(key));
            u64 k = ((static_cast<u64>(key) * 0x9E3779B97F4A7C15ull) >> 40) & mask;
            while (table[k].key != SQorSquishAnim::kIndentEmpty && table[k].key != key)
                k = (k + 1) & mask;
            if (table[k].key != key)
            {
                table[k].key = key;
                table[k].value = indent(x);
                ++m_squish.indentMemoUsed;
            }
            return table[k].value;
        };
        u64 i = 0;
#if defined(ZYR_QOR_DEFORM_SIMD)
        f32* blocks = ParticleBlocks(n);
        i = QorRunsVexLanes() ? SquishGroupsVex(m_squish, positions, rest, n, blocks, remembered)
                              : SquishGroupsFour(m_squish, positions, rest, n, blocks, remembered);
#endif
        for (; i < n; ++i)
            positions[i] = m_squish.DeformPointWith(remembered, positions[i], rest[i]);
    }

private:
    // This body's blocks of the squish's per-particle values (emptied for another placement, up, radius or curve,
    // grown with empty blocks), and the next body's place after them; null when there is no memory for them.
    f32* ParticleBlocks(u64 n)
    {
        SQorSquishAnim& q = m_squish;
        f32 empty = 0.0f;
        const u32 emptyBits = SQorSquishAnim::kIndentEmpty;
        std::memcpy(&empty, &emptyBits, sizeof(empty));
        f32 stamp[17];
        std::memcpy(stamp, q.restToWorld.m, sizeof(q.restToWorld.m));
        stamp[12] = q.up.x;
        stamp[13] = q.up.y;
        stamp[14] = q.up.z;
        stamp[15] = q.inverseRadius;
        stamp[16] = q.indentS;
        if (std::memcmp(stamp, q.particleStamp, sizeof(stamp)) != 0)
        {
            for (f32& v : q.particleIndents)
                v = empty;
            std::memcpy(q.particleStamp, stamp, sizeof(stamp));
        }
        return QorTakeMemoBlocks(q.particleIndents, &m_nextBlock, n, kSquishBlockFloats, empty);
    }

    // The memo with room for n more distances while staying at most half full (started again for another curve or
    // when it would pass kMaxMemo entries); null when there is no memory for it. x in [0, 1] is never a NaN, so a
    // NaN's bits mark a free entry.
    SQorSquishAnim::SIndentEntry* PrepareMemo(u64 n)
    {
        static constexpr u64 kMaxMemo = 1u << 16;
        SQorSquishAnim& q = m_squish;
        u32 curve = 0;
        u32 kept = 0;
        std::memcpy(&curve, &q.indentS, sizeof(curve));
        std::memcpy(&kept, &q.indentMemoS, sizeof(kept));
        u64 capacity = q.indentMemo.Count();
        const bool fresh = capacity == 0 || curve != kept || 2 * (q.indentMemoUsed + n) > capacity;
        if (!fresh)
            return q.indentMemo.Data();
        u64 wanted = 16;
        const u64 used = curve == kept && capacity != 0 ? q.indentMemoUsed : 0;
        while (wanted < 2 * (used + n))
            wanted *= 2;
        // A memo grown past its bound starts again from this body's distances alone.
        if (wanted > kMaxMemo)
            for (wanted = 16; wanted < 2 * n;)
                wanted *= 2;
        q.indentMemo.Clear();
        q.indentMemoUsed = 0;
        q.indentMemoS = q.indentS;
        if (wanted > kMaxMemo || !q.indentMemo.Reset(wanted))
        {
            q.indentMemo.Clear();
            return nullptr;
        }
        // Every byte 0xFF: every key kIndentEmpty.
        std::memset(q.indentMemo.Data(), 0xFF, wanted * sizeof(SQorSquishAnim::SIndentEntry));
        return q.indentMemo.Data();
    }

    SQorSquishAnim& m_squish;
    // The first block of the next body of this pass.
    u64 m_nextBlock = 0;
};

// The real at "<path>|keyframes[i]|<key>", def when missing or not finite, bounded like every setting.
f32 KeyValue(const CJson& configuration, const char* path, u64 i, const char* key, f32 def)
{
    char full[512];
    FormatString512(full, "%s|keyframes[%llu]|%s", path, static_cast<unsigned long long>(i), key);
    const f32 v = configuration.GetCachedFloat(CJson::PathSymbol(full), def);
    return std::isfinite(v) ? QorClamp(v, -kQorMaxDeformSetting, kQorMaxDeformSetting) : def;
}

bool KeyFlag(const CJson& configuration, const char* path, u64 i, const char* key)
{
    char full[512];
    FormatString512(full, "%s|keyframes[%llu]|%s", path, static_cast<unsigned long long>(i), key);
    return configuration.GetCachedBool(CJson::PathSymbol(full), 0) != 0;
}

CVector3 RowTimes(const CVector3& v, const CMatrix34& m)
{
    const f32* a = m.m;
    return {v.x * a[0] + v.y * a[3] + v.z * a[6], v.x * a[1] + v.y * a[4] + v.z * a[7],
            v.x * a[2] + v.y * a[5] + v.z * a[8]};
}
} // namespace

void QorCaptureLowPins(const CPhBody& body, const CVector3& up, CArray<SQorDeformPin>& pins)
{
    if (!(Length(up) > kQorTiny))
        return;
    const u64 n = body.GetParticleCount();
    f32 low = SQorEntity::kInfinity;
    f32 high = -SQorEntity::kInfinity;
    for (u64 i = 0; i < n; ++i)
    {
        const f32 h = Dot(body.positions[i], up);
        low = h < low ? h : low;
        high = h > high ? h : high;
    }
    for (u64 i = 0; i < n; ++i)
        if (QorClamp((Dot(body.positions[i], up) - low) / (high - low), 0.0f, 1.0f) < 0.1f)
            pins.Add(SQorDeformPin{static_cast<u32>(i), body.positions[i]});
}

SQorSquishAnim::SQorSquishAnim(SQorEntity& entity) : environment(entity.environment), entityId(entity.id) {}

void SQorSquishAnim::Finish()
{
    pins.Clear();
    elapsed = totalDuration;
    flags &= ~kPinsTaken;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    if (entity != nullptr && (flags & kStretchRaised) != 0)
    {
        entity->RestoreStretchLimit();
        flags &= ~kStretchRaised;
    }
}

void SQorSquishAnim::Start(const CJson& configuration, const char* path, i32 startSerial)
{
    Finish();
    serial = startSerial;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (root == nullptr)
        return;
    up = entity->GetUpVector();
    entity->RaiseStretchLimit(kStretchLimit);
    flags |= kStretchRaised;

    CMatrix33 r;
    QuatToMatrix33(&r, root->orientation);
    for (int i = 0; i < 9; ++i)
        restToWorld.m[i] = r.m[i];
    const CVector3 t = RowTimes(QorBodyReferencePoint(*root), restToWorld);
    restToWorld.m[9] = -t.x;
    restToWorld.m[10] = -t.y;
    restToWorld.m[11] = -t.z;
    elapsed = 0.0f;

    indentP = QorDeformSetting(configuration, path, "indent|curve|p");
    indentS = QorDeformSetting(configuration, path, "indent|curve|s");
    keyframes.Clear();
    totalDuration = 0.0f;
    char countPath[512];
    FormatString512(countPath, "%s|keyframes", path);
    const u64 count = configuration.GetCachedCount(CJson::PathSymbol(countPath));
    SQorSquishKey previous = {0u, 0.0f, 0.5f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    for (u64 i = 0; i < count; ++i)
    {
        SQorSquishKey key = previous;
        const f32 duration = KeyValue(configuration, path, i, "duration", 0.0f);
        // A negative duration would run time backwards through the keyframe scan.
        totalDuration += duration > 0.0f ? duration : 0.0f;
        key.endTime = totalDuration;
        if ((previous.flags & SQorSquishKey::kPin) == 0 && KeyFlag(configuration, path, i, "pin"))
            key.flags |= SQorSquishKey::kPin;
        key.p = KeyValue(configuration, path, i, "p", previous.p);
        key.s = KeyValue(configuration, path, i, "s", previous.s);
        key.strength = KeyValue(configuration, path, i, "scale|strength", previous.strength);
        key.horizontal = KeyValue(configuration, path, i, "scale|horizontal", previous.horizontal);
        key.verticalLow = KeyValue(configuration, path, i, "scale|vertical[0]", previous.verticalLow);
        key.verticalHigh = KeyValue(configuration, path, i, "scale|vertical[1]", previous.verticalHigh);
        if (keyframes.Add(key) == nullptr)
            break;
        previous = key;
    }
    if (!keyframes.IsEmpty())
    {
        const SQorSquishKey& first = keyframes[0];
        strength = first.strength;
        horizontal = first.horizontal;
        verticalLow = first.verticalLow;
        verticalHigh = first.verticalHigh;
    }
    radius = root->ActiveRestExtent();
    inverseRadius = radius > kQorTiny ? 1.0f / radius : 0.0f;
    pins.Clear();
    if (!keyframes.IsEmpty() && (keyframes[0].flags & SQorSquishKey::kPin) != 0)
        CapturePins();
}

void SQorSquishAnim::Update(f32 dt)
{
    const f32 next = elapsed + (std::isfinite(dt) ? dt : 0.0f);
    elapsed = next < totalDuration ? next : totalDuration;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (root == nullptr || !(elapsed < totalDuration) || keyframes.IsEmpty())
    {
        Finish();
        return;
    }
    entity->MarkBodiesTouched();
    if ((flags & kPinsTaken) != 0)
    {
        // A pinned squish keeps the body from lifting off.
        const f32 c = Dot(root->linearVelocity, up);
        if (c > 0.0f)
            root->AddLinearVelocity(up * -c, false);
    }
    u64 k = 0;
    while (k + 1 < keyframes.Count() && keyframes[k].endTime < elapsed)
        ++k;
    const u64 j = k != 0 ? k - 1 : 0;
    const SQorSquishKey& a = keyframes[j];
    const SQorSquishKey& b = keyframes[k];
    if ((b.flags & SQorSquishKey::kPin) != 0)
        CapturePins();
    const f32 u = k != 0 ? QorClamp((elapsed - a.endTime) / (b.endTime - a.endTime), 0.0f, 1.0f) : 0.0f;
    const f32 g = Blend2Ex(u, 0.0f, b.s);
    strength = (1.0f - g) * a.strength + g * b.strength;
    horizontal = (1.0f - g) * a.horizontal + g * b.horizontal;
    verticalLow = (1.0f - g) * a.verticalLow + g * b.verticalLow;
    verticalHigh = (1.0f - g) * a.verticalHigh + g * b.verticalHigh;
    bodyScale = root->scale;
}

void SQorSquishAnim::CapturePins()
{
    if (!pins.IsEmpty())
        return;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    const CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (root == nullptr)
        return;
    flags |= kPinsTaken;
    QorCaptureLowPins(*root, up, pins);
}

void SQorSquishAnim::ApplyShape()
{
    if (!IsRunning())
        return;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    SQorCollapseBounds* bounds = entity != nullptr ? entity->GetCollapseBounds() : nullptr;
    CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (bounds == nullptr || root == nullptr)
        return;
    weight = weightMemo.Get(strength, QorZoneIterations(*root));
    CSquishRule rule(*this);
    QorApplyToEntityBodies(*bounds, rule, true, entity, root);
    const u64 n = root->GetParticleCount();
    for (const SQorDeformPin& pin : pins)
    {
        if (pin.index >= n)
            continue;
        CVector3& p = root->positions[pin.index];
        p = p * (1.0f - weight) + (pin.position + up * Dot(p - pin.position, up)) * weight;
    }
}

CVector3 SQorSquishAnim::DeformPoint(const CVector3& current, const CVector3& rest) const
{
    return DeformPointWith(CQorBlend2Ex(indentS), current, rest);
}

} // namespace NZyrEngine
