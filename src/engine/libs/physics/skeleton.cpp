/*
 * Drives a joint skeleton through its life: it builds the joints over an instance's bodies, steps
 * them through each zone frame and unlinks everything at release. The heavy work goes to joint
 * phases started with RunPhase, which may continue on other threads, so the top-level steps end by
 * waiting for the phases before results are read. Within a frame StartFrame comes first, then
 * ProjectConstraints for the solver iterations, then ComputePose. skeletonFlags is the shared
 * state that picks the path: RefreshFlags gathers it from the joints, and the projection and pose
 * steps branch on it.
 */
#include "physics/skeleton.h"

#include "numerics/shape_match.h"
#include "physics/field_items.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
// Body state bits that keep a body out of the skeleton's link list.
constexpr u32 kStateNotLinked = CPhBody::kStateKinematic | CPhBody::kStateSkinDriven;

// The not-yet-valid skin matrix: +inf at the start of each 16-byte group.
CMatrix34 InvalidSkinMatrix()
{
    CMatrix34 m = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    m.m[0] = m.m[4] = m.m[8] = kInf;
    return m;
}

// All three parts must agree: an equal index with another serial counts as a different item.
bool SameItem(const SPhItemHandle& a, const SPhItemHandle& b)
{
    return a.index == b.index && a.zone == b.zone && a.serial == b.serial;
}
} // namespace

void CPhSkeleton::BindJoints()
{
    for (CPhJoint& j : joints)
        j.skeleton = this;
}

void CPhSkeleton::Setup(const SPhSkeletonDesc& desc, const CArray<SPhItemHandle>& instanceBodies,
                        const CTransform& placement)
{
    skeletonFlags = desc.kind != kKindSkinned ? (skeletonFlags | kFlagSimulated) : (skeletonFlags & ~kFlagSimulated);
    skeletonFlags &= ~(kFlagPoseBlend | kFlagRotationFirst | kFlagJacobi);
    skeletonFlags |= kFlagBodyJointsOff;
    iterations = 1;
    descriptor.joints = desc.joints;
    descriptor.attachments = desc.attachments;
    descriptor.order = desc.order;
    descriptor.kind = desc.kind;
    descriptor.word = desc.word;
    bodies = instanceBodies;
    const u64 n = descriptor.joints.Count();
    // The array gets its full size before the loop because the joints keep raw pointers to each
    // other; growing it later could move them.
    joints.Reset(n);
    // Walks descriptor.order, not the index order, so that a parent is set up before the children
    // that are handed its pointer.
    for (u32 i : descriptor.order)
    {
        // The asset reader checks every index; a joint outside the list is skipped all the same.
        if (i >= n)
            continue;
        const SPhJointDesc& jd = descriptor.joints[i];
        CPhJoint& joint = joints[i];
        joint.Construct();
        const SPhItemHandle bodyHandle =
            jd.bodySlot < bodies.Count() ? bodies[jd.bodySlot] : kPhNullHandle;
        // A parent index outside the list, or equal to the joint's own, makes the joint a root.
        CPhJoint* parent = jd.parentIndex < n && jd.parentIndex != i ? &joints[jd.parentIndex] : nullptr;
        joint.Init(&jd, this, i, bodyHandle, parent, placement);
        if (PhGetBody(bodyHandle) != nullptr)
            skeletonFlags |= kFlagHasBodies;
        if (joint.HasFlag(CPhJoint::kPartialWeights))
            skeletonFlags |= kFlagJacobi;
    }
    for (const SPhJointAttachment& a : descriptor.attachments)
    {
        CPhBody* body = a.bodySlot < bodies.Count() ? PhGetBody(bodies[a.bodySlot]) : nullptr;
        if (body == nullptr)
            continue;
        if (descriptor.kind == kKindSkinned)
        {
            body->skeleton = self;
            if (!body->skinTargets.IsEmpty())
                body->UpdateParticleChannels();
        }
        if ((body->params.stateFlags & kStateNotLinked) == 0)
            body->AddLinkedItem(self);
    }
    skinCurrent.Reset(n);
    skinPrevious.Reset(n);
    skinDelta.Reset(n);
    skinOutput.Reset(n);
    skeletonFlags &= ~(kFlagSkinPrepared | kFlagPreviousSkinValid);
    const CMatrix34 invalid = InvalidSkinMatrix();
    const CMatrix34 zero = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    for (u64 i = 0; i < n; ++i)
    {
        skinCurrent[i] = invalid;
        skinPrevious[i] = invalid;
        skinDelta[i] = zero;
        skinOutput[i] = zero;
        CPhJoint& joint = joints[i];
        if (joint.parentJoint != nullptr)
        {
            // Each joint goes to the front of its parent's child list, so siblings end up in
            // falling index order: with joints 1 and 2 under joint 0, firstChild is 2 and its
            // nextSibling is 1.
            joint.nextSibling = joint.parentJoint->firstChild;
            joint.parentJoint->firstChild = &joint;
        }
    }
    StartFrame();
}

