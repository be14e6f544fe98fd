/*
 * Checks quaternion interpolation: slerp in single and double precision, powers and exponentials,
 * a normalised blend, squad and smooth damping. Most checks compare a result with a closed form,
 * an end point or a second way to the same value. Because q and −q are the same rotation, several
 * cases turn on the sign of the dot product, and the sign of the result is checked too. The
 * damping functions update the current rotation and the velocity through pointers, so a test keeps
 * separate copies when it runs two variants side by side.
 */
#include "numerics/interpolation.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

using namespace NZyrEngine;
using namespace NZyrEngine::testing;

namespace
{
// Gives the same rotation with the opposite sign, which turns a positive dot product negative and
// so forces the shorter-arc flip.
CVector4 Negated(const CVector4& q)
{
    return {-q.x, -q.y, -q.z, -q.w};
}

// Rotation angle in radians, twice the angle between the 4-vectors. The absolute value makes q and
// −q count as equal, and the clamp keeps a dot product rounded just above 1 from making acos
// return NaN. For 0.3 and 0.5 rad about one axis the dot is cos 0.1, so the result is 0.2.
f32 AngleBetween(const CVector4& a, const CVector4& b)
{
    return 2.0f * std::acos(std::fmin(std::fabs(Dot4(a, b)), 1.0f));
}

TEST(Slerp, EndsAndEqualInputs)
{
    const CVector4 q0 = AxisAngle(kUnitX, 0.3f);
    const CVector4 q1 = AxisAngle(Normalised3({1, 2, 3}), 1.7f);
    CVector4 out;
    QuatSlerp(&out, 0.0f, q0, q1);
    EXPECT_TRUE(Near4(out, q0, 1e-6f));
    QuatSlerp(&out, 1.0f, q0, q1);
    EXPECT_TRUE(Near4(out, q1, 1e-6f));
    // Through the shorter arc: t = 1 gives −q1 when q0·q1 < 0.
    QuatSlerp(&out, 1.0f, q0, Negated(q1));
    EXPECT_TRUE(Near4(out, q1, 1e-6f));
    // With equal or opposite inputs the sine of the arc is about zero and the blend weights would
    // divide by it, so the first end must come back unchanged, even at t = 1 with −q0 as the
    // second end.
    for (f32 t : {0.0f, 0.5f, 1.0f})
    {
        QuatSlerp(&out, t, q0, q0);
        EXPECT_TRUE(Near4(out, q0, 0.0f));
        QuatSlerp(&out, t, q0, Negated(q0));
        EXPECT_TRUE(Near4(out, q0, 0.0f));
    }
    // Constant angular speed.
    QuatSlerp(&out, 0.25f, q0, q1);
    EXPECT_NEAR(AngleBetween(q0, out), 0.25f * AngleBetween(q0, q1), 1e-5f);
    EXPECT_NEAR(Dot4(out, out), 1.0f, 1e-5f);
}

// The slerp with each end's sine taken on its own, as before the halfway blend learnt to take one sine: the reference
// it must equal to the bit.
CVector4 SlerpTakingBothSines(f32 t, const CVector4& q0, const CVector4& q1)
{
    f32 d = Dot4(q0, q1);
    f32 sign = 1.0f;
    if (d < 0.0f)
    {
        d = -d;
        sign = -1.0f;
    }
    // This is the sine of the angle between the inputs. The absolute value guards the root when
    // rounding puts d slightly above 1.
    const f32 s = std::sqrt(std::fabs(1.0f - d * d));
    // Avoids the division by s below. The pair (0.5, 0.5, 0.5, 0.5) and (0, 0, 0, 2) has d = 1 and
    // s = 0, so every t returns q0. A NaN s fails the comparison and flows on into the result.
    if (std::fabs(s) < kEps21)
        return q0;
    const f32 theta = std::atan2(s, d);
    // At t = 0.5 both sines have the argument 0.5 · theta, which is why one sine can serve both
    // weights without changing a bit.
    const f32 a = std::sin((1.0f - t) * theta) / s;
    const f32 b = sign * std::sin(t * theta) / s;
    return {a * q0.x + b * q1.x, a * q0.y + b * q1.y, a * q0.z + b * q1.z, a * q0.w + b * q1.w};
}

// Halfway and other blends of near, far, opposite and non-finite quaternion pairs: the same bits as the reference.
TEST(Slerp, HalfwayBlendKeepsEveryBit)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    const CVector4 q0 = AxisAngle(kUnitX, 0.3f);
    // The second and fourth pairs have negative dot products and take the sign flip; the fourth is
    // two rotations only about 0.08 rad apart, since −3.1 and 3.1 nearly meet at a half turn. The
    // third pair is so close that its dot product is about 1 in f32.
    const std::pair<CVector4, CVector4> pairs[] = {
        {q0, AxisAngle(Normalised3({1, 2, 3}), 1.7f)},
        {q0, Negated(AxisAngle(kUnitY, 2.9f))},
        {q0, AxisAngle(kUnitX, 0.3001f)},
        {AxisAngle(kUnitZ, -3.1f), AxisAngle(kUnitZ, 3.1f)},
        {q0, {0.1f, nan, 0.2f, 0.9f}},
        {{inf, 0.0f, 0.0f, 1.0f}, q0},
        {{0.5f, 0.5f, 0.5f, 0.5f}, {0.0f, 0.0f, 0.0f, 2.0f}},
    };
    // Counts results that differ from the first end, out of 7 pairs times 8 values of t = 56.
    // Without it, two functions that just returned their first input would agree everywhere and
    // pass.
    u32 blended = 0;
    for (const auto& [a, b] : pairs)
        for (const f32 t : {0.5f, 0.25f, 0.0f, 1.0f, -0.5f, 1.5f, 0.5000001f, nan})
        {
            CVector4 out;
            QuatSlerp(&out, t, a, b);
            const CVector4 reference = SlerpTakingBothSines(t, a, b);
            // Compares bytes because NaN never equals itself and −0 equals 0 under ==.
            EXPECT_EQ(std::memcmp(&out, &reference, sizeof(out)), 0) << "t " << t << " from " << a.x << " to " << b.x;
            blended += std::memcmp(&out, &a, sizeof(out)) != 0 ? 1 : 0;
        }
    // The blends moved away from the first end.
    EXPECT_GT(blended, 20u);
}

