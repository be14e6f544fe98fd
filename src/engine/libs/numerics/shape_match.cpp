#include "numerics/shape_match.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
// Cyclic Jacobi converges quadratically; a warm-started 4x4 needs one or two
// sweeps and a cold one well under ten. The cap only stops non-finite input.
constexpr int kMaxJacobiSweeps = 64;
constexpr f64 kJacobiStop = 1e-20;

__attribute__((always_inline)) inline const CVector3& StridedAt(const CVector3* base, u64 stride, u64 i)
{
    return *reinterpret_cast<const CVector3*>(reinterpret_cast<const u8*>(base) + i * stride);
}

#if defined(__SSE2__)
// Loads three consecutive floats into lanes 0-2 (lane 3 is 0) without reading past them.
__attribute__((always_inline)) inline __m128 Load3(const f32* p)
{
    const __m128 xy = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
    return _mm_movelh_ps(xy, _mm_load_ss(p + 2));
}

__attribute__((always_inline)) inline __m128 Load3(const CVector3& v)
{
    const __m128 xy = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&v.x));
    return _mm_movelh_ps(xy, _mm_load_ss(&v.z));
}

void Store3(f32* out, __m128 v)
{
    alignas(16) f32 lanes[4];
    _mm_store_ps(lanes, v);
    out[0] = lanes[0];
    out[1] = lanes[1];
    out[2] = lanes[2];
}

template <int Lane> __attribute__((always_inline)) inline __m128 Splat(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(Lane, Lane, Lane, Lane));
}

// r × p lane by lane: (r.y·p.z − r.z·p.y, r.z·p.x − r.x·p.z, r.x·p.y − r.y·p.x).
__attribute__((always_inline)) inline __m128 Cross3(__m128 r, __m128 p)
{
    const __m128 rYzx = _mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 pZxy = _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 rZxy = _mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 pYzx = _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 0, 2, 1));
    return _mm_sub_ps(_mm_mul_ps(rYzx, pZxy), _mm_mul_ps(rZxy, pYzx));
}

// Running sums of a rotation covariance, one SSE register per row of C and one for k. Every lane does the same
// single-precision operations, in the same order, as the scalar sums would.
struct SCovarianceSums
{
    __m128 row0, row1, row2, k;

    explicit SCovarianceSums(const CMatrix34& from)
    {
        row0 = Load3(from.m + 0);
        row1 = Load3(from.m + 3);
        row2 = Load3(from.m + 6);
        k = Load3(from.m + 9);
    }
    __attribute__((always_inline)) void Add(const CVector3& rest, const CVector3& point, __m128 centre)
    {
        const __m128 r = Load3(rest);
        const __m128 p = _mm_sub_ps(Load3(point), centre);
        row0 = _mm_add_ps(row0, _mm_mul_ps(Splat<0>(r), p));
        row1 = _mm_add_ps(row1, _mm_mul_ps(Splat<1>(r), p));
        row2 = _mm_add_ps(row2, _mm_mul_ps(Splat<2>(r), p));
        k = _mm_add_ps(k, Cross3(r, p));
    }
    void AddWeighted(const CVector3& rest, const CVector3& point, __m128 centre, f32 weight)
    {
        const __m128 r = Load3(rest);
        const __m128 p = _mm_sub_ps(Load3(point), centre);
        const __m128 w = _mm_set1_ps(weight);
        const __m128 wr = _mm_mul_ps(w, r);
        row0 = _mm_add_ps(row0, _mm_mul_ps(Splat<0>(wr), p));
        row1 = _mm_add_ps(row1, _mm_mul_ps(Splat<1>(wr), p));
        row2 = _mm_add_ps(row2, _mm_mul_ps(Splat<2>(wr), p));
        k = _mm_add_ps(k, _mm_mul_ps(w, Cross3(r, p)));
    }
    void Store(CMatrix34* to) const
    {
        Store3(to->m + 0, row0);
        Store3(to->m + 3, row1);
        Store3(to->m + 6, row2);
        Store3(to->m + 9, k);
    }
};

using SCentre = __m128;
SCentre MakeCentre(const CVector3& c)
{
    return Load3(c);
}
#else
// Running sums of a rotation covariance, kept in registers over a point loop.
struct SCovarianceSums
{
    f32 c[9];
    f32 k[3];

    explicit SCovarianceSums(const CMatrix34& from)
    {
        for (int i = 0; i < 9; ++i)
            c[i] = from.m[i];
        for (int i = 0; i < 3; ++i)
            k[i] = from.m[9 + i];
    }
    void Add(const CVector3& r, const CVector3& point, const CVector3& centre)
    {
        const CVector3 p = point - centre;
        const f32 ra[3] = {r.x, r.y, r.z};
        for (int a = 0; a < 3; ++a)
        {
            c[a * 3 + 0] += ra[a] * p.x;
            c[a * 3 + 1] += ra[a] * p.y;
            c[a * 3 + 2] += ra[a] * p.z;
        }
        k[0] += r.y * p.z - r.z * p.y;
        k[1] += r.z * p.x - r.x * p.z;
        k[2] += r.x * p.y - r.y * p.x;
    }
    void AddWeighted(const CVector3& r, const CVector3& point, const CVector3& centre, f32 w)
    {
        const CVector3 p = point - centre;
        const f32 ra[3] = {w * r.x, w * r.y, w * r.z};
        for (int a = 0; a < 3; ++a)
        {
            c[a * 3 + 0] += ra[a] * p.x;
            c[a * 3 + 1] += ra[a] * p.y;
            c[a * 3 + 2] += ra[a] * p.z;
        }
        k[0] += w * (r.y * p.z - r.z * p.y);
        k[1] += w * (r.z * p.x - r.x * p.z);
        k[2] += w * (r.x * p.y - r.y * p.x);
    }
    void Store(CMatrix34* to) const
    {
        for (int i = 0; i < 9; ++i)
            to->m[i] = c[i];
        for (int i = 0; i < 3; ++i)
            to->m[9 + i] = k[i];
    }
};

using SCentre = CVector3;
SCentre MakeCentre(const CVector3& c)
{
    return c;
}
#endif

f64 OffDiagonalThreshold(const f64 a[16])
{
    static constexpr int kOff[6] = {1, 2, 3, 6, 7, 11};
    f64 largest = 0.0;
    for (int i : kOff)
    {
        const f64 v = std::fabs(a[i]);
        if (v > largest)
            largest = v;
    }
    return 0.1 * largest;
}

bool AllFinite(const f64* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

void SetIdentity(CMatrix44d* basis)
{
    for (int i = 0; i < 16; ++i)
        basis->m[i] = (i % 5 == 0) ? 1.0 : 0.0;
}

void ZeroMatrix(CMatrix33* m)
{
    for (f32& v : m->m)
        v = 0.0f;
}
} // namespace

