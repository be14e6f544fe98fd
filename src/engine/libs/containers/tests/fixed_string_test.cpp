/*
 * Runs the operations on fixed-size char buffers and compares the whole array instead of stopping
 * at the NUL. Many tests fill the buffer with a non-zero byte first, so the check shows both where
 * a long text is cut and whether the rest was zeroed. PrintToBuffer512 differs, as it leaves the
 * bytes behind its text alone. The append tests start from a terminated string, because an append
 * continues at the end of the existing text.
 */
#include "containers/fixed_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
// True when buffer holds exactly text, a NUL and zeros up to its end.
template <u64 N>::testing::AssertionResult HoldsExactly(const char (&buffer)[N], const std::string& text)
{
    // The NUL needs a byte of its own, so 63 characters are the longest text that fits a buffer of
    // 64.
    if (text.size() >= N)
        return ::testing::AssertionFailure() << "expected text does not fit";
    // The search for the NUL ends at N, so the message is built without reading past a buffer that
    // has no terminator.
    if (std::memcmp(buffer, text.data(), text.size()) != 0)
        return ::testing::AssertionFailure()
               << "text differs: '" << std::string(buffer, std::find(buffer, buffer + N, '\0')) << "'";
    for (u64 i = text.size(); i < N; ++i)
        if (buffer[i] != '\0')
            return ::testing::AssertionFailure() << "byte " << i << " is " << static_cast<int>(buffer[i]);
    return ::testing::AssertionSuccess();
}

// A buffer full of a non-zero byte, so that every byte the operation leaves alone shows.
template <u64 N> void Dirty(char (&buffer)[N])
{
    std::memset(buffer, '#', N);
}

TEST(FixedString, CopyCutsToCapacityAndZeroFills)
{
    const std::string longText(100, 'x');
    char name[64];
    Dirty(name);
    CopyString64(name, longText.c_str());
    EXPECT_TRUE(HoldsExactly(name, std::string(63, 'x')));
    // A null source counts as empty text and must clear the 63 characters left by the previous
    // copy.
    CopyString64(name, nullptr);
    EXPECT_TRUE(HoldsExactly(name, ""));

    char key[32];
    Dirty(key);
    CopyString32(key, "short");
    EXPECT_TRUE(HoldsExactly(key, "short"));
    CopyString32(key, std::string(32, 'k').c_str());
    EXPECT_TRUE(HoldsExactly(key, std::string(31, 'k')));

    char path[512];
    Dirty(path);
    CopyString512(path, "a/b");
    EXPECT_TRUE(HoldsExactly(path, "a/b"));

    char message[1024];
    Dirty(message);
    CopyString1024(message, std::string(2000, 'm').c_str());
    EXPECT_TRUE(HoldsExactly(message, std::string(1023, 'm')));
}

TEST(FixedString, SameTextGivesSameBytes)
{
    char a[64];
    char b[64];
    Dirty(a);
    // The fill differs from the one in a, so all 64 bytes can only match if the copy also writes
    // the bytes behind the text.
    std::memset(b, 0x55, sizeof(b));
    CopyString64(a, "entity_name");
    CopyString64(b, "entity_name");
    EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
}

TEST(FixedString, CopyFromItselfAndFromItsOwnTail)
{
    char name[64];
    CopyString64(name, "keep me");
    CopyString64(name, name);
    EXPECT_TRUE(HoldsExactly(name, "keep me"));
    CopyString64(name, name + 5); // overlapping source: the tail moves to the front
    // Bytes 2 to 6 held the rest of the old text and have to be zero now.
    EXPECT_TRUE(HoldsExactly(name, "me"));
}

TEST(FixedString, InitFormsZeroFillToo)
{
    char key[32];
    Dirty(key);
    InitString32(key, nullptr);
    EXPECT_TRUE(HoldsExactly(key, ""));
    Dirty(key);
    InitString32(key, "abc");
    EXPECT_TRUE(HoldsExactly(key, "abc"));

    char name[64];
    Dirty(name);
    InitString64(name, std::string(70, 'n').c_str());
    EXPECT_TRUE(HoldsExactly(name, std::string(63, 'n')));

    char path[512];
    Dirty(path);
    InitString512(path, "c:/x");
    EXPECT_TRUE(HoldsExactly(path, "c:/x"));
}

