#include "numerics/shape_match.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace NZyrEngine;
using namespace NZyrEngine::testing;

namespace
{
CMatrix44d IdentityBasis()
{
    CMatrix44d b;
    for (int i = 0; i < 16; ++i)
        b.m[i] = (i % 5 == 0) ? 1.0 : 0.0;
    return b;
}

// A rest shape and its points after a rotation and a move of the centre.
struct SShape
{
    std::vector<CVector3> rest;
    std::vector<CVector3> points;
    CVector3 centre;

    SShape(const CVector4& rotation, int n, u32 seed) : centre{3.0f, -2.0f, 5.0f}
    {
        std::mt19937 gen(seed);
        for (int i = 0; i < n; ++i)
        {
            const CVector3 r = RandomVec(gen, 1.0f);
            rest.push_back(r);
            points.push_back(Rotate(rotation, r) + centre);
        }
    }
    SPointArray Points() const { return {points.data(), sizeof(CVector3), points.size()}; }
    SRestArray Rest() const { return {rest.data(), sizeof(CVector3)}; }
};

TEST(ShapeMatching, RecoversAnExactRotation)
{
    std::mt19937 gen(41);
    for (int i = 0; i < 30; ++i)
    {
        const CVector4 q = i == 0 ? AxisAngle(kUnitX, kPi) : RandomQuat(gen);
        const SShape shape(q, 20, 100 + i);
        CMatrix44d basis = IdentityBasis();
        CVector4 out;
        BestFitRotation(&out, shape.centre, shape.Points(), shape.Rest(), &basis);
        EXPECT_TRUE(SameRotation(out, q, 2e-5f)) << "case " << i;
        // The fit carries every rest offset onto its point.
        for (size_t k = 0; k < shape.rest.size(); ++k)
            ASSERT_TRUE(Near3(Rotate(out, shape.rest[k]) + shape.centre, shape.points[k], 1e-4f));
    }
}

TEST(ShapeMatching, WarmStartFollowsAMovingShape)
{
    // The basis of one step starts the next: it is reused, not reset.
    CMatrix44d basis = IdentityBasis();
    for (int step = 0; step <= 40; ++step)
    {
        const CVector4 q = AxisAngle(Normalised3({1.0f, 2.0f, -0.5f}), 0.1f * f32(step));
        const SShape shape(q, 12, 7);
        CVector4 out;
        BestFitRotation(&out, shape.centre, shape.Points(), shape.Rest(), &basis);
        ASSERT_TRUE(SameRotation(out, q, 2e-5f)) << "step " << step;
    }
}

TEST(ShapeMatching, AlreadyDiagonalMatrixNeedsNoSweep)
{
    // A pure trace covariance: N is diagonal, so the identity basis is kept as it is.
    CMatrix34 covariance = {};
    covariance.m[0] = covariance.m[4] = covariance.m[8] = 1.0f;
    CMatrix44d basis = IdentityBasis();
    CVector4 out;
    QuatFromMatrix34Eigen(&out, covariance, &basis);
    EXPECT_TRUE(Near4(out, kQuatIdentity, 0.0f)); // N = diag(−1, −1, −1, 3): row 3
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(basis.m[i], IdentityBasis().m[i]);
}

TEST(ShapeMatching, PointsAtTheCentreGiveTheIdentity)
{
    const std::vector<CVector3> rest = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<CVector3> points(3, CVector3{2.0f, 2.0f, 2.0f});
    CMatrix44d basis = IdentityBasis();
    CVector4 out;
    BestFitRotation(&out, {2.0f, 2.0f, 2.0f}, {points.data(), sizeof(CVector3), 3}, {rest.data(), sizeof(CVector3)},
                    &basis);
    EXPECT_TRUE(Near4(out, kQuatIdentity, 0.0f));
}

TEST(ShapeMatching, JacobiFindsEigenvectorsOfASymmetricMatrix)
{
    std::mt19937 gen(43);
    std::uniform_real_distribution<f64> u(-3.0, 3.0);
    for (int i = 0; i < 20; ++i)
    {
        f64 a[16];
        for (int r = 0; r < 4; ++r)
            for (int c = r; c < 4; ++c)
                a[r * 4 + c] = a[c * 4 + r] = u(gen);
        const std::vector<f64> original(a, a + 16);
        CMatrix44d v = IdentityBasis();
        JacobiEigen4(a, &v);
        for (int r = 0; r < 4; ++r)
        {
            // A·v_r = λ_r·v_r with λ_r the diagonal entry.
            for (int k = 0; k < 4; ++k)
            {
                f64 av = 0.0;
                for (int j = 0; j < 4; ++j)
                    av += original[k * 4 + j] * v.m[r * 4 + j];
                ASSERT_NEAR(av, a[r * 5] * v.m[r * 4 + k], 1e-12);
            }
        }
    }
}

TEST(ShapeMatching, NonFiniteInputTerminatesAndSparesTheBasis)
{
    const f64 inf = std::numeric_limits<f64>::infinity();
    const f64 nan = std::numeric_limits<f64>::quiet_NaN();
    for (f64 bad : {inf, -inf, nan})
    {
        f64 a[16] = {1, bad, 0.5, 0.25, bad, 2, 0.1, 0.2, 0.5, 0.1, 3, 0.3, 0.25, 0.2, 0.3, 4};
        CMatrix44d v = IdentityBasis();
        JacobiEigen4(a, &v); // returns: the number of sweeps is bounded
    }
    CMatrix34 covariance = {};
    covariance.m[0] = std::numeric_limits<f32>::infinity();
    covariance.m[4] = 1.0f;
    CMatrix44d basis = IdentityBasis();
    CVector4 out;
    QuatFromMatrix34Eigen(&out, covariance, &basis);
    for (f64 b : basis.m)
        ASSERT_TRUE(std::isfinite(b));
    // A later good fit still works with the same basis.
    const CVector4 q = AxisAngle(kUnitY, 0.7f);
    const SShape shape(q, 10, 3);
    BestFitRotation(&out, shape.centre, shape.Points(), shape.Rest(), &basis);
    EXPECT_TRUE(SameRotation(out, q, 2e-5f));
}

TEST(ShapeMatching, OrthonormalizeRemovesDriftAndRepairsADegenerateBasis)
{
    CMatrix44d b = IdentityBasis();
    b.m[1] = 0.01;
    b.m[4] = 0.02;
    b.m[15] = 1.001;
    OrthonormalizeRows44d(&b);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            f64 d = 0.0;
            for (int k = 0; k < 4; ++k)
                d += b.m[i * 4 + k] * b.m[j * 4 + k];
            EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-14);
        }
    CMatrix44d zero = {};
    OrthonormalizeRows44d(&zero);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(zero.m[i], IdentityBasis().m[i]);
}

