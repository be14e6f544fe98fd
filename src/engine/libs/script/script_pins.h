// Pin binding: how a compiled module finds where a node parameter lives in
// the node's data block and how a value of a given kind is stored there.
//
// Each node has a pin descriptor, an ordered list of leaf pins {name, offset,
// type} and structure pins {name, offset, structure of Real members}. An
// inspector splits the dotted path into symbols (blanks, TAB and LF trimmed
// from every piece, empty pieces dropped) and walks the whole descriptor: a
// leaf matches when the cursor is at the last segment and the names agree; a
// structure whose name matches the current segment moves the cursor on (it
// never moves back) and tests its members. Every match overwrites the last,
// so the last match wins. The setter follows from the pin type and the kind;
// a kind that the type does not accept keeps the offset with the empty setter.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "script/script_context.h"

namespace NZyrEngine
{
class CAllocator;

// Representation of a value handed to a setter (also the type code of expression reads and writes).
enum class EScriptValueKind : u32
{
    Integer = 0,       // 32-bit signed integer
    Real = 1,          // 32-bit float
    Symbol = 2,        // 64-bit symbol
    Reserved = 3,      // accepted by no pin type
    Boolean = 4,       // one byte, 0 or 1
    StringPointer = 5, // pointer to a NUL-terminated string
    StringInline = 6,  // the first character of a NUL-terminated string
};
constexpr u32 kScriptValueKindCount = 7;

// Storage type of a leaf pin.
enum class EScriptPinType : u8
{
    Real,          // 32-bit float
    Integer,       // 32-bit integer; reals convert through 64 bits (unsigned wrap)
    SignedInteger, // 32-bit signed integer; reals saturate to 0x80000000
    Symbol,        // 64-bit symbol
    String,        // pointer to a NUL-terminated string
};

// Structure of Real members behind a structure pin; None marks a leaf pin.
enum class EScriptPinStruct : u8
{
    None,
    Vector2, // x 0, y 4
    Vector3, // x 0, y 4, z 8
    Vector4, // x 0, y 4, z 8, w 12
    Range,   // l 0, h 4
};

// One descriptor entry: a leaf pin (structure None) or a structure pin.
struct SScriptPinDesc
{
    u64 symbol;
    i32 offset;
    EScriptPinType type;
    EScriptPinStruct structure;
};

// A leaf pin entry, its name hashed at build time.
consteval SScriptPinDesc ScriptPin(const char* name, i32 offset, EScriptPinType type)
{
    return {NSymbolDetail::HashConst(name, CSymbol64::kEmpty), offset, type, EScriptPinStruct::None};
}
// A structure pin entry.
consteval SScriptPinDesc ScriptStructPin(const char* name, i32 offset, EScriptPinStruct structure)
{
    return {NSymbolDetail::HashConst(name, CSymbol64::kEmpty), offset, EScriptPinType::Real, structure};
}

// The pin setters.
void SetRealFromInteger(void* data, i32 offset, const void* source);
void SetIntegerFromReal(void* data, i32 offset, const void* source);
void SetUnsignedFromReal(void* data, i32 offset, const void* source);
void Copy32(void* data, i32 offset, const void* source);
void Copy64(void* data, i32 offset, const void* source);
void SetSymbolFromStringPointer(void* data, i32 offset, const void* source);
void SetStringFromInline(void* data, i32 offset, const void* source);
void SetSymbolFromStringInline(void* data, i32 offset, const void* source);
void SetIntegerFromBoolean(void* data, i32 offset, const void* source);
void SetRealFromBoolean(void* data, i32 offset, const void* source);
// The setter of unbound pins: stores nothing.
void ScriptEmptySetter(void* data, i32 offset, const void* source);

// The setter that stores a value of kind into a pin of type; the empty setter where the type does not accept it.
ScriptPinSetterFn GetScriptPinSetter(EScriptPinType type, u32 kind);

// The path of one inspector call split into segment symbols.
struct SScriptPinQuery
{
    CAllocator* allocator;
    u64* symbols;
    // 1-based index of the segment being matched.
    u64 cursor;
    // Dots in the path plus 1; empty pieces add no symbol, and the slots they leave at the end stay 0.
    u64 segmentCount;
    i32* offsetOut;
    ScriptPinSetterFn* setterOut;

    // Builds the query from path (null counts as empty) with the calling thread's current allocator; false when
    // the symbol array cannot be had (the query then owns nothing).
    bool Init(const char* path);
    // Frees the symbol array.
    void Release();
};

// Fills query->symbols from path: one symbol per non-empty trimmed piece between separators, in order.
void ParseScriptPinPath(const char* path, char separator, SScriptPinQuery* query);
// Walks count entries of descriptor with base offset base and kind, writing every match through the query.
ErrCode WalkScriptPins(SScriptPinQuery* query, const SScriptPinDesc* descriptor, u64 count, i32 base, u32 kind);
// The inspector over a descriptor: kinds above 6 bind nothing; otherwise builds the query and walks.
void InspectScriptPins(const SScriptPinDesc* descriptor, u64 count, const char* path, u32 kind, i32* offset,
                       ScriptPinSetterFn* setter);

// A node's inspector over a descriptor array known at build time.
template <const auto& TDescriptor>
void InspectScriptPinsOf(u64, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter)
{
    InspectScriptPins(TDescriptor, sizeof(TDescriptor) / sizeof(TDescriptor[0]), path, kind, offset, setter);
}
} // namespace NZyrEngine
