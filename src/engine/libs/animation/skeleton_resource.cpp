/*
 * Turns a stored skeleton image into an SSkeletonData whose arrays point into the stream's memory,
 * and searches its sorted symbol tables. Load hands the primary stream to LoadImage, which runs
 * Read, then Check, then attaches the default pose. Read walks the image from front to back
 * through the small helpers, and the first error code ends the walk. The image bytes must outlive
 * the resource, because the arrays are mapped rather than copied.
 */
#include "animation/skeleton_resource.h"

#include "animation/loader_support.h"
#include "containers/error.h"
#include "io/mem_stream.h"


namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CSkeletonResource)

namespace
{
constexpr u64 kOwnedGrowStep = 32;
// Indexed by array position, so the order must follow the image. Positions 1, 2 and 3 are the mask
// texture, mask binding and material property records, whose 24, 56 and 16 bytes must stay equal
// to the record sizes in skeleton_data.h.
constexpr u64 kOpaqueElementBytes[kSkeletonOpaqueArrayCount] = {8, 24, 56, 16, 24, 8, 24};

// Reads one little-endian scalar.
template <class T> ErrCode ReadScalar(CStream* stream, T* out)
{
    return stream->Read(sizeof(T), out);
}

// Reads a u32 count, then maps count elements of elementBytes bytes.
ErrCode ReadCounted(CStream* stream, u64 elementBytes, SImageArray* out)
{
    u32 count = 0;
    if (const ErrCode code = ReadScalar(stream, &count); code != kOk)
        return code;
    u8* mem = nullptr;
    if (const ErrCode code = MapElements(stream, count, elementBytes, &mem); code != kOk)
        return code;
    // Written only after both steps succeed, so a failed read leaves out as it was. A count of 3
    // with 24-byte elements maps 72 bytes.
    out->mem = mem;
    out->count = count;
    return kOk;
}

// A counted array into a borrowed channel array.
ErrCode ReadChannels(CStream* stream, u64 elementBytes, SChannelArray* out)
{
    SImageArray image;
    if (const ErrCode code = ReadCounted(stream, elementBytes, &image); code != kOk)
        return code;
    // The cast only fits the pointer to SChannelArray. The bytes still belong to the image, which
    // is why owned is set to 0 below.
    out->mem = const_cast<u8*>(image.mem);
    out->count = image.count;
    out->allocator = GetCurrentAllocator();
    out->owned = 0;
    return kOk;
}

// A u32 byte size, then the bytes.
ErrCode ReadBlock(CStream* stream, SImageArray* out)
{
    return ReadCounted(stream, 1, out);
}

ErrCode Skip4(CStream* stream)
{
    return stream->Seek(kStreamSeekCurrent, 4);
}
} // namespace

SSkeletonData::SSkeletonData() : namedLists(kOwnedGrowStep), curves(kOwnedGrowStep) {}

// Halves the range [low, high) until the symbol is found or the range is empty. With 5 entries and
// the last one wanted, middle is 2, low becomes 3, middle is 4 and the entry matches. An empty
// table skips the loop and gives -1, as does a table number out of range.
i32 SSkeletonData::Lookup(u32 table, CSymbol64 key) const
{
    if (table >= kSkeletonTableCount)
        return -1;
    const SImageArray& entries = tables[table].entries;
    u64 low = 0;
    u64 high = entries.count;
    // The entries are sorted by signed value, so a symbol with its top bit set comes before the
    // others. An unsigned comparison would search the wrong half.
    const i64 wanted = static_cast<i64>(key.Value());
    while (low < high)
    {
        const u64 middle = low + (high - low) / 2;
        const i64 probe = LoadAt<i64>(entries.mem + middle * kSkeletonTableEntryBytes);
        if (probe == wanted)
            return LoadAt<i32>(entries.mem + middle * kSkeletonTableEntryBytes, 8);
        if (probe < wanted)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}

CSkeletonResource::CSkeletonResource(const CPresenceInit& init) : CResource(init) {}

CSkeletonResource::~CSkeletonResource() = default;

void CSkeletonResource::Unload() {}

ErrCode CSkeletonResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return LoadImage(&streams[kAssetVariantPrimary]);
}

ErrCode CSkeletonResource::LoadImage(CStream* stream)
{
    if (const ErrCode code = Read(stream); code != kOk)
        return code;
    if (const ErrCode code = Check(); code != kOk)
        return code;
    // Attached last, so the default pose does not view data that failed to read or to pass Check.
    m_pose.AttachToSkeleton(&m_data);
    return kOk;
}

