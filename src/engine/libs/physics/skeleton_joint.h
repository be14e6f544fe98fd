#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"
#include "numerics/vector.h"
#include "physics/item_descriptors.h"
#include "physics/particle_moments.h"
#include "physics/ph_item.h"

#include <cmath>

namespace NZyrEngine
{
struct CPhBody;
struct CPhSkeleton;
struct SPhJointPair;

// One joint of a physics skeleton: a rigid frame fitted each projection to
// the weighted particles of its attachments (the attachments of the highest
// dominance only), corrected against its parent frame by the joint solver and
// written back to the particles as goal displacements in their contact
// records. The skeleton owns the joints in one array sized once at set-up, so
// the parent, child and sibling links are plain pointers into it. Every
// operation writes only its own joint (the solver's accumulation also adds to
// the parent, under that joint's spin lock) and reads the parent and bodies,
// so the skeleton runs them for many joints at once.
struct CPhJoint
{
    // Joint flags.
    static constexpr u32 kSimulated = 0x1;
    static constexpr u32 kBodySimulated = 0x2;
    static constexpr u32 kWeightedFreeAttachment = 0x4;
    static constexpr u32 kWeightedKinematicAttachment = 0x8;
    static constexpr u32 kFreeAttachment = 0x10;
    static constexpr u32 kKinematicAttachment = 0x20;
    static constexpr u32 kSkeletonMark = 0x40;
    static constexpr u32 kPinned = 0x80;
    static constexpr u32 kPartialWeights = 0x100;
    static constexpr u32 kSleepingAttachment = 0x200;
    static constexpr u32 kImmovable = 0x400;
    static constexpr u32 kTeleported = 0x800;
    static constexpr u32 kCorrected = 0x1000;
    // The flags the attachment collection recomputes.
    static constexpr u32 kCollectedFlags = 0xFBC;

    CPhJoint() { Construct(); }

    // --- Set-up and start of frame ---
    // The construction state: identity frames, unit mass, empty handles, no links, empty arrays.
    void Construct();
    // Set-up of joint jointIndex of skeleton: links, rest frames, the first pose at placement and StartFrame.
    void Init(const SPhJointDesc* desc, CPhSkeleton* skeleton, u32 jointIndex, const SPhItemHandle& bodyHandle,
              CPhJoint* parent, const CTransform& placement);
    // Re-evaluates the attachments, the joint state and the attachment weights.
    void StartFrame();
    // The attachments of the highest dominance and the attachment flags.
    void CollectAttachments();
    // True when a simulated body of a weighted attachment (one that counts for sleepingAttachment) is awake.
    bool HoldsAwakeBody() const;
    // simulated, bodySimulated and pinned.
    void UpdateState();
    // Attachment weights, the attachment centre and the rest inertia.
    void ComputeAttachmentWeights();
    // The joint weight of body (0: it does not take part).
    f32 AttachmentWeight(const CPhBody* body) const;
    // True when the skeleton's solve phases correct this joint.
    bool IsSolvable() const;
    // True when the joint is measured against a frame (parent joint, own body or the skeleton's frame).
    bool HasParentFrame() const;
    // The frame the joint is measured against: the parent joint's pose, else GetRootFrame.
    void GetParentFrame(CTransform* out) const
    {
        if (parentJoint != nullptr)
            *out = parentJoint->pose;
        else
            GetRootFrame(out);
    }
    // The frame a joint without a parent joint is measured against: its body's, else its placement's.
    void GetRootFrame(CTransform* out) const;
    // Stores the owner's placement.
    void SetPlacement(const CTransform& t) { placement = t; }
    // referenceRotation := the rotation of localTarget.
    void ResetReferenceRotation() { referenceRotation = localTarget.rotation; }
    // Empties both attachment arrays.
    void ReleaseArrays();

