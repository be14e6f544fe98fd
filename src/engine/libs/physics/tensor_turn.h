#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZYR_TENSOR_TURN_AVX 1
#endif

namespace NZyrEngine
{
// The rotation of q in double (9 entries, row-major), rows as QuatToMatrix33 gives them in floats.
inline void PhRotationInDouble(f64* m, const CVector4& q)
{
    CMatrix33 r;
    QuatToMatrix33(&r, q);
    for (int i = 0; i < 9; ++i)
        m[i] = r.m[i];
}

#if defined(ZYR_TENSOR_TURN_AVX)
// tensor := M^T·tensor·M a row per register: t = tensor·M, then M^T·t, each lane summed in the portable path's
// order (no fused multiply-add: the target is AVX alone). rows holds M's rows in lanes 0-2 (lane 3 is never
// stored); m holds M's nine entries, spread to the lanes from memory as they are needed.
__attribute__((target("avx"), always_inline)) inline void PhTurnWithRowsAvx(CMatrix33d* tensor,
                                                                            const __m256d (&rows)[3], const f64* m)
{
    const f64* a = tensor->m;
    __m256d t[3];
    for (int i = 0; i < 3; ++i)
        t[i] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(a + i * 3), rows[0]),
                                           _mm256_mul_pd(_mm256_broadcast_sd(a + i * 3 + 1), rows[1])),
                             _mm256_mul_pd(_mm256_broadcast_sd(a + i * 3 + 2), rows[2]));
    __m256d out[3];
    for (int i = 0; i < 3; ++i)
        out[i] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(m + i), t[0]),
                                             _mm256_mul_pd(_mm256_broadcast_sd(m + 3 + i), t[1])),
                               _mm256_mul_pd(_mm256_broadcast_sd(m + 6 + i), t[2]));
    // Rows 0 and 1 stored whole (row 1 then overwrites row 0's fourth lane), row 2 as two lanes and one.
    f64* o = tensor->m;
    _mm256_storeu_pd(o, out[0]);
    _mm256_storeu_pd(o + 3, out[1]);
    _mm_storeu_pd(o + 6, _mm256_castpd256_pd128(out[2]));
    _mm_store_sd(o + 8, _mm256_extractf128_pd(out[2], 1));
}

// The rotation of q widened into m (12 entries, the last three zero) and its rows, lane 3 of each the entry after
// the row: QuatToMatrix33's floats, each widened to double as PhRotationInDouble widens it.
__attribute__((target("avx"), always_inline)) inline void PhRotationRowsAvx(f64 (&m)[12], __m256d (&rows)[3],
                                                                            const CVector4& q)
{
    f32 r[12];
    QuatToRows(q, r, r + 3, r + 6);
    r[9] = r[10] = r[11] = 0.0f;
    for (int k = 0; k < 3; ++k)
        _mm256_storeu_pd(m + 4 * k, _mm256_cvtps_pd(_mm_loadu_ps(r + 4 * k)));
    rows[0] = _mm256_loadu_pd(m);
    rows[1] = _mm256_loadu_pd(m + 3);
    rows[2] = _mm256_loadu_pd(m + 6);
}

// PhRotateTensor by q on one tensor and, where second is not null, on a second: the rotation built once.
__attribute__((target("avx"))) inline void PhRotateTensorsAvx(CMatrix33d* first, CMatrix33d* second,
                                                             const CVector4& q)
{
    f64 m[12];
    __m256d rows[3];
    PhRotationRowsAvx(m, rows, q);
    PhTurnWithRowsAvx(first, rows, m);
    if (second != nullptr)
        PhTurnWithRowsAvx(second, rows, m);
}
#endif
} // namespace NZyrEngine
