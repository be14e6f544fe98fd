/*
 * Carries out the byte-level work behind the reading and writing inspectors: big-endian integers,
 * length prefixes and bounds checks. A vector being read passes from its prefix through the length
 * check to a mapping, each step starting where the last left the stream. A vector being written is
 * checked against its maximum and the room left before its prefix goes out.
 */
#include "network/tls_inspectors.h"

namespace NZyrEngine
{
ErrCode TlsVectorOutOfRange()
{
    return ZYR_RAISE(kDataError, "tls dynamic array size is out of range");
}

ErrCode TlsVectorPastEnd()
{
    return ZYR_RAISE(kDataError, "tls dynamic array size is past the end of the stream");
}

ErrCode TlsVectorOverflow()
{
    return ZYR_RAISE(kDataError, "tls dynamic array overflow");
}

ErrCode CTlsStreamInspectorAttach::Integer(void* value, u32 width)
{
    // Room for the widest integer, so width must not exceed 8.
    u8 bytes[8];
    ZYR_TLS_VISIT(m_stream.Read(width, bytes));
    u64 result = 0;
    for (u32 i = 0; i < width; ++i)
        result = (result << 8) | bytes[i];
    switch (width)
    {
    case 1:
        *static_cast<u8*>(value) = static_cast<u8>(result);
        break;
    case 2:
        *static_cast<u16*>(value) = static_cast<u16>(result);
        break;
    // Three wire bytes land in a u32 with a zero top byte; value is untyped, so the caller's
    // variable must match the width.
    case 3:
    case 4:
        *static_cast<u32*>(value) = static_cast<u32>(result);
        break;
    default:
        *static_cast<u64*>(value) = result;
        break;
    }
    return kOk;
}

ErrCode CTlsStreamInspectorAttach::Prefix(u64* length, u32 width)
{
    // Limits prefixes to three bytes.
    u8 bytes[3];
    ZYR_TLS_VISIT(m_stream.Read(width, bytes));
    *length = 0;
    for (u32 i = 0; i < width; ++i)
        *length = (*length << 8) | bytes[i];
    return kOk;
}

ErrCode CTlsStreamInspectorAttach::CheckLength(u64 length, u64 maximum)
{
    if (length > maximum)
        return TlsVectorOutOfRange();
    // The position is already behind the prefix: at 2 of 10 bytes, a length of 8 passes and 9
    // fails.
    if (m_stream.Tell() + length > m_stream.GetSize())
        return TlsVectorPastEnd();
    return kOk;
}

ErrCode CTlsStreamInspectorAttach::Map(const u8** data, u64 n)
{
    void* mapped = nullptr;
    ZYR_TLS_VISIT(m_stream.Map(&mapped, n));
    *data = static_cast<const u8*>(mapped);
    return kOk;
}

ErrCode CTlsStreamInspectorAttach::Opaque(const char*, SByteView& view, u32 prefix, u64 maximum)
{
    u64 length = 0;
    ZYR_TLS_VISIT(Prefix(&length, prefix));
    ZYR_TLS_VISIT(CheckLength(length, maximum));
    view.size = length;
    return Map(&view.data, length);
}

ErrCode CTlsStreamInspectorAttach::Bytes(const char* name, CArray<u8>& array, u32 prefix, u64 maximum)
{
    SByteView view;
    ZYR_TLS_VISIT(Opaque(name, view, prefix, maximum));
    // The array borrows the stream's bytes, which must outlive it.
    array.AttachExternal(const_cast<u8*>(view.data), view.size);
    return kOk;
}

ErrCode CTlsStreamInspectorWrite::Integer(u64 value, u32 width)
{
    u8 bytes[8];
    // Highest byte first: 0x0102 in width 2 gives 0x01, then 0x02.
    for (u32 i = 0; i < width; ++i)
        bytes[i] = static_cast<u8>(value >> (8 * (width - 1 - i)));
    return m_stream.Write(width, bytes);
}

ErrCode CTlsStreamInspectorWrite::CheckRoom(u32 prefix, u64 length)
{
    // The prefix needs room too: 2 + 5 bytes take 7.
    if (m_stream.Tell() + prefix + length > m_stream.GetSize())
        return TlsVectorPastEnd();
    return kOk;
}

ErrCode CTlsStreamInspectorWrite::Vector(const void* data, u64 length, u32 prefix, u64 maximum)
{
    if (length > maximum)
        return TlsVectorOutOfRange();
    ZYR_TLS_VISIT(CheckRoom(prefix, length));
    ZYR_TLS_VISIT(Integer(length, prefix));
    return m_stream.Write(length, data);
}
} // namespace NZyrEngine
