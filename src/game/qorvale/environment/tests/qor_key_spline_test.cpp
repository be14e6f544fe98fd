// Key spline evaluation and tessellation against values worked out by hand.
#include "game/qorvale/environment/qor_curve_table.h"

#include <gtest/gtest.h>

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Used in two roles: as a key's x it marks a break in the curve, and as a value it is what a
// spline without keys evaluates to.
constexpr f32 kInf = __builtin_inff();

// Appends in call order without sorting, which lets the tests place breaks and times that go
// backwards.
void AddKey(SQorKeySpline& spline, f32 x, f32 v0, f32 v1 = 0.0f, f32 v2 = 0.0f)
{
    spline.keys.Add(SQorSplineKey{x, {v0, v1, v2}});
}

// The buffer starts uninitialised, so this relies on Evaluate writing all three components
// whatever x is.
f32 At(const SQorKeySpline& spline, f32 x, int component = 0)
{
    f32 out[3];
    spline.Evaluate(x, out);
    return out[component];
}

TEST(QorKeySpline, EmptyGivesInfinityAndOneKeyHoldsEverywhere)
{
    SQorKeySpline spline;
    f32 out[3];
    spline.Evaluate(0.3f, out);
    EXPECT_EQ(out[0], kInf);
    EXPECT_EQ(out[1], kInf);
    EXPECT_EQ(out[2], kInf);
    AddKey(spline, 1.0f, 2.0f, 3.0f, 4.0f);
    // Before, at and after the key, and NaN, which fails every comparison and must still end at
    // the only key.
    for (f32 x : {-5.0f, 1.0f, 7.0f, std::nanf("")})
    {
        spline.Evaluate(x, out);
        EXPECT_EQ(out[0], 2.0f);
        EXPECT_EQ(out[2], 4.0f);
    }
}