TEST(ShapeMatching, SelectionsPickAndWeighPairs)
{
    const CVector4 q = AxisAngle(kUnitZ, 0.8f);
    const SShape shape(q, 8, 11);
    // Rest entry i pairs with points[indices[i]].
    const u16 indices[3] = {5, 1, 6};
    const f32 weights[3] = {2.0f, 0.5f, 1.0f};
    const CVector3 rest[3] = {shape.rest[5], shape.rest[1], shape.rest[6]};
    CMatrix34 selected = {};
    AccumulateRotationCovarianceSelected(&selected, shape.centre, shape.Points(), {rest, sizeof(CVector3)},
                                         {3, indices, weights});
    CMatrix34 expect = {};
    for (int i = 0; i < 3; ++i)
    {
        const CVector3 p = shape.points[indices[i]] - shape.centre;
        const CVector3 r = rest[i];
        const f32 ra[3] = {r.x, r.y, r.z}, pa[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                expect.m[a * 3 + b] += weights[i] * ra[a] * pa[b];
        const CVector3 k = Cross(r, p) * weights[i];
        expect.m[9] += k.x;
        expect.m[10] += k.y;
        expect.m[11] += k.z;
    }
    EXPECT_TRUE(NearArray(selected.m, expect.m, 12, 0.0f)); // the same operations in the same order
    // k is the antisymmetric part of C.
    EXPECT_NEAR(selected.m[9], selected.m[5] - selected.m[7], 1e-5f);
    EXPECT_NEAR(selected.m[10], selected.m[6] - selected.m[2], 1e-5f);
    EXPECT_NEAR(selected.m[11], selected.m[1] - selected.m[3], 1e-5f);

    CMatrix44d basis = IdentityBasis();
    CVector4 out;
    BestFitRotationSelected(&out, shape.centre, shape.Points(), {rest, sizeof(CVector3)}, &basis,
                            {3, indices, weights});
    EXPECT_TRUE(SameRotation(out, q, 2e-5f));
    // Without indices every point takes part unweighted.
    CMatrix34 all = {}, plain = {};
    AccumulateRotationCovarianceSelected(&all, shape.centre, shape.Points(), shape.Rest(), {0, nullptr, weights});
    AccumulateRotationCovariance(&plain, shape.centre, shape.Points(), shape.Rest());
    EXPECT_TRUE(NearArray(all.m, plain.m, 12, 0.0f));
}

TEST(ShapeMatching, StridedArrays)
{
    struct SParticle
    {
        CVector3 position;
        f32 mass;
    };
    const CVector4 q = AxisAngle(kUnitX, -1.1f);
    const SShape shape(q, 9, 13);
    std::vector<SParticle> particles;
    for (const CVector3& p : shape.points)
        particles.push_back({p, 1.0f});
    CMatrix44d basis = IdentityBasis();
    CVector4 out;
    BestFitRotation(&out, shape.centre, {&particles[0].position, sizeof(SParticle), particles.size()}, shape.Rest(),
                    &basis);
    EXPECT_TRUE(SameRotation(out, q, 2e-5f));
}

// Values of every magnitude and sign (and zeros of both signs), so that a fused product and sum, a reordered sum
// or a sign lost on a zero shows in the bits.
class CCovarianceValues
{
public:
    explicit CCovarianceValues(u32 seed) : m_gen(seed) {}
    f32 operator()()
    {
        const f32 v = std::ldexp(m_mantissa(m_gen), m_exponent(m_gen));
        return m_gen() % 9 == 0 ? std::copysign(0.0f, v) : v;
    }

private:
    std::mt19937 m_gen;
    std::uniform_real_distribution<f32> m_mantissa{-1.0f, 1.0f};
    std::uniform_int_distribution<int> m_exponent{-10, 8};
};

// The scalar rule: C_ab += r_a p_b and k += r x p with p = point - centre, point by point.
CMatrix34 ScalarCovariance(const CMatrix34& start, const CVector3& centre, const SPointArray& points,
                           const SRestArray& rest)
{
    CMatrix34 expected = start;
    for (u64 i = 0; i < points.count; ++i)
    {
        CVector3 r;
        CVector3 point;
        std::memcpy(&r, reinterpret_cast<const u8*>(rest.offsets) + i * rest.stride, sizeof(r));
        std::memcpy(&point, reinterpret_cast<const u8*>(points.points) + i * points.stride, sizeof(point));
        const CVector3 p = {point.x - centre.x, point.y - centre.y, point.z - centre.z};
        const f32 ra[3] = {r.x, r.y, r.z};
        const f32 pb[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                expected.m[a * 3 + b] += ra[a] * pb[b];
        expected.m[9] += r.y * p.z - r.z * p.y;
        expected.m[10] += r.z * p.x - r.x * p.z;
        expected.m[11] += r.x * p.y - r.y * p.x;
    }
    return expected;
}

void ExpectSameBits(const CMatrix34& covariance, const CMatrix34& expected, const char* what)
{
    for (int i = 0; i < 12; ++i)
    {
        EXPECT_EQ(std::memcmp(&covariance.m[i], &expected.m[i], sizeof(f32)), 0)
            << "entry " << i << " of " << what << ": " << covariance.m[i] << " against " << expected.m[i];
    }
}

TEST(ShapeMatching, TheCovarianceSumsAreTheScalarSumsBitForBit)
{
    // Counts with and without a start value, and strided points.
    CCovarianceValues value(7);
    for (const u64 n : {u64{1}, u64{7}, u64{180}})
    {
        std::vector<CVector3> rest(n);
        std::vector<CVector4> points(n);
        for (u64 i = 0; i < n; ++i)
        {
            rest[i] = {value(), value(), value()};
            points[i] = {value(), value(), value(), value()};
        }
        const CVector3 centre = {value(), value(), value()};
        CMatrix34 start;
        for (f32& m : start.m)
            m = n == 7 ? value() : 0.0f;
        const SPointArray pointArray = {reinterpret_cast<const CVector3*>(points.data()), sizeof(CVector4), n};
        const SRestArray restArray = {rest.data(), sizeof(CVector3)};
        const CMatrix34 expected = ScalarCovariance(start, centre, pointArray, restArray);
        CMatrix34 covariance = start;
        AccumulateRotationCovariance(&covariance, centre, pointArray, restArray);
        ExpectSameBits(covariance, expected, (std::to_string(n) + " points").c_str());
    }
}

#if defined(__linux__)
// Bytes at the very end of a mapping whose next page is unreadable: a read of one byte past them stops the test.
class CGuardedBytes
{
public:
    explicit CGuardedBytes(u64 bytes)
    {
        const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
        m_size = (bytes + page - 1) / page * page + page;
        void* map = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        m_map = static_cast<u8*>(map);
        if (mprotect(m_map + m_size - page, page, PROT_NONE) == 0)
            m_bytes = m_map + m_size - page - bytes;
    }
    ~CGuardedBytes()
    {
        if (m_map != nullptr)
            munmap(m_map, m_size);
    }
    CGuardedBytes(const CGuardedBytes&) = delete;
    CGuardedBytes& operator=(const CGuardedBytes&) = delete;
    u8* Data() const { return m_bytes; }

private:
    u8* m_map = nullptr;
    u64 m_size = 0;
    u8* m_bytes = nullptr;
};

TEST(ShapeMatching, TheCovarianceSumsReadNothingPastTheLastPointAtAnyStride)
{
    // Points and rest offsets whose last float ends at an unreadable page, packed, spread out, overlapping and all
    // one point (stride 0): the sums stay the scalar rule's.
    CCovarianceValues value(11);
    for (const u64 stride : {u64{12}, u64{20}, u64{4}, u64{0}})
        for (const u64 n : {u64{1}, u64{2}, u64{9}, u64{180}})
        {
            const u64 bytes = (n - 1) * stride + sizeof(CVector3);
            const CGuardedBytes points(bytes);
            const CGuardedBytes rest(bytes);
            ASSERT_NE(points.Data(), nullptr);
            ASSERT_NE(rest.Data(), nullptr);
            for (u64 b = 0; b + sizeof(f32) <= bytes; b += sizeof(f32))
            {
                const f32 p = value();
                const f32 r = value();
                std::memcpy(points.Data() + b, &p, sizeof(f32));
                std::memcpy(rest.Data() + b, &r, sizeof(f32));
            }
            const CVector3 centre = {value(), value(), value()};
            CMatrix34 start;
            for (f32& m : start.m)
                m = value();
            const SPointArray pointArray = {reinterpret_cast<const CVector3*>(points.Data()), stride, n};
            const SRestArray restArray = {reinterpret_cast<const CVector3*>(rest.Data()), stride};
            const CMatrix34 expected = ScalarCovariance(start, centre, pointArray, restArray);
            CMatrix34 covariance = start;
            AccumulateRotationCovariance(&covariance, centre, pointArray, restArray);
            ExpectSameBits(covariance, expected,
                           (std::to_string(n) + " points at stride " + std::to_string(stride)).c_str());
        }
}
#endif

TEST(ShapeMatching, MatricesReturnTheTotalWeight)
{
    const SShape shape(kQuatIdentity, 6, 17);
    const u16 indices[4] = {0, 2, 4, 5};
    const f32 weights[4] = {0.5f, 0.25f, 1.0f, 2.0f};
    CMatrix33 apq = {}, aqq = {};
    EXPECT_EQ(
        AccumulateShapeMatchingMatrices(&apq, &aqq, shape.centre, shape.Points(), shape.Rest(), {0, nullptr, nullptr}),
        6.0f);
    EXPECT_EQ(
        AccumulateShapeMatchingMatrices(&apq, &aqq, shape.centre, shape.Points(), shape.Rest(), {4, indices, nullptr}),
        4.0f);
    EXPECT_EQ(
        AccumulateShapeMatchingMatrices(&apq, &aqq, shape.centre, shape.Points(), shape.Rest(), {4, indices, weights}),
        3.75f);
    CMatrix33 m = {};
    m.AccumulateWeightedOuterProduct({1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, 0.5f);
    const CMatrix33 expect = {{2, 2.5f, 3, 4, 5, 6, 6, 7.5f, 9}};
    EXPECT_TRUE(NearArray(m.m, expect.m, 9, 0.0f));
}

TEST(ShapeMatching, BestFitLinearTransformRecoversShearAndStretch)
{
    const CMatrix33 a = {{1.5f, 0.2f, 0.0f, 0.3f, 0.8f, -0.1f, 0.0f, 0.4f, 1.2f}};
    std::mt19937 gen(19);
    std::vector<CVector3> rest, points;
    const CVector3 centre = {1.0f, 1.0f, 1.0f};
    for (int i = 0; i < 12; ++i)
    {
        const CVector3 r = RandomVec(gen, 1.0f);
        CVector3 p = r;
        p.MulMatrix33(a);
        rest.push_back(r);
        points.push_back(p + centre);
    }
    const SPointArray pa = {points.data(), sizeof(CVector3), points.size()};
    const SRestArray ra = {rest.data(), sizeof(CVector3)};
    CMatrix33 out;
    BestFitLinearTransform(&out, centre, pa, ra, {0, nullptr, nullptr});
    EXPECT_TRUE(NearArray(out.m, a.m, 9, 1e-4f));
    // Weights scale out of the fit.
    const u16 indices[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    f32 weights[12];
    for (f32& w : weights)
        w = 0.01f;
    BestFitLinearTransform(&out, centre, pa, ra, {12, indices, weights});
    EXPECT_TRUE(NearArray(out.m, a.m, 9, 1e-4f));
    // Tiny weights (total below 2^-23) leave the matrices undivided, and their determinant is then below 2^-23
    // too: the identity.
    for (f32& w : weights)
        w = 1e-9f;
    BestFitLinearTransform(&out, centre, pa, ra, {12, indices, weights});
    EXPECT_TRUE(NearArray(out.m, Identity33().m, 9, 0.0f));
    // Collinear rest offsets cannot fix a 3x3 map: the identity.
    std::vector<CVector3> line = {{1, 1, 1}, {2, 2, 2}, {-1, -1, -1}};
    BestFitLinearTransform(&out, centre, {points.data(), sizeof(CVector3), 3}, {line.data(), sizeof(CVector3)},
                           {0, nullptr, nullptr});
    EXPECT_TRUE(NearArray(out.m, Identity33().m, 9, 0.0f));
}

TEST(ShapeMatching, MultiplyMatrix44dAliases)
{
    f64 v[16], n[16];
    for (int i = 0; i < 16; ++i)
    {
        v[i] = i + 1;
        n[i] = (i % 5 == 0) ? 2.0 : 0.0;
    }
    MultiplyMatrix44d(v, v, n);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(v[i], 2.0 * (i + 1));
}
// The rotation covariance of a shape about its centre.
CMatrix34 CovarianceOf(const SShape& shape)
{
    CMatrix34 covariance = {};
    AccumulateRotationCovariance(&covariance, shape.centre, shape.Points(), shape.Rest());
    return covariance;
}

// A basis solved for a shape turned by angle about axis.
CMatrix44d SolvedBasis(const CVector3& axis, f32 angle)
{
    CMatrix44d basis = IdentityBasis();
    CVector4 out;
    QuatFromMatrix34Eigen(&out, CovarianceOf(SShape(AxisAngle(axis, angle), 20, 5)), &basis);
    return basis;
}

TEST(ShapeMatching, WarmFormAnswersASmallTurnFromTheBasisAndALargerOneByTheFullSolve)
{
    const CVector3 axis = Normalised3({0.3f, -1.0f, 0.6f});
    const f32 start = 0.9f;
    const CMatrix44d solved = SolvedBasis(axis, start);
    struct SCase
    {
        f32 turn;
        bool warm;
    };
    // The basis row answers to within 2e-6 only with its first-order correction: uncorrected it would be off by
    // about turn / 2 (1e-5 for a turn of 2e-5).
    const SCase cases[] = {{0.0f, true}, {1e-6f, true}, {2e-5f, true}, {-4e-4f, true}, {0.02f, false}, {0.4f, false}};
    for (const SCase& c : cases)
    {
        const CMatrix34 covariance = CovarianceOf(SShape(AxisAngle(axis, start + c.turn), 20, 5));
        CMatrix44d full = solved;
        CVector4 expected;
        QuatFromMatrix34Eigen(&expected, covariance, &full);
        CMatrix44d warm = solved;
        CVector4 out;
        ASSERT_EQ(QuatFromMatrix34EigenWarm(&out, covariance, &warm), c.warm) << "turn " << c.turn;
        if (c.warm)
        {
            EXPECT_TRUE(SameRotation(out, expected, 2e-6f)) << "turn " << c.turn;
            EXPECT_EQ(std::memcmp(warm.m, solved.m, sizeof(warm.m)), 0) << "the basis is kept, turn " << c.turn;
        }
        else
        {
            EXPECT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0) << "turn " << c.turn;
            EXPECT_EQ(std::memcmp(warm.m, full.m, sizeof(warm.m)), 0) << "turn " << c.turn;
        }
    }
}

TEST(ShapeMatching, WarmFormTakesTheFullSolveForABasisOrMatrixItCannotTrust)
{
    const CVector3 axis = Normalised3({1.0f, 0.2f, 0.1f});
    const CMatrix34 good = CovarianceOf(SShape(AxisAngle(axis, 0.5f), 20, 5));
    CMatrix44d skewed = SolvedBasis(axis, 0.5f);
    skewed.m[5] *= 1.05;
    CMatrix34 nonFinite = good;
    nonFinite.m[4] = std::numeric_limits<f32>::quiet_NaN();
    CMatrix34 infinite = good;
    infinite.m[10] = std::numeric_limits<f32>::infinity();
    struct SCase
    {
        const char* name;
        CMatrix34 covariance;
        CMatrix44d basis;
    };
    const SCase cases[] = {
        {"a basis whose rows are not eigenvectors", good, skewed},
        {"a NaN in the covariance", nonFinite, SolvedBasis(axis, 0.5f)},
        {"an infinite cross sum", infinite, SolvedBasis(axis, 0.5f)},
        // No covariance: every eigenvalue 0, no gap.
        {"a zero covariance", CMatrix34{}, SolvedBasis(axis, 0.5f)},
    };
    for (const SCase& c : cases)
    {
        CMatrix44d full = c.basis;
        CVector4 expected;
        QuatFromMatrix34Eigen(&expected, c.covariance, &full);
        CMatrix44d warm = c.basis;
        CVector4 out;
        EXPECT_FALSE(QuatFromMatrix34EigenWarm(&out, c.covariance, &warm)) << c.name;
        EXPECT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0) << c.name;
        EXPECT_EQ(std::memcmp(warm.m, full.m, sizeof(warm.m)), 0) << c.name;
    }
}

TEST(ShapeMatching, WarmFormGivesThePortableFormsBitsInEveryEncoding)
{
    // Both branches (small turns answered from the basis, larger ones by the full solve), the largest eigenvalue in
    // each row of the basis (its rows rotated), and input the test must refuse: the answer, the branch and the basis
    // left are the portable form's to the bit, in whatever encoding this machine runs.
    const CVector3 axis = Normalised3({0.7f, 0.2f, -0.5f});
    const CMatrix44d solved = SolvedBasis(axis, 0.8f);
    CMatrix34 nonFinite = CovarianceOf(SShape(AxisAngle(axis, 0.8f), 20, 5));
    nonFinite.m[2] = std::numeric_limits<f32>::quiet_NaN();
    int compared = 0;
    int warm = 0;
    for (int shift = 0; shift < 4; ++shift)
    {
        CMatrix44d basis;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                basis.m[((r + shift) % 4) * 4 + c] = solved.m[r * 4 + c];
        for (const f32 turn : {0.0f, 3e-6f, -5e-5f, 4e-4f, 0.03f, 0.5f})
        {
            const CMatrix34 covariance = CovarianceOf(SShape(AxisAngle(axis, 0.8f + turn), 20, 5));
            for (const CMatrix34& c : {covariance, nonFinite, CMatrix34{}})
            {
                CMatrix44d expectedBasis = basis;
                CVector4 expected;
                const bool expectedWarm = QuatFromMatrix34EigenWarmPortable(&expected, c, &expectedBasis);
                CMatrix44d outBasis = basis;
                CVector4 out;
                EXPECT_EQ(QuatFromMatrix34EigenWarm(&out, c, &outBasis), expectedWarm) << shift << " " << turn;
                EXPECT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0) << shift << " " << turn;
                EXPECT_EQ(std::memcmp(outBasis.m, expectedBasis.m, sizeof(outBasis.m)), 0) << shift << " " << turn;
                ++compared;
                warm += expectedWarm ? 1 : 0;
            }
        }
    }
    // Each row shift answers its four smallest turns from the basis.
    EXPECT_EQ(warm, 16);
    EXPECT_EQ(compared, 72);
    // Turns near the largest the basis answers, about many axes: there the first-order correction is largest, so a
    // difference in the last bit of the rotated matrix shows in the answer in some of them.
    std::mt19937 gen(17);
    std::uniform_real_distribution<f32> start(0.0f, 3.0f);
    std::uniform_real_distribution<f32> turn(-1.5e-3f, 1.5e-3f);
    int warmNearEdge = 0;
    for (int i = 0; i < 3000; ++i)
    {
        const CVector3 a = RandomVec(gen, 1.0f);
        if (!(Length(a) > 0.1f))
            continue;
        const CVector3 turnAxis = Normalised3(a);
        const f32 from = start(gen);
        CMatrix44d basis = IdentityBasis();
        CVector4 unused;
        QuatFromMatrix34Eigen(&unused, CovarianceOf(SShape(AxisAngle(turnAxis, from), 12, 3)), &basis);
        const CMatrix34 covariance = CovarianceOf(SShape(AxisAngle(turnAxis, from + turn(gen)), 12, 3));
        CMatrix44d expectedBasis = basis;
        CVector4 expected;
        const bool expectedWarm = QuatFromMatrix34EigenWarmPortable(&expected, covariance, &expectedBasis);
        CMatrix44d outBasis = basis;
        CVector4 out;
        ASSERT_EQ(QuatFromMatrix34EigenWarm(&out, covariance, &outBasis), expectedWarm) << "case " << i;
        ASSERT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0) << "case " << i;
        warmNearEdge += expectedWarm ? 1 : 0;
    }
    EXPECT_GT(warmNearEdge, 100);
}

