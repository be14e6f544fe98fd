#pragma once

#include "animation/anim_pose.h"
#include "base/types.h"
#include "containers/array.h"
#include "numerics/transform.h"

namespace NZyrEngine
{
struct SSkeletonData;

// An outside object a solver reads a transform from. The solver pre-sets the
// record to the identity with scale 1 before it asks.
class CAnimTransformSource
{
public:
    virtual ~CAnimTransformSource() = default;
    // Overwrites out with the source's transform (model space).
    virtual void GetTransform(CTransform& out) = 0;
};

// An outside object a solver reports a transform to.
class CAnimTransformSink
{
public:
    virtual ~CAnimTransformSink() = default;
    // Receives the solver's result (model space).
    virtual void SetTransform(const CTransform& in) = 0;
};

// Payloads of the five solver commands. Joint fields index the pose's joint
// transforms counted from the skeleton's first joint channel.
struct SAnimRelativeTransformOp
{
    CAnimTransformSource* source = nullptr;
    u32 jointA = 0;
    u32 jointB = 0;
    CAnimTransformSink* sink = nullptr;
    CTransform storedOffset;
    i32 useStoredOffset = 0;
};
struct SAnimTwoBoneIKOp
{
    u32 root = 0;
    u32 middle = 0;
    u32 end = 0;
    f32 positionWeight = 0.0f;
    f32 rotationWeight = 0.0f;
    i32 weightsFromTarget = 0;
    CAnimTransformSource* pole = nullptr;
    CAnimTransformSource* target = nullptr;
};
struct SAnimTargetBlendOp
{
    u32 reference = 0;
    u32 moved = 0;
    f32 positionWeight = 0.0f;
    f32 rotationWeight = 0.0f;
    i32 weightsFromTarget = 0;
    CAnimTransformSource* target = nullptr;
};
struct SAnimTwistOp
{
    f32* signState = nullptr;
    u32 source = 0;
    u32 twistA = ~0u;
    u32 twistB = ~0u;
    CVector3 sourceAxis = {1.0f, 0.0f, 0.0f};
    f32 weight = 0.0f;
    CVector3 axisA = {1.0f, 0.0f, 0.0f};
    f32 weightA = 0.0f;
    CVector3 axisB = {1.0f, 0.0f, 0.0f};
    f32 weightB = 0.0f;
};
struct SAnimAimOp
{
    u32 aimed = 0;
    u32 aimTarget = 0;
    u32 upTarget = 0;
    CVector3 aimAxis = {1.0f, 0.0f, 0.0f};
    CVector3 upAxis = {0.0f, 1.0f, 0.0f};
};

// The solvers work on the joint transforms of a model-space pose and leave it
// in model space. Those that move a joint carry its descendants along: the
// subtree's locals are stored in a joint-count scratch array from the thread's
// stack allocator, the joint changes, and the subtree is rebuilt from the
// locals. Degenerate input (a joint, target or pole direction of length at
// most 2^-21, coinciding joints, a zero axis) leaves the pose unchanged, as do
// joint indexes outside the pose and a thread without a stack allocator. A
// position or rotation weight that is not finite counts as 0.

// Reports where joint b stands relative to joint a, placed in the source's frame, to the sink; pose unchanged.
void SolveRelativeTransform(CAnimPose& pose, const SAnimRelativeTransformOp& op);
// Bends root, middle and end so that the end reaches the target (or points at it when out of reach).
void SolveTwoBoneIK(CAnimPose& pose, const SAnimTwoBoneIKOp& op);
// Moves a joint toward the target transform; the joint ends with model scale 1.
void SolveTargetBlend(CAnimPose& pose, const SAnimTargetBlendOp& op);
// Hands the twist of the source joint about its axis to up to two twist joints.
void SolveTwist(CAnimPose& pose, const SAnimTwistOp& op);
// Turns one joint so its aim axis points at a target and its up axis toward another; children stay put.
void SolveAim(CAnimPose& pose, const SAnimAimOp& op);

// locals[j] = inverse(model of j's parent) × model[j] for joint, its later siblings and all their descendants
// (parentModel is the model transform of joint's parent). joint ~0u does nothing.
void StoreSubtreeLocals(CTransform* locals, const CTransform* model, const SSkeletonData& skeleton,
                        const CTransform& parentModel, u32 joint);
// model[j] = parentModel ∘ locals[j] for joint and each later sibling, then their children below them.
void RebuildSubtreeModels(CTransform* model, const CTransform* locals, const SSkeletonData& skeleton,
                          const CTransform& parentModel, u32 joint);
// The planar step of the two-bone solver: with root position root, bone lengths l1, l2, target and pole
// direction, writes the middle position and the target the end should reach (pulled in when unreachable).
// 1 when the middle joint lies strictly between straight and folded, 0 otherwise; -1 for degenerate input
// (no output written).
i32 SolveTwoBoneTriangle(const CVector3& root, f32 l1, f32 l2, const CVector3& target, const CVector3& pole,
                         CVector3* middle, CVector3* reach);

// The engine-wide store of IK records: reference-counted initialisation
// reserves room for 128 records; no solver reads or writes them.
class CAnimIKCache
{
public:
    // Flag bit 0: initialised.
    static constexpr u64 kInitialised = 1u << 0;
    // One reserved record.
    struct SRecord
    {
        u8 bytes[64];
    };

    // Flags 0, no records (growth step 32).
    CAnimIKCache();
    // Frees the records' storage.
    virtual ~CAnimIKCache();

    // First call: fresh storage for 128 records from the current allocator, count 1; later calls add 1. 0, or a
    // code error when the storage cannot be had (nothing changes).
    ErrCode Init();
    // Subtracts 1 from the count when initialised; at 0 the records are emptied and the flag cleared. Returns 0.
    ErrCode Release();

    u64 GetFlags() const { return m_flags; }
    u64 GetReferenceCount() const { return m_references; }
    u64 GetCapacity() const { return m_records.Capacity(); }

private:
    u64 m_flags = 0;
    u64 m_references = 0;
    CArray<SRecord> m_records;
    u64 m_reserved = 0;
};

// The engine's IK cache, null when none is published.
CAnimIKCache* GetAnimIKCache();
// Publishes cache as the engine's IK cache (null to clear).
void SetAnimIKCache(CAnimIKCache* cache);
} // namespace NZyrEngine
