#pragma once

#include "animation/image_access.h"
#include "base/types.h"
#include "numerics/transform.h"

namespace NZyrEngine
{
class CAllocator;
struct SSkeletonData;

// Element strides of the four channel arrays.
constexpr u64 kRealBytes = 4;
constexpr u64 kTransformBytes = 32;
constexpr u64 kTransformNUBytes = 48;
constexpr u64 kSymbolBytes = 8;

// Pose spaces.
constexpr u32 kPoseSpaceLocal = 0;
constexpr u32 kPoseSpaceModel = 1;

// A run of channel values. Pose arrays live in asset images and pose blocks
// at any byte offset, so elements are read and written with LoadAt/StoreAt.
// Storage is borrowed unless owned is set (owned storage came from allocator).
struct SChannelArray
{
    u8* mem = nullptr;
    u64 count = 0;
    CAllocator* allocator = nullptr;
    u32 owned = 0;
};

// A transform as stored: rotation x, y, z, w; translation x, y, z; scale (32 bytes).
inline CTransform LoadTransform(const u8* p)
{
    CTransform t;
    std::memcpy(&t, p, sizeof(t));
    return t;
}
inline void StoreTransform(u8* p, const CTransform& t)
{
    std::memcpy(p, &t, sizeof(t));
}
// A non-uniform transform as stored: rotation; translation; scale x, y, z (40 of its 48 bytes).
inline CTransformRTS LoadTransformNU(const u8* p)
{
    CTransformRTS t;
    std::memcpy(&t, p, sizeof(t));
    return t;
}
inline void StoreTransformNU(u8* p, const CTransformRTS& t)
{
    std::memcpy(p, &t, sizeof(t));
}
static_assert(sizeof(CTransform) == kTransformBytes && sizeof(CTransformRTS) == 40);

// A pose's channel values: its space word and its four channel arrays.
struct SPoseChannels
{
    u32 space = kPoseSpaceLocal;
    u32 reserved = 0;
    SChannelArray reals;
    SChannelArray transforms;
    SChannelArray transformnus;
    SChannelArray symbols;
};

// A view of one pose of a skeleton: the skeleton and the pose's channels,
// borrowed from a pose block or a skeleton's reference pose, or owned.
class CAnimPose
{
public:
    CAnimPose() = default;
    // Frees owned storage.
    ~CAnimPose();
    CAnimPose(const CAnimPose&) = delete;
    CAnimPose& operator=(const CAnimPose&) = delete;

    // Takes owned, zeroed storage for the given channel counts from the current allocator (any old owned storage
    // is freed); false (arrays empty) when the allocation fails.
    bool Allocate(u64 reals, u64 transforms, u64 transformnus, u64 symbols);
    // Views the reference pose of skeleton: skeleton pointer, space word and borrowed arrays.
    void AttachToSkeleton(const SSkeletonData* skeleton);
    // Frees owned storage and empties the arrays.
    void Release();

    // Copies the space word, then per array the smaller of the two byte lengths from other; no resizing.
    void CopyFrom(const CAnimPose& other);
    // Converts the joint transforms to space (kPoseSpaceLocal or kPoseSpaceModel); nothing when already there.
    // The skeleton's joints are the transforms at usage offset 0 (or the transformnus at usage offset 1 for
    // non-uniform skeletons), converted only when the whole-skeleton rig counts joint channels.
    void SetSpace(u32 space);

    // Transform i.
    CTransform GetTransform(u64 i) const { return LoadTransform(channels.transforms.mem + i * kTransformBytes); }
    void SetTransform(u64 i, const CTransform& t) { StoreTransform(channels.transforms.mem + i * kTransformBytes, t); }
    // Non-uniform transform i.
    CTransformRTS GetTransformNU(u64 i) const
    {
        return LoadTransformNU(channels.transformnus.mem + i * kTransformNUBytes);
    }
    void SetTransformNU(u64 i, const CTransformRTS& t)
    {
        StoreTransformNU(channels.transformnus.mem + i * kTransformNUBytes, t);
    }
    // Real i.
    f32 GetReal(u64 i) const { return LoadAt<f32>(channels.reals.mem + i * kRealBytes); }
    void SetReal(u64 i, f32 v) { StoreAt(channels.reals.mem + i * kRealBytes, v); }
    // Symbol i.
    u64 GetSymbol(u64 i) const { return LoadAt<u64>(channels.symbols.mem + i * kSymbolBytes); }
    void SetSymbol(u64 i, u64 v) { StoreAt(channels.symbols.mem + i * kSymbolBytes, v); }

    const SSkeletonData* skeleton = nullptr;
    SPoseChannels channels;
};
} // namespace NZyrEngine
