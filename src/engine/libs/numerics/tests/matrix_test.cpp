/*
 * Checks the 3x3, 3x4 and 4x4 matrix types and the projection builders, mostly through identities
 * such as a matrix times its inverse, with some small matrices worked out by hand. Points are row
 * vectors: the left factor of a product acts first, and translation sits in the last row, at
 * entries 9 to 11 of a 3x4 and 12 to 14 of a 4x4. Random inputs come from generators with fixed
 * seeds, so a failure repeats from run to run. Zero tolerance is used where the arithmetic is
 * exact or where two calls must agree fully.
 */
#include "numerics/matrix.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace NZyrEngine;
using namespace NZyrEngine::testing;

namespace
{
// Fills all 16 entries from −2 to 2 with no regard to the determinant, so a caller that inverts
// the result has to reject nearly singular ones itself. The generator is passed by reference so
// that successive calls give different matrices.
CMatrix44 RandomMatrix44(std::mt19937& gen)
{
    std::uniform_real_distribution<f32> u(-2.0f, 2.0f);
    CMatrix44 m;
    for (f32& v : m.m)
        v = u(gen);
    return m;
}

// Entries 0, 4 and 8 are the diagonal of the linear part and end up between 1 and 5. The last
// three entries are the translation and stay between −2 and 2.
CMatrix34 RandomAffine(std::mt19937& gen)
{
    std::uniform_real_distribution<f32> u(-2.0f, 2.0f);
    CMatrix34 m;
    for (f32& v : m.m)
        v = u(gen);
    m.m[0] += 3.0f; // keep it well conditioned
    m.m[4] += 3.0f;
    m.m[8] += 3.0f;
    return m;
}

TEST(Matrix33, ProductAdjugateAndInverse)
{
    const CMatrix33 a = {{2, 1, 0, -1, 3, 2, 4, 0, 1}};
    const CMatrix33 b = {{1, 2, 3, 0, 1, 4, 5, 6, 0}};
    CMatrix33 ab;
    CMatrix33::Multiply(&ab, a, b);
    // Small integers are exact in f32, so no tolerance is needed. Entry 2, for example, is 2·3 +
    // 1·4 + 0·0 = 10.
    const CMatrix33 expect = {{2, 5, 10, 9, 13, 9, 9, 14, 12}};
    EXPECT_TRUE(NearArray(ab.m, expect.m, 9, 0.0f));
    // Aliasing the output with an input.
    CMatrix33 alias = a;
    // Multiply must read its inputs before it overwrites them. Written straight into alias, entry
    // 1 would change from 1 to 5, and entry 2 would then come out as 2·3 + 5·4 = 26 instead of 10.
    CMatrix33::Multiply(&alias, alias, b);
    EXPECT_TRUE(NearArray(alias.m, expect.m, 9, 0.0f));

    const f32 det = CMatrix33::Determinant(a);
    // Expansion along row 0: 2·3 − 1·(−9) = 15. The third term drops out because entry 2 is zero.
    EXPECT_EQ(det, 2 * (3 * 1 - 2 * 0) - 1 * (-1 * 1 - 2 * 4) + 0.0f);
    CMatrix33 adj, product;
    CMatrix33::Adjugate(a, &adj);
    // The adjugate times the matrix is the determinant times the identity, here 15 on the
    // diagonal. This checks the adjugate without any division.
    CMatrix33::Multiply(&product, adj, a);
    const CMatrix33 scaledIdentity = {{det, 0, 0, 0, det, 0, 0, 0, det}};
    EXPECT_TRUE(NearArray(product.m, scaledIdentity.m, 9, 1e-5f));
    CMatrix33 inv;
    CMatrix33::InverseWithDeterminant(a, &inv, det);
    CMatrix33::Multiply(&product, a, inv);
    EXPECT_TRUE(NearArray(product.m, Identity33().m, 9, 1e-6f));
}

TEST(Matrix33d, InverseInDoublePrecision)
{
    const CMatrix33d a = {{4, 1, 0.5, 1, 3, 0.25, 0.5, 0.25, 2}};
    CMatrix33d inv, product;
    CMatrix33d::Inverse(a, &inv);
    CMatrix33d::Multiply(&product, a, inv);
    // The diagonal of a 3x3 stored by rows is at indices 0, 4 and 8, the multiples of 4.
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(product.m[i], (i % 4 == 0) ? 1.0 : 0.0, 1e-15);
    CMatrix33d adj;
    CMatrix33d::Adjugate(a, &adj);
    const f64 det = CMatrix33d::Determinant(a);
    CMatrix33d byDet;
    // The caller supplies the determinant, here 21.25, and the result must be the adjugate divided
    // by it.
    CMatrix33d::InverseWithDeterminant(a, &byDet, det);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(byDet.m[i], adj.m[i] / det, 1e-15);
}

TEST(Matrix34, ProductAppliesTheLeftMatrixFirst)
{
    std::mt19937 gen(3);
    for (int i = 0; i < 20; ++i)
    {
        const CMatrix34 a = RandomAffine(gen);
        const CMatrix34 b = RandomAffine(gen);
        CMatrix34 ab;
        CMatrix34::Multiply(&ab, a, b);
        const CVector3 p = RandomVec(gen, 3.0f);
        // With row vectors p·(a·b) = (p·a)·b, so a acts on the point first. Swapping the factors
        // would give another map for these matrices.
        EXPECT_TRUE(Near3(Apply34(ab, p), Apply34(b, Apply34(a, p)), 1e-4f));
    }
}

TEST(Matrix34, InverseOfAPureTranslationNegatesIt)
{
    const CMatrix34 m = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3}};
    CMatrix34 inv;
    CMatrix34::Inverse(m, &inv);
    // The linear part is the identity with determinant 1, so the inverse is exact and can be
    // compared without a tolerance.
    const CMatrix34 expect = {{1, 0, 0, 0, 1, 0, 0, 0, 1, -1, -2, -3}};
    EXPECT_TRUE(CMatrix34::Equal(inv, expect));
}

