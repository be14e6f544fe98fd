#pragma once

#include "animation/anim_command_list.h"
#include "containers/pool.h"
#include "animation/anim_tree_group.h"
#include "animation/pose_stack.h"
#include "animation/skeleton_resource.h"
#include "base/types.h"
#include "containers/array.h"
#include "resource/resource_instance.h"

#include <atomic>

namespace NZyrEngine
{
// An object told of every time step of a controller.
class CAnimTimeListener
{
public:
    virtual ~CAnimTimeListener() = default;
    // The controller advanced by microseconds (already scaled).
    virtual void AdvanceTime(i64 microseconds) = 0;
};

// One attach joint: the joint (-1 when its name was not found) and its model transform of the last evaluation.
struct SAnimAttachJoint
{
    u32 joint = ~0u;
    CTransform transform;
};

// Animator flag bits.
constexpr u32 kAnimatorAdditive = 1u << 0;
constexpr u32 kAnimatorMultiplicative = 1u << 1;
constexpr u32 kAnimatorEnded = 1u << 2;
constexpr u32 kAnimatorHold = 1u << 3;
constexpr u32 kAnimatorAlias = 1u << 4;

// Writes one animator's step into pose: channel (a float channel, or an alias range with kAnimatorAlias) becomes
// c + w·value (kAnimatorAdditive), c·w·value (kAnimatorMultiplicative) or (1 - w)·c + w·value. Indexes outside
// the pose or skeleton are skipped.
void ApplyAnimatorValue(CAnimPose& pose, const SSkeletonData& skeleton, i32 channel, u32 flags, f32 w, f32 value);
// Runs the skeleton's channel links over pose in order: each reads its source (a float channel, a joint
// component in degrees or scale, an alias range's first member), maps it through its curve when it has one and
// sets or adds it into its target. Non-uniform joints and components past the scale are neither read nor
// written.
void ApplyChannelLinks(CAnimPose& pose, const SSkeletonData& skeleton);

// Animates one model: binds its skeleton, keeps the pose stack whose base
// pose is the model's evaluated pose, two tree groups (primary and secondary),
// the channel animators that scripts drive, the attach joints and the primary
// tree's root motion. Each evaluation builds a command list on the thread's
// stack allocator, lets the trees fill it, appends the controller's own steps
// (animators and links, pose space, attach copy, the caller's callback), runs
// it and drops it. One thread evaluates a controller at a time; its spin lock
// only guards the channel animators against script code on other threads.
class CAnimController
{
public:
    // Flag bits: evaluate the primary trees; the primary trees ran since the secondary ones did; evaluate
    // again after the next time step.
    static constexpr u32 kEvaluatePrimary = 1u << 0;
    static constexpr u32 kPrimaryRan = 1u << 1;
    static constexpr u32 kEvaluateAfterStep = 1u << 2;

    // A script-driven animator of one float channel (or alias group when kAnimatorAlias is set).
    template <class T> struct SChannelAnimator
    {
        i32 channel = 0;
        T weight = 0;
        T value = 0;
        u32 flags = 0;
        u32 fadeDuration = 0;
        u32 fadeLeft = 0;
    };
    using SFloatAnimator = SChannelAnimator<float>;

    // Nothing bound; root motion identity; time scale 1.
    CAnimController();
    // Clears both groups, releases the pose stack and unloads the skeleton (a failure is reported and skipped).
    ~CAnimController();
    CAnimController(const CAnimController&) = delete;
    CAnimController& operator=(const CAnimController&) = delete;

    // Binds the skeleton asset: loads and activates it, lays out the pose stack with the default pose in model
    // space, resolves the attach joint names (-1 for a missing name, in order) and creates the primary group's
    // lookups of lookupsKind. The load's error code, else 0.
    ErrCode Activate(CSymbol64 asset, const CArray<u64>* attachJointNames, u32 lookupsKind);
    // Clears both groups, releases the pose stack and unloads the skeleton; the unload's error (the asset kept)
    // or 0.
    ErrCode Deactivate();
    // Advances listeners and the primary trees by microseconds × the time scale (rounded); the trees' result.
    // A non-zero result, or kEvaluateAfterStep, asks for the next evaluation of the primary trees.
    i32 AdvanceTime(i64 microseconds);
    // Releases the primary group's finished trees.
    void PurgeFinishedTrees();
    // Takes the root motion of the skeleton's root-motion joint from the primary main tree (identity without
    // one); the tree's result or 0. quiet leaves the tree's loud flag alone.
    i32 UpdateRootMotion(bool quiet);
    // Runs one evaluation (see the class comment).
    void Evaluate(const SAnimEvaluateRequest& request);

