/*
 * Checks a map from i64 symbols to u64 values that holds its pairs in one array sorted by key.
 * Insert puts a new pair in its place, while Add appends and sets an unsorted flag, leaving the
 * sort to the next lookup, Insert or SortIfNeeded. The tests read the array and the flag directly,
 * because a Find would sort first and hide the state being checked. A long random run is compared
 * with std::map, and an allocator told to refuse growth covers the failure path.
 */
#include "containers/symbol_map.h"
#include "memory/testing/test_allocator.h"

#include "memory/allocator_set.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{

std::vector<i64> Keys(const CSymbolMap& map)
{
    std::vector<i64> keys;
    for (const SKeyValuePair& pair : map.pairs)
        keys.push_back(pair.key);
    return keys;
}

TEST(SymbolMap, InsertKeepsThePairsSortedAndTheFirstValue)
{
    CSymbolMap map;
    EXPECT_TRUE(map.Insert(5, 50));
    EXPECT_TRUE(map.Insert(-3, 30));
    EXPECT_TRUE(map.Insert(7, 70));
    EXPECT_EQ(Keys(map), (std::vector<i64>{-3, 5, 7}));
    // True here means that the key is in the map, not that 99 was stored: the first value, 50,
    // stays.
    EXPECT_TRUE(map.Insert(5, 99));
    EXPECT_EQ(Keys(map), (std::vector<i64>{-3, 5, 7}));
    u64 value = 0;
    EXPECT_TRUE(map.Find(5, &value));
    EXPECT_EQ(value, 50u);
    EXPECT_EQ(map.flags & kSymbolMapUnsorted, 0u);
}

TEST(SymbolMap, AddDefersSortingToTheNextLookup)
{
    CSymbolMap map;
    map.Add(9, 90);
    map.Add(1, 10);
    EXPECT_EQ(Keys(map), (std::vector<i64>{9, 1}));
    EXPECT_NE(map.flags & kSymbolMapUnsorted, 0u);
    u64 value = 0;
    EXPECT_TRUE(map.Find(9, &value));
    EXPECT_EQ(value, 90u);
    EXPECT_EQ(Keys(map), (std::vector<i64>{1, 9}));
    EXPECT_EQ(map.flags & kSymbolMapUnsorted, 0u);
    // Insert also sorts pending appends before it searches.
    map.Add(4, 40);
    map.Add(-8, 80);
    EXPECT_TRUE(map.Insert(2, 20));
    EXPECT_EQ(Keys(map), (std::vector<i64>{-8, 1, 2, 4, 9}));
}

TEST(SymbolMap, KeysCompareAsSignedSymbols)
{
    CSymbolMap map;
    // All bits set is -1 as an i64, so it belongs between the lowest key and 0. An unsigned
    // comparison would sort it last.
    const i64 emptySymbol = static_cast<i64>(~0ull);
    const i64 lowest = std::numeric_limits<i64>::min();
    map.Add(0, 1);
    map.Add(emptySymbol, 2);
    map.Add(lowest, 3);
    map.Add(std::numeric_limits<i64>::max(), 4);
    u64 value = 0;
    EXPECT_TRUE(map.Find(emptySymbol, &value));
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(Keys(map), (std::vector<i64>{lowest, -1, 0, std::numeric_limits<i64>::max()}));
}

TEST(SymbolMap, MissesReportFalseAndLeaveTheOutputAlone)
{
    CSymbolMap map;
    u64 value = 123;
    EXPECT_FALSE(map.Find(4, &value));
    EXPECT_EQ(map.FindValue(4), nullptr);
    for (i64 key : {10, 20, 30})
        map.Add(key, static_cast<u64>(key));
    // The probes fall below, between and above the stored keys, so the search has to stop
    // correctly at both ends.
    for (i64 key : {5, 15, 25, 35})
        EXPECT_FALSE(map.Find(key, &value)) << key;
    EXPECT_EQ(value, 123u);
    EXPECT_TRUE(map.Find(20, nullptr));
    // The pointer leads into the stored pair, so writing through it changes what Find returns.
    u64* slot = map.FindValue(30);
    ASSERT_NE(slot, nullptr);
    *slot = 31;
    EXPECT_TRUE(map.Find(30, &value));
    EXPECT_EQ(value, 31u);
}

TEST(SymbolMap, DuplicateAddsFindOneOfTheEqualPairs)
{
    CSymbolMap map;
    map.Add(3, 1);
    map.Add(3, 2);
    map.Add(1, 0);
    u64 value = 0;
    EXPECT_TRUE(map.Find(3, &value));
    // Sorting does not merge equal keys, and which one a lookup hits is left open.
    EXPECT_TRUE(value == 1 || value == 2);
    EXPECT_EQ(map.Count(), 3u);
}

TEST(SymbolMap, AgreesWithAnOrderedMapUnderMixedOperations)
{
    std::mt19937_64 random(5);
    CSymbolMap map;
    std::map<i64, u64> model;
    for (int step = 0; step < 20000; ++step)
    {
        const i64 key = static_cast<i64>(random() % 3000) - 1500;
        const u64 value = random();
        switch (random() % 3)
        {
        case 0:
            // Add does not look for duplicates, so only unseen keys are appended.
            if (model.emplace(key, value).second)
            {
                ASSERT_TRUE(map.Add(key, value));
            }
            break;
        case 1:
            // Like Insert, emplace keeps the first value, so a repeated key changes neither side.
            model.emplace(key, value);
            ASSERT_TRUE(map.Insert(key, value));
            break;
        default:
        {
            u64 found = 0;
            const auto it = model.find(key);
            ASSERT_EQ(map.Find(key, &found), it != model.end()) << "step " << step;
            if (it != model.end())
            {
                ASSERT_EQ(found, it->second);
            }
            break;
        }
        }
    }
    // The last steps may have been Adds, and the walk by index needs the array in key order.
    map.SortIfNeeded();
    ASSERT_EQ(map.Count(), model.size());
    u64 i = 0;
    for (const auto& [key, value] : model)
    {
        EXPECT_EQ(map.pairs[i].key, key);
        EXPECT_EQ(map.pairs[i].value, value);
        ++i;
    }
}

TEST(SymbolMap, FailedGrowthLeavesThePairsAsTheyWere)
{
    CTestAllocator allocator;
    // Opened before the map is built, and closed after the map is destroyed, since locals are
    // destroyed in reverse order.
    CAllocatorScope scope(&allocator);
    CSymbolMap map(2);
    ASSERT_TRUE(map.Insert(2, 20));
    ASSERT_TRUE(map.Insert(1, 10));
    allocator.failReallocate = true;
    EXPECT_FALSE(map.Insert(0, 0));
    EXPECT_FALSE(map.Add(5, 50));
    // A key that is present needs no room.
    EXPECT_TRUE(map.Insert(1, 11));
    allocator.failReallocate = false;
    EXPECT_EQ(Keys(map), (std::vector<i64>{1, 2}));
    // The refused Add must not leave the flag set, as nothing was appended.
    EXPECT_EQ(map.flags & kSymbolMapUnsorted, 0u);
    EXPECT_TRUE(map.Insert(0, 0));
    EXPECT_EQ(Keys(map), (std::vector<i64>{0, 1, 2}));
}
} // namespace
