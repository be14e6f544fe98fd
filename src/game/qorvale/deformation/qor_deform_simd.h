// Four particles at a time for the shape passes: packed (x y z x y z ...) positions read as three lanes of x, y and
// z and written back the same way. A pass runs its rule over groups of four with these and over the last n % 4
// particles one by one; the lane arithmetic is written in the scalar code's order, so both give the same bits.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <atomic>

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZYR_QOR_DEFORM_SIMD 1
#endif

namespace NZyrEngine
{
// The blocks of a pass's per-particle memo for one body of n particles (n / 4 blocks of blockFloats each, from
// *nextBlock on), growing the memo with empty values as needed and moving *nextBlock past them; null when there is
// no memory for them.
inline f32* QorTakeMemoBlocks(CArray<f32>& memo, u64* nextBlock, u64 n, u64 blockFloats, f32 empty)
{
    const u64 first = *nextBlock;
    *nextBlock += n / 4;
    const u64 needed = *nextBlock * blockFloats;
    if (needed > memo.Count() && (!memo.Reserve(needed) || !memo.AppendCopies(&empty, needed - memo.Count())))
        return nullptr;
    return memo.Data() + first * blockFloats;
}

#if defined(ZYR_QOR_DEFORM_SIMD)
// Whether the four-lane loops may take the three-operand encoding where the machine runs it (on unless turned
// off, which tests do to hold both encodings to the same bits).
inline std::atomic<bool>& QorVexLanesAllowed()
{
    static std::atomic<bool> allowed{true};
    return allowed;
}

// True when the four-lane loops take the three-operand (VEX) encoding: the machine runs it and it is allowed. A
// loop compiled for it does the same operations, so it gives the same bits, in fewer instructions (no register
// copies).
inline bool QorRunsVexLanes()
{
    static const bool runs = __builtin_cpu_supports("avx") != 0;
    return runs && QorVexLanesAllowed().load(std::memory_order_relaxed);
}

// Four consecutive vectors as lanes.
struct SQorLanes3
{
    __m128 x;
    __m128 y;
    __m128 z;
};

// Reads p[0..3] (twelve floats, no alignment needed) as lanes.
inline SQorLanes3 QorLoadLanes(const CVector3* p)
{
    const f32* f = &p->x;
    const __m128 a = _mm_loadu_ps(f);     // x0 y0 z0 x1
    const __m128 b = _mm_loadu_ps(f + 4); // y1 z1 x2 y2
    const __m128 c = _mm_loadu_ps(f + 8); // z2 x3 y3 z3
    const __m128 b2c1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));
    const __m128 a1b0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));
    const __m128 b3c2 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));
    const __m128 a2b1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));
    return {_mm_shuffle_ps(a, b2c1, _MM_SHUFFLE(2, 0, 3, 0)), _mm_shuffle_ps(a1b0, b3c2, _MM_SHUFFLE(2, 0, 2, 0)),
            _mm_shuffle_ps(a2b1, c, _MM_SHUFFLE(3, 0, 2, 0))};
}

// Lanes v as the packed layout of four vectors: (x0 y0 z0 x1), (y1 z1 x2 y2), (z2 x3 y3 z3).
struct SQorPacked3
{
    __m128 a;
    __m128 b;
    __m128 c;
};

