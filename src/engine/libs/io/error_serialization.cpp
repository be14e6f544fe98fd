/*
 * Walks the fields of an error record through one serializer, the same code serving both
 * directions, and follows the inner code of each record to the record it wraps in the thread's
 * error database. Reading builds a temporary record, fills it through that same walk and hands it
 * to the database's store method. A static initializer registers the two readers with the error
 * database, so they are reached without a direct call to this code.
 */
#include "io/error_serialization.h"

#include "containers/error.h"
#include "io/inspect.h"
#include "memory/allocator_set.h"

#include <new>

namespace NZyrEngine
{
namespace
{
ErrCode TextField(CSerializer* serializer, CSymbol64 name, char* text, u64 capacity)
{
    return InspectField(serializer, name, [&] { return InspectFixedString(serializer, text, capacity); });
}

// visited holds one bit per code of a wrapped record already on the way, so records that wrap each other end.
ErrCode SerializeRecord(CSerializer* serializer, CBaseErr* record, u32 visited)
{
    // The symbol alone selects the casts below, so a record must report the class it really is;
    // any other symbol gets just the error code field.
    const CSymbol64 type = record->GetTypeSymbol();
    const bool isMessage = type == ZYR_SYM("CErrMsg");
    if (isMessage)
    {
        auto* message = static_cast<CErrMsg*>(record);
        if (const ErrCode code = TextField(serializer, ZYR_SYM("message"), message->message, kErrorMessageBytes);
            code != kOk)
            return code;
    }
    if (isMessage || type == ZYR_SYM("CBasicErr"))
    {
        auto* basic = static_cast<CBasicErr*>(record);
        if (const ErrCode code = TextField(serializer, ZYR_SYM("callstack"), basic->callstack, kErrorCallstackBytes);
            code != kOk)
            return code;
        if (const ErrCode code = TextField(serializer, ZYR_SYM("file"), basic->file, kErrorFileBytes); code != kOk)
            return code;
        if (const ErrCode code =
                InspectField(serializer, ZYR_SYM("line"), [&] { return serializer->SerializeInt32(&basic->line); });
            code != kOk)
            return code;
    }
    // The serializer works on a signed 64-bit integer, so the symbol passes through this local and
    // is copied back unless the mode is writing.
    i64 category = record->errorcode.Signed();
    if (const ErrCode code =
            InspectField(serializer, ZYR_SYM("errorcode"), [&] { return serializer->SerializeInt64(&category); });
        code != kOk)
        return code;
    if (serializer->mode != kSerializeWrite)
        record->errorcode = CSymbol64(static_cast<u64>(category));

    const i32 inner = record->innerCode;
    // The range test comes first because it keeps the shift count valid: inner 3 tests bit 2 (mask
    // 4), while inner 0 would shift by -1.
    if (inner < 1 || inner > CErrorDb::kSlotCount || (visited & (1u << (inner - 1))) != 0)
        return kOk;
    CErrorDb* database = GetThreadErrorDb();
    CBaseErr* wrapped = database != nullptr ? database->GetRecord(inner) : nullptr;
    if (wrapped == nullptr)
        return kOk;
    // The scope stays open until the recursive call has returned, so a chain of wrapped records
    // nests one scope deeper per record.
    CSerializerScope scope(serializer);
    scope.Open(wrapped->GetTypeSymbol());
    return SerializeRecord(serializer, wrapped, visited | (1u << (inner - 1)));
}

// Two results come back: the return value tells whether reading worked, *outCode what storing
// gave. Without a database the record is still read, and only *outCode reports the lack.
template <class TRecord>
ErrCode ReadRecord(CSerializer* serializer, CErrorDb* database, ErrCode* outCode,
                   ErrCode (CErrorDb::*store)(const TRecord&))
{
    *outCode = kOk;
    // Kept in a local so that the same allocator that gave the memory also frees it.
    CAllocator* allocator = GetCurrentAllocator();
    void* memory = allocator != nullptr ? allocator->Allocate(sizeof(TRecord)) : nullptr;
    if (memory == nullptr)
        return ZYR_RAISE(kCodeError, "Not enough memory to read an error record");
    auto* record = new (memory) TRecord();
    ErrCode code = kOk;
    {
        CSerializerScope scope(serializer);
        scope.Open(ZYR_SYM("deserializeerror"));
        code = SerializeErrorRecord(serializer, record);
    }
    // A record that could not be read whole is not stored: its fields would be partly missing.
    if (code == kOk)
        *outCode = database != nullptr ? (database->*store)(*record) : kErrNoDatabase;
    record->~TRecord();
    allocator->Free(memory);
    return code;
}

// The readers that the error database's deserializer table forwards to.
[[maybe_unused]] const bool g_readersInstalled = (SetErrorDeserializers(&ReadBasicErrRecord, &ReadErrMsgRecord), true);
} // namespace

ErrCode SerializeErrorRecord(CSerializer* serializer, CBaseErr* record)
{
    return SerializeRecord(serializer, record, 0);
}

ErrCode SerializeNestedRecord(CSerializer* serializer, CBaseErr* record, CSymbol64 name)
{
    CSerializerScope scope(serializer);
    scope.Open(name);
    return SerializeErrorRecord(serializer, record);
}

ErrCode ReadBasicErrRecord(CSerializer* serializer, CErrorDb* database, ErrCode* outCode)
{
    return ReadRecord<CBasicErr>(serializer, database, outCode, &CErrorDb::AddBasicErr);
}

ErrCode ReadErrMsgRecord(CSerializer* serializer, CErrorDb* database, ErrCode* outCode)
{
    return ReadRecord<CErrMsg>(serializer, database, outCode, &CErrorDb::AddErrMsg);
}
} // namespace NZyrEngine
