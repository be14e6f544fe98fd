/*
 * Turns a controller's clock and trees into joint matrices, attachment motion and model bounds.
 * Loading binds the controller first, because the box joint, the matrix count and the first
 * matrices come from its skeleton and pose. A frame then takes two steps: one only moves time
 * forward, the later one may evaluate the pose, and its callback refreshes the matrices before it
 * raises the events. Attachments and bounds read the controller's pose, while GetJointMatrices
 * hands out the copy kept here.
 */
#include "features/animation_feature.h"

#include "animation/anim_pose.h"
#include "animation/skeleton_data.h"
#include "containers/error.h"
#include "features/attachment_feature.h"
#include "memory/allocator_set.h"
#include "nodes/model_node.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
// The 12 floats of one bone: the columns of the 3x4 part of m, each followed by its translation component.
void WriteTransposed(const CMatrix44& m, f32* out)
{
    // Translation sits in elements 12 to 14 of m. Column 1, for example, puts m[1], m[5] and m[9]
    // into out[4] to out[6] and m[13] into out[7].
    for (int column = 0; column < 3; ++column)
    {
        for (int row = 0; row < 3; ++row)
            out[column * 4 + row] = m.m[row * 4 + column];
        out[column * 4 + 3] = m.m[12 + column];
    }
}
} // namespace

ErrCode CAnimationFeature::Load(const CModelLoadOptions& options)
{
    const CModelSceneInstance* scene = m_owner != nullptr ? m_owner->GetScene() : nullptr;
    const CSymbol64 asset = m_owner != nullptr ? m_owner->GetAsset() : CSymbol64();
    if (const ErrCode code =
            m_controller.Activate(asset, scene != nullptr ? scene->GetBindingData() : nullptr, options.animationStartState);
        code != kOk)
        return code;
    // Borrowed from the controller, not copied, so it is only good while the controller stays
    // bound; Unload drops it before deactivating.
    m_pose = &m_controller.GetPose();
    if (const SSceneBoxShape* shape = scene != nullptr ? scene->GetBoxShape() : nullptr)
    {
        m_box.translation = shape->translation;
        m_box.rotation = shape->rotation;
        m_box.scale = shape->scale;
        if (shape->parentJoint.IsEmpty())
            return ZYR_RAISE(kDataError, "No parent joint specified for model bounding box");
        m_boxJoint = static_cast<u32>(m_controller.GetSkeleton()->Lookup(kSkeletonJointTable, shape->parentJoint));
    }
    const u64 joints = m_controller.GetSkeleton()->GetJointCount();
    if (!m_jointMatrices.Reset(joints))
        return ZYR_RAISE(kCodeError, "Out of memory for %llu joint matrices", static_cast<unsigned long long>(joints));
    // Fills the matrices from the controller's current pose, so they hold defined values even
    // before the first evaluation.
    StoreJointMatrices(*m_pose);
    m_flags |= kFlagLoaded;
    return kOk;
}

ErrCode CAnimationFeature::Unload()
{
    m_boxJoint = kNoJoint;
    m_pose = nullptr;
    m_jointMatrices.Free();
    return m_controller.Deactivate();
}

void CAnimationFeature::Simulation(f32 dt)
{
    if ((m_flags & kFlagSuspended) != 0)
        return;
    // Truncated to whole microseconds: 0.0000004 s advances nothing, NaN neither; a step past the range of
    // microseconds stops at its end.
    const f64 microseconds = static_cast<f64>(dt) * 1000000.0;
    i64 step = 0;
    // Converting a double outside the i64 range is undefined behaviour, hence the tests before the
    // cast. 2^63 itself no longer fits and -2^63 still does, which is why one test is >= and the
    // other <. A dt of 1/60 gives 16666.
    if (microseconds >= 0x1p63)
        step = std::numeric_limits<i64>::max();
    else if (microseconds < -0x1p63)
        step = std::numeric_limits<i64>::min();
    else if (!std::isnan(microseconds))
        step = static_cast<i64>(microseconds);
    m_controller.AdvanceTime(step);
}

void CAnimationFeature::SimulationAfter()
{
    CAllocatorScope scope(m_owner != nullptr ? m_owner->GetAllocator() : GetCurrentAllocator());
    m_controller.PurgeFinishedTrees();
    m_controller.UpdateRootMotion(true);
    // Without a request the stored matrices, the attachments and the bounds are left as they were.
    if ((m_controller.GetFlags() & CAnimController::kEvaluatePrimary) == 0)
        return;
    SAnimEvaluateRequest request;
    request.mode = kEvaluationMode;
    request.function = &EvaluationCallback;
    request.user = this;
    request.extra = kEventMask;
    m_controller.Evaluate(request);
}

void CAnimationFeature::EvaluationCallback(CAnimPose& pose, const SValidityMask*, void* user, u64 extra)
{
    auto* self = static_cast<CAnimationFeature*>(user);
    self->StoreJointMatrices(pose);
    u32 events = kEventJoints | kEventBounds;
    if (const SSkeletonData* skeleton = self->m_controller.GetSkeleton();
        skeleton != nullptr && skeleton->GetUsageCount(kUsagePhysicsSkinCluster) != 0)
        events |= kEventPhysicsParameters;
    self->OnAnimationEvent(events & static_cast<u32>(extra));
}