namespace
{
// AccumulateRotationCovariance's loop, inlined into each of its encodings.
__attribute__((always_inline)) inline void AccumulateSums(CMatrix34* covariance, const CVector3& centre,
                                                          const SPointArray& points, const SRestArray& rest)
{
    SCovarianceSums sums(*covariance);
    const SCentre c = MakeCentre(centre);
    for (u64 i = 0; i < points.count; ++i)
        sums.Add(StridedAt(rest.offsets, rest.stride, i), StridedAt(points.points, points.stride, i), c);
    sums.Store(covariance);
}

#if defined(__SSE2__)
// The loop in the three-operand (VEX) encoding: the same operations (no fused ones) in the same order, without the
// register copies of the two-operand encoding, so the same bits in fewer instructions.
__attribute__((target("avx"), noinline)) void AccumulateSumsVex(CMatrix34* covariance, const CVector3& centre,
                                                                const SPointArray& points, const SRestArray& rest)
{
    AccumulateSums(covariance, centre, points, rest);
}

// The loop with the four running sums in two eight-lane registers, [row0 | row1] and [row2 | k], so that each
// point costs one product and sum for the first pair and one for the second. Every lane does the same operations
// as its lane of SCovarianceSums::Add: row a gets r_a p; k gets rYzx pZxy - rZxy pYzx, and row 2 gets
// r_2 p - 0, which is r_2 p to the bit (x - (+0) is x for every x, -0 and NaN included). Each point is taken as
// [r | r] and [p | p] (its three floats in lanes 0-2 and again in 4-6), so that every operand is picked within its
// own half; lanes 3 and 7 take whatever follows the three floats and are never stored.
__attribute__((target("avx2"), always_inline)) inline __m128 MaskLoad3(const f32* f, __m128i three)
{
    return _mm_maskload_ps(f, three);
}

// One point's terms added to rows01 and row2k, from rr = [r | r] and pp = [p | p] (p already less the centre).
__attribute__((target("avx2"), always_inline)) inline void AddPointTerms(__m256& rows01, __m256& row2k, __m256 rr,
                                                                         __m256 pp)
{
    const __m256i splat01 = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const __m256i r2Yzx = _mm256_setr_epi32(2, 2, 2, 2, 1, 2, 0, 3);
    const __m256i pZxy = _mm256_setr_epi32(0, 1, 2, 3, 2, 0, 1, 3);
    const __m256i rZxy = _mm256_setr_epi32(0, 0, 0, 0, 2, 0, 1, 3);
    const __m256i pYzx = _mm256_setr_epi32(0, 0, 0, 0, 1, 2, 0, 3);
    rows01 = _mm256_add_ps(rows01, _mm256_mul_ps(_mm256_permutevar_ps(rr, splat01), pp));
    const __m256 plus = _mm256_mul_ps(_mm256_permutevar_ps(rr, r2Yzx), _mm256_permutevar_ps(pp, pZxy));
    // Row 2's lanes take +0 in place of the products picked there.
    const __m256 minus = _mm256_blend_ps(
        _mm256_setzero_ps(), _mm256_mul_ps(_mm256_permutevar_ps(rr, rZxy), _mm256_permutevar_ps(pp, pYzx)), 0xF0);
    row2k = _mm256_add_ps(row2k, _mm256_sub_ps(plus, minus));
}

__attribute__((target("avx2"), noinline)) void AccumulateSumsWide(CMatrix34* covariance, const CVector3& centre,
                                                                  const SPointArray& points, const SRestArray& rest)
{
    const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
    __m256 rows01 = _mm256_set_m128(MaskLoad3(covariance->m + 3, three), MaskLoad3(covariance->m, three));
    __m256 row2k = _mm256_set_m128(MaskLoad3(covariance->m + 9, three), MaskLoad3(covariance->m + 6, three));
    const __m128 c3 = MaskLoad3(&centre.x, three);
    const __m256 c = _mm256_set_m128(c3, c3);
    const u8* restAt = reinterpret_cast<const u8*>(rest.offsets);
    const u8* pointAt = reinterpret_cast<const u8*>(points.points);
    const u64 restStride = rest.stride;
    const u64 pointStride = points.stride;
    const u64 count = points.count;
    u64 i = 0;
    // Every point but the last is read as four floats at once: with both strides at least a point's size, the
    // fourth float ends no later than the next point does. The last point (and every point at other strides) is
    // read masked.
    if (restStride >= sizeof(CVector3) && pointStride >= sizeof(CVector3))
        // Unrolled: the same operations in the same order, with a quarter of the loop's counting and pointer steps.
#pragma GCC unroll 4
        for (; i + 1 < count; ++i, restAt += restStride, pointAt += pointStride)
        {
            const __m256 rr = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(restAt));
            const __m256 pp = _mm256_sub_ps(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(pointAt)), c);
            AddPointTerms(rows01, row2k, rr, pp);
        }
    for (; i < count; ++i, restAt += restStride, pointAt += pointStride)
    {
        const __m128 r = MaskLoad3(reinterpret_cast<const f32*>(restAt), three);
        const __m128 p = MaskLoad3(reinterpret_cast<const f32*>(pointAt), three);
        AddPointTerms(rows01, row2k, _mm256_set_m128(r, r), _mm256_sub_ps(_mm256_set_m128(p, p), c));
    }
    alignas(32) f32 lanes[16];
    _mm256_store_ps(lanes, rows01);
    _mm256_store_ps(lanes + 8, row2k);
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 3; ++b)
            covariance->m[a * 3 + b] = lanes[a * 4 + b];
}
#endif
} // namespace

void AccumulateRotationCovariance(CMatrix34* covariance, const CVector3& centre, const SPointArray& points,
                                  const SRestArray& rest)
{
#if defined(__SSE2__)
    static const int encoding = __builtin_cpu_supports("avx2") != 0 ? 2 : (__builtin_cpu_supports("avx") != 0 ? 1 : 0);
    if (encoding == 2)
    {
        AccumulateSumsWide(covariance, centre, points, rest);
        return;
    }
    if (encoding == 1)
    {
        AccumulateSumsVex(covariance, centre, points, rest);
        return;
    }
#endif
    AccumulateSums(covariance, centre, points, rest);
}

void AccumulateRotationCovarianceSelected(CMatrix34* covariance, const CVector3& centre, const SPointArray& points,
                                          const SRestArray& rest, const SPointSelection& selection)
{
    if (selection.indices == nullptr)
    {
        AccumulateRotationCovariance(covariance, centre, points, rest);
        return;
    }
    SCovarianceSums sums(*covariance);
    const SCentre c = MakeCentre(centre);
    for (u64 i = 0; i < selection.count; ++i)
    {
        const CVector3& p = StridedAt(points.points, points.stride, selection.indices[i]);
        const CVector3& r = StridedAt(rest.offsets, rest.stride, i);
        if (selection.weights != nullptr)
            sums.AddWeighted(r, p, c, selection.weights[i]);
        else
            sums.Add(r, p, c);
    }
    sums.Store(covariance);
}

CVector4* BestFitRotation(CVector4* out, const CVector3& centre, const SPointArray& points, const SRestArray& rest,
                          CMatrix44d* basis)
{
    CMatrix34 covariance = {};
    AccumulateRotationCovariance(&covariance, centre, points, rest);
    return QuatFromMatrix34Eigen(out, covariance, basis);
}

CVector4* BestFitRotationSelected(CVector4* out, const CVector3& centre, const SPointArray& points,
                                  const SRestArray& rest, CMatrix44d* basis, const SPointSelection& selection)
{
    CMatrix34 covariance = {};
    AccumulateRotationCovarianceSelected(&covariance, centre, points, rest, selection);
    return QuatFromMatrix34Eigen(out, covariance, basis);
}

namespace
{
// The symmetric 4x4 quaternion matrix of a rotation covariance (C in the 3x3 part, k = the cross sums in the
// translation row), whose eigenvector of the largest eigenvalue is the best-fit rotation; worked in T.
template <typename T> __attribute__((always_inline)) inline void QuaternionMatrix(const CMatrix34& covariance, T n[16])
{
    T c[9];
    for (int i = 0; i < 9; ++i)
        c[i] = covariance.m[i];
    const T kx = covariance.m[9], ky = covariance.m[10], kz = covariance.m[11];
    const T t = c[0] + c[4] + c[8];
    const T m[16] = {2 * c[0] - t, c[1] + c[3],  c[2] + c[6],  kx, //
                     c[1] + c[3],  2 * c[4] - t, c[5] + c[7],  ky, //
                     c[2] + c[6],  c[5] + c[7],  2 * c[8] - t, kz, //
                     kx,           ky,           kz,           t};
    for (int i = 0; i < 16; ++i)
        n[i] = m[i];
}

// The diagonal index QuatFromMatrix34Eigen picks: the first strictly largest, ties to the later index.
__attribute__((always_inline)) inline int LargestDiagonal(f64 d0, f64 d1, f64 d2, f64 d3)
{
    if (d0 > d1 && d0 > d2 && d0 > d3)
        return 0;
    if (d1 > d2 && d1 > d3)
        return 1;
    return d2 > d3 ? 2 : 3;
}

// m := b n b^T for float 4x4 matrices, each entry summed in index order: (b n)_ij = ((b_i0 n_0j + b_i1 n_1j) +
// b_i2 n_2j) + b_i3 n_3j, then m_ij = ((v_i0 b_j0 + v_i1 b_j1) + v_i2 b_j2) + v_i3 b_j3 with v = b n.
#if defined(__SSE2__)
__attribute__((always_inline)) inline void RotateQuaternionMatrix(const f32 b[16], const f32 n[16], f32 m[16])
{
    const __m128 n0 = _mm_loadu_ps(n), n1 = _mm_loadu_ps(n + 4), n2 = _mm_loadu_ps(n + 8), n3 = _mm_loadu_ps(n + 12);
    __m128 c0 = _mm_loadu_ps(b), c1 = _mm_loadu_ps(b + 4), c2 = _mm_loadu_ps(b + 8), c3 = _mm_loadu_ps(b + 12);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3); // c_l: column l of b
    for (int i = 0; i < 4; ++i)
    {
        const f32* r = b + i * 4;
        const __m128 v =
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(r[0]), n0), _mm_mul_ps(_mm_set1_ps(r[1]), n1)),
                                  _mm_mul_ps(_mm_set1_ps(r[2]), n2)),
                       _mm_mul_ps(_mm_set1_ps(r[3]), n3));
        const __m128 row = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(Splat<0>(v), c0), _mm_mul_ps(Splat<1>(v), c1)),
                                                 _mm_mul_ps(Splat<2>(v), c2)),
                                      _mm_mul_ps(Splat<3>(v), c3));
        _mm_storeu_ps(m + i * 4, row);
    }
}
#else
__attribute__((always_inline)) inline void RotateQuaternionMatrix(const f32 b[16], const f32 n[16], f32 m[16])
{
    for (int i = 0; i < 4; ++i)
    {
        const f32* r = b + i * 4;
        f32 v[4];
        for (int j = 0; j < 4; ++j)
            v[j] = ((r[0] * n[j] + r[1] * n[4 + j]) + r[2] * n[8 + j]) + r[3] * n[12 + j];
        for (int j = 0; j < 4; ++j)
        {
            const f32* c = b + j * 4;
            m[i * 4 + j] = ((v[0] * c[0] + v[1] * c[1]) + v[2] * c[2]) + v[3] * c[3];
        }
    }
}
#endif
} // namespace

