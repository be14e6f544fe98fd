#include "physics/ph_narrow_pipeline.h"

#include "physics/contact_records.h"
#include "physics/contact_moving_points.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"

#include "physics/ph_zone.h"
#include "physics/sweep_reject.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Fewest new entries the workers turn into candidates (fewer: one item on the calling thread).
constexpr u32 kSyncChunk = 2048;

// Makes candidate i from entry i alone.
void MakeCandidate(SPhCollisionCandidate* out, const SPhNarrowEntry& in)
{
    SPhCollisionCandidate* candidate = new (out) SPhCollisionCandidate;
    candidate->bodyA = in.bodyA;
    candidate->bodyB = in.bodyB;
    candidate->featureA = in.featureA;
    candidate->featureB = in.featureB;
}

// Candidates for the entries of both tables added since the last sync. Candidate i is made from entry i alone:
// the workers write them in place. A restored cache brings a pile's whole set at once: then the loop runs over
// the collision set's chunks (plain entries, then edge ones) in the set's home blocks, so a worker writes the
// candidates of the records it restored and evaluates; a chunk makes those of its entries that are new.
void Sync(const CArray<SPhNarrowEntry>& plainEntries, const CArray<SPhNarrowEntry>& edgeEntries,
          CArray<SPhCollisionCandidate>* plain, CArray<SPhCollisionCandidate>* edges)
{
    struct STable
    {
        const SPhNarrowEntry* in = nullptr;
        SPhCollisionCandidate* out = nullptr;
        u32 first = 0;
        u32 end = 0;
    } tables[2];
    const CArray<SPhNarrowEntry>* entries[2] = {&plainEntries, &edgeEntries};
    CArray<SPhCollisionCandidate>* candidates[2] = {plain, edges};
    u64 fresh = 0;
    for (u32 t = 0; t < 2; ++t)
    {
        const u64 first = candidates[t]->Count();
        const u64 n = entries[t]->Count();
        // Where the table's fresh entries sit in the set (none fresh: where its entries end).
        tables[t].first = tables[t].end = static_cast<u32>(std::min<u64>(n, 0xFFFFFFFFu));
        if (n <= first)
            continue;
        if (n > 0xFFFFFFFFu || candidates[t]->AppendUnwritten(n - first) == nullptr)
        {
            // Without the room at once: one at a time, as far as the room goes.
            for (u64 i = first; i < n; ++i)
            {
                if (candidates[t]->AppendUnwritten(1) == nullptr)
                    break;
                MakeCandidate(&candidates[t]->Last(), (*entries[t])[i]);
            }
            continue;
        }
        tables[t] = {entries[t]->Data(), candidates[t]->Data(), static_cast<u32>(first), static_cast<u32>(n)};
        fresh += n - first;
    }
    if (fresh == 0)
        return;
    // Set place p: plain entry p below the plain count, else edge entry p - plain.
    const u64 setSize = u64(tables[0].end) + tables[1].end;
    const bool homed = fresh > kSyncChunk && setSize <= 0xFFFFFFFFu;
    const u32 chunks = homed ? static_cast<u32>((setSize + kPhSetChunk - 1) / kPhSetChunk) : 0;
    const u32 seam = tables[0].end;
    const auto sync = [tables, seam](u32 first, u32 end)
    {
        for (u32 t = 0; t < 2; ++t)
        {
            const u32 base = t == 0 ? 0 : seam;
            const STable& table = tables[t];
            const u32 from = std::max(first, base + table.first);
            const u32 to = std::min(end, base + table.end);
            for (u32 p = from; p < to; ++p)
            {
                MakeCandidate(table.out + (p - base), table.in[p - base]);
            }
        }
    };
    if (!homed)
    {
        ParallelFor(
            GetTaskScheduler(), [&sync, seam, &tables](u32) { sync(0, seam + tables[1].end); }, 1, 1,
            "ph|narrow|candidates");
        return;
    }
    const u32 size = static_cast<u32>(setSize);
    HomedParallelFor(
        GetTaskScheduler(),
        [&sync, size](u32 chunk)
        {
            const u32 first = chunk * kPhSetChunk;
            sync(first, size - first < kPhSetChunk ? size : first + kPhSetChunk);
        },
        chunks, PhSetHomeBlock(chunks), "ph|narrow|candidates");
}
} // namespace

