#include "animation/anim_pose.h"

#include "animation/skeleton_data.h"
#include "memory/allocator_set.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Frees an owned array and empties it.
void ReleaseArray(SChannelArray* array)
{
    if (array->owned != 0 && array->mem != nullptr)
        array->allocator->Free(array->mem);
    *array = SChannelArray();
}

// Owned, zeroed storage for count elements of elementBytes bytes; false when the allocation fails.
bool AllocateArray(SChannelArray* array, u64 count, u64 elementBytes)
{
    CAllocator* allocator = GetCurrentAllocator();
    if (count == 0)
        return true;
    void* mem = allocator != nullptr ? allocator->Allocate(count * elementBytes) : nullptr;
    if (mem == nullptr)
        return false;
    std::memset(mem, 0, count * elementBytes);
    array->mem = static_cast<u8*>(mem);
    array->count = count;
    array->allocator = allocator;
    array->owned = 1;
    return true;
}

// A borrowed view of source.
SChannelArray Borrow(const SChannelArray& source)
{
    SChannelArray view;
    view.mem = source.mem;
    view.count = source.count;
    view.allocator = GetCurrentAllocator();
    return view;
}

void CopyArray(SChannelArray* to, const SChannelArray& from, u64 elementBytes)
{
    const u64 count = to->count < from.count ? to->count : from.count;
    if (count != 0 && to->mem != from.mem)
        std::memmove(to->mem, from.mem, count * elementBytes);
}

// The local transform whose PreMultiplyRTS by parent gives model. Undoing the parent's steps in reverse (its
// translation, then its per-axis scale, then its rotation) is exact for any scale; the inverse transform of a
// non-uniformly scaled parent composed the same way is not.
CTransformRTS LocalFromModel(const CTransformRTS& parent, const CTransformRTS& model)
{
    const CVector4 inverse = QuatConjugate(parent.rotation);
    const CVector3 offset = model.translation - parent.translation;
    const CVector3 unscaled = {offset.x / parent.scale.x, offset.y / parent.scale.y, offset.z / parent.scale.z};
    CTransformRTS local;
    QuatRotateVector(&local.translation, unscaled, inverse);
    QuatMultiply(&local.rotation, inverse, model.rotation);
    local.scale = {model.scale.x / parent.scale.x, model.scale.y / parent.scale.y, model.scale.z / parent.scale.z};
    return local;
}
// Parent composition of the two transform kinds.
void Compose(CTransform* t, const CTransform& parent)
{
    t->PreMultiply(parent);
}
void Compose(CTransformRTS* t, const CTransformRTS& parent)
{
    t->PreMultiplyRTS(parent);
}
CTransform Local(const CTransform& parent, CTransform model)
{
    CTransform inverse = parent;
    inverse.Invert();
    model.PreMultiply(inverse);
    return model;
}
CTransformRTS Local(const CTransformRTS& parent, const CTransformRTS& model)
{
    return LocalFromModel(parent, model);
}

// Converts joints transforms of type T at base (stride bytes apart) to space. In place, the transforms are
// accessed as objects; otherwise by byte copies.
template <class T, bool kInPlace>
void ConvertJoints(const SSkeletonData& s, u8* base, u64 stride, u64 joints, u32 space)
{
    auto load = [&](u64 i) -> T {
        if constexpr (kInPlace)
            return *reinterpret_cast<const T*>(base + i * stride);
        else
        {
            T t;
            std::memcpy(static_cast<void*>(&t), base + i * stride, sizeof(T));
            return t;
        }
    };
    auto store = [&](u64 i, const T& t) {
        if constexpr (kInPlace)
            *reinterpret_cast<T*>(base + i * stride) = t;
        else
            std::memcpy(base + i * stride, &t, sizeof(T));
    };
    if (space == kPoseSpaceModel)
    {
        // Parents come first, so each parent is in model space when its children are composed with it.
        for (u64 i = 0; i < joints; ++i)
        {
            const i32 parent = s.GetParent(i);
            if (parent < 0 || static_cast<u64>(parent) >= joints)
                continue;
            T t = load(i);
            Compose(&t, load(static_cast<u64>(parent)));
            store(i, t);
        }
        return;
    }
    // Children last to first: a joint's parent is still in model space when the joint is made local, so no
    // scratch copy of the model-space parents is needed.
    for (u64 i = joints; i-- > 0;)
    {
        const i32 parent = s.GetParent(i);
        if (parent < 0 || static_cast<u64>(parent) >= joints)
            continue;
        store(i, Local(load(static_cast<u64>(parent)), load(i)));
    }
}
} // namespace

