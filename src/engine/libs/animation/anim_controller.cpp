/*
 * Binds a skeleton to the controller, steps its animation clock and turns the current trees into a
 * pose. Activate loads the skeleton and lays out the pose stack that the other methods depend on;
 * Deactivate and the destructor take this down in reverse. AdvanceTime and Evaluate communicate
 * through the bits of m_flags: a time step that changed something requests a primary evaluation,
 * and a primary evaluation in turn permits a secondary one. Evaluate first queues its work in a
 * command list, and the callbacks at the end of the file run when that list executes.
 */
#include "animation/anim_controller.h"

#include "animation/anim_tree.h"
#include "containers/error.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"

#include <cmath>
#include <limits>
#include <optional>

namespace NZyrEngine
{
CAnimController::CAnimController() : m_animators(32, 0)
{
}

CAnimController::~CAnimController()
{
    // The pose stack was initialised with a pointer into the skeleton resource, so it and the
    // trees go before the resource is unloaded.
    m_primary.Clear();
    m_secondary.Clear();
    m_poses.Release();
    if (m_skeletonInstance.IsLoaded())
    {
        if (const ErrCode code = m_skeletonInstance.DeactivateAndUnload(); code != kOk)
            ReportError(code, kLogError);
        else
            m_asset = CSymbol64();
    }
}

ErrCode CAnimController::Activate(CSymbol64 asset, const CArray<u64>* attachJointNames, u32 lookupsKind)
{
    m_asset = asset;
    if (const ErrCode code = m_skeletonInstance.LoadAndActivate(asset); code != kOk)
        return code;
    const CSkeletonResource* resource = m_skeletonInstance.Get();
    // Borrowed from the loaded resource, so the pointer holds only until m_skeletonInstance
    // unloads; Deactivate nulls it just before that.
    m_skeleton = &resource->GetData();
    if (!m_poses.Init(m_skeleton))
        return ZYR_RAISE(kCodeError, "Out of memory for the base pose of skeleton %s", CSymbol64::ToString(asset));
    CAnimPose& base = m_poses.GetBaseView();
    base.CopyFrom(resource->GetDefaultPose());
    base.SetSpace(kPoseSpaceModel);
    m_attach.Clear();
    if (attachJointNames != nullptr)
    {
        const bool nonUniform = m_skeleton->nonUniformJoints != 0;
        for (u64 name : *attachJointNames)
        {
            SAnimAttachJoint entry;
            const i32 joint = m_skeleton->Lookup(kSkeletonJointTable, CSymbol64(name));
            // A missing name gives -1, stored as ~0u. The entry is still added, so entry i belongs
            // to name i, and CopyAttachTransforms skips it.
            entry.joint = static_cast<u32>(joint);
            const u64 stride = nonUniform ? kTransformNUBytes : kTransformBytes;
            // The count is in bytes: joint 2 needs 3 * stride of them. The sign test must come
            // first, since -1 cast to u64 would wrap. A joint that fails keeps the default
            // transform.
            if (joint >= 0 && (u64(joint) + 1) * stride <= m_skeleton->bindTransforms.count)
            {
                const u8* record = m_skeleton->bindTransforms.mem + u64(joint) * stride;
                if (nonUniform)
                {
                    const CTransformRTS nu = LoadTransformNU(record);
                    entry.transform.rotation = nu.rotation;
                    entry.transform.translation = nu.translation;
                    // CTransform holds a single scale, so only x of the non-uniform scale is kept.
                    entry.transform.scale = nu.scale.x;
                }
                else
                    entry.transform = LoadTransform(record);
            }
            if (m_attach.Add(entry) == nullptr)
                return ZYR_RAISE(kCodeError, "Out of memory for %llu attach joints",
                                 static_cast<unsigned long long>(attachJointNames->Count()));
        }
    }
    if (const ErrCode code = m_primary.CreateLookups(lookupsKind); code != kOk)
        return code;
    return m_secondary.CreateLookups(kLookupsNone);
}

void CAnimController::ReleaseBinding()
{
    m_primary.Clear();
    m_secondary.Clear();
    m_poses.Release();
}

ErrCode CAnimController::Deactivate()
{
    ReleaseBinding();
    m_skeleton = nullptr;
    if (const ErrCode code = m_skeletonInstance.DeactivateAndUnload(); code != kOk)
        return code;
    m_asset = CSymbol64();
    return 0;
}

namespace
{
// x rounded down to whole microseconds: 0 for NaN, the ends of the range beyond them.
i64 WholeMicroseconds(f32 x)
{
    if (std::isnan(x))
        return 0;
    // 2^63 is one past the largest i64, so it must saturate too, and converting it would be
    // undefined. The lower test is strict because -2^63 itself fits.
    if (x >= 0x1p63f)
        return std::numeric_limits<i64>::max();
    if (x < -0x1p63f)
        return std::numeric_limits<i64>::min();
    // floor rather than a plain cast, which truncates toward zero: -2.25 becomes -3, not -2.
    return static_cast<i64>(std::floor(x));
}
} // namespace

i32 CAnimController::AdvanceTime(i64 microseconds)
{
    // Adding 0.5 before rounding down gives the nearest microsecond: a step of 16667 at scale 0.5
    // is 8333.5, plus 0.5 is 8334.
    const i64 scaled = WholeMicroseconds(static_cast<f32>(microseconds) * m_timeScale + 0.5f);
    for (const STimeListener& entry : m_listeners)
        entry.listener->AdvanceTime(scaled);
    const i32 result = m_primary.Advance(scaled);
    // MarkChanged sets both request bits. An evaluation clears only kEvaluatePrimary, so the
    // surviving kEvaluateAfterStep renews the request here once, after time has moved.
    if (result != 0 || (m_flags.load(std::memory_order_relaxed) & kEvaluateAfterStep) != 0)
    {
        m_flags.fetch_or(kEvaluatePrimary, std::memory_order_relaxed);
        m_flags.fetch_and(~kEvaluateAfterStep, std::memory_order_relaxed);
    }
    return result;
}

void CAnimController::PurgeFinishedTrees()
{
    m_primary.PurgeFinished();
}

i32 CAnimController::UpdateRootMotion(bool quiet)
{
    CAnimTree* main = m_primary.MainTree();
    if (main != nullptr && main->instance != nullptr && m_skeleton != nullptr && m_skeleton->rootMotionJoint != -1)
    {
        CAnimTreeInstance* instance = main->instance;
        if (!quiet)
            instance->SetFlags(CAnimTreeInstance::kRootMotionLoud, true);
        const i32 result = instance->ComputeRootMotion(m_skeleton->rootMotionJoint);
        if (!quiet)
            instance->SetFlags(CAnimTreeInstance::kRootMotionLoud, false);
        m_rootMotion = instance->rootMotion;
        return result;
    }
    // Resets to the identity so that the motion of an earlier tree is not reported again.
    m_rootMotion = CTransform();
    return 0;
}

void CAnimController::Evaluate(const SAnimEvaluateRequest& request)
{
    if (m_skeleton == nullptr)
        return;
    // The list's tables live on the thread's stack allocator (the current allocator when the thread has none).
    CStackAllocator* stackAllocator = GetThreadStackAllocator();
    CAllocator* tables = stackAllocator != nullptr ? static_cast<CAllocator*>(stackAllocator) : GetCurrentAllocator();
    // The optional lets the list be constructed while tables is the current allocator and still
    // outlive that scope, which closes before the trees run.
    std::optional<CAnimCommandList> storage;
    {
        CAllocatorScope scope(tables);
        storage.emplace();
    }
    CAnimCommandList& list = *storage;
    SAnimEvalContext context{m_skeleton, &list, &m_filters};
    // With this bit the tree is not advanced, the animator step is left out and kEvaluatePrimary
    // stays set, so a later evaluation still does the full work.
    const bool keepState = (request.mode & kAnimEvaluateKeepState) != 0;
    bool primaryRan = false;
    if ((request.mode & kAnimEvaluatePrimary) != 0 && (GetFlags() & kEvaluatePrimary) != 0)
    {
        // Happens at once, while the trees' steps are only queued; without a main tree the default
        // pose is the starting result.
        m_poses.GetBaseView().CopyFrom(m_skeletonInstance.Get()->GetDefaultPose());
        CAnimTree* main = m_primary.MainTree();
        if (main != nullptr && main->instance != nullptr)
        {
            CAnimTreeInstance* instance = main->instance;
            if (!keepState)
            {
                u64 zeroed = 0;
                instance->Advance(0, zeroed);
            }
            // The filter is on the stack only while the primary tree fills the list; it is popped
            // before the secondary tree evaluates. Push and pop must share this condition.
            const bool pushFilter = request.filter != nullptr && request.filter->active != nullptr;
            if (pushFilter)
                m_filters.Push(request.filter);
            instance->Evaluate(context);
            instance->SetFlags(CAnimTreeInstance::kEvaluated, true);
            if (pushFilter)
                m_filters.Pop();
        }
        if (!keepState)
            m_flags.fetch_and(~kEvaluatePrimary, std::memory_order_relaxed);
        m_flags.fetch_or(kPrimaryRan, std::memory_order_relaxed);
        primaryRan = true;
    }
    // Does not depend on primaryRan: animators and links are also applied when the primary trees
    // were skipped.
    if (!keepState && (m_animators.GetUsedCount() != 0 || m_skeleton->links.count != 0))
    {
        if (SAnimCallbackOp* step = list.AppendCallback(-1))
            *step = {&ApplyAnimatorsAndLinks, this, 0};
    }
    // Queued after the animators and links but ahead of the attach copy, which reads joints as
    // model transforms.
    if (primaryRan)
        list.AppendPoseSpace(-1);
    // kPrimaryRan may come from an earlier call, so primary and secondary can be requested
    // separately. It is cleared only once a secondary tree has evaluated.
    if ((request.mode & kAnimEvaluateSecondary) != 0 && (GetFlags() & kPrimaryRan) != 0)
    {
        CAnimTree* secondary = m_secondary.MainTree();
        if (secondary != nullptr && secondary->instance != nullptr)
        {
            secondary->instance->Evaluate(context);
            secondary->instance->SetFlags(CAnimTreeInstance::kEvaluated, true);
            m_flags.fetch_and(~kPrimaryRan, std::memory_order_relaxed);
        }
    }
    if (!m_attach.IsEmpty())
    {
        // The filter pointer travels as an integer in extra; it need only live until Execute
        // returns below.
        if (SAnimCallbackOp* step = list.AppendCallback(-1))
            *step = {&CopyAttachTransforms, this, reinterpret_cast<u64>(request.filter)};
    }
    if (request.function != nullptr)
    {
        if (SAnimCallbackOp* step = list.AppendCallback(-1))
            *step = {request.function, request.user, request.extra};
    }
    list.Execute(m_poses, request);
}

void CAnimController::CopyAttachTransforms(CAnimPose& pose, const SValidityMask*, void* controller, u64 extra)
{
    auto* self = static_cast<CAnimController*>(controller);
    const SSkeletonData* skeleton = self->m_skeleton;
    // Attach joints of a non-uniform skeleton keep the bind transforms Activate read.
    if (skeleton == nullptr || skeleton->nonUniformJoints != 0)
        return;
    const auto* filter = reinterpret_cast<const SChannelFilter*>(extra);
    const u64 first = skeleton->GetUsageOffset(kUsageJoint);
    const u64 count = pose.channels.transforms.count;
    for (SAnimAttachJoint& entry : self->m_attach)
    {
        // A name the skeleton lacks has no joint to read.
        if (entry.joint == ~0u || first + entry.joint >= count)
            continue;
        const CTransform model = pose.GetTransform(first + entry.joint);
        if (filter == nullptr)
        {
            entry.transform = model;
            continue;
        }
        // Filter bits are numbered across channels, with joints starting at the usage offset:
        // joint 5 at offset 30 is bit 35, which is word 1, bit 3. A null mask selects nothing, and
        // unselected parts keep their previous value.
        const u64 bit = entry.joint + (filter->skeleton != nullptr ? filter->skeleton->GetUsageOffset(kUsageJoint) : 0);
        auto selected = [&](u32 mask) {
            const u32* words = filter->bits[mask];
            return words != nullptr && (words[bit / 32] >> (bit % 32) & 1u) != 0;
        };
        if (selected(kMaskTranslation))
            entry.transform.translation = model.translation;
        if (selected(kMaskRotation))
            entry.transform.rotation = model.rotation;
        if (selected(kMaskScale))
            entry.transform.scale = model.scale;
    }
}

bool CAnimController::AddTimeListener(u64 key, CAnimTimeListener* listener)
{
    // The pointer is kept and called on each step, so the listener must outlive its use here. Keys
    // are not compared: adding one twice means two calls per step.
    return m_listeners.Add(STimeListener{key, listener}) != nullptr;
}
} // namespace NZyrEngine
