/*
 * Multiplies, inverts, compares and builds 3x3, affine 3x4 and 4x4 matrices for row vectors, and
 * turns rotation matrices into quaternions. Inverses go through the adjugate, which is then scaled
 * by one reciprocal of the determinant; the 4x4 adjugate has an SSE and a scalar form built from
 * the same 2x2 minors. Products, adjugates and transposes are gathered in local arrays before they
 * reach out, which is what lets out alias an input. The projection and view builders write their
 * entries straight into out.
 */
#include "numerics/matrix.h"

#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
template <class T> void Multiply33(T* out, const T* a, const T* b)
{
    // Each result entry needs a full row of a and column of b, so writing to out directly would
    // spoil later entries when it aliases either. PreRotate relies on this.
    T r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 3 + j] = a[i * 3 + 0] * b[0 * 3 + j] + a[i * 3 + 1] * b[1 * 3 + j] + a[i * 3 + 2] * b[2 * 3 + j];
    for (int i = 0; i < 9; ++i)
        out[i] = r[i];
}

using NMatrixDetail::Adjugate33;

#if defined(__SSE2__)
// The 2x2 minors t[i]·b[j] − b[i]·t[j] of two rows: lo holds the pairs (0,1), (0,2), (0,3), (1,2) and lanes 0-1
// of hi the pairs (1,3), (2,3).
void RowMinors(__m128 t, __m128 b, __m128* lo, __m128* hi)
{
    // _MM_SHUFFLE names lanes from high to low, so this picks t[0], t[0], t[0], t[1], and the next
    // line b[1], b[2], b[3], b[2].
    const __m128 ti = _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 0, 0, 0));
    const __m128 bj = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 2, 1));
    const __m128 bi = _mm_shuffle_ps(b, b, _MM_SHUFFLE(1, 0, 0, 0));
    const __m128 tj = _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 3, 2, 1));
    *lo = _mm_sub_ps(_mm_mul_ps(ti, bj), _mm_mul_ps(bi, tj));
    // Lanes 2-3 repeat the pair (0,3) as filler; Adjugate44 reads just lanes 0-1 of hi.
    const __m128 ti2 = _mm_shuffle_ps(t, t, _MM_SHUFFLE(0, 0, 2, 1));
    const __m128 bj2 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 3, 3, 3));
    const __m128 bi2 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(0, 0, 2, 1));
    const __m128 tj2 = _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 3, 3));
    *hi = _mm_sub_ps(_mm_mul_ps(ti2, bj2), _mm_mul_ps(bi2, tj2));
}

// (x[k], x[k], y[k], y[k]).
template <int K> __m128 PairLanes(__m128 x, __m128 y)
{
    return _mm_shuffle_ps(x, y, _MM_SHUFFLE(K, K, K, K));
}

// sign ⊙ ((x1⊙m1 − x2⊙m2) + x3⊙m3).
__m128 CofactorRow(__m128 sign, __m128 x1, __m128 m1, __m128 x2, __m128 m2, __m128 x3, __m128 m3)
{
    const __m128 sum = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(x1, m1), _mm_mul_ps(x2, m2)), _mm_mul_ps(x3, m3));
    // Flipping the sign bit negates a lane without any rounding.
    return _mm_xor_ps(sum, sign);
}

