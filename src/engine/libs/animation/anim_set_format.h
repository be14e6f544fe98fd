#pragma once

#include "animation/image_access.h"
#include "base/types.h"

namespace NZyrEngine
{
// Byte layout of an animation set image: the root record, the clip record and
// the element records of the clip tables, with the array and block headers
// that the attach walk rewrites in place. Every field is reached through
// LoadAt/StoreAt at these offsets.

// Array header (56 bytes): mem, size, allocator, expand, iallocated, iused (u64 each), flags, padding (u32 each).
constexpr u64 kArrayMem = 0;
constexpr u64 kArraySize = 8;
constexpr u64 kArrayAllocator = 16;
constexpr u64 kArrayExpand = 24;
constexpr u64 kArrayAllocated = 32;
constexpr u64 kArrayUsed = 40;
constexpr u64 kArrayFlags = 48;
constexpr u64 kArrayHeaderBytes = 56;
// Array flags value of attached (borrowed) storage.
constexpr u32 kArrayBorrowed = 2;
// Block header (24 bytes): mem, size, allocator.
constexpr u64 kBlockMem = 0;
constexpr u64 kBlockSize = 8;
constexpr u64 kBlockAllocator = 16;
constexpr u64 kBlockHeaderBytes = 24;

// Root record (424 bytes).
constexpr u64 kSetRootBytes = 424;
constexpr u64 kSetAnimLookup = 0;
constexpr u64 kSetTrees = 64;
constexpr u64 kSetTreeList = 64;
constexpr u64 kSetTreeSizes = 120;
constexpr u64 kSetTreeOffsets = 176;
constexpr u64 kSetTreeMem = 232;
constexpr u64 kSetTriggers = 288;
constexpr u64 kSetAnimData = 312;
constexpr u64 kSetDebugAnimData = 368;
constexpr u64 kSymbolEntryBytes = 16;
constexpr u64 kTreeSizesBytes = 132;

// Clip record (1,224 bytes).
constexpr u64 kClipBytes = 1224;
constexpr u64 kClipName = 0;
constexpr u64 kClipFrameCount = 8;
constexpr u64 kClipFrameSize = 12;
constexpr u64 kClipDuration = 16;
constexpr u64 kClipSkeleton = 24;
constexpr u64 kClipFlags = 32;
constexpr u64 kClipZeroJointFirst = 40;
constexpr u64 kClipZeroJointLast = 72;
constexpr u64 kClipVReals = 104;
constexpr u64 kClipKeys16 = 160;
constexpr u64 kClipKeys32 = 216;
constexpr u64 kClipConstReals = 272;
constexpr u64 kClipTransforms = 328;
constexpr u64 kClipChannels = 384;
constexpr u64 kClipData = 440;
constexpr u64 kClipRealChannels = 464;
constexpr u64 kClipTransformChannels = 520;
constexpr u64 kClipTransformNUChannels = 576;
constexpr u64 kClipSymbolChannels = 632;
constexpr u64 kClipQData = 688;
constexpr u64 kClipQBlocks = 712;
constexpr u64 kClipQBlockLists = 768;
constexpr u64 kClipQReals = 824;
constexpr u64 kClipQTransforms = 880;
constexpr u64 kClipQNUTransforms = 936;
constexpr u64 kClipChnlIndices = 992;
constexpr u64 kClipUsageOffsets = 1048;
constexpr u64 kClipUsageGroups = 1104;
constexpr u64 kClipRigs = 1160;

// Clip encoding flags.
constexpr u32 kClipCurves = 4;
constexpr u32 kClipQuantised = 8;

// Element sizes of the clip tables.
constexpr u64 kKeyRangeBytes = 8;
constexpr u64 kKey16Bytes = 6;
constexpr u64 kKey32Bytes = 10;
constexpr u64 kTransformSourceBytes = 24;
constexpr u64 kCurveChannelBytes = 8;
constexpr u64 kRawRealBytes = 12;
constexpr u64 kRawTransformBytes = 40;
constexpr u64 kRawTransformNUBytes = 56;
constexpr u64 kRawSymbolBytes = 16;
constexpr u64 kQRealBytes = 20;
constexpr u64 kQTransformBytes = 68;
constexpr u64 kQNUTransformBytes = 84;
constexpr u64 kQBlockListBytes = 12;
constexpr u64 kUsageGroupBytes = 12;
constexpr u64 kRigBytes = 96;

// Rig record fields: identifier, first[4], count[4], usagecounts[13].
constexpr u64 kRigFirst = 8;
constexpr u64 kRigCount = 24;
constexpr u64 kRigUsageCounts = 40;

// Curve channel flags.
constexpr u32 kCurveConstant = 0x20000;
constexpr u32 kCurveKeys16 = 0x8000;
// Transform source flags.
constexpr u32 kSourceConstTx = 0x1;
constexpr u32 kSourceConstTy = 0x2;
constexpr u32 kSourceConstTz = 0x4;
constexpr u32 kSourceConstRotation = 0x78;
constexpr u32 kSourceConstSx = 0x80;
constexpr u32 kSourceConstSy = 0x100;
constexpr u32 kSourceConstSz = 0x200;
constexpr u32 kSourceUniformTranslation = 0x400;
constexpr u32 kSourceUniformScale = 0x800;
// Curve indexes of a transform source, after its flags: px, py, pz, rx, ry, rz, rw, sx, sy, sz.
constexpr u64 kSourceIndexes = 4;
constexpr u32 kSourcePx = 0, kSourcePy = 1, kSourcePz = 2, kSourceRx = 3, kSourceRy = 4, kSourceRz = 5,
              kSourceRw = 6, kSourceSx = 7, kSourceSy = 8, kSourceSz = 9;
// Raw channel flags.
constexpr u32 kRawStep = 0x1;
constexpr u32 kRawConstant = 0x2;
constexpr u32 kRawNoTranslation = 0x4;
constexpr u32 kRawNoRotation = 0x8;
constexpr u32 kRawNoScale = 0x10;
// Quantised channel flags: component k is constant with bit k, blocked with bit (9 + k).
constexpr u32 kQuantBlockedShift = 9;
constexpr u32 kQuantUniformScale = 0x40000;
// Slot of a channel index that the clip does not animate.
constexpr u16 kUnanimatedSlot = 0xFFFF;

// Channel types in the order of a rig's first/count pairs.
constexpr u32 kChannelReal = 0;
constexpr u32 kChannelTransform = 1;
constexpr u32 kChannelTransformNU = 2;
constexpr u32 kChannelSymbol = 3;
constexpr u32 kChannelTypeCount = 4;
// Channel usages.
constexpr u32 kUsageCount = 13;

// The element block of the array header at header, null when empty.
inline const u8* ArrayData(const u8* header)
{
    return reinterpret_cast<const u8*>(static_cast<uintptr_t>(LoadAt<u64>(header, kArrayMem)));
}
// The element count of the array header at header.
inline u64 ArrayCount(const u8* header)
{
    return LoadAt<u64>(header, kArrayUsed);
}
// The bytes of the block header at header, null when empty.
inline const u8* BlockData(const u8* header)
{
    return reinterpret_cast<const u8*>(static_cast<uintptr_t>(LoadAt<u64>(header, kBlockMem)));
}
// The byte count of the block header at header.
inline u64 BlockSize(const u8* header)
{
    return LoadAt<u64>(header, kBlockSize);
}
} // namespace NZyrEngine
