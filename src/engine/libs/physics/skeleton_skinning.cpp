/*
 * Moves poses between animation data and the joints of a skeleton, and turns joint poses into
 * skinning matrices. SetTargetPose reads a pose into the joints and their drive targets, and
 * WritePose turns joint poses back into parent-relative bone transforms. For skinning,
 * PrepareSkinning swaps the matrix buffers and runs a phase, PrepareSkinMatrix fills one joint's
 * matrix and delta, and BlendSkinMatrix mixes finished matrices into the output. Transforms
 * compose as parent times child, with PreMultiply putting its argument on the left.
 */
#include "memory/stack_allocator.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/skeleton.h"

#include <cmath>
#include <utility>

namespace NZyrEngine
{
namespace
{
// A joint with any of these flags takes part in reading and writing poses even when it has no
// body.
constexpr u32 kSkinnedJointMask = CPhJoint::kFreeAttachment | CPhJoint::kKinematicAttachment | CPhJoint::kSkeletonMark;

CTransform Inverse(CTransform t)
{
    t.Invert();
    return t;
}

// The frame that roots a written pose: the first joint body's rotation and anchor, or the identity.
CTransform RootFrame(const CPhSkeleton& s)
{
    CTransform r;
    for (const CPhJoint& j : s.joints)
    {
        const CPhBody* b = PhGetBody(j.body);
        if (b == nullptr)
            continue;
        r.rotation = b->GetShapeStiffness() == 1.0f ? b->placementOrientation : b->orientation;
        // The sign test comes before the cast, as a negative index would become a huge unsigned
        // one. An index outside the particles falls back to the body's origin.
        r.translation = b->anchorParticle >= 0 && static_cast<u64>(b->anchorParticle) < b->GetParticleCount()
                            ? b->positions[static_cast<u64>(b->anchorParticle)]
                            : b->GetOrigin();
        r.scale = 1.0f;
        break;
    }
    return r;
}

bool InWrittenSet(const CPhJoint& j)
{
    return (j.jointFlags & kSkinnedJointMask) != 0 || PhGetBody(j.body) != nullptr;
}
} // namespace

void SPhAnimPose::ConvertSpace(u32 to)
{
    if (space == to || layout == nullptr || transforms == nullptr)
        return;
    const u64 first = layout->firstTransform;
    const u64 n = layout->boneCount;
    if (first + n > transformCount || layout->boneParents == nullptr)
        return;
    CTransform* t = transforms + first;
    auto parentOf = [&](u64 i) -> i64 {
        // A parent index at or after the bone counts as no parent in both directions, so
        // converting there and back treats the same bones as roots.
        const i32 p = layout->boneParents[i];
        return p >= 0 && static_cast<u64>(p) < i ? p : -1;
    };
    if (to == kSpaceModel)
    {
        // Going forwards, a parent is already in model space when its child is multiplied: in the
        // chain 0, 1, 2, bone 2 ends as t0 * t1 * t2.
        for (u64 i = 0; i < n; ++i)
            if (const i64 p = parentOf(i); p >= 0)
                t[i].PreMultiply(t[p]);
    }
    else
    {
        // Going backwards, a parent still holds its model transform when its child needs the
        // inverse. With n = 3 the loop visits 2, 1, 0; with n = 0 it visits nothing.
        for (u64 i = n; i-- > 0;)
            if (const i64 p = parentOf(i); p >= 0)
                t[i].PreMultiply(Inverse(t[p]));
    }
    space = to;
}

void CPhSkeleton::PrepareSkinning()
{
    BindJoints();
    // The flag is tested before it is set, so the first preparation does not mark the previous
    // matrices valid; the next one does.
    if ((skeletonFlags & kFlagSkinPrepared) != 0)
        skeletonFlags |= kFlagPreviousSkinValid;
    skeletonFlags |= kFlagSkinPrepared;
    std::swap(skinCurrent, skinPrevious);
    RunPhase(EPhJointPhase::PrepareSkin);
    WaitForPhases("[CPhSkeleton::PrepareSkinning]");
}

void CPhSkeleton::PrepareSkinMatrix(const CPhJoint& joint)
{
    const u64 i = static_cast<u64>(joint.index);
    if (i >= skinCurrent.Count() || i >= skinPrevious.Count())
        return;
    // Builds pose * inverse(bind), which carries a point from the bind pose to the joint's pose.
    // Elements 0 to 8 take the scaled rotation, 9 to 11 the translation.
    CTransform t = Inverse(joint.descriptor->bindTransform);
    t.PreMultiply(joint.pose);
    CMatrix34& current = skinCurrent[i];
    CMatrix33 r;
    QuatToMatrix33(&r, t.rotation);
    for (int e = 0; e < 9; ++e)
        current.m[e] = r.m[e] * t.scale;
    current.m[9] = t.translation.x;
    current.m[10] = t.translation.y;
    current.m[11] = t.translation.z;
    CMatrix34& previous = skinPrevious[i];
    // The delta needs the previous matrix as it was, so it is taken before the inversion below
    // replaces it.
    if ((skeletonFlags & kFlagPreviousSkinValid) != 0)
        for (int e = 0; e < 12; ++e)
            skinDelta[i].m[e] = current.m[e] - previous.m[e];
    // Replaces the previous matrix by its rigid inverse: the 3x3 part transposed, the translation
    // rotated back and negated. The copy is needed because the transpose reads elements already
    // overwritten. Without rotation, a translation of (1, 2, 3) becomes (-1, -2, -3).
    const CMatrix34 old = previous;
    for (int k = 0; k < 3; ++k)
    {
        for (int c = 0; c < 3; ++c)
            previous.m[k * 3 + c] = old.m[c * 3 + k];
        previous.m[9 + k] =
            -(old.m[9] * old.m[k * 3] + old.m[10] * old.m[k * 3 + 1] + old.m[11] * old.m[k * 3 + 2]);
    }
}

// Reads another joint's current matrix, so the current matrices must be complete before any joint
// is blended.
void CPhSkeleton::BlendSkinMatrix(const CPhJoint& joint)
{
    const u64 i = static_cast<u64>(joint.index);
    if (i >= skinOutput.Count())
        return;
    const u32 b = joint.descriptor->blendJoint;
    const f32 w = skinBlend;
    // A blend joint out of range, or a weight of zero or NaN, gives the joint's own matrix. A
    // weight of 0.25 mixes 0.75 of this joint with 0.25 of the other, element by element.
    if (b >= skinCurrent.Count() || w == 0.0f || std::isnan(w))
        skinOutput[i] = skinCurrent[i];
    else if (w == 1.0f)
        skinOutput[i] = skinCurrent[b];
    else
        for (int e = 0; e < 12; ++e)
            skinOutput[i].m[e] = (1.0f - w) * skinCurrent[i].m[e] + w * skinCurrent[b].m[e];
}

void CPhSkeleton::SetPlacement(const CTransform& placement)
{
    for (CPhJoint& j : joints)
        j.SetPlacement(placement);
}

// The joint's pose becomes placement * e. The drive target is e itself for a joint with a body,
// and the pose relative to the parent frame for one without. Joints whose source entry lies
// outside the pose keep their values.
void CPhSkeleton::SetTargetPose(const SPhAnimPose& pose, const CTransform& placement)
{
    BindJoints();
    const SPhAnimPoseLayout* layout = pose.layout;
    if (layout == nullptr)
        return;
    bool changed = false;
    for (u32 i : descriptor.order)
    {
        if (i >= joints.Count())
            continue;
        CPhJoint& j = joints[i];
        const bool hasBody = j.body.index != kPhNoIndex;
        if ((j.jointFlags & kSkinnedJointMask) == 0 && !hasBody)
            continue;
        CTransform e;
        if (layout->usesElements != 0)
        {
            const u64 k = static_cast<u64>(layout->firstElement) + i;
            if (pose.elements == nullptr || k >= pose.elementCount)
                continue;
            const SPhAnimPoseElement& el = pose.elements[k];
            e.rotation = el.rotation;
            e.translation = el.position;
            // The transform has a single scale, so the largest of the three is kept: (1, 2, 0.5)
            // gives 2.
            e.scale = std::fmax(el.scale[0], std::fmax(el.scale[1], el.scale[2]));
        }
        else
        {
            const u64 k = static_cast<u64>(layout->firstTransform) + i;
            if (pose.transforms == nullptr || k >= pose.transformCount)
                continue;
            e = pose.transforms[k];
        }
        const CVector4 oldRotation = j.pose.rotation;
        const CVector3 oldPosition = j.pose.translation;
        j.pose = e;
        j.pose.PreMultiply(placement);
        CTransform local = e;
        if (!hasBody)
        {
            j.GetParentFrame(&local);
            local.Invert();
            local.PostMultiply(j.pose);
        }
        j.driveTarget = local;
        j.localTarget = local;
        const CVector4& q = j.pose.rotation;
        const CVector3& p = j.pose.translation;
        // The comparison is exact, so setting the same pose again wakes no body. A change of scale
        // alone does not count.
        if (p.x != oldPosition.x || p.y != oldPosition.y || p.z != oldPosition.z || q.x != oldRotation.x ||
            q.y != oldRotation.y || q.z != oldRotation.z || q.w != oldRotation.w)
            changed = true;
    }
    if (!changed || (skeletonFlags & kFlagKinematic) == 0)
        return;
    CPhZone* zone = GetZone();
    const bool inFrame = zone != nullptr && (zone->zoneFlags & CPhZone::kZoneFlagInFrame) != 0;
    for (const SPhJointAttachment& a : descriptor.attachments)
    {
        CPhBody* body = a.bodySlot < bodies.Count() ? PhGetBody(bodies[a.bodySlot]) : nullptr;
        if (body == nullptr || !body->IsSimulated())
            continue;
        // The lock is taken per body, and only when the zone is not in its frame; setupInProgress
        // is read after it is held.
        if (!inFrame && zone != nullptr)
            zone->Lock();
        if (body->setupInProgress == 0)
        {
            body->sleepTimer = 0;
            body->cellGridsValid = 0;
            body->Wake(true, false);
        }
        if (!inFrame && zone != nullptr)
            zone->Unlock();
    }
}

void CPhSkeleton::WritePose(SPhAnimPose* pose)
{
    BindJoints();
    const SPhAnimPoseLayout* layout = pose->layout;
    const u64 n = joints.Count();
    if (layout == nullptr || pose->transforms == nullptr ||
        static_cast<u64>(layout->firstTransform) + n > pose->transformCount)
        return;
    // Bones skipped below keep what they hold, so they must be local before the whole pose is
    // marked local at the end.
    if (pose->space != SPhAnimPose::kSpaceLocal)
        pose->ConvertSpace(SPhAnimPose::kSpaceLocal);
    const CTransform root = RootFrame(*this);
    const CTransform rootInverse = Inverse(root);
    CTransform* out = pose->transforms + layout->firstTransform;
    CStackAllocator* stack = GetThreadStackAllocator();
    void* block = stack != nullptr ? stack->PushBlock(n * sizeof(CTransform), alignof(CTransform)) : nullptr;
    CArray<CTransform> fallback(32);
    if (block == nullptr && n != 0)
    {
        fallback.Reset(n);
        block = fallback.Data();
    }
    CTransform* scratch = static_cast<CTransform*>(block);
    // The block starts as raw memory. Identity entries let a bodyless joint whose parent was
    // skipped pass through the final multiplication unchanged.
    for (u64 i = 0; i < n; ++i)
        scratch[i] = CTransform();
    for (u64 i = 0; i < n; ++i)
    {
        const CPhJoint& j = joints[i];
        if (!InWrittenSet(j))
            continue;
        // A bone whose parent does not come before it (and inside the joints) is left as it is.
        i64 k = -1;
        if (layout->boneParents != nullptr && i < layout->boneCount)
            k = layout->boneParents[i];
        if (k != -1 && (k < 0 || static_cast<u64>(k) >= i || static_cast<u64>(k) >= n))
            continue;
        const bool hasBody = PhGetBody(j.body) != nullptr;
        // Kept for the children, which come later in this pass and multiply by it to become
        // parent-relative.
        scratch[i] = Inverse(j.pose);
        out[i] = j.pose;
        if (hasBody)
            out[i].PreMultiply(rootInverse);
        CVector4& q = out[i].rotation;
        if (q.w < 0.0f)
            q = {-q.x, -q.y, -q.z, -q.w};
        if (k == -1)
            continue;
        if (hasBody)
        {
            // A body joint also rewrites its parent bone, as a pure translation in the root frame.
            // With an unrotated root at (10, 0, 0) and a pose at (12, 1, 0), the parent gets (2,
            // 1, 0), t lies at (12, 1, 0), and the joint itself ends with zero translation and its
            // rotation relative to the root.
            out[k] = CTransform();
            out[k].translation = out[i].translation;
            CTransform t = out[k];
            t.PreMultiply(root);
            t.scale = 1.0f;
            scratch[k] = Inverse(t);
            out[i] = j.pose;
        }
        out[i].PreMultiply(scratch[k]);
    }
    pose->space = SPhAnimPose::kSpaceLocal;
    // Only a block that came from the stack allocator is handed back to it; a filled fallback
    // array owns its memory.
    if (stack != nullptr && fallback.IsEmpty() && block != nullptr)
        stack->FreeBlock(block, false);
}
} // namespace NZyrEngine
