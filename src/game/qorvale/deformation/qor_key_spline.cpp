// Evaluation and adaptive sampling of the key spline (SQorKeySpline, declared with the curve table).
#include "game/qorvale/environment/qor_curve_table.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Keys closer in time than this make a segment that evaluates to its first key.
constexpr f32 kMinSegmentSpan = 2.3841858e-7f; // 2^-22

// n must be at least 1, since n - 1 would wrap for an empty array; EvaluateSegment returns before
// this for an empty spline.
u64 ClampIndex(i64 i, u64 n)
{
    if (i < 0)
        return 0;
    return static_cast<u64>(i) >= n ? n - 1 : static_cast<u64>(i);
}

void Copy3(const f32 from[3], f32 out[3])
{
    out[0] = from[0];
    out[1] = from[1];
    out[2] = from[2];
}

f32 Distance3(const f32 a[3], const f32 b[3])
{
    const f32 x = a[0] - b[0];
    const f32 y = a[1] - b[1];
    const f32 z = a[2] - b[2];
    return std::sqrt(x * x + y * y + z * z);
}

// x clamped into [first key's time, last key's time]; a NaN takes the first key's time.
f32 ClampKeyTime(const CArray<SQorSplineKey>& keys, f32 x)
{
    // Reads the first and last key, so the array must not be empty. The comparison is written so
    // that a NaN x fails it and falls back to the first key.
    f32 c = x > keys[0].x ? x : keys[0].x;
    if (c > keys[keys.Count() - 1].x)
        c = keys[keys.Count() - 1].x;
    return c;
}
} // namespace

void SQorKeySpline::Evaluate(f32 x, f32 out[3]) const
{
    EvaluateFrom(SCursor(), x, out);
}

// Finds the last non-break key at or before x and the first key after it, relying on keys in
// ascending time. With keys at 0, 1 and 2, x = 1.5 gives segment 1 and next 2. Of keys that share
// a time the last one wins.
SQorKeySpline::SCursor SQorKeySpline::Seek(f32 x) const
{
    SCursor cursor;
    const u64 n = keys.Count();
    if (n == 0)
        return cursor;
    const f32 c = ClampKeyTime(keys, x);
    u64 j = 1;
    for (; j < n; ++j)
    {
        if (IsBreak(keys[j].x))
            continue;
        if (keys[j].x > c)
            break;
        cursor.segment = j;
    }
    cursor.next = j;
    return cursor;
}

// The cursor must come from the same keys and from a time no later than x; an earlier x would keep
// a segment that starts after it. Going forward in time, one cursor saves walking the earlier keys
// again.
void SQorKeySpline::EvaluateFrom(const SCursor& from, f32 x, f32 out[3]) const
{
    const u64 n = keys.Count();
    if (n == 0)
    {
        out[0] = out[1] = out[2] = __builtin_inff();
        return;
    }
    // Every key before from.next lies at or below the time the cursor was sought for, so no later time stops
    // the search there: it resumes at from.next with the segment found so far.
    const f32 c = ClampKeyTime(keys, x);
    u64 segment = from.segment;
    for (u64 j = from.next; j < n; ++j)
    {
        if (IsBreak(keys[j].x))
            continue;
        if (keys[j].x > c)
            break;
        segment = j;
    }
    EvaluateSegment(c, segment, out);
}

void SQorKeySpline::EvaluateSegment(f32 x, u64 segment, f32 out[3]) const
{
    const u64 n = keys.Count();
    if (n == 0)
    {
        // An empty spline has no value to give, so the result is infinity in each component.
        out[0] = out[1] = out[2] = __builtin_inff();
        return;
    }
    const i64 i = static_cast<i64>(segment < n ? segment : n - 1);
    // Neighbours past either end repeat the end key, so the first and last segments need no
    // special case.
    const u64 i0 = ClampIndex(i - 1, n);
    const u64 i1 = static_cast<u64>(i);
    const u64 i2 = ClampIndex(i + 1, n);
    const u64 i3 = ClampIndex(i + 2, n);
    const f32 t0 = keys[i1].x;
    // A break after the segment counts as an endless span, which the test below turns into u = 0.
    f32 t1 = IsBreak(keys[i2].x) ? __builtin_inff() : keys[i2].x;
    // Catches the last key, which is its own successor, as well as duplicate or unordered times:
    // the span becomes 0 and u stays 0, so nothing is divided by it.
    if (!(t1 > t0))
        t1 = t0;
    f32 u = 0.0f;
    const f32 span = t1 - t0;
    if (span >= kMinSegmentSpan && span < __builtin_inff())
    {
        f32 clamped = x > t0 ? x : t0;
        if (clamped > t1)
            clamped = t1;
        // Keys at 2 and 4 with x = 2.5 give u = 0.25.
        u = (clamped - t0) / span;
    }
    EvaluateBasis(u, i0, i1, i2, i3, out);
}

