// Joint phases of a skeleton. A phase walks the joints in ascending index
// order, keeps those that pass its filter and cuts them into batches of 4, 8
// or 32 indices. Each full batch is queued as one job; the last, partial batch
// runs on the calling thread (0xffff after its last index). pendingBatches
// holds the phase's guard (1) plus one per queued batch; every batch ends by
// decrementing it, and the decrement that reaches zero (exactly one thread
// sees the value 1 before it, sequentially consistent) runs the phase's
// continuation, usually the next phase, on that thread. So no thread waits
// between chained phases; the top-level step waits once on jobCounter, which
// the task kernel raises for every queued job before the job that queues the
// next phase lowers it. A batch that cannot be queued (no scheduler, ring
// closed or full, no task counter, queue full) runs inline with the same
// effect, continuation included.

#include "physics/ph_dispatch.h"
#include "physics/skeleton.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u16 kBatchEnd = 0xFFFF;
constexpr u32 kJointJobColour = 0x800000FFu;
// Batches of 32 joints travel as an index range and are filtered again by the job (a job closure holds at most
// 16 indices).
constexpr u32 kInlineIndexCapacity = 16;
// The most joints a phase's batch holds (its row's batch size is at most this).
constexpr u32 kMaxBatch = 32;

using TFilter = bool (*)(const CPhSkeleton&, const CPhJoint&);
using TOperation = void (*)(CPhSkeleton&, CPhJoint&);
using TContinuation = void (*)(CPhSkeleton&);
// A phase's operation on a whole batch of joints at once (the joints distinct and in batch order).
using TBatchOperation = void (*)(CPhSkeleton&, CPhJoint* const*, u32);

struct SPhaseRow
{
    const char* label;
    u32 batch;
    TFilter filter;
    TOperation operation;
    TContinuation continuation;
    // When set, a batch runs through it instead of the operation joint by joint.
    TBatchOperation batchOperation;
};

bool Free(const CPhSkeleton&, const CPhJoint& j)
{
    return j.HasFlag(CPhJoint::kFreeAttachment);
}
bool Simulated(const CPhSkeleton&, const CPhJoint& j)
{
    return j.HasFlag(CPhJoint::kSimulated);
}
bool Solvable(const CPhSkeleton&, const CPhJoint& j)
{
    return j.IsSolvable();
}
bool OddParent(const CPhSkeleton&, const CPhJoint& j)
{
    return j.firstChild != nullptr && (j.depth & 1) != 0;
}
bool EvenParentOrRoot(const CPhSkeleton&, const CPhJoint& j)
{
    return (j.firstChild != nullptr && (j.depth & 1) == 0) || (j.depth == 0 && j.IsSolvable());
}
bool ToApply(const CPhSkeleton&, const CPhJoint& j)
{
    return j.HasFlag(CPhJoint::kWeightedFreeAttachment) &&
           (j.HasFlag(CPhJoint::kCorrected) || !j.HasFlag(CPhJoint::kSimulated));
}
bool Partial(const CPhSkeleton&, const CPhJoint& j)
{
    return j.HasFlag(CPhJoint::kPartialWeights);
}
bool Skinned(const CPhSkeleton&, const CPhJoint& j)
{
    return (j.jointFlags & (CPhJoint::kFreeAttachment | CPhJoint::kKinematicAttachment | CPhJoint::kSkeletonMark)) !=
           0;
}

void SolveChildren(CPhJoint& parent)
{
    for (CPhJoint* c = parent.firstChild; c != nullptr; c = c->nextSibling)
        if (c->IsSolvable())
            c->Solve(1);
}

