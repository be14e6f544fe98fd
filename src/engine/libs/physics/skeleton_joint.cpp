/*
 * Ties the joints of a skeleton to the particles of the bodies they hold, in both directions. At
 * the start of a frame a joint picks its dominant attachments and derives from them its flags,
 * weights, centre and rest inertia. The pose fit then reduces the attached particles to a weighted
 * centre and a covariance, solves that for a rotation and sets the joint's pose and turned
 * inertia. Write-back goes the other way and adds particle offsets to the bodies' contact records,
 * which several joints may share, hence the spin locks. The order matters: the fit needs the
 * frame-start weights, and the covariance needs the centre and mass computed just before it. The
 * tensor helpers choose between AVX, SSE2 and portable code.
 */
#include "physics/skeleton_joint.h"

#include "numerics/shape_match.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_zone.h"
#include "physics/skeleton.h"
#include "physics/tensor_turn.h"

#include <atomic>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
// As a dominance, plus infinity marks a joint that its attachments or its target hold in place,
// and minus infinity one without an active attachment. IsSolvable compares with both exactly.
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
// A total attachment weight must exceed this before ComputeAttachmentWeights divides by it.
constexpr f32 kWeightEpsilon = 1.1920929e-7f;
// Body state bits: kinematic or skin-driven; and with fixed.
constexpr u32 kStateKinematicOrSkinDriven = CPhBody::kStateKinematic | CPhBody::kStateSkinDriven;
// Apply and PullToRigidShape skip bodies with any of these bits, so a joint adds no offsets to
// their particles.
constexpr u32 kStateNotWritable = kStateKinematicOrSkinDriven | CPhBody::kStateFixed;
// Behaviour bit: the body takes no part in joints.
constexpr u32 kBehaviourNoJoints = 0x800000;
// Zone flag: every attachment weighs 1 whatever its body's mass.
constexpr u64 kZoneFlagUnitJointWeights = 0x40000;

// Such a body never becomes an active attachment, because AttachmentWeight gives it 0, but it
// still sets the joint's kinematic flags.
bool IsKinematicOrSkinDriven(const CPhBody& b)
{
    return (b.params.stateFlags & kStateKinematicOrSkinDriven) != 0;
}

// The weight that makes an attachment of a simulated body count for the skeleton's flags: the skin selection
// weight on a skinned skeleton, the pin response on any other (each only with its feature flag).
f32 SelectionWeight(const CPhBody& b, bool skinned)
{
    // With the feature bit clear the result is 0 whatever the field holds, so a leftover value in
    // the field has no effect.
    return skinned ? ((b.params.featureFlags & 0x400) != 0 ? b.skinSelectionWeight : 0.0f)
                   : ((b.params.featureFlags & 0x40) != 0 ? b.params.pinResponse : 0.0f);
}

const CMatrix33d kIdentity33d = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
const CMatrix33d kZero33d = {{0, 0, 0, 0, 0, 0, 0, 0, 0}};

// The span of a body's positions or skin targets.
SPhVec3Span ParticleSpan(const CPhBody& b, bool skin)
{
    // The skin targets may be fewer than the particles, so callers that use subset indices compare
    // the span's count with the particle count first.
    return skin ? SPhVec3Span::Packed(b.skinTargets.Data(), b.skinTargets.Count()) : b.PositionSpan();
}

// The rest particles of a body's active descriptor (kinematic particles with descriptor flag 0x4).
SPhVec3Span RestParticles(const CPhBody& b)
{
    return b.ActiveRestLayout();
}

// The sum of a subset's weights (its count without weights).
f32 SubsetWeightSum(const SPhIndexWeights& subset)
{
    if (subset.weights == nullptr)
        return static_cast<f32>(subset.count);
    // Weights 1 and 0.5 give 1.5. An empty subset gives 0, which is why the inertia code tests the
    // sum before dividing by it.
    f32 sum = 0.0f;
    for (u64 k = 0; k < subset.count; ++k)
        sum += subset.weights[k];
    return sum;
}
} // namespace

