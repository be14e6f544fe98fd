#pragma once

#include "animation/anim_ik.h"
#include "animation/channel_decoders.h"
#include "animation/pose_stack.h"
#include "base/types.h"
#include "containers/array.h"

namespace NZyrEngine
{
class CAnimCommandList;

// Command kinds of an animation command list.
enum EAnimCommandKind : u32
{
    kAnimPushPoses = 0,
    kAnimSampleClip = 1,
    kAnimBlend = 2,
    kAnimAdd = 3,
    kAnimSplineBlend = 4,
    kAnimScaleByWeight = 5,
    kAnimRelativeTransform = 6,
    kAnimTwoBoneIK = 7,
    kAnimTargetBlend = 8,
    kAnimTwist = 9,
    kAnimAim = 10,
    kAnimCallback = 11,
    kAnimParentTransform = 12,
    kAnimPoseExchange = 13,
    kAnimPoseSpace = 14,
};

// One command: its kind, the index of its payload in the kind's table (for a push, the number of poses) and the
// pose slot it works on (negative from the top, -1 the top; otherwise from the bottom, 0 the base).
struct SAnimCommand
{
    u32 kind = 0;
    u32 payload = 0;
    i32 slot = -1;
    u32 reserved = 0;
};

// Payload of blend, add and spline blend: weight, the predecessor slot B (spline only), operand slot C, pop after
// the operation when non-zero.
struct SBlendPayload
{
    f32 weight = 0.0f;
    i32 slotB = 0;
    i32 slotC = -1;
    u32 pop = 0;
    u64 unused = 0;
};

// A callback on a view of a pose: the view, the pose's six validity masks, user pointer and extra word.
using AnimPoseCallbackFn = void (*)(CAnimPose& pose, const SValidityMask* masks, void* user, u64 extra);
struct SAnimCallbackOp
{
    AnimPoseCallbackFn function = nullptr;
    void* user = nullptr;
    u64 extra = 0;
};

// Payload of the parent-transform command: transform channel (usage offset of usage) + channel := parent · it.
struct SAnimParentTransformOp
{
    CTransform parent;
    u64 usage = 0;
    u64 channel = 0;
};

// The physics side of the pose exchange: a simulated skeleton that writes its joints into a pose.
class CAnimPhysicsSkeleton
{
public:
    // Flag bit 0x40000: the simulation does not drive the pose.
    static constexpr u32 kNotDriving = 0x40000;

    virtual ~CAnimPhysicsSkeleton() = default;
    // The skeleton's flags word.
    virtual u32 GetFlags() const = 0;
    // Writes the simulated joint transforms into pose and leaves it in local space.
    virtual void WritePose(CAnimPose& pose) = 0;
};

// Payload of the pose exchange: the physics skeleton (may be null) and a pose to copy to or from (may be null).
struct SAnimPoseExchangeOp
{
    CAnimPhysicsSkeleton* skeleton = nullptr;
    CAnimPose* pose = nullptr;
};

// Mode bits of an evaluation.
constexpr u32 kAnimEvaluatePrimary = 1u << 0;
constexpr u32 kAnimEvaluateSecondary = 1u << 1;
constexpr u32 kAnimEvaluateKeepState = 1u << 2;

// What an evaluation is asked to do: an optional channel filter (disables the optimiser), optimiser flags, the
// mode bits and a final callback (none when function is null).
struct SAnimEvaluateRequest
{
    u64 reserved0 = 0;
    u64 reserved1 = 0;
    const SChannelFilter* filter = nullptr;
    u64 optimiserFlags = 0;
    u32 mode = 0;
    AnimPoseCallbackFn function = nullptr;
    void* user = nullptr;
    u64 extra = 0;
};

// What a tree instance evaluates with: the skeleton, the list it appends to and the controller's filter stack.
struct SAnimChannelFilterStack
{
    static constexpr u64 kCapacity = 16;
    u64 top = 0;
    const SChannelFilter* entries[kCapacity] = {};

