#include "game/qorvale/deformation/qor_rest_lanes.h"

#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_deform_simd.h"
#include "game/qorvale/deformation/qor_rest_lanes_wide.h"

#include <atomic>
#include <cstring>
#include <new>

#if defined(ZYR_QOR_DEFORM_SIMD)
#include <immintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
// The stamp of the calling thread's innermost held-rest scope (0 outside any), and the last stamp handed out on
// any thread (so that no two scopes share one).
thread_local u64 t_heldRestStamp = 0;
std::atomic<u64> g_lastHeldRestStamp{0};

void BlendPortable(CVector3* positions, const CVector3* rest, u64 first, u64 n, const CMatrix34& scaled, f32 keep)
{
    for (u64 i = first; i < n; ++i)
    {
        const CVector3 target = QorPlacePoint(rest[i], scaled);
        const CVector3 p = positions[i];
        positions[i] = {p.x * keep + target.x, p.y * keep + target.y, p.z * keep + target.z};
    }
}

void FitPortable(const CVector3* P, const CVector3* rest, u64 points, const CVector3& o, f32 partial[15][4])
{
    for (u64 i = 0; i < points; ++i)
    {
        const u64 k = i % 4;
        const f32 r[3] = {rest[i].x, rest[i].y, rest[i].z};
        const f32 d[3] = {P[i].x - o.x, P[i].y - o.y, P[i].z - o.z};
        for (int a = 0; a < 3; ++a)
        {
            partial[a][k] += d[a];
            partial[3 + a][k] += r[a];
            for (int b = 0; b < 3; ++b)
                partial[6 + 3 * a + b][k] += r[a] * d[b];
        }
    }
}

#if defined(ZYR_QOR_DEFORM_SIMD)
// Groups of four from `first` on: the targets placed in the packed layout, then the same blend for every float.
u64 BlendFourLanes(CVector3* positions, const CVector3* rest, u64 first, u64 n, const CMatrix34& scaled, f32 keep)
{
    u64 i = first;
    if (i + 4 > n)
        return i;
    const SQorPackedMatrix packed = QorPackedMatrix(scaled);
    const __m128 k = _mm_set1_ps(keep);
    for (; i + 4 <= n; i += 4)
    {
        const SQorPacked3 target = QorPlacePacked(rest + i, packed);
        f32* p = &positions[i].x;
        _mm_storeu_ps(p, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), k), target.a));
        _mm_storeu_ps(p + 4, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p + 4), k), target.b));
        _mm_storeu_ps(p + 8, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p + 8), k), target.c));
    }
    return i;
}

// Adds the terms of the particles in groups of four, one particle a lane, to partial (in particle order per lane).
void FitFourLanes(const CVector3* P, const CVector3* rest, u64 points, const CVector3& o, f32 partial[15][4])
{
    // The fifteen sums are named one by one (not an array walked by index) so that they stay in registers.
    const __m128 ox = _mm_set1_ps(o.x);
    const __m128 oy = _mm_set1_ps(o.y);
    const __m128 oz = _mm_set1_ps(o.z);
    __m128 qx = _mm_loadu_ps(partial[0]), qy = _mm_loadu_ps(partial[1]), qz = _mm_loadu_ps(partial[2]);
    __m128 rx = _mm_loadu_ps(partial[3]), ry = _mm_loadu_ps(partial[4]), rz = _mm_loadu_ps(partial[5]);
    __m128 xx = _mm_loadu_ps(partial[6]), xy = _mm_loadu_ps(partial[7]), xz = _mm_loadu_ps(partial[8]);
    __m128 yx = _mm_loadu_ps(partial[9]), yy = _mm_loadu_ps(partial[10]), yz = _mm_loadu_ps(partial[11]);
    __m128 zx = _mm_loadu_ps(partial[12]), zy = _mm_loadu_ps(partial[13]), zz = _mm_loadu_ps(partial[14]);
    for (u64 i = 0; i + 4 <= points; i += 4)
    {
        const SQorLanes3 r = QorLoadLanes(rest + i);
        const SQorLanes3 p = QorLoadLanes(P + i);
        const __m128 dx = _mm_sub_ps(p.x, ox);
        const __m128 dy = _mm_sub_ps(p.y, oy);
        const __m128 dz = _mm_sub_ps(p.z, oz);
        qx = _mm_add_ps(qx, dx);
        qy = _mm_add_ps(qy, dy);
        qz = _mm_add_ps(qz, dz);
        rx = _mm_add_ps(rx, r.x);
        ry = _mm_add_ps(ry, r.y);
        rz = _mm_add_ps(rz, r.z);
        xx = _mm_add_ps(xx, _mm_mul_ps(r.x, dx));
        xy = _mm_add_ps(xy, _mm_mul_ps(r.x, dy));
        xz = _mm_add_ps(xz, _mm_mul_ps(r.x, dz));
        yx = _mm_add_ps(yx, _mm_mul_ps(r.y, dx));
        yy = _mm_add_ps(yy, _mm_mul_ps(r.y, dy));
        yz = _mm_add_ps(yz, _mm_mul_ps(r.y, dz));
        zx = _mm_add_ps(zx, _mm_mul_ps(r.z, dx));
        zy = _mm_add_ps(zy, _mm_mul_ps(r.z, dy));
        zz = _mm_add_ps(zz, _mm_mul_ps(r.z, dz));
    }
    const __m128 all[15] = {qx, qy, qz, rx, ry, rz, xx, xy, xz, yx, yy, yz, zx, zy, zz};
    for (int s = 0; s < 15; ++s)
        _mm_storeu_ps(partial[s], all[s]);
}