// Spins until it changes the word from 0 (free) to 1 (held). The acquire order makes the writes of
// the previous holder visible. The lock is not recursive, and the loop neither yields nor sleeps,
// so the work done under it must stay short.
void PhSpinLock(i32* word)
{
    std::atomic_ref<i32> ref(*word);
    i32 expected = 0;
    // A failed exchange stores the value it saw in expected. Without the reset to 0 the next try
    // would swap 1 for 1, and two threads would hold the lock.
    while (!ref.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        expected = 0;
}

// To be called by the holder alone: the store is unconditional. The release order publishes the
// writes made under the lock to the next thread that takes it.
void PhSpinUnlock(i32* word)
{
    std::atomic_ref<i32>(*word).store(0, std::memory_order_release);
}

void PhSpinLock(u32* word)
{
    std::atomic_ref<u32> ref(*word);
    u32 expected = 0;
    while (!ref.compare_exchange_weak(expected, 1u, std::memory_order_acquire, std::memory_order_relaxed))
        expected = 0;
}

void PhSpinUnlock(u32* word)
{
    std::atomic_ref<u32>(*word).store(0, std::memory_order_release);
}

namespace
{
// Whether another thread may add to the contact records a joint writes while it writes them. Without an active
// scheduler every zone job, each skeleton's phases and each phase's batches included, runs on the calling thread,
// one after the other, so no two writers of one record overlap and the lock would only cost its atomics; the adds
// and their order are the same either way.
bool RecordsShared()
{
    return NPhDispatchDetail::ActiveScheduler() != nullptr;
}

} // namespace

// Replaces the tensor A by transpose(m) * A * m, with both matrices row-major. For A = diag(1, 2,
// 3) and m with rows (0, 1, 0), (-1, 0, 0), (0, 0, 1), a quarter turn about z, the result is
// diag(2, 1, 3): the x and y entries change places.
void PhTurnTensorPortable(CMatrix33d* tensor, const f64* m)
{
    // Both inputs are copied before anything is written, so the result holds even if m overlaps
    // the tensor.
    const f64 a[9] = {tensor->m[0], tensor->m[1], tensor->m[2], tensor->m[3], tensor->m[4],
                      tensor->m[5], tensor->m[6], tensor->m[7], tensor->m[8]};
    const f64 r[9] = {m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
    auto right = [&](int i, int j) { return a[i * 3] * r[j] + a[i * 3 + 1] * r[3 + j] + a[i * 3 + 2] * r[6 + j]; };
    const f64 t[9] = {right(0, 0), right(0, 1), right(0, 2), right(1, 0), right(1, 1),
                      right(1, 2), right(2, 0), right(2, 1), right(2, 2)};
    // Reads m by columns (i, 3 + i, 6 + i), which supplies the transpose without building it.
    auto left = [&](int i, int j) { return r[i] * t[j] + r[3 + i] * t[3 + j] + r[6 + i] * t[6 + j]; };
    const f64 out[9] = {left(0, 0), left(0, 1), left(0, 2), left(1, 0), left(1, 1),
                        left(1, 2), left(2, 0), left(2, 1), left(2, 2)};
    for (int e = 0; e < 9; ++e)
        tensor->m[e] = out[e];
}

// Returns false with the tensor untouched in a build without SSE2, so PhTurnTensor can go on to
// the portable version.
bool PhTurnTensorSse2(CMatrix33d* tensor, const f64* m)
{
#if defined(__SSE2__)
    // Columns 0 and 1 of each row go two to a register, column 2 alone; every lane takes the portable path's
    // products and sums in the portable path's order, so both give the same bits.
    const f64* a = tensor->m;
    // These loads cover columns 0 and 1 of each row; column 2 (m[2], m[5], m[8]) is read as
    // scalars below.
    const __m128d m0 = _mm_loadu_pd(m), m1 = _mm_loadu_pd(m + 3), m2 = _mm_loadu_pd(m + 6);
    __m128d t01[3];
    f64 t2[3];
    for (int i = 0; i < 3; ++i)
    {
        const f64 x = a[i * 3], y = a[i * 3 + 1], z = a[i * 3 + 2];
        t01[i] = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(x), m0), _mm_mul_pd(_mm_set1_pd(y), m1)),
                            _mm_mul_pd(_mm_set1_pd(z), m2));
        t2[i] = x * m[2] + y * m[5] + z * m[8];
    }
    // The result is gathered here and copied at the end, because the tensor must not change while
    // its rows or m are still being read.
    f64 out[9];
    for (int i = 0; i < 3; ++i)
    {
        // Column i of m, that is, row i of its transpose, for the left-hand product.
        const f64 x = m[i], y = m[3 + i], z = m[6 + i];
        _mm_storeu_pd(out + i * 3,
                      _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(x), t01[0]), _mm_mul_pd(_mm_set1_pd(y), t01[1])),
                                 _mm_mul_pd(_mm_set1_pd(z), t01[2])));
        out[i * 3 + 2] = x * t2[0] + y * t2[1] + z * t2[2];
    }
    for (int e = 0; e < 9; ++e)
        tensor->m[e] = out[e];
    return true;
#else
    (void)tensor;
    (void)m;
    return false;
#endif
}

#if defined(ZYR_TENSOR_TURN_AVX)
namespace
{
// Row i of a row-major 3x3 in lanes 0-2 and 0 in lane 3, read without touching memory past the matrix.
__attribute__((target("avx"))) __m256d LoadRow(const f64* row)
{
    // The cast leaves the upper half undefined until the insert fills it, and load_sd zeroes the
    // lane above row[2]. For the last row, at m + 6, a four-wide load would read m[9], one past
    // the nine values.
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(row)), _mm_load_sd(row + 2), 1);
}

__attribute__((target("avx"))) void TurnTensorAvx(CMatrix33d* tensor, const f64* m)
{
    const __m256d rows[3] = {LoadRow(m), LoadRow(m + 3), LoadRow(m + 6)};
    PhTurnWithRowsAvx(tensor, rows, m);
}

// Loads the rows of m once for both tensors, which is the gain over two single turns.
__attribute__((target("avx"))) void TurnTensorsAvx(CMatrix33d* first, CMatrix33d* second, const f64* m)
{
    const __m256d rows[3] = {LoadRow(m), LoadRow(m + 3), LoadRow(m + 6)};
    PhTurnWithRowsAvx(first, rows, m);
    PhTurnWithRowsAvx(second, rows, m);
}

// Asked once when the program starts, so a turn reads a plain flag.
const bool kCpuHasAvx = [] {
    // The CPU feature data has to be filled in before it is queried, and this runs during static
    // initialisation. A turn made by an earlier static initialiser still reads the flag as false
    // and takes the SSE2 or portable path.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
} // namespace

// The test stays outside the AVX functions, since running them on a CPU without AVX would raise an
// illegal instruction. A false result means the tensor was not written.
bool PhTurnTensorAvx(CMatrix33d* tensor, const f64* m)
{
    if (!kCpuHasAvx)
        return false;
    TurnTensorAvx(tensor, m);
    return true;
}

bool PhTurnTensorsAvx(CMatrix33d* first, CMatrix33d* second, const f64* m)
{
    if (!kCpuHasAvx)
        return false;
    TurnTensorsAvx(first, second, m);
    return true;
}
#else
// Builds without the AVX path answer false here, so the dispatchers below need no conditional code
// of their own.
bool PhTurnTensorAvx(CMatrix33d*, const f64*)
{
    return false;
}

bool PhTurnTensorsAvx(CMatrix33d*, CMatrix33d*, const f64*)
{
    return false;
}
#endif

// Tries the widest version first. A version that cannot run returns false before writing anything,
// so the tensor is turned exactly once.
void PhTurnTensor(CMatrix33d* tensor, const f64* m)
{
    if (PhTurnTensorAvx(tensor, m) || PhTurnTensorSse2(tensor, m))
        return;
    PhTurnTensorPortable(tensor, m);
}

void PhTurnTensors(CMatrix33d* first, CMatrix33d* second, const f64* m)
{
    if (PhTurnTensorsAvx(first, second, m))
        return;
    PhTurnTensor(first, m);
    PhTurnTensor(second, m);
}