TEST(Matrix34, InverseUndoesAGeneralAffineMap)
{
    std::mt19937 gen(5);
    for (int i = 0; i < 20; ++i)
    {
        const CMatrix34 m = RandomAffine(gen);
        CMatrix34 inv;
        CMatrix34::Inverse(m, &inv);
        const CVector3 p = RandomVec(gen, 3.0f);
        EXPECT_TRUE(Near3(Apply34(inv, Apply34(m, p)), p, 1e-4f));
        // The adjugate is det times the inverse, translation included.
        CMatrix34 adj;
        CMatrix34::Adjugate(m, &adj);
        const f32 det = CMatrix34::Determinant(m);
        // The tolerance grows with the determinant because the adjugate's entries do: a
        // determinant of 27 allows an error of 0.027.
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(adj.m[k], inv.m[k] * det, 1e-3f * std::fabs(det));
    }
}

TEST(Matrix34, PreRotateTurnsPointsBeforeTheMatrix)
{
    std::mt19937 gen(9);
    const CMatrix34 m = RandomAffine(gen);
    const CVector4 q = RandomQuat(gen);
    // PreRotate changes the matrix in place, so the original is kept to work out the expected
    // point: rotate first, then apply m.
    CMatrix34 r = m;
    r.PreRotate(q);
    const CVector3 p = RandomVec(gen, 2.0f);
    EXPECT_TRUE(Near3(Apply34(r, p), Apply34(m, Rotate(q, p)), 1e-4f));
}

TEST(Matrix34, FromMatrix44DropsTheFourthColumn)
{
    // Each entry holds its own index, so the expected list shows where each value came from: 3, 7,
    // 11 and 15 are left out.
    CMatrix44 m;
    for (int i = 0; i < 16; ++i)
        m.m[i] = f32(i);
    CMatrix34 a;
    CMatrix34::FromMatrix44(&a, m);
    const CMatrix34 expect = {{0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14}};
    EXPECT_TRUE(CMatrix34::Equal(a, expect));
    CMatrix34 other = expect;
    // Only the last entry differs, which shows that the comparison reaches the end of the array.
    other.m[11] = 14.5f;
    EXPECT_FALSE(CMatrix34::Equal(a, other));
}

