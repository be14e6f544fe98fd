// The quick reject of the continuous point-triangle tests.
//
// Why the margin holds: a full test at time x rounds the point and each corner from their exact places on their
// paths by at most 2^-24 M per coordinate (M the largest coordinate of the step), puts the point within the
// tolerance times |n| (|n| <= 1 + 2^-22) plus 2^-24 M of its foot on the plane, and finds that foot inside the
// rounded triangle. In the first corner's frame the foot is then within 2^-24 M of the exact hull of the origin
// and the other corners' offsets, and the point itself lies exactly on its offset segment. This test rounds each
// offset by 2^-24 (2M), each projection by 3 x 2^-24 of the sum of its products and each difference by one more
// rounding: about 23 x 2^-24 M per unit of the direction's 1-norm in all, under the 64 x 2^-24 M (2^-18 M) it
// allows. The bounds on the coordinates (2^20) and on the directions (at least 2^-40 in 1-norm) keep every product
// finite and clear of the subnormal range, so no rounding is larger than that.
#include "physics/sweep_reject.h"

#include <cmath>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
constexpr f32 kFarthest = 0x1p20f;
// The contact tolerance with room for the rounding of the full tests' normal and of this test's lengths.
constexpr f32 kTolerance = 1.0001e-4f;
constexpr f32 kRounding = 0x1p-18f;
constexpr f32 kShortest = 0x1p-40f;

// The step in the frame of the triangle's first corner: the point's offset at the start and at the end, the
// offsets of corners 1 and 2 at the start and at the end, the four directions (normal, then the sides' normals),
// and the rounding margin per unit of a direction's 1-norm.
struct SApartFrame
{
    CVector3 point[2];
    CVector3 hull[4];
    CVector3 axis[4];
    f32 rounding;
};

// Folds the magnitudes of v into largest; false for a coordinate that is not finite or lies beyond kFarthest.
bool Fold(const CVector3& v, f32* largest)
{
    for (const f32 c : {v.x, v.y, v.z})
    {
        const f32 a = std::fabs(c);
        if (!(a <= kFarthest))
            return false;
        *largest = a > *largest ? a : *largest;
    }
    return true;
}

bool MakeFrame(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
               const SPhMovingPoint& t2, SApartFrame* out)
{
    f32 largest = 0.0f;
    for (const SPhMovingPoint* m : {&p, &t0, &t1, &t2})
    {
        if (!Fold(m->start, &largest) || !Fold(m->end, &largest))
            return false;
    }
    out->point[0] = p.start - t0.start;
    out->point[1] = p.end - t0.end;
    out->hull[0] = t1.start - t0.start;
    out->hull[1] = t1.end - t0.end;
    out->hull[2] = t2.start - t0.start;
    out->hull[3] = t2.end - t0.end;
    const CVector3 n = Cross(out->hull[0], out->hull[2]);
    out->axis[0] = n;
    out->axis[1] = Cross(n, out->hull[0]);
    out->axis[2] = Cross(n, out->hull[2] - out->hull[0]);
    out->axis[3] = Cross(out->hull[2], n);
    out->rounding = kRounding * largest;
    return true;
}

// The vector instructions' minimum and maximum (the second operand when the comparison fails).
f32 Min(f32 a, f32 b)
{
    return a < b ? a : b;
}

f32 Max(f32 a, f32 b)
{
    return a > b ? a : b;
}

f32 Project(const CVector3& v, const CVector3& u)
{
    return (v.x * u.x + v.y * u.y) + v.z * u.z;
}