void CPhSkeleton::Release()
{
    BindJoints();
    // Has to run before descriptor.Clear and bodies.Free, since it reads both, and before
    // self.index is reset, since the bodies are matched and unlinked by self.
    for (const SPhJointAttachment& a : descriptor.attachments)
    {
        CPhBody* body = a.bodySlot < bodies.Count() ? PhGetBody(bodies[a.bodySlot]) : nullptr;
        if (body == nullptr)
            continue;
        // A body bound to another skeleton since stays bound to it.
        if (descriptor.kind == kKindSkinned && SameItem(body->skeleton, self))
            body->skeleton = kPhNullHandle;
        // The body may have changed kind since set-up: its link goes if it has one (removing a missing link leaves
        // the count alone).
        body->RemoveLinkedItem(self);
    }
    for (CPhJoint& j : joints)
        j.ReleaseArrays();
    descriptor.Clear();
    bodies.Free();
    pins.Free();
    forceFields.Free();
    joints.Free();
    skinCurrent.Free();
    skinPrevious.Free();
    skinDelta.Free();
    skinOutput.Free();
    self.index = kPhNoIndex;
}

// Only sets the per-joint flags and, apart from kFlagAsleep, does not take them back, so it relies
// on StartFrame having cleared kDerivedFlags; otherwise a flag from an earlier frame would stick.
void CPhSkeleton::RefreshFlags()
{
    bool active = false;
    for (const CPhJoint& j : joints)
    {
        const u32 f = j.jointFlags;
        if (f & CPhJoint::kBodySimulated)
            skeletonFlags |= kFlagHasBodies;
        if (f & CPhJoint::kWeightedFreeAttachment)
            skeletonFlags |= kFlagProjectable;
        if (f & CPhJoint::kWeightedKinematicAttachment)
            skeletonFlags |= kFlagWeightedKinematic;
        if (f & CPhJoint::kFreeAttachment)
            skeletonFlags |= kFlagFreeAttachments;
        if (f & CPhJoint::kKinematicAttachment)
            skeletonFlags |= kFlagKinematicAttachments;
        if (f & CPhJoint::kSkeletonMark)
            skeletonFlags |= kFlagMarkedJoints;
        if ((f & CPhJoint::kPartialWeights) && descriptor.kind == kKindSkinned)
            skeletonFlags |= kFlagSoftSkin;
        if (f & CPhJoint::kTeleported)
            skeletonFlags |= kFlagTeleported;
        if (f & CPhJoint::kSleepingAttachment)
            skeletonFlags |= kFlagAsleep;
        // One simulated joint that is not pinned is enough to keep the skeleton from turning
        // kinematic below.
        if ((f & CPhJoint::kSimulated) && !(f & CPhJoint::kPinned))
            active = true;
    }
    // The skeleton sleeps only while every body it holds sleeps: a held body still awake would otherwise drop out
    // of its joints' hold and fall on its own.
    if ((skeletonFlags & kFlagAsleep) != 0)
    {
        for (const CPhJoint& j : joints)
        {
            if (j.HoldsAwakeBody())
            {
                skeletonFlags &= ~kFlagAsleep;
                break;
            }
        }
    }
    // Both bits are needed, so the masked value is compared with the mask: a simulated skeleton
    // without a weighted free attachment yields 0x1 instead of 0x101 and becomes kinematic. Unlike
    // the flags above, this one is written both ways on every call.
    const u32 physical = kFlagSimulated | kFlagProjectable;
    if ((skeletonFlags & physical) != physical || !active)
        skeletonFlags |= kFlagKinematic;
    else
        skeletonFlags &= ~kFlagKinematic;
}

void CPhSkeleton::Wake()
{
    if (!IsActive() || (skeletonFlags & kFlagAsleep) == 0)
        return;
    // Cleared before any body is woken, so a further call of Wake returns at the test above.
    skeletonFlags &= ~kFlagAsleep;
    CPhZone* zone = GetZone();
    const bool solving = zone != nullptr && (zone->zoneFlags & CPhZone::kZoneFlagSolving) != 0;
    // RefreshFlags derives kFlagAsleep from this joint bit, so a bit left set could put the
    // skeleton back to sleep at the next refresh.
    if (solving)
        for (CPhJoint& j : joints)
            j.jointFlags &= ~CPhJoint::kSleepingAttachment;
    for (const SPhJointAttachment& a : descriptor.attachments)
    {
        CPhBody* body = a.bodySlot < bodies.Count() ? PhGetBody(bodies[a.bodySlot]) : nullptr;
        if (body == nullptr || !body->IsSimulated() || !body->IsAsleep())
            continue;
        if (solving)
            body->Wake(false, false);
        else if (body->setupInProgress == 0)
        {
            body->sleepTimer = 0;
            body->cellGridsValid = 0;
            body->Wake(true, false);
        }
    }
}

