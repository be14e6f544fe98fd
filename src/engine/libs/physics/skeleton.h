#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"
#include "physics/item_descriptors.h"
#include "physics/ph_item.h"
#include "physics/skeleton_joint.h"

#include <atomic>

namespace NZyrEngine
{
// The joint phases of a skeleton (see skeleton_jobs.cpp).
enum class EPhJointPhase : u32
{
    Start,
    PoseFit,
    PoseFitThenProj,
    PoseFitThenOdd,
    Centroid,
    RigidShape,
    Proj,
    Fin,
    Odd,
    Even,
    Apply,
    SkinCorrection,
    PrepareSkin,
    SkinBlend,
    Count
};

// A record of the phases a skeleton ran, for tests and profiling: per phase, the jobs queued, the batches run on
// the starting thread and the index list of the last such batch (0xffff-terminated when short).
struct SPhJointPhaseTrace
{
    static constexpr u32 kCapacity = 64;
    struct SEntry
    {
        EPhJointPhase phase;
        u32 jobs;
        u32 inlineBatches;
        u16 lastInline[32];
    };
    SEntry entries[kCapacity];
    u32 count = 0;
};

// An animation pose as the skeleton exchanges it: the skeleton's first indices into the transform and element
// arrays, whether the pose is held in the 48-byte elements, and per bone its parent bone (-1 none).
struct SPhAnimPoseLayout
{
    u32 firstTransform = 0;
    u32 firstElement = 0;
    u32 usesElements = 0;
    const i32* boneParents = nullptr;
    u32 boneCount = 0;
};

// One 48-byte pose element: rotation, position, three scale factors and two further floats.
struct SPhAnimPoseElement
{
    CVector4 rotation;
    CVector3 position;
    f32 scale[3];
    f32 extra[2];
};
static_assert(sizeof(SPhAnimPoseElement) == 48);

// The pose record: layout, space (0 local: each bone relative to its parent; 1 model space) and the two arrays.
struct SPhAnimPose
{
    static constexpr u32 kSpaceLocal = 0;
    static constexpr u32 kSpaceModel = 1;
    const SPhAnimPoseLayout* layout = nullptr;
    u32 space = kSpaceLocal;
    CTransform* transforms = nullptr;
    u32 transformCount = 0;
    SPhAnimPoseElement* elements = nullptr;
    u32 elementCount = 0;

    // Converts every bone of the transform array between local and model space (nothing when already there).
    void ConvertSpace(u32 to);
};

// A physics skeleton: a tree of joints over the bodies of one resource
// instance. Set up once from its descriptor; every zone frame it starts
// (attachments re-evaluated, flags refreshed), is projected in the solver
// iterations (pose fit, joint iterations as Jacobi passes or odd/even depth
// passes, write-back to the particles), computes its end-of-frame pose and
// skin matrices, and exchanges poses with the animation. Per-joint work runs as
// chained joint phases (skeleton_jobs.cpp): batches of joint indices as jobs,
// the batch that finishes last starting the next phase, and one wait on
// jobCounter per top-level step. At most one phase runs per skeleton at a time.
struct CPhSkeleton : CPhItem
{
    // Skeleton flags (skeletonFlags).
    static constexpr u32 kFlagSimulated = 0x1;
    static constexpr u32 kFlagPoseBlend = 0x2;
    static constexpr u32 kFlagTeleported = 0x4;
    static constexpr u32 kFlagBodyJointsOff = 0x8;
    static constexpr u32 kFlagRotationFirst = 0x10;
    static constexpr u32 kFlagJacobi = 0x20;
    static constexpr u32 kFlagRigidRequest = 0x40;
    static constexpr u32 kFlagHasBodies = 0x80;
    static constexpr u32 kFlagProjectable = 0x100;
    static constexpr u32 kFlagWeightedKinematic = 0x200;
    static constexpr u32 kFlagFreeAttachments = 0x400;
    static constexpr u32 kFlagKinematicAttachments = 0x800;
    static constexpr u32 kFlagMarkedJoints = 0x1000;
    static constexpr u32 kFlagPinned = 0x2000;
    static constexpr u32 kFlagSoftSkin = 0x4000;
    static constexpr u32 kFlagSkinPrepared = 0x8000;
    static constexpr u32 kFlagPreviousSkinValid = 0x10000;
    static constexpr u32 kFlagKinematic = 0x20000;
    static constexpr u32 kFlagAsleep = 0x40000;
    static constexpr u32 kFlagRigidPose = 0x80000;
    // The flags every start of frame rebuilds.
    static constexpr u32 kDerivedFlags = 0x45F84;
    // Names the zone's collector and late sub-steps use.
    static constexpr u32 kFlagConstrained = kFlagProjectable;
    static constexpr u32 kFlagHeldOut = kFlagAsleep;
    static constexpr u32 kFlagEffectStage = kFlagKinematicAttachments;
    static constexpr u32 kFlagEffectHeld = kFlagPreviousSkinValid;
    // The skinned kind.
    static constexpr u32 kKindSkinned = 1;

