/*
 * Hashes names byte by byte into 64-bit symbols and holds the process-wide lookup table and debug
 * hooks. BuildProcessTable must run before the first HashString call, since a zero table can give
 * values that differ from the build-time ZYR_SYM constants.
 */
#include "containers/symbol64.h"

namespace NZyrEngine
{
namespace
{
u64 g_hashTable[256];
void* g_contextA = nullptr;
SymbolNameHookFn g_nameHook = nullptr;
void* g_contextB = nullptr;
SymbolRecordHookFn g_recordHook = nullptr;
} // namespace

u64 CSymbol64::HashString(const char* text, u64 seed, int recordName, u64 maxLength, int hookFlag)
{
    if (text == nullptr || text[0] == '\0')
        return seed;
    u64 h = seed;
    // The byte shifted out at the top picks the table entry mixed back in, as in HashConst, so the
    // two must change together. The running value is the whole state: hashing "b" with the hash of
    // "a" as seed equals hashing "ab", which Extend relies on.
    for (u64 taken = 0; taken < maxLength && text[taken] != '\0'; ++taken)
        h = (h << 8) ^ g_hashTable[h >> 56] ^ NSymbolDetail::FoldByte(text[taken]);
    if (recordName != 0 && g_recordHook != nullptr)
        g_recordHook(h, text, seed, maxLength, hookFlag);
    return h;
}

CSymbol64 CSymbol64::Extend(CSymbol64 prefix, const char* text, int recordName)
{
    return CSymbol64(HashString(text, prefix.Value(), recordName, kNoLimit, 1));
}

const char* CSymbol64::ToString(CSymbol64 symbol)
{
    // Without a name hook even the invalid symbol gives an empty string.
    if (g_nameHook == nullptr || symbol.Value() == kEmpty)
        return "";
    if (symbol.Value() == kInvalid)
        return "Invalid Symbol";
    const char* name = g_nameHook(symbol.Value());
    return name != nullptr ? name : "";
}

void CSymbol64::BuildHashTable(u64* table)
{
    for (u32 i = 0; i < 256; ++i)
        table[i] = NSymbolDetail::TableEntry(i);
}

void CSymbol64::BuildProcessTable()
{
    BuildHashTable(g_hashTable);
}

const u64* CSymbol64::GetProcessTable()
{
    return g_hashTable;
}

void* GetSymbolDebugContextA()
{
    return g_contextA;
}

SymbolNameHookFn GetSymbolNameHook()
{
    return g_nameHook;
}

void* GetSymbolDebugContextB()
{
    return g_contextB;
}

SymbolRecordHookFn GetSymbolRecordHook()
{
    return g_recordHook;
}

void SetSymbolDebugMethods(void* contextA, void* contextB, SymbolNameHookFn nameHook, SymbolRecordHookFn recordHook)
{
    g_contextA = contextA;
    g_contextB = contextB;
    g_nameHook = nameHook;
    g_recordHook = recordHook;
}
} // namespace NZyrEngine