TEST(ShapeMatching, WarmFormFollowsASlowlyTurningShapeAsTheFullSolveDoes)
{
    // Turns of 3e-4 a step: the kept basis falls behind until the full solve catches it up, and every answer in
    // between matches the full solve's (uncorrected, the basis row would be off by up to about 1e-3).
    const CVector3 axis = Normalised3({-0.4f, 0.8f, 0.5f});
    CMatrix44d warm = IdentityBasis();
    CMatrix44d full = IdentityBasis();
    int warmAnswers = 0;
    for (int step = 0; step < 300; ++step)
    {
        const CMatrix34 covariance = CovarianceOf(SShape(AxisAngle(axis, 1.2f + 3e-4f * f32(step)), 16, 9));
        CVector4 expected;
        QuatFromMatrix34Eigen(&expected, covariance, &full);
        CVector4 out;
        warmAnswers += QuatFromMatrix34EigenWarm(&out, covariance, &warm) ? 1 : 0;
        ASSERT_TRUE(SameRotation(out, expected, 5e-6f)) << "step " << step;
    }
    EXPECT_GT(warmAnswers, 150);
    EXPECT_LT(warmAnswers, 300);
}
// One fit handed to the lanes: its covariance and the basis it starts from.
struct SLaneFit
{
    CMatrix34 covariance;
    CMatrix44d basis;
};