void CAnimationFeature::OnAnimationEvent(u32 events)
{
    if ((events & kEventJoints) != 0 && m_owner != nullptr)
    {
        // Slot 3 holds the attachment feature whenever it is filled.
        if (CModelFeature* attachments = m_owner->GetAttachmentFeature())
            static_cast<CAttachmentFeature*>(attachments)->Update();
    }
    // Event 0x08 feeds the skinning feature's physics-parameter output; no skinning feature is made yet.
    if ((events & kEventBounds) != 0)
        UpdateBounds();
}

bool CAnimationFeature::GetPoseJointTransform(u32 joint, CTransform* out) const
{
    const SSkeletonData* skeleton = m_controller.GetSkeleton();
    if (m_pose == nullptr || skeleton == nullptr || joint >= skeleton->GetJointCount())
        return false;
    if (skeleton->nonUniformJoints != 0)
    {
        // Widened to 64 bits before adding, so a large offset plus joint cannot wrap and slip
        // under the count.
        const u64 index = u64{skeleton->GetUsageOffset(kUsageJointNU)} + joint;
        if (index >= m_pose->channels.transformnus.count)
            return false;
        const CTransformRTS t = m_pose->GetTransformNU(index);
        out->rotation = t.rotation;
        out->translation = t.translation;
        out->scale = std::fmax(t.scale.x, std::fmax(t.scale.y, t.scale.z));
        return true;
    }
    const u64 index = u64{skeleton->GetUsageOffset(kUsageJoint)} + joint;
    if (index >= m_pose->channels.transforms.count)
        return false;
    *out = m_pose->GetTransform(index);
    return true;
}

void CAnimationFeature::StoreJointMatrices(const CAnimPose& pose)
{
    const SSkeletonData* skeleton = m_controller.GetSkeleton();
    if (skeleton == nullptr)
        return;
    const bool nonUniform = skeleton->nonUniformJoints != 0;
    const u64 first = skeleton->GetUsageOffset(nonUniform ? kUsageJointNU : kUsageJoint);
    const u64 available = nonUniform ? pose.channels.transformnus.count : pose.channels.transforms.count;
    for (u64 j = 0; j < m_jointMatrices.Count(); ++j)
    {
        // Joints past the end of the channel get the default transform, so no entry keeps a value
        // from an earlier pose. With first 4 and 10 transforms available, j = 6 is the first such
        // joint.
        if (first + j >= available)
            CTransform::ToMatrix44(CTransform(), &m_jointMatrices[j]);
        else if (nonUniform)
            CTransformRTS::ToMatrix44(pose.GetTransformNU(first + j), &m_jointMatrices[j]);
        else
            CTransform::ToMatrix44(pose.GetTransform(first + j), &m_jointMatrices[j]);
    }
}

const CMatrix44* CAnimationFeature::GetJointMatrices() const
{
    return m_jointMatrices.IsEmpty() ? nullptr : m_jointMatrices.Data();
}

void CAnimationFeature::UpdateBounds()
{
    CModelSceneInstance* scene = m_owner != nullptr ? m_owner->GetScene() : nullptr;
    CTransform joint;
    // The pose lookup stands last because it fills joint; on an early return the scene's box and
    // sphere stay untouched.
    if (m_boxJoint == kNoJoint || scene == nullptr || !GetPoseJointTransform(m_boxJoint, &joint))
        return;
    CVector3 centre;
    CTransform::TransformPoint(&centre, m_box.translation, joint);
    CVector4 rotation;
    QuatMultiply(&rotation, joint.rotation, m_box.rotation);
    // The shape's scale serves as half extents, since the corners lie at plus and minus this
    // vector around the centre.
    const CVector3 half = m_box.scale * joint.scale;
    SSceneBox& box = scene->GetLocalBox();
    // Without this reset the box would go on enclosing the corners of earlier poses.
    box = SSceneBox::Empty();
    // Each bit of corner picks the sign on one axis: 5 is binary 101, giving +x, -y, +z. Rotating
    // all eight yields an axis-aligned box around the turned one.
    for (int corner = 0; corner < 8; ++corner)
    {
        const CVector3 local = {(corner & 1) != 0 ? half.x : -half.x, (corner & 2) != 0 ? half.y : -half.y,
                                (corner & 4) != 0 ? half.z : -half.z};
        CVector3 rotated;
        QuatRotateVector(&rotated, local, rotation);
        box.Grow(rotated + centre);
    }
    scene->SetLocalSphere({centre.x, centre.y, centre.z, std::sqrt(half.x * half.x + half.y * half.y + half.z * half.z)});
}

void CAnimationFeature::ComposeBoneMatrices(const CTransform* bindInverse, const CTransform* pose, f32* out, u64 count)
{
    for (u64 i = 0; i < count; ++i)
    {
        CTransform bone = pose[i];
        bone.PostMultiply(bindInverse[i]);
        CMatrix44 m;
        CTransform::ToMatrix44(bone, &m);
        WriteTransposed(m, out + i * 12);
    }
}

void CAnimationFeature::ComposeBoneMatricesNU(const CTransformRTS* bindInverse, const CTransformRTS* pose, f32* out,
                                              u64 count)
{
    for (u64 i = 0; i < count; ++i)
    {
        // Full matrices are multiplied here because rotation combined with per-axis scale can
        // produce shear, which a rotation, translation and scale triple cannot hold. The inverse
        // bind stands on the left and so acts first, matching translation in the last row.
        CMatrix44 a;
        CMatrix44 b;
        CTransformRTS::ToMatrix44(bindInverse[i], &a);
        CTransformRTS::ToMatrix44(pose[i], &b);
        CMatrix44 m;
        CMatrix44::Multiply(&m, a, b);
        WriteTransposed(m, out + i * 12);
    }
}
} // namespace NZyrEngine