namespace
{
// The warm form's answer from the float basis b and m = b N b^T with k its largest diagonal entry: basis row k
// corrected to first order, normalised. The AVX-512 and AVX2 forms'; EigenWarm spells out the same steps, which the
// compiler then turns into fewer instructions than through this call.
__attribute__((always_inline)) inline void FirstOrderAnswer(CVector4* out, const f32 b[16], const f32 m[16], int k)
{
    f32 q[4] = {b[k * 4], b[k * 4 + 1], b[k * 4 + 2], b[k * 4 + 3]};
    for (int j = 0; j < 4; ++j)
    {
        if (j == k)
            continue;
        const f32 s = m[j * 4 + k] / (m[k * 5] - m[j * 5]);
        for (int i = 0; i < 4; ++i)
            q[i] += s * b[j * 4 + i];
    }
    const f32 inverse = 1.0f / std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    *out = {q[0] * inverse, q[1] * inverse, q[2] * inverse, q[3] * inverse};
}

// The least of m_kk - m_ii over i != k, and in ordered whether each of them is above 0 (every comparison is written
// so that a NaN fails it). The gap matters only when they are ordered (none is then NaN).
__attribute__((always_inline)) inline f32 DiagonalGap(const f32 m[16], int k, bool* ordered)
{
    f32 gap = std::numeric_limits<f32>::infinity();
    bool above = true;
    for (int i = 0; i < 4; ++i)
    {
        const f32 g = m[k * 5] - m[i * 5];
        above &= i == k || g > 0.0f;
        gap = i != k && g < gap ? g : gap;
    }
    *ordered = above;
    return gap;
}

// A copy of the covariance read a float at a time, as the warm forms' callers have just written it (a block read
// across several writes waits for them to reach the cache).
__attribute__((always_inline)) inline CMatrix34 ReadSingly(const CMatrix34& covariance)
{
    CMatrix34 c;
    for (int i = 0; i < 12; ++i)
    {
        f32 x = covariance.m[i];
#if defined(__SSE2__)
        // (An empty statement that takes the float in a register of its own, so the reads stay single.)
        asm("" : "+x"(x));
#endif
        c.m[i] = x;
    }
    return c;
}

// QuatFromMatrix34EigenWarm's baseline form.
__attribute__((always_inline)) inline bool EigenWarm(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis)
{
    // The test and the first-order answer take single precision: the covariance comes from float sums, the answer
    // is a float quaternion, and rounding the basis to float moves m by about 1e-7 of its scale, far below the
    // ratio tested.
    f32 n[16];
    QuaternionMatrix(covariance, n);
    f32 b[16];
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<f32>(basis->m[i]);
    f32 m[16];
    RotateQuaternionMatrix(b, n, m);
    const int k = LargestDiagonal(m[0], m[5], m[10], m[15]);
    bool ordered;
    const f32 bound = static_cast<f32>(kEigenWarmRatio) * DiagonalGap(m, k, &ordered);
    bool small = true;
    for (int i = 0; i < 16; ++i)
        small &= i % 5 == 0 || std::fabs(m[i]) <= bound;
    if (!ordered || !small || !std::isfinite(bound))
    {
        QuatFromMatrix34Eigen(out, covariance, basis);
        return false;
    }
    f32 q[4] = {b[k * 4], b[k * 4 + 1], b[k * 4 + 2], b[k * 4 + 3]};
    for (int j = 0; j < 4; ++j)
    {
        if (j == k)
            continue;
        const f32 s = m[j * 4 + k] / (m[k * 5] - m[j * 5]);
        for (int i = 0; i < 4; ++i)
            q[i] += s * b[j * 4 + i];
    }
    const f32 inverse = 1.0f / std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    *out = {q[0] * inverse, q[1] * inverse, q[2] * inverse, q[3] * inverse};
    return true;
}

#if defined(__SSE2__)
// Permute indices for a 4x4 float matrix held in one register, entry (i, j) in lane 4i + j: lane (i, j) takes entry
// (i, l) (RowEntry<l>) or entry (j, l) (ColumnEntry<l>).
template <int kL> __attribute__((target("avx512f"), always_inline)) inline __m512i RowEntry()
{
    return _mm512_setr_epi32(kL, kL, kL, kL, 4 + kL, 4 + kL, 4 + kL, 4 + kL, 8 + kL, 8 + kL, 8 + kL, 8 + kL, 12 + kL,
                             12 + kL, 12 + kL, 12 + kL);
}
template <int kL> __attribute__((target("avx512f"), always_inline)) inline __m512i ColumnEntry()
{
    return _mm512_setr_epi32(kL, 4 + kL, 8 + kL, 12 + kL, kL, 4 + kL, 8 + kL, 12 + kL, kL, 4 + kL, 8 + kL, 12 + kL, kL,
                             4 + kL, 8 + kL, 12 + kL);
}
__attribute__((target("avx512f"), always_inline)) inline __m512 Permute16(__m512i index, __m512 x)
{
    return _mm512_maskz_permutexvar_ps(0xFFFF, index, x);
}

// Row l of the 4x4 matrix a in each of the four rows: entry (i, j) is a_lj. The row is put together from its four
// values rather than read as one block: a is written a float at a time just before, and a block read of such
// writes waits for them to reach the cache.
__attribute__((target("avx512f"), always_inline)) inline __m512 RowTimesFour(const f32 a[16], int l)
{
    return _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_setr_ps(a[4 * l], a[4 * l + 1], a[4 * l + 2], a[4 * l + 3]));
}

// EigenWarm with the whole 4x4 float matrices in one register each: m = b N b^T takes RotateQuaternionMatrix's
// products and sums in its order for every entry, and the tests take every lane at once (a NaN still fails each
// comparison). The same answer, basis and result to the bit. Built with contraction to fused multiply-adds off for
// this file, which this target would otherwise allow.
__attribute__((target("avx512f"))) bool EigenWarmWide(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis)
{
    f32 n[16];
    QuaternionMatrix(ReadSingly(covariance), n);
    // (The zero-masked forms with every lane kept are the plain instructions without the unset source register the
    // plain intrinsics hand the compiler, which it warns of.)
    const __m256 low = _mm512_maskz_cvtpd_ps(0xFF, _mm512_loadu_pd(basis->m));
    const __m256 high = _mm512_maskz_cvtpd_ps(0xFF, _mm512_loadu_pd(basis->m + 8));
    const __m512 b = _mm512_castpd_ps(
        _mm512_maskz_insertf64x4(0xFF, _mm512_castpd256_pd512(_mm256_castps_pd(low)), _mm256_castps_pd(high), 1));
    // v = b N: entry (i, j) is ((b_i0 n_0j + b_i1 n_1j) + b_i2 n_2j) + b_i3 n_3j.
    const __m512 v =
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(Permute16(RowEntry<0>(), b), RowTimesFour(n, 0)),
                                                  _mm512_mul_ps(Permute16(RowEntry<1>(), b), RowTimesFour(n, 1))),
                                    _mm512_mul_ps(Permute16(RowEntry<2>(), b), RowTimesFour(n, 2))),
                      _mm512_mul_ps(Permute16(RowEntry<3>(), b), RowTimesFour(n, 3)));
    // m = v b^T: entry (i, j) is ((v_i0 b_j0 + v_i1 b_j1) + v_i2 b_j2) + v_i3 b_j3.
    const __m512 mm = _mm512_add_ps(
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(Permute16(RowEntry<0>(), v), Permute16(ColumnEntry<0>(), b)),
                                    _mm512_mul_ps(Permute16(RowEntry<1>(), v), Permute16(ColumnEntry<1>(), b))),
                      _mm512_mul_ps(Permute16(RowEntry<2>(), v), Permute16(ColumnEntry<2>(), b))),
        _mm512_mul_ps(Permute16(RowEntry<3>(), v), Permute16(ColumnEntry<3>(), b)));
    alignas(64) f32 m[16];
    _mm512_store_ps(m, mm);
    const int k = LargestDiagonal(m[0], m[5], m[10], m[15]);
    // g_i = m_kk - m_ii in lane i < 4: ordered when every g_i but g_k is above 0; the gap is their least (with the
    // other lanes +inf), which matters only when they are ordered (none is then NaN).
    const __m512 diagonal = Permute16(_mm512_setr_epi32(0, 5, 10, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), mm);
    const __m512 g = _mm512_sub_ps(_mm512_set1_ps(m[k * 5]), diagonal);
    const __mmask16 others = static_cast<__mmask16>(0xF & ~(1u << k));
    const bool ordered = (_mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_GT_OQ) & others) == others;
    const __m128 g4 = _mm512_maskz_extractf32x4_ps(
        0xF, _mm512_mask_blend_ps(others, _mm512_set1_ps(std::numeric_limits<f32>::infinity()), g), 0);
    const __m128 pairs = _mm_min_ps(g4, _mm_shuffle_ps(g4, g4, _MM_SHUFFLE(2, 3, 0, 1)));
    const f32 gap = _mm_cvtss_f32(_mm_min_ps(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 0, 3, 2))));
    const f32 bound = static_cast<f32>(kEigenWarmRatio) * gap;
    constexpr __mmask16 kOffDiagonal = 0x7BDE;
    const bool small =
        (_mm512_cmp_ps_mask(_mm512_abs_ps(mm), _mm512_set1_ps(bound), _CMP_LE_OQ) & kOffDiagonal) == kOffDiagonal;
    if (!ordered || !small || !std::isfinite(bound))
    {
        QuatFromMatrix34Eigen(out, covariance, basis);
        return false;
    }
    alignas(64) f32 bf[16];
    _mm512_store_ps(bf, b);
    FirstOrderAnswer(out, bf, m, k);
    return true;
}

