// The broad phase: candidate body pairs of a collision pass.
#include "physics/broad_phase.h"

#include "base/debug.h"
#include "memory/object_new.h"
#include "os/task_kernel.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// Items of the grids beyond the last task-kernel context: a thread without a context takes the last output.
u32 OutputsFor(CTaskScheduler* scheduler)
{
    return (scheduler != nullptr ? scheduler->GetContextCount() : 0) + 1;
}

bool HasState(const CPhBody* body, u32 flag)
{
    return (body->params.stateFlags & flag) != 0;
}

SPhDop18 Intersect(const SPhDop18& a, const SPhDop18& b)
{
    SPhDop18 out;
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        out.min[i] = a.min[i] > b.min[i] ? a.min[i] : b.min[i];
        out.max[i] = a.max[i] < b.max[i] ? a.max[i] : b.max[i];
    }
    return out;
}

SPhDop18 Lerp(const SPhDop18& a, const SPhDop18& b, f32 t)
{
    SPhDop18 out;
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        out.min[i] = (1.0f - t) * a.min[i] + t * b.min[i];
        out.max[i] = (1.0f - t) * a.max[i] + t * b.max[i];
    }
    return out;
}

SPhDop18 Union(const SPhDop18& a, const SPhDop18& b)
{
    SPhDop18 out;
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        out.min[i] = a.min[i] < b.min[i] ? a.min[i] : b.min[i];
        out.max[i] = a.max[i] > b.max[i] ? a.max[i] : b.max[i];
    }
    return out;
}

bool IsEmptyRegion(const SPhDop18& d)
{
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
        if (!(d.max[i] >= d.min[i]))
            return true;
    return false;
}

// Narrows [t0, t1] by the times at which the gap g (positive: apart) closes or opens.
void NarrowByGap(f32 g0, f32 g1, f32* t0, f32* t1)
{
    if (std::fabs(g0 - g1) <= 1.1920929e-7f)
        return;
    const f32 t = g0 / (g0 - g1);
    if (g0 > 0.0f)
        *t0 = *t0 > t ? *t0 : t;
    else if (g1 > 0.0f)
        *t1 = *t1 < t ? *t1 : t;
}
} // namespace

void SPhBroadWorkerOutput::Clear()
{
    keys.Clear();
    pairs.Clear();
    searches.Clear();
    for (u32& head : buckets)
        head = kNoKey;
}

CPhBroadPhase::CPhBroadPhase(CPhZone* zone) : m_zone(zone), m_allocator(GetCurrentAllocator())
{
    const u32 n = OutputsFor(NPhDispatchDetail::ActiveScheduler());
    for (u32 i = 0; i < n; ++i)
    {
        SPhBroadWorkerOutput* out = NewWith<SPhBroadWorkerOutput>(m_allocator);
        if (out == nullptr || m_outputs.Add(out) == nullptr)
        {
            DeleteWith(m_allocator, out);
            break;
        }
        out->keys.Reserve(4096);
        out->pairs.Reserve(4096);
        out->Clear();
    }
}

CPhBroadPhase::~CPhBroadPhase()
{
    for (SPhBroadWorkerOutput* out : m_outputs)
        DeleteWith(m_allocator, out);
    m_outputs.Free();
    m_candidates.Free();
    m_pairLists.Free();
}

bool CPhBroadPhase::CellIndex(f32 p, f32 origin, f32 inverseCellSize, i64* out)
{
    const f64 c = std::floor((static_cast<f64>(p) - origin) * inverseCellSize);
    if (std::isnan(c))
        return false;
    // One short of the 32-bit ends, so that the box of a clamped cell (its index plus one) is still formed.
    const f64 lo = -2147483647.0;
    const f64 hi = 2147483646.0;
    *out = static_cast<i64>(c < lo ? lo : (c > hi ? hi : c));
    return true;
}

SPhDop18 CPhBroadPhase::SweptOverlap(const SPhDop18& a0, const SPhDop18& a1, const SPhDop18& b0,
                                     const SPhDop18& b1)
{
    f32 t0 = 0.0f;
    f32 t1 = 1.0f;
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        if ((b0.min[i] > a0.max[i] && b1.min[i] > a1.max[i]) || (b0.max[i] < a0.min[i] && b1.max[i] < a1.min[i]))
            return SPhDop18();
        NarrowByGap(b0.min[i] - a0.max[i], b1.min[i] - a1.max[i], &t0, &t1);
        NarrowByGap(a0.min[i] - b0.max[i], a1.min[i] - b1.max[i], &t0, &t1);
    }
    if (!(t1 > t0))
        return SPhDop18();
    const SPhDop18 a = Union(Lerp(a0, a1, t0), Lerp(a0, a1, t1));
    const SPhDop18 b = Union(Lerp(b0, b1, t0), Lerp(b0, b1, t1));
    return Intersect(a, b);
}