    // Creates an animator of the channel or alias symbol with mode 1 additive, 2 multiplicative, else blending;
    // id receives its slot (-1 when the pool cannot grow, still 0 returned). A data error for an unknown symbol.
    ErrCode CreateAnimator(CSymbol64 channel, u32 mode, f32 value, f32 weight, u64& id);
    // Ends a live animator: hold keeps it after ending; a fade in microseconds ends it gradually. The flags
    // after the hold change, before the end flag.
    u32 EndAnimator(u32 id, bool hold, u32 fadeMicroseconds);
    // Sets a live animator's value and weight.
    void SetAnimatorValue(u32 id, f32 value, f32 weight);
    // A copy of a live animator, for inspection; false when id is not live.
    bool GetAnimator(u32 id, SFloatAnimator* out) const;
    // Animators alive.
    u32 GetAnimatorCount() const { return m_animators.GetUsedCount(); }

    // Adds a time listener under key.
    bool AddTimeListener(u64 key, CAnimTimeListener* listener);
    // The evaluated pose (model space after an evaluation that ran the primary trees).
    const CAnimPose& GetPose() { return m_poses.GetBaseView(); }
    CPoseStack& GetPoseStack() { return m_poses; }
    // The bound skeleton, null when none.
    const SSkeletonData* GetSkeleton() const { return m_skeleton; }
    CSymbol64 GetAsset() const { return m_asset; }
    CAnimTreeGroup& GetPrimaryGroup() { return m_primary; }
    CAnimTreeGroup& GetSecondaryGroup() { return m_secondary; }
    const CArray<SAnimAttachJoint>& GetAttachJoints() const { return m_attach; }
    const CTransform& GetRootMotion() const { return m_rootMotion; }
    u32 GetFlags() const { return m_flags.load(std::memory_order_relaxed); }
    f32 GetTimeScale() const { return m_timeScale; }
    void SetTimeScale(f32 scale) { m_timeScale = scale; }

    // The evaluation's animator and link step: applies the animators, then the skeleton's channel links, to the
    // pose; controller is the CAnimController.
    static void ApplyAnimatorsAndLinks(CAnimPose& pose, const SValidityMask* masks, void* controller, u64 extra);
    // The evaluation's attach step: copies the joints' model transforms (per the filter in extra, when set).
    static void CopyAttachTransforms(CAnimPose& pose, const SValidityMask* masks, void* controller, u64 extra);

private:
    struct STimeListener
    {
        u64 key;
        CAnimTimeListener* listener;
    };

    void ApplyAnimators(CAnimPose& pose);
    void ApplyLinks(CAnimPose& pose) const;
    // True when the animator at slot merged into an earlier one (and should go).
    bool MergeIntoEarlier(u32 slot);
    void MarkChanged() { m_flags.fetch_or(kEvaluatePrimary | kEvaluateAfterStep, std::memory_order_relaxed); }
    void ReleaseBinding();

    CSymbol64 m_asset;
    CResourceInstanceT<CSkeletonResource> m_skeletonInstance;
    const SSkeletonData* m_skeleton = nullptr;
    CPoseStack m_poses;
    SAnimChannelFilterStack m_filters;
    CArray<STimeListener> m_listeners;
    CAnimTreeGroup m_primary;
    CAnimTreeGroup m_secondary;
    CTransform m_rootMotion;
    f32 m_timeScale = 1.0f;
    std::atomic<u32> m_flags{0};
    CArray<SAnimAttachJoint> m_attach;
    mutable std::atomic<u32> m_lock{0};
    CPool<SFloatAnimator> m_animators;
};
} // namespace NZyrEngine