inline SQorPacked3 QorPackLanes(const SQorLanes3& v)
{
    const __m128 x0y0 = _mm_shuffle_ps(v.x, v.y, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128 z0x1 = _mm_shuffle_ps(v.z, v.x, _MM_SHUFFLE(1, 1, 0, 0));
    const __m128 y1z1 = _mm_shuffle_ps(v.y, v.z, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 x2y2 = _mm_shuffle_ps(v.x, v.y, _MM_SHUFFLE(2, 2, 2, 2));
    const __m128 z2x3 = _mm_shuffle_ps(v.z, v.x, _MM_SHUFFLE(3, 3, 2, 2));
    const __m128 y3z3 = _mm_shuffle_ps(v.y, v.z, _MM_SHUFFLE(3, 3, 3, 3));
    return {_mm_shuffle_ps(x0y0, z0x1, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(y1z1, x2y2, _MM_SHUFFLE(2, 0, 2, 0)),
            _mm_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0))};
}

// Writes lanes v to p[0..3].
inline void QorStoreLanes(CVector3* p, const SQorLanes3& v)
{
    const SQorPacked3 packed = QorPackLanes(v);
    f32* f = &p->x;
    _mm_storeu_ps(f, packed.a);
    _mm_storeu_ps(f + 4, packed.b);
    _mm_storeu_ps(f + 8, packed.c);
}

// The twelve entries of m, each in every lane.
struct SQorLaneMatrix
{
    __m128 m[12];
};

inline SQorLaneMatrix QorLaneMatrix(const CMatrix34& m)
{
    SQorLaneMatrix out;
    for (int i = 0; i < 12; ++i)
        out.m[i] = _mm_set1_ps(m.m[i]);
    return out;
}

// QorPlacePoint over four lanes, in its order of operations.
inline SQorLanes3 QorPlaceLanes(const SQorLanes3& p, const SQorLaneMatrix& a)
{
    const auto row = [&](int k)
    {
        return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(p.x, a.m[k]), _mm_mul_ps(p.y, a.m[k + 3])),
                                     _mm_mul_ps(p.z, a.m[k + 6])),
                          a.m[k + 9]);
    };
    return {row(0), row(1), row(2)};
}

// The matrix of QorPlacePacked: for each of the three packed vectors of four points, the entries that multiply
// x, y and z and the translation, lane by lane in the order the packed floats take (x y z x / y z x y / z x y z).
struct SQorPackedMatrix
{
    __m128 m[12];
};

inline SQorPackedMatrix QorPackedMatrix(const CMatrix34& m)
{
    const f32* a = m.m;
    SQorPackedMatrix out;
    for (int v = 0; v < 3; ++v)
        for (int k = 0; k < 4; ++k)
        {
            // Packed float v * 4 + lane is component (v * 4 + lane) % 3 of its point.
            const int c0 = (v * 4) % 3;
            const int c[4] = {c0, (c0 + 1) % 3, (c0 + 2) % 3, c0};
            out.m[v * 4 + k] = _mm_setr_ps(a[k * 3 + c[0]], a[k * 3 + c[1]], a[k * 3 + c[2]], a[k * 3 + c[3]]);
        }
    return out;
}

// QorPlacePoint of p[0..3] (twelve floats, no alignment needed), in its order of operations, given and returned in
// the packed layout: each output float takes its point's x, y and z spread across the lanes, so that the points
// are never turned into lanes and back.
inline SQorPacked3 QorPlacePacked(const CVector3* p, const SQorPackedMatrix& a)
{
    const f32* f = &p->x;
    const __m128 ra = _mm_loadu_ps(f);     // x0 y0 z0 x1
    const __m128 rb = _mm_loadu_ps(f + 4); // y1 z1 x2 y2
    const __m128 rc = _mm_loadu_ps(f + 8); // z2 x3 y3 z3
    const auto place = [&](int v, __m128 x, __m128 y, __m128 z)
    {
        return _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, a.m[v * 4]), _mm_mul_ps(y, a.m[v * 4 + 1])), _mm_mul_ps(z, a.m[v * 4 + 2])),
            a.m[v * 4 + 3]);
    };
    const __m128 y01 = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(0, 0, 1, 1)); // y0 y0 y1 y1
    const __m128 z01 = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(1, 1, 2, 2)); // z0 z0 z1 z1
    const __m128 x23 = _mm_shuffle_ps(rb, rc, _MM_SHUFFLE(1, 1, 2, 2)); // x2 x2 x3 x3
    const __m128 y23 = _mm_shuffle_ps(rb, rc, _MM_SHUFFLE(2, 2, 3, 3)); // y2 y2 y3 y3
    const __m128 a0 = place(0, _mm_shuffle_ps(ra, ra, _MM_SHUFFLE(3, 0, 0, 0)),
                            _mm_shuffle_ps(y01, y01, _MM_SHUFFLE(2, 0, 0, 0)),
                            _mm_shuffle_ps(z01, z01, _MM_SHUFFLE(2, 0, 0, 0)));
    const __m128 b0 = place(1, _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(2, 2, 3, 3)),
                            _mm_shuffle_ps(rb, rb, _MM_SHUFFLE(3, 3, 0, 0)),
                            _mm_shuffle_ps(rb, rc, _MM_SHUFFLE(0, 0, 1, 1)));
    const __m128 c0 = place(2, _mm_shuffle_ps(x23, x23, _MM_SHUFFLE(2, 2, 2, 0)),
                            _mm_shuffle_ps(y23, y23, _MM_SHUFFLE(2, 2, 2, 0)),
                            _mm_shuffle_ps(rc, rc, _MM_SHUFFLE(3, 3, 3, 0)));
    return {a0, b0, c0};
}

