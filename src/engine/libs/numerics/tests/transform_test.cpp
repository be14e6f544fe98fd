/*
 * Checks that composing, inverting and converting transforms act on points the way applying the
 * transforms one after another does. Random inputs come from generators with fixed seeds, so a
 * failure repeats on the next run. Expected points are mostly built step by step, through
 * CTransform::TransformPoint or the local ApplyRTS, and compared with what the composed transform
 * or the matrix yields. A tolerance of 0 marks results that must match exactly, while the small
 * ones absorb f32 rounding. Per-axis scale gets cases of its own, because it does not in general
 * commute with rotation.
 */
#include "numerics/transform.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <random>

using namespace NZyrEngine;
using namespace NZyrEngine::testing;

namespace
{
// Draws from the caller's generator and advances it, so the order of calls decides which values a
// test sees. The scale stays between 0.5 and 2, which keeps it away from zero for Invert and keeps
// its reciprocal in the same range.
CTransform RandomTransform(std::mt19937& gen)
{
    std::uniform_real_distribution<f32> s(0.5f, 2.0f);
    CTransform t;
    t.rotation = RandomQuat(gen);
    t.translation = RandomVec(gen, 5.0f);
    t.scale = s(gen);
    return t;
}

CTransformRTS RandomRTS(std::mt19937& gen)
{
    std::uniform_real_distribution<f32> s(0.5f, 2.0f);
    CTransformRTS t;
    t.rotation = RandomQuat(gen);
    t.translation = RandomVec(gen, 5.0f);
    // A braced list is evaluated left to right, so x, y and z take successive draws in a fixed
    // order.
    t.scale = {s(gen), s(gen), s(gen)};
    return t;
}

// Reference mapping for per-axis transforms, built without a matrix or a compose method so that it
// can check both. With scale (2, 1, 1), a quarter turn about Z and no translation, (1, 0, 0)
// becomes (2, 0, 0) and then (0, 2, 0).
CVector3 ApplyRTS(const CTransformRTS& t, const CVector3& p)
{
    return Rotate(t.rotation, MulComponents(t.scale, p)) + t.translation;
}

// A parent with scale (2, 1, 1) and a quarter turn about Z, and a child at (1, 0, 0).
struct SParentChild
{
    CTransformRTS parent;
    CTransformRTS child;
    SParentChild()
    {
        parent.rotation = AxisAngle(kUnitZ, kPi / 2);
        parent.scale = {2.0f, 1.0f, 1.0f};
        child.translation = {1.0f, 0.0f, 0.0f};
    }
};

TEST(TransformRTS, CompositionOrderDecidesWhereTheParentScaleApplies)
{
    SParentChild f;
    // PreMultiplyRTS: the child is rotated to (0, 1, 0), then the parent's x-scale meets the new x, which is 0.
    CTransformRTS pre = f.child;
    pre.PreMultiplyRTS(f.parent);
    EXPECT_TRUE(Near3(pre.translation, {0.0f, 1.0f, 0.0f}, 1e-6f));
    EXPECT_TRUE(Near3(pre.scale, {2.0f, 1.0f, 1.0f}, 0.0f));
    // PostMultiply: the child's translation is scaled to (2, 0, 0) first, then rotated.
    CTransformRTS post = f.parent;
    post.PostMultiply(f.child);
    EXPECT_TRUE(Near3(post.translation, {0.0f, 2.0f, 0.0f}, 1e-6f));
    // The child keeps the default identity rotation, so the product must return the parent's
    // rotation unchanged.
    EXPECT_TRUE(SameRotation(post.rotation, f.parent.rotation, 0.0f));
}

TEST(Transform, PointsComposeLikeTheOperations)
{
    std::mt19937 gen(21);
    for (int i = 0; i < 20; ++i)
    {
        const CTransform parent = RandomTransform(gen);
        const CTransform child = RandomTransform(gen);
        const CVector3 p = RandomVec(gen, 3.0f);
        CVector3 viaChild, expect;
        // The expected point passes through the child first and the parent second. Both
        // composition forms must reproduce that order, whichever operand is updated in place.
        CTransform::TransformPoint(&viaChild, p, child);
        CTransform::TransformPoint(&expect, viaChild, parent);
        CTransform pre = child;
        pre.PreMultiply(parent);
        CTransform post = parent;
        post.PostMultiply(child);
        CVector3 a, b;
        CTransform::TransformPoint(&a, p, pre);
        CTransform::TransformPoint(&b, p, post);
        EXPECT_TRUE(Near3(a, expect, 1e-4f));
        EXPECT_TRUE(Near3(b, expect, 1e-4f));
        // The matrices say the same.
        CMatrix34 m;
        CTransform::ToMatrix34(&m, child);
        EXPECT_TRUE(Near3(Apply34(m, p), viaChild, 1e-4f));
    }
}

TEST(Transform, InverseComposesToTheIdentity)
{
    std::mt19937 gen(23);
    for (int i = 0; i < 20; ++i)
    {
        const CTransform t = RandomTransform(gen);
        CTransform inv = t;
        inv.Invert();
        // inv ∘ t applies t first and its inverse second, so what remains must be the identity,
        // with scale (1/s)·s.
        inv.PostMultiply(t);
        EXPECT_TRUE(SameRotation(inv.rotation, kQuatIdentity, 1e-6f));
        EXPECT_TRUE(Near3(inv.translation, {0.0f, 0.0f, 0.0f}, 1e-5f));
        EXPECT_NEAR(inv.scale, 1.0f, 1e-6f);
    }
}

TEST(Transform, Matrix44MatchesTheMatrix34)
{
    std::mt19937 gen(25);
    const CTransform t = RandomTransform(gen);
    CMatrix34 m34;
    CTransform::ToMatrix34(&m34, t);
    CMatrix44 m44;
    // Filling with 9 first exposes an entry that the conversion leaves unwritten.
    for (f32& v : m44.m)
        v = 9.0f;
    Matrix44FromTransform(&m44, t);
    for (int r = 0; r < 4; ++r)
    {
        // Row r starts at r * 4 in the 4x4 matrix and at r * 3 in the 3x4 one. For r = 3 this
        // compares m[12..14] with m[9..11], the translation, which must not pick up the scale.
        EXPECT_TRUE(NearArray(m44.m + r * 4, m34.m + r * 3, 3, 1e-7f));
        EXPECT_EQ(m44.m[r * 4 + 3], r == 3 ? 1.0f : 0.0f);
    }
}

TEST(TransformRTS, InvertIsExactOnlyForEqualScales)
{
    std::mt19937 gen(27);
    CTransformRTS t = RandomRTS(gen);
    t.scale = {1.5f, 1.5f, 1.5f};
    CTransformRTS inv = t;
    inv.Invert();
    inv.PostMultiply(t);
    EXPECT_TRUE(SameRotation(inv.rotation, kQuatIdentity, 1e-6f));
    EXPECT_TRUE(Near3(inv.translation, {0.0f, 0.0f, 0.0f}, 1e-5f));
    EXPECT_TRUE(Near3(inv.scale, {1.0f, 1.0f, 1.0f}, 1e-6f));

    // The true inverse rotates back and then divides by the scale, but an RTS scales before it
    // rotates, so with unequal scales the inverted fields describe a different map. Code that
    // needs the exact inverse has to use the inverse matrices instead.
    t.scale = {1.0f, 2.0f, 3.0f};
    inv = t;
    inv.Invert();
    const CVector3 p = {0.3f, -0.7f, 1.1f};
    EXPECT_FALSE(Near3(ApplyRTS(inv, ApplyRTS(t, p)), p, 1e-3f));
}

TEST(TransformRTS, MatricesMapPointsLikeTheTransform)
{
    std::mt19937 gen(29);
    for (int i = 0; i < 20; ++i)
    {
        const CTransformRTS t = RandomRTS(gen);
        const CVector3 p = RandomVec(gen, 3.0f);
        CMatrix34 m;
        Matrix34FromTransformRTS(&m, t);
        EXPECT_TRUE(Near3(Apply34(m, p), ApplyRTS(t, p), 1e-4f));
        CMatrix33 l;
        CTransformRTS::ToMatrix33(t, &l);
        EXPECT_TRUE(NearArray(l.m, m.m, 9, 0.0f));
        CMatrix44 m44;
        Matrix44FromTransformRTS(&m44, t);
        CVector3 q;
        CMatrix44::TransformPoint(&q, p, m44);
        EXPECT_TRUE(Near3(q, ApplyRTS(t, p), 1e-4f));
        EXPECT_EQ(m44.m[15], 1.0f);
        EXPECT_EQ(m44.m[3], 0.0f);
    }
}

TEST(TransformRTS, InverseMatricesUndoTheTransformAlsoForUnequalScales)
{
    std::mt19937 gen(31);
    for (int i = 0; i < 20; ++i)
    {
        const CTransformRTS t = RandomRTS(gen);
        const CVector3 p = RandomVec(gen, 3.0f);
        const CVector3 world = ApplyRTS(t, p);
        CMatrix34 inv34;
        CTransformRTS::ToInverseMatrix34(t, &inv34);
        EXPECT_TRUE(Near3(Apply34(inv34, world), p, 1e-4f));
        CMatrix33 inv33;
        CTransformRTS::ToInverseMatrix33(t, &inv33);
        // The 3x4 form copies its linear part from ToInverseMatrix33, hence the zero tolerance.
        EXPECT_TRUE(NearArray(inv33.m, inv34.m, 9, 0.0f));
        CMatrix44 inv44;
        CTransformRTS::ToInverseMatrix44(t, &inv44);
        CVector3 q;
        CMatrix44::TransformPoint(&q, world, inv44);
        EXPECT_TRUE(Near3(q, p, 1e-4f));
        EXPECT_EQ(inv44.m[15], 1.0f);
        EXPECT_EQ(inv44.m[7], 0.0f);
    }
}

TEST(TransformRTS, ApplyInverseToMatrixPutsTheExactInverseFirst)
{
    std::mt19937 gen(33);
    for (int i = 0; i < 20; ++i)
    {
        const CTransformRTS t = RandomRTS(gen);
        CMatrix34 m;
        Matrix34FromTransformRTS(&m, RandomRTS(gen));
        CMatrix34 combined = m;
        CTransformRTS::ApplyInverseToMatrix34(t, &combined);
        const CVector3 p = RandomVec(gen, 3.0f);
        // combined maps t(p) to M(p).
        EXPECT_TRUE(Near3(Apply34(combined, ApplyRTS(t, p)), Apply34(m, p), 2e-4f));
    }
}

TEST(TransformRTS, PreMultiplyByAUniformParent)
{
    std::mt19937 gen(35);
    const CTransform parent = RandomTransform(gen);
    const CTransformRTS child = RandomRTS(gen);
    CTransformRTS composed = child;
    composed.PreMultiply(parent);
    const CVector3 p = RandomVec(gen, 2.0f);
    CVector3 expect;
    // A uniform scale commutes with the child's rotation, so the composed RTS is exact up to
    // rounding even though the child's own scales differ per axis.
    CTransform::TransformPoint(&expect, ApplyRTS(child, p), parent);
    EXPECT_TRUE(Near3(ApplyRTS(composed, p), expect, 1e-4f));
}

TEST(TransformTRS, ConstructionAndComposition)
{
    const CTransformTRS identity;
    EXPECT_TRUE(Near4(identity.rotation, kQuatIdentity, 0.0f));
    EXPECT_TRUE(Near3(identity.translation, {0.0f, 0.0f, 0.0f}, 0.0f));
    std::mt19937 gen(37);
    const CTransform parent = RandomTransform(gen);
    const CTransformTRS child({1.0f, 2.0f, 3.0f}, AxisAngle(kUnitY, 0.5f), {1.0f, 2.0f, 0.5f});
    CTransformTRS out;
    ComposeTransformTRS(parent, &out, child);
    CVector3 t;
    CTransform::TransformPoint(&t, child.translation, parent);
    // ComposeTransformTRS makes the same TransformPoint and QuatMultiply calls, so the results are
    // compared with zero tolerance.
    EXPECT_TRUE(Near3(out.translation, t, 0.0f));
    CVector4 r;
    QuatMultiply(&r, parent.rotation, child.rotation);
    EXPECT_TRUE(Near4(out.rotation, r, 0.0f));
    EXPECT_TRUE(Near3(out.scale, child.scale * parent.scale, 0.0f));
}
} // namespace