TEST(Matrix44, InverseOfARigidTransformIsTheViewMatrix)
{
    std::mt19937 gen(13);
    for (int i = 0; i < 10; ++i)
    {
        const CVector4 q = RandomQuat(gen);
        const CVector3 p = RandomVec(gen, 20.0f);
        CMatrix33 r;
        QuatToMatrix33(&r, q);
        // The rotation rows are written over an identity and the translation is set afterwards,
        // giving rows (R, 0) and (p, 1). The inverse of that has the transposed rotation and the
        // translation −p·Rᵀ, which is what a view matrix for a camera at p with axes r holds.
        CMatrix44 rigid = Identity44();
        QuatToRotationRows(&rigid, q);
        rigid.m[12] = p.x;
        rigid.m[13] = p.y;
        rigid.m[14] = p.z;
        CMatrix44 inv, view;
        CMatrix44::Inverse(rigid, &inv);
        MakeViewMatrix(&view, r, p);
        EXPECT_TRUE(NearArray(inv.m, view.m, 16, 2e-5f));
        // A rotation does not scale volume and the translation does not enter the determinant, so
        // it must be 1.
        EXPECT_NEAR(CMatrix44::Determinant(rigid), 1.0f, 1e-5f);
    }
}

TEST(Matrix44, InverseOfAGeneralMatrix)
{
    std::mt19937 gen(17);
    for (int i = 0; i < 50; ++i)
    {
        const CMatrix44 m = RandomMatrix44(gen);
        const f32 det = CMatrix44::Determinant(m);
        // The inverse divides by the determinant, so a small one magnifies rounding errors past
        // the fixed tolerances below.
        if (std::fabs(det) < 0.5f)
            continue;
        CMatrix44 inv, product;
        CMatrix44::Inverse(m, &inv);
        CMatrix44::Multiply(&product, m, inv);
        EXPECT_TRUE(NearArray(product.m, Identity44().m, 16, 1e-4f));
        // The adjugate holds the cofactors transposed, so those of row 0 stand in its first
        // column, at entries 0, 4, 8 and 12.
        CMatrix44 adj;
        CMatrix44::Adjugate(m, &adj);
        CMatrix44 byDet;
        CMatrix44::InverseWithDeterminant(m, &byDet, det);
        EXPECT_TRUE(NearArray(byDet.m, inv.m, 16, 1e-6f));
        // Row 0 expansion: M[0][j] times the cofactors of row 0.
        EXPECT_NEAR(m.m[0] * adj.m[0] + m.m[1] * adj.m[4] + m.m[2] * adj.m[8] + m.m[3] * adj.m[12], det, 1e-4f);
    }
    // A triangular matrix: the determinant is the diagonal product.
    const CMatrix44 t = {{2, 0, 0, 0, 5, 3, 0, 0, -1, 4, 0.5f, 0, 7, 8, 9, -2}};
    // 2 · 3 · 0.5 · (−2) = −6, and the values are simple enough for f32 to hold the result
    // exactly.
    EXPECT_EQ(CMatrix44::Determinant(t), -6.0f);
}

