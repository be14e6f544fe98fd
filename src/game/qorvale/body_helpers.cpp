/*
 * Estimates a particle body's rigid motion from its particles, finds its support point and pushes
 * it. GetBodyRigidState screens out fixed and empty bodies before handing the particle arrays to
 * ComputeRigidMotion. The centre is read as stored, not recomputed from the particles first.
 */
#include "game/qorvale/body_helpers.h"

#include "game/qorvale/geometry_helpers.h"

#include "physics/particle_moments.h"
#include "physics/ph_body.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
void ComputeRigidMotion(const CVector3* positions, const CVector3* velocities, u64 n, CVector3* linear,
                        CVector3* angular)
{
    *linear = {0.0f, 0.0f, 0.0f};
    *angular = {0.0f, 0.0f, 0.0f};
    if (n == 0)
        return;
    const SPhVec3Span p = SPhVec3Span::Packed(positions, n);
    const SPhVec3Span v = SPhVec3Span::Packed(velocities, n);
    // A centroid taken over velocities instead of positions is their mean.
    PhWeightedCentroid(linear, v, {});
    PhFitAngularVelocity(angular, p, v, {});
}

void GetBodyRigidState(const CPhBody& body, CVector3* centre, CVector3* linear, CVector3* angular)
{
    *centre = body.centre;
    // The shorter count keeps both arrays in range.
    const u64 n = std::min<u64>(body.positions.Count(), body.velocities.Count());
    if (body.IsFixed() || n == 0)
    {
        *linear = {0.0f, 0.0f, 0.0f};
        *angular = {0.0f, 0.0f, 0.0f};
        return;
    }
    ComputeRigidMotion(&body.positions[0], &body.velocities[0], n, linear, angular);
}

CVector3 GetBodySupportPoint(const CPhBody& body, const CVector3& d)
{
    const CVector3 c = body.centre;
    f32 reach = 0.0f;
    for (u64 i = 0; i < body.positions.Count(); ++i)
    {
        const CVector3& p = body.positions[i];
        // d must be unit length: with d = (2, 0, 0), a particle 1 along x gives reach 2 and a step
        // of 4.
        reach = std::max(reach, Dot(d, CVector3{p.x - c.x, p.y - c.y, p.z - c.z}));
    }
    return {c.x + d.x * reach, c.y + d.y * reach, c.z + d.z * reach};
}

void PushBodyFromPoint(CPhBody* body, const CVector3& point, f32 speed, f32 lift)
{
    const CVector3 d = {body->centre.x - point.x, body->centre.y - point.y, body->centre.z - point.z};
    const f32 length = Length(d);
    if (length < kQorTinyLength)
        return;
    // Offset (3, 0, 4) at speed 10: scale 2, velocity (6, lift, 8).
    const f32 scale = speed / length;
    body->AddLinearVelocity(CVector3{d.x * scale, d.y * scale + lift, d.z * scale}, false);
}
} // namespace NZyrEngine
