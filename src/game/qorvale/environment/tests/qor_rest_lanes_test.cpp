// The collapse pass's per-particle kernels: every form gives the bits of the portable one, whatever the count.
#include "game/qorvale/deformation/qor_rest_lanes.h"

#include "game/qorvale/deformation/qor_deform_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace NZyrEngine;

namespace
{
constexpr EQorLaneKernel kWide[] = {EQorLaneKernel::kFourLanes, EQorLaneKernel::kEightLanes,
                                    EQorLaneKernel::kSixteenLanes};
// Whole groups of eight, a group of four after them, and a tail of one to three; whole groups of sixteen alone (16)
// and with the longest and the shortest tail after them (47, 49).
constexpr u64 kCounts[] = {3, 5, 8, 13, 16, 20, 37, 47, 49, 56};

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

TEST(QorRestLanes, EveryKernelBlendsToTheBitsOfThePortableForm)
{
    CMatrix34 scaled;
    for (int i = 0; i < 12; ++i)
        scaled.m[i] = std::ldexp(static_cast<f32>(i % 5) - 2.3f, i % 4 - 2);
    const f32 keep = 0.8408964f;
    int compared = 0;
    for (const u64 n : kCounts)
    {
        const std::vector<CVector3> rest = Points(n, 1);
        const std::vector<CVector3> start = Points(n, 2);
        std::vector<CVector3> expected = start;
        QorBlendToward(expected.data(), rest.data(), n, scaled, keep, EQorLaneKernel::kPortable);
        // The portable form is QorPlacePoint blended.
        const CVector3 t = QorPlacePoint(rest[n - 1], scaled);
        EXPECT_EQ(expected[n - 1].y, start[n - 1].y * keep + t.y);
        for (const EQorLaneKernel kernel : kWide)
        {
            if (!QorRunsLaneKernel(kernel))
                continue;
            ++compared;
            std::vector<CVector3> out = start;
            QorBlendToward(out.data(), rest.data(), n, scaled, keep, kernel);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), n * sizeof(CVector3)), 0)
                << "kernel " << static_cast<int>(kernel) << ", " << n << " points";
        }
    }
    EXPECT_GT(compared, 0);
}

TEST(QorRestLanes, EveryKernelBlendsWithTheWeightAfterThePlacementToTheBitsOfTheScalarRule)
{
    CMatrix34 placement;
    for (int i = 0; i < 12; ++i)
        placement.m[i] = std::ldexp(static_cast<f32>(i % 7) - 3.1f, i % 3 - 1);
    const f32 weight = 0.1591035f;
    const f32 keep = 1.0f - weight;
    for (const u64 n : kCounts)
    {
        const std::vector<CVector3> rest = Points(n, 7);
        const std::vector<CVector3> start = Points(n, 8);
        // The rule: p keep + (rest x placement) weight, for each float.
        std::vector<CVector3> expected = start;
        for (u64 i = 0; i < n; ++i)
            expected[i] = start[i] * keep + QorPlacePoint(rest[i], placement) * weight;
        for (const EQorLaneKernel kernel : {EQorLaneKernel::kPortable, EQorLaneKernel::kFourLanes,
                                            EQorLaneKernel::kEightLanes, EQorLaneKernel::kSixteenLanes})
        {
            if (!QorRunsLaneKernel(kernel))
                continue;
            std::vector<CVector3> out = start;
            QorBlendPlacedToward(out.data(), rest.data(), n, placement, keep, weight, kernel);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), n * sizeof(CVector3)), 0)
                << "kernel " << static_cast<int>(kernel) << ", " << n << " points";
        }
    }
}

