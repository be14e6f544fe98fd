/*
 * Checks free functions on plain character buffers: comparing, searching, editing in place,
 * copying, parsing numbers, hex, UTF-8 and UTF-16 conversion, formatting, UUID text and raw
 * memory. The larger sets of cases are tables of inputs and expected results run through one loop,
 * and the rest are direct calls with values at the limits. Return values need care, because the
 * functions differ: hex encoding and the UTF conversions count the closing NUL, while the
 * formatters and StrSubstring do not. Searches give -1 for no match, and formatters give -1 for
 * text that was cut or failed.
 */
#include "containers/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
struct SCompareCase
{
    const char* a;
    const char* b;
    int caseSensitive;
    u64 n;
    int expected;
};

TEST(TextCompare, StrCompareNCases)
{
    // Results are exactly -1, 0 or 1. "abcX" and "abcY" first differ at index 3, outside an n of
    // 3, so they are equal. With an n of 10 the comparison of "abc" ends at the NUL, and null
    // compares as empty text.
    const SCompareCase cases[] = {
        {"abc", "ABD", 0, 3, -1},   {"abc", "ABC", 0, 10, 0}, {"abc", "ABC", 1, 10, 1},
        {"ab", "abc", 1, 10, -1},   {"abc", "ab", 1, 10, 1},  {"abcX", "abcY", 1, 3, 0},
        {"x", "y", 1, 0, 0},        {"\x80", "A", 1, 1, -1}, // bytes above 0x7F are negative, so they sort first
        {"\xC9", "\xE9", 0, 1, -1}, // only 'A'..'Z' fold: the Latin-1 capital and small E acute differ
        {"[", "a", 0, 1, -1},       // '[' (0x5B) stays below 'a' once 'A' folds to lower case
        {nullptr, "", 1, 5, 0},     {nullptr, "a", 1, 5, -1},
    };
    for (const SCompareCase& c : cases)
        EXPECT_EQ(StrCompareN(c.a, c.b, c.caseSensitive, c.n), c.expected)
            << (c.a ? c.a : "(null)") << " vs " << c.b << " cs=" << c.caseSensitive << " n=" << c.n;
}

TEST(TextCompare, CompareCharFoldsOnlyAsciiLetters)
{
    EXPECT_EQ(CompareChar('A', 'a', 0), 0);
    EXPECT_EQ(CompareChar('A', 'a', 1), -1);
    // Unfolded, 'Z' (0x5A) is below 'y' (0x79); the result 1 shows that it was compared as 'z'.
    EXPECT_EQ(CompareChar('Z', 'y', 0), 1);
    EXPECT_EQ(CompareChar('\xFF', '\0', 1), -1);
    // '@' (0x40) and '`' (0x60) are 0x20 apart, just like 'A' and 'a', so folding by that bit
    // without a range check would call them equal.
    EXPECT_EQ(CompareChar('@', '`', 0), -1); // neighbours of the letter ranges are not folded
}

TEST(TextCompare, StartsAndEndsWith)
{
    EXPECT_TRUE(StrStartsWithAt("path/Name.ext", "NAME", 0, 5));
    EXPECT_FALSE(StrStartsWithAt("path/Name.ext", "NAME", 1, 5));
    // Position 3 is the NUL itself, which is still a valid place for an empty prefix.
    EXPECT_TRUE(StrStartsWithAt("abc", "", 1, 3));
    EXPECT_FALSE(StrStartsWithAt("abc", "c", 1, 7)); // a position past the text is refused, not read
    EXPECT_FALSE(StrStartsWithAt(nullptr, "a", 1, 0));
    EXPECT_FALSE(StrStartsWithAt("a", nullptr, 1, 0));

    EXPECT_TRUE(StrEndsWith("file.TXT", ".txt", 0));
    EXPECT_FALSE(StrEndsWith("file.TXT", ".txt", 1));
    EXPECT_TRUE(StrEndsWith("abc", "", 1));
    EXPECT_TRUE(StrEndsWith("", "", 1));
    // The suffix is longer than the text, so the lengths must be compared before they are
    // subtracted: an unsigned 3 - 4 would wrap.
    EXPECT_FALSE(StrEndsWith("txt", ".txt", 0));
    EXPECT_FALSE(StrEndsWith(nullptr, "", 1));

    EXPECT_TRUE(StrEndsWithChar("dir\\", '\\', 1));
    EXPECT_TRUE(StrEndsWithChar("abC", 'c', 0));
    EXPECT_FALSE(StrEndsWithChar("abC", 'c', 1));
    // Empty text has no last character, and its NUL does not count as one.
    EXPECT_FALSE(StrEndsWithChar("", '\0', 1));
}

