/*
 * Computes triangle weights, perpendicular vectors and conversions between quaternions and
 * rotation vectors, axis-angle pairs and Euler angles. The functions keep no state between calls
 * and build on the inline quaternion helpers of the header. Arguments of acos and asin are clamped
 * to [-1, 1] first, since rounding can push a unit quaternion's w slightly past 1 and the result
 * would be NaN.
 */
#include "numerics/vector.h"

#include "numerics/matrix.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// The lowest cosine QuatFromToRotation accepts: −(1 − 2^-17).
constexpr f32 kFromToMinCosine = -0.9999923706054688f;

f32 Clamp(f32 v, f32 lo, f32 hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}
} // namespace

bool CVector3::Barycentric(const CVector3& p, const CVector3& a, const CVector3& b, const CVector3& c, f32* wa, f32* wb,
                           f32* wc)
{
    const f64 e0[3] = {f64(c.x) - a.x, f64(c.y) - a.y, f64(c.z) - a.z};
    const f64 e1[3] = {f64(b.x) - a.x, f64(b.y) - a.y, f64(b.z) - a.z};
    const f64 v[3] = {f64(p.x) - a.x, f64(p.y) - a.y, f64(p.z) - a.z};
    const f64 d00 = e0[0] * e0[0] + e0[1] * e0[1] + e0[2] * e0[2];
    const f64 d11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
    const f64 d01 = e0[0] * e1[0] + e0[1] * e1[1] + e0[2] * e1[2];
    // The squared length of e0 × e1, so it scales with the fourth power of the triangle's size.
    // The fixed tolerance therefore also rejects tiny triangles: perpendicular legs of 1e-4 give
    // 1e-16, below 2^-52.
    const f64 det = d00 * d11 - d01 * d01;
    if (std::fabs(det) <= kEps52)
    {
        *wa = *wb = *wc = 0.33333334f;
        return false;
    }
    const f64 v0 = v[0] * e0[0] + v[1] * e0[1] + v[2] * e0[2];
    const f64 v1 = v[0] * e1[0] + v[1] * e1[1] + v[2] * e1[2];
    // Cramer's rule on the two edge equations. With a at the origin, b = (1,0,0), c = (0,1,0) and
    // p = (0.25,0.5,7), the weights are 0.25, 0.25 and 0.5. Points projecting outside the triangle
    // get negative weights and still return true.
    const f64 b1 = (v1 * d00 - v0 * d01) / det;
    const f64 c1 = (v0 * d11 - v1 * d01) / det;
    *wb = f32(b1);
    *wc = f32(c1);
    *wa = f32(1.0 - b1 - c1);
    return true;
}

CVector3 CVector3::AnyPerpendicular(const CVector3& v)
{
    // Zeroes the component of smallest magnitude and swaps the other two with one sign flipped, so
    // the result cannot nearly vanish for a nonzero v. (3,1,2) gives (-2,0,3).
    const f32 ax = std::fabs(v.x), ay = std::fabs(v.y), az = std::fabs(v.z);
    if (ax > ay || ax > az)
    {
        if (ax < ay || ay > az)
            return {-v.y, v.x, 0.0f};
        return {-v.z, 0.0f, v.x};
    }
    return {0.0f, -v.z, v.y};
}

CVector3 QuatToRotationVector(const CVector4& q)
{
    CVector3 out = {0.0f, 0.0f, 0.0f};
    QuatToRotationVectorImpl(q, &out);
    return out;
}

void QuatToRotationVectorImpl(const CVector4& q, CVector3* out)
{
    const f64 d = std::sqrt(f64(q.x) * q.x + f64(q.y) * q.y + f64(q.z) * q.z);
    if (d > kTinyRotationVector)
    {
        // The angle runs from 0 to 2π and is not reduced to the shorter way round: a negative w
        // gives more than π, so q and -q yield different vectors.
        const f64 k = 2.0 * std::acos(f64(Clamp(q.w, -1.0f, 1.0f))) / d;
        *out = {f32(q.x * k), f32(q.y * k), f32(q.z * k)};
    }
    else
    {
        *out = {2.0f * q.x, 2.0f * q.y, 2.0f * q.z};
    }
}

void QuatToAxisAngle(const CVector4& q, f32* angle, CVector3* axis)
{
    const f32 n = q.x * q.x + q.y * q.y + q.z * q.z;
    // n is a squared length, so rotations below roughly 0.0007 radians count as none.
    if (n > kEps23)
    {
        *angle = 2.0f * std::acos(Clamp(q.w, -1.0f, 1.0f));
        const f32 k = 1.0f / std::sqrt(n);
        *axis = {q.x * k, q.y * k, q.z * k};
    }
    else
    {
        *angle = 0.0f;
        *axis = kUnitX;
    }
}

