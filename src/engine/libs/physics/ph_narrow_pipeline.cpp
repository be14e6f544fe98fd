#include "physics/ph_narrow_pipeline.h"

#include "physics/contact_records.h"
#include "physics/ph_body.h"

#include "physics/ph_zone.h"

#include <bit>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Candidates for the entries added since the last sync.
void Sync(const CArray<SPhNarrowEntry>& entries, CArray<SPhCollisionCandidate>* candidates)
{
    for (u64 i = candidates->Count(); i < entries.Count(); ++i)
    {
        SPhCollisionCandidate candidate;
        candidate.bodyA = entries[i].bodyA;
        candidate.bodyB = entries[i].bodyB;
        candidate.featureA = entries[i].featureA;
        candidate.featureB = entries[i].featureB;
        if (candidates->Add(candidate) == nullptr)
            return;
    }
}
} // namespace

void CPhNarrowPipeline::ClearOutput()
{
    if (m_pipeline.narrow != nullptr)
        m_pipeline.narrow->ResetFrame();
    m_plain.Clear();
    m_edges.Clear();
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
    Sync(m_pipeline.narrow->GetParticleTriangleEntries(), &m_plain);
    Sync(m_pipeline.narrow->GetEdgeEdgeEntries(), &m_edges);
    RenewMemos();
}

void CPhNarrowPipeline::RestoreCache()
{
    if (m_pipeline.narrow == nullptr)
        return;
    m_pipeline.narrow->RestoreCache();
    Sync(m_pipeline.narrow->GetParticleTriangleEntries(), &m_plain);
    Sync(m_pipeline.narrow->GetEdgeEdgeEntries(), &m_edges);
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

SPhCollisionCandidate* CPhNarrowPipeline::GetCandidate(u32 pairRef)
{
    CArray<SPhCollisionCandidate>& list = (pairRef & kPhEdgePairBit) != 0 ? m_edges : m_plain;
    const u32 index = pairRef & ~kPhEdgePairBit;
    return index < list.Count() ? &list[index] : nullptr;
}

f32 CPhNarrowPipeline::Evaluate(u32 pairRef, u32 iterationWord)
{
    const u32 index = pairRef & ~kPhEdgePairBit;
    if ((pairRef & kPhEdgePairBit) != 0)
    {
        CArray<SPhEdgeEdgeContact>& records = m_pipeline.narrow->GetEdgeEdgeContacts();
        if (index >= records.Count() || !PhContactNeedsEvaluation(records[index].accumulators, iterationWord))
            return kPhInfinity;
        return EvaluateRecord(&records[index], index, &m_edgeMemos);
    }
    CArray<SPhParticleTriangleContact>& records = m_pipeline.narrow->GetParticleTriangleContacts();
    if (index >= records.Count() || !PhContactNeedsEvaluation(records[index].accumulators, iterationWord))
        return kPhInfinity;
    return EvaluateRecord(&records[index], index, &m_plainMemos);
}

template <class TRecord> f32 CPhNarrowPipeline::EvaluateRecord(TRecord* record, u32 index, CArray<SSweepMemo>* memos)
{
    if (index >= memos->Count() || record->zone == nullptr || record->bodyA == nullptr || record->bodyB == nullptr)
        return record->FindTimeOfImpact();
    const CPhZone& zone = *record->zone;
    const CPhZone::SPhBodyMotionMark* markA = zone.BodyMotionMark(record->bodyA->self.index);
    const CPhZone::SPhBodyMotionMark* markB = zone.BodyMotionMark(record->bodyB->self.index);
    if (markA == nullptr || markB == nullptr)
        return record->FindTimeOfImpact();
    const u32 versionA = markA->version;
    const u32 versionB = markB->version;
    using SMark = CPhZone::SPhBodyMotionMark;
    // The limit is 1 unless a side was teleported (PhContactTimeLimit); the modes are PhIsParticleMode's.
    const f32 limit = ((markA->contact | markB->contact) & SMark::kMotionTeleported) != 0
                          ? PhContactTimeLimit(zone, *record->bodyA, *record->bodyB)
                          : 1.0f;
    const u32 limitBits = std::bit_cast<u32>(limit);
    const u32 modes = ((markA->contact & SMark::kMotionParticleMode) != 0 ? 1u : 0u) |
                      ((markB->contact & SMark::kMotionParticleMode) != 0 ? 2u : 0u);
    SSweepMemo& memo = (*memos)[index];
    if (memo.generation == m_generation && memo.versionA == versionA && memo.versionB == versionB &&
        memo.limitBits == limitBits && memo.modes == modes)
        return memo.value;
    const f32 value = record->FindTimeOfImpact();
    memo = {m_generation, versionA, versionB, limitBits, modes, value};
    return value;
}

bool PhContactNeedsEvaluation(SPhContactRecord* const (&claims)[4], u32 iterationWord)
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