TEST(TextSearch, FindChar)
{
    EXPECT_EQ(StrFindChar("a|b|c", '|', 1, 0), 1);
    // The index is counted from the start of the text, not from the start position.
    EXPECT_EQ(StrFindChar("a|b|c", '|', 1, 2), 3);
    EXPECT_EQ(StrFindChar("a|b|c", '|', 1, 4), -1);
    EXPECT_EQ(StrFindChar("abc", 'a', 1, 3), -1);  // start at the end
    EXPECT_EQ(StrFindChar("abc", 'a', 1, 50), -1); // start past the end is not read
    EXPECT_EQ(StrFindChar("xXx", 'X', 0, 0), 0);
    EXPECT_EQ(StrFindChar("abc", '\0', 1, 0), -1);

    // There is no closing NUL here, so the length passed in is the sole bound.
    const char data[] = {'a', '\0', 'B', 'b'};
    EXPECT_EQ(StrFindCharN(data, 4, 'b', 0, 0), 2); // runs over the NUL
    EXPECT_EQ(StrFindCharN(data, 4, 'b', 1, 0), 3);
    EXPECT_EQ(StrFindCharN(data, 3, 'b', 1, 0), -1);
    // With an explicit length NUL is ordinary data and can be found, unlike in StrFindChar above.
    EXPECT_EQ(StrFindCharN(data, 4, '\0', 1, 0), 1);
    EXPECT_EQ(StrFindCharN(data, 4, 'a', 1, 1), -1);
}

TEST(TextSearch, FindLastChar)
{
    const char* path = "C:\\games\\zyr\\data.bin";
    EXPECT_EQ(StrFindLastChar(path, '\\', 1, kNoLength), 12);
    EXPECT_EQ(StrFindLastChar("no separators", '\\', 1, kNoLength), -1);
    // A length of 12 covers indexes 0 to 11, which leaves out the separator at 12.
    EXPECT_EQ(StrFindLastChar(path, '\\', 1, 12), 8); // bounded before the last one
    EXPECT_EQ(StrFindLastChar("aAbB", 'b', 1, kNoLength), 3);
    EXPECT_EQ(StrFindLastChar("aAbB", 'b', 0, kNoLength), 2); // the flag is the opposite of the others'
}

TEST(TextSearch, FindSubstring)
{
    EXPECT_EQ(StrFind("one two two", "two", 1, 0), 4);
    // Starting at 5 skips the match that begins at 4, even though part of it lies ahead.
    EXPECT_EQ(StrFind("one two two", "two", 1, 5), 8);
    EXPECT_EQ(StrFind("one two two", "TWO", 0, 0), 4);
    EXPECT_EQ(StrFind("one two two", "TWO", 1, 0), -1);
    EXPECT_EQ(StrFind("abc", "abcd", 1, 0), -1);
    EXPECT_EQ(StrFind("abc", "c", 1, 2), 2);
    // An empty needle matches at the start position itself, up to and including the end of the
    // text at 3; 4 is outside.
    EXPECT_EQ(StrFind("abc", "", 1, 2), 2);
    EXPECT_EQ(StrFind("abc", "", 1, 3), 3);
    EXPECT_EQ(StrFind("abc", "", 1, 4), -1);
    EXPECT_EQ(StrFind("abc", "a", 1, 9), -1);

    // Within explicit lengths: the needle must fit before dataLength.
    EXPECT_EQ(StrFindN("abcabc", 5, "bc", 2, 1, 2), -1);
    // The second "bc" occupies indexes 4 and 5, so it fits in 6 characters but not in 5. The start
    // of 2 rules out the first one at 1.
    EXPECT_EQ(StrFindN("abcabc", 6, "bc", 2, 1, 2), 4);
}

