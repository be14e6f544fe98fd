// Box visits over the zone's body grids: the walk keeps each body (or level-body cluster) once, by a visited bit in
// the caller's buffers, and writes those found in walk order; the visitor runs only after the walk.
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
// when the deciding word's bit 31 is set. The query's side is worked out once; masks without bits 0-30 (the common
// query) leave only the category's bit 31 and the type mask's to decide.
class CVisitMasks
{
public:
    CVisitMasks(u32 maskA, u32 maskB)
        : m_group(maskA & 0x7FFFFFFFu), m_type(maskB & 0x7FFFFFFFu), m_typeWanted((maskB >> 31) != 0),
          m_plain(m_group == 0 && m_type == 0)
    {
    }
    bool Pass(const CPhBody& body) const
    {
        if (m_plain)
            return (body.collisionCategory >> 31) == 0 && !m_typeWanted;
        const bool group = (body.collisionCategory & m_group) != 0;
        if (group != ((body.collisionCategory >> 31) != 0))
            return false;
        return ((body.collisionMask & m_type) != 0) == m_typeWanted;
    }

private:
    u32 m_group;
    u32 m_type;
    bool m_typeWanted;
    bool m_plain;
};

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
// SPhDop18::Overlaps(copy, query) in two steps (axes 0-3, then 4-8), four axes at a time where vectors are had, with
// the same ordered compares (a NaN bound fails them).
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
    // Axes 0-3: a body apart from the query is nearly always apart on x, y or z.
    bool MeetsFirst(const SPhDop18& a) const
    {
#if defined(__SSE2__)
        const __m128 first =
            _mm_and_ps(_mm_cmpge_ps(m_max0, _mm_loadu_ps(a.min)), _mm_cmpge_ps(_mm_loadu_ps(a.max), m_min0));
        return _mm_movemask_ps(first) == 0xF;
#else
        for (u32 i = 0; i < 4; ++i)
            if (!(m_query.max[i] >= a.min[i] && a.max[i] >= m_query.min[i]))
                return false;
        return true;
#endif
    }
    // Axes 4-8.
    bool MeetsRest(const SPhDop18& a) const
    {
#if defined(__SSE2__)
        const __m128 second =
            _mm_and_ps(_mm_cmpge_ps(m_max1, _mm_loadu_ps(a.min + 4)), _mm_cmpge_ps(_mm_loadu_ps(a.max + 4), m_min1));
        return _mm_movemask_ps(second) == 0xF && m_query.max[8] >= a.min[8] && a.max[8] >= m_query.min[8];
#else
        for (u32 i = 4; i < 9; ++i)
            if (!(m_query.max[i] >= a.min[i] && a.max[i] >= m_query.min[i]))
                return false;
        return true;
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

// A cell's packed entries, as the walk hands them over (pointing into its grid's entry pool).
struct SCellRun
{
    const u32* entries;
    u32 count;
};

// What one visit's walk reads and marks: the zone, the query, the bounds copies (slots below tested have one) and the
// visited bits (words for every slot below tested are there).
struct SVisitScan
{
    const CPhZone* zone;
    const SPhDop18* dop;
    const SPhDop18* copies;
    u32 tested;
    u32 used;
    bool inFrame;
    CVisitMasks masks;
    CArray<u64>* visited;
};

// The visited bit of a cluster of a fixed clustered body, or of a whole body without a bounds copy; true when it was
// set already or cannot be had. Kept out of the entry loop, which meets it rarely.
[[gnu::noinline]] bool BitSeen(CArray<u64>* visited, const CPhZone& zone, u32 index, u32 part)
{
    return TestAndSet(visited, PhVisitedBit(zone, static_cast<u16>(index), static_cast<u16>(part)));
}

// Whether the body of candidate (its slot and sub-index; serial 1 when its bounds copy decided the overlap) is kept:
// it passes the masks, is simulated in the zone and its bounds (a fixed clustered body's: the cluster's) meet the
// query, the last not asked when the bounds copy decided it.
bool Keep(const SVisitScan& scan, const SPhBodyVisitItem& candidate)
{
    const CPhBody* body = scan.zone->bodies.At(candidate.index);
    // GetBounds returns a copy; only a fixed clustered body's bounds differ from the record's own.
    const bool overlaps = candidate.serial != 0 ||
                          (body->IsFixedClustered() ? SPhDop18::Overlaps(body->GetBounds(candidate.part), *scan.dop)
                                                    : SPhDop18::Overlaps(body->bounds, *scan.dop));
    return overlaps && scan.masks.Pass(*body) && body->IsSimulatedIn(scan.zone, scan.inFrame);
}

// Loads into the cache the parts of the body record of slot index that Keep reads: the header's line, which holds
// the collision filter too, and the line of params with the state and behaviour flags.
void PrefetchBody(const CPhZone& zone, u32 index)
{
    const CPhBody* body = zone.bodies.At(index);
    __builtin_prefetch(&body->self);
    __builtin_prefetch(&body->params.behaviourFlags);
}

// Keeps of the count candidates at items those that Keep takes, in their order, with their serials; the number kept.
// Their body records were asked into the cache as the walk found them.
[[gnu::noinline]] u32 KeepCandidates(const SVisitScan& scan, SPhBodyVisitItem* items, u32 count)
{
    u32 kept = 0;
    for (u32 i = 0; i < count; ++i)
    {
        const SPhBodyVisitItem candidate = items[i];
        if (!Keep(scan, candidate))
            continue;
        items[kept] = candidate;
        items[kept].serial = scan.zone->bodies.At(candidate.index)->self.serial;
        ++kept;
    }
    return kept;
}

// Writes to *found the candidate of slot index with sub-index part, and asks its body record into the cache (the
// records lie apart, a cache miss or more each, and are read only once the walk is over); decided tells that its
// bounds copy met the query. The number written (1).
u32 Candidate(const CPhZone& zone, u32 index, u16 part, bool decided, SPhBodyVisitItem* found)
{
    PrefetchBody(zone, index);
    found->index = index;
    found->serial = decided ? 1 : 0;
    found->part = part;
    return 1;
}

// Reads the runs' entries, each run from its last entry to its first, writes the candidates found to room in that
// order and keeps there those whose body records pass (KeepCandidates); the number kept. A whole body with a bounds
// copy is dropped when its copy misses the query (it is then apart in every cell it lies in, so it need not be marked),
// and is read only the first time its copy meets it; a copy spanning all space (a clustered body's) leaves the test to
// the body's own bounds. Every other entry is kept once, by the mark of its copy (a whole body's) or its visited bit.
[[gnu::noinline]] u32 ReadRuns(const SCellRun* runs, u32 runCount, const CQueryBounds& query, const SVisitScan& scan,
                               SPhBodyVisitItem* room)
{
    // Held in registers: the stores of bits could otherwise be taken to change them.
    const SPhDop18* const copies = scan.copies;
    const u32 tested = scan.tested;
    u64* bits = scan.visited->Data();
    u32 written = 0;
    for (u32 r = 0; r < runCount; ++r)
    {
        const u32* const first = runs[r].entries;
        for (const u32* entry = first + runs[r].count; entry != first;)
        {
            const u32 candidate = *--entry;
            // The entry's halves swapped, plus 0x10000: a whole body's entry (sub-index 0xFFFF) becomes its index,
            // every other entry a number of 0x10000 or more, so one compare finds a whole body with a copy.
            const u32 whole = ((candidate << 16) | (candidate >> 16)) + 0x10000u;
            if (whole < tested)
            {
                const SPhDop18& copy = copies[whole];
                const u64 bit = 1ull << (whole % 64);
                if (!query.MeetsFirst(copy) || (bits[whole / 64] & bit) != 0 || !query.MeetsRest(copy))
                    continue;
                bits[whole / 64] |= bit;
                written += Candidate(*scan.zone, whole, 0xFFFF, copy.min[0] > -kPhInfinity, room + written);
                continue;
            }
            const u32 index = candidate >> 16;
            const u16 part = static_cast<u16>(candidate & 0xFFFF);
            if (index >= scan.used)
                continue;
            if ((part == 0 || part == 0xFFFF) && index < tested)
            {
                const u64 bit = 1ull << (index % 64);
                if ((bits[index / 64] & bit) != 0)
                    continue;
                bits[index / 64] |= bit;
            }
            else
            {
                // The words may grow (and move) for a cluster's bit.
                const bool seen = BitSeen(scan.visited, *scan.zone, index, part);
                bits = scan.visited->Data();
                if (seen)
                    continue;
            }
            written += Candidate(*scan.zone, index, part, false, room + written);
        }
    }
    return KeepCandidates(scan, room, written);
}
} // namespace

