#include "physics/feature_bounds.h"
#include "physics/particle_geometry.h"
#include "physics/particle_moments.h"
#include "physics/ph_item.h"
#include "physics/tests/same_bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

SPhVec3Span Span(const std::vector<CVector3>& v) { return SPhVec3Span::Packed(v.data(), v.size()); }

// An irregular cloud with full-rank spread.
std::vector<CVector3> Cloud()
{
    return {{0.1f, 0.2f, -0.4f}, {1.3f, -0.7f, 0.5f}, {-0.8f, 0.9f, 0.3f}, {0.4f, 1.1f, -1.2f},
            {-1.0f, -0.5f, 0.8f}, {0.7f, 0.3f, 1.4f}, {-0.2f, -1.3f, -0.6f}};
}

std::vector<CVector3> RigidVelocities(const std::vector<CVector3>& x, const CVector3& omega, const CVector3& c)
{
    std::vector<CVector3> v;
    for (const CVector3& p : x)
        v.push_back(Cross(omega, p - c));
    return v;
}
} // namespace

TEST(ParticleMomentsTest, CentroidFollowsSubsetRules)
{
    const std::vector<CVector3> p = {{0, 0, 0}, {2, 0, 0}, {0, 4, 0}, {0, 0, 8}};
    const u16 idx[] = {1, 3};
    const f32 w[] = {3.0f, 1.0f};
    CVector3 c;
    PhWeightedCentroid(&c, Span(p), {});
    EXPECT_FLOAT_EQ(c.x, 0.5f);
    EXPECT_FLOAT_EQ(c.y, 1.0f);
    EXPECT_FLOAT_EQ(c.z, 2.0f);
    PhWeightedCentroid(&c, Span(p), {2, idx, nullptr});
    EXPECT_FLOAT_EQ(c.x, 1.0f);
    EXPECT_FLOAT_EQ(c.z, 4.0f);
    PhWeightedCentroid(&c, Span(p), {2, idx, w});
    EXPECT_FLOAT_EQ(c.x, 1.5f);
    EXPECT_FLOAT_EQ(c.z, 2.0f);
    // Weights without indices are ignored: the whole set, weight 1.
    PhWeightedCentroid(&c, Span(p), {2, nullptr, w});
    EXPECT_FLOAT_EQ(c.x, 0.5f);
    // The mean of an empty set is the zero vector.
    PhWeightedCentroid(&c, SPhVec3Span{}, {});
    EXPECT_EQ(c.x, 0.0f);
    EXPECT_EQ(c.y, 0.0f);
    EXPECT_EQ(c.z, 0.0f);
}

