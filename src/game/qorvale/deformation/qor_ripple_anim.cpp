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
// ApplyAroundCentre's loop over the ripples, inlined into each of its encodings.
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
        // lies wholly outside it is left as it is, any other goes through DisplacePoint.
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
        for (; i + 4 <= count; i += 4)
        {
            const SQorLanes3 p = QorLoadLanes(positions + i);
            const __m128 l = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ax, _mm_sub_ps(p.x, cx)), _mm_mul_ps(ay, _mm_sub_ps(p.y, cy))),
                                        _mm_mul_ps(az, _mm_sub_ps(p.z, cz)));
            const __m128 band = _mm_div_ps(_mm_and_ps(_mm_sub_ps(l, front), signless), half);
            if (_mm_movemask_ps(_mm_cmpge_ps(band, one)) == 0xF)
                continue;
            for (u64 k = i; k < i + 4; ++k)
                displace(k, ripple);
        }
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
    DisplaceAround(ripples, centre, positions, count);
}
#endif
} // namespace

void SQorRippleAnim::ApplyAroundCentre(const CVector3& centre, CVector3* positions, u64 count) const
{
#if defined(ZYR_QOR_DEFORM_SIMD)
    if (QorRunsVexLanes())
    {
        DisplaceAroundVex(ripples, centre, positions, count);
        return;
    }
#endif
    DisplaceAround(ripples, centre, positions, count);
}
} // namespace NZyrEngine