// Lane l of each row of a pair of rows in an eight-lane register: lane (i, j) takes entry (i, l).
template <int kL> __attribute__((target("avx2"), always_inline)) inline __m256 RowEntryPair(__m256 rows)
{
    return _mm256_shuffle_ps(rows, rows, _MM_SHUFFLE(kL, kL, kL, kL));
}

// The four floats of a row in both halves of an eight-lane register.
__attribute__((target("avx2"), always_inline)) inline __m256 Twice(__m128 row)
{
    return _mm256_set_m128(row, row);
}

// ((x_0 y_0 + x_1 y_1) + x_2 y_2) + x_3 y_3 for a pair of rows x, with y_l the same in both rows.
__attribute__((target("avx2"), always_inline)) inline __m256 RowPairTimes(__m256 x, const __m256 y[4])
{
    return _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(RowEntryPair<0>(x), y[0]), _mm256_mul_ps(RowEntryPair<1>(x), y[1])),
                      _mm256_mul_ps(RowEntryPair<2>(x), y[2])),
        _mm256_mul_ps(RowEntryPair<3>(x), y[3]));
}

// Lane i of the eight-lane mask: set where lane i of x passes |x| <= bound.
__attribute__((target("avx2"), always_inline)) inline int WithinBound(__m256 x, __m256 bound)
{
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    return _mm256_movemask_ps(_mm256_cmp_ps(magnitude, bound, _CMP_LE_OQ));
}

// EigenWarm with the 4x4 float matrices in two eight-lane registers each (rows 0-1 and rows 2-3): m = b N b^T takes
// RotateQuaternionMatrix's products and sums in its order for every entry, and the test of the off-diagonal entries
// takes them all at once (a NaN still fails each comparison). The same answer, basis and result to the bit.
__attribute__((target("avx2"))) bool EigenWarmEight(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis)
{
    f32 n[16];
    QuaternionMatrix(ReadSingly(covariance), n);
    __m128 c0 = _mm256_cvtpd_ps(_mm256_loadu_pd(basis->m));
    __m128 c1 = _mm256_cvtpd_ps(_mm256_loadu_pd(basis->m + 4));
    __m128 c2 = _mm256_cvtpd_ps(_mm256_loadu_pd(basis->m + 8));
    __m128 c3 = _mm256_cvtpd_ps(_mm256_loadu_pd(basis->m + 12));
    const __m256 b01 = _mm256_set_m128(c1, c0);
    const __m256 b23 = _mm256_set_m128(c3, c2);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3); // c_l: column l of b
    // The rows of N put together from their values (they were written a float at a time just before).
    const __m256 nRows[4] = {Twice(_mm_setr_ps(n[0], n[1], n[2], n[3])), Twice(_mm_setr_ps(n[4], n[5], n[6], n[7])),
                             Twice(_mm_setr_ps(n[8], n[9], n[10], n[11])),
                             Twice(_mm_setr_ps(n[12], n[13], n[14], n[15]))};
    const __m256 columns[4] = {Twice(c0), Twice(c1), Twice(c2), Twice(c3)};
    // v = b N, then m = v b^T.
    const __m256 m01 = RowPairTimes(RowPairTimes(b01, nRows), columns);
    const __m256 m23 = RowPairTimes(RowPairTimes(b23, nRows), columns);
    alignas(32) f32 m[16];
    _mm256_store_ps(m, m01);
    _mm256_store_ps(m + 8, m23);
    const int k = LargestDiagonal(m[0], m[5], m[10], m[15]);
    bool ordered;
    const f32 bound = static_cast<f32>(kEigenWarmRatio) * DiagonalGap(m, k, &ordered);
    // The off-diagonal lanes: 1-3, 4, 6, 7 of rows 0-1 and 0, 1, 3-6 of rows 2-3.
    const __m256 bounds = _mm256_set1_ps(bound);
    const bool small = (WithinBound(m01, bounds) & 0xDE) == 0xDE && (WithinBound(m23, bounds) & 0x7B) == 0x7B;
    if (!ordered || !small || !std::isfinite(bound))
    {
        QuatFromMatrix34Eigen(out, covariance, basis);
        return false;
    }
    alignas(32) f32 bf[16];
    _mm256_store_ps(bf, b01);
    _mm256_store_ps(bf + 8, b23);
    FirstOrderAnswer(out, bf, m, k);
    return true;
}
#endif

bool EigenWarmPortable(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis)
{
    return EigenWarm(out, covariance, basis);
}

using EigenWarmForm = bool (*)(CVector4*, const CMatrix34&, CMatrix44d*);

// The first call picks the form this machine runs and keeps it for the calls after it, which only read it and
// jump (a pointer set before any code runs, so no guard of a first use). Threads racing on the first call store
// the same form; relaxed order is enough for a value every thread computes alike.
bool EigenWarmFirstCall(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis);
std::atomic<EigenWarmForm> g_eigenWarmForm{EigenWarmFirstCall};

__attribute__((noinline)) bool EigenWarmFirstCall(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis)
{
    EigenWarmForm form = EigenWarmPortable;
#if defined(__SSE2__)
    if (__builtin_cpu_supports("avx512f") != 0)
        form = EigenWarmWide;
    else if (__builtin_cpu_supports("avx2") != 0)
        form = EigenWarmEight;
#endif
    g_eigenWarmForm.store(form, std::memory_order_relaxed);
    return form(out, covariance, basis);
}
} // namespace

bool QuatFromMatrix34EigenWarmPortable(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis)
{
    return EigenWarm(out, covariance, basis);
}

bool QuatFromMatrix34EigenWarm(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis)
{
    return g_eigenWarmForm.load(std::memory_order_relaxed)(out, covariance, basis);
}

