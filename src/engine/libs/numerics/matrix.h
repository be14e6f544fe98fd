#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Row-vector convention throughout: p' = p·M, the rows of the linear part are
// the images of the axes and the translation is the last row.

class CMatrix44;

namespace NMatrixDetail
{
// Transposed cofactors of a row-major 3x3 matrix (row stride 3); out may alias m.
template <class T> void Adjugate33(T* out, const T* m)
{
    T r[9];
    r[0] = m[4] * m[8] - m[5] * m[7];
    r[1] = m[2] * m[7] - m[1] * m[8];
    r[2] = m[1] * m[5] - m[2] * m[4];
    r[3] = m[5] * m[6] - m[3] * m[8];
    r[4] = m[0] * m[8] - m[2] * m[6];
    r[5] = m[2] * m[3] - m[0] * m[5];
    r[6] = m[3] * m[7] - m[4] * m[6];
    r[7] = m[1] * m[6] - m[0] * m[7];
    r[8] = m[0] * m[4] - m[1] * m[3];
    for (int i = 0; i < 9; ++i)
        out[i] = r[i];
}
} // namespace NMatrixDetail

// A 3x3 single-precision matrix, row-major: m[r*3 + c].
class CMatrix33
{
public:
    f32 m[9];

    // out = A·B; out may alias A or B.
    static CMatrix33* Multiply(CMatrix33* out, const CMatrix33& a, const CMatrix33& b);
    // Determinant by the rule of Sarrus.
    static f32 Determinant(const CMatrix33& a)
    {
        const f32* m = a.m;
        return m[0] * m[4] * m[8] + m[1] * m[5] * m[6] + m[2] * m[3] * m[7] - m[2] * m[4] * m[6] - m[1] * m[3] * m[8] -
               m[0] * m[5] * m[7];
    }
    // The transposed cofactor matrix (out·M = det·I); out may alias M.
    static CMatrix33* Adjugate(const CMatrix33& a, CMatrix33* out);
    // out = adjugate(M)·(1/det) with the caller's determinant; no singularity test.
    static CMatrix33* InverseWithDeterminant(const CMatrix33& a, CMatrix33* out, f32 det);
    // Adds to Apq the outer product r⊗p (row a = r_a·p) and to Aqq the outer product r⊗r.
    static void AccumulateOuterProducts(CMatrix33* apq, CMatrix33* aqq, const CVector3& p, const CVector3& r)
    {
        apq->AccumulateWeightedOuterProduct(r, p, 1.0f);
        aqq->AccumulateWeightedOuterProduct(r, r, 1.0f);
    }
    // Adds w·a_i·b_j to every entry [i][j].
    void AccumulateWeightedOuterProduct(const CVector3& a, const CVector3& b, f32 w)
    {
        const f32 wa[3] = {w * a.x, w * a.y, w * a.z};
        for (int i = 0; i < 3; ++i)
        {
            m[i * 3 + 0] += wa[i] * b.x;
            m[i * 3 + 1] += wa[i] * b.y;
            m[i * 3 + 2] += wa[i] * b.z;
        }
    }
};

// A 3x3 double-precision matrix, row-major: m[r*3 + c].
class CMatrix33d
{
public:
    f64 m[9];

    // out = A·B; out may alias A or B.
    static CMatrix33d* Multiply(CMatrix33d* out, const CMatrix33d& a, const CMatrix33d& b);
    // Determinant by the rule of Sarrus.
    static f64 Determinant(const CMatrix33d& a)
    {
        const f64* m = a.m;
        return m[0] * m[4] * m[8] + m[1] * m[5] * m[6] + m[2] * m[3] * m[7] - m[2] * m[4] * m[6] - m[1] * m[3] * m[8] -
               m[0] * m[5] * m[7];
    }
    // The transposed cofactor matrix; out may alias M.
    static CMatrix33d* Adjugate(const CMatrix33d& a, CMatrix33d* out);
    // out = adjugate(M)·(1/det) with the caller's determinant; no singularity test. In line, so that a solve built
    // for another instruction set takes it in its own.
    static CMatrix33d* InverseWithDeterminant(const CMatrix33d& a, CMatrix33d* out, f64 det)
    {
        NMatrixDetail::Adjugate33(out->m, a.m);
        const f64 k = 1.0 / det;
        for (f64& v : out->m)
            v *= k;
        return out;
    }
    // Inverse by cofactors; a singular matrix gives non-finite entries.
    static CMatrix33d* Inverse(const CMatrix33d& a, CMatrix33d* out);
};

// An affine matrix: the 3x3 linear part L row by row (m[0..8]), then the translation row T (m[9..11]).
class CMatrix34
{
public:
    f32 m[12];

