#include "game/qorvale/script_formatting.h"

#include "containers/fixed_string.h"
#include "containers/text.h"

#include <cstdarg>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kOneSixtieth = 0.016666668f;
// Widest zero-filled field that IntToString formats. From 74 characters on, the 63 that the output keeps are the
// sign and leading zeros alone, so every wider field prints the same text; the cap keeps a huge width from making
// the formatter produce gigabytes of padding.
constexpr i32 kMaxIntFieldWidth = 80;
// 2^64, the first single-precision value beyond the unsigned 64-bit range.
constexpr f32 kTwoTo64 = 18446744073709551616.0f;

// Appends a formatted piece when it is not empty.
void AppendPiece(char (&out)[64], const char (&piece)[16])
{
    if (piece[0] != '\0')
        AppendFixedString(out, sizeof(out), piece, sizeof(piece));
}
} // namespace

u64 TruncateToU64(f32 value)
{
    if (!(value > 0.0f))
        return 0;
    if (value >= kTwoTo64)
        return std::numeric_limits<u64>::max();
    return static_cast<u64>(value);
}

int FormatString16(char (&buffer)[16], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = VFormatString(buffer, sizeof(buffer), format, args);
    va_end(args);
    const u64 length = std::strlen(buffer);
    std::memset(buffer + length, 0, sizeof(buffer) - length);
    return result;
}

void FormatIntToString(const SIntToStringInput& input, char (&out)[64])
{
    char format[128];
    if (input.numLeadingZeros > 0)
        FormatString128(format, "%%0%dd",
                        input.numLeadingZeros < kMaxIntFieldWidth ? input.numLeadingZeros : kMaxIntFieldWidth);
    else
        CopyFixedString(format, sizeof(format), "%d");
    FormatString64(out, format, input.value);
}

void FormatRealToString(const f32* value, char (&out)[64])
{
    FormatString64(out, "%f", static_cast<f64>(*value));
}

void FormatSecondsToTime(const SSecondsToTimeInput& input, char (&out)[64])
{
    std::memset(out, 0, sizeof(out));
    const f32 seconds = input.seconds;
    const u64 minutes = TruncateToU64(seconds * kOneSixtieth);
    const f32 rest = seconds - static_cast<f32>(minutes) * 60.0f;
    const u64 whole = TruncateToU64(rest);
    const f32 t = (rest - static_cast<f32>(whole)) * 10.0f;
    const u64 tenths = TruncateToU64(t);
    const f32 h = (t - static_cast<f32>(tenths)) * 10.0f;
    const u64 hundredths = TruncateToU64(h);

    char piece[16];
    const unsigned long long shown[] = {minutes, whole, tenths, hundredths};
    if (input.showMinutes != 0)
    {
        FormatString16(piece, "%02llu", shown[0]);
        AppendPiece(out, piece);
        if (input.showSeconds != 0)
            AppendFixedString(out, sizeof(out), ":", 1);
    }
    if (input.showSeconds != 0)
    {
        FormatString16(piece, "%02llu", shown[1]);
        AppendPiece(out, piece);
        if (input.showTenths != 0)
            AppendFixedString(out, sizeof(out), ".", 1);
    }
    if (input.showTenths != 0)
    {
        FormatString16(piece, "%1llu", shown[2]);
        AppendPiece(out, piece);
    }
    if (input.showHundredths != 0)
    {
        FormatString16(piece, "%1llu", shown[3]);
        AppendPiece(out, piece);
    }
}
} // namespace NZyrEngine
