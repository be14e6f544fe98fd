/*
 * Checks a store that copies texts into one growing buffer and names each by a consecutive int
 * index, which Get turns back into the text. The first tests cover Add, AddFormat and Get, with
 * null, cut and out-of-range input. The ownership and failure tests make a CTestAllocator current
 * before the table exists, so its storage shows in the allocator's live count and its growth can
 * be made to fail.
 */
#include "containers/string_table.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <string>

using namespace NZyrEngine;

namespace
{
TEST(StringTable, AddGivesConsecutiveIndexesAndGetReturnsTheTexts)
{
    CStringTable table;
    EXPECT_EQ(table.Add("alpha"), 0);
    EXPECT_EQ(table.Add(""), 1);
    EXPECT_EQ(table.Add("gamma delta"), 2);
    // A null text is stored as an empty one: it takes the next index and one byte for its NUL.
    EXPECT_EQ(table.Add(nullptr), 3);
    EXPECT_EQ(table.Count(), 4u);
    EXPECT_EQ(table.freeCount, 0u);
    EXPECT_STREQ(table.Get(0), "alpha");
    EXPECT_STREQ(table.Get(1), "");
    EXPECT_STREQ(table.Get(2), "gamma delta");
    EXPECT_STREQ(table.Get(3), "");
    // Each text is followed by its NUL in one buffer.
    EXPECT_EQ(table.text.Count(), 6u + 1u + 12u + 1u);
}

TEST(StringTable, GetOutsideTheTableGivesTheEmptyText)
{
    CStringTable table;
    // Add reports failure as -1, so a caller may pass that index straight to Get.
    EXPECT_STREQ(table.Get(-1), "");
    EXPECT_STREQ(table.Get(0), "");
    table.Add("x");
    EXPECT_STREQ(table.Get(-1), "");
    EXPECT_STREQ(table.Get(-2), "");
    EXPECT_STREQ(table.Get(1), "");
    EXPECT_STREQ(table.Get(1000000), "");
}

TEST(StringTable, AddWithMaximumLengthCutsTheCopy)
{
    CStringTable table;
    // The limit counts characters without the NUL; 0 still adds an empty entry and uses up an
    // index.
    EXPECT_EQ(table.Add("abcdef", 3), 0);
    EXPECT_EQ(table.Add("ab", 10), 1);
    EXPECT_EQ(table.Add("abc", 0), 2);
    EXPECT_STREQ(table.Get(0), "abc");
    EXPECT_STREQ(table.Get(1), "ab");
    EXPECT_STREQ(table.Get(2), "");
}

TEST(StringTable, AddFormatFormatsTheText)
{
    CStringTable table;
    table.Add("first");
    EXPECT_EQ(table.AddFormat("%s-%d-%03x", "lobby", 42, 0xA), 1);
    EXPECT_EQ(table.AddFormat("%s", ""), 2);
    const std::string longText(5000, 'q');
    // The 5002-character result must come through uncut.
    EXPECT_EQ(table.AddFormat("<%s>", longText.c_str()), 3);
    EXPECT_STREQ(table.Get(0), "first");
    EXPECT_STREQ(table.Get(1), "lobby-42-00a");
    EXPECT_STREQ(table.Get(2), "");
    EXPECT_EQ(std::string(table.Get(3)), "<" + longText + ">");
}

TEST(StringTable, ManyTextsSurviveTheBufferGrowing)
{
    CStringTable table;
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(table.AddFormat("text number %d", i), i);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(std::string(table.Get(i)), "text number " + std::to_string(i));
}

TEST(StringTable, ResetKeepsTheStorageAndClearReleasesIt)
{
    CTestAllocator allocator;
    {
        CAllocatorScope scope(&allocator);
        CStringTable table;
        table.Add("one");
        table.Add("two");
        const u64 textCapacity = table.text.Capacity();
        table.Reset();
        EXPECT_EQ(table.Count(), 0u);
        EXPECT_STREQ(table.Get(0), "");
        // The unchanged capacity shows that Reset only forgets the texts; indexes then start at 0
        // again.
        EXPECT_EQ(table.text.Capacity(), textCapacity);
        EXPECT_GT(allocator.live, 0);
        EXPECT_EQ(table.Add("three"), 0);
        EXPECT_STREQ(table.Get(0), "three");
        table.Clear();
        EXPECT_EQ(table.Count(), 0u);
        EXPECT_EQ(allocator.live, 0);
        EXPECT_EQ(table.Add("four"), 0);
        EXPECT_STREQ(table.Get(0), "four");
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(StringTable, FailedGrowthAddsNothing)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    CStringTable table;
    ASSERT_EQ(table.Add("kept"), 0);
    // From here an allocation fails, until -1 lifts the limit below.
    allocator.failAfter = 0;
    const std::string big(100, 'b');
    EXPECT_EQ(table.Add(big.c_str()), -1);
    EXPECT_EQ(table.AddFormat("%s", big.c_str()), -1);
    EXPECT_EQ(table.Count(), 1u);
    // Text and offset must be added together or not at all, or later indexes would point at the
    // wrong text.
    EXPECT_EQ(table.offsets.Count(), 1u);
    EXPECT_STREQ(table.Get(0), "kept");
    allocator.failAfter = -1;
    EXPECT_EQ(table.Add(big.c_str()), 1);
    EXPECT_EQ(std::string(table.Get(1)), big);
}
} // namespace
