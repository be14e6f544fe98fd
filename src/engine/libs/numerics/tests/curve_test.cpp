/*
 * Checks CNurbsCurve evaluation, derivatives, knot validation and nearest-sample lookup, and
 * CCurve::ProjectPoint, against answers found another way: closed Bezier formulas, central
 * differences, hand-worked samples and a dense scan. SCubic and SUnevenCubic bundle knot and point
 * arrays with a curve initialised from them, so the arrays live as long as the curve. The periodic
 * tests call Init again on such a curve with another last argument. Derivative and sample tables
 * are attached after Init, and their tests show that the tables then take the place of computed
 * values.
 */
#include "containers/testing/test_support.h"
#include "numerics/curve.h"
#include "numerics_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
using ::NZyrEngine::testing::Near3;

// Points are packed as x, y, z triples, so point i starts at 3 * i; the caller keeps i below
// points.size() / 3.
CVector3 P(const std::vector<f32>& points, u64 i)
{
    return {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
}

// A cubic Bezier segment as a clamped B-spline: knots 0,0,0,0,1,1,1,1.
struct SCubic
{
    std::vector<f32> knots = {0, 0, 0, 0, 1, 1, 1, 1};
    std::vector<f32> points = {0, 0, 0, 1, 2, 0, 3, 3, 1, 4, 0, 2};
    // Stays below knots and points: members are built in declaration order, and the constructor
    // body passes both arrays to Init.
    CNurbsCurve curve;
    SCubic() { curve.Init(3, knots.data(), knots.size(), points.data(), 0); }

    CVector3 Bezier(f32 t) const
    {
        const f32 s = 1.0f - t;
        // The four Bernstein weights sum to 1. At t = 0.5 they are 0.125, 0.375, 0.375 and 0.125,
        // which gives the point (2, 1.875, 0.625).
        return P(points, 0) * (s * s * s) + P(points, 1) * (3 * s * s * t) + P(points, 2) * (3 * s * t * t) +
               P(points, 3) * (t * t * t);
    }
    CVector3 BezierFirst(f32 t) const
    {
        const f32 s = 1.0f - t;
        // A quadratic Bezier over the differences of neighbouring points, times the degree 3. At t
        // = 0 only P1 - P0 is left, giving (3, 6, 0); at t = 1 only P3 - P2, giving (3, -9, 3).
        return ((P(points, 1) - P(points, 0)) * (s * s) + (P(points, 2) - P(points, 1)) * (2 * s * t) +
                (P(points, 3) - P(points, 2)) * (t * t)) *
               3.0f;
    }
    CVector3 BezierSecond(f32 t) const
    {
        // Blends the two second differences linearly, times 3 * 2 = 6. At t = 0 the first one, (1,
        // -1, 1), gives (6, -6, 6).
        return ((P(points, 2) - P(points, 1) * 2.0f + P(points, 0)) * (1.0f - t) +
                (P(points, 3) - P(points, 2) * 2.0f + P(points, 1)) * t) *
               6.0f;
    }
};

// A cubic over four spans with uneven interior knots.
struct SUnevenCubic
{
    // Eleven knots go with seven points: points + degree + 1 = 7 + 3 + 1. The spans are 0.5, 1,
    // 0.25 and 1.25 wide, so code that assumed even spacing would give wrong derivatives.
    std::vector<f32> knots = {0, 0, 0, 0, 0.5f, 1.5f, 1.75f, 3, 3, 3, 3};
    std::vector<f32> points = {0, 0, 0, 1, 2, 0, 2, -1, 1, 4, 1, 0, 5, 3, 2, 7, 2, 1, 8, 0, 0};
    CNurbsCurve curve;
    SUnevenCubic() { curve.Init(3, knots.data(), knots.size(), points.data(), 0); }
};

TEST(NurbsCurve, CubicEndsAreTheEndControlPointsAndTheInsideIsTheBezier)
{
    SCubic cubic;
    EXPECT_TRUE(cubic.curve.IsValid());
    EXPECT_EQ(cubic.curve.IsPeriodic(), 0u);
    EXPECT_EQ(cubic.curve.GetStartParameter(), 0.0f);
    EXPECT_EQ(cubic.curve.GetEndParameter(), 1.0f);
    CVector3 point;
    cubic.curve.Evaluate(0.0f, &point);
    // Tolerance zero: a clamped end has to return its control point exactly, not merely come
    // close.
    EXPECT_TRUE(Near3(point, P(cubic.points, 0), 0.0f));
    cubic.curve.Evaluate(1.0f, &point);
    EXPECT_TRUE(Near3(point, P(cubic.points, 3), 0.0f));
    for (f32 t : {0.1f, 0.25f, 0.5f, 0.9f})
    {
        cubic.curve.Evaluate(t, &point);
        EXPECT_TRUE(Near3(point, cubic.Bezier(t), 1e-5f)) << t;
    }
}

TEST(NurbsCurve, DerivativesOfACubicMatchTheBezierDerivatives)
{
    SCubic cubic;
    for (f32 t : {0.1f, 0.3f, 0.5f, 0.8f})
    {
        CVector3 first;
        CVector3 second;
        cubic.curve.EvaluateFirstDerivative(t, &first);
        cubic.curve.EvaluateSecondDerivative(t, &second);
        EXPECT_TRUE(Near3(first, cubic.BezierFirst(t), 1e-4f)) << t;
        EXPECT_TRUE(Near3(second, cubic.BezierSecond(t), 1e-3f)) << t;
    }
    // Outside the range the derivative is that of the nearest end.
    CVector3 first;
    // The open cubic runs from 0 to 1, so -5 is expected to act as 0 and 7 as 1.
    cubic.curve.EvaluateFirstDerivative(-5.0f, &first);
    EXPECT_TRUE(Near3(first, cubic.BezierFirst(0.0f), 1e-3f));
    cubic.curve.EvaluateFirstDerivative(7.0f, &first);
    EXPECT_TRUE(Near3(first, cubic.BezierFirst(1.0f), 1e-3f));
}

TEST(NurbsCurve, DerivativesOverUnevenKnotsMatchDifferencesOfTheCurve)
{
    SUnevenCubic uneven;
    const f64 h = 1e-3;
    // These parameters reach all four spans, and none lies within h of a knot. Both neighbours
    // therefore fall on the same polynomial piece as t, and the difference never straddles a join.
    for (f32 t : {0.2f, 0.7f, 1.2f, 1.6f, 2.4f})
    {
        CVector3 before;
        CVector3 at;
        CVector3 after;
        uneven.curve.Evaluate(t - static_cast<f32>(h), &before);
        uneven.curve.Evaluate(t, &at);
        uneven.curve.Evaluate(t + static_cast<f32>(h), &after);
        // Central difference: dividing by 2h = 0.002 multiplies by 500. Float rounding in the two
        // points grows by the same factor, so the tolerance has to be far looser than in the
        // Bezier tests.
        const CVector3 slope = (after - before) * static_cast<f32>(1.0 / (2 * h));
        CVector3 first;
        uneven.curve.EvaluateFirstDerivative(t, &first);
        EXPECT_TRUE(Near3(first, slope, 2e-2f)) << t;

        CVector3 firstBefore;
        CVector3 firstAfter;
        uneven.curve.EvaluateFirstDerivative(t - static_cast<f32>(h), &firstBefore);
        uneven.curve.EvaluateFirstDerivative(t + static_cast<f32>(h), &firstAfter);
        // Differences the first derivative instead of taking a second difference of points, which
        // would divide by h * h = 1e-6 and magnify rounding a million times. The first derivative
        // has just been checked against slope.
        const CVector3 bend = (firstAfter - firstBefore) * static_cast<f32>(1.0 / (2 * h));
        CVector3 second;
        uneven.curve.EvaluateSecondDerivative(t, &second);
        EXPECT_TRUE(Near3(second, bend, 5e-2f)) << t;
    }
}

TEST(NurbsCurve, AttachedDerivativePointsAreUsedAsGiven)
{
    SCubic cubic;
    // The derivative control points of the cubic: 3 (P[i+1] - P[i]).
    std::vector<f32> derivative;
    for (u64 i = 0; i < 3; ++i)
    {
        // Yields (3, 6, 0), (6, 3, 3) and (3, -9, 3): a cubic with four control points has a
        // quadratic derivative with three. The factor is the degree over the knot distance, here 3
        // / 1.
        const CVector3 q = (P(cubic.points, i + 1) - P(cubic.points, i)) * 3.0f;
        derivative.insert(derivative.end(), {q.x, q.y, q.z});
    }
    cubic.curve.SetDerivativePoints(derivative.data());
    CVector3 first;
    cubic.curve.EvaluateFirstDerivative(0.4f, &first);
    EXPECT_TRUE(Near3(first, cubic.BezierFirst(0.4f), 1e-4f));

    // A doubled table doubles the tangent: the table, not the control points, is read.
    for (f32& value : derivative)
        value *= 2.0f;
    // The table was changed in place and not attached again, so the curve reads it through the
    // pointer at evaluation time. The array must therefore outlive its use by the curve. The
    // tolerance below doubles along with the values.
    cubic.curve.EvaluateFirstDerivative(0.4f, &first);
    EXPECT_TRUE(Near3(first, cubic.BezierFirst(0.4f) * 2.0f, 2e-4f));
}

TEST(NurbsCurve, QuadraticSecondDerivativeIsItsConstantBend)
{
    std::vector<f32> knots = {0, 0, 0, 1, 1, 1};
    std::vector<f32> points = {0, 0, 0, 1, 2, 0, 2, 0, 1};
    CNurbsCurve curve;
    curve.Init(2, knots.data(), knots.size(), points.data(), 0);
    // B(t) = (1-t)^2 P0 + 2t(1-t) P1 + t^2 P2, so B'' = 2 (P0 - 2 P1 + P2).
    const CVector3 expected = (P(points, 0) - P(points, 1) * 2.0f + P(points, 2)) * 2.0f;
    // The expected value is (0, -8, 2) at every parameter, so both ends are tried as well as an
    // inside point.
    for (f32 t : {0.0f, 0.3f, 1.0f})
    {
        CVector3 second;
        curve.EvaluateSecondDerivative(t, &second);
        EXPECT_TRUE(Near3(second, expected, 1e-4f)) << t;
    }
    // A line has no bend.
    std::vector<f32> lineKnots = {0, 0, 1, 1};
    // Reuses the curve object: Init replaces the quadratic. Four knots at degree 1 leave 4 - 1 - 1
    // = 2 control points, so the third point in the array is not part of the line.
    curve.Init(1, lineKnots.data(), lineKnots.size(), points.data(), 0);
    CVector3 second;
    curve.EvaluateSecondDerivative(0.5f, &second);
    EXPECT_TRUE(Near3(second, {0, 0, 0}, 0.0f));
}

TEST(NurbsCurve, OpenCurveExtrapolatesItsEndSpans)
{
    std::vector<f32> knots = {0, 0, 1, 1};
    std::vector<f32> points = {0, 0, 0, 2, 4, 0};
    CNurbsCurve curve;
    // The last argument is 1 here, and parameters outside the range continue the end span. The
    // line is (2, 4, 0) * t, so 1.5 gives (3, 6, 0) and -0.5 gives (-1, -2, 0), with no clamping
    // to an end point.
    curve.Init(1, knots.data(), knots.size(), points.data(), 1);
    CVector3 point;
    curve.Evaluate(1.5f, &point);
    EXPECT_TRUE(Near3(point, {3, 6, 0}, 1e-5f));
    curve.Evaluate(-0.5f, &point);
    EXPECT_TRUE(Near3(point, {-1, -2, 0}, 1e-5f));
}

TEST(NurbsCurve, PeriodicCurveWrapsParametersOnBothSides)
{
    SUnevenCubic uneven;
    for (u32 type : {CNurbsCurve::kTypePeriodicA, CNurbsCurve::kTypePeriodicB})
    {
        // Same arrays, new type: both periodic types have to wrap alike.
        uneven.curve.Init(3, uneven.knots.data(), uneven.knots.size(), uneven.points.data(), type);
        EXPECT_NE(uneven.curve.IsPeriodic(), 0u);
        const f32 start = uneven.curve.GetStartParameter();
        const f32 length = uneven.curve.GetEndParameter() - start;
        for (f32 fraction : {0.25f, 0.6f})
        {
            CVector3 inside;
            CVector3 above;
            CVector3 below;
            // The range is 0 to 3, so a fraction of 0.25 compares parameters 0.75, 3.75 and -2.25,
            // each one full period apart.
            uneven.curve.Evaluate(start + fraction * length, &inside);
            uneven.curve.Evaluate(start + length + fraction * length, &above);
            uneven.curve.Evaluate(start - length + fraction * length, &below);
            EXPECT_TRUE(Near3(above, inside, 1e-4f)) << fraction;
            EXPECT_TRUE(Near3(below, inside, 1e-4f)) << fraction;
        }
    }
}

TEST(NurbsCurve, NotANumberAndUnusableArraysEvaluateToZero)
{
    SCubic cubic;
    // Filled with nines so that the zero below shows that Evaluate wrote its output instead of
    // returning early and leaving it alone.
    CVector3 point{9, 9, 9};
    cubic.curve.Evaluate(NAN, &point);
    EXPECT_TRUE(Near3(point, {0, 0, 0}, 0.0f));

    // Four knots cannot carry a cubic: nothing is read past them.
    CNurbsCurve shortCurve;
    // The array holds eight knots, but the count passed is 4. That leaves 4 - 3 - 1 = 0 control
    // points, so evaluation has to fall back to zero.
    shortCurve.Init(3, cubic.knots.data(), 4, cubic.points.data(), 0);
    point = {9, 9, 9};
    shortCurve.Evaluate(0.5f, &point);
    EXPECT_TRUE(Near3(point, {0, 0, 0}, 0.0f));
    shortCurve.EvaluateFirstDerivative(0.5f, &point);
    EXPECT_TRUE(Near3(point, {0, 0, 0}, 0.0f));
    EXPECT_EQ(shortCurve.FindClosestSampleParameter({1, 1, 1}), 0.0f);

    CNurbsCurve empty;
    EXPECT_FALSE(empty.IsValid());
    empty.Evaluate(0.5f, &point);
    EXPECT_TRUE(Near3(point, {0, 0, 0}, 0.0f));
}

struct SKnotCase
{
    const char* name;
    std::vector<f32> knots;
    u64 degree;
    bool valid;
};

TEST(NurbsCurve, KnotVectorValidity)
{
    // A vector passes if no knot is smaller than the one before it and no value occurs more than
    // degree + 1 times. Three equal knots pass at degree 2 and fail at degree 1. Whether there are
    // enough knots for the degree is not judged here: a single knot passes for a cubic.
    // CNurbsCurve::Validate has to catch that, as BadKnotsRaiseTheCodeError shows.
    const SKnotCase cases[] = {
        {"empty", {}, 3, true},
        {"one knot", {5}, 3, true},
        {"clamped cubic", {0, 0, 0, 0, 1, 1, 1, 1}, 3, true},
        {"decreasing pair", {0, 0, 0, 0, 0.5f, 0.4f, 1, 1, 1, 1}, 3, false},
        {"degree + 2 repeats", {0, 0, 0, 0, 0, 1, 1, 1, 1}, 3, false},
        {"degree + 2 repeats inside", {0, 0, 1, 1, 1, 2, 2}, 1, false},
        {"degree + 1 repeats inside", {0, 0, 0, 1, 1, 1, 2, 2, 2}, 2, true},
    };
    for (const SKnotCase& c : cases)
        EXPECT_EQ(IsKnotVectorValid(c.knots.data(), c.knots.size(), c.degree), c.valid) << c.name;
}

// Needs the error database fixture because a failed Validate returns a code that stands for a
// record in m_db.
class NurbsCurveValidate : public CErrorDbTest
{
};

TEST_F(NurbsCurveValidate, BadKnotsRaiseTheCodeError)
{
    SCubic cubic;
    EXPECT_EQ(cubic.curve.Validate(), kOk);

    std::vector<f32> decreasing = {0, 0, 0, 0, 1, 0.5f, 1, 1};
    CNurbsCurve curve;
    curve.Init(3, decreasing.data(), decreasing.size(), cubic.points.data(), 0);
    const ErrCode code = curve.Validate();
    // An ASSERT, because the next line casts and dereferences the record and must not run on a
    // code of another kind.
    ASSERT_TRUE(IsError(code, "ZYR:CODE ERROR", "An invalid knots array was used to initialize a CNurbsCurve"));
    EXPECT_STREQ(static_cast<CBasicErr*>(Record(code))->file, "src/engine/libs/numerics/cnurbscurve");
    // The test releases each failing code itself, and only after the record has been read.
    m_db->Release(code);

    // Too few knots for the degree is as invalid: evaluation would run past them.
    curve.Init(3, cubic.knots.data(), 6, cubic.points.data(), 0);
    const ErrCode tooShort = curve.Validate();
    EXPECT_TRUE(IsError(tooShort, "ZYR:CODE ERROR", "An invalid knots array"));
    m_db->Release(tooShort);
}

TEST(NurbsCurve, ClosestSampleTakesTheFirstOfTheNearest)
{
    SCubic cubic;
    // (m - 2p) x 4 - 4 = 4 evaluated samples at 0, 1/3, 2/3 and 1.
    EXPECT_EQ(cubic.curve.FindClosestSampleParameter(P(cubic.points, 3) + CVector3{0.1f, 0, 0}), 1.0f);
    EXPECT_EQ(cubic.curve.FindClosestSampleParameter(P(cubic.points, 0)), 0.0f);
    CVector3 third;
    // The target is the curve's own point at 1/3, so sample 1 of 4 wins with parameter 1 / (4 -
    // 1).
    cubic.curve.Evaluate(1.0f / 3.0f, &third);
    EXPECT_FLOAT_EQ(cubic.curve.FindClosestSampleParameter(third), 1.0f / 3.0f);

    // Attached samples are used as given; equal distances keep the first.
    std::vector<f32> samples = {5, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 9, 0, 0};
    // Five samples are spaced evenly over the range, so sample i stands for i / 4. Samples 1 and 2
    // both lie at the origin, 0.1 from the first target, and the earlier one gives 0.25. The
    // second target is nearest to sample 4, hence 1.
    cubic.curve.SetSamples(samples.data(), 5);
    EXPECT_FLOAT_EQ(cubic.curve.FindClosestSampleParameter({0, 0.1f, 0}), 0.25f);
    EXPECT_FLOAT_EQ(cubic.curve.FindClosestSampleParameter({8.9f, 0, 0}), 1.0f);
}

TEST(NurbsCurve, ClosestSampleToARayPrefersSamplesInFront)
{
    SCubic cubic;
    std::vector<f32> samples = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0.5f, 0, 4, 0, 0};
    // Samples are ranked by three keys in turn: lying in front of the ray origin, then distance
    // from the line, then distance along the ray. With five samples the winner's index is divided
    // by 4.
    cubic.curve.SetSamples(samples.data(), 5);
    // From x = 2.5 looking along +x: x = 2 lies on the line but behind; of those in front x = 4 is on the line.
    EXPECT_FLOAT_EQ(cubic.curve.FindClosestSampleParameterToRay({2.5f, 0, 0}, {1, 0, 0}), 1.0f);
    // Looking along +y from below: every sample lies in front and the one straight above the origin wins.
    EXPECT_FLOAT_EQ(cubic.curve.FindClosestSampleParameterToRay({1, -3, 0}, {0, 1, 0}), 0.25f);
    // Nothing in front: the sample nearest to the line wins.
    EXPECT_FLOAT_EQ(cubic.curve.FindClosestSampleParameterToRay({9, 0.5f, 0}, {1, 0, 0}), 0.75f);
    // Two samples in front at the same distance from the line: the nearer one along the ray wins.
    std::vector<f32> twin = {0, 5, 0, 0, 2, 0, 0, 9, 0};
    // Now three samples, so the index is divided by 2. All lie on the line, at 5, 2 and 9 along
    // it; sample 1 is nearest and gives 0.5.
    cubic.curve.SetSamples(twin.data(), 3);
    EXPECT_FLOAT_EQ(cubic.curve.FindClosestSampleParameterToRay({0, 0, 0}, {0, 1, 0}), 0.5f);
}