CVector4* QuatFromMatrix34Eigen(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis)
{
    f64 n[16];
    QuaternionMatrix(covariance, n);
    OrthonormalizeRows44d(basis);
    f64 vn[16];
    MultiplyMatrix44d(vn, basis->m, n);
    f64 rotated[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            rotated[i * 4 + j] = vn[i * 4 + 0] * basis->m[j * 4 + 0] + vn[i * 4 + 1] * basis->m[j * 4 + 1] +
                                 vn[i * 4 + 2] * basis->m[j * 4 + 2] + vn[i * 4 + 3] * basis->m[j * 4 + 3];
    // Non-finite input would only spoil the caller's basis for every later
    // call; it is left as it is and the pick below falls to a basis row.
    if (AllFinite(rotated, 16))
        JacobiEigen4(rotated, basis);
    const int row = LargestDiagonal(rotated[0], rotated[5], rotated[10], rotated[15]);
    const f64* q = basis->m + row * 4;
    *out = {f32(q[0]), f32(q[1]), f32(q[2]), f32(q[3])};
    return out;
}

namespace
{
// One Jacobi rotation of the pair (P, Q) when |a_PQ| passes the threshold: zeroes a_PQ in the upper triangle of a
// and turns rows P and Q of the basis v. The pair and the two other indices are constants, so every access is a
// fixed slot; the arithmetic and its order are the general rotation's.
template <int P, int Q> void JacobiRotate(f64 a[16], f64 v[16], f64 threshold)
{
    static_assert(P < Q && Q < 4);
    constexpr int kFirstOther = P == 0 ? (Q == 1 ? 2 : 1) : 0;
    constexpr int kSecondOther = 6 - P - Q - kFirstOther;
    const f64 apq = a[P * 4 + Q];
    if (!(std::fabs(apq) > threshold))
        return;
    const f64 app = a[P * 5];
    const f64 aqq = a[Q * 5];
    const f64 theta = (app - aqq) * 0.5 / apq;
    // t = sign(θ)·√(θ² + 1) − θ, the smaller root of t² + 2θt − 1 = 0, written without the cancellation that
    // loses its digits for large |θ|.
    const f64 t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
    const f64 s2 = t * t / (t * t + 1.0);
    const f64 cs = std::sqrt(1.0 - s2);
    const f64 sn = t < 0.0 ? -std::sqrt(s2) : std::sqrt(s2);
    a[P * 5] = cs * cs * app + s2 * aqq + 2.0 * sn * cs * apq;
    a[Q * 5] = cs * cs * aqq + s2 * app - 2.0 * sn * cs * apq;
    a[P * 4 + Q] = 0.0;
    auto turnOffDiagonal = [&](auto k)
    {
        constexpr int kK = decltype(k)::value;
        constexpr int kPk = P < kK ? P * 4 + kK : kK * 4 + P;
        constexpr int kQk = Q < kK ? Q * 4 + kK : kK * 4 + Q;
        const f64 apk = a[kPk];
        const f64 aqk = a[kQk];
        a[kPk] = cs * apk + sn * aqk;
        a[kQk] = cs * aqk - sn * apk;
    };
    turnOffDiagonal(std::integral_constant<int, kFirstOther>());
    turnOffDiagonal(std::integral_constant<int, kSecondOther>());
    for (int k = 0; k < 4; ++k)
    {
        const f64 vp = v[P * 4 + k];
        const f64 vq = v[Q * 4 + k];
        v[P * 4 + k] = cs * vp + sn * vq;
        v[Q * 4 + k] = cs * vq - sn * vp;
    }
}
} // namespace

void JacobiEigen4(f64 a[16], CMatrix44d* basis)
{
    f64* v = basis->m;
    f64 threshold = OffDiagonalThreshold(a);
    for (int sweep = 0; sweep < kMaxJacobiSweeps && threshold > kJacobiStop; ++sweep)
    {
        JacobiRotate<0, 1>(a, v, threshold);
        JacobiRotate<2, 3>(a, v, threshold);
        JacobiRotate<0, 2>(a, v, threshold);
        JacobiRotate<1, 3>(a, v, threshold);
        JacobiRotate<0, 3>(a, v, threshold);
        JacobiRotate<1, 2>(a, v, threshold);
        threshold = OffDiagonalThreshold(a);
    }
}

#if defined(__SSE2__)
namespace
{
// Lanes side by side in the eight doubles of AVX-512 registers, lane l in double l: entry i of the matrices in a[i]
// and of the bases in v[i].
struct SJacobiLanes
{
    __m512d a[16];
    __m512d v[16];
};

__attribute__((target("avx512f"), always_inline)) inline __m512d Abs8(__m512d x)
{
    const __m512i sign = _mm512_castpd_si512(_mm512_set1_pd(-0.0));
    return _mm512_castsi512_pd(_mm512_maskz_andnot_epi64(0xFF, sign, _mm512_castpd_si512(x)));
}

// OffDiagonalThreshold in every lane: max(v, largest) takes v exactly when v > largest (a NaN v never). (The
// zero-masked forms with every lane kept, here and below, are the plain instructions without the unset source
// register the plain intrinsics hand the compiler, which it warns of.)
__attribute__((target("avx512f"), always_inline)) inline __m512d LaneThreshold(const __m512d a[16])
{
    __m512d largest = _mm512_setzero_pd();
    for (int i : {1, 2, 3, 6, 7, 11})
        largest = _mm512_maskz_max_pd(0xFF, Abs8(a[i]), largest);
    return _mm512_mul_pd(_mm512_set1_pd(0.1), largest);
}

// (p, q) := (cs p + sn q, cs q - sn p) in the lanes of apply.
__attribute__((target("avx512f"), always_inline)) inline void TurnLanes(__m512d* p, __m512d* q, __m512d cs, __m512d sn,
                                                                        __mmask8 apply)
{
    const __m512d xp = *p;
    const __m512d xq = *q;
    *p = _mm512_mask_blend_pd(apply, xp, _mm512_add_pd(_mm512_mul_pd(cs, xp), _mm512_mul_pd(sn, xq)));
    *q = _mm512_mask_blend_pd(apply, xq, _mm512_sub_pd(_mm512_mul_pd(cs, xq), _mm512_mul_pd(sn, xp)));
}

// JacobiRotate<P, Q> in every lane, its operations in its order: the rotation is worked out in all lanes and kept
// in those that are live and whose |a_PQ| passes the threshold, so no lane takes a branch of its own. A lane that
// keeps its values works a harmless matrix's rotation instead of its own, whose entries below the threshold could
// carry it through subnormal numbers or NaNs.
template <int P, int Q>
__attribute__((target("avx512f"), always_inline)) inline void JacobiRotateLanes(SJacobiLanes* s, __m512d threshold,
                                                                                __mmask8 live)
{
    constexpr int kFirstOther = P == 0 ? (Q == 1 ? 2 : 1) : 0;
    constexpr int kSecondOther = 6 - P - Q - kFirstOther;
    __m512d* a = s->a;
    __m512d* v = s->v;
    const __m512d zero = _mm512_setzero_pd();
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d apqIn = a[P * 4 + Q];
    const __mmask8 apply = _mm512_mask_cmp_pd_mask(live, Abs8(apqIn), threshold, _CMP_GT_OQ);
    const __m512d appIn = a[P * 5];
    const __m512d aqqIn = a[Q * 5];
    const __m512d apq = _mm512_mask_blend_pd(apply, one, apqIn);
    const __m512d app = _mm512_mask_blend_pd(apply, one, appIn);
    const __m512d aqq = _mm512_mask_blend_pd(apply, one, aqqIn);
    const __m512d theta = _mm512_div_pd(_mm512_mul_pd(_mm512_sub_pd(app, aqq), _mm512_set1_pd(0.5)), apq);
    const __m512d sign = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(theta, zero, _CMP_GE_OQ), _mm512_set1_pd(-1.0), one);
    const __m512d t = _mm512_div_pd(
        sign, _mm512_add_pd(Abs8(theta), _mm512_maskz_sqrt_pd(0xFF, _mm512_add_pd(_mm512_mul_pd(theta, theta), one))));
    const __m512d tt = _mm512_mul_pd(t, t);
    const __m512d s2 = _mm512_div_pd(tt, _mm512_add_pd(tt, one));
    const __m512d cs = _mm512_maskz_sqrt_pd(0xFF, _mm512_sub_pd(one, s2));
    const __m512d root = _mm512_maskz_sqrt_pd(0xFF, s2);
    const __m512i signBit = _mm512_castpd_si512(_mm512_set1_pd(-0.0));
    const __m512d negated = _mm512_castsi512_pd(_mm512_maskz_xor_epi64(0xFF, _mm512_castpd_si512(root), signBit));
    const __m512d sn = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(t, zero, _CMP_LT_OQ), root, negated);
    const __m512d cc = _mm512_mul_pd(cs, cs);
    const __m512d cross = _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(2.0), sn), cs), apq);
    a[P * 5] = _mm512_mask_blend_pd(
        apply, appIn, _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(cc, app), _mm512_mul_pd(s2, aqq)), cross));
    a[Q * 5] = _mm512_mask_blend_pd(
        apply, aqqIn, _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(cc, aqq), _mm512_mul_pd(s2, app)), cross));
    a[P * 4 + Q] = _mm512_mask_blend_pd(apply, apqIn, zero);
    constexpr int kP1 = P < kFirstOther ? P * 4 + kFirstOther : kFirstOther * 4 + P;
    constexpr int kQ1 = Q < kFirstOther ? Q * 4 + kFirstOther : kFirstOther * 4 + Q;
    constexpr int kP2 = P < kSecondOther ? P * 4 + kSecondOther : kSecondOther * 4 + P;
    constexpr int kQ2 = Q < kSecondOther ? Q * 4 + kSecondOther : kSecondOther * 4 + Q;
    TurnLanes(&a[kP1], &a[kQ1], cs, sn, apply);
    TurnLanes(&a[kP2], &a[kQ2], cs, sn, apply);
    for (int k = 0; k < 4; ++k)
        TurnLanes(&v[P * 4 + k], &v[Q * 4 + k], cs, sn, apply);
}

