#pragma once

#include "base/types.h"
#include "io/serializer.h"

namespace NZyrEngine
{
// Binary readers that load a structure in place from a memory image, one per image version.
template <u32 Version> class CBinaryStreamSerializerAttach;

// Reads the binary image: little-endian values back to back, without padding
// or tags. Blocks are attached in place: SerializePointer points into the
// stream's memory, so the stream must be a memory stream with the persistent
// bit, kept bound while the attached structures are used. Strings are copied.
template <> class CBinaryStreamSerializerAttach<1> : public CStreamSerializer
{
public:
    // An attach reader over a borrowed stream, with raw blocks allowed and enabled.
    explicit CBinaryStreamSerializerAttach(CStream* input);

    // Reads a u32 length n and n characters into storage of exactly n + 1 characters. Fails without
    // allocating when fewer than n bytes remain; a failure after the length leaves the text empty.
    ErrCode SerializeString(CString* value) override;
    // Reads 4 bytes.
    ErrCode SerializeReal(f32* value) override;
    // Reads 1 byte.
    ErrCode SerializeUInt8(u8* value) override;
    // Reads 1 byte.
    ErrCode SerializeInt8(i8* value) override;
    // Reads 2 bytes.
    ErrCode SerializeUInt16(u16* value) override;
    // Reads 2 bytes.
    ErrCode SerializeInt16(i16* value) override;
    // Reads 3 bytes.
    ErrCode SerializeUInt24(u8 (*value)[3]) override;
    // Reads 4 bytes.
    ErrCode SerializeUInt32(u32* value) override;
    // Reads 4 bytes.
    ErrCode SerializeInt32(i32* value) override;
    // Reads 8 bytes.
    ErrCode SerializeUInt64(u64* value) override;
    // Reads 8 bytes.
    ErrCode SerializeInt64(i64* value) override;
    // Reads 4 bytes.
    ErrCode SerializeSoundSymbol(CSoundSymbol* value) override;
    // Reads 8 bytes.
    ErrCode SerializeSymbol(CSymbol64* value) override;
    // Points *pointer at the next size bytes of the stream's memory and advances; nothing is copied.
    // A stream that lends no memory fails with "IO: Stream is not persistent - can't attach"; *pointer is
    // unchanged on failure.
    ErrCode SerializePointer(u64 size, void** pointer) override;
    // Reads 4 bytes.
    ErrCode SerializeFlag(u32* value) override;
    // Moves the stream's position forward by count bytes.
    ErrCode Skip(u64 count) override;
    // Reads a u32.
    ErrCode SerializeCount(u32* count) override;
};
} // namespace NZyrEngine