bool LaneApart(const SApartFrame& f, const CVector3& u)
{
    const f32 norm1 = (std::fabs(u.x) + std::fabs(u.y)) + std::fabs(u.z);
    const f32 length = std::sqrt((u.x * u.x + u.y * u.y) + u.z * u.z);
    const f32 margin = kTolerance * length + f.rounding * norm1;
    const f32 a = Project(f.point[0], u);
    const f32 b = Project(f.point[1], u);
    const f32 lo = Min(a, b);
    const f32 hi = Max(a, b);
    f32 hullLo = 0.0f;
    f32 hullHi = 0.0f;
    for (const CVector3& h : f.hull)
    {
        const f32 d = Project(h, u);
        hullLo = Min(hullLo, d);
        hullHi = Max(hullHi, d);
    }
    return norm1 >= kShortest && (lo - hullHi > margin || hullLo - hi > margin);
}

#if defined(__SSE2__)
__m128 Load(const CVector3& v)
{
    return _mm_setr_ps(v.x, v.y, v.z, 0.0f);
}

// The lanes (x, y, z) of a x b in the order of Cross.
__m128 CrossLanes(__m128 a, __m128 b)
{
    const __m128 aYzx = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 aZxy = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 bYzx = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 bZxy = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 0, 2));
    return _mm_sub_ps(_mm_mul_ps(aYzx, bZxy), _mm_mul_ps(aZxy, bYzx));
}

// v's projections on the four directions given lane-wise (ux, uy, uz).
__m128 ProjectLanes(__m128 v, __m128 ux, __m128 uy, __m128 uz)
{
    const __m128 x = _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128 y = _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 z = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2));
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, ux), _mm_mul_ps(y, uy)), _mm_mul_ps(z, uz));
}

// MakeFrame and the four lanes of LaneApart in one pass of vector instructions.
bool VectorApart(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                 const SPhMovingPoint& t2)
{
    const __m128 pS = Load(p.start), pE = Load(p.end), aS = Load(t0.start), aE = Load(t0.end);
    const __m128 bS = Load(t1.start), bE = Load(t1.end), cS = Load(t2.start), cE = Load(t2.end);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 farthest = _mm_set1_ps(kFarthest);
    __m128 largest = _mm_setzero_ps();
    __m128 bounded = _mm_castsi128_ps(_mm_set1_epi32(-1));
    const __m128 points[8] = {pS, pE, aS, aE, bS, bE, cS, cE};
    for (const __m128& v : points)
    {
        const __m128 m = _mm_and_ps(v, magnitude);
        // A NaN fails the comparison.
        bounded = _mm_and_ps(bounded, _mm_cmple_ps(m, farthest));
        largest = _mm_max_ps(largest, m);
    }
    if (_mm_movemask_ps(bounded) != 0xF)
        return false;
    largest = _mm_max_ps(largest, _mm_shuffle_ps(largest, largest, _MM_SHUFFLE(3, 3, 0, 1)));
    largest = _mm_max_ps(largest, _mm_shuffle_ps(largest, largest, _MM_SHUFFLE(3, 3, 3, 2)));
    const __m128 rounding = _mm_mul_ps(_mm_set1_ps(kRounding), _mm_shuffle_ps(largest, largest, 0));
    const __m128 point0 = _mm_sub_ps(pS, aS), point1 = _mm_sub_ps(pE, aE);
    const __m128 hull0 = _mm_sub_ps(bS, aS), hull1 = _mm_sub_ps(bE, aE);
    const __m128 hull2 = _mm_sub_ps(cS, aS), hull3 = _mm_sub_ps(cE, aE);
    const __m128 n = CrossLanes(hull0, hull2);
    __m128 ux = n;
    __m128 uy = CrossLanes(n, hull0);
    __m128 uz = CrossLanes(n, _mm_sub_ps(hull2, hull0));
    __m128 uw = CrossLanes(hull2, n);
    // Rows of directions to lanes of directions: ux = (u0.x, u1.x, u2.x, u3.x) and so on.
    _MM_TRANSPOSE4_PS(ux, uy, uz, uw);
    const __m128 norm1 = _mm_add_ps(_mm_add_ps(_mm_and_ps(ux, magnitude), _mm_and_ps(uy, magnitude)),
                                    _mm_and_ps(uz, magnitude));
    const __m128 length =
        _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, ux), _mm_mul_ps(uy, uy)), _mm_mul_ps(uz, uz)));
    const __m128 margin = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kTolerance), length), _mm_mul_ps(rounding, norm1));
    const __m128 a = ProjectLanes(point0, ux, uy, uz);
    const __m128 b = ProjectLanes(point1, ux, uy, uz);
    const __m128 lo = _mm_min_ps(a, b);
    const __m128 hi = _mm_max_ps(a, b);
    __m128 hullLo = _mm_setzero_ps();
    __m128 hullHi = _mm_setzero_ps();
    const __m128 hull[4] = {hull0, hull1, hull2, hull3};
    for (const __m128& h : hull)
    {
        const __m128 d = ProjectLanes(h, ux, uy, uz);
        hullLo = _mm_min_ps(hullLo, d);
        hullHi = _mm_max_ps(hullHi, d);
    }
    const __m128 separated = _mm_or_ps(_mm_cmpgt_ps(_mm_sub_ps(lo, hullHi), margin),
                                       _mm_cmpgt_ps(_mm_sub_ps(hullLo, hi), margin));
    const __m128 apart = _mm_and_ps(_mm_cmpge_ps(norm1, _mm_set1_ps(kShortest)), separated);
    return _mm_movemask_ps(apart) != 0;
}