// Transposed cofactors of a row-major 4x4 matrix, from the 2x2 minors of rows 0-1 (s0..s5) and rows 2-3
// (c0..c5), four entries at a time. Each lane performs the single-precision operations of the written-out
// cofactor sums in the same order, so the result matches them bit for bit.
void Adjugate44(f32* out, const f32* a)
{
    // Unaligned loads, since an f32 array need not sit on a 16-byte boundary. The whole matrix is
    // read before the first store.
    __m128 r0 = _mm_loadu_ps(a), r1 = _mm_loadu_ps(a + 4), r2 = _mm_loadu_ps(a + 8), r3 = _mm_loadu_ps(a + 12);
    __m128 s, sHi, c, cHi;
    RowMinors(r0, r1, &s, &sHi);
    RowMinors(r2, r3, &c, &cHi);
    // The low two lanes take minors of rows 2-3 and the high two minors of rows 0-1, because the
    // first two columns of the adjugate use c and the last two use s. m0, for example, is (c0, c0,
    // s0, s0).
    const __m128 m0 = PairLanes<0>(c, s), m1 = PairLanes<1>(c, s), m2 = PairLanes<2>(c, s), m3 = PairLanes<3>(c, s);
    const __m128 m4 = PairLanes<0>(cHi, sHi), m5 = PairLanes<1>(cHi, sHi);
    // Columns j as (a1j, a0j, a3j, a2j).
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    // Swapping neighbours puts the row 1 element in lane 0 and the row 0 element in lane 1, the
    // order in which the transposed cofactors need them: out[0] starts from a11 and out[1] from
    // a01.
    const __m128 x0 = _mm_shuffle_ps(r0, r0, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 x1 = _mm_shuffle_ps(r1, r1, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 x2 = _mm_shuffle_ps(r2, r2, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 x3 = _mm_shuffle_ps(r3, r3, _MM_SHUFFLE(2, 3, 0, 1));
    // _mm_set_ps also lists lanes from high to low, so this is (+, -, +, -) in memory order, the
    // cofactor signs of rows 0 and 2.
    const __m128 plusMinus = _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f);
    const __m128 minusPlus = _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f);
    _mm_storeu_ps(out, CofactorRow(plusMinus, x1, m5, x2, m4, x3, m3));
    _mm_storeu_ps(out + 4, CofactorRow(minusPlus, x0, m5, x2, m2, x3, m1));
    _mm_storeu_ps(out + 8, CofactorRow(plusMinus, x0, m4, x1, m2, x3, m0));
    _mm_storeu_ps(out + 12, CofactorRow(minusPlus, x0, m3, x1, m1, x2, m0));
}
#else
// Transposed cofactors of a row-major 4x4 matrix, from the 2x2 minors of rows 0-1 and rows 2-3.
void Adjugate44(f32* out, const f32* a)
{
    const f32 a00 = a[0], a01 = a[1], a02 = a[2], a03 = a[3];
    const f32 a10 = a[4], a11 = a[5], a12 = a[6], a13 = a[7];
    const f32 a20 = a[8], a21 = a[9], a22 = a[10], a23 = a[11];
    const f32 a30 = a[12], a31 = a[13], a32 = a[14], a33 = a[15];
    // s0..s5 are the minors of rows 0-1 for column pairs (0,1), (0,2), (0,3), (1,2), (1,3), (2,3);
    // c0..c5 are the same for rows 2-3. Sharing them means twelve minors serve all sixteen
    // cofactors.
    const f32 s0 = a00 * a11 - a10 * a01;
    const f32 s1 = a00 * a12 - a10 * a02;
    const f32 s2 = a00 * a13 - a10 * a03;
    const f32 s3 = a01 * a12 - a11 * a02;
    const f32 s4 = a01 * a13 - a11 * a03;
    const f32 s5 = a02 * a13 - a12 * a03;
    const f32 c5 = a22 * a33 - a32 * a23;
    const f32 c4 = a21 * a33 - a31 * a23;
    const f32 c3 = a21 * a32 - a31 * a22;
    const f32 c2 = a20 * a33 - a30 * a23;
    const f32 c1 = a20 * a32 - a30 * a22;
    const f32 c0 = a20 * a31 - a30 * a21;
    out[0] = a11 * c5 - a12 * c4 + a13 * c3;
    out[1] = -a01 * c5 + a02 * c4 - a03 * c3;
    out[2] = a31 * s5 - a32 * s4 + a33 * s3;
    out[3] = -a21 * s5 + a22 * s4 - a23 * s3;
    out[4] = -a10 * c5 + a12 * c2 - a13 * c1;
    out[5] = a00 * c5 - a02 * c2 + a03 * c1;
    out[6] = -a30 * s5 + a32 * s2 - a33 * s1;
    out[7] = a20 * s5 - a22 * s2 + a23 * s1;
    out[8] = a10 * c4 - a11 * c2 + a13 * c0;
    out[9] = -a00 * c4 + a01 * c2 - a03 * c0;
    out[10] = a30 * s4 - a31 * s2 + a33 * s0;
    out[11] = -a20 * s4 + a21 * s2 - a23 * s0;
    out[12] = -a10 * c3 + a11 * c1 - a12 * c0;
    out[13] = a00 * c3 - a01 * c1 + a02 * c0;
    out[14] = -a30 * s3 + a31 * s1 - a32 * s0;
    out[15] = a20 * s3 - a21 * s1 + a22 * s0;
}
#endif

// Row 0 of M times column 0 of its adjugate: the expansion along row 0.
f32 DeterminantFromAdjugate(const f32* a, const f32* adj)
{
    // The adjugate is transposed, so the cofactors of row 0 lie in its column 0, at indices 0, 4,
    // 8 and 12.
    return a[0] * adj[0] + a[1] * adj[4] + a[2] * adj[8] + a[3] * adj[12];
}
} // namespace

