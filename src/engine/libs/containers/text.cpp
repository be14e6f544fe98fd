/*
 * Implements the text and byte helpers that the string class builds on, working on caller-supplied
 * buffers and keeping no state between calls. Comparisons and searches funnel through CompareChar
 * or SameChar, so they share one ASCII-only case rule, and searches from a position first make
 * sure the text reaches it. UTF-8 input passes through one strict decoder, and the formatting
 * functions meet in VFormatString. The UTF-8/UTF-16 conversions signal failure with 0 and
 * formatting with -1, so callers must test the result.
 */
#include "containers/text.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// Bytes of multi-byte UTF-8 sequences lie outside A to Z and pass through untouched, so folding
// cannot damage them.
char FoldLower(char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
}

bool SameChar(char a, char b, int caseSensitive)
{
    return caseSensitive ? a == b : FoldLower(a) == FoldLower(b);
}

// True when text holds at least position characters before its NUL.
bool ReachesPosition(const char* text, u64 position)
{
    // StrLengthN stops at the NUL, so nothing past the terminator is read. A position equal to the
    // length passes, and text[position] is then the NUL itself.
    return StrLengthN(text, position) == position;
}

int HexDigitValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Letters of either case continue after 9, giving 10 to 35. The caller must still reject values at
// or above its base.
int DigitValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A' + 10;
    return -1;
}

bool IsContinuation(u8 byte)
{
    return (byte & 0xC0) == 0x80;
}

// Decodes one UTF-8 sequence at *cursor and advances past it; false on a malformed, overlong or surrogate
// sequence. The NUL is not a continuation byte, so a cut sequence stops at the terminator.
bool DecodeUtf8(const u8*& cursor, u32& codePoint)
{
    // Works on a copy so that cursor stays put when the sequence is rejected; codePoint may
    // already hold partial bits by then.
    const u8* p = cursor;
    const u8 lead = p[0];
    if (lead < 0x80)
    {
        codePoint = lead;
        cursor = p + 1;
        return true;
    }
    u32 count = 0;
    u8 low = 0x80;
    u8 high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        count = 1;
        codePoint = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        count = 2;
        codePoint = lead & 0x0F;
        // The second byte's range narrows for two leads: after 0xE0 anything under 0xA0 would
        // encode a value below 0x800, which fits two bytes, and after 0xED anything above 0x9F
        // would land in the surrogates from 0xD800.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        count = 3;
        codePoint = lead & 0x07;
        // After 0xF0 a second byte under 0x90 would encode a value below 0x10000, and after 0xF4
        // one above 0x8F would exceed 0x10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
    {
        return false;
    }
    if (p[1] < low || p[1] > high)
        return false;
    for (u32 i = 1; i <= count; ++i)
    {
        if (!IsContinuation(p[i]))
            return false;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as
        // 0x20AC.
        codePoint = (codePoint << 6) | (p[i] & 0x3F);
    }
    cursor = p + count + 1;
    return true;
}
} // namespace

u64 Utf8SequenceLength(const char* text)
{
    const u8* cursor = reinterpret_cast<const u8*>(text);
    u32 codePoint = 0;
    return DecodeUtf8(cursor, codePoint) ? static_cast<u64>(cursor - reinterpret_cast<const u8*>(text)) : 0;
}

