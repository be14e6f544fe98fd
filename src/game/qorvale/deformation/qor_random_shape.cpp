/*
 * Deforms an entity's bodies with a smoothed random field of offsets on a cubic grid over their
 * rest shapes. The constructor draws and smooths the field and derives recentre, which takes out
 * the motion the field would give the root body. Update and SetLevel move the strength, and
 * ApplyShape turns it into world and weight before handing a rule to QorApplyToEntityBodies. The
 * rule blends particles toward their displaced rest points, reading samples that SampledRest keeps
 * between calls. world and weight are shared state, so the rule is valid only after ApplyShape has
 * set them.
 */
#include "game/qorvale/deformation/qor_random_shape.h"

#include "containers/fixed_string.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_deform_simd.h"
#include "game/qorvale/deformation/qor_rest_lanes.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "json/json.h"
#include "numerics/random.h"
#include "numerics/shape_match.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// A missing key reads as 0, which the constructor then clamps to its own limits.
i64 ReadInt(const CJson& configuration, const char* path, const char* key)
{
    char full[512];
    FormatString512(full, "%s|%s", path, key);
    return configuration.GetCachedInt(CJson::PathSymbol(full), 0);
}

// positions[i] := positions[i] (1 - w) + (sampled[i] x world) w for i < n: DeformPoint with the field sampled
// beforehand, in its order of operations.
__attribute__((always_inline)) inline void BlendSampled(CVector3* positions, const CVector3* sampled, u64 n,
                                                        const CMatrix34& world, f32 w)
{
    // Inlining is forced so that BlendSampledVex compiles this same body for its avx target, while
    // other callers get it for the baseline one.
    const f32 keep = 1.0f - w;
    u64 i = 0;
#if defined(ZYR_QOR_DEFORM_SIMD)
    // The same arithmetic for every float: placed and blended in the packed layout, never turned into lanes.
    const SQorPackedMatrix packed = QorPackedMatrix(world);
    const __m128 k = _mm_set1_ps(keep);
    const __m128 wl = _mm_set1_ps(w);
    for (; i + 4 <= n; i += 4)
    {
        // Four points are twelve floats, exactly three registers, so no lane is wasted. With n =
        // 10 two rounds handle eight points and the scalar loop below takes the last two.
        const SQorPacked3 t = QorPlacePacked(sampled + i, packed);
        f32* p = &positions[i].x;
        _mm_storeu_ps(p, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), k), _mm_mul_ps(t.a, wl)));
        _mm_storeu_ps(p + 4, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p + 4), k), _mm_mul_ps(t.b, wl)));
        _mm_storeu_ps(p + 8, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p + 8), k), _mm_mul_ps(t.c, wl)));
    }
#endif
    for (; i < n; ++i)
        positions[i] = positions[i] * keep + QorPlacePoint(sampled[i], world) * w;
}

#if defined(ZYR_QOR_DEFORM_SIMD)
// BlendSampled in the three-operand encoding (the same operations, so the same bits).
__attribute__((target("avx"), noinline)) void BlendSampledVex(CVector3* positions, const CVector3* sampled, u64 n,
                                                              const CMatrix34& world, f32 w)
{
    BlendSampled(positions, sampled, n, world, w);
}
#endif

class CRandomShapeRule final : public IQorDeformRule
{
public:
    explicit CRandomShapeRule(SQorRandomShape& shape) : m_shape(shape) {}
    // Moves the body's particles toward their displaced rest points by the shape's weight. The
    // memoised samples serve the fast paths.
    void WriteBody(CPhBody& body, const CVector3* rest, u64 n) override
    {
        CVector3* positions = body.positions.Data();
        const CVector3* sampled = m_shape.SampledRest(body, rest, n);
        if (sampled == nullptr)
        {
            // SampledRest gives no block when the body is too large for the memo or memory runs
            // out; each point is then sampled on the spot with the same formula.
            for (u64 i = 0; i < n; ++i)
                positions[i] = m_shape.DeformPoint(positions[i], rest[i]);
            return;
        }
#if defined(ZYR_QOR_DEFORM_SIMD)
        if (QorRunsVexLanes())
        {
            // Eight or sixteen particles at a time where the machine has the lanes (the same operations for every
            // float).
            if (QorWidestLaneKernel() >= EQorLaneKernel::kEightLanes)
                QorBlendPlacedToward(positions, sampled, n, m_shape.world, 1.0f - m_shape.weight, m_shape.weight);
            else
                BlendSampledVex(positions, sampled, n, m_shape.world, m_shape.weight);
            return;
        }
#endif
        BlendSampled(positions, sampled, n, m_shape.world, m_shape.weight);
    }

private:
    SQorRandomShape& m_shape;
};

} // namespace