// The sweeps of JacobiEigen4 in every lane of candidates, rotation by rotation. A lane drops out of the live mask
// (and keeps its values) where its own loop would stop.
__attribute__((target("avx512f"), always_inline)) inline void SweepLanes(SJacobiLanes* s, __mmask8 candidates)
{
    const __m512d stop = _mm512_set1_pd(kJacobiStop);
    __m512d threshold = LaneThreshold(s->a);
    __mmask8 live = _mm512_mask_cmp_pd_mask(candidates, threshold, stop, _CMP_GT_OQ);
    for (int sweep = 0; sweep < kMaxJacobiSweeps && live != 0; ++sweep)
    {
        JacobiRotateLanes<0, 1>(s, threshold, live);
        JacobiRotateLanes<2, 3>(s, threshold, live);
        JacobiRotateLanes<0, 2>(s, threshold, live);
        JacobiRotateLanes<1, 3>(s, threshold, live);
        JacobiRotateLanes<0, 3>(s, threshold, live);
        JacobiRotateLanes<1, 2>(s, threshold, live);
        threshold = LaneThreshold(s->a);
        live = _mm512_mask_cmp_pd_mask(live, threshold, stop, _CMP_GT_OQ);
    }
}

// Entry i of each lane's 16 doubles (lanes beyond count 0) as one register.
__attribute__((target("avx512f"), always_inline)) inline __m512d LoadColumn(const f64* const rows[], u32 count, int i)
{
    alignas(64) f64 column[kEigenLanes] = {};
    for (u32 l = 0; l < count; ++l)
        column[l] = rows[l][i];
    return _mm512_load_pd(column);
}

// Writes entry i of each lane's 16 doubles back from one register.
__attribute__((target("avx512f"), always_inline)) inline void StoreColumn(f64* const rows[], u32 count, int i,
                                                                          __m512d x)
{
    alignas(64) f64 column[kEigenLanes];
    _mm512_store_pd(column, x);
    for (u32 l = 0; l < count; ++l)
        rows[l][i] = column[l];
}

// JacobiEigen4Lanes with every lane in its double of AVX-512 registers.
__attribute__((target("avx512f"))) void JacobiEigen4LanesWide(f64* const a[], CMatrix44d* const basis[], u32 count)
{
    const u32 lanes = count < kEigenLanes ? count : kEigenLanes;
    f64* v[kEigenLanes];
    for (u32 l = 0; l < lanes; ++l)
        v[l] = basis[l]->m;
    SJacobiLanes s;
    for (int i = 0; i < 16; ++i)
    {
        s.a[i] = LoadColumn(a, lanes, i);
        s.v[i] = LoadColumn(v, lanes, i);
    }
    SweepLanes(&s, static_cast<__mmask8>((1u << lanes) - 1u));
    for (int i = 0; i < 16; ++i)
    {
        StoreColumn(a, lanes, i, s.a[i]);
        StoreColumn(v, lanes, i, s.v[i]);
    }
}

// ((x_0 y_0 + x_1 y_1) + x_2 y_2) + x_3 y_3 over entries xs and ys apart: four products summed in index order, as
// the scalar forms round them.
__attribute__((target("avx512f"), always_inline)) inline __m512d Dot4Lanes(const __m512d* x, int xs, const __m512d* y,
                                                                           int ys)
{
    return _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(x[0], y[0]), _mm512_mul_pd(x[xs], y[ys])),
                                       _mm512_mul_pd(x[2 * xs], y[2 * ys])),
                         _mm512_mul_pd(x[3 * xs], y[3 * ys]));
}

// QuatFromMatrix34Eigen for up to kEigenLanes fits, every lane in its double of AVX-512 registers from the
// quaternion matrix on: the basis's Gram-Schmidt (a lane whose row degenerates takes the identity, as the scalar
// form's restart does), b N b^T, the finiteness test and the sweeps, each entry rounded as the scalar form rounds it.
__attribute__((target("avx512f"))) void EigenLanesWide(CVector4* const out[], const CMatrix34* const covariance[],
                                                       CMatrix44d* const basis[], u32 lanes)
{
    const __mmask8 exists = static_cast<__mmask8>((1u << lanes) - 1u);
    f64 quaternion[kEigenLanes][16];
    const f64* n[kEigenLanes];
    f64* v[kEigenLanes];
    for (u32 l = 0; l < lanes; ++l)
    {
        QuaternionMatrix(*covariance[l], quaternion[l]);
        n[l] = quaternion[l];
        v[l] = basis[l]->m;
    }
    __m512d nm[16];
    __m512d b[16];
    for (int i = 0; i < 16; ++i)
    {
        nm[i] = LoadColumn(n, lanes, i);
        b[i] = LoadColumn(v, lanes, i);
    }
    // OrthonormalizeRows44d.
    const __m512d infinity = _mm512_set1_pd(std::numeric_limits<f64>::infinity());
    __mmask8 degenerate = 0;
    for (int i = 0; i < 4; ++i)
    {
        __m512d* row = b + i * 4;
        for (int j = 0; j < i; ++j)
        {
            const __m512d* done = b + j * 4;
            const __m512d d = Dot4Lanes(row, 1, done, 1);
            for (int k = 0; k < 4; ++k)
                row[k] = _mm512_sub_pd(row[k], _mm512_mul_pd(d, done[k]));
        }
        const __m512d len = _mm512_maskz_sqrt_pd(0xFF, Dot4Lanes(row, 1, row, 1));
        const __mmask8 fine = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(len, _mm512_setzero_pd(), _CMP_GT_OQ), len,
                                                      infinity, _CMP_LT_OQ);
        degenerate |= static_cast<__mmask8>(~fine);
        for (int k = 0; k < 4; ++k)
            row[k] = _mm512_div_pd(row[k], len);
    }
    for (int i = 0; i < 16; ++i)
        b[i] = _mm512_mask_blend_pd(degenerate, b[i], _mm512_set1_pd(i % 5 == 0 ? 1.0 : 0.0));
    // vn = b N, then the rotated matrix vn b^T.
    __m512d vn[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            vn[i * 4 + j] = Dot4Lanes(b + i * 4, 1, nm + j, 4);
    SJacobiLanes s;
    __mmask8 finite = exists;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            const __m512d r = Dot4Lanes(vn + i * 4, 1, b + j * 4, 1);
            finite = _mm512_mask_cmp_pd_mask(finite, Abs8(r), infinity, _CMP_LT_OQ);
            s.a[i * 4 + j] = r;
        }
    for (int i = 0; i < 16; ++i)
        s.v[i] = b[i];
    SweepLanes(&s, finite);
    alignas(64) f64 diagonal[4][kEigenLanes];
    for (int i = 0; i < 4; ++i)
        _mm512_store_pd(diagonal[i], s.a[i * 5]);
    for (int i = 0; i < 16; ++i)
        StoreColumn(v, lanes, i, s.v[i]);
    for (u32 l = 0; l < lanes; ++l)
    {
        const int row = LargestDiagonal(diagonal[0][l], diagonal[1][l], diagonal[2][l], diagonal[3][l]);
        const f64* q = basis[l]->m + row * 4;
        *out[l] = {f32(q[0]), f32(q[1]), f32(q[2]), f32(q[3])};
    }
}

// The lanes of the AVX2 forms: four side by side in the four doubles of AVX2 registers, lane l in double l, with
// masks as registers whose doubles are all ones (set) or all zeros. A call's lanes run four at a time; each lane
// takes the same operations as in the AVX-512 forms above, so each is still its own lone call's to the bit.
constexpr u32 kQuadLanes = 4;

struct SJacobiQuad
{
    __m256d a[16];
    __m256d v[16];
};

__attribute__((target("avx2"), always_inline)) inline __m256d Abs4(__m256d x)
{
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
}

// mask ? y : x in each lane.
__attribute__((target("avx2"), always_inline)) inline __m256d Pick4(__m256d mask, __m256d x, __m256d y)
{
    return _mm256_blendv_pd(x, y, mask);
}

// OffDiagonalThreshold in every lane: max(v, largest) takes v exactly when v > largest (a NaN v never).
__attribute__((target("avx2"), always_inline)) inline __m256d QuadThreshold(const __m256d a[16])
{
    __m256d largest = _mm256_setzero_pd();
    for (int i : {1, 2, 3, 6, 7, 11})
        largest = _mm256_max_pd(Abs4(a[i]), largest);
    return _mm256_mul_pd(_mm256_set1_pd(0.1), largest);
}

