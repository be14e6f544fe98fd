// Fuzz target for loading binary images in place: any byte string is bound
// to a persistent memory stream and read from its start by every attach-mode
// loader (error records, a structure of every value kind with and without raw
// blocks, a quantizer table and an engine array attached in place). Every
// failure must be a clean error code, nothing may be read outside the input,
// texts must come back terminated and every record must be released.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "containers/text.h"
#include "io/binary_serializer.h"
#include "io/error_serialization.h"
#include "io/fuzz/attach_fuzz_sample.h"
#include "io/inspect.h"
#include "io/mem_stream.h"
#include "io/quantizer_table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace NZyrEngine;

namespace
{
void Release(ErrCode code)
{
    if (code != 0)
        ReleaseError(&code);
}

// A fixed text of capacity bytes is terminated and zero-filled behind its text.
void CheckFixedText(const char* text, u64 capacity)
{
    const u64 length = StrLengthN(text, capacity);
    FuzzCheck(length < capacity);
    for (u64 i = length; i < capacity; ++i)
        FuzzCheck(text[i] == '\0');
}

void LoadRecord(CMemStream& stream, CErrorDb* database, bool message)
{
    stream.position = 0;
    CBinaryStreamSerializerAttach<1> attach(&stream);
    ErrCode stored = -9;
    const ErrCode code =
        message ? DeserializeErrMsg(&attach, database, &stored) : DeserializeBasicErr(&attach, database, &stored);
    FuzzCheck(code != kOk ? stored == kOk : stored > 0);
    if (stored > 0)
    {
        auto* record = static_cast<CBasicErr*>(database->GetRecord(stored));
        FuzzCheck(record != nullptr);
        CheckFixedText(record->file, sizeof(record->file));
        CheckFixedText(record->callstack, sizeof(record->callstack));
        if (message)
            CheckFixedText(static_cast<CErrMsg*>(record)->message, kErrorMessageBytes);
        database->Release(stored);
    }
    Release(code);
    FuzzCheck(stream.position <= stream.size);
}

void LoadSample(CMemStream& stream, i32 raw)
{
    stream.position = 0;
    CBinaryStreamSerializerAttach<1> attach(&stream);
    CSerializerRawBlockScope scope(&attach, raw);
    SAttachFuzzSample sample;
    const ErrCode code = InspectAttachFuzzSample(&attach, &sample);
    // The text may hold NULs of its own, but it always ends with one.
    FuzzCheck(sample.text.iused == 0 ||
              (sample.text.Capacity() >= sample.text.iused && sample.text[sample.text.iused - 1] == '\0'));
    if (code == kOk)
        CheckFixedText(sample.name, sizeof(sample.name));
    Release(code);
}

void LoadTable(CMemStream& stream)
{
    stream.position = 0;
    CQuantizerTable table;
    const ErrCode code = table.Read(&stream);
    if (code == kOk && table.entries.Count() != 0)
    {
        const u8* first = table.entries[0].bytes;
        FuzzCheck(first >= stream.data && first + table.entries.Count() * 8 <= stream.data + stream.size);
    }
    Release(code);
}

void LoadArray(CMemStream& stream)
{
    stream.position = 0;
    CBinaryStreamSerializerAttach<1> attach(&stream);
    void* header = nullptr;
    ErrCode code = attach.SerializePointer(sizeof(CArray<u32>), &header);
    if (code == kOk)
    {
        auto* array = static_cast<CArray<u32>*>(header);
        u64 visited = 0;
        code = AttachArray(&attach, array,
                           [&](CSerializer*, u32*)
                           {
                               ++visited;
                               return kOk;
                           });
        if (code == kOk)
        {
            FuzzCheck(visited == array->Count());
            const auto* data = reinterpret_cast<const u8*>(array->Data());
            FuzzCheck(array->Count() == 0 ||
                      (data >= stream.data && data + array->Count() * sizeof(u32) <= stream.data + stream.size));
        }
        else
        {
            FuzzCheck(array->Count() == 0);
        }
    }
    Release(code);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The fuzzing thread keeps one error database for the whole run; every code raised below is released.
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);

    // The stream's memory must outlive what is attached from it: an owned copy, writable for in-place repairs.
    std::vector<u8> bytes(data, data + size);
    CMemStream stream;
    stream.Bind(bytes.data(), bytes.size(), true);

    LoadRecord(stream, database, true);
    LoadRecord(stream, database, false);
    LoadSample(stream, 1);
    LoadSample(stream, 0);
    LoadTable(stream);
    LoadArray(stream);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