TEST(QorRestLanes, TheWideBlendsLeaveTheFloatsPastTheLastParticleAlone)
{
    // The last particles of a group go through lane masks: for every tail length, the floats after the particles
    // (and the rest floats after theirs, made NaN) play no part.
    CMatrix34 scaled;
    for (int i = 0; i < 12; ++i)
        scaled.m[i] = 0.25f * static_cast<f32>(i + 1);
    constexpr f32 kGuard = 7.0f;
    for (const EQorLaneKernel kernel : {EQorLaneKernel::kEightLanes, EQorLaneKernel::kSixteenLanes})
    {
        if (!QorRunsLaneKernel(kernel))
            continue;
        for (u64 n = 4; n <= 40; ++n)
        {
            std::vector<CVector3> rest = Points(n + 2, 11);
            rest[n] = rest[n + 1] = {NAN, NAN, NAN};
            const std::vector<CVector3> start = Points(n, 12);
            std::vector<CVector3> expected = start;
            QorBlendToward(expected.data(), rest.data(), n, scaled, 0.5f, EQorLaneKernel::kPortable);
            for (const bool weighted : {false, true})
            {
                std::vector<CVector3> out = start;
                out.resize(n + 2, CVector3{kGuard, kGuard, kGuard});
                if (weighted)
                    QorBlendPlacedToward(out.data(), rest.data(), n, scaled, 0.5f, 1.0f, kernel);
                else
                    QorBlendToward(out.data(), rest.data(), n, scaled, 0.5f, kernel);
                EXPECT_EQ(std::memcmp(out.data(), expected.data(), n * sizeof(CVector3)), 0)
                    << "kernel " << static_cast<int>(kernel) << ", " << n << " points";
                for (u64 i = n; i < n + 2; ++i)
                    EXPECT_TRUE(out[i].x == kGuard && out[i].y == kGuard && out[i].z == kGuard)
                        << "kernel " << static_cast<int>(kernel) << ", " << n << " points, float past them";
            }
        }
    }
}

#if defined(__linux__)
// Points copied to the very end of a mapping whose next page is unreadable: a kernel that reads one float past them
// stops the test.
class CGuardedPoints
{
public:
    explicit CGuardedPoints(const std::vector<CVector3>& points)
    {
        const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
        const u64 bytes = points.size() * sizeof(CVector3);
        m_size = (bytes + page - 1) / page * page + page;
        void* map = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        m_map = static_cast<u8*>(map);
        if (mprotect(m_map + m_size - page, page, PROT_NONE) != 0)
            return;
        m_points = reinterpret_cast<CVector3*>(m_map + m_size - page - bytes);
        std::memcpy(m_points, points.data(), bytes);
    }
    ~CGuardedPoints()
    {
        if (m_map != nullptr)
            munmap(m_map, m_size);
    }
    CVector3* Data() const { return m_points; }

private:
    u8* m_map = nullptr;
    u64 m_size = 0;
    CVector3* m_points = nullptr;
};

TEST(QorRestLanes, TheWideFitsAndBlendsReadNothingPastTheLastParticle)
{
    // The fit reads whole sixteen-float blocks for all but its last period; each count (whole periods, tails, one
    // period alone) ends its positions and rest positions at an unreadable page, and the results stay the portable
    // form's.
    CMatrix34 scaled;
    for (int i = 0; i < 12; ++i)
        scaled.m[i] = 0.125f * static_cast<f32>(i + 3);
    const CVector3 o = {0.5f, -0.25f, 2.0f};
    for (const EQorLaneKernel kernel : kWide)
    {
        if (!QorRunsLaneKernel(kernel))
            continue;
        for (u64 n = 1; n <= 40; ++n)
        {
            const std::vector<CVector3> rest = Points(n, 21);
            const std::vector<CVector3> start = Points(n, 22);
            const CGuardedPoints guardedRest(rest);
            const CGuardedPoints guardedStart(start);
            ASSERT_NE(guardedRest.Data(), nullptr);
            ASSERT_NE(guardedStart.Data(), nullptr);
            f32 expected[16];
            QorFitTotals(start.data(), rest.data(), n, o, expected, EQorLaneKernel::kPortable);
            f32 totals[16];
            QorFitTotals(guardedStart.Data(), guardedRest.Data(), n, o, totals, kernel);
            EXPECT_EQ(std::memcmp(totals, expected, 15 * sizeof(f32)), 0)
                << "kernel " << static_cast<int>(kernel) << ", " << n << " points";
            f32 partial[15][4];
            f32 expectedPartial[15][4];
            QorFitPartials(start.data(), rest.data(), n, o, expectedPartial, EQorLaneKernel::kPortable);
            QorFitPartials(guardedStart.Data(), guardedRest.Data(), n, o, partial, kernel);
            EXPECT_EQ(std::memcmp(partial, expectedPartial, sizeof(partial)), 0)
                << "kernel " << static_cast<int>(kernel) << ", " << n << " points";
            std::vector<CVector3> blended = start;
            QorBlendToward(blended.data(), rest.data(), n, scaled, 0.75f, EQorLaneKernel::kPortable);
            QorBlendToward(guardedStart.Data(), guardedRest.Data(), n, scaled, 0.75f, kernel);
            EXPECT_EQ(std::memcmp(guardedStart.Data(), blended.data(), n * sizeof(CVector3)), 0)
                << "kernel " << static_cast<int>(kernel) << ", " << n << " points";
        }
    }
}
#endif

