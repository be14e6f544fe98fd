/*
 * Fills and extends char arrays of known size so that a NUL and then zeros follow the text up to
 * the last byte, which lets equal texts compare equal as raw memory. Four pointer-and-capacity
 * functions do the copying, formatting and appending; the functions with a size in their name take
 * the array by reference and pass its size on to them. Input that doesn't fit is cut without an
 * error. PrintToBuffer512 is the exception: it goes straight to the formatter and skips the zero
 * fill.
 */
#include "containers/fixed_string.h"

#include "containers/text.h"

namespace NZyrEngine
{
namespace
{
// Zeroes every byte of the buffer behind the first NUL (or forces the last byte to NUL when there is none).
void ZeroBehindText(char* buffer, u64 capacity)
{
    // The scan stops at capacity - 1, so the fill below covers at least the last byte even when no
    // NUL was found.
    const u64 length = StrLengthN(buffer, capacity - 1);
    MemFill(buffer + length, 0, capacity - length);
}
} // namespace

void CopyFixedString(char* buffer, u64 capacity, const char* text)
{
    if (buffer == nullptr || capacity == 0)
        return;
    // One byte is held back for the NUL: 40 characters into 32 bytes give length 31, and the fill
    // then writes the single byte 31.
    const u64 length = StrLengthN(text, capacity - 1);
    // The source may overlap the buffer (a tail of its own text): move before zeroing.
    MemCopy(buffer, text, length);
    MemFill(buffer + length, 0, capacity - length);
}

int VFormatFixedString(char* buffer, u64 capacity, const char* format, va_list args)
{
    if (buffer == nullptr || capacity == 0)
        return -1;
    const int result = VFormatString(buffer, capacity, format, args);
    // Runs whatever the result was, so text that was cut gets its zero tail too.
    ZeroBehindText(buffer, capacity);
    return result;
}

void AppendFixedString(char* buffer, u64 capacity, const char* text, u64 maxLength)
{
    if (buffer == nullptr || capacity == 0)
        return;
    const u64 length = StrLengthN(buffer, capacity - 1);
    // Can't underflow, since length is at most capacity - 1. With 500 characters in 512 bytes,
    // room is 11, so a 20-character text adds 11 and the fill writes byte 511.
    const u64 room = capacity - 1 - length;
    const u64 n = StrLengthN(text, maxLength < room ? maxLength : room);
    MemCopy(buffer + length, text, n);
    MemFill(buffer + length + n, 0, capacity - length - n);
}

void AppendFixedChar(char* buffer, u64 capacity, char ch)
{
    if (buffer == nullptr || capacity == 0)
        return;
    const u64 length = StrLengthN(buffer, capacity - 1);
    // Needs space for the character and its NUL; in 512 bytes the last accepted character goes to
    // index 510.
    if (length + 1 >= capacity)
        return;
    buffer[length] = ch;
    MemFill(buffer + length + 1, 0, capacity - length - 1);
}

void CopyString32(char (&buffer)[32], const char* text)
{
    // Self-assignment returns early and leaves even the bytes behind the NUL as they are; a
    // pointer further into the same buffer still goes through the copy.
    if (text != buffer)
        CopyFixedString(buffer, sizeof(buffer), text);
}

void CopyString64(char (&buffer)[64], const char* text)
{
    if (text != buffer)
        CopyFixedString(buffer, sizeof(buffer), text);
}

void CopyString512(char (&buffer)[512], const char* text)
{
    if (text != buffer)
        CopyFixedString(buffer, sizeof(buffer), text);
}

void CopyString1024(char (&buffer)[1024], const char* text)
{
    if (text != buffer)
        CopyFixedString(buffer, sizeof(buffer), text);
}

void InitString32(char (&buffer)[32], const char* text)
{
    // Has no self-assignment test, unlike CopyString32, because the buffer's earlier content isn't
    // expected to be the source.
    CopyFixedString(buffer, sizeof(buffer), text);
}

void InitString64(char (&buffer)[64], const char* text)
{
    CopyFixedString(buffer, sizeof(buffer), text);
}

void InitString512(char (&buffer)[512], const char* text)
{
    CopyFixedString(buffer, sizeof(buffer), text);
}

// Each expansion needs its own va_start and va_end, because a variadic function can't pass its
// "..." on directly, only as a va_list.
#define ZYR_DEFINE_FORMAT_FIXED(name, capacity)                                                                        \
    int name(char(&buffer)[capacity], const char* format, ...)                                                         \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        const int result = VFormatFixedString(buffer, capacity, format, args);                                         \
        va_end(args);                                                                                                  \
        return result;                                                                                                 \
    }

ZYR_DEFINE_FORMAT_FIXED(FormatString64, 64)
ZYR_DEFINE_FORMAT_FIXED(FormatString128, 128)
ZYR_DEFINE_FORMAT_FIXED(FormatString256, 256)
ZYR_DEFINE_FORMAT_FIXED(FormatString512, 512)
ZYR_DEFINE_FORMAT_FIXED(FormatString1024, 1024)
ZYR_DEFINE_FORMAT_FIXED(FormatString2048, 2048)

#undef ZYR_DEFINE_FORMAT_FIXED

char* PrintToBuffer512(char (&buffer)[512], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Old bytes can remain behind the NUL, so compare the result as text and not byte for byte.
    VFormatString(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

void AppendChar512(char (&buffer)[512], char ch)
{
    AppendFixedChar(buffer, sizeof(buffer), ch);
}

void AppendString512(char (&buffer)[512], const char* text)
{
    // kNoLength lifts the caller's limit, leaving the room in the buffer as the only bound.
    AppendFixedString(buffer, sizeof(buffer), text, kNoLength);
}

void AppendString512N(char (&buffer)[512], const char* text, u64 maxLength)
{
    AppendFixedString(buffer, sizeof(buffer), text, maxLength);
}

SFixedString512 ConcatString512(const char (&buffer)[512], const char* text)
{
    SFixedString512 result;
    // Copies all 512 bytes, zero tail included, so the source stays unchanged and the append works
    // on the copy.
    MemCopy(result.text, buffer, sizeof(result.text));
    AppendString512(result.text, text);
    return result;
}
} // namespace NZyrEngine
