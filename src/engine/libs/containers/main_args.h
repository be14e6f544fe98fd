#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/sort.h"
#include "containers/string_table.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// The program's command line split into arguments. Arguments that are options
// ('-', '+' or the byte 0x96 followed by a non-digit) are indexed by the symbol
// of their name, so lookups compare 64-bit symbols and ignore ASCII case.
// The parameters of an option are the arguments that follow it up to the next
// one that looks like an option.
class CMainArgs
{
public:
    // Bit of flags: options were added since the option table was last sorted.
    static constexpr u32 kOptionsUnsorted = 1u << 0;
    // Longest argument text kept, in characters; option names are hashed in full.
    static constexpr u64 kMaxArgumentLength = 255;

    CStringTable arguments;
    CArray<SKeyValuePair> options;
    u32 flags = 0;

    // An empty command line whose storage comes from the thread's current allocator.
    CMainArgs();
    // Clears the arguments and frees their storage.
    ~CMainArgs();
    CMainArgs(const CMainArgs&) = delete;
    CMainArgs& operator=(const CMainArgs&) = delete;

    // Splits text into arguments and appends them after any already parsed; null does nothing.
    void Parse(const char* text);
    // Forgets every argument and option and frees their storage.
    void Clear();

    // Argument index of the option with this name symbol, or -1 when absent.
    i64 FindIndex(CSymbol64 symbol) const;
    // Argument index of the option named by text after its leading prefix characters, or -1 (also for null).
    i64 Find(const char* text) const;
    // Number of parameters that follow the option, or -1 when the option is absent.
    i64 GetParamCount(CSymbol64 symbol) const;
    // 0 when the option is absent, 1 when it has no parameter, else GetBool of its first parameter.
    int IsSet(const char* text) const;

    // Points *out at parameter paramIndex (0 = first after the option); 0 or an error code (*out unchanged).
    ErrCode GetString(CSymbol64 symbol, const char** out, i64 paramIndex) const;
    // Reads parameter paramIndex as 0 when it starts with '0', 'F' or 'f', else 1; 0 or an error code.
    ErrCode GetBool(CSymbol64 symbol, int* out, i64 paramIndex) const;
    // Reads parameter paramIndex as a decimal (or "0x" hexadecimal) integer, low 32 bits; 0 or an error code.
    ErrCode GetInt(CSymbol64 symbol, int* out, i64 paramIndex) const;
    // GetInt for the option named by text after its leading prefix characters; null text is an error.
    ErrCode GetInt(const char* text, int* out, i64 paramIndex) const;

    // Number of arguments, the program's path (argument 0 of an OS command line) included.
    u32 GetArgCount() const { return arguments.Count(); }
    // Text of argument index, cut to 255 characters; "" outside the table.
    const char* GetArg(i64 index) const { return arguments.Get(index); }

    // True for the characters that introduce an option: '-', '+' and the byte 0x96.
    static bool IsPrefixChar(char ch);
    // True when text starts with a prefix character followed by anything but a decimal digit.
    static bool LooksLikeOption(const char* text);
    // Symbol of the option name in text after all its leading prefix characters, over at most length characters.
    static CSymbol64 OptionSymbol(const char* text, u64 length = CSymbol64::kNoLimit);

private:
    bool AddArgument(const char* start, u64 length, bool isOption);
    u64 CountParams(i64 index) const;
    ErrCode FindParam(CSymbol64 symbol, i64 paramIndex, const char** out) const;
};
} // namespace NZyrEngine