// Turns a tensor by a quaternion. The AVX path takes the quaternion itself, with null for the
// absent second tensor; the other paths first expand it to a matrix in double precision.
void PhRotateTensor(CMatrix33d* tensor, const CVector4& q)
{
#if defined(ZYR_TENSOR_TURN_AVX)
    if (kCpuHasAvx)
    {
        PhRotateTensorsAvx(tensor, nullptr, q);
        return;
    }
#endif
    f64 m[9];
    PhRotationInDouble(m, q);
    PhTurnTensor(tensor, m);
}

void PhRotateTensors(CMatrix33d* first, CMatrix33d* second, const CVector4& q)
{
#if defined(ZYR_TENSOR_TURN_AVX)
    if (kCpuHasAvx)
    {
        PhRotateTensorsAvx(first, second, q);
        return;
    }
#endif
    f64 m[9];
    PhRotationInDouble(m, q);
    PhTurnTensors(first, second, m);
}

// Resolves an attachment to the particles it covers. True with null indices means the whole body,
// false means the entry does not fit the body's tables and must be skipped. On success the indices
// are below the particle count, so callers may index positions with them directly; arrays of
// another length, such as rest particles or skin targets, need their own check. The references run
// parallel to the indices, and the pointers belong to the body.
bool PhJointAttachmentSubset(const SPhJointAttachment& a, const CPhBody& body, SPhIndexWeights* subset,
                             const CVector3** references)
{
    *subset = {};
    *references = nullptr;
    if (a.count == 0)
        return true;
    const SPhJointSubsetTables& t = body.jointSubsets;
    // Added in 64 bits so the sum cannot wrap: first 4294967295 with count 2 gives 4294967297 and
    // is refused, where 32 bits would give 1 and pass.
    if (static_cast<u64>(a.first) + a.count > t.count || t.indices == nullptr || t.references == nullptr)
        return false;
    const u32 n = body.GetParticleCount();
    for (u32 k = 0; k < a.count; ++k)
        if (t.indices[a.first + k] >= n)
            return false;
    subset->count = a.count;
    subset->indices = t.indices + a.first;
    // Weights are optional; a null pointer makes SubsetWeightSum count each index as 1.
    subset->weights = t.weights != nullptr ? t.weights + a.first : nullptr;
    *references = t.references + a.first;
    return true;
}

// Must run before Init, which does not set the mass, the inertia, the lock or the fit basis. Those
// keep the neutral values given here until the first fit or solve changes them.
void CPhJoint::Construct()
{
    descriptor = nullptr;
    placement = CTransform();
    activeAttachments.Free();
    attachmentWeights.Free();
    mass = 1.0f;
    inverseMass = 1.0f;
    inertia = kIdentity33d;
    inverseInertia = kIdentity33d;
    dominance = 0.0f;
    com = attachmentCentre = refCom = centreOffset = {0, 0, 0};
    restInertia = kIdentity33d;
    inverseRestInertia = kIdentity33d;
    referenceRotation = kQuatIdentity;
    driveTarget = localTarget = pose = fitOffset = restLocalPose = CTransform();
    parentLimitRotation = kQuatIdentity;
    jointFlags = 0;
    index = -1;
    positionBlend = rotationBlend = thirdBlend = driveThreshold = driveStiffness = 0.0f;
    limitX = limitY = limitZ = 0.0f;
    lock = 0;
    skeletonHandle = kPhNullHandle;
    skeleton = nullptr;
    body = kPhNullHandle;
    parentJoint = nextSibling = firstChild = nullptr;
    depth = 0;
    accPosition = accRotation = {0, 0, 0};
    accWeight = 0.0f;
    toParentPosition = toParentRotation = {0, 0, 0};
    toParentWeight = 0.0f;
    // The eigen solve receives this basis by pointer at each fit; identity is what the first fit
    // starts from.
    fitBasis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
}

// The argument indexes the skeleton's whole attachment table (firstAttachment + k), not the
// joint's own list, and must lie inside that table.
const SPhJointAttachment& CPhJoint::AttachmentRecord(u32 i) const
{
    return skeleton->descriptor.attachments[i];
}

// Null when the record's slot lies past the skeleton's body list or the handle finds no body.
CPhBody* CPhJoint::AttachmentBody(u32 i) const
{
    const u32 slot = AttachmentRecord(i).bodySlot;
    return slot < skeleton->bodies.Count() ? PhGetBody(skeleton->bodies[slot]) : nullptr;
}

// Joints have to be set up parent first, since this reads the parent's depth and fit offset. The
// descriptor is kept by pointer, so it must outlive the joint.
void CPhJoint::Init(const SPhJointDesc* desc, CPhSkeleton* owner, u32 jointIndex, const SPhItemHandle& bodyHandle,
                    CPhJoint* parent, const CTransform& ownerPlacement)
{
    descriptor = desc;
    jointFlags = 0;
    activeAttachments.Reserve(desc->attachmentCount);
    attachmentWeights.Reserve(desc->attachmentCount);
    skeletonHandle = owner->self;
    skeleton = owner;
    body = bodyHandle;
    parentJoint = parent;
    nextSibling = firstChild = nullptr;
    index = static_cast<i32>(jointIndex);
    // Roots have depth 0. The odd and even phases split parents by the lowest bit of this value,
    // so a parent and its child never fall into the same half.
    depth = parent != nullptr ? parent->depth + 1 : 0;
    positionBlend = desc->positionBlend;
    rotationBlend = desc->rotationBlend;
    thirdBlend = desc->thirdBlend;
    driveThreshold = desc->driveThreshold;
    driveStiffness = desc->driveStiffness;
    limitX = desc->limitX;
    limitY = desc->limitY;
    limitZ = desc->limitZ;
    placement = ownerPlacement;
    fitOffset = desc->bindTransform;
    // Chooses the frame the rest pose is relative to: the joint's own body if it has one, then the
    // parent joint, then the parent frame or the skeleton itself. In the parent case the parent's
    // bind is taken out: without rotation or scale, a parent bound at x = 2 and a joint bound at x
    // = 5 give a local x of 3.
    if (PhGetBody(body) != nullptr)
        restLocalPose = desc->bodyTransform;
    else if (parent != nullptr)
    {
        restLocalPose = parent->fitOffset;
        restLocalPose.Invert();
        restLocalPose.PostMultiply(fitOffset);
    }
    else if (desc->parentIndex == SPhJointDesc::kJointParentFrame)
        restLocalPose = CTransform();
    else
        restLocalPose = fitOffset;
    // A quaternion and its negative are the same rotation; keeping w at 0 or above settles on one
    // of the two, so (0, 0, 0, -1) becomes (0, 0, 0, 1).
    if (restLocalPose.rotation.w < 0.0f)
        restLocalPose.rotation = {-restLocalPose.rotation.x, -restLocalPose.rotation.y, -restLocalPose.rotation.z,
                                  -restLocalPose.rotation.w};
    UpdateParentLimitRotation();
    driveTarget = localTarget = restLocalPose;
    referenceRotation = restLocalPose.rotation;
    // The bind pose is relative to the skeleton, so the placement goes in front to bring it to
    // world space.
    pose = desc->bindTransform;
    pose.PreMultiply(placement);
    accPosition = accRotation = {0, 0, 0};
    accWeight = 0.0f;
    toParentPosition = toParentRotation = {0, 0, 0};
    toParentWeight = 0.0f;
    // Comes last because it reads the descriptor, the fit offset, the body handle and the skeleton
    // set above.
    StartFrame();
}