TEST(ParticleMomentsTest, TheVectorCentroidMatchesThePortableOneBitForBit)
{
    // Values of mixed magnitudes and signs, so that the order of the sums shows in the low bits; with a stride of
    // 16, a fourth float after each point (infinite or NaN) that would spoil any sum it leaked into.
    constexpr u32 kPoints = 11;
    f32 raw[kPoints * 4];
    for (u32 i = 0; i < kPoints; ++i)
    {
        raw[4 * i + 0] = (i % 3 == 0 ? 1e5f : 0.37f) * std::sin(1.7f * f32(i) + 0.3f);
        raw[4 * i + 1] = (i % 2 == 0 ? -1e-4f : 123.25f) * std::cos(0.9f * f32(i));
        raw[4 * i + 2] = (i == 4 ? -0.0f : 3.0f) * f32(i) - 7.1f + 1e-7f * f32(i * i);
        raw[4 * i + 3] = i % 2 == 0 ? kInf : std::numeric_limits<f32>::quiet_NaN();
    }
    CVector3 packed[kPoints];
    for (u32 i = 0; i < kPoints; ++i)
        packed[i] = {raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
    const u16 indices[7] = {10, 0, 3, 3, 7, 2, 5};
    const f32 weights[7] = {0.25f, 1.0f, 0.7f, 3.5f, 1e-3f, -0.9f, 0.5f};
    const f32 cancelling[2] = {1.5f, -1.5f};
    struct SCase
    {
        const char* name;
        u64 stride;
        u64 count;
        SPhIndexWeights subset;
    };
    const SCase cases[] = {
        {"packed, every point", 12, kPoints, {}},
        {"packed, one point", 12, 1, {}},
        {"packed, two points", 12, 2, {}},
        {"packed, none", 12, 0, {}},
        {"stride 16, every point", 16, kPoints, {}},
        {"stride 8 (overlapping), every point", 8, 9, {}},
        {"indices", 16, kPoints, {7, indices, nullptr}},
        {"indices and weights", 12, 11, {7, indices, weights}},
        {"one weighted index", 16, kPoints, {1, indices, weights}},
        {"weights that sum to zero", 16, kPoints, {2, indices + 2, cancelling}},
    };
    for (const SCase& c : cases)
    {
        const void* data = c.stride == 16 ? static_cast<const void*>(raw) : static_cast<const void*>(packed);
        const SPhVec3Span span = c.count != 0 ? SPhVec3Span{data, c.stride, c.count} : SPhVec3Span{};
        CVector3 vector = {9, 9, 9}, portable = {8, 8, 8};
        EXPECT_EQ(PhWeightedCentroid(&vector, span, c.subset), &vector);
        EXPECT_EQ(PhWeightedCentroidPortable(&portable, span, c.subset), &portable);
        EXPECT_EQ(std::memcmp(&vector, &portable, sizeof(CVector3)), 0)
            << c.name << ": " << vector.x << " " << vector.y << " " << vector.z << " against " << portable.x << " "
            << portable.y << " " << portable.z;
        EXPECT_TRUE(std::isfinite(vector.x) && std::isfinite(vector.y) && std::isfinite(vector.z)) << c.name;
    }
}

TEST(ParticleMomentsTest, TheVectorCovarianceSumsMatchThePortableOnesBitForBit)
{
    constexpr u32 kPoints = 9;
    CVector3 points[kPoints], references[kPoints];
    for (u32 i = 0; i < kPoints; ++i)
    {
        points[i] = {(i % 3 == 0 ? 1e4f : 0.37f) * std::sin(1.3f * f32(i) + 0.2f), -2.5f + 0.7f * f32(i),
                     (i % 2 == 0 ? 1e-3f : -31.5f) * std::cos(0.8f * f32(i))};
        references[i] = {0.25f * f32(i) - 1.0f, (i == 3 ? -0.0f : 1e-5f) * f32(i * i), 2.0f - 0.3f * f32(i)};
    }
    const u16 indices[6] = {8, 0, 3, 3, 6, 1};
    const f32 weights[6] = {0.25f, 1.0f, 0.7f, 3.5f, 1e-3f, -0.9f};
    struct SCase
    {
        const char* name;
        u64 count;
        SPhIndexWeights subset;
        bool startFromSums;
    };
    const SCase cases[] = {
        {"every point", kPoints, {}, false},
        {"every point onto earlier sums", kPoints, {}, true},
        {"indices", 0, {6, indices, nullptr}, false},
        {"indices and weights onto earlier sums", 0, {6, indices, weights}, true},
        {"one pair", 1, {}, false},
        {"no pair", 0, {}, true},
    };
    for (const SCase& c : cases)
    {
        SPhFitPairs pairs;
        pairs.points = SPhVec3Span::Packed(points, kPoints);
        pairs.references = SPhVec3Span::Packed(references, kPoints);
        pairs.subset = c.subset;
        pairs.count = c.count;
        pairs.centre = {0.4f, -1.3f, 2.9f};
        pairs.scale = 1.0625f;
        pairs.offset = {-0.2f, 0.05f, 7.5f};
        pairs.w = 0.37f;
        SPhCovarianceAccumulator vector, portable;
        if (c.startFromSums)
        {
            for (u32 k = 0; k < 9; ++k)
                vector.A.m[k] = portable.A.m[k] = 0.1f * f32(k) - 0.35f;
            vector.s = portable.s = {1.5f, -2.25f, 1e-3f};
        }
        PhAccumulateFitPairs(&vector, pairs);
        PhAccumulateFitPairsPortable(&portable, pairs);
        EXPECT_EQ(std::memcmp(vector.A.m, portable.A.m, sizeof(vector.A.m)), 0) << c.name;
        EXPECT_EQ(std::memcmp(&vector.s, &portable.s, sizeof(CVector3)), 0) << c.name;
    }
    // The portable path is the accumulator's Add pair by pair.
    SPhFitPairs pairs;
    pairs.points = SPhVec3Span::Packed(points, kPoints);
    pairs.references = SPhVec3Span::Packed(references, kPoints);
    pairs.subset = {2, indices, weights};
    pairs.w = 2.0f;
    SPhCovarianceAccumulator summed, added;
    PhAccumulateFitPairsPortable(&summed, pairs);
    added.Add(points[8], references[0], 2.0f * 0.25f);
    added.Add(points[0], references[1], 2.0f * 1.0f);
    EXPECT_EQ(std::memcmp(&summed, &added, sizeof(summed)), 0);
}

TEST(ParticleMomentsTest, InertiaTensorOfPointsOnAxes)
{
    // Unit masses at (+-1, 0, 0) and (0, 2, 0): I_xx = 4, I_yy = 2, I_zz = 6; off-diagonals from r_x r_y = 0.
    // One more at (1, 1, 0) adds I_xy = -1.
    const std::vector<CVector3> p = {{1, 0, 0}, {-1, 0, 0}, {0, 2, 0}, {1, 1, 0}};
    CMatrix33d t;
    PhInertiaTensor(&t, {0, 0, 0}, Span(p), {});
    const f64 expected[9] = {5, -1, 0, -1, 3, 0, 0, 0, 8};
    for (u32 i = 0; i < 9; ++i)
        EXPECT_DOUBLE_EQ(t.m[i], expected[i]) << i;
    PhNormalizedInertiaTensor(&t, {0, 0, 0}, Span(p), {});
    EXPECT_DOUBLE_EQ(t.m[0], 1.25);
    EXPECT_DOUBLE_EQ(t.m[8], 2.0);
}

TEST(ParticleMomentsTest, RigidSpinIsFittedBack)
{
    const std::vector<CVector3> x = Cloud();
    CVector3 c;
    PhWeightedCentroid(&c, Span(x), {});
    const CVector3 omega = {0.3f, -1.2f, 0.7f};
    const std::vector<CVector3> v = RigidVelocities(x, omega, c);
    CVector3 fit;
    PhFitAngularVelocity(&fit, Span(x), Span(v), {});
    EXPECT_NEAR(fit.x, omega.x, 1e-5f);
    EXPECT_NEAR(fit.y, omega.y, 1e-5f);
    EXPECT_NEAR(fit.z, omega.z, 1e-5f);
}

TEST(ParticleMomentsTest, DegenerateSetsFitExactlyZero)
{
    const std::vector<CVector3> one = {{1, 2, 3}};
    const std::vector<CVector3> line = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {-3, -3, -3}};
    const std::vector<CVector3> v1 = {{5, 0, 0}};
    const std::vector<CVector3> v4 = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {2, 0, 0}};
    for (const auto& [x, v] : {std::pair{one, v1}, std::pair{line, v4}})
    {
        CVector3 fit = {9, 9, 9};
        PhFitAngularVelocity(&fit, Span(x), Span(v), {});
        EXPECT_EQ(fit.x, 0.0f);
        EXPECT_EQ(fit.y, 0.0f);
        EXPECT_EQ(fit.z, 0.0f);
    }
}