// The fits of the lane tables: cold solves from the identity (several sweeps), warm ones from their own solved basis
// (few or none), a diagonal covariance (no sweep), a non-finite covariance (no Jacobi at all) and a degenerate basis
// (reset to the identity first), so that lanes leave the sweeps at different times.
std::vector<SLaneFit> LaneFits(u32 count, u32 seed)
{
    std::mt19937 gen(seed);
    std::vector<SLaneFit> fits;
    for (u32 i = 0; i < count; ++i)
    {
        const CVector4 q = RandomQuat(gen);
        const int points = 8 + static_cast<int>(i);
        SLaneFit f{CovarianceOf(SShape(q, points, seed + i)), IdentityBasis()};
        switch (i % 5)
        {
        case 1:
        {
            CVector4 unused;
            QuatFromMatrix34Eigen(&unused, f.covariance, &f.basis);
            CVector4 turned;
            QuatMultiply(&turned, AxisAngle(kUnitZ, 1e-3f), q);
            f.covariance = CovarianceOf(SShape(turned, points, seed + i));
            break;
        }
        case 2:
            f.covariance = CMatrix34{};
            f.covariance.m[0] = f.covariance.m[4] = f.covariance.m[8] = 1.0f;
            break;
        case 3:
            if ((i / 5) % 2 == 0)
                f.covariance.m[4] = std::numeric_limits<f32>::infinity();
            else
                f.basis = CMatrix44d{};
            break;
        default:
            break;
        }
        fits.push_back(f);
    }
    return fits;
}