void CPhJoint::StartFrame()
{
    // The skeleton is looked up again by its handle; when the lookup finds nothing, the pointer
    // already held stays in use.
    skeleton = PhGetSkeleton(skeletonHandle) != nullptr ? PhGetSkeleton(skeletonHandle) : skeleton;
    // These three steps depend on each other in this order: the state follows from whether the
    // collected list is empty, and the weights run over that list and may clear kSimulated again.
    CollectAttachments();
    UpdateState();
    ComputeAttachmentWeights();
}

// The factor on a body's mass in this joint's fit; 0 keeps the body out of the active list. It
// differs from SelectionWeight, which on a skinned skeleton reads another field behind another
// feature bit, so a body can set the joint's weighted flags without taking part in the fit.
f32 CPhJoint::AttachmentWeight(const CPhBody* b) const
{
    if (b == nullptr || !b->IsSimulated() || (b->params.behaviourFlags & kBehaviourNoJoints) != 0 ||
        IsKinematicOrSkinDriven(*b))
        return 0.0f;
    if (skeleton->GetKind() == CPhSkeleton::kKindSkinned)
        return (b->params.featureFlags & 0x200) != 0 ? b->skinJointWeight : 0.0f;
    return (b->params.featureFlags & 0x40) != 0 ? b->params.pinResponse : 0.0f;
}

// Keeps just the attachments that share the highest dominance. With dominances 1, 3, 3, 2 the list
// goes from the first, to the second alone, to the second and third; the fourth is passed over.
void CPhJoint::CollectAttachments()
{
    dominance = -kInf;
    activeAttachments.Clear();
    jointFlags &= ~kCollectedFlags;
    const bool skinned = skeleton->GetKind() == CPhSkeleton::kKindSkinned;
    const bool physical = (skeleton->skeletonFlags & CPhSkeleton::kFlagSimulated) != 0;
    for (u32 k = 0; k < descriptor->attachmentCount; ++k)
    {
        const u32 i = descriptor->firstAttachment + k;
        CPhBody* b = AttachmentBody(i);
        if (b == nullptr)
            continue;
        const bool kinematic = IsKinematicOrSkinDriven(*b);
        // Set before the simulated test on purpose: the start phase visits joints by
        // kFreeAttachment, so a joint whose bodies are not simulated now still gets its next
        // StartFrame.
        jointFlags |= kinematic ? kKinematicAttachment : kFreeAttachment;
        if (!b->IsSimulated() || (b->params.behaviourFlags & kBehaviourNoJoints) != 0)
            continue;
        if (SelectionWeight(*b, skinned) != 0.0f)
        {
            if (b->IsAsleep())
                jointFlags |= kSleepingAttachment;
            jointFlags |= kinematic ? kWeightedKinematicAttachment : kWeightedFreeAttachment;
        }
        // On a skeleton that is not simulated nothing gets past this point, so the list stays
        // empty and the dominance minus infinity.
        if (!physical || AttachmentWeight(b) == 0.0f)
            continue;
        // A fixed body beats any finite dominance, so beside one the movable bodies no longer
        // influence the fit.
        const f32 d = b->IsFixed() ? kInf : b->params.dominance;
        if (d > dominance)
        {
            dominance = d;
            activeAttachments.Clear();
        }
        // Also true right after the list was cleared, so a new leader is added here as well.
        if (d == dominance)
            activeAttachments.Add(i);
    }
}

// Asks the bodies directly instead of reading kSleepingAttachment, which dates from the last
// collection. The filters match those that set the weighted flags, so an awake kinematic body
// counts too.
bool CPhJoint::HoldsAwakeBody() const
{
    const bool skinned = skeleton->GetKind() == CPhSkeleton::kKindSkinned;
    for (u32 k = 0; k < descriptor->attachmentCount; ++k)
    {
        const CPhBody* b = AttachmentBody(descriptor->firstAttachment + k);
        if (b != nullptr && b->IsSimulated() && (b->params.behaviourFlags & kBehaviourNoJoints) == 0 &&
            SelectionWeight(*b, skinned) != 0.0f && !b->IsAsleep())
            return true;
    }
    return false;
}

// Turns the collected list into the joint's simulated state, so it has to follow
// CollectAttachments.
void CPhJoint::UpdateState()
{
    CPhBody* own = PhGetBody(body);
    jointFlags = (own != nullptr && own->IsSimulated()) ? (jointFlags | kBodySimulated) : (jointFlags & ~kBodySimulated);
    const bool blend = (skeleton->skeletonFlags & CPhSkeleton::kFlagPoseBlend) != 0;
    const bool physical = (skeleton->skeletonFlags & CPhSkeleton::kFlagSimulated) != 0;
    // Full blending on all three factors means the joint follows its drive target outright.
    // Infinite dominance then keeps it from being solved on its own account, and PropagateTarget
    // takes the pose from the target.
    if (blend && thirdBlend == 1.0f && positionBlend == 1.0f && rotationBlend == 1.0f)
    {
        jointFlags |= kPinned;
        dominance = kInf;
        jointFlags = physical ? (jointFlags | kSimulated) : (jointFlags & ~kSimulated);
    }
    else if (activeAttachments.IsEmpty())
    {
        // Minus infinity here makes IsSolvable refuse both this joint and its children.
        dominance = -kInf;
        jointFlags &= ~kSimulated;
    }
    else
        jointFlags = physical ? (jointFlags | kSimulated) : (jointFlags & ~kSimulated);
    // A mark left from an earlier frame would make the apply phase pick up a simulated joint that
    // has not been corrected in this one.
    jointFlags &= ~kCorrected;
}

