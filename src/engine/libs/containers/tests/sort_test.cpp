/*
 * Checks a sort of whole records by signed 64-bit key and a radix sort that orders indexes by
 * 32-bit key. For the record sort, Tagged stores each original position as the value, and
 * IsSortedPermutation uses it to prove that no record was lost, doubled or torn apart. A
 * parameterised test runs that check over several input shapes and also limits how many ranges the
 * sort may keep pending. One shape is generated by replaying the sort's own partition step, so the
 * generator has to follow any change to the pivot choice or the swaps.
 */
#include "containers/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr i64 kMin = std::numeric_limits<i64>::min();
// Also serves as a marker: full-range keys in the random test, a key not yet assigned in
// MiddlePivotKiller.
constexpr i64 kMax = std::numeric_limits<i64>::max();

i64 KeyOf(const SKeyValuePair& pair)
{
    return pair.key;
}

// Pairs whose values are their original positions, so a sorted result can be traced back.
std::vector<SKeyValuePair> Tagged(const std::vector<i64>& keys)
{
    std::vector<SKeyValuePair> pairs(keys.size());
    for (u64 i = 0; i < keys.size(); ++i)
        pairs[i] = {keys[i], i};
    return pairs;
}

// True when pairs is ascending and is a permutation of Tagged(keys) (every record moved whole).
::testing::AssertionResult IsSortedPermutation(const std::vector<SKeyValuePair>& pairs, const std::vector<i64>& keys)
{
    if (pairs.size() != keys.size())
        return ::testing::AssertionFailure() << "size changed";
    std::vector<bool> seen(keys.size(), false);
    for (u64 i = 0; i < pairs.size(); ++i)
    {
        const u64 from = pairs[i].value;
        // The bound is tested first because from indexes both vectors. Sizes are equal and seen
        // rejects a second use, so passing every record means each original appears exactly once.
        if (from >= keys.size() || seen[from] || keys[from] != pairs[i].key)
            return ::testing::AssertionFailure() << "record " << i << " was not moved whole";
        seen[from] = true;
        if (i > 0 && pairs[i - 1].key > pairs[i].key)
            return ::testing::AssertionFailure() << "out of order at " << i;
    }
    return ::testing::AssertionSuccess();
}

// A sequence against the middle-record pivot: for its first `steps` partitions the pivot is the
// third smallest key of the range, so each partition leaves a two-record less region and a large
// greater region. Sorting the greater region first (and leaving every less region pending) would
// grow the stack by one range per partition. The keys left over are laid out ascending.
std::vector<i64> MiddlePivotKiller(u64 n, u64 steps)
{
    constexpr i64 kUnset = kMax;
    // at[p] is the original index of the record now at position p. Keys are written through it, so
    // key ends up in the order of the input array although the replay moves records around.
    std::vector<u64> at(n);
    std::iota(at.begin(), at.end(), 0);
    std::vector<i64> key(n, kUnset);
    i64 next = 0;
    u64 lo = 0;
    const u64 hi = n - 1;
    // Each round uses up three records. Requiring four keeps lo at or below hi afterwards, so hi -
    // lo cannot wrap.
    for (u64 s = 0; s < steps && hi - lo + 1 >= 4; ++s)
    {
        // Has to be the position the sort picks its pivot from. With n = 300 the first mid is 149:
        // positions 0 and 1 get keys 0 and 1, and position 149 gets key 2.
        const u64 mid = lo + (hi - lo) / 2;
        u64 assigned = 0;
        for (u64 p = lo; assigned < 2; ++p)
            if (p != mid)
            {
                key[at[p]] = next++;
                ++assigned;
            }
        key[at[mid]] = next++;
        // Replays one partition of the sort on the positions, unset keys counting as greatest.
        std::swap(at[mid], at[hi]);
        const i64 pivot = key[at[hi]];
        // During the pass [lo, i) holds records below the pivot, [i, k) equal ones and [k, j)
        // greater ones.
        u64 i = lo;
        u64 k = lo;
        for (u64 j = lo; j < hi; ++j)
        {
            const i64 kj = key[at[j]];
            if (kj < pivot)
            {
                if (k != i)
                    std::swap(at[i], at[k]);
                // When j equals k, the swap above has already brought the smaller record to i, and
                // a second one would take it away again.
                if (j != k)
                    std::swap(at[i], at[j]);
                ++i;
                ++k;
            }
            else if (kj == pivot)
            {
                if (j != k)
                    std::swap(at[k], at[j]);
                ++k;
            }
        }
        // Puts the pivot behind the two smaller records, at lo + 2, so the greater region begins
        // at lo + 3.
        std::swap(at[k], at[hi]);
        lo += 3;
    }
    // Hands out the remaining numbers, so the keys are a permutation of 0 to n - 1.
    for (u64 p = lo; p <= hi; ++p)
        key[at[p]] = next++;
    return key;
}