int CompareChar(char a, char b, int caseSensitive)
{
    if (!caseSensitive)
    {
        a = FoldLower(a);
        b = FoldLower(b);
    }
    // Plain char may be unsigned on some platforms, so the cast fixes the order: byte 0xE9
    // compares as -23 and sorts before 'A'.
    const auto sa = static_cast<signed char>(a);
    const auto sb = static_cast<signed char>(b);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

int StrCompareN(const char* a, const char* b, int caseSensitive, u64 n)
{
    a = OrEmpty(a);
    b = OrEmpty(b);
    for (u64 i = 0; i < n; ++i)
    {
        const int order = CompareChar(a[i], b[i], caseSensitive);
        if (order != 0)
            return order;
        // The characters are equal here, so a NUL in a means b ends too; one test keeps both texts
        // from being read past their end.
        if (a[i] == '\0')
            return 0;
    }
    return 0;
}

bool StrStartsWithAt(const char* text, const char* prefix, int caseSensitive, u64 position)
{
    if (text == nullptr || prefix == nullptr || !ReachesPosition(text, position))
        return false;
    return StrCompareN(text + position, prefix, caseSensitive, std::strlen(prefix)) == 0;
}

bool StrEndsWith(const char* text, const char* suffix, int caseSensitive)
{
    if (text == nullptr || suffix == nullptr)
        return false;
    const u64 textLength = std::strlen(text);
    const u64 suffixLength = std::strlen(suffix);
    // Must precede the subtraction below, which would wrap for a suffix longer than the text.
    if (suffixLength > textLength)
        return false;
    return StrCompareN(text + textLength - suffixLength, suffix, caseSensitive, suffixLength) == 0;
}

bool StrEndsWithChar(const char* text, char ch, int caseSensitive)
{
    if (text == nullptr || text[0] == '\0')
        return false;
    return SameChar(text[std::strlen(text) - 1], ch, caseSensitive);
}

i64 StrFindChar(const char* text, char ch, int caseSensitive, u64 start)
{
    text = OrEmpty(text);
    if (!ReachesPosition(text, start))
        return -1;
    for (u64 i = start; text[i] != '\0'; ++i)
        if (SameChar(text[i], ch, caseSensitive))
            return static_cast<i64>(i);
    return -1;
}

i64 StrFindCharN(const char* data, u64 length, char ch, int caseSensitive, u64 start)
{
    if (data == nullptr)
        return -1;
    for (u64 i = start; i < length; ++i)
        if (SameChar(data[i], ch, caseSensitive))
            return static_cast<i64>(i);
    return -1;
}

i64 StrFindLastChar(const char* text, char ch, int ignoreCase, u64 maxLength)
{
    text = OrEmpty(text);
    i64 found = -1;
    // Scans forward and keeps the latest hit, since the end is not known in advance. The flag has
    // the opposite sense to caseSensitive, hence the negation.
    for (u64 i = 0; i < maxLength && text[i] != '\0'; ++i)
        if (SameChar(text[i], ch, !ignoreCase))
            found = static_cast<i64>(i);
    return found;
}

i64 StrFind(const char* text, const char* needle, int caseSensitive, u64 start)
{
    text = OrEmpty(text);
    needle = OrEmpty(needle);
    return StrFindN(text, std::strlen(text), needle, std::strlen(needle), caseSensitive, start);
}

i64 StrFindN(const char* data, u64 dataLength, const char* needle, u64 needleLength, int caseSensitive, u64 start)
{
    if (needleLength == 0)
        return start <= dataLength ? static_cast<i64>(start) : -1;
    // Testing needleLength against dataLength first keeps the unsigned difference from wrapping.
    // With 5 characters and a needle of 2, the last position tried is 3.
    if (data == nullptr || needle == nullptr || needleLength > dataLength || start > dataLength - needleLength)
        return -1;
    for (u64 pos = start; pos <= dataLength - needleLength; ++pos)
        if (StrCompareN(data + pos, needle, caseSensitive, needleLength) == 0)
            return static_cast<i64>(pos);
    return -1;
}

u64 StrCountChar(const char* text, char ch, int caseSensitive, u64 start, u64 end)
{
    text = OrEmpty(text);
    if (!ReachesPosition(text, start))
        return 0;
    u64 count = 0;
    for (u64 i = start; i < end && text[i] != '\0'; ++i)
        if (SameChar(text[i], ch, caseSensitive))
            ++count;
    return count;
}

bool IsDigits(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return false;
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

bool IsSpace(char ch)
{
    return ch == ' ' || (ch >= 9 && ch <= 13);
}

char ToUpperChar(char ch)
{
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - ('a' - 'A')) : ch;
}

void StrToLowerN(char* text, u64 maxLength)
{
    if (text == nullptr)
        return;
    for (u64 i = 0; i < maxLength && text[i] != '\0'; ++i)
        text[i] = FoldLower(text[i]);
}

void StrReplaceChar(char* text, char from, char to, int caseSensitive)
{
    if (text == nullptr)
        return;
    for (; *text != '\0'; ++text)
        if (SameChar(*text, from, caseSensitive))
            *text = to;
}

// Each removal shifts the tail left over the match, then the search resumes slightly before the
// gap to catch a match formed by the join. With needle "ab", "aabb" loses the pair at 1 and
// becomes "ab", and the search from 0 removes that as well.
void StrRemoveAll(char* text, const char* needle, int caseSensitive)
{
    if (text == nullptr || needle == nullptr || text[0] == '\0' || needle[0] == '\0')
        return;
    const u64 needleLength = std::strlen(needle);
    u64 length = std::strlen(text);
    u64 from = 0;
    for (;;)
    {
        const i64 found = StrFindN(text, length, needle, needleLength, caseSensitive, from);
        if (found < 0)
            return;
        const u64 pos = static_cast<u64>(found);
        // The + 1 moves the NUL along with the tail. Source and destination may overlap, which
        // MemCopy allows.
        MemCopy(text + pos, text + pos + needleLength, length - pos - needleLength + 1);
        length -= needleLength;
        if (length == 0)
            return;
        // Nothing before pos matched, so a new match made by the join starts no earlier than this.
        from = pos + 1 > needleLength ? pos + 1 - needleLength : 0;
    }
}

char* StrCopyN(char* dst, const char* src, u64 capacity)
{
    if (dst == nullptr || capacity == 0)
        return dst;
    // A null src gives n = 0, and MemCopy then returns without using the pointer, so dst just
    // becomes empty.
    const u64 n = StrLengthN(OrEmpty(src), capacity - 1);
    MemCopy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

// There is no size argument for dst, so the caller must provide room for the clipped range plus a
// NUL. With srcLength 5, from 3 and to 9 copy at most two characters; a from beyond to yields
// empty text.
u64 StrSubstring(const char* src, u64 srcLength, u64 from, u64 to, char* dst)
{
    if (dst == nullptr)
        return 0;
    src = OrEmpty(src);
    if (to > srcLength)
        to = srcLength;
    if (from > to)
        from = to;
    u64 written = 0;
    for (u64 i = from; i < to && src[i] != '\0'; ++i)
        dst[written++] = src[i];
    dst[written] = '\0';
    return written;
}

u64 StrLengthN(const char* text, u64 max)
{
    if (text == nullptr)
        return 0;
    u64 n = 0;
    while (n < max && text[n] != '\0')
        ++n;
    return n;
}

u64 WideStrLengthN(const char16_t* text, u64 max)
{
    if (text == nullptr)
        return 0;
    u64 n = 0;
    while (n < max && text[n] != u'\0')
        ++n;
    return n;
}

// Accumulates in unsigned arithmetic and applies the sign at the end, stopping at the first
// character that is not a digit of the base. "0x1F" gives 31 whatever base is passed. The prefix
// is looked for only before a sign, so "-0x10" in base 10 stops at 'x' and gives 0.
i64 StrToInt64(const char* text, int base)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        text += 2;
        base = 16;
    }
    if (*text == '+')
        ++text;
    while (*text == '0')
        ++text;
    u64 value = 0;
    bool negative = false;
    for (; *text != '\0'; ++text)
    {
        int digit = DigitValue(*text);
        // The '-' counts as a zero digit and leaves value at 0. In "12-3" it arrives when value is
        // 12, so it ends the number instead.
        if (*text == '-' && value == 0)
        {
            // A sign is still accepted while no significant digit has been read.
            negative = true;
            digit = 0;
        }
        else if (digit < 0 || digit >= base)
        {
            break;
        }
        value = value * static_cast<u64>(base) + static_cast<u64>(digit);
    }
    // Negating as unsigned avoids signed overflow, so a magnitude of 2^63 becomes the smallest
    // i64.
    return static_cast<i64>(negative ? 0 - value : value);
}