// Computes one weight per active attachment, the weighted attachment centre and the rest inertia
// about that centre. A joint whose weights add up to nothing loses kSimulated and skips the
// inertia.
void CPhJoint::ComputeAttachmentWeights()
{
    attachmentCentre = {0, 0, 0};
    attachmentWeights.Clear();
    if (const CPhBody* own = PhGetBody(body);
        own != nullptr && (own->params.stateFlags & CPhBody::kStateTeleported) != 0)
        jointFlags |= kTeleported;
    if (activeAttachments.IsEmpty())
    {
        // Needed for pinned joints, which UpdateState may have marked simulated although their
        // list is empty.
        jointFlags &= ~kSimulated;
        return;
    }
    const CVector3 p = fitOffset.translation;
    const CPhZone* zone = skeleton->GetZone();
    const bool unitWeights = zone != nullptr && (zone->zoneFlags & kZoneFlagUnitJointWeights) != 0;
    f32 total = 0.0f;
    for (u32 i : activeAttachments)
    {
        const SPhJointAttachment& a = AttachmentRecord(i);
        CPhBody* b = AttachmentBody(i);
        if ((b->params.stateFlags & CPhBody::kStateTeleported) != 0 ||
            (b->params.behaviourFlags & CPhBody::kBehaviourSkinResetPending) != 0)
            jointFlags |= kTeleported;
        if (b->IsFixed())
        {
            // An immovable joint needs no inertia, so EndFit stops before computing it.
            dominance = kInf;
            jointFlags |= kImmovable;
        }
        // Mass times attachment weight; a fixed body counts with its saved mass, and the zone flag
        // replaces either mass by 1.
        f32 w = (unitWeights ? 1.0f : (b->IsFixed() ? b->savedMass : b->params.mass)) * AttachmentWeight(b);
        SPhIndexWeights subset;
        const CVector3* references = nullptr;
        if (a.count > 0)
        {
            // A subset outside the body's tables selects nothing.
            if (!PhJointAttachmentSubset(a, *b, &subset, &references) || b->GetParticleCount() == 0)
                w = 0.0f;
            else
            {
                // A subset carries its share of the body's mass. With mass 2, attachment weight
                // 0.5 and 10 unweighted particles out of 40, the result is 2 * 0.5 * 10 / 40 =
                // 0.25.
                w *= SubsetWeightSum(subset) / static_cast<f32>(b->GetParticleCount());
                for (u64 k = 0; subset.weights != nullptr && k < subset.count; ++k)
                    if (subset.weights[k] != 1.0f)
                        jointFlags |= kPartialWeights;
            }
        }
        // Added even when 0, because entry k here must belong to entry k of activeAttachments; the
        // fit walks both lists with one index.
        attachmentWeights.Add(w);
        // The attachment point is scaled about the joint's offset p: with p at x = 1, a point at x
        // = 5 and scale 2 it lands at x = 9.
        attachmentCentre.Add(w * (p + (a.point - p) * b->scale));
        total += w;
    }
    // Written as a negated comparison so a NaN total also ends here instead of reaching the
    // division.
    if (!(total > kWeightEpsilon))
    {
        jointFlags &= ~kSimulated;
        return;
    }
    attachmentCentre = attachmentCentre * (1.0f / total);
    centreOffset = p - attachmentCentre;
    // In this mode the joint takes a reference centre from the skin targets and returns before the
    // rest inertia, which keeps its earlier value.
    if ((skeleton->skeletonFlags & (CPhSkeleton::kFlagRigidRequest | CPhSkeleton::kFlagRigidPose)) ==
        (CPhSkeleton::kFlagRigidRequest | CPhSkeleton::kFlagRigidPose))
    {
        CVector3 sum = {0, 0, 0};
        for (u64 k = 0; k < activeAttachments.Count(); ++k)
        {
            const u32 i = activeAttachments[k];
            const CPhBody* b = AttachmentBody(i);
            SPhIndexWeights subset;
            const CVector3* references = nullptr;
            CVector3 c = {0, 0, 0};
            if (PhJointAttachmentSubset(AttachmentRecord(i), *b, &subset, &references))
                PhWeightedCentroid(&c, ParticleSpan(*b, true), subset);
            sum.Add(attachmentWeights[k] * c);
        }
        refCom = sum * (1.0f / total);
        return;
    }
    restInertia = kZero33d;
    inverseRestInertia = kZero33d;
    for (u64 k = 0; k < activeAttachments.Count(); ++k)
    {
        const u32 i = activeAttachments[k];
        const CPhBody* b = AttachmentBody(i);
        SPhIndexWeights subset;
        const CVector3* references = nullptr;
        const SPhVec3Span rest = RestParticles(*b);
        if (!PhJointAttachmentSubset(AttachmentRecord(i), *b, &subset, &references) || rest.count == 0)
            continue;
        // A subset must also lie inside the rest particles.
        bool inside = true;
        for (u64 j = 0; subset.indices != nullptr && j < subset.count; ++j)
            inside = inside && subset.indices[j] < rest.count;
        if (!inside)
            continue;
        CMatrix33d m;
        PhInertiaTensor(&m, attachmentCentre, rest, subset);
        const f32 norm = subset.indices != nullptr ? SubsetWeightSum(subset) : static_cast<f32>(rest.count);
        if (!(norm > 0.0f))
            continue;
        // Inertia grows with the square of length, hence the scale twice, and dividing by the norm
        // makes the attachment weigh its joint weight rather than its particle count. Weight 3,
        // scale 2 and 12 particles give 3 * 4 / 12 = 1.
        const f64 f = static_cast<f64>(attachmentWeights[k]) * b->scale * b->scale / norm;
        for (int e = 0; e < 9; ++e)
            restInertia.m[e] += f * m.m[e];
    }
    PhInvertTensor(restInertia, &inverseRestInertia, false);
}

