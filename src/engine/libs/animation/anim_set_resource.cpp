/*
 * Attaches an animation set image in place and answers clip queries straight from its bytes. Two
 * static layout tables tell AttachRecordBytes which array and block headers to walk, and in what
 * order. LoadImage forgets the previous image, attaches the new one, runs Check over it and only
 * then publishes the tree section. FindClip turns a symbol into a clip index, which GetClip turns
 * into a record address; both rely on the ranges and sort order that Check has established.
 */
#include "animation/anim_set_resource.h"

#include "animation/anim_set_check.h"
#include "animation/anim_set_format.h"
#include "animation/loader_support.h"
#include "containers/error.h"
#include "io/binary_stream_attach.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"


namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAnimSetResource)

namespace
{
// Container fields of a clip in walk order with their element sizes; 0 marks a block header.
constexpr SAttachField kClipFields[] = {
    {kClipVReals, kKeyRangeBytes, nullptr},
    {kClipKeys16, kKey16Bytes, nullptr},
    {kClipKeys32, kKey32Bytes, nullptr},
    {kClipConstReals, 4, nullptr},
    {kClipTransforms, kTransformSourceBytes, nullptr},
    {kClipChannels, kCurveChannelBytes, nullptr},
    {kClipData, 0, nullptr},
    {kClipRealChannels, kRawRealBytes, nullptr},
    {kClipTransformChannels, kRawTransformBytes, nullptr},
    {kClipTransformNUChannels, kRawTransformNUBytes, nullptr},
    {kClipSymbolChannels, kRawSymbolBytes, nullptr},
    {kClipQData, 0, nullptr},
    {kClipQBlocks, 4, nullptr},
    {kClipQBlockLists, kQBlockListBytes, nullptr},
    {kClipQReals, kQRealBytes, nullptr},
    {kClipQTransforms, kQTransformBytes, nullptr},
    {kClipQNUTransforms, kQNUTransformBytes, nullptr},
    {kClipChnlIndices, 2, nullptr},
    {kClipUsageOffsets, 4, nullptr},
    {kClipUsageGroups, kUsageGroupBytes, nullptr},
    {kClipRigs, kRigBytes, nullptr},
};
// The field count comes from the table itself, so an added row is walked too, but its position
// must match the order of the bytes in the image.
constexpr SAttachLayout kClipLayout = {kClipBytes, kClipFields, sizeof(kClipFields) / sizeof(kClipFields[0])};

// The root's containers in walk order; each clip list's clips follow its own block, clip by clip.
constexpr SAttachField kRootFields[] = {
    {kSetAnimLookup, kSymbolEntryBytes, nullptr}, {kSetTreeList, 8, nullptr},
    {kSetTreeSizes, kTreeSizesBytes, nullptr},    {kSetTreeOffsets, 4, nullptr},
    {kSetTreeMem, 1, nullptr},                    {kSetTriggers, 0, nullptr},
    {kSetAnimData, kClipBytes, &kClipLayout},     {kSetDebugAnimData, kClipBytes, &kClipLayout},
};
constexpr SAttachLayout kRootLayout = {kSetRootBytes, kRootFields, sizeof(kRootFields) / sizeof(kRootFields[0])};
} // namespace

CAnimSetResource::CAnimSetResource(const CPresenceInit& init) : CResource(init) {}

CAnimSetResource::~CAnimSetResource()
{
    Unload();
}

void CAnimSetResource::Unload()
{
    // This writes into the image, so the image's memory must still be valid whenever a loaded set
    // is unloaded, reloaded or destroyed.
    if (m_root != nullptr)
    {
        StoreAt<u64>(m_root, kSetTriggers + kBlockMem, 0);
        StoreAt<u64>(m_root, kSetTriggers + kBlockSize, 0);
    }
    m_root = nullptr;
    m_trees = nullptr;
}

ErrCode CAnimSetResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return LoadImage(&streams[kAssetVariantPrimary]);
}