bool CPhZone::VisitBodiesInBox(const SPhDop18& dop, u32 categories, u32 maskA, u32 maskB, SPhBodyVisitBuffers* buffers,
                               PhBodyVisitor visit, void* context)
{
    if (buffers == nullptr || visit == nullptr)
        return false;
    buffers->items.Clear();
    // 1. Each body (or cluster) is kept once, by a visited bit (a whole body's bit is its slot, PhVisitedBit's own
    // rule), cleared per query. The bits live in the caller's buffers, not the zone, so visits of one zone with
    // buffers of their own may run at once. Whole bodies whose packed bounds copy misses the query are dropped before
    // any body record is read (the copy equals the body's bounds; a clustered body's copy spans all space, so its own
    // bounds decide).
    const u32 used = bodies.GetUsedCount();
    const u64 copyCount = bodyBoundsCopies.Count();
    // Entries hold 16-bit body indices, so no more slots than that can have a copy tested.
    u32 tested = copyCount < used ? static_cast<u32>(copyCount) : used;
    if (tested > 0x10000u)
        tested = 0x10000u;
    const u64 words = (static_cast<u64>(tested) + 63) / 64;
    if (buffers->visited.Count() < words &&
        buffers->visited.AppendUnwritten(words - buffers->visited.Count()) == nullptr)
        return false;
    if (!buffers->visited.IsEmpty())
        std::memset(buffers->visited.Data(), 0, buffers->visited.Count() * sizeof(u64));
    const SVisitScan scan = {this,
                             &dop,
                             bodyBoundsCopies.Data(),
                             tested,
                             used,
                             (zoneFlags & kZoneFlagInFrame) != 0,
                             CVisitMasks(maskA, maskB),
                             &buffers->visited};
    // 2. The walk reads each cell's packed entries (its links' bodies, the list's order reversed) from its last
    // entry to its first, so that the bodies come in the order of a walk following one list after another, each
    // where the walk first meets it. The cells' runs of entries are gathered a batch at a time and read in one
    // tight loop, so that its state stays in registers instead of being set up again for each cell (a cell holds a
    // dozen entries or so); the bodies found are written into room made for all entries of the batch, and only
    // those are then counted in. The body records are read here, as no visitor has run yet.
    const CQueryBounds query(dop);
    bool fits = true;
    constexpr u32 kRunBatch = 64;
    SCellRun runs[kRunBatch];
    u32 runCount = 0;
    u64 runEntries = 0;
    const auto readRuns = [&]()
    {
        if (!buffers->items.Reserve(runEntries))
            fits = false;
        else
        {
            SPhBodyVisitItem* const room = buffers->items.Data() + buffers->items.Count();
            buffers->items.AppendUnwritten(ReadRuns(runs, runCount, query, scan, room));
        }
        runCount = 0;
        runEntries = 0;
    };
    const ErrCode walked = QueryBoxCells(dop, categories,
                                         [&](const SPhGridCellKey&, const CPhSpatialHash& grid, const SPhGridCell& cell)
                                         {
                                             u32 n = 0;
                                             const u32* entries = grid.GetCellEntries(&cell, &n);
                                             if (n == 0)
                                                 return;
                                             runs[runCount++] = SCellRun{entries, n};
                                             runEntries += n;
                                             if (runCount == kRunBatch)
                                                 readRuns();
                                         });
    if (runCount != 0)
        readRuns();
    if (walked != kOk)
    {
        ErrCode released = walked;
        ReleaseError(&released);
        return false;
    }
    if (!fits)
        return false;
    // 3. The visitor runs only after the walk; a body it removed on the way is skipped (its handle no longer
    // resolves in this zone's pool).
    // The slot is looked up again for each, as a visitor may have added bodies (moving the records).
    for (u64 i = 0; i < buffers->items.Count(); ++i)
    {
        const SPhBodyVisitItem& item = buffers->items[i];
        if (item.index >= bodies.GetUsedCount())
            continue;
        CPhBody* body = bodies.At(item.index);
        if (body->self.index != kPhNoIndex && body->self.serial == item.serial)
            visit(context, body, item.part);
    }
    return true;
}
} // namespace NZyrEngine
