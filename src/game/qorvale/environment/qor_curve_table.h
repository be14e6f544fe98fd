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

// A key spline: its keys and a 4 x 4 basis made from a tension.
struct SQorKeySpline
{
    static constexpr u64 kKeyGrowStep = 256;

    CArray<SQorSplineKey> keys{kKeyGrowStep};
    f32 basis[16] = {};
    f32 tension = 0.0f;

    SQorKeySpline() { SetTension(0.5f); }
    // Stores the tension and builds the cardinal basis of it.
    void SetTension(f32 t);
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
