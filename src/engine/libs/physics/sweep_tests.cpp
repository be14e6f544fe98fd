// Continuous point-triangle and segment tests.
#include "physics/sweep_tests.h"

#include "numerics/geometry.h"
#include "physics/poly_roots.h"

#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
constexpr f32 kFlt23 = 1.1920929e-7f;

struct SVec3D
{
    f64 x, y, z;
};

SVec3D ToD(const CVector3& v)
{
    return {v.x, v.y, v.z};
}

// Unit normal and offset of a triangle's plane; false (n zero) when |n| is zero.
bool PlaneOf(const CVector3& a, const CVector3& b, const CVector3& c, CVector3* n, f32* d)
{
    const CVector3 raw = Cross(b - a, c - a);
    const f32 len = Length(raw);
    if (!(len > 0.0f))
    {
        *n = {0.0f, 0.0f, 0.0f};
        *d = 0.0f;
        return false;
    }
    *n = raw * (1.0f / len);
    *d = Dot(*n, a);
    return true;
}
} // namespace

void PhCoplanarityCoefficientsPortable(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                                       const SPhMovingPoint& t2, f64 out[4])
{
    // det(A + a t, B + b t, C + c t) with the rows relative to P; differences in single precision.
    const SVec3D A = ToD(t0.start - p.start), B = ToD(t1.start - p.start), C = ToD(t2.start - p.start);
    const SVec3D a = ToD((t0.end - t0.start) - (p.end - p.start));
    const SVec3D b = ToD((t1.end - t1.start) - (p.end - p.start));
    const SVec3D c = ToD((t2.end - t2.start) - (p.end - p.start));
    auto det = [](const SVec3D& r0, const SVec3D& r1, const SVec3D& r2)
    {
        return r0.x * (r1.y * r2.z - r1.z * r2.y) - r0.y * (r1.x * r2.z - r1.z * r2.x) +
               r0.z * (r1.x * r2.y - r1.y * r2.x);
    };
    out[0] = det(A, B, C);
    out[1] = det(a, B, C) + det(A, b, C) + det(A, B, c);
    out[2] = det(a, b, C) + det(a, B, c) + det(A, b, c);
    out[3] = det(a, b, c);
}

#if defined(__SSE2__)
namespace
{
// The six rows of the coplanarity determinant in single precision, lane 3 zero: A, B, C (the corners' starts
// relative to the point's) and a, b, c (their displacements relative to the point's), each difference rounded as
// the portable path rounds it.
struct SCoplanarRows
{
    __m128 row[6];
};

static_assert(sizeof(SPhMovingPoint) == 6 * sizeof(f32), "a moving point is its start and end, unpadded");

SCoplanarRows CoplanarRowsOf(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                             const SPhMovingPoint& t2)
{
    // A moving point's six floats in two loads within it: (start, end.x) and (start.z, end); lane 3 cleared.
    const __m128 keep = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    auto load = [keep](const SPhMovingPoint& m, __m128* start, __m128* end)
    {
        const f32* f = &m.start.x;
        const __m128 high = _mm_loadu_ps(f + 2);
        *start = _mm_and_ps(_mm_loadu_ps(f), keep);
        *end = _mm_and_ps(_mm_shuffle_ps(high, high, _MM_SHUFFLE(0, 3, 2, 1)), keep);
    };
    __m128 ps, pe;
    load(p, &ps, &pe);
    const __m128 pd = _mm_sub_ps(pe, ps);
    const SPhMovingPoint* corners[3] = {&t0, &t1, &t2};
    SCoplanarRows rows;
    for (u32 k = 0; k < 3; ++k)
    {
        __m128 start, end;
        load(*corners[k], &start, &end);
        rows.row[k] = _mm_sub_ps(start, ps);
        rows.row[k + 3] = _mm_sub_ps(_mm_sub_ps(end, start), pd);
    }
    return rows;
}

// A row's coordinates in the orders (y, x, x) and (z, z, y), still in single precision: the minors of rows r1, r2
// are (m0, m1, m2) = r1.yxx * r2.zzy - r1.zzy * r2.yxx, which is the portable path's r1.y r2.z - r1.z r2.y,
// r1.x r2.z - r1.z r2.x and r1.x r2.y - r1.y r2.x lane by lane (converting to double is exact, so the shuffles
// may come first).
__m128 Yxx(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 0, 1));
}
__m128 Zzy(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 2, 2));
}