// One coordinate of the four lanes.
struct SLanes3
{
    __m128 x, y, z;
};

SLanes3 SubLanes(const SLanes3& a, const SLanes3& b)
{
    return {_mm_sub_ps(a.x, b.x), _mm_sub_ps(a.y, b.y), _mm_sub_ps(a.z, b.z)};
}

// Cross in the order of Cross, lane by lane.
SLanes3 CrossOfLanes(const SLanes3& a, const SLanes3& b)
{
    return {_mm_sub_ps(_mm_mul_ps(a.y, b.z), _mm_mul_ps(a.z, b.y)),
            _mm_sub_ps(_mm_mul_ps(a.z, b.x), _mm_mul_ps(a.x, b.z)),
            _mm_sub_ps(_mm_mul_ps(a.x, b.y), _mm_mul_ps(a.y, b.x))};
}

// Project, lane by lane.
__m128 DotOfLanes(const SLanes3& v, const SLanes3& u)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(v.x, u.x), _mm_mul_ps(v.y, u.y)), _mm_mul_ps(v.z, u.z));
}

// LaneApart of every lane along its direction u.
__m128 LanesApart(const SLanes3& u, const SLanes3 (&point)[2], const SLanes3 (&hull)[4], __m128 rounding)
{
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 norm1 = _mm_add_ps(_mm_add_ps(_mm_and_ps(u.x, magnitude), _mm_and_ps(u.y, magnitude)),
                                    _mm_and_ps(u.z, magnitude));
    const __m128 length = _mm_sqrt_ps(DotOfLanes(u, u));
    const __m128 margin = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kTolerance), length), _mm_mul_ps(rounding, norm1));
    const __m128 a = DotOfLanes(point[0], u);
    const __m128 b = DotOfLanes(point[1], u);
    const __m128 lo = _mm_min_ps(a, b);
    const __m128 hi = _mm_max_ps(a, b);
    __m128 hullLo = _mm_setzero_ps();
    __m128 hullHi = _mm_setzero_ps();
    for (const SLanes3& h : hull)
    {
        const __m128 d = DotOfLanes(h, u);
        hullLo = _mm_min_ps(hullLo, d);
        hullHi = _mm_max_ps(hullHi, d);
    }
    const __m128 separated = _mm_or_ps(_mm_cmpgt_ps(_mm_sub_ps(lo, hullHi), margin),
                                       _mm_cmpgt_ps(_mm_sub_ps(hullLo, hi), margin));
    return _mm_and_ps(_mm_cmpge_ps(norm1, _mm_set1_ps(kShortest)), separated);
}

