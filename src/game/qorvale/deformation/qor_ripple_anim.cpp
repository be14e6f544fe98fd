#include "game/qorvale/deformation/qor_ripple_anim.h"

#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_deform_simd.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "json/json.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>

#if defined(ZYR_QOR_DEFORM_SIMD)
#include <immintrin.h>
#endif

namespace NZyrEngine
{
namespace
{

CVector3 RowTimes(const CVector3& v, const CMatrix33& m)
{
    return {v.x * m.m[0] + v.y * m.m[3] + v.z * m.m[6], v.x * m.m[1] + v.y * m.m[4] + v.z * m.m[7],
            v.x * m.m[2] + v.y * m.m[5] + v.z * m.m[8]};
}
} // namespace

SQorRippleAnim::SQorRippleAnim(SQorEntity& entity) : environment(entity.environment), entityId(entity.id) {}

void SQorRippleAnim::Start(const CJson& configuration, const char* path, const CVector3& axis)
{
    if (!ripples.IsEmpty() && QorDeformSetting(configuration, path, "cooldown") >= ripples.Last().elapsed)
        return;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    const CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (root == nullptr)
        return;
    QuatToMatrix33Transposed(&localFrame, root->orientation);
    SQorRipple ripple;
    ripple.duration = QorDeformSetting(configuration, path, "duration");
    ripple.velocity = QorDeformSetting(configuration, path, "velocity");
    ripple.magnitude = QorDeformSetting(configuration, path, "magnitude");
    ripple.halfThickness = QorDeformSetting(configuration, path, "thickness") * 0.5f;
    ripple.falloff = QorDeformSetting(configuration, path, "falloff");
    ripple.velocityFalloff = QorDeformSetting(configuration, path, "velocity_falloff");
    ripple.axis = axis;
    ripple.localAxis = RowTimes(axis, localFrame);
    ripple.factor = 1.0f;
    ripple.elapsed = 0.0f;
    ripple.front = -(root->ActiveRestExtent() + ripple.halfThickness);
    if (ripples.Add(ripple) != nullptr)
        timeSinceStart = 0.0f;
}

void SQorRippleAnim::Update(f32 dt)
{
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    if (const CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr)
        QuatToMatrix33Transposed(&localFrame, root->orientation);
    u64 kept = 0;
    for (u64 i = 0; i < ripples.Count(); ++i)
    {
        SQorRipple r = ripples[i];
        const f32 left = QorClamp(1.0f - r.elapsed / r.duration, 0.0f, 1.0f);
        r.front += std::pow(left, r.velocityFalloff) * dt * r.velocity;
        r.elapsed += dt;
        const f32 h = std::pow(QorClamp(r.elapsed / r.duration, 0.0f, 1.0f), r.falloff);
        r.factor = (1.0f - h) * r.magnitude + h;
        r.localAxis = RowTimes(r.axis, localFrame);
        if (r.elapsed < r.duration)
            ripples[kept++] = r;
    }
    ripples.RemoveAt(kept, ripples.Count() - kept);
    timeSinceStart += dt;
}

namespace
{
// SQorRippleAnim::DisplacePoint, inlined into both encodings of ApplyAroundCentre's loop.
__attribute__((always_inline)) inline void Displace(CVector3& p, const SQorRipple& ripple)
{
    const CVector3& a = ripple.localAxis;
    const f32 l = Dot(a, p);
    const f32 band = std::fabs(l - ripple.front) / ripple.halfThickness;
    // Outside the front's band the profile is cos(pi) = -1 exactly, which leaves the point where it is: most
    // particles of a body lie there, and the cosine is the pass's dearest step.
    if (band >= 1.0f)
        return;
    const f32 s = QorClamp(band, 0.0f, 1.0f) * kPi;
    const f32 c = (std::cos(s) + 1.0f) * 0.5f;
    const f32 x = c * ripple.factor + (1.0f - c);
    p = p * x + a * ((1.0f - x) * l);
}
} // namespace

void SQorRippleAnim::DisplacePoint(CVector3& p, const SQorRipple& ripple)
{
    Displace(p, ripple);
}

void SQorRippleAnim::ApplyToPositions(CVector3* positions, u64 count) const
{
    for (const SQorRipple& ripple : ripples)
        for (u64 i = 0; i < count; ++i)
            DisplacePoint(positions[i], ripple);
}

namespace
{
// A ripple's band about a centre, copied out of the ripple so that the tests over a body's particles (which the
// pass writes) read it from registers.
struct SBand
{
    CVector3 centre;
    CVector3 axis;
    f32 front;
    f32 halfThickness;
};

#if defined(ZYR_QOR_DEFORM_SIMD)
// True when none of the eight particles p[0..7] lies in the ripple's band, by DisplacePoint's own arithmetic on
// each: |a . (p - centre) - front| / halfThickness >= 1. The packed floats are blended so that each vector holds
// one component of all eight (in the particle order 0 3 6 1 4 7 2 5), y and z then permuted to that order; the
// test does not depend on the order.
__attribute__((target("avx2"))) bool OutsideBandEight(const CVector3* p, const SBand& ripple)
{
    const CVector3& centre = ripple.centre;
    const f32* f = &p->x;
    const __m256 a = _mm256_loadu_ps(f);
    const __m256 b = _mm256_loadu_ps(f + 8);
    const __m256 c = _mm256_loadu_ps(f + 16);
    const __m256 x = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24); // particles 0 3 6 1 4 7 2 5
    const __m256 y = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49),
                                              _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0));
    const __m256 z = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92),
                                              _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 0, 1));
    const __m256 l = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(ripple.axis.x), _mm256_sub_ps(x, _mm256_set1_ps(centre.x))),
                      _mm256_mul_ps(_mm256_set1_ps(ripple.axis.y), _mm256_sub_ps(y, _mm256_set1_ps(centre.y)))),
        _mm256_mul_ps(_mm256_set1_ps(ripple.axis.z), _mm256_sub_ps(z, _mm256_set1_ps(centre.z))));
    const __m256 signless = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 band = _mm256_div_ps(_mm256_and_ps(_mm256_sub_ps(l, _mm256_set1_ps(ripple.front)), signless),
                                      _mm256_set1_ps(ripple.halfThickness));
    return _mm256_movemask_ps(_mm256_cmp_ps(band, _mm256_set1_ps(1.0f), _CMP_GE_OQ)) == 0xFF;
}
#endif