// Compares each adjugate entry for exact equality with sums written out here. Float results depend
// on the order of operations, so reordering the terms in either place can fail this test even when
// the algebra is unchanged.
TEST(Matrix44, AdjugateIsTheWrittenOutCofactorSums)
{
    std::mt19937 gen(23);
    for (int n = 0; n < 50; ++n)
    {
        const CMatrix44 m = RandomMatrix44(gen);
        const f32* a = m.m;
        auto at = [a](int r, int c) { return a[r * 4 + c]; };
        // Each cofactor from the 2x2 minors of rows 0-1 and rows 2-3, evaluated left to right.
        auto minor = [&](int r0, int r1, int i, int j) { return at(r0, i) * at(r1, j) - at(r1, i) * at(r0, j); };
        // Both arrays list the column pairs in the order 01, 02, 03, 12, 13, 23, so index 5 is
        // columns 2 and 3. The products below rely on that order.
        const f32 s[6] = {minor(0, 1, 0, 1), minor(0, 1, 0, 2), minor(0, 1, 0, 3),
                          minor(0, 1, 1, 2), minor(0, 1, 1, 3), minor(0, 1, 2, 3)};
        const f32 c[6] = {minor(2, 3, 0, 1), minor(2, 3, 0, 2), minor(2, 3, 0, 3),
                          minor(2, 3, 1, 2), minor(2, 3, 1, 3), minor(2, 3, 2, 3)};
        // Each line of the table is half a row of the adjugate. Because of the transposition,
        // columns 0 and 1 hold cofactors of rows 0 and 1 and use the minors c of rows 2-3, while
        // columns 2 and 3 use s. Entry 1 is the cofactor of row 1, column 0, hence its leading
        // minus.
        const f32 expect[16] = {
            at(1, 1) * c[5] - at(1, 2) * c[4] + at(1, 3) * c[3],  -at(0, 1) * c[5] + at(0, 2) * c[4] - at(0, 3) * c[3],
            at(3, 1) * s[5] - at(3, 2) * s[4] + at(3, 3) * s[3],  -at(2, 1) * s[5] + at(2, 2) * s[4] - at(2, 3) * s[3],
            -at(1, 0) * c[5] + at(1, 2) * c[2] - at(1, 3) * c[1], at(0, 0) * c[5] - at(0, 2) * c[2] + at(0, 3) * c[1],
            -at(3, 0) * s[5] + at(3, 2) * s[2] - at(3, 3) * s[1], at(2, 0) * s[5] - at(2, 2) * s[2] + at(2, 3) * s[1],
            at(1, 0) * c[4] - at(1, 1) * c[2] + at(1, 3) * c[0],  -at(0, 0) * c[4] + at(0, 1) * c[2] - at(0, 3) * c[0],
            at(3, 0) * s[4] - at(3, 1) * s[2] + at(3, 3) * s[0],  -at(2, 0) * s[4] + at(2, 1) * s[2] - at(2, 3) * s[0],
            -at(1, 0) * c[3] + at(1, 1) * c[1] - at(1, 2) * c[0], at(0, 0) * c[3] - at(0, 1) * c[1] + at(0, 2) * c[0],
            -at(3, 0) * s[3] + at(3, 1) * s[1] - at(3, 2) * s[0], at(2, 0) * s[3] - at(2, 1) * s[1] + at(2, 2) * s[0],
        };
        CMatrix44 adj;
        CMatrix44::Adjugate(m, &adj);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(adj.m[i], expect[i]) << "entry " << i;
        // In place as well.
        CMatrix44 same = m;
        CMatrix44::Adjugate(same, &same);
        ASSERT_TRUE(NearArray(same.m, adj.m, 16, 0.0f));
    }
}

TEST(Matrix44, InverseOfASingularMatrixIsNotFinite)
{
    // Row 1 is twice row 0, so the determinant is exactly zero. Dividing by it yields infinities
    // or NaN, so a caller must test the determinant or the result before using the inverse.
    const CMatrix44 m = {{1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 0, 0, 1}};
    EXPECT_EQ(CMatrix44::Determinant(m), 0.0f);
    CMatrix44 inv;
    CMatrix44::Inverse(m, &inv);
    bool anyNonFinite = false;
    for (f32 v : inv.m)
        anyNonFinite = anyNonFinite || !std::isfinite(v);
    EXPECT_TRUE(anyNonFinite);
}

