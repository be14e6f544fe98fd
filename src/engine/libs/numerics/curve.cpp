/*
 * Evaluates B-spline curves and their first two derivatives, and searches them for the parameter
 * nearest a point or a ray. A curve keeps pointers to the caller's knots and points without
 * copying them, so those arrays must outlive it. Init comes first, because it clears the optional
 * samples and derivative points that the setters supply. Each evaluation finds a knot span,
 * computes the basis values for it and sums the points they weight. Projection starts from a given
 * parameter or the closest sample, then refines it with the evaluators.
 */
#include "numerics/curve.h"

#include "containers/error.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Derivatives are taken this far inside the range, so that the end spans are used.
constexpr f32 kDerivativeMargin = 0x1p-18f;
constexpr u32 kMaxProjectSteps = 32;
constexpr const char* kCurveSource = "src/engine/libs/numerics/cnurbscurve";

// Points are packed as x, y, z triples, so point 2 starts at float 6.
CVector3 ReadPoint(const f32* points, u64 i)
{
    return {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
}

// t brought into [start, end] by whole periods.
f32 WrapIntoRange(f32 t, f32 start, f32 end)
{
    const f32 period = end - start;
    // Written as a negation so that a NaN period is clamped too, instead of reaching fmod.
    if (!(period > 0.0f))
        return t < start ? start : (t > end ? end : t);
    if (t < start || t > end)
    {
        // fmod keeps the sign of its first argument: in [2, 6], t = 1 gives 2 - 1 = 1, and adding
        // the period gives 5.
        t = start + std::fmod(t - start, period);
        if (t < start)
            t += period;
        if (t > end)
            t = end;
    }
    return t;
}
} // namespace

// Knots must never decrease, and no value may occur more than degree + 1 times. At degree 3, four
// equal knots pass and a fifth fails. Zero or one knot passes.
bool IsKnotVectorValid(const f32* knots, u64 count, u64 degree)
{
    u64 run = 1;
    for (u64 i = 1; i < count; ++i)
    {
        if (knots[i - 1] > knots[i])
            return false;
        run = knots[i - 1] == knots[i] ? run + 1 : 1;
        if (run > degree + 1)
            return false;
    }
    return true;
}

void CNurbsCurve::Init(u64 curveDegree, const f32* knotValues, u64 count, const f32* points, u32 curveType)
{
    degree = curveDegree;
    knots = knotValues;
    knotCount = count;
    controlPoints = points;
    samplePoints = nullptr;
    sampleCount = 0;
    derivativePoints = nullptr;
    flags = curveType == kTypePeriodicA || curveType == kTypePeriodicB ? kFlagPeriodic : 0;
}

void CNurbsCurve::SetSamples(const f32* points, u64 count)
{
    samplePoints = points;
    // A null array forces the count to zero; searches then evaluate the curve instead.
    sampleCount = points != nullptr ? count : 0;
}

void CNurbsCurve::SetDerivativePoints(const f32* points)
{
    derivativePoints = points;
}

// An empty knot vector passes at any degree; such a curve has no shape and evaluates to zero.
ErrCode CNurbsCurve::Validate() const
{
    // A non-empty knot vector must also leave the degree at least degree + 1 control points.
    const bool fits = knotCount == 0 || KnotsFitDegree();
    if (fits && IsKnotVectorValid(knots, knotCount, degree))
        return kOk;
    return RaiseError(kCurveSource, __LINE__, kCodeError,
                      "An invalid knots array was used to initialize a CNurbsCurve");
}

bool CNurbsCurve::KnotsFitDegree() const
{
    // Degree 3 needs at least 8 knots. The degree limit also keeps the fixed-size basis arrays
    // from overrunning.
    return knots != nullptr && degree <= kMaxDegree && knotCount >= 2 * degree + 2;
}

bool CNurbsCurve::HasShape() const
{
    return KnotsFitDegree() && controlPoints != nullptr;
}