static_assert(sizeof(SPhMovingPoint) == 6 * sizeof(f32), "a lane's four steps are 24 floats in a row");

u32 VectorApart4(const SPhMovingPoint (&steps)[4][4])
{
    // Lane k's 24 floats (point, corner 0, 1, 2; start then end; x, y, z) turned into 24 vectors of four lanes.
    __m128 v[24];
    for (u32 g = 0; g < 6; ++g)
    {
        __m128 r[4];
        for (u32 k = 0; k < 4; ++k)
            r[k] = _mm_loadu_ps(reinterpret_cast<const f32*>(&steps[k][0]) + 4 * g);
        _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
        for (u32 k = 0; k < 4; ++k)
            v[4 * g + k] = r[k];
    }
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 farthest = _mm_set1_ps(kFarthest);
    __m128 largest = _mm_setzero_ps();
    __m128 bounded = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (const __m128& c : v)
    {
        const __m128 m = _mm_and_ps(c, magnitude);
        // A NaN fails the comparison.
        bounded = _mm_and_ps(bounded, _mm_cmple_ps(m, farthest));
        largest = _mm_max_ps(largest, m);
    }
    const u32 lanes = static_cast<u32>(_mm_movemask_ps(bounded));
    if (lanes == 0)
        return 0;
    const __m128 rounding = _mm_mul_ps(_mm_set1_ps(kRounding), largest);
    auto at = [&v](u32 first) { return SLanes3{v[first], v[first + 1], v[first + 2]}; };
    // Starts at 0, 6, 12, 18 and ends at 3, 9, 15, 21 for the point and corners 0, 1, 2.
    const SLanes3 aS = at(6), aE = at(9);
    const SLanes3 point[2] = {SubLanes(at(0), aS), SubLanes(at(3), aE)};
    const SLanes3 hull[4] = {SubLanes(at(12), aS), SubLanes(at(15), aE), SubLanes(at(18), aS), SubLanes(at(21), aE)};
    const SLanes3 n = CrossOfLanes(hull[0], hull[2]);
    __m128 apart = LanesApart(n, point, hull, rounding);
    // A lane apart along one direction is apart: the others are needed only while some lane is not yet.
    if ((static_cast<u32>(_mm_movemask_ps(apart)) & lanes) == lanes)
        return lanes;
    apart = _mm_or_ps(apart, LanesApart(CrossOfLanes(n, hull[0]), point, hull, rounding));
    apart = _mm_or_ps(apart, LanesApart(CrossOfLanes(n, SubLanes(hull[2], hull[0])), point, hull, rounding));
    apart = _mm_or_ps(apart, LanesApart(CrossOfLanes(hull[2], n), point, hull, rounding));
    return static_cast<u32>(_mm_movemask_ps(apart)) & lanes;
}
#endif

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// VectorApart4's arithmetic eight lanes a register (no fused multiply-add: the target is AVX alone).
struct SLanes3x8
{
    __m256 x, y, z;
};

__attribute__((target("avx"))) SLanes3x8 SubLanes8(const SLanes3x8& a, const SLanes3x8& b)
{
    return {_mm256_sub_ps(a.x, b.x), _mm256_sub_ps(a.y, b.y), _mm256_sub_ps(a.z, b.z)};
}

__attribute__((target("avx"))) SLanes3x8 CrossOfLanes8(const SLanes3x8& a, const SLanes3x8& b)
{
    return {_mm256_sub_ps(_mm256_mul_ps(a.y, b.z), _mm256_mul_ps(a.z, b.y)),
            _mm256_sub_ps(_mm256_mul_ps(a.z, b.x), _mm256_mul_ps(a.x, b.z)),
            _mm256_sub_ps(_mm256_mul_ps(a.x, b.y), _mm256_mul_ps(a.y, b.x))};
}

