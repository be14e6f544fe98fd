// Pairs kept out of collision: pruning of the ignore set, the hit and early-effect contacts that join it, the
// emergency check and the failure detection after the final steps.
#include "containers/error.h"
#include "physics/event_records.h"
#include "physics/ph_zone_jobs.h"

#include <algorithm>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr u32 kSecondHitActive = 0x10000;
constexpr u32 kThirdHitMarker = 0x1000000;
constexpr u32 kThirdReducedDetail = 0x80000000u;
constexpr u32 kFirstMark = 0x80000000u;
constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();
// Candidates one worker looks through at a time for a body that IgnoreCandidates' test passes.
constexpr u32 kIgnoreRun = 1024;

bool IsFinite(f32 v)
{
    return v < kInfinity && v > -kInfinity;
}
} // namespace

i32 CPhZone::PairKind(const SPhCollisionCandidate& candidate)
{
    const CPhBody* a = bodies.At(candidate.bodyA);
    const CPhBody* b = bodies.At(candidate.bodyB);
    if (b->IsFixedClustered())
        return static_cast<i32>(b->FindClusterOfTriangle(candidate.featureB));
    if (a->IsFixedClustered())
        return static_cast<i32>(a->FindClusterOfTriangle(candidate.featureA));
    return -1;
}

void CPhZone::SeparatePair(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind)
{
    const u16 key = static_cast<u16>(kind);
    // A full set refuses the pair with an error record, which is logged and given back; the pair then simply
    // keeps colliding.
    if (separationSet.HasPair(a, b, key))
        return;
    if (const ErrCode code = separationSet.AddPair(a, b, key, 0.0f); code != kOk)
        ReportError(code, kLogWarning);
}

void CPhZone::PruneIgnoredPairs()
{
    for (u32 i = 0; i < separationSet.GetEntries().Count(); ++i)
    {
        separationSet.Lock();
        const bool inRange = i < separationSet.GetEntries().Count();
        const SPhPairEntry entry = inRange ? separationSet.GetEntries()[i] : SPhPairEntry{};
        separationSet.Unlock();
        // Free slots have no references.
        if (!inRange || entry.references == 0)
            continue;
        bool keep = false;
        const bool fieldA = entry.itemA.kind.Value() == kPhKindForceField.Value();
        const bool fieldB = entry.itemB.kind.Value() == kPhKindForceField.Value();
        if (fieldA || fieldB)
        {
            // A body-field pair stays while both resolve; the field's reach is measured by the force-field code.
            const SPhItemHandle& field = fieldA ? entry.itemA : entry.itemB;
            const SPhItemHandle& other = fieldA ? entry.itemB : entry.itemA;
            keep = forceFields.Resolve(field) != nullptr && other.kind.Value() == kPhKindBody.Value() &&
                   bodies.Resolve(other) != nullptr;
        }
        else
        {
            const CPhBody* a = bodies.Resolve(entry.itemA);
            const CPhBody* b = bodies.Resolve(entry.itemB);
            if (a != nullptr && b != nullptr && ((a->thirdFlags | b->thirdFlags) & kThirdReducedDetail) == 0)
            {
                const u32 cluster = entry.kind == CPhPairSet::kNone ? CPhBody::kWholeBody : entry.kind;
                SPhDop18 boundsA = a->GetBounds(a->IsFixedClustered() ? cluster : CPhBody::kWholeBody);
                const SPhDop18 boundsB = b->GetBounds(b->IsFixedClustered() ? cluster : CPhBody::kWholeBody);
                boundsA.Grow(entry.value);
                keep = SPhDop18::Overlaps(boundsA, boundsB);
            }
        }
        // The entry goes whatever its count: one removal per reference.
        for (u32 k = 0; !keep && k < entry.references; ++k)
            separationSet.RemovePair(entry.itemA, entry.itemB, entry.kind);
    }
}