void OpStart(CPhSkeleton&, CPhJoint& j)
{
    j.StartFrame();
}
void OpFit(CPhSkeleton&, CPhJoint& j)
{
    j.FitPose(false);
}
void OpFitBatch(CPhSkeleton&, CPhJoint* const* joints, u32 count)
{
    CPhJoint::FitPoses(joints, count, false);
}
void OpCentroid(CPhSkeleton&, CPhJoint& j)
{
    j.ComputeCentroid(false);
}
void OpRigid(CPhSkeleton&, CPhJoint& j)
{
    j.PullToRigidShape();
}
void OpProj(CPhSkeleton&, CPhJoint& j)
{
    j.Solve(0);
}
void OpFin(CPhSkeleton&, CPhJoint& j)
{
    j.Finish();
}
void OpOdd(CPhSkeleton&, CPhJoint& j)
{
    SolveChildren(j);
}
void OpEven(CPhSkeleton&, CPhJoint& j)
{
    SolveChildren(j);
    if (j.depth == 0 && j.IsSolvable())
        j.Solve(1);
}
void OpApply(CPhSkeleton&, CPhJoint& j)
{
    j.Apply(j.pose);
}
void OpSkinCorrection(CPhSkeleton&, CPhJoint& j)
{
    j.FitSkinOffset();
}
void OpPrepareSkin(CPhSkeleton& s, CPhJoint& j)
{
    s.PrepareSkinMatrix(j);
}
void OpSkinBlend(CPhSkeleton& s, CPhJoint& j)
{
    s.BlendSkinMatrix(j);
}

void ThenRefresh(CPhSkeleton& s)
{
    s.RefreshFlags();
}
void ThenProj(CPhSkeleton& s)
{
    s.RunPhase(EPhJointPhase::Proj);
}
void ThenOdd(CPhSkeleton& s)
{
    s.RunPhase(EPhJointPhase::Odd);
}
void ThenFin(CPhSkeleton& s)
{
    s.RunPhase(EPhJointPhase::Fin);
}
void ThenEven(CPhSkeleton& s)
{
    s.RunPhase(EPhJointPhase::Even);
}
void ThenNext(CPhSkeleton& s)
{
    s.NextIteration();
}
void ThenBlend(CPhSkeleton& s)
{
    s.RunPhase(EPhJointPhase::SkinBlend);
}

// One row per EPhJointPhase, in its order.
const SPhaseRow kPhases[static_cast<u32>(EPhJointPhase::Count)] = {
    {"ph|joint|start", 4, Free, OpStart, ThenRefresh, nullptr},
    {"ph|joint|pose", 8, Simulated, OpFit, nullptr, OpFitBatch},
    {"ph|joint|pose", 8, Simulated, OpFit, ThenProj, OpFitBatch},
    {"ph|joint|pose", 8, Simulated, OpFit, ThenOdd, OpFitBatch},
    {"ph|joint|pose", 8, Simulated, OpCentroid, nullptr, nullptr},
    {"ph|joint|rigidshape", 8, Simulated, OpRigid, nullptr, nullptr},
    {"ph|joint|proj", 4, Solvable, OpProj, ThenFin, nullptr},
    {"ph|joint|fin", 4, Simulated, OpFin, ThenNext, nullptr},
    {"ph|joint|odd", 4, OddParent, OpOdd, ThenEven, nullptr},
    {"ph|joint|even", 4, EvenParentOrRoot, OpEven, ThenNext, nullptr},
    {"ph|joint|apply", 4, ToApply, OpApply, nullptr, nullptr},
    {"ph|joint|skincorr", 4, Partial, OpSkinCorrection, nullptr, nullptr},
    {"ph|joint|prepskin", 32, Skinned, OpPrepareSkin, ThenBlend, nullptr},
    {"ph|joint|skinblend", 32, Skinned, OpSkinBlend, nullptr, nullptr},
};

const SPhaseRow& Row(EPhJointPhase phase)
{
    return kPhases[static_cast<u32>(phase)];
}

// The closure of one queued batch: up to 16 indices, or (ranged) the first and last index of a 32-batch.
struct SJointBatchJob
{
    CPhSkeleton* skeleton;
    EPhJointPhase phase;
    u16 ranged;
    u16 indices[kInlineIndexCapacity];
    void operator()() const;
};

void RunRange(CPhSkeleton& s, EPhJointPhase phase, u16 first, u16 last)
{
    const SPhaseRow& row = Row(phase);
    for (u32 i = first; i <= last && i < s.joints.Count(); ++i)
        if (row.filter(s, s.joints[i]))
            row.operation(s, s.joints[i]);
}

