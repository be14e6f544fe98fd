// The blend takes sixteen particles (48 packed floats, three registers) at a time. Each output float needs the x, y
// and z of its own particle: they are picked by one permute per component from a window of sixteen rest floats
// (starting at float 15v of the group for output register v, one and two floats on for y and z), and the matrix
// entries are laid out the same way once per call. Particles past the last whole group go through the same
// operations under lane masks, so no particle takes another path.
//
// The fit works a period of four particles (twelve packed floats) at a time, in the low twelve lanes: the lanes are
// the partial sums by particle index modulo 4 and component, so each sum is still added to in particle order. The
// products r_a d_b take r_a spread to the three lanes of its particle, which puts the nine product sums in three
// registers.
//
// Built with target attributes (the rest of the build stays portable), and with contraction to fused multiply-adds
// off for this file (its build options), which the target would otherwise allow: every product is rounded before
// its sum, as in the portable forms.
#include "game/qorvale/deformation/qor_rest_lanes_wide.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZYR_QOR_SIXTEEN_LANES 1
#endif

namespace NZyrEngine
{
#if defined(ZYR_QOR_SIXTEEN_LANES)
namespace
{
#define ZYR_QOR_WIDE __attribute__((target("avx512f")))

struct SLaneIndex
{
    i32 lane[16];
};

// For output register v of a group, lane i is float 16v + i of the group: the place of its particle's x in the
// window of rest floats from 15v on.
constexpr SLaneIndex SpreadIndex(int v)
{
    SLaneIndex s{};
    for (int i = 0; i < 16; ++i)
        s.lane[i] = 3 * ((16 * v + i) / 3) - 15 * v;
    return s;
}

// For output register v, lane i: the matrix entry of row k for the component of float 16v + i.
constexpr SLaneIndex MatrixIndex(int v, int k)
{
    SLaneIndex s{};
    for (int i = 0; i < 16; ++i)
        s.lane[i] = 3 * k + (16 * v + i) % 3;
    return s;
}

constexpr SLaneIndex kSpread[3] = {SpreadIndex(0), SpreadIndex(1), SpreadIndex(2)};
constexpr SLaneIndex kMatrix[3][4] = {{MatrixIndex(0, 0), MatrixIndex(0, 1), MatrixIndex(0, 2), MatrixIndex(0, 3)},
                                      {MatrixIndex(1, 0), MatrixIndex(1, 1), MatrixIndex(1, 2), MatrixIndex(1, 3)},
                                      {MatrixIndex(2, 0), MatrixIndex(2, 1), MatrixIndex(2, 2), MatrixIndex(2, 3)}};

ZYR_QOR_WIDE inline __m512i LoadIndex(const SLaneIndex& s)
{
    return _mm512_loadu_si512(s.lane);
}

// The permute and the lane rotation in their zero-masked forms with every lane kept: the same instructions, without
// the unset source register that the plain forms hand the compiler (which it warns of).
ZYR_QOR_WIDE inline __m512 Permute(__m512i index, __m512 x)
{
    return _mm512_maskz_permutexvar_ps(0xFFFF, index, x);
}

template <int kLanes> ZYR_QOR_WIDE inline __m512 Rotate(__m512 x)
{
    const __m512i bits = _mm512_castps_si512(x);
    return _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(0xFFFF, bits, bits, kLanes));
}

// The low `count` lanes (none at or below 0, all at or above 16).
inline __mmask16 LowLanes(i64 count)
{
    return count >= 16 ? static_cast<__mmask16>(0xFFFF)
                       : (count <= 0 ? static_cast<__mmask16>(0) : static_cast<__mmask16>((1u << count) - 1u));
}

// One output register: ((x a0 + y a1) + z a2) + a3, times the weight when weighted, added to the position times
// keep.
ZYR_QOR_WIDE inline __m512 Blended(__m512 p, __m512 x, __m512 y, __m512 z, const __m512 a[4], __m512 keep,
                                   bool weighted, __m512 weight)
{
    __m512 target = _mm512_add_ps(
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(x, a[0]), _mm512_mul_ps(y, a[1])), _mm512_mul_ps(z, a[2])), a[3]);
    if (weighted)
        target = _mm512_mul_ps(target, weight);
    return _mm512_add_ps(_mm512_mul_ps(p, keep), target);
}

