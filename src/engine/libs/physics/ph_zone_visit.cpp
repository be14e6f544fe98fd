// Box visits over the zone's body grids: candidates are collected in grid order, kept once each by a visited bit per
// body (or level-body cluster), and the visitor runs only after the walk.
#include "containers/error.h"
#include "physics/body_grid_walk.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
// The group and type tests of a body against the two query masks: bits 0-30 of the AND must be non-zero exactly
// when the deciding word's bit 31 is set.
bool PassesMasks(const CPhBody* body, u32 maskA, u32 maskB)
{
    const bool group = (body->collisionCategory & maskA & 0x7FFFFFFFu) != 0;
    if (group != ((body->collisionCategory >> 31) != 0))
        return false;
    const bool type = (body->collisionMask & maskB & 0x7FFFFFFFu) != 0;
    return type == ((maskB >> 31) != 0);
}

// Sets bit in the visited words (growing them with zeros); true when it was already set, or when the words cannot
// grow (so the candidate is dropped).
bool TestAndSet(CArray<u64>* words, u64 bit)
{
    const u64 word = bit / 64;
    if (word >= words->Count())
    {
        const u64 zero = 0;
        if (!words->AppendCopies(&zero, word + 1 - words->Count()))
            return true;
    }
    const u64 mask = 1ull << (bit % 64);
    const bool was = ((*words)[word] & mask) != 0;
    (*words)[word] |= mask;
    return was;
}

// The query's bounds held in registers for the test of many bodies' bounds against it: the outcome of
// SPhDop18::Overlaps(copy, query), four axes at a time where vectors are had, with the same ordered compares (a NaN
// bound fails them).
class CQueryBounds
{
public:
    explicit CQueryBounds(const SPhDop18& query) : m_query(query)
    {
#if defined(__SSE2__)
        m_min0 = _mm_loadu_ps(query.min);
        m_min1 = _mm_loadu_ps(query.min + 4);
        m_max0 = _mm_loadu_ps(query.max);
        m_max1 = _mm_loadu_ps(query.max + 4);
#endif
    }
    bool Meets(const SPhDop18& a) const
    {
#if defined(__SSE2__)
        // Axes 0-3 first: a body apart from the query is nearly always apart on x, y or z.
        const __m128 first =
            _mm_and_ps(_mm_cmpge_ps(m_max0, _mm_loadu_ps(a.min)), _mm_cmpge_ps(_mm_loadu_ps(a.max), m_min0));
        if (_mm_movemask_ps(first) != 0xF)
            return false;
        const __m128 second =
            _mm_and_ps(_mm_cmpge_ps(m_max1, _mm_loadu_ps(a.min + 4)), _mm_cmpge_ps(_mm_loadu_ps(a.max + 4), m_min1));
        return _mm_movemask_ps(second) == 0xF && m_query.max[8] >= a.min[8] && a.max[8] >= m_query.min[8];
#else
        return SPhDop18::Overlaps(a, m_query);
#endif
    }

private:
    const SPhDop18& m_query;
#if defined(__SSE2__)
    __m128 m_min0;
    __m128 m_min1;
    __m128 m_max0;
    __m128 m_max1;
#endif
};

// Starts reading both cache lines of a body's bounds copy.
void FetchCopy(const SPhDop18* copy)
{
    __builtin_prefetch(copy);
    __builtin_prefetch(reinterpret_cast<const u8*>(copy) + sizeof(SPhDop18) - 1);
}
} // namespace

