/*
 * Tests CRandom, a Mersenne Twister generator, and the free helpers that draw from the generator
 * installed on the calling thread. Raw outputs are compared with std::mt19937 under the same seed.
 * What is built on them is checked by repeating the formula on an equally seeded generator, or by
 * bounds and averages over many draws. Seeds are fixed, so a statistical check sees the same draws
 * on each run. Tests that install a generator remove it again before it is destroyed.
 */
#include "containers/shared_registry.h"
#include "containers/symbol64.h"
#include "numerics/random.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngine::testing;

namespace
{
// Gives the test's thread a generator of its own and takes it away afterwards.
class ThreadRandomTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(SetThreadRandom(&random)); }
    void TearDown() override { SetThreadRandom(nullptr); }

    CRandom random{1234};
};

TEST(Random, MatchesTheReferenceGenerator)
{
    for (u32 seed : {5489u, 0u, 0xDEADBEEFu})
    {
        CRandom ours(seed);
        std::mt19937 reference(seed);
        for (int i = 0; i < 2000; ++i) // crosses three regenerations
            ASSERT_EQ(ours.NextU32(), reference()) << "seed " << seed << " draw " << i;
    }
    CRandom standard;
    // 5489 is the default seed of std::mt19937 and 3499211612 its first output, so a default
    // CRandom starts the same sequence.
    EXPECT_EQ(standard.NextU32(), 3499211612u);
    // Reseeding restarts the sequence.
    standard.Seed(5489);
    EXPECT_EQ(standard.NextU32(), 3499211612u);
}

TEST(Random, IndexRunsThroughTheBlock)
{
    CRandom r(42);
    // Index 624 means the block is used up: a new generator builds its first block only on the
    // first draw.
    EXPECT_EQ(r.GetIndex(), 624u);
    r.NextU32();
    EXPECT_EQ(r.GetIndex(), 1u);
    for (int i = 1; i < 624; ++i)
        r.NextU32();
    EXPECT_EQ(r.GetIndex(), 624u);
    r.NextU32(); // the 625th draw regenerates
    EXPECT_EQ(r.GetIndex(), 1u);
}

TEST(Random, UnitFloatIsBuiltFromTheLow23Bits)
{
    CRandom r(77);
    std::mt19937 reference(77);
    for (int i = 0; i < 100000; ++i)
    {
        const u32 bits = reference() & 0x007FFFFFu;
        const f32 f = r.NextFloat();
        // A 23-bit integer fits a float exactly, so the largest result is (2^23 − 1) / 2^23, just
        // below 1.
        ASSERT_EQ(f, f32(bits) * 0x1p-23f); // so 0.0 comes from low bits 0 and 1.0 never comes
        ASSERT_LT(f, 1.0f);
        ASSERT_GE(f, 0.0f);
    }
}

TEST(Random, GaussianDrawsTwoOutputsPerPair)
{
    CRandom r(99);
    r.Gaussian();
    EXPECT_EQ(r.GetIndex(), 2u);
    r.Gaussian();
    EXPECT_EQ(r.GetIndex(), 2u);
    r.Gaussian();
    EXPECT_EQ(r.GetIndex(), 4u);
    // Reseeding also forgets the cached value.
    r.Seed(99);
    CRandom fresh(99);
    EXPECT_EQ(r.Gaussian(), fresh.Gaussian());
    EXPECT_EQ(r.Gaussian(), fresh.Gaussian());
}

TEST(Random, GaussianMoments)
{
    CRandom r(5);
    const int n = 200000;
    f64 sum = 0.0, sum2 = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const f64 g = r.GaussianMeanSd(3.0f, 2.0f);
        sum += g;
        sum2 += g * g;
    }
    const f64 mean = sum / n;
    const f64 var = sum2 / n - mean * mean;
    // The standard error is 2 / √200000 ≈ 0.0045 for the mean and 4 · √(2 / 200000) ≈ 0.013 for
    // the variance, so both tolerances are more than six of them wide.
    EXPECT_NEAR(mean, 3.0, 0.03);
    EXPECT_NEAR(var, 4.0, 0.08);
}

