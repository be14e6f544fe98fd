// A force field's pass record: its sweep between two steps and the hull the bodies in reach collide with.
#include "physics/field_pass.h"

#include "numerics/interpolation.h"

namespace NZyrEngine
{
namespace
{
constexpr f32 kTinyScale = 1.0f / 8388608.0f;

CVector3 Blend(const CVector3& a, const CVector3& b, f32 f)
{
    return {a.x * (1.0f - f) + b.x * f, a.y * (1.0f - f) + b.y * f, a.z * (1.0f - f) + b.z * f};
}

void BlendCentre(CVector4* sphere, const CVector3& start, f32 f)
{
    const CVector3 c = Blend(start, {sphere->x, sphere->y, sphere->z}, f);
    sphere->x = c.x;
    sphere->y = c.y;
    sphere->z = c.z;
}
} // namespace

void SPhFieldPass::Interpolate(f32 m)
{
    end.translation = Blend(start.translation, end.translation, m);
    CVector4 q;
    QuatSlerp(&q, m, start.rotation, end.rotation);
    end.rotation = q;
    BlendCentre(&sphereA, startCentreA, m);
    BlendCentre(&sphereB, startCentreB, m);
}

void SPhFieldPass::Step(f32 f, SPhHull* hull)
{
    Interpolate(f);
    BuildHull(hull);
}

void SPhFieldPass::BuildHull(SPhHull* hull) const
{
    hull->capsule.sphereA = {{sphereA.x, sphereA.y, sphereA.z}, sphereA.w};
    hull->capsule.sphereB = {{sphereB.x, sphereB.y, sphereB.z}, sphereB.w};
    hull->capsule.Update();
    // A placement of no scale has no inverse: such a field is taken as not moving.
    if (!(end.scale > kTinyScale))
    {
        hull->motion = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
        return;
    }
    CTransform inverse = end;
    inverse.Invert();
    CTransform motion = start;
    motion.PostMultiply(inverse);
    CTransform::ToMatrix34(&hull->motion, motion);
}
} // namespace NZyrEngine