TEST(Slerp, DoublePrecisionBranches)
{
    // q0·q1 = 0.95: the normalised linear blend.
    const f64 c = 0.95, s = std::sqrt(1.0 - c * c);
    const CQuaternionD q0 = {0, 0, 0, 1}, q1 = {s, 0, 0, c};
    CQuaternionD out;
    QuatSlerpD(&out, 0.5, q0, q1);
    // Length of the unnormalised midpoint (0.5s, 0, 0, 0.5 + 0.5c), here √0.975 ≈ 0.987, by which
    // both components are divided.
    const f64 n = std::sqrt(0.25 * s * s + (0.5 + 0.5 * c) * (0.5 + 0.5 * c));
    EXPECT_NEAR(out.x, 0.5 * s / n, 1e-15);
    EXPECT_NEAR(out.w, (0.5 + 0.5 * c) / n, 1e-15);
    // q0·q1 = −0.95: slerp with the sign flip, ending on −q1.
    const CQuaternionD q2 = {s, 0, 0, -c};
    QuatSlerpD(&out, 1.0, q0, q2);
    EXPECT_NEAR(out.x, -s, 1e-12);
    EXPECT_NEAR(out.w, c, 1e-12);
    QuatSlerpD(&out, 0.5, q0, q2);
    // The arc runs from the identity to −q2 = (−s, 0, 0, c), an angle of atan2(s, c) ≈ 0.318, so
    // the midpoint lies at about 0.159 with a negative x.
    const f64 half = std::atan2(s, c) / 2.0;
    EXPECT_NEAR(out.w, std::cos(half), 1e-12);
    EXPECT_NEAR(out.x, -std::sin(half), 1e-12);
}