// The nine rest vectors of a group of eight points g[0..23] spread to the lanes of the packed floats they meet:
// s[v * 3 + c] holds, in lane i, component c of the point that packed float 8v + i belongs to. Each is picked from
// an eight-float window of the group by one of four index patterns (a window one float further on gives the next
// component), lane 0 of floats 8-15 (point 2) broadcast.
__attribute__((target("avx2"), always_inline)) inline void Spread(const f32* g, __m256 s[9])
{
    const __m256i first = _mm256_setr_epi32(0, 0, 0, 3, 3, 3, 6, 6);  // points 0 0 0 1 1 1 2 2 from g
    const __m256i middle = _mm256_setr_epi32(1, 1, 1, 1, 4, 4, 4, 7); // points 3 3 3 4 4 4 5 in lanes 1-7 from g + 8
    const __m256i last = _mm256_setr_epi32(0, 0, 3, 3, 3, 6, 6, 6);   // points 5 5 6 6 6 7 7 7 from g + 15
    const __m256i lastZ = _mm256_setr_epi32(1, 1, 4, 4, 4, 7, 7, 7);  // their z from g + 16
    for (int c = 0; c < 3; ++c)
    {
        s[c] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(g + c), first);
        s[3 + c] = _mm256_blend_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(g + 8 + c), middle),
                                   _mm256_broadcast_ss(g + 6 + c), 0x01);
    }
    s[6] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(g + 15), last);
    s[7] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(g + 16), last);
    s[8] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(g + 16), lastZ);
}

__attribute__((target("avx2"), always_inline)) inline __m128 Low(__m256 x)
{
    return _mm256_castps256_ps128(x);
}

// The matrix lanes of the blend for the floats 0-7, 8-15 and 16-23 of a group, whose components start at x, z and
// y: each a row of the matrix repeated, permuted from the row's four floats (the last row's read from one float
// before it).
__attribute__((target("avx2"), always_inline)) inline void MatrixLanes(const CMatrix34& scaled, __m256 a[3][4])
{
    const __m256i from[3] = {_mm256_setr_epi32(0, 1, 2, 0, 1, 2, 0, 1), _mm256_setr_epi32(2, 0, 1, 2, 0, 1, 2, 0),
                             _mm256_setr_epi32(1, 2, 0, 1, 2, 0, 1, 2)};
    for (int k = 0; k < 4; ++k)
    {
        const __m256 row = _mm256_castps128_ps256(_mm_loadu_ps(scaled.m + (k < 3 ? k * 3 : 8)));
        for (int v = 0; v < 3; ++v)
            a[v][k] = _mm256_permutevar8x32_ps(row, k < 3 ? from[v] : _mm256_add_epi32(from[v], _mm256_set1_epi32(1)));
    }
}

// The eight-lane blend: positions := positions keep + target with target = rest placed through scaled, or with
// kWeighted target = (rest placed through scaled) weight (the placement unscaled, the weight applied after it).
// Returns the particles done (every whole group of four).
template <bool kWeighted>
__attribute__((target("avx2"))) u64 BlendEightLanesBy(CVector3* positions, const CVector3* rest, u64 n,
                                                      const CMatrix34& scaled, f32 keep, f32 weight)
{
    __m256 a[3][4];
    MatrixLanes(scaled, a);
    const __m256 kk = _mm256_set1_ps(keep);
    const __m256 ww = _mm256_set1_ps(weight);
    u64 i = 0;
    // Unrolled: the same operations in the same order, with a quarter of the loop's counting and pointer steps.
#pragma GCC unroll 4
    for (; i + 8 <= n; i += 8)
    {
        __m256 s[9];
        Spread(&rest[i].x, s);
        f32* p = &positions[i].x;
        for (int v = 0; v < 3; ++v)
        {
            __m256 target = _mm256_add_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(s[v * 3], a[v][0]), _mm256_mul_ps(s[v * 3 + 1], a[v][1])),
                              _mm256_mul_ps(s[v * 3 + 2], a[v][2])),
                a[v][3]);
            if constexpr (kWeighted)
                target = _mm256_mul_ps(target, ww);
            _mm256_storeu_ps(p + v * 8, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(p + v * 8), kk), target));
        }
    }
    if (i + 4 <= n)
    {
        // A last group of four is one period: its floats 0-7 as a group's first eight, 8-11 as the low half of its
        // second eight, their rest components picked from its twelve rest floats (Spread's s[0-5], read in place).
        const f32* g = &rest[i].x;
        const __m256i first = _mm256_setr_epi32(0, 0, 0, 3, 3, 3, 6, 6);
        __m256 s[6];
        for (int c = 0; c < 3; ++c)
        {
            s[c] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(g + c), first);
            // Floats 8-11 are points 2, 3, 3, 3: floats 6 + c and 9 + c, at 2 + c and 5 + c of the window from 4.
            s[3 + c] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(g + 4),
                                                _mm256_setr_epi32(2 + c, 5 + c, 5 + c, 5 + c, 0, 0, 0, 0));
        }
        f32* p = &positions[i].x;
        __m256 target0 =
            _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(s[0], a[0][0]), _mm256_mul_ps(s[1], a[0][1])),
                                        _mm256_mul_ps(s[2], a[0][2])),
                          a[0][3]);
        __m128 target1 =
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(Low(s[3]), Low(a[1][0])), _mm_mul_ps(Low(s[4]), Low(a[1][1]))),
                                  _mm_mul_ps(Low(s[5]), Low(a[1][2]))),
                       Low(a[1][3]));
        if constexpr (kWeighted)
        {
            target0 = _mm256_mul_ps(target0, ww);
            target1 = _mm_mul_ps(target1, Low(ww));
        }
        _mm256_storeu_ps(p, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(p), kk), target0));
        _mm_storeu_ps(p + 8, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p + 8), Low(kk)), target1));
        i += 4;
    }
    return i;
}