TEST(SortKeyValuePairs, ShortArraysAreLeftUntouched)
{
    SortKeyValuePairs(nullptr, 0);
    SKeyValuePair one = {42, 7};
    SortKeyValuePairs(&one, 1);
    EXPECT_EQ(one.key, 42);
    EXPECT_EQ(one.value, 7u);
}

TEST(SortKeyValuePairs, KeysCompareAsSignedIntegers)
{
    // 0x8000000000000001 is kMin + 1. An unsigned comparison would put it, kMin and -1 behind
    // kMax.
    const std::vector<i64> keys = {0, -1, kMax, 5, kMin, static_cast<i64>(0x8000000000000001ull), 1};
    std::vector<SKeyValuePair> pairs = Tagged(keys);
    SortKeyValuePairs(pairs.data(), pairs.size());
    ASSERT_TRUE(IsSortedPermutation(pairs, keys));
    std::vector<i64> order;
    for (const SKeyValuePair& pair : pairs)
        order.push_back(pair.key);
    EXPECT_EQ(order, (std::vector<i64>{kMin, kMin + 1, -1, 0, 1, 5, kMax}));
}

TEST(SortKeyValuePairs, RandomArraysWithRepeatsSortAndKeepEveryRecord)
{
    // The fixed seed gives the same arrays on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (u64 n : {2u, 3u, 5u, 17u, 100u, 1000u, 40000u})
        for (i64 distinct : {i64{2}, i64{50}, kMax})
        {
            std::vector<i64> keys(n);
            // For 2 and 50 distinct keys the ranges are -10 to -9 and -10 to 39, which forces many
            // repeats and mixes signs in the second.
            for (i64& key : keys)
                key = distinct == kMax ? static_cast<i64>(random()) : static_cast<i64>(random() % distinct) - 10;
            std::vector<SKeyValuePair> pairs = Tagged(keys);
            SortKeyValuePairs(pairs.data(), pairs.size());
            EXPECT_TRUE(IsSortedPermutation(pairs, keys)) << "n=" << n << " distinct=" << distinct;
        }
}

TEST(SortRecordsByKey, EqualKeysFinishAfterOnePartitionPass)
{
    // Every record lands in the region equal to the pivot, so neither side leaves a range to sort.
    // A partition that sent equal keys to one side would read them again in later passes.
    std::vector<SKeyValuePair> pairs(1000, SKeyValuePair{-3, 0});
    u64 keyReads = 0;
    SortRecordsByKey(pairs.data(), pairs.size(),
                     [&](const SKeyValuePair& pair)
                     {
                         ++keyReads;
                         return pair.key;
                     });
    // The pivot and each other record are read once; nothing is left pending for a second pass.
    EXPECT_EQ(keyReads, pairs.size());
}