TEST(QorRestLanes, EveryKernelSumsTheFitToTheBitsOfThePortableLaneSums)
{
    const CVector3 o = {0.37f, -1.25f, 0.0078125f};
    for (const u64 n : kCounts)
    {
        const std::vector<CVector3> rest = Points(n, 3);
        const std::vector<CVector3> positions = Points(n, 4);
        f32 expected[15][4];
        QorFitPartials(positions.data(), rest.data(), n, o, expected, EQorLaneKernel::kPortable);
        // Lane sums: particle i (below n / 4 * 4) goes to partial i mod 4, in order.
        f32 x0 = 0.0f;
        f32 ry1 = 0.0f;
        f32 yz3 = 0.0f;
        for (u64 i = 0; i + 4 <= n; i += 4)
        {
            x0 += positions[i].x - o.x;
            ry1 += rest[i + 1].y;
            yz3 += rest[i + 3].y * (positions[i + 3].z - o.z);
        }
        EXPECT_EQ(expected[0][0], x0);
        EXPECT_EQ(expected[4][1], ry1);
        EXPECT_EQ(expected[6 + 3 * 1 + 2][3], yz3);
        for (const EQorLaneKernel kernel : kWide)
        {
            if (!QorRunsLaneKernel(kernel))
                continue;
            f32 partial[15][4];
            std::memset(partial, 0x7f, sizeof(partial));
            QorFitPartials(positions.data(), rest.data(), n, o, partial, kernel);
            EXPECT_EQ(std::memcmp(partial, expected, sizeof(partial)), 0)
                << "kernel " << static_cast<int>(kernel) << ", " << n << " points";
            // The totals are the partial sums added up as (k0 + k1) + (k2 + k3).
            f32 totals[16];
            QorFitTotals(positions.data(), rest.data(), n, o, totals, kernel);
            for (int s = 0; s < 15; ++s)
            {
                const f32 added = (expected[s][0] + expected[s][1]) + (expected[s][2] + expected[s][3]);
                EXPECT_EQ(std::memcmp(&totals[s], &added, sizeof(f32)), 0)
                    << "kernel " << static_cast<int>(kernel) << ", sum " << s << ", " << n << " points";
            }
        }
    }
}
} // namespace

namespace
{
// The fit over rest with a kept form against the portable lane sums of the same rest, for this count.
void ExpectKeptFitMatches(const CVector3* positions, const CVector3* rest, u64 n, const CVector3& o, f32* kept,
                          const char* what)
{
    f32 expected[15][4];
    QorFitPartials(positions, rest, n, o, expected, EQorLaneKernel::kPortable);
    f32 partial[15][4];
    std::memset(partial, 0x7f, sizeof(partial));
    QorFitPartials(positions, rest, n, o, partial, EQorLaneKernel::kEightLanes, kept);
    EXPECT_EQ(std::memcmp(partial, expected, sizeof(partial)), 0) << what << ", " << n << " points";
    // The totals read from the form are the partial sums added up as (k0 + k1) + (k2 + k3).
    f32 totals[16];
    QorFitTotals(positions, rest, n, o, totals, EQorLaneKernel::kEightLanes, kept);
    for (int s = 0; s < 15; ++s)
    {
        const f32 added = (expected[s][0] + expected[s][1]) + (expected[s][2] + expected[s][3]);
        EXPECT_EQ(std::memcmp(&totals[s], &added, sizeof(f32)), 0) << what << ", sum " << s << ", " << n << " points";
    }
}
} // namespace

