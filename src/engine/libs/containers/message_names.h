#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// A sorted table from message symbol to the message type's name, for logs.
// Names are kept by pointer and must live as long as the table.
class CMessageNameTable
{
public:
    static constexpr u64 kCapacity = 1024;

    struct SEntry
    {
        i64 symbol;
        const char* name;
    };

    // An empty table: every entry holds the empty symbol.
    constexpr CMessageNameTable()
    {
        for (SEntry& entry : m_entries)
            entry = {-1, nullptr};
    }

    // Inserts (symbol, name) at its place in signed symbol order; false, table unchanged, when it is full or name
    // is null.
    bool Register(u64 symbol, const char* name);
    // True with the registered name of symbol; false with "<unknown>" when it is not registered.
    bool Find(u64 symbol, const char** name) const;
    // Entries in use.
    u64 Count() const { return m_count; }
    // Entry index, in ascending symbol order.
    const SEntry& GetEntry(u64 index) const { return m_entries[index]; }

private:
    SEntry m_entries[kCapacity];
    u64 m_count = 0;
};

// Registers a message name in the process-wide table; false when it is full or name is null.
bool RegisterMessageName(u64 symbol, const char* name);
// True with the process-wide registered name of symbol; false with "<unknown>" when it is not registered.
bool GetMessageName(u64 symbol, const char** name);
// The registered name of symbol, or "<unknown>".
const char* MessageNameOf(u64 symbol);
// Registered message names in the process-wide table.
u64 GetMessageNameCount();

// Registers a message name from a static initialiser, before the program's main function runs.
struct SMessageNameRegistration
{
    SMessageNameRegistration(CSymbol64 symbol, const char* name) { RegisterMessageName(symbol.Value(), name); }
};
} // namespace NZyrEngine

// Registers the name of a message type under the symbol of that name: ZYR_REGISTER_MESSAGE_NAME(SQorServerEndGame).
#define ZYR_REGISTER_MESSAGE_NAME(type)                                                                                \
    static const ::NZyrEngine::SMessageNameRegistration g_messageName_##type(ZYR_SYM(#type), #type)