TEST(ShapeMatching, EigenLanesGiveEachFitItsOwnBits)
{
    // Every answer and every basis left is the lone call's to the bit: no lanes, one, odd counts, a full set and more
    // than one set (the rest in a later round), in the form this machine runs (AVX-512 or AVX2 lanes, else lone calls).
    for (const u32 count : {0u, 1u, 2u, 3u, 5u, kEigenLanes, kEigenLanes + 3, 2 * kEigenLanes + 1})
    {
        std::vector<SLaneFit> fits = LaneFits(count, 100 + count);
        std::vector<SLaneFit> expected = fits;
        std::vector<CVector4> expectedOut(count), out(count);
        for (u32 i = 0; i < count; ++i)
            QuatFromMatrix34Eigen(&expectedOut[i], expected[i].covariance, &expected[i].basis);
        std::vector<CVector4*> outs;
        std::vector<const CMatrix34*> covariances;
        std::vector<CMatrix44d*> bases;
        for (u32 i = 0; i < count; ++i)
        {
            outs.push_back(&out[i]);
            covariances.push_back(&fits[i].covariance);
            bases.push_back(&fits[i].basis);
        }
        QuatFromMatrix34EigenLanes(outs.data(), covariances.data(), bases.data(), count);
        for (u32 i = 0; i < count; ++i)
        {
            EXPECT_EQ(std::memcmp(&out[i], &expectedOut[i], sizeof(CVector4)), 0) << count << " lanes, fit " << i;
            EXPECT_EQ(std::memcmp(fits[i].basis.m, expected[i].basis.m, sizeof(CMatrix44d)), 0)
                << count << " lanes, fit " << i;
        }
    }
}

