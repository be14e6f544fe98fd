#include "features/physics_world_link.h"

#include "animation/anim_pose.h"
#include "animation/skeleton_data.h"
#include "containers/error.h"
#include "features/animation_feature.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "memory/scratch_array.h"
#include "memory/stack_allocator.h"
#include "physics/field_items.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"
#include "physics/skeleton.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// A body as the physics feature sees it. The feature's first flag word is the
// body's state flags (bit 2 fixed: a fixed body with clusters is prepared in
// steps; bit 3 kinematic; bit 29 stays put), its second the feature flags
// (bit 18 keeps moving, bit 31 in view); the group value is the collision
// group. A body is deferred by the same rule the resource instance uses to
// leave bodies that stay put alone.
class CBodyView final : public IPhysicsFeatureBody
{
public:
    CPhBody* body = nullptr;

    u32 GetFlags() const override { return body->params.stateFlags; }
    void SetFlags(u32 flags) override { body->params.stateFlags = flags; }
    u32 GetFlags2() const override { return body->params.featureFlags; }
    void SetFlags2(u32 flags) override { body->params.featureFlags = flags; }
    // A kinematic body counts as having weighted clusters only when its collision shape has a particle radius.
    bool HasWeightedClusters() const override
    {
        const SPhKinematicDesc* shape = body->params.kinematicDescriptor;
        return shape != nullptr && shape->particleRadius != 0.0f;
    }
    u64 GetGroupValue() const override { return body->collisionGroup; }
    void SetOwnerTag(u32 tag) override { body->modelTag = tag; }
    void Disable(u32 update) override { body->SetEnabled(false, update != 0); }
    void ClearWeightScaling() override { body->SetWeightScaled(false); }
    // Grid entry cluster by cluster; other bodies entered their grid when they were placed and take no steps.
    bool StepClusters(u32 step) override { return body->IsFixedClustered() && body->InsertIntoGridStep(step) != 0; }
    // Cell grids rebuilt cluster by cluster; other bodies take no steps.
    bool StepFinish(u32 step) override { return body->IsFixedClustered() && body->RebuildCellGridsStep(step) != 0; }
    bool IsSimulated() const override { return body->IsSimulated(); }
    SSceneSphere GetBoundingSphere() const override
    {
        CVector3 centre;
        f32 radius = 0.0f;
        body->GetBoundingSphere(&centre, &radius);
        return {centre.x, centre.y, centre.z, radius};
    }
    void WriteSkinningMatrices(void* buffer, u64 entryCount, const CMatrix34& transform) const override
    {
        body->WriteSkinningMatrices(buffer, entryCount, transform);
    }
};

// A skeleton as the physics feature drives it. The feature's flag word is
// the skeleton's own: its bit 0 "not driven" is the skeleton's simulated bit
// (a simulated skeleton solves its joints instead of following the animation),
// bit 7 "keeps the joints' placement" is has-bodies, and the bits the feature
// writes at binding (simulated, pose blend, body joints off, rotation first,
// jacobi) are the only ones a write changes: the derived bits stay the zone
// frame's. The animation pose reaches the skeleton as a pose record over a
// scratch copy of the pose's joint entries (physics joint i is animation joint
// i), uniform transforms or 48-byte elements for a per-axis-scale skeleton.
class CSkeletonView final : public IPhysicsFeatureSkeleton
{
public:
    static constexpr u32 kOwnerFlags = CPhSkeleton::kFlagSimulated | CPhSkeleton::kFlagPoseBlend |
                                       CPhSkeleton::kFlagBodyJointsOff | CPhSkeleton::kFlagRotationFirst |
                                       CPhSkeleton::kFlagJacobi;

    CPhSkeleton* skeleton = nullptr;