// The nearest point of a curve to target by dense sampling.
f32 BruteForceDistance(const CNurbsCurve& curve, const CVector3& target)
{
    f32 best = INFINITY;
    const f32 start = curve.GetStartParameter();
    const f32 end = curve.GetEndParameter();
    // Visits both ends as well. The result can never be below the true distance, only slightly
    // above it, since the nearest point may fall between two samples. On a range of 3 the step is
    // 0.00015.
    for (int i = 0; i <= 20000; ++i)
    {
        CVector3 point;
        curve.Evaluate(start + (end - start) * static_cast<f32>(i) / 20000.0f, &point);
        // fmin returns the other operand when one is NaN, so a NaN distance would not replace the
        // best found.
        best = std::fmin(best, Length(point - target));
    }
    return best;
}

TEST(NurbsCurve, ProjectPointFindsTheNearestPoint)
{
    std::vector<f32> knots = {0, 0, 1, 1};
    std::vector<f32> points = {0, 0, 0, 1, 0, 0};
    CNurbsCurve line;
    line.Init(1, knots.data(), knots.size(), points.data(), 0);
    CVector3 point;
    // The last three arguments are the target, the parameter the search starts from and the
    // tolerance. On this line the parameter equals x, so the target's foot point lies at 0.3.
    const f32 t = CCurve::ProjectPoint(line, &point, {0.3f, 0.2f, 0}, 0.0f, 1e-5f);
    EXPECT_NEAR(t, 0.3f, 1e-3f);
    EXPECT_TRUE(Near3(point, {0.3f, 0, 0}, 1e-3f));

    // Beyond the end the walk stops at the end.
    EXPECT_EQ(CCurve::ProjectPoint(line, &point, {2, 1, 0}, 0.5f, 1e-5f), 1.0f);

    SUnevenCubic uneven;
    for (const CVector3 target : {CVector3{3, 2, 1}, CVector3{6, 2, 0}, CVector3{1, 1, 0.5f}})
    {
        const f32 found = CCurve::ProjectPoint(uneven.curve, &point, target, 0.0f, 1e-4f);
        CVector3 at;
        // Evaluates the returned parameter afresh, so the check covers that value and not just the
        // point written by ProjectPoint. Distances are compared, not parameters, because two
        // places on a curve can be equally near.
        uneven.curve.Evaluate(found, &at);
        EXPECT_NEAR(Length(at - target), BruteForceDistance(uneven.curve, target), 2e-3f);
    }
}

