/*
 * Evaluates point curves and provides the fast power and logarithm they rest on. Evaluate walks
 * forward to the segment holding x, blends its two end values with AuInterpolate and passes the
 * result through Scale, which uses AuFastPow10 or AuFastLog10 when a conversion is needed.
 * SetPoints keeps its own copy of the points, so the caller's array may go away afterwards.
 * AuSetLevelCurve sits on top and stores decibel and linear-to-decibel curves so that Evaluate
 * returns a linear factor.
 */
#include "engine/soundengine/core/curve.h"

#include "engine/soundengine/core/au_array.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kPi = 3.14159265358979f;

f32 SineApprox(f32 d)
{
    const f32 e = d * d;
    return (((0.008306325f - 0.00018363654f * e) * e - 0.16664828f) * e + 0.9999966f) * d;
}

f32 CosineApprox(f32 d)
{
    const f32 e = d * d;
    return ((0.04148775f - 0.0012712094f * e) * e - 0.49991244f) * e + 0.9999933f;
}

// Approximates half of sin u. At pi/2 it gives about 0.5, which is where the two halves of kind 3
// meet.
f32 HalfSineApprox(f32 u)
{
    const f32 u2 = u * u;
    return (((0.0041531627f - 9.181827e-5f * u2) * u2 - 0.08332414f) * u2 + 0.4999983f) * u;
}

// Takes the square of the angle, g = u * u, and approximates (1 - cos u) / 2. Its constant term
// makes kind 5 start about 0.0007 of the range past the start value.
f32 RaisedCosineApprox(f32 g) { return ((0.000484834f * g - 0.01961384f) * g + 0.2476748f) * g + 0.00069670216f; }
} // namespace

// Between 0 and 1 at t = 0.5, kind 0 gives 0.875, kind 2 gives 0.625, kind 6 gives 0.375 and kind
// 8 gives 0.125. t is not clamped here, so the caller keeps it in 0..1.
f32 AuInterpolate(f32 t, f32 a, f32 b, u32 kind)
{
    switch (kind)
    {
    case 0: {
        const f32 u = 1.0f - t;
        return b + (a - b) * (u * u * u);
    }
    case 1:
        return a + (b - a) * SineApprox(t * kPi * 0.5f);
    case 2:
        return a + (b - a) * (t * (3.0f - t) * 0.5f);
    case 3:
        if (t <= 0.5f)
            return a + (b - a) * HalfSineApprox(kPi * t);
        // The second half is the first one mirrored, which keeps the polynomial's argument within
        // 0..pi/2.
        return a + (b - a) * (1.0f - HalfSineApprox(kPi - kPi * t));
    case 4:
        return a + (b - a) * t;
    case 5: {
        const f32 u = kPi * t;
        return a + (b - a) * RaisedCosineApprox(u * u);
    }
    case 6:
        return a + (b - a) * (t * (t + 1.0f) * 0.5f);
    case 7:
        return b + (a - b) * CosineApprox(t * kPi * 0.5f);
    case 8:
        return a + (b - a) * (t * t * t);
    default:
        return 0.0f;
    }
}

f32 AuFastPow10(f32 p)
{
    // NaN fails the comparison and gives 0 too.
    if (!(p >= -37.0f))
        return 0.0f;
    // From about 38.5 the exponent bits overflow into the sign: hold the power at 10^38.
    if (p > 38.0f)
        p = 38.0f;
    // The factor is 2^23 x log2(10), so the whole part of the binary exponent lands in the float's
    // exponent field. At p = -37 the sum is still about 34 million, above 2^23, so that field
    // stays non-zero.
    return AuFastPow10FromBits(static_cast<i64>(p * 27866352.0f + 1065353216.0f));
}

f32 AuFastPow10FromBits(i64 i)
{
    // m is the mantissa as a float in 1..2 and s the power of two; the polynomial approximates
    // 2^(m - 1). For p = 1, s is 8 and m about 1.322, giving about 9.99; p = 0 gives about 0.999,
    // not exactly 1.
    const f32 m = std::bit_cast<f32>(static_cast<u32>((i & 0x7FFFFF) | 0x3F800000));
    const f32 s = std::bit_cast<f32>(static_cast<u32>(i & 0xFF800000));
    return ((0.32518977f * m + 0.020805772f) * m + 0.65304345f) * s;
}

f32 AuFastLog10(f32 v)
{
    const u32 bits = std::bit_cast<u32>(v);
    const i32 exponent = static_cast<i32>((bits >> 23) & 0xFF) - 127;
    const f32 m = std::bit_cast<f32>((bits & 0x7FFFFF) | 0x3F800000);
    // ln m comes from the first two terms of the series in r = (m - 1) / (m + 1). For v = 10 the
    // exponent is 3, m is 1.25 and r is 0.111, which ends at about 1.0.
    const f32 r = (m - 1.0f) / (m + 1.0f);
    const f32 ln = 2.0f * r * (1.0f + r * r / 3.0f) + static_cast<f32>(exponent) * 0.6931472f;
    return ln * 0.4342945f;
}

