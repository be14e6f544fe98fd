// The value formatting of the game's text expressions: integers with a
// minimum number of digits, reals with six decimals, and seconds as a clock
// text of minutes, seconds, tenths and hundredths. Every output is a 64-byte
// buffer: at most 63 characters, then zeros to the end.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Inputs of IntToString.
struct SIntToStringInput
{
    i32 value;
    // Minimum digit count, zero-filled; 0 or less prints the plain value.
    i32 numLeadingZeros;
};

// Inputs of SecondsToTime; a flag counts as set when it is not 0.
struct SSecondsToTimeInput
{
    f32 seconds;
    u8 showMinutes;
    u8 showSeconds;
    u8 showTenths;
    u8 showHundredths;
};

// value with "%0<n>d" (n = numLeadingZeros when positive) or "%d"; -42 with 5 gives "-0042".
void FormatIntToString(const SIntToStringInput& input, char (&out)[64]);
// value with "%f": 1.5 gives "1.500000".
void FormatRealToString(const f32* value, char (&out)[64]);
// seconds as "MM:SS.th" pieces by the flags: 75.25 with all flags gives "01:15.25". The whole minutes are always
// taken out of the seconds; digits are truncated, never rounded up. NaN and negative seconds show as 0; values
// beyond the unsigned 64-bit range saturate.
void FormatSecondsToTime(const SSecondsToTimeInput& input, char (&out)[64]);
// Formats into 16 bytes (at most 15 characters), zeros behind the text; the character count, or -1 when cut or
// on error.
int FormatString16(char (&buffer)[16], const char* format, ...) __attribute__((format(printf, 2, 3)));
// The truncation of a non-negative single-precision value toward zero into 64 unsigned bits: 0 for NaN and
// negatives, the largest value beyond the range.
u64 TruncateToU64(f32 value);
} // namespace NZyrEngine