    CPhSkeleton() { InitHeader(kPhKindSkeleton); }
    // Unlinks the bodies and frees every array (pool slot destroyed).
    void Release();

    // --- Record ---
    // Builds the skeleton from desc over the instance's bodies at placement; runs the first start of frame.
    void Setup(const SPhSkeletonDesc& desc, const CArray<SPhItemHandle>& instanceBodies, const CTransform& placement);
    // Rebuilds the derived flags from the joints; asleep only while no joint holds an awake body.
    void RefreshFlags();
    // Resumes a sleeping skeleton's bodies.
    void Wake();
    // Clears joint flag 0x40 on every joint.
    void ClearJointMarks();
    void AddPin(const SPhItemHandle& pin) { pins.Add(pin); }
    // Registers a force field that hangs on one of the joints (once: a second call with the same field does
    // nothing).
    void AttachForceField(const SPhItemHandle& field);
    // Forgets a registered force field (its slot is being destroyed); nothing when it is not registered.
    void DetachForceField(const SPhItemHandle& field);
    // Hides (sets the disabled item flag of) or shows again every registered field that takes part in the
    // solver's force-field pass; fields that no longer resolve are skipped.
    void HideForceFields(bool hidden);
    void SetPinned() { skeletonFlags |= kFlagPinned; }
    u32 GetKind() const { return descriptor.kind; }

    // --- Frame ---
    // Start of frame: derived flags cleared, the start phase, the flags refreshed.
    void StartFrame();
    // One solver iteration's projection; x = 1 / N for N solver iterations.
    void ProjectConstraints(f32 x);
    // The pose-fit phase of ProjectConstraints and what follows it.
    void JointCOMs();
    // Continuation of a finished joint iteration.
    void NextIteration();
    // The soft-skin correction of the joints with partial weights.
    void SoftSkinCorrection();
    // End of frame: the pose fit, the propagated targets and the reference rotations.
    void ComputePose();
    // PropagateTarget on every joint, parents first.
    void PropagateTargets();
    // True when a plain skeleton takes part in zone iteration k of n (finalIterations gate).
    bool ProjectsInIteration(u32 k, u32 n) const;

    // --- Skinning and animation exchange ---
    // Skin matrices and the skin blend of this frame.
    void PrepareSkinning();
    // Gives every joint the owner's placement.
    void SetPlacement(const CTransform& placement);
    // Joint targets from an animation pose under placement; wakes a kinematic skeleton's bodies on a change.
    void SetTargetPose(const SPhAnimPose& pose, const CTransform& placement);
    // Writes the simulated joint poses into an animation pose (local space).
    void WritePose(SPhAnimPose* pose);

    // --- Phases (skeleton_jobs.cpp) ---
    // Runs one joint phase; the continuation follows on whichever thread ends the phase.
    void RunPhase(EPhJointPhase phase);
    // Runs a batch of joint indices of phase (0xffff ends a short batch), then its end-of-batch step.
    void RunBatch(EPhJointPhase phase, const u16* indices, u32 size);
    // The end-of-batch step: the batch that ends the phase runs its continuation.
    void EndBatch(EPhJointPhase phase);
    // The per-joint steps of the two skinning phases: joint's skin matrix, and its blended output.
    void PrepareSkinMatrix(const CPhJoint& joint);
    void BlendSkinMatrix(const CPhJoint& joint);
    // Waits on jobCounter, running other work meanwhile.
    void WaitForPhases(const char* label);

    // Points every joint back at this record (the pool may move records between frames).
    void BindJoints();

    SPhSkeletonDesc descriptor;
    u32 skeletonFlags = 0;
    i32 iterations = 1;
    f32 skinBlend = 1.0f;
    std::atomic<i32> pendingBatches{0};
    i32 iteration = 0;
    CMatrix34 rigidShape = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CArray<SPhItemHandle> bodies{32};
    CArray<SPhItemHandle> pins{32};
    // The force fields registered as hanging on the joints.
    CArray<SPhItemHandle> forceFields{32};
    CArray<CPhJoint> joints{32};
    CArray<CMatrix34> skinCurrent{32};
    CArray<CMatrix34> skinPrevious{32};
    CArray<CMatrix34> skinDelta{32};
    CArray<CMatrix34> skinOutput{32};
    std::atomic<u64> jobCounter{0};
    // Phases are recorded here while set.
    SPhJointPhaseTrace* trace = nullptr;
    // While set, every batch of a phase runs on the thread that starts the phase, none as a job: the zone sets it
    // while a loop spreads enough skeletons over the workers to keep them all busy. (Batches give the same
    // results in any order and on any thread.)
    bool batchesHere = false;
};
} // namespace NZyrEngine