TEST(TextSearch, CountAndClassify)
{
    EXPECT_EQ(StrCountChar("a,b,,c", ',', 1, 0, kNoLength), 3u);
    // The last argument is an end index, not a count: 2 up to 4 holds 'b' and one comma, while
    // four characters from 2 would hold two commas.
    EXPECT_EQ(StrCountChar("a,b,,c", ',', 1, 2, 4), 1u);
    EXPECT_EQ(StrCountChar("aAa", 'a', 0, 0, 100), 3u);
    EXPECT_EQ(StrCountChar("aAa", 'a', 1, 0, 100), 2u);
    EXPECT_EQ(StrCountChar("abc", 'c', 1, 10, 20), 0u);

    EXPECT_TRUE(IsDigits("0123456789"));
    EXPECT_FALSE(IsDigits(""));
    EXPECT_FALSE(IsDigits(nullptr));
    EXPECT_FALSE(IsDigits("12a"));
    EXPECT_FALSE(IsDigits("-1"));

    // The counter is an int because a signed char cannot reach 128. Bytes above 0x7F arrive as
    // negative values, which would expose a table indexed by the raw char.
    for (int ch = -128; ch < 128; ++ch)
    {
        const bool expected = ch == ' ' || (ch >= 9 && ch <= 13);
        EXPECT_EQ(IsSpace(static_cast<char>(ch)), expected) << ch;
        const char upper = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : static_cast<char>(ch);
        EXPECT_EQ(ToUpperChar(static_cast<char>(ch)), upper) << ch;
    }
}

TEST(TextEdit, LowerAndReplace)
{
    char text[] = "MiXeD \xC9 Case";
    // Five characters cover "MiXeD", so the 'C' of "Case" keeps its case until the unbounded call.
    // The byte 0xC9 is not ASCII and stays as it is in both.
    StrToLowerN(text, 5);
    EXPECT_STREQ(text, "mixed \xC9 Case");
    StrToLowerN(text, kNoLength);
    EXPECT_STREQ(text, "mixed \xC9 case");

    char path[] = "a/B/b/c";
    // Ignoring case applies to the match alone; the replacement is written exactly as given.
    StrReplaceChar(path, 'b', '\\', 0);
    EXPECT_STREQ(path, "a/\\/\\/c");
    StrReplaceChar(path, '/', '.', 1);
    EXPECT_STREQ(path, "a.\\.\\.c");
    StrReplaceChar(nullptr, 'a', 'b', 1);
}

struct SRemoveCase
{
    const char* text;
    const char* needle;
    int caseSensitive;
    const char* expected;
};

TEST(TextEdit, RemoveAll)
{
    // "xaabbx" loses the inner "ab" to become "xabx", then the newly joined one to become "xx".
    // "aaa" keeps one 'a', as the remainder is too short for "aa". An empty needle must change
    // nothing, since it would match everywhere without end.
    const SRemoveCase cases[] = {
        {"line\r\nnext\r\n", "\r", 1, "line\nnext\n"},
        {"aXbxc", "x", 0, "abc"},
        {"aXbxc", "x", 1, "aXbc"},
        {"aabb", "ab", 1, ""}, // the removal joins a new occurrence, which goes too
        {"xaabbx", "ab", 1, "xx"},
        {"abab", "abab", 1, ""},
        {"abc", "", 1, "abc"},
        {"", "a", 1, ""},
        {"aaa", "aa", 1, "a"},
    };
    for (const SRemoveCase& c : cases)
    {
        // The edit happens in place, so the literal is copied to writable memory, with + 1 for its
        // NUL.
        std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
        StrRemoveAll(buffer.data(), c.needle, c.caseSensitive);
        EXPECT_STREQ(buffer.data(), c.expected) << "text '" << c.text << "' needle '" << c.needle << "'";
    }
}

