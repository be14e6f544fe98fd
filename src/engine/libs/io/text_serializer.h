#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "io/serializer.h"

namespace NZyrEngine
{
// Writes readable text, one line per value. Scopes build a line prefix that
// names where the next value sits ("- name" lines indented one space per open
// scope); with names on, each value line is the prefix, ": " and the value.
// UInt24 and flags keep the base failure.
class CTextStreamSerializerWrite : public CStreamSerializer
{
public:
    static constexpr u64 kPrefixBytes = 256;
    static constexpr u64 kNameStackGrowStep = 32;

    // Display names of the open scopes, innermost last.
    CArray<const char*> names;
    // The line prefix, at most 255 characters, zero-filled behind the text.
    char prefix[kPrefixBytes];
    // Non-zero: every value line starts with the prefix and ": ".
    u32 withNames;

    // A text writer over a borrowed stream; the name stack lives in the current allocator.
    explicit CTextStreamSerializerWrite(CStream* output, u32 printNames = 1);

    // Writes the text.
    ErrCode SerializeString(CString* value) override;
    // Writes "%f".
    ErrCode SerializeReal(f32* value) override;
    // Writes "%d".
    ErrCode SerializeUInt8(u8* value) override;
    // Writes "%d".
    ErrCode SerializeInt8(i8* value) override;
    // Writes "%d".
    ErrCode SerializeUInt16(u16* value) override;
    // Writes "%d".
    ErrCode SerializeInt16(i16* value) override;
    // Writes "%u".
    ErrCode SerializeUInt32(u32* value) override;
    // Writes "%d".
    ErrCode SerializeInt32(i32* value) override;
    // Writes "%llu".
    ErrCode SerializeUInt64(u64* value) override;
    // Writes "%lld".
    ErrCode SerializeInt64(i64* value) override;
    // Writes "%#x".
    ErrCode SerializeSoundSymbol(CSoundSymbol* value) override;
    // Writes "%#llx".
    ErrCode SerializeSymbol(CSymbol64* value) override;
    // Writes the text of a character block of size bytes (up to its first NUL); size 0 writes nothing.
    ErrCode SerializePointer(u64 size, void** pointer) override;
    // Pushes the name's display text and extends the prefix by a "- name" line; returns 1.
    int BeginScope(CSymbol64 name) override;
    // Pops the innermost name and clears the prefix.
    void EndScope() override;
    // Sets the prefix to one space per open scope and ":-".
    void BeginElement() override;

private:
    ErrCode WriteNumber(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ErrCode WriteLine(const char* text, u64 length);
};
} // namespace NZyrEngine