TEST(Matrix44, TransposeMultiplyAndCompare)
{
    std::mt19937 gen(19);
    const CMatrix44 a = RandomMatrix44(gen);
    const CMatrix44 b = RandomMatrix44(gen);
    CMatrix44 ab, abT, aT, bT, bTaT;
    CMatrix44::Multiply(&ab, a, b);
    CMatrix44::Transpose(ab, &abT);
    CMatrix44::Transpose(a, &aT);
    CMatrix44::Transpose(b, &bT);
    // Transposing a product reverses its factors: (a·b)ᵀ = bᵀ·aᵀ.
    CMatrix44::Multiply(&bTaT, bT, aT);
    EXPECT_TRUE(NearArray(abT.m, bTaT.m, 16, 1e-5f));
    EXPECT_FALSE(CMatrix44::NotEqual(a, a));
    CMatrix44 c = a;
    c.m[15] += 1.0f;
    EXPECT_TRUE(CMatrix44::NotEqual(a, c));
    // Transposing in place.
    CMatrix44 inPlace = a;
    // Entries across the diagonal have to be exchanged, not copied one after the other, or one of
    // each pair would be lost. A transpose only moves values, so the result must match exactly.
    CMatrix44::Transpose(inPlace, &inPlace);
    EXPECT_TRUE(NearArray(inPlace.m, aT.m, 16, 0.0f));
}

TEST(Matrix44, TransformPointIgnoresTheFourthColumn)
{
    CMatrix44 proj;
    // A perspective matrix suits this check because its fourth column is not (0, 0, 0, 1), so w
    // really differs from 1.
    MakePerspectiveFov(&proj, 1.0f, 1.5f, 1.0f, 100.0f);
    const CVector3 p = {1.0f, 2.0f, 10.0f};
    CVector3 out;
    CMatrix44::TransformPoint(&out, p, proj);
    CVector4 clip;
    CMatrix44::TransformVector4(&clip, {p.x, p.y, p.z, 1.0f}, proj);
    EXPECT_TRUE(Near3(out, {clip.x, clip.y, clip.z}, 0.0f));
    EXPECT_EQ(clip.w, 10.0f); // clip w is view z; TransformPoint does not divide by it
}

TEST(Projection, OrthoOffCenterMapsTheScreenAndDepth)
{
    CMatrix44 m;
    // The order of the arguments is easy to mistake: the first, 800, maps to x = +1 and the
    // second, 0, to −1, while the third, 600, maps to y = −1 and the fourth to +1. Screen y
    // therefore runs downwards, and depth −1 to 1 maps to 0 to 1.
    MakeOrthoOffCenter(&m, 800.0f, 0.0f, 600.0f, 0.0f, -1.0f, 1.0f);
    CVector3 out;
    CMatrix44::TransformPoint(&out, {0.0f, 0.0f, -1.0f}, m);
    EXPECT_TRUE(Near3(out, {-1.0f, 1.0f, 0.0f}, 1e-6f));
    CMatrix44::TransformPoint(&out, {800.0f, 600.0f, 1.0f}, m);
    EXPECT_TRUE(Near3(out, {1.0f, -1.0f, 1.0f}, 1e-6f));
    EXPECT_EQ(m.m[15], 1.0f);
    EXPECT_EQ(m.m[3], 0.0f);
}

TEST(Projection, OrthoScreen)
{
    CMatrix44 m;
    // Unlike the off-centre form, y runs upwards here and depth maps to −1 to 1. Near and far are
    // passed as positive distances, but the points they describe lie at negative z.
    MakeOrthoScreen(&m, 640.0f, 480.0f, 0.5f, 10.0f);
    CVector3 out;
    CMatrix44::TransformPoint(&out, {0.0f, 0.0f, -0.5f}, m);
    EXPECT_TRUE(Near3(out, {-1.0f, -1.0f, -1.0f}, 1e-6f));
    CMatrix44::TransformPoint(&out, {640.0f, 480.0f, -10.0f}, m);
    EXPECT_TRUE(Near3(out, {1.0f, 1.0f, 1.0f}, 1e-6f));
}