f32 CNurbsCurve::GetStartParameter() const
{
    return KnotsFitDegree() ? knots[degree] : 0.0f;
}

f32 CNurbsCurve::GetEndParameter() const
{
    // With degree 3 and 8 knots the range runs from knots[3] to knots[4]; the outer knots only
    // shape the basis.
    return KnotsFitDegree() ? knots[knotCount - degree - 1] : 0.0f;
}

CVector3 CNurbsCurve::Point(u64 i) const
{
    return ReadPoint(controlPoints, i);
}

// Control point c of the first-derivative curve, whose degree is one lower: supplied points win,
// otherwise it is the scaled difference of neighbouring control points. A zero knot spacing yields
// a zero vector, avoiding the division.
CVector3 CNurbsCurve::DerivativePoint(u64 c) const
{
    if (derivativePoints != nullptr)
        return ReadPoint(derivativePoints, c);
    const f32 spacing = knots[c + degree + 1] - knots[c + 1];
    if (spacing == 0.0f)
        return {0.0f, 0.0f, 0.0f};
    return (Point(c + 1) - Point(c)) * (static_cast<f32>(degree) / spacing);
}

// Finds the span of u for the k-th derivative, whose knots start at knots + k, so the returned
// index is relative to that. Periodic curves wrap u in place; others keep an outside u and get the
// first or last span. Returns -1 when u is NaN.
i64 CNurbsCurve::FindSpan(u64 k, f32* u) const
{
    const i64 first = static_cast<i64>(degree - k);
    const i64 last = static_cast<i64>(knotCount - degree - k - 2);
    const f32 start = GetStartParameter();
    const f32 end = GetEndParameter();
    f32 value = *u;
    if (value == end)
        return last;
    if (value < start)
    {
        if (!IsPeriodic())
            return first;
        // With range [2, 6], u = 1 wraps to 6 - 1 = 5, and u = 7 wraps to 2 + 1 = 3.
        value = end - std::fabs(std::fmod(start - value, end - start));
    }
    else if (value > end)
    {
        if (!IsPeriodic())
            return last;
        value = start + std::fabs(std::fmod(value - end, end - start));
    }
    *u = value;
    if (std::isnan(value))
        return -1;
    if (value >= end)
        return last;
    if (value < start)
        return first;
    // The largest span whose first knot is at or below u; the knot after the last span is end > u.
    const f32* spanKnots = knots + k;
    i64 lo = first;
    i64 hi = last;
    while (lo < hi)
    {
        // Rounding the middle up keeps the loop moving: with lo = 3 and hi = 4, a middle of 3
        // would leave lo unchanged forever.
        const i64 mid = lo + (hi - lo + 1) / 2;
        if (spanKnots[mid] <= value)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Builds the basis values in place, raising the degree by one per pass of j, and leaves degree - k
// + 1 of them. For degree 1 on a span from 0 to 1, u = 0.25 gives 0.75 and 0.25. The span must
// come from FindSpan with the same k, or the knot indices can leave the array.
void CNurbsCurve::ComputeBasis(u64 k, i64 s, f32 u, f32* basis) const
{
    const f32* knot = knots + k;
    const u64 order = degree - k;
    f32 left[kMaxDegree + 2];
    f32 right[kMaxDegree + 2];
    basis[0] = 1.0f;
    for (u64 j = 1; j <= order; ++j)
    {
        left[j] = u - knot[s + 1 - static_cast<i64>(j)];
        right[j] = knot[s + static_cast<i64>(j)] - u;
        f32 saved = 0.0f;
        for (u64 r = 0; r < j; ++r)
        {
            const f32 denominator = right[r + 1] + left[j - r];
            // An empty span (equal knots) contributes nothing rather than a division by zero.
            const f32 t = denominator != 0.0f ? basis[r] / denominator : 0.0f;
            basis[r] = saved + right[r + 1] * t;
            saved = left[j - r] * t;
        }
        basis[j] = saved;
    }
}

void CNurbsCurve::Evaluate(f32 t, CVector3* out) const
{
    *out = {0.0f, 0.0f, 0.0f};
    if (!HasShape())
        return;
    // FindSpan may wrap t, so it must run before the basis is computed from t.
    const i64 s = FindSpan(0, &t);
    if (s < 0)
        return;
    f32 basis[kMaxDegree + 1];
    ComputeBasis(0, s, t, basis);
    for (u64 i = 0; i <= degree; ++i)
        if (basis[i] != 0.0f)
            out->Add(Point(static_cast<u64>(s) - degree + i) * basis[i]);
}

void CNurbsCurve::EvaluateFirstDerivative(f32 t, CVector3* out) const
{
    *out = {0.0f, 0.0f, 0.0f};
    if (!HasShape() || degree < 1)
        return;
    const f32 lo = GetStartParameter() + kDerivativeMargin;
    const f32 hi = GetEndParameter() - kDerivativeMargin;
    // Clamping comes before the span search, so a periodic curve does not wrap here: a t outside
    // the range gets the derivative near that end.
    t = t < lo ? lo : (t > hi ? hi : t);
    const i64 s = FindSpan(1, &t);
    if (s < 0)
        return;
    f32 basis[kMaxDegree + 1];
    ComputeBasis(1, s, t, basis);
    for (u64 i = 0; i < degree; ++i)
        if (basis[i] != 0.0f)
            out->Add(DerivativePoint(static_cast<u64>(s) - degree + 1 + i) * basis[i]);
}

void CNurbsCurve::EvaluateSecondDerivative(f32 t, CVector3* out) const
{
    *out = {0.0f, 0.0f, 0.0f};
    if (!HasShape() || degree < 2)
        return;
    const f32 lo = GetStartParameter() + kDerivativeMargin;
    const f32 hi = GetEndParameter() - kDerivativeMargin;
    t = t < lo ? lo : (t > hi ? hi : t);
    const i64 s = FindSpan(2, &t);
    if (s < 0)
        return;
    f32 basis[kMaxDegree + 1];
    ComputeBasis(2, s, t, basis);
    for (u64 i = 0; i + 1 < degree; ++i)
    {
        if (basis[i] == 0.0f)
            continue;
        // The second derivative has degree - 1 basis values, and the first of them weights point s
        // - (degree - 2).
        const u64 c = static_cast<u64>(s) - degree + 2 + i;
        // The derivative curve's own knot spacing.
        const f32 spacing = knots[c + degree + 1] - knots[c + 2];
        if (spacing == 0.0f)
            continue;
        const f32 weight = static_cast<f32>(degree - 1) / spacing;
        out->Add((DerivativePoint(c + 1) - DerivativePoint(c)) * (weight * basis[i]));
    }
}

u64 CNurbsCurve::GetSampleSearchCount() const
{
    if (samplePoints != nullptr)
        return sampleCount;
    // Four samples per knot span, counting empty spans: degree 3 with 8 knots has one span and
    // gives (8 - 6) * 4 - 4 = 4.
    return HasShape() ? (knotCount - 2 * degree) * 4 - 4 : 0;
}

// Samples are spread evenly over the parameter range, and stored samples are taken to be spaced
// the same way. The last one gets the exact end, free of rounding, and a single sample sits at the
// start.
f32 CNurbsCurve::SampleAt(u64 i, u64 n, CVector3* point) const
{
    const f32 start = GetStartParameter();
    const f32 end = GetEndParameter();
    f32 t = start;
    if (i + 1 >= n && n > 1)
        t = end;
    else if (n > 1)
        t = start + static_cast<f32>(i) * ((end - start) / static_cast<f32>(n - 1));
    if (samplePoints != nullptr)
        *point = ReadPoint(samplePoints, i);
    else
        Evaluate(t, point);
    return t;
}

f32 CNurbsCurve::FindClosestSampleParameter(const CVector3& point) const
{
    const u64 n = GetSampleSearchCount();
    f32 best = GetStartParameter();
    f32 bestDistance = INFINITY;
    for (u64 i = 0; i < n; ++i)
    {
        CVector3 sample;
        const f32 t = SampleAt(i, n, &sample);
        const f32 distance = LengthSquared(sample - point);
        // The strict comparison keeps the earliest of equally close samples; with no samples the
        // start parameter is returned.
        if (distance < bestDistance)
        {
            bestDistance = distance;
            best = t;
        }
    }
    return best;
}

f32 CNurbsCurve::FindClosestSampleParameterToRay(const CVector3& origin, const CVector3& direction) const
{
    const u64 n = GetSampleSearchCount();
    f32 best = GetStartParameter();
    bool found = false;
    bool bestInFront = false;
    f32 bestH = INFINITY;
    f32 bestV = INFINITY;
    for (u64 i = 0; i < n; ++i)
    {
        CVector3 sample;
        const f32 t = SampleAt(i, n, &sample);
        const CVector3 offset = sample - origin;
        const f32 v = Dot(direction, offset);
        // Squared distance from the ray's line, which holds only for a unit direction. An offset
        // of (3, 0, 4) along x gives v = 3 and h = 25 - 9 = 16.
        const f32 h = LengthSquared(offset) - v * v;
        bool take = false;
        if (v > kEps23)
        {
            // The first sample in front replaces one behind, whatever its distance. After that,
            // samples about equally far from the line are decided by the smaller v, nearest the
            // origin.
            if (!bestInFront)
                take = true;
            else if (std::fabs(h - bestH) > 0.001f)
                take = h < bestH - kEps21;
            else
                take = v < bestV - kEps21;
            if (take)
                bestInFront = true;
        }
        else if (!bestInFront)
        {
            take = !found || h < bestH - kEps21;
        }
        if (take)
        {
            found = true;
            best = t;
            bestH = h;
            bestV = v;
        }
    }
    return best;
}

f32 CCurve::ProjectPoint(const CCurve& curve, CVector3* point, const CVector3& target, f32 t0, f32 tolerance)
{
    const f32 start = curve.GetStartParameter();
    const f32 end = curve.GetEndParameter();
    // A t0 of exactly zero means no starting guess and triggers the sample search.
    f32 t = t0 != 0.0f ? (t0 < start ? start : (t0 > end ? end : t0)) : curve.FindClosestSampleParameter(target);
    f32 factor = 1.0f;
    f32 previous = 0.0f;
    *point = {0.0f, 0.0f, 0.0f};
    for (u32 step = 0; step < kMaxProjectSteps; ++step)
    {
        CVector3 tangent;
        curve.Evaluate(t, point);
        curve.EvaluateFirstDerivative(t, &tangent);
        const CVector3 offset = *point - target;
        const f32 distance = Length(offset);
        if (distance <= kEps21)
            break;
        // The rate at which distance changes with t; a positive value means a smaller t is closer.
        const f32 h = Dot(tangent, offset * (1.0f / distance));
        if (std::fabs(h) < tolerance || !std::isfinite(h))
            break;
        if (h > 0.0f)
        {
            if (t - start <= kEps21)
                break;
            // A sign change means the last step passed the minimum, so steps shrink for good. If h
            // goes from 0.4 to -0.2, factor becomes 0.5 and t moves by 0.1.
            if (previous < 0.0f)
                factor *= 0.5f;
        }
        else
        {
            if (end - t <= kEps21)
                break;
            if (previous > 0.0f)
                factor *= 0.5f;
        }
        t -= h * factor;
        if (curve.IsPeriodic())
            t = WrapIntoRange(t, start, end);
        else
            t = t < start ? start : (t > end ? end : t);
        previous = h;
    }
    return t;
}
} // namespace NZyrEngine
