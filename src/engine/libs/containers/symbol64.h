#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Name-lookup hook: returns the name of a symbol.
using SymbolNameHookFn = const char* (*)(u64 symbol);
// Name-record hook: told of every hashed text whose name was asked to be recorded.
using SymbolRecordHookFn = void (*)(u64 hash, const char* text, u64 seed, u64 maxLength, int hookFlag);

namespace NSymbolDetail
{
constexpr u64 kMultiplier = 0x95AC9329AC4BC9B5ull;

constexpr u64 TableEntry(u32 index)
{
    u64 value = 0;
    for (u32 bit = 0; bit < 8; ++bit)
        if ((index >> bit) & 1u)
            value ^= kMultiplier << (bit + 1);
    return value;
}

constexpr u64 FoldByte(char ch)
{
    if (ch >= 'A' && ch <= 'Z')
        ch = static_cast<char>(ch + 0x20);
    return static_cast<u64>(static_cast<i64>(static_cast<signed char>(ch)));
}

// The hash evaluated without the run-time table, for build-time constants.
constexpr u64 HashConst(const char* text, u64 seed)
{
    u64 h = seed;
    if (text == nullptr)
        return h;
    for (; *text != '\0'; ++text)
        h = (h << 8) ^ TableEntry(static_cast<u32>(h >> 56)) ^ FoldByte(*text);
    return h;
}
} // namespace NSymbolDetail

// A 64-bit hash of a name, case-insensitive for 'A'..'Z' only. -1 is the
// empty symbol (and the default seed), 0 the invalid one.
class CSymbol64
{
public:
    static constexpr u64 kEmpty = ~0ull;
    static constexpr u64 kInvalid = 0;
    static constexpr u64 kNoLimit = ~0ull;

    constexpr CSymbol64() : m_value(kEmpty) {}
    // Stores a precomputed 64-bit value.
    constexpr explicit CSymbol64(u64 value) : m_value(value) {}

    // Hashes up to maxLength bytes of text continuing from seed; may record the name through the hook.
    static u64 HashString(const char* text, u64 seed = kEmpty, int recordName = 0, u64 maxLength = kNoLimit,
                          int hookFlag = 1);
    // The symbol of prefix's name followed by text.
    static CSymbol64 Extend(CSymbol64 prefix, const char* text, int recordName = 0);
    // Display name of a symbol: empty unless a name-lookup hook is installed.
    static const char* ToString(CSymbol64 symbol);
    // Fills a 256-entry table by the symbol hash's rule.
    static void BuildHashTable(u64* table);
    // Builds the process-wide table; run once, first in the memory system's start-up.
    static void BuildProcessTable();
    // The process-wide table (zero until BuildProcessTable ran).
    static const u64* GetProcessTable();

    // Symbol of text, as a build-time constant.
    static consteval CSymbol64 Const(const char* text) { return CSymbol64(NSymbolDetail::HashConst(text, kEmpty)); }

    constexpr u64 Value() const { return m_value; }
    constexpr i64 Signed() const { return static_cast<i64>(m_value); }
    constexpr bool IsEmpty() const { return m_value == kEmpty; }
    constexpr bool operator==(const CSymbol64& other) const = default;

private:
    u64 m_value;
};

static_assert(sizeof(CSymbol64) == 8);

// The four process-wide symbol debug values (null for the whole run unless installed).
void* GetSymbolDebugContextA();
SymbolNameHookFn GetSymbolNameHook();
void* GetSymbolDebugContextB();
SymbolRecordHookFn GetSymbolRecordHook();
// Installs the symbol debug values, as a plug-in module does with its host's.
void SetSymbolDebugMethods(void* contextA, void* contextB, SymbolNameHookFn nameHook, SymbolRecordHookFn recordHook);
} // namespace NZyrEngine

// Build-time symbol of a name: ZYR_SYM("Engine").
#define ZYR_SYM(text) (::NZyrEngine::CSymbol64::Const(text))