ErrCode CAnimSetResource::LoadImage(CStream* stream)
{
    Unload();
    u8* root = nullptr;
    const ErrCode code = AttachRecordBytes(stream, kRootLayout, &root);
    // Stored before the error test, so that after a failed attach the next Unload still finds
    // whatever root was handed back.
    m_root = root;
    if (code != kOk)
        return code;
    if (const ErrCode checked = Check(); checked != kOk)
        return checked;
    // Set last: a non-null tree section therefore means that both the attach and the checks
    // succeeded.
    m_trees = m_root + kSetTrees;
    return kOk;
}

ErrCode CAnimSetResource::Check() const
{
    char name[40];
    FormatAssetName(GetAssetSymbol(), name);
    const u8* lookup = m_root + kSetAnimLookup;
    const u64 clipCount = GetClipCount();
    for (u64 i = 0; i < ArrayCount(lookup); ++i)
    {
        // The clip index sits 8 bytes into the 16-byte entry, after the symbol. With 3 clips, 0 to
        // 2 pass while -1 and 3 are refused, so FindClip can return the value unchecked.
        const i32 index = LoadAt<i32>(ArrayData(lookup) + i * kSymbolEntryBytes, 8);
        if (index < 0 || static_cast<u64>(index) >= clipCount)
            return ZYR_RAISE(kDataError, "Animation set %s: clip lookup entry %llu names clip %d of %llu", name,
                             static_cast<unsigned long long>(i), index, static_cast<unsigned long long>(clipCount));
        // Compares as signed 64-bit, the same order FindClip searches in; an unsigned comparison
        // here would break the search for symbols with the top bit set. Equal neighbours are
        // accepted.
        if (i > 0 && LoadAt<i64>(ArrayData(lookup) + (i - 1) * kSymbolEntryBytes) >
                         LoadAt<i64>(ArrayData(lookup) + i * kSymbolEntryBytes))
            return ZYR_RAISE(kDataError, "Animation set %s: clip lookup entry %llu is out of order", name,
                             static_cast<unsigned long long>(i));
    }
    const struct
    {
        u64 offset;
        const char* name;
    } lists[] = {{kSetAnimData, "animdata"}, {kSetDebugAnimData, "debuganimdata"}};
    // Both lists get the same clip checks, though lookup entries can only point into animdata.
    for (const auto& list : lists)
    {
        const u8* clips = ArrayData(m_root + list.offset);
        for (u64 i = 0; i < ArrayCount(m_root + list.offset); ++i)
            if (const ErrCode code = CheckAnimClip(clips + i * kClipBytes, name, list.name, i); code != kOk)
                return code;
    }
    return kOk;
}

u64 CAnimSetResource::GetClipCount() const
{
    return m_root != nullptr ? ArrayCount(m_root + kSetAnimData) : 0;
}

const u8* CAnimSetResource::GetClip(u64 index) const
{
    // Does no range or null check. Records are 1,224 bytes apart, so clip 2 starts 2,448 bytes
    // into the block.
    return ArrayData(m_root + kSetAnimData) + index * kClipBytes;
}

i64 CAnimSetResource::FindClip(CSymbol64 name) const
{
    if (m_root == nullptr)
        return -1;
    const u8* entries = ArrayData(m_root + kSetAnimLookup);
    u64 low = 0;
    u64 high = ArrayCount(m_root + kSetAnimLookup);
    const i64 key = static_cast<i64>(name.Value());
    // The candidates are entries low up to but excluding high. With 5 entries and a key above them
    // all, middle is 2, then 4, then low reaches 5 and the loop ends with -1. Among duplicate
    // symbols, the first one probed wins.
    while (low < high)
    {
        const u64 middle = low + (high - low) / 2;
        const i64 probe = LoadAt<i64>(entries + middle * kSymbolEntryBytes);
        if (probe == key)
            return LoadAt<i32>(entries + middle * kSymbolEntryBytes, 8);
        if (probe < key)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}
} // namespace NZyrEngine
