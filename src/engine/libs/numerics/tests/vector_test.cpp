/*
 * Pins down the conventions and edge cases of the quaternion and vector functions: product order,
 * row-vector matrices, angle ranges, and what comes back for degenerate input. Most cases convert
 * a value one way and back, or compare the result with an independent route such as AxisAngle and
 * Rotate. Quaternions are written (x, y, z, w), with (0, 0, 0, 1) as the identity. Several cases
 * pass the same object as input and output, or prefill the output, to fix which entries a function
 * may touch and when it may write them.
 */
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace NZyrEngine;
using namespace NZyrEngine::testing;

namespace
{
TEST(Quaternion, ProductRotatesByTheRightFactorFirst)
{
    const CVector4 aboutZ = AxisAngle(kUnitZ, kPi / 2);
    const CVector4 aboutX = AxisAngle(kUnitX, kPi / 2);
    CVector4 q;
    QuatMultiply(&q, aboutX, aboutZ);
    // X turns into Y about Z first, then Y into Z about X.
    EXPECT_TRUE(Near3(Rotate(q, kUnitX), kUnitZ, 1e-6f));
    // The output may be one of the inputs.
    CVector4 a = aboutX;
    // Zero tolerance against the product written to a separate output: a component stored before
    // the inputs were fully read would show up here.
    QuatMultiply(&a, a, aboutZ);
    EXPECT_TRUE(Near4(a, q, 0.0f));
    CVector4 b = aboutZ;
    QuatMultiply(&b, aboutX, b);
    EXPECT_TRUE(Near4(b, q, 0.0f));
}

TEST(Quaternion, RotationAgreesWithTheRowVectorMatrix)
{
    std::mt19937 gen(7);
    for (int i = 0; i < 100; ++i)
    {
        const CVector4 q = RandomQuat(gen);
        const CVector3 v = RandomVec(gen, 10.0f);
        CMatrix33 m;
        QuatToMatrix33(&m, q);
        CVector3 byMatrix = v;
        // Vectors are rows multiplied from the left, v·M, so row i of the matrix is the image of
        // axis i. The transpose is the inverse of a rotation matrix, which is why it brings the
        // vector back below.
        byMatrix.MulMatrix33(m);
        EXPECT_TRUE(Near3(Rotate(q, v), byMatrix, 1e-5f));
        // Rows are the rotated axes.
        EXPECT_TRUE(Near3(Rotate(q, kUnitY), {m.m[3], m.m[4], m.m[5]}, 1e-6f));
        CMatrix33 t;
        QuatToMatrix33Transposed(&t, q);
        CVector3 back = byMatrix;
        back.MulMatrix33(t);
        EXPECT_TRUE(Near3(back, v, 1e-5f));
    }
}

TEST(Quaternion, InverseFallsBackToIdentityForTinyQuaternions)
{
    CVector4 out;
    // 2^-21 is about 4.768e-7, so this input sits just under the threshold and must give the
    // identity instead of a huge reciprocal.
    QuatInverse({0.0f, 0.0f, 0.0f, 0.00069f}, &out); // squared length 4.761e-7, below 2^-21
    EXPECT_TRUE(Near4(out, kQuatIdentity, 0.0f));
    // The inverse is the conjugate divided by the squared length: (-1, -2, -2, 4) / 25. Dividing
    // by the length 5 would be right only for a unit result, not for the product check below.
    QuatInverse({1.0f, 2.0f, 2.0f, 4.0f}, &out); // |q|² = 25
    EXPECT_TRUE(Near4(out, {-0.04f, -0.08f, -0.08f, 0.16f}, 1e-7f));
    CVector4 product;
    const CVector4 q = {1.0f, 2.0f, 2.0f, 4.0f};
    QuatMultiply(&product, q, out);
    EXPECT_TRUE(Near4(product, kQuatIdentity, 1e-6f));
}

TEST(Quaternion, RotationVectorRoundTrips)
{
    CVector4 q;
    // A zero vector has no direction to normalise, so the result must be exactly the identity,
    // with no NaN.
    QuatFromRotationVector(&q, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 1.0f);
    EXPECT_TRUE(Near3(QuatToRotationVector(kQuatIdentity), {0.0f, 0.0f, 0.0f}, 0.0f));

    // The lengths run from nearly zero to 1.5·√3, about 2.598. They stay below π, where each
    // rotation has a single rotation vector; a longer one could come back as the shorter turn the
    // other way.
    const CVector3 cases[] = {{1e-6f, 0.0f, 0.0f}, {0.3f, -0.2f, 0.1f}, {0.0f, 2.0f, 0.0f}, {1.5f, 1.5f, -1.5f}};
    for (const CVector3& v : cases)
    {
        QuatFromRotationVector(&q, v);
        EXPECT_NEAR(Dot4(q, q), 1.0f, 1e-6f);
        EXPECT_TRUE(Near3(QuatToRotationVector(q), v, 2e-6f));
        // The angle is the length and the axis the direction.
        const f32 len = Length(v);
        EXPECT_TRUE(SameRotation(q, AxisAngle(v * (1.0f / len), len), 1e-6f));
    }
}

TEST(Quaternion, DoublePrecisionRotationVectorRoundTrips)
{
    const f64 v[3] = {0.4, -1.1, 0.7};
    CQuaternionD q;
    QuatFromRotationVectorD(&q, v);
    // These tolerances lie far below f32 resolution, so a step that passed through single
    // precision would fail.
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-15);
    f64 back[3];
    QuatToRotationVectorD(q, back);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(back[i], v[i], 1e-14);
    const f64 zero[3] = {0.0, 0.0, 0.0};
    QuatFromRotationVectorD(&q, zero);
    EXPECT_EQ(q.w, 1.0);
    EXPECT_EQ(q.x, 0.0);
}

