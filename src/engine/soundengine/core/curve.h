#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// Interpolation kinds of curve segments and transitions: 0 cubic fast start, 1 sine, 2 quadratic fast start,
// 3 inverted S, 4 linear, 5 S, 6 quadratic slow start, 7 cosine, 8 cubic slow start, 9 constant (curves only).
constexpr u32 kAuCurveLinear = 4;
constexpr u32 kAuCurveConstant = 9;

// Scaling kinds applied to a curve's output: 2 linear to decibels, 3 power of ten, 4 decibels to linear; any other
// leaves the output unchanged.
constexpr u32 kAuScaleLinToDb = 2;
constexpr u32 kAuScalePow10 = 3;
constexpr u32 kAuScaleDbToLin = 4;

// One point of a curve (the 12-byte layout banks use): x, y and the interpolation of the segment it starts.
struct AuCurvePoint
{
    f32 x;
    f32 y;
    u32 interpolation;
};

// The value of kind at progress t (0..1) from start to end, kinds 0-8 by single-precision polynomial
// approximations; any other kind gives 0.
f32 AuInterpolate(f32 t, f32 start, f32 end, u32 kind);
// 10^(db / 20) by the fast power of ten: 0 below -740 dB or for NaN; the exponent is held at 38 (760 dB) so large
// values stay finite.
f32 AuDbToLin(f32 db);
// 20 log10(v) by the fast logarithm; -4096 for v <= 0 or NaN.
f32 AuLinToDb(f32 v);
// 10^p by the fast bit-level power: 0 for p below -37 or NaN; p is held at 38 at most.
f32 AuFastPow10(f32 p);
// The same power from its exponent's bit pattern: trunc(p x 2^23 / log10(2)) + the bits of 1.0f.
f32 AuFastPow10FromBits(i64 bits);
// log10(v) by the fast bit-level logarithm, for v > 0.
f32 AuFastLog10(f32 v);
// (x - trunc(x / 360)) x pi / 180: exact for angles within one turn, as the attenuation records expect.
f32 DegreesToRadians(f32 x);

// A curve: a sorted list of points, each segment with its own interpolation, and a scaling of the output. The
// points come from the default pool. Evaluation has no side effects.
class CAuCurve
{
public:
    CAuCurve() = default;
    ~CAuCurve() { Term(); }
    CAuCurve(const CAuCurve&) = delete;
    CAuCurve& operator=(const CAuCurve&) = delete;

    // Copies count points and sets the scaling: 1; 31 for null points or 0 count (the curve is left empty);
    // 52 when the copy can't be allocated.
    AuResult SetPoints(const AuCurvePoint* points, u32 count, u32 scaling);
    // The scaled value at x, searching forward from segment hint (never backwards); *outSegment gets the segment
    // used. An empty curve gives 0.
    f32 Evaluate(f32 x, u32 hint, u32* outSegment) const;
    // Applies a scaling kind to a value.
    static f32 Scale(f32 y, u32 scaling);
    // Frees the points.
    void Term();

    u32 Count() const { return m_count; }
    u32 Scaling() const { return m_scaling; }
    const AuCurvePoint* Points() const { return m_points; }

private:
    AuCurvePoint* m_points = nullptr;
    u32 m_count = 0;
    u32 m_scaling = 0;
};

// Sets a level curve (a volume): its output is made linear. Scaling 0 (decibels) becomes 4 (decibels to linear);
// scaling 2 becomes 0 with 1 added to every y; other scalings stay. Results as SetPoints.
AuResult AuSetLevelCurve(CAuCurve& curve, u32 scaling, const AuCurvePoint* points, u32 count);
} // namespace NZyrEngine
