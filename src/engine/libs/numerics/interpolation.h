#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Spherical linear interpolation from q0 (t = 0) to q1 (t = 1) along the shorter arc; not renormalised.
CVector4* QuatSlerp(CVector4* out, f32 t, const CVector4& q0, const CVector4& q1);
// QuatSlerp in double precision; close quaternions (q0·q1 ≥ 0.9) blend linearly and are normalised.
CQuaternionD* QuatSlerpD(CQuaternionD* out, f64 t, const CQuaternionD& q0, const CQuaternionD& q1);
// normalise(a + t·(a ⊗ b − a)): about a fraction t of rotation b applied after a.
CVector4* QuatNlerpToProduct(CVector4* out, const CVector4& a, const CVector4& b, f32 t);
// Exponential of the vector (x, y, z) of v (its w is ignored): a unit quaternion.
CVector4* QuatExp(const CVector4& v, CVector4* out);
// q raised to a real exponent: exp(exponent·log q).
CVector4* QuatPow(const CVector4& q, CVector4* out, f32 exponent);
// Spherical spline between keys q_i and q_next with control points a_i and a_next, t in [0, 1].
CVector4* QuatSquad(CVector4* out, f32 t, const CVector4& qi, const CVector4& ai, const CVector4& aNext,
                    const CVector4& qNext);
// The squad control point of key q_i between its neighbours q_prev and q_next.
CVector4* QuatSquadControlPoint(const CVector4& qPrev, const CVector4& qi, const CVector4& qNext, CVector4* out);
// One step h (seconds) of critically damped smoothing of current towards target with smooth time T (seconds);
// velocity is a rotation (identity at rest). Takes the exact form when the two are far apart.
void QuatSmoothDamp(CVector4* current, const CVector4& target, CVector4* velocity, f32 smoothTime, f32 timeStep);
// QuatSmoothDamp with every blend done by exact quaternion powers.
void QuatSmoothDampExact(CVector4* current, const CVector4& target, CVector4* velocity, f32 smoothTime, f32 timeStep);
} // namespace NZyrEngine