// One determinant from the products q = r0 * minors, (x, y) in xy and z in z: (q.x - q.y) + q.z, the portable
// path's r0.x m0 - r0.y m1 + r0.z m2.
f64 CombineProducts(__m128d xy, __m128d z)
{
    return _mm_cvtsd_f64(_mm_add_sd(_mm_sub_sd(xy, _mm_unpackhi_pd(xy, xy)), z));
}

// The eight determinants as c0 = det(A, B, C); c1 = det(a, B, C) + det(A, b, C) + det(A, B, c);
// c2 = det(a, b, C) + det(a, B, c) + det(A, b, c); c3 = det(a, b, c), summed left to right. minors[i] belongs to
// the pair (r1, r2) = (B, C), (b, C), (B, c), (b, c) for i = 0..3; det[r][i] is r0 = A (r = 0) or a (r = 1) over
// pair i.
void SumDeterminants(const f64 (&det)[2][4], f64 out[4])
{
    out[0] = det[0][0];
    out[1] = det[1][0] + det[0][1] + det[0][2];
    out[2] = det[1][1] + det[1][2] + det[0][3];
    out[3] = det[1][3];
}

// The (r1, r2) rows of minors[i] (indexes into SCoplanarRows).
constexpr u32 kMinorRows[4][2] = {{1, 2}, {4, 2}, {1, 5}, {4, 5}};
} // namespace