__attribute__((target("avx"))) __m256 DotOfLanes8(const SLanes3x8& v, const SLanes3x8& u)
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v.x, u.x), _mm256_mul_ps(v.y, u.y)), _mm256_mul_ps(v.z, u.z));
}

// LanesApart eight lanes at once; the comparisons are the ordered ones of the SSE forms (false on NaN). Inlined
// into VectorApart8: a call takes the point and hull (18 vectors) through memory and back for each direction.
[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256 LanesApart8(const SLanes3x8& u, const SLanes3x8 (&point)[2],
                                                  const SLanes3x8 (&hull)[4], __m256 rounding)
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 norm1 = _mm256_add_ps(_mm256_add_ps(_mm256_and_ps(u.x, magnitude), _mm256_and_ps(u.y, magnitude)),
                                       _mm256_and_ps(u.z, magnitude));
    const __m256 length = _mm256_sqrt_ps(DotOfLanes8(u, u));
    const __m256 margin =
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kTolerance), length), _mm256_mul_ps(rounding, norm1));
    const __m256 a = DotOfLanes8(point[0], u);
    const __m256 b = DotOfLanes8(point[1], u);
    const __m256 lo = _mm256_min_ps(a, b);
    const __m256 hi = _mm256_max_ps(a, b);
    __m256 hullLo = _mm256_setzero_ps();
    __m256 hullHi = _mm256_setzero_ps();
    for (const SLanes3x8& h : hull)
    {
        const __m256 d = DotOfLanes8(h, u);
        hullLo = _mm256_min_ps(hullLo, d);
        hullHi = _mm256_max_ps(hullHi, d);
    }
    const __m256 separated = _mm256_or_ps(_mm256_cmp_ps(_mm256_sub_ps(lo, hullHi), margin, _CMP_GT_OQ),
                                          _mm256_cmp_ps(_mm256_sub_ps(hullLo, hi), margin, _CMP_GT_OQ));
    return _mm256_and_ps(_mm256_cmp_ps(norm1, _mm256_set1_ps(kShortest), _CMP_GE_OQ), separated);
}

// VectorApart4 over eight lanes: lanes 0-3 from first, 4-7 from second.
__attribute__((target("avx"))) u32 VectorApart8(const SPhMovingPoint (&first)[4][4],
                                                const SPhMovingPoint (&second)[4][4])
{
    // The lanes' 24 floats turned into 24 vectors of eight lanes, v[i] holding float i of every lane: each third
    // of the lanes' floats (eight a lane) is one 8 x 8 transpose of unpacks, in-lane shuffles and half swaps.
    const f32* rows[8];
    for (u32 k = 0; k < 4; ++k)
    {
        rows[k] = reinterpret_cast<const f32*>(&first[k][0]);
        rows[k + 4] = reinterpret_cast<const f32*>(&second[k][0]);
    }
    __m256 v[24];
    for (u32 g = 0; g < 3; ++g)
    {
        __m256 r[8];
        for (u32 k = 0; k < 8; ++k)
            r[k] = _mm256_loadu_ps(rows[k] + 8 * g);
        __m256 t[8];
        for (u32 k = 0; k < 8; k += 2)
        {
            t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
            t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
        }
        __m256 u[8];
        for (u32 h = 0; h < 8; h += 4)
        {
            u[h] = _mm256_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(1, 0, 1, 0));
            u[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(3, 2, 3, 2));
            u[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(1, 0, 1, 0));
            u[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        // u[j] (lanes 0-3) and u[j + 4] (lanes 4-7) hold floats j and j + 4 of the third in their low and high
        // halves.
        for (u32 j = 0; j < 4; ++j)
        {
            v[8 * g + j] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x20);
            v[8 * g + j + 4] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x31);
        }
    }
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 farthest = _mm256_set1_ps(kFarthest);
    __m256 largest = _mm256_setzero_ps();
    __m256 bounded = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