TEST(TextCopy, CopyNAndLengths)
{
    char dst[6];
    // The '#' filler makes it visible whether a byte was written.
    std::memset(dst, '#', sizeof(dst));
    // The size includes the NUL, so 6 bytes take five characters.
    EXPECT_EQ(StrCopyN(dst, "overflowing", sizeof(dst)), dst);
    EXPECT_STREQ(dst, "overf");

    std::memset(dst, '#', sizeof(dst));
    // With a size of 0 not even the NUL may be written; with 1 there is room for the NUL and
    // nothing else.
    StrCopyN(dst, "abc", 0);
    EXPECT_EQ(dst[0], '#');
    StrCopyN(dst, "abc", 1);
    EXPECT_EQ(dst[0], '\0');
    EXPECT_EQ(dst[1], '#');
    StrCopyN(dst, nullptr, sizeof(dst));
    EXPECT_STREQ(dst, "");

    EXPECT_EQ(StrLengthN("hello", 3), 3u);
    EXPECT_EQ(StrLengthN("hello", 99), 5u);
    EXPECT_EQ(StrLengthN("", 99), 0u);
    // The count is in 16-bit units, not bytes: four letters and the euro sign give 5.
    EXPECT_EQ(WideStrLengthN(u"wide\u20AC", 99), 5u);
    EXPECT_EQ(WideStrLengthN(u"wide", 2), 2u);
}

// The copy runs from "from" up to but not including "to", and srcLength caps both.
struct SSubstringCase
{
    u64 srcLength;
    u64 from;
    u64 to;
    const char* expected;
};

TEST(TextCopy, Substring)
{
    const char* src = "0123456789";
    // 2 to 5 copies indexes 2, 3 and 4. A "to" of 100 is cut to the length 10, and a start at or
    // past the end gives empty text.
    const SSubstringCase cases[] = {
        {10, 2, 5, "234"}, {10, 7, 100, "789"}, {10, 5, 3, ""},
        {10, 0, 0, ""},    {4, 2, 8, "23"}, // the declared length bounds the copy even when the text goes on
        {10, 12, 20, ""},
    };
    for (const SSubstringCase& c : cases)
    {
        char dst[16];
        std::memset(dst, '#', sizeof(dst));
        // StrSubstring takes no size for dst, so the caller must provide room for the clamped
        // range and a NUL. It returns the number of characters copied.
        const u64 end = StrSubstring(src, c.srcLength, c.from, c.to, dst);
        EXPECT_STREQ(dst, c.expected) << c.from << ".." << c.to << " of " << c.srcLength;
        EXPECT_EQ(end, std::strlen(c.expected));
    }
    char dst[8];
    EXPECT_EQ(StrSubstring("ab\0cd", 5, 0, 5, dst), 2u); // stops at an inner NUL
    EXPECT_STREQ(dst, "ab");
}

struct SParseCase
{
    const char* text;
    int base;
    i64 expected;
};

TEST(TextNumber, StrToInt64Cases)
{
    // A 0x prefix selects hex whatever the base. A minus counts after a leading 0, and two do not
    // cancel, but after the 5 in "5-3" it ends the number. "778" in base 8 stops at the 8, giving
    // 7 * 8 + 7 = 63. Overflow wraps modulo 2^64, so 2^64 + 1 gives 1.
    const SParseCase cases[] = {
        {"  42", 10, 42},
        {"\t 7", 10, 7},
        {"0x1F", 10, 31},
        {"0X1f", 8, 31},
        {"-17", 10, -17},
        {"+0010", 10, 10},
        {"0-5", 10, -5},
        {"--5", 10, -5},
        {"5-3", 10, 5},
        {"12abc", 10, 12},
        {"", 10, 0},
        {"abc", 10, 0},
        {"z", 36, 35},
        {"Z", 36, 35},
        {"777", 8, 511},
        {"778", 8, 63},
        {"ff", 16, 255},
        {"\n5", 10, 0}, // only blanks and tabs are skipped
        {"9223372036854775807", 10, INT64_MAX},
        {"9223372036854775808", 10, INT64_MIN}, // wraps
        {"-9223372036854775808", 10, INT64_MIN},
        {"18446744073709551617", 10, 1}, // wraps past 2^64
    };
    for (const SParseCase& c : cases)
    {
        EXPECT_EQ(StrToInt64(c.text, c.base), c.expected) << "'" << c.text << "' base " << c.base;
        // Both entry points must agree on the whole table, the 0x prefix included.
        EXPECT_EQ(StrToInt64Base(c.text, c.base), c.expected) << "'" << c.text << "' base " << c.base;
    }
    EXPECT_EQ(StrToInt64(nullptr, 10), 0);
}

