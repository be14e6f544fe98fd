/*
 * Stores raised errors in a per-thread database whose slots get their areas from one arena. A
 * raise hashes the category text, remembers its name in a table shared by all threads, builds a
 * record on the stack and copies it into a slot; the error code is the slot index plus one.
 * Reporting logs a record and those it wraps through innerCode, then releases them.
 * CreateThreadErrorDb has to run on a thread first, or raises there return kErrNoDatabase. Readers
 * for serialized records are installed separately through SetErrorDeserializers.
 */
#include "containers/error_db.h"

#include "base/spin_word.h"
#include "containers/fixed_string.h"
#include "containers/logging.h"
#include "containers/shared_singleton.h"
#include "containers/text.h"
#include "memory/allocator_set.h"

#include <atomic>
#include <new>

namespace NZyrEngine
{
namespace
{
// Category names remembered for reports: an open-addressed table of copies,
// filled under a spin word and read without a lock (an entry's symbol is
// published only after its name is written, and entries are never removed).
constexpr u32 kCategoryTableSize = 256;
constexpr u32 kCategoryNameBytes = 128;

struct SCategoryEntry
{
    // Zero marks a free entry, which is how this static table starts out.
    std::atomic<u64> symbol;
    char name[kCategoryNameBytes];
};

SCategoryEntry g_categories[kCategoryTableSize];
std::atomic<u32> g_categoryLock{0};

// The entry of symbol, or null when it is not in the table.
const SCategoryEntry* FindCategory(u64 symbol)
{
    // Probing wraps round the table: symbol 511 starts at entry 255 and goes on with 0 and 1. As
    // entries are never removed, the first free one proves the symbol absent.
    for (u32 probe = 0; probe < kCategoryTableSize; ++probe)
    {
        const SCategoryEntry& entry = g_categories[(symbol + probe) % kCategoryTableSize];
        // Acquire pairs with the release store in RememberCategory, so a matching symbol
        // guarantees that its name is fully visible.
        const u64 stored = entry.symbol.load(std::memory_order_acquire);
        if (stored == symbol)
            return &entry;
        if (stored == 0)
            return nullptr;
    }
    return nullptr;
}

// Copies name into the table under symbol unless it is there; a full table keeps nothing more.
void RememberCategory(u64 symbol, const char* name)
{
    // A category already known returns here without taking the lock.
    if (FindCategory(symbol) != nullptr)
        return;
    CSpinWordGuard lock(g_categoryLock);
    // The search is repeated under the lock because another thread may have added the same symbol
    // since the unlocked look.
    for (u32 probe = 0; probe < kCategoryTableSize; ++probe)
    {
        SCategoryEntry& entry = g_categories[(symbol + probe) % kCategoryTableSize];
        // Relaxed is enough here, since writers only store while holding the lock.
        const u64 stored = entry.symbol.load(std::memory_order_relaxed);
        if (stored == symbol)
            return;
        if (stored == 0)
        {
            CopyFixedString(entry.name, kCategoryNameBytes, name);
            entry.symbol.store(symbol, std::memory_order_release);
            return;
        }
    }
}

constinit CSharedThreadSingleton<CErrorDb> g_errorDbSingleton(ZYR_SYM("CErrorDb"));

// The thread's current allocator, or the default one when the thread has none yet.
CAllocator* CurrentOrDefaultAllocator()
{
    if (CAllocator* current = GetCurrentAllocator(); current != nullptr)
        return current;
    SAllocatorSet* set = GetAllocatorSet();
    return set != nullptr ? set->allocators[0] : nullptr;
}

// Factory of the thread binding: a database from the thread's current (else the default) allocator.
CErrorDb* NewErrorDb()
{
    CAllocator* allocator = CurrentOrDefaultAllocator();
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->Allocate(sizeof(CErrorDb));
    if (memory == nullptr)
        return nullptr;
    CAllocatorScope scope(allocator);
    CErrorDb* database = new (memory) CErrorDb();
    // Recorded so that DestroyErrorDb frees through this allocator even when another one is
    // current by then.
    database->SetOwner(allocator);
    return database;
}

// Destroys a database and frees it through the allocator that made it (the current one when unknown).
void DestroyErrorDb(CErrorDb* database)
{
    // The owner is read before the destructor runs, because the object cannot be asked afterwards.
    CAllocator* owner = database->GetOwner() != nullptr ? database->GetOwner() : GetCurrentAllocator();
    database->~CErrorDb();
    if (owner != nullptr)
        owner->Free(database);
}

// Logs text at level with one log call per line; empty lines are skipped.
void LogLines(u32 level, const char* text)
{
    char line[kErrorMessageBytes];
    const char* cursor = text;
    while (*cursor != '\0')
    {
        const char* end = cursor;
        while (*end != '\0' && *end != '\n')
            ++end;
        u64 length = static_cast<u64>(end - cursor);
        if (length != 0)
        {
            // An overlong line is cut to the buffer and its rest is dropped, since the cursor
            // still moves to the line's real end.
            if (length > sizeof(line) - 1)
                length = sizeof(line) - 1;
            MemCopy(line, cursor, length);
            line[length] = '\0';
            // The text goes in as an argument, so percent signs in a message are not taken as
            // format directives.
            Log(level, 0, "%s", line);
        }
        // Steps over a newline but stays on the terminator, which ends the outer loop.
        cursor = *end != '\0' ? end + 1 : end;
    }
}

// Logs the stored record of code and the records it wraps, each record once.
void LogRecordChain(CErrorDb* database, ErrCode code, u32 level)
{
    // One bit per code, bit 0 for code 1 up to bit 31 for code 32.
    u32 visited = 0;
    CBaseErr* record = database->GetRecord(code);
    while (record != nullptr)
    {
        visited |= 1u << (code - 1);
        LogLines(level, ErrorCategoryName(record->errorcode));
        LogLines(level, record->GetMessage());
        char location[kErrorLocationBytes];
        record->FormatLocation(location);
        LogLines(level, location);
        code = record->innerCode;
        // The range test comes first, so the shift count stays valid and an innerCode of 0 or -1
        // ends the chain. If 3 wraps 5 and 5 wraps 3, both are logged once and the loop stops.
        if (code < 1 || code > CErrorDb::kSlotCount || (visited & (1u << (code - 1))) != 0)
            break;
        record = database->GetRecord(code);
    }
}

// Logs why a code that names no stored record could not be shown.
void LogUnrecorded(ErrCode code, u32 level)
{
    if (code == kErrNoSlot)
        LogLevel(level, "The error could not be recorded: every slot of the thread's error database is taken.");
    else if (code == kErrArenaFull)
        LogLevel(level, "The error could not be recorded: the thread's error database has no room left.");
    else
        LogLevel(level, "The error could not be recorded: code %d names no stored error record.", code.value);
}
} // namespace

void CBaseErr::FormatLocation(char (&out)[kErrorLocationBytes]) const
{
    CopyFixedString(out, sizeof(out), "");
}

CBasicErr::CBasicErr()
{
    MemFill(callstack, 0, sizeof(callstack));
    MemFill(file, 0, sizeof(file));
}

CBasicErr::CBasicErr(const char* sourceFile, int sourceLine, CSymbol64 category) : line(sourceLine)
{
    // -1 says that this record wraps no other; FreeSlot follows neither -1 nor 0.
    innerCode = -1;
    errorcode = category;
    MemFill(callstack, 0, sizeof(callstack));
    CopyFixedString(file, sizeof(file), sourceFile);
}

void CBasicErr::FormatLocation(char (&out)[kErrorLocationBytes]) const
{
    // The newline makes LogLines write the file and the line number as two log lines.
    FormatString1024(out, "File: %s\nLine: %d", file, line);
}

CErrMsg::CErrMsg()
{
    MemFill(message, 0, sizeof(message));
}

CErrMsg::CErrMsg(const char* sourceFile, int sourceLine, CSymbol64 category, const char* format, ...)
    : CBasicErr(sourceFile, sourceLine, category)
{
    va_list args;
    va_start(args, format);
    if (format != nullptr)
        VFormatFixedString(message, sizeof(message), format, args);
    else
        MemFill(message, 0, sizeof(message));
    va_end(args);
}

// Takes an argument list that the caller started and must end itself, as RaiseError does around
// RaiseErrorV.
CErrMsg::CErrMsg(const char* sourceFile, int sourceLine, CSymbol64 category, const char* format, va_list args)
    : CBasicErr(sourceFile, sourceLine, category)
{
    if (format != nullptr)
        VFormatFixedString(message, sizeof(message), format, args);
    else
        MemFill(message, 0, sizeof(message));
}

CErrorDb::CErrorDb() : m_cursor(m_arena)
{
    // Slots begin without an area. AllocSlot assigns one from the arena on demand, and the slot
    // keeps it after FreeSlot for reuse.
    for (SErrorSlot& slot : m_slots)
        slot = SErrorSlot{CSymbol64(CSymbol64::kInvalid), nullptr, 0, 0};
    SAllocatorSet* set = GetAllocatorSet();
    // The reader table prefers the default allocator over the thread's current one. The choice is
    // kept because the destructor has to free the table through the same allocator.
    m_tableAllocator = set != nullptr ? set->allocators[0] : GetCurrentAllocator();
    if (m_tableAllocator == nullptr)
        return;
    CAllocatorScope scope(m_tableAllocator);
    void* memory = m_tableAllocator->Allocate(sizeof(CSymbolMap));
    // If the memory is refused the database still stores errors; registering and unregistering
    // readers then do nothing.
    if (memory != nullptr)
        m_deserializers = new (memory) CSymbolMap(kDeserializerGrowStep);
}

CErrorDb::~CErrorDb()
{
    if (m_deserializers == nullptr)
        return;
    CAllocatorScope scope(m_tableAllocator);
    m_deserializers->~CSymbolMap();
    m_tableAllocator->Free(m_deserializers);
    m_deserializers = nullptr;
}

bool CErrorDb::IsSlotInUse(i32 slot) const
{
    if (slot < 0 || slot >= kSlotCount)
        return false;
    const SErrorSlot& entry = m_slots[slot];
    // A freed slot keeps its area and size, so inUse is what tells it from a taken one.
    return entry.areaSize != 0 && entry.area != nullptr && entry.inUse != 0;
}

// Looks first for a free slot whose old area is large enough, and only then takes new arena space.
// For example, if slot 0 was freed with a 300-byte area and slot 1 is taken, a request for 200
// bytes reuses slot 0, while one for 400 goes to slot 2 with a new area. On failure the slot index
// stays -1.
ErrCode CErrorDb::AllocSlot(CSymbol64 category, u64 size, i32* slot)
{
    *slot = -1;
    // Size 0 is refused because IsSlotInUse reads an area size of 0 as a free slot.
    if (size == 0 || size > kArenaBytes)
        return kErrArenaFull;
    i32 highestInUse = -1;
    for (i32 index = 0; index < kSlotCount; ++index)
    {
        if (IsSlotInUse(index))
        {
            highestInUse = index;
            continue;
        }
        SErrorSlot& entry = m_slots[index];
        // The area size is left as it is on reuse, so a small record does not shrink the slot for
        // later, larger ones.
        if (entry.category.IsEmpty() && entry.area != nullptr && entry.areaSize >= size)
        {
            entry.category = category;
            entry.inUse = 1;
            ++m_usedCount;
            *slot = index;
            return kOk;
        }
    }
    // Having no free slot is told apart from having no arena room, and LogUnrecorded words the two
    // differently.
    if (m_usedCount >= static_cast<u32>(kSlotCount))
        return kErrNoSlot;
    i32 target = highestInUse + 1;
    if (target >= kSlotCount)
    {
        // The last slot is taken but lower ones are free with areas too small: give the first of them a new area.
        target = 0;
        while (target < kSlotCount && IsSlotInUse(target))
            ++target;
        if (target == kSlotCount)
            return kErrNoSlot;
    }
    // Areas start on a record boundary even after an odd-sized area.
    const u64 start = (static_cast<u64>(m_cursor - m_arena) + kAreaAlignment - 1) & ~(kAreaAlignment - 1);
    // Rounding up can push start past the arena's end; testing that first keeps the unsigned
    // subtraction from wrapping.
    if (start > kArenaBytes || kArenaBytes - start < size)
        return kErrArenaFull;
    SErrorSlot& entry = m_slots[target];
    entry.category = category;
    // Any smaller area the slot had before is replaced, not extended; the cursor only moves
    // forward here.
    entry.area = m_arena + start;
    entry.areaSize = static_cast<u32>(size);
    entry.inUse = 1;
    m_cursor = m_arena + start + size;
    ++m_usedCount;
    *slot = target;
    return kOk;
}

void CErrorDb::FreeSlot(i32 slot)
{
    if (!IsSlotInUse(slot))
        return;
    SErrorSlot& entry = m_slots[slot];
    // The cast relies on the CBaseErr part lying at the very start of the record, so record
    // classes must keep it as their first base.
    CBaseErr* record = std::launder(reinterpret_cast<CBaseErr*>(entry.area));
    // Read now, because the destructor and the fill below wipe the record.
    const i32 inner = record->innerCode;
    record->~CBaseErr();
    MemFill(entry.area, 0, entry.areaSize);
    // Area and size stay set, which lets AllocSlot hand the same bytes out again.
    entry.inUse = 0;
    entry.category = CSymbol64();
    --m_usedCount;
    // The slot is free before the wrapped record goes, so records that wrap each other cannot loop.
    if (inner != -1 && inner != 0)
        Release(inner);
}

namespace
{
// Stores a copy of a record of its exact class in a slot of its size; the code or the slot failure.
template <class TRecord> ErrCode AddRecordCopy(CErrorDb& db, const TRecord& record)
{
    i32 slot = -1;
    // The size is that of TRecord itself, so each record class needs its own typed entry point,
    // such as AddBasicErr or AddErrMsg.
    const ErrCode result = db.AllocSlot(record.errorcode, sizeof(TRecord), &slot);
    if (result != kOk)
        return result;
    new (db.GetSlot(slot).area) TRecord(record);
    // Slot 0 becomes code 1, which leaves 0 free to mean kOk.
    return slot + 1;
}
} // namespace

ErrCode CErrorDb::AddBasicErr(const CBasicErr& record)
{
    // Copies only the CBasicErr part; a CErrMsg passed here would lose its message and has to go
    // through AddErrMsg.
    return AddRecordCopy(*this, record);
}

ErrCode CErrorDb::AddErrMsg(const CErrMsg& record)
{
    return AddRecordCopy(*this, record);
}

CBaseErr* CErrorDb::GetRecord(ErrCode code)
{
    // kOk and the negative special codes fail the range test, so callers may pass them and get
    // null.
    if (code < 1 || code > kSlotCount || !IsSlotInUse(code - 1))
        return nullptr;
    return std::launder(reinterpret_cast<CBaseErr*>(m_slots[code - 1].area));
}

void CErrorDb::Release(ErrCode code)
{
    // Codes that name no slot are ignored, and FreeSlot ignores a slot already free. A released
    // code must not be kept, though: once the slot is reused, the same number names a newer
    // record.
    if (code >= 1 && code <= kSlotCount)
        FreeSlot(code - 1);
}

void CErrorDb::RegisterDeserializers()
{
    if (m_deserializers == nullptr)
        return;
    // The table holds function addresses as integers, so code that looks one up must cast it back
    // to the same function type.
    m_deserializers->Add(ZYR_SYM("CBasicErr").Signed(), reinterpret_cast<u64>(&DeserializeBasicErr));
    m_deserializers->Add(ZYR_SYM("CErrMsg").Signed(), reinterpret_cast<u64>(&DeserializeErrMsg));
}

void CErrorDb::UnregisterDeserializers()
{
    if (m_deserializers == nullptr)
        return;
    for (const CSymbol64 symbol : {ZYR_SYM("CBasicErr"), ZYR_SYM("CErrMsg")})
    {
        CArray<SKeyValuePair>& pairs = m_deserializers->pairs;
        for (u64 index = 0; index < pairs.Count(); ++index)
        {
            if (pairs[index].key == symbol.Signed())
            {
                // Removing changes the positions of later pairs, so the loop is left at once
                // instead of going on with index.
                pairs.RemoveAt(index, 1);
                break;
            }
        }
    }
}

CErrorDb* GetThreadErrorDb()
{
    return g_errorDbSingleton.Get();
}

CErrorDb* GetErrorDb()
{
    return GetThreadErrorDb();
}

CErrorDb* CreateThreadErrorDb()
{
    // A repeated call returns the existing database without attaching again.
    if (CErrorDb* existing = g_errorDbSingleton.Get(); existing != nullptr)
        return existing;
    return g_errorDbSingleton.Attach(CSharedThreadSingleton<CErrorDb>::kAttachPrivate, &NewErrorDb);
}

void ReleaseThreadErrorDb()
{
    g_errorDbSingleton.Detach(&DestroyErrorDb);
}

i64 GetErrorDbUserCount()
{
    return g_errorDbSingleton.GetUseCount();
}

ErrCode StoreErrMsg(const CErrMsg& record)
{
    CErrorDb* database = GetThreadErrorDb();
    return database != nullptr ? database->AddErrMsg(record) : kErrNoDatabase;
}

ErrCode StoreBasicErr(const CBasicErr& record)
{
    CErrorDb* database = GetThreadErrorDb();
    return database != nullptr ? database->AddBasicErr(record) : kErrNoDatabase;
}

CSymbol64 ErrorCategorySymbol(const char* name)
{
    const CSymbol64 symbol(CSymbol64::HashString(name));
    // Null names, empty names and the invalid symbol get no table entry.
    if (name != nullptr && name[0] != '\0' && symbol.Value() != CSymbol64::kInvalid)
        RememberCategory(symbol.Value(), name);
    return symbol;
}

const char* ErrorCategoryName(CSymbol64 category)
{
    if (category.Value() == CSymbol64::kInvalid)
        return "";
    const SCategoryEntry* entry = FindCategory(category.Value());
    // The name lives in the static table and its entry is never removed, so the pointer stays
    // valid after the call.
    return entry != nullptr ? entry->name : "";
}

ErrCode RaiseError(const char* file, int line, const char* category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const ErrCode code = RaiseErrorV(file, line, category, format, args);
    va_end(args);
    return code;
}

ErrCode RaiseErrorV(const char* file, int line, const char* category, const char* format, va_list args)
{
    // Tested first, so that a thread without a database spends no time on hashing the category or
    // formatting the message.
    if (GetThreadErrorDb() == nullptr)
        return kErrNoDatabase;
    // This record is a temporary on the stack; the slot receives a copy, so nothing may keep a
    // pointer to it.
    const CErrMsg record(file, line, ErrorCategorySymbol(category), format, args);
    return StoreErrMsg(record);
}

ErrCode RaiseBasicError(const char* file, int line, const char* category)
{
    if (GetThreadErrorDb() == nullptr)
        return kErrNoDatabase;
    const CBasicErr record(file, line, ErrorCategorySymbol(category));
    return StoreBasicErr(record);
}

void ReleaseError(ErrCode* code)
{
    if (code == nullptr)
        return;
    if (CErrorDb* database = GetThreadErrorDb(); database != nullptr)
        database->Release(*code);
    *code = kOk;
}

int ReportError(ErrCode code, u32 level)
{
    // Only these two codes count as nothing to handle; kErrNoSlot and kErrArenaFull go on and are
    // logged by LogUnrecorded.
    if (code == kOk || code == kErrNoDatabase)
        return 0;
    // Error wins when both flags are set. A level with neither flag logs nothing, yet the record
    // is still released and the result is still 1.
    if ((level & kLogError) != 0)
        LogLevel(level, "\nEncountered an error:");
    else if ((level & kLogWarning) != 0)
        LogLevel(level, "\nEncountered a warning:");
    else
        level = 0;
    CErrorDb* database = GetThreadErrorDb();
    CBaseErr* record = database != nullptr ? database->GetRecord(code) : nullptr;
    if (level != 0)
    {
        if (record != nullptr)
            LogRecordChain(database, code, level);
        else
            LogUnrecorded(code, level);
    }
    // Comes after the logging, which reads the record; the release also frees the records it
    // wraps.
    if (database != nullptr)
        database->Release(code);
    return 1;
}

int ReportErrorWithText(ErrCode code, const char* text)
{
    (void)text;
    // Unlike in ReportError, kErrNoDatabase counts as handled here and gives 1.
    if (code == kOk)
        return 0;
    if (CErrorDb* database = GetThreadErrorDb(); database != nullptr)
        database->Release(code);
    return 1;
}

namespace
{
// Record readers of the serializer library; null until it installs them.
constinit std::atomic<ErrorDeserializerFn> g_basicReader{nullptr};
constinit std::atomic<ErrorDeserializerFn> g_messageReader{nullptr};
} // namespace

// Storing null for a reader brings back the fallback, which raises an error instead of reading.
void SetErrorDeserializers(ErrorDeserializerFn basicReader, ErrorDeserializerFn messageReader)
{
    g_basicReader.store(basicReader, std::memory_order_release);
    g_messageReader.store(messageReader, std::memory_order_release);
}

ErrCode DeserializeBasicErr(CSerializer* serializer, CErrorDb* database, ErrCode* outCode)
{
    // The pointer is loaded once, so the one tested is the one called even if another thread
    // installs a reader meanwhile.
    if (const ErrorDeserializerFn reader = g_basicReader.load(std::memory_order_acquire); reader != nullptr)
        return reader(serializer, database, outCode);
    // The caller's code is reset because no record was read; the failure itself travels in the
    // return value.
    if (outCode != nullptr)
        *outCode = kOk;
    return RaiseError(__FILE__, __LINE__, kCodeError, "Reading a CBasicErr record needs a serializer implementation");
}

ErrCode DeserializeErrMsg(CSerializer* serializer, CErrorDb* database, ErrCode* outCode)
{
    if (const ErrorDeserializerFn reader = g_messageReader.load(std::memory_order_acquire); reader != nullptr)
        return reader(serializer, database, outCode);
    if (outCode != nullptr)
        *outCode = kOk;
    return RaiseError(__FILE__, __LINE__, kCodeError, "Reading a CErrMsg record needs a serializer implementation");
}
} // namespace NZyrEngine