__attribute__((target("avx2"))) u64 BlendEightLanes(CVector3* positions, const CVector3* rest, u64 n,
                                                    const CMatrix34& scaled, f32 keep)
{
    return BlendEightLanesBy<false>(positions, rest, n, scaled, keep, 0.0f);
}

// Adds a group's 24 floats v0 v1 v2 to a sum kept as offsets 0-7 (lo) and 8-11 (hi) of the period of twelve
// floats (four points): floats 0-7, 8-11, then 12-19 and 20-23, so that each lane adds its points in order.
__attribute__((target("avx2"), always_inline)) inline void AddPeriods(__m256& lo, __m128& hi, const __m256& v0,
                                                                      const __m256& v1, const __m256& v2)
{
    lo = _mm256_add_ps(lo, v0);
    hi = _mm_add_ps(hi, _mm256_castps256_ps128(v1));
    lo = _mm256_add_ps(lo, _mm256_permute2f128_ps(v1, v2, 0x21));
    hi = _mm_add_ps(hi, _mm256_extractf128_ps(v2, 1));
}

// AddPeriods for two sums a and b whose offsets 8-11 share one register (a's in the low half, b's in the high
// half): the same additions in the same order, in fewer instructions and registers.
__attribute__((target("avx2"), always_inline)) inline void AddPeriodPair(__m256& loA, __m256& loB, __m256& hi,
                                                                         const __m256& a0, const __m256& a1,
                                                                         const __m256& a2, const __m256& b0,
                                                                         const __m256& b1, const __m256& b2)
{
    loA = _mm256_add_ps(loA, a0);
    loB = _mm256_add_ps(loB, b0);
    hi = _mm256_add_ps(hi, _mm256_permute2f128_ps(a1, b1, 0x20));
    loA = _mm256_add_ps(loA, _mm256_permute2f128_ps(a1, a2, 0x21));
    loB = _mm256_add_ps(loB, _mm256_permute2f128_ps(b1, b2, 0x21));
    hi = _mm256_add_ps(hi, _mm256_permute2f128_ps(a2, b2, 0x31));
}

// partial := the period sums lo (offsets 0-7) and hi (8-11) of d, r, r_x d, r_y d and r_z d.
__attribute__((target("avx2"))) void SetPartials(const __m256 lo[5], const __m128 hi[5], f32 partial[15][4])
{
    alignas(32) f32 sums[5][12];
    for (int t = 0; t < 5; ++t)
    {
        _mm256_storeu_ps(sums[t], lo[t]);
        _mm_storeu_ps(sums[t] + 8, hi[t]);
    }
    // Float j of the period is component j % 3 of point j / 3.
    for (int j = 0; j < 12; ++j)
    {
        const int b = j % 3;
        const int k = j / 3;
        partial[b][k] = sums[0][j];
        partial[3 + b][k] = sums[1][j];
        for (int a = 0; a < 3; ++a)
            partial[6 + 3 * a + b][k] = sums[2 + a][j];
    }
}

// The sums of the whole groups of eight, set into partial; returns the points done.
__attribute__((target("avx2"))) u64 FitEightLanes(const CVector3* P, const CVector3* rest, u64 n, const CVector3& o,
                                                  f32 partial[15][4])
{
    const __m256 o0 = _mm256_setr_ps(o.x, o.y, o.z, o.x, o.y, o.z, o.x, o.y);
    const __m256 o1 = _mm256_setr_ps(o.z, o.x, o.y, o.z, o.x, o.y, o.z, o.x);
    const __m256 o2 = _mm256_setr_ps(o.y, o.z, o.x, o.y, o.z, o.x, o.y, o.z);
    // Sums of d, of r, then of r_x d, r_y d and r_z d, named one by one so that they stay in registers; the
    // offsets 8-11 of d and r share hqr, those of r_x d and r_y d share hxy.
    __m256 lq = _mm256_setzero_ps(), lr = _mm256_setzero_ps(), lx = _mm256_setzero_ps(), ly = _mm256_setzero_ps(),
           lz = _mm256_setzero_ps(), hqr = _mm256_setzero_ps(), hxy = _mm256_setzero_ps();
    __m128 hz = _mm_setzero_ps();
    u64 i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const f32* g = &rest[i].x;
        const f32* p = &P[i].x;
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(p), o0);
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(p + 8), o1);
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(p + 16), o2);
        AddPeriodPair(lq, lr, hqr, d0, d1, d2, _mm256_loadu_ps(g), _mm256_loadu_ps(g + 8), _mm256_loadu_ps(g + 16));
        __m256 s[9];
        Spread(g, s);
        AddPeriodPair(lx, ly, hxy, _mm256_mul_ps(s[0], d0), _mm256_mul_ps(s[3], d1), _mm256_mul_ps(s[6], d2),
                      _mm256_mul_ps(s[1], d0), _mm256_mul_ps(s[4], d1), _mm256_mul_ps(s[7], d2));
        AddPeriods(lz, hz, _mm256_mul_ps(s[2], d0), _mm256_mul_ps(s[5], d1), _mm256_mul_ps(s[8], d2));
    }
    const __m256 lo[5] = {lq, lr, lx, ly, lz};
    const __m128 hi[5] = {_mm256_castps256_ps128(hqr), _mm256_extractf128_ps(hqr, 1), _mm256_castps256_ps128(hxy),
                          _mm256_extractf128_ps(hxy, 1), hz};
    SetPartials(lo, hi, partial);
    return i;
}