    u32 GetFlags() const override { return skeleton->skeletonFlags; }
    void SetFlags(u32 flags) override
    {
        skeleton->skeletonFlags = (skeleton->skeletonFlags & ~kOwnerFlags) | (flags & kOwnerFlags);
    }
    bool IsActive() const override { return skeleton->IsActive(); }
    void SetPlacement(const CTransform& placement) override { skeleton->SetPlacement(placement); }
    void SetTargetPose(const CAnimationFeature& animation, const CTransform& model) override
    {
        const CAnimPose* pose = animation.GetPose();
        const SSkeletonData* bones = animation.GetController().GetSkeleton();
        if (pose == nullptr || bones == nullptr)
            return;
        CStackAllocator* stack = GetThreadStackAllocator();
        CAllocator* scratch = stack != nullptr ? static_cast<CAllocator*>(stack) : GetCurrentAllocator();
        SPhAnimPoseLayout layout;
        SPhAnimPose record;
        record.layout = &layout;
        record.space = pose->channels.space == kPoseSpaceModel ? SPhAnimPose::kSpaceModel : SPhAnimPose::kSpaceLocal;
        if (bones->nonUniformJoints != 0)
        {
            const u64 first = bones->GetUsageOffset(kUsageJointNU);
            const u64 count = JointsInPose(*bones, first, pose->channels.transformnus.count);
            CScratchArray<SPhAnimPoseElement> elements;
            if (!elements.Reset(scratch, count))
                return;
            for (u64 i = 0; i < count; ++i)
            {
                const CTransformRTS t = pose->GetTransformNU(first + i);
                elements.Push({t.rotation, t.translation, {t.scale.x, t.scale.y, t.scale.z}, {0.0f, 0.0f}});
            }
            layout.usesElements = 1;
            record.elements = elements.data;
            record.elementCount = static_cast<u32>(count);
            skeleton->SetTargetPose(record, model);
            return;
        }
        const u64 first = bones->GetUsageOffset(kUsageJoint);
        const u64 count = JointsInPose(*bones, first, pose->channels.transforms.count);
        CScratchArray<CTransform> transforms;
        if (!transforms.Reset(scratch, count))
            return;
        for (u64 i = 0; i < count; ++i)
            transforms.Push(pose->GetTransform(first + i));
        record.transforms = transforms.data;
        record.transformCount = static_cast<u32>(count);
        skeleton->SetTargetPose(record, model);
    }

private:
    // Joints of bones whose entries lie in a pose array of available entries starting at first, at most the
    // skeleton's joints.
    u64 JointsInPose(const SSkeletonData& bones, u64 first, u64 available) const
    {
        const u64 inPose = first < available ? available - first : 0;
        return std::min({bones.GetJointCount(), inPose, skeleton->joints.Count()});
    }
};

class CForceFieldView final : public IPhysicsFeatureForceField
{
public:
    CPhForceField* field = nullptr;

    void SetOwnerTag(u32 tag) override { field->modelTag = tag; }
};

// The next view of a thread's ring of kind T.
template <class T> T* NextView()
{
    thread_local T views[CPhysicsWorldFeatureLink::kViewsPerThread];
    thread_local u32 next = 0;
    T* view = &views[next];
    next = (next + 1) % CPhysicsWorldFeatureLink::kViewsPerThread;
    return view;
}

// The next view of kind TView over item (stored in the view's slot), null for a null item.
template <class TView, class TItem> TView* ViewOf(TItem* item, TItem* TView::*slot)
{
    if (item == nullptr)
        return nullptr;
    TView* view = NextView<TView>();
    view->*slot = item;
    return view;
}

// Replaces list's contents with those of source; false when memory is short.
bool CopyHandles(CArray<SPhItemHandle>* list, const CArray<SPhItemHandle>& source)
{
    list->Clear();
    for (const SPhItemHandle& handle : source)
    {
        if (list->Add(handle) == nullptr)
            return false;
    }
    return true;
}
} // namespace

ErrCode CPhysicsWorldAssetInstance::Load(CSymbol64 asset, u32 flags)
{
    if (const ErrCode code = m_resource.Load(asset, flags); code != kOk)
        return code;
    const CPhysicsResource* resource = m_resource.Get();
    skinningBones = resource != nullptr ? resource->GetSkinningBoneCount() : 0;
    return FinishLoad();
}