void CPhBroadPhase::AdvanceStamp()
{
    u32 counter = m_stamp & ~kStampSwept;
    counter = counter >= kStampMax ? 1u : counter + 1u;
    m_stamp = counter | ((m_options & kOptionSwept) != 0 ? kStampSwept : 0u);
}

void CPhBroadPhase::RepartitionArena()
{
    m_zone->largeBlocks.Recut(kPageBytes);
}

SPhBroadWorkerOutput* CPhBroadPhase::OutputOfThread()
{
    const u32 last = static_cast<u32>(m_outputs.Count()) - 1;
    CTaskKernel* kernel = GetThreadTaskKernel();
    if (kernel == nullptr || kernel->GetScheduler() != NPhDispatchDetail::ActiveScheduler() || kernel->GetIndex() >= last)
        return m_outputs[last];
    return m_outputs[kernel->GetIndex()];
}

void CPhBroadPhase::Run()
{
    Search(false);
}

void CPhBroadPhase::Search(bool exhaustive)
{
    CPhZone* zone = m_zone;
    CAllocatorScope scope(zone->allocator != nullptr ? zone->allocator : GetCurrentAllocator());
    CTaskScheduler* scheduler = NPhDispatchDetail::ActiveScheduler();
    // A scheduler with more contexts than at construction gets its outputs now, before any participant runs.
    for (u32 n = OutputsFor(scheduler); m_outputs.Count() < n;)
    {
        SPhBroadWorkerOutput* out = NewWith<SPhBroadWorkerOutput>(m_allocator);
        if (out == nullptr || m_outputs.Add(out) == nullptr)
        {
            DeleteWith(m_allocator, out);
            break;
        }
        out->Clear();
    }
    if (m_outputs.IsEmpty())
        return;
    RepartitionArena();
    for (SPhBroadWorkerOutput* out : m_outputs)
        out->Clear();
    m_candidates.Clear();
    m_pairLists.Clear();
    AdvanceStamp();
    m_lastSearched = 0;
    if (exhaustive)
    {
        m_lastSearched = zone->bodies.GetUsedCount();
        ParallelFor(
            scheduler, [this](u32 i) { SearchBody(i, i, true, true); }, zone->bodies.GetUsedCount(), 1,
            "ph|broad|searchexhaustive");
    }
    else
    {
        // Every listed body knows its place in the list, which orders the pairs of two awake bodies.
        const CArray<u32>& active = zone->activeBodies;
        // A compact copy per body slot (kOffList when not listed) keeps the pair test off the body records.
        const u32 offList = kOffList;
        m_listPositions.Clear();
        m_listPositions.AppendCopies(&offList, zone->bodies.GetUsedCount());
        for (u64 i = 0; i < active.Count(); ++i)
            SetListPosition(active[i], i);
        m_lastSearched = static_cast<u32>(active.Count());
        // The zone's search marks, when fresh, hold each listed body's activity flag: a body without it is passed
        // over without reading its record. In home blocks cut as the per-body loops over the active list cut
        // theirs, so a worker searches from the bodies whose records it stepped.
        const u8* marks =
            zone->searchMarksFresh && zone->searchMarks.Count() == active.Count() ? zone->searchMarks.Data() : nullptr;
        HomedParallelFor(
            scheduler,
            [this, marks](u32 i)
            {
                if (marks == nullptr)
                {
                    SearchBody(m_zone->activeBodies[i], i, false, true);
                    return;
                }
#ifndef NDEBUG
                // A mark stands for the flag itself; checked where reading the body costs nothing that matters.
                ZYR_ASSERT((marks[i] != 0) == HasState(m_zone->bodies.At(m_zone->activeBodies[i]),
                                                       CPhBody::kStateActiveSearch));
#endif
                if (marks[i] != 0)
                    SearchBody(m_zone->activeBodies[i], i, false, false);
            },
            static_cast<u32>(active.Count()), PhBodyHomeBlock(static_cast<u32>(active.Count())),
            "ph|broad|searchbyactv");
        if ((m_options & kOptionWakeAndRepeat) != 0)
        {
            // Wake both bodies of every pair found so far; a body that woke joins the active list, so the solve
            // steps it in this frame (a sleeping body is never moved), and starts its step as the listed bodies
            // did (forces, sweep start, prediction): a body that fell asleep at this frame's start would otherwise
            // sweep last frame's motion under the bodies resting on it; search those bodies, until none wakes.
            for (u64 searched = active.Count();;)
            {
                for (SPhBroadWorkerOutput* out : m_outputs)
                    for (const SPhBroadPair& pair : out->pairs)
                        for (u16 index : {pair.bodyA, pair.bodyB})
                        {
                            CPhBody* body = zone->bodies.At(index);
                            if (!body->IsAsleep())
                                continue;
                            body->Wake(false, false);
                            if (!body->IsAsleep() && zone->CollectBodyOnce(body, &zone->activeBodies))
                            {
                                body->BeginFrame();
                                body->DampAndPredict();
                            }
                        }
                if (active.Count() == searched)
                    break;
                for (u64 i = searched; i < active.Count(); ++i)
                {
                    SetListPosition(active[i], i);
                    SearchBody(active[i], static_cast<u32>(i), false, false);
                }
                searched = active.Count();
            }
        }
    }
    MergeOutputs();
}

