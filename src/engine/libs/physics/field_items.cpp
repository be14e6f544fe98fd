/*
 * Passes constraint records to event callbacks through a key and body filter, and keeps the two
 * spheres of a force field in world space. UpdateFrames derives the current spheres from bodies,
 * skeleton joints or direct values, and CommitState then turns them into the start of the next
 * sweep. Until CommitState has run after a reset, UpdateFrames keeps overwriting the previous
 * centres with the current ones. Attachments are held as handles and looked up at each use, so one
 * that no longer resolves is skipped.
 */
#include "physics/field_items.h"

#include "physics/ph_body.h"
#include "physics/skeleton.h"

namespace NZyrEngine
{
// Key and body filter keep their values; the null callback alone makes Dispatch return early from
// here on.
void CPhConstraintEvent::Release()
{
    self.index = kPhNoIndex;
    userValue = 0;
    callback = nullptr;
}

void CPhConstraintEvent::Dispatch(const SPhCustomConstraintRecord& record) const
{
    // An event with a set key rejects records with an empty key, since only the event's own empty
    // key is a wildcard.
    if (callback == nullptr || (!key.IsEmpty() && key != record.key))
        return;
    // With kAnyBody the body is not looked up, so a record whose body does not resolve still
    // reaches the callback; with another filter it is dropped.
    if (bodyFilter != kAnyBody)
    {
        const CPhBody* body = PhGetBody(record.body);
        if (body == nullptr || body->constraintFilter != bodyFilter)
            return;
    }
    callback(record, userValue);
}

// Must follow the use of the current sweep, because it overwrites the sweep's start.
void CPhForceField::CommitState()
{
    previousCentreA = {params.sphereA.x, params.sphereA.y, params.sphereA.z};
    previousCentreB = {params.sphereB.x, params.sphereB.y, params.sphereB.z};
    previousTransform = transform;
    // For example, flags 0x89 (initial plus reset) become 0x0D, which ends the refresh in
    // UpdateFrames.
    stateFlags = (stateFlags & ~kStateReset) | kStatePreviousValid;
}

void CPhForceField::Reset()
{
    name = CSymbol64();
    params.SetDefaults();
    attachA = attachB = handle = kPhNullHandle;
    jointA = jointB = kPhNoIndex;
    localTransformA = localTransformB = CTransform();
    localSphereA = localSphereB = {0, 0, 0, 0};
    directA = directB = {0, 0, 0, 0};
    previousCentreA = previousCentreB = {0, 0, 0};
    transform = previousTransform = CTransform();
    attachFlags = 0;
    // kStatePreviousValid is absent here, so the next UpdateFrames seeds the previous centres
    // instead of sweeping from the origin.
    stateFlags = kStateInitial;
    fieldFlags = 0;
    modelTag = 0;
}

namespace
{
// The joint of skeleton handle h at index, null when the skeleton does not resolve or has no such joint.
CPhJoint* ResolveJoint(const SPhItemHandle& h, u32 index)
{
    CPhSkeleton* skeleton = PhGetSkeleton(h);
    return skeleton != nullptr && index < skeleton->joints.Count() ? &skeleton->joints[index] : nullptr;
}

// Runs visit on the skeleton of each end that hangs on a joint and whose skeleton resolves.
template <class TVisit> void ForEachJointSkeleton(const CPhForceField& field, const TVisit& visit)
{
    // The ends are tested separately, so a skeleton that carries both is visited twice with the
    // same field.
    if ((field.attachFlags & CPhForceField::kAttachJointA) != 0)
        if (CPhSkeleton* skeleton = PhGetSkeleton(field.attachA))
            visit(skeleton);
    if ((field.attachFlags & CPhForceField::kAttachJointB) != 0)
        if (CPhSkeleton* skeleton = PhGetSkeleton(field.attachB))
            visit(skeleton);
}

// The world sphere of one end and its attachment frame; false when the attachment does not resolve. teleported
// reports a body attachment that was teleported this step.
bool EndSphere(const SPhItemHandle& attach, bool onJoint, u32 joint, const CTransform& local, CVector4* sphere,
               CTransform* frame, bool* teleported)
{
    // Sphere and frame are written only once the attachment has resolved, so on failure the
    // caller's values stand.
    const CVector3& offset = local.translation;
    *teleported = false;
    if (onJoint)
    {
        const CPhJoint* j = ResolveJoint(attach, joint);
        if (j == nullptr)
            return false;
        *frame = j->pose;
        CVector3 c;
        CTransform::TransformPoint(&c, offset, *frame);
        *sphere = {c.x, c.y, c.z, local.scale * frame->scale};
        return true;
    }
    const CPhBody* body = PhGetBody(attach);
    if (body == nullptr)
        return false;
    // A body's frame carries no scale: the offset is not scaled, the radius is.
    frame->rotation = body->orientation;
    frame->translation = body->GetOrigin();
    frame->scale = 1.0f;
    CVector3 c;
    // A local radius of 0.5 on a body of scale 2 gives 1.
    CTransform::TransformPoint(&c, offset, *frame);
    *sphere = {c.x, c.y, c.z, local.scale * body->scale};
    *teleported = (body->params.stateFlags & CPhBody::kStateTeleported) != 0;
    return true;
}
} // namespace

void CPhForceField::Release()
{
    // Detaching comes first because Reset clears the flags and handles that lead to the skeletons.
    ForEachJointSkeleton(*this, [this](CPhSkeleton* skeleton) { skeleton->DetachForceField(self); });
    Reset();
}

void CPhForceField::RegisterWithSkeleton() const
{
    ForEachJointSkeleton(*this, [this](CPhSkeleton* skeleton) { skeleton->AttachForceField(self); });
}

void CPhForceField::MarkJoints() const
{
    if ((attachFlags & kAttachJointA) != 0)
        if (CPhJoint* j = ResolveJoint(attachA, jointA))
            j->jointFlags |= CPhJoint::kSkeletonMark;
    if ((attachFlags & kAttachJointB) != 0)
        if (CPhJoint* j = ResolveJoint(attachB, jointB))
            j->jointFlags |= CPhJoint::kSkeletonMark;
}

void CPhForceField::UpdateFrames()
{
    const bool refresh = (stateFlags & kStatePreviousValid) == 0 || (stateFlags & kStateReset) != 0;
    if ((stateFlags & kStateWorldSpace) != 0)
    {
        params.sphereA = directA;
        params.sphereB = directB;
        // As for attached ends, the first sweep after creation or a reset has no motion.
        if (refresh)
        {
            previousCentreA = {directA.x, directA.y, directA.z};
            previousCentreB = {directB.x, directB.y, directB.z};
        }
        // Attachments are not consulted in world space, and transform stays as it was.
        return;
    }
    CTransform frame;
    bool teleported = false;
    if (EndSphere(attachA, (attachFlags & kAttachJointA) != 0, jointA, localTransformA, &params.sphereA, &frame,
                  &teleported))
    {
        transform = frame;
        if (refresh || teleported)
        {
            previousTransform.rotation = frame.rotation;
            previousTransform.translation = frame.translation;
            previousCentreA = {params.sphereA.x, params.sphereA.y, params.sphereA.z};
        }
    }
    // EndSphere has to stand first in this condition: it also writes sphereB, which would go stale
    // on ordinary updates if the refresh test could skip it. Its frame is discarded, as only end A
    // drives transform.
    if (EndSphere(attachB, (attachFlags & kAttachJointB) != 0, jointB, localTransformB, &params.sphereB, &frame,
                  &teleported) &&
        (refresh || teleported))
        previousCentreB = {params.sphereB.x, params.sphereB.y, params.sphereB.z};
}

SPhItemHandle CPhForceField::GetAttachedBody() const
{
    // End A wins when both ends hang on bodies.
    if ((attachFlags & kAttachJointA) == 0 && PhGetBody(attachA) != nullptr)
        return attachA;
    if ((attachFlags & kAttachJointB) == 0 && PhGetBody(attachB) != nullptr)
        return attachB;
    return kPhNullHandle;
}
} // namespace NZyrEngine