    // Affine product (apply A, then B): out.L = A.L·B.L, out.T = A.T·B.L + B.T; out may alias A or B.
    static CMatrix34* Multiply(CMatrix34* out, const CMatrix34& a, const CMatrix34& b);
    // Determinant of the linear part.
    static f32 Determinant(const CMatrix34& a)
    {
        const f32* m = a.m;
        return m[0] * m[4] * m[8] + m[1] * m[5] * m[6] + m[2] * m[3] * m[7] - m[2] * m[4] * m[6] - m[1] * m[3] * m[8] -
               m[0] * m[5] * m[7];
    }
    // Adjugate of the affine 4x4 form: out.L = adjugate(L), out.T = −T·adjugate(L); out may alias M.
    static CMatrix34* Adjugate(const CMatrix34& a, CMatrix34* out);
    // All twelve adjugate entries times 1/det; no singularity test.
    static CMatrix34* InverseWithDeterminant(const CMatrix34& a, CMatrix34* out, f32 det);
    // Affine inverse by cofactors; a singular matrix gives non-finite entries.
    static CMatrix34* Inverse(const CMatrix34& a, CMatrix34* out);
    // Rotates points by q before this matrix applies: M := Rot(q)·M.
    void PreRotate(const CVector4& q);
    // Rows 0-2, columns 0-2 of a 4x4 matrix as L and row 3, columns 0-2 as T.
    static CMatrix34* FromMatrix44(CMatrix34* out, const CMatrix44& a);
    // True when all twelve entries compare equal.
    static bool Equal(const CMatrix34& a, const CMatrix34& b);
};

// A 4x4 single-precision matrix, row-major: m[r*4 + c]; translation in row 3.
class CMatrix44
{
public:
    f32 m[16];

    // out = A·B; out may alias A or B.
    static CMatrix44* Multiply(CMatrix44* out, const CMatrix44& a, const CMatrix44& b);
    // out = (p, 1)·M, first three components, without division by w; out may alias p.
    static CVector3* TransformPoint(CVector3* out, const CVector3& p, const CMatrix44& a)
    {
        const f32* m = a.m;
        const f32 x = p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12];
        const f32 y = p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13];
        const f32 z = p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14];
        *out = {x, y, z};
        return out;
    }
    // out = v·M for a four-component row vector; out may alias v.
    static CVector4* TransformVector4(CVector4* out, const CVector4& v, const CMatrix44& a)
    {
        const f32* m = a.m;
        const f32 x = v.x * m[0] + v.y * m[4] + v.z * m[8] + v.w * m[12];
        const f32 y = v.x * m[1] + v.y * m[5] + v.z * m[9] + v.w * m[13];
        const f32 z = v.x * m[2] + v.y * m[6] + v.z * m[10] + v.w * m[14];
        const f32 w = v.x * m[3] + v.y * m[7] + v.z * m[11] + v.w * m[15];
        *out = {x, y, z, w};
        return out;
    }
    // Determinant by cofactor expansion along row 0.
    static f32 Determinant(const CMatrix44& a);
    // The transposed cofactor matrix; out may alias M.
    static CMatrix44* Adjugate(const CMatrix44& a, CMatrix44* out);
    // out = adjugate(M)·(1/det) with the caller's determinant; no singularity test.
    static CMatrix44* InverseWithDeterminant(const CMatrix44& a, CMatrix44* out, f32 det);
    // Inverse by cofactors; a singular matrix gives non-finite entries.
    static CMatrix44* Inverse(const CMatrix44& a, CMatrix44* out);
    // out[r][c] = M[c][r]; out may alias M.
    static CMatrix44* Transpose(const CMatrix44& a, CMatrix44* out);
    // Scales rows 0, 1, 2 of the 3x3 part by sx, sy, sz; the fourth column and row 3 are untouched.
    void ScaleRows(f32 sx, f32 sy, f32 sz)
    {
        for (int c = 0; c < 3; ++c)
        {
            m[c] *= sx;
            m[4 + c] *= sy;
            m[8 + c] *= sz;
        }
    }
    // M := Translate(x, y, z)·M: the translation row gains (x, y, z)·(3x3 part).
    void PreTranslate(f32 x, f32 y, f32 z)
    {
        for (int c = 0; c < 3; ++c)
            m[12 + c] += x * m[c] + y * m[4 + c] + z * m[8 + c];
    }
    // True when any of the sixteen entries differs.
    static bool NotEqual(const CMatrix44& a, const CMatrix44& b);
};

// A 4x4 double-precision matrix, row-major: m[r*4 + c].
class CMatrix44d
{
public:
    f64 m[16];
};