i64 StrToInt64Base(const char* text, int base)
{
    return StrToInt64(text, base);
}

u64 HexEncode(const void* bytes, u64 count, char* out, u64 outSize)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (out == nullptr || outSize == 0)
        return 0;
    // One character is kept for the NUL and only whole pairs count: outSize 6 has room for 2
    // bytes, giving 4 digits and a return of 5.
    const u64 fit = (outSize - 1) / 2;
    const u64 n = (bytes == nullptr) ? 0 : (count < fit ? count : fit);
    const auto* in = static_cast<const u8*>(bytes);
    for (u64 i = 0; i < n; ++i)
    {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    out[2 * n] = '\0';
    return 2 * n + 1;
}

u64 HexDecode(const char* text, u64 textLength, void* out, u64 outSize)
{
    if (text == nullptr || out == nullptr)
        return 0;
    auto* bytes = static_cast<u8*>(out);
    u64 written = 0;
    // pos advances by 2 only while at least 2 characters remain, so textLength - pos cannot wrap;
    // a lone last digit is ignored.
    for (u64 pos = 0; written < outSize && textLength - pos >= 2; pos += 2)
    {
        const int high = HexDigitValue(text[pos]);
        const int low = HexDigitValue(text[pos + 1]);
        if (high < 0 || low < 0)
            break;
        bytes[written++] = static_cast<u8>((high << 4) | low);
    }
    return written;
}