void CPhBroadPhase::MergeOutputs()
{
    // Each body is searched by one participant, so the search numbers of two outputs never meet, and sorting the
    // (number, place) keys, which are all distinct, keeps every body's pairs in the order it found them.
    m_gathered.Clear();
    m_mergeKeys.Clear();
    for (SPhBroadWorkerOutput* out : m_outputs)
    {
        const u64 n = out->pairs.Count() < out->searches.Count() ? out->pairs.Count() : out->searches.Count();
        for (u64 j = 0; j < n; ++j)
        {
            const u64 place = m_gathered.Count();
            if (m_gathered.Add(out->pairs[j]) == nullptr)
                break;
            if (m_mergeKeys.Add((u64(out->searches[j]) << 32) | place) == nullptr)
            {
                m_gathered.RemoveAt(place);
                break;
            }
        }
    }
    std::sort(m_mergeKeys.begin(), m_mergeKeys.end());
    m_candidates.Reserve(m_gathered.Count());
    m_pairLists.Reserve(m_gathered.Count());
    SPhPairLists blank = {};
    for (u64 key : m_mergeKeys)
    {
        if (m_candidates.Add(m_gathered[key & 0xFFFFFFFFu]) == nullptr)
            break;
        SPhPairLists* lists = m_pairLists.Add(blank);
        if (lists != nullptr)
            lists->Bind(&m_zone->largeBlocks);
    }
    // Both arrays are parallel: a failed growth leaves them at the shorter count.
    while (m_candidates.Count() > m_pairLists.Count())
        m_candidates.RemoveAt(m_candidates.Count() - 1);
}

void CPhBroadPhase::SetListPosition(u32 index, u64 position)
{
    CPhBody* body = m_zone->bodies.At(index);
    body->listStamp = m_zone->frameNumber;
    body->listPosition = position;
    if (index < m_listPositions.Count())
        m_listPositions[index] = position < kOffList ? static_cast<u32>(position) : kOffList - 1;
}

void CPhBroadPhase::SearchBody(u32 index, u32 order, bool exhaustive, bool testActivity)
{
    const CPhBody* body = m_zone->bodies.At(index);
    if (exhaustive)
    {
        if (!body->IsSimulated() ||
            HasState(body, CPhBody::kStateFixed | CPhBody::kStateKinematic | CPhBody::kStateSkinDriven))
            return;
    }
    else if (testActivity && !HasState(body, CPhBody::kStateActiveSearch))
        return;
    const CPhSpatialHash* lattice = m_zone->grids.grids[SPhZoneHashSet::kDynamic];
    if (lattice == nullptr)
        return;
    SPhBroadWorkerOutput* out = OutputOfThread();
    out->search = order;
    const CPhSpatialHash* searched[3] = {m_zone->grids.grids[SPhZoneHashSet::kStatic],
                                         m_zone->grids.grids[SPhZoneHashSet::kSleeping],
                                         m_zone->grids.grids[SPhZoneHashSet::kDynamic]};
    const SVisit visit = VisitOf(body, exhaustive);
    WalkCells(*lattice, body->bounds, searched, 3, [&](const SPhGridCellKey& key) { VisitCell(out, visit, key); });
}

