/*
 * Blends, raises to powers and smooths unit quaternions. QuatLog and QuatExp, joined in QuatPow,
 * scale the angle of a rotation, while QuatSlerp weights two quaternions by sines and is applied
 * three times by QuatSquad. The two smoothing forms share SmoothDampSetup and take the same damped
 * step, one with normalised linear blends and one with exact powers. No state is kept between
 * calls: the caller holds current and velocity and passes both back for the next step.
 */
#include "numerics/interpolation.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Quaternions closer than this (in |q0·q1| sense, 0.9 widened from single precision) blend linearly in QuatSlerpD.
constexpr f64 kSlerpDLinear = 0.8999999761581421;
// Below this |current·target| the smoothing switches to exact powers.
constexpr f32 kSmoothExactBelow = 0.3f;

// The logarithm of a unit quaternion: half its rotation vector, in (x, y, z) with w = 0.
CVector4 QuatLog(const CVector4& q)
{
    // Rounding can push w just past 1, where acos gives NaN; the vector part is then close to zero
    // and serves as its own logarithm.
    if (std::fabs(q.w) >= 1.0f)
        return {q.x, q.y, q.z, 0.0f};
    const f32 theta = std::acos(q.w);
    const f32 s = std::sin(theta);
    // The vector part has length sin θ, so θ / sin θ stretches it to length θ. The ratio tends to
    // 1 as θ goes to 0, which replaces 0 / 0.
    const f32 k = std::fabs(s) >= kEps21 ? theta / s : 1.0f;
    return {q.x * k, q.y * k, q.z * k, 0.0f};
}

CVector4 Scaled(const CVector4& q, f32 s)
{
    return {q.x * s, q.y * s, q.z * s, q.w * s};
}

CVector4 Power(const CVector4& q, f32 exponent)
{
    CVector4 out;
    QuatPow(q, &out, exponent);
    return out;
}

CVector4 Product(const CVector4& a, const CVector4& b)
{
    CVector4 out;
    QuatMultiply(&out, a, b);
    return out;
}

// The shared first steps of both smoothing forms. False when the smoothing is done (a zero smooth time snaps);
// otherwise writes ω, x = ω·h, the decay k and the relative rotation C on the shorter path.
bool SmoothDampSetup(CVector4* current, const CVector4& target, CVector4* velocity, f32 smoothTime, f32 timeStep,
                     f32* omega, f32* x, f32* k, f32* d, CVector4* c)
{
    // NaN would otherwise spread through ω into both outputs, so it snaps like zero. For other
    // values k approximates exp(-x): T = 0.2 and h = 0.02 give ω = 10, x = 0.2 and k = 1 /
    // 1.22108, about 0.819.
    if (smoothTime == 0.0f || std::isnan(smoothTime))
    {
        *current = target;
        *velocity = kQuatIdentity;
        return false;
    }
    *omega = 2.0f / smoothTime;
    *x = *omega * timeStep;
    *k = 1.0f / (1.0f + *x + 0.48f * *x * *x + 0.235f * *x * *x * *x);
    *d = Dot4(*current, target);
    *c = Product(QuatConjugate(target), *current);
    // The w of C equals d, so a negative d means the long way round. Negating all four components
    // keeps the rotation and turns w positive.
    if (*d <= 0.0f)
        *c = Scaled(*c, -1.0f);
    return true;
}
} // namespace