    // --- Pose fit, target propagation and write-back ---
    // mass, inverseMass and com of the active attachments (positions, or skin targets with skin); a joint without
    // weight keeps its previous values.
    void ComputeCentroid(bool skin);
    // The best-fit rigid frame of the attachment particles: the world pose and inertia, or (skin) fitOffset.
    void FitPose(bool skin);
    // FitPose on count joints (all distinct), each as by a call of its own; their eigen solves run interleaved.
    static void FitPoses(CPhJoint* const joints[], u32 count, bool skin);
    // FitPose up to its eigen solve: false when there is nothing to fit, else the centre and the covariance.
    bool BeginFit(CMatrix34* covariance, bool skin);
    // BeginFit's first half: false when there is nothing to fit, else the centre (ComputeCentroid).
    bool BeginFitCentre(bool skin);
    // BeginFit's second half, after BeginFitCentre returned true: the covariance about the centre.
    void FitCovariance(CMatrix34* covariance, bool skin) const;
    // FitPose from the fitted rotation r on.
    void EndFit(const CVector4& r, bool skin);
    // The soft-skin correction: FitPose(true).
    void FitSkinOffset() { FitPose(true); }
    // The covariance of every active attachment about centre, reference points about attachment centre a.
    void AccumulateAttachmentCovariance(SPhCovarianceAccumulator* acc, const CVector3& a, const CVector3& centre,
                                        bool skin) const;
    // inertia and inverseInertia from the current particles.
    void ComputeCurrentInertia();
    // localTarget from the pose (solved joints) or pose from the animation target (others).
    void PropagateTarget();
    // Adds the goal displacements that put every attachment particle on frame ∘ bindTransform⁻¹.
    void Apply(const CTransform& frame);
    // Adds the goal displacements towards the skeleton's rigid-shape frame.
    void PullToRigidShape();

    // --- Solver (joint_solver.cpp) ---
    // Corrects the joint and its parent: mode 0 accumulates (the joint's own correction in acc*, its parent's in
    // the joint's toParent*, so that concurrent solves write only their own joint), 1 writes the poses.
    void Solve(int mode);
    // Solve built for the baseline instruction set on every processor: the reference its AVX build is tested against.
    void SolvePlain(int mode);
    // Solve's work, built for the instruction set of the function it is inlined into (joint_solver.cpp only).
    inline void SolveHere(int mode);
    // The pair Solve corrects: sides active by dominance and immovability, the parent frame and this pose, the
    // anchor, and each active side's mass, centre and tensors from its joint. An inactive side's mass properties,
    // which the solve never reads, both sides' liveTensors, which SolvePair sets before any turn reads them, and the
    // relative rotation, which SolvePair forms from the poses where it reads it, are left as they were.
    void LoadPair(SPhJointPair* pair) const;
    // Solve's corrections on a pair LoadPair filled, written or accumulated by mode as Solve does.
    void SolvePair(SPhJointPair* loaded, int mode);
    // Drive, axis limits and animation blend applied to the relative rotation r.
    void TargetRotation(CVector4* r) const;
    // parentLimitRotation from restLocalPose and the descriptor's parent limit frame.
    void UpdateParentLimitRotation();
    // Pulls r towards referenceRotation by the drive.
    void ApplyDrive(CVector4* r) const;
    // The correction that turns this joint's pose into corrected, as a displacement of the centre of mass and a
    // rotation vector, each times w.
    void CorrectionTowards(const CTransform& corrected, f32 w, CVector3* position, CVector3* rotation) const;
    // Applies and clears the average of the joint's own accumulated correction and those its children left for
    // it, summed in ascending joint order (the order of a solve on one thread) whatever order the solves ran in.
    void Finish();
    // Writes a corrected frame directly, with the mass tensors the correction turned along with it.
    void SetPose(const CTransform& corrected, const CMatrix33d& turnedInertia, const CMatrix33d& turnedInverse);

    // The attachment records of the skeleton descriptor, and attachment i of them.
    const SPhJointAttachment& AttachmentRecord(u32 i) const;
    // The body of attachment record i, null when it does not resolve.
    CPhBody* AttachmentBody(u32 i) const;
    bool HasFlag(u32 f) const { return (jointFlags & f) != 0; }