    // Pushes filter; false when full.
    bool Push(const SChannelFilter* filter);
    // Pops the top entry and clears it; nothing when empty.
    void Pop();
};
struct SAnimEvalContext
{
    const SSkeletonData* skeleton = nullptr;
    CAnimCommandList* list = nullptr;
    SAnimChannelFilterStack* filters = nullptr;
};

// A postfix program over a pose stack: commands and one payload table per
// kind, each starting with room for 512 entries and doubling when full, all on
// the allocator current at construction (the thread's stack allocator during
// an evaluation). Every append grows the payload table first, then appends the
// command that points at the new entry. Execute optionally prunes blend nodes
// whose result is already decided (skeletons of 30 or more joints, no filter),
// runs every command and leaves the result in the base pose. A list lives for
// one evaluation.
class CAnimCommandList
{
public:
    // Room reserved in every table.
    static constexpr u64 kReserve = 512;
    // Joint records from which the optimiser runs.
    static constexpr u64 kOptimiseFromJoints = 30;

    CAnimCommandList();
    CAnimCommandList(const CAnimCommandList&) = delete;
    CAnimCommandList& operator=(const CAnimCommandList&) = delete;

    // Appends a command; false when the command table cannot grow.
    bool AppendCommand(u32 kind, u32 payload, i32 slot);
    // Appends a push of count poses.
    bool AppendPush(u32 count) { return AppendCommand(kAnimPushPoses, count, -1); }
    // Appends the payload and its command; the stored payload or null when a table cannot grow.
    SClipSampleRequest* AppendSample(const SClipSampleRequest& request, i32 slot);
    SBlendPayload* AppendBlend(u32 kind, const SBlendPayload& payload, i32 slot);
    f32* AppendScale(f32 weight, i32 slot);
    SAnimRelativeTransformOp* AppendRelativeTransform(const SAnimRelativeTransformOp& op, i32 slot);
    SAnimTwoBoneIKOp* AppendTwoBoneIK(const SAnimTwoBoneIKOp& op, i32 slot);
    SAnimTargetBlendOp* AppendTargetBlend(const SAnimTargetBlendOp& op, i32 slot);
    SAnimTwistOp* AppendTwist(const SAnimTwistOp& op, i32 slot);
    SAnimAimOp* AppendAim(const SAnimAimOp& op, i32 slot);
    SAnimParentTransformOp* AppendParentTransform(const SAnimParentTransformOp& op, i32 slot);
    SAnimPoseExchangeOp* AppendPoseExchange(const SAnimPoseExchangeOp& op, i32 slot);
    // A zeroed callback record after its command.
    SAnimCallbackOp* AppendCallback(i32 slot);
    // A pose-space entry set to 1 (model space) after its command; write 0 for local space.
    i32* AppendPoseSpace(i32 slot);

    // Runs the list over stack: optimises when allowed, runs each command, then normalises the base pose's
    // rotations, drops every pose above the base and empties the list. An empty list does nothing at all. When a
    // push cannot be served the rest of the list is skipped (one warning) and the finish still runs.
    void Execute(CPoseStack& stack, const SAnimEvaluateRequest& request);
    // Rewrites the list in place without the blend, add and relative-transform nodes whose result is decided;
    // the list is unchanged when the scratch memory cannot be had or the list is not a well-formed program
    // that reduces to one result.
    void Optimize(CPoseStack& stack, const SAnimEvaluateRequest& request);

    // The commands.
    const CArray<SAnimCommand>& GetCommands() const { return m_commands; }
    // The tables, for inspection.
    const CArray<SBlendPayload>& GetBlends() const { return m_blends; }
    const CArray<SClipSampleRequest>& GetSamples() const { return m_samples; }
    // Capacity of table (0 commands, then the kinds 1 .. 14 by kind; kinds 2 - 4 share one table).
    u64 GetCapacity(u32 kind) const;

private:
    template <class T> T* AppendPayload(CArray<T>& table, u32 kind, const T& value, i32 slot);
    bool Run(CPoseStack& stack, const SAnimCommand& command);

    CArray<SAnimCommand> m_commands;
    CArray<SBlendPayload> m_blends;
    CArray<SClipSampleRequest> m_samples;
    CArray<f32> m_weights;
    CArray<SAnimRelativeTransformOp> m_relativeTransforms;
    CArray<SAnimTwoBoneIKOp> m_twoBones;
    CArray<SAnimTargetBlendOp> m_targetBlends;
    CArray<SAnimTwistOp> m_twists;
    CArray<SAnimAimOp> m_aims;
    CArray<SAnimCallbackOp> m_callbacks;
    CArray<SAnimParentTransformOp> m_parentTransforms;
    CArray<SAnimPoseExchangeOp> m_exchanges;
    CArray<i32> m_spaces;
};
} // namespace NZyrEngine