CVector4* QuatSlerp(CVector4* out, f32 t, const CVector4& q0, const CVector4& q1)
{
    f32 d = Dot4(q0, q1);
    f32 sign = 1.0f;
    if (d < 0.0f)
    {
        d = -d;
        sign = -1.0f;
    }
    // For equal inputs 1 - d² can round to just below zero; fabs keeps sqrt from returning NaN.
    const f32 s = std::sqrt(std::fabs(1.0f - d * d));
    if (std::fabs(s) < kEps21)
    {
        *out = q0;
        return out;
    }
    const f32 theta = std::atan2(s, d);
    const f32 angle0 = (1.0f - t) * theta;
    const f32 angle1 = t * theta;
    const f32 sin0 = std::sin(angle0);
    // The halfway blend's two angles are one: its sine is taken once (the same bits for the same argument).
    const f32 sin1 = std::memcmp(&angle0, &angle1, sizeof(f32)) == 0 ? sin0 : std::sin(angle1);
    // With d = 0.5, θ is 60 degrees and s is 0.866, so t = 0.5 gives both weights 0.5 / 0.866 =
    // 0.577. At t = 1 the result is sign·q1, the same rotation as q1.
    const f32 a = sin0 / s;
    const f32 b = sign * sin1 / s;
    *out = {a * q0.x + b * q1.x, a * q0.y + b * q1.y, a * q0.z + b * q1.z, a * q0.w + b * q1.w};
    return out;
}

CQuaternionD* QuatSlerpD(CQuaternionD* out, f64 t, const CQuaternionD& q0, const CQuaternionD& q1)
{
    const f64 d = q0.x * q1.x + q0.y * q1.y + q0.z * q1.z + q0.w * q1.w;
    // The test takes the signed d: at d = -0.95 the quaternions are nearly opposite, a straight
    // blend would pass close to zero, and the spherical path below handles them through sign.
    if (d >= kSlerpDLinear)
    {
        CQuaternionD r = {q0.x + t * (q1.x - q0.x), q0.y + t * (q1.y - q0.y), q0.z + t * (q1.z - q0.z),
                          q0.w + t * (q1.w - q0.w)};
        const f64 n = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
        *out = {r.x / n, r.y / n, r.z / n, r.w / n};
        return out;
    }
    const f64 m = std::fabs(d);
    const f64 sign = d < 0.0 ? -1.0 : 1.0;
    const f64 s = std::sqrt(std::fabs(1.0 - m * m));
    // Written as a negated comparison so that a NaN s also returns q0.
    if (!(s >= kEps21))
    {
        *out = q0;
        return out;
    }
    const f64 theta = std::atan2(s, m);
    const f64 a = std::sin((1.0 - t) * theta) / s;
    const f64 b = sign * std::sin(t * theta) / s;
    *out = {a * q0.x + b * q1.x, a * q0.y + b * q1.y, a * q0.z + b * q1.z, a * q0.w + b * q1.w};
    return out;
}

CVector4* QuatNlerpToProduct(CVector4* out, const CVector4& a, const CVector4& b, f32 t)
{
    // The product is complete before out is written. t is not clamped: the smoothing passes ω
    // here, which extrapolates past the product whenever smoothTime is below 2.
    const CVector4 p = Product(a, b);
    *out = {a.x + t * (p.x - a.x), a.y + t * (p.y - a.y), a.z + t * (p.z - a.z), a.w + t * (p.w - a.w)};
    QuatNormalize(out);
    return out;
}

CVector4* QuatExp(const CVector4& v, CVector4* out)
{
    const f32 n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    const f32 s = std::sin(n);
    const f32 k = std::fabs(s) >= kEps21 ? s / n : 1.0f;
    *out = {v.x * k, v.y * k, v.z * k, std::cos(n)};
    return out;
}

CVector4* QuatPow(const CVector4& q, CVector4* out, f32 exponent)
{
    // Exponent 0.5 on a 90 degree rotation halves the logarithm's length from 0.785 to 0.393,
    // giving a 45 degree rotation.
    return QuatExp(Scaled(QuatLog(q), exponent), out);
}

CVector4* QuatSquad(CVector4* out, f32 t, const CVector4& qi, const CVector4& ai, const CVector4& aNext,
                    const CVector4& qNext)
{
    CVector4 keys, controls;
    QuatSlerp(&keys, t, qi, qNext);
    QuatSlerp(&controls, t, ai, aNext);
    // The weight 2t(1 - t) is 0 at both ends, so the curve meets the keys there, and peaks at 0.5
    // for t = 0.5, where the controls pull hardest.
    return QuatSlerp(out, 2.0f * t * (1.0f - t), keys, controls);
}