int NarrowToWide(char16_t* dst, const char* src, int dstCount)
{
    if (dst == nullptr || src == nullptr || dstCount <= 0)
        return 0;
    const auto* cursor = reinterpret_cast<const u8*>(src);
    int written = 0;
    // The NUL is decoded and stored like other characters, and storing it is the only successful
    // way out. After a return of 0, dst may hold partial output without a terminator.
    for (;;)
    {
        u32 codePoint = 0;
        if (!DecodeUtf8(cursor, codePoint))
            return 0;
        if (codePoint >= 0x10000)
        {
            if (dstCount - written < 2)
                return 0;
            // Removing 0x10000 leaves 20 bits, split into two halves of 10: U+1F600 leaves 0xF600,
            // which gives 0xD83D and 0xDE00.
            codePoint -= 0x10000;
            dst[written++] = static_cast<char16_t>(0xD800 + (codePoint >> 10));
            dst[written++] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
            continue;
        }
        if (dstCount - written < 1)
            return 0;
        dst[written++] = static_cast<char16_t>(codePoint);
        if (codePoint == 0)
            return written;
    }
}

int WideToNarrow(char* dst, const char16_t* src, int dstSize)
{
    if (dst == nullptr || src == nullptr || dstSize <= 0)
        return 0;
    int written = 0;
    for (u64 i = 0;; ++i)
    {
        u32 codePoint = src[i];
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF)
            return 0;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF)
        {
            // The lead is not NUL, so reading one more unit stays within terminated text; if that
            // unit is the NUL, the range check rejects it.
            const u32 trail = src[i + 1];
            if (trail < 0xDC00 || trail > 0xDFFF)
                return 0;
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (trail - 0xDC00);
            ++i;
        }
        // Encoding into a small buffer first means a sequence is written to dst whole or not at
        // all.
        u8 encoded[4];
        int length = 0;
        if (codePoint < 0x80)
        {
            encoded[length++] = static_cast<u8>(codePoint);
        }
        else if (codePoint < 0x800)
        {
            encoded[length++] = static_cast<u8>(0xC0 | (codePoint >> 6));
            encoded[length++] = static_cast<u8>(0x80 | (codePoint & 0x3F));
        }
        else if (codePoint < 0x10000)
        {
            encoded[length++] = static_cast<u8>(0xE0 | (codePoint >> 12));
            encoded[length++] = static_cast<u8>(0x80 | ((codePoint >> 6) & 0x3F));
            encoded[length++] = static_cast<u8>(0x80 | (codePoint & 0x3F));
        }
        else
        {
            encoded[length++] = static_cast<u8>(0xF0 | (codePoint >> 18));
            encoded[length++] = static_cast<u8>(0x80 | ((codePoint >> 12) & 0x3F));
            encoded[length++] = static_cast<u8>(0x80 | ((codePoint >> 6) & 0x3F));
            encoded[length++] = static_cast<u8>(0x80 | (codePoint & 0x3F));
        }
        if (dstSize - written < length)
            return 0;
        for (int k = 0; k < length; ++k)
            dst[written++] = static_cast<char>(encoded[k]);
        if (codePoint == 0)
            return written;
    }
}

