#include "resource/vo_resource.h"

#include "containers/error.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CVOResource)

namespace
{
static_assert(sizeof(SVOItem::keys) == 32 && sizeof(SVOEntry::keys) == 32);

// Reads the fields in order, sizeof(*field) bytes each, stopping at the first error.
template <class... T> ErrCode ReadFields(CMemStream& stream, T*... fields)
{
    ErrCode code = kOk;
    ((code = code == kOk ? stream.Read(sizeof(*fields), fields) : code), ...);
    return code;
}

// Makes list hold exactly count default records, built with the list's allocator current so that their own
// lists take it too; false when memory runs out.
template <class T> bool ResetList(CArray<T>& list, u64 count)
{
    list.Clear();
    CAllocatorScope scope(list.GetAllocator());
    const T fresh{};
    const u64 step = list.expand;
    list.expand = 1;
    const bool grown = list.AppendCopies(&fresh, count);
    list.expand = step;
    return grown;
}

// Loads one list: a u32 count, then count records each read by readRecord. A count of 0 keeps what the list
// held; another count that differs from its length replaces its records with fresh ones before they are read.
// A count whose records, at minBytes each, cannot fit in what is left of the stream is a data error.
template <class T, class TRead>
ErrCode LoadList(CMemStream& stream, CArray<T>& list, u64 minBytes, const char* what, TRead readRecord)
{
    u32 count = 0;
    if (const ErrCode code = ReadFields(stream, &count); code != kOk)
        return code;
    if (count == 0)
        return kOk;
    const u64 left = stream.position < stream.size ? stream.size - stream.position : 0;
    if (count > left / minBytes)
        return ZYR_RAISE(kDataError, "VO table lists %u %s of at least %llu bytes each, but %llu bytes are left", count,
                         what, static_cast<unsigned long long>(minBytes), static_cast<unsigned long long>(left));
    if (count != list.Count() && !ResetList(list, count))
        return ZYR_RAISE(kCodeError, "Out of memory for %u %s of a VO table", count, what);
    for (T& record : list)
        if (const ErrCode code = readRecord(stream, record); code != kOk)
            return code;
    return kOk;
}

ErrCode ReadItem(CMemStream& stream, SVOItem& item)
{
    return ReadFields(stream, &item.key0, &item.word0, &item.key1, &item.keys, &item.word1);
}

ErrCode ReadSet(CMemStream& stream, SVOSet& set)
{
    if (const ErrCode code = ReadFields(stream, &set.key); code != kOk)
        return code;
    return LoadList(stream, set.items, kVOItemStreamBytes, "items", ReadItem);
}

ErrCode ReadGroup(CMemStream& stream, SVOGroup& group)
{
    if (const ErrCode code = ReadFields(stream, &group.key); code != kOk)
        return code;
    return LoadList(stream, group.sets, kVOSetStreamBytes, "sets", ReadSet);
}

ErrCode ReadEntry(CMemStream& stream, SVOEntry& entry)
{
    if (const ErrCode code = ReadFields(stream, &entry.word0, &entry.word1, &entry.key0, &entry.key1, &entry.word2,
                                        &entry.real0, &entry.keys);
        code != kOk)
        return code;
    return LoadList(stream, entry.groups, kVOGroupStreamBytes, "groups", ReadGroup);
}
} // namespace

CVOResource::CVOResource(const CPresenceInit& init) : CResource(init) {}

CVOResource::~CVOResource() = default;

void CVOResource::Unload() {}

ErrCode CVOResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return LoadList(streams[kAssetVariantPrimary], entries, kVOEntryStreamBytes, "entries", ReadEntry);
}
} // namespace NZyrEngine
