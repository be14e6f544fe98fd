// The sorted table of named curves.
#include "game/qorvale/environment/qor_curve_table.h"

#include <cstring>

namespace NZyrEngine
{
void SQorKeySpline::SetTension(f32 t)
{
    // Rows multiply (1, u, u^2, u^3); columns weigh p(i-1), p(i), p(i+1), p(i+2).
    tension = t;
    const f32 s = t;
    // At u = 0 the weights are (0, 1, 0, 0) and at u = 1 the rows add up to (0, 0, 1, 0), so the
    // curve passes through both inner keys at any tension.
    const f32 b[16] = {0.0f, 1.0f, 0.0f, 0.0f,                       //
                       -s,   0.0f, s,    0.0f,                       //
                       2.0f * s, s - 3.0f, 3.0f - 2.0f * s, -s,      //
                       -s,   2.0f - s, s - 2.0f, s};
    std::memcpy(basis, b, sizeof(basis));
}

void SQorCurveTable::Reset(u64 capacity)
{
    m_entries.Free();
    m_entries.Reserve(capacity);
    // An empty table is in order, so a pending sort is dropped.
    m_flags = 0;
}

// Needs sorted entries. With keys 2, 5, 9, key 5 gives 1, key 6 gives 2 and key 10 gives 3, which
// equals Count, so callers check the range before reading.
u64 SQorCurveTable::LowerBound(i64 key) const
{
    u64 lo = 0;
    u64 hi = m_entries.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        if (m_entries[mid].key.Signed() < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int SQorCurveTable::Insert(CSymbol64 key)
{
    // The bisection below is meaningless on unsorted entries, so a pending sort runs first.
    if ((m_flags & kFlagUnsorted) != 0)
        Sort();
    const u64 at = LowerBound(key.Signed());
    if (at < m_entries.Count() && m_entries[at].key == key)
        return 0;
    if (!m_entries.InsertAt(at, nullptr, 1))
        return -1;
    m_entries[at].key = key;
    return 1;
}

// Does not look for duplicates. The returned pointer is for filling in the entry at once: a sort
// exchanges entries in place, and growth can move them.
SQorCurveEntry* SQorCurveTable::AppendUnsorted(CSymbol64 key)
{
    SQorCurveEntry* entry = m_entries.Add(nullptr);
    if (entry != nullptr)
    {
        entry->key = key;
        m_flags |= kFlagUnsorted;
    }
    return entry;
}

// The index holds until the next insertion, sort or reset.
i64 SQorCurveTable::Find(CSymbol64 key)
{
    if ((m_flags & kFlagUnsorted) != 0)
        Sort();
    const u64 at = LowerBound(key.Signed());
    return at < m_entries.Count() && m_entries[at].key == key ? static_cast<i64>(at) : -1;
}

void SQorCurveTable::Sort()
{
    m_flags &= ~kFlagUnsorted;
    const u64 n = m_entries.Count();
    if (n < 2)
        return;
    SQorCurveEntry* e = m_entries.Data();
    // Entries own no pointer into themselves: exchanging their bytes exchanges keys and splines.
    auto swap = [e](u64 a, u64 b)
    {
        if (a == b)
            return;
        alignas(SQorCurveEntry) unsigned char t[sizeof(SQorCurveEntry)];
        std::memcpy(t, static_cast<void*>(e + a), sizeof(SQorCurveEntry));
        std::memcpy(static_cast<void*>(e + a), static_cast<void*>(e + b), sizeof(SQorCurveEntry));
        std::memcpy(static_cast<void*>(e + b), t, sizeof(SQorCurveEntry));
    };
    // The larger side waits on the stack and the loop goes on with the smaller: at most log2(n) + 1 ranges wait.
    struct SRange
    {
        u64 lo, hi;
    };
    SRange stack[66];
    u32 depth = 0;
    u64 lo = 0;
    u64 hi = n - 1;
    for (;;)
    {
        while (lo < hi)
        {
            // The middle entry goes to the end and its key is copied out, because the partition
            // moves entries around.
            swap(lo + (hi - lo) / 2, hi);
            const i64 pivot = e[hi].key.Signed();
            // Three-way partition: [lo, lt) below, [lt, i) equal, (gt, hi] above.
            u64 lt = lo;
            u64 i = lo;
            u64 gt = hi;
            // Keys 4, 7, 5, 1, 5 with pivot 5 become 4, 1, 5, 5, 7: two below, one above, and the
            // equal ones are already in place.
            while (i <= gt)
            {
                const i64 k = e[i].key.Signed();
                if (k < pivot)
                    swap(lt++, i++);
                else if (k > pivot)
                {
                    // The entry coming from gt has not been looked at yet, so i stays where it is.
                    swap(i, gt);
                    if (gt == 0)
                        break;
                    --gt;
                }
                else
                    ++i;
            }
            // Below: [lo, lt - 1]; above: [gt + 1, hi].
            const u64 belowCount = lt - lo;
            const u64 aboveCount = hi - gt;
            // lt is unsigned, so lt - 1 would wrap at 0; the range is then empty and its count
            // keeps it from being used.
            SRange below = {lo, lt == 0 ? 0 : lt - 1};
            SRange above = {gt + 1, hi};
            const bool belowLarger = belowCount >= aboveCount;
            const SRange larger = belowLarger ? below : above;
            const SRange smaller = belowLarger ? above : below;
            const u64 largerCount = belowLarger ? belowCount : aboveCount;
            const u64 smallerCount = belowLarger ? aboveCount : belowCount;
            // A range of fewer than two entries is already sorted and is not stacked.
            if (largerCount >= 2)
                stack[depth++] = larger;
            if (smallerCount >= 2)
            {
                lo = smaller.lo;
                hi = smaller.hi;
            }
            else
                break;
        }
        if (depth == 0)
            return;
        --depth;
        lo = stack[depth].lo;
        hi = stack[depth].hi;
    }
}
} // namespace NZyrEngine