TEST(ShapeMatching, JacobiLanesGiveEachMatrixItsOwnBits)
{
    // Random symmetric matrices, an infinite one that runs every sweep the cap allows beside lanes that stop after a
    // few, a diagonal one that takes none, and a NaN one: each matrix and basis as JacobiEigen4 leaves it, in the
    // form this machine runs (AVX-512 or AVX2 lanes, else lone calls).
    std::mt19937 gen(7);
    std::uniform_real_distribution<f64> u(-3.0, 3.0);
    for (u32 count = 1; count <= kEigenLanes; ++count)
    {
        std::vector<std::array<f64, 16>> a(count), expected(count);
        std::vector<CMatrix44d> basis(count, IdentityBasis()), expectedBasis(count, IdentityBasis());
        for (u32 l = 0; l < count; ++l)
        {
            for (int r = 0; r < 4; ++r)
                for (int c = r; c < 4; ++c)
                    a[l][r * 4 + c] = a[l][c * 4 + r] = u(gen);
            if (l == 1)
                a[l][1] = a[l][4] = std::numeric_limits<f64>::infinity();
            if (l == 2)
                for (int i = 0; i < 16; ++i)
                    a[l][i] = i % 5 == 0 ? a[l][i] : 0.0;
            if (l == 4)
                a[l][6] = a[l][9] = std::numeric_limits<f64>::quiet_NaN();
            expected[l] = a[l];
            JacobiEigen4(expected[l].data(), &expectedBasis[l]);
        }
        std::vector<f64*> lanes;
        std::vector<CMatrix44d*> bases;
        for (u32 l = 0; l < count; ++l)
        {
            lanes.push_back(a[l].data());
            bases.push_back(&basis[l]);
        }
        JacobiEigen4Lanes(lanes.data(), bases.data(), count);
        for (u32 l = 0; l < count; ++l)
        {
            EXPECT_EQ(std::memcmp(a[l].data(), expected[l].data(), sizeof(f64) * 16), 0)
                << count << " lanes, " << l;
            EXPECT_EQ(std::memcmp(basis[l].m, expectedBasis[l].m, sizeof(CMatrix44d)), 0)
                << count << " lanes, " << l;
        }
    }
}
} // namespace

