#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// One key of a key spline: x and a value of three reals.
struct SQorSplineKey
{
    f32 x;
    f32 value[3];
};

// A timed cardinal spline: keys in non-decreasing x (time) and a 4 x 4 row-major basis B made from a tension s,
// so that the weights of the four control points at local parameter u are [1, u, u^2, u^3] . B. Tension 0.5 is
// Catmull-Rom; tension 0 is a smooth step between the two inner keys. A key whose x is +infinity or NaN is a break:
// the curve is never interpolated across it and holds at the key before it until the key after it. Users append
// keys to `keys` directly, in time order; evaluation allocates nothing.
struct SQorKeySpline
{
    static constexpr u64 kKeyGrowStep = 256;
    // Tessellation never asks for less deviation than this.
    static constexpr f32 kMinTolerance = 0.01f;
    // Deepest halving of one segment in Tessellate, so that non-finite values or a non-positive maximum length
    // still end (2^16 samples per segment at most).
    static constexpr u32 kMaxSubdivideDepth = 16;

    CArray<SQorSplineKey> keys{kKeyGrowStep};
    f32 basis[16] = {};
    f32 tension = 0.0f;

    SQorKeySpline() { SetTension(0.5f); }
    // Stores the tension and builds the cardinal basis of it.
    void SetTension(f32 t);
    // Where Evaluate's segment search stands once it has passed every key at or below a time: the next key to look
    // at and the segment found so far (the default stands before the first key).
    struct SCursor
    {
        u64 next = 1;
        u64 segment = 0;
    };
    // The value at time x (clamped into the keys' range); (+inf, +inf, +inf) without keys.
    void Evaluate(f32 x, f32 out[3]) const;
    // The search state after the keys at or below time x (clamped like Evaluate's).
    SCursor Seek(f32 x) const;
    // Evaluate(x) for any x not below the time from was sought for, resuming the search there.
    void EvaluateFrom(const SCursor& from, f32 x, f32 out[3]) const;
    // The value at time x within the segment that starts at key `segment`.
    void EvaluateSegment(f32 x, u64 segment, f32 out[3]) const;
    // The cubic at local parameter u in [0, 1] between keys i1 and i2 with outer neighbours i0 and i3.
    void EvaluateBasis(f32 u, u64 i0, u64 i1, u64 i2, u64 i3, f32 out[3]) const;
    // Samples the whole spline into out (count reset, storage kept): the keys, midpoints added until each piece
    // deviates from its chord by at most max(tolerance, 0.01) and is at most maxLength long, and each run of break
    // keys once, right after the key before it.
    void Tessellate(f32 tolerance, f32 maxLength, CArray<SQorSplineKey>& out) const;
    // Empties the keys and gives up their storage.
    void ClearKeys() { keys.Free(); }
    // True for a break key's time (+infinity or NaN).
    static bool IsBreak(f32 x) { return !(x < __builtin_inff()); }

private:
    void Subdivide(u64 segment, const f32 a[3], const f32 b[3], f32 xa, f32 xb, f32 tolerance, f32 maxLength,
                   u32 depth, CArray<SQorSplineKey>& out) const;
};

// A named curve.
struct SQorCurveEntry
{
    CSymbol64 key;
    SQorKeySpline spline;
};

// Curves kept sorted by key (signed 64-bit order) so that a lookup is a
// bisection. Entries inserted in place keep the order; a caller that appends
// out of order sets the unsorted bit, and the next Find sorts first. The sort
// is an in-place quicksort (middle pivot, three-way partition) with an
// explicit stack of ranges that always pushes the larger side and goes on with
// the smaller one, so the stack never holds more than log2(n) ranges.
class SQorCurveTable
{
public:
    static constexpr u32 kFlagUnsorted = 1;
    static constexpr u64 kGrowStep = 32;

    // Empties the table and makes room for capacity entries from the current allocator.
    void Reset(u64 capacity);
    // Inserts a fresh entry for key at its sorted place: 1, or 0 when key is present (nothing changes), -1 when out
    // of memory.
    int Insert(CSymbol64 key);
    // The index of key, -1 when absent; sorts first when the unsorted bit is set.
    i64 Find(CSymbol64 key);
    // The entry at index (below Count).
    SQorCurveEntry& At(u64 index) { return m_entries[index]; }
    u64 Count() const { return m_entries.Count(); }
    // Appends an entry without keeping the order and sets the unsorted bit.
    SQorCurveEntry* AppendUnsorted(CSymbol64 key);
    // Sorts the entries by key.
    void Sort();
    u32 GetFlags() const { return m_flags; }

private:
    // First index whose key is not below key.
    u64 LowerBound(i64 key) const;
    CArray<SQorCurveEntry> m_entries{kGrowStep};
    u32 m_flags = 0;
};
} // namespace NZyrEngine