template <class TPasses, class TTest> void CPhZone::IgnoreCandidates(const TPasses& passes, const TTest& test)
{
    IPhCollisionPipeline* pipeline = collisionPipelines[0];
    if (pipeline == nullptr)
        return;
    const u32 plain = pipeline->GetCandidateCount(false);
    const u32 total = plain + pipeline->GetCandidateCount(true);
    const auto walk = [&](u32 first, u32 end)
    {
        for (u32 ref = first; ref < end; ++ref)
        {
            const SPhCollisionCandidate* candidate =
                pipeline->GetCandidate(ref < plain ? ref : ((ref - plain) | kPhEdgePairBit));
            if (candidate == nullptr)
                continue;
            CPhBody* a = bodies.At(candidate->bodyA);
            CPhBody* b = bodies.At(candidate->bodyB);
            // Both sides are tested: the hit test marks each hit-active body.
            const bool testA = test(a);
            const bool testB = test(b);
            const i32 kind = PairKind(*candidate);
            if (testA || testB)
                SeparatePair(a->self, b->self, kind);
        }
    };
    // Most steps have no body that passes: the workers read the candidates for the runs that have one, and the
    // walk visits those runs alone, in order. A run without a passing body would neither mark a body nor add a
    // pair, so the ignore set and the marks come out as from a walk over every candidate.
    const u32 runs = (total + kIgnoreRun - 1) / kIgnoreRun;
    ignoreRunHits.Clear();
    u8* hits = runs != 0 ? ignoreRunHits.AppendUnwritten(runs) : nullptr;
    if (hits == nullptr)
    {
        walk(0, total);
        return;
    }
    ParallelFor(
        GetTaskScheduler(),
        [this, plain, total, hits, &passes](u32 run)
        {
            IPhCollisionPipeline* pipeline = collisionPipelines[0];
            u8 hit = 0;
            const u32 end = std::min(total, (run + 1) * kIgnoreRun);
            for (u32 ref = run * kIgnoreRun; ref < end && hit == 0; ++ref)
            {
                const SPhCollisionCandidate* candidate =
                    pipeline->GetCandidate(ref < plain ? ref : ((ref - plain) | kPhEdgePairBit));
                hit = candidate != nullptr &&
                      (passes(bodies.At(candidate->bodyA)) || passes(bodies.At(candidate->bodyB)));
            }
            hits[run] = hit;
        },
        runs, 1, "ph|pairs|ignore_look");
    for (u32 run = 0; run < runs; ++run)
    {
        if (hits[run] != 0)
            walk(run * kIgnoreRun, std::min(total, (run + 1) * kIgnoreRun));
    }
}

void CPhZone::IgnoreHitContacts()
{
    const auto active = [](const CPhBody* body)
    { return (body->secondFlags & kSecondHitActive) != 0 && body->zoneState.hitCounter < body->zoneState.hitLimit; };
    IgnoreCandidates(active,
                     [&active](CPhBody* body)
                     {
                         const bool hit = active(body);
                         if (hit && !body->IsFixed())
                             body->thirdFlags |= kThirdHitMarker;
                         return hit;
                     });
}

void CPhZone::IgnoreEarlyEffectContacts()
{
    const auto early = [](const CPhBody* body)
    {
        return (body->params.stateFlags & kFilterEarlyEffect) != 0 &&
               body->zoneState.hitCounter < body->zoneState.hitLimit;
    };
    IgnoreCandidates(early, early);
}

void CPhZone::EmergencyCheck()
{
    if ((zoneFlags & kZoneFlagEmergencyCheck) == 0 || collisionPipelines[0] == nullptr)
        return;
    // The per-step set holds the pairs reported by this check only.
    if (!perStepSet.Reset())
        return;
    ResetCollisionSet();
    EvaluateCollisionSet();
    for (u64 i = 0; i < collisionPending.Count(); ++i)
    {
        if (!IsFinite(collisionValues[i]))
            continue;
        const SPhCollisionCandidate* candidate = collisionPipelines[0]->GetCandidate(collisionPending[i]);
        const CPhBody* a = bodies.At(candidate->bodyA);
        const CPhBody* b = bodies.At(candidate->bodyB);
        if (b->self.index < a->self.index)
            std::swap(a, b);
        if (perStepSet.HasPair(a->self, b->self, CPhPairSet::kNone))
            continue;
        // A full set refuses the pair: its record is let go, so a crowded step does not fill the error records.
        if (ErrCode code = perStepSet.AddPair(a->self, b->self, CPhPairSet::kNone, 0.0f); code != kOk)
        {
            ReleaseError(&code);
            continue;
        }
        SPhSeparatedEventRecord{a->self, b->self}.Raise(2);
    }
    ReleaseCollisionSet();
}