// A kept group: the 24 rest floats as they were read (kKeptBits), then the nine vectors of Spread's s set out in the
// order the fit adds their products to its period sums, so that the fit moves positions, not products, between
// lanes. With products a = s[0..2] d0, b = s[3..5] d1 and c = s[6..8] d2 for the components x, y, z, a period sum
// takes a's floats at offsets 0-7, then b's low half at 8-11, then [b's high half, c's low half] at 0-7, then c's
// high half at 8-11. The vectors, by kept index: 0-2 s[0], s[1], s[2] (times d0); 3-5 [s[3 + k] high, s[6 + k] low]
// (times [d1 high, d2 low]); 6 [s[3] low, s[4] low] (times [d1 low, d1 low]); 7 [s[6] high, s[7] high] (times
// [d2 high, d2 high]); 8 [s[5] low, s[8] high] (z's offsets 8-11, its halves times d1 low and d2 high). A last group
// of four (when n % 8 >= 4) is kept the same way from its twelve floats followed by zeros; only its first twelve
// rest floats are compared and only the vectors of its first twelve packed floats (0-2, 6 and 8's low half) are read.
constexpr u64 kKeptBits = 24;
constexpr u64 kKeptGroupFloats = kKeptBits + 72;
// The fit's kept form starts with the period sums of the rest positions over its groups (offsets 0-7, then 8-11).
constexpr u64 kKeptFitHeader = 16;

__attribute__((target("avx2"), always_inline)) inline __m256i Bits(const f32* f)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f));
}

__attribute__((target("avx2"), always_inline)) inline __m256 KeptVector(const f32* block, int v)
{
    return _mm256_loadu_ps(block + kKeptBits + 8 * v);
}

__attribute__((target("avx2"), always_inline)) inline __m128 KeptHalf(const f32* block, int v, int half)
{
    return _mm_loadu_ps(block + kKeptBits + 8 * v + 4 * half);
}

__attribute__((target("avx2"), always_inline)) inline void KeepGroup(f32* block, const f32* g)
{
    for (int k = 0; k < 3; ++k)
        _mm256_storeu_ps(block + 8 * k, _mm256_loadu_ps(g + 8 * k));
    __m256 s[9];
    Spread(g, s);
    const __m256 kept[9] = {s[0],
                            s[1],
                            s[2],
                            _mm256_permute2f128_ps(s[3], s[6], 0x21),
                            _mm256_permute2f128_ps(s[4], s[7], 0x21),
                            _mm256_permute2f128_ps(s[5], s[8], 0x21),
                            _mm256_permute2f128_ps(s[3], s[4], 0x20),
                            _mm256_permute2f128_ps(s[6], s[7], 0x31),
                            _mm256_permute2f128_ps(s[5], s[8], 0x30)};
    for (int v = 0; v < 9; ++v)
        _mm256_storeu_ps(block + kKeptBits + 8 * v, kept[v]);
}

// The last group of four, from its twelve floats.
__attribute__((target("avx2"))) void KeepLastFour(f32* block, const f32* g)
{
    f32 padded[24] = {};
    for (int k = 0; k < 12; ++k)
        padded[k] = g[k];
    KeepGroup(block, padded);
}

// Non-zero where the rest floats g[0..23] differ in their bits from those the block was kept from.
__attribute__((target("avx2"), always_inline)) inline __m256i GroupChange(const f32* block, const f32* g)
{
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_xor_si256(Bits(g), Bits(block)), _mm256_xor_si256(Bits(g + 8), Bits(block + 8))),
        _mm256_xor_si256(Bits(g + 16), Bits(block + 16)));
}

// True when the twelve rest floats of a last group of four are those kept.
__attribute__((target("avx2"), always_inline)) inline bool LastFourHeld(const f32* block, const f32* g)
{
    const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 8)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8)));
    const __m256i change = _mm256_or_si256(_mm256_xor_si256(Bits(g), Bits(block)), _mm256_zextsi128_si256(b));
    return _mm256_testz_si256(change, change);
}

// The four floats from byte kBytes on of low followed by high.
template <int kBytes> __attribute__((target("avx2"), always_inline)) inline __m128 Window(__m128 high, __m128 low)
{
    return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(high), _mm_castps_si128(low), kBytes));
}

// Keeps the fit's form of rest (groups whole groups, then a last group of four when lastFour): every group, and
// the sums of the rest positions in the order FitEightLanes and FitFourLanes add them.
__attribute__((target("avx2"))) void KeepFitLanes(f32* kept, const CVector3* rest, u64 groups, bool lastFour)
{
    __m256 lr = _mm256_setzero_ps();
    __m128 hr = _mm_setzero_ps();
    for (u64 j = 0; j < groups; ++j)
    {
        const f32* g = &rest[8 * j].x;
        KeepGroup(kept + kKeptFitHeader + kKeptGroupFloats * j, g);
        AddPeriods(lr, hr, _mm256_loadu_ps(g), _mm256_loadu_ps(g + 8), _mm256_loadu_ps(g + 16));
    }
    if (lastFour)
    {
        const f32* g = &rest[8 * groups].x;
        KeepLastFour(kept + kKeptFitHeader + kKeptGroupFloats * groups, g);
        lr = _mm256_add_ps(lr, _mm256_loadu_ps(g));
        hr = _mm_add_ps(hr, _mm_loadu_ps(g + 8));
    }
    _mm256_storeu_ps(kept, lr);
    _mm_storeu_ps(kept + 8, hr);
    _mm_storeu_ps(kept + 12, _mm_setzero_ps());
}

