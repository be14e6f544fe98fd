/*
 * Turns transforms into row-vector matrices, where a point is multiplied from the left and the
 * translation sits in the last row. Scaling the rows of the rotation therefore applies the scale
 * before the rotation. The inverse forms transpose the rotation and divide its columns instead,
 * which stays exact for unequal scales. The 4x4 versions set the fourth column separately, because
 * the rotation writers fill only the upper-left block. The free functions mostly forward to the
 * static methods with the output first.
 */
#include "numerics/transform.h"

namespace NZyrEngine
{
namespace
{
// Sets the fourth column of rows 0-2 to 0 and m[15] to 1.
void SetAffineColumn(CMatrix44* out)
{
    out->m[3] = 0.0f;
    out->m[7] = 0.0f;
    out->m[11] = 0.0f;
    out->m[15] = 1.0f;
}

// Scales rows 0-2 of a row-major 3x3 block (row stride 3) by the components of s.
void ScaleRows33(f32* m, const CVector3& s)
{
    for (int c = 0; c < 3; ++c)
    {
        m[c] *= s.x;
        m[3 + c] *= s.y;
        m[6 + c] *= s.z;
    }
}

// Divides columns 0-2 of rows 0-2 (row stride n) by the components of s: L := L·S⁻¹.
void DivideColumns(f32* m, int stride, const CVector3& s)
{
    // A zero scale component gives an infinite reciprocal here; callers must supply non-zero
    // scales.
    const f32 inv[3] = {1.0f / s.x, 1.0f / s.y, 1.0f / s.z};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r * stride + c] *= inv[c];
}

// out = (−T)·L for a row-major 3x3 block L (row stride 3).
void NegatedRowTimes33(f32* out, const CVector3& t, const f32* l)
{
    for (int c = 0; c < 3; ++c)
        out[c] = -(t.x * l[c] + t.y * l[3 + c] + t.z * l[6 + c]);
}
} // namespace

CMatrix34* CTransform::ToMatrix34(CMatrix34* out, const CTransform& t)
{
    QuatToRows(t.rotation, out->m, out->m + 3, out->m + 6);
    for (int i = 0; i < 9; ++i)
        out->m[i] *= t.scale;
    out->m[9] = t.translation.x;
    out->m[10] = t.translation.y;
    out->m[11] = t.translation.z;
    return out;
}

CMatrix44* CTransform::ToMatrix44(const CTransform& t, CMatrix44* out)
{
    SetAffineColumn(out);
    QuatToRotationRows(out, t.rotation);
    out->m[12] = t.translation.x;
    out->m[13] = t.translation.y;
    out->m[14] = t.translation.z;
    // The three factors apply to rows 0-2, so the translation already stored in row 3 stays
    // unscaled.
    out->ScaleRows(t.scale, t.scale, t.scale);
    return out;
}

CMatrix44* Matrix44FromTransform(CMatrix44* out, const CTransform& t)
{
    return CTransform::ToMatrix44(t, out);
}

void CTransformRTS::ToMatrix33(const CTransformRTS& t, CMatrix33* out)
{
    QuatToMatrix33(out, t.rotation);
    ScaleRows33(out->m, t.scale);
}

void CTransformRTS::ToMatrix34(const CTransformRTS& t, CMatrix34* out)
{
    QuatToRows(t.rotation, out->m, out->m + 3, out->m + 6);
    ScaleRows33(out->m, t.scale);
    out->m[9] = t.translation.x;
    out->m[10] = t.translation.y;
    out->m[11] = t.translation.z;
}

void CTransformRTS::ToMatrix44(const CTransformRTS& t, CMatrix44* out)
{
    SetAffineColumn(out);
    QuatToRotationRows(out, t.rotation);
    out->m[12] = t.translation.x;
    out->m[13] = t.translation.y;
    out->m[14] = t.translation.z;
    out->ScaleRows(t.scale.x, t.scale.y, t.scale.z);
}

void CTransformRTS::ToInverseMatrix33(const CTransformRTS& t, CMatrix33* out)
{
    // The forward linear part is S·R, so its inverse is Rᵀ·S⁻¹, with the scale on the right and
    // hence on the columns.
    QuatToMatrix33Transposed(out, t.rotation);
    DivideColumns(out->m, 3, t.scale);
}

void CTransformRTS::ToInverseMatrix34(const CTransformRTS& t, CMatrix34* out)
{
    CMatrix33 l;
    ToInverseMatrix33(t, &l);
    for (int i = 0; i < 9; ++i)
        out->m[i] = l.m[i];
    // This row makes the point T map to the origin, and it needs the finished linear part, scale
    // included.
    NegatedRowTimes33(out->m + 9, t.translation, l.m);
}

void CTransformRTS::ToInverseMatrix44(const CTransformRTS& t, CMatrix44* out)
{
    SetAffineColumn(out);
    QuatToMatrix44Transposed(out, t.rotation);
    DivideColumns(out->m, 4, t.scale);
    // m points into the output itself. The loop reads rows 0-2 and writes only row 3, so no value
    // is overwritten before it is used.
    const f32* m = out->m;
    const CVector3& p = t.translation;
    for (int c = 0; c < 3; ++c)
        out->m[12 + c] = -(p.x * m[c] + p.y * m[4 + c] + p.z * m[8 + c]);
}

void CTransformRTS::ApplyInverseToMatrix34(const CTransformRTS& t, CMatrix34* m)
{
    // Scaling the rows of M's linear part forms S⁻¹·M and leaves its translation alone;
    // multiplying by Rᵀ on the left then completes Rᵀ·S⁻¹·M.
    ScaleRows33(m->m, {1.0f / t.scale.x, 1.0f / t.scale.y, 1.0f / t.scale.z});
    CMatrix33 rt;
    QuatToMatrix33Transposed(&rt, t.rotation);
    CMatrix34 a;
    for (int i = 0; i < 9; ++i)
        a.m[i] = rt.m[i];
    a.m[9] = a.m[10] = a.m[11] = 0.0f;
    CMatrix34::Multiply(m, a, *m);
    f32 shift[3];
    // The shift uses the combined linear part, so it must follow the multiplication. With no
    // rotation, scale 2, T = (1, 0, 0) and M a pure move by (5, 0, 0), the shift is -0.5 and the
    // translation 4.5; x = 3 maps to 1.5 + 4.5 = 6, the same as (3 - 1) / 2 + 5.
    NegatedRowTimes33(shift, t.translation, m->m);
    m->m[9] += shift[0];
    m->m[10] += shift[1];
    m->m[11] += shift[2];
}

CMatrix34* Matrix34FromTransformRTS(CMatrix34* out, const CTransformRTS& t)
{
    CTransformRTS::ToMatrix34(t, out);
    return out;
}

CMatrix44* Matrix44FromTransformRTS(CMatrix44* out, const CTransformRTS& t)
{
    CTransformRTS::ToMatrix44(t, out);
    return out;
}

CTransformTRS* ComposeTransformTRS(const CTransform& parent, CTransformTRS* out, const CTransformTRS& child)
{
    // The results are gathered in locals before out is written, so out may be the same object as
    // child.
    CVector3 t;
    CTransform::TransformPoint(&t, child.translation, parent);
    CVector4 r;
    QuatMultiply(&r, parent.rotation, child.rotation);
    const CVector3 s = child.scale * parent.scale;
    out->translation = t;
    out->rotation = r;
    out->scale = s;
    return out;
}
} // namespace NZyrEngine
