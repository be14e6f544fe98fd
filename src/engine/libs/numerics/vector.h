#pragma once

#include "base/types.h"

#include <cmath>

namespace NZyrEngine
{
class CMatrix33;
class CMatrix34;

// Tolerances shared by the math library: 2^-23, 2^-22, 2^-21 in single
// precision and 2^-51, 2^-52 for double-precision discriminants.
inline constexpr f32 kEps23 = 0x1p-23f;
inline constexpr f32 kEps22 = 0x1p-22f;
inline constexpr f32 kEps21 = 0x1p-21f;
inline constexpr f64 kEps51 = 0x1p-51;
inline constexpr f64 kEps52 = 0x1p-52;
// Pi and two pi as the single-precision values 3.1415927 and 6.2831855.
inline constexpr f32 kPi = 3.14159265358979f;
inline constexpr f32 kTwoPi = 6.28318530717959f;

// Three packed floats (12-byte stride in arrays): a point, a direction or a rotation vector.
class CVector3
{
public:
    f32 x, y, z;

    // Adds w to this vector, component-wise.
    void Add(const CVector3& w)
    {
        x += w.x;
        y += w.y;
        z += w.z;
    }
    // Replaces this row vector by itself times a 3x3 matrix (v := v·M).
    void MulMatrix33(const CMatrix33& m);
    // Replaces this point by itself times an affine 3x4 matrix (v := v·L + T).
    void MulMatrix34(const CMatrix34& m);

