#include "animation/anim_set_resource.h"

#include "animation/anim_set_check.h"
#include "animation/anim_set_format.h"
#include "animation/loader_support.h"
#include "containers/error.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"


namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAnimSetResource)

namespace
{
// Array fields of a clip in walk order with their element sizes; 0 marks a block header.
struct SClipField
{
    u64 offset;
    u64 elementBytes;
};
constexpr SClipField kClipFields[] = {
    {kClipVReals, kKeyRangeBytes},
    {kClipKeys16, kKey16Bytes},
    {kClipKeys32, kKey32Bytes},
    {kClipConstReals, 4},
    {kClipTransforms, kTransformSourceBytes},
    {kClipChannels, kCurveChannelBytes},
    {kClipData, 0},
    {kClipRealChannels, kRawRealBytes},
    {kClipTransformChannels, kRawTransformBytes},
    {kClipTransformNUChannels, kRawTransformNUBytes},
    {kClipSymbolChannels, kRawSymbolBytes},
    {kClipQData, 0},
    {kClipQBlocks, 4},
    {kClipQBlockLists, kQBlockListBytes},
    {kClipQReals, kQRealBytes},
    {kClipQTransforms, kQTransformBytes},
    {kClipQNUTransforms, kQNUTransformBytes},
    {kClipChnlIndices, 2},
    {kClipUsageOffsets, 4},
    {kClipUsageGroups, kUsageGroupBytes},
    {kClipRigs, kRigBytes},
};

// Attaches the array header at header with elements of elementBytes bytes.
ErrCode AttachArray(CStream* stream, u8* header, u64 elementBytes)
{
    const u64 count = LoadAt<u64>(header, kArrayUsed);
    const u64 allocator = static_cast<u64>(reinterpret_cast<uintptr_t>(GetCurrentAllocator()));
    StoreAt<u64>(header, kArrayMem, 0);
    StoreAt<u64>(header, kArraySize, 0);
    StoreAt<u64>(header, kArrayAllocator, allocator);
    StoreAt<u64>(header, kArrayAllocated, count);
    StoreAt<u32>(header, kArrayFlags, 0);
    if (count == 0)
        return kOk;
    u8* data = nullptr;
    if (const ErrCode code = MapElements(stream, count, elementBytes, &data); code != kOk)
        return code;
    StoreAt<u64>(header, kArrayMem, static_cast<u64>(reinterpret_cast<uintptr_t>(data)));
    StoreAt<u64>(header, kArraySize, count * elementBytes);
    StoreAt<u32>(header, kArrayFlags, kArrayBorrowed);
    return kOk;
}

// Attaches the block header at header.
ErrCode AttachBlock(CStream* stream, u8* header)
{
    const u64 size = LoadAt<u64>(header, kBlockSize);
    StoreAt<u64>(header, kBlockMem, 0);
    StoreAt<u64>(header, kBlockAllocator, static_cast<u64>(reinterpret_cast<uintptr_t>(GetCurrentAllocator())));
    if (size == 0)
        return kOk;
    u8* data = nullptr;
    if (const ErrCode code = MapElements(stream, size, 1, &data); code != kOk)
        return code;
    StoreAt<u64>(header, kBlockMem, static_cast<u64>(reinterpret_cast<uintptr_t>(data)));
    return kOk;
}

// Attaches a clip list: the records as one block, then each clip's fields in order.
ErrCode AttachClips(CStream* stream, u8* header)
{
    if (const ErrCode code = AttachArray(stream, header, kClipBytes); code != kOk)
        return code;
    u8* clips = const_cast<u8*>(ArrayData(header));
    const u64 count = ArrayCount(header);
    for (u64 i = 0; i < count; ++i)
    {
        u8* clip = clips + i * kClipBytes;
        for (const SClipField& field : kClipFields)
        {
            const ErrCode code = field.elementBytes == 0 ? AttachBlock(stream, clip + field.offset)
                                                         : AttachArray(stream, clip + field.offset, field.elementBytes);
            if (code != kOk)
                return code;
        }
    }
    return kOk;
}

} // namespace

CAnimSetResource::CAnimSetResource(const CPresenceInit& init) : CResource(init) {}

CAnimSetResource::~CAnimSetResource()
{
    Unload();
}

void CAnimSetResource::Unload()
{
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
    void* root = nullptr;
    if (const ErrCode code = stream->Map(&root, kSetRootBytes); code != kOk)
        return code;
    m_root = static_cast<u8*>(root);
    if (const ErrCode code = AttachRoot(stream); code != kOk)
        return code;
    if (stream->Tell() != stream->GetSize())
        return ZYR_RAISE(kCodeError, "Attach size (%llu) doesn't match stream size (%llu)",
                         static_cast<unsigned long long>(stream->Tell()),
                         static_cast<unsigned long long>(stream->GetSize()));
    if (const ErrCode code = Check(); code != kOk)
        return code;
    m_trees = m_root + kSetTrees;
    return kOk;
}

ErrCode CAnimSetResource::AttachRoot(CStream* stream)
{
    const SClipField rootFields[] = {
        {kSetAnimLookup, kSymbolEntryBytes}, {kSetTreeList, 8}, {kSetTreeSizes, kTreeSizesBytes},
        {kSetTreeOffsets, 4},                {kSetTreeMem, 1},  {kSetTriggers, 0},
    };
    for (const SClipField& field : rootFields)
    {
        const ErrCode code = field.elementBytes == 0 ? AttachBlock(stream, m_root + field.offset)
                                                     : AttachArray(stream, m_root + field.offset, field.elementBytes);
        if (code != kOk)
            return code;
    }
    if (const ErrCode code = AttachClips(stream, m_root + kSetAnimData); code != kOk)
        return code;
    return AttachClips(stream, m_root + kSetDebugAnimData);
}

ErrCode CAnimSetResource::Check() const
{
    char name[40];
    FormatAssetName(GetAssetSymbol(), name);
    const u8* lookup = m_root + kSetAnimLookup;
    const u64 clipCount = GetClipCount();
    for (u64 i = 0; i < ArrayCount(lookup); ++i)
    {
        const i32 index = LoadAt<i32>(ArrayData(lookup) + i * kSymbolEntryBytes, 8);
        if (index < 0 || static_cast<u64>(index) >= clipCount)
            return ZYR_RAISE(kDataError, "Animation set %s: clip lookup entry %llu names clip %d of %llu", name,
                             static_cast<unsigned long long>(i), index, static_cast<unsigned long long>(clipCount));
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