// ApplyAroundCentre's loop over the ripples, inlined into each of its encodings (with kEight, groups of eight are
// tested first).
template <bool kEight>
__attribute__((always_inline)) inline void DisplaceAround(const CArray<SQorRipple>& ripples, const CVector3& centre,
                                                          CVector3* positions, u64 count)
{
    const auto displace = [&](u64 i, const SQorRipple& ripple)
    {
        CVector3 p = positions[i] - centre;
        Displace(p, ripple);
        positions[i] = p + centre;
    };
    for (const SQorRipple& ripple : ripples)
    {
        u64 i = 0;
#if defined(ZYR_QOR_DEFORM_SIMD)
        // Four particles at a time are tested against the band with DisplacePoint's own arithmetic; a group that
        // lies wholly outside it is left as it is, any other goes through DisplacePoint (which carries each particle
        // to the centre's frame and back, so that which groups are left decides the bits).
        const __m128 cx = _mm_set1_ps(centre.x);
        const __m128 cy = _mm_set1_ps(centre.y);
        const __m128 cz = _mm_set1_ps(centre.z);
        const __m128 ax = _mm_set1_ps(ripple.localAxis.x);
        const __m128 ay = _mm_set1_ps(ripple.localAxis.y);
        const __m128 az = _mm_set1_ps(ripple.localAxis.z);
        const __m128 front = _mm_set1_ps(ripple.front);
        const __m128 half = _mm_set1_ps(ripple.halfThickness);
        const __m128 signless = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
        const __m128 one = _mm_set1_ps(1.0f);
        const auto groupOfFour = [&](u64 at)
        {
            const SQorLanes3 p = QorLoadLanes(positions + at);
            const __m128 l = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ax, _mm_sub_ps(p.x, cx)), _mm_mul_ps(ay, _mm_sub_ps(p.y, cy))),
                                        _mm_mul_ps(az, _mm_sub_ps(p.z, cz)));
            const __m128 band = _mm_div_ps(_mm_and_ps(_mm_sub_ps(l, front), signless), half);
            if (_mm_movemask_ps(_mm_cmpge_ps(band, one)) == 0xF)
                return;
            for (u64 k = at; k < at + 4; ++k)
                displace(k, ripple);
        };
        // Eight at a time first where the machine tests them at once: eight outside the band are two groups of
        // four left as they are; any other eight go group by group as below.
        [[maybe_unused]] const SBand band = {centre, ripple.localAxis, ripple.front, ripple.halfThickness};
        if constexpr (kEight)
            for (; i + 8 <= count; i += 8)
                if (!OutsideBandEight(positions + i, band))
                {
                    groupOfFour(i);
                    groupOfFour(i + 4);
                }
        for (; i + 4 <= count; i += 4)
            groupOfFour(i);
#endif
        for (; i < count; ++i)
            displace(i, ripple);
    }
}

#if defined(ZYR_QOR_DEFORM_SIMD)
// DisplaceAround in the three-operand encoding (the same operations, so the same bits).
__attribute__((target("avx"), noinline)) void DisplaceAroundVex(const CArray<SQorRipple>& ripples,
                                                                const CVector3& centre, CVector3* positions, u64 count)
{
    DisplaceAround<false>(ripples, centre, positions, count);
}

// DisplaceAround with groups of eight tested at once (the particles it moves, it moves as the others do).
__attribute__((target("avx2"), noinline)) void DisplaceAroundEight(const CArray<SQorRipple>& ripples,
                                                                  const CVector3& centre, CVector3* positions,
                                                                  u64 count)
{
    DisplaceAround<true>(ripples, centre, positions, count);
}
#endif
} // namespace

void SQorRippleAnim::ApplyAroundCentre(const CVector3& centre, CVector3* positions, u64 count) const
{
#if defined(ZYR_QOR_DEFORM_SIMD)
    if (QorRunsVexLanes())
    {
        static const bool eight = __builtin_cpu_supports("avx2") != 0;
        if (eight)
            DisplaceAroundEight(ripples, centre, positions, count);
        else
            DisplaceAroundVex(ripples, centre, positions, count);
        return;
    }
#endif
    DisplaceAround<false>(ripples, centre, positions, count);
}
} // namespace NZyrEngine