void CPhNarrowPipeline::ClearOutput()
{
    if (m_pipeline.narrow != nullptr)
        m_pipeline.narrow->ResetFrame();
    m_plain.Clear();
    m_edges.Clear();
    m_plainHeads.Clear();
    RenewMemos();
}

void CPhNarrowPipeline::RenewMemos()
{
    if (++m_generation == 0)
    {
        // Wrapped: no memo of an older generation may match again.
        m_plainMemos.Clear();
        m_edgeMemos.Clear();
        m_generation = 1;
    }
    ExtendMemos();
}

void CPhNarrowPipeline::ExtendMemos()
{
    if (m_pipeline.narrow == nullptr)
        return;
    const SSweepMemo stale;
    const u64 plain = m_pipeline.narrow->GetParticleTriangleContacts().Count();
    const u64 edges = m_pipeline.narrow->GetEdgeEdgeContacts().Count();
    // Without room a record has no memo and is searched every time.
    if (m_plainMemos.Count() < plain)
        (void)m_plainMemos.AppendCopies(&stale, plain - m_plainMemos.Count());
    if (m_edgeMemos.Count() < edges)
        (void)m_edgeMemos.AppendCopies(&stale, edges - m_edgeMemos.Count());
}

void CPhNarrowPipeline::ExtendHeads()
{
    if (m_pipeline.narrow == nullptr)
        return;
    const CArray<SPhParticleTriangleContact>& records = m_pipeline.narrow->GetParticleTriangleContacts();
    const u64 n = records.Count();
    if (n < m_plainHeads.Count())
        m_plainHeads.Clear();
    const u64 first = m_plainHeads.Count();
    // Without the room the heads stay as they are and the records past them have none.
    if (n == first || n > 0xFFFFFFFFu || !m_plainHeads.Resize(n))
        return;
    const SPhParticleTriangleContact* in = records.Data();
    SPhContactHead* out = m_plainHeads.Data();
    const CPhZone* zone = m_pipeline.narrow->GetZone();
    const auto fill = [in, out, zone](u64 from, u64 to)
    {
        for (u64 i = from; i < to; ++i)
            out[i] = SPhContactHead::Of(in[i], zone);
    };
    // The plain records are the set's first places: the heads go out in the set's home blocks, as the candidates
    // do, so a worker writes the heads it evaluates.
    const u64 setSize = n + m_edges.Count();
    if (n - first <= kSyncChunk || setSize > 0xFFFFFFFFu)
    {
        fill(first, n);
        return;
    }
    const u32 chunks = static_cast<u32>((setSize + kPhSetChunk - 1) / kPhSetChunk);
    HomedParallelFor(
        GetTaskScheduler(),
        [&fill, first, n](u32 chunk)
        {
            const u64 from = std::max<u64>(first, u64(chunk) * kPhSetChunk);
            const u64 to = std::min<u64>(n, u64(chunk) * kPhSetChunk + kPhSetChunk);
            if (from < to)
                fill(from, to);
        },
        chunks, PhSetHomeBlock(chunks), "ph|narrow|heads");
}

void CPhNarrowPipeline::Run(CPhZone*, const u32 (&switches)[8])
{
    if (m_pipeline.broad == nullptr || m_pipeline.mid == nullptr || m_pipeline.narrow == nullptr)
        return;
    // A sleeping body is not moved by the solve: a pass that may wake bodies wakes the sleeping side of every
    // pair it finds, so the contact moves a body that the solve steps.
    const u32 wake = switches[kSwitchWake] != 0 ? CPhBroadPhase::kOptionWakeAndRepeat : 0u;
    m_pipeline.broad->SetOptions(CPhBroadPhase::kOptionSwept | CPhBroadPhase::kOptionSearchDynamic |
                                 CPhBroadPhase::kOptionSearchSleeping | CPhBroadPhase::kOptionSearchStatic | wake);
    m_pipeline.RunPass();
    Sync(m_pipeline.narrow->GetParticleTriangleEntries(), m_pipeline.narrow->GetEdgeEdgeEntries(), &m_plain, &m_edges);
    ExtendHeads();
    // A pass only appends records: the earlier records keep their memos (a search of one reads nothing the pass
    // writes), and a new record's memo slot was last written before the generation began, while the records
    // were fewer, so it cannot match.
    ExtendMemos();
}