TEST(ParticleMomentsTest, SubsetRestrictsOnlyTheMomentum)
{
    // Only particle 0 moves; the subset {0} must give the same answer as the whole set (others add nothing),
    // while a subset {1} sees no momentum at all.
    const std::vector<CVector3> x = Cloud();
    std::vector<CVector3> v(x.size(), CVector3{0, 0, 0});
    v[0] = {0.0f, 0.0f, 1.0f};
    const u16 first[] = {0};
    const u16 second[] = {1};
    CVector3 all, sub, other;
    PhFitAngularVelocity(&all, Span(x), Span(v), {});
    PhFitAngularVelocity(&sub, Span(x), Span(v), {1, first, nullptr});
    PhFitAngularVelocity(&other, Span(x), Span(v), {1, second, nullptr});
    EXPECT_FLOAT_EQ(sub.x, all.x);
    EXPECT_FLOAT_EQ(sub.y, all.y);
    EXPECT_FLOAT_EQ(sub.z, all.z);
    EXPECT_NE(all.x, 0.0f);
    EXPECT_EQ(other.x, 0.0f);
}

TEST(ParticleMomentsTest, PointInertiaAndCovariance)
{
    CMatrix33 m = {{0, 0, 0, 0, 0, 0, 0, 0, 0}};
    PhAddPointInertia(&m, {1, 2, 0}, 2.0f);
    const f32 expected[9] = {8, -4, 0, -4, 2, 0, 0, 0, 10};
    for (u32 i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(m.m[i], expected[i]) << i;

    // Reference (1, 0, 0) at position (0, 1, 0) about the origin: A[0][1] = w, s = w (x cross y) = (0, 0, w).
    const std::vector<CVector3> pos = {{9, 9, 9}, {0, 1, 0}};
    const std::vector<CVector3> ref = {{1, 0, 0}, {5, 5, 5}};
    const u16 idx[] = {1};
    const f32 w[] = {0.5f};
    SPhCovarianceAccumulator acc;
    // List order: reference 0 pairs with position 1.
    PhAccumulateCovariance({0, 0, 0}, Span(pos), Span(ref), {0, 0, 0}, 4.0f, {1, idx, w}, 0, &acc);
    EXPECT_FLOAT_EQ(acc.A.m[1], 2.0f);
    EXPECT_FLOAT_EQ(acc.s.z, 2.0f);
    // Matched indices: reference 1 (5, 5, 5) + offset (-5, -5, -4) = (0, 0, 1) with position (0, 1, 0).
    SPhCovarianceAccumulator matched;
    PhAccumulateCovariance({0, 0, 0}, Span(pos), Span(ref), {-5, -5, -4}, 1.0f, {1, idx, nullptr}, 1, &matched);
    EXPECT_FLOAT_EQ(matched.A.m[2 * 3 + 1], 1.0f);
    EXPECT_FLOAT_EQ(matched.s.x, -1.0f);
}

TEST(ParticleMomentsTest, SameItemIgnoresTheZone)
{
    SPhItemHandle a = {ZYR_SYM("physics|cphbody"), 4, 1, 9, 0};
    SPhItemHandle b = a;
    b.zone = 7;
    EXPECT_TRUE(a.IsSameItem(b));
    b.serial = 10;
    EXPECT_FALSE(a.IsSameItem(b));
    b = a;
    b.index = 5;
    EXPECT_FALSE(a.IsSameItem(b));
    b = a;
    b.kind = ZYR_SYM("physics|cphpinconstraint");
    EXPECT_FALSE(a.IsSameItem(b));
}

TEST(ParticleGeometryTest, QuarterTurnAboutZMapsXToY)
{
    CMatrix33 m;
    const f32 s = std::sqrt(0.5f);
    QuatToMatrix33(&m, {0.0f, 0.0f, s, s});
    EXPECT_NEAR(m.m[0], 0.0f, 1e-6f);
    EXPECT_NEAR(m.m[1], 1.0f, 1e-6f);
    EXPECT_NEAR(m.m[2], 0.0f, 1e-6f);
}

TEST(ParticleGeometryTest, BoundsOfPointsWithMarginAndSubset)
{
    const std::vector<CVector3> p = {{1, 2, 3}, {-1, 0, 5}, {100, 100, 100}};
    const u16 idx[] = {0, 1};
    SPhDop18 d;
    PhBoundsDop(&d, Span(p), 0.5f, {2, idx, nullptr});
    EXPECT_FLOAT_EQ(d.min[0], -1.5f);
    EXPECT_FLOAT_EQ(d.max[0], 1.5f);
    EXPECT_FLOAT_EQ(d.max[2], 5.5f);
    // x + y ranges over {3, -1}; the diagonal grows by 0.5 sqrt 2.
    EXPECT_FLOAT_EQ(d.min[3], -1.0f - 0.5f * 1.4142135f);
    EXPECT_FLOAT_EQ(d.max[3], 3.0f + 0.5f * 1.4142135f);
    // y - z ranges over {-1, -5}.
    EXPECT_FLOAT_EQ(d.min[8], -5.0f - 0.5f * 1.4142135f);

    SPhDop18 empty;
    PhBoundsDop(&empty, SPhVec3Span{}, 0.001f, {});
    for (u32 i = 0; i < 9; ++i)
    {
        EXPECT_EQ(empty.min[i], kInf);
        EXPECT_EQ(empty.max[i], -kInf);
    }
    EXPECT_TRUE(empty.IsEmpty());
}

TEST(ParticleGeometryTest, LerpSpanBoundsAndInertiaUseInterpolatedPoints)
{
    const std::vector<CVector3> from = {{0, 0, 0}, {2, 0, 0}};
    const std::vector<CVector3> to = {{0, 4, 0}, {2, 4, 0}};
    const SPhLerpSpan lerp = {Span(from), Span(to), 0.25f};
    SPhDop18 d;
    PhLerpBoundsDop(&d, lerp, 0.0f, {});
    EXPECT_FLOAT_EQ(d.min[1], 1.0f);
    EXPECT_FLOAT_EQ(d.max[1], 1.0f);
    CMatrix33d t;
    PhNormalizedInertiaTensorLerp(&t, {1, 1, 0}, lerp, {});
    // r = (+-1, 0, 0): I_yy = I_zz = 1 per particle, halved by the count.
    EXPECT_DOUBLE_EQ(t.m[0], 0.0);
    EXPECT_DOUBLE_EQ(t.m[4], 1.0);
    EXPECT_DOUBLE_EQ(t.m[8], 1.0);
}

TEST(ParticleGeometryTest, TriangleAreaTranslateLerpAndScale)
{
    const std::vector<CVector3> p = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 1}};
    const u32 tris[] = {0, 1, 2, 0, 1, 3};
    EXPECT_FLOAT_EQ(PhTriangleArea(Span(p), {tris, 12, 2}), 3.0f + 1.0f);

    SPhDop18 d = SPhDop18::FromBox({0, 0, 0}, {1, 1, 1});
    d.Translate({1, 2, -3});
    EXPECT_FLOAT_EQ(d.min[0], 1.0f);
    EXPECT_FLOAT_EQ(d.max[1], 3.0f);
    EXPECT_FLOAT_EQ(d.min[3], 3.0f);  // x + y of (1, 2)
    EXPECT_FLOAT_EQ(d.max[7], 5.0f);  // x - z of (2, -3)

    CMatrix34 a, b, out;
    for (u32 i = 0; i < 12; ++i)
    {
        a.m[i] = static_cast<f32>(i);
        b.m[i] = static_cast<f32>(2 * i);
    }
    PhLerpMatrix34(&out, a, b, 0.5f);
    EXPECT_FLOAT_EQ(out.m[11], 16.5f);

    const CVector3 s = PhScaleToLength({3, 0, 4}, 10.0f);
    EXPECT_FLOAT_EQ(s.x, 6.0f);
    EXPECT_FLOAT_EQ(s.z, 8.0f);
    const CVector3 z = PhScaleToLength({0, 0, 0}, 10.0f);
    EXPECT_EQ(z.x, 0.0f);
}