TEST(TextHex, EncodeFitsWholeBytes)
{
    const u8 bytes[] = {0x0A, 0xFF};
    char out[8];
    // Two bytes make four digits, and the count of 5 includes the NUL.
    EXPECT_EQ(HexEncode(bytes, 2, out, 8), 5u);
    EXPECT_STREQ(out, "0AFF");
    // After one pair and its NUL, 1 of the 4 bytes is left over: a byte is never split into a
    // single digit.
    EXPECT_EQ(HexEncode(bytes, 2, out, 4), 3u);
    EXPECT_STREQ(out, "0A");
    EXPECT_EQ(HexEncode(bytes, 2, out, 2), 1u); // room for no whole byte: just the NUL
    EXPECT_STREQ(out, "");
    out[0] = '#';
    // No room at all returns 0 and writes nothing, distinct from the 1 returned for empty text.
    EXPECT_EQ(HexEncode(bytes, 2, out, 0), 0u);
    EXPECT_EQ(out[0], '#');
}

TEST(TextHex, DecodeStopsAtBadPairShortTailOrFullOutput)
{
    u8 out[8] = {};
    EXPECT_EQ(HexDecode("0aFFzz", 6, out, 8), 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);

    std::memset(out, 0, sizeof(out));
    EXPECT_EQ(HexDecode("1234567", 7, out, 8), 3u); // the lone trailing digit is not read
    EXPECT_EQ(out[2], 0x56);
    EXPECT_EQ(out[3], 0x00);

    EXPECT_EQ(HexDecode("a1b2c3", 6, out, 2), 2u);
    EXPECT_EQ(out[1], 0xB2);
    EXPECT_EQ(HexDecode("a1b2", 4, out, 0), 0u);
    EXPECT_EQ(HexDecode("g1", 2, out, 8), 0u);
}

TEST(TextHex, RoundTripEveryByte)
{
    u8 bytes[256];
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<u8>(i);
    // Two digits for each of 256 bytes and one NUL.
    char text[513];
    ASSERT_EQ(HexEncode(bytes, 256, text, sizeof(text)), 513u);
    u8 back[256];
    // The length 512 leaves the NUL out, so decoding ends with the input and not at a bad pair.
    ASSERT_EQ(HexDecode(text, 512, back, sizeof(back)), 256u);
    EXPECT_EQ(std::memcmp(bytes, back, 256), 0);
}