CVector4* QuatFromToRotation(CVector4* out, const CVector3& a, const CVector3& b)
{
    const f32 d = Clamp(Dot(a, b), kFromToMinCosine, 1.0f);
    // For unit inputs s is 2·cos(θ/2), which turns the cross product's sinθ into sin(θ/2). The
    // clamp keeps s at 1/256 or more; exactly opposite vectors have a zero cross product, leaving
    // only w, which normalises to 1.
    const f32 s = std::sqrt(2.0f * d + 2.0f);
    const CVector3 c = Cross(a, b);
    *out = {c.x / s, c.y / s, c.z / s, s * 0.5f};
    QuatNormalize(out);
    return out;
}

CVector4* QuatTwist(const CVector4& q, const CVector3& axis, CVector4* out)
{
    const f32 a2 = LengthSquared(axis);
    CVector3 p = {0.0f, 0.0f, 0.0f};
    // Dividing by the squared length lets the axis have any length above the tolerance.
    if (a2 >= kEps23)
        p = axis * ((q.x * axis.x + q.y * axis.y + q.z * axis.z) / a2);
    *out = {p.x, p.y, p.z, q.w};
    // A half turn about a perpendicular axis leaves nothing to normalise, so the result stays near
    // zero instead of becoming a unit quaternion.
    if (Dot4(*out, *out) > kEps23)
        QuatNormalize(out);
    return out;
}

CVector4* QuatFromEulerAngles(CVector4* out, f32 yaw, f32 pitch, f32 roll)
{
    CVector4 qy, qx, qz, t;
    QuatFromAxisAngle(&qy, yaw, kUnitY);
    QuatFromAxisAngle(&qx, pitch, kUnitX);
    QuatFromAxisAngle(&qz, roll, kUnitZ);
    QuatMultiply(&t, qx, qz);
    return QuatMultiply(out, qy, t);
}

void QuatToEulerAngles(const CVector4& q, f32* yaw, f32* pitch, f32* roll)
{
    CVector4 n = q;
    QuatNormalize(&n);
    CMatrix33 r;
    QuatToMatrix33(&r, n);
    const f32* m = r.m;
    const f32 c = Clamp(m[7], -1.0f, 1.0f);
    // The cosine of pitch. When it vanishes, yaw and roll turn about the same line, so yaw takes
    // the whole turn and roll is set to 0.
    const f32 k = std::sqrt(1.0f - c * c);
    if (k >= kEps23)
    {
        *yaw = std::atan2(m[6], m[8]);
        // asin covers only -π/2 to π/2; a negative m[4] means the roll's cosine is negative, so
        // the angle is mirrored. A roll of -135° comes back as 225°.
        const f32 s = std::asin(Clamp(m[1] / k, -1.0f, 1.0f));
        *roll = m[4] < 0.0f ? kPi - s : s;
    }
    else
    {
        *yaw = std::atan2(-m[2], m[0]);
        *roll = 0.0f;
    }
    *pitch = -std::asin(c);
}

CQuaternionD* QuatFromRotationVectorD(CQuaternionD* out, const f64 v[3])
{
    const f64 len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    f64 k = 0.5;
    f64 w = 1.0;
    if (len > kTinyRotationVector)
    {
        k = std::sin(len * 0.5) / len;
        w = std::cos(len * 0.5);
    }
    CQuaternionD q = {v[0] * k, v[1] * k, v[2] * k, w};
    // Cannot be zero for finite input: w is 1 in the short form, and otherwise sine and cosine of
    // the same half angle are combined.
    const f64 n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    *out = {q.x / n, q.y / n, q.z / n, q.w / n};
    return out;
}

void QuatToRotationVectorD(const CQuaternionD& q, f64 out[3])
{
    const f64 d = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    if (d > kTinyRotationVector)
    {
        const f64 k = 2.0 * std::acos(std::clamp(q.w, -1.0, 1.0)) / d;
        out[0] = q.x * k;
        out[1] = q.y * k;
        out[2] = q.z * k;
    }
    else
    {
        out[0] = 2.0 * q.x;
        out[1] = 2.0 * q.y;
        out[2] = 2.0 * q.z;
    }
}
} // namespace NZyrEngine