// (p, q) := (cs p + sn q, cs q - sn p) in the lanes of apply.
__attribute__((target("avx2"), always_inline)) inline void TurnQuad(__m256d* p, __m256d* q, __m256d cs, __m256d sn,
                                                                    __m256d apply)
{
    const __m256d xp = *p;
    const __m256d xq = *q;
    *p = Pick4(apply, xp, _mm256_add_pd(_mm256_mul_pd(cs, xp), _mm256_mul_pd(sn, xq)));
    *q = Pick4(apply, xq, _mm256_sub_pd(_mm256_mul_pd(cs, xq), _mm256_mul_pd(sn, xp)));
}

// JacobiRotateLanes<P, Q> in four lanes: the rotation is worked out in all of them and kept in those that are live
// and whose |a_PQ| passes the threshold (the others work a harmless matrix's rotation).
template <int P, int Q>
__attribute__((target("avx2"), always_inline)) inline void JacobiRotateQuad(SJacobiQuad* s, __m256d threshold,
                                                                            __m256d live)
{
    constexpr int kFirstOther = P == 0 ? (Q == 1 ? 2 : 1) : 0;
    constexpr int kSecondOther = 6 - P - Q - kFirstOther;
    __m256d* a = s->a;
    __m256d* v = s->v;
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d apqIn = a[P * 4 + Q];
    const __m256d apply = _mm256_and_pd(live, _mm256_cmp_pd(Abs4(apqIn), threshold, _CMP_GT_OQ));
    const __m256d appIn = a[P * 5];
    const __m256d aqqIn = a[Q * 5];
    const __m256d apq = Pick4(apply, one, apqIn);
    const __m256d app = Pick4(apply, one, appIn);
    const __m256d aqq = Pick4(apply, one, aqqIn);
    const __m256d theta = _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(app, aqq), _mm256_set1_pd(0.5)), apq);
    const __m256d sign = Pick4(_mm256_cmp_pd(theta, zero, _CMP_GE_OQ), _mm256_set1_pd(-1.0), one);
    const __m256d t = _mm256_div_pd(
        sign, _mm256_add_pd(Abs4(theta), _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(theta, theta), one))));
    const __m256d tt = _mm256_mul_pd(t, t);
    const __m256d s2 = _mm256_div_pd(tt, _mm256_add_pd(tt, one));
    const __m256d cs = _mm256_sqrt_pd(_mm256_sub_pd(one, s2));
    const __m256d root = _mm256_sqrt_pd(s2);
    const __m256d sn = Pick4(_mm256_cmp_pd(t, zero, _CMP_LT_OQ), root, _mm256_xor_pd(root, _mm256_set1_pd(-0.0)));
    const __m256d cc = _mm256_mul_pd(cs, cs);
    const __m256d cross = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), sn), cs), apq);
    a[P * 5] = Pick4(apply, appIn, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(cc, app), _mm256_mul_pd(s2, aqq)), cross));
    a[Q * 5] = Pick4(apply, aqqIn, _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(cc, aqq), _mm256_mul_pd(s2, app)), cross));
    a[P * 4 + Q] = Pick4(apply, apqIn, zero);
    constexpr int kP1 = P < kFirstOther ? P * 4 + kFirstOther : kFirstOther * 4 + P;
    constexpr int kQ1 = Q < kFirstOther ? Q * 4 + kFirstOther : kFirstOther * 4 + Q;
    constexpr int kP2 = P < kSecondOther ? P * 4 + kSecondOther : kSecondOther * 4 + P;
    constexpr int kQ2 = Q < kSecondOther ? Q * 4 + kSecondOther : kSecondOther * 4 + Q;
    TurnQuad(&a[kP1], &a[kQ1], cs, sn, apply);
    TurnQuad(&a[kP2], &a[kQ2], cs, sn, apply);
    for (int k = 0; k < 4; ++k)
        TurnQuad(&v[P * 4 + k], &v[Q * 4 + k], cs, sn, apply);
}

// The sweeps of JacobiEigen4 in the four lanes of candidates; a lane drops out of the live mask (and keeps its
// values) where its own loop would stop.
__attribute__((target("avx2"), always_inline)) inline void SweepQuad(SJacobiQuad* s, __m256d candidates)
{
    const __m256d stop = _mm256_set1_pd(kJacobiStop);
    __m256d threshold = QuadThreshold(s->a);
    __m256d live = _mm256_and_pd(candidates, _mm256_cmp_pd(threshold, stop, _CMP_GT_OQ));
    for (int sweep = 0; sweep < kMaxJacobiSweeps && _mm256_movemask_pd(live) != 0; ++sweep)
    {
        JacobiRotateQuad<0, 1>(s, threshold, live);
        JacobiRotateQuad<2, 3>(s, threshold, live);
        JacobiRotateQuad<0, 2>(s, threshold, live);
        JacobiRotateQuad<1, 3>(s, threshold, live);
        JacobiRotateQuad<0, 3>(s, threshold, live);
        JacobiRotateQuad<1, 2>(s, threshold, live);
        threshold = QuadThreshold(s->a);
        live = _mm256_and_pd(live, _mm256_cmp_pd(threshold, stop, _CMP_GT_OQ));
    }
}

// Entry i of each lane's 16 doubles (lanes beyond count 0) as one register.
__attribute__((target("avx2"), always_inline)) inline __m256d LoadQuadColumn(const f64* const rows[], u32 count, int i)
{
    alignas(32) f64 column[kQuadLanes] = {};
    for (u32 l = 0; l < count; ++l)
        column[l] = rows[l][i];
    return _mm256_load_pd(column);
}

// Writes entry i of each lane's 16 doubles back from one register.
__attribute__((target("avx2"), always_inline)) inline void StoreQuadColumn(f64* const rows[], u32 count, int i,
                                                                           __m256d x)
{
    alignas(32) f64 column[kQuadLanes];
    _mm256_store_pd(column, x);
    for (u32 l = 0; l < count; ++l)
        rows[l][i] = column[l];
}

// The lanes below count (at most four) set.
__attribute__((target("avx2"), always_inline)) inline __m256d QuadExists(u32 count)
{
    const __m256i index = _mm256_setr_epi64x(0, 1, 2, 3);
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(count), index));
}

// JacobiEigen4Lanes with up to four lanes in the doubles of AVX2 registers.
__attribute__((target("avx2"))) void JacobiEigen4Quad(f64* const a[], CMatrix44d* const basis[], u32 lanes)
{
    f64* v[kQuadLanes];
    for (u32 l = 0; l < lanes; ++l)
        v[l] = basis[l]->m;
    SJacobiQuad s;
    for (int i = 0; i < 16; ++i)
    {
        s.a[i] = LoadQuadColumn(a, lanes, i);
        s.v[i] = LoadQuadColumn(v, lanes, i);
    }
    SweepQuad(&s, QuadExists(lanes));
    for (int i = 0; i < 16; ++i)
    {
        StoreQuadColumn(a, lanes, i, s.a[i]);
        StoreQuadColumn(v, lanes, i, s.v[i]);
    }
}

// ((x_0 y_0 + x_1 y_1) + x_2 y_2) + x_3 y_3 over entries xs and ys apart, as the scalar forms round them.
__attribute__((target("avx2"), always_inline)) inline __m256d Dot4Quad(const __m256d* x, int xs, const __m256d* y,
                                                                       int ys)
{
    return _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x[0], y[0]), _mm256_mul_pd(x[xs], y[ys])),
                                       _mm256_mul_pd(x[2 * xs], y[2 * ys])),
                         _mm256_mul_pd(x[3 * xs], y[3 * ys]));
}