ErrCode CSkeletonResource::Read(CStream* stream)
{
    SSkeletonData& d = m_data;
    u64 symbol = 0;
    ErrCode code = ReadScalar(stream, &symbol);
    if (code != kOk)
        return code;
    d.symbol = CSymbol64(symbol);
    // The || chain runs left to right and stops at the first failure. The image holds no offsets,
    // so each read starts where the one before it ended and the order here is the format itself.
    if ((code = ReadCounted(stream, 4, &d.usageOffsets)) != kOk || (code = ReadScalar(stream, &d.reference.space)) != kOk ||
        (code = Skip4(stream)) != kOk || (code = ReadChannels(stream, kRealBytes, &d.reference.reals)) != kOk ||
        (code = ReadChannels(stream, kTransformBytes, &d.reference.transforms)) != kOk ||
        (code = ReadChannels(stream, kTransformNUBytes, &d.reference.transformnus)) != kOk ||
        (code = ReadChannels(stream, kSymbolBytes, &d.reference.symbols)) != kOk ||
        (code = ReadCounted(stream, kSkeletonRigBytes, &d.rigs)) != kOk ||
        (code = ReadCounted(stream, kSkeletonJointBytes, &d.joints)) != kOk)
        return code;

    u32 listCount = 0;
    if ((code = ReadScalar(stream, &listCount)) != kOk)
        return code;
    if (listCount != 0)
    {
        if (listCount != d.namedLists.Count())
        {
            // A stored count is bounded by the bytes left (12 per list at least) before anything is allocated.
            u8* probe = nullptr;
            // The probe moves the stream, so the position is saved and restored before the lists
            // are read. The 12 bytes are an 8-byte symbol and the 4-byte count of an empty list,
            // so 10 lists need at least 120 bytes left.
            const u64 here = stream->Tell();
            if ((code = MapElements(stream, listCount, 12, &probe)) != kOk)
                return code;
            (void)stream->Seek(kStreamSeekBegin, here);
            if (!d.namedLists.Reset(listCount))
                return ZYR_RAISE(kCodeError, "Out of memory for %u named index lists", listCount);
            // Clears the lists first, so if a later read fails the lists not yet reached are
            // empty.
            for (SNamedIndexList& list : d.namedLists)
                list = SNamedIndexList();
        }
        for (SNamedIndexList& list : d.namedLists)
        {
            u64 listSymbol = 0;
            if ((code = ReadScalar(stream, &listSymbol)) != kOk || (code = ReadCounted(stream, 4, &list.indexes)) != kOk)
                return code;
            list.symbol = CSymbol64(listSymbol);
        }
    }

    if ((code = ReadScalar(stream, &d.rootMotionJoint)) != kOk || (code = ReadScalar(stream, &d.word)) != kOk ||
        (code = ReadScalar(stream, &d.nonUniformJoints)) != kOk || (code = Skip4(stream)) != kOk ||
        (code = ReadBlock(stream, &d.bindTransforms)) != kOk || (code = ReadBlock(stream, &d.secondBlock)) != kOk)
        return code;
    for (u64 i = 0; i < kSkeletonOpaqueArrayCount; ++i)
        if ((code = ReadCounted(stream, kOpaqueElementBytes[i], &d.opaqueArrays[i])) != kOk)
            return code;
    for (SSymbolTable& table : d.tables)
        if ((code = ReadCounted(stream, kSkeletonTableEntryBytes, &table.entries)) != kOk ||
            (code = ReadScalar(stream, &table.word)) != kOk)
            return code;
    if ((code = ReadCounted(stream, 8, &d.aliasRanges)) != kOk || (code = ReadCounted(stream, 4, &d.aliasMembers)) != kOk ||
        (code = ReadCounted(stream, kSkeletonLinkBytes, &d.links)) != kOk)
        return code;

    u32 curveCount = 0;
    if ((code = ReadScalar(stream, &curveCount)) != kOk)
        return code;
    if (curveCount == 0)
        return kOk;
    if (curveCount != d.curves.Count())
    {
        // Each curve image is 20 bytes at least.
        u8* probe = nullptr;
        const u64 here = stream->Tell();
        if ((code = MapElements(stream, curveCount, 20, &probe)) != kOk)
            return code;
        (void)stream->Seek(kStreamSeekBegin, here);
        if (!d.curves.Reset(curveCount))
            return ZYR_RAISE(kCodeError, "Out of memory for %u curves", curveCount);
    }
    // Curves are read one after another through CQuantizer, and the next one can be found only
    // once the current one has been read, so a failure has to end the load.
    for (CQuantizer& curve : d.curves)
        if ((code = curve.Read(stream)) != kOk)
            return code;
    return kOk;
}
} // namespace NZyrEngine