// FitEightLanes (then FitFourLanes for a last group of four) over rest with its spread vectors read from kept and
// the sums of the rest positions taken from it: the same products and additions in the same order for every sum,
// with the positions' differences moved between lanes to meet the kept vectors (see the kept group).
// Sets out to the partial sums (f32[15][4]), or with kTotals to QorFitTotals' totals (out[15] overwritten). False
// (nothing written) when some rest bits are not those kept.
// With kCompare false the rest bits are taken to be those kept (a held-rest scope compared them already) and the
// comparison is skipped: the same sums, always written.
template <bool kTotals, bool kCompare>
__attribute__((target("avx2"))) bool FitEightLanesKept(const CVector3* P, const CVector3* rest, u64 groups,
                                                       bool lastFour, const CVector3& o, const f32* kept, f32* out)
{
    const __m256 o0 = _mm256_setr_ps(o.x, o.y, o.z, o.x, o.y, o.z, o.x, o.y);
    const __m256 o1 = _mm256_setr_ps(o.z, o.x, o.y, o.z, o.x, o.y, o.z, o.x);
    const __m256 o2 = _mm256_setr_ps(o.y, o.z, o.x, o.y, o.z, o.x, o.y, o.z);
    __m256 lq = _mm256_setzero_ps(), lx = _mm256_setzero_ps(), ly = _mm256_setzero_ps(), lz = _mm256_setzero_ps(),
           hxy = _mm256_setzero_ps();
    __m128 hq = _mm_setzero_ps(), hz = _mm_setzero_ps();
    __m256i change = _mm256_setzero_si256();
    const f32* block = kept + kKeptFitHeader;
    // Unrolled as the blend is: each sum still adds its terms group by group.
#pragma GCC unroll 4
    for (u64 j = 0; j < groups; ++j, block += kKeptGroupFloats)
    {
        const f32* p = &P[8 * j].x;
        if constexpr (kCompare)
            change = _mm256_or_si256(change, GroupChange(block, &rest[8 * j].x));
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(p), o0);
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(p + 8), o1);
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(p + 16), o2);
        const __m256 across = _mm256_permute2f128_ps(d1, d2, 0x21); // d1 high, d2 low: offsets 0-7
        const __m256 low1 = _mm256_permute2f128_ps(d1, d1, 0x00);   // d1 low twice: offsets 8-11
        const __m256 high2 = _mm256_permute2f128_ps(d2, d2, 0x11);  // d2 high twice: offsets 8-11
        lq = _mm256_add_ps(lq, d0);
        hq = _mm_add_ps(hq, _mm256_castps256_ps128(d1));
        lq = _mm256_add_ps(lq, across);
        hq = _mm_add_ps(hq, _mm256_castps256_ps128(high2));
        lx = _mm256_add_ps(lx, _mm256_mul_ps(KeptVector(block, 0), d0));
        ly = _mm256_add_ps(ly, _mm256_mul_ps(KeptVector(block, 1), d0));
        lz = _mm256_add_ps(lz, _mm256_mul_ps(KeptVector(block, 2), d0));
        hxy = _mm256_add_ps(hxy, _mm256_mul_ps(KeptVector(block, 6), low1));
        hz = _mm_add_ps(hz, _mm_mul_ps(KeptHalf(block, 8, 0), _mm256_castps256_ps128(d1)));
        lx = _mm256_add_ps(lx, _mm256_mul_ps(KeptVector(block, 3), across));
        ly = _mm256_add_ps(ly, _mm256_mul_ps(KeptVector(block, 4), across));
        lz = _mm256_add_ps(lz, _mm256_mul_ps(KeptVector(block, 5), across));
        hxy = _mm256_add_ps(hxy, _mm256_mul_ps(KeptVector(block, 7), high2));
        hz = _mm_add_ps(hz, _mm_mul_ps(KeptHalf(block, 8, 1), _mm256_castps256_ps128(high2)));
    }
    if (kCompare && (!_mm256_testz_si256(change, change) || (lastFour && !LastFourHeld(block, &rest[8 * groups].x))))
        return false;
    if (lastFour)
    {
        // One period: floats 0-7 to the low sums, 8-11 to the high ones.
        const f32* p = &P[8 * groups].x;
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(p), o0);
        const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(p + 8), _mm256_castps256_ps128(o1));
        lq = _mm256_add_ps(lq, d0);
        hq = _mm_add_ps(hq, d1);
        lx = _mm256_add_ps(lx, _mm256_mul_ps(KeptVector(block, 0), d0));
        ly = _mm256_add_ps(ly, _mm256_mul_ps(KeptVector(block, 1), d0));
        lz = _mm256_add_ps(lz, _mm256_mul_ps(KeptVector(block, 2), d0));
        hxy = _mm256_add_ps(hxy, _mm256_mul_ps(KeptVector(block, 6), _mm256_set_m128(d1, d1)));
        hz = _mm_add_ps(hz, _mm_mul_ps(KeptHalf(block, 8, 0), d1));
    }
    const __m256 lo[5] = {lq, _mm256_loadu_ps(kept), lx, ly, lz};
    const __m128 hi[5] = {hq, _mm_loadu_ps(kept + 8), _mm256_castps256_ps128(hxy), _mm256_extractf128_ps(hxy, 1), hz};
    if (!kTotals)
    {
        SetPartials(lo, hi, reinterpret_cast<f32(*)[4]>(out));
        return true;
    }
    // Sum s's partial k is float 3k + b of its period (b = s % 3): the four are added as (k0 + k1) + (k2 + k3) for
    // the three components at once, from windows of the period three floats apart (floats 0-3, 3-6, 6-9, 9-11).
    for (int t = 0; t < 5; ++t)
    {
        const __m128 a = _mm256_castps256_ps128(lo[t]);
        const __m128 b = _mm256_extractf128_ps(lo[t], 1);
        const __m128 sum =
            _mm_add_ps(_mm_add_ps(a, Window<12>(b, a)), _mm_add_ps(Window<8>(hi[t], b), Window<4>(hi[t], hi[t])));
        _mm_storeu_ps(out + 3 * t, sum);
    }
    return true;
}