TEST(QorRestLanes, TheKeptFitFormSumsToTheBitsOfThePortableLaneSumsAndFollowsChangedRest)
{
    if (!QorRunsLaneKernel(EQorLaneKernel::kEightLanes))
        GTEST_SKIP() << "the kept form is read by the eight-lane kernel alone";
    const CVector3 o = {0.37f, -1.25f, 0.0078125f};
    // Whole groups alone (8, 56), with a last group of four (4, 12, 20) and with a tail after it (13, 37).
    for (const u64 n : {u64{4}, u64{8}, u64{12}, u64{13}, u64{20}, u64{37}, u64{56}})
    {
        std::vector<CVector3> rest = Points(n, 5);
        const std::vector<CVector3> positions = Points(n, 6);
        std::vector<f32> kept(QorKeptFitFloats(n));
        ASSERT_FALSE(kept.empty());
        QorKeepFitLanes(kept.data(), rest.data(), n);
        ExpectKeptFitMatches(positions.data(), rest.data(), n, o, kept.data(), "as kept");
        // One bit of one rest float changed in place, in the first group and then in the last group of four (or
        // the last whole group): the stale form is not read, and is kept again from the new rest.
        for (const u64 changed : {u64{1}, n / 4 * 4 - 2})
        {
            f32* c = &rest[changed].x;
            u32 bits = 0;
            std::memcpy(&bits, c + 2, sizeof(bits));
            bits ^= 1u;
            std::memcpy(c + 2, &bits, sizeof(bits));
            ExpectKeptFitMatches(positions.data(), rest.data(), n, o, kept.data(), "after a change");
            ExpectKeptFitMatches(positions.data(), rest.data(), n, o, kept.data(), "kept again");
        }
    }
}

TEST(QorRestLanes, TheThreadsKeptFitFormsStayTrueToEachRestShapeTheyAreAskedFor)
{
    if (!QorRunsLaneKernel(EQorLaneKernel::kEightLanes))
        GTEST_SKIP() << "the kept forms are read by the eight-lane kernel alone";
    const CVector3 o = {-0.5f, 2.0f, 0.25f};
    // More shapes than a thread keeps forms for, and shapes whose forms do not fit in a thread's room twice over,
    // visited twice, the first also at a shorter count: every fit is the portable one's bits.
    std::vector<std::vector<CVector3>> shapes;
    for (u32 s = 0; s < 40; ++s)
        shapes.push_back(Points(s % 13 == 6 ? 45000 : 20 + 8 * (s % 12), 10 + s));
    const std::vector<CVector3> positions = Points(45000, 30);
    for (int round = 0; round < 2; ++round)
        for (const std::vector<CVector3>& rest : shapes)
            for (const u64 n : {static_cast<u64>(rest.size()), u64{13}})
            {
                f32* kept = QorThreadKeptFitLanes(rest.data(), n);
                EXPECT_NE(kept, nullptr);
                ExpectKeptFitMatches(positions.data(), rest.data(), n, o, kept, "thread form");
            }
}

TEST(QorRestLanes, AThreadMakesTheFormOfEachRestShapeOfAMixedCrowdOnce)
{
    if (!QorRunsLaneKernel(EQorLaneKernel::kEightLanes))
        GTEST_SKIP() << "the kept forms are read by the eight-lane kernel alone";
    // Characters made from many assets, met in turn: each asset's form is made on first use and then kept, not made
    // again. A form's last header float is padding that making it writes as 0, so a mark left there shows whether
    // the form met next is the one marked or a new one.
    constexpr f32 kMark = 12345.0f;
    std::vector<std::vector<CVector3>> assets;
    for (u32 a = 0; a < 24; ++a)
        assets.push_back(Points(180, 50 + a));
    for (const std::vector<CVector3>& rest : assets)
        ASSERT_NE(QorThreadKeptFitLanes(rest.data(), rest.size()), nullptr);
    for (const std::vector<CVector3>& rest : assets)
        QorThreadKeptFitLanes(rest.data(), rest.size())[15] = kMark;
    const std::vector<CVector3> positions = Points(180, 80);
    const CVector3 o = {0.125f, -0.75f, 1.5f};
    for (u64 a = 0; a < assets.size(); ++a)
    {
        f32* kept = QorThreadKeptFitLanes(assets[a].data(), assets[a].size());
        EXPECT_EQ(kept[15], kMark) << "asset " << a;
        ExpectKeptFitMatches(positions.data(), assets[a].data(), assets[a].size(), o, kept, "crowd form");
    }
}