template <bool kWeighted>
ZYR_QOR_WIDE void Blend(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& scaled, f32 keep, f32 weight)
{
    // The matrix is read as three blocks of four floats: callers write it so just before (one block read of the
    // twelve would wait for those writes to reach the cache).
    const __m512 m =
        _mm512_maskz_insertf32x4(0x0FFF,
                                 _mm512_castps256_ps512(_mm256_insertf128_ps(
                                     _mm256_castps128_ps256(_mm_loadu_ps(scaled.m)), _mm_loadu_ps(scaled.m + 4), 1)),
                                 _mm_loadu_ps(scaled.m + 8), 2);
    __m512 a[3][4];
    __m512i spread[3];
    for (int v = 0; v < 3; ++v)
    {
        spread[v] = LoadIndex(kSpread[v]);
        for (int k = 0; k < 4; ++k)
            a[v][k] = Permute(LoadIndex(kMatrix[v][k]), m);
    }
    const __m512 kk = _mm512_set1_ps(keep);
    const __m512 ww = _mm512_set1_ps(weight);
    u64 i = 0;
    for (; i + 16 <= n; i += 16)
    {
        const f32* g = &rest[i].x;
        f32* p = &positions[i].x;
        for (int v = 0; v < 3; ++v)
        {
            const f32* w = g + 15 * v;
            const __m512 x = Permute(spread[v], _mm512_loadu_ps(w));
            const __m512 y = Permute(spread[v], _mm512_loadu_ps(w + 1));
            const __m512 z = Permute(spread[v], _mm512_loadu_ps(w + 2));
            _mm512_storeu_ps(p + 16 * v, Blended(_mm512_loadu_ps(p + 16 * v), x, y, z, a[v], kk, kWeighted, ww));
        }
    }
    if (i == n)
        return;
    // The last particles under masks: the floats past them are neither read nor written.
    const i64 floats = static_cast<i64>(3 * (n - i));
    const f32* g = &rest[i].x;
    f32* p = &positions[i].x;
    for (int v = 0; v < 3 && 16 * v < floats; ++v)
    {
        const f32* w = g + 15 * v;
        const i64 from = 15 * v;
        const __m512 x = Permute(spread[v], _mm512_maskz_loadu_ps(LowLanes(floats - from), w));
        const __m512 y = Permute(spread[v], _mm512_maskz_loadu_ps(LowLanes(floats - from - 1), w + 1));
        const __m512 z = Permute(spread[v], _mm512_maskz_loadu_ps(LowLanes(floats - from - 2), w + 2));
        const __mmask16 out = LowLanes(floats - 16 * v);
        const __m512 now = _mm512_maskz_loadu_ps(out, p + 16 * v);
        _mm512_mask_storeu_ps(p + 16 * v, out, Blended(now, x, y, z, a[v], kk, kWeighted, ww));
    }
}

// Adds one period (positions and rest floats in lanes 0-11) to the fit's sums: d = position - o to sq, r to sr,
// and r_a d to sa for a = x, y, z, with r_a spread to the three lanes of its particle.
ZYR_QOR_WIDE inline void AddPeriod(__m512 position, __m512 r, __m512 oo, __m512& sq, __m512& sr, __m512& sx,
                                   __m512& sy, __m512& sz)
{
    const __m512i ix = _mm512_setr_epi32(0, 0, 0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 0, 0, 0, 0);
    const __m512i iy = _mm512_setr_epi32(1, 1, 1, 4, 4, 4, 7, 7, 7, 10, 10, 10, 0, 0, 0, 0);
    const __m512i iz = _mm512_setr_epi32(2, 2, 2, 5, 5, 5, 8, 8, 8, 11, 11, 11, 0, 0, 0, 0);
    const __m512 d = _mm512_sub_ps(position, oo);
    sq = _mm512_add_ps(sq, d);
    sr = _mm512_add_ps(sr, r);
    sx = _mm512_add_ps(sx, _mm512_mul_ps(Permute(ix, r), d));
    sy = _mm512_add_ps(sy, _mm512_mul_ps(Permute(iy, r), d));
    sz = _mm512_add_ps(sz, _mm512_mul_ps(Permute(iz, r), d));
}

