#pragma once

#include "base/types.h"
#include "numerics/vector.h"
#include "physics/medium_params.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NZyrEngine
{
// An 18-plane bounding volume: the ranges of a volume along nine axes, x, y,
// z, x+y, x+z, y+z, x-y, x-z and y-z (the diagonals are not normalised: the
// x+y range is the range of x+y over the volume). Minima first, then maxima.
// Empty: every minimum +infinity, every maximum -infinity.
struct SPhDop18
{
    static constexpr u32 kAxes = 9;
    // Diagonal widening for a distance d along the axes: d x sqrt(2).
    static constexpr f32 kDiagonalScale = 1.4142135f;

    f32 min[kAxes] = {kPhInfinity, kPhInfinity, kPhInfinity, kPhInfinity, kPhInfinity,
                      kPhInfinity, kPhInfinity, kPhInfinity, kPhInfinity};
    f32 max[kAxes] = {-kPhInfinity, -kPhInfinity, -kPhInfinity, -kPhInfinity, -kPhInfinity,
                      -kPhInfinity, -kPhInfinity, -kPhInfinity, -kPhInfinity};

    // The DOP of the axis-aligned box [lo, hi].
    static SPhDop18 FromBox(const CVector3& lo, const CVector3& hi);
    // FromBox, Overlaps and AddPoint one axis at a time: the portable paths, equal to the vector ones bit for bit.
    static SPhDop18 FromBoxPortable(const CVector3& lo, const CVector3& hi);
    static bool OverlapsPortable(const SPhDop18& a, const SPhDop18& b);
    void AddPointPortable(const CVector3& p);
    // The DOP of a sphere.
    static SPhDop18 FromSphere(const CVector3& centre, f32 radius);
    // True when on all nine axes each maximum is at least the other's minimum.
    static bool Overlaps(const SPhDop18& a, const SPhDop18& b);
    // The smallest DOP holding a and b.
    static SPhDop18 Merge(const SPhDop18& a, const SPhDop18& b);
    // Widens a and b in place by d (d x sqrt(2) on the diagonals) and tests them for overlap.
    static bool WidenAndOverlap(SPhDop18* a, SPhDop18* b, f32 d);
    // Grows the DOP to hold point p.
    void AddPoint(const CVector3& p);
    // Moves the DOP by offset o: every axis's projection of o is added to its minimum and maximum.
    void Translate(const CVector3& o);
    // Grows the DOP by d on x, y, z and d x sqrt(2) on the diagonals; an empty DOP stays empty.
    void Grow(f32 d);
    // True when no point was ever added (the first minimum above the first maximum).
    bool IsEmpty() const { return !(min[0] <= max[0]); }
    // The nine axis values of a point.
    static void Project(const CVector3& p, f32 out[kAxes]);
};

// Inline: the mid phase and the cell walks test many pairs of DOPs, most of them in loops.
inline bool SPhDop18::Overlaps(const SPhDop18& a, const SPhDop18& b)
{
#if defined(__SSE2__)
    // Axes 0-3 and 4-7 four at a time, axis 8 alone; the ordered compares fail on a NaN bound as the portable
    // test does.
    const __m128 first = _mm_and_ps(_mm_cmpge_ps(_mm_loadu_ps(b.max), _mm_loadu_ps(a.min)),
                                    _mm_cmpge_ps(_mm_loadu_ps(a.max), _mm_loadu_ps(b.min)));
    const __m128 second = _mm_and_ps(_mm_cmpge_ps(_mm_loadu_ps(b.max + 4), _mm_loadu_ps(a.min + 4)),
                                     _mm_cmpge_ps(_mm_loadu_ps(a.max + 4), _mm_loadu_ps(b.min + 4)));
    return _mm_movemask_ps(_mm_and_ps(first, second)) == 0xF && b.max[8] >= a.min[8] && a.max[8] >= b.min[8];
#else
    return OverlapsPortable(a, b);
#endif
}

#if defined(__SSE2__)
// Writes the DOP's 18 bounds from six groups of lanes: lanes 0-2 of low[g] are minima 3g to 3g + 2 and those of
// high[g] maxima 3g to 3g + 2 (lane 3 unused). Each group is stored over the next group's first lane, in axis
// order, so every bound ends as its own lane; the last group goes as two lanes and one so that nothing past the
// DOP is written.
inline void PhStoreDopLanes(SPhDop18* out, const __m128 low[3], const __m128 high[3])
{
    static_assert(sizeof(SPhDop18) == 2 * SPhDop18::kAxes * sizeof(f32) &&
                  offsetof(SPhDop18, max) == SPhDop18::kAxes * sizeof(f32));
    f32* bounds = reinterpret_cast<f32*>(out);
    _mm_storeu_ps(bounds, low[0]);
    _mm_storeu_ps(bounds + 3, low[1]);
    _mm_storeu_ps(bounds + 6, low[2]);
    _mm_storeu_ps(bounds + 9, high[0]);
    _mm_storeu_ps(bounds + 12, high[1]);
    _mm_storel_pi(reinterpret_cast<__m64*>(bounds + 15), high[2]);
    _mm_store_ss(bounds + 17, _mm_movehl_ps(high[2], high[2]));
}
#endif
} // namespace NZyrEngine
