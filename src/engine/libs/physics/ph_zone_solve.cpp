// Collision and solve: the passes of the main and the early-effect solve, their collision iterations in waves of
// independent pairs, the relaxation and final steps.
//
// Selection: within one wave each claimable body (not fixed; with group mode 1
// only grouped bodies) and each claimed feature record goes to the pending pair
// of the smallest value. A pair whose value beats every current claim on its
// sides evicts the claimants (they stay pending for the next wave) and claims
// its sides with the zone's frame stamp; claims of older stamps count as free.
// Selected pairs and pairs that need nothing (+infinity) leave the pending
// list, so every iteration ends after at most as many waves as it had pairs.
// Pairs left pending keep their values into the next wave unless the wave
// moved one of their bodies (with a pipeline whose values follow its bodies):
// the waves after the first evaluate only around the pairs just resolved.
#include "physics/ph_zone_jobs.h"

#include "physics/contact_records.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace NZyrEngine
{
namespace
{
constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();
constexpr u32 kFirstMark = 0x80000000u;
constexpr u32 kEvaluationChunk = kPhSetChunk;
// Home blocks of the motion marks' check per worker.
constexpr u32 kMotionBlocksPerHome = 8;

// The chunks of a home block in an evaluation of chunks chunks: the set's cut, so the first waves of all
// iterations hand each worker the records it restored, and long runs of neighbouring records go to each worker
// while the ordered pick behind the evaluation still finds blocks ready all along the set.
u32 EvaluationBlock(u32 chunks)
{
    return PhSetHomeBlock(chunks);
}

// Where records sit in the whole collision set (plain ones, then edge ones) and the home of each: the cut the
// restore, the candidates' sync and every first wave share, so a later wave's chunk or a resolution goes to the
// worker that wrote and read its record before.
struct SRecordHomes
{
    u32 plain = 0;
    u32 block = 1;

    explicit SRecordHomes(const IPhCollisionPipeline* pipeline)
    {
        if (pipeline == nullptr)
            return;
        plain = pipeline->GetCandidateCount(false);
        const u64 total = u64(plain) + pipeline->GetCandidateCount(true);
        block = PhSetHomeBlock(static_cast<u32>(std::min<u64>((total + kPhSetChunk - 1) / kPhSetChunk, 0xFFFFFFFFu)));
    }
    // The home among homes of the record pairRef names.
    u32 Home(u32 pairRef, u32 homes) const
    {
        const u64 place = (pairRef & kPhEdgePairBit) != 0 ? u64(plain) + (pairRef & ~kPhEdgePairBit) : pairRef;
        return static_cast<u32>((place / kPhSetChunk / block) % homes);
    }
};
// Bodies one item of the set's reset marks.
constexpr u32 kResetBodiesPerJob = 64;
// Evaluation chunks one worker claims at a time in the compaction of the pending list, and the smallest list
// the workers compact (below it one pass on the calling thread costs less than the hand-off).
constexpr u32 kCompactChunksPerClaim = 16;
constexpr u64 kParallelCompactMin = 4096;
constexpr u64 kModeBits = CPhZone::kZoneFlagEffectPass | CPhZone::kZoneFlagKinematicPass;
} // namespace

CArray<u32>& CPhZone::CurrentList()
{
    if ((zoneFlags & kModeBits) == kModeBits)
        return softBodies;
    return fusedSpanActive ? namedBodies : activeBodies;
}

u64 CPhZone::PendingCandidates() const
{
    const IPhCollisionPipeline* pipeline = collisionPipelines[0];
    return pipeline != nullptr ? u64(pipeline->GetCandidateCount(false)) + pipeline->GetCandidateCount(true) : 0;
}

bool CPhZone::RunCollisionPipeline(u32 a, u32 v)
{
    const u32 switches[8] = {1, 1, 1, 0, 0, a, a, v};
    return RunPipelineWith(switches, 8);
}

bool CPhZone::RunEffectCollisionPipeline()
{
    // The eighth switch keeps its value.
    const u32 switches[7] = {1, 0, 1, 1, 0, 0, 0};
    return RunPipelineWith(switches, 7);
}

bool CPhZone::RunPipelineWith(const u32* switches, u32 count)
{
    // The swept-bounds walk reads each body's flags anyway: it marks the bodies the broad phase's search by
    // activity takes, which runs next with nothing in between, so that search reads no body it passes over.
    // The bodies the last span ran fused have theirs already, and their marks in their places.
    searchMarks.Clear();
    u8* marks = searchMarks.AppendUnwritten(activeBodies.Count());
    const u8* fused = TakeFusedTail(EFusedTail::kSweptBounds) ? fusedPlaces.Data() : nullptr;
    PhForEachListed(this, activeBodies, "ph|zone|hull",
                    [marks, fused](CPhBody* body, u32 place)
                    {
                        if (fused != nullptr && fused[place] != 0)
                        {
                            if (marks != nullptr)
                                marks[place] = (fused[place] & kFusedSearchMark) != 0 ? 1 : 0;
                            return;
                        }
                        const u8 mark = SweepBody(body);
                        if (marks != nullptr)
                            marks[place] = mark;
                    });
    std::copy(switches, switches + count, broadSwitches);
    IPhCollisionPipeline* pipeline = collisionPipelines[0];
    if (pipeline == nullptr)
        return false;
    const u64 before = PendingCandidates();
    searchMarksFresh = marks != nullptr;
    pipeline->Run(this, broadSwitches);
    searchMarksFresh = false;
    return PendingCandidates() > before;
}

u8 CPhZone::SweepBody(CPhBody* body)
{
    body->UpdateSweptBounds();
    return (body->params.stateFlags & CPhBody::kStateActiveSearch) != 0 ? 1 : 0;
}

void CPhZone::MoveBodyToRest(CPhBody* body, f32 blend)
{
    body->UpdateRest();
    body->InterpolateToFraction(blend);
}

void CPhZone::ResetCollisionSet()
{
    ZYR_PH_PHASE("serial|reset");
    collisionClaimsFresh = false;
    IPhCollisionPipeline* pipeline = collisionPipelines[0];
    const u32 plain = pipeline != nullptr ? pipeline->GetCandidateCount(false) : 0;
    const u32 edge = pipeline != nullptr ? pipeline->GetCandidateCount(true) : 0;
    collisionPending.Clear();
    collisionValues.Clear();
    collisionSelected.Clear();
    collisionSelectedIndex.Clear();
    const SPhClaim free;
    if (bodyClaims.Count() < bodies.GetUsedCount())
        bodyClaims.AppendCopies(&free, bodies.GetUsedCount() - bodyClaims.Count());
    // Written in place by the workers: a pile's set holds some 100 entries per body, every iteration. Which
    // bodies take claims does not change within an iteration: worked out once here, not per pair and wave.
    struct SReset
    {
        u32* pending;
        f32* values;
        u8* claimable;
        u64 total;
        u64 entriesPerJob;
        u32 plain;
        u32 used;
        u32 entryJobs;
    } reset = {nullptr, nullptr, nullptr, u64(plain) + edge, 0, plain, bodies.GetUsedCount(), 0};
    collisionClaimable.Clear();
    reset.pending = reset.total != 0 ? collisionPending.AppendUnwritten(reset.total) : nullptr;
    // The first evaluation's values start at +inf: filled here with the entries (without the room, by the
    // evaluation itself).
    reset.values = reset.pending != nullptr ? collisionValues.AppendUnwritten(reset.total) : nullptr;
    // The entries go out as the first evaluation's home blocks do, one item a block (block b at home b mod h in
    // both loops), so a worker fills the entries and values it evaluates next (and, wave after wave, the ones it
    // met before).
    const u32 chunks =
        reset.pending != nullptr ? static_cast<u32>((reset.total + kEvaluationChunk - 1) / kEvaluationChunk) : 0;
    reset.entriesPerJob = u64(EvaluationBlock(chunks)) * kEvaluationChunk;
    reset.entryJobs = chunks != 0 ? static_cast<u32>((reset.total + reset.entriesPerJob - 1) / reset.entriesPerJob) : 0;
    if (reset.entryJobs == 0)
    {
        // An empty set: entries come only from this reset, so no pair asks for a claim before the next one and
        // the claimable marks stay unwritten (a walk over every body, and no hand-off or job label).
        collisionValuesKept = false;
        return;
    }
    reset.claimable = reset.used != 0 ? collisionClaimable.AppendUnwritten(reset.used) : nullptr;
    const u32 bodyJobs = reset.claimable != nullptr ? (reset.used + kResetBodiesPerJob - 1) / kResetBodiesPerJob : 0;
    // Each item writes only its own entries, values or marks; the body items follow the blocks.
    HomedParallelFor(
        GetTaskScheduler(),
        [this, &reset](u32 job)
        {
            if (job < reset.entryJobs)
            {
                const u64 first = u64(job) * reset.entriesPerJob;
                const u64 end = std::min(reset.total, first + reset.entriesPerJob);
                u32* pending = reset.pending;
                const u64 plain = reset.plain;
                for (u64 i = first; i < end; ++i)
                    pending[i] = i < plain ? static_cast<u32>(i) : static_cast<u32>(i - plain) | kPhEdgePairBit;
                if (reset.values != nullptr)
                    std::fill(reset.values + first, reset.values + end, kInfinity);
                return;
            }
            const u32 first = (job - reset.entryJobs) * kResetBodiesPerJob;
            const u32 end = std::min(reset.used, first + kResetBodiesPerJob);
            for (u32 i = first; i < end; ++i)
                reset.claimable[i] = BodyClaim(i) != nullptr ? 1 : 0;
        },
        reset.entryJobs + bodyJobs, 1, "ph|zone|reset_coll_set");
    collisionValuesKept = false;
    collisionValuesUnset = reset.values != nullptr;
}

void CPhZone::ClearCollisionSet()
{
    ZYR_PH_PHASE("serial|clear");
    collisionClaimsFresh = false;
    collisionPending.Clear();
    collisionValues.Clear();
    collisionSelected.Clear();
    collisionSelectedIndex.Clear();
    collisionDropped.Clear();
    collisionNeeding.Clear();
    collisionNeedingCounts.Clear();
    collisionValuesKept = false;
    collisionValuesUnset = false;
}

void CPhZone::ReleaseCollisionSet()
{
    collisionClaimsFresh = false;
    collisionPending.Free();
    collisionValues.Free();
    collisionSelected.Free();
    collisionSelectedIndex.Free();
    collisionDropped.Free();
    collisionClaims.Free();
    collisionClaimCounts.Free();
    collisionNeeding.Free();
    collisionNeedingCounts.Free();
    collisionChunkReady.Free();
    collisionDropBase.Free();
    collisionClaimable.Free();
    collisionHomeLists.Free();
    collisionValuesKept = false;
    collisionValuesUnset = false;
}

void CPhZone::EvaluateCollisionSet()
{
    ZYR_PH_PHASE("serial|eval_around");
    IPhCollisionPipeline* pipeline = collisionPipelines[0];
    const u32 n = static_cast<u32>(collisionPending.Count());
    // The values of the previous wave stay for the pairs whose bodies it did not move: their evaluation reads
    // nothing that changed, so it would give the same value (and leave the same record state).
    const bool keep =
        collisionValuesKept && pipeline != nullptr && pipeline->ValuesFollowBodies() && collisionValues.Count() == n;
    collisionValuesKept = false;
    const bool unset = collisionValuesUnset && collisionValues.Count() == n;
    collisionValuesUnset = false;
    if (!keep && !unset)
    {
        collisionValues.Clear();
        collisionValues.AppendCopies(&kInfinity, n);
    }
    if (pipeline == nullptr)
        return;
    NoteBodyMotion(keep);
    const u32 word = iterationWord;
    const u32 wave = collisionWave;
    // The selection's claims are gathered chunk by chunk right behind the chunk's values, while its entries are
    // at hand: one pass over the set and one wait for the workers less per wave.
    bool gather = PrepareClaimLists();
    // With the claims gathered per chunk the pick follows the evaluation: after each chunk it evaluates, the
    // calling thread picks every chunk ready in order, so the serial pick runs while the workers still evaluate.
    // Only the calling thread picks, so the claims and lists the picks write stay in its caches rather than move
    // to whichever worker finished a chunk. The picks and their order are those of a pick after the whole
    // evaluation.
    const u32 chunks = (n + kEvaluationChunk - 1) / kEvaluationChunk;
    collisionPicked = false;
    if (gather)
    {
        // The picks may run on the workers: the wave's lists get their room here (a wave selects at most every
        // pending pair), so no worker allocates.
        collisionChunkReady.Clear();
        collisionSelected.Clear();
        collisionSelectedIndex.Clear();
        const u8 notReady = 0;
        gather = collisionChunkReady.AppendCopies(&notReady, chunks) && collisionSelected.Reserve(n) &&
                 collisionSelectedIndex.Reserve(n);
    }
    if (gather)
    {
        AdvanceFrameStamp();
        collisionPickStamp = stampWords[1];
        collisionPickCursor = 0;
        collisionPickLock.store(0, std::memory_order_relaxed);
    }
    // Entries are evaluated 64 to a chunk, each chunk's entries that need a value going to the pipeline in one
    // batch. The chunks go out in home blocks: each worker first takes its own blocks, long runs of neighbouring
    // records, and as every iteration's first wave runs over the whole set in the same order, a worker meets the
    // same records wave after wave and they stay in the caches near it (a shared cursor spread them over every
    // worker's caches anew each wave). Who evaluates a chunk changes nothing: its values and claims are its own,
    // and the picks follow chunk order.
    const CTaskKernel* picker = GetThreadTaskKernel();
    const auto evaluate = [this, pipeline, word, wave, keep, gather, n, picker](u32 chunk)
    {
        u32 refs[kEvaluationChunk] = {};
        u32 slots[kEvaluationChunk];
        f32 values[kEvaluationChunk];
        u32 count = 0;
        const u32 end = std::min(n, (chunk + 1) * kEvaluationChunk);
        // A body without a mark (beyond the marked range) counts as moved.
        const u64 marked = collisionMoved.Count();
        for (u32 i = chunk * kEvaluationChunk; i < end; ++i)
        {
            if (keep)
            {
                const SPhCollisionCandidate* candidate = pipeline->GetCandidate(collisionPending[i]);
                if (candidate != nullptr && candidate->bodyA < marked && candidate->bodyB < marked &&
                    collisionMoved[candidate->bodyA] != wave && collisionMoved[candidate->bodyB] != wave)
                    continue;
            }
            refs[count] = collisionPending[i];
            slots[count++] = i;
        }
        pipeline->EvaluateBatch(refs, count, word, values);
        for (u32 k = 0; k < count; ++k)
            collisionValues[slots[k]] = values[k];
        if (gather)
        {
            GatherChunkClaims(chunk, n);
            std::atomic_ref<u8>(collisionChunkReady[chunk]).store(1, std::memory_order_seq_cst);
            if (GetThreadTaskKernel() == picker)
                PickReadyChunks();
        }
    };
    // A chunk goes to the home of its first record: a later wave's chunks, whose entries the compactions moved,
    // go back to where their records were. The first wave after a reset runs over the whole set in order, where
    // that is the set's cut itself: it needs no lists.
    if (unset)
    {
        HomedParallelFor(GetTaskScheduler(), evaluate, chunks, EvaluationBlock(chunks), "ph|zone|eval_coll_set");
    }
    else
    {
        const SRecordHomes homes(pipeline);
        const u32* pending = collisionPending.Data();
        ListedHomedParallelFor(
            GetTaskScheduler(), evaluate, chunks,
            [&homes, pending](u32 chunk, u32 h) { return homes.Home(pending[chunk * kEvaluationChunk], h); },
            EvaluationBlock(chunks), &collisionHomeLists, "ph|zone|eval_coll_set");
    }
    if (gather)
    {
        // Every chunk is ready now: the calling thread picks what it has not picked yet.
        ZYR_PH_PHASE("serial|pick_tail");
        PickReadyChunks();
        collisionPicked = true;
    }
    collisionClaimsFresh = gather;
    EndBodyMotion();
    collisionValuesKept = pipeline->ValuesFollowBodies();
}

namespace
{
// The next motion version after v (0 is never a version).
u32 NextMotionVersion(u32 v)
{
    return v + 1 != 0 ? v + 1 : 1;
}

// The contact bits of a body's motion mark (constant while the zone evaluates one wave).
u32 ContactBits(const CPhZone& zone, const CPhBody& body)
{
    using SMark = CPhZone::SPhBodyMotionMark;
    return (PhIsParticleMode(zone, body) ? SMark::kMotionParticleMode : 0u) |
           ((body.params.stateFlags & CPhBody::kStatePreviousTeleported) != 0 ? SMark::kMotionTeleported : 0u);
}
} // namespace

void CPhZone::NoteBodyMotion(bool waveMarksOnly)
{
    ZYR_PH_PHASE("serial|motion_note");
    const u32 n = bodies.GetUsedCount();
    if (bodyMotionCount == n && NoteMovedBodies(waveMarksOnly))
    {
        bodyMotionCurrent = true;
        return;
    }
    // A body came, went or changed its particle count: a fresh layout, every body with a new version.
    const SPhBodyMotionMark none;
    if (bodyMotionMarks.Count() < n)
        bodyMotionMarks.AppendCopies(&none, n - bodyMotionMarks.Count());
    bodyMotionCount = 0;
    u64 total = 0;
    for (u32 i = 0; i < n; ++i)
    {
        const CPhBody* body = bodies.At(i);
        SPhBodyMotionMark& mark = bodyMotionMarks[i];
        mark.offset = static_cast<u32>(total);
        mark.positions = static_cast<u32>(body->positions.Count());
        mark.starts = static_cast<u32>(body->sweepStart.Count());
        mark.version = NextMotionVersion(mark.version);
        total += u64(mark.positions) + mark.starts;
    }
    bodyMotionCopy.Clear();
    const CVector3 zero = {0.0f, 0.0f, 0.0f};
    if (total > 0xFFFFFFFFu || !bodyMotionCopy.AppendCopies(&zero, total))
    {
        // No room for the copies: nothing counts as unmoved (the marks keep their versions).
        bodyMotionCopy.Clear();
        bodyMotionCurrent = false;
        return;
    }
    bodyMotionCount = n;
    for (u32 i = 0; i < n; ++i)
    {
        const CPhBody* body = bodies.At(i);
        const SPhBodyMotionMark& mark = bodyMotionMarks[i];
        CVector3* copy = bodyMotionCopy.Data() + mark.offset;
        std::copy(body->positions.Data(), body->positions.Data() + mark.positions, copy);
        std::copy(body->sweepStart.Data(), body->sweepStart.Data() + mark.starts, copy + mark.positions);
        bodyMotionMarks[i].contact = ContactBits(*this, *body);
    }
    bodyMotionCurrent = true;
}

bool CPhZone::NoteMovedBodies(bool waveMarksOnly)
{
    // A body without a wave mark (beyond the marked range) counts as moved.
    const u64 marked = waveMarksOnly ? collisionMoved.Count() : 0;
    const u32 wave = collisionWave;
    // Set by any body whose particle counts no longer fit its mark. The bodies are checked here, on the workers,
    // rather than in a pass of their own: the layout rarely changes, and then the fresh layout that follows gives
    // every body a new version anyway (a body this pass already gave one just skips a version).
    std::atomic<u32> layoutChanged{0};
    // Run after every wave over the same bodies, in home blocks: a worker checks and copies the same bodies'
    // marks each time (each body writes only its own mark and copy).
    HomedParallelFor(
        GetTaskScheduler(),
        [this, marked, wave, &layoutChanged](u32 i)
        {
            const CPhBody* body = bodies.At(i);
            SPhBodyMotionMark& mark = bodyMotionMarks[i];
            if (mark.positions != body->positions.Count() || mark.starts != body->sweepStart.Count())
            {
                layoutChanged.store(1, std::memory_order_relaxed);
                return;
            }
            if (i < marked && collisionMoved[i] != wave)
            {
                // Not moved by the wave's resolutions: bitwise as the copy (the fixed level of a scene, most
                // bodies of a pile late in an iteration).
                mark.contact = ContactBits(*this, *body);
                return;
            }
            CVector3* copy = bodyMotionCopy.Data() + mark.offset;
            const u64 positionBytes = sizeof(CVector3) * u64(mark.positions);
            const u64 startBytes = sizeof(CVector3) * u64(mark.starts);
            // Bitwise: a value that changed only its sign of zero counts as moved.
            if ((positionBytes != 0 && std::memcmp(copy, body->positions.Data(), positionBytes) != 0) ||
                (startBytes != 0 && std::memcmp(copy + mark.positions, body->sweepStart.Data(), startBytes) != 0))
            {
                std::copy(body->positions.Data(), body->positions.Data() + mark.positions, copy);
                std::copy(body->sweepStart.Data(), body->sweepStart.Data() + mark.starts, copy + mark.positions);
                mark.version = NextMotionVersion(mark.version);
            }
            mark.contact = ContactBits(*this, *body);
        },
        bodyMotionCount, PhHomeBlock(bodyMotionCount, kMotionBlocksPerHome), "ph|zone|motion_marks");
    // The loop's end orders every store before this load.
    return layoutChanged.load(std::memory_order_relaxed) == 0;
}

void CPhZone::MarkMovedBodies()
{
    ZYR_PH_PHASE("serial|mark_moved");
    IPhCollisionPipeline* pipeline = collisionPipelines[0];
    if (pipeline == nullptr || !pipeline->ValuesFollowBodies())
        return;
    // A fresh wave count; on wrapping around every mark is cleared so no old mark matches.
    if (++collisionWave == 0)
    {
        collisionMoved.Clear();
        collisionWave = 1;
    }
    // The pool index kNoBody has no mark, so a body there is always evaluated again.
    const u32 none = 0;
    const u64 marked = std::min<u64>(bodies.GetUsedCount(), SPhCollisionCandidate::kNoBody);
    if (collisionMoved.Count() < marked)
        collisionMoved.AppendCopies(&none, marked - collisionMoved.Count());
    for (u32 pairRef : collisionSelected)
    {
        if (const SPhCollisionCandidate* candidate = pipeline->GetCandidate(pairRef))
        {
            for (u16 body : candidate->movedBodies)
            {
                if (body < collisionMoved.Count())
                    collisionMoved[body] = collisionWave;
            }
        }
    }
}

SPhClaim* CPhZone::BodyClaim(u32 bodyIndex)
{
    if (bodyIndex >= bodyClaims.Count() || bodyIndex >= bodies.GetUsedCount())
        return nullptr;
    const CPhBody* body = bodies.At(bodyIndex);
    if (body->IsFixed() || (stampWords[kGroupModeWord] == 1 && body->collisionGroup == 0))
        return nullptr;
    return &bodyClaims[bodyIndex];
}

u32 CPhZone::ClaimsOf(u32 pairRef, SPhClaim** out)
{
    SPhCollisionCandidate* candidate = collisionPipelines[0]->GetCandidate(pairRef);
    if (candidate == nullptr)
        return 0;
    u32 n = 0;
    for (u16 index : {candidate->bodyA, candidate->bodyB})
    {
        if (index < collisionClaimable.Count() && collisionClaimable[index] != 0)
            out[n++] = &bodyClaims[index];
    }
    for (u32 k = 0; k < candidate->featureClaimCount && k < 4; ++k)
    {
        if (candidate->featureClaims[k] != nullptr)
            out[n++] = candidate->featureClaims[k];
    }
    return n;
}

void CPhZone::EvictSelected(u32 slot, u32 stamp)
{
    // The evicted pair's claims are freed, so no later claim check finds a slot that another pair now holds.
    SPhClaim* scratch[kClaimsPerPair];
    u32 n = 0;
    SPhClaim* const* claims = PendingClaims(collisionSelectedIndex[slot], scratch, &n);
    for (u32 k = 0; k < n; ++k)
    {
        if (claims[k]->stamp == stamp && claims[k]->slot == slot)
            claims[k]->stamp = 0;
    }
    const u32 last = static_cast<u32>(collisionSelected.Count() - 1);
    if (slot != last)
    {
        collisionSelected[slot] = collisionSelected[last];
        collisionSelectedIndex[slot] = collisionSelectedIndex[last];
        claims = PendingClaims(collisionSelectedIndex[slot], scratch, &n);
        for (u32 k = 0; k < n; ++k)
        {
            if (claims[k]->stamp == stamp && claims[k]->slot == last)
                claims[k]->slot = slot;
        }
    }
    collisionSelected.RemoveAt(last);
    collisionSelectedIndex.RemoveAt(last);
}

SPhClaim* const* CPhZone::PendingClaims(u64 i, SPhClaim** scratch, u32* count)
{
    if (collisionClaimsGathered)
    {
        *count = collisionClaimCounts[i];
        return collisionClaims.Data() + i * kClaimsPerPair;
    }
    *count = ClaimsOf(collisionPending[i], scratch);
    return scratch;
}

bool CPhZone::PrepareClaimLists()
{
    const u32 n = static_cast<u32>(collisionPending.Count());
    const u32 chunks = (n + kEvaluationChunk - 1) / kEvaluationChunk;
    collisionClaimsFresh = false;
    collisionClaims.Clear();
    collisionClaimCounts.Clear();
    collisionDropped.Clear();
    collisionNeeding.Clear();
    collisionNeedingCounts.Clear();
    // Every count, mark and listed index is written by GatherChunkClaims, and a pair's claims up to its count: the
    // lists are not filled first. Without the room the pick reads each pair's claims itself.
    collisionClaimsGathered =
        collisionClaims.AppendUnwritten(u64(n) * kClaimsPerPair) != nullptr &&
        collisionClaimCounts.AppendUnwritten(n) != nullptr && collisionDropped.AppendUnwritten(n) != nullptr &&
        collisionNeeding.AppendUnwritten(n) != nullptr && collisionNeedingCounts.AppendUnwritten(chunks) != nullptr;
    return collisionClaimsGathered;
}

void CPhZone::GatherChunkClaims(u32 chunk, u32 n)
{
    // A pair that needs nothing is dropped here without a look at its claims, so the serial pick never visits it.
    const u32 first = chunk * kEvaluationChunk;
    const u32 end = std::min(n, first + kEvaluationChunk);
    u32* needing = collisionNeeding.Data() + first;
    u32 count = 0;
    for (u32 i = first; i < end; ++i)
    {
        const bool needs = collisionValues[i] < kInfinity;
        collisionDropped[i] = needs ? 0 : 1;
        collisionClaimCounts[i] =
            needs ? static_cast<u8>(ClaimsOf(collisionPending[i], collisionClaims.Data() + u64(i) * kClaimsPerPair))
                  : 0;
        needing[count] = i;
        count += needs ? 1 : 0;
    }
    collisionNeedingCounts[chunk] = static_cast<u8>(count);
}

void CPhZone::GatherPendingClaims()
{
    // Already gathered by the evaluation of these values.
    if (collisionClaimsFresh && collisionClaimsGathered)
        return;
    if (!PrepareClaimLists())
        return;
    const u32 n = static_cast<u32>(collisionPending.Count());
    const u32 chunks = (n + kEvaluationChunk - 1) / kEvaluationChunk;
    // Reading the candidates is what costs (one cache miss each): the workers do it, each for its own entries.
    ParallelFor(
        GetTaskScheduler(), [this, n](u32 chunk) { GatherChunkClaims(chunk, n); }, chunks, 1, "ph|zone|claims");
}

void CPhZone::PickPending(u64 i, u32 stamp)
{
    const f32 v = collisionValues[i];
    SPhClaim* scratch[kClaimsPerPair];
    u32 count = 0;
    SPhClaim* const* claims = PendingClaims(i, scratch, &count);
    f32 claimed = kInfinity;
    bool unordered = false;
    for (u32 k = 0; k < count; ++k)
    {
        if (claims[k]->stamp != stamp)
            continue;
        const f32 value = claims[k]->value;
        unordered = unordered || std::isnan(value);
        // The least claim without a call to fmin: a NaN is passed over as fmin passes it over (the flag above
        // keeps it), and where two values compare equal either serves, as only v < claimed reads the result.
        claimed = value < claimed ? value : claimed;
    }
    if (!(v < claimed) && !unordered)
        return;
    for (u32 k = 0; k < count; ++k)
    {
        while (claims[k]->stamp == stamp)
            EvictSelected(claims[k]->slot, stamp);
    }
    const u32 slot = static_cast<u32>(collisionSelected.Count());
    for (u32 k = 0; k < count; ++k)
        *claims[k] = {stamp, slot, v};
    collisionSelected.Add(collisionPending[i]);
    collisionSelectedIndex.Add(static_cast<u32>(i));
}

void CPhZone::PickChunk(u64 chunk, u32 stamp)
{
    const u32* needing = collisionNeeding.Data() + chunk * kEvaluationChunk;
    for (u32 k = 0; k < collisionNeedingCounts[chunk]; ++k)
        PickPending(needing[k], stamp);
}

void CPhZone::PickReadyChunks()
{
    const u32 chunks = static_cast<u32>(collisionChunkReady.Count());
    // A chunk made ready while the holder lets go is seen either by the holder's look after it lets go or by
    // the readying thread's try for the lock (all four accesses sequentially consistent).
    while (collisionPickLock.exchange(1, std::memory_order_seq_cst) == 0)
    {
#if defined(ZYR_PH_PHASE_CLOCK)
        CPhPhaseClock* clock = CPhPhaseClock::Current();
        const CPhPhaseClock::TClock::time_point held = CPhPhaseClock::TClock::now();
#endif
        u32 cursor = collisionPickCursor;
        while (cursor < chunks && std::atomic_ref<u8>(collisionChunkReady[cursor]).load(std::memory_order_seq_cst) != 0)
            PickChunk(cursor++, collisionPickStamp);
        collisionPickCursor = cursor;
#if defined(ZYR_PH_PHASE_CLOCK)
        if (clock != nullptr)
            PhPhaseAddWall(clock->Phase("pick held (any thread)"), held);
#endif
        collisionPickLock.store(0, std::memory_order_seq_cst);
        if (cursor == chunks || std::atomic_ref<u8>(collisionChunkReady[cursor]).load(std::memory_order_seq_cst) == 0)
            return;
    }
}

void CPhZone::SelectIndependentSet()
{
    PickIndependentSet();
    if (!collisionPending.IsEmpty())
        CompactPending();
}

void CPhZone::PickIndependentSet()
{
    ZYR_PH_PHASE("serial|pick");
    const u64 n = collisionPending.Count();
    // Picked behind the evaluation of these values: only the drops and the compaction are left.
    const bool picked = collisionPicked && n != 0;
    collisionPicked = false;
    if (!picked)
    {
        collisionSelected.Clear();
        collisionSelectedIndex.Clear();
    }
    if (n == 0)
        return;
    if (picked)
        collisionClaimsFresh = false;
    else
    {
        AdvanceFrameStamp();
        const u32 stamp = stampWords[1];
        GatherPendingClaims();
        collisionClaimsFresh = false;
        if (collisionClaimsGathered)
        {
            // The pairs that need something, in pending order: chunk by chunk, each chunk's in its order.
            const u64 chunks = collisionNeedingCounts.Count();
            for (u64 chunk = 0; chunk < chunks; ++chunk)
                PickChunk(chunk, stamp);
        }
        else
        {
            const u8 keep = 0;
            collisionDropped.Clear();
            collisionDropped.AppendCopies(&keep, n);
            for (u64 i = 0; i < n; ++i)
            {
                if (!(collisionValues[i] < kInfinity))
                    collisionDropped[i] = 1;
                else
                    PickPending(i, stamp);
            }
        }
    }
}

namespace
{
// The dropped entries among marks [first, end) (each mark 0 or 1).
u32 DroppedIn(const u8* dropped, u64 first, u64 end)
{
    u32 count = 0;
    for (u64 i = first; i < end; ++i)
        count += dropped[i];
    return count;
}
} // namespace

void CPhZone::CompactPending()
{
    if (!StartCompaction())
        return;
    ParallelFor(
        GetTaskScheduler(), [this](u32 claim) { CompactClaim(claim); }, collisionCompactClaims, 1,
        "ph|zone|compact_coll_set");
    FinishCompaction();
}

bool CPhZone::StartCompaction()
{
    ZYR_PH_PHASE("serial|compact_start");
    collisionCompactClaims = 0;
    for (u32 index : collisionSelectedIndex)
        collisionDropped[index] = 1;
    // Each dropped entry, last first, takes the list's last entry in its place; the lists shrink once at the end.
    const u64 n = collisionPending.Count();
    u32* pending = collisionPending.Data();
    f32* values = collisionValues.Data();
    const u8* dropped = collisionDropped.Data();
    const u64 chunks = (n + kEvaluationChunk - 1) / kEvaluationChunk;
    // The workers need the drop count of every evaluation chunk, known without a pass over the marks when the
    // claims were gathered for these values: a chunk drops its entries that need nothing and its selected ones.
    const bool counted = collisionClaimsGathered && collisionNeedingCounts.Count() == chunks;
    // On the calling thread alone the plain walk is cheaper: the chains read more than it does.
    CTaskScheduler* scheduler = NPhDispatchDetail::UsableScheduler(GetTaskScheduler());
    const bool workers = scheduler != nullptr && scheduler->GetContextCount() > 1;
    u32* base = nullptr;
    if (n >= kParallelCompactMin && counted && workers)
    {
        const u32 zero = 0;
        collisionDropBase.Clear();
        if (collisionDropBase.AppendCopies(&zero, chunks))
            base = collisionDropBase.Data();
    }
    if (base == nullptr)
    {
        u64 kept = n;
        for (u64 i = n; i-- > 0;)
        {
            if (dropped[i] == 0)
                continue;
            --kept;
            pending[i] = pending[kept];
            values[i] = values[kept];
        }
        collisionPending.RemoveAt(kept, n - kept);
        collisionValues.RemoveAt(kept, n - kept);
        return false;
    }
    // The same moves on the workers. With D(i) the dropped entries before i and K the entries kept, the walk
    // above fills a dropped i (walked after every j > i) from K + D(i), an index above i; when that entry was
    // dropped too it already holds what its own K + D(...) held, and so on up to a kept entry. So each dropped
    // i below K takes the first kept entry of the chain K + D(i), K + D(K + D(i)), ... (strictly rising, ending
    // below n), reading only at K and above while writing only below K: the chains run independently. D comes
    // from base, the chunks' running sum of drop counts.
    for (u32 index : collisionSelectedIndex)
        ++base[index / kEvaluationChunk];
    u64 total = 0;
    for (u64 c = 0; c < chunks; ++c)
    {
        const u64 size = std::min<u64>(kEvaluationChunk, n - c * kEvaluationChunk);
        const u64 drops = base[c] + size - collisionNeedingCounts[c];
        base[c] = static_cast<u32>(total);
        total += drops;
    }
    collisionCompactKept = n - total;
    const u64 holeChunks = (collisionCompactKept + kEvaluationChunk - 1) / kEvaluationChunk;
    collisionCompactClaims = static_cast<u32>((holeChunks + kCompactChunksPerClaim - 1) / kCompactChunksPerClaim);
    return true;
}

void CPhZone::CompactClaim(u32 claim)
{
    u32* pending = collisionPending.Data();
    f32* values = collisionValues.Data();
    const u8* dropped = collisionDropped.Data();
    const u32* base = collisionDropBase.Data();
    const u64 kept = collisionCompactKept;
    const u64 holeChunks = (kept + kEvaluationChunk - 1) / kEvaluationChunk;
    const u64 lastChunk = std::min<u64>(holeChunks, (u64(claim) + 1) * kCompactChunksPerClaim);
    for (u64 chunk = u64(claim) * kCompactChunksPerClaim; chunk < lastChunk; ++chunk)
    {
        const u64 first = chunk * kEvaluationChunk;
        const u64 end = std::min<u64>(kept, first + kEvaluationChunk);
        u64 before = base[chunk];
        for (u64 i = first; i < end; ++i)
        {
            if (dropped[i] == 0)
                continue;
            u64 from = kept + before++;
            while (dropped[from] != 0)
            {
                const u64 start = from - from % kEvaluationChunk;
                from = kept + base[from / kEvaluationChunk] + DroppedIn(dropped, start, from);
            }
            pending[i] = pending[from];
            values[i] = values[from];
        }
    }
}

void CPhZone::FinishCompaction()
{
    ZYR_PH_PHASE("serial|compact_finish");
    const u64 n = collisionPending.Count();
    collisionPending.RemoveAt(collisionCompactKept, n - collisionCompactKept);
    collisionValues.RemoveAt(collisionCompactKept, n - collisionCompactKept);
    collisionCompactClaims = 0;
}

void CPhZone::ResolveSelected(bool compacting)
{
    // The compaction's moves touch only the pending list and its values, which no resolution reads: they share
    // the resolutions' loop, and the wave waits for the workers once.
    IPhCollisionPipeline* pipeline = collisionPipelines[0];
    const u32 word = iterationWord;
    const u32 moves = compacting ? collisionCompactClaims : 0;
    const u32 selected = static_cast<u32>(collisionSelected.Count());
    // The resolutions come first, each at its record's home as the evaluation's chunks go, so a worker writes the
    // records it has just read (and evaluates them again in the next wave). The pairs share no body, so who
    // resolves one changes nothing; the compaction's claims follow the resolutions, spread over the homes.
    const SRecordHomes homes(pipeline);
    const u32* picked = collisionSelected.Data();
    ListedHomedParallelFor(
        GetTaskScheduler(),
        [this, pipeline, word, selected](u32 i)
        {
            if (i < selected)
                pipeline->Resolve(collisionSelected[i], word);
            else
                CompactClaim(i - selected);
        },
        selected + moves,
        [&homes, picked, selected](u32 i, u32 h) { return i < selected ? homes.Home(picked[i], h) : (i - selected) % h; },
        EvaluationBlock(selected), &collisionHomeLists, "ph|zone|res_indep_set");
    if (compacting)
        FinishCompaction();
}

bool CPhZone::RunCollisionIteration(bool firstMarking)
{
    ZYR_PH_PHASE("serial|iteration");
    ResetCollisionSet();
    iterationWord = ((iterationWord & ~kFirstMark) + 1) & ~kFirstMark;
    collisionStepStamp = iterationWord;
    bool resolved = false;
    ++collisionIterationsRun;
    for (;;)
    {
        ++collisionWavesRun;
        if (collisionPending.Count() != 0)
        {
            if (firstMarking)
                iterationWord |= kFirstMark;
            // The contact kernels stamp the particles they move with the iteration word.
            collisionStepStamp = iterationWord;
            EvaluateCollisionSet();
        }
        // The selection as SelectIndependentSet makes it, its compaction's moves left for the resolutions' loop.
        PickIndependentSet();
        const bool compacting = !collisionPending.IsEmpty() && StartCompaction();
        if (collisionSelected.Count() == 0)
        {
            if (compacting)
            {
                ParallelFor(
                    GetTaskScheduler(), [this](u32 claim) { CompactClaim(claim); }, collisionCompactClaims, 1,
                    "ph|zone|compact_coll_set");
                FinishCompaction();
            }
            break;
        }
        ResolveSelected(compacting);
        MarkMovedBodies();
        resolved = true;
    }
    // The lists keep their room for the next iteration; the frame's end frees them.
    ClearCollisionSet();
    return resolved;
}

bool CPhZone::RunIterations(u64 count, bool firstMarking)
{
    bool resolved = false;
    for (u64 k = 0; k < count; ++k)
    {
        resolved = RunCollisionIteration(firstMarking && k == 0);
        if (!resolved)
            break;
    }
    return resolved;
}

void CPhZone::CollideAndSolve()
{
    RunSolve(true);
}

void CPhZone::CollideAndSolveEarlyEffects()
{
    // The early effect bodies take the place of the active ones, with the effect pipeline.
    std::swap(collisionPipelines[0], collisionPipelines[1]);
    std::swap(activeBodies, earlyBodies);
    RunSolve(false);
    std::swap(activeBodies, earlyBodies);
    std::swap(collisionPipelines[0], collisionPipelines[1]);
}

void CPhZone::RunSolve(bool main)
{
    zoneFlags &= ~kModeBits;
    if (!main)
        zoneFlags |= kZoneFlagEffectPass;
    const u64 passes = main ? passCounts[0] : passCounts[1];
    const u64 itersPerPass = passCounts[6];
    currentPassCount = passes;
    const f32 fraction = passes != 0 ? 1.0f / static_cast<f32>(passes) : 1.0f;
    if (main)
        RaiseSolverHook(kSolverHookPreSolve, 0.0f);
    IPhCollisionPipeline* pipeline = collisionPipelines[0];
    const bool caches = main && pipeline != nullptr && (zoneFlags & kZoneFlagNoContactCache) == 0;
    if (main && pipeline != nullptr)
    {
        pipeline->ClearOutput();
        if (caches)
            pipeline->RestoreCache();
        pipeline->ClearSavedCaches();
    }
    auto rigidShapeStep = [this](u32) { PhForEachListed(this, CurrentList(), "ph|zone|rsb", [](CPhBody*) {}); };
    rigidShapeStep(0);
    if (!main)
        RunEffectCollisionPipeline();
    PrepareForceFieldPass(1);
    // The main solve's pipeline runs again before pass kPipelinePass: the passes before it and those from it on
    // are the spans whose unnamed bodies run fused.
    constexpr u64 kPipelinePass = 2;
    for (u64 pass = 0; pass < passes; ++pass)
    {
        currentPassIndex = pass;
        collisionIteration = pass;
        if (main && pass == kPipelinePass)
        {
            EndFusedSpan();
            rigidShapeStep(1);
            RunCollisionPipeline(1, 1);
        }
        if (main && (pass == 0 || pass == kPipelinePass))
        {
            // A span that runs to the last pass closes the solve (the motion walk follows it); one that stops short
            // is followed by the pipeline run of the next.
            const u64 end = pass < kPipelinePass ? std::min(passes, kPipelinePass) : passes;
            StartFusedSpan(pass, end, end == passes ? EFusedTail::kMotion : EFusedTail::kSweptBounds);
        }
        if ((zoneFlags & kModeBits) == 0)
            SolveConstraintsAndMotion(fraction);
        else
        {
            RunInternalConstraints(CurrentList(), "ph|zone|intern", fraction);
            RunCollisionFields(CurrentList(), fraction);
            StepFields();
            UpdateMassProperties();
        }
        zoneFlags &= ~(kZoneFlagStageClosing | kZoneFlagStageFinal);
        if (!main || (zoneFlags & kZoneFlagNoMassUpdate) != 0)
            zoneFlags |= kZoneFlagStageClosing;
        RunIterations(itersPerPass, true);
        zoneFlags = (zoneFlags & ~kZoneFlagStageFinal) | kZoneFlagStageClosing;
    }
    EndFusedSpan();
    if (main)
        IgnoreHitContacts();
    else
        IgnoreEarlyEffectContacts();
    rigidShapeStep(1);
    zoneFlags = (zoneFlags & ~kZoneFlagStageFinal) | kZoneFlagStageClosing;
    RunIterations(itersPerPass, true);
    ++currentPassIndex;
    const f32 blend = elapsedRatio;
    // The bodies the last span ran fused have moved to rest already, at the same blend.
    const u8* fused = main && TakeFusedTail(EFusedTail::kMotion) ? fusedPlaces.Data() : nullptr;
    ZYR_ASSERT(fused == nullptr || std::memcmp(&blend, &fusedTailBlend, sizeof(blend)) == 0);
    PhForEachListed(this, activeBodies, "ph|zone|motion",
                    [blend, fused](CPhBody* body, u32 place)
                    {
                        if (fused == nullptr || fused[place] == 0)
                            MoveBodyToRest(body, blend);
                    });
    const f32 savedStepRatio = stepRatio;
    stepRatio = elapsedRatio = 1.0f;
    RelaxAndFinish(main);
    stepRatio = savedStepRatio;
    elapsedRatio = stepRatio != 0.0f ? 1.0f / stepRatio : 1.0f;
    if (caches)
        pipeline->SaveCache();
}

bool CPhZone::RerunPipeline(bool main, u32 a)
{
    return main ? RunCollisionPipeline(a, 0) : RunEffectCollisionPipeline();
}

void CPhZone::RelaxAndFinish(bool main)
{
    const u64 itersPerStep = passCounts[7];
    u32 uncounted = 0;
    for (u64 r = passCounts[4];;)
    {
        zoneFlags = (zoneFlags & ~kZoneFlagStageFinal) | kZoneFlagStageClosing;
        if (!RunIterations(itersPerStep, true))
        {
            // Converged: done unless the pipeline turns up new candidates.
            if (RerunPipeline(main, 1) && uncounted++ < kMaxUncountedReruns)
                continue;
            return;
        }
        if (r > 0)
            --r;
        if (r == 0)
            break;
    }
    if (main)
        EmergencyCheck();
    for (u64 r = passCounts[5];;)
    {
        zoneFlags |= kZoneFlagStageClosing | kZoneFlagStageFinal;
        const bool resolved = RunIterations(itersPerStep, false);
        zoneFlags = (zoneFlags & ~kZoneFlagStageFinal) | kZoneFlagStageClosing;
        if (!resolved)
        {
            if (RerunPipeline(main, 0) && uncounted++ < kMaxUncountedReruns)
                continue;
            return;
        }
        if (r > 0)
            --r;
        if (r == 0)
        {
            if (main)
                DetectCollisionFailures();
            return;
        }
    }
}
} // namespace NZyrEngine
