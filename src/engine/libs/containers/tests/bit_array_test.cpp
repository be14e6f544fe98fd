/*
 * Checks a bit array that stores its bits in 64-bit words taken from a caller's allocator. `Reset`
 * sizes and clears the words, `Set`, `Clear` and `Test` work on single bits within the bit count,
 * and two scans look for the nearest set bit below or from a position. The tests read the words
 * directly, so they fix the storage layout as well as the results.
 */
#include "containers/bit_array.h"

#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
TEST(BitArray, ResetTakesOneWordMoreThanTheBitsNeedAndZeroesThem)
{
    CTestAllocator allocator;
    // Filling fresh memory with a non-zero byte means that zero words can only come from `Reset`
    // clearing them.
    allocator.fillByte = 0xA5;
    const struct
    {
        u64 bits;
        // The count is bits / 64 + 1, so a whole multiple still gets an extra word: 64 bits take 2
        // words, and 60000 take 937 + 1.
        u64 words;
    } cases[] = {{1, 1}, {63, 1}, {64, 2}, {65, 2}, {60000, 938}};
    for (const auto& c : cases)
    {
        CBitArray bits;
        ASSERT_TRUE(bits.Reset(&allocator, c.bits)) << c.bits;
        EXPECT_EQ(bits.wordCount, c.words) << c.bits;
        EXPECT_EQ(bits.wordCapacity, c.words) << c.bits;
        EXPECT_EQ(bits.bitCount, c.bits);
        for (u64 w = 0; w < bits.wordCount; ++w)
            EXPECT_EQ(bits.words[w], 0u) << c.bits << " word " << w;
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(BitArray, ResetToZeroOnlyFreesAndAFailedResetLeavesItEmpty)
{
    CTestAllocator allocator;
    CBitArray bits;
    ASSERT_TRUE(bits.Reset(&allocator, 100));
    bits.Set(7);
    EXPECT_TRUE(bits.Reset(&allocator, 0));
    EXPECT_EQ(allocator.live, 0);
    EXPECT_EQ(bits.words, nullptr);
    EXPECT_EQ(bits.bitCount, 0u);
    // No words are held any more, so the test of bit 7 must be answered from the bit count of 0.
    EXPECT_FALSE(bits.Test(7));

    ASSERT_TRUE(bits.Reset(&allocator, 100));
    allocator.failAfter = 0;
    // The old words are gone as well after a failed reset, unlike the scratch array, which keeps
    // its old storage.
    EXPECT_FALSE(bits.Reset(&allocator, 200));
    EXPECT_EQ(allocator.live, 0);
    EXPECT_EQ(bits.bitCount, 0u);
    EXPECT_FALSE(bits.Reset(nullptr, 10));
}

TEST(BitArray, ItsWordsAreTakenAlignedForU64AndGivenBackTheSameWay)
{
    // An owner's plain Allocate may align to 4 bytes (the scene job graph's frame allocator does); the words are
    // 64-bit stores, so they come from AllocateAligned and go back through FreeAligned.
    CTestAllocator allocator;
    CBitArray bits;
    ASSERT_TRUE(bits.Reset(&allocator, 200));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bits.words) % alignof(u64), 0u);
    EXPECT_EQ(allocator.allocations, 0u);
    EXPECT_EQ(allocator.alignedAllocations, 1u);
    bits.Release();
    EXPECT_EQ(allocator.alignedFrees, 1u);
    EXPECT_EQ(allocator.frees, 0u);
    EXPECT_EQ(allocator.live, 0);
}

TEST(BitArray, SetClearAndTestStayInsideTheBitCount)
{
    CTestAllocator allocator;
    CBitArray bits;
    ASSERT_TRUE(bits.Reset(&allocator, 130));
    // These are the edges of the words: bits 0 and 63 end word 0, 64 starts word 1, and 129 is bit
    // 1 of word 2, hence the value 2 there.
    for (u64 i : {0ull, 63ull, 64ull, 129ull})
    {
        bits.Set(i);
        EXPECT_TRUE(bits.Test(i)) << i;
    }
    EXPECT_EQ(bits.words[0], (1ull << 63) | 1ull);
    EXPECT_EQ(bits.words[1], 1ull);
    EXPECT_EQ(bits.words[2], 2ull);
    // Word 2 covers bits 128 to 191, so both positions have storage behind them. The bit count of
    // 130 alone makes the calls do nothing.
    bits.Set(130);
    bits.Set(191);
    EXPECT_FALSE(bits.Test(130));
    EXPECT_EQ(bits.words[2], 2ull);
    bits.Clear(63);
    EXPECT_FALSE(bits.Test(63));
    EXPECT_TRUE(bits.Test(0));
}

TEST(BitArray, ScansFindTheNearestSetBitAcrossWords)
{
    CTestAllocator allocator;
    CBitArray bits;
    ASSERT_TRUE(bits.Reset(&allocator, 300));
    u64 found = 0;
    EXPECT_FALSE(bits.FindLastSetBelow(300, &found));
    EXPECT_FALSE(bits.FindFirstSetFrom(0, &found));
    bits.Set(3);
    bits.Set(64);
    bits.Set(200);
    const struct
    {
        u64 below;
        bool any;
        u64 bit;
    } lastCases[] = {{0, false, 0},  {3, false, 0},   {4, true, 3},     {64, true, 3},
                     {65, true, 64}, {200, true, 64}, {201, true, 200}, {1000, true, 200}};
    for (const auto& c : lastCases)
    {
        EXPECT_EQ(bits.FindLastSetBelow(c.below, &found), c.any) << c.below;
        if (c.any)
        {
            EXPECT_EQ(found, c.bit) << c.below;
        }
    }
    const struct
    {
        u64 from;
        bool any;
        // Here the start is inclusive, so a scan from 64 finds 64 itself. A start equal to the bit
        // count finds nothing.
        u64 bit;
    } firstCases[] = {{0, true, 3}, {4, true, 64}, {64, true, 64}, {65, true, 200}, {201, false, 0}, {300, false, 0}};
    for (const auto& c : firstCases)
    {
        EXPECT_EQ(bits.FindFirstSetFrom(c.from, &found), c.any) << c.from;
        if (c.any)
        {
            EXPECT_EQ(found, c.bit) << c.from;
        }
    }
}
} // namespace