    const SPhJointDesc* descriptor = nullptr;
    CTransform placement;
    CArray<u32> activeAttachments{32};
    CArray<f32> attachmentWeights{32};
    f32 mass = 1.0f;
    f32 inverseMass = 1.0f;
    CMatrix33d inertia = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CMatrix33d inverseInertia = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    f32 dominance = 0.0f;
    CVector3 com = {0, 0, 0};
    CVector3 attachmentCentre = {0, 0, 0};
    CVector3 refCom = {0, 0, 0};
    CMatrix33d restInertia = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CMatrix33d inverseRestInertia = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CVector3 centreOffset = {0, 0, 0};
    CVector4 referenceRotation = kQuatIdentity;
    CTransform driveTarget;
    CTransform localTarget;
    CTransform pose;
    CTransform fitOffset;
    CTransform restLocalPose;
    // restLocalPose's rotation times the descriptor's parent limit frame: the limit frame the solve measures the
    // child's against, set with restLocalPose by Init (it changes only there).
    CVector4 parentLimitRotation = kQuatIdentity;
    u32 jointFlags = 0;
    i32 index = -1;
    f32 positionBlend = 0.0f;
    f32 rotationBlend = 0.0f;
    f32 thirdBlend = 0.0f;
    f32 driveThreshold = 0.0f;
    f32 driveStiffness = 0.0f;
    f32 limitX = 0.0f;
    f32 limitY = 0.0f;
    f32 limitZ = 0.0f;
    // Guards the correction accumulators (compare-exchange 0 -> 1, release by storing 0).
    i32 lock = 0;
    SPhItemHandle skeletonHandle = kPhNullHandle;
    CPhSkeleton* skeleton = nullptr;
    SPhItemHandle body = kPhNullHandle;
    CPhJoint* parentJoint = nullptr;
    CPhJoint* nextSibling = nullptr;
    CPhJoint* firstChild = nullptr;
    i32 depth = 0;
    CVector3 accPosition = {0, 0, 0};
    CVector3 accRotation = {0, 0, 0};
    f32 accWeight = 0.0f;
    // The correction this joint's mode-0 solves left for its parent joint, taken and cleared by the parent's Finish.
    CVector3 toParentPosition = {0, 0, 0};
    CVector3 toParentRotation = {0, 0, 0};
    f32 toParentWeight = 0.0f;
    CMatrix44d fitBasis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
};

// The particles an attachment selects on its body: every particle (no indices), or a checked slice of the body's
// joint-subset tables with its reference points. False when the slice or one of its particles is out of range.
bool PhJointAttachmentSubset(const SPhJointAttachment& a, const CPhBody& body, SPhIndexWeights* subset,
                             const CVector3** references);

// Spin lock on a 32-bit word: compare-exchange 0 -> 1 until it succeeds; release by storing 0.
void PhSpinLock(i32* word);
void PhSpinUnlock(i32* word);
void PhSpinLock(u32* word);
void PhSpinUnlock(u32* word);

// tensor := M^T · tensor · M for the row-major rotation m (9 doubles): t = tensor·M, then M^T·t, each entry summed
// in a fixed order; a whole row at a time where the CPU has AVX, else two columns at a time where SSE2 is there.
void PhTurnTensor(CMatrix33d* tensor, const f64* m);
// PhTurnTensor one entry at a time: the portable path, equal to the vector ones bit for bit.
void PhTurnTensorPortable(CMatrix33d* tensor, const f64* m);
// PhTurnTensor two columns at a time with SSE2; false (tensor untouched) on a build without SSE2.
bool PhTurnTensorSse2(CMatrix33d* tensor, const f64* m);
// PhTurnTensor a row at a time with AVX; false (tensor untouched) when the CPU or build has no AVX.
bool PhTurnTensorAvx(CMatrix33d* tensor, const f64* m);
// PhTurnTensor on two tensors by the same m, the rotation spread to the vector lanes once where the CPU has AVX.
void PhTurnTensors(CMatrix33d* first, CMatrix33d* second, const f64* m);
// PhTurnTensors with AVX; false (tensors untouched) when the CPU or build has no AVX.
bool PhTurnTensorsAvx(CMatrix33d* first, CMatrix33d* second, const f64* m);
// out = M^T · I · M in double precision for the rotation M of q.
void PhRotateTensor(CMatrix33d* tensor, const CVector4& q);
// PhRotateTensor on two tensors by the same q (a body's inertia and its inverse), the rotation built once.
void PhRotateTensors(CMatrix33d* first, CMatrix33d* second, const CVector4& q);
// The inverse of m when |det| > 2^-52, else zero (or the identity when identityWhenSingular). In line, so that a
// solve built for another instruction set takes it in its own.
inline void PhInvertTensor(const CMatrix33d& m, CMatrix33d* out, bool identityWhenSingular)
{
    constexpr f64 kSingularDeterminant = 2.220446049250313e-16;
    const f64 det = CMatrix33d::Determinant(m);
    if (std::fabs(det) > kSingularDeterminant)
        CMatrix33d::InverseWithDeterminant(m, out, det);
    else
        *out = identityWhenSingular ? CMatrix33d{{1, 0, 0, 0, 1, 0, 0, 0, 1}} : CMatrix33d{{0, 0, 0, 0, 0, 0, 0, 0, 0}};
}
} // namespace NZyrEngine
