#pragma once

#include "base/types.h"

#include <cstdarg>

// Fixed-capacity text: a char array of N bytes that holds at most N - 1
// characters, a NUL, and zeros in every byte behind the NUL, so that two
// buffers with the same text are equal byte for byte. Longer input is cut.
// The named functions take the buffer by array reference so that the
// capacity in the name and the buffer's size cannot disagree.

namespace NZyrEngine
{
// A 512-byte fixed string held by value.
struct SFixedString512
{
    char text[512];
};

// Copies at most capacity - 1 characters of text (null clears all), NUL-terminates and zeroes the rest of the buffer.
void CopyFixedString(char* buffer, u64 capacity, const char* text);
// Formats into the capacity bytes and zeroes the rest; the formatter's result (-1 when cut).
int VFormatFixedString(char* buffer, u64 capacity, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Appends at most maxLength characters of text, cut to the room left, and zeroes the rest; a full buffer is unchanged.
void AppendFixedString(char* buffer, u64 capacity, const char* text, u64 maxLength);
// Appends one character and zeroes the rest; a full buffer is unchanged.
void AppendFixedChar(char* buffer, u64 capacity, char ch);

// Assigns text to a 32-byte string; a buffer assigned to itself is unchanged.
void CopyString32(char (&buffer)[32], const char* text);
// Assigns text to a 64-byte string; a buffer assigned to itself is unchanged.
void CopyString64(char (&buffer)[64], const char* text);
// Assigns text to a 512-byte string; a buffer assigned to itself is unchanged.
void CopyString512(char (&buffer)[512], const char* text);
// Assigns text to a 1,024-byte string; a buffer assigned to itself is unchanged.
void CopyString1024(char (&buffer)[1024], const char* text);

// Initialises a 32-byte string from text (null gives 32 zero bytes).
void InitString32(char (&buffer)[32], const char* text);
// Initialises a 64-byte string from text (null gives 64 zero bytes).
void InitString64(char (&buffer)[64], const char* text);
// Initialises a 512-byte string from text (null gives 512 zero bytes).
void InitString512(char (&buffer)[512], const char* text);

// Formats into a 64-byte string, zero-filled behind the text; the formatter's result (-1 when cut).
int FormatString64(char (&buffer)[64], const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 128-byte string, zero-filled behind the text; the formatter's result (-1 when cut).
int FormatString128(char (&buffer)[128], const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 256-byte string, zero-filled behind the text; the formatter's result (-1 when cut).
int FormatString256(char (&buffer)[256], const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 512-byte string, zero-filled behind the text; the formatter's result (-1 when cut).
int FormatString512(char (&buffer)[512], const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 1,024-byte string, zero-filled behind the text; the formatter's result (-1 when cut).
int FormatString1024(char (&buffer)[1024], const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 2,048-byte string, zero-filled behind the text; the formatter's result (-1 when cut).
int FormatString2048(char (&buffer)[2048], const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into 512 bytes leaving the bytes behind the NUL as they were; returns the buffer.
char* PrintToBuffer512(char (&buffer)[512], const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends one character to a 512-byte string; a string of 511 characters is unchanged.
void AppendChar512(char (&buffer)[512], char ch);
// Appends as much of text as fits in a 512-byte string; a full string is unchanged.
void AppendString512(char (&buffer)[512], const char* text);
// Appends at most maxLength characters of text, as much as fits, to a 512-byte string.
void AppendString512N(char (&buffer)[512], const char* text, u64 maxLength);
// A copy of a 512-byte string with text appended as AppendString512 does.
SFixedString512 ConcatString512(const char (&buffer)[512], const char* text);
} // namespace NZyrEngine