bool PhCoplanarityCoefficientsSse2(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                                   const SPhMovingPoint& t2, f64 out[4])
{
    const SCoplanarRows rows = CoplanarRowsOf(p, t0, t1, t2);
    // Each three-lane double vector as its (x, y) and (z, -) halves.
    struct SHalves
    {
        __m128d xy, z;
    };
    auto widen = [](__m128 v) { return SHalves{_mm_cvtps_pd(v), _mm_cvtps_pd(_mm_movehl_ps(v, v))}; };
    f64 det[2][4];
    for (u32 i = 0; i < 4; ++i)
    {
        const __m128 r1 = rows.row[kMinorRows[i][0]], r2 = rows.row[kMinorRows[i][1]];
        const SHalves l1 = widen(Yxx(r1)), f1 = widen(Zzy(r2)), l2 = widen(Zzy(r1)), f2 = widen(Yxx(r2));
        const SHalves m = {_mm_sub_pd(_mm_mul_pd(l1.xy, f1.xy), _mm_mul_pd(l2.xy, f2.xy)),
                           _mm_sub_pd(_mm_mul_pd(l1.z, f1.z), _mm_mul_pd(l2.z, f2.z))};
        for (u32 r = 0; r < 2; ++r)
        {
            const SHalves r0 = widen(rows.row[3 * r]);
            det[r][i] = CombineProducts(_mm_mul_pd(r0.xy, m.xy), _mm_mul_pd(r0.z, m.z));
        }
    }
    SumDeterminants(det, out);
    return true;
}
#else
bool PhCoplanarityCoefficientsSse2(const SPhMovingPoint&, const SPhMovingPoint&, const SPhMovingPoint&,
                                   const SPhMovingPoint&, f64*)
{
    return false;
}
#endif

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace
{
// The SSE2 path with each three-lane double vector in one register (no fused multiply-add: the target is AVX
// alone).
__attribute__((target("avx"))) void CoplanarityCoefficientsAvx(const SPhMovingPoint& p, const SPhMovingPoint& t0,
                                                               const SPhMovingPoint& t1, const SPhMovingPoint& t2,
                                                               f64 out[4])
{
    const SCoplanarRows rows = CoplanarRowsOf(p, t0, t1, t2);
    const __m256d r0[2] = {_mm256_cvtps_pd(rows.row[0]), _mm256_cvtps_pd(rows.row[3])};
    f64 det[2][4];
    for (u32 i = 0; i < 4; ++i)
    {
        const __m128 r1 = rows.row[kMinorRows[i][0]], r2 = rows.row[kMinorRows[i][1]];
        const __m256d m = _mm256_sub_pd(_mm256_mul_pd(_mm256_cvtps_pd(Yxx(r1)), _mm256_cvtps_pd(Zzy(r2))),
                                        _mm256_mul_pd(_mm256_cvtps_pd(Zzy(r1)), _mm256_cvtps_pd(Yxx(r2))));
        for (u32 r = 0; r < 2; ++r)
        {
            const __m256d q = _mm256_mul_pd(r0[r], m);
            det[r][i] = CombineProducts(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
        }
    }
    SumDeterminants(det, out);
}

// Whether the CPU runs AVX, asked once at start-up.
const bool kCpuHasAvx = []
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
} // namespace

bool PhCoplanarityCoefficientsAvx(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                                  const SPhMovingPoint& t2, f64 out[4])
{
    if (!kCpuHasAvx)
        return false;
    CoplanarityCoefficientsAvx(p, t0, t1, t2, out);
    return true;
}
#else
bool PhCoplanarityCoefficientsAvx(const SPhMovingPoint&, const SPhMovingPoint&, const SPhMovingPoint&,
                                  const SPhMovingPoint&, f64*)
{
    return false;
}
#endif

void PhCoplanarityCoefficients(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                               const SPhMovingPoint& t2, f64 out[4])
{
    if (PhCoplanarityCoefficientsAvx(p, t0, t1, t2, out) || PhCoplanarityCoefficientsSse2(p, t0, t1, t2, out))
        return;
    PhCoplanarityCoefficientsPortable(p, t0, t1, t2, out);
}

void PhCoplanarityCoefficients4Portable(const SPhMovingPoint (*const (&lanes)[4])[4], u32 count, f64 (&out)[4][4])
{
    for (u32 k = 0; k < count && k < 4; ++k)
    {
        const SPhMovingPoint(&m)[4] = *lanes[k];
        PhCoplanarityCoefficientsPortable(m[0], m[1], m[2], m[3], out[k]);
    }
}

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace
{
// A moving point in four lanes: one register per coordinate of its start and of its end.
struct SLanesMoving
{
    __m128 start[3];
    __m128 end[3];
};

// Point j of the four lanes (lanes at and past count repeat lane 0), each point's six floats read in two loads
// within it, (start, end.x) and (start.z, end), and turned into one register per coordinate.
[[gnu::always_inline]] inline __attribute__((target("avx"))) SLanesMoving
LoadLanes(const SPhMovingPoint (*const (&lanes)[4])[4], u32 count, u32 j)
{
    __m128 low[4], high[4];
    for (u32 k = 0; k < 4; ++k)
    {
        const f32* f = &(*lanes[k < count ? k : 0])[j].start.x;
        low[k] = _mm_loadu_ps(f);
        high[k] = _mm_loadu_ps(f + 2);
    }
    _MM_TRANSPOSE4_PS(low[0], low[1], low[2], low[3]);
    _MM_TRANSPOSE4_PS(high[0], high[1], high[2], high[3]);
    return {{low[0], low[1], low[2]}, {low[3], high[2], high[3]}};
}

// Three coordinates of four lanes in double precision.
struct SLanesRow
{
    __m256d x, y, z;
};

// The portable path's det(r0, r1, r2) = r0.x m0 - r0.y m1 + r0.z m2 in each lane, with the minors m0 = r1.y r2.z -
// r1.z r2.y, m1 = r1.x r2.z - r1.z r2.x and m2 = r1.x r2.y - r1.y r2.x of rows r1, r2 given.
__attribute__((target("avx"))) __m256d Determinant(const SLanesRow& r0, const SLanesRow& minors)
{
    return _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(r0.x, minors.x), _mm256_mul_pd(r0.y, minors.y)),
                         _mm256_mul_pd(r0.z, minors.z));
}

__attribute__((target("avx"))) SLanesRow Minors(const SLanesRow& r1, const SLanesRow& r2)
{
    return {_mm256_sub_pd(_mm256_mul_pd(r1.y, r2.z), _mm256_mul_pd(r1.z, r2.y)),
            _mm256_sub_pd(_mm256_mul_pd(r1.x, r2.z), _mm256_mul_pd(r1.z, r2.x)),
            _mm256_sub_pd(_mm256_mul_pd(r1.x, r2.y), _mm256_mul_pd(r1.y, r2.x))};
}

