#pragma once

#include "animation/anim_pose.h"
#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "resource/quantizer_resource.h"

namespace NZyrEngine
{
// Channel usages: what a run of channels of one type drives.
enum EChannelUsage : u32
{
    kUsageJoint = 0,
    kUsageJointNU = 1,
    kUsageBlendShapeWeight = 2,
    kUsageMaterialReal = 3,
    kUsageWeightedMaskWeight = 4,
    kUsageCameraTransform = 5,
    kUsageCameraReal = 6,
    kUsageCameraSymbol = 7,
    kUsageLightReal = 8,
    kUsagePhysicsSkinCluster = 9,
    kUsageGameNav = 10,
    kUsageGameFootPredict = 11,
    kUsageGameItemParent = 12,
    kChannelUsageCount = 13,
};
// The channel type (kChannelReal ... kChannelSymbol of anim_set_format.h: 0 real, 1 transform, 2 transformnu,
// 3 symbol) of each usage.
constexpr u32 kUsageChannelType[kChannelUsageCount] = {1, 2, 0, 0, 0, 1, 0, 3, 0, 0, 0, 1, 3};

// Record sizes of the skeleton image.
constexpr u64 kSkeletonRigBytes = 64;
constexpr u64 kSkeletonJointBytes = 24;
constexpr u64 kSkeletonLinkBytes = 32;
constexpr u64 kSkeletonTableEntryBytes = 16;
constexpr u64 kSkeletonOpaqueArrayCount = 7;
constexpr u64 kSkeletonTableCount = 7;
// Lookup tables read by the animation system.
constexpr u32 kSkeletonJointTable = 0;
constexpr u32 kSkeletonRealTable = 5;
constexpr u32 kSkeletonAliasTable = 6;
// Channel reference kinds of a channel link.
constexpr u32 kLinkReal = 0;
constexpr u32 kLinkJoint = 1;
constexpr u32 kLinkAlias = 2;
// Joint components of a channel link: translation x, y, z, rotation angles, scale.
constexpr u32 kLinkComponentCount = 7;

// The stored array of the skeleton's animated material property records: one per material property output, in
// the outputs' order (the usage kUsageMaterialReal).
constexpr u32 kSkeletonMaterialPropertyArray = 3;
constexpr u64 kSkeletonMaterialPropertyBytes = 16;

// One animated material property: the property's name symbol and the scene material it drives, named by a
// material set of the model's scene and an entry of that set.
struct SSkeletonMaterialProperty
{
    u64 property;
    u32 materialSet;
    u32 entry;
};

// The stored array of the skeleton's animated mask texture records: one per weighted mask, whose layers take
// consecutive mask weight outputs in the records' order (the usage kUsageWeightedMaskWeight).
constexpr u32 kSkeletonMaskTextureArray = 1;
constexpr u64 kSkeletonMaskTextureBytes = 24;
// The stored array of the mask binding records: which material texture parameter shows which mask.
constexpr u32 kSkeletonMaskBindingArray = 2;
constexpr u64 kSkeletonMaskBindingBytes = 56;

// One animated mask texture: the mask asset, its layer count (one weight each, four at most) and the two words
// its flatten constants carry. The last four bytes are reserved.
struct SSkeletonMaskTexture
{
    u64 asset;
    u32 layers;
    u32 parameterA;
    u32 parameterB;
};

// One mask binding: the texture parameter's name symbol, the scene material named by a material set and an entry
// of that set, and the mask texture record shown there. The bytes after these are reserved.
struct SSkeletonMaskBinding
{
    u64 parameter;
    u32 materialSet;
    u32 entry;
    u32 mask;
};

// One joint of a skeleton.
struct SSkeletonJoint
{
    u64 key;
    i32 parent;
    i32 firstChild;
    i32 nextSibling;
    u32 reserved;
};

// A run of stored elements borrowed from the asset image.
struct SImageArray
{
    const u8* mem = nullptr;
    u64 count = 0;
};

// A named list of u32 indexes.
struct SNamedIndexList
{
    CSymbol64 symbol;
    SImageArray indexes;
};

// A table of {u64 symbol, i32 index, u32 padding} entries sorted by signed symbol, and its word.
struct SSymbolTable
{
    SImageArray entries;
    u32 word = 0;
};

// A loaded skeleton: joints, channel layout, reference pose, rigs, lookup
// tables, aliases, links and curves. Arrays borrow the asset's bytes, which
// outlive it; the named index lists and the curves are owned record arrays.
struct SSkeletonData
{
    SSkeletonData();