// A feature state's bounds on the vector path against the portable one: runs of one to six points (a particle, an
// edge or a triangle, each with its sweep starts) over signed zeros, huge and tiny values, infinities and NaN give
// the same bits, and a plain triangle's bounds hold its corners' projections widened by the margins.
TEST(FeatureBoundsTest, VectorPathMatchesThePortableOneBitForBit)
{
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const CVector3 points[] = {
        {0.0f, -0.0f, 0.0f},    {-0.0f, 0.0f, -0.0f},     {1.0f, 2.0f, 3.0f},       {-4.5f, 0.25f, 7.125f},
        {1e30f, -1e30f, 3e-38f}, {0.1f, 0.2f, 0.3f},      {inf, 1.0f, -inf},        {nan, 2.0f, 3.0f},
        {1.0f, nan, -2.0f},     {3.4e38f, 3.4e38f, 1.0f}, {-7.0f, -8.0f, -9.0f},    {2.5f, -1.5f, 0.75f},
    };
    const u32 total = static_cast<u32>(sizeof(points) / sizeof(points[0]));
    for (u32 first = 0; first < total; ++first)
    {
        for (u32 count = 1; count <= 6 && first + count <= total; ++count)
        {
            SPhDop18 vector, portable;
            PhFeatureBounds(&vector, points + first, count);
            PhFeatureBoundsPortable(&portable, points + first, count);
            EXPECT_EQ(std::memcmp(&vector, &portable, sizeof(SPhDop18)), 0) << first << " " << count;
        }
    }
    const CVector3 triangle[3] = {{1.0f, 2.0f, 3.0f}, {-1.0f, 0.5f, 2.0f}, {0.0f, 4.0f, -1.0f}};
    SPhDop18 d;
    PhFeatureBounds(&d, triangle, 3);
    EXPECT_FLOAT_EQ(d.min[0], -1.0f - kPhFeatureMargin);
    EXPECT_FLOAT_EQ(d.max[1], 4.0f + kPhFeatureMargin);
    // y + z over the corners is 5, 2.5 and 3; y - z is -1, -1.5 and 5.
    EXPECT_FLOAT_EQ(d.min[5], 2.5f - kPhFeatureDiagonalMargin);
    EXPECT_FLOAT_EQ(d.max[8], 5.0f + kPhFeatureDiagonalMargin);
}