void SJointBatchJob::operator()() const
{
    if (ranged != 0)
    {
        RunRange(*skeleton, phase, indices[0], indices[1]);
        skeleton->EndBatch(phase);
        return;
    }
    skeleton->RunBatch(phase, indices, Row(phase).batch);
}

// Queues a full batch; false when it could not be queued.
bool SubmitBatch(CPhSkeleton* s, EPhJointPhase phase, const u16* batch, u32 size)
{
    CTaskScheduler* scheduler = NPhDispatchDetail::ActiveScheduler();
    if (scheduler == nullptr)
        return false;
    SJointBatchJob job = {s, phase, 0, {}};
    if (size > kInlineIndexCapacity)
    {
        job.ranged = 1;
        job.indices[0] = batch[0];
        job.indices[1] = batch[size - 1];
    }
    else
        std::memcpy(job.indices, batch, size * sizeof(u16));
    return SpawnTaskJob(scheduler, nullptr, job, &s->jobCounter, kPhSingleQueue, Row(phase).label, kJointJobColour)
               .counter != nullptr;
}
} // namespace

void CPhSkeleton::RunPhase(EPhJointPhase phase)
{
    const SPhaseRow& row = Row(phase);
    pendingBatches.fetch_add(1);
    u16 batch[kMaxBatch];
    u32 n = 0;
    u32 jobs = 0;
    u32 inlineBatches = 0;
    const u64 count = joints.Count() < 0xFFFFu ? joints.Count() : 0xFFFFu;
    for (u64 i = 0; i < count; ++i)
    {
        if (!row.filter(*this, joints[i]))
            continue;
        batch[n++] = static_cast<u16>(i);
        if (n < row.batch)
            continue;
        pendingBatches.fetch_add(1);
        if (!batchesHere && SubmitBatch(this, phase, batch, n))
            ++jobs;
        else
        {
            ++inlineBatches;
            RunBatch(phase, batch, n);
        }
        n = 0;
    }
    if (n != 0 && n < row.batch)
        batch[n] = kBatchEnd;
    if (trace != nullptr && trace->count < SPhJointPhaseTrace::kCapacity)
    {
        SPhJointPhaseTrace::SEntry& e = trace->entries[trace->count++];
        e.phase = phase;
        e.jobs = jobs;
        e.inlineBatches = inlineBatches + (n != 0 ? 1 : 0);
        std::memset(e.lastInline, 0, sizeof(e.lastInline));
        if (n != 0)
            std::memcpy(e.lastInline, batch, (n < row.batch ? n + 1 : n) * sizeof(u16));
    }
    // The partial batch ends with the guard's release; without one the guard is released alone.
    if (n != 0)
        RunBatch(phase, batch, row.batch);
    else
        EndBatch(phase);
}

void CPhSkeleton::RunBatch(EPhJointPhase phase, const u16* indices, u32 size)
{
    const SPhaseRow& row = Row(phase);
    if (row.batchOperation != nullptr)
    {
        CPhJoint* batch[kMaxBatch];
        u32 n = 0;
        for (u32 k = 0; k < size && k < kMaxBatch && indices[k] != kBatchEnd; ++k)
            if (indices[k] < joints.Count())
                batch[n++] = &joints[indices[k]];
        row.batchOperation(*this, batch, n);
    }
    else
        for (u32 k = 0; k < size && indices[k] != kBatchEnd; ++k)
            if (indices[k] < joints.Count())
                row.operation(*this, joints[indices[k]]);
    EndBatch(phase);
}

void CPhSkeleton::EndBatch(EPhJointPhase phase)
{
    if (pendingBatches.fetch_sub(1) == 1 && Row(phase).continuation != nullptr)
        Row(phase).continuation(*this);
}

void CPhSkeleton::WaitForPhases(const char* label)
{
    NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::ActiveScheduler(), &jobCounter, label);
}
} // namespace NZyrEngine