TEST(Quaternion, AxisAngleOfTheIdentityIsZeroAboutX)
{
    // The starting values differ from the expected ones, so both outputs must be written even
    // though the identity has no axis of its own.
    f32 angle = -1.0f;
    CVector3 axis = {0.0f, 0.0f, 0.0f};
    QuatToAxisAngle(kQuatIdentity, &angle, &axis);
    EXPECT_EQ(angle, 0.0f);
    EXPECT_TRUE(Near3(axis, kUnitX, 0.0f));
    QuatToAxisAngle(AxisAngle(kUnitY, 1.25f), &angle, &axis);
    EXPECT_NEAR(angle, 1.25f, 1e-6f);
    EXPECT_TRUE(Near3(axis, kUnitY, 1e-6f));
}

TEST(Quaternion, FromToRotation)
{
    CVector4 q;
    QuatFromToRotation(&q, kUnitX, kUnitX);
    EXPECT_TRUE(Near4(q, kQuatIdentity, 0.0f));
    // Opposite vectors invent no rotation.
    QuatFromToRotation(&q, kUnitX, -kUnitX);
    EXPECT_TRUE(Near4(q, kQuatIdentity, 0.0f));
    // 179.9 degrees apart: close to a half turn about the common normal (the cosine is clamped at −(1 − 2^-17),
    // which limits the turn to about 179.3 degrees).
    const f32 angle = 179.9f * kPi / 180.0f;
    const CVector3 b = {std::cos(angle), std::sin(angle), 0.0f};
    QuatFromToRotation(&q, kUnitX, b);
    f32 got;
    CVector3 axis;
    QuatToAxisAngle(q, &got, &axis);
    // The comparison is with π, not with the requested 179.9 degrees. The allowance of 0.8
    // degrees, about 0.014 radians, covers that gap as well as the clamp.
    EXPECT_NEAR(got, kPi, 0.8f * kPi / 180.0f);
    EXPECT_TRUE(Near3(axis, kUnitZ, 1e-6f));
    EXPECT_TRUE(Near3(Rotate(q, kUnitX), b, 0.01f));
    // Away from the clamp the rotation is exact.
    const CVector3 c = {std::cos(2.0f), std::sin(2.0f), 0.0f};
    QuatFromToRotation(&q, kUnitX, c);
    EXPECT_TRUE(Near3(Rotate(q, kUnitX), c, 1e-6f));
}

TEST(Quaternion, TwistKeepsTheRotationAboutTheAxis)
{
    CVector4 swing = AxisAngle(kUnitX, 0.4f);
    CVector4 twist = AxisAngle(kUnitZ, 0.9f);
    CVector4 q;
    QuatMultiply(&q, swing, twist);
    CVector4 out;
    // The twist about Z of swing(X) ⊗ twist(Z) is the twist (the axis need not be unit).
    QuatTwist(q, {0.0f, 0.0f, 3.0f}, &out);
    EXPECT_TRUE(SameRotation(out, twist, 1e-6f));
    // A rotation about Z has no twist about X.
    QuatTwist(twist, kUnitX, &out);
    EXPECT_TRUE(Near4(out, {0.0f, 0.0f, 0.0f, 1.0f}, 1e-6f));
    // A zero axis keeps only the scalar part.
    QuatTwist(q, {0.0f, 0.0f, 0.0f}, &out);
    EXPECT_TRUE(Near4(out, kQuatIdentity, 1e-6f));
    // Output aliasing the input.
    out = q;
    QuatTwist(out, kUnitZ, &out);
    EXPECT_TRUE(SameRotation(out, twist, 1e-6f));
}