TEST(Random, GeneratorsKeepTheirGaussianSequencesApart)
{
    // Interleaving two generators gives each the sequence it has alone.
    CRandom a(1), b(2), aloneA(1), aloneB(2);
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_EQ(a.Gaussian(), aloneA.Gaussian());
        ASSERT_EQ(b.Gaussian(), aloneB.Gaussian());
    }
    // The same holds for threads drawing at the same time.
    constexpr int kThreads = 4;
    constexpr int kDraws = 20000;
    std::vector<std::vector<f32>> got(kThreads);
    std::vector<std::thread> threads;
    // got has its full size before the first thread starts, so each thread fills a vector of its
    // own without a lock. t is captured by value because the loop goes on changing it.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [t, &got]
            {
                CRandom r(100 + t);
                got[t].reserve(kDraws);
                for (int i = 0; i < kDraws; ++i)
                    got[t].push_back(r.Gaussian());
            });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
    {
        CRandom r(100 + t);
        for (int i = 0; i < kDraws; ++i)
            ASSERT_EQ(got[t][i], r.Gaussian()) << "thread " << t << " draw " << i;
    }
}

TEST(Random, UnitVectorsAndCones)
{
    CRandom r(8);
    CVector3 mean = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 20000; ++i)
    {
        CVector3 v;
        r.RandomUnitVector(&v);
        ASSERT_NEAR(Length(v), 1.0f, 1e-6f);
        mean.Add(v * (1.0f / 20000.0f));
    }
    // The mean of n independent unit vectors has a length near 1 / √n, here 0.007; a bias towards
    // one direction would not average out.
    EXPECT_LT(Length(mean), 0.03f);

    for (int i = 0; i < 100; ++i)
    {
        CVector3 v;
        r.RandomConeDirection(&v, 0.0f);
        ASSERT_TRUE(Near3(v, kUnitZ, 0.0f));
    }
    const f32 half = 0.3f;
    f32 lowest = 1.0f;
    for (int i = 0; i < 20000; ++i)
    {
        CVector3 v;
        r.RandomConeDirection(&v, half);
        ASSERT_NEAR(Length(v), 1.0f, 1e-5f);
        ASSERT_GE(v.z, std::cos(half) - 1e-6f);
        lowest = std::fmin(lowest, v.z);
    }
    EXPECT_LT(lowest, std::cos(half) + 1e-3f); // the cap is filled to its rim
}

TEST(Random, DiscPointsStayInTheSector)
{
    CRandom r(10);
    int outer = 0;
    for (int i = 0; i < 20000; ++i)
    {
        f32 p[2];
        r.RandomDisc(p, kPi / 2);
        const f32 radius = std::sqrt(p[0] * p[0] + p[1] * p[1]);
        ASSERT_LE(radius, 1.0f + 1e-6f);
        ASSERT_GE(p[0], -1e-6f);
        ASSERT_GE(p[1], -1e-6f);
        // A radius drawn uniformly would put only 1 − 0.707 = 29% of the points out here.
        outer += radius > std::sqrt(0.5f) ? 1 : 0;
    }
    // Uniform in area: half the points lie outside radius √0.5.
    EXPECT_NEAR(outer / 20000.0, 0.5, 0.02);
}

TEST(Random, RandomRotationsAreOrthonormal)
{
    for (u32 seed = 1; seed < 50; ++seed)
    {
        // Both generators make the same draws, so m and unturned share the direction and differ
        // only in the turn about it, which a limit of 0 removes.
        CRandom r(seed), same(seed);
        CMatrix33 m, unturned;
        r.RandomRotation33(&m, kPi);
        same.RandomRotation33(&unturned, 0.0f);
        CMatrix33 t = m, product;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                t.m[i * 3 + j] = m.m[j * 3 + i];
        CMatrix33::Multiply(&product, m, t);
        ASSERT_TRUE(NearArray(product.m, Identity33().m, 9, 1e-5f));
        // A reflection also passes the product test; determinant +1 rules it out.
        ASSERT_NEAR(CMatrix33::Determinant(m), 1.0f, 1e-5f);
        // The third row depends only on the direction drawn first.
        ASSERT_TRUE(NearArray(m.m + 6, unturned.m + 6, 3, 0.0f));
    }
}