CVector4* QuatSquadControlPoint(const CVector4& qPrev, const CVector4& qi, const CVector4& qNext, CVector4* out)
{
    // The conjugate is the inverse only for a unit qi. QuatLog does not choose the shorter arc, so
    // neighbours should have a non-negative dot product with qi. Neighbours placed evenly on
    // either side cancel in the sum and leave qi itself.
    const CVector4 inverse = QuatConjugate(qi);
    const CVector4 toPrev = QuatLog(Product(inverse, qPrev));
    const CVector4 toNext = QuatLog(Product(inverse, qNext));
    const CVector4 sum = {-(toPrev.x + toNext.x) * 0.25f, -(toPrev.y + toNext.y) * 0.25f,
                          -(toPrev.z + toNext.z) * 0.25f, 0.0f};
    CVector4 e;
    QuatExp(sum, &e);
    return QuatMultiply(out, qi, e);
}

void QuatSmoothDamp(CVector4* current, const CVector4& target, CVector4* velocity, f32 smoothTime, f32 timeStep)
{
    f32 omega, x, k, d;
    CVector4 c;
    if (!SmoothDampSetup(current, target, velocity, smoothTime, timeStep, &omega, &x, &k, &d, &c))
        return;
    // Past this point |d| is at least 0.3, a turn of at most about 145 degrees. Setup has not
    // changed current or velocity, so the exact form can start over from the same inputs.
    if (d > -kSmoothExactBelow && d < kSmoothExactBelow)
    {
        QuatSmoothDampExact(current, target, velocity, smoothTime, timeStep);
        return;
    }
    CVector4 t1;
    // Approximates velocity ⊗ C^ω; the next blend approximates C ⊗ t1^h, and the one into current
    // target ⊗ n^k.
    QuatNlerpToProduct(&t1, *velocity, c, omega);
    const CVector4 ct1 = Product(c, t1);
    CVector4 n = {c.x + timeStep * (ct1.x - c.x), c.y + timeStep * (ct1.y - c.y), c.z + timeStep * (ct1.z - c.z),
                  c.w + timeStep * (ct1.w - c.w)};
    QuatNormalize(&n);
    QuatNlerpToProduct(current, target, n, k);
    const f32 s1 = t1.w >= 0.0f ? -x : x;
    const CVector4 q = {s1 * t1.x, s1 * t1.y, s1 * t1.z, 1.0f + s1 * (t1.w - 1.0f)};
    const CVector4 p = Product(q, *velocity);
    const f32 s2 = p.w >= 0.0f ? k : -k;
    *velocity = {s2 * p.x, s2 * p.y, s2 * p.z, 1.0f + s2 * (p.w - 1.0f)};
}

void QuatSmoothDampExact(CVector4* current, const CVector4& target, CVector4* velocity, f32 smoothTime, f32 timeStep)
{
    f32 omega, x, k, d;
    CVector4 c;
    if (!SmoothDampSetup(current, target, velocity, smoothTime, timeStep, &omega, &x, &k, &d, &c))
        return;
    // This is the scalar spring step with sums turned into products and factors into exponents: t1
    // = v + ω·c, n = c + h·t1, and the new position is target + k·n.
    const CVector4 t1 = Product(*velocity, Power(c, omega));
    const CVector4 n = Product(c, Power(t1, timeStep));
    *current = Product(target, Power(n, k));
    // The new velocity is (t1^-x ⊗ velocity)^k. The argument is a finished temporary before
    // QuatPow writes, so reading and writing velocity in one call works.
    QuatPow(Product(QuatConjugate(Power(t1, x)), *velocity), velocity, k);
}
} // namespace NZyrEngine
