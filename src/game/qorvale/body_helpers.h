#pragma once

#include "base/types.h"
#include "numerics/vector.h"

// Reading and nudging the rigid motion of a particle body.
namespace NZyrEngine
{
struct CPhBody;

// The rigid motion of n equal-mass particles: linear velocity the mean particle velocity, angular velocity
// ω = I⁻¹·L from their angular momentum L and inertia tensor I about their centroid, the tensor in double
// precision (0 when it is singular: one particle, a line).
void ComputeRigidMotion(const CVector3* positions, const CVector3* velocities, u64 n, CVector3* linear,
                        CVector3* angular);
// A body's centre and rigid motion; a fixed body, or one without particles, moves with zero velocities.
void GetBodyRigidState(const CPhBody& body, CVector3* centre, CVector3* linear, CVector3* angular);
// The centre moved along a unit direction d by the largest of 0 and d·(p − centre) over the body's particles.
CVector3 GetBodySupportPoint(const CPhBody& body, const CVector3& d);
// Adds the velocity (centre − point)/|centre − point|·speed + (0, lift, 0) to every particle; nothing when the
// point is (nearly) the centre.
void PushBodyFromPoint(CPhBody* body, const CVector3& point, f32 speed, f32 lift);
} // namespace NZyrEngine
