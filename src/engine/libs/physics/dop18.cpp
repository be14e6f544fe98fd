#include "physics/dop18.h"

#include "physics/particle_moments.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NZyrEngine
{
void SPhDop18::Project(const CVector3& p, f32 out[kAxes])
{
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
    out[3] = p.x + p.y;
    out[4] = p.x + p.z;
    out[5] = p.y + p.z;
    out[6] = p.x - p.y;
    out[7] = p.x - p.z;
    out[8] = p.y - p.z;
}

SPhDop18 SPhDop18::FromBoxPortable(const CVector3& lo, const CVector3& hi)
{
    const CVector3 c = {(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f};
    const CVector3 h = {(hi.x - lo.x) * 0.5f, (hi.y - lo.y) * 0.5f, (hi.z - lo.z) * 0.5f};
    f32 centre[kAxes];
    Project(c, centre);
    // The half extent along each axis sums the absolute weights of its components.
    const f32 half[kAxes] = {h.x, h.y, h.z, h.x + h.y, h.x + h.z, h.y + h.z, h.x + h.y, h.x + h.z, h.y + h.z};
    SPhDop18 dop;
    for (u32 i = 0; i < kAxes; ++i)
    {
        dop.min[i] = centre[i] - half[i];
        dop.max[i] = centre[i] + half[i];
    }
    return dop;
}

SPhDop18 SPhDop18::FromBox(const CVector3& lo, const CVector3& hi)
{
#if defined(__SSE2__)
    // The centre and half extent in lanes x, y, z; the diagonals pair lanes (x, x, y) with (y, z, z). Each lane
    // takes the portable path's operations, so the bits are the same.
    const __m128 l = PhLoadXyz(lo);
    const __m128 u = PhLoadXyz(hi);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 c = _mm_mul_ps(_mm_add_ps(l, u), half);
    const __m128 h = _mm_mul_ps(_mm_sub_ps(u, l), half);
    const __m128 cFirst = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 1, 0, 0));
    const __m128 cSecond = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 2, 2, 1));
    const __m128 hFirst = _mm_shuffle_ps(h, h, _MM_SHUFFLE(3, 1, 0, 0));
    const __m128 hSecond = _mm_shuffle_ps(h, h, _MM_SHUFFLE(3, 2, 2, 1));
    // Lanes x+y, x+z, y+z of the sums and x-y, x-z, y-z of the differences; the half widths of both diagonal
    // groups are the sums of the half extents.
    const __m128 cSum = _mm_add_ps(cFirst, cSecond);
    const __m128 cDiff = _mm_sub_ps(cFirst, cSecond);
    const __m128 hSum = _mm_add_ps(hFirst, hSecond);
    SPhDop18 dop;
    const __m128 low[3] = {_mm_sub_ps(c, h), _mm_sub_ps(cSum, hSum), _mm_sub_ps(cDiff, hSum)};
    const __m128 high[3] = {_mm_add_ps(c, h), _mm_add_ps(cSum, hSum), _mm_add_ps(cDiff, hSum)};
    PhStoreDopLanes(&dop, low, high);
    return dop;
#else
    return FromBoxPortable(lo, hi);
#endif
}

SPhDop18 SPhDop18::FromSphere(const CVector3& centre, f32 radius)
{
    f32 c[kAxes];
    Project(centre, c);
    SPhDop18 dop;
    for (u32 i = 0; i < kAxes; ++i)
    {
        const f32 r = i < 3 ? radius : radius * kDiagonalScale;
        dop.min[i] = c[i] - r;
        dop.max[i] = c[i] + r;
    }
    return dop;
}

bool SPhDop18::OverlapsPortable(const SPhDop18& a, const SPhDop18& b)
{
    for (u32 i = 0; i < kAxes; ++i)
    {
        if (!(b.max[i] >= a.min[i] && a.max[i] >= b.min[i]))
            return false;
    }
    return true;
}

SPhDop18 SPhDop18::Merge(const SPhDop18& a, const SPhDop18& b)
{
    SPhDop18 out;
    for (u32 i = 0; i < kAxes; ++i)
    {
        out.min[i] = a.min[i] < b.min[i] ? a.min[i] : b.min[i];
        out.max[i] = a.max[i] > b.max[i] ? a.max[i] : b.max[i];
    }
    return out;
}

bool SPhDop18::WidenAndOverlap(SPhDop18* a, SPhDop18* b, f32 d)
{
    a->Grow(d);
    b->Grow(d);
    return Overlaps(*a, *b);
}

void SPhDop18::Translate(const CVector3& o)
{
    f32 v[kAxes];
    Project(o, v);
    for (u32 i = 0; i < kAxes; ++i)
    {
        min[i] += v[i];
        max[i] += v[i];
    }
}

void SPhDop18::Grow(f32 d)
{
    for (u32 i = 0; i < kAxes; ++i)
    {
        const f32 w = i < 3 ? d : d * kDiagonalScale;
        min[i] -= w;
        max[i] += w;
    }
}

void SPhDop18::AddPointPortable(const CVector3& p)
{
    f32 v[kAxes];
    Project(p, v);
    for (u32 i = 0; i < kAxes; ++i)
    {
        if (v[i] < min[i])
            min[i] = v[i];
        if (v[i] > max[i])
            max[i] = v[i];
    }
}

void SPhDop18::AddPoint(const CVector3& p)
{
#if defined(__SSE2__)
    // Project's nine values formed in registers (the same sums and differences), so no store is read back.
    const f32 x = p.x, y = p.y, z = p.z;
    const __m128 values[2] = {_mm_setr_ps(x, y, z, x + y), _mm_setr_ps(x + z, y + z, x - y, x - z)};
    const f32 last = y - z;
    // minps(v, m) is v < m ? v : m and maxps(v, m) is v > m ? v : m: the portable path's choice, a NaN projection
    // included, lane by lane.
    for (u32 k = 0; k < 2; ++k)
    {
        _mm_storeu_ps(min + 4 * k, _mm_min_ps(values[k], _mm_loadu_ps(min + 4 * k)));
        _mm_storeu_ps(max + 4 * k, _mm_max_ps(values[k], _mm_loadu_ps(max + 4 * k)));
    }
    if (last < min[8])
        min[8] = last;
    if (last > max[8])
        max[8] = last;
#else
    AddPointPortable(p);
#endif
}
} // namespace NZyrEngine
