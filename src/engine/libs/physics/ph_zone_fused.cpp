// The main solve's passes of the bodies that no cross-body stage names, run a small block of bodies at a time.
//
// Between two collision-pipeline runs every pass walks the active list several times (internal constraints, the
// collision fields, the move to time and mass update), and in between run stages that work across bodies: the
// compounds and the solver hooks, skeletons, pins and the constrained-body sums, hosts, fields and the collision
// iterations over the candidate pairs. A body none of them reads or writes sees, pass after pass, only its own
// operations on its own data; running all of them for a few bodies before the next few gives each the same
// operations in the same order, so every bit of it is as the pass-by-pass walks leave it, while its lines are read
// once per span rather than once per walk. What the other stages see of it in between (the motion marks copy every body's
// positions) decides nothing for a body that no pair names.
#include "physics/event_records.h"
#include "physics/ph_zone_jobs.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// Places of the active list one item of the fused walk takes.
constexpr u32 kFusedBlock = 8;

// Names body index (below count) in marks; remaining counts the unnamed active bodies.
void MarkNamedIndex(u8* marks, u32 count, u32 index, u32* remaining)
{
    if (index < count && marks[index] == 0)
    {
        marks[index] = 1;
        --*remaining;
    }
}
} // namespace

bool CPhZone::MarkNamedBodies(u8* marks, u32 count, u32* remaining)
{
    // The hooks raised between the passes: every subscription they reach must have declared its bodies.
    const u64 reached = CountCustomConstraintSubscribers(kSolverHookPreExternal, self.index) +
                        CountCustomConstraintSubscribers(kSolverHookPreCollision, self.index);
    if (reached > hookReach.subscriptions || (reached != 0 && hookReach.markBodies == nullptr))
        return false;
    // Skeletons reach their bodies from many stages (projection, soft skins, poses): with one live, no body fuses.
    for (u32 i = 0; i < skeletons.GetUsedCount(); ++i)
        if (skeletons.At(i)->self.index != kPhNoIndex)
            return false;
    if (hookReach.markBodies != nullptr)
    {
        hookReach.markBodies(hookReach.context, marks, count);
        *remaining = 0;
        for (u32 index : activeBodies)
            *remaining += index < count && marks[index] == 0 ? 1 : 0;
    }
    // The candidate pairs of the span (the pipeline runs only at span bounds), plain and edge ones, until every
    // active body is named (a pile names them all within its first candidates); read straight from the
    // pipeline's arrays where it keeps them so.
    if (IPhCollisionPipeline* pipeline = collisionPipelines[0])
    {
        for (bool edge : {false, true})
        {
            const u32 n = pipeline->GetCandidateCount(edge);
            const SPhCollisionCandidate* all = pipeline->GetCandidates(edge);
            for (u32 i = 0; i < n && *remaining != 0; ++i)
            {
                const SPhCollisionCandidate* candidate =
                    all != nullptr ? all + i : pipeline->GetCandidate(edge ? i | kPhEdgePairBit : i);
                if (candidate == nullptr)
                    continue;
                MarkNamedIndex(marks, count, candidate->bodyA, remaining);
                MarkNamedIndex(marks, count, candidate->bodyB, remaining);
                for (u16 moved : candidate->movedBodies)
                    MarkNamedIndex(marks, count, moved, remaining);
            }
        }
    }
    // Pins and the sums of the constrained bodies.
    for (u32 i = 0; i < pins.GetUsedCount(); ++i)
    {
        const CPhPinConstraint* pin = pins.At(i);
        if (pin->self.index == kPhNoIndex)
            continue;
        MarkNamedIndex(marks, count, pin->bodyA.index, remaining);
        MarkNamedIndex(marks, count, pin->bodyB.index, remaining);
    }
    for (u32 index : constrainedBodies)
        MarkNamedIndex(marks, count, index, remaining);
    // Host pulls read their hosts.
    for (u32 index : hostAttachedBodies)
    {
        MarkNamedIndex(marks, count, index, remaining);
        for (const SPhAttachment& attachment : bodies.At(index)->attachments)
            MarkNamedIndex(marks, count, attachment.host.index, remaining);
    }
    for (u32 index : fieldPassBodies)
        MarkNamedIndex(marks, count, index, remaining);
    return true;
}

bool CPhZone::BodyRunsFused(const CPhBody* body) const
{
    // A body of the span's own stages (compounds, links, attachments, secondary passes) or outside the pass keeps
    // its pass-by-pass walks.
    return IsBodyInPass(body) && body->compound.index == kPhNoIndex && body->skeleton.index == kPhNoIndex &&
           body->linkedItems.IsEmpty() && body->attachments.IsEmpty() && !HasSecondaryPass(body);
}