__attribute__((target("avx"))) void CoplanarityCoefficients4Avx(const SPhMovingPoint (*const (&lanes)[4])[4],
                                                                u32 count, f64 (&out)[4][4])
{
    const SLanesMoving p = LoadLanes(lanes, count, 0);
    // Rows A, B, C (the corners' starts relative to the point's) and a, b, c (their displacements relative to the
    // point's), each difference in single precision as the portable path rounds it, then widened.
    SLanesRow rows[6];
    __m128 pd[3];
    for (u32 c = 0; c < 3; ++c)
        pd[c] = _mm_sub_ps(p.end[c], p.start[c]);
    for (u32 j = 0; j < 3; ++j)
    {
        const SLanesMoving t = LoadLanes(lanes, count, j + 1);
        __m256d start[3], moved[3];
        for (u32 c = 0; c < 3; ++c)
        {
            start[c] = _mm256_cvtps_pd(_mm_sub_ps(t.start[c], p.start[c]));
            moved[c] = _mm256_cvtps_pd(_mm_sub_ps(_mm_sub_ps(t.end[c], t.start[c]), pd[c]));
        }
        rows[j] = {start[0], start[1], start[2]};
        rows[j + 3] = {moved[0], moved[1], moved[2]};
    }
    // det[r][i]: r0 = A (r = 0) or a (r = 1) over the minors of (B, C), (b, C), (B, c), (b, c) for i = 0..3.
    __m256d det[2][4];
    for (u32 i = 0; i < 4; ++i)
    {
        const SLanesRow minors = Minors(rows[kMinorRows[i][0]], rows[kMinorRows[i][1]]);
        det[0][i] = Determinant(rows[0], minors);
        det[1][i] = Determinant(rows[3], minors);
    }
    // SumDeterminants in each lane, left to right.
    const __m256d sums[4] = {det[0][0], _mm256_add_pd(_mm256_add_pd(det[1][0], det[0][1]), det[0][2]),
                             _mm256_add_pd(_mm256_add_pd(det[1][1], det[1][2]), det[0][3]), det[1][3]};
    alignas(32) f64 lanesOf[4][4];
    for (u32 d = 0; d < 4; ++d)
        _mm256_store_pd(lanesOf[d], sums[d]);
    for (u32 k = 0; k < count && k < 4; ++k)
    {
        for (u32 d = 0; d < 4; ++d)
            out[k][d] = lanesOf[d][k];
    }
}
} // namespace

bool PhCoplanarityCoefficients4Avx(const SPhMovingPoint (*const (&lanes)[4])[4], u32 count, f64 (&out)[4][4])
{
    if (!kCpuHasAvx)
        return false;
    if (count != 0)
        CoplanarityCoefficients4Avx(lanes, count, out);
    return true;
}
#else
bool PhCoplanarityCoefficients4Avx(const SPhMovingPoint (*const (&)[4])[4], u32, f64 (&)[4][4])
{
    return false;
}
#endif

void PhCoplanarityCoefficients4(const SPhMovingPoint (*const (&lanes)[4])[4], u32 count, f64 (&out)[4][4])
{
    if (!PhCoplanarityCoefficients4Avx(lanes, count, out))
        PhCoplanarityCoefficients4Portable(lanes, count, out);
}

void PhCoplanarityRoots(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                        const SPhMovingPoint& t2, f64 out[3])
{
    f64 coefficients[4];
    PhCoplanarityCoefficients(p, t0, t1, t2, coefficients);
    PhCoplanarityRootsOf(coefficients, out);
}

void PhCoplanarityRootsOf(const f64 (&coefficients)[4], f64 out[3])
{
    f64 c0 = coefficients[0], c1 = coefficients[1], c2 = coefficients[2], c3 = coefficients[3];
    const f64 s = std::fabs(c0) + std::fabs(c1) + std::fabs(c2) + std::fabs(c3);
    if (s > 7.105427357601002e-15)
    {
        const f64 k = 4.0 / s;
        c0 *= k;
        c1 *= k;
        c2 *= k;
        c3 *= k;
    }
    SPhRootSet roots;
    roots.lo = 0.0;
    roots.hi = 1.0;
    const f64 inf = HUGE_VAL;
    roots.roots[0] = roots.roots[1] = roots.roots[2] = inf;
    PhSolveCubic(&roots, c0, c1, c2, c3);
    for (i32 i = roots.count; i < 3; ++i)
        roots.roots[i] = inf;
    // Ascending, equal values in the order found (the solver never keeps a NaN): a stable three-element network
    // that swaps only a strictly greater value past a smaller one.
    f64 r0 = roots.roots[0], r1 = roots.roots[1], r2 = roots.roots[2];
    if (r0 > r1)
        std::swap(r0, r1);
    if (r1 > r2)
        std::swap(r1, r2);
    if (r0 > r1)
        std::swap(r0, r1);
    out[0] = r0;
    out[1] = r1;
    out[2] = r2;
}