TEST(NurbsCurve, ProjectPointStopsAtAnOpenEndAndWrapsOnAPeriodicCurve)
{
    SUnevenCubic uneven;
    // The nearest point to (-1, 0, 0) is the start: an open curve walks down to it and stops there.
    CVector3 point;
    EXPECT_EQ(CCurve::ProjectPoint(uneven.curve, &point, {-1, 0, 0}, 0.05f, 1e-4f), 0.0f);
    EXPECT_TRUE(Near3(point, {0, 0, 0}, 0.0f));

    // A periodic curve carries every step that leaves the range back into it.
    uneven.curve.Init(3, uneven.knots.data(), uneven.knots.size(), uneven.points.data(), 2);
    // The end points (0, 0, 0) and (8, 0, 0) do not meet, so this periodic curve jumps where it
    // wraps. The test therefore asks only that the result stays within 0 to 3, starting near both
    // ends and in the middle, and not which point is found.
    for (const CVector3 target : {CVector3{-1, 0, 0}, CVector3{9, 0, 0}, CVector3{4, 5, 1}})
        for (f32 t0 : {0.05f, 1.0f, 2.95f})
        {
            const f32 t = CCurve::ProjectPoint(uneven.curve, &point, target, t0, 1e-4f);
            EXPECT_GE(t, 0.0f) << t0;
            EXPECT_LE(t, 3.0f) << t0;
        }
}
} // namespace
} // namespace NZyrEngine