TEST(QorKeySpline, KeysAreHitExactlyAndTheEndsHold)
{
    SQorKeySpline spline;
    AddKey(spline, 0.0f, 1.0f);
    AddKey(spline, 1.0f, 5.0f);
    AddKey(spline, 2.0f, -3.0f);
    AddKey(spline, 4.0f, 8.0f);
    // Times -1 and 9 lie outside the keys and take the nearest end value. The comparison is exact,
    // so evaluating at a key must give back its stored value without rounding error.
    const struct
    {
        f32 x, want;
    } cases[] = {{-1.0f, 1.0f}, {0.0f, 1.0f}, {1.0f, 5.0f}, {2.0f, -3.0f}, {4.0f, 8.0f}, {9.0f, 8.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(At(spline, c.x), c.want) << c.x;
}

TEST(QorKeySpline, CatmullRomMidpointUsesTheOuterKeys)
{
    // Catmull-Rom at u = 0.5: (-P0 + 9 P1 + 9 P2 - P3) / 16.
    SQorKeySpline spline;
    AddKey(spline, 0.0f, 0.0f);
    AddKey(spline, 1.0f, 1.0f);
    AddKey(spline, 2.0f, 4.0f);
    AddKey(spline, 3.0f, 9.0f);
    // The keys are squares of their times, and the result is 36 / 16 = 2.25 = 1.5 squared.
    EXPECT_NEAR(At(spline, 1.5f), (-0.0f + 9.0f * 1.0f + 9.0f * 4.0f - 9.0f) / 16.0f, 1e-6f);
    // The first segment uses its first key twice: (-0 + 9*0 + 9*1 - 4) / 16.
    EXPECT_NEAR(At(spline, 0.5f), 5.0f / 16.0f, 1e-6f);
}

TEST(QorKeySpline, TensionZeroIsASmoothStepIgnoringTheOuterKeys)
{
    SQorKeySpline spline;
    spline.SetTension(0.0f);
    // The outer values are large and of opposite sign so that any influence shows: full
    // Catmull-Rom would give (-40 + 0 + 9 + 40) / 16 = 0.5625 at the midpoint instead of 0.5.
    AddKey(spline, -1.0f, 40.0f);
    AddKey(spline, 0.0f, 0.0f);
    AddKey(spline, 1.0f, 1.0f);
    AddKey(spline, 2.0f, -40.0f);
    EXPECT_NEAR(At(spline, 0.5f), 0.5f, 1e-6f);
    // Smooth step is 3u^2 - 2u^3, here 0.1875 - 0.03125 = 0.15625. The midpoint alone could not
    // tell it from a straight line.
    EXPECT_NEAR(At(spline, 0.25f), 3.0f * 0.0625f - 2.0f * 0.015625f, 1e-6f);
}

TEST(QorKeySpline, ABreakSplitsTheCurveAndHoldsTheValueBeforeIt)
{
    SQorKeySpline spline;
    AddKey(spline, 0.0f, 3.0f);
    // An infinite x makes this key a break. Its value of 100 must not show up in any result.
    AddKey(spline, kInf, 100.0f);
    AddKey(spline, 2.0f, 7.0f);
    AddKey(spline, 3.0f, 9.0f);
    // Between the last key before the break and the first one after it there is nothing to blend,
    // so 3 holds until just short of 2, where the next run starts.
    for (f32 x : {0.0f, 0.5f, 1.0f, 1.999f})
        EXPECT_EQ(At(spline, x), 3.0f) << x;
    EXPECT_EQ(At(spline, 2.0f), 7.0f);
    // After the break C stands in for its outer neighbour: Catmull-Rom with P0 = P1 = 7, P2 = P3 = 9 at u = 0.5.
    EXPECT_NEAR(At(spline, 2.5f), 8.0f, 1e-6f);
}

TEST(QorKeySpline, KeysAtOneTimeGiveTheFirstKey)
{
    SQorKeySpline spline;
    AddKey(spline, 1.0f, 2.0f);
    // 1e-8 is below half a float step at 1, so the sum rounds to 1.0f and the segment has zero
    // width. Calling EvaluateSegment directly makes sure this segment is the one evaluated, where
    // dividing by its width would give NaN.
    AddKey(spline, 1.0f + 1e-8f, 6.0f);
    f32 out[3];
    spline.EvaluateSegment(1.0f, 0, out);
    EXPECT_EQ(out[0], 2.0f);
}

TEST(QorKeySpline, TessellationOfALineIsTheKeysAlone)
{
    // Unit spacing: the end segments, which use their end key twice, bow by spacing / 16 at their midpoint.
    const struct
    {
        int keys;
        f32 tolerance;
    } cases[] = {{2, 0.0f}, {5, 1.0f / 16.0f}, {5, 0.5f}};
    // With two keys both ends are doubled and the midpoint is (9 - 1) / 16 = 0.5, right on the
    // chord, so even tolerance 0 adds nothing. With five keys the first midpoint is (9 - 2) / 16 =
    // 7/16, off by 1/16: a bow equal to the tolerance must not split.
    for (const auto& c : cases)
    {
        SQorKeySpline spline;
        for (int i = 0; i < c.keys; ++i)
            AddKey(spline, static_cast<f32>(i), static_cast<f32>(i));
        CArray<SQorSplineKey> out;
        // The length limit of 1000 is far beyond any chord here, which leaves the tolerance as the
        // only reason to split.
        spline.Tessellate(c.tolerance, 1000.0f, out);
        ASSERT_EQ(out.Count(), static_cast<u64>(c.keys)) << c.keys << " " << c.tolerance;
        for (u64 i = 0; i < out.Count(); ++i)
            EXPECT_EQ(out[i].x, static_cast<f32>(i));
    }
}

TEST(QorKeySpline, AShortMaximumLengthAddsMidpointsInTimeOrder)
{
    SQorKeySpline spline;
    AddKey(spline, 0.0f, 0.0f);
    AddKey(spline, 1.0f, 1.0f);
    AddKey(spline, 2.0f, 2.0f);
    CArray<SQorSplineKey> out;
    // Tolerance 0.1 is above the 1/16 bow, so only the length limit splits. The length cannot be
    // the diagonal through time and value: a quarter piece would then measure about 0.35, over
    // 0.3, and be halved again.
    spline.Tessellate(0.1f, 0.3f, out);
    // Chords of 1 halve twice to 0.25 each: 4 pieces per segment, 9 points.
    ASSERT_EQ(out.Count(), 9u);
    for (u64 i = 0; i < out.Count(); ++i)
        EXPECT_NEAR(out[i].x, 0.25f * static_cast<f32>(i), 1e-6f);
    // The storage is kept and reused by the next call.
    const u64 capacity = out.Capacity();
    // The second call must replace the nine points and not append to them.
    spline.Tessellate(0.1f, 1000.0f, out);
    EXPECT_EQ(out.Count(), 3u);
    EXPECT_EQ(out.Capacity(), capacity);
}

TEST(QorKeySpline, ToleranceBelowTheFloorActsAsTheFloor)
{
    // A curve whose midpoint deviation lies between the requested tolerance and the floor is not split.
    SQorKeySpline spline;
    spline.SetTension(0.0f);
    AddKey(spline, 0.0f, 0.0f);
    AddKey(spline, 1.0f, 0.0f, 0.0f);
    AddKey(spline, 2.0f, 0.0f, 0.015f);
    CArray<SQorSplineKey> floor;
    CArray<SQorSplineKey> tiny;
    spline.Tessellate(0.01f, 1000.0f, floor);
    spline.Tessellate(1e-6f, 1000.0f, tiny);
    // Both calls must agree, and three points means the keys alone: no segment was given a
    // midpoint.
    EXPECT_EQ(tiny.Count(), floor.Count());
    EXPECT_EQ(floor.Count(), 3u);
}

TEST(QorKeySpline, BreaksStandOnceInTheTessellation)
{
    SQorKeySpline spline;
    AddKey(spline, 0.0f, 0.0f);
    AddKey(spline, kInf, 0.0f);
    // A second break straight after the first adds no curve between them, so the four keys come
    // out as three points.
    AddKey(spline, kInf, 0.0f);
    AddKey(spline, 3.0f, 1.0f);
    CArray<SQorSplineKey> out;
    spline.Tessellate(0.1f, 1000.0f, out);
    ASSERT_EQ(out.Count(), 3u);
    EXPECT_EQ(out[0].x, 0.0f);
    EXPECT_EQ(out[1].x, kInf);
    EXPECT_EQ(out[2].x, 3.0f);
}

TEST(QorKeySpline, BadValuesOrLengthsStillEndWithBoundedOutput)
{
    // NaN or infinite values spoil the distance tests, and a limit of zero, below zero or NaN can
    // never be met, so only the depth limit can end the halving.
    const struct
    {
        f32 value, maxLength;
    } cases[] = {{std::nanf(""), 1.0f}, {kInf, 1.0f}, {1.0f, 0.0f}, {1.0f, -1.0f}, {1.0f, std::nanf("")}};
    for (const auto& c : cases)
    {
        SQorKeySpline spline;
        AddKey(spline, 0.0f, 0.0f);
        AddKey(spline, 1.0f, c.value);
        CArray<SQorSplineKey> out;
        spline.Tessellate(0.1f, c.maxLength, out);
        // One segment halved at most d times gives up to 2^d pieces and one more point than
        // pieces; a depth of 3 would allow 9.
        EXPECT_LE(out.Count(), (1ull << SQorKeySpline::kMaxSubdivideDepth) + 1) << c.value << " " << c.maxLength;
        EXPECT_GE(out.Count(), 2u);
    }
}

TEST(QorKeySpline, ClearKeysGivesUpTheStorage)
{
    SQorKeySpline spline;
    AddKey(spline, 0.0f, 1.0f);
    spline.ClearKeys();
    EXPECT_EQ(spline.keys.Count(), 0u);
    // Zero capacity shows that the memory itself is released, not just the count reset.
    EXPECT_EQ(spline.keys.Capacity(), 0u);
}

TEST(QorKeySpline, ASearchResumedFromAnEarlierTimeGivesEvaluatesValue)
{
    // A spline like a bend's spine (two runs closed by a break), and one whose times go back once: the resumed
    // search is exact for both, and for times clamped at either end.
    SQorKeySpline spine;
    for (const f32 x : {0.0f, 0.25f, 0.6f, 1.0f})
        AddKey(spine, x, x * 3.0f, 1.0f - x);
    AddKey(spine, kInf, 0.0f);
    for (const f32 x : {2.0f, 2.5f, 3.0f})
        AddKey(spine, x, -x, x * x);
    SQorKeySpline unsorted;
    for (const f32 x : {0.0f, 1.0f, 0.5f, 2.0f, 1.5f})
        AddKey(unsorted, x, x * 2.0f - 1.0f);
    const f32 nan = std::nanf("");
    for (const SQorKeySpline* spline : {&spine, &unsorted})
        for (const f32 from : {-1.0f, 0.0f, 0.3f, 1.0f, 2.0f, 2.4f, 5.0f, nan})
            for (const f32 x : {-1.0f, 0.0f, 0.1f, 0.6f, 0.99f, 1.0f, 1.7f, 2.0f, 2.2f, 2.75f, 3.0f, 9.0f})
            {
                // A resumed search only goes forward, so times before the starting one are left
                // out: from 2.4 just 2.75, 3 and 9 are tried. NaN fails every comparison and needs
                // its own test, or it would skip all times.
                if (!(x >= from) && !std::isnan(from))
                    continue;
                f32 want[3], got[3];
                spline->Evaluate(x, want);
                // Seek's result is the place where the search for x goes on. The results are
                // compared exactly, so both ways must end in the same segment.
                spline->EvaluateFrom(spline->Seek(from), x, got);
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(got[k], want[k]) << from << " " << x << " " << k;
            }
    SQorKeySpline empty;
    f32 out[3];
    // With no keys Seek has no segment to point at, yet its result must still be usable and lead
    // to the same infinity as Evaluate.
    empty.EvaluateFrom(empty.Seek(0.0f), 1.0f, out);
    EXPECT_EQ(out[0], kInf);
}
} // namespace
} // namespace NZyrEngine