// The sum of p[0..n): four particles at a time in two sets of partial sums (x y z x / y z x y / z x y z lanes),
// then the rest one by one.
inline CVector3 QorSumLanes(const CVector3* p, u64 n)
{
    __m128 a0 = _mm_setzero_ps();
    __m128 b0 = _mm_setzero_ps();
    __m128 c0 = _mm_setzero_ps();
    __m128 a1 = _mm_setzero_ps();
    __m128 b1 = _mm_setzero_ps();
    __m128 c1 = _mm_setzero_ps();
    const f32* f = &p->x;
    u64 i = 0;
    for (; i + 8 <= n; i += 8)
    {
        a0 = _mm_add_ps(a0, _mm_loadu_ps(f + 3 * i));
        b0 = _mm_add_ps(b0, _mm_loadu_ps(f + 3 * i + 4));
        c0 = _mm_add_ps(c0, _mm_loadu_ps(f + 3 * i + 8));
        a1 = _mm_add_ps(a1, _mm_loadu_ps(f + 3 * i + 12));
        b1 = _mm_add_ps(b1, _mm_loadu_ps(f + 3 * i + 16));
        c1 = _mm_add_ps(c1, _mm_loadu_ps(f + 3 * i + 20));
    }
    if (i + 4 <= n)
    {
        a0 = _mm_add_ps(a0, _mm_loadu_ps(f + 3 * i));
        b0 = _mm_add_ps(b0, _mm_loadu_ps(f + 3 * i + 4));
        c0 = _mm_add_ps(c0, _mm_loadu_ps(f + 3 * i + 8));
        i += 4;
    }
    alignas(16) f32 l[3][4];
    _mm_store_ps(l[0], _mm_add_ps(a0, a1));
    _mm_store_ps(l[1], _mm_add_ps(b0, b1));
    _mm_store_ps(l[2], _mm_add_ps(c0, c1));
    CVector3 sum = {(l[0][0] + l[0][3]) + (l[1][2] + l[2][1]), (l[0][1] + l[1][0]) + (l[1][3] + l[2][2]),
                    (l[0][2] + l[1][1]) + (l[2][0] + l[2][3])};
    for (; i < n; ++i)
        sum = sum + p[i];
    return sum;
}

// The bits of rest positions p[0..3] as stored (twelve floats), which a pass's per-particle memo block keeps first
// to tell whether the values after them were taken from these positions.
struct SQorRestBits
{
    __m128i a;
    __m128i b;
    __m128i c;
};

inline SQorRestBits QorLoadRestBits(const CVector3* p)
{
    const f32* f = &p->x;
    const auto load = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + k)); };
    return {load(0), load(4), load(8)};
}

// True when block[0..11] holds the bits r.
inline bool QorBlockHoldsRest(const f32* block, const SQorRestBits& r)
{
    const auto kept = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k)); };
    const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(kept(0), r.a), _mm_cmpeq_epi32(kept(4), r.b)),
                                       _mm_cmpeq_epi32(kept(8), r.c));
    return _mm_movemask_ps(_mm_castsi128_ps(same)) == 0xF;
}

// block[0..11] := the bits r.
inline void QorKeepRestBits(f32* block, const SQorRestBits& r)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), r.a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 4), r.b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8), r.c);
}

// QorClamp(x, 0, 1) over four lanes (a NaN gives 0).
inline __m128 QorClampUnitLanes(__m128 x)
{
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 below = _mm_cmplt_ps(x, one);
    const __m128 capped = _mm_or_ps(_mm_and_ps(below, x), _mm_andnot_ps(below, one));
    return _mm_and_ps(_mm_cmpgt_ps(x, _mm_setzero_ps()), capped);
}
#endif
} // namespace NZyrEngine
