/*
 * Checks an array of keyed entries that is kept in signed key order while entries are created,
 * found, removed and destroyed. A search gives either the match or the position where a new key
 * belongs. Entries point back to the array that owns them, and one destroyed on its own has to
 * leave it. Some tests count allocations and frees to see that nothing stays behind, even after a
 * failed insert.
 */
#include "containers/key_array.h"

#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Checks the back pointer of each entry as well, so a test of the order also covers ownership.
std::vector<i64> Keys(const CKeyArray& array)
{
    std::vector<i64> keys;
    for (u64 i = 0; i < array.Count(); ++i)
    {
        keys.push_back(array[i]->GetKey().Signed());
        EXPECT_EQ(array[i]->GetOwner(), &array);
    }
    return keys;
}

// In signed order these are the minimum, -7, -1, 0, 3, 12, 40, 99. An unsigned comparison would
// put the three negative keys last.
constexpr i64 kKeys[] = {40, -7, 3, static_cast<i64>(0x8000000000000000ull), 12, 0, -1, 99};

std::vector<i64> SortedKeys()
{
    std::vector<i64> keys(std::begin(kKeys), std::end(kKeys));
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(KeyArray, GetOrCreateKeepsSignedKeyOrderAndReturnsExistingEntries)
{
    CTestAllocator allocator;
    {
        // Declared before the array, so that the array is destroyed while this scope is still
        // active.
        CAllocatorScope scope(&allocator);
        CKeyArray array;
        for (i64 key : kKeys)
        {
            auto* element = array.GetOrCreate<CKeyT<CSymbol64>>(CSymbol64(static_cast<u64>(key)));
            ASSERT_NE(element, nullptr);
            EXPECT_EQ(element->GetKey().Signed(), key);
        }
        EXPECT_EQ(Keys(array), SortedKeys());
        const u64 allocations = allocator.allocations;
        auto* again = array.GetOrCreate<CKeyT<CSymbol64>>(CSymbol64(12));
        EXPECT_EQ(again, array[array.Find(CSymbol64(12))]);
        EXPECT_EQ(allocator.allocations, allocations);
        EXPECT_EQ(array.Count(), std::size(kKeys));
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(KeyArray, SearchGivesTheMatchOrTheInsertionPosition)
{
    CKeyArray array;
    // 77 cannot be a result for an empty array, so the 0 below shows that a failed search writes
    // the index too.
    u64 index = 77;
    EXPECT_FALSE(KeyedArraySearch(array, CSymbol64(5), &index));
    EXPECT_EQ(index, 0u);
    for (u64 key : {10u, 20u, 30u})
        array.GetOrCreate<CKeyT<CSymbol64>>(CSymbol64(key));
    // ~0 is -1 as a signed key, so it belongs before 10, at index 0. 31 is above the stored keys
    // and gives 3, the count.
    const struct
    {
        u64 key;
        bool found;
        u64 index;
    } cases[] = {{5, false, 0}, {10, true, 0}, {15, false, 1}, {30, true, 2}, {31, false, 3}, {~0ull, false, 0}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(KeyedArraySearch(array, CSymbol64(c.key), &index), c.found) << c.key;
        EXPECT_EQ(index, c.index) << c.key;
    }
    EXPECT_EQ(KeyedArrayFind(array, CSymbol64(15)), -1);
    EXPECT_EQ(KeyedArrayFind(array, CSymbol64(20)), 1);
}

TEST(KeyArray, AFlaggedArrayIsSortedBeforeItIsSearched)
{
    CKeyArray array;
    for (i64 key : kKeys)
        array.GetOrCreate<CKeyT<CSymbol64>>(CSymbol64(static_cast<u64>(key)));
    std::reverse(array.entries.begin(), array.entries.end());
    array.entries.flags |= kArrayNeedsSort;
    // Key 3 is at index 4 in sorted order but at index 3 in the reversed array, so the result is
    // right only if the sort comes first.
    EXPECT_EQ(KeyedArrayFind(array, CSymbol64(3)), 4);
    EXPECT_EQ(array.entries.flags & kArrayNeedsSort, 0u);
    EXPECT_EQ(Keys(array), SortedKeys());
}

TEST(KeyArray, DestroyingAnEntryTakesItOutOfItsArray)
{
    CKeyArray array;
    for (i64 key : kKeys)
        array.GetOrCreate<CKeyT<CSymbol64>>(CSymbol64(static_cast<u64>(key)));
    auto* victim = array[array.Find(CSymbol64(12))];
    DestroyPresence(victim);
    std::vector<i64> expected = SortedKeys();
    expected.erase(std::find(expected.begin(), expected.end(), 12));
    EXPECT_EQ(Keys(array), expected);
    EXPECT_EQ(array.Find(CSymbol64(12)), -1);
}

TEST(KeyArray, RemoveAtDeletesOwnedEntriesAndIgnoresIndexesPastTheEnd)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    CKeyArray array;
    for (u64 key : {1u, 2u, 3u})
        array.GetOrCreate<CKeyT<CSymbol64>>(CSymbol64(key));
    const u64 frees = allocator.frees;
    KeyedArrayRemoveAt(array, 3);
    KeyedArrayRemoveAt(array, 1000);
    EXPECT_EQ(array.Count(), 3u);
    EXPECT_EQ(allocator.frees, frees);
    KeyedArrayRemoveAt(array, 1);
    EXPECT_EQ(Keys(array), (std::vector<i64>{1, 3}));
    // The one free is the entry for key 2; the array keeps its storage.
    EXPECT_EQ(allocator.frees, frees + 1);
    array.DeleteAll();
    EXPECT_EQ(array.Count(), 0u);
    EXPECT_EQ(allocator.live, 1); // only the array's own storage is left
}

TEST(KeyArray, AFailedInsertDestroysTheNewEntry)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    CKeyArray array(1);
    array.GetOrCreate<CKeyT<CSymbol64>>(CSymbol64(1));
    allocator.failReallocate = true;
    // The array was created with 1 as its size, and adding a second entry needs the reallocation
    // that now fails.
    EXPECT_EQ(array.GetOrCreate<CKeyT<CSymbol64>>(CSymbol64(2)), nullptr);
    EXPECT_EQ(array.Count(), 1u);
    allocator.failReallocate = false;
    array.DeleteAll();
    array.entries.Free();
    // This is zero only if the entry made for key 2 was destroyed when it could not be inserted.
    // The storage is freed by hand above because the array itself is still alive here.
    EXPECT_EQ(allocator.live, 0);
}

TEST(KeyArray, TypeTestsOfAKeyedPresence)
{
    CKeyT<CSymbol64> keyed;
    EXPECT_EQ(keyed.GetKey(), CSymbol64());
    EXPECT_EQ(keyed.GetOwner(), nullptr);
    EXPECT_TRUE(keyed.IsKindOf(CKeyT<CSymbol64>::kTypeSymbol, CKeyT<CSymbol64>::kTypeSymbol));
    EXPECT_TRUE(keyed.IsKindOf(CPresence::kTypeSymbol, CPresence::kTypeSymbol));
    // Both symbols are accepted in their own pairs above, but a pair mixed from the two types must
    // fail.
    EXPECT_FALSE(keyed.IsKindOf(CKeyT<CSymbol64>::kTypeSymbol, CPresence::kTypeSymbol));
    CSymbol64 category, cls;
    keyed.GetBaseType(&category, &cls, 0);
    EXPECT_EQ(category, CPresence::kTypeSymbol);
    keyed.GetBaseType(&category, &cls, 1);
    EXPECT_EQ(cls, CSymbol64());
}
} // namespace