TEST(SortRecordsByKey, SortsOtherRecordLayouts)
{
    struct SAliasRecord
    {
        i64 alias;
        char folder[20];
    };
    std::vector<SAliasRecord> records;
    for (i64 key : {30, -2, 30, 7, 1})
    {
        SAliasRecord record = {key, {}};
        std::snprintf(record.folder, sizeof(record.folder), "f%lld", static_cast<long long>(key));
        records.push_back(record);
    }
    // The text was made from the key, so it shows whether the whole record moved. Both records
    // with key 30 carry "f30", so the check holds whichever of them comes first.
    SortRecordsByKey(records.data(), records.size(), [](const SAliasRecord& r) { return r.alias; });
    std::vector<std::string> folders;
    for (const SAliasRecord& record : records)
        folders.push_back(record.folder);
    EXPECT_EQ(folders, (std::vector<std::string>{"f-2", "f1", "f7", "f30", "f30"}));
}

struct SShapeCase
{
    // Becomes the suffix of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // A function rather than the keys themselves, so an array of up to a million keys is built
    // when its test runs and not when the suite is registered.
    std::vector<i64> (*make)();
};

std::vector<i64> Ascending()
{
    std::vector<i64> keys(1000000);
    std::iota(keys.begin(), keys.end(), -500000);
    return keys;
}
std::vector<i64> Descending()
{
    std::vector<i64> keys = Ascending();
    std::reverse(keys.begin(), keys.end());
    return keys;
}
std::vector<i64> AllEqual()
{
    return std::vector<i64>(1000000, 99);
}
std::vector<i64> FewDistinctRandom()
{
    std::mt19937_64 random(3);
    std::vector<i64> keys(1000000);
    // A million keys over 16 values give long runs of equal keys in random positions.
    for (i64& key : keys)
        key = static_cast<i64>(random() % 16);
    return keys;
}
// Up then down: the middle record is always the largest, so every pass peels off few records.
std::vector<i64> OrganPipe()
{
    const i64 half = 10000;
    std::vector<i64> keys;
    for (i64 v = 0; v < half; ++v)
        keys.push_back(v);
    // v is tested and then decremented, so the body sees 9999 down to 0.
    for (i64 v = half; v-- > 0;)
        keys.push_back(v);
    return keys;
}
std::vector<i64> FullKiller()
{
    // No step limit: 1999 partitions take three records each and the last three records are left
    // over. The shrinking ranges add up to about 6 million records scanned, which is why the cost
    // grows with the square of n.
    return MiddlePivotKiller(6000, ~0ull);
}
std::vector<i64> KillerPrefix()
{
    // 700 partitions use up 2100 records; the other 47900 are ascending and split evenly, so deep
    // halving follows the lopsided start.
    return MiddlePivotKiller(50000, 700);
}

class SortShapes : public ::testing::TestWithParam<SShapeCase>
{
};

TEST_P(SortShapes, SortWithinTheLogarithmicStackBound)
{
    const std::vector<i64> keys = GetParam().make();
    std::vector<SKeyValuePair> pairs = Tagged(keys);
    const u32 peak = SortRecordsByKey(pairs.data(), pairs.size(), KeyOf);
    EXPECT_TRUE(IsSortedPermutation(pairs, keys));
    // This is log2 of the count rounded down: 19 for 1000000 keys, 12 for the 6000 of FullKiller.
    // Leaving one range pending per partition would bring FullKiller to nearly 2000.
    const u32 bound = static_cast<u32>(std::bit_width(keys.size()) - 1);
    EXPECT_LE(peak, bound);
    EXPECT_LE(peak, kSortStackRanges);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SortShapes,
                         ::testing::Values(SShapeCase{"Ascending", Ascending}, SShapeCase{"Descending", Descending},
                                           SShapeCase{"AllEqual", AllEqual},
                                           SShapeCase{"FewDistinctRandom", FewDistinctRandom},
                                           SShapeCase{"OrganPipe", OrganPipe}, SShapeCase{"FullKiller", FullKiller},
                                           SShapeCase{"KillerPrefix", KillerPrefix}),
                         [](const ::testing::TestParamInfo<SShapeCase>& info) { return info.param.name; });

