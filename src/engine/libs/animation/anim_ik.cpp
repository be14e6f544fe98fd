#include "animation/anim_ik.h"

#include "animation/skeleton_data.h"
#include "containers/error.h"
#include "memory/stack_allocator.h"
#include "numerics/interpolation.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace NZyrEngine
{
namespace
{
CAnimIKCache* g_ikCache = nullptr;

// The joint transforms of a pose as one CTransform run, with a scratch array of as many locals from the
// thread's stack allocator when asked. Unusable (joints null) for a non-uniform or misaligned pose.
class CJointWork
{
public:
    CJointWork(CAnimPose& pose, bool needScratch)
    {
        if (pose.skeleton == nullptr)
            return;
        skeleton = pose.skeleton;
        const u64 first = skeleton->GetUsageOffset(kUsageJoint);
        const SChannelArray& array = pose.channels.transforms;
        if (skeleton->nonUniformJoints != 0 || first >= array.count)
            return;
        count = std::min<u64>(skeleton->GetJointCount(), array.count - first);
        u8* base = array.mem + first * kTransformBytes;
        if (reinterpret_cast<uintptr_t>(base) % alignof(CTransform) != 0)
            return;
        if (needScratch)
        {
            m_block.emplace(count * sizeof(CTransform));
            if (m_block->data == nullptr)
                return;
            locals = static_cast<CTransform*>(m_block->data);
        }
        joints = reinterpret_cast<CTransform*>(base);
    }
    CJointWork(const CJointWork&) = delete;
    CJointWork& operator=(const CJointWork&) = delete;

    // True when the work can run and every index is a joint of the pose (~0u allowed when optional).
    bool Usable(std::initializer_list<u32> indexes) const
    {
        if (joints == nullptr)
            return false;
        for (u32 i : indexes)
            if (i >= count)
                return false;
        return true;
    }
    bool Optional(u32 i) const { return i == ~0u || i < count; }
    // True when ancestor lies strictly above j (parents precede their children, so the walk ends).
    bool IsBelow(u32 j, u32 ancestor) const
    {
        for (i32 p = Parent(j); p >= 0; p = Parent(static_cast<u32>(p)))
            if (static_cast<u32>(p) == ancestor)
                return true;
        return false;
    }
    i32 Parent(u32 j) const { return skeleton->GetJoint(j).parent; }
    u32 FirstChild(u32 j) const { return static_cast<u32>(skeleton->GetJoint(j).firstChild); }
    // The model transform of j's parent, the identity for a root.
    CTransform ParentModel(u32 j) const
    {
        const i32 p = Parent(j);
        return p >= 0 && static_cast<u64>(p) < count ? joints[p] : CTransform();
    }

    const SSkeletonData* skeleton = nullptr;
    CTransform* joints = nullptr;
    CTransform* locals = nullptr;
    u64 count = 0;

private:
    std::optional<CStackBlock> m_block;
};

// inverse(p) ∘ t.
CTransform Relative(const CTransform& p, const CTransform& t)
{
    CTransform inverse = p;
    inverse.Invert();
    CTransform r = t;
    r.PreMultiply(inverse);
    return r;
}

bool Normalised(const CVector3& v, CVector3* out)
{
    const f32 length = Length(v);
    if (!(length > kEps21))
        return false;
    *out = v * (1.0f / length);
    return true;
}

CVector4 Slerp(const CVector4& a, const CVector4& b, f32 t)
{
    CVector4 r;
    QuatSlerp(&r, t, a, b);
    return r;
}

CVector4 Multiply(const CVector4& a, const CVector4& b)
{
    CVector4 r;
    QuatMultiply(&r, a, b);
    return r;
}

CVector4 FromTo(const CVector3& a, const CVector3& b)
{
    CVector4 r;
    QuatFromToRotation(&r, a, b);
    return r;
}

CVector3 Rotate(const CVector3& v, const CVector4& q)
{
    CVector3 r;
    QuatRotateVector(&r, v, q);
    return r;
}

// The target record of a source: the identity with scale 1, overwritten by the source when there is one.
CTransform ReadSource(CAnimTransformSource* source)
{
    CTransform t;
    if (source != nullptr)
        source->GetTransform(t);
    return t;
}

// The position and rotation weights: the payload's, or both the target's scale minus 1; a weight that is not
// finite counts as 0. False when both are within 2^-21 of 0.
bool Weights(f32 position, f32 rotation, i32 fromTarget, const CTransform& target, f32* wp, f32* wr)
{
    *wp = fromTarget != 0 ? target.scale - 1.0f : position;
    *wr = fromTarget != 0 ? target.scale - 1.0f : rotation;
    if (!std::isfinite(*wp))
        *wp = 0.0f;
    if (!std::isfinite(*wr))
        *wr = 0.0f;
    return std::fabs(*wp) > kEps21 || std::fabs(*wr) > kEps21;
}
} // namespace

namespace
{
// Calls visit(j, parentModel of j) for joint, its later siblings and all their descendants in preorder, by the
// child and sibling links rather than by recursion, so a deep chain costs no stack. visit returns whether to go
// below j. The top-level joints take topParent as their parent's model; the others their parent's entry of
// model as it stands when they are visited (so a rebuild sees its parents already rebuilt). Joints from limit
// on lie past the arrays and are left out (children and later siblings come after a joint, so with them).
template <class TVisit>
void WalkSubtree(const SSkeletonData& skeleton, u64 limit, const CTransform* model, const CTransform& topParent,
                 u32 joint, TVisit visit)
{
    const u64 count = std::min<u64>(skeleton.GetJointCount(), limit);
    if (joint == ~0u || joint >= count)
        return;
    const CTransform top = topParent;
    const i32 topLevel = skeleton.GetJoint(joint).parent;
    u32 j = joint;
    for (;;)
    {
        const SSkeletonJoint record = skeleton.GetJoint(j);
        const bool below = visit(j, record.parent == topLevel ? top : model[record.parent]);
        if (below && record.firstChild >= 0 && static_cast<u64>(record.firstChild) < count)
        {
            j = static_cast<u32>(record.firstChild);
            continue;
        }
        // Up to the nearest joint with a later sibling; past the top level the walk is over.
        for (;;)
        {
            const SSkeletonJoint at = skeleton.GetJoint(j);
            if (at.nextSibling >= 0 && static_cast<u64>(at.nextSibling) < count)
            {
                j = static_cast<u32>(at.nextSibling);
                break;
            }
            if (at.parent == topLevel || at.parent < 0)
                return;
            j = static_cast<u32>(at.parent);
        }
    }
}

// StoreSubtreeLocals over arrays of limit joints.
void StoreLocals(CTransform* locals, const CTransform* model, const SSkeletonData& skeleton, u64 limit,
                 const CTransform& parentModel, u32 joint)
{
    WalkSubtree(skeleton, limit, model, parentModel, joint, [&](u32 j, const CTransform& parent) {
        locals[j] = Relative(parent, model[j]);
        return true;
    });
}

// RebuildSubtreeModels over arrays of limit joints that leaves the descendants of stop alone (a later step
// rebuilds them).
void RebuildExcept(CTransform* model, const CTransform* locals, const SSkeletonData& skeleton, u64 limit,
                   const CTransform& parentModel, u32 joint, u32 stop)
{
    WalkSubtree(skeleton, limit, model, parentModel, joint, [&](u32 j, const CTransform& parent) {
        CTransform rebuilt = locals[j];
        rebuilt.PreMultiply(parent);
        model[j] = rebuilt;
        return j != stop;
    });
}

// The model transform of j from the stored locals on the way down from ancestor (whose model is given); false
// when ancestor is not above j (or the way is deeper than the walk allows).
bool ModelBelow(const CTransform* locals, const SSkeletonData& skeleton, u32 ancestor, const CTransform& top, u32 j,
                CTransform* out)
{
    u32 path[64];
    u32 n = 0;
    for (u32 k = j; k != ancestor; k = static_cast<u32>(skeleton.GetJoint(k).parent))
    {
        if (k == ~0u || k >= skeleton.GetJointCount() || n == 64)
            return false;
        path[n++] = k;
    }
    CTransform t = top;
    while (n-- > 0)
    {
        CTransform next = locals[path[n]];
        next.PreMultiply(t);
        t = next;
    }
    *out = t;
    return true;
}
} // namespace

void StoreSubtreeLocals(CTransform* locals, const CTransform* model, const SSkeletonData& skeleton,
                        const CTransform& parentModel, u32 joint)
{
    StoreLocals(locals, model, skeleton, skeleton.GetJointCount(), parentModel, joint);
}

void RebuildSubtreeModels(CTransform* model, const CTransform* locals, const SSkeletonData& skeleton,
                          const CTransform& parentModel, u32 joint)
{
    RebuildExcept(model, locals, skeleton, skeleton.GetJointCount(), parentModel, joint, ~0u);
}

i32 SolveTwoBoneTriangle(const CVector3& root, f32 l1, f32 l2, const CVector3& target, const CVector3& pole,
                         CVector3* middle, CVector3* reach)
{
    const CVector3 toTarget = target - root;
    const f32 d = Length(toTarget);
    if (!(l1 > kEps21) || !(l2 > kEps21) || !(d > kEps21))
        return -1;
    const CVector3 x = toTarget * (1.0f / d);
    CVector3 y;
    if (!Normalised(pole - x * Dot(pole, x), &y))
        return -1;
    f32 s = ((l1 * l1 - l2 * l2) / d + d) * 0.5f;
    s = std::max(std::min(s, l1), 0.0f);
    const f32 height = std::sqrt(std::max(l1 * l1 - s * s, 0.0f));
    *middle = root + x * s + y * height;
    const bool between = s > 0.0f && s < l1;
    if (between)
    {
        *reach = target;
        return 1;
    }
    CVector3 toward;
    if (!Normalised(target - *middle, &toward))
        return -1;
    *reach = *middle + toward * l2;
    return 0;
}

void SolveRelativeTransform(CAnimPose& pose, const SAnimRelativeTransformOp& op)
{
    CJointWork work(pose, false);
    if (!work.Usable({op.jointA, op.jointB}))
        return;
    const CTransform a = work.joints[op.jointA];
    CTransform offset = op.storedOffset;
    if (op.useStoredOffset == 0)
    {
        CTransform a1 = a;
        CTransform b1 = work.joints[op.jointB];
        a1.scale = 1.0f;
        b1.scale = 1.0f;
        offset = Relative(a1, b1);
    }
    CTransform r;
    if (op.source != nullptr)
    {
        CTransform p = ReadSource(op.source);
        p.scale = 1.0f;
        r.translation = p.translation + Rotate(offset.translation, p.rotation);
        r.rotation = Multiply(p.rotation, offset.rotation);
        r.scale = a.scale;
    }
    else
    {
        r = a;
        if (op.useStoredOffset == 0)
            r.scale = 1.0f;
    }
    if (op.sink != nullptr)
        op.sink->SetTransform(r);
}

void SolveTwoBoneIK(CAnimPose& pose, const SAnimTwoBoneIKOp& op)
{
    const CTransform target = ReadSource(op.target);
    f32 wp = 0.0f;
    f32 wr = 0.0f;
    if (!Weights(op.positionWeight, op.rotationWeight, op.weightsFromTarget, target, &wp, &wr))
        return;
    CJointWork work(pose, true);
    if (!work.Usable({op.root, op.middle, op.end}) || work.locals == nullptr)
        return;
    // Only a chain can bend: the middle below the root and the end below the middle. Elsewhere the end's local
    // would never have been stored.
    if (!work.IsBelow(op.middle, op.root) || !work.IsBelow(op.end, op.middle))
        return;
    CTransform* m = work.joints;
    const CVector3 pr = m[op.root].translation;
    const CVector3 pm = m[op.middle].translation;
    const CVector3 pe = m[op.end].translation;
    const CVector3 pole = op.pole != nullptr ? ReadSource(op.pole).translation : -((pe - pm) + (pr - pm));
    CVector3 middle;
    CVector3 reach;
    if (SolveTwoBoneTriangle(pr, Length(pm - pr), Length(pe - pm), target.translation, pole, &middle, &reach) < 0)
        return;
    const SSkeletonData& s = *work.skeleton;
    StoreLocals(work.locals, m, s, work.count, m[op.root], work.FirstChild(op.root));

    // Turn the root so the middle joint lands on its new place. Below the middle joint only the end's place is
    // needed before the middle turns; the subtree is rebuilt once that turn is known.
    CVector3 u;
    CVector3 v;
    CTransform endModel = m[op.end];
    if (Normalised(pm - pr, &u) && Normalised(middle - pr, &v))
    {
        const CVector4 old = m[op.root].rotation;
        m[op.root].rotation = Slerp(old, Multiply(FromTo(u, v), old), wp);
        RebuildExcept(m, work.locals, s, work.count, m[op.root], work.FirstChild(op.root), op.middle);
        if (!ModelBelow(work.locals, s, op.middle, m[op.middle], op.end, &endModel))
        {
            RebuildExcept(m, work.locals, s, work.count, m[op.root], work.FirstChild(op.root), ~0u);
            endModel = m[op.end];
        }
    }
    // Turn the middle joint so the end points at the reach; the end's own subtree is rebuilt after its turn.
    const CVector3 newMiddle = m[op.middle].translation;
    if (Normalised(endModel.translation - newMiddle, &u) && Normalised(reach - middle, &v))
    {
        const CVector4 old = m[op.middle].rotation;
        m[op.middle].rotation = Slerp(old, Multiply(FromTo(u, v), old), wp);
    }
    RebuildExcept(m, work.locals, s, work.count, m[op.middle], work.FirstChild(op.middle), op.end);
    // Turn the end toward the target's rotation.
    CVector4 inverse;
    QuatInverse(m[op.end].rotation, &inverse);
    const CVector4 partial = Slerp(kQuatIdentity, Multiply(inverse, target.rotation), wr);
    work.locals[op.end].rotation = Multiply(work.locals[op.end].rotation, partial);
    // The end hangs from its own parent, which is the middle or a joint between them rebuilt above.
    RebuildExcept(m, work.locals, s, work.count, work.ParentModel(op.end), op.end, ~0u);
}

void SolveTargetBlend(CAnimPose& pose, const SAnimTargetBlendOp& op)
{
    const CTransform target = ReadSource(op.target);
    f32 wp = 0.0f;
    f32 wr = 0.0f;
    if (!Weights(op.positionWeight, op.rotationWeight, op.weightsFromTarget, target, &wp, &wr))
        return;
    CJointWork work(pose, true);
    if (!work.Usable({op.moved}) || !work.Optional(op.reference) || work.locals == nullptr)
        return;
    CTransform* m = work.joints;
    const SSkeletonData& s = *work.skeleton;
    CTransform moved;
    moved.translation = m[op.moved].translation * (1.0f - wp) + target.translation * wp;
    moved.rotation = Slerp(m[op.moved].rotation, target.rotation, wr);
    moved.scale = 1.0f;
    // Without a reference joint the moved joint's own parent (or the model origin) is the frame.
    const u32 reference = op.reference != ~0u ? op.reference : static_cast<u32>(work.Parent(op.moved));
    const CTransform parent = reference != ~0u && reference < work.count ? m[reference] : CTransform();
    const u32 first = reference != ~0u && reference < work.count ? work.FirstChild(reference) : op.moved;
    StoreLocals(work.locals, m, s, work.count, parent, first);
    work.locals[op.moved] = Relative(parent, moved);
    RebuildExcept(m, work.locals, s, work.count, parent, first, ~0u);
}

void SolveTwist(CAnimPose& pose, const SAnimTwistOp& op)
{
    CJointWork work(pose, true);
    if (!work.Usable({op.source}) || !work.Optional(op.twistA) || !work.Optional(op.twistB) ||
        work.locals == nullptr)
        return;
    CTransform* m = work.joints;
    const SSkeletonData& s = *work.skeleton;
    const CVector3 axis = op.sourceAxis;
    if (!(Length(axis) > kEps21))
        return;
    const CVector4 q = Relative(work.ParentModel(op.source), m[op.source]).rotation;
    CVector3 rotated;
    if (!Normalised(Rotate(axis, q), &rotated))
        return;
    const CVector4 t = Multiply(FromTo(rotated, axis), q);
    const CVector3 v = {t.x * axis.x, t.y * axis.y, t.z * axis.z};
    const f32 vv = std::min(std::max(Dot(v, v), 0.0f), 1.0f);
    const f32 w = std::sqrt(1.0f - vv);
    const CVector4 raw = {v.x, v.y, v.z, w};
    const f32 angle = 2.0f * std::acos(std::min(w, 1.0f)) * 57.29578f;
    const f32 largest = std::max({v.x, v.y, v.z});
    const f32 smallest = std::min({v.x, v.y, v.z});
    const f32 pick = std::fabs(largest) > std::fabs(smallest) ? largest : smallest;
    const f32 sign = pick >= 0.0f ? 1.0f : -1.0f;
    CVector4 adjusted = raw;
    if (op.signState != nullptr)
    {
        if (angle < 90.0f)
            *op.signState = sign;
        else if (sign != *op.signState)
            adjusted = {axis.x * *op.signState, axis.y * *op.signState, axis.z * *op.signState, 0.0f};
    }
    const u32 twistJoints[2] = {op.twistA, op.twistB};
    const CVector3 twistAxes[2] = {op.axisA, op.axisB};
    const f32 twistWeights[2] = {op.weightA, op.weightB};
    for (u32 k = 0; k < 2; ++k)
    {
        const u32 j = twistJoints[k];
        if (j == ~0u || !(Length(twistAxes[k]) > kEps21))
            continue;
        const f32 weight = twistWeights[k] * op.weight;
        const CTransform parent = work.ParentModel(j);
        StoreLocals(work.locals, m, s, work.count, parent, j);
        const CVector4 c = FromTo(axis, twistAxes[k]);
        CVector4 cInverse;
        QuatInverse(c, &cInverse);
        const CVector4 moved = Multiply(Multiply(cInverse, std::fabs(weight) < 1.0f ? adjusted : raw), c);
        const u64 first = s.GetUsageOffset(kUsageJoint);
        const CTransform reference = first + j < s.reference.transforms.count
                                         ? LoadTransform(s.reference.transforms.mem + (first + j) * kTransformBytes)
                                         : CTransform();
        work.locals[j].rotation = Multiply(reference.rotation, Slerp(kQuatIdentity, moved, weight));
        // Only j itself is rebuilt with its siblings: their locals were stored unchanged.
        RebuildExcept(m, work.locals, s, work.count, parent, j, ~0u);
    }
}

void SolveAim(CAnimPose& pose, const SAnimAimOp& op)
{
    CJointWork work(pose, false);
    if (!work.Usable({op.aimed, op.aimTarget, op.upTarget}))
        return;
    CTransform* m = work.joints;
    CTransform& j = m[op.aimed];
    CVector3 a;
    CVector3 d1;
    if (!Normalised(Rotate(op.aimAxis, j.rotation), &a) || !Normalised(m[op.aimTarget].translation - j.translation, &d1))
        return;
    const CVector4 q1 = Multiply(FromTo(a, d1), j.rotation);
    CVector3 u;
    CVector3 d2;
    if (!Normalised(Rotate(op.upAxis, q1), &u) || !Normalised(m[op.upTarget].translation - j.translation, &d2))
        return;
    CVector4 twist;
    QuatTwist(FromTo(u, d2), d1, &twist);
    CVector4 r = Multiply(twist, q1);
    QuatNormalize(&r);
    j.rotation = r;
}

CAnimIKCache::CAnimIKCache() : m_records(SArrayParams{0, 32, nullptr})
{
}

CAnimIKCache::~CAnimIKCache() = default;

ErrCode CAnimIKCache::Init()
{
    if (m_flags & kInitialised)
    {
        ++m_references;
        return 0;
    }
    CArray<SRecord> fresh(SArrayParams{0, 0, GetCurrentAllocator()});
    if (!fresh.Reserve(128))
        return ZYR_RAISE(kCodeError, "Out of memory for the IK cache's %u records", 128u);
    m_records = std::move(fresh);
    m_flags |= kInitialised;
    m_references = 1;
    return 0;
}

ErrCode CAnimIKCache::Release()
{
    if ((m_flags & kInitialised) == 0)
        return 0;
    if (--m_references == 0)
    {
        m_records.Clear();
        m_flags &= ~kInitialised;
    }
    return 0;
}

CAnimIKCache* GetAnimIKCache()
{
    return g_ikCache;
}

void SetAnimIKCache(CAnimIKCache* cache)
{
    g_ikCache = cache;
}
} // namespace NZyrEngine