// The stamp of the held-rest scope that last compared a kept form with its rest, in the header's floats 12-13
// (0: none).
constexpr u64 kKeptStampAt = 12;

u64 KeptStamp(const f32* kept)
{
    u64 stamp;
    std::memcpy(&stamp, kept + kKeptStampAt, sizeof(stamp));
    return stamp;
}

// FitEightLanesKept over the first n / 4 * 4 particles with the kept form of rest: compared with the rest bits
// (and kept again from them first when some differ), unless the thread's held-rest scope compared it already;
// a comparison within a scope stamps the form with it.
template <bool kTotals>
__attribute__((target("avx2"))) void FitKept(const CVector3* P, const CVector3* rest, u64 n, const CVector3& o,
                                             f32* kept, f32* out)
{
    const u64 groups = n / 8;
    const bool lastFour = n / 4 * 4 % 8 == 4;
    const u64 stamp = t_heldRestStamp;
    if (stamp != 0 && KeptStamp(kept) == stamp)
    {
        FitEightLanesKept<kTotals, false>(P, rest, groups, lastFour, o, kept, out);
        return;
    }
    if (!FitEightLanesKept<kTotals, true>(P, rest, groups, lastFour, o, kept, out))
    {
        KeepFitLanes(kept, rest, groups, lastFour);
        FitEightLanesKept<kTotals, true>(P, rest, groups, lastFour, o, kept, out);
    }
    if (stamp != 0)
        std::memcpy(kept + kKeptStampAt, &stamp, sizeof(stamp));
}

// Makes kept hold the lane form of rest[0..n) within the thread's held-rest scope (stamp, not 0): compared with the
// rest bits once in the scope, and kept again from them when some differ.
__attribute__((target("avx2"))) void HoldKept(f32* kept, const CVector3* rest, u64 n, u64 stamp)
{
    if (KeptStamp(kept) == stamp)
        return;
    const u64 groups = n / 8;
    const bool lastFour = n % 8 >= 4;
    __m256i change = _mm256_setzero_si256();
    const f32* block = kept + kKeptFitHeader;
    for (u64 j = 0; j < groups; ++j, block += kKeptGroupFloats)
        change = _mm256_or_si256(change, GroupChange(block, &rest[8 * j].x));
    if (!_mm256_testz_si256(change, change) || (lastFour && !LastFourHeld(block, &rest[8 * groups].x)))
        KeepFitLanes(kept, rest, groups, lastFour);
    std::memcpy(kept + kKeptStampAt, &stamp, sizeof(stamp));
}

// One register of the blend: position keep + ((x a0 + y a1) + z a2 + a3), BlendEightLanesBy's operations.
__attribute__((target("avx2"), always_inline)) inline __m256 Blended(__m256 p, __m256 x, __m256 y, __m256 z,
                                                                      const __m256 a[4], __m256 keep)
{
    const __m256 target = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x, a[0]), _mm256_mul_ps(y, a[1])), _mm256_mul_ps(z, a[2])), a[3]);
    return _mm256_add_ps(_mm256_mul_ps(p, keep), target);
}

// BlendEightLanesBy<false> with the rest spread read from kept, a lane form that holds the rest: every float takes
// the same operations on the same values, in lanes laid out as the form's vectors are. Floats 0-7 of a group take
// vectors 0-2 and floats 12-19 vectors 3-5 (their components run as those of floats 0-7, so both take the matrix
// lanes of floats 0-7); floats 8-11 and 20-23 (components z x y z both) share one register, x from the low halves
// of vectors 6 and 7, y from their high halves and z from vector 8. Returns the particles done (every whole group
// of four).
__attribute__((target("avx2"))) u64 BlendEightLanesKept(CVector3* positions, u64 n, const f32* kept,
                                                        const CMatrix34& scaled, f32 keep)
{
    __m256 a[3][4];
    MatrixLanes(scaled, a);
    __m256 mid[4];
    for (int k = 0; k < 4; ++k)
        mid[k] = _mm256_permute2f128_ps(a[1][k], a[1][k], 0x00);
    const __m256 kk = _mm256_set1_ps(keep);
    const f32* block = kept + kKeptFitHeader;
    u64 i = 0;
#pragma GCC unroll 4
    for (; i + 8 <= n; i += 8, block += kKeptGroupFloats)
    {
        f32* p = &positions[i].x;
        const __m256 low = Blended(_mm256_loadu_ps(p), KeptVector(block, 0), KeptVector(block, 1),
                                   KeptVector(block, 2), a[0], kk);
        const __m256 across = Blended(_mm256_loadu_ps(p + 12), KeptVector(block, 3), KeptVector(block, 4),
                                      KeptVector(block, 5), a[0], kk);
        const __m256 x6 = KeptVector(block, 6);
        const __m256 x7 = KeptVector(block, 7);
        const __m256 ends = Blended(_mm256_loadu2_m128(p + 20, p + 8), _mm256_permute2f128_ps(x6, x7, 0x20),
                                    _mm256_permute2f128_ps(x6, x7, 0x31), KeptVector(block, 8), mid, kk);
        _mm256_storeu_ps(p, low);
        _mm256_storeu_ps(p + 12, across);
        _mm_storeu_ps(p + 8, _mm256_castps256_ps128(ends));
        _mm_storeu_ps(p + 20, _mm256_extractf128_ps(ends, 1));
    }
    if (i + 4 <= n)
    {
        // A last group of four: floats 0-7 as a group's, 8-11 from the low halves of vectors 6 (x, y) and 8 (z).
        f32* p = &positions[i].x;
        const __m256 low = Blended(_mm256_loadu_ps(p), KeptVector(block, 0), KeptVector(block, 1),
                                   KeptVector(block, 2), a[0], kk);
        const __m256 ends =
            Blended(_mm256_castps128_ps256(_mm_loadu_ps(p + 8)), _mm256_castps128_ps256(KeptHalf(block, 6, 0)),
                    _mm256_castps128_ps256(KeptHalf(block, 6, 1)), _mm256_castps128_ps256(KeptHalf(block, 8, 0)),
                    mid, kk);
        _mm256_storeu_ps(p, low);
        _mm_storeu_ps(p + 8, _mm256_castps256_ps128(ends));
        i += 4;
    }
    return i;
}

