#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "containers/text_string.h"
#include "io/stream.h"

namespace NZyrEngine
{
// Serializer modes.
constexpr u32 kSerializeRead = 0;
constexpr u32 kSerializeWrite = 1;
constexpr u32 kSerializeAttach = 2;

// Serializer flag bit 0: the serializer can move plain-data blocks as raw bytes.
constexpr u32 kSerializerRawCapable = 1u << 0;
// Serializer flag bit 1: raw blocks are enabled now (only while bit 0 is set).
constexpr u32 kSerializerRawBlocks = 1u << 1;

// Category of the errors that serializers raise themselves.
inline constexpr const char* kSerializationError = "Serialization Error";

// A sound identifier: the 32-bit hash of a sound name.
using CSoundSymbol = u32;

// The typed serialisation interface: one operation per value type, named
// scopes, skips and raw blocks. An inspector visits a structure's fields
// through it, so the same inspector writes, reads, attaches or prints the
// structure depending on the serializer. The base value operations fail
// with "can't serialize ..." under "Serialization Error".
class CSerializer
{
public:
    // kSerializeRead, kSerializeWrite or kSerializeAttach.
    u32 mode;
    // kSerializerRawCapable and kSerializerRawBlocks bits.
    u32 flags;

    // A serializer of a mode with the given flag bits.
    CSerializer(u32 serializerMode, u32 serializerFlags) : mode(serializerMode), flags(serializerFlags) {}
    CSerializer(const CSerializer&) = delete;
    CSerializer& operator=(const CSerializer&) = delete;
    virtual ~CSerializer() = default;

    // Moves a growable text.
    virtual ErrCode SerializeString(CString* value);
    // Moves a 32-bit real.
    virtual ErrCode SerializeReal(f32* value);
    // Moves an unsigned byte.
    virtual ErrCode SerializeUInt8(u8* value);
    // Moves a signed byte.
    virtual ErrCode SerializeInt8(i8* value);
    // Moves an unsigned 16-bit integer.
    virtual ErrCode SerializeUInt16(u16* value);
    // Moves a signed 16-bit integer.
    virtual ErrCode SerializeInt16(i16* value);
    // Moves an unsigned 24-bit integer stored as three little-endian bytes.
    virtual ErrCode SerializeUInt24(u8 (*value)[3]);
    // Moves an unsigned 32-bit integer.
    virtual ErrCode SerializeUInt32(u32* value);
    // Moves a signed 32-bit integer.
    virtual ErrCode SerializeInt32(i32* value);
    // Moves an unsigned 64-bit integer.
    virtual ErrCode SerializeUInt64(u64* value);
    // Moves a signed 64-bit integer.
    virtual ErrCode SerializeInt64(i64* value);
    // Moves a 32-bit sound symbol.
    virtual ErrCode SerializeSoundSymbol(CSoundSymbol* value);
    // Moves a 64-bit symbol.
    virtual ErrCode SerializeSymbol(CSymbol64* value);
    // Moves a block of size bytes designated by *pointer (attach mode points *pointer into the stream).
    virtual ErrCode SerializePointer(u64 size, void** pointer);
    // Moves a 32-bit flag word.
    virtual ErrCode SerializeFlag(u32* value);
    // Advances over count bytes of the input; the base does nothing.
    virtual ErrCode Skip(u64 count);
    // Moves an element count; the base does nothing.
    virtual ErrCode SerializeCount(u32* count);
    // An entry no serializer of this engine uses: the base answers 0 and nothing calls it. Kept so that every
    // serializer keeps the interface's full set of entries.
    virtual int Reserved18();
    // Opens a scope named name; non-zero when one was opened (close it with EndScope). The base opens none.
    virtual int BeginScope(CSymbol64 name);
    // Closes the innermost scope; the base does nothing.
    virtual void EndScope();
    // Marks the end of an array element; the base does nothing.
    virtual void BeginElement();
    // Queries of the serializer interface whose answers the base fixes and no serializer of this engine changes;
    // nothing in this program calls them. ReturnsOne answers 1.
    virtual int ReturnsOne();
    // Answers -1, the invalid index.
    virtual i64 InvalidIndexA();
    // Answers -1, the invalid index.
    virtual i64 InvalidIndexB();
    // Answers the null symbol (-1).
    virtual CSymbol64 NullSymbolA();
    // Answers the null symbol (-1).
    virtual CSymbol64 NullSymbolB();
    // Formats a message and raises it under "Serialization Error"; returns its code.
    virtual ErrCode ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// A serializer bound to a stream that it borrows.
class CStreamSerializer : public CSerializer
{
public:
    // The stream read or written; never owned.
    CStream* stream;

    // A serializer of a mode and flags over a borrowed stream.
    CStreamSerializer(u32 serializerMode, u32 serializerFlags, CStream* boundStream)
        : CSerializer(serializerMode, serializerFlags), stream(boundStream)
    {
    }
};

// Guard of the scopes an inspector opened: closes each of them once, also during unwinding.
class CSerializerScope
{
public:
    // The serializer whose scopes are closed.
    CSerializer* serializer;
    // Number of scopes opened and not yet closed.
    u64 openCount = 0;

    explicit CSerializerScope(CSerializer* owner) : serializer(owner) {}
    ~CSerializerScope()
    {
        while (openCount != 0)
        {
            --openCount;
            serializer->EndScope();
        }
    }
    CSerializerScope(const CSerializerScope&) = delete;
    CSerializerScope& operator=(const CSerializerScope&) = delete;

    // Opens a scope named name; true when one was opened (the guard closes it).
    bool Open(CSymbol64 name)
    {
        if (serializer->BeginScope(name) == 0)
            return false;
        ++openCount;
        return true;
    }
};

// Switches a serializer's raw blocks on or off for one structure and restores them at the end.
class CSerializerRawBlockScope
{
public:
    // The serializer whose flag bit 1 is switched.
    CSerializer* serializer;
    // Bit 1 as it was when the scope began (0 or 1).
    i32 saved;

    // Saves bit 1; then sets it when enable is non-zero and bit 0 is set, else clears it.
    CSerializerRawBlockScope(CSerializer* owner, i32 enable);
    ~CSerializerRawBlockScope() { Restore(); }
    CSerializerRawBlockScope(const CSerializerRawBlockScope&) = delete;
    CSerializerRawBlockScope& operator=(const CSerializerRawBlockScope&) = delete;

    // Sets bit 1 again when it was set and bit 0 is set, else clears it.
    void Restore();
};
} // namespace NZyrEngine