u32 PhPointOnTriangleAtTime4Portable(const SPhMovingPoint (*const (&lanes)[4])[4], const f64 (&times)[4], u32 count,
                                     SPhPointOnTriangle (&out)[4])
{
    u32 mask = 0;
    for (u32 k = 0; k < count && k < 4; ++k)
        mask |= PhPointOnTriangleAtTime(*lanes[k], times[k], &out[k]) ? 1u << k : 0u;
    return mask;
}

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace
{
// Three coordinates of four lanes, in single and in double precision.
struct SLanes3f
{
    __m128 x, y, z;
};
struct SLanes3d
{
    __m256d x, y, z;
};

__attribute__((target("avx"))) SLanes3f SubLanes3f(const SLanes3f& a, const SLanes3f& b)
{
    return {_mm_sub_ps(a.x, b.x), _mm_sub_ps(a.y, b.y), _mm_sub_ps(a.z, b.z)};
}

__attribute__((target("avx"))) __m128 DotLanes3f(const SLanes3f& a, const SLanes3f& b)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a.x, b.x), _mm_mul_ps(a.y, b.y)), _mm_mul_ps(a.z, b.z));
}

__attribute__((target("avx"))) SLanes3d WidenLanes3(const SLanes3f& a)
{
    return {_mm256_cvtps_pd(a.x), _mm256_cvtps_pd(a.y), _mm256_cvtps_pd(a.z)};
}

__attribute__((target("avx"))) SLanes3d SubLanes3d(const SLanes3d& a, const SLanes3d& b)
{
    return {_mm256_sub_pd(a.x, b.x), _mm256_sub_pd(a.y, b.y), _mm256_sub_pd(a.z, b.z)};
}

__attribute__((target("avx"))) __m256d DotLanes3d(const SLanes3d& a, const SLanes3d& b)
{
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a.x, b.x), _mm256_mul_pd(a.y, b.y)), _mm256_mul_pd(a.z, b.z));
}

// PhPointAtTime of four lanes: start + (end - start) * t in double precision, rounded to single.
__attribute__((target("avx"))) __m128 LerpLanes(__m128 start, __m128 end, __m256d t)
{
    const __m256d s = _mm256_cvtps_pd(start);
    return _mm256_cvtpd_ps(_mm256_add_pd(s, _mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(end), s), t)));
}