CMatrix33* CMatrix33::Multiply(CMatrix33* out, const CMatrix33& a, const CMatrix33& b)
{
    Multiply33(out->m, a.m, b.m);
    return out;
}

CMatrix33* CMatrix33::Adjugate(const CMatrix33& a, CMatrix33* out)
{
    Adjugate33(out->m, a.m);
    return out;
}

CMatrix33* CMatrix33::InverseWithDeterminant(const CMatrix33& a, CMatrix33* out, f32 det)
{
    Adjugate33(out->m, a.m);
    // A zero det makes k infinite, and the entries then come out infinite or, where the adjugate
    // holds 0, NaN.
    const f32 k = 1.0f / det;
    for (f32& v : out->m)
        v *= k;
    return out;
}

CMatrix33d* CMatrix33d::Multiply(CMatrix33d* out, const CMatrix33d& a, const CMatrix33d& b)
{
    Multiply33(out->m, a.m, b.m);
    return out;
}

CMatrix33d* CMatrix33d::Adjugate(const CMatrix33d& a, CMatrix33d* out)
{
    Adjugate33(out->m, a.m);
    return out;
}

CMatrix33d* CMatrix33d::Inverse(const CMatrix33d& a, CMatrix33d* out)
{
    // The determinant is computed before the call begins to write, so out may alias a.
    return InverseWithDeterminant(a, out, Determinant(a));
}

CMatrix34* CMatrix34::Multiply(CMatrix34* out, const CMatrix34& a, const CMatrix34& b)
{
    const f32* x = a.m;
    const f32* y = b.m;
    f32 r[12];
    // Row 3 is the translation, multiplied by B's linear part like the others. The implied fourth
    // column (0, 0, 0, 1) adds B's own translation to that row alone: a shift of 1 followed by
    // scale 2 and shift 5 gives 1·2 + 5 = 7.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 3 + j] = x[i * 3 + 0] * y[0 * 3 + j] + x[i * 3 + 1] * y[1 * 3 + j] + x[i * 3 + 2] * y[2 * 3 + j];
    r[9] += y[9];
    r[10] += y[10];
    r[11] += y[11];
    for (int i = 0; i < 12; ++i)
        out->m[i] = r[i];
    return out;
}

CMatrix34* CMatrix34::Adjugate(const CMatrix34& a, CMatrix34* out)
{
    f32 adj[9];
    Adjugate33(adj, a.m);
    // Saved before out is written, since out may be a itself.
    const f32 tx = a.m[9], ty = a.m[10], tz = a.m[11];
    for (int c = 0; c < 3; ++c)
        out->m[9 + c] = -(tx * adj[c] + ty * adj[3 + c] + tz * adj[6 + c]);
    for (int i = 0; i < 9; ++i)
        out->m[i] = adj[i];
    return out;
}

CMatrix34* CMatrix34::InverseWithDeterminant(const CMatrix34& a, CMatrix34* out, f32 det)
{
    // The translation already carries the factor det through the adjugate, so it is scaled too.
    // With scale 2 on each axis and x translation 6, the adjugate holds 4 and -24, det is 8, and
    // the inverse gets 0.5 and -3.
    Adjugate(a, out);
    const f32 k = 1.0f / det;
    for (f32& v : out->m)
        v *= k;
    return out;
}

CMatrix34* CMatrix34::Inverse(const CMatrix34& a, CMatrix34* out)
{
    return InverseWithDeterminant(a, out, Determinant(a));
}

void CMatrix34::PreRotate(const CVector4& q)
{
    f32 r[9];
    QuatToRows(q, r, r + 3, r + 6);
    // Touches m[0..8] only: rotating points about the origin first leaves this matrix's
    // translation as it was. q must have unit length for r to be a pure rotation.
    Multiply33(m, r, m);
}

CMatrix34* CMatrix34::FromMatrix44(CMatrix34* out, const CMatrix44& a)
{
    // The fourth column is dropped, so the result stands for the same transform only when that
    // column is (0, 0, 0, 1).
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            out->m[r * 3 + c] = a.m[r * 4 + c];
    return out;
}

bool CMatrix34::Equal(const CMatrix34& a, const CMatrix34& b)
{
    for (int i = 0; i < 12; ++i)
        if (!(a.m[i] == b.m[i]))
            return false;
    return true;
}

CMatrix44* CMatrix44::Multiply(CMatrix44* out, const CMatrix44& a, const CMatrix44& b)
{
    const f32* x = a.m;
    const f32* y = b.m;
    f32 r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i * 4 + j] = x[i * 4 + 0] * y[0 * 4 + j] + x[i * 4 + 1] * y[1 * 4 + j] + x[i * 4 + 2] * y[2 * 4 + j] +
                           x[i * 4 + 3] * y[3 * 4 + j];
    for (int i = 0; i < 16; ++i)
        out->m[i] = r[i];
    return out;
}

