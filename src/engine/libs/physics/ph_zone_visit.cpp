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

// A cell's packed entries, as the walk hands them over (pointing into its grid's entry pool).
struct SCellRun
{
    const u32* entries;
    u32 count;
};

// The visited bit of a cluster of a fixed clustered body (beyond the whole bodies' words); true when it was set
// already or cannot be had. Kept out of the entry loop, which meets it rarely.
[[gnu::noinline]] bool ClusterSeen(CArray<u64>* visited, const CPhZone& zone, u32 index, u32 part)
{
    return TestAndSet(visited, PhVisitedBit(zone, static_cast<u16>(index), static_cast<u16>(part)));
}

// Reads the runs' entries, each run from its last entry to its first, and writes each candidate kept to room in
// that order; the number written. A whole body with a bounds copy (slots below tested) is dropped when its copy
// misses the query: it is then apart in every cell it lies in, so it need not be marked. Every other entry is kept
// once, by its visited bit (a whole body's bit is its index, PhVisitedBit's own rule). No body record is read.
[[gnu::noinline]] u32 ReadRuns(const SCellRun* runs, u32 runCount, const CQueryBounds& query, const SPhDop18* copies,
                               u32 tested, u32 used, CArray<u64>* visited, const CPhZone& zone, u32* room)
{
    u64* bits = visited->Data();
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
            u32 index = whole;
            if (whole < tested)
            {
                if (!query.Meets(copies[whole]))
                    continue;
            }
            else
            {
                index = candidate >> 16;
                const u32 part = candidate & 0xFFFF;
                if (index >= used)
                    continue;
                if (part != 0 && part != 0xFFFF)
                {
                    const bool seen = ClusterSeen(visited, zone, index, part);
                    bits = visited->Data();
                    if (seen)
                        continue;
                    room[written++] = candidate;
                    continue;
                }
            }
            const u64 mask = 1ull << (index % 64);
            if ((bits[index / 64] & mask) != 0)
                continue;
            bits[index / 64] |= mask;
            room[written++] = candidate;
        }
    }
    return written;
}

// CPhBody::IsSimulatedIn(&zone), its common case decided here from the body record alone: an enabled body without
// a parent outside a frame (or a fixed one). Every other body asks the full test.
bool IsSimulatedHere(const CPhBody& body, const CPhZone& zone, bool inFrame)
{
    if (body.self.index != kPhNoIndex && (body.params.behaviourFlags & CPhBody::kBehaviourDisabled) == 0 &&
        (!inFrame || body.IsFixed()) && (body.flags & CPhItem::kFlagEnabled) != 0 && body.parent.index == kPhNoIndex)
        return true;
    return body.IsSimulatedIn(&zone);
}

// Writes to found each candidate (in order) whose bounds meet dop, that passes the group mask maskA and type mask
// maskB and that is simulated in zone; the number written. A whole body with a finite bounds copy has passed its
// bounds test in the walk already (the copy equals its bounds); others test their own (or their cluster's) bounds.
u64 KeepFound(const CPhZone& zone, const u32* candidates, u64 count, const SPhDop18& dop, u32 maskA, u32 maskB,
              SPhBodyVisitItem* found)
{
    const SPhDop18* const copies = zone.bodyBoundsCopies.Data();
    const u64 copyCount = zone.bodyBoundsCopies.Count();
    const bool inFrame = (zone.zoneFlags & CPhZone::kZoneFlagInFrame) != 0;
    u64 kept = 0;
    for (u64 i = 0; i < count; ++i)
    {
        const u32 index = candidates[i] >> 16;
        const u16 part = static_cast<u16>(candidates[i] & 0xFFFF);
        const CPhBody* body = zone.bodies.At(index);
        const bool decided = part == 0xFFFF && index < copyCount && copies[index].min[0] > -kPhInfinity;
        // GetBounds returns a copy; only a fixed clustered body's bounds differ from the record's own.
        const bool overlaps = decided || (body->IsFixedClustered() ? SPhDop18::Overlaps(body->GetBounds(part), dop)
                                                                   : SPhDop18::Overlaps(body->bounds, dop));
        if (overlaps && PassesMasks(body, maskA, maskB) && IsSimulatedHere(*body, zone, inFrame))
        {
            found[kept].index = index;
            found[kept].serial = body->self.serial;
            found[kept].part = part;
            ++kept;
        }
    }
    return kept;
}
} // namespace

bool CPhZone::VisitBodiesInBox(const SPhDop18& dop, u32 categories, u32 maskA, u32 maskB, SPhBodyVisitBuffers* buffers,
                               PhBodyVisitor visit, void* context)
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
    const SPhDop18* copies = bodyBoundsCopies.Data();
    const u64 copyCount = bodyBoundsCopies.Count();
    // 2. The walk reads each cell's packed entries (its links' bodies, the list's order reversed) from its last
    // entry to its first, so that the candidates come in the order of a walk following one list after another,
    // each where the walk first meets it. The cells' runs of entries are gathered a batch at a time and read in one
    // tight loop, so that its state stays in registers instead of being set up again for each cell (a cell holds a
    // dozen entries or so); the kept ones are written into room made for all entries of the batch, and only those
    // kept are then counted in.
    const CQueryBounds query(dop);
    // Entries hold 16-bit body indices, so no more slots than that can have a copy tested.
    u32 tested = copyCount < used ? static_cast<u32>(copyCount) : used;
    if (tested > 0x10000u)
        tested = 0x10000u;
    bool fits = true;
    constexpr u32 kRunBatch = 64;
    SCellRun runs[kRunBatch];
    u32 runCount = 0;
    u64 runEntries = 0;
    const auto readRuns = [&]()
    {
        if (!buffers->candidates.Reserve(runEntries))
            fits = false;
        else
        {
            u32* const room = buffers->candidates.Data() + buffers->candidates.Count();
            buffers->candidates.AppendUnwritten(
                ReadRuns(runs, runCount, query, copies, tested, used, &buffers->visited, *this, room));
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
    // 3. The bodies left are read, and the found ones written into room made for all candidates, the rest given
    // back.
    const u64 count = buffers->candidates.Count();
    SPhBodyVisitItem* const found = buffers->items.AppendUnwritten(count);
    if (found == nullptr && count != 0)
        return false;
    const u64 kept = KeepFound(*this, buffers->candidates.Data(), count, dop, maskA, maskB, found);
    buffers->items.RemoveAt(kept, count - kept);
    // 4. The visitor runs only after the walk; a body it removed on the way is skipped (its handle no longer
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