// A triangle state's bounding sphere on the vector path against the portable one: triples of corners over signed
// zeros, equal distances, huge and tiny values, infinities and NaN (in each corner's place) give the same centre
// and radius bits, and a plain triangle's sphere has its centroid and farthest corner.
TEST(FeatureBoundsTest, TriangleSphereVectorPathMatchesThePortableOneBitForBit)
{
    // clang may put the operands of the portable path's sums and products the other way round, which passes on the
    // other input's NaN where both are NaN (the processor keeps the first's): a NaN then differs only in its sign.
    // Under g++ every bit holds.
#if defined(__clang__)
    constexpr bool kAnyNaN = true;
#else
    constexpr bool kAnyNaN = false;
#endif
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const CVector3 corners[] = {
        {0.0f, -0.0f, 0.0f},     {-0.0f, 0.0f, -0.0f},    {1.0f, 2.0f, 3.0f},     {-4.5f, 0.25f, 7.125f},
        {1e30f, -1e30f, 3e-38f}, {0.1f, 0.2f, 0.3f},      {inf, 1.0f, -inf},      {nan, 2.0f, 3.0f},
        {1.0f, nan, -2.0f},      {3.4e38f, 3.4e38f, 1.0f}, {-1.0f, -2.0f, -3.0f}, {1e-40f, -1e-41f, 2e-39f},
    };
    const u32 n = static_cast<u32>(sizeof(corners) / sizeof(corners[0]));
    for (u32 i = 0; i < n; ++i)
        for (u32 j = 0; j < n; ++j)
            for (u32 k = 0; k < n; ++k)
            {
                CVector3 vectorCentre, portableCentre;
                f32 vectorRadius, portableRadius;
                PhTriangleSphere(corners[i], corners[j], corners[k], &vectorCentre, &vectorRadius);
                PhTriangleSpherePortable(corners[i], corners[j], corners[k], &portableCentre, &portableRadius);
                ASSERT_TRUE(SameBitsOrBothNaN<f32>(vectorCentre, portableCentre, kAnyNaN)) << i << " " << j << " " << k;
                ASSERT_TRUE(SameBitsOrBothNaN<f32>(vectorRadius, portableRadius, kAnyNaN)) << i << " " << j << " " << k;
            }
    // Corners (3, 0, 0), (0, 3, 0) and (0, 0, 0): centroid about (1, 1, 0), farthest corner at sqrt(5) from it.
    CVector3 centre;
    f32 radius;
    PhTriangleSphere({3.0f, 0.0f, 0.0f}, {0.0f, 3.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, &centre, &radius);
    EXPECT_NEAR(centre.x, 1.0f, 1e-4f);
    EXPECT_NEAR(centre.y, 1.0f, 1e-4f);
    EXPECT_EQ(centre.z, 0.0f);
    EXPECT_NEAR(radius, std::sqrt(5.0f), 1e-4f);
}

