#pragma once

#include "containers/symbol64.h"
#include "containers/testing/test_support.h"
#include "containers/text.h"
#include "io/mem_stream.h"
#include "io/serializer.h"
#include "io/size_stream.h"

#include <map>
#include <string>
#include <vector>

namespace NZyrEngine
{
// Gives symbols display names for the life of the scope through the symbol name hook, then restores the old hook.
class CSymbolNames
{
public:
    CSymbolNames(std::initializer_list<const char*> names)
        : m_contextA(GetSymbolDebugContextA()), m_contextB(GetSymbolDebugContextB()), m_hook(GetSymbolNameHook()),
          m_record(GetSymbolRecordHook())
    {
        for (const char* name : names)
            Add(name);
        SetSymbolDebugMethods(m_contextA, m_contextB, &Lookup, m_record);
    }
    ~CSymbolNames()
    {
        SetSymbolDebugMethods(m_contextA, m_contextB, m_hook, m_record);
        Table().clear();
    }
    CSymbolNames(const CSymbolNames&) = delete;
    CSymbolNames& operator=(const CSymbolNames&) = delete;

    // Names one more symbol.
    static void Add(const char* name) { Table()[CSymbol64::HashString(name)] = name; }

private:
    static std::map<u64, std::string>& Table()
    {
        static std::map<u64, std::string> table;
        return table;
    }
    static const char* Lookup(u64 symbol)
    {
        const auto found = Table().find(symbol);
        return found != Table().end() ? found->second.c_str() : nullptr;
    }

    void* m_contextA;
    void* m_contextB;
    SymbolNameHookFn m_hook;
    SymbolRecordHookFn m_record;
};

// A binary serializer for tests, the counterpart of the attach reader: in write mode it writes every value
// as little-endian raw bytes (strings as a u32 length and the characters), in read mode it copies them
// back into the fields. Raw blocks are allowed and enabled, as in the attach reader.
class CTestBinarySerializer : public CStreamSerializer
{
public:
    CTestBinarySerializer(u32 serializerMode, CStream* boundStream)
        : CStreamSerializer(serializerMode, kSerializerRawCapable | kSerializerRawBlocks, boundStream)
    {
    }

    ErrCode SerializeString(CString* value) override
    {
        if (mode == kSerializeWrite)
        {
            u32 length = static_cast<u32>(value->GetLength());
            if (const ErrCode code = stream->Write(sizeof(length), &length); code != kOk)
                return code;
            return stream->Write(length, value->CStr());
        }
        u32 length = 0;
        if (const ErrCode code = stream->Read(sizeof(length), &length); code != kOk)
            return code;
        std::vector<char> text(length + 1u, '\0');
        if (const ErrCode code = stream->Read(length, text.data()); code != kOk)
            return code;
        value->Assign(text.data());
        return kOk;
    }
    ErrCode SerializeReal(f32* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeUInt8(u8* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeInt8(i8* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeUInt16(u16* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeInt16(i16* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeUInt24(u8 (*value)[3]) override { return Move(*value, 3); }
    ErrCode SerializeUInt32(u32* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeInt32(i32* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeUInt64(u64* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeInt64(i64* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeSoundSymbol(CSoundSymbol* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeSymbol(CSymbol64* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializePointer(u64 size, void** pointer) override { return Move(*pointer, size); }
    ErrCode SerializeFlag(u32* value) override { return Move(value, sizeof(*value)); }
    ErrCode SerializeCount(u32* count) override { return Move(count, sizeof(*count)); }
    ErrCode Skip(u64 count) override
    {
        if (mode != kSerializeWrite)
            return stream->Seek(kStreamSeekCurrent, count);
        const std::vector<u8> zeros(count, 0);
        return stream->Write(count, zeros.data());
    }

private:
    ErrCode Move(void* field, u64 size)
    {
        return mode == kSerializeWrite ? stream->Write(size, field) : stream->Read(size, field);
    }
};

// Writes a structure with the test writer: a size pass over a CComputeSizeStream, then the real write into a
// buffer of exactly that size. Fails the current test when either pass fails.
template <class TInspect> std::vector<u8> WriteImage(TInspect&& inspect)
{
    CComputeSizeStream sizer;
    CTestBinarySerializer sizing(kSerializeWrite, &sizer);
    EXPECT_EQ(inspect(&sizing), kOk);
    std::vector<u8> image(sizer.GetSize());
    CMemStream stream;
    stream.Bind(image.data(), image.size(), true);
    CTestBinarySerializer writer(kSerializeWrite, &stream);
    EXPECT_EQ(inspect(&writer), kOk);
    EXPECT_EQ(stream.Tell(), image.size());
    return image;
}

// The text of a code's stored record (its message, else its category name).
inline std::string RecordText(CErrorDb* db, ErrCode code)
{
    CBaseErr* record = db->GetRecord(code);
    if (record == nullptr)
        return "<no record>";
    const char* message = record->GetMessage();
    return message[0] != '\0' ? message : ErrorCategoryName(record->errorcode);
}
} // namespace NZyrEngine
