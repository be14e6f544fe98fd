#include "containers/sorted_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The two entry shapes of stored tables: a signed 64-bit key with a 32-bit value and padding, and an unsigned 32-bit
// key with padding and a 64-bit value.
struct SSignedEntry
{
    i64 identifier;
    u32 value;
    u32 valpad;
    i64 Identifier() const { return identifier; }
};
struct SUnsignedEntry
{
    u32 identifier;
    u32 keypad;
    u64 value;
    u32 Identifier() const { return identifier; }
};

static_assert(sizeof(CSortedTable<SSignedEntry>) == 64, "the stored table is 64 bytes");

TEST(SortedTable, FindsEntriesByTheOrderOfTheirKeyType)
{
    // As the writer sorted them: signed keys put the empty symbol (-1) first, unsigned keys put 0xFFFFFFFF last.
    SSignedEntry signedEntries[] = {{-1, 10, 0}, {0, 20, 0}, {7, 30, 0}, {1ll << 40, 40, 0}};
    SUnsignedEntry unsignedEntries[] = {{0, 0, 100}, {3, 0, 300}, {0xFFFFFFFFu, 0, 999}};
    CSortedTable<SSignedEntry> signedTable;
    signedTable.AttachExternal(signedEntries, 4);
    CSortedTable<SUnsignedEntry> unsignedTable;
    unsignedTable.AttachExternal(unsignedEntries, 3);

    struct SSignedCase
    {
        i64 key;
        i64 value;
    };
    for (const SSignedCase& c :
         {SSignedCase{-1, 10}, SSignedCase{0, 20}, SSignedCase{7, 30}, SSignedCase{1ll << 40, 40}, SSignedCase{-2, -1},
          SSignedCase{8, -1}, SSignedCase{1ll << 41, -1}})
    {
        const SSignedEntry* found = signedTable.Find(c.key);
        EXPECT_EQ(found != nullptr ? static_cast<i64>(found->value) : -1, c.value) << c.key;
    }
    ASSERT_NE(unsignedTable.Find(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(unsignedTable.Find(0xFFFFFFFFu)->value, 999u);
    EXPECT_EQ(unsignedTable.Find(2), nullptr);
    EXPECT_EQ(unsignedTable.LowerBound(2), 1u);
    EXPECT_EQ(unsignedTable.LowerBound(4), 2u);

    // Borrowed entries are forgotten, not freed, and an empty table finds nothing.
    signedTable.Free();
    EXPECT_EQ(signedTable.Count(), 0u);
    EXPECT_EQ(signedTable.Find(7), nullptr);
    EXPECT_EQ(signedEntries[2].value, 30u);
}

TEST(SortedTable, LowerBoundAgreesWithTheStandardOneOnRandomTables)
{
    std::mt19937 random(7);
    for (u32 round = 0; round < 200; ++round)
    {
        std::vector<SUnsignedEntry> entries(random() % 40);
        for (SUnsignedEntry& entry : entries)
            entry = {static_cast<u32>(random() % 64), 0, 0};
        std::sort(entries.begin(), entries.end(),
                  [](const SUnsignedEntry& a, const SUnsignedEntry& b) { return a.identifier < b.identifier; });
        CSortedTable<SUnsignedEntry> table;
        table.AttachExternal(entries.data(), entries.size());
        for (u32 key = 0; key < 66; ++key)
        {
            const auto expected = std::lower_bound(entries.begin(), entries.end(), key,
                                                   [](const SUnsignedEntry& e, u32 k) { return e.identifier < k; });
            ASSERT_EQ(table.LowerBound(key), static_cast<u64>(expected - entries.begin())) << round << " " << key;
            EXPECT_EQ(table.Find(key) != nullptr, expected != entries.end() && expected->identifier == key);
        }
    }
}
} // namespace
