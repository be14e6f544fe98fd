/*
 * Checks a string class whose iused counts the characters and the closing NUL, so "abc" gives 4,
 * while empty text may be 0 or 1. The characters can lie in owned storage that grows, in a view of
 * the caller's memory, or in a fixed buffer attached later. Edits to a view are ignored until
 * Assign or Format replaces it with owned text, and a fixed buffer ignores appends that do not
 * fit. Many tests check iused or iallocated beside the text, since a wrong count can hide behind
 * text that reads correctly.
 */
#include "containers/text_string.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{

// Formats through the argument-list entry point.
int FormatThroughList(CString& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int FormatThroughList(CString& s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = s.FormatV(format, args);
    va_end(args);
    return result;
}

TEST(TextString, EmptyTextHasNoNulAndReadsEmpty)
{
    CString s("old text");
    s.Assign("");
    // Assigning empty text drops the NUL from the count too, yet CStr must still return a readable
    // empty string.
    EXPECT_EQ(s.iused, 0u);
    EXPECT_EQ(s.GetLength(), 0u);
    EXPECT_STREQ(s.CStr(), "");

    CString none(nullptr);
    EXPECT_EQ(none.iused, 0u);
    EXPECT_STREQ(none.CStr(), "");
    EXPECT_EQ(none.Compare("", 1), 0);
}

TEST(TextString, AppendFollowsTheGrowthRule)
{
    CString s;
    s.Append("abc");
    EXPECT_EQ(s.iused, 4u);
    EXPECT_EQ(s.iallocated, 32u);
    // 3 + 29 characters and the NUL make 33, one more than the 32 allocated, so this append forces
    // the next step to 64.
    s.Append(std::string(29, 'd').c_str());
    EXPECT_EQ(s.iused, 33u);
    EXPECT_EQ(s.iallocated, 64u);
    EXPECT_EQ(s.GetLength(), 32u);
    EXPECT_EQ(std::string(s.CStr()), "abc" + std::string(29, 'd'));
    EXPECT_EQ(*s.At(s.GetLength()), '\0');
}

TEST(TextString, AppendWithMaximumLength)
{
    CString s("key=");
    // The limit counts source characters: 4 + 3 and the NUL give an iused of 8.
    s.Append("value!", 3);
    EXPECT_STREQ(s.CStr(), "key=val");
    EXPECT_EQ(s.iused, 8u);
    s.Append("xyz", 0);
    s.Append(nullptr);
    EXPECT_STREQ(s.CStr(), "key=val");

    CString empty;
    empty.Append("abcdef", 2);
    EXPECT_STREQ(empty.CStr(), "ab");
    EXPECT_EQ(empty.iused, 3u);
}

TEST(TextString, AppendOwnTextAcrossGrowth)
{
    // The source lies in the storage that the append has to move.
    CString s(std::string(30, 'a').c_str());
    // 31 of the 32 bytes are in use and the doubled text needs 61, so growth is certain. A source
    // pointer kept across the move would dangle.
    ASSERT_EQ(s.iallocated, 32u);
    s.Append(s.CStr());
    EXPECT_EQ(std::string(s.CStr()), std::string(60, 'a'));

    CString t("ab");
    // Source and target are the same object, so the source length must be fixed before the target
    // grows: 2, 4, then 8 characters.
    t.Concat(t);
    t.Concat(t);
    EXPECT_STREQ(t.CStr(), "abababab");

    CString u("0123456789");
    u.Append(u.At(5), 3);
    EXPECT_STREQ(u.CStr(), "0123456789567");
}

TEST(TextString, AppendChar)
{
    CString s;
    s.AppendChar('x');
    EXPECT_STREQ(s.CStr(), "x");
    EXPECT_EQ(s.iused, 2u);
    s.AppendChar('y');
    EXPECT_STREQ(s.CStr(), "xy");
    EXPECT_EQ(s.iused, 3u);
    s.AppendChar('\0');
    EXPECT_EQ(s.iused, 3u);

    CString nul;
    // On a string without text the NUL is stored and iused becomes 1, whereas after "xy" it
    // changed nothing.
    nul.AppendChar('\0');
    EXPECT_EQ(nul.iused, 1u);
    EXPECT_EQ(nul.GetLength(), 0u);
    EXPECT_STREQ(nul.CStr(), "");
    // The new text overwrites the stored NUL. Written after it, the text would still read as
    // empty.
    nul.Append("after");
    EXPECT_STREQ(nul.CStr(), "after");
    EXPECT_EQ(nul.iused, 6u);

    // A grow step of 0 still gives the first character room.
    CString noStep(nullptr, 0, SArrayParams{0, 0, nullptr});
    noStep.AppendChar('a');
    noStep.AppendChar('b');
    EXPECT_STREQ(noStep.CStr(), "ab");
}

TEST(TextString, ConcatSkipsEmptyOther)
{
    CString s("left");
    CString empty;
    CString nulOnly;
    nulOnly.AppendChar('\0');
    s.Concat(empty);
    s.Concat(nulOnly);
    // Both forms of empty, iused 0 and iused 1, add nothing.
    EXPECT_EQ(s.iused, 5u);
    s.Concat(CString("|right"));
    EXPECT_STREQ(s.CStr(), "left|right");
}

// A position of zero or more is the length to keep; a negative one removes that many characters
// from the end.
struct STruncateCase
{
    i64 position;
    const char* expected;
    u64 iused;
};

TEST(TextString, Truncate)
{
    // For "abc", -1 keeps 3 - 1 = 2 characters and -3 keeps none, leaving just the NUL. -4 reaches
    // before the start and 5 past the end, and both leave the text whole.
    const STruncateCase cases[] = {
        {-1, "ab", 3}, {-3, "", 1}, {-4, "abc", 4}, {5, "abc", 4}, {3, "abc", 4}, {2, "ab", 3}, {0, "", 1},
    };
    for (const STruncateCase& c : cases)
    {
        CString s("abc");
        s.Truncate(c.position);
        EXPECT_STREQ(s.CStr(), c.expected) << c.position;
        EXPECT_EQ(s.iused, c.iused) << c.position;
    }
    CString empty;
    empty.Truncate(-1);
    empty.Truncate(0);
    EXPECT_EQ(empty.iused, 0u);
}

TEST(TextString, FormatReplacesTheText)
{
    CString s(std::string(100, 'o').c_str());
    EXPECT_EQ(s.Format("%d %s", 42, "apples"), 9);
    EXPECT_STREQ(s.CStr(), "42 apples");
    EXPECT_EQ(s.iused, 10u);

    EXPECT_EQ(FormatThroughList(s, "%s", std::string(300, 'g').c_str()), 300);
    EXPECT_EQ(std::string(s.CStr()), std::string(300, 'g'));
    EXPECT_EQ(s.GetLength(), 300u);

    // A successful empty result stores its NUL, so iused is 1; the formatter error tested below
    // gives 0.
    EXPECT_EQ(s.Format("%s", ""), 0);
    EXPECT_EQ(s.iused, 1u);
    EXPECT_STREQ(s.CStr(), "");
}

TEST(TextString, FormatErrorLeavesEmptyString)
{
    CString s("previous");
    // A wide character that the C locale cannot convert makes the formatter fail.
    EXPECT_EQ(s.Format("%ls", L"\u00E9"), -1);
    EXPECT_EQ(s.iused, 0u);
    EXPECT_STREQ(s.CStr(), "");
}

TEST(TextString, CaseAndComparison)
{
    CString lower("mixed text 1");
    CString upper("mixed text 1");
    upper.ToUpper();
    EXPECT_STREQ(upper.CStr(), "MIXED TEXT 1");
    EXPECT_EQ(lower.NotEquals(upper.CStr()), 1);
    EXPECT_EQ(lower.NotEquals("mixed text 1"), 0);
    EXPECT_EQ(lower.Compare(upper.CStr(), 0), 0);
    // Lower-case letters have the higher codes: 'm' is 0x6D and 'M' is 0x4D, hence 1.
    EXPECT_EQ(lower.Compare(upper.CStr(), 1), 1);
    EXPECT_EQ(lower.Compare("mixed text 10", 1), -1);
    EXPECT_TRUE(lower.EndsWith("TEXT 1", 0));
    EXPECT_FALSE(lower.EndsWith("TEXT 1", 1));
    EXPECT_TRUE(CString().EndsWith("", 1));
}

TEST(TextString, ToInt64)
{
    EXPECT_EQ(CString("  -250").ToInt64(10), -250);
    // The 0x prefix overrides the base of 10 passed in.
    EXPECT_EQ(CString("0x10").ToInt64(10), 16);
    EXPECT_EQ(CString().ToInt64(10), 0);
}

TEST(TextString, RangeConstructorCopiesOrViews)
{
    const char* text = "alpha beta";
    CString copy(text, text + 5);
    EXPECT_STREQ(copy.CStr(), "alpha");
    EXPECT_EQ(copy.iused, 6u);
    EXPECT_FALSE(copy.IsView());

    char buffer[] = "head\0tail";
    // The last argument 1 asks for a view. The range ends exactly at the inner NUL, so CStr reads
    // "head" without anything being written to the buffer.
    CString view(buffer, buffer + 4, 1);
    EXPECT_TRUE(view.IsView());
    EXPECT_EQ(view.CStr(), buffer);
    EXPECT_EQ(view.GetLength(), 4u);

    // An end before the start must give empty text; an unsigned difference would wrap to a huge
    // length.
    CString backwards(text + 3, text, 0);
    EXPECT_EQ(backwards.iused, 0u);
}

TEST(TextString, ViewOfConstantTextIsNeverWritten)
{
    // The literal lives in read-only memory: any write through the view would crash.
    static const char* const kConstant = "constant text";
    CString view(kConstant, 1);
    ASSERT_TRUE(view.IsView());
    EXPECT_EQ(view.CStr(), kConstant);
    EXPECT_EQ(view.iused, 14u);

    view.ToUpper();
    view.Truncate(3);
    view.Append("more");
    view.AppendChar('!');
    EXPECT_STREQ(view.CStr(), "constant text");
    EXPECT_EQ(view.CStr(), kConstant);

    CString copy(view);
    EXPECT_FALSE(copy.IsView());
    copy.ToUpper();
    EXPECT_STREQ(copy.CStr(), "CONSTANT TEXT");
}

TEST(TextString, AssignAndFormatDropAView)
{
    char caller[] = "caller's text";
    CString view(caller, 1);
    // "new" would fit in the caller's buffer, yet it must go to owned storage so that the caller's
    // text survives.
    view.Assign("new");
    EXPECT_FALSE(view.IsView());
    EXPECT_STREQ(view.CStr(), "new");
    EXPECT_STREQ(caller, "caller's text");

    CString formatted(caller, 1);
    EXPECT_EQ(formatted.Format("%d", 7), 1);
    EXPECT_FALSE(formatted.IsView());
    EXPECT_STREQ(formatted.CStr(), "7");
    EXPECT_STREQ(caller, "caller's text");
}

TEST(TextString, FixedStorageIsFilledButNeverOverrun)
{
    char storage[8];
    CString s;
    s.AttachFixed(storage, sizeof(storage));
    s.Append("abc");
    EXPECT_EQ(s.CStr(), storage);
    EXPECT_STREQ(storage, "abc");
    // 3 + 15 characters and the NUL need 19 bytes of 8, and the append is dropped whole, not cut
    // to fit.
    s.Append("too long to fit");
    EXPECT_STREQ(s.CStr(), "abc");
    // 3 + 4 and the NUL fill the 8 bytes exactly, so the 'h' that follows is refused.
    s.Append("defg");
    EXPECT_STREQ(s.CStr(), "abcdefg");
    s.AppendChar('h');
    EXPECT_STREQ(s.CStr(), "abcdefg");
}

TEST(TextString, KeepsItsAllocatorThroughAView)
{
    // Declared outside the blocks so that it outlives the strings using it.
    CTestAllocator counting;
    {
        CString s("view", 1, SArrayParams{0, 32, &counting});
        EXPECT_EQ(s.GetAllocator(), &counting);
        s.Free();
        s.Append("owned now");
        EXPECT_STREQ(s.CStr(), "owned now");
        // The view itself cost no allocation. The sum is checked because the first storage may
        // come through either call.
        EXPECT_EQ(counting.allocations + counting.reallocations, 1u);
    }
    {
        CString s("copied", 0, SArrayParams{16, 32, &counting});
        EXPECT_EQ(s.iallocated, 16u);
        EXPECT_STREQ(s.CStr(), "copied");
    }
}
} // namespace
