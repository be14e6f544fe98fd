#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// A parametric 3-D curve.
class CCurve
{
public:
    virtual ~CCurve() = default;

    // The first parameter of the curve's range.
    virtual f32 GetStartParameter() const = 0;
    // The last parameter of the curve's range.
    virtual f32 GetEndParameter() const = 0;
    // Non-zero when parameters outside the range wrap around.
    virtual u32 IsPeriodic() const = 0;
    // True when the curve has something to evaluate.
    virtual bool IsValid() const = 0;
    // The point at parameter t.
    virtual void Evaluate(f32 t, CVector3* out) const = 0;
    // The first derivative (tangent, in units per parameter unit) at parameter t.
    virtual void EvaluateFirstDerivative(f32 t, CVector3* out) const = 0;
    // The second derivative at parameter t.
    virtual void EvaluateSecondDerivative(f32 t, CVector3* out) const = 0;
    // The parameter of the sample of the curve nearest to point.
    virtual f32 FindClosestSampleParameter(const CVector3& point) const = 0;
    // The parameter of the sample nearest to the ray (origin, unit direction), preferring samples in front.
    virtual f32 FindClosestSampleParameterToRay(const CVector3& origin, const CVector3& direction) const = 0;

    // Walks a parameter towards the point of the curve nearest to target, from t0 (clamped into the range) or,
    // when t0 is 0, from the closest sample; stops when the tangent's component towards target is below
    // tolerance. Writes the last evaluated point to *point and returns the parameter.
    static f32 ProjectPoint(const CCurve& curve, CVector3* point, const CVector3& target, f32 t0, f32 tolerance);
};

// A non-rational B-spline of any degree up to kMaxDegree over a knot vector
// and 3-D control points, optionally periodic. The arrays are borrowed (they
// usually point into loaded resource data) and must outlive the curve.
class CNurbsCurve : public CCurve
{
public:
    static constexpr u64 kMaxDegree = 31;
    static constexpr u32 kFlagPeriodic = 1u << 0;
    // Curve types of Init that make a periodic curve; the others are open.
    static constexpr u32 kTypePeriodicA = 2;
    static constexpr u32 kTypePeriodicB = 3;

    // The degree p.
    u64 degree = 0;
    // m non-decreasing knots.
    const f32* knots = nullptr;
    // The knot count m; the curve has m - p - 1 control points.
    u64 knotCount = 0;
    // Three floats (x, y, z) per control point.
    const f32* controlPoints = nullptr;
    // Optional curve points at equal parameter steps from start to end, three floats each.
    const f32* samplePoints = nullptr;
    u64 sampleCount = 0;
    // Optional first-derivative control points (m - p - 2 of them), three floats each.
    const f32* derivativePoints = nullptr;
    // kFlagPeriodic.
    u32 flags = 0;

    // Stores the arrays, drops the sample and derivative tables; curve types 2 and 3 are periodic.
    void Init(u64 curveDegree, const f32* knotValues, u64 count, const f32* points, u32 curveType);
    // Attaches count precomputed curve points (three floats each).
    void SetSamples(const f32* points, u64 count);
    // Attaches the precomputed first-derivative control points (three floats each).
    void SetDerivativePoints(const f32* points);
    // 0 when the knots are valid and fit the degree; otherwise raises "An invalid knots array was used to
    // initialize a CNurbsCurve" under "ZYR:CODE ERROR" and returns its code.
    ErrCode Validate() const;

    // knots[p] (0 when the knots do not fit the degree).
    f32 GetStartParameter() const override;
    // knots[m - p - 1] (0 when the knots do not fit the degree).
    f32 GetEndParameter() const override;
    // The periodic flag bit.
    u32 IsPeriodic() const override { return flags & kFlagPeriodic; }
    // True when the knot count is not 0.
    bool IsValid() const override { return knotCount != 0; }
    // The point at t; outside the range an open curve extrapolates its end spans and a periodic curve wraps t.
    void Evaluate(f32 t, CVector3* out) const override;
    // The tangent at t clamped 2^-18 inside the range.
    void EvaluateFirstDerivative(f32 t, CVector3* out) const override;
    // The second derivative at t clamped 2^-18 inside the range; zero for degrees below 2.
    void EvaluateSecondDerivative(f32 t, CVector3* out) const override;
    // The parameter of the nearest of the attached samples, or of (m - 2p) x 4 - 4 evaluated ones.
    f32 FindClosestSampleParameter(const CVector3& point) const override;
    // The parameter of the sample nearest to the ray over the same samples, preferring samples in front.
    f32 FindClosestSampleParameterToRay(const CVector3& origin, const CVector3& direction) const override;

private:
    // True when the knots leave the degree at least p + 1 control points and p <= kMaxDegree.
    bool KnotsFitDegree() const;
    // True when the arrays describe a curve that can be evaluated.
    bool HasShape() const;
    // The span of derivative order k holding *u (which a periodic curve wraps), or -1 when there is none.
    i64 FindSpan(u64 k, f32* u) const;
    // The p - k + 1 non-zero basis functions of degree p - k at u in span s.
    void ComputeBasis(u64 k, i64 s, f32 u, f32* basis) const;
    // Control point i.
    CVector3 Point(u64 i) const;
    // First-derivative control point c, from the table or the control points.
    CVector3 DerivativePoint(u64 c) const;
    // The number of samples of the closest-sample searches.
    u64 GetSampleSearchCount() const;
    // Sample i of n: its parameter and its point.
    f32 SampleAt(u64 i, u64 n, CVector3* point) const;
};

// False when some knot is greater than the next one or a value repeats more than degree + 1 times in a row.
bool IsKnotVectorValid(const f32* knots, u64 count, u64 degree);
} // namespace NZyrEngine