__attribute__((target("avx"))) u32 PointOnTriangleLanes(const SPhMovingPoint (*const (&lanes)[4])[4],
                                                        const f64 (&times)[4], u32 count,
                                                        SPhPointOnTriangle (&out)[4])
{
    // The lanes' 24 coordinates (point then corners, each start then end) turned into 24 vectors of four lanes;
    // lanes past count repeat the first and their answers are dropped.
    __m128 v[24];
    for (u32 g = 0; g < 6; ++g)
    {
        __m128 r[4];
        for (u32 k = 0; k < 4; ++k)
            r[k] = _mm_loadu_ps(reinterpret_cast<const f32*>(*lanes[k < count ? k : 0]) + 4 * g);
        _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
        for (u32 k = 0; k < 4; ++k)
            v[4 * g + k] = r[k];
    }
    const __m256d t = _mm256_setr_pd(times[0], times[count > 1 ? 1 : 0], times[count > 2 ? 2 : 0],
                                     times[count > 3 ? 3 : 0]);
    // Point i of the step (0 the particle, 1-3 the corners) at the time.
    SLanes3f at[4];
    for (u32 i = 0; i < 4; ++i)
        at[i] = {LerpLanes(v[6 * i], v[6 * i + 3], t), LerpLanes(v[6 * i + 1], v[6 * i + 4], t),
                 LerpLanes(v[6 * i + 2], v[6 * i + 5], t)};
    const SLanes3f& q = at[0];
    const SLanes3f a = SubLanes3f(at[2], at[1]);
    const SLanes3f b = SubLanes3f(at[3], at[1]);
    SLanes3f n = {_mm_sub_ps(_mm_mul_ps(a.y, b.z), _mm_mul_ps(a.z, b.y)),
                  _mm_sub_ps(_mm_mul_ps(a.z, b.x), _mm_mul_ps(a.x, b.z)),
                  _mm_sub_ps(_mm_mul_ps(a.x, b.y), _mm_mul_ps(a.y, b.x))};
    const __m128 n2 = DotLanes3f(n, n);
    // The ordered comparisons fail on NaN as the one-lane test's do.
    __m128 touch = _mm_cmp_ps(n2, _mm_set1_ps(kFlt23), _CMP_GT_OQ);
    if (_mm_movemask_ps(touch) == 0)
        return 0;
    const __m128 scale = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(n2));
    n = {_mm_mul_ps(n.x, scale), _mm_mul_ps(n.y, scale), _mm_mul_ps(n.z, scale)};
    const __m128 offset = DotLanes3f(n, at[1]);
    const __m128 delta = _mm_sub_ps(DotLanes3f(n, q), offset);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    touch = _mm_and_ps(touch, _mm_cmp_ps(_mm_and_ps(delta, magnitude), _mm_set1_ps(kPhContactTolerance), _CMP_LT_OQ));
    if (_mm_movemask_ps(touch) == 0)
        return 0;
    const SLanes3f onPlane = {_mm_sub_ps(q.x, _mm_mul_ps(n.x, delta)), _mm_sub_ps(q.y, _mm_mul_ps(n.y, delta)),
                              _mm_sub_ps(q.z, _mm_mul_ps(n.z, delta))};
    // PointInTriangleD of the foot against the corners a, b, c = at[1], at[2], at[3].
    const SLanes3d da = WidenLanes3(at[1]);
    const SLanes3d e0 = SubLanes3d(WidenLanes3(at[3]), da);
    const SLanes3d e1 = SubLanes3d(WidenLanes3(at[2]), da);
    const SLanes3d w = SubLanes3d(da, WidenLanes3(onPlane));
    const __m256d we0 = DotLanes3d(w, e0), we1 = DotLanes3d(w, e1), e01 = DotLanes3d(e0, e1),
                  e00 = DotLanes3d(e0, e0), e11 = DotLanes3d(e1, e1);
    const __m256d u = _mm256_sub_pd(_mm256_mul_pd(we0, e01), _mm256_mul_pd(we1, e00));
    const __m256d s = _mm256_sub_pd(_mm256_mul_pd(we1, e01), _mm256_mul_pd(we0, e11));
    const __m256d zero = _mm256_setzero_pd();
    const __m256d area = _mm256_sub_pd(_mm256_mul_pd(e00, e11), _mm256_mul_pd(e01, e01));
    const __m256d areaMagnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), area);
    const __m256d inside = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(u, zero, _CMP_GE_OQ), _mm256_cmp_pd(s, zero, _CMP_GE_OQ)),
                                         _mm256_cmp_pd(_mm256_add_pd(u, s), areaMagnitude, _CMP_LE_OQ));
    const u32 mask = static_cast<u32>(_mm_movemask_ps(touch)) & static_cast<u32>(_mm256_movemask_pd(inside)) &
                     ((1u << count) - 1u);
    if (mask == 0)
        return 0;
    alignas(16) f32 lanesOut[16][4];
    const __m128 rows[16] = {at[1].x,   at[1].y,   at[1].z, at[2].x,   at[2].y,   at[2].z,   at[3].x,   at[3].y,
                             at[3].z,   q.x,       q.y,     q.z,       n.x,       n.y,       n.z,       offset};
    for (u32 r = 0; r < 16; ++r)
        _mm_store_ps(lanesOut[r], rows[r]);
    alignas(16) f32 feet[3][4];
    _mm_store_ps(feet[0], onPlane.x);
    _mm_store_ps(feet[1], onPlane.y);
    _mm_store_ps(feet[2], onPlane.z);
    for (u32 k = 0; k < count; ++k)
    {
        if ((mask & (1u << k)) == 0)
            continue;
        SPhPointOnTriangle& o = out[k];
        for (u32 c = 0; c < 3; ++c)
            o.corners[c] = {lanesOut[3 * c][k], lanesOut[3 * c + 1][k], lanesOut[3 * c + 2][k]};
        o.point = {lanesOut[9][k], lanesOut[10][k], lanesOut[11][k]};
        o.normal = {lanesOut[12][k], lanesOut[13][k], lanesOut[14][k]};
        o.offset = lanesOut[15][k];
        o.projected = {feet[0][k], feet[1][k], feet[2][k]};
    }
    return mask;
}

} // namespace