#endif
} // namespace

bool QorRunsLaneKernel(EQorLaneKernel kernel)
{
    switch (kernel)
    {
    case EQorLaneKernel::kPortable:
        return true;
#if defined(ZYR_QOR_DEFORM_SIMD)
    case EQorLaneKernel::kFourLanes:
        return true;
    case EQorLaneKernel::kEightLanes:
        return __builtin_cpu_supports("avx2") != 0;
#endif
    case EQorLaneKernel::kSixteenLanes:
        return QorRunsSixteenLanes();
    default:
        return false;
    }
}

namespace
{
// Kept out of line, so that the calls after the first cost only the read of the kept answer.
__attribute__((noinline)) EQorLaneKernel FindWidestLaneKernel()
{
    for (const EQorLaneKernel kernel :
         {EQorLaneKernel::kSixteenLanes, EQorLaneKernel::kEightLanes, EQorLaneKernel::kFourLanes})
        if (QorRunsLaneKernel(kernel))
            return kernel;
    return EQorLaneKernel::kPortable;
}
} // namespace

EQorLaneKernel QorWidestLaneKernel()
{
    static const EQorLaneKernel widest = FindWidestLaneKernel();
    return widest;
}

u64 QorKeptFitFloats(u64 n)
{
#if defined(ZYR_QOR_DEFORM_SIMD)
    const u64 groups = n / 8 + (n % 8 >= 4 ? 1 : 0);
    return groups == 0 ? 0 : kKeptFitHeader + groups * kKeptGroupFloats;
#else
    (void)n;
    return 0;
#endif
}

void QorKeepFitLanes(f32* kept, const CVector3* rest, u64 n)
{
#if defined(ZYR_QOR_DEFORM_SIMD)
    if (kept != nullptr && QorKeptFitFloats(n) != 0 && QorRunsLaneKernel(EQorLaneKernel::kEightLanes))
        KeepFitLanes(kept, rest, n / 8, n % 8 >= 4);
#else
    (void)kept;
    (void)rest;
    (void)n;
#endif
}