// The killer really is adversarial: the first pivot (the middle record) is the third smallest key,
// so the first partition leaves a two-record less region below a large greater region.
TEST(SortShapesGenerator, KillerPivotIsTheThirdSmallestKey)
{
    const std::vector<i64> keys = MiddlePivotKiller(300, ~0ull);
    std::vector<i64> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.front(), 0);
    EXPECT_EQ(sorted.back(), 299);
    // 300 integers from 0 to 299 without a repeat are a permutation, so the third smallest key is
    // 2.
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    EXPECT_EQ(keys[(keys.size() - 1) / 2], 2);
}

TEST(RadixSortIndices, SortsTheDocumentedExample)
{
    const u32 keys[] = {5, 3, 5, 1};
    u32 a[4];
    u32 b[4];
    // With a last argument of 1 the function sets up a itself, so a may be uninitialised. Key 1 is
    // at index 3, key 3 at index 1, and the two 5s keep their order 0, 2.
    RadixSortIndices(keys, a, b, 4, 1);
    EXPECT_EQ(std::vector<u32>(b, b + 4), (std::vector<u32>{3, 1, 0, 2}));
}

TEST(RadixSortIndices, CountsBelowTwo)
{
    const u32 keys[] = {77};
    // The fill values show what is written: a count of 0 leaves both arrays alone, a count of 1
    // must still put index 0 into b.
    u32 a[1] = {0xAAAA};
    u32 b[1] = {0xBBBB};
    RadixSortIndices(keys, a, b, 0, 1);
    EXPECT_EQ(a[0], 0xAAAAu);
    EXPECT_EQ(b[0], 0xBBBBu);
    RadixSortIndices(keys, a, b, 1, 1);
    EXPECT_EQ(b[0], 0u);
}

TEST(RadixSortIndices, EqualKeysKeepTheGivenStartingOrder)
{
    const u32 keys[] = {7, 7, 7, 2, 0xFFFFFFFFu, 7};
    // With a last argument of 0 the sort starts from this order. Its entries with key 7 are 2, 5,
    // 0, 1, and they come out in that order between index 3 (key 2) and index 4, whose key is the
    // largest unsigned value.
    u32 a[] = {2, 5, 0, 4, 3, 1};
    u32 b[6];
    RadixSortIndices(keys, a, b, 6, 0);
    EXPECT_EQ(std::vector<u32>(b, b + 6), (std::vector<u32>{3, 2, 5, 0, 1, 4}));
}

TEST(RadixSortIndices, MatchesAStableSortOnEveryDigit)
{
    std::mt19937 random(11);
    const u32 count = 50000;
    std::vector<u32> keys(count);
    // The masks cover bits 0-10, 11-21 and 22-31. Each case gets 12500 keys, more than the 2048 or
    // 1024 values a single digit can take, so the last three cases are certain to contain ties.
    for (u32 i = 0; i < count; ++i)
    {
        // Mix full-range keys with keys that differ only in one digit, so each pass must be stable.
        switch (i % 4)
        {
        case 0:
            keys[i] = random();
            break;
        case 1:
            keys[i] = random() & 0x7FFu;
            break;
        case 2:
            keys[i] = random() & 0x3FF800u;
            break;
        default:
            keys[i] = (random() & 0xFFC00000u) | 0x5u;
            break;
        }
    }
    std::vector<u32> expected(count);
    std::iota(expected.begin(), expected.end(), 0u);
    // Starting from ascending indexes, a stable sort leaves tied keys in index order, which makes
    // the expected result unique.
    std::stable_sort(expected.begin(), expected.end(), [&](u32 x, u32 y) { return keys[x] < keys[y]; });
    std::vector<u32> a(count);
    std::vector<u32> b(count);
    // Only indexes may move; the copy shows that the keys stay as they were.
    const std::vector<u32> keysBefore = keys;
    RadixSortIndices(keys.data(), a.data(), b.data(), count, 1);
    EXPECT_EQ(b, expected);
    EXPECT_EQ(keys, keysBefore);
}
} // namespace
