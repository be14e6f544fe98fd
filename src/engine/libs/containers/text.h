#pragma once

#include "base/types.h"

#include <cstdarg>

// Free functions over 8-bit NUL-terminated text and raw byte blocks.
//
// Case rule: "case-insensitive" folds only 'A'..'Z' to 'a'..'z' and never
// consults a locale. Characters compare as signed bytes, so 0x80..0xFF sort
// before ASCII. Index results are signed; -1 means "not found". Lengths,
// positions and counts are in characters (bytes) unless stated otherwise.
// A null text reads as empty text unless a function says otherwise.
// Nothing here allocates or reports errors.

namespace NZyrEngine
{
constexpr u64 kNoLength = ~0ull;

// Compares two characters after the case rule: -1, 0 or 1 as signed bytes.
int CompareChar(char a, char b, int caseSensitive);
// Compares at most n characters; 0 when equal up to n or up to a common end, else -1/1 at the first difference.
int StrCompareN(const char* a, const char* b, int caseSensitive, u64 n);
// True when prefix matches text from position on; false when either is null or position lies past the text.
bool StrStartsWithAt(const char* text, const char* prefix, int caseSensitive, u64 position);
// True when text ends with suffix (an empty suffix always matches); false when either is null.
bool StrEndsWith(const char* text, const char* suffix, int caseSensitive);
// True when text is not empty and its last character equals ch.
bool StrEndsWithChar(const char* text, char ch, int caseSensitive);
// Index of the first ch at or after start, or -1 (also when start is at or past the end).
i64 StrFindChar(const char* text, char ch, int caseSensitive, u64 start);
// Index of the first ch in data[start, length), or -1; NUL bytes do not stop the search.
i64 StrFindCharN(const char* data, u64 length, char ch, int caseSensitive, u64 start);
// Index of the last ch within the first maxLength characters, or -1; note the flag folds case when non-zero.
i64 StrFindLastChar(const char* text, char ch, int ignoreCase, u64 maxLength);
// Index of the first needle at or after start, or -1; an empty needle is found at start when start <= length.
i64 StrFind(const char* text, const char* needle, int caseSensitive, u64 start);
// StrFind over explicit lengths: tries positions start..dataLength-needleLength, comparing as StrCompareN.
i64 StrFindN(const char* data, u64 dataLength, const char* needle, u64 needleLength, int caseSensitive, u64 start);
// Number of ch at indexes [start, end), stopping at the end of the text.
u64 StrCountChar(const char* text, char ch, int caseSensitive, u64 start, u64 end);
// True when text is non-null, non-empty and made of '0'..'9' only.
bool IsDigits(const char* text);
// True for ' ' and the control characters 9..13.
bool IsSpace(char ch);
// Moves 'a'..'z' to 'A'..'Z'; other characters are returned unchanged.
char ToUpperChar(char ch);

// Folds 'A'..'Z' to lower case in place, at most maxLength characters.
void StrToLowerN(char* text, u64 maxLength);
// Replaces every character equal to from (after the case rule) by to, in place.
void StrReplaceChar(char* text, char from, char to, int caseSensitive);
// Removes every occurrence of needle in place, including ones that removals join up.
void StrRemoveAll(char* text, const char* needle, int caseSensitive);
// Copies at most capacity - 1 characters and a NUL (nothing for capacity 0); returns dst.
char* StrCopyN(char* dst, const char* src, u64 capacity);
// Copies src[from, to) (clipped to srcLength, stopping at a NUL) and a NUL to dst; returns the index of that NUL.
u64 StrSubstring(const char* src, u64 srcLength, u64 from, u64 to, char* dst);
// Number of characters before the NUL, at most max.
u64 StrLengthN(const char* text, u64 max);
// Number of 16-bit units before the NUL, at most max.
u64 WideStrLengthN(const char16_t* text, u64 max);

// Parses a signed integer: blanks, optional "0x" (forces base 16), '+', leading zeros, digits; wraps on overflow.
i64 StrToInt64(const char* text, int base);
// Second entry point of StrToInt64 with the same arguments and result.
i64 StrToInt64Base(const char* text, int base);
// Writes two upper-case hex digits per byte and a NUL; returns characters written including the NUL.
u64 HexEncode(const void* bytes, u64 count, char* out, u64 outSize);
// Reads pairs of hex digits into bytes until a bad pair, the end of text or a full output; returns bytes written.
u64 HexDecode(const char* text, u64 textLength, void* out, u64 outSize);

// Bytes of the well-formed UTF-8 sequence that text starts with (shortest form, no surrogates, at most U+10FFFF),
// 0 when it starts with none; the NUL is a sequence of 1.
u64 Utf8SequenceLength(const char* text);
// Converts UTF-8 text with its NUL to UTF-16; returns units written including the NUL, 0 on bad input or no room.
int NarrowToWide(char16_t* dst, const char* src, int dstCount);
// Converts UTF-16 text with its NUL to UTF-8; returns bytes written including the NUL, 0 on bad input or no room.
int WideToNarrow(char* dst, const char16_t* src, int dstSize);
// Copies the low byte of each 16-bit unit, at most dstSize - 1 of them, then a NUL (nothing for dstSize 0).
void WideToNarrowLowBytes(char* dst, const char16_t* src, u64 dstSize);

// printf-style formatting into size bytes; characters written without the NUL, or -1 when cut (still terminated) or on
// error.
int FormatString(char* buf, u64 size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// FormatString over an argument list; the caller's list is left unconsumed.
int VFormatString(char* buf, u64 size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
// Characters the formatted text needs without the NUL, or -1 on error; the caller's list is left unconsumed.
int FormattedLength(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Writes the 16 bytes of a GUID-layout UUID (u32, u16, u16 little-endian, then 8 bytes) as 36 upper-case hex
// characters with dashes; returns the formatter's result.
int UuidToString(const u8 uuid[16], char out[40]);

// Copies n bytes, tolerating overlap; returns dst, or null when n is 0.
void* MemCopy(void* dst, const void* src, u64 n);
// Fills n bytes with the low byte of value; returns dst, or null when n is 0.
void* MemFill(void* dst, int value, u64 n);
// Compares n bytes as unsigned values: negative, 0 or positive.
i64 MemCompare(const void* a, const void* b, u64 n);
} // namespace NZyrEngine