void CPhZone::DetectCollisionFailures()
{
    ++failureDetections;
    IPhCollisionPipeline* pipeline = collisionPipelines[0];
    RunCollisionPipeline(1, 0);
    if (pipeline == nullptr)
        return;
    ResetCollisionSet();
    EvaluateCollisionSet();
    const u32 word = iterationWord & ~kFirstMark;
    const u32 previous = (word - 1) & ~kFirstMark;
    for (u64 i = 0; i < collisionPending.Count(); ++i)
    {
        if (!IsFinite(collisionValues[i]))
            continue;
        const SPhCollisionCandidate* candidate = pipeline->GetCandidate(collisionPending[i]);
        if ((iterationWord & kFirstMark) == 0)
        {
            bool recent = false;
            for (u32 resolved : candidate->resolvedIteration)
                recent = recent || (resolved != 0 && (resolved == word || resolved == previous));
            if (!recent)
                continue;
        }
        CPhBody* a = bodies.At(candidate->bodyA);
        CPhBody* b = bodies.At(candidate->bodyB);
        if (a->IsFixed() != b->IsFixed())
        {
            // Against a fixed body the moving one goes back to where its step began.
            (a->IsFixed() ? b : a)->RevertToSweepStart();
            continue;
        }
        SeparatePair(a->self, b->self, PairKind(*candidate));
        if ((zoneFlags & (kZoneFlagEffectPass | kZoneFlagKinematicPass)) == 0)
        {
            SPhSeparatedEventRecord{a->self, b->self}.Raise(1);
            SPhSeparatedEventRecord{b->self, a->self}.Raise(1);
        }
    }
    ReleaseCollisionSet();
}

void CPhZone::AuditPenetrations()
{
    const bool requested = (requestFlags & 0x1) != 0;
    if (!requested && (zoneFlags & kZoneFlagContinuousAudit) == 0)
        return;
    requestFlags &= ~u64(0x1);
    // A search object of its own over the zone's grids: the main pipeline's candidates stay as the solve left
    // them. Static bounds (no sweep), every awake body against the dynamic, sleeping and static grids.
    CAllocator* heap = allocator != nullptr ? allocator : GetCurrentAllocator();
    CAllocatorScope scope(heap);
    CPhBroadPhase* query = NewWith<CPhBroadPhase>(heap, this);
    if (query == nullptr)
        return;
    query->SetOptions(CPhBroadPhase::kOptionSearchDynamic | CPhBroadPhase::kOptionSearchSleeping |
                      CPhBroadPhase::kOptionSearchStatic);
    query->Search(true);
    // A one-shot audit compares the bodies' bounds first.
    const bool oneShot = (zoneFlags & kZoneFlagContinuousAudit) == 0;
    for (const SPhBroadPair& pair : query->GetCandidates())
    {
        CPhBody* a = bodies.At(pair.bodyA);
        CPhBody* b = bodies.At(pair.bodyB);
        const i32 kind = pair.kind == 0xFFFF ? -1 : i32(pair.kind);
        if (separationSet.HasPair(a->self, b->self, static_cast<u16>(kind)) || !a->TestPenetration(b, oneShot, pair.kind))
            continue;
        SeparatePair(a->self, b->self, kind);
        SPhSeparatedEventRecord{a->self, b->self}.Raise(1);
        SPhSeparatedEventRecord{b->self, a->self}.Raise(1);
    }
    DeleteWith(heap, query);
}
} // namespace NZyrEngine
