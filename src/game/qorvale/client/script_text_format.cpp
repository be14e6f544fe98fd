/*
 * Expands script-written format strings without handing them to the C library, so a conversion
 * that does not fit its argument cannot read a wrong one. FormatScriptText copies plain runs,
 * parses one conversion at a time and checks it against the next argument's kind. Strings are
 * padded by hand; integers go through snprintf with a format rebuilt from the parsed parts. Output
 * passes through SOutput, which cuts it to the buffer and keeps it terminated.
 */
#include "game/qorvale/client/script_text_format.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// An output that keeps what fits and stays zero-terminated.
struct SOutput
{
    char* out;
    u64 capacity;
    u64 length = 0;

    void Put(const char* text, u64 size)
    {
        // One byte is held back for the terminator: a capacity of 4 stores three characters, and a
        // capacity of 0 stores nothing.
        for (u64 i = 0; i < size && length + 1 < capacity; ++i)
            out[length++] = text[i];
        if (capacity != 0)
            out[length] = '\0';
    }
};

bool IsFlag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

u64 FormatScriptText(char* out, u64 capacity, const char* format, const SScriptTextArg* args, u32 count)
{
    SOutput output{out, capacity};
    if (capacity != 0)
        out[0] = '\0';
    if (format == nullptr)
        return 0;
    u32 next = 0;
    const char* p = format;
    while (*p != '\0')
    {
        if (*p != '%')
        {
            const char* run = p;
            while (*p != '\0' && *p != '%')
                ++p;
            output.Put(run, static_cast<u64>(p - run));
            continue;
        }
        if (p[1] == '%')
        {
            output.Put("%", 1);
            p += 2;
            continue;
        }
        // Scan one conversion: flags, width (digits only: a '*' would take an argument), length, letter.
        const char* start = p++;
        char flags[8] = {};
        u32 flagCount = 0;
        while (IsFlag(*p))
        {
            // Surplus flags are read past but dropped, which leaves the last byte of the array as
            // terminator.
            if (flagCount < sizeof(flags) - 1)
                flags[flagCount++] = *p;
            ++p;
        }
        u32 width = 0;
        while (IsDigit(*p))
        {
            // Growth stops once the width reaches 1000, so a long digit run cannot overflow: 12345
            // stays at 1234. Integers are limited further to 999 below.
            width = width < 1000 ? width * 10 + static_cast<u32>(*p - '0') : width;
            ++p;
        }
        while (*p == 'h' || *p == 'l' || *p == 'z' || *p == 'j' || *p == 't')
            ++p;
        // Precision is not parsed, so "%.2f" stops at the dot: "%." is copied as text and takes an
        // argument's place, then "2f" follows as plain text.
        const char letter = *p;
        const bool integer = letter == 'd' || letter == 'i' || letter == 'u' || letter == 'x' || letter == 'X';
        const bool text = letter == 's';
        const SScriptTextArg* arg = next < count ? &args[next] : nullptr;
        const bool matches = arg != nullptr && ((integer && arg->text == nullptr) || (text && arg->text != nullptr));
        // A text ending inside a conversion stays on its terminator, so the loop ends after the
        // fragment is copied.
        if (letter != '\0')
            ++p;
        // Every conversion takes its argument's place, matched or not, so that the ones after it keep theirs.
        if (letter != '\0')
            ++next;
        if (!matches)
        {
            output.Put(start, static_cast<u64>(p - start));
            continue;
        }
        if (arg->text != nullptr)
        {
            const u64 textLength = std::strlen(arg->text);
            const u64 pad = width > textLength ? width - textLength : 0;
            const bool left = std::strchr(flags, '-') != nullptr;
            for (u64 i = 0; !left && i < pad; ++i)
                output.Put(" ", 1);
            output.Put(arg->text, textLength);
            for (u64 i = 0; left && i < pad; ++i)
                output.Put(" ", 1);
            continue;
        }
        // The integer goes through the C library with a conversion rebuilt for its real type.
        char rebuilt[32];
        // d and i print as unsigned too, because the argument is a u64.
        const char* conversion = letter == 'x' ? "llx" : letter == 'X' ? "llX" : "llu";
        if (width != 0)
            std::snprintf(rebuilt, sizeof(rebuilt), "%%%s%u%s", flags, width > 999 ? 999u : width, conversion);
        else
            std::snprintf(rebuilt, sizeof(rebuilt), "%%%s%s", flags, conversion);
        // Large enough for the widest result, 999 characters.
        char buffer[1024];
        const int written = std::snprintf(buffer, sizeof(buffer), rebuilt, static_cast<unsigned long long>(arg->integer));
        if (written > 0)
            output.Put(buffer, static_cast<u64>(written) < sizeof(buffer) ? static_cast<u64>(written)
                                                                          : sizeof(buffer) - 1);
    }
    return output.length;
}
} // namespace NZyrEngine
