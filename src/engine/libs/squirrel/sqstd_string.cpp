// String library: printf-style format, stripping, splitting, escaping and prefix/suffix tests.
#include "squirrel/sq_native.h"
#include "squirrel/sqstdlib.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
using namespace NSqNative;


// Appends one conversion through snprintf: `pattern` is one complete printf conversion.
template <typename T>
void AppendFormatted(SqVec<char>& out, const char* pattern, T value)
{
    int n = std::snprintf(nullptr, 0, pattern, value);
    if (n <= 0)
        return;
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, pattern, value);
    out.resize(at + static_cast<std::size_t>(n));
}

// format(fmt, ...): %[-+ #0][width][.precision] then d i x X o u c (integers), f e E g G (floats),
// s (strings; other values through their text) or %%. Anything else, a missing argument or a
// wrong kind is an error; width and precision stop at two digits (99), so no piece is unbounded.
SQInteger StringFormat(HSQUIRRELVM v)
{
    SSqString* fmt;
    if (ArgCount(v) < 2 || !StringArg(v, 1, fmt))
        return ArgCount(v) < 2 ? Error(v, "wrong number of parameters") : SQ_ERROR;
    SqVec<char> out;
    SQInteger next = 2;
    const char* s = fmt->m_chars;
    const char* end = s + fmt->m_length;
    while (s < end)
    {
        if (*s != '%')
        {
            out.push_back(*s++);
            continue;
        }
        if (s + 1 < end && s[1] == '%')
        {
            out.push_back('%');
            s += 2;
            continue;
        }
        char pattern[32];
        std::size_t n = 0;
        pattern[n++] = *s++;
        while (s < end && std::strchr("-+ #0", *s) && n < 8)
            pattern[n++] = *s++;
        int digits = 0;
        while (s < end && std::isdigit(static_cast<unsigned char>(*s)))
        {
            if (++digits > 2)
                return Error(v, "width or precision too long");
            pattern[n++] = *s++;
        }
        if (s < end && *s == '.')
        {
            pattern[n++] = *s++;
            digits = 0;
            while (s < end && std::isdigit(static_cast<unsigned char>(*s)))
            {
                if (++digits > 2)
                    return Error(v, "width or precision too long");
                pattern[n++] = *s++;
            }
        }
        if (s >= end)
            return Error(v, "invalid format");
        char conversion = *s++;
        if (next >= ArgCount(v))
            return Error(v, "not enough parameters for the given format string");
        SSqValue arg = Arg(v, next++);
        switch (conversion)
        {
        case 'd':
        case 'i':
        case 'x':
        case 'X':
        case 'o':
        case 'u':
        case 'c':
            if (!arg.IsNumeric())
                return Error(v, "integer expected for the given format string");
            if (conversion == 'c')
            {
                pattern[n++] = 'c';
                pattern[n] = 0;
                AppendFormatted(out, pattern, static_cast<int>(static_cast<unsigned char>(arg.ToInteger())));
                break;
            }
            pattern[n++] = 'l';
            pattern[n++] = 'l';
            pattern[n++] = conversion;
            pattern[n] = 0;
            AppendFormatted(out, pattern, static_cast<long long>(arg.ToInteger()));
            break;
        case 'f':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            if (!arg.IsNumeric())
                return Error(v, "float expected for the given format string");
            pattern[n++] = conversion;
            pattern[n] = 0;
            AppendFormatted(out, pattern, static_cast<double>(arg.ToFloat()));
            break;
        case 's':
        {
            SSqValue text = v->ToString(arg);
            pattern[n++] = 's';
            pattern[n] = 0;
            AppendFormatted(out, pattern, text.m_string->m_chars);
            break;
        }
        default: return Error(v, "invalid format");
        }
    }
    return Return(v, v->m_shared->String(out.data(), static_cast<SQInteger>(out.size())));
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Shared by strip, lstrip and rstrip: drops white space from the chosen ends.
SQInteger StripEnds(HSQUIRRELVM v, bool left, bool right)
{
    SSqString* str;
    if (!Arity(v, 1, 1) || !StringArg(v, 1, str))
        return SQ_ERROR;
    const char* from = str->m_chars;
    const char* to = from + str->m_length;
    while (left && from < to && IsBlank(*from))
        ++from;
    while (right && to > from && IsBlank(to[-1]))
        --to;
    return Return(v, v->m_shared->String(from, to - from));
}
SQInteger StringStrip(HSQUIRRELVM v) { return StripEnds(v, true, true); }
SQInteger StringLStrip(HSQUIRRELVM v) { return StripEnds(v, true, false); }
SQInteger StringRStrip(HSQUIRRELVM v) { return StripEnds(v, false, true); }

// split(str, separators): the pieces between any of the separator characters; empty ones are kept, except an
// empty last piece (so a text ending in a separator, or an empty text, gives no piece for its end).
SQInteger StringSplit(HSQUIRRELVM v)
{
    SSqString* str;
    SSqString* separators;
    if (!Arity(v, 2, 2) || !StringArg(v, 1, str) || !StringArg(v, 2, separators))
        return SQ_ERROR;
    SSqValue result(SSqArray::Make(v->m_shared));
    const char* piece = str->m_chars;
    const char* end = piece + str->m_length;
    for (const char* c = piece; c <= end; ++c)
    {
        if (c == end ? c > piece
                     : std::memchr(separators->m_chars, *c, static_cast<std::size_t>(separators->m_length)) != nullptr)
        {
            result.m_array->m_items.push_back(v->m_shared->String(piece, c - piece));
            piece = c + 1;
        }
    }
    return Return(v, result);
}

// escape(str): the string as a script literal's body would write it: quotes and backslashes escaped by name,
// every byte outside printable ASCII (control characters included) as \xNN.
SQInteger StringEscape(HSQUIRRELVM v)
{
    SSqString* str;
    if (!Arity(v, 1, 1) || !StringArg(v, 1, str))
        return SQ_ERROR;
    SqVec<char> out;
    for (SQInteger i = 0; i < str->m_length; ++i)
    {
        unsigned char c = static_cast<unsigned char>(str->m_chars[i]);
        const char* named = nullptr;
        switch (c)
        {
        case '\\': named = "\\\\"; break;
        case '"': named = "\\\""; break;
        case '\'': named = "\\'"; break;
        default: break;
        }
        if (named)
            out.insert(out.end(), named, named + 2);
        else if (c < 0x20 || c >= 0x7f)
        {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out.insert(out.end(), hex, hex + 4);
        }
        else
            out.push_back(static_cast<char>(c));
    }
    return Return(v, v->m_shared->String(out.data(), static_cast<SQInteger>(out.size())));
}

// Shared by startswith and endswith.
SQInteger StringAffix(HSQUIRRELVM v, bool atStart)
{
    SSqString* str;
    SSqString* affix;
    if (!Arity(v, 2, 2) || !StringArg(v, 1, str) || !StringArg(v, 2, affix))
        return SQ_ERROR;
    bool match = affix->m_length <= str->m_length &&
                 std::memcmp(str->m_chars + (atStart ? 0 : str->m_length - affix->m_length), affix->m_chars,
                             static_cast<std::size_t>(affix->m_length)) == 0;
    return Return(v, SSqValue::Bool(match));
}
SQInteger StringStartsWith(HSQUIRRELVM v) { return StringAffix(v, true); }
SQInteger StringEndsWith(HSQUIRRELVM v) { return StringAffix(v, false); }
} // namespace
} // namespace NZyrEngine

SQRESULT sqstd_register_stringlib(HSQUIRRELVM v)
{
    using namespace NZyrEngine;
    using namespace NZyrEngine::NSqNative;
    SSqTable* target = LibraryTarget(v, "string");
    if (!target)
        return SQ_ERROR;
    MakeTable(v,
              {{"format", StringFormat},
               {"strip", StringStrip},
               {"lstrip", StringLStrip},
               {"rstrip", StringRStrip},
               {"split", StringSplit},
               {"escape", StringEscape},
               {"startswith", StringStartsWith},
               {"endswith", StringEndsWith}},
              target);
    return SQ_OK;
}
