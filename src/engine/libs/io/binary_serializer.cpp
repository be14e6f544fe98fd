/*
 * Reads typed values in sequence from a binary stream, each straight from its raw bytes at the
 * current position. Since nothing in the data is tagged here, callers must ask for fields in the
 * order and widths in which they were written. Strings are copied into memory owned by the
 * caller's string, while pointers are taken from the stream's own mapping. The first failing
 * stream call ends a method, and its code is returned.
 */
#include "io/binary_serializer.h"

#include "containers/error.h"

#include <bit>

namespace NZyrEngine
{
// Values are read without swapping bytes: 01 00 00 00 has to mean 1, so a big-endian build stops
// here.
static_assert(std::endian::native == std::endian::little, "the binary image is read as little-endian raw bytes");

CBinaryStreamSerializerAttach<1>::CBinaryStreamSerializerAttach(CStream* input)
    : CStreamSerializer(kSerializeAttach, kSerializerRawCapable | kSerializerRawBlocks, input)
{
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeString(CString* value)
{
    u32 length = 0;
    // If the length itself cannot be read, the caller's string keeps its old content; later
    // failures leave it freed.
    if (const ErrCode code = stream->Read(sizeof(length), &length); code != kOk)
        return code;
    // The length comes from the data: refuse it before allocating when the stream cannot hold it.
    const u64 size = stream->GetSize();
    const u64 position = stream->Tell();
    // The position is tested first because the unsigned subtraction would wrap if it were past the
    // end. With size 100 and position 90, length 10 passes and 11 is refused.
    if (position > size || length > size - position)
    {
        value->Free();
        return ZYR_RAISE(kCodeError, "Offset is past the end of the stream");
    }
    value->Free();
    // Widened before adding the terminator's byte, since a length of 4294967295 would wrap to 0 in
    // 32 bits.
    if (!value->Reset(static_cast<u64>(length) + 1))
    {
        value->Free();
        return ZYR_RAISE(kCodeError, "Not enough memory for a string of %u characters", length);
    }
    if (const ErrCode code = stream->Read(length, value->Data()); code != kOk)
    {
        value->Free();
        return code;
    }
    // The length excludes the terminator, so it is added here; length 0 gives a valid empty
    // string.
    value->Data()[length] = '\0';
    return kOk;
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeReal(f32* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeUInt8(u8* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeInt8(i8* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeUInt16(u16* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeInt16(i16* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeUInt24(u8 (*value)[3])
{
    return stream->Read(3, *value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeUInt32(u32* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeInt32(i32* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeUInt64(u64* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeInt64(i64* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeSoundSymbol(CSoundSymbol* value)
{
    // Fills the object directly, so its size and memory layout are part of the data format.
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeSymbol(CSymbol64* value)
{
    // Read into a local first, so a failed read leaves the caller's symbol unchanged.
    u64 raw = 0;
    if (const ErrCode code = stream->Read(sizeof(raw), &raw); code != kOk)
        return code;
    *value = CSymbol64(raw);
    return kOk;
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializePointer(u64 size, void** pointer)
{
    void* mapped = nullptr;
    if (const ErrCode code = stream->Map(&mapped, size); code != kOk)
        return code;
    // A stream whose Map lends nothing (a file) reports success without a pointer: that is no attach.
    if (mapped == nullptr)
        return ZYR_RAISE_BASIC(kIoNotPersistent);
    *pointer = mapped;
    return kOk;
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeFlag(u32* value)
{
    return stream->Read(sizeof(*value), value);
}

ErrCode CBinaryStreamSerializerAttach<1>::Skip(u64 count)
{
    return stream->Seek(kStreamSeekCurrent, count);
}

ErrCode CBinaryStreamSerializerAttach<1>::SerializeCount(u32* count)
{
    return stream->Read(sizeof(*count), count);
}
} // namespace NZyrEngine