TEST(Projection, PerspectiveMapsNearToZeroAndFarToOne)
{
    CMatrix44 m;
    MakePerspectiveFov(&m, 1.2f, 16.0f / 9.0f, 1.0f, 1000.0f);
    // Half the field of view of 1.2 gives tan 0.6 ≈ 0.684, so entry 5 is about 1.462 and entry 0,
    // also divided by the aspect ratio, about −0.822.
    const f32 h = std::tan(0.6f);
    EXPECT_NEAR(m.m[5], 1.0f / h, 1e-6f);
    EXPECT_NEAR(m.m[0], -1.0f / (h * 16.0f / 9.0f), 1e-6f); // view +x maps to clip −x
    EXPECT_EQ(m.m[8], 0.0f);
    EXPECT_EQ(m.m[9], 0.0f);
    EXPECT_EQ(m.m[15], 0.0f);
    for (f32 z : {1.0f, 1000.0f})
    {
        CVector4 clip;
        CMatrix44::TransformVector4(&clip, {0.0f, 0.0f, z, 1.0f}, m);
        EXPECT_NEAR(clip.z / clip.w, z == 1.0f ? 0.0f : 1.0f, 1e-6f);
    }
    CMatrix44 off;
    // The x bounds −1 and 3 enter as first minus second, −4, which gives entry 0 the value −1 and
    // mirrors x as above. Their sum, 2, over −4 gives the shift in entry 8. Entry 11 = 1 copies
    // view z into clip w.
    MakePerspectiveOffCenter(&off, -1.0f, 3.0f, -2.0f, 1.0f, 2.0f, 50.0f);
    EXPECT_EQ(off.m[0], 2.0f * 2.0f / -4.0f);
    EXPECT_EQ(off.m[8], 2.0f / -4.0f);
    EXPECT_EQ(off.m[9], -1.0f / 3.0f);
    EXPECT_EQ(off.m[11], 1.0f);
}

TEST(Matrix44, PreTranslateAndScaleRows)
{
    CMatrix44 m = Identity44();
    m.PreTranslate(1.0f, 2.0f, 3.0f);
    EXPECT_EQ(m.m[12], 1.0f);
    EXPECT_EQ(m.m[13], 2.0f);
    EXPECT_EQ(m.m[14], 3.0f);
    CMatrix44 s = Identity44();
    s.ScaleRows(2.0f, 2.0f, 2.0f);
    // The translation acts before the matrix, so the existing scale applies to it: (1, 2, 3)
    // becomes (2, 4, 6).
    s.PreTranslate(1.0f, 2.0f, 3.0f);
    EXPECT_EQ(s.m[12], 2.0f);
    EXPECT_EQ(s.m[13], 4.0f);
    EXPECT_EQ(s.m[14], 6.0f);
    // ScaleRows leaves row 3 and the fourth column alone.
    CMatrix44 t;
    for (int i = 0; i < 16; ++i)
        t.m[i] = f32(i + 1);
    t.ScaleRows(2.0f, 3.0f, 4.0f);
    const CMatrix44 expect = {{2, 4, 6, 4, 15, 18, 21, 8, 36, 40, 44, 12, 13, 14, 15, 16}};
    EXPECT_TRUE(NearArray(t.m, expect.m, 16, 0.0f));
}

TEST(Matrix44, InvertScaleTranslate)
{
    CMatrix44 m = Identity44();
    // The scale factors are powers of two, so their reciprocals are exact and the product can be
    // held to zero tolerance. The inverse translation is −6/2 = −3, 8/4 = 2 and −1/0.5 = −2.
    m.m[0] = 2.0f;
    m.m[5] = 4.0f;
    m.m[10] = 0.5f;
    m.m[12] = 6.0f;
    m.m[13] = -8.0f;
    m.m[14] = 1.0f;
    CMatrix44 inv, product;
    InvertScaleTranslate(&inv, m);
    CMatrix44::Multiply(&product, m, inv);
    EXPECT_TRUE(NearArray(product.m, Identity44().m, 16, 0.0f));
}
} // namespace
