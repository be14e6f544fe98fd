/*
 * Supplies the default behaviour of the serializer interface and the guard that switches raw
 * blocks. A typed value operation that a derived serializer does not override puts the value into
 * a message and returns the code from ReportError, leaving the value unchanged. Skips, counts,
 * scopes and elements do nothing instead of failing, so an inspector can call them on a serializer
 * that has no use for them.
 */
#include "io/serializer.h"

#include "containers/error.h"

#include <cstdarg>

namespace NZyrEngine
{
ErrCode CSerializer::SerializeString(CString* value)
{
    // A null value prints as empty text; the numeric operations below dereference theirs and need
    // a valid pointer.
    return ReportError("can't serialize CString \"%s\"", value != nullptr ? value->CStr() : "");
}

ErrCode CSerializer::SerializeReal(f32* value)
{
    return ReportError("can't serialize real \"%f\"", static_cast<double>(*value));
}

ErrCode CSerializer::SerializeUInt8(u8* value)
{
    return ReportError("can't serialize uint8 \"%d\"", static_cast<int>(*value));
}

ErrCode CSerializer::SerializeInt8(i8* value)
{
    return ReportError("can't serialize int8 \"%d\"", static_cast<int>(*value));
}

ErrCode CSerializer::SerializeUInt16(u16* value)
{
    return ReportError("can't serialize uint16 \"%d\"", static_cast<int>(*value));
}

ErrCode CSerializer::SerializeInt16(i16* value)
{
    return ReportError("can't serialize int16 \"%d\"", static_cast<int>(*value));
}

ErrCode CSerializer::SerializeUInt24(u8 (*value)[3])
{
    // Built by arithmetic, so the result does not depend on the host's byte order: bytes 1, 2, 3
    // give 1 + 512 + 196608 = 197121.
    const u32 number = (*value)[0] + 256u * (*value)[1] + 65536u * (*value)[2];
    return ReportError("can't serialize uint24 \"%u\"", number);
}

ErrCode CSerializer::SerializeUInt32(u32* value)
{
    return ReportError("can't serialize uint32 \"%u\"", *value);
}

ErrCode CSerializer::SerializeInt32(i32* value)
{
    return ReportError("can't serialize int32 \"%d\"", *value);
}

ErrCode CSerializer::SerializeUInt64(u64* value)
{
    return ReportError("can't serialize uint64 \"%llu\"", static_cast<unsigned long long>(*value));
}

ErrCode CSerializer::SerializeInt64(i64* value)
{
    return ReportError("can't serialize int64 \"%lld\"", static_cast<long long>(*value));
}

ErrCode CSerializer::SerializeSoundSymbol(CSoundSymbol* value)
{
    return ReportError("can't serialize CSoundSymbol \"%#x\"", *value);
}

ErrCode CSerializer::SerializeSymbol(CSymbol64* value)
{
    return ReportError("can't serialize symbol \"%#llx\"", static_cast<unsigned long long>(value->Value()));
}

ErrCode CSerializer::SerializePointer(u64 size, void** pointer)
{
    (void)size;
    return ReportError("can't serialize cpointer \"%p\"", pointer != nullptr ? *pointer : nullptr);
}

ErrCode CSerializer::SerializeFlag(u32* value)
{
    return ReportError("can't serialize flag \"%u\"", *value);
}

ErrCode CSerializer::Skip(u64 count)
{
    (void)count;
    return kOk;
}

ErrCode CSerializer::SerializeCount(u32* count)
{
    (void)count;
    return kOk;
}

int CSerializer::Reserved18()
{
    return 0;
}

int CSerializer::BeginScope(CSymbol64 name)
{
    (void)name;
    // 0 tells CSerializerScope::Open that nothing was opened, so the guard makes no matching
    // EndScope call.
    return 0;
}

void CSerializer::EndScope() {}

void CSerializer::BeginElement() {}

int CSerializer::ReturnsOne()
{
    return 1;
}

i64 CSerializer::InvalidIndexA()
{
    return -1;
}

i64 CSerializer::InvalidIndexB()
{
    return -1;
}

CSymbol64 CSerializer::NullSymbolA()
{
    return CSymbol64();
}

CSymbol64 CSerializer::NullSymbolB()
{
    return CSymbol64();
}

ErrCode CSerializer::ReportError(const char* format, ...)
{
    CString text(nullptr, 0, SArrayParams{0, 32, nullptr});
    va_list args;
    va_start(args, format);
    text.FormatV(format, args);
    va_end(args);
    // The finished text goes in as an argument, not as the format, so a percent sign inside a
    // serialized string is not interpreted again. The text is freed only after the raise has used
    // it.
    const ErrCode code = ZYR_RAISE(kSerializationError, "%s", text.CStr());
    text.Free();
    return code;
}

// saved is taken before the body changes the flags. With flags 3 and enable 0, saved is 1, the
// flags drop to 1, and Restore brings them back to 3.
CSerializerRawBlockScope::CSerializerRawBlockScope(CSerializer* owner, i32 enable)
    : serializer(owner), saved((owner->flags & kSerializerRawBlocks) != 0 ? 1 : 0)
{
    if (enable != 0 && (serializer->flags & kSerializerRawCapable) != 0)
        serializer->flags |= kSerializerRawBlocks;
    else
        serializer->flags &= ~kSerializerRawBlocks;
}

// saved never changes, so repeated calls are harmless, but the destructor calls this again and
// overrides later changes to bit 1. Nested guards must end in reverse order.
void CSerializerRawBlockScope::Restore()
{
    // Bit 0 is tested afresh because it may have been cleared during the scope.
    if (saved == 1 && (serializer->flags & kSerializerRawCapable) != 0)
        serializer->flags |= kSerializerRawBlocks;
    else
        serializer->flags &= ~kSerializerRawBlocks;
}
} // namespace NZyrEngine