void CPhZone::StartFusedSpan(u64 first, u64 end, EFusedTail tail)
{
    fusedSpanActive = fusedSpanPending = false;
    fusedTailTaken = EFusedTail::kNone;
    if (!fuseUnnamedBodies || first >= end || activeBodies.IsEmpty())
        return;
    // Every slot named but those of the active bodies, which the stages' names then take out; no body is read.
    const u32 count = bodies.GetUsedCount();
    const u8 named = 1;
    namedMarks.Clear();
    if (!namedMarks.AppendCopies(&named, count))
        return;
    u8* marks = namedMarks.Data();
    u32 remaining = 0;
    for (u32 index : activeBodies)
        if (index < count && marks[index] != 0)
        {
            marks[index] = 0;
            ++remaining;
        }
    if (!MarkNamedBodies(marks, count, &remaining) || remaining == 0)
        return;
    namedBodies.Clear();
    fusedPlaces.Clear();
    if (fusedPlaces.AppendUnwritten(activeBodies.Count()) == nullptr || !namedBodies.Reserve(activeBodies.Count()))
        return;
    fusedSpanFirst = first;
    fusedSpanEnd = end;
    fusedSpanTail = tail;
    fusedSpanActive = fusedSpanPending = true;
}

void CPhZone::RunFusedSpanWalk(const char* label, f32 fraction)
{
    fusedSpanPending = false;
    // The whole active list in its order (each worker keeps its home bodies), each body deciding for itself while
    // it is at hand: a named one takes this pass's internal constraints; an unnamed one every pass of the span as
    // the pass-by-pass walks would run it, its internal constraints in the pass's collision iteration, no
    // collision-field work (it has no secondary pass), then the move to time with the mass update; after its last
    // pass its part of the walk that follows the span.
    const bool massUpdate = (zoneFlags & kZoneFlagNoMassUpdate) == 0;
    const f32 ratio = stepRatio;
    const u64 first = fusedSpanFirst;
    const u64 end = fusedSpanEnd;
    const EFusedTail tail = fusedSpanTail;
    const f32 blend = elapsedRatio;
    const u8* marks = namedMarks.Data();
    u8* fused = fusedPlaces.Data();
    // The bodies go in blocks of kFusedBlock places, each pass over every fused body of the block before the next
    // pass: the block's lines stay in the nearest cache, and a body's stores of one pass have retired before its
    // next pass reads them. Each body still takes its own operations in their order.
    const u32 places = static_cast<u32>(activeBodies.Count());
    const u32 blocks = (places + kFusedBlock - 1) / kFusedBlock;
    // The walk's settings, read by every item (a job closure holds a few words).
    const struct
    {
        u64 first, end;
        f32 fraction, ratio, blend;
        EFusedTail tail;
        bool massUpdate;
        u32 places;
        const u8* marks;
        u8* fused;
    } walk = {first, end, fraction, ratio, blend, tail, massUpdate, places, marks, fused};
    HomedParallelFor(
        GetTaskScheduler(),
        [this, &walk](u32 block)
        {
            const auto [first, end, fraction, ratio, blend, tail, massUpdate, places, marks, fused] = walk;
            CPhBody* run[kFusedBlock];
            u32 runPlaces[kFusedBlock];
            u32 n = 0;
            const u32 stop = std::min(places, (block + 1) * kFusedBlock);
            for (u32 place = block * kFusedBlock; place < stop; ++place)
            {
                CPhBody* body = bodies.At(activeBodies[place]);
                const bool runsFused = marks[body->self.index] == 0 && BodyRunsFused(body);
                fused[place] = runsFused ? kFusedPlace : 0;
                if (runsFused)
                {
                    runPlaces[n] = place;
                    run[n++] = body;
                }
                else
                    RunBodyInternalConstraints(body, fraction, first);
            }
            for (u64 pass = first; pass < end; ++pass)
                for (u32 k = 0; k < n; ++k)
                {
                    RunBodyInternalConstraints(run[k], fraction, pass);
                    MoveBodyToTime(run[k], ratio, 1, 0);
                    if (massUpdate)
                        UpdateBodyMass(run[k]);
                }
            for (u32 k = 0; k < n && tail == EFusedTail::kSweptBounds; ++k)
                fused[runPlaces[k]] |= SweepBody(run[k]) != 0 ? kFusedSearchMark : 0;
            for (u32 k = 0; k < n && tail == EFusedTail::kMotion; ++k)
                MoveBodyToRest(run[k], blend);
        },
        blocks, PhBodyHomeBlock(blocks), label, kPhLoopJobColour, PassWalksDescending());
    fusedTailTaken = tail;
    fusedTailBlend = blend;
    // The later walks of the span take the named bodies, in the active list's order.
    for (u64 place = 0; place < activeBodies.Count(); ++place)
    {
        if (fused[place] == 0)
            namedBodies.Add(activeBodies[place]);
        else
            ++bodiesFused;
    }
}

bool CPhZone::TakeFusedTail(EFusedTail tail)
{
    const bool taken = tail != EFusedTail::kNone && fusedTailTaken == tail;
    fusedTailTaken = EFusedTail::kNone;
    return taken;
}
} // namespace NZyrEngine