f32 CMatrix44::Determinant(const CMatrix44& a)
{
    f32 adj[16];
    Adjugate44(adj, a.m);
    return DeterminantFromAdjugate(a.m, adj);
}

CMatrix44* CMatrix44::Adjugate(const CMatrix44& a, CMatrix44* out)
{
    f32 adj[16];
    Adjugate44(adj, a.m);
    for (int i = 0; i < 16; ++i)
        out->m[i] = adj[i];
    return out;
}

CMatrix44* CMatrix44::InverseWithDeterminant(const CMatrix44& a, CMatrix44* out, f32 det)
{
    // The inputs stay intact until the copy loop, so out may alias a.
    f32 adj[16];
    Adjugate44(adj, a.m);
    const f32 k = 1.0f / det;
    for (int i = 0; i < 16; ++i)
        out->m[i] = adj[i] * k;
    return out;
}

CMatrix44* CMatrix44::Inverse(const CMatrix44& a, CMatrix44* out)
{
    f32 adj[16];
    Adjugate44(adj, a.m);
    // The determinant reuses the cofactors just found and still reads a, so adj must stay separate
    // from out up to here. For diag(2, 3, 4, 5), adj[0] is 60, det is 2·60 = 120, and the first
    // entry becomes 0.5.
    const f32 k = 1.0f / DeterminantFromAdjugate(a.m, adj);
    for (int i = 0; i < 16; ++i)
        out->m[i] = adj[i] * k;
    return out;
}

CMatrix44* CMatrix44::Transpose(const CMatrix44& a, CMatrix44* out)
{
    f32 r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i * 4 + j] = a.m[j * 4 + i];
    for (int i = 0; i < 16; ++i)
        out->m[i] = r[i];
    return out;
}

bool CMatrix44::NotEqual(const CMatrix44& a, const CMatrix44& b)
{
    for (int i = 0; i < 16; ++i)
        if (!(a.m[i] == b.m[i]))
            return true;
    return false;
}