inline void CVector3::MulMatrix33(const CMatrix33& a)
{
    const f32* m = a.m;
    const f32 nx = x * m[0] + y * m[3] + z * m[6];
    const f32 ny = x * m[1] + y * m[4] + z * m[7];
    const f32 nz = x * m[2] + y * m[5] + z * m[8];
    x = nx;
    y = ny;
    z = nz;
}

inline void CVector3::MulMatrix34(const CMatrix34& a)
{
    const f32* m = a.m;
    const f32 nx = x * m[0] + y * m[3] + z * m[6] + m[9];
    const f32 ny = x * m[1] + y * m[4] + z * m[7] + m[10];
    const f32 nz = x * m[2] + y * m[5] + z * m[8] + m[11];
    x = nx;
    y = ny;
    z = nz;
}

// Diagonal entry i of the rotation matrix of q (QuatToRows' entry (i, i)), from the squares of q's other two
// vector components.
inline f32 QuatRotationDiagonal(f32 firstSquare, f32 secondSquare)
{
    return 1.0f - 2.0f * (firstSquare + secondSquare);
}

// Writes the rotation matrix of q into nine row-major floats; rows are the rotated axes.
inline void QuatToRows(const CVector4& q, f32* r0, f32* r1, f32* r2)
{
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    r0[0] = QuatRotationDiagonal(y * y, z * z);
    r0[1] = 2.0f * (x * y + w * z);
    r0[2] = 2.0f * (x * z - w * y);
    r1[0] = 2.0f * (x * y - w * z);
    r1[1] = QuatRotationDiagonal(x * x, z * z);
    r1[2] = 2.0f * (y * z + w * x);
    r2[0] = 2.0f * (x * z + w * y);
    r2[1] = 2.0f * (y * z - w * x);
    r2[2] = QuatRotationDiagonal(x * x, y * y);
}

// Rotation matrix of a unit quaternion; its rows are the images of the X, Y and Z axes.
inline CMatrix33* QuatToMatrix33(CMatrix33* out, const CVector4& q)
{
    QuatToRows(q, out->m, out->m + 3, out->m + 6);
    return out;
}

// The transpose of QuatToMatrix33 (the inverse rotation in the row convention).
inline CMatrix33* QuatToMatrix33Transposed(CMatrix33* out, const CVector4& q)
{
    f32 r[9];
    QuatToRows(q, r, r + 3, r + 6);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out->m[i * 3 + j] = r[j * 3 + i];
    return out;
}

// The rows of QuatToMatrix33 into the upper-left 3x3 of a 4x4 matrix; other entries untouched.
inline CMatrix44* QuatToRotationRows(CMatrix44* out, const CVector4& q)
{
    QuatToRows(q, out->m, out->m + 4, out->m + 8);
    return out;
}

// The rows of QuatToMatrix33Transposed into the upper-left 3x3 of a 4x4 matrix; other entries untouched.
inline CMatrix44* QuatToMatrix44Transposed(CMatrix44* out, const CVector4& q)
{
    f32 r[9];
    QuatToRows(q, r, r + 3, r + 6);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out->m[i * 4 + j] = r[j * 3 + i];
    return out;
}

// Quaternion of a rotation CMatrix33 (row convention).
CVector4* QuatFromMatrix33(CVector4* out, const CMatrix33& a);
// Quaternion of nine floats of a rotation matrix in column convention (m[r*3 + c]); not normalised.
CVector4* QuatFromRotationMatrix(CVector4* out, const f32 m[9]);

// View matrix: the inverse of the rigid transform (rotation rows R, position p).
CMatrix44* MakeViewMatrix(CMatrix44* out, const CMatrix33& rotation, const CVector3& position);
// Inverse of a matrix that only scales (diagonal) and translates (row 3).
CMatrix44* InvertScaleTranslate(CMatrix44* out, const CMatrix44& a);
// Orthographic projection of the screen rectangle [0, width] x [0, height]; depth −near..−far to −1..1.
CMatrix44* MakeOrthoScreen(CMatrix44* out, f32 width, f32 height, f32 zNear, f32 zFar);
// Orthographic projection mapping x0..x1 and y0..y1 to −1..1 and depth z0..z1 to 0..1 (note the argument order).
CMatrix44* MakeOrthoOffCenter(CMatrix44* out, f32 x1, f32 x0, f32 y0, f32 y1, f32 z0, f32 z1);
// Perspective projection from a vertical field of view (radians) and aspect; looks along +z, depth 0..1.
CMatrix44* MakePerspectiveFov(CMatrix44* out, f32 fovY, f32 aspect, f32 zNear, f32 zFar);
// Perspective projection with the off-centre terms of a, b, c, d; looks along +z, depth 0 at near, 1 at far.
CMatrix44* MakePerspectiveOffCenter(CMatrix44* out, f32 a, f32 b, f32 c, f32 d, f32 zNear, f32 zFar);
} // namespace NZyrEngine