u64 QorNewHeldRestStamp()
{
    return g_lastHeldRestStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

CQorHeldRestScope::CQorHeldRestScope() : m_outer(t_heldRestStamp)
{
    if (m_outer == 0)
        t_heldRestStamp = QorNewHeldRestStamp();
}

CQorHeldRestScope::CQorHeldRestScope(u64 stamp) : m_outer(t_heldRestStamp)
{
    t_heldRestStamp = stamp;
}

CQorHeldRestScope::~CQorHeldRestScope()
{
    t_heldRestStamp = m_outer;
}

namespace
{
// The fit forms of one thread: up to kForms of them in one block, which grows (keeping the forms made) while the
// forms fit in kMostFloats floats, so that a thread that meets many rest shapes (a crowd of characters made from
// several assets) makes each form once. Past kForms forms or kMostFloats floats the block starts again. Plain data,
// so that reaching it costs no first-use check; the block is given back at thread exit by the SFormsRelease made
// with it.
constexpr u32 kForms = 32;
constexpr u64 kMostFloats = u64{1} << 20;
struct SForm
{
    const CVector3* rest;
    u64 count;
    u64 first;
};
struct SForms
{
    SForm forms[kForms];
    u32 count;
    f32* floats;
    u64 used;
    u64 capacity;
};
thread_local SForms t_forms = {};

struct SFormsRelease
{
    ~SFormsRelease()
    {
        delete[] t_forms.floats;
        t_forms = {};
    }
};
} // namespace

f32* QorThreadKeptFitLanes(const CVector3* rest, u64 n)
{
    SForms& t = t_forms;
    for (u32 k = 0; k < t.count; ++k)
        if (t.forms[k].rest == rest && t.forms[k].count == n)
            return t.floats + t.forms[k].first;
    if (!QorRunsLaneKernel(EQorLaneKernel::kEightLanes))
        return nullptr;
    const u64 floats = QorKeptFitFloats(n);
    if (floats == 0 || floats > kMostFloats)
        return nullptr;
    if (t.count == kForms || t.used + floats > kMostFloats)
    {
        t.count = 0;
        t.used = 0;
    }
    if (t.used + floats > t.capacity)
    {
        thread_local SFormsRelease release;
        (void)release;
        // Room for the forms kept, this one and a few more of its size; the forms kept are moved over.
        const u64 wanted = t.used + floats * 4;
        const u64 capacity = wanted < kMostFloats ? wanted : kMostFloats;
        f32* grown = new (std::nothrow) f32[capacity];
        if (grown == nullptr)
            return nullptr;
        if (t.used != 0)
            std::memcpy(grown, t.floats, t.used * sizeof(f32));
        delete[] t.floats;
        t.floats = grown;
        t.capacity = capacity;
    }
    f32* kept = t.floats + t.used;
    QorKeepFitLanes(kept, rest, n);
    t.forms[t.count++] = SForm{rest, n, t.used};
    t.used += floats;
    return kept;
}

void QorBlendToward(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& scaled, f32 keep,
                    EQorLaneKernel kernel)
{
    u64 i = 0;
#if defined(ZYR_QOR_DEFORM_SIMD)
    // The wide kernels take every group of four (the sixteen-lane one every particle); under four their matrix lanes
    // would be set up for nothing.
    if (kernel >= EQorLaneKernel::kEightLanes && n >= 4)
    {
        if (kernel == EQorLaneKernel::kSixteenLanes)
        {
            QorBlendSixteenLanes(positions, rest, n, scaled, keep, false, 0.0f);
            return;
        }
        i = BlendEightLanes(positions, rest, n, scaled, keep);
    }
    else if (kernel != EQorLaneKernel::kPortable)
        i = BlendFourLanes(positions, rest, i, n, scaled, keep);
#else
    (void)kernel;
#endif
    BlendPortable(positions, rest, i, n, scaled, keep);
}

void QorBlendTowardHeld(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& scaled, f32 keep)
{
#if defined(ZYR_QOR_DEFORM_SIMD)
    const u64 stamp = t_heldRestStamp;
    if (stamp != 0 && n >= 4 && QorWidestLaneKernel() == EQorLaneKernel::kEightLanes)
        if (f32* kept = QorThreadKeptFitLanes(rest, n))
        {
            HoldKept(kept, rest, n, stamp);
            BlendPortable(positions, rest, BlendEightLanesKept(positions, n, kept, scaled, keep), n, scaled, keep);
            return;
        }
#endif
    QorBlendToward(positions, rest, n, scaled, keep);
}

void QorBlendPlacedToward(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& placement, f32 keep,
                          f32 weight, EQorLaneKernel kernel)
{
    u64 i = 0;
#if defined(ZYR_QOR_DEFORM_SIMD)
    if (kernel >= EQorLaneKernel::kEightLanes && n >= 4)
    {
        if (kernel == EQorLaneKernel::kSixteenLanes)
        {
            QorBlendSixteenLanes(positions, rest, n, placement, keep, true, weight);
            return;
        }
        i = BlendEightLanesBy<true>(positions, rest, n, placement, keep, weight);
    }
#else
    (void)kernel;
#endif
    for (; i < n; ++i)
        positions[i] = positions[i] * keep + QorPlacePoint(rest[i], placement) * weight;
}

void QorFitPartials(const CVector3* P, const CVector3* rest, u64 n, const CVector3& o, f32 partial[15][4],
                    EQorLaneKernel kernel, f32* kept)
{
    const u64 points = n / 4 * 4;
    if (kernel == EQorLaneKernel::kSixteenLanes && points >= 4)
    {
        QorFitSixteenLanes(P, rest, points, o, &partial[0][0], false);
        return;
    }
#if defined(ZYR_QOR_DEFORM_SIMD)
    // The kept form sets every sum over all the points, when it holds these rest positions (else it is kept again
    // from them first).
    if (kernel == EQorLaneKernel::kEightLanes && kept != nullptr && points >= 4)
    {
        FitKept<false>(P, rest, n, o, kept, &partial[0][0]);
        return;
    }
#endif
    for (int s = 0; s < 15; ++s)
        for (int k = 0; k < 4; ++k)
            partial[s][k] = 0.0f;
#if defined(ZYR_QOR_DEFORM_SIMD)
    if (kernel != EQorLaneKernel::kPortable)
    {
        const u64 done =
            kernel == EQorLaneKernel::kEightLanes && points >= 8 ? FitEightLanes(P, rest, points, o, partial) : 0;
        FitFourLanes(P + done, rest + done, points - done, o, partial);
        return;
    }
#else
    (void)kernel;
    (void)kept;
#endif
    FitPortable(P, rest, points, o, partial);
}

void QorFitTotals(const CVector3* P, const CVector3* rest, u64 n, const CVector3& o, f32 totals[16],
                  EQorLaneKernel kernel, f32* kept)
{
    if (kernel == EQorLaneKernel::kSixteenLanes && n >= 4)
    {
        QorFitSixteenLanes(P, rest, n / 4 * 4, o, totals, true);
        return;
    }
#if defined(ZYR_QOR_DEFORM_SIMD)
    if (kernel == EQorLaneKernel::kEightLanes && kept != nullptr && n >= 4)
    {
        FitKept<true>(P, rest, n, o, kept, totals);
        return;
    }
#endif
    f32 partial[15][4];
    QorFitPartials(P, rest, n, o, partial, kernel, kept);
    for (int s = 0; s < 15; ++s)
        totals[s] = (partial[s][0] + partial[s][1]) + (partial[s][2] + partial[s][3]);
    totals[15] = 0.0f;
}
} // namespace NZyrEngine