f32 AuDbToLin(f32 db) { return AuFastPow10(db * 0.05f); }

f32 AuLinToDb(f32 v)
{
    if (!(v > 0.0f))
        return -4096.0f;
    return 20.0f * AuFastLog10(v);
}

f32 DegreesToRadians(f32 x) { return (x - std::trunc(x / 360.0f)) * kPi / 180.0f; }

AuResult CAuCurve::SetPoints(const AuCurvePoint* points, u32 count, u32 scaling)
{
    if (points && count > 0 && count == m_count)
    {
        // Same size: the points are replaced in place (banks that set the same curves again take no memory).
        std::memmove(m_points, points, u64{count} * sizeof(AuCurvePoint));
        m_scaling = scaling;
        return kAuSuccess;
    }
    // The old points go before the new ones are allocated, so a failure from here on leaves an
    // empty curve, not the previous one.
    Term();
    if (!points || count == 0)
        return kAuInvalidParameter;
    auto* copy = static_cast<AuCurvePoint*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{count} * sizeof(AuCurvePoint)));
    if (!copy)
        return kAuInsufficientMemory;
    std::memcpy(copy, points, u64{count} * sizeof(AuCurvePoint));
    m_points = copy;
    m_count = count;
    m_scaling = scaling;
    return kAuSuccess;
}

void CAuCurve::Term()
{
    if (m_points)
        AU::MemoryMgr::Free(AuDefaultPool(), m_points);
    m_points = nullptr;
    m_count = 0;
}

f32 CAuCurve::Scale(f32 y, u32 scaling)
{
    switch (scaling)
    {
    // Symmetric about 0: 0.5 gives about +6 dB and -0.5 about -6 dB. The outer tests keep the
    // logarithm's argument above 0.
    case kAuScaleLinToDb:
        if (y >= 1.0f)
            return 4096.0f;
        if (y >= 0.0f)
            return -20.0f * AuFastLog10(1.0f - y);
        if (y > -1.0f)
            return 20.0f * AuFastLog10(1.0f + y);
        return -4096.0f;
    case kAuScalePow10:
        return AuFastPow10(y);
    case kAuScaleDbToLin:
        return AuFastPow10(y * 0.05f);
    default:
        return y;
    }
}

f32 CAuCurve::Evaluate(f32 x, u32 hint, u32* outSegment) const
{
    if (m_count == 0)
    {
        *outSegment = 0;
        return 0.0f;
    }
    const u32 last = m_count - 1;
    u32 i = hint;
    f32 y = 0.0f;
    // A hint at or past the last point gives the last y whatever x is, so a returned segment may
    // serve as the next hint only while x does not decrease.
    if (i >= last)
    {
        y = m_points[last].y;
    }
    else
    {
        for (;;)
        {
            const AuCurvePoint& from = m_points[i];
            if (x <= from.x)
            {
                y = from.y;
                break;
            }
            const AuCurvePoint& to = m_points[i + 1];
            if (x >= to.x)
            {
                ++i;
                if (i < last)
                    continue;
                y = m_points[last].y;
                break;
            }
            // Both comparisons failed, so from.x < x < to.x and the divisor is positive even when
            // other points share an x. With points (0,0), (10,1), (20,5), x = 15 and hint 0, the
            // loop moves to segment 1, t is 0.5 and a linear segment gives 3.
            const f32 t = (x - from.x) / (to.x - from.x);
            if (from.interpolation == kAuCurveLinear)
                y = from.y + t * (to.y - from.y);
            else if (from.interpolation == kAuCurveConstant)
                y = from.y;
            else
                y = AuInterpolate(t, from.y, to.y, from.interpolation);
            break;
        }
    }
    *outSegment = i;
    return Scale(y, m_scaling);
}

AuResult AuSetLevelCurve(CAuCurve& curve, u32 scaling, const AuCurvePoint* points, u32 count)
{
    if (scaling == 0)
        return curve.SetPoints(points, count, kAuScaleDbToLin);
    if (scaling != kAuScaleLinToDb || !points || count == 0)
        return curve.SetPoints(points, count, scaling);
    // Linear-to-dB level curves hold y - 1 ... 0: shifted up by 1 they are linear factors.
    auto* shifted = static_cast<AuCurvePoint*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{count} * sizeof(AuCurvePoint)));
    if (!shifted)
        return kAuInsufficientMemory;
    std::memcpy(shifted, points, u64{count} * sizeof(AuCurvePoint));
    for (u32 i = 0; i < count; ++i)
        shifted[i].y += 1.0f;
    // A stored y of -0.5 is now the factor 0.5, so no scaling is left to apply. SetPoints copies
    // the array, which is why the temporary can be freed right after.
    const AuResult result = curve.SetPoints(shifted, count, 0);
    AU::MemoryMgr::Free(AuDefaultPool(), shifted);
    return result;
}
} // namespace NZyrEngine