CVector4* QuatFromMatrix33(CVector4* out, const CMatrix33& a)
{
    // Transposes from the row convention to the column convention that QuatFromRotationMatrix
    // expects; without it the result would be the inverse rotation.
    f32 t[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            t[i * 3 + j] = a.m[j * 3 + i];
    return QuatFromRotationMatrix(out, t);
}

CVector4* QuatFromRotationMatrix(CVector4* out, const f32 m[9])
{
    const f32 trace = m[0] + m[4] + m[8];
    // For a rotation the trace is 4w² - 1, so a positive trace means |w| is above 0.5 and r = 2|w|
    // is a sound divisor. The identity has trace 3, giving r = 2 and w = 1.
    if (trace > 0.0f)
    {
        const f32 r = std::sqrt(trace + 1.0f);
        const f32 f = 0.5f / r;
        *out = {(m[7] - m[5]) * f, (m[2] - m[6]) * f, (m[3] - m[1]) * f, r * 0.5f};
        return out;
    }
    // Here w is small, so the largest of x, y and z is solved first, found by the largest diagonal
    // entry (index i·4). It is at least 0.5 in size for a true rotation, which keeps r at 1 or
    // more.
    int i = m[0] < m[4] ? 1 : 0;
    if (m[8] > m[i * 4])
        i = 2;
    // j and k follow i cyclically, which keeps the sign of the difference used for w right for
    // each i. A half turn about z, diag(-1, -1, 1), selects i = 2 and gives r = 2, z = 1 and w =
    // 0.
    static constexpr int kNext[3] = {1, 2, 0};
    const int j = kNext[i];
    const int k = kNext[j];
    const f32 r = std::sqrt(m[i * 4] - m[j * 4] - m[k * 4] + 1.0f);
    const f32 f = 0.5f / r;
    f32 q[3];
    q[i] = r * 0.5f;
    q[j] = (m[i * 3 + j] + m[j * 3 + i]) * f;
    q[k] = (m[i * 3 + k] + m[k * 3 + i]) * f;
    *out = {q[0], q[1], q[2], (m[k * 3 + j] - m[j * 3 + k]) * f};
    return out;
}

CMatrix44* MakeViewMatrix(CMatrix44* out, const CMatrix33& rotation, const CVector3& position)
{
    const f32* r = rotation.m;
    f32* m = out->m;
    for (int i = 0; i < 3; ++i)
    {
        // The transpose equals the inverse only when the rows of rotation are orthonormal.
        for (int j = 0; j < 3; ++j)
            m[i * 4 + j] = r[j * 3 + i];
        m[i * 4 + 3] = 0.0f;
    }
    // Each entry is minus the dot product of position with one row of rotation, so position itself
    // maps to the origin.
    for (int j = 0; j < 3; ++j)
        m[12 + j] = -(position.x * r[j * 3 + 0] + position.y * r[j * 3 + 1] + position.z * r[j * 3 + 2]);
    m[15] = 1.0f;
    return out;
}

CMatrix44* InvertScaleTranslate(CMatrix44* out, const CMatrix44& a)
{
    // A copy, because out is cleared next and may be a itself.
    const CMatrix44 src = a;
    for (f32& v : out->m)
        v = 0.0f;
    for (int i = 0; i < 3; ++i)
    {
        // Solves p' = p·s + t for p: s = 2 and t = 6 give 0.5 and -3. Off-diagonal entries are
        // ignored, and a zero scale gives non-finite results.
        out->m[i * 5] = 1.0f / src.m[i * 5];
        out->m[12 + i] = -src.m[12 + i] / src.m[i * 5];
    }
    out->m[15] = 1.0f;
    return out;
}

CMatrix44* MakeOrthoScreen(CMatrix44* out, f32 width, f32 height, f32 zNear, f32 zFar)
{
    for (f32& v : out->m)
        v = 0.0f;
    // x = 0 maps to -1 and x = width to 2 - 1 = 1, and likewise for y, so larger y goes towards
    // +1. Width, height and zFar - zNear must be non-zero.
    out->m[0] = 2.0f / width;
    out->m[5] = 2.0f / height;
    out->m[10] = -2.0f / (zFar - zNear);
    out->m[12] = -1.0f;
    out->m[13] = -1.0f;
    out->m[14] = -(zFar + zNear) / (zFar - zNear);
    out->m[15] = 1.0f;
    return out;
}

CMatrix44* MakeOrthoOffCenter(CMatrix44* out, f32 x1, f32 x0, f32 y0, f32 y1, f32 z0, f32 z1)
{
    for (f32& v : out->m)
        v = 0.0f;
    // With x0 = 100 and x1 = 300 the scale is 0.01 and the offset -2, so 100 maps to -1 and 300 to
    // 1. Swapped bounds mirror the axis; equal ones divide by zero.
    out->m[0] = 2.0f / (x1 - x0);
    out->m[12] = -(x1 + x0) / (x1 - x0);
    out->m[5] = 2.0f / (y1 - y0);
    out->m[13] = -(y0 + y1) / (y1 - y0);
    out->m[10] = 1.0f / (z1 - z0);
    out->m[14] = -z0 / (z1 - z0);
    out->m[15] = 1.0f;
    return out;
}

CMatrix44* MakePerspectiveOffCenter(CMatrix44* out, f32 a, f32 b, f32 c, f32 d, f32 zNear, f32 zFar)
{
    for (f32& v : out->m)
        v = 0.0f;
    out->m[0] = 2.0f * zNear / (a - b);
    out->m[5] = 2.0f * zNear / (d - c);
    out->m[8] = (a + b) / (a - b);
    out->m[9] = (c + d) / (d - c);
    // With zNear = 1 and zFar = 5, m[10] is 1.25 and m[14] is -1.25: z = 1 gives 0, and z = 5
    // gives 5, which is 1 after the divide by w.
    out->m[10] = zFar / (zFar - zNear);
    // Together with m[15] = 0 this copies z into w, so the later divide by w shrinks things with
    // distance.
    out->m[11] = 1.0f;
    out->m[14] = -zNear * zFar / (zFar - zNear);
    out->m[15] = 0.0f;
    return out;
}

CMatrix44* MakePerspectiveFov(CMatrix44* out, f32 fovY, f32 aspect, f32 zNear, f32 zFar)
{
    // Half the height of the view at the near plane. zNear cancels in m[5], leaving 1 / tan(fovY /
    // 2), which is 1 at 90 degrees.
    const f32 h = std::tan(fovY * 0.5f) * zNear;
    const f32 w = h * aspect;
    // With a = -w and b = w, m[0] becomes -zNear / w, so for positive inputs +x lands at negative
    // clip x, while y keeps its sign. The off-centre terms m[8] and m[9] come out as zero.
    return MakePerspectiveOffCenter(out, -w, w, -h, h, zNear, zFar);
}
} // namespace NZyrEngine
