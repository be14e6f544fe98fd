#pragma once

#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace NZyrEngine::testing
{
// p transformed by the 3×4 matrix m (rotation-scale, then translation).
inline CVector3 Apply34(const CMatrix34& m, const CVector3& p)
{
    CVector3 v = p;
    v.MulMatrix34(m);
    return v;
}

// Fails unless every component of a is within tol of b.
inline ::testing::AssertionResult Near3(const CVector3& a, const CVector3& b, f32 tol)
{
    if (std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol && std::fabs(a.z - b.z) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", " << b.y
                                         << ", " << b.z << ")";
}

// Fails unless every component of a is within tol of b.
inline ::testing::AssertionResult Near4(const CVector4& a, const CVector4& b, f32 tol)
{
    if (std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol && std::fabs(a.z - b.z) <= tol &&
        std::fabs(a.w - b.w) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs (" << b.x
                                         << ", " << b.y << ", " << b.z << ", " << b.w << ")";
}

// Fails unless a equals b or −b within tol (both stand for the same rotation).
inline ::testing::AssertionResult SameRotation(const CVector4& a, const CVector4& b, f32 tol)
{
    if (Near4(a, b, tol) || Near4(a, {-b.x, -b.y, -b.z, -b.w}, tol))
        return ::testing::AssertionSuccess();
    return Near4(a, b, tol);
}

// Fails unless the entries of two n-float arrays are within tol.
inline ::testing::AssertionResult NearArray(const f32* a, const f32* b, int n, f32 tol)
{
    for (int i = 0; i < n; ++i)
        if (!(std::fabs(a[i] - b[i]) <= tol))
            return ::testing::AssertionFailure() << "entry " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

// A uniformly distributed unit quaternion from a reference generator.
inline CVector4 RandomQuat(std::mt19937& gen)
{
    std::normal_distribution<f32> n(0.0f, 1.0f);
    CVector4 q = {n(gen), n(gen), n(gen), n(gen)};
    QuatNormalize(&q);
    return q;
}

// A vector with components uniform in [−s, s].
inline CVector3 RandomVec(std::mt19937& gen, f32 s)
{
    std::uniform_real_distribution<f32> u(-s, s);
    return {u(gen), u(gen), u(gen)};
}

// v scaled to unit length.
inline CVector3 Normalised3(const CVector3& v)
{
    return v * (1.0f / Length(v));
}

// Rotates v by q.
inline CVector3 Rotate(const CVector4& q, const CVector3& v)
{
    CVector3 out;
    QuatRotateVector(&out, v, q);
    return out;
}

// The rotation by angle (radians) about a unit axis.
inline CVector4 AxisAngle(const CVector3& axis, f32 angle)
{
    CVector4 q;
    QuatFromAxisAngle(&q, angle, axis);
    return q;
}

// The identity 3x3 matrix.
inline CMatrix33 Identity33()
{
    return {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
}

// The identity 4x4 matrix.
inline CMatrix44 Identity44()
{
    return {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
}
} // namespace NZyrEngine::testing