ErrCode CPhysicsWorldAssetInstance::Unload(u32 flags)
{
    const ErrCode code = m_resource.IsLoaded() ? m_resource.Unload(flags) : kOk;
    skinningBones = 0;
    const ErrCode own = CResourceInstance::Unload(flags);
    return code != kOk ? code : own;
}

ErrCode CPhysicsWorldAssetInstance::Activate()
{
    m_resource.zone = zone;
    m_resource.rotation = spawn.rotation;
    m_resource.position = spawn.translation;
    m_resource.scale = spawn.scale;
    m_resource.flags = bodyCreationOption != 0 ? (m_resource.flags | CPhysicsResourceInstance::kFlagBodyPlacement)
                                               : (m_resource.flags & ~CPhysicsResourceInstance::kFlagBodyPlacement);
    m_resource.ownerValue = ownerValue;
    m_resource.ownerWord = ownerWord;
    ErrCode code = m_resource.Activate();
    if (code == kOk && (!CopyHandles(&bodies, m_resource.bodies) || !CopyHandles(&skeletons, m_resource.skeletons) ||
                        !CopyHandles(&forceFields, m_resource.forceFields)))
        code = ZYR_RAISE(kCodeError, "Out of memory for the item lists of a physics asset instance");
    if (code != kOk)
    {
        // A failed activation keeps none of what it made.
        if (m_resource.IsActivated())
            ReportError(m_resource.Deactivate());
        bodies.Clear();
        skeletons.Clear();
        forceFields.Clear();
        return code;
    }
    return CResourceInstance::Activate();
}

ErrCode CPhysicsWorldAssetInstance::Deactivate()
{
    bodies.Clear();
    skeletons.Clear();
    forceFields.Clear();
    const ErrCode code = m_resource.IsActivated() ? m_resource.Deactivate() : kOk;
    const ErrCode own = CResourceInstance::Deactivate();
    return code != kOk ? code : own;
}

void CPhysicsWorldAssetInstance::Enable(bool skipStaying, u32 update)
{
    m_resource.Enable(skipStaying, update != 0);
}

void CPhysicsWorldAssetInstance::Disable(bool skipStaying, u32 update)
{
    // Non-zero means the items were not enabled: nothing to do either way.
    (void)m_resource.Disable(skipStaying, update != 0);
}

CPhysicsAssetInstance* CPhysicsWorldFeatureLink::CreateInstance()
{
    CAllocator* allocator = GetCurrentAllocator();
    return NewWith<CPhysicsWorldAssetInstance>(allocator, allocator);
}

void CPhysicsWorldFeatureLink::DestroyInstance(CPhysicsAssetInstance* instance)
{
    if (instance == nullptr)
        return;
    auto* own = static_cast<CPhysicsWorldAssetInstance*>(instance);
    DeleteWith(own->GetAllocator(), own);
}

IPhysicsFeatureBody* CPhysicsWorldFeatureLink::GetBody(const SPhItemHandle& handle)
{
    return ViewOf(PhGetBody(handle), &CBodyView::body);
}

IPhysicsFeatureForceField* CPhysicsWorldFeatureLink::GetForceField(const SPhItemHandle& handle)
{
    return ViewOf(PhGetForceField(handle), &CForceFieldView::field);
}

IPhysicsFeatureSkeleton* CPhysicsWorldFeatureLink::GetSkeleton(const SPhItemHandle& handle)
{
    return ViewOf(PhGetSkeleton(handle), &CSkeletonView::skeleton);
}

bool CPhysicsWorldFeatureLink::GetZoneTransform(const SPhItemHandle& zone, CTransform* out)
{
    const CPhZone* resolved = PhGetZone(zone);
    if (resolved == nullptr)
        return false;
    const CTransformRTS& t = resolved->transform.transform;
    out->rotation = t.rotation;
    out->translation = t.translation;
    out->scale = t.scale.x;
    return true;
}

CPhysicsWorldFeatureLink* CPhysicsWorldFeatureLink::Get()
{
    static CPhysicsWorldFeatureLink link;
    return &link;
}
} // namespace NZyrEngine