TEST(FixedString, FormatReturnsCountOrMinusOneAndZeroFills)
{
    char name[64];
    Dirty(name);
    EXPECT_EQ(FormatString64(name, "%s_%03d", "mesh", 7), 8);
    EXPECT_TRUE(HoldsExactly(name, "mesh_007"));

    // A shorter text over a longer one must not leave the old tail behind the NUL.
    EXPECT_EQ(FormatString64(name, "%d", 1), 1);
    EXPECT_TRUE(HoldsExactly(name, "1"));

    Dirty(name);
    // -1 reports the cut, yet the buffer still gets the first 63 characters and a NUL.
    EXPECT_EQ(FormatString64(name, "%s", std::string(80, 'z').c_str()), -1);
    EXPECT_TRUE(HoldsExactly(name, std::string(63, 'z')));

    char b128[128];
    Dirty(b128);
    EXPECT_EQ(FormatString128(b128, "%s", std::string(200, 'c').c_str()), -1);
    EXPECT_TRUE(HoldsExactly(b128, std::string(127, 'c')));

    char b256[256];
    Dirty(b256);
    EXPECT_EQ(FormatString256(b256, "%s", "line"), 4);
    EXPECT_TRUE(HoldsExactly(b256, "line"));

    char b512[512];
    Dirty(b512);
    EXPECT_EQ(FormatString512(b512, "%s|%s", "root", "name"), 9);
    EXPECT_TRUE(HoldsExactly(b512, "root|name"));

    char b1024[1024];
    Dirty(b1024);
    // 1023 characters and the NUL fill the buffer exactly, so this is the largest count that is
    // not reported as a cut.
    EXPECT_EQ(FormatString1024(b1024, "%s", std::string(1023, 'q').c_str()), 1023);
    EXPECT_TRUE(HoldsExactly(b1024, std::string(1023, 'q')));

    char b2048[2048];
    Dirty(b2048);
    EXPECT_EQ(FormatString2048(b2048, "%04u-%02u [%s] %s\n", 2024u, 5u, "INFO", "msg"), 19);
    EXPECT_TRUE(HoldsExactly(b2048, "2024-05 [INFO] msg\n"));
}

TEST(FixedString, PrintToBufferLeavesBytesBehindText)
{
    char buffer[512];
    Dirty(buffer);
    EXPECT_EQ(PrintToBuffer512(buffer, "%d", 12), buffer);
    EXPECT_STREQ(buffer, "12");
    // The text takes bytes 0 and 1 and the NUL byte 2, so byte 3 is the first one left untouched.
    // Two such buffers with the same text may therefore differ in a bytewise comparison.
    EXPECT_EQ(buffer[3], '#');
    EXPECT_EQ(buffer[511], '#');
}

TEST(FixedString, AppendCharStopsAt511)
{
    char path[512];
    CopyString512(path, "root");
    AppendChar512(path, '|');
    EXPECT_TRUE(HoldsExactly(path, "root|"));

    const std::string full(511, 'f');
    // 511 characters leave room for nothing but the NUL, so the append is dropped and the text
    // stays whole.
    CopyString512(path, full.c_str());
    AppendChar512(path, '|');
    EXPECT_TRUE(HoldsExactly(path, full));

    CopyString512(path, std::string(510, 'f').c_str());
    AppendChar512(path, 'g');
    EXPECT_TRUE(HoldsExactly(path, std::string(510, 'f') + "g"));
}

TEST(FixedString, AppendStringCutsToRoom)
{
    char path[512];
    Dirty(path);
    InitString512(path, "dir/");
    AppendString512(path, "file.bin");
    EXPECT_TRUE(HoldsExactly(path, "dir/file.bin"));

    CopyString512(path, std::string(500, 'a').c_str());
    // The room left is 511 - 500 = 11, so 11 of the 50 characters are taken.
    AppendString512(path, std::string(50, 'b').c_str());
    EXPECT_TRUE(HoldsExactly(path, std::string(500, 'a') + std::string(11, 'b')));

    const std::string full(511, 'a');
    CopyString512(path, full.c_str());
    AppendString512(path, "more");
    EXPECT_TRUE(HoldsExactly(path, full));

    CopyString512(path, "x");
    AppendString512(path, nullptr);
    AppendString512(path, "");
    EXPECT_TRUE(HoldsExactly(path, "x"));

    CopyString512(path, "ab");
    // The first character written replaces the NUL that also ends the source, so an append that
    // looked for that NUL while copying would not stop after "ab".
    AppendString512(path, path); // appending a string to itself
    EXPECT_TRUE(HoldsExactly(path, "abab"));
}

TEST(FixedString, AppendStringNTakesAtMostMaxLength)
{
    char path[512];
    CopyString512(path, "name");
    AppendString512N(path, ".extension", 4);
    EXPECT_TRUE(HoldsExactly(path, "name.ext"));
    AppendString512N(path, "abc", 0);
    EXPECT_TRUE(HoldsExactly(path, "name.ext"));
    AppendString512N(path, "ab", 10);
    EXPECT_TRUE(HoldsExactly(path, "name.extab"));

    CopyString512(path, std::string(509, 'p').c_str());
    // The smaller of two limits wins: 4 characters are allowed, but only 511 - 509 = 2 fit.
    AppendString512N(path, "12345", 4);
    EXPECT_TRUE(HoldsExactly(path, std::string(509, 'p') + "12"));
}

TEST(FixedString, ConcatReturnsNewValueAndKeepsOriginal)
{
    char base[512];
    CopyString512(base, "prefix");
    const SFixedString512 joined = ConcatString512(base, "_suffix");
    EXPECT_TRUE(HoldsExactly(joined.text, "prefix_suffix"));
    EXPECT_TRUE(HoldsExactly(base, "prefix"));

    const SFixedString512 copy = ConcatString512(base, "");
    // Comparing all 512 bytes works because both base and the returned value are zero filled
    // behind the text.
    EXPECT_EQ(std::memcmp(copy.text, base, sizeof(base)), 0);

    CopyString512(base, std::string(511, 'z').c_str());
    EXPECT_TRUE(HoldsExactly(ConcatString512(base, "y").text, std::string(511, 'z')));
}
} // namespace