TEST(QorRestLanes, AHeldRestScopeComparesEachFormOnceAndTheNextScopeComparesAgain)
{
    if (!QorRunsLaneKernel(EQorLaneKernel::kEightLanes))
        GTEST_SKIP() << "the kept form is read by the eight-lane kernel alone";
    const CVector3 o = {0.625f, -0.125f, 2.5f};
    // Whole groups alone, with a last group of four and with a tail after it.
    for (const u64 n : {u64{8}, u64{20}, u64{37}, u64{180}})
    {
        std::vector<CVector3> rest = Points(n, 90);
        std::vector<f32> kept(QorKeptFitFloats(n));
        ASSERT_FALSE(kept.empty());
        QorKeepFitLanes(kept.data(), rest.data(), n);
        {
            // Many characters from one asset in one scope: the first fit compares the form, the rest read it
            // without comparing; each has its own particles and gives the portable bits.
            const CQorHeldRestScope held;
            for (u32 character = 0; character < 4; ++character)
            {
                const std::vector<CVector3> positions = Points(n, 91 + character);
                ExpectKeptFitMatches(positions.data(), rest.data(), n, o, kept.data(), "held");
            }
        }
        // The rest changes between scopes (one bit of its last whole float): the next scope compares the form
        // again rather than trust the last one's comparison, whether it opens a new stamp, joins as a nested
        // scope, or opens with a stamp of its own from QorNewHeldRestStamp.
        const std::vector<CVector3> positions = Points(n, 99);
        for (int way = 0; way < 3; ++way)
        {
            f32* c = &rest[n / 4 * 4 - 1].z;
            u32 bits = 0;
            std::memcpy(&bits, c, sizeof(bits));
            bits ^= 1u << way;
            std::memcpy(c, &bits, sizeof(bits));
            const CQorHeldRestScope outer = way == 2 ? CQorHeldRestScope(QorNewHeldRestStamp()) : CQorHeldRestScope();
            if (way == 1)
            {
                const CQorHeldRestScope inner;
                ExpectKeptFitMatches(positions.data(), rest.data(), n, o, kept.data(), "nested scope");
            }
            ExpectKeptFitMatches(positions.data(), rest.data(), n, o, kept.data(), "next scope");
        }
        // Outside any scope every fit compares.
        rest[0].x = -rest[0].x + 1.0f;
        ExpectKeptFitMatches(positions.data(), rest.data(), n, o, kept.data(), "no scope");
    }
}

TEST(QorRestLanes, TheHeldBlendGivesThePortableBitsAndFollowsRestChangedBetweenScopes)
{
    CMatrix34 scaled;
    for (int i = 0; i < 12; ++i)
        scaled.m[i] = std::ldexp(static_cast<f32>(i % 7) - 3.1f, i % 3 - 1);
    const f32 keep = 0.70710677f;
    const auto expectPortable = [&](const std::vector<CVector3>& rest, u32 seed, const char* what)
    {
        const u64 n = rest.size();
        const std::vector<CVector3> start = Points(n, seed);
        std::vector<CVector3> expected = start;
        QorBlendToward(expected.data(), rest.data(), n, scaled, keep, EQorLaneKernel::kPortable);
        std::vector<CVector3> out = start;
        QorBlendTowardHeld(out.data(), rest.data(), n, scaled, keep);
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), n * sizeof(CVector3)), 0) << what << ", " << n << " points";
    };
    // Under a group of four, a last group of four alone (4, 12, 20) and with a tail (5, 13, 37), whole groups
    // alone (8, 56, 184) and the root of a character (180).
    for (const u64 n : {u64{3}, u64{4}, u64{5}, u64{8}, u64{12}, u64{13}, u64{20}, u64{37}, u64{56}, u64{180}, u64{184}})
    {
        std::vector<CVector3> rest = Points(n, 70);
        {
            // Several characters from one shape in one scope: the first blend compares the kept form, the others
            // read it as it is.
            const CQorHeldRestScope held;
            for (u32 character = 0; character < 3; ++character)
                expectPortable(rest, 71 + character, "held");
        }
        // One bit changed between scopes, in the first group and then in the last group of four (or the last whole
        // group): the next scope compares again and blends toward the new rest.
        for (const u64 changed : {u64{1}, n / 4 * 4 - 2})
        {
            if (changed >= n)
                continue;
            u32 bits = 0;
            std::memcpy(&bits, &rest[changed].y, sizeof(bits));
            bits ^= 1u;
            std::memcpy(&rest[changed].y, &bits, sizeof(bits));
            const CQorHeldRestScope held;
            expectPortable(rest, 80, "next scope");
            expectPortable(rest, 81, "next scope again");
        }
        expectPortable(rest, 82, "no scope");
    }
}