// The order matters: the bounds must be complete before the field is sampled, and smoothing must
// be done before the root body is fitted, since the fit measures the final field. An early return
// skips the steps after it.
SQorRandomShape::SQorRandomShape(SQorEntity& entity, const CJson& configuration, const char* path)
{
    CPhBody* root = PhGetBody(entity.GetRootBodyHandle());
    if (root == nullptr || entity.environment == nullptr)
        return;
    environment = entity.environment;
    // The id is kept rather than the pointer, so ApplyShape looks the entity up again on each call
    // and stops when it is gone.
    entityId = entity.id;
    const f32 maxDeform = QorDeformSetting(configuration, path, "maxdeform");
    // A blend outside [0, 1] would grow the field without bound over the passes.
    const f32 smoothRate = QorClamp(QorDeformSetting(configuration, path, "smoothrate"), 0.0f, 1.0f);
    i64 passes = ReadInt(configuration, path, "smoothiters");
    passes = passes < 0 ? 0 : (passes > kMaxSmoothPasses ? kMaxSmoothPasses : passes);
    const i64 n = ReadInt(configuration, path, "divisions");
    // SampleOffset interpolates between neighbouring grid points and uses n - 2 as its last cell,
    // so each axis needs at least two points.
    divisions = n < static_cast<i64>(kMinDivisions)
                    ? kMinDivisions
                    : (n > static_cast<i64>(kMaxDivisions) ? kMaxDivisions : static_cast<u64>(n));
    rampIn = QorDeformSetting(configuration, path, "rampin");
    rampOut = QorDeformSetting(configuration, path, "rampout");
    // The seed and the fixed cell order below make the field repeatable for the same settings.
    CRandom random(static_cast<u32>(ReadInt(configuration, path, "seed")));

    // Starting inverted lets the first rest point set both ends of each axis.
    boundsMin = {SQorEntity::kInfinity, SQorEntity::kInfinity, SQorEntity::kInfinity};
    boundsMax = {-SQorEntity::kInfinity, -SQorEntity::kInfinity, -SQorEntity::kInfinity};
    for (SQorBodyIterator it = entity.BodiesBegin(); !it.AtEnd(); it.Next())
    {
        const CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        u64 count = 0;
        const CVector3* rest = QorBodyRestPositions(*body, &count);
        for (u64 i = 0; i < count; ++i)
        {
            boundsMin = {std::fmin(boundsMin.x, rest[i].x), std::fmin(boundsMin.y, rest[i].y),
                         std::fmin(boundsMin.z, rest[i].z)};
            boundsMax = {std::fmax(boundsMax.x, rest[i].x), std::fmax(boundsMax.y, rest[i].y),
                         std::fmax(boundsMax.z, rest[i].z)};
        }
    }

    const u64 cells = divisions * divisions * divisions;
    if (!offsets.Reset(cells))
    {
        // Without the field there is nothing to apply, so the object drops its link to the
        // environment again.
        environment = nullptr;
        return;
    }
    for (u64 j = 0; j < cells; ++j)
    {
        CVector3 unit;
        random.RandomUnitVector(&unit);
        // Each offset starts with length maxDeform in a random direction. Smoothing only averages
        // offsets, so none grows beyond that.
        offsets[j] = unit * maxDeform;
    }
    for (i64 pass = 0; pass < passes; ++pass)
        Smooth(smoothRate);

    // Take out the net rotation and shift the field gives the root body.
    u64 count = 0;
    const CVector3* rest = QorBodyRestPositions(*root, &count);
    const SPhVec3Span fitting = root->ActiveFittingRest();
    // The two rest layouts may differ in length; only the points present in both are paired.
    const u64 fitCount = count < fitting.count ? count : fitting.count;
    if (fitCount == 0)
        return;
    CQorDeformScratch scratch(fitCount);
    CVector3* displaced = scratch.Data();
    if (displaced == nullptr)
        return;
    CVector3 c = {0.0f, 0.0f, 0.0f};
    for (u64 i = 0; i < fitCount; ++i)
    {
        // The root's rest shape at full displacement and its centroid, which the fit below
        // compares with the undisplaced fitting rest.
        displaced[i] = rest[i] + SampleOffset(rest[i]);
        c = c + displaced[i];
    }
    c = c * (1.0f / static_cast<f32>(fitCount));
    CVector4 q;
    CMatrix44d basis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    BestFitRotation(&q, c, SPointArray{displaced, sizeof(CVector3), fitCount},
                    SRestArray{static_cast<const CVector3*>(fitting.data), fitting.stride}, &basis);
    // The transposed matrix is the inverse of the fitted rotation, so applying it undoes the turn.
    CMatrix33 inverse;
    QuatToMatrix33Transposed(&inverse, q);
    for (int i = 0; i < 9; ++i)
        recentre.m[i] = inverse.m[i];
    // The translation must be zero here, so that placing c applies the rotation alone.
    recentre.m[9] = recentre.m[10] = recentre.m[11] = 0.0f;
    const CVector3 shifted = QorPlacePoint(c, recentre);
    const CVector3 d = QorBodyReferencePoint(*root);
    // Chosen so that recentre takes the displaced centroid exactly to the root's reference point.
    // A turned centroid at (1, 2, 0) and a reference at (0, 2, 0) give a translation of (-1, 0,
    // 0).
    recentre.m[9] = d.x - shifted.x;
    recentre.m[10] = d.y - shifted.y;
    recentre.m[11] = d.z - shifted.z;
}