#pragma GCC unroll 24
    for (const __m256& c : v)
    {
        const __m256 m = _mm256_and_ps(c, magnitude);
        // A NaN fails the comparison.
        bounded = _mm256_and_ps(bounded, _mm256_cmp_ps(m, farthest, _CMP_LE_OQ));
        largest = _mm256_max_ps(largest, m);
    }
    const u32 lanes = static_cast<u32>(_mm256_movemask_ps(bounded));
    if (lanes == 0)
        return 0;
    const __m256 rounding = _mm256_mul_ps(_mm256_set1_ps(kRounding), largest);
    // Starts at 0, 6, 12, 18 and ends at 3, 9, 15, 21 for the point and corners 0, 1, 2.
    SLanes3x8 at[8];
    for (u32 i = 0; i < 8; ++i)
        at[i] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    const SLanes3x8 point[2] = {SubLanes8(at[0], at[2]), SubLanes8(at[1], at[3])};
    const SLanes3x8 hull[4] = {SubLanes8(at[4], at[2]), SubLanes8(at[5], at[3]), SubLanes8(at[6], at[2]),
                               SubLanes8(at[7], at[3])};
    const SLanes3x8 n = CrossOfLanes8(hull[0], hull[2]);
    __m256 apart = LanesApart8(n, point, hull, rounding);
    if ((static_cast<u32>(_mm256_movemask_ps(apart)) & lanes) == lanes)
        return lanes;
    apart = _mm256_or_ps(apart, LanesApart8(CrossOfLanes8(n, hull[0]), point, hull, rounding));
    apart = _mm256_or_ps(apart, LanesApart8(CrossOfLanes8(n, SubLanes8(hull[2], hull[0])), point, hull, rounding));
    apart = _mm256_or_ps(apart, LanesApart8(CrossOfLanes8(hull[2], n), point, hull, rounding));
    return static_cast<u32>(_mm256_movemask_ps(apart)) & lanes;
}

// Whether the CPU runs AVX, asked once at start-up.
const bool kCpuHasAvx = []
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
#endif
} // namespace

bool PhPointTriangleApart8Avx(const SPhMovingPoint (&first)[4][4], const SPhMovingPoint (&second)[4][4], u32* mask)
{
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (!kCpuHasAvx)
        return false;
    *mask = VectorApart8(first, second);
    return true;
#else
    (void)first;
    (void)second;
    (void)mask;
    return false;
#endif
}

u32 PhPointTriangleApart8(const SPhMovingPoint (&first)[4][4], const SPhMovingPoint (&second)[4][4])
{
    u32 mask = 0;
    if (PhPointTriangleApart8Avx(first, second, &mask))
        return mask;
    return PhPointTriangleApart4(first) | (PhPointTriangleApart4(second) << 4);
}

bool PhPointTriangleApartPortable(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                                  const SPhMovingPoint& t2)
{
    SApartFrame f;
    if (!MakeFrame(p, t0, t1, t2, &f))
        return false;
    for (const CVector3& u : f.axis)
    {
        if (LaneApart(f, u))
            return true;
    }
    return false;
}

u32 PhPointTriangleApart4Portable(const SPhMovingPoint (&steps)[4][4])
{
    u32 mask = 0;
    for (u32 k = 0; k < 4; ++k)
        mask |= PhPointTriangleApartPortable(steps[k][0], steps[k][1], steps[k][2], steps[k][3]) ? 1u << k : 0u;
    return mask;
}

u32 PhPointTriangleApart4(const SPhMovingPoint (&steps)[4][4])
{
#if defined(__SSE2__)
    return VectorApart4(steps);
#else
    return PhPointTriangleApart4Portable(steps);
#endif
}

bool PhPointTriangleApart(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                          const SPhMovingPoint& t2)
{
#if defined(__SSE2__)
    return VectorApart(p, t0, t1, t2);
#else
    return PhPointTriangleApartPortable(p, t0, t1, t2);
#endif
}
} // namespace NZyrEngine