TEST(QuatPower, ExpPowAndNlerp)
{
    std::mt19937 gen(71);
    const CVector4 q = RandomQuat(gen);
    CVector4 out;
    QuatPow(kQuatIdentity, &out, 3.7f);
    EXPECT_TRUE(Near4(out, kQuatIdentity, 0.0f));
    QuatPow(q, &out, 0.0f);
    EXPECT_TRUE(Near4(out, kQuatIdentity, 0.0f));
    QuatPow(q, &out, 1.0f);
    EXPECT_TRUE(Near4(out, q, 1e-5f));
    CVector4 half, twice;
    QuatPow(q, &half, 0.5f);
    QuatMultiply(&twice, half, half);
    EXPECT_TRUE(Near4(twice, q, 1e-5f));
    // The exponential must ignore w, so a zero vector part gives exactly the identity. The vector
    // part holds half the rotation angle: 0.3 along x gives a turn of 0.6 rad.
    QuatExp({0.0f, 0.0f, 0.0f, 5.0f}, &out);
    EXPECT_TRUE(Near4(out, kQuatIdentity, 0.0f));
    QuatExp({0.3f, 0.0f, 0.0f, 0.0f}, &out);
    EXPECT_TRUE(Near4(out, AxisAngle(kUnitX, 0.6f), 1e-6f));

    // The product's dot with a equals b's w, cos 0.4 ≈ 0.92. It is positive, so a shorter-arc flip
    // cannot change the sign of the expected end.
    const CVector4 a = AxisAngle(kUnitZ, 0.4f), b = AxisAngle(kUnitX, 0.8f);
    CVector4 product;
    QuatMultiply(&product, a, b);
    QuatNlerpToProduct(&out, a, b, 1.0f);
    EXPECT_TRUE(Near4(out, product, 1e-6f));
    QuatNlerpToProduct(&out, a, b, 0.0f);
    EXPECT_TRUE(Near4(out, a, 1e-6f));
}

TEST(Squad, EndsAndReductionToSlerp)
{
    std::mt19937 gen(73);
    const CVector4 qi = RandomQuat(gen);
    CVector4 qn = RandomQuat(gen);
    // Slerp takes the shorter arc, so with a negative dot product the curve could end on −qn and
    // fail the comparison at t = 1.
    if (Dot4(qi, qn) < 0.0f)
        qn = Negated(qn);
    const CVector4 ai = RandomQuat(gen), an = RandomQuat(gen);
    CVector4 out, slerp;
    // The control points are random here because they must have no influence at either end.
    QuatSquad(&out, 0.0f, qi, ai, an, qn);
    EXPECT_TRUE(Near4(out, qi, 1e-6f));
    QuatSquad(&out, 1.0f, qi, ai, an, qn);
    EXPECT_TRUE(Near4(out, qn, 1e-6f));
    for (f32 t : {0.2f, 0.5f, 0.9f})
    {
        // With each control point equal to its own key, the curve between the controls is the
        // curve between the keys, so blending the two leaves a plain slerp.
        QuatSquad(&out, t, qi, qi, qn, qn);
        QuatSlerp(&slerp, t, qi, qn);
        EXPECT_TRUE(Near4(out, slerp, 1e-6f));
    }
}

TEST(Squad, ControlPointOfEvenlySpacedKeysIsTheKey)
{
    // Keys 0.3 rad apart about one axis: no curvature, so the control point is the key itself.
    const CVector3 axis = Normalised3({1, -1, 2});
    CVector4 control;
    // The key stands between its two neighbours in the argument list. The turns to them are −0.3
    // and +0.3 rad, which cancel.
    QuatSquadControlPoint(AxisAngle(axis, 0.2f), AxisAngle(axis, 0.5f), AxisAngle(axis, 0.8f), &control);
    EXPECT_TRUE(Near4(control, AxisAngle(axis, 0.5f), 1e-6f));
}