template <bool kTotals>
ZYR_QOR_WIDE void Fit(const CVector3* P, const CVector3* rest, u64 points, const CVector3& o, f32* out)
{
    constexpr __mmask16 kPeriod = 0x0FFF;
    const __m512 oo = _mm512_setr_ps(o.x, o.y, o.z, o.x, o.y, o.z, o.x, o.y, o.z, o.x, o.y, o.z, 0, 0, 0, 0);
    // Lane 3k + b of each: the partial sum for particle index k modulo 4 and component b of d, of r, and of
    // r_x d, r_y d and r_z d.
    __m512 sq = _mm512_setzero_ps(), sr = _mm512_setzero_ps();
    __m512 sx = _mm512_setzero_ps(), sy = _mm512_setzero_ps(), sz = _mm512_setzero_ps();
    const f32* p = &P->x;
    const f32* g = &rest->x;
    // Every period but the last reads sixteen floats whole: lanes 12-15 then hold the next period's first floats,
    // which reach only lanes 12-15 of the sums, and those are never read (a masked read costs more). The last
    // period is read under the mask, so no float past the particles is read. Unrolled: the same operations in the
    // same order, with a quarter of the loop's counting and pointer steps.
    const u64 periods = points / 4;
#pragma GCC unroll 4
    for (u64 k = 0; k + 1 < periods; ++k, p += 12, g += 12)
        AddPeriod(_mm512_loadu_ps(p), _mm512_loadu_ps(g), oo, sq, sr, sx, sy, sz);
    if (periods != 0)
        AddPeriod(_mm512_maskz_loadu_ps(kPeriod, p), _mm512_maskz_loadu_ps(kPeriod, g), oo, sq, sr, sx, sy, sz);
    const __m512 sums[5] = {sq, sr, sx, sy, sz};
    if (kTotals)
    {
        // Sum 3t + b is (k0 + k1) + (k2 + k3) of register t's lanes b, b + 3, b + 6 and b + 9. The fifteen sums
        // (and a zero) are gathered into one register and written by one store, which the caller's reads of single
        // sums can take straight from the store queue (reads spanning several smaller stores, or masked ones, wait
        // for them to reach the cache).
        __m512 totals = _mm512_setzero_ps();
        for (int t = 0; t < 5; ++t)
        {
            const __m512 s = sums[t];
            const __m512 pairs = _mm512_add_ps(s, Rotate<3>(s));
            const __m512 all = _mm512_add_ps(pairs, Rotate<6>(pairs));
            // Lanes 3t to 3t + 2 take lanes 0 to 2 of all.
            totals = _mm512_mask_permutexvar_ps(
                totals, static_cast<__mmask16>(0x7u << (3 * t)),
                _mm512_sub_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                 _mm512_set1_epi32(3 * t)),
                all);
        }
        _mm512_storeu_ps(out, totals);
        return;
    }
    alignas(64) f32 lanes[5][16];
    for (int t = 0; t < 5; ++t)
        _mm512_store_ps(lanes[t], sums[t]);
    for (int s = 0; s < 15; ++s)
        for (int k = 0; k < 4; ++k)
            out[s * 4 + k] = lanes[s / 3][3 * k + s % 3];
}
} // namespace

bool QorRunsSixteenLanes()
{
    static const bool runs = __builtin_cpu_supports("avx512f") != 0;
    return runs;
}

void QorBlendSixteenLanes(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& scaled, f32 keep,
                          bool weighted, f32 weight)
{
    if (weighted)
        Blend<true>(positions, rest, n, scaled, keep, weight);
    else
        Blend<false>(positions, rest, n, scaled, keep, weight);
}

void QorFitSixteenLanes(const CVector3* P, const CVector3* rest, u64 points, const CVector3& o, f32* out, bool totals)
{
    if (totals)
        Fit<true>(P, rest, points, o, out);
    else
        Fit<false>(P, rest, points, o, out);
}
#else
bool QorRunsSixteenLanes()
{
    return false;
}

void QorBlendSixteenLanes(CVector3*, const CVector3*, u64, const CMatrix34&, f32, bool, f32) {}

void QorFitSixteenLanes(const CVector3*, const CVector3*, u64, const CVector3&, f32*, bool) {}
#endif
} // namespace NZyrEngine