void CPhNarrowPipeline::RestoreCache()
{
    if (m_pipeline.narrow == nullptr)
        return;
    m_pipeline.narrow->RestoreCache();
    Sync(m_pipeline.narrow->GetParticleTriangleEntries(), m_pipeline.narrow->GetEdgeEdgeEntries(), &m_plain, &m_edges);
    ExtendHeads();
    RenewMemos();
}

void CPhNarrowPipeline::SaveCache()
{
    if (m_pipeline.narrow != nullptr)
        m_pipeline.narrow->SaveCache();
}

void CPhNarrowPipeline::ClearSavedCaches()
{
    if (m_pipeline.narrow != nullptr)
        m_pipeline.narrow->ClearSavedCaches();
}

u32 CPhNarrowPipeline::GetCandidateCount(bool edge) const
{
    return static_cast<u32>(edge ? m_edges.Count() : m_plain.Count());
}

const SPhCollisionCandidate* CPhNarrowPipeline::GetCandidates(bool edge) const
{
    return edge ? m_edges.Data() : m_plain.Data();
}

SPhCollisionCandidate* CPhNarrowPipeline::GetCandidate(u32 pairRef)
{
    CArray<SPhCollisionCandidate>& list = (pairRef & kPhEdgePairBit) != 0 ? m_edges : m_plain;
    const u32 index = pairRef & ~kPhEdgePairBit;
    return index < list.Count() ? &list[index] : nullptr;
}

namespace
{
// PhContactNeedsEvaluation, inlined into the evaluations of every candidate.
[[gnu::always_inline]] inline bool NeedsEvaluation(SPhContactRecord* const (&claims)[4], u32 iterationWord)
{
    // Read as a signed word, a set bit 31 (the first iteration of a pass) is negative: everything is evaluated.
    if ((iterationWord & kPhEdgePairBit) != 0)
        return true;
    // A record none of whose particles moved since the previous iteration keeps its outcome. With the word 0 the
    // bound wraps to the largest stamp.
    const u32 bound = iterationWord - 1;
    for (const SPhContactRecord* claim : claims)
    {
        if (claim != nullptr && claim->stamp >= bound)
            return true;
    }
    return false;
}
} // namespace

bool PhContactNeedsEvaluation(SPhContactRecord* const (&claims)[4], u32 iterationWord)
{
    return NeedsEvaluation(claims, iterationWord);
}

f32 CPhNarrowPipeline::Evaluate(u32 pairRef, u32 iterationWord)
{
    const u32 index = pairRef & ~kPhEdgePairBit;
    if ((pairRef & kPhEdgePairBit) != 0)
    {
        CArray<SPhEdgeEdgeContact>& records = m_pipeline.narrow->GetEdgeEdgeContacts();
        if (index >= records.Count() || !NeedsEvaluation(records[index].accumulators, iterationWord))
            return kPhInfinity;
        return EvaluateRecord(&records[index], index, &m_edgeMemos);
    }
    CArray<SPhParticleTriangleContact>& records = m_pipeline.narrow->GetParticleTriangleContacts();
    if (index >= records.Count() || !NeedsEvaluation(records[index].accumulators, iterationWord))
        return kPhInfinity;
    return EvaluateRecord(&records[index], index, &m_plainMemos);
}

[[gnu::always_inline]] inline bool CPhNarrowPipeline::PairKey(const CPhZone* zonePointer, const CPhBody* bodyA,
                                                             const CPhBody* bodyB, SSweepMemo* key) const
{
    if (zonePointer == nullptr || bodyA == nullptr || bodyB == nullptr)
        return false;
    const CPhZone& zone = *zonePointer;
    const CPhZone::SPhBodyMotionMark* markA = zone.BodyMotionMark(bodyA->self.index);
    const CPhZone::SPhBodyMotionMark* markB = zone.BodyMotionMark(bodyB->self.index);
    if (markA == nullptr || markB == nullptr)
        return false;
    using SMark = CPhZone::SPhBodyMotionMark;
    // The limit is 1 unless a side was teleported (PhContactTimeLimit); the modes are PhIsParticleMode's.
    const f32 limit = ((markA->contact | markB->contact) & SMark::kMotionTeleported) != 0
                          ? PhContactTimeLimit(zone, *bodyA, *bodyB)
                          : 1.0f;
    const u32 modes = ((markA->contact & SMark::kMotionParticleMode) != 0 ? 1u : 0u) |
                      ((markB->contact & SMark::kMotionParticleMode) != 0 ? 2u : 0u);
    *key = {m_generation, markA->version, markB->version, std::bit_cast<u32>(limit), modes, 0.0f};
    return true;
}