TEST(SmoothDamp, SnapsWithZeroSmoothTime)
{
    CVector4 current = AxisAngle(kUnitX, 1.0f), velocity = AxisAngle(kUnitY, 0.2f);
    const CVector4 target = AxisAngle(kUnitZ, 0.5f);
    QuatSmoothDamp(&current, target, &velocity, 0.0f, 0.016f);
    EXPECT_TRUE(Near4(current, target, 0.0f));
    EXPECT_TRUE(Near4(velocity, kQuatIdentity, 0.0f));
    // The first call already moved current onto the target, so it is set back; otherwise the NaN
    // smooth time would be checked on a rotation that had nowhere to go.
    current = AxisAngle(kUnitX, 1.0f);
    QuatSmoothDampExact(&current, target, &velocity, NAN, 0.016f);
    EXPECT_TRUE(Near4(current, target, 0.0f));
}

TEST(SmoothDamp, RestingOnTheTargetAndZeroTimeStepStayPut)
{
    const CVector4 target = AxisAngle(Normalised3({1, 2, 0}), 0.9f);
    // The velocity is itself a quaternion, and the identity means no motion.
    CVector4 current = target, velocity = kQuatIdentity;
    QuatSmoothDamp(&current, target, &velocity, 0.3f, 0.016f);
    EXPECT_TRUE(Near4(current, target, 1e-6f));
    EXPECT_TRUE(Near4(velocity, kQuatIdentity, 1e-6f));
    const CVector4 start = AxisAngle(kUnitY, -0.4f);
    current = start;
    QuatSmoothDamp(&current, target, &velocity, 0.3f, 0.0f);
    EXPECT_TRUE(Near4(current, start, 1e-6f));
}

TEST(SmoothDamp, FarTargetsTakeTheExactPath)
{
    const CVector4 target = kQuatIdentity;
    for (f32 degrees : {170.0f, 150.0f})
    {
        // Against the identity, d is just w: cos 85° ≈ 0.09 and cos 75° ≈ 0.26.
        const CVector4 start = AxisAngle(kUnitZ, degrees * kPi / 180.0f); // |d| < 0.3
        CVector4 a = start, va = AxisAngle(kUnitX, 0.05f);
        CVector4 b = start, vb = va;
        QuatSmoothDamp(&a, target, &va, 0.5f, 0.02f);
        QuatSmoothDampExact(&b, target, &vb, 0.5f, 0.02f);
        EXPECT_TRUE(Near4(a, b, 0.0f));
        EXPECT_TRUE(Near4(va, vb, 0.0f));
    }
    // Close to the target the approximate form runs, and it agrees with the exact one.
    const CVector4 start = AxisAngle(kUnitZ, 0.1f);
    CVector4 a = start, va = AxisAngle(kUnitX, 0.01f), b = start, vb = va;
    QuatSmoothDamp(&a, target, &va, 0.5f, 0.01f);
    QuatSmoothDampExact(&b, target, &vb, 0.5f, 0.01f);
    // A difference at zero tolerance shows that the two calls really took different paths; the
    // next check bounds how far apart they may be.
    EXPECT_FALSE(Near4(a, b, 0.0f));
    EXPECT_TRUE(SameRotation(a, b, 2e-3f));
}

TEST(SmoothDamp, ConvergesOnTheTarget)
{
    const CVector4 target = AxisAngle(Normalised3({0, 1, 1}), 1.0f);
    for (f32 degrees : {30.0f, 120.0f, 175.0f})
    {
        CVector4 current = AxisAngle(kUnitX, degrees * kPi / 180.0f), velocity = kQuatIdentity;
        // 600 steps of 1/60 s are 10 s, or 40 smooth times. The 175° start has a dot product of
        // about 0.04 with the target, so that run begins on the exact path and finishes on the
        // approximate one.
        for (int i = 0; i < 600; ++i)
            QuatSmoothDamp(&current, target, &velocity, 0.25f, 1.0f / 60.0f);
        EXPECT_LT(AngleBetween(current, target), 1e-3f) << degrees;
        // Small length errors must not build up over the 600 steps.
        EXPECT_NEAR(Dot4(current, current), 1.0f, 1e-4f);
    }
}
} // namespace