TEST(TextConvert, Utf8ToUtf16AndBack)
{
    // ASCII, two-, three- and four-byte sequences (the last needs a surrogate pair).
    const char* narrow = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The last code point is U+1F600. Less 0x10000 that is 0xF600, whose top ten bits 0x3D give
    // 0xD83D and whose low ten bits 0x200 give 0xDE00.
    const char16_t expected[] = {u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    char16_t wide[8];
    // Units written, NUL included: 1 + 1 + 1 + 2 + 1 = 6.
    ASSERT_EQ(NarrowToWide(wide, narrow, 8), 6);
    EXPECT_EQ(std::memcmp(wide, expected, sizeof(expected)), 0);

    char back[16];
    // Back in bytes the sizes are 1 + 2 + 3 + 4, and the NUL makes 11.
    ASSERT_EQ(WideToNarrow(back, wide, sizeof(back)), 11);
    EXPECT_STREQ(back, narrow);

    char16_t empty[1];
    // Converting empty text succeeds with 1, which keeps 0 free to mean failure.
    EXPECT_EQ(NarrowToWide(empty, "", 1), 1);
    EXPECT_EQ(empty[0], 0);
}

TEST(TextConvert, NoRoomGivesZero)
{
    char16_t wide[8];
    EXPECT_EQ(NarrowToWide(wide, "abc", 3), 0);               // no room for the NUL
    EXPECT_EQ(NarrowToWide(wide, "a\xF0\x9F\x98\x80", 2), 0); // a pair must fit whole
    EXPECT_EQ(NarrowToWide(wide, "a\xF0\x9F\x98\x80", 4), 4);
    EXPECT_EQ(NarrowToWide(wide, "abc", 0), 0);
    char narrow[8];
    // The size counts bytes, so this single unit needs 4 with its NUL.
    EXPECT_EQ(WideToNarrow(narrow, u"\u20AC", 3), 0); // three bytes and a NUL
    EXPECT_EQ(WideToNarrow(narrow, u"\u20AC", 4), 4);
}

TEST(TextConvert, InvalidInputGivesZero)
{
    const char* badNarrow[] = {
        "\x80",             // stray continuation byte
        "\xC0\xAF",         // overlong '/'
        "\xE0\x80\xAF",     // overlong three-byte form
        "\xED\xA0\x80",     // encoded surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xE2\x82",         // sequence cut by the NUL
        "\xFF",
    };
    char16_t wide[8];
    // The cast through u8 stops a negative char from printing as a sign-extended number such as
    // ffffff80.
    for (const char* text : badNarrow)
        EXPECT_EQ(NarrowToWide(wide, text, 8), 0) << std::hex << static_cast<int>(static_cast<u8>(text[0]));

    // The valid 'a' before the lone surrogate earns no partial count: one bad unit fails the whole
    // conversion.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    const char16_t trailFirst[] = {0xDC00, 0xD800, 0};
    // A leading surrogate followed by the NUL has no partner, so the terminator must not be taken
    // as the second half.
    const char16_t cut[] = {0xD83D, 0};
    char narrow[16];
    EXPECT_EQ(WideToNarrow(narrow, lone, sizeof(narrow)), 0);
    EXPECT_EQ(WideToNarrow(narrow, trailFirst, sizeof(narrow)), 0);
    EXPECT_EQ(WideToNarrow(narrow, cut, sizeof(narrow)), 0);
}

TEST(TextConvert, LowBytes)
{
    char out[5];
    // Each unit keeps just its low byte, so U+0141 would become 0x41, 'A'. Here the 5 bytes are
    // full after "GPU " and the NUL; the next call shows the 'A'.
    WideToNarrowLowBytes(out, u"GPU \u0141x", sizeof(out));
    EXPECT_STREQ(out, "GPU ");
    WideToNarrowLowBytes(out, u"\u0141x", sizeof(out));
    EXPECT_STREQ(out, "Ax");
    out[0] = '#';
    WideToNarrowLowBytes(out, u"abc", 0);
    EXPECT_EQ(out[0], '#');
}

// Passes its arguments to FormattedLength as a list.
int LengthOf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int LengthOf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = FormattedLength(format, args);
    va_end(args);
    return n;
}