// Tells whether the constraint between this joint and its parent frame has something it can move.
// A root needs a body or a parent frame to hang from, and neither side may have dominance minus
// infinity. After that one movable side is enough: a joint held by a fixed body is still solved
// under a simulated parent of finite dominance, but not under one that is held as well.
bool CPhJoint::IsSolvable() const
{
    CPhBody* own = PhGetBody(body);
    if (parentJoint == nullptr && descriptor->parentIndex != SPhJointDesc::kJointParentFrame && own == nullptr)
        return false;
    if (own != nullptr && (skeleton->skeletonFlags & CPhSkeleton::kFlagBodyJointsOff) != 0)
        return false;
    if (dominance == -kInf || (parentJoint != nullptr && parentJoint->dominance == -kInf))
        return false;
    if (parentJoint != nullptr && parentJoint->HasFlag(kSimulated) && parentJoint->dominance != kInf)
        return true;
    return HasFlag(kSimulated) && dominance != kInf;
}

// When false, PropagateTarget treats the local target and the world pose as the same transform.
bool CPhJoint::HasParentFrame() const
{
    return descriptor->parentIndex == SPhJointDesc::kJointParentFrame || parentJoint != nullptr ||
           PhGetBody(body) != nullptr;
}

// The frame a root hangs from: that of its own body if there is one, otherwise the skeleton's
// placement, followed by the bind transform when the descriptor names the parent frame.
void CPhJoint::GetRootFrame(CTransform* out) const
{
    if (const CPhBody* b = PhGetBody(body))
    {
        out->rotation = b->GetShapeStiffness() == 1.0f ? b->placementOrientation : b->orientation;
        // A negative or out-of-range anchor falls back to the body's origin.
        out->translation = b->anchorParticle >= 0 && static_cast<u64>(b->anchorParticle) < b->GetParticleCount()
                               ? b->positions[static_cast<u64>(b->anchorParticle)]
                               : b->GetOrigin();
        out->scale = 1.0f;
        return;
    }
    *out = placement;
    if (descriptor->parentIndex == SPhJointDesc::kJointParentFrame)
        out->PostMultiply(descriptor->bindTransform);
}

void CPhJoint::ReleaseArrays()
{
    activeAttachments.Free();
    attachmentWeights.Free();
}

// --- Pose fit, target propagation and write-back ---

void CPhJoint::ComputeCentroid(bool skin)
{
    // The centre is the weighted mean of the attachments' own centres, and the total weight
    // becomes the joint's mass. Centres at x = 0 and x = 4 with weights 1 and 3 give x = 3 and
    // mass 4.
    CVector3 sum = {0, 0, 0};
    f32 total = 0.0f;
    for (u64 k = 0; k < activeAttachments.Count(); ++k)
    {
        const u32 i = activeAttachments[k];
        const CPhBody* b = AttachmentBody(i);
        if (b == nullptr)
            continue;
        SPhIndexWeights subset;
        const CVector3* references = nullptr;
        if (!PhJointAttachmentSubset(AttachmentRecord(i), *b, &subset, &references))
            continue;
        const SPhVec3Span span = ParticleSpan(*b, skin);
        // Subset indices are checked against the particle count alone, so a shorter skin target
        // array could be read past its end. A whole-body attachment takes its count from the span
        // and needs no such test.
        if (subset.indices != nullptr && span.count < b->GetParticleCount())
            continue;
        CVector3 c;
        PhWeightedCentroid(&c, span, subset);
        const f32 w = k < attachmentWeights.Count() ? attachmentWeights[k] : 0.0f;
        sum.Add(w * c);
        total += w;
    }
    // A joint without weight keeps its last centre and mass.
    if (!(total > 0.0f))
        return;
    mass = total;
    inverseMass = 1.0f / total;
    com = sum * inverseMass;
}

// Adds the pairs of current point and rest point from which the rotation is solved. It reads the
// joint's mass, so ComputeCentroid must have run for the same particles.
void CPhJoint::AccumulateAttachmentCovariance(SPhCovarianceAccumulator* acc, const CVector3& a,
                                              const CVector3& centre, bool skin) const
{
    const CVector3 p = fitOffset.translation;
    for (u64 k = 0; k < activeAttachments.Count(); ++k)
    {
        const u32 i = activeAttachments[k];
        const CPhBody* b = AttachmentBody(i);
        if (b == nullptr)
            continue;
        const SPhJointAttachment& att = AttachmentRecord(i);
        SPhIndexWeights subset;
        const CVector3* references = nullptr;
        if (!PhJointAttachmentSubset(att, *b, &subset, &references))
            continue;
        const f32 f = b->scale;
        // The scaled attachment point relative to the centre a. With p = 1, a = 3, point = 5 and
        // scale 2 this is -2 + 8 = 6, the same as the scaled point 9 minus 3.
        const CVector3 t = (p - a) + f * (att.point - p);
        // The mass is a common factor for all of the joint's pairs, so the proportions between
        // attachments remain those of their weights.
        const f32 weight = (k < attachmentWeights.Count() ? attachmentWeights[k] : 0.0f) * mass;
        SPhFitPairs pairs;
        pairs.points = ParticleSpan(*b, skin);
        pairs.centre = centre;
        pairs.scale = f;
        pairs.offset = t;
        pairs.w = weight;
        if (subset.indices != nullptr)
        {
            if (pairs.points.count < b->GetParticleCount())
                continue;
            pairs.subset = subset;
            // Subset references are stored in subset order, entry k for index k, unlike the
            // whole-body rest below, which is in particle order.
            pairs.references = SPhVec3Span::Packed(references, subset.count);
        }
        else
        {
            pairs.references = b->ActiveFittingRest();
            // Points and rest are paired by position, so the shorter of the two sets the number of
            // pairs.
            pairs.count = pairs.points.count < pairs.references.count ? pairs.points.count : pairs.references.count;
        }
        PhAccumulateFitPairs(acc, pairs);
    }
}

