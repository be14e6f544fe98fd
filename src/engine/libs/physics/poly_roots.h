#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The real roots of a polynomial kept in the half-open interval [lo, hi), in the order they were found (not
// sorted). Entries past count keep what the caller put there.
struct SPhRootSet
{
    f64 lo = 0.0;
    f64 hi = 1.0;
    i32 count = 0;
    f64 roots[3] = {0.0, 0.0, 0.0};

    // Keeps r when lo <= r < hi and fewer than three roots are kept.
    void Accept(f64 r);
};

// Real roots of a3 t^3 + a2 t^2 + a1 t + a0 = 0 in [lo, hi), in double precision: count is reset first; with
// |a3| <= 1e-4 the quadratic is solved instead. Cardano's form: one root for a positive discriminant, three
// (trigonometric form) for a negative one, a double root when it is within 2^-51 of zero.
void PhSolveCubic(SPhRootSet* roots, f64 a0, f64 a1, f64 a2, f64 a3);
// Real roots of a2 t^2 + a1 t + a0 = 0 in [lo, hi), appended without resetting count; with |a2| <= 1e-5 the
// linear root -a0 / a1.
void PhSolveQuadratic(SPhRootSet* roots, f64 a0, f64 a1, f64 a2);
} // namespace NZyrEngine
