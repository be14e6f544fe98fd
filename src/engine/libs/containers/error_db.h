#pragma once

#include "base/types.h"
#include "containers/error.h"
#include "containers/symbol64.h"
#include "containers/symbol_map.h"
#include "memory/allocator.h"

#include <cstdarg>
#include <cstddef>

namespace NZyrEngine
{
class CSerializer;
class CErrorDb;

constexpr u32 kErrorCallstackBytes = 1024;
constexpr u32 kErrorFileBytes = 512;
constexpr u32 kErrorMessageBytes = 2048;
// Room for the location text "File: %s\nLine: %d" of any record.
constexpr u32 kErrorLocationBytes = 1024;

// The root of the error records: the category and the code of a wrapped record.
class CBaseErr
{
public:
    // Code of another record of the same database that this error wraps; -1 when none.
    i32 innerCode = -1;
    // The category of the failure.
    CSymbol64 errorcode;

    CBaseErr() = default;
    CBaseErr(const CBaseErr&) = default;
    CBaseErr& operator=(const CBaseErr&) = default;
    virtual ~CBaseErr() = default;

    // The symbol of the record's class name.
    virtual CSymbol64 GetTypeSymbol() const = 0;
    // The record's message text; empty for records without one.
    virtual const char* GetMessage() const { return ""; }
    // Writes the record's source location as text ("File: %s\nLine: %d"); empty when it has none.
    virtual void FormatLocation(char (&out)[kErrorLocationBytes]) const;
};

// An error record with the raising source file and line.
class CBasicErr : public CBaseErr
{
public:
    // Call-stack text, empty unless a caller fills it.
    char callstack[kErrorCallstackBytes];
    // The raising source file, cut to 511 characters.
    char file[kErrorFileBytes];
    // The raising source line.
    i32 line = 0;

    // An empty record: empty category, no inner record, empty texts, line 0.
    CBasicErr();
    // A record of category raised at file:line.
    CBasicErr(const char* sourceFile, int sourceLine, CSymbol64 category);
    CBasicErr(const CBasicErr&) = default;
    CBasicErr& operator=(const CBasicErr&) = default;

    CSymbol64 GetTypeSymbol() const override { return ZYR_SYM("CBasicErr"); }
    void FormatLocation(char (&out)[kErrorLocationBytes]) const override;
};

// An error record with a formatted message.
class CErrMsg : public CBasicErr
{
public:
    // The formatted message, cut to 2,047 characters.
    char message[kErrorMessageBytes];

    // An empty record with an empty message.
    CErrMsg();
    // A record of category raised at file:line with a printf-style message (null format: empty message).
    CErrMsg(const char* sourceFile, int sourceLine, CSymbol64 category, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    // The same with an argument list, which is left unconsumed.
    CErrMsg(const char* sourceFile, int sourceLine, CSymbol64 category, const char* format, va_list args)
        __attribute__((format(printf, 5, 0)));
    CErrMsg(const CErrMsg&) = default;
    CErrMsg& operator=(const CErrMsg&) = default;

    CSymbol64 GetTypeSymbol() const override { return ZYR_SYM("CErrMsg"); }
    const char* GetMessage() const override { return message; }
};

// One slot of an error database: where a stored record lives.
struct SErrorSlot
{
    // Category of the record; 0 when the slot was never used, the empty symbol once freed.
    CSymbol64 category;
    // The slot's area in the arena; kept after the record is freed, for reuse.
    u8* area;
    // Bytes of the area.
    u32 areaSize;
    // 1 while a record is stored.
    u32 inUse;
};
static_assert(sizeof(SErrorSlot) == 24);
static_assert(sizeof(CBasicErr) % alignof(std::max_align_t) == 0 && sizeof(CErrMsg) % alignof(std::max_align_t) == 0,
              "records are stored back to back without gaps");

// Reads one record of a class from a serializer into a database; writes the stored code to outCode.
using ErrorDeserializerFn = ErrCode (*)(CSerializer* serializer, CErrorDb* database, ErrCode* outCode);

// A thread's store of error records: 32 slots over a 256 KB arena that is
// handed out front to back and never compacted. Used by one thread, unlocked.
class CErrorDb
{
public:
    static constexpr u64 kArenaBytes = 262144;
    static constexpr i32 kSlotCount = 32;
    static constexpr u64 kDeserializerGrowStep = 32;
    static constexpr u64 kAreaAlignment = alignof(std::max_align_t);