// Fits a single joint; FitPoses does the same steps for many. With skin set, the fit reads the
// skin targets and updates the fit offset instead of the pose. A joint without weight is left as
// it is.
void CPhJoint::FitPose(bool skin)
{
    CMatrix34 covariance;
    if (!BeginFit(&covariance, skin))
        return;
    CVector4 r;
    QuatFromMatrix34Eigen(&r, covariance, &fitBasis);
    EndFit(r, skin);
}

// The fits of distinct joints read only their own joint and the bodies' particles, and write only their own joint,
// so all begin, then solve together, then end.
void CPhJoint::FitPoses(CPhJoint* const joints[], u32 count, bool skin)
{
    // Works in groups of at most kEigenLanes joints; if that were 4, six joints would run as 4 and
    // then 2.
    for (u32 first = 0; first < count; first += kEigenLanes)
    {
        const u32 n = count - first < kEigenLanes ? count - first : kEigenLanes;
        CPhJoint* fitted[kEigenLanes];
        CMatrix34 covariances[kEigenLanes];
        CVector4 rotations[kEigenLanes];
        const CMatrix34* covariance[kEigenLanes];
        CMatrix44d* basis[kEigenLanes];
        CVector4* rotation[kEigenLanes];
        u32 lanes = 0;
        // Every centre first, then every covariance: a joint's centre sums are one short chain of dependent adds,
        // and with the covariances in between the chains of the batch's joints could not overlap.
        for (u32 k = 0; k < n; ++k)
        {
            CPhJoint* j = joints[first + k];
            if (!j->BeginFitCentre(skin))
                continue;
            // Lanes are filled without gaps: a joint without weight takes none, so lane l and
            // joint first + l may differ and the later loops go through fitted.
            fitted[lanes] = j;
            covariance[lanes] = &covariances[lanes];
            basis[lanes] = &j->fitBasis;
            rotation[lanes] = &rotations[lanes];
            ++lanes;
        }
        for (u32 l = 0; l < lanes; ++l)
            fitted[l]->FitCovariance(&covariances[l], skin);
        QuatFromMatrix34EigenLanes(rotation, covariance, basis, lanes);
        for (u32 l = 0; l < lanes; ++l)
            fitted[l]->EndFit(rotations[l], skin);
    }
}

bool CPhJoint::BeginFit(CMatrix34* covariance, bool skin)
{
    if (!BeginFitCentre(skin))
        return false;
    FitCovariance(covariance, skin);
    return true;
}

bool CPhJoint::BeginFitCentre(bool skin)
{
    if (attachmentWeights.IsEmpty())
        return false;
    // Summed before ComputeCentroid runs, so a joint without weight returns false with its centre
    // and mass unchanged.
    f32 total = 0.0f;
    for (f32 w : attachmentWeights)
        total += w;
    // No weight: nothing to fit (the centroid would divide by zero).
    if (!(total > 0.0f))
        return false;
    ComputeCentroid(skin);
    return true;
}

void CPhJoint::FitCovariance(CMatrix34* covariance, bool skin) const
{
    SPhCovarianceAccumulator acc;
    // Uses the centre and mass that BeginFitCentre has just stored, which is why it cannot run
    // first.
    AccumulateAttachmentCovariance(&acc, attachmentCentre, com, skin);
    for (int e = 0; e < 9; ++e)
        covariance->m[e] = acc.A.m[e];
    // The last three entries carry the accumulator's vector sum beside its 3x3 part.
    covariance->m[9] = acc.s.x;
    covariance->m[10] = acc.s.y;
    covariance->m[11] = acc.s.z;
}

// Turns the solved rotation into the joint's result: a new fit offset when fitting the skin,
// otherwise the pose and the turned inertia.
void CPhJoint::EndFit(const CVector4& r, bool skin)
{
    if (skin)
    {
        CTransform fit;
        fit.rotation = r;
        fit.translation = com;
        fit.Invert();
        fit.PostMultiply(pose);
        // Makes the offset the inverse of the pose step below. Without rotation, com at 5, pose at
        // 7 and attachment centre at 1 give an offset of 3, and the pose step returns 5 + (3 - 1)
        // = 7.
        fit.translation.Add(attachmentCentre);
        QuatNormalize(&fit.rotation);
        fitOffset = fit;
        return;
    }
    QuatMultiply(&pose.rotation, r, fitOffset.rotation);
    CVector3 offset;
    QuatRotateVector(&offset, fitOffset.translation - attachmentCentre, r);
    pose.translation = com + offset;
    pose.scale = fitOffset.scale;
    if (HasFlag(kImmovable))
        return;
    // Partially weighted joints take their inertia from the current particles instead of the
    // turned rest tensor.
    if (HasFlag(kPartialWeights))
    {
        ComputeCurrentInertia();
        return;
    }
    // The rest tensors are copied first because the rotation works in place; turning the originals
    // would add up the rotations of successive fits.
    inertia = restInertia;
    inverseInertia = inverseRestInertia;
    PhRotateTensors(&inertia, &inverseInertia, r);
}

// Builds the inertia about com, so the centre must be up to date. No body scale appears, unlike in
// the rest inertia, since current positions already have their real size.
void CPhJoint::ComputeCurrentInertia()
{
    inertia = kZero33d;
    inverseInertia = kZero33d;
    for (u64 k = 0; k < activeAttachments.Count(); ++k)
    {
        const u32 i = activeAttachments[k];
        const CPhBody* b = AttachmentBody(i);
        if (b == nullptr)
            continue;
        SPhIndexWeights subset;
        const CVector3* references = nullptr;
        if (!PhJointAttachmentSubset(AttachmentRecord(i), *b, &subset, &references))
            continue;
        const SPhVec3Span points = b->PositionSpan();
        const f32 norm = subset.indices != nullptr ? SubsetWeightSum(subset) : static_cast<f32>(points.count);
        if (!(norm > 0.0f))
            continue;
        CMatrix33d m;
        PhInertiaTensor(&m, com, points, subset);
        const f64 f = static_cast<f64>(attachmentWeights[k]) / norm;
        for (int e = 0; e < 9; ++e)
            inertia.m[e] += f * m.m[e];
    }
    PhInvertTensor(inertia, &inverseInertia, false);
}

