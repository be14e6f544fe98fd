/*
 * Binds a dotted pin path to a data-block offset and a setter function. InspectScriptPins turns
 * the path into hashed segments held by a query, walks the node's descriptor against them, and
 * writes matches straight to the caller's outputs. The setter comes from a table indexed by pin
 * type and value kind. The setters copy bytes through Load and Store, so neither source nor
 * destination needs alignment.
 */
#include "script/script_pins.h"

#include "containers/error_db.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
template <class T> T Load(const void* source)
{
    T value;
    std::memcpy(&value, source, sizeof(T));
    return value;
}

template <class T> void Store(void* data, i32 offset, T value)
{
    std::memcpy(static_cast<u8*>(data) + offset, &value, sizeof(T));
}

// Offsets of the Real members of each structure, and their names.
struct SStructMember
{
    u64 symbol;
    i32 offset;
};
constexpr SStructMember kVectorMembers[] = {
    {NSymbolDetail::HashConst("x", CSymbol64::kEmpty), 0},
    {NSymbolDetail::HashConst("y", CSymbol64::kEmpty), 4},
    {NSymbolDetail::HashConst("z", CSymbol64::kEmpty), 8},
    {NSymbolDetail::HashConst("w", CSymbol64::kEmpty), 12},
};
constexpr SStructMember kRangeMembers[] = {
    {NSymbolDetail::HashConst("l", CSymbol64::kEmpty), 0},
    {NSymbolDetail::HashConst("h", CSymbol64::kEmpty), 4},
};

// A carriage return is not a blank here and becomes part of the hashed name.
bool IsPathBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n';
}

// The setter table: rows by pin type, columns by kind.
constexpr ScriptPinSetterFn kSetters[5][kScriptValueKindCount] = {
    // Real
    {&SetRealFromInteger, &Copy32, nullptr, nullptr, &SetRealFromBoolean, nullptr, nullptr},
    // Integer
    {&Copy32, &SetUnsignedFromReal, nullptr, nullptr, &SetIntegerFromBoolean, nullptr, nullptr},
    // SignedInteger
    {&Copy32, &SetIntegerFromReal, nullptr, nullptr, &SetIntegerFromBoolean, nullptr, nullptr},
    // Symbol
    {nullptr, nullptr, &Copy64, nullptr, nullptr, &SetSymbolFromStringPointer, &SetSymbolFromStringInline},
    // String
    {nullptr, nullptr, nullptr, nullptr, nullptr, &Copy64, &SetStringFromInline},
};
} // namespace

void SetRealFromInteger(void* data, i32 offset, const void* source)
{
    Store(data, offset, static_cast<f32>(Load<i32>(source)));
}

void SetIntegerFromReal(void* data, i32 offset, const void* source)
{
    // Truncation toward zero; NaN and values outside the signed 32-bit range give 0x80000000.
    const f32 value = Load<f32>(source);
    // Stays in place for NaN too, because both comparisons below are then false.
    i32 result = INT32_MIN;
    // -2147483904 is the next float below -2147483648, so the strict comparison still admits the
    // lowest 32-bit integer.
    if (value > -2147483904.0f && value < 2147483648.0f)
        result = static_cast<i32>(value);
    Store(data, offset, result);
}

void SetUnsignedFromReal(void* data, i32 offset, const void* source)
{
    // Truncation toward zero through a signed 64-bit value, keeping its low 32 bits; NaN and values outside the
    // signed 64-bit range give 0.
    const f32 value = Load<f32>(source);
    i64 wide = 0;
    // Keeps the cast defined. As an example, -1.0 becomes 64-bit -1, whose low half is 0xFFFFFFFF.
    if (value >= -9223372036854775808.0f && value < 9223372036854775808.0f)
        wide = static_cast<i64>(value);
    Store(data, offset, static_cast<u32>(static_cast<u64>(wide)));
}

void Copy32(void* data, i32 offset, const void* source)
{
    Store(data, offset, Load<u32>(source));
}

void Copy64(void* data, i32 offset, const void* source)
{
    Store(data, offset, Load<u64>(source));
}

void SetSymbolFromStringPointer(void* data, i32 offset, const void* source)
{
    // Here source holds a pointer to the text, while in the inline variant source is itself the
    // address of the first character.
    const char* text = Load<const char*>(source);
    Store(data, offset, CSymbol64::HashString(text, CSymbol64::kEmpty, 1));
}

void SetStringFromInline(void* data, i32 offset, const void* source)
{
    // Stores the address and not the characters, so the text must outlive every use of the pin.
    Store(data, offset, static_cast<const char*>(source));
}

void SetSymbolFromStringInline(void* data, i32 offset, const void* source)
{
    Store(data, offset, CSymbol64::HashString(static_cast<const char*>(source), CSymbol64::kEmpty, 1));
}

void SetIntegerFromBoolean(void* data, i32 offset, const void* source)
{
    Store(data, offset, static_cast<u32>(Load<u8>(source)));
}

void SetRealFromBoolean(void* data, i32 offset, const void* source)
{
    Store(data, offset, static_cast<f32>(Load<u8>(source)));
}

void ScriptEmptySetter(void*, i32, const void*) {}