void CPhSkeleton::AttachForceField(const SPhItemHandle& field)
{
    for (const SPhItemHandle& h : forceFields)
        if (h.IsSameItem(field))
            return;
    forceFields.Add(field);
}

void CPhSkeleton::DetachForceField(const SPhItemHandle& field)
{
    for (u64 i = 0; i < forceFields.Count(); ++i)
    {
        if (forceFields[i].IsSameItem(field))
        {
            // Swapping the last entry in loses the order, which nothing here depends on. Returning
            // at once is enough because AttachForceField keeps a field from being listed twice.
            forceFields.RemoveSwap(i);
            return;
        }
    }
}

void CPhSkeleton::HideForceFields(bool hidden)
{
    for (const SPhItemHandle& h : forceFields)
    {
        CPhForceField* field = PhGetForceField(h);
        if (field == nullptr || (field->flags & CPhForceField::kFlagSolverPass) == 0)
            continue;
        if (hidden)
            field->flags |= CPhForceField::kFlagDisabled;
        else
            field->flags &= ~CPhForceField::kFlagDisabled;
    }
}

void CPhSkeleton::ClearJointMarks()
{
    for (CPhJoint& j : joints)
        j.jointFlags &= ~CPhJoint::kSkeletonMark;
}

// --- Frame ---

void CPhSkeleton::StartFrame()
{
    BindJoints();
    // The mask 0x45F84 holds exactly the nine bits that RefreshFlags can only add. kFlagKinematic
    // is left out because RefreshFlags decides it afresh.
    skeletonFlags &= ~kDerivedFlags;
    RunPhase(EPhJointPhase::Start);
    WaitForPhases("[CPhSkeleton::StartFrame]");
}

// The gate is read from the last joint's descriptor and lets through the closing iterations: with
// n = 10 and finalIterations = 3, k = 7, 8 and 9 pass. Zero means no gate.
bool CPhSkeleton::ProjectsInIteration(u32 k, u32 n) const
{
    if (descriptor.kind == kKindSkinned || descriptor.joints.IsEmpty())
        return true;
    // A skeleton asking for more final iterations than the loop has is projected in every iteration.
    u32 c = descriptor.joints[descriptor.joints.Count() - 1].finalIterations;
    if (c == 0)
        return true;
    // The subtraction below is unsigned: n = 4 and c = 6 would wrap to 4294967294 and no iteration
    // would pass. Clamped to 4, the test becomes k >= 0.
    if (c > n)
        c = n;
    return k >= n - c;
}

void CPhSkeleton::ProjectConstraints(f32 x)
{
    BindJoints();
    if (descriptor.kind == kKindSkinned)
    {
        CPhZone* zone = GetZone();
        for (const SPhItemHandle& h : bodies)
        {
            // A body since bound to another skeleton is left to that one, and a body outside the
            // zone's current pass is not moved.
            CPhBody* body = PhGetBody(h);
            if (body == nullptr || !SameItem(body->skeleton, self) ||
                (zone != nullptr && !zone->IsBodyInPass(body)))
                continue;
            const u32 n = body->params.constraintIterations;
            body->IntegratePositions(x);
            // Splits the step evenly over the body's own iterations: x = 0.25 with n = 5 gives
            // 0.05 for each. With n = 0 the test avoids a division by zero and the loop does not
            // run.
            const f32 s = n != 0 ? (1.0f / static_cast<f32>(n)) * x : 0.0f;
            for (u32 i = 0; i < n; ++i)
                body->ProjectInternalConstraints(s);
        }
    }
    // Reset before a phase starts, because NextIteration counts it up from whichever thread ends
    // the phase.
    iteration = 0;
    if ((skeletonFlags & kFlagSimulated) == 0 || (skeletonFlags & kFlagKinematic) != 0)
        RunPhase(EPhJointPhase::Apply);
    else
        JointCOMs();
    WaitForPhases("[CPhSkeleton::ProjectConstraints]");
}