CAnimPose::~CAnimPose()
{
    Release();
}

void CAnimPose::Release()
{
    ReleaseArray(&channels.reals);
    ReleaseArray(&channels.transforms);
    ReleaseArray(&channels.transformnus);
    ReleaseArray(&channels.symbols);
}

bool CAnimPose::Allocate(u64 reals, u64 transforms, u64 transformnus, u64 symbols)
{
    Release();
    if (AllocateArray(&channels.reals, reals, kRealBytes) &&
        AllocateArray(&channels.transforms, transforms, kTransformBytes) &&
        AllocateArray(&channels.transformnus, transformnus, kTransformNUBytes) &&
        AllocateArray(&channels.symbols, symbols, kSymbolBytes))
        return true;
    Release();
    return false;
}

void CAnimPose::AttachToSkeleton(const SSkeletonData* source)
{
    Release();
    skeleton = source;
    channels.space = source->reference.space;
    channels.reserved = source->reference.reserved;
    channels.reals = Borrow(source->reference.reals);
    channels.transforms = Borrow(source->reference.transforms);
    channels.transformnus = Borrow(source->reference.transformnus);
    channels.symbols = Borrow(source->reference.symbols);
}

void CAnimPose::CopyFrom(const CAnimPose& other)
{
    channels.space = other.channels.space;
    CopyArray(&channels.reals, other.channels.reals, kRealBytes);
    CopyArray(&channels.transforms, other.channels.transforms, kTransformBytes);
    CopyArray(&channels.transformnus, other.channels.transformnus, kTransformNUBytes);
    CopyArray(&channels.symbols, other.channels.symbols, kSymbolBytes);
}

void CAnimPose::SetSpace(u32 space)
{
    if (channels.space == space)
        return;
    channels.space = space;
    if (skeleton == nullptr)
        return;
    const SSkeletonData& s = *skeleton;
    const bool nonUniform = s.nonUniformJoints != 0;
    const u32 usage = nonUniform ? kUsageJointNU : kUsageJoint;
    if (s.GetUsageCount(usage) == 0)
        return;
    const SChannelArray& array = nonUniform ? channels.transformnus : channels.transforms;
    const u64 first = s.GetUsageOffset(usage);
    // The loaded skeleton guarantees first + joints <= the reference count; a pose of another layout is cut.
    const u64 joints = first < array.count ? (s.GetJointCount() < array.count - first ? s.GetJointCount()
                                                                                       : array.count - first)
                                           : 0;
    const u64 stride = nonUniform ? kTransformNUBytes : kTransformBytes;
    u8* base = array.mem + first * stride;
    // Poses on the stack and owned poses hold their transforms at 4-byte boundaries and are converted in place;
    // a view of an asset image, which may lie at any offset, goes through byte copies.
    const bool aligned = reinterpret_cast<uintptr_t>(base) % alignof(CTransform) == 0;
    if (nonUniform)
    {
        if (aligned)
            ConvertJoints<CTransformRTS, true>(s, base, stride, joints, space);
        else
            ConvertJoints<CTransformRTS, false>(s, base, stride, joints, space);
    }
    else if (aligned)
        ConvertJoints<CTransform, true>(s, base, stride, joints, space);
    else
        ConvertJoints<CTransform, false>(s, base, stride, joints, space);
}
} // namespace NZyrEngine