template <class TRecord>
[[gnu::always_inline]] inline CPhNarrowPipeline::SSweepMemo* CPhNarrowPipeline::FindMemo(const TRecord& record,
                                                                                         u32 index,
                                                                                         CArray<SSweepMemo>* memos,
                                                                                         SSweepMemo* key) const
{
    if (index >= memos->Count() || !PairKey(record.zone, record.bodyA, record.bodyB, key))
        return nullptr;
    return &(*memos)[index];
}

template <class TRecord> f32 CPhNarrowPipeline::EvaluateRecord(TRecord* record, u32 index, CArray<SSweepMemo>* memos)
{
    SSweepMemo key;
    SSweepMemo* memo = FindMemo(*record, index, memos, &key);
    if (memo == nullptr)
        return record->FindTimeOfImpact();
    if (SameInputs(*memo, key))
        return memo->value;
    key.value = record->FindTimeOfImpact();
    *memo = key;
    return key.value;
}

void CPhNarrowPipeline::EvaluateBatch(const u32* pairRefs, u32 count, u32 iterationWord, f32* values)
{
    CArray<SPhParticleTriangleContact>& records = m_pipeline.narrow->GetParticleTriangleContacts();
    const u64 recordCount = records.Count();
    // The memo key of the last record's bodies (none yet: a record without them has no memo either).
    struct SPairKey
    {
        const CPhBody* bodyA = nullptr;
        const CPhBody* bodyB = nullptr;
        bool found = false;
        SSweepMemo key;
        // The key's generation, versions and limit as two eight-byte words, for SameInputsAsWords.
        u64 words[2] = {};
    } pair;
    const u64 memoCount = m_plainMemos.Count();
    // Up to eight moving-triangle records waiting for the quick reject: their places, memos and inputs.
    struct SWaiting
    {
        SPhParticleTriangleContact* record;
        SSweepMemo* memo;
        SSweepMemo key;
        u32 slot;
    };
    constexpr u32 kLanes = 8;
    SWaiting waiting[kLanes];
    // Lane k's point and corners are steps[k / 4][k % 4].
    SPhMovingPoint steps[2][4][4];
    // Looked up by lane rather than worked out from it: the loop and the flush take a lane's place for every record.
    SPhMovingPoint(*const lanes[kLanes])[4] = {&steps[0][0], &steps[0][1], &steps[0][2], &steps[0][3],
                                               &steps[1][0], &steps[1][1], &steps[1][2], &steps[1][3]};
    auto lane = [&lanes](u32 k) -> SPhMovingPoint(&)[4] { return *lanes[k]; };
    u32 queued = 0;
    auto flush = [&]() __attribute__((always_inline))
    {
        // Unused lanes of a half in use repeat the first; their answers are not read.
        const u32 used = queued <= 4 ? 4 : kLanes;
        for (u32 k = queued; k < used; ++k)
            std::copy(std::begin(lane(0)), std::end(lane(0)), std::begin(lane(k)));
        const u32 apart = used == 4 ? PhPointTriangleApart4(steps[0]) : PhPointTriangleApart8(steps[0], steps[1]);
        // Past the reject a record's search tests its coplanarity times below the limit in order, then the limit
        // itself. The tests at the first such time and at the limit run four records at a time: each record's
        // tests still run in its order and a record's state is written only by its own touches, so the order
        // between records changes nothing. The memo's inputs are the limit and particle modes the search would
        // work out itself.
        f64 roots[kLanes][3];
        u32 first[kLanes];
        u32 ending[kLanes];
        u32 firstCount = 0;
        u32 endCount = 0;
        auto limitOf = [&waiting](u32 k) { return std::bit_cast<f32>(waiting[k].key.limitBits); };
        auto impact = [&waiting](u32 k)
        {
            waiting[k].record->flags |= SPhParticleTriangleContact::kFlagImpact;
            waiting[k].key.value = waiting[k].record->time;
        };
        // Lanes ks[0..n) tested at times (one each, n <= 4): bit e for a touch of ks[e], its work in touches[e].
        SPhPointOnTriangle touches[4];
        f64 times[4];
        auto testFour = [&](const u32* ks, u32 n) __attribute__((noinline))
        {
            const SPhMovingPoint(*tested[4])[4] = {};
            for (u32 e = 0; e < n; ++e)
                tested[e] = &lane(ks[e]);
            return PhPointOnTriangleAtTime4(tested, times, n, touches);
        };
        // The lanes past the reject, in order; an apart record's search would fail at the reject and store nothing
        // in the record.
        u32 near[kLanes];
        u32 nearCount = 0;
        for (u32 k = 0; k < queued; ++k)
        {
            waiting[k].key.value = HUGE_VALF;
            if ((apart & (1u << k)) == 0)
                near[nearCount++] = k;
        }
        // Their coplanarity times, the coefficients worked out four lanes at a time.
        for (u32 g = 0; g < nearCount; g += 4)
        {
            const u32 n = nearCount - g < 4 ? nearCount - g : 4;
            const SPhMovingPoint(*tested[4])[4] = {};
            for (u32 e = 0; e < n; ++e)
                tested[e] = &lane(near[g + e]);
            f64 coefficients[4][4];
            PhCoplanarityCoefficients4(tested, n, coefficients);
            for (u32 e = 0; e < n; ++e)
            {
                const u32 k = near[g + e];
                PhCoplanarityRootsOf(coefficients[e], roots[k]);
                if (roots[k][0] < limitOf(k))
                    first[firstCount++] = k;
                else
                    ending[endCount++] = k;
            }
        }
        for (u32 g = 0; g < firstCount; g += 4)
        {
            const u32 n = firstCount - g < 4 ? firstCount - g : 4;
            for (u32 e = 0; e < n; ++e)
                times[e] = roots[first[g + e]][0];
            const u32 touched = testFour(first + g, n);
            for (u32 e = 0; e < n; ++e)
            {
                const u32 k = first[g + e];
                SWaiting& w = waiting[k];
                bool hit = false;
                if ((touched & (1u << e)) != 0)
                {
                    w.record->StoreTouch(lane(k), times[e], touches[e], w.key.modes);
                    hit = !w.record->Separates();
                }
                if (hit || w.record->SweepCoplanarTimes(lane(k), roots[k], 1, limitOf(k), w.key.modes))
                    impact(k);
                else
                    ending[endCount++] = k;
            }
        }
        for (u32 g = 0; g < endCount; g += 4)
        {
            const u32 n = endCount - g < 4 ? endCount - g : 4;
            for (u32 e = 0; e < n; ++e)
                times[e] = limitOf(ending[g + e]);
            const u32 touched = testFour(ending + g, n);
            for (u32 e = 0; e < n; ++e)
            {
                if ((touched & (1u << e)) == 0)
                    continue;
                const u32 k = ending[g + e];
                waiting[k].record->StoreTouch(lane(k), times[e], touches[e], waiting[k].key.modes);
                impact(k);
            }
        }
        for (u32 k = 0; k < queued; ++k)
        {
            SWaiting& w = waiting[k];
            *w.memo = w.key;
            values[w.slot] = w.key.value;
        }
        queued = 0;
    };
    // Neither the records nor the memos move during the batch: their starts are held here, not read again
    // after every store.
    SPhParticleTriangleContact* const recordData = records.Data();
    SSweepMemo* const memoData = m_plainMemos.Data();
    // Records past the heads (made without the room for theirs, or by the narrow phase alone) have none.
    const u64 headCount = std::min<u64>(m_plainHeads.Count(), recordCount);
    const SPhContactHead* const headData = m_plainHeads.Data();
    const CPhZone* const zone = m_pipeline.narrow->GetZone();
    for (u32 i = 0; i < count; ++i)
    {
        const u32 ref = pairRefs[i];
        const u32 index = ref & ~kPhEdgePairBit;
        if ((ref & kPhEdgePairBit) != 0)
        {
            values[i] = Evaluate(ref, iterationWord);
            continue;
        }
        // A record without a head or a memo, or of another zone, is evaluated alone.
        if (index >= headCount || index >= memoCount ||
            (headData[index].flags & SPhContactHead::kHeadOtherZone) != 0)
        {
            values[i] = Evaluate(ref, iterationWord);
            continue;
        }
        // The record's fields read up to the quick reject come from its head; the record itself is read only by the
        // searches past it.
        const SPhContactHead& head = headData[index];
        if (!NeedsEvaluation(head.accumulators, iterationWord))
        {
            values[i] = kPhInfinity;
            continue;
        }
        SPhParticleTriangleContact* record = &recordData[index];
        // FindMemo, its key taken from the last record of the same bodies where there is one (the zone is the
        // narrow phase's): a pair's records come in runs, and nothing the key reads changes while the set is
        // evaluated. The key is copied to the waiting slot only when the record waits.
        if (head.bodyA != pair.bodyA || head.bodyB != pair.bodyB)
        {
            pair.bodyA = head.bodyA;
            pair.bodyB = head.bodyB;
            pair.found = PairKey(zone, head.bodyA, head.bodyB, &pair.key);
            std::memcpy(pair.words, &pair.key, sizeof(pair.words));
        }
        if (!pair.found)
        {
            values[i] = record->FindTimeOfImpact();
            continue;
        }
        SSweepMemo* memo = &memoData[index];
        if (SameInputsAsWords(*memo, pair.words, pair.key.modes))
        {
            values[i] = memo->value;
            continue;
        }
        if ((head.flags & SPhContactHead::kHeadFixedTriangle) != 0)
        {
            // The fixed-plane sweep with the limit and modes it would work out itself, as the moving records get.
            const f32 value = record->FindFixedTimeOfImpact(std::bit_cast<f32>(pair.key.limitBits), pair.key.modes);
            std::memcpy(static_cast<void*>(memo), pair.words, sizeof(pair.words));
            memo->modes = pair.key.modes;
            memo->value = value;
            values[i] = value;
            continue;
        }
        SWaiting& w = waiting[queued];
        // The key's first four words from their copy as two eight-byte words, then the modes; the flush gives the
        // value. (Copying the whole key wrote its last two words apart and read them back as one, a load that
        // waits for both stores to retire.)
        std::memcpy(static_cast<void*>(&w.key), pair.words, sizeof(pair.words));
        w.key.modes = pair.key.modes;
        w.record = record;
        w.memo = memo;
        w.slot = i;
        PhMovingPoints(*head.bodyA, head.particleIndex, *head.bodyB, head.triangleVertices, lane(queued));
        if (++queued == kLanes)
            flush();
    }
    if (queued != 0)
        flush();
}