TEST(Quaternion, EulerAnglesTurnRollThenPitchThenYaw)
{
    const f32 yaw = 0.7f, pitch = -0.4f, roll = 1.1f;
    CVector4 q;
    QuatFromEulerAngles(&q, yaw, pitch, roll);
    const CVector3 v = {0.3f, -1.2f, 2.0f};
    // Nested single-axis rotations give the reference without using a quaternion product. The
    // innermost one, roll about Z, acts on the vector first.
    const CVector3 expected =
        Rotate(AxisAngle(kUnitY, yaw), Rotate(AxisAngle(kUnitX, pitch), Rotate(AxisAngle(kUnitZ, roll), v)));
    EXPECT_TRUE(Near3(Rotate(q, v), expected, 1e-5f));
}

// Input angles in radians, followed by the angles expected back, which differ where one rotation
// has several descriptions.
struct SEulerCase
{
    f32 yaw, pitch, roll;
    f32 expectYaw, expectPitch, expectRoll;
};

TEST(Quaternion, EulerAnglesRoundTrip)
{
    // In the third row a roll of -2.9 lies below -π/2, so it returns as -2.9 + 2π, about 3.383. In
    // the last row pitch is 90 degrees and only yaw minus roll matters: 0.3 - 0.1 gives yaw 0.2
    // with roll 0.
    const SEulerCase cases[] = {
        {0.3f, 0.2f, 0.1f, 0.3f, 0.2f, 0.1f},
        {-2.0f, 1.2f, 0.5f, -2.0f, 1.2f, 0.5f},
        // Roll comes back in [−π/2, 3π/2].
        {0.3f, 0.2f, -2.9f, 0.3f, 0.2f, -2.9f + 2.0f * kPi},
        // Pitch at 90 degrees: roll folds into yaw.
        {0.3f, kPi / 2, 0.1f, 0.2f, kPi / 2, 0.0f},
    };
    for (const SEulerCase& c : cases)
    {
        CVector4 q;
        QuatFromEulerAngles(&q, c.yaw, c.pitch, c.roll);
        f32 yaw, pitch, roll;
        QuatToEulerAngles(q, &yaw, &pitch, &roll);
        EXPECT_NEAR(yaw, c.expectYaw, 1e-5f) << c.yaw << " " << c.pitch << " " << c.roll;
        EXPECT_NEAR(pitch, c.expectPitch, 1e-5f) << c.yaw << " " << c.pitch << " " << c.roll;
        EXPECT_NEAR(roll, c.expectRoll, 1e-5f) << c.yaw << " " << c.pitch << " " << c.roll;
        CVector4 again;
        QuatFromEulerAngles(&again, yaw, pitch, roll);
        // Rebuilding from the returned angles must give the same rotation, also in the rows where
        // the angles themselves changed.
        EXPECT_TRUE(SameRotation(again, q, 1e-5f));
    }
    // A non-unit quaternion is normalised first.
    CVector4 q;
    QuatFromEulerAngles(&q, 0.3f, 0.2f, 0.1f);
    const CVector4 scaled = {q.x * 3.0f, q.y * 3.0f, q.z * 3.0f, q.w * 3.0f};
    f32 yaw, pitch, roll;
    QuatToEulerAngles(scaled, &yaw, &pitch, &roll);
    EXPECT_NEAR(yaw, 0.3f, 1e-5f);
    EXPECT_NEAR(pitch, 0.2f, 1e-5f);
    EXPECT_NEAR(roll, 0.1f, 1e-5f);
}