bool PhPointOnTriangleAtTime4Avx(const SPhMovingPoint (*const (&lanes)[4])[4], const f64 (&times)[4], u32 count,
                                 SPhPointOnTriangle (&out)[4], u32* mask)
{
    if (!kCpuHasAvx)
        return false;
    *mask = count == 0 ? 0u : PointOnTriangleLanes(lanes, times, count < 4 ? count : 4, out);
    return true;
}
#else
bool PhPointOnTriangleAtTime4Avx(const SPhMovingPoint (*const (&)[4])[4], const f64 (&)[4], u32,
                                 SPhPointOnTriangle (&)[4], u32*)
{
    return false;
}
#endif

u32 PhPointOnTriangleAtTime4(const SPhMovingPoint (*const (&lanes)[4])[4], const f64 (&times)[4], u32 count,
                             SPhPointOnTriangle (&out)[4])
{
    u32 mask = 0;
    if (PhPointOnTriangleAtTime4Avx(lanes, times, count, out, &mask))
        return mask;
    return PhPointOnTriangleAtTime4Portable(lanes, times, count, out);
}

bool PhPointTriangleAtTime(f64 t, const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                           const SPhMovingPoint& t2)
{
    const CVector3 P = PhPointAtTime(p, t), V0 = PhPointAtTime(t0, t), V1 = PhPointAtTime(t1, t),
                   V2 = PhPointAtTime(t2, t);
    CVector3 n = Cross(V1 - V0, V2 - V0);
    const f32 n2 = LengthSquared(n);
    if (!(n2 > kFlt23))
        return false;
    n = n * (1.0f / std::sqrt(n2));
    const f32 delta = Dot(n, P) - Dot(n, V0);
    if (!(std::fabs(delta) < kPhContactTolerance))
        return false;
    return PointInTriangleD(P - n * delta, V0, V1, V2);
}

bool PhSweepPointTriangle(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                          const SPhMovingPoint& t2)
{
    auto still = [](const SPhMovingPoint& v)
    { return v.start.x == v.end.x && v.start.y == v.end.y && v.start.z == v.end.z; };
    if (still(t0) && still(t1) && still(t2))
    {
        CVector3 n;
        f32 d;
        PlaneOf(t0.end, t1.end, t2.end, &n, &d);
        const f64 a = f64(Dot(n, p.start)) - d;
        const f64 b = a - (f64(Dot(n, p.end)) - d);
        if (std::fabs(b) > kEps52)
        {
            const f64 tau = a / b;
            if (tau >= 0.0 && tau < 1.0 && PhPointTriangleAtTime(tau, p, t0, t1, t2))
                return true;
        }
    }
    else
    {
        f64 roots[3];
        PhCoplanarityRoots(p, t0, t1, t2, roots);
        for (f64 r : roots)
        {
            if (!(r < 1.0))
                break;
            if (PhPointTriangleAtTime(r, p, t0, t1, t2))
                return true;
        }
    }
    return PhPointTriangleAtTime(1.0, p, t0, t1, t2);
}

bool PhSegmentTriangleCrossing(const CVector3& s, const CVector3& e, f32 h, const CVector3& t0, const CVector3& t1,
                               const CVector3& t2, SPhSegmentCrossing* out, bool precise)
{
    CVector3 n;
    f32 d;
    PlaneOf(t0, t1, t2, &n, &d);
    if (!(std::fabs(LengthSquared(n) - 1.0f) <= kEps21))
        return false;
    const f32 a = Dot(n, s) - d;
    const f32 b = Dot(n, e) - d;
    f32 t = 1.0f;
    if (std::fabs(a - b) > kFlt23)
    {
        t = a / (a - b);
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    }
    out->t = t;
    i64 side = 0;
    if (std::fabs(a - b) < std::fabs(a + b))
    {
        side = a > 0.0f ? 1 : (a < 0.0f ? -1 : 0);
        out->side = side;
        if (side != 0 && std::fabs(a) < std::fabs(b))
            return false;
    }
    out->side = side;
    const CVector3 Q = s * (1.0f - t) + e * t;
    const f32 q = Dot(n, Q) - d;
    if (!(h > std::fabs(q)))
        return false;
    out->normal = a >= 0.0f ? n : -n;
    out->point = Q - n * q;
    return precise ? PointInTriangleD(out->point, t0, t1, t2) : PointInTriangle(out->point, t0, t1, t2);
}

