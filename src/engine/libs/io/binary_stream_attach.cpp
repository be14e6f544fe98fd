/*
 * Makes a record stored in a persistent stream usable where it lies, by patching its container
 * headers with addresses inside the stream's memory. AttachRecordBytes maps the root, AttachFields
 * walks the layout recursively, and the header helpers map the block that comes next in the
 * stream. The stream's position is the state they share: mapping a block moves it on, so
 * containers must be visited in exactly the order in which they were stored. CheckAttachSize
 * finally turns a layout that disagrees with the data's length into an error.
 */
#include "io/binary_stream_attach.h"

#include "containers/error.h"
#include "io/stream.h"
#include "memory/allocator_set.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Goes through memcpy because a header may start at an odd address, where a direct u64 read would
// be undefined.
template <class T> T LoadField(const u8* base, u64 offset)
{
    T value;
    std::memcpy(&value, base + offset, sizeof(T));
    return value;
}
template <class T> void StoreField(u8* base, u64 offset, T value)
{
    std::memcpy(base + offset, &value, sizeof(T));
}
u64 AddressWord(const void* p)
{
    return static_cast<u64>(reinterpret_cast<uintptr_t>(p));
}
} // namespace

ErrCode MapAttachElements(CStream* stream, u64 count, u64 elementBytes, u8** out)
{
    *out = nullptr;
    if (count == 0)
        return kOk;
    const u64 size = stream->GetSize();
    const u64 position = stream->Tell();
    // A position beyond the end counts as nothing left, which keeps the subtraction from wrapping.
    const u64 left = position < size ? size - position : 0;
    // Dividing avoids the overflow that a multiplication could hide. With 100 bytes left and
    // 8-byte elements, 12 elements ask for 96 bytes, while 13 ask for 101, one more than is left,
    // so Map reports the error.
    const u64 bytes = elementBytes == 0 || count <= left / elementBytes ? count * elementBytes : left + 1;
    void* mapped = nullptr;
    const ErrCode code = stream->Map(&mapped, bytes);
    if (code == kOk)
        *out = static_cast<u8*>(mapped);
    return code;
}

ErrCode AttachArrayHeader(CStream* stream, u8* header, u64 elementBytes)
{
    const u64 count = LoadField<u64>(header, kAttachArrayUsed);
    // The header goes to the empty state first, so a failed map leaves no stale stored address
    // behind.
    StoreField<u64>(header, kAttachArrayMem, 0);
    StoreField<u64>(header, kAttachArraySize, 0);
    StoreField<u64>(header, kAttachArrayAllocator, AddressWord(GetCurrentAllocator()));
    StoreField<u64>(header, kAttachArrayAllocated, count);
    StoreField<u32>(header, kAttachArrayFlags, 0);
    if (count == 0)
        return kOk;
    u8* data = nullptr;
    if (const ErrCode code = MapAttachElements(stream, count, elementBytes, &data); code != kOk)
        return code;
    StoreField<u64>(header, kAttachArrayMem, AddressWord(data));
    StoreField<u64>(header, kAttachArraySize, count * elementBytes);
    StoreField<u32>(header, kAttachArrayFlags, kAttachArrayNotOwned);
    return kOk;
}

ErrCode AttachBlockHeader(CStream* stream, u8* header)
{
    const u64 size = LoadField<u64>(header, kAttachBlockSize);
    StoreField<u64>(header, kAttachBlockMem, 0);
    StoreField<u64>(header, kAttachBlockAllocator, AddressWord(GetCurrentAllocator()));
    if (size == 0)
        return kOk;
    u8* data = nullptr;
    if (const ErrCode code = MapAttachElements(stream, size, 1, &data); code != kOk)
        return code;
    StoreField<u64>(header, kAttachBlockMem, AddressWord(data));
    return kOk;
}

ErrCode AttachFields(CStream* stream, u8* record, const SAttachLayout& layout)
{
    for (u64 f = 0; f < layout.fieldCount; ++f)
    {
        const SAttachField& field = layout.fields[f];
        u8* header = record + field.offset;
        if (field.elementBytes == 0)
        {
            if (const ErrCode code = AttachBlockHeader(stream, header); code != kOk)
                return code;
            continue;
        }
        if (const ErrCode code = AttachArrayHeader(stream, header, field.elementBytes); code != kOk)
            return code;
        if (field.element == nullptr)
            continue;
        // Nested headers lie inside the block just mapped, so address and count are taken from the
        // patched header.
        u8* elements = reinterpret_cast<u8*>(static_cast<uintptr_t>(LoadField<u64>(header, kAttachArrayMem)));
        const u64 count = LoadField<u64>(header, kAttachArrayUsed);
        // Two elements with one array each are stored as both elements, then the first one's array
        // data, then the second one's.
        for (u64 i = 0; i < count; ++i)
            if (const ErrCode code = AttachFields(stream, elements + i * field.elementBytes, *field.element);
                code != kOk)
                return code;
    }
    return kOk;
}

ErrCode CheckAttachSize(CStream* stream)
{
    const u64 position = stream->Tell();
    const u64 size = stream->GetSize();
    if (position == size)
        return kOk;
    return ZYR_RAISE(kCodeError, "Attach size (%llu) doesn't match stream size (%llu)",
                     static_cast<unsigned long long>(position), static_cast<unsigned long long>(size));
}

ErrCode AttachRecordBytes(CStream* stream, const SAttachLayout& layout, u8** record)
{
    *record = nullptr;
    void* root = nullptr;
    if (const ErrCode code = stream->Map(&root, layout.size); code != kOk)
        return code;
    *record = static_cast<u8*>(root);
    if (const ErrCode code = AttachFields(stream, *record, layout); code != kOk)
        return code;
    return CheckAttachSize(stream);
}
} // namespace NZyrEngine
