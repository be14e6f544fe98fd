// The spread rest form of the collapse pass: every kernel gives the bits of the portable pass from the plain rest
// points, and a kept form follows its rest shape.
#include "game/qorvale/deformation/qor_spread_rest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr EQorSpreadKernel kKernels[] = {EQorSpreadKernel::kPortable, EQorSpreadKernel::kFourLanes,
                                         EQorSpreadKernel::kEightLanes};

// Points with values of every magnitude and sign (and exact zeros), so that any change in the order of the
// operations shows in the last bits.
std::vector<CVector3> Points(u64 n, u32 seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<f32> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-12, 6);
    std::vector<CVector3> out(n);
    for (CVector3& p : out)
    {
        f32* c = &p.x;
        for (int i = 0; i < 3; ++i)
            c[i] = random() % 17 == 0 ? 0.0f : std::ldexp(mantissa(random), exponent(random));
    }
    return out;
}

std::vector<SQorSpreadGroup> Spread(const std::vector<CVector3>& rest)
{
    std::vector<SQorSpreadGroup> groups(rest.size() / kQorSpreadPoints);
    for (u64 g = 0; g < groups.size(); ++g)
        QorSpreadGroupOf(rest.data() + g * kQorSpreadPoints, &groups[g]);
    return groups;
}

TEST(QorSpreadRest, EveryKernelBlendsToTheBitsOfThePortablePass)
{
    const u64 n = 7 * kQorSpreadPoints;
    const std::vector<CVector3> rest = Points(n, 1);
    const std::vector<CVector3> start = Points(n, 2);
    const std::vector<SQorSpreadGroup> spread = Spread(rest);
    CMatrix34 scaled;
    for (int i = 0; i < 12; ++i)
        scaled.m[i] = std::ldexp(static_cast<f32>(i % 5) - 2.3f, i % 4 - 2);
    const f32 keep = 0.8408964f;
    std::vector<CVector3> expected = start;
    QorBlendTowardPortable(expected.data(), rest.data(), n, scaled, keep);
    int ran = 0;
    for (const EQorSpreadKernel kernel : kKernels)
    {
        if (!QorRunsSpreadKernel(kernel))
            continue;
        ++ran;
        std::vector<CVector3> out = start;
        QorBlendTowardSpread(out.data(), spread.data(), spread.size(), scaled, keep, kernel);
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), n * sizeof(CVector3)), 0)
            << "kernel " << static_cast<int>(kernel);
    }
    EXPECT_GE(ran, 1);
    // A changed weight changes the result: the comparison sees the arithmetic.
    std::vector<CVector3> other = start;
    QorBlendTowardSpread(other.data(), spread.data(), spread.size(), scaled, 0.5f, QorWidestSpreadKernel());
    EXPECT_NE(std::memcmp(other.data(), expected.data(), n * sizeof(CVector3)), 0);
}

TEST(QorSpreadRest, EveryKernelSumsTheFitToTheBitsOfThePortableLaneSums)
{
    const u64 n = 9 * kQorSpreadPoints;
    const std::vector<CVector3> rest = Points(n, 3);
    const std::vector<CVector3> positions = Points(n, 4);
    const std::vector<SQorSpreadGroup> spread = Spread(rest);
    const CVector3 o = {0.37f, -1.25f, 0.0078125f};
    f32 expected[12][4] = {};
    QorFitPartialsPortable(positions.data(), rest.data(), n, o, expected);
    for (const EQorSpreadKernel kernel : kKernels)
    {
        if (!QorRunsSpreadKernel(kernel))
            continue;
        f32 partial[12][4];
        std::memset(partial, 0x7f, sizeof(partial));
        QorFitPartialsSpread(positions.data(), spread.data(), spread.size(), o, partial, kernel);
        EXPECT_EQ(std::memcmp(partial, expected, sizeof(partial)), 0) << "kernel " << static_cast<int>(kernel);
    }
    // Four particles a lane from the plain rest points, added on after the spread groups' sums.
    f32 added[12][4] = {};
    QorFitPartialsAdd(positions.data(), rest.data(), n, o, added);
    EXPECT_EQ(std::memcmp(added, expected, sizeof(added)), 0);
    f32 continued[12][4];
    QorFitPartialsSpread(positions.data(), spread.data(), 4, o, continued);
    QorFitPartialsAdd(positions.data() + 32, rest.data() + 32, n - 32, o, continued);
    EXPECT_EQ(std::memcmp(continued, expected, sizeof(continued)), 0);
    // The portable sums are lane sums: particle i goes to partial i mod 4, in order.
    f32 x0 = 0.0f;
    for (u64 i = 0; i < n; i += 4)
        x0 += positions[i].x - o.x;
    EXPECT_EQ(expected[0][0], x0);
    f32 yz3 = 0.0f;
    for (u64 i = 3; i < n; i += 4)
        yz3 += rest[i].y * (positions[i].z - o.z);
    EXPECT_EQ(expected[3 + 3 * 1 + 2][3], yz3);
}

TEST(QorSpreadRest, AKeptFormFollowsItsRestShapeAndItsSumIsTheLaneSum)
{
    std::vector<CVector3> rest = Points(21, 5);
    CQorSpreadRest kept;
    EXPECT_EQ(kept.Find(1, rest.data(), 7, false), nullptr); // no whole group
    CVector3 sum;
    const SQorSpreadGroup* first = kept.Find(1, rest.data(), rest.size(), false, &sum);
    ASSERT_NE(first, nullptr);
    f32 lanes[4] = {};
    for (u64 i = 0; i < 20; ++i)
        lanes[i % 4] += rest[i].x;
    EXPECT_EQ(sum.x, ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + rest[20].x);
    // Point 10 is packed float 30..32, the second group's floats 6..8: its x is spread to float 6 of component 0.
    EXPECT_EQ(first[1].f[6], rest[10].x);
    EXPECT_EQ(first[1].f[24 + 7], rest[10].y);

    // Changed in place: found again with the new values.
    rest[10].y = 42.0f;
    const SQorSpreadGroup* again = kept.Find(1, rest.data(), rest.size(), false, &sum);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[1].f[24 + 7], 42.0f);
    // Another key and a count that changed both make forms of their own.
    const std::vector<CVector3> other = Points(16, 6);
    const SQorSpreadGroup* second = kept.Find(2, other.data(), other.size(), false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[0].f[0], other[0].x);
    const SQorSpreadGroup* shorter = kept.Find(1, rest.data(), 16, false);
    ASSERT_NE(shorter, nullptr);
    EXPECT_EQ(shorter[1].f[24 + 7], 42.0f);
    EXPECT_EQ(kept.Find(2, other.data(), other.size(), false)[1].f[0], other[8].x);
}
} // namespace