// Units above 0xFF lose their high byte, so 0x0141 becomes 'A'. A null src yields empty text.
void WideToNarrowLowBytes(char* dst, const char16_t* src, u64 dstSize)
{
    if (dst == nullptr || dstSize == 0)
        return;
    u64 n = 0;
    if (src != nullptr)
        for (; n < dstSize - 1 && src[n] != u'\0'; ++n)
            dst[n] = static_cast<char>(src[n] & 0xFF);
    dst[n] = '\0';
}

int FormatString(char* buf, u64 size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = VFormatString(buf, size, format, args);
    va_end(args);
    return result;
}

// Formats through a copy because vsnprintf consumes the list it is given. Its result is the full
// length needed, so the text fits only when that is below size: "hello" returns 5 with size 6, but
// -1 with size 5, where buf holds "hell".
int VFormatString(char* buf, u64 size, const char* format, va_list args)
{
    if (buf == nullptr || size == 0)
        return -1;
    if (format == nullptr)
    {
        buf[0] = '\0';
        return -1;
    }
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buf, size, format, copy);
    va_end(copy);
    if (n < 0)
    {
        buf[0] = '\0';
        return -1;
    }
    return static_cast<u64>(n) < size ? n : -1;
}

int FormattedLength(const char* format, va_list args)
{
    if (format == nullptr)
        return -1;
    va_list copy;
    va_copy(copy, args);
    // With a null buffer of size 0, vsnprintf only counts and writes nothing.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return n < 0 ? -1 : n;
}

int UuidToString(const u8 uuid[16], char out[40])
{
    // Assembling the fields by shifts makes the text independent of host byte order: bytes 33 22
    // 11 00 print as 00112233. The last eight bytes print in stored order.
    const u32 data1 = static_cast<u32>(uuid[0]) | (static_cast<u32>(uuid[1]) << 8) | (static_cast<u32>(uuid[2]) << 16) |
                      (static_cast<u32>(uuid[3]) << 24);
    const auto data2 = static_cast<u16>(uuid[4] | (uuid[5] << 8));
    const auto data3 = static_cast<u16>(uuid[6] | (uuid[7] << 8));
    return FormatString(out, 40, "%08X-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX", data1, data2,
                        data3, uuid[8], uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
}

void* MemCopy(void* dst, const void* src, u64 n)
{
    // Returning early keeps null pointers of empty blocks away from memmove; StrCopyN relies on
    // this for a null src.
    if (n == 0)
        return nullptr;
    return std::memmove(dst, src, n);
}

void* MemFill(void* dst, int value, u64 n)
{
    if (n == 0)
        return nullptr;
    return std::memset(dst, value, n);
}

i64 MemCompare(const void* a, const void* b, u64 n)
{
    if (n == 0)
        return 0;
    return std::memcmp(a, b, n);
}
} // namespace NZyrEngine