namespace
{
// Covariances the solvers must take without a rule of their own: repeated eigenvalues of the quaternion matrix (the
// largest twice, the smallest three times), none at all, non-finite entries, and scales near the ends of the float
// range.
struct SDegenerateCovariance
{
    const char* name;
    CMatrix34 covariance;
};

std::vector<SDegenerateCovariance> DegenerateCovariances()
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    return {
        {"zero", CMatrix34{}},
        {"largest twice", CMatrix34{{1, 0, 0, 0, 1, 0, 0, 0, -1, 0, 0, 0}}},
        {"smallest three times", CMatrix34{{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}}},
        {"pairs apart", CMatrix34{{2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0.5f}}},
        {"nan", CMatrix34{{1, 0, 0, 0, 1, nan, 0, 0, 1, 0, 0, 0}}},
        {"infinite", CMatrix34{{inf, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}}},
        {"huge", CMatrix34{{3e38f, 1e38f, 0, -2e38f, 3e38f, 0, 0, 0, 2e38f, 1e38f, 0, 0}}},
        {"subnormal", CMatrix34{{1e-40f, 0, 3e-41f, 0, 2e-40f, 0, 0, 0, 1e-40f, 0, 1e-41f, 0}}},
    };
}

// Bases to start from: the identity, a solved one, the same with its rows rotated, and the zero matrix (reset).
std::vector<CMatrix44d> DegenerateBases()
{
    const CMatrix44d solved = SolvedBasis(Normalised3({0.3f, -0.6f, 0.7f}), 1.1f);
    CMatrix44d shifted;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            shifted.m[((r + 1) % 4) * 4 + c] = solved.m[r * 4 + c];
    return {IdentityBasis(), solved, shifted, CMatrix44d{}};
}
} // namespace