// EigenLanesWide for up to four fits in the doubles of AVX2 registers: the Gram-Schmidt (a lane whose row
// degenerates takes the identity), b N b^T, the finiteness test and the sweeps, each entry rounded as the scalar
// form rounds it.
__attribute__((target("avx2"))) void EigenQuad(CVector4* const out[], const CMatrix34* const covariance[],
                                               CMatrix44d* const basis[], u32 lanes)
{
    f64 quaternion[kQuadLanes][16];
    const f64* n[kQuadLanes];
    f64* v[kQuadLanes];
    for (u32 l = 0; l < lanes; ++l)
    {
        QuaternionMatrix(*covariance[l], quaternion[l]);
        n[l] = quaternion[l];
        v[l] = basis[l]->m;
    }
    __m256d nm[16];
    __m256d b[16];
    for (int i = 0; i < 16; ++i)
    {
        nm[i] = LoadQuadColumn(n, lanes, i);
        b[i] = LoadQuadColumn(v, lanes, i);
    }
    // OrthonormalizeRows44d.
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<f64>::infinity());
    const __m256d zero = _mm256_setzero_pd();
    __m256d fine = QuadExists(kQuadLanes);
    for (int i = 0; i < 4; ++i)
    {
        __m256d* row = b + i * 4;
        for (int j = 0; j < i; ++j)
        {
            const __m256d* done = b + j * 4;
            const __m256d d = Dot4Quad(row, 1, done, 1);
            for (int k = 0; k < 4; ++k)
                row[k] = _mm256_sub_pd(row[k], _mm256_mul_pd(d, done[k]));
        }
        const __m256d len = _mm256_sqrt_pd(Dot4Quad(row, 1, row, 1));
        fine = _mm256_and_pd(
            fine, _mm256_and_pd(_mm256_cmp_pd(len, zero, _CMP_GT_OQ), _mm256_cmp_pd(len, infinity, _CMP_LT_OQ)));
        for (int k = 0; k < 4; ++k)
            row[k] = _mm256_div_pd(row[k], len);
    }
    for (int i = 0; i < 16; ++i)
        b[i] = Pick4(fine, _mm256_set1_pd(i % 5 == 0 ? 1.0 : 0.0), b[i]);
    // vn = b N, then the rotated matrix vn b^T.
    __m256d vn[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            vn[i * 4 + j] = Dot4Quad(b + i * 4, 1, nm + j, 4);
    SJacobiQuad s;
    __m256d finite = QuadExists(lanes);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            const __m256d r = Dot4Quad(vn + i * 4, 1, b + j * 4, 1);
            finite = _mm256_and_pd(finite, _mm256_cmp_pd(Abs4(r), infinity, _CMP_LT_OQ));
            s.a[i * 4 + j] = r;
        }
    for (int i = 0; i < 16; ++i)
        s.v[i] = b[i];
    SweepQuad(&s, finite);
    alignas(32) f64 diagonal[4][kQuadLanes];
    for (int i = 0; i < 4; ++i)
        _mm256_store_pd(diagonal[i], s.a[i * 5]);
    for (int i = 0; i < 16; ++i)
        StoreQuadColumn(v, lanes, i, s.v[i]);
    for (u32 l = 0; l < lanes; ++l)
    {
        const int row = LargestDiagonal(diagonal[0][l], diagonal[1][l], diagonal[2][l], diagonal[3][l]);
        const f64* q = basis[l]->m + row * 4;
        *out[l] = {f32(q[0]), f32(q[1]), f32(q[2]), f32(q[3])};
    }
}
} // namespace
#endif

namespace
{
// The lane forms this machine takes.
enum class ELaneForm : int
{
    kUnknown,
    kLoneCalls,
    kFourDoubles,
    kEightDoubles,
};

// kUnknown before the first call asks. Threads racing on the first call store the same value; relaxed order is
// enough for a value every thread computes alike.
std::atomic<ELaneForm> g_laneForm{ELaneForm::kUnknown};

ELaneForm LaneForm()
{
    ELaneForm form = g_laneForm.load(std::memory_order_relaxed);
    if (form == ELaneForm::kUnknown)
    {
        form = ELaneForm::kLoneCalls;
#if defined(__SSE2__)
        if (__builtin_cpu_supports("avx512f") != 0)
            form = ELaneForm::kEightDoubles;
        else if (__builtin_cpu_supports("avx2") != 0)
            form = ELaneForm::kFourDoubles;
#endif
        g_laneForm.store(form, std::memory_order_relaxed);
    }
    return form;
}
} // namespace

void JacobiEigen4Lanes(f64* const a[], CMatrix44d* const basis[], u32 count)
{
    const u32 lanes = count < kEigenLanes ? count : kEigenLanes;
#if defined(__SSE2__)
    const ELaneForm form = LaneForm();
    if (form == ELaneForm::kEightDoubles)
    {
        JacobiEigen4LanesWide(a, basis, lanes);
        return;
    }
    if (form == ELaneForm::kFourDoubles)
    {
        for (u32 first = 0; first < lanes; first += kQuadLanes)
            JacobiEigen4Quad(a + first, basis + first, lanes - first < kQuadLanes ? lanes - first : kQuadLanes);
        return;
    }
#endif
    for (u32 l = 0; l < lanes; ++l)
        JacobiEigen4(a[l], basis[l]);
}

void QuatFromMatrix34EigenLanes(CVector4* const out[], const CMatrix34* const covariance[], CMatrix44d* const basis[],
                                u32 count)
{
#if defined(__SSE2__)
    const ELaneForm form = LaneForm();
    if (form != ELaneForm::kLoneCalls)
    {
        const u32 width = form == ELaneForm::kEightDoubles ? kEigenLanes : kQuadLanes;
        for (u32 first = 0; first < count; first += width)
        {
            const u32 lanes = count - first < width ? count - first : width;
            if (form == ELaneForm::kEightDoubles)
                EigenLanesWide(out + first, covariance + first, basis + first, lanes);
            else
                EigenQuad(out + first, covariance + first, basis + first, lanes);
        }
        return;
    }
#endif
    for (u32 l = 0; l < count; ++l)
        QuatFromMatrix34Eigen(out[l], *covariance[l], basis[l]);
}

void MultiplyMatrix44d(f64 out[16], const f64 v[16], const f64 n[16])
{
    f64 r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i * 4 + j] = v[i * 4 + 0] * n[0 * 4 + j] + v[i * 4 + 1] * n[1 * 4 + j] + v[i * 4 + 2] * n[2 * 4 + j] +
                           v[i * 4 + 3] * n[3 * 4 + j];
    for (int i = 0; i < 16; ++i)
        out[i] = r[i];
}

void OrthonormalizeRows44d(CMatrix44d* basis)
{
    f64* m = basis->m;
    for (int i = 0; i < 4; ++i)
    {
        f64* row = m + i * 4;
        for (int j = 0; j < i; ++j)
        {
            const f64* done = m + j * 4;
            const f64 d = row[0] * done[0] + row[1] * done[1] + row[2] * done[2] + row[3] * done[3];
            for (int k = 0; k < 4; ++k)
                row[k] -= d * done[k];
        }
        const f64 len = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2] + row[3] * row[3]);
        if (!(len > 0.0) || !std::isfinite(len))
        {
            // A degenerate or non-finite basis cannot be repaired row by row; start afresh.
            SetIdentity(basis);
            return;
        }
        for (int k = 0; k < 4; ++k)
            row[k] /= len;
    }
}

f32 AccumulateShapeMatchingMatrices(CMatrix33* apq, CMatrix33* aqq, const CVector3& centre, const SPointArray& points,
                                    const SRestArray& rest, const SPointSelection& selection)
{
    if (selection.indices == nullptr)
    {
        for (u64 i = 0; i < points.count; ++i)
            CMatrix33::AccumulateOuterProducts(apq, aqq, StridedAt(points.points, points.stride, i) - centre,
                                               StridedAt(rest.offsets, rest.stride, i));
        return f32(points.count);
    }
    f32 total = 0.0f;
    for (u64 i = 0; i < selection.count; ++i)
    {
        const CVector3 p = StridedAt(points.points, points.stride, selection.indices[i]) - centre;
        const CVector3& r = StridedAt(rest.offsets, rest.stride, i);
        const f32 w = selection.weights != nullptr ? selection.weights[i] : 1.0f;
        apq->AccumulateWeightedOuterProduct(r, p, w);
        aqq->AccumulateWeightedOuterProduct(r, r, w);
        total += w;
    }
    return selection.weights != nullptr ? total : f32(selection.count);
}

CMatrix33* BestFitLinearTransform(CMatrix33* out, const CVector3& centre, const SPointArray& points,
                                  const SRestArray& rest, const SPointSelection& selection)
{
    CMatrix33 apq, aqq;
    ZeroMatrix(&apq);
    ZeroMatrix(&aqq);
    const f32 total = AccumulateShapeMatchingMatrices(&apq, &aqq, centre, points, rest, selection);
    if (total > kEps23)
    {
        for (int i = 0; i < 9; ++i)
        {
            apq.m[i] /= total;
            aqq.m[i] /= total;
        }
    }
    const f32 det = CMatrix33::Determinant(aqq);
    if (det > kEps23)
    {
        CMatrix33 inverse;
        CMatrix33::InverseWithDeterminant(aqq, &inverse, det);
        return CMatrix33::Multiply(out, inverse, apq);
    }
    for (int i = 0; i < 9; ++i)
        out->m[i] = (i % 4 == 0) ? 1.0f : 0.0f;
    return out;
}
} // namespace NZyrEngine