CVector3 PhRadialOffset(const CVector3& v, const CVector3& axis, f32 h)
{
    const f32 a2 = LengthSquared(axis);
    if (!(a2 >= kFlt23))
        return {0.0f, 0.0f, 0.0f};
    const f32 p = Length(v - axis * (Dot(v, axis) / a2));
    const f32 L = Length(v);
    // A vector on the axis line (or a zero one) has no outward direction: no push.
    if (!(p > kFlt23) || !(L > kFlt23))
        return {0.0f, 0.0f, 0.0f};
    return v * ((1.0f / L) * ((p + h) * L / p - L));
}

CVector3 PhClosestPointOnSegment(const CVector3& p0, const CVector3& p1, const CVector3& x, f32* u)
{
    const CVector3 d = p1 - p0;
    const f32 proj = Dot(x - p0, d);
    if (!(proj >= 0.0f))
    {
        *u = 0.0f;
        return p0;
    }
    const f32 len2 = LengthSquared(d);
    if (proj >= len2)
    {
        *u = 1.0f;
        return p1;
    }
    *u = proj / len2;
    return p0 + d * *u;
}

void PhClosestPointsOfLines(const CVector3& p1, const CVector3& d1, const CVector3& p2, const CVector3& d2,
                            CVector3* point1, CVector3* point2, f32* s, f32* t)
{
    const CVector3 r = p1 - p2;
    const f32 a = Dot(d1, d1), b = Dot(d1, d2), c = Dot(d2, d2), e = Dot(d2, r), f = Dot(d1, r);
    const f32 D = c * a - b * b;
    f32 sv = 0.0f;
    if (std::fabs(D) > kFlt23)
        sv = (b * e - c * f) / D;
    else
    {
        const f64 Dd = f64(c) * a - f64(b) * b;
        if (std::fabs(Dd) > kEps52)
            sv = static_cast<f32>((f64(b) * e - f64(c) * f) / Dd);
    }
    *s = sv;
    *t = (b * sv + e) / c;
    *point1 = p1 + d1 * sv;
    *point2 = p2 + d2 * *t;
}

void PhClosestPointsOfSegments(const CVector3& a0, const CVector3& a1, const CVector3& b0, const CVector3& b1,
                               CVector3* pointA, CVector3* pointB, f32* s, f32* t)
{
    if (Length(a1 - a0) < kEps22)
    {
        *s = 0.0f;
        *pointA = a0;
        *pointB = PhClosestPointOnSegment(b0, b1, a0, t);
        return;
    }
    if (!(Length(b1 - b0) >= kEps22))
    {
        *t = 0.0f;
        *pointB = b0;
        *pointA = PhClosestPointOnSegment(a0, a1, b0, s);
        return;
    }
    PhClosestPointsOfLines(a0, a1 - a0, b0, b1 - b0, pointA, pointB, s, t);
    if (!(*s >= 0.0f) || *s > 1.0f)
    {
        const bool low = !(*s >= 0.0f);
        *s = low ? 0.0f : 1.0f;
        *pointA = low ? a0 : a1;
        *pointB = PhClosestPointOnSegment(b0, b1, *pointA, t);
        return;
    }
    if (*t >= 0.0f && *t <= 1.0f)
        return;
    const bool low = !(*t >= 0.0f);
    *t = low ? 0.0f : 1.0f;
    *pointB = low ? b0 : b1;
    *pointA = PhClosestPointOnSegment(a0, a1, *pointB, s);
}

bool PhEdgesTouchAtTime(f64 x, const SPhMovingPoint& a0, const SPhMovingPoint& a1, const SPhMovingPoint& b0,
                        const SPhMovingPoint& b1)
{
    const CVector3 A0 = PhPointAtTime(a0, x), A1 = PhPointAtTime(a1, x), B0 = PhPointAtTime(b0, x),
                   B1 = PhPointAtTime(b1, x);
    if (Length(A1 - A0) < kEps22 || Length(B1 - B0) < kEps22)
        return false;
    CVector3 pa, pb;
    f32 s, t;
    PhClosestPointsOfSegments(A0, A1, B0, B1, &pa, &pb, &s, &t);
    return Length(pa - pb) < kPhContactTolerance;
}
} // namespace NZyrEngine
