/*
 * Splits a command line into arguments and answers questions about its options. Parse stores the
 * arguments in order and adds, for each option, a pair of name hash and argument position. It
 * sorts these pairs at the end, which lets FindIndex use a binary search. The parameters of an
 * option are not recorded: CountParams finds them by walking the arguments that follow it, and the
 * typed getters reach them through FindParam.
 */
#include "containers/main_args.h"

#include "containers/error.h"
#include "containers/text.h"

namespace NZyrEngine
{
namespace
{
constexpr u8 kEnDash = 0x96;

inline bool IsDigitChar(char ch)
{
    return ch >= '0' && ch <= '9';
}

// Space and the control bytes 0x01..0x1F separate arguments; bytes 0x80 and above do not.
inline bool IsSeparator(char ch)
{
    const auto byte = static_cast<u8>(ch);
    return byte >= 0x01 && byte <= 0x20;
}
} // namespace

// The cast matters where char is signed: the byte 0x96 would then be negative and never equal the
// constant.
bool CMainArgs::IsPrefixChar(char ch)
{
    return ch == '-' || ch == '+' || static_cast<u8>(ch) == kEnDash;
}

// The digit test lets negative numbers pass as values: "-5" is not an option, while "-fps" and a
// lone "-" are.
bool CMainArgs::LooksLikeOption(const char* text)
{
    return text != nullptr && IsPrefixChar(text[0]) && !IsDigitChar(text[1]);
}

CSymbol64 CMainArgs::OptionSymbol(const char* text, u64 length)
{
    // All leading prefix characters are skipped, so "-fps", "--fps" and "+fps" give the same
    // symbol.
    u64 skipped = 0;
    while (skipped < length && IsPrefixChar(text[skipped]))
        ++skipped;
    return CSymbol64(CSymbol64::HashString(text + skipped, CSymbol64::kEmpty, 0, length - skipped));
}

CMainArgs::CMainArgs() : options(kDefaultArrayGrowStep) {}

CMainArgs::~CMainArgs()
{
    Clear();
}

bool CMainArgs::AddArgument(const char* start, u64 length, bool isOption)
{
    // Only the stored text is cut to the maximum length; the option's symbol below is made from
    // the full length.
    const i64 index = arguments.Add(start, length < kMaxArgumentLength ? length : kMaxArgumentLength);
    if (index < 0)
        return false;
    if (!isOption)
        return true;
    const SKeyValuePair entry = {OptionSymbol(start, length).Signed(), static_cast<u64>(index)};
    if (options.Add(entry) == nullptr)
        return false;
    flags |= kOptionsUnsorted;
    return true;
}

// Adds to what is already stored, so a second call extends the list unless Clear comes first.
void CMainArgs::Parse(const char* text)
{
    if (text == nullptr)
        return;
    const char* cursor = text;
    while (*cursor != '\0')
    {
        while (IsSeparator(*cursor))
            ++cursor;
        if (*cursor == '\0')
            break;
        bool added = false;
        if (*cursor == '"' || *cursor == '[')
        {
            // Quoted or bracketed: one argument up to the closing character (or the end), never an option.
            const char closing = *cursor == '"' ? '"' : ']';
            const char* start = cursor + 1;
            const char* end = start;
            while (*end != '\0' && *end != closing)
                ++end;
            // The closing character is left out of the argument and skipped by the cursor. Without
            // one, the argument runs to the end of the text.
            added = AddArgument(start, static_cast<u64>(end - start), false);
            cursor = *end == closing ? end + 1 : end;
        }
        else
        {
            // Plain: runs up to the next space; tabs and other control bytes inside it are kept.
            const char* end = cursor;
            // Quotes count only at the start of an argument, so name="a b" splits into name="a and
            // b".
            while (*end != '\0' && *end != ' ')
                ++end;
            added = AddArgument(cursor, static_cast<u64>(end - cursor), LooksLikeOption(cursor));
            cursor = end;
        }
        // Out of memory: stop rather than index later arguments at the wrong positions.
        if (!added)
            break;
    }
    // Also reached after running out of memory, so that the options stored up to then can still be
    // searched.
    if ((flags & kOptionsUnsorted) && !options.IsEmpty())
        SortKeyValuePairs(options.Data(), options.Count());
    flags &= ~kOptionsUnsorted;
}

void CMainArgs::Clear()
{
    options.Free();
    arguments.Clear();
    flags = 0;
}

// Returns the option's position among the arguments, not among the sorted pairs. When an option
// was given twice, the result is whichever pair the search meets first.
i64 CMainArgs::FindIndex(CSymbol64 symbol) const
{
    const i64 key = symbol.Signed();
    u64 lo = 0;
    u64 hi = options.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        const i64 probe = options[mid].key;
        if (probe == key)
            return static_cast<i64>(options[mid].value);
        if (probe < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

i64 CMainArgs::Find(const char* text) const
{
    if (text == nullptr)
        return -1;
    return FindIndex(OptionSymbol(text));
}

u64 CMainArgs::CountParams(i64 index) const
{
    u64 params = 0;
    // For "-res 1920 1080 -fast" the option at index 0 has 2 parameters, because the walk stops at
    // "-fast".
    for (u64 j = static_cast<u64>(index) + 1; j < arguments.Count() && !LooksLikeOption(arguments.Get(j)); ++j)
        ++params;
    return params;
}

i64 CMainArgs::GetParamCount(CSymbol64 symbol) const
{
    const i64 index = FindIndex(symbol);
    // A missing option gives -1, which keeps it apart from one that is present without parameters,
    // which gives 0.
    if (index < 0)
        return -1;
    return static_cast<i64>(CountParams(index));
}

int CMainArgs::IsSet(const char* text) const
{
    if (text == nullptr)
        return 0;
    const CSymbol64 symbol = OptionSymbol(text);
    const i64 index = FindIndex(symbol);
    if (index < 0)
        return 0;
    // An option with no parameter counts as on. Otherwise its first parameter decides, so "-vsync
    // 0" gives 0.
    if (CountParams(index) == 0)
        return 1;
    int value = 1;
    // An error is not passed on to the caller, so it has to be released here; value then keeps its
    // 1.
    ErrCode code = GetBool(symbol, &value, 0);
    if (code != 0)
        ReleaseError(&code);
    return value;
}

ErrCode CMainArgs::FindParam(CSymbol64 symbol, i64 paramIndex, const char** out) const
{
    const i64 index = FindIndex(symbol);
    if (index < 0)
        return ZYR_RAISE_BASIC("MainArgs: Argument not found.");
    // The sign is tested before the cast, which would turn a negative index into a huge one. For
    // "-res 1920 1080" at index 0, parameter 1 is argument 0 + 1 + 1 = 2, "1080".
    if (paramIndex >= 0 && static_cast<u64>(paramIndex) < CountParams(index))
    {
        *out = arguments.Get(index + paramIndex + 1);
        return 0;
    }
    return ZYR_RAISE_BASIC("MainArgs: parameter index greater than parameter count");
}

ErrCode CMainArgs::GetString(CSymbol64 symbol, const char** out, i64 paramIndex) const
{
    const char* param = nullptr;
    const ErrCode code = FindParam(symbol, paramIndex, &param);
    if (code == 0 && out != nullptr)
        *out = param;
    return code;
}

ErrCode CMainArgs::GetBool(CSymbol64 symbol, int* out, i64 paramIndex) const
{
    const char* param = nullptr;
    const ErrCode code = FindParam(symbol, paramIndex, &param);
    // Looks at the first character only: "0", "false" and "F" give 0, and anything else, "no" and
    // "off" included, gives 1.
    if (code == 0 && out != nullptr)
        *out = (param[0] == '0' || param[0] == 'F' || param[0] == 'f') ? 0 : 1;
    return code;
}

ErrCode CMainArgs::GetInt(CSymbol64 symbol, int* out, i64 paramIndex) const
{
    const char* param = nullptr;
    const ErrCode code = FindParam(symbol, paramIndex, &param);
    // Keeps the low 32 bits instead of limiting the value, so "4294967295" becomes -1. A null out
    // makes the call a mere check that the parameter exists.
    if (code == 0 && out != nullptr)
        *out = static_cast<int>(static_cast<u32>(static_cast<u64>(StrToInt64(param, 10))));
    return code;
}

ErrCode CMainArgs::GetInt(const char* text, int* out, i64 paramIndex) const
{
    if (text == nullptr)
        return ZYR_RAISE_BASIC("MainArgs: Argument passed is null");
    return GetInt(OptionSymbol(text), out, paramIndex);
}
} // namespace NZyrEngine