// One smoothing pass. Kept samples come from the old offsets, so the memo is emptied first. The
// means go to a separate buffer, so each cell averages old values and the result does not depend
// on the visiting order. If the buffer can't be had, the field stays as it was.
void SQorRandomShape::Smooth(f32 rate)
{
    m_memoBodies.Clear();
    m_memoRest.Clear();
    m_memoSampled.Clear();
    const u64 n = divisions;
    const u64 cells = offsets.Count();
    CQorDeformScratch scratch(cells);
    CVector3* mean = scratch.Data();
    if (mean == nullptr)
        return;
    for (u64 z = 0; z < n; ++z)
        for (u64 y = 0; y < n; ++y)
            for (u64 x = 0; x < n; ++x)
            {
                // x runs fastest, then y, then z: with n = 4 the cell (1, 2, 3) is index 1 + 4 *
                // (2 + 4 * 3) = 57.
                const u64 at = x + n * (y + n * z);
                CVector3 sum = offsets[at];
                f32 count = 1.0f;
                const auto add = [&](u64 index)
                {
                    sum = sum + offsets[index];
                    count += 1.0f;
                };
                // Only neighbours inside the grid count, so the mean covers seven values in the
                // interior and, with n of at least 2, four at a grid corner.
                if (x > 0)
                    add(at - 1);
                if (x + 1 < n)
                    add(at + 1);
                if (y > 0)
                    add(at - n);
                if (y + 1 < n)
                    add(at + n);
                if (z > 0)
                    add(at - n * n);
                if (z + 1 < n)
                    add(at + n * n);
                mean[at] = sum * (1.0f / count);
            }
    for (u64 i = 0; i < cells; ++i)
        offsets[i] = offsets[i] * (1.0f - rate) + mean[i] * rate;
}

// Trilinear interpolation of the field at a rest-space point. Points outside the bounds take the
// value at the nearest edge, and a field that was never built gives no offset.
CVector3 SQorRandomShape::SampleOffset(const CVector3& p) const
{
    const u64 n = divisions;
    if (offsets.Count() != n * n * n)
        return {0.0f, 0.0f, 0.0f};
    u64 cell[3];
    f32 frac[3];
    const f32 point[3] = {p.x, p.y, p.z};
    const f32 lo[3] = {boundsMin.x, boundsMin.y, boundsMin.z};
    const f32 hi[3] = {boundsMax.x, boundsMax.y, boundsMax.z};
    for (int a = 0; a < 3; ++a)
    {
        // Position in grid steps. With n = 5 and bounds 0 to 2, a coordinate of 1.25 gives 0.625 *
        // 4 = 2.5, so cell 2 and fraction 0.5.
        const f32 u = QorClamp((point[a] - lo[a]) / (hi[a] - lo[a]), 0.0f, 1.0f) * static_cast<f32>(n - 1);
        u64 i = static_cast<u64>(u);
        f32 f = u - static_cast<f32>(i);
        // A point on the upper bound belongs to the last cell with fraction 1, which keeps the
        // cell + 1 lookups inside the grid.
        if (i >= n - 1)
        {
            i = n - 2;
            f = 1.0f;
        }
        cell[a] = i;
        frac[a] = f;
    }
    CVector3 out = {0.0f, 0.0f, 0.0f};
    // The bits of corner select the lower or upper grid point on x, y and z. The eight weights sum
    // to 1.
    for (u32 corner = 0; corner < 8; ++corner)
    {
        const u64 dx = corner & 1;
        const u64 dy = (corner >> 1) & 1;
        const u64 dz = (corner >> 2) & 1;
        const f32 w = (dx ? frac[0] : 1.0f - frac[0]) * (dy ? frac[1] : 1.0f - frac[1]) *
                      (dz ? frac[2] : 1.0f - frac[2]);
        out = out + offsets[(cell[0] + dx) + n * ((cell[1] + dy) + n * (cell[2] + dz))] * w;
    }
    return out;
}