TEST(ShapeMatching, DegenerateInputGivesTheScalarFormsBitsInEveryForm)
{
    // The warm form against its portable form, and the lanes (every fit of the table side by side) against lone
    // calls: answers, branches and bases to the bit, in whatever forms this machine runs.
    const std::vector<SDegenerateCovariance> table = DegenerateCovariances();
    for (const CMatrix44d& start : DegenerateBases())
    {
        for (const SDegenerateCovariance& c : table)
        {
            CMatrix44d expectedBasis = start;
            CVector4 expected;
            const bool expectedWarm = QuatFromMatrix34EigenWarmPortable(&expected, c.covariance, &expectedBasis);
            CMatrix44d basis = start;
            CVector4 out;
            EXPECT_EQ(QuatFromMatrix34EigenWarm(&out, c.covariance, &basis), expectedWarm) << c.name;
            EXPECT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0) << c.name;
            EXPECT_EQ(std::memcmp(basis.m, expectedBasis.m, sizeof(basis.m)), 0) << c.name;
        }
        const u32 count = static_cast<u32>(table.size());
        std::vector<CMatrix44d> bases(count, start), expectedBases(count, start);
        std::vector<CVector4> outs(count), expectedOuts(count);
        std::vector<CVector4*> outAt;
        std::vector<const CMatrix34*> covarianceAt;
        std::vector<CMatrix44d*> basisAt;
        for (u32 i = 0; i < count; ++i)
        {
            QuatFromMatrix34Eigen(&expectedOuts[i], table[i].covariance, &expectedBases[i]);
            outAt.push_back(&outs[i]);
            covarianceAt.push_back(&table[i].covariance);
            basisAt.push_back(&bases[i]);
        }
        QuatFromMatrix34EigenLanes(outAt.data(), covarianceAt.data(), basisAt.data(), count);
        for (u32 i = 0; i < count; ++i)
        {
            EXPECT_EQ(std::memcmp(&outs[i], &expectedOuts[i], sizeof(CVector4)), 0) << table[i].name;
            EXPECT_EQ(std::memcmp(bases[i].m, expectedBases[i].m, sizeof(CMatrix44d)), 0) << table[i].name;
        }
    }
}
