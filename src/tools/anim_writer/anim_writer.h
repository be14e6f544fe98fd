#pragma once

#include "base/types.h"

#include <array>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

// Writers of skeleton and animation-set assets for tests, fuzz corpora and
// benchmarks. They build the stored images field by field with explicit
// little-endian writes and share nothing with the engine's readers; fields the
// readers ignore are filled with a marker byte so that a reader depending on
// them shows up.
namespace NZyrEngine::NAnimWriter
{
// A little-endian byte image built field by field.
class CByteWriter
{
public:
    CByteWriter& U8(u8 v);
    CByteWriter& U16(u16 v);
    CByteWriter& U32(u32 v);
    CByteWriter& I32(i32 v) { return U32(static_cast<u32>(v)); }
    CByteWriter& U64(u64 v);
    CByteWriter& F32(f32 v);
    CByteWriter& Raw(const std::string& bytes);
    // count bytes of value.
    CByteWriter& Fill(u64 count, u8 value);

    std::string bytes;
};

// Keys and records of a clip, as stored.
struct SKey16
{
    u16 value;
    u16 tangent;
    u16 time;
};
struct SKey32
{
    f32 value;
    f32 tangent;
    u16 time;
};
struct STransformSource
{
    u32 flags;
    // px, py, pz, rx, ry, rz, rw, sx, sy, sz.
    std::array<u16, 10> index;
};
struct SCurveChannel
{
    u32 flags;
    u16 index;
};
struct SRawReal
{
    u32 flags;
    u32 offset;
    f32 constant;
};
// Constant: rotation x, y, z, w, translation x, y, z, then 1 (transform) or 3 (transformnu) scale values.
struct SRawTransform
{
    u32 flags;
    u32 offset;
    std::vector<f32> constant;
};
struct SRawSymbol
{
    u32 flags;
    u32 offset;
    u64 constant;
};
struct SQuantised
{
    u32 flags;
    u32 offset;
    u32 blockStart;
    // 1 (real), 7 (transform) or 9 (transformnu) components.
    std::vector<f32> base;
    std::vector<f32> delta;
};
struct SBlockList
{
    u32 blockSize;
    u32 firstBlock;
    u32 blockMem;
};
struct SUsageGroup
{
    u32 first;
    u32 count;
    u32 usage;
};
struct SClipRig
{
    u64 identifier;
    std::array<u32, 4> first;
    std::array<u32, 4> count;
    std::array<u32, 13> usageCounts;
};

// One clip of a set.
struct SClip
{
    u64 name = 0;
    u32 frameCount = 0;
    u32 frameSize = 0;
    u64 duration = 0;
    u64 skeleton = 0;
    u32 flags = 0;
    std::vector<std::pair<u32, u32>> vreals;
    std::vector<SKey16> keys16;
    std::vector<SKey32> keys32;
    std::vector<f32> constReals;
    std::vector<STransformSource> transforms;
    std::vector<SCurveChannel> channels;
    std::string data;
    std::vector<SRawReal> realChannels;
    std::vector<SRawTransform> transformChannels;
    std::vector<SRawTransform> transformNUChannels;
    std::vector<SRawSymbol> symbolChannels;
    std::string qdata;
    std::vector<i32> qblocks;
    std::vector<SBlockList> qblockLists;
    std::vector<SQuantised> qreals;
    std::vector<SQuantised> qtransforms;
    std::vector<SQuantised> qnuTransforms;
    std::vector<u16> chnlIndices;
    std::vector<u32> usageOffsets;
    std::vector<SUsageGroup> usageGroups;
    std::vector<SClipRig> rigs;
};

// An animation set.
struct SAnimSet
{
    // Clip name symbol and clip index, written in the order given.
    std::vector<std::pair<u64, i32>> lookup;
    std::vector<u64> trees;
    std::vector<std::array<u32, 33>> treeSizes;
    std::vector<u32> treeOffsets;
    std::string treeMem;
    std::string triggers;
    std::vector<SClip> clips;
    std::vector<SClip> debugClips;
};

// The image of set: root record, then every array's and block's bytes in walk order.
std::string WriteAnimSet(const SAnimSet& set);

// One joint: key, parent, first child, next sibling.
struct SJoint
{
    u64 key;
    i32 parent;
    i32 firstChild;
    i32 nextSibling;
};
struct SSkeletonRig
{
    u64 identifier;
    std::array<u32, 13> usageCounts;
};
struct SChannelLink
{
    std::array<u32, 3> source;
    std::array<u32, 3> target;
    i32 curve;
    u32 additive;
};
struct SLinkCurve
{
    std::vector<std::pair<f32, f32>> keys;
    f32 firstX;
    f32 lastX;
    u32 word;
    u32 flags;
};
// A symbol table: symbol and index per entry, written in the order given, then its word.
struct SSymbolTable
{
    std::vector<std::pair<u64, i32>> entries;
    u32 word = 0;
};

// A skeleton.
// An animated mask texture record of a skeleton: mask asset, layer count and the two flatten constant words.
struct SSkeletonMask
{
    u64 asset = 0;
    u32 layers = 0;
    u32 parameterA = 0;
    u32 parameterB = 0;
};

// A mask binding record: texture parameter symbol, material set and entry, mask texture record index.
struct SSkeletonMaskBind
{
    u64 parameter = 0;
    u32 materialSet = 0;
    u32 entry = 0;
    u32 mask = 0;
};

struct SSkeleton
{
    u64 symbol = 0;
    std::vector<u32> usageOffsets;
    u32 space = 0;
    std::vector<f32> reals;
    // Rotation x, y, z, w, translation x, y, z, scale.
    std::vector<std::array<f32, 8>> transforms;
    // Rotation x, y, z, w, translation x, y, z, scale x, y, z.
    std::vector<std::array<f32, 10>> transformNUs;
    std::vector<u64> symbols;
    std::vector<SSkeletonRig> rigs;
    std::vector<SJoint> joints;
    std::vector<std::pair<u64, std::vector<u32>>> namedLists;
    i32 rootMotionJoint = -1;
    u32 word = 0;
    u32 nonUniform = 0;
    std::string bind;
    std::string secondBlock;
    // Element counts of the seven opaque arrays (8, 24, 56, 16, 24, 8 and 24 bytes each), written as filler bytes.
    std::array<u32, 7> opaqueCounts = {};
    // The animated material property records (property symbol, material set, entry): when present they are
    // array 3 in place of its filler.
    std::vector<std::tuple<u64, u32, u32>> materialProperties;
    // The animated mask texture and mask binding records: when present they are arrays 1 and 2 in place of their
    // filler.
    std::vector<SSkeletonMask> maskTextures;
    std::vector<SSkeletonMaskBind> maskBindings;
    std::array<SSymbolTable, 7> tables;
    std::vector<std::pair<u32, u32>> aliasRanges;
    std::vector<u32> aliasMembers;
    std::vector<SChannelLink> links;
    std::vector<SLinkCurve> curves;
};

// The image of skeleton.
std::string WriteSkeleton(const SSkeleton& skeleton);
// Sets every joint's first child and next sibling from the parents (children in ascending order).
void LinkJoints(std::vector<SJoint>* joints);
// The 16-bit float nearest v (round to nearest even): finite input from 65520 on, and infinities, give a signed
// infinity; NaN gives a NaN.
u16 ToHalf(f32 v);
} // namespace NZyrEngine::NAnimWriter