TEST(Quaternion, FromRotationMatrixCoversEveryBranch)
{
    std::mt19937 gen(11);
    // Random rotations, plus half turns about each axis (trace −1) and the 120-degree turn about (1, 1, 1), whose
    // matrix has a zero trace and three equal diagonal entries (the x branch).
    CVector4 cases[64];
    // The 60 random rotations and the four fixed ones fill the 64 slots exactly. The loop below
    // visits the whole array, so the counts have to change together.
    int n = 0;
    for (; n < 60; ++n)
        cases[n] = RandomQuat(gen);
    cases[n++] = {1.0f, 0.0f, 0.0f, 0.0f};
    cases[n++] = {0.0f, 1.0f, 0.0f, 0.0f};
    cases[n++] = {0.0f, 0.0f, 1.0f, 0.0f};
    cases[n++] = {0.5f, 0.5f, 0.5f, 0.5f};
    for (const CVector4& q : cases)
    {
        CMatrix33 m;
        QuatToMatrix33(&m, q);
        CVector4 back;
        QuatFromMatrix33(&back, m);
        EXPECT_TRUE(SameRotation(back, q, 2e-6f));
    }
    CMatrix33 m;
    QuatToMatrix33(&m, {0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_EQ(m.m[0] + m.m[4] + m.m[8], 0.0f);
    CVector4 back;
    QuatFromMatrix33(&back, m);
    EXPECT_EQ(back.x, 0.5f); // the x branch writes r/2 with r = 1 exactly
}

TEST(Quaternion, RotationRowsFillOnlyTheUpperLeftBlock)
{
    const CVector4 q = AxisAngle(kUnitZ, 0.5f);
    CMatrix44 m;
    for (f32& v : m.m)
        v = 7.0f;
    QuatToRotationRows(&m, q);
    CMatrix33 r;
    QuatToMatrix33(&r, q);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(NearArray(m.m + i * 4, r.m + i * 3, 3, 0.0f));
        // The 7s must survive in the fourth column and the fourth row: a caller that wants an
        // affine matrix has to set those entries itself.
        EXPECT_EQ(m.m[i * 4 + 3], 7.0f);
        EXPECT_EQ(m.m[12 + i], 7.0f);
    }
    QuatToMatrix44Transposed(&m, q);
    QuatToMatrix33Transposed(&r, q);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(NearArray(m.m + i * 4, r.m + i * 3, 3, 0.0f));
    EXPECT_EQ(m.m[15], 7.0f);
}

TEST(Vector3, BarycentricWeights)
{
    const CVector3 a = {0.0f, 0.0f, 0.0f}, b = {4.0f, 0.0f, 0.0f}, c = {0.0f, 2.0f, 1.0f};
    // A point off the plane uses its projection.
    const CVector3 inPlane = a * 0.2f + b * 0.3f + c * 0.5f;
    // Adding a quarter of the normal (0, -4, 8) moves the point from (1.2, 1, 0.5) to (1.2, 0,
    // 2.5) without changing its projection, so the weights stay 0.2, 0.3 and 0.5.
    const CVector3 off = inPlane + Cross(b - a, c - a) * 0.25f;
    f32 wa, wb, wc;
    EXPECT_TRUE(CVector3::Barycentric(off, a, b, c, &wa, &wb, &wc));
    EXPECT_NEAR(wa, 0.2f, 1e-6f);
    EXPECT_NEAR(wb, 0.3f, 1e-6f);
    EXPECT_NEAR(wc, 0.5f, 1e-6f);
    // A degenerate triangle gives a third each.
    EXPECT_FALSE(CVector3::Barycentric(off, a, b, b * 2.0f, &wa, &wb, &wc));
    EXPECT_EQ(wa, 0.33333334f);
    EXPECT_EQ(wb, 0.33333334f);
    EXPECT_EQ(wc, 0.33333334f);
}

TEST(Vector3, AnyPerpendicularZeroesTheSmallestComponent)
{
    struct SCase
    {
        CVector3 v, expect;
    };
    // The other two components are swapped and one is negated: (3, 2, 1) gives (-2, 3, 0). Size is
    // judged by magnitude, so -4 in the last row is not the smallest, and x is the one zeroed for
    // (1, 1, 1). The result is not normalised, and a zero vector yields zero.
    const SCase cases[] = {
        {{3.0f, 2.0f, 1.0f}, {-2.0f, 3.0f, 0.0f}},   {{3.0f, 1.0f, 2.0f}, {-2.0f, 0.0f, 3.0f}},
        {{1.0f, 3.0f, 2.0f}, {0.0f, -2.0f, 3.0f}},   {{2.0f, 3.0f, 1.0f}, {-3.0f, 2.0f, 0.0f}},
        {{2.0f, 1.0f, 3.0f}, {-3.0f, 0.0f, 2.0f}},   {{0.0f, 0.0f, 5.0f}, {0.0f, -5.0f, 0.0f}},
        {{1.0f, 1.0f, 1.0f}, {0.0f, -1.0f, 1.0f}},   {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {{-4.0f, 0.5f, 0.0f}, {-0.5f, -4.0f, 0.0f}},
    };
    for (const SCase& c : cases)
    {
        const CVector3 p = CVector3::AnyPerpendicular(c.v);
        EXPECT_TRUE(Near3(p, c.expect, 0.0f)) << c.v.x << " " << c.v.y << " " << c.v.z;
        EXPECT_EQ(Dot(p, c.v), 0.0f);
    }
}
} // namespace