void SQorKeySpline::EvaluateBasis(f32 u, u64 i0, u64 i1, u64 i2, u64 i3, f32 out[3]) const
{
    const bool break1 = IsBreak(keys[i1].x);
    const bool break2 = IsBreak(keys[i2].x);
    // A break key carries no curve of its own: a segment starting at one takes the next key's
    // value, and one ending at one holds its first key's value.
    if (break1)
    {
        Copy3(break2 ? keys[i1].value : keys[i2].value, out);
        return;
    }
    if (break2)
    {
        Copy3(keys[i1].value, out);
        return;
    }
    // An outer control point that is a break is replaced by its inner neighbour, so the curve does
    // not bend toward a key across the gap.
    const f32* p[4] = {IsBreak(keys[i0].x) ? keys[i1].value : keys[i0].value, keys[i1].value, keys[i2].value,
                       IsBreak(keys[i3].x) ? keys[i2].value : keys[i3].value};
    const f32 powers[4] = {1.0f, u, u * u, u * u * u};
    f32 w[4];
    // The basis is stored with one row per power of u and one column per control point; u = 0
    // leaves just its first row as weights.
    for (int col = 0; col < 4; ++col)
        w[col] = powers[0] * basis[col] + powers[1] * basis[4 + col] + powers[2] * basis[8 + col] +
                 powers[3] * basis[12 + col];
    for (int k = 0; k < 3; ++k)
        out[k] = w[0] * p[0][k] + w[1] * p[1][k] + w[2] * p[2][k] + w[3] * p[3][k];
}

void SQorKeySpline::Tessellate(f32 tolerance, f32 maxLength, CArray<SQorSplineKey>& out) const
{
    // out must not be the spline's own key array, which this would empty before it is read.
    out.Clear();
    // The inverted test also replaces a NaN tolerance with the minimum.
    if (!(tolerance >= kMinTolerance))
        tolerance = kMinTolerance;
    const u64 n = keys.Count();
    for (u64 i = 0; i < n; ++i)
    {
        if (IsBreak(keys[i].x))
            continue;
        out.Add(keys[i]);
        if (i + 1 == n)
            continue;
        // The break is copied so the sampled curve keeps its gap. Further breaks right after it,
        // and any before the first key, are dropped.
        if (IsBreak(keys[i + 1].x))
        {
            out.Add(keys[i + 1]);
            continue;
        }
        // Subdivide adds interior points only; this loop adds the keys, so no end point appears
        // twice.
        Subdivide(i, keys[i].value, keys[i + 1].value, keys[i].x, keys[i + 1].x, tolerance, maxLength, 0, out);
    }
}

void SQorKeySpline::Subdivide(u64 segment, const f32 a[3], const f32 b[3], f32 xa, f32 xb, f32 tolerance,
                              f32 maxLength, u32 depth, CArray<SQorSplineKey>& out) const
{
    const f32 xm = (xa + xb) * 0.5f;
    SQorSplineKey mid{xm, {}};
    EvaluateSegment(xm, segment, mid.value);
    const f32 centre[3] = {(a[0] + b[0]) * 0.5f, (a[1] + b[1]) * 0.5f, (a[2] + b[2]) * 0.5f};
    // A piece is done when the curve's middle lies close enough to the chord's middle and the
    // chord is short enough. For a chord from 0 to 2 on x whose curve middle is (1, 0.3, 0), a
    // tolerance of 0.1 forces a split.
    if (Distance3(mid.value, centre) <= tolerance && Distance3(a, b) <= maxLength)
        return;
    // Bounds the recursion, so one segment gains at most 2^kMaxSubdivideDepth - 1 points even when
    // the test above can't be met.
    if (depth >= kMaxSubdivideDepth)
        return;
    // Left half, middle, right half: this order keeps out sorted by time.
    Subdivide(segment, a, mid.value, xa, xm, tolerance, maxLength, depth + 1, out);
    out.Add(mid);
    Subdivide(segment, mid.value, b, xm, xb, tolerance, maxLength, depth + 1, out);
}
} // namespace NZyrEngine