CPhBroadPhase::SVisit CPhBroadPhase::VisitOf(const CPhBody* body, bool exhaustive) const
{
    SVisit visit;
    visit.self = static_cast<u16>(body->self.index);
    // A body off the active list (kOffList) is not searched itself, so it is paired from here.
    visit.mine = exhaustive ? 0 : visit.self < m_listPositions.Count() ? m_listPositions[visit.self] : kOffList;
    visit.exhaustive = exhaustive;
    const bool staticOnly = (m_options & kOptionStaticOnly) != 0;
    const bool searches[3] = {(m_options & kOptionSearchStatic) != 0,
                              !staticOnly && (m_options & kOptionSearchSleeping) != 0,
                              !staticOnly && (m_options & kOptionSearchDynamic) != 0};
    for (u32 slot = 0; slot < 3; ++slot)
    {
        const CPhSpatialHash* grid = m_zone->grids.grids[slot];
        visit.grids[slot] = searches[slot] && grid != nullptr && grid->GetCellCount() != 0 ? grid : nullptr;
    }
    return visit;
}

void CPhBroadPhase::VisitCell(SPhBroadWorkerOutput* out, const SVisit& visit, const SPhGridCellKey& key)
{
    const u16 self = visit.self;
    auto each = [&](u32 slot, auto&& accept)
    {
        const CPhSpatialHash* grid = visit.grids[slot];
        if (grid == nullptr)
            return;
        const SPhGridCell* cell = grid->FindCell(key);
        if (cell == nullptr)
            return;
        const CArray<SPhGridLink>& links = grid->GetLinks();
        for (u32 l = cell->first; l != CPhSpatialHash::kNone; l = links[l].next)
        {
            const SPhGridLink& link = links[l];
            if (link.id != self && accept(link.id))
                TestPair(out, self, link.id, link.extra);
        }
    };
    auto any = [](u16) { return true; };
    if (visit.exhaustive)
        each(SPhZoneHashSet::kDynamic, any);
    else
        each(SPhZoneHashSet::kDynamic,
             [&](u16 other) { return other >= m_listPositions.Count() || m_listPositions[other] > visit.mine; });
    each(SPhZoneHashSet::kSleeping, any);
    each(SPhZoneHashSet::kStatic, any);
}

void CPhBroadPhase::TestPair(SPhBroadWorkerOutput* out, u16 a, u16 b, u16 kind)
{
    if (b < a)
    {
        const u16 t = a;
        a = b;
        b = t;
    }
    const u16 x = static_cast<u16>(b ^ kind);
    const u32 bucket = (static_cast<u32>(x >> 4) ^ static_cast<u32>(static_cast<u16>(x << 4)) ^ (a & 0xFFu)) & 0xFFu;
    for (u32 k = out->buckets[bucket]; k != SPhBroadWorkerOutput::kNoKey; k = out->keys[k].next)
    {
        const SPhBroadKey& key = out->keys[k];
        if (key.bodyA == a && key.bodyB == b && key.kind == kind)
            return;
    }
    if (out->keys.Add(SPhBroadKey{a, b, kind, 0, out->buckets[bucket]}) == nullptr)
        return;
    out->buckets[bucket] = static_cast<u32>(out->keys.Count() - 1);
    CPhBody* A = m_zone->bodies.At(a);
    CPhBody* B = m_zone->bodies.At(b);
    // CanCollide turns away a body that is not simulated.
    if (!m_zone->CanCollide(A, B, kind == 0xFFFF ? -1 : kind))
        return;
    SPhDop18 region;
    const u32 teleported = CPhBody::kStateTeleported;
    if ((m_options & kOptionSwept) == 0 || A->IsFixed() || B->IsFixed() || HasState(A, teleported) ||
        HasState(B, teleported))
        region = Intersect(A->GetBounds(kind), B->GetBounds(kind));
    else
        region = SweptOverlap(A->stepStartBounds, A->previousBounds, B->stepStartBounds, B->previousBounds);
    if (IsEmptyRegion(region))
        return;
    if (out->pairs.Add(SPhBroadPair{a, b, kind, 0, region}) != nullptr && out->searches.Add(out->search) == nullptr)
        out->pairs.RemoveAt(out->pairs.Count() - 1);
}
} // namespace NZyrEngine
