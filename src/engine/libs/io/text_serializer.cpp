/*
 * Turns typed values into readable text lines on a stream. The scope and element calls maintain
 * one shared line prefix, and each value call hands its text to WriteLine, which puts the current
 * prefix in front when names are on. Writing a value leaves the prefix as it is, so several values
 * in one scope repeat it until BeginScope extends it, BeginElement replaces it or EndScope clears
 * it. A failed stream write ends the call with its error code, which can leave part of a line in
 * the output.
 */
#include "io/text_serializer.h"

#include "containers/fixed_string.h"
#include "containers/text.h"

#include <cstdarg>

namespace NZyrEngine
{
namespace
{
// Room for the text of any number format of the writer.
constexpr u64 kNumberBytes = 128;
} // namespace

CTextStreamSerializerWrite::CTextStreamSerializerWrite(CStream* output, u32 printNames)
    : CStreamSerializer(kSerializeWrite, 0, output), names(kNameStackGrowStep), withNames(printNames)
{
    MemFill(prefix, 0, sizeof(prefix));
}

ErrCode CTextStreamSerializerWrite::WriteLine(const char* text, u64 length)
{
    // The prefix and the value go out as they are: a line is never cut, however deep the scopes.
    if (withNames != 0)
    {
        if (const ErrCode code = stream->Write(StrLengthN(prefix, sizeof(prefix)), prefix); code != kOk)
            return code;
        if (const ErrCode code = stream->Write(2, ": "); code != kOk)
            return code;
    }
    // An empty value skips this write but still gets its line break, so it shows up as a line of
    // its own.
    if (length != 0)
    {
        if (const ErrCode code = stream->Write(length, text); code != kOk)
            return code;
    }
    return stream->Write(1, "\n");
}

ErrCode CTextStreamSerializerWrite::WriteNumber(const char* format, ...)
{
    // The largest f32 in "%f" takes 39 digits before the point and 6 after it, 47 characters with
    // point and sign, so every format used here fits.
    char text[kNumberBytes];
    va_list args;
    va_start(args, format);
    VFormatString(text, sizeof(text), format, args);
    va_end(args);
    return WriteLine(text, StrLengthN(text, sizeof(text)));
}

ErrCode CTextStreamSerializerWrite::SerializeString(CString* value)
{
    return WriteLine(value->CStr(), value->GetLength());
}

ErrCode CTextStreamSerializerWrite::SerializeReal(f32* value)
{
    return WriteNumber("%f", static_cast<double>(*value));
}

ErrCode CTextStreamSerializerWrite::SerializeUInt8(u8* value)
{
    return WriteNumber("%d", static_cast<int>(*value));
}

ErrCode CTextStreamSerializerWrite::SerializeInt8(i8* value)
{
    return WriteNumber("%d", static_cast<int>(*value));
}

ErrCode CTextStreamSerializerWrite::SerializeUInt16(u16* value)
{
    return WriteNumber("%d", static_cast<int>(*value));
}

ErrCode CTextStreamSerializerWrite::SerializeInt16(i16* value)
{
    return WriteNumber("%d", static_cast<int>(*value));
}

ErrCode CTextStreamSerializerWrite::SerializeUInt32(u32* value)
{
    return WriteNumber("%u", *value);
}

ErrCode CTextStreamSerializerWrite::SerializeInt32(i32* value)
{
    return WriteNumber("%d", *value);
}

ErrCode CTextStreamSerializerWrite::SerializeUInt64(u64* value)
{
    return WriteNumber("%llu", static_cast<unsigned long long>(*value));
}

ErrCode CTextStreamSerializerWrite::SerializeInt64(i64* value)
{
    return WriteNumber("%lld", static_cast<long long>(*value));
}

ErrCode CTextStreamSerializerWrite::SerializeSoundSymbol(CSoundSymbol* value)
{
    return WriteNumber("%#x", *value);
}

ErrCode CTextStreamSerializerWrite::SerializeSymbol(CSymbol64* value)
{
    return WriteNumber("%#llx", static_cast<unsigned long long>(value->Value()));
}

ErrCode CTextStreamSerializerWrite::SerializePointer(u64 size, void** pointer)
{
    if (size == 0)
        return kOk;
    // The block needs no NUL, because the length search stops at size. A null block gives an empty
    // line.
    const char* text = static_cast<const char*>(*pointer);
    return WriteLine(text, text != nullptr ? StrLengthN(text, size) : 0);
}

int CTextStreamSerializerWrite::BeginScope(CSymbol64 name)
{
    const char* display = CSymbol64::ToString(name);
    names.Add(display);
    // A scope opened inside another continues the prefix on a new line. Scopes a and b give " -
    // a", a line break and "  - b"; the value 5 then ends the second line as "  - b: 5".
    if (prefix[0] != '\0')
        AppendFixedChar(prefix, sizeof(prefix), '\n');
    // The new name is already on the stack, so the outermost scope is indented by one space.
    for (u64 i = 0; i < names.Count(); ++i)
        AppendFixedChar(prefix, sizeof(prefix), ' ');
    AppendFixedString(prefix, sizeof(prefix), "- ", CString::kNoLimit);
    AppendFixedString(prefix, sizeof(prefix), display, CString::kNoLimit);
    return 1;
}

void CTextStreamSerializerWrite::EndScope()
{
    if (names.Count() != 0)
        names.RemoveAt(names.Count() - 1);
    MemFill(prefix, 0, sizeof(prefix));
}

void CTextStreamSerializerWrite::BeginElement()
{
    // Unlike BeginScope this starts the prefix afresh, dropping the scope names. With two open
    // scopes the value 7 is written as "  :-: 7".
    MemFill(prefix, 0, sizeof(prefix));
    for (u64 i = 0; i < names.Count(); ++i)
        AppendFixedChar(prefix, sizeof(prefix), ' ');
    AppendFixedString(prefix, sizeof(prefix), ":-", CString::kNoLimit);
}
} // namespace NZyrEngine