    // Barycentric weights of the projection of p onto triangle abc, in double precision;
    // false (and 1/3 each) for a degenerate triangle.
    static bool Barycentric(const CVector3& p, const CVector3& a, const CVector3& b, const CVector3& c, f32* wa,
                            f32* wb, f32* wc);
    // A vector perpendicular to v, not normalised (zero only for the zero vector).
    static CVector3 AnyPerpendicular(const CVector3& v);
};

// Four floats: a homogeneous vector, a colour, or a quaternion (x, y, z vector part, w scalar part).
class CVector4
{
public:
    f32 x, y, z, w;
};

// A quaternion (x, y, z, w) in double precision.
class CQuaternionD
{
public:
    f64 x, y, z, w;
};

// The process-wide unit axes.
inline constexpr CVector3 kUnitX = {1.0f, 0.0f, 0.0f};
inline constexpr CVector3 kUnitY = {0.0f, 1.0f, 0.0f};
inline constexpr CVector3 kUnitZ = {0.0f, 0.0f, 1.0f};
// The identity rotation (0, 0, 0, 1).
inline constexpr CVector4 kQuatIdentity = {0.0f, 0.0f, 0.0f, 1.0f};

// Component-wise sum.
inline CVector3 operator+(const CVector3& a, const CVector3& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
// Component-wise difference.
inline CVector3 operator-(const CVector3& a, const CVector3& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
// Negation.
inline CVector3 operator-(const CVector3& a)
{
    return {-a.x, -a.y, -a.z};
}
// Scaling by a factor.
inline CVector3 operator*(const CVector3& a, f32 s)
{
    return {a.x * s, a.y * s, a.z * s};
}
// Scaling by a factor.
inline CVector3 operator*(f32 s, const CVector3& a)
{
    return {a.x * s, a.y * s, a.z * s};
}
// Component-wise product.
inline CVector3 MulComponents(const CVector3& a, const CVector3& b)
{
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
// Dot product.
inline f32 Dot(const CVector3& a, const CVector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// Cross product a × b.
inline CVector3 Cross(const CVector3& a, const CVector3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Squared Euclidean length.
inline f32 LengthSquared(const CVector3& a)
{
    return Dot(a, a);
}
// Euclidean length.
inline f32 Length(const CVector3& a)
{
    return std::sqrt(Dot(a, a));
}
// Four-component dot product.
inline f32 Dot4(const CVector4& a, const CVector4& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}
// The vector part (x, y, z) of a quaternion.
inline CVector3 QuatVectorPart(const CVector4& q)
{
    return {q.x, q.y, q.z};
}
// Scales q to unit length (multiplies by 1/|q|); a zero quaternion stays zero.
inline void QuatNormalize(CVector4* q)
{
    const f32 n = Dot4(*q, *q);
    if (n > 0.0f)
    {
        const f32 k = 1.0f / std::sqrt(n);
        q->x *= k;
        q->y *= k;
        q->z *= k;
        q->w *= k;
    }
}
// The conjugate (−x, −y, −z, w), the inverse of a unit quaternion.
inline CVector4 QuatConjugate(const CVector4& q)
{
    return {-q.x, -q.y, -q.z, q.w};
}

// Hamilton product out = a ⊗ b (rotates by b first, then by a); out may alias a or b.
inline CVector4* QuatMultiply(CVector4* out, const CVector4& a, const CVector4& b)
{
    const f32 x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
    const f32 y = a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z;
    const f32 z = a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x;
    const f32 w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
    *out = {x, y, z, w};
    return out;
}

// Rotates v by the unit quaternion q; out may alias v.
inline CVector3* QuatRotateVector(CVector3* out, const CVector3& v, const CVector4& q)
{
    const CVector3 u = {q.x, q.y, q.z};
    const CVector3 t = Cross(u, v) * 2.0f;
    const CVector3 c = Cross(u, t);
    *out = {v.x + q.w * t.x + c.x, v.y + q.w * t.y + c.y, v.z + q.w * t.z + c.z};
    return out;
}

// Inverse conj(q)/|q|², or the identity when |q|² is at most 2^-21; out may alias q.
inline CVector4* QuatInverse(const CVector4& q, CVector4* out)
{
    const f32 n = Dot4(q, q);
    if (std::fabs(n) > kEps21)
        *out = {-q.x / n, -q.y / n, -q.z / n, q.w / n};
    else
        *out = kQuatIdentity;
    return out;
}

// Rotation by angle (radians) about a unit axis; not normalised.
inline CVector4* QuatFromAxisAngle(CVector4* out, f32 angle, const CVector3& axis)
{
    const f32 s = std::sin(angle * 0.5f);
    *out = {axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f)};
    return out;
}

// A rotation vector at most this long, or a quaternion whose vector part is at most this long, takes the short
// form of the conversion between the two (no trigonometry).
inline constexpr f64 kTinyRotationVector = 1e-20;

// Unit quaternion of a rotation vector (angle = length in radians, axis = direction), double-precision trigonometry.
// In line, so that a solve built for another instruction set takes it in its own.
inline CVector4* QuatFromRotationVector(CVector4* out, const CVector3& v)
{
    const f64 len = std::sqrt(f64(v.x) * v.x + f64(v.y) * v.y + f64(v.z) * v.z);
    f32 k = 0.5f;
    f32 w = 1.0f;
    if (len > kTinyRotationVector)
    {
        k = f32(std::sin(len * 0.5) / len);
        w = f32(std::cos(len * 0.5));
    }
    *out = {v.x * k, v.y * k, v.z * k, w};
    QuatNormalize(out);
    return out;
}
// Rotation vector of a quaternion (angle·axis, radians).
CVector3 QuatToRotationVector(const CVector4& q);
// Writes the rotation vector of a quaternion (angle·axis, radians).
void QuatToRotationVectorImpl(const CVector4& q, CVector3* out);
// Angle (radians) and unit axis of a quaternion; angle 0 and axis (1, 0, 0) for a near-identity rotation.
void QuatToAxisAngle(const CVector4& q, f32* angle, CVector3* axis);
// Shortest rotation carrying unit vector a onto unit vector b; opposite vectors give the identity.
CVector4* QuatFromToRotation(CVector4* out, const CVector3& a, const CVector3& b);
// The twist of q about an axis (its rotation component about that axis); out may alias q.
CVector4* QuatTwist(const CVector4& q, const CVector3& axis, CVector4* out);
// qY(yaw) ⊗ qX(pitch) ⊗ qZ(roll), angles in radians: roll about Z first, then pitch about X, then yaw about Y.
CVector4* QuatFromEulerAngles(CVector4* out, f32 yaw, f32 pitch, f32 roll);
// Yaw, pitch and roll (radians) that rebuild q (up to sign) through QuatFromEulerAngles.
void QuatToEulerAngles(const CVector4& q, f32* yaw, f32* pitch, f32* roll);

// Unit double-precision quaternion of a rotation vector v[3] (radians).
CQuaternionD* QuatFromRotationVectorD(CQuaternionD* out, const f64 v[3]);
// Rotation vector (radians) of a double-precision quaternion into out[3].
void QuatToRotationVectorD(const CQuaternionD& q, f64 out[3]);
} // namespace NZyrEngine