void SQorRandomShape::Update(f32 dt)
{
    // Rising and falling use their own ramp setting. The clamp after it keeps an overshoot out of
    // the blend weight.
    SpringStep(&level, targetLevel, &levelVelocity, level < targetLevel ? rampIn : rampOut, dt);
    level = QorClamp(level, 0.0f, 1.0f);
}

void SQorRandomShape::SetLevel(f32 x)
{
    // Sets the level directly; the target and the spring velocity stay, so the next Update carries
    // on from here.
    level = QorClamp(x, 0.0f, 1.0f);
}

void SQorRandomShape::ApplyShape()
{
    if (!IsOn())
        return;
    SQorEntity* entity = environment->FindEntity(entityId);
    SQorCollapseBounds* bounds = entity != nullptr ? entity->GetCollapseBounds() : nullptr;
    CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (bounds == nullptr || root == nullptr || root->IsAsleep())
        return;
    // The frame is refreshed before the orientation is read, so world follows the root's present
    // pose.
    root->UpdateFrame();
    CMatrix34::Multiply(&world, recentre, QorBodyRestFrame(*root, root->orientation));
    // The root of the level by the iteration count, so that the weight multiplied by itself once
    // per iteration gives the level back. Level 0.25 with two iterations gives 0.5.
    weight = std::pow(level, 1.0f / static_cast<f32>(QorZoneIterations(*root)));
    CRandomShapeRule rule(*this);
    QorApplyToEntityBodies(*bounds, rule, true, entity, root);
}

// Returns the displaced rest points of a body, sampling again only those whose rest position
// changed. Each body owns a block at the same place in both flat arrays. The pointer holds only
// until the next call, which may grow or clear them, and null tells the caller to sample for
// itself.
const CVector3* SQorRandomShape::SampledRest(const CPhBody& body, const CVector3* rest, u64 n)
{
    const u64 key = QorBodyKey(body);
    SMemoBody* memo = nullptr;
    for (SMemoBody& entry : m_memoBodies)
        if (entry.key == key)
            memo = &entry;
    // Blocks lie back to back, so one can't change its length in place.
    if (memo != nullptr && memo->count != n)
    {
        // A body whose particle count changed: start the memo again.
        m_memoBodies.Clear();
        m_memoRest.Clear();
        m_memoSampled.Clear();
        memo = nullptr;
    }
    if (memo == nullptr)
    {
        // A full memo is emptied rather than trimmed, and the other bodies are sampled again when
        // they come up. A body larger than the whole limit is not kept.
        if (m_memoRest.Count() + n > kMaxMemo)
        {
            m_memoBodies.Clear();
            m_memoRest.Clear();
            m_memoSampled.Clear();
            if (n > kMaxMemo)
                return nullptr;
        }
        const u64 first = m_memoRest.Count();
        // Room is reserved in both arrays before the entry is added, so a failure leaves no entry
        // pointing at points that were not stored.
        if (!m_memoRest.Reserve(first + n) || !m_memoSampled.Reserve(first + n) ||
            m_memoBodies.Add(SMemoBody{key, first, n}) == nullptr)
            return nullptr;
        for (u64 i = 0; i < n; ++i)
        {
            m_memoRest.Add(rest[i]);
            m_memoSampled.Add(rest[i] + SampleOffset(rest[i]));
        }
        return m_memoSampled.Data() + first;
    }
    CVector3* kept = m_memoRest.Data() + memo->first;
    CVector3* sampled = m_memoSampled.Data() + memo->first;
    // One comparison of the whole block first: a rest shape that stayed (no ripple running) is not walked point by
    // point.
    if (std::memcmp(kept, rest, n * sizeof(CVector3)) == 0)
        return sampled;
    for (u64 i = 0; i < n; ++i)
        if (std::memcmp(&kept[i], &rest[i], sizeof(CVector3)) != 0)
        {
            // The kept rest point must change together with its sample; otherwise the next
            // comparison would match against an outdated sample.
            kept[i] = rest[i];
            sampled[i] = rest[i] + SampleOffset(rest[i]);
        }
    return sampled;
}

// The per-point form of the blend in BlendSampled: weight 0 keeps the current position and weight
// 1 lands on the displaced rest point placed by world.
CVector3 SQorRandomShape::DeformPoint(const CVector3& current, const CVector3& rest) const
{
    return current * (1.0f - weight) + QorPlacePoint(rest + SampleOffset(rest), world) * weight;
}
} // namespace NZyrEngine