// Brings the world pose and the local target into agreement. A solved joint keeps its pose and
// derives the local target from it; a pinned, unsimulated or kinematic one takes the drive target
// and derives its pose.
void CPhJoint::PropagateTarget()
{
    const bool solved = (skeleton->skeletonFlags & CPhSkeleton::kFlagKinematic) == 0 && !HasFlag(kPinned) &&
                        HasFlag(kSimulated);
    if (!solved)
    {
        localTarget = driveTarget;
        if (HasParentFrame())
        {
            CTransform frame;
            GetParentFrame(&frame);
            pose = localTarget;
            pose.PreMultiply(frame);
        }
        else
            pose = localTarget;
    }
    else if (HasParentFrame())
    {
        // The parent frame is inverted in place and the pose applied after it: without rotation or
        // scale, a frame at x = 2 and a pose at x = 5 give a local x of 3.
        GetParentFrame(&localTarget);
        localTarget.Invert();
        localTarget.PostMultiply(pose);
    }
    else
        localTarget = pose;
    CVector4& q = localTarget.rotation;
    // Same sign rule as for the rest pose in Init.
    if (q.w < 0.0f)
        q = {-q.x, -q.y, -q.z, -q.w};
}

// Adds to each attached particle the pull towards where the given joint frame would carry its rest
// position. Positions are not changed here, just the sums in the contact records and, for bound
// bodies, the skin targets.
void CPhJoint::Apply(const CTransform& frame)
{
    // Builds the frame times the inverse bind, which maps bind space to world space. Without
    // rotation or scale, a bind at x = 1 and a frame at x = 4 send a rest particle at x = 2 to x =
    // 5.
    CTransform w = descriptor->bindTransform;
    w.Invert();
    w.PreMultiply(frame);
    CMatrix33 m;
    QuatToMatrix33(&m, w.rotation);
    for (f32& e : m.m)
        e *= w.scale;
    const CVector3 t = w.translation;
    const CVector3 p = fitOffset.translation;
    const bool skinned = skeleton->GetKind() == CPhSkeleton::kKindSkinned;
    const bool shared = RecordsShared();
    for (u32 k = 0; k < descriptor->attachmentCount; ++k)
    {
        const u32 i = descriptor->firstAttachment + k;
        CPhBody* b = AttachmentBody(i);
        if (b == nullptr || (b->params.stateFlags & kStateNotWritable) != 0)
            continue;
        SPhIndexWeights subset;
        const CVector3* references = nullptr;
        const SPhVec3Span rest = RestParticles(*b);
        if (!PhJointAttachmentSubset(AttachmentRecord(i), *b, &subset, &references))
            continue;
        // Skin targets are written just for a body whose whole handle names this skeleton and
        // whose target array covers all its particles.
        const bool bound = skinned && b->skeleton.index == skeletonHandle.index &&
                           b->skeleton.zone == skeletonHandle.zone && b->skeleton.serial == skeletonHandle.serial &&
                           b->skinTargets.Count() >= b->GetParticleCount();
        const f32 q = AttachmentWeight(b);
        const u64 n = b->GetParticleCount() < rest.count ? b->GetParticleCount() : rest.count;
        PhForEachWeighted(n, subset, [&](u64 particle, f32 wk) {
            // Subset indices can exceed the rest particle count even when they are valid
            // particles, so they are tested again before the rest position is read.
            if (particle >= n)
                return;
            CVector3 s = p + (rest.At(particle) - p) * b->scale;
            s.MulMatrix33(m);
            const CVector3 target = s + t;
            SPhContactRecord& record = b->contactRecords[particle];
            // The lock covers the particle's skin target as well as the record, as another joint
            // may hold the same particle.
            if (shared)
                PhSpinLock(&record.lock);
            // The count grows by the subset weight alone, the sum by the attachment weight too.
            // With q = 0.5, wk = 1 and a target 3 units away, the count gains 1 and the sum 1.5.
            record.count += wk;
            const CVector3 d = (q * wk) * (target - b->positions[particle]);
            record.sum[0] += d.x;
            record.sum[1] += d.y;
            record.sum[2] += d.z;
            // Adds rather than assigns, so joints that share a particle blend by their weights on
            // top of what the target already held.
            if (bound)
                b->skinTargets[particle].Add(wk * target);
            if (shared)
                PhSpinUnlock(&record.lock);
        });
    }
}

// Pulls the attached particles towards their skin targets as moved by the skeleton's rigid shape.
// Unlike Apply it ignores attachment and subset weights: a listed particle adds its full offset
// and a count of 1.
void CPhJoint::PullToRigidShape()
{
    CMatrix33 s;
    for (int e = 0; e < 9; ++e)
        s.m[e] = skeleton->rigidShape.m[e];
    // Entries 0 to 8 of the rigid shape are its matrix, 9 to 11 its translation.
    const CVector3 t = {skeleton->rigidShape.m[9], skeleton->rigidShape.m[10], skeleton->rigidShape.m[11]};
    for (u32 k = 0; k < descriptor->attachmentCount; ++k)
    {
        const u32 i = descriptor->firstAttachment + k;
        CPhBody* b = AttachmentBody(i);
        // The target of any particle may be read below, so a body with fewer targets than
        // particles is passed over whole.
        if (b == nullptr || (b->params.stateFlags & kStateNotWritable) != 0 ||
            b->skinTargets.Count() < b->GetParticleCount())
            continue;
        SPhIndexWeights subset;
        const CVector3* references = nullptr;
        if (!PhJointAttachmentSubset(AttachmentRecord(i), *b, &subset, &references))
            continue;
        PhForEachWeighted(b->GetParticleCount(), subset, [&](u64 particle, f32) {
            // A copy is turned, so the stored skin target stays as it was for other readers.
            CVector3 target = b->skinTargets[particle];
            target.MulMatrix33(s);
            target.Add(t);
            SPhContactRecord& record = b->contactRecords[particle];
            PhSpinLock(&record.lock);
            const CVector3 d = target - b->positions[particle];
            record.sum[0] += d.x;
            record.sum[1] += d.y;
            record.sum[2] += d.z;
            record.count += 1.0f;
            PhSpinUnlock(&record.lock);
        });
    }
}
} // namespace NZyrEngine