void CPhNarrowPipeline::Resolve(u32 pairRef, u32 iterationWord)
{
    const u32 index = pairRef & ~kPhEdgePairBit;
    SPhCollisionCandidate* candidate = GetCandidate(pairRef);
    // A side moves only when its weight is positive (see the records' Resolve).
    u16 moved[2] = {SPhCollisionCandidate::kNoBody, SPhCollisionCandidate::kNoBody};
    auto sides = [&moved](const CPhBody* a, const CPhBody* b, f32 wA, f32 wB)
    {
        if (wA > 0.0f && a != nullptr)
            moved[0] = static_cast<u16>(a->self.index);
        if (wB > 0.0f && b != nullptr)
            moved[1] = static_cast<u16>(b->self.index);
    };
    if ((pairRef & kPhEdgePairBit) != 0)
    {
        if (index < m_pipeline.narrow->GetEdgeEdgeContacts().Count())
        {
            SPhEdgeEdgeContact& record = m_pipeline.narrow->GetEdgeEdgeContacts()[index];
            record.Solve();
            sides(record.bodyA, record.bodyB, record.wA, record.wB);
        }
    }
    else if (index < m_pipeline.narrow->GetParticleTriangleContacts().Count())
    {
        SPhParticleTriangleContact& record = m_pipeline.narrow->GetParticleTriangleContacts()[index];
        record.Solve();
        sides(record.bodyA, record.bodyB, record.wA, record.wB);
    }
    if (candidate != nullptr)
    {
        candidate->resolvedIteration[0] = iterationWord & ~kPhEdgePairBit;
        candidate->movedBodies[0] = moved[0];
        candidate->movedBodies[1] = moved[1];
    }
}
} // namespace NZyrEngine