    // The skeleton's symbol; the empty symbol before loading.
    CSymbol64 symbol;
    SImageArray usageOffsets;
    SPoseChannels reference;
    SImageArray rigs;
    SImageArray joints;
    CArray<SNamedIndexList> namedLists;
    i32 rootMotionJoint = -1;
    u32 word = 0;
    u32 nonUniformJoints = 0;
    SImageArray bindTransforms;
    SImageArray secondBlock;
    SImageArray opaqueArrays[kSkeletonOpaqueArrayCount];
    SSymbolTable tables[kSkeletonTableCount];
    SImageArray aliasRanges;
    SImageArray aliasMembers;
    SImageArray links;
    CArray<CQuantizer> curves;

    // Joints held.
    u64 GetJointCount() const { return joints.count; }
    // Joint i < GetJointCount().
    SSkeletonJoint GetJoint(u64 i) const { return LoadAt<SSkeletonJoint>(joints.mem + i * kSkeletonJointBytes); }
    // The parent of joint i < GetJointCount() (-1 for a root).
    i32 GetParent(u64 i) const { return LoadAt<i32>(joints.mem + i * kSkeletonJointBytes + 8); }
    // The first channel of usage within its type's array (0 for a usage past the stored offsets).
    u32 GetUsageOffset(u32 usage) const
    {
        return usage < usageOffsets.count ? LoadAt<u32>(usageOffsets.mem + 4 * u64{usage}) : 0;
    }
    // Channels of usage in the whole-skeleton (last) rig; 0 without rigs.
    u32 GetUsageCount(u32 usage) const
    {
        return rigs.count == 0 ? 0 : LoadAt<u32>(rigs.mem + (rigs.count - 1) * kSkeletonRigBytes + 8 + 4 * u64{usage});
    }
    // The animated material property records held.
    u64 GetMaterialPropertyCount() const { return opaqueArrays[kSkeletonMaterialPropertyArray].count; }
    // Record i < GetMaterialPropertyCount().
    SSkeletonMaterialProperty GetMaterialProperty(u64 i) const
    {
        return LoadAt<SSkeletonMaterialProperty>(opaqueArrays[kSkeletonMaterialPropertyArray].mem +
                                                 i * kSkeletonMaterialPropertyBytes);
    }
    // The animated mask texture records held.
    u64 GetMaskTextureCount() const { return opaqueArrays[kSkeletonMaskTextureArray].count; }
    // Record i < GetMaskTextureCount().
    SSkeletonMaskTexture GetMaskTexture(u64 i) const
    {
        const u8* at = opaqueArrays[kSkeletonMaskTextureArray].mem + i * kSkeletonMaskTextureBytes;
        return {LoadAt<u64>(at), LoadAt<u32>(at + 8), LoadAt<u32>(at + 12), LoadAt<u32>(at + 16)};
    }
    // The mask binding records held.
    u64 GetMaskBindingCount() const { return opaqueArrays[kSkeletonMaskBindingArray].count; }
    // Record i < GetMaskBindingCount().
    SSkeletonMaskBinding GetMaskBinding(u64 i) const
    {
        const u8* at = opaqueArrays[kSkeletonMaskBindingArray].mem + i * kSkeletonMaskBindingBytes;
        return {LoadAt<u64>(at), LoadAt<u32>(at + 8), LoadAt<u32>(at + 12), LoadAt<u32>(at + 16)};
    }
    // The index stored under symbol in table (signed-symbol binary search); -1 when absent.
    i32 Lookup(u32 table, CSymbol64 symbol) const;
};
} // namespace NZyrEngine