// Measures and formats from one list, as a growable string does.
int MeasureThenFormat(char* buf, u64 size, int* measured, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int MeasureThenFormat(char* buf, u64 size, int* measured, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    *measured = FormattedLength(format, args);
    // The list is used a second time here, which works only if FormattedLength reads from a copy.
    // A va_list already consumed by a formatter has an indeterminate value.
    const int written = VFormatString(buf, size, format, args);
    va_end(args);
    return written;
}

TEST(TextFormat, WrittenCountOrMinusOneWhenCut)
{
    char buf[8];
    EXPECT_EQ(FormatString(buf, sizeof(buf), "%d-%s", 42, "ab"), 5);
    EXPECT_STREQ(buf, "42-ab");
    EXPECT_EQ(FormatString(buf, sizeof(buf), "%s", "1234567"), 7);
    // Eight characters and a NUL do not fit in 8 bytes. The result is -1, but the first seven
    // characters stay in the buffer, terminated.
    EXPECT_EQ(FormatString(buf, sizeof(buf), "%s", "12345678"), -1);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(FormatString(buf, 1, "%s", "x"), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(FormatString(buf, 1, "%s", ""), 0);
    buf[0] = '#';
    // Even empty text needs a byte for its NUL, so a size of 0 counts as cut and the buffer is
    // left untouched.
    EXPECT_EQ(FormatString(buf, 0, "%s", ""), -1);
    EXPECT_EQ(buf[0], '#');
}

TEST(TextFormat, FormatterErrorGivesMinusOneAndEmptyText)
{
    // A wide character that the C locale cannot convert makes the formatter fail.
    char buf[16] = "old";
    // The 'x' precedes the failing conversion, so the empty result shows that no partial output is
    // left behind.
    EXPECT_EQ(FormatString(buf, sizeof(buf), "x%lsy", L"\u00E9"), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(LengthOf("x%lsy", L"\u00E9"), -1);
}

TEST(TextFormat, LengthCountsWithoutWritingAndLeavesListUsable)
{
    // "key=00007" is 3 + 1 + 5 = 9 characters; the NUL is not counted.
    EXPECT_EQ(LengthOf("%s=%05d", "key", 7), 9);
    EXPECT_EQ(LengthOf("%s", ""), 0);
    char buf[32];
    int measured = 0;
    EXPECT_EQ(MeasureThenFormat(buf, sizeof(buf), &measured, "%s/%d", "dir", 12), 6);
    EXPECT_EQ(measured, 6);
    EXPECT_STREQ(buf, "dir/12");
}

TEST(TextUuid, LittleEndianFieldsThenBytes)
{
    // The first three fields are printed with their bytes reversed, so 00 11 22 33 becomes
    // 33221100 and 44 55 becomes 5544. The last eight bytes keep their order.
    const u8 uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // The text takes 36 characters and a NUL, so a caller needs at least 37 bytes.
    char out[40];
    EXPECT_EQ(UuidToString(uuid, out), 36);
    EXPECT_STREQ(out, "33221100-5544-7766-8899-AABBCCDDEEFF");

    // Bytes of 0x80 and above would bring in extra F digits if widened as signed, and the small
    // ones check that leading zeros are kept.
    const u8 high[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x0F};
    UuidToString(high, out);
    EXPECT_STREQ(out, "FFFFFFFF-0080-0001-0000-00000000000F");
}

TEST(TextBytes, CopyFillCompare)
{
    char block[] = "abcdef";
    // A count of 0 returns null, not the destination, so the result cannot be chained blindly.
    EXPECT_EQ(MemCopy(block, "x", 0), nullptr);
    EXPECT_EQ(MemFill(block, 'z', 0), nullptr);
    EXPECT_STREQ(block, "abcdef");

    // A plain forward byte copy would overwrite its own source and smear the first letter into
    // "aaaaaf".
    EXPECT_EQ(MemCopy(block + 1, block, 4), block + 1); // overlapping, moving right
    EXPECT_STREQ(block, "aabcdf");
    EXPECT_EQ(MemCopy(block, block + 2, 4), block); // overlapping, moving left
    EXPECT_STREQ(block, "bcdfdf");
    EXPECT_EQ(MemFill(block + 4, '-', 2), block + 4);
    EXPECT_STREQ(block, "bcdf--");

    const u8 a[] = {1, 2, 0x80};
    const u8 b[] = {1, 2, 0x7F};
    // 0x80 ranks above 0x7F here, while StrCompareN treats it as negative and sorts it first.
    EXPECT_GT(MemCompare(a, b, 3), 0); // bytes compare unsigned here
    EXPECT_LT(MemCompare(b, a, 3), 0);
    EXPECT_EQ(MemCompare(a, b, 2), 0);
    EXPECT_EQ(MemCompare(nullptr, nullptr, 0), 0);
}
} // namespace
