// Cubic and quadratic roots in an interval.
#include "physics/poly_roots.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f64 kRootEps = 4.440892098500626e-16;
constexpr f64 kCubicThreshold = 9.999999747378752e-05;
constexpr f64 kQuadraticThreshold = 9.999999747378752e-06;
constexpr f64 kOneThird = 0.3333333333333333;
constexpr f64 kOneTwentySeventh = 0.037037037037037035;
constexpr f64 kSqrt3 = 1.7320508075688772;

f64 SignedCubeRoot(f64 x)
{
    // pow returns NaN for a negative base with a fractional exponent, so the root is taken of |x|
    // and the sign put back.
    const f64 r = std::pow(std::fabs(x), kOneThird);
    return x < 0.0 ? -r : r;
}
} // namespace

void SPhRootSet::Accept(f64 r)
{
    // NaN fails both comparisons and is never kept.
    if (lo <= r && r < hi && count < 3)
        roots[count++] = r;
}

void PhSolveQuadratic(SPhRootSet* roots, f64 a0, f64 a1, f64 a2)
{
    if (std::fabs(a2) > kQuadraticThreshold)
    {
        f64 disc = a1 * a1 - 4.0 * a0 * a2;
        if (std::fabs(disc) <= kRootEps)
            disc = 0.0;
        else if (disc < 0.0)
            return;
        const f64 h = 0.5 / a2;
        if (disc == 0.0)
        {
            roots->Accept(-a1 * h);
            return;
        }
        const f64 s = std::sqrt(disc);
        roots->Accept((-a1 - s) * h);
        roots->Accept((s - a1) * h);
        return;
    }
    // With a1 = 0 this is an infinity or NaN, which Accept drops for finite bounds, so a constant
    // polynomial reports no root.
    roots->Accept(-a0 / a1);
}

void PhSolveCubic(SPhRootSet* roots, f64 a0, f64 a1, f64 a2, f64 a3)
{
    roots->count = 0;
    if (!(std::fabs(a3) > kCubicThreshold))
    {
        PhSolveQuadratic(roots, a0, a1, a2);
        return;
    }
    const f64 f = 1.0 / a3;
    const f64 b = a2 * f;
    const f64 c = a1 * f;
    const f64 d = a0 * f;
    // Substituting t = y - e removes the square term and leaves y^3 + p y + 2 q2 = 0; e is
    // subtracted again from each root below.
    const f64 e = b * kOneThird;
    const f64 p = c - e * b;
    const f64 q2 = ((2.0 * b * b - 9.0 * c) * b * kOneTwentySeventh + d) * 0.5;
    const f64 D = p * p * p * kOneTwentySeventh + q2 * q2;
    if (std::fabs(D) > kRootEps && D > 0.0)
    {
        const f64 s = std::sqrt(D);
        roots->Accept(SignedCubeRoot(s - q2) + SignedCubeRoot(-q2 - s) - e);
    }
    else if (std::fabs(D) > kRootEps && D < 0.0)
    {
        // For roots 0.25, 0.5 and 0.75, e = -0.5, p = -0.0625 and q2 = 0, so r is about 0.144 and
        // theta is 30 degrees: the calls offer 0.75, 0.25 and 0.5 in that order.
        const f64 r = std::sqrt(-p / 3.0);
        const f64 theta = std::atan2(std::sqrt(-D), -q2) / 3.0;
        const f64 c0 = std::cos(theta);
        const f64 s0 = std::sin(theta);
        roots->Accept(2.0 * r * c0 - e);
        roots->Accept(-e - r * (c0 + kSqrt3 * s0));
        roots->Accept(-e - r * (c0 - kSqrt3 * s0));
    }
    else if (std::fabs(D) <= kRootEps)
    {
        // m is the cube root of -q2, giving the simple root 2m - e and the double root -m - e. A
        // triple root has m = 0 and is offered twice.
        const f64 m = q2 >= 0.0 ? -std::pow(q2, kOneThird) : std::pow(-q2, kOneThird);
        roots->Accept(2.0 * m - e);
        roots->Accept(-m - e);
    }
}
} // namespace NZyrEngine