bool CPhZone::VisitBodiesInBox(const SPhDop18& dop, u32 categories, u32 maskA, u32 maskB,
                               SPhBodyVisitBuffers* buffers, PhBodyVisitor visit, void* context)
{
    if (buffers == nullptr || visit == nullptr)
        return false;
    buffers->items.Clear();
    buffers->candidates.Clear();
    const u32 used = bodies.GetUsedCount();
    // 1. Each body (or cluster) is kept once, by a visited bit per slot (the whole bodies' words, a bit per body, are
    // cleared per query: at 64 bodies a word this stays far below the walk's cost and in the first-level cache, where a
    // stamp per body would not), and whole bodies whose packed bounds copy misses the query are dropped before any
    // body record is read (the copy equals the body's bounds; a clustered body's copy spans all space, so its cluster
    // bounds decide below).
    const u64 wholeWords = (static_cast<u64>(used) + 63) / 64;
    if (buffers->visited.Count() < wholeWords)
    {
        const u64 zero = 0;
        if (!buffers->visited.AppendCopies(&zero, wholeWords - buffers->visited.Count()))
            return false;
    }
    if (!buffers->visited.IsEmpty())
        std::memset(buffers->visited.Data(), 0, buffers->visited.Count() * sizeof(u64));
    u64* words = buffers->visited.Data();
    const SPhDop18* copies = bodyBoundsCopies.Data();
    const u64 copyCount = bodyBoundsCopies.Count();
    // 2. The walk reads each cell's packed entries (its links' bodies, the list's order reversed) from its last
    // entry to its first, so that the candidates come in the order of a walk following one list after another,
    // each where the walk first meets it. The bounds copies of the entries a few places on are fetched ahead.
    // A kept body's record lines are asked for at once, so that they arrive while the walk goes on: a whole body
    // with a finite bounds copy has passed its bounds test already (the copy equals its bounds), so only the lines
    // of its header, its state and behaviour flags and its masks are wanted; others test their own (or their
    // cluster's) bounds.
    const auto decided = [copies, copyCount](u32 candidate)
    {
        const u32 index = candidate >> 16;
        return (candidate & 0xFFFF) == 0xFFFF && index < copyCount && copies[index].min[0] > -kPhInfinity;
    };
    const auto fetch = [this, &decided](u32 candidate)
    {
        const CPhBody* body = bodies.At(candidate >> 16);
        __builtin_prefetch(body);
        __builtin_prefetch(&body->params.stateFlags);
        __builtin_prefetch(&body->collisionCategory);
        if (!decided(candidate))
        {
            __builtin_prefetch(&body->bounds);
            __builtin_prefetch(reinterpret_cast<const u8*>(&body->bounds) + sizeof(SPhDop18) - 1);
        }
    };
    const CQueryBounds query(dop);
    bool fits = true;
    const ErrCode walked = QueryBoxCells(
        dop, categories,
        [&](const SPhGridCellKey&, const CPhSpatialHash& grid, const SPhGridCell& cell)
        {
            u32 n = 0;
            const u32* entries = grid.GetCellEntries(&cell, &n);
            if (n == 0)
                return;
            // The cell's kept candidates are written into room made for all its entries, the rest given back
            // after the cell; the loop works on locals, so that its stores need not be taken to touch them.
            const u64 before = buffers->candidates.Count();
            u32* const room = buffers->candidates.AppendUnwritten(n);
            if (room == nullptr)
            {
                fits = false;
                return;
            }
            u32 written = 0;
            u64* bits = words;
            const u32 usedSlots = used;
            const u64 copySlots = copyCount;
            const SPhDop18* const copy = copies;
            constexpr u32 kCopyAhead = 4;
            for (u32 j = n < kCopyAhead ? n : kCopyAhead; j-- > 0;)
                if ((entries[n - 1 - j] >> 16) < copySlots)
                    FetchCopy(copy + (entries[n - 1 - j] >> 16));
            for (u32 j = n; j-- > 0;)
            {
                if (j >= kCopyAhead && (entries[j - kCopyAhead] >> 16) < copySlots)
                    FetchCopy(copy + (entries[j - kCopyAhead] >> 16));
                const u32 candidate = entries[j];
                const u16 index = static_cast<u16>(candidate >> 16);
                const u16 part = static_cast<u16>(candidate & 0xFFFF);
                if (index >= usedSlots)
                    continue;
                if (part == 0 || part == 0xFFFF)
                {
                    // A whole body's bit is its index (PhVisitedBit's own rule), inside the whole bodies' words.
                    const u64 mask = 1ull << (index % 64);
                    if ((bits[index / 64] & mask) != 0)
                        continue;
                    bits[index / 64] |= mask;
                }
                else
                {
                    const bool seen = TestAndSet(&buffers->visited, PhVisitedBit(*this, index, part));
                    bits = words = buffers->visited.Data();
                    if (seen)
                        continue;
                }
                if (part == 0xFFFF && index < copySlots && !query.Meets(copy[index]))
                    continue;
                room[written++] = candidate;
                fetch(candidate);
            }
            buffers->candidates.RemoveAt(before + written, n - written);
        });
    if (walked != kOk)
    {
        ErrCode released = walked;
        ReleaseError(&released);
        return false;
    }
    if (!fits)
        return false;
    u32* kept = buffers->candidates.Data();
    const u64 count = buffers->candidates.Count();
    // 3. The bodies left are read (their lines asked for during the walk).
    const u32* candidates = kept;
    for (u64 i = 0; i < count; ++i)
    {
        const u16 part = static_cast<u16>(candidates[i] & 0xFFFF);
        const CPhBody* body = bodies.At(candidates[i] >> 16);
        // GetBounds returns a copy; only a fixed clustered body's bounds differ from the record's own.
        const bool overlaps =
            decided(candidates[i]) || (body->IsFixedClustered() ? SPhDop18::Overlaps(body->GetBounds(part), dop)
                                                                : SPhDop18::Overlaps(body->bounds, dop));
        if (overlaps && PassesMasks(body, maskA, maskB) && body->IsSimulatedIn(this))
            buffers->items.Add(SPhBodyVisitItem{body->self, part});
    }
    // 4. The visitor runs only after the walk; a body it removed on the way is skipped (its handle no longer
    // resolves in this zone's pool).
    for (u64 i = 0; i < buffers->items.Count(); ++i)
    {
        const SPhBodyVisitItem item = buffers->items[i];
        if (CPhBody* body = bodies.Resolve(item.body))
            visit(context, body, item.part);
    }
    return true;
}
} // namespace NZyrEngine