TEST(RandomDeathTest, DrawingOnAThreadWithoutAGeneratorBreaks)
{
    // The threadsafe style starts the test program anew for the child instead of only forking. The
    // generator is removed in that child, so the parent's thread is unaffected.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetThreadRandom(nullptr);
            RandomFloat(1.0f);
        },
        ::testing::KilledBySignal(SIGTRAP), "");
}

TEST_F(ThreadRandomTest, HelpersDrawFromTheThreadsGenerator)
{
    EXPECT_EQ(GetThreadRandom(), &random);
    // Seeded like the fixture's generator; the two stay in step only while each helper takes
    // exactly one draw, in this order.
    CRandom reference(1234);
    EXPECT_EQ(RandomFloat(4.0f), reference.NextFloat() * 4.0f);
    EXPECT_EQ(RandomScaled(123.0f, 4.0f), reference.NextFloat() * 4.0f);
    const SFloatRange range = {-2.0f, 6.0f};
    EXPECT_EQ(RandomInRange(range), -2.0f + reference.NextFloat() * 8.0f);
    EXPECT_EQ(RandomInt(0, 10), i32(reference.NextFloat() * 10.0f));
}

TEST_F(ThreadRandomTest, IntegerAndRangeEdges)
{
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_EQ(RandomInt(0, 1), 0);
        // The product is truncated towards zero: a draw of 0.9 gives −4.5 and so −4, and −5 is
        // never reached.
        const i32 negative = RandomInt(0, -5);
        ASSERT_LE(negative, 0);
        ASSERT_GT(negative, -5);
        ASSERT_EQ(RandomInRange({2.5f, 2.5f}), 2.5f);
    }
}

TEST_F(ThreadRandomTest, ARangeAFewUlpsWideNeverReturnsItsMaximum)
{
    // 1 + u·2^-23 rounds up onto the maximum for about half the draws.
    const SFloatRange narrow = {1.0f, std::nextafter(1.0f, 2.0f)};
    // The bounds are neighbouring floats, so the two checks leave 1.0 as the only accepted result.
    for (int i = 0; i < 10000; ++i)
    {
        const f32 v = RandomInRange(narrow);
        ASSERT_GE(v, narrow.min);
        ASSERT_LT(v, narrow.max);
    }
}

TEST_F(ThreadRandomTest, AReversedRangeNeverReturnsItsMaximum)
{
    // With min above max the draws fill (max, min]; 1 + (1 − u)·2^-23 rounds down onto the maximum for about half
    // of them.
    const SFloatRange reversed = {std::nextafter(1.0f, 2.0f), 1.0f};
    for (int i = 0; i < 10000; ++i)
    {
        const f32 v = RandomInRange(reversed);
        // Only min itself, 1 + 2^-23, can pass both checks.
        ASSERT_LE(v, reversed.min);
        ASSERT_GT(v, reversed.max);
    }
}

TEST_F(ThreadRandomTest, EachThreadHasItsOwnGeneratorThroughTheSharedSlot)
{
    EXPECT_NE(GetSharedRegistry()->FindPointer(ZYR_SYM("CRandom"), 0), nullptr);
    // Starts non-null, so a null after the join must have been written by the new thread.
    CRandom* seen = &random;
    std::thread(
        [&seen]
        {
            seen = GetThreadRandom();
            CRandom mine(5);
            EXPECT_TRUE(SetThreadRandom(&mine));
            EXPECT_EQ(GetThreadRandom(), &mine);
            SetThreadRandom(nullptr);
        })
        .join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(GetThreadRandom(), &random);
}
} // namespace
