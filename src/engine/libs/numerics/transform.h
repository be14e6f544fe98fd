#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// A rigid transform with uniform scale: p ↦ R(s·p) + T.
class CTransform
{
public:
    CVector4 rotation = kQuatIdentity;
    CVector3 translation = {0.0f, 0.0f, 0.0f};
    f32 scale = 1.0f;

    // out = R(s·p) + T; out may alias p.
    static CVector3* TransformPoint(CVector3* out, const CVector3& p, const CTransform& t)
    {
        CVector3 r;
        QuatRotateVector(&r, p * t.scale, t.rotation);
        *out = r + t.translation;
        return out;
    }
    // This := parent ∘ this (this applies first, then the parent).
    void PreMultiply(const CTransform& parent)
    {
        CVector3 r;
        QuatRotateVector(&r, translation, parent.rotation);
        translation = r * parent.scale + parent.translation;
        QuatMultiply(&rotation, parent.rotation, rotation);
        scale *= parent.scale;
    }
    // This := this ∘ child (the child applies first, then this).
    void PostMultiply(const CTransform& child)
    {
        CVector3 r;
        QuatRotateVector(&r, child.translation * scale, rotation);
        translation = r + translation;
        QuatMultiply(&rotation, rotation, child.rotation);
        scale *= child.scale;
    }
    // Inverts in place, assuming a unit rotation; a zero scale gives non-finite values.
    void Invert()
    {
        scale = 1.0f / scale;
        rotation = QuatConjugate(rotation);
        CVector3 r;
        QuatRotateVector(&r, -translation, rotation);
        translation = r * scale;
    }
    // The 3x4 matrix: rotation rows times s, translation row T.
    static CMatrix34* ToMatrix34(CMatrix34* out, const CTransform& t);
    // The affine 4x4 matrix: rotation rows times s, translation row T, fourth column (0, 0, 0, 1).
    static CMatrix44* ToMatrix44(const CTransform& t, CMatrix44* out);
};

// A transform with per-axis scale: p ↦ R(S ⊙ p) + T.
class CTransformRTS
{
public:
    CVector4 rotation = kQuatIdentity;
    CVector3 translation = {0.0f, 0.0f, 0.0f};
    CVector3 scale = {1.0f, 1.0f, 1.0f};

    // This := parent ∘ this for a uniformly scaled parent.
    void PreMultiply(const CTransform& parent)
    {
        CVector3 r;
        QuatRotateVector(&r, translation, parent.rotation);
        translation = r * parent.scale + parent.translation;
        QuatMultiply(&rotation, parent.rotation, rotation);
        scale = scale * parent.scale;
    }
    // This := parent ∘ this; the parent's scale applies after its rotation, component-wise.
    void PreMultiplyRTS(const CTransformRTS& parent)
    {
        CVector3 r;
        QuatRotateVector(&r, translation, parent.rotation);
        translation = MulComponents(r, parent.scale) + parent.translation;
        QuatMultiply(&rotation, parent.rotation, rotation);
        scale = MulComponents(parent.scale, scale);
    }
    // This := this ∘ child: the child's translation is scaled, then rotated.
    void PostMultiply(const CTransformRTS& child)
    {
        CVector3 r;
        QuatRotateVector(&r, MulComponents(scale, child.translation), rotation);
        translation = r + translation;
        QuatMultiply(&rotation, rotation, child.rotation);
        scale = MulComponents(scale, child.scale);
    }
    // Inverts in place; exact only for equal scales (an unequal-scale inverse is not an RTS).
    void Invert()
    {
        scale = {1.0f / scale.x, 1.0f / scale.y, 1.0f / scale.z};
        rotation = QuatConjugate(rotation);
        CVector3 r;
        QuatRotateVector(&r, -translation, rotation);
        translation = MulComponents(r, scale);
    }
    // The rotation rows scaled by Sx, Sy, Sz.
    static void ToMatrix33(const CTransformRTS& t, CMatrix33* out);
    // The scaled rotation rows and the translation row T.
    static void ToMatrix34(const CTransformRTS& t, CMatrix34* out);
    // The affine 4x4 matrix of the transform.
    static void ToMatrix44(const CTransformRTS& t, CMatrix44* out);
    // The inverse linear part Rᵀ·S⁻¹: the transposed rotation with column j divided by S_j.
    static void ToInverseMatrix33(const CTransformRTS& t, CMatrix33* out);
    // The inverse transform's matrix: Rᵀ·S⁻¹ with the translation row (−T)·(Rᵀ·S⁻¹).
    static void ToInverseMatrix34(const CTransformRTS& t, CMatrix34* out);
    // The 4x4 form of ToInverseMatrix34 (fourth column (0, 0, 0, 1)).
    static void ToInverseMatrix44(const CTransformRTS& t, CMatrix44* out);
    // M := exact inverse of t followed by M: a point p maps to ((p − T)·Rᵀ·S⁻¹)·M.
    static void ApplyInverseToMatrix34(const CTransformRTS& t, CMatrix34* m);
};

// Translation, rotation and per-axis scale in the order handed to other subsystems.
class CTransformTRS
{
public:
    CVector3 translation = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = kQuatIdentity;
    CVector3 scale = {1.0f, 1.0f, 1.0f};

    // The identity: no translation, rotation (0, 0, 0, 1), unit scale.
    CTransformTRS() = default;
    // A transform of the three given values.
    CTransformTRS(const CVector3& t, const CVector4& r, const CVector3& s) : translation(t), rotation(r), scale(s) {}
};

// Matrix44FromTransform: CTransform::ToMatrix44 with the arguments (out, t); returns out.
CMatrix44* Matrix44FromTransform(CMatrix44* out, const CTransform& t);
// Matrix34FromTransformRTS: CTransformRTS::ToMatrix34 with the arguments (out, t); returns out.
CMatrix34* Matrix34FromTransformRTS(CMatrix34* out, const CTransformRTS& t);
// Matrix44FromTransformRTS: CTransformRTS::ToMatrix44 with the arguments (out, t); returns out.
CMatrix44* Matrix44FromTransformRTS(CMatrix44* out, const CTransformRTS& t);
// out = the child placed under a uniformly scaled parent.
CTransformTRS* ComposeTransformTRS(const CTransform& parent, CTransformTRS* out, const CTransformTRS& child);
} // namespace NZyrEngine