    // An empty database: every slot never used, the cursor at the arena's start, an empty deserializer table.
    CErrorDb();
    // Frees the deserializer table through the allocator that made it.
    ~CErrorDb();
    CErrorDb(const CErrorDb&) = delete;
    CErrorDb& operator=(const CErrorDb&) = delete;

    // Takes a slot with an area of size bytes for a record of category; 0 and *slot, or -2 / -5 and *slot = -1.
    ErrCode AllocSlot(CSymbol64 category, u64 size, i32* slot);
    // Frees an in-use slot (zeroing its area) and then releases the record it wraps; other slots are ignored.
    void FreeSlot(i32 slot);
    // Stores a copy of a record without message; its code (1..32), or -2 / -5.
    ErrCode AddBasicErr(const CBasicErr& record);
    // Stores a copy of a record with message; its code (1..32), or -2 / -5.
    ErrCode AddErrMsg(const CErrMsg& record);
    // The stored record of a code 1..32 whose slot is in use, else null.
    CBaseErr* GetRecord(ErrCode code);
    // Frees the record of a code 1..32 that is in use; every other code is ignored.
    void Release(ErrCode code);
    // Adds the deserializers of CBasicErr and CErrMsg to the table (no duplicate check).
    void RegisterDeserializers();
    // Removes one table entry of each of the two record classes.
    void UnregisterDeserializers();

    // True when the slot holds a stored record.
    bool IsSlotInUse(i32 slot) const;
    // The slot table entry of a slot 0..31.
    const SErrorSlot& GetSlot(i32 slot) const { return m_slots[slot]; }
    // Number of slots in use.
    u32 GetUsedCount() const { return m_usedCount; }
    // Bytes of the arena handed out so far.
    u64 GetArenaUsed() const { return static_cast<u64>(m_cursor - m_arena); }
    // The deserializer table ({class symbol, function}); null when it could not be made.
    const CSymbolMap* GetDeserializerTable() const { return m_deserializers; }
    // The allocator that made this database (null when it was not made by CreateThreadErrorDb).
    CAllocator* GetOwner() const { return m_owner; }
    // Records the allocator that made this database, for ReleaseThreadErrorDb.
    void SetOwner(CAllocator* owner) { m_owner = owner; }

private:
    alignas(kAreaAlignment) u8 m_arena[kArenaBytes];
    SErrorSlot m_slots[kSlotCount];
    u8* m_cursor;
    u32 m_usedCount = 0;
    CSymbolMap* m_deserializers = nullptr;
    CAllocator* m_tableAllocator = nullptr;
    CAllocator* m_owner = nullptr;
};

// The calling thread's error database, adopting a published one when the thread has none; null when none.
CErrorDb* GetThreadErrorDb();
// The same as GetThreadErrorDb, the entry that other modules call.
CErrorDb* GetErrorDb();
// Gives the calling thread a database of its own from the current (else the default) allocator and counts a user;
// returns the thread's database (the existing one when it already has one), null when out of memory.
CErrorDb* CreateThreadErrorDb();
// Drops the calling thread's database, destroying it when its last user leaves; empties the thread's slot.
void ReleaseThreadErrorDb();
// Number of users of the error databases of this module.
i64 GetErrorDbUserCount();

// Stores a copy of a record in the calling thread's database; its code, or -1 without a database.
ErrCode StoreErrMsg(const CErrMsg& record);
// Stores a copy of a record in the calling thread's database; its code, or -1 without a database.
ErrCode StoreBasicErr(const CBasicErr& record);

// The symbol of a category name, remembered (up to 127 characters) so that reports can print it.
CSymbol64 ErrorCategorySymbol(const char* name);

// 0 for code 0; otherwise releases the code's record without logging it and returns 1.
int ReportErrorWithText(ErrCode code, const char* text);

// Placed around code that raises or reports errors: 0 when the thread has a database, else -1.
class CErrorScope
{
public:
    CErrorScope() : status(GetThreadErrorDb() != nullptr ? kOk : kErrNoDatabase) {}
    int status;
};

// Reads a CBasicErr from a serializer and stores it in database, through the reader that
// SetErrorDeserializers installed; without one it fails with a "needs a serializer" error.
ErrCode DeserializeBasicErr(CSerializer* serializer, CErrorDb* database, ErrCode* outCode);
// Reads a CErrMsg from a serializer and stores it in database, through the installed reader.
ErrCode DeserializeErrMsg(CSerializer* serializer, CErrorDb* database, ErrCode* outCode);
// Installs the record readers of the serializer library, which lives above this one; process-wide.
void SetErrorDeserializers(ErrorDeserializerFn basicReader, ErrorDeserializerFn messageReader);
} // namespace NZyrEngine