void CPhSkeleton::JointCOMs()
{
    // The rigid fit needs both bits; with only one of them the joints are fitted one by one and
    // the chained phases carry on from there, the caller doing the waiting.
    const u32 rigid = kFlagRigidRequest | kFlagRigidPose;
    if ((skeletonFlags & rigid) != rigid)
    {
        RunPhase((skeletonFlags & kFlagJacobi) != 0 ? EPhJointPhase::PoseFitThenProj : EPhJointPhase::PoseFitThenOdd);
        return;
    }
    RunPhase(EPhJointPhase::Centroid);
    // The sums below read the joints on this thread, so the centroid phase must have ended first.
    WaitForPhases("[CPhSkeleton::JointCOMs]");
    f32 total = 0.0f;
    CVector3 c = {0, 0, 0};
    CVector3 r = {0, 0, 0};
    for (const CPhJoint& j : joints)
        if (j.HasFlag(CPhJoint::kSimulated))
        {
            total += j.mass;
            c.Add(j.mass * j.com);
            r.Add(j.mass * j.refCom);
        }
    // No simulated weight: the rigid shape stays as it was.
    if (!(total > 0.0f))
        return;
    // Turns the sums into mass-weighted centroids. The test above also stops a NaN total, since
    // NaN > 0 is false.
    c = c * (1.0f / total);
    r = r * (1.0f / total);
    CMatrix34 m = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    for (const CPhJoint& j : joints)
    {
        if (!j.HasFlag(CPhJoint::kSimulated))
            continue;
        const CVector3 p = j.refCom - r;
        const CVector3 q = j.com - c;
        const f32 pv[3] = {p.x, p.y, p.z};
        const f32 qv[3] = {q.x, q.y, q.z};
        // Entries 0 to 8 gather mass · p[k] · q[l] and entries 9 to 11 mass · (p × q). For mass 2,
        // p = (1, 0, 0) and q = (0, 1, 0), m[1] and m[11] each gain 2.
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 3; ++l)
                m.m[k * 3 + l] += j.mass * pv[k] * qv[l];
        const CVector3 x = j.mass * Cross(p, q);
        m.m[9] += x.x;
        m.m[10] += x.y;
        m.m[11] += x.z;
    }
    // The eigenvector basis is local and starts from identity, so a fit does not depend on the one
    // before.
    CMatrix44d basis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    CVector4 q;
    QuatFromMatrix34Eigen(&q, m, &basis);
    CMatrix33 rot;
    QuatToMatrix33(&rot, q);
    for (int e = 0; e < 9; ++e)
        rigidShape.m[e] = rot.m[e];
    // The translation is c less the rotated r, so the reference centroid lands on the current one.
    // With r = (1, 0, 0), a rotation taking x to y and c = (5, 5, 0), it is (5, 4, 0), and r maps
    // to (0, 1, 0) + (5, 4, 0) = c.
    CVector3 rr = r;
    rr.MulMatrix33(rot);
    rigidShape.m[9] = c.x - rr.x;
    rigidShape.m[10] = c.y - rr.y;
    rigidShape.m[11] = c.z - rr.z;
    RunPhase(EPhJointPhase::RigidShape);
}

void CPhSkeleton::NextIteration()
{
    // The round started by JointCOMs counts as the first: with iterations = 1 the first call goes
    // straight to Apply, with 3 it starts two more rounds before that. It does not wait, as it
    // runs inside the phase chain.
    ++iteration;
    if (iteration >= iterations)
        RunPhase(EPhJointPhase::Apply);
    else
        RunPhase((skeletonFlags & kFlagJacobi) != 0 ? EPhJointPhase::Proj : EPhJointPhase::Odd);
}

void CPhSkeleton::SoftSkinCorrection()
{
    BindJoints();
    RunPhase(EPhJointPhase::SkinCorrection);
    WaitForPhases("[CPhSkeleton::SoftSkinCorrection]");
}

void CPhSkeleton::ComputePose()
{
    BindJoints();
    // This bit is not in kDerivedFlags, so StartFrame's clearing leaves it set, and later
    // JointCOMs calls take the rigid path if kFlagRigidRequest is set too.
    if ((skeletonFlags & kFlagSimulated) != 0 && descriptor.kind == kKindSkinned)
        skeletonFlags |= kFlagRigidPose;
    if ((skeletonFlags & (kFlagKinematic | kFlagAsleep)) == 0)
    {
        RunPhase(EPhJointPhase::PoseFit);
        // The targets are passed on serially on this thread, so the fit of every joint has to be
        // finished first.
        WaitForPhases("[CPhSkeleton::ComputePose]");
        PropagateTargets();
    }
    // Runs for kinematic and sleeping skeletons as well, although they skip the fit above.
    for (CPhJoint& j : joints)
        if (j.HasFlag(CPhJoint::kBodySimulated | CPhJoint::kFreeAttachment | CPhJoint::kKinematicAttachment))
            j.ResetReferenceRotation();
}

void CPhSkeleton::PropagateTargets()
{
    // The order list is what puts parents first; the joint index would not do, as Setup accepts a
    // parent with a higher index than its child.
    for (u32 i : descriptor.order)
        if (i < joints.Count())
            joints[i].PropagateTarget();
}
} // namespace NZyrEngine