ScriptPinSetterFn GetScriptPinSetter(EScriptPinType type, u32 kind)
{
    const u32 row = static_cast<u32>(type);
    // Both indices are checked before the table is read; a null cell marks a pair that does not
    // convert. The result is therefore always callable.
    if (row >= 5 || kind >= kScriptValueKindCount || kSetters[row][kind] == nullptr)
        return &ScriptEmptySetter;
    return kSetters[row][kind];
}

bool SScriptPinQuery::Init(const char* path)
{
    std::memset(this, 0, sizeof(*this));
    u64 dots = 0;
    for (const char* at = path; at != nullptr && *at != '\0'; ++at)
        dots += *at == '.' ? 1 : 0;
    // "a.b" gives 2 segments. "a..b" gives 3, but only two symbols are filled and the last slot
    // stays 0.
    segmentCount = dots + 1;
    allocator = GetCurrentAllocator();
    if (allocator == nullptr)
        return false;
    symbols = static_cast<u64*>(allocator->AllocateZeroed(segmentCount, sizeof(u64)));
    if (symbols == nullptr)
    {
        // Not every allocator zeroes; fall back to a plain block cleared here.
        symbols = static_cast<u64*>(allocator->Allocate(segmentCount * sizeof(u64)));
        if (symbols == nullptr)
            return false;
        std::memset(symbols, 0, segmentCount * sizeof(u64));
    }
    // Needs symbols and segmentCount already set, as the parser writes into the one and is bounded
    // by the other.
    ParseScriptPinPath(path, '.', this);
    cursor = 1;
    return true;
}

void SScriptPinQuery::Release()
{
    if (symbols != nullptr)
        allocator->Free(symbols);
    symbols = nullptr;
}

void ParseScriptPinPath(const char* path, char separator, SScriptPinQuery* query)
{
    if (path == nullptr)
        return;
    u64 filled = 0;
    const char* piece = path;
    for (;;)
    {
        const char* end = piece;
        while (*end != '\0' && *end != separator)
            ++end;
        const char* first = piece;
        const char* last = end;
        while (first < last && IsPathBlank(*first))
            ++first;
        while (last > first && IsPathBlank(last[-1]))
            --last;
        // The piece is not NUL-terminated at its trimmed end, so its length is passed to the hash.
        // From " pos . x " the symbols are those of "pos" and "x". The count check keeps writes
        // inside the array if a separator yields more pieces than there are dots.
        if (first < last && filled < query->segmentCount)
            query->symbols[filled++] =
                CSymbol64::HashString(first, CSymbol64::kEmpty, 1, static_cast<u64>(last - first));
        if (*end == '\0')
            return;
        piece = end + 1;
    }
}

ErrCode WalkScriptPins(SScriptPinQuery* query, const SScriptPinDesc* descriptor, u64 count, i32 base, u32 kind)
{
    for (u64 i = 0; i < count; ++i)
    {
        const SScriptPinDesc& pin = descriptor[i];
        // Read again for each entry because a structure match may have moved the cursor.
        const u64 segment = query->symbols[query->cursor - 1];
        if (pin.structure == EScriptPinStruct::None)
        {
            if (query->cursor == query->segmentCount && segment == pin.symbol)
            {
                *query->offsetOut = base + pin.offset;
                *query->setterOut = GetScriptPinSetter(pin.type, kind);
            }
            continue;
        }
        // A structure needs a further segment to name its member; this also keeps the cursor
        // within the array after the increment.
        if (query->cursor >= query->segmentCount || segment != pin.symbol)
            continue;
        // Later entries are compared with the next segment from here on. For "pos.x", a leaf named
        // "x" listed after structure "pos" would match as well and overwrite the member's result.
        ++query->cursor;
        const bool isRange = pin.structure == EScriptPinStruct::Range;
        const SStructMember* members = isRange ? kRangeMembers : kVectorMembers;
        // Relies on the enum order: Vector2 is 1 and has 2 members, Vector4 is 3 and has 4.
        const u64 memberCount = isRange ? 2 : static_cast<u64>(pin.structure) + 1;
        for (u64 m = 0; m < memberCount; ++m)
        {
            // A Vector3 pin at offset 16 with member "y" yields 16 + 4 = 20.
            if (query->cursor == query->segmentCount && query->symbols[query->cursor - 1] == members[m].symbol)
            {
                *query->offsetOut = base + pin.offset + members[m].offset;
                *query->setterOut = GetScriptPinSetter(EScriptPinType::Real, kind);
            }
        }
    }
    return kOk;
}

void InspectScriptPins(const SScriptPinDesc* descriptor, u64 count, const char* path, u32 kind, i32* offset,
                       ScriptPinSetterFn* setter)
{
    // The outputs stay untouched here, as they do when nothing matches, so the caller must give
    // them starting values.
    if (kind >= kScriptValueKindCount)
        return;
    SScriptPinQuery query;
    // A failed Init owns no array, so returning without Release leaks nothing.
    if (!query.Init(path))
        return;
    query.offsetOut = offset;
    query.setterOut = setter;
    CErrorScope scope;
    ErrCode code = WalkScriptPins(&query, descriptor, count, 0, kind);
    if (code != kOk)
        ReleaseError(&code);
    query.Release();
}
} // namespace NZyrEngine
