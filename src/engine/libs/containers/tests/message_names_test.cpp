/*
 * Checks a table that maps 64-bit symbol hashes to message names, both as standalone tables and
 * through the process-wide lookup that a registration macro fills before main. The standalone
 * tables are filled with Register, then read back by position with GetEntry and by symbol with
 * Find. The tests fix the rules callers lean on: entries stay in signed order whatever the order
 * of registration, a failed lookup still yields a printable name, and a full table refuses more.
 */
#include "containers/message_names.h"
#include "containers/symbol_constants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace NZyrEngine;

namespace
{
// Neighbours may be equal, because a symbol can be registered twice. Counting from 1 lets an empty
// table pass without reading an entry.
void ExpectSorted(const CMessageNameTable& table)
{
    for (u64 i = 1; i < table.Count(); ++i)
        EXPECT_LE(table.GetEntry(i - 1).symbol, table.GetEntry(i).symbol) << i;
}

// A message type of this test, named the way every library names its own.
ZYR_REGISTER_MESSAGE_NAME(STestStartUpMessage);

TEST(MessageNames, NamesRegisteredByTheirLibrariesAreKnownBeforeMain)
{
    EXPECT_GE(GetMessageNameCount(), 1u);
    const char* found = nullptr;
    EXPECT_TRUE(GetMessageName(CSymbol64::HashString("STestStartUpMessage"), &found));
    EXPECT_STREQ(found, "STestStartUpMessage");
    EXPECT_STREQ(MessageNameOf(CSymbol64::HashString("SNotAMessage")), "<unknown>");
    // The game's and the lobby's messages belong to the game, which registers them itself.
    EXPECT_STREQ(MessageNameOf(CSymbol64::HashString("SQorServerEndGame")), "<unknown>");
}

TEST(MessageNames, RegistrationOrderDoesNotMatter)
{
    // The values straddle the sign bit, so signed and unsigned sorting differ: the signed order is
    // 0x8000000000000001, ~0, 0, 3, 5, 17, 0x7FFFFFFFFFFFFFFF.
    const u64 symbols[] = {5, 0x8000000000000001ull, 3, ~0ull, 0, 0x7FFFFFFFFFFFFFFFull, 17};
    const char* const names[] = {"five", "most negative", "three", "minus one", "zero", "largest", "seventeen"};
    auto forward = std::make_unique<CMessageNameTable>();
    auto backward = std::make_unique<CMessageNameTable>();
    const u64 n = std::size(symbols);
    for (u64 i = 0; i < n; ++i)
    {
        ASSERT_TRUE(forward->Register(symbols[i], names[i]));
        ASSERT_TRUE(backward->Register(symbols[n - 1 - i], names[n - 1 - i]));
    }
    ASSERT_EQ(forward->Count(), n);
    for (u64 i = 0; i < n; ++i)
    {
        EXPECT_EQ(forward->GetEntry(i).symbol, backward->GetEntry(i).symbol);
        EXPECT_STREQ(forward->GetEntry(i).name, backward->GetEntry(i).name);
    }
    ExpectSorted(*forward);
    // A symbol with the top bit set sorts before every symbol without it.
    EXPECT_STREQ(forward->GetEntry(0).name, "most negative");
    EXPECT_STREQ(forward->GetEntry(1).name, "minus one");
    for (u64 i = 0; i < n; ++i)
    {
        const char* found = nullptr;
        EXPECT_TRUE(forward->Find(symbols[i], &found));
        EXPECT_STREQ(found, names[i]);
    }
}

TEST(MessageNames, AnEmptyTableKnowsNoName)
{
    auto table = std::make_unique<CMessageNameTable>();
    const char* found = nullptr;
    EXPECT_FALSE(table->Find(CSymbol64::kEmpty, &found));
    // The failed lookup has replaced the null pointer, so a caller can print the result without
    // testing it.
    EXPECT_STREQ(found, "<unknown>");
    EXPECT_FALSE(table->Register(1, nullptr));
    EXPECT_EQ(table->Count(), 0u);
}

TEST(MessageNames, AFullTableRefusesMoreNames)
{
    auto table = std::make_unique<CMessageNameTable>();
    // The multiplier is odd, so the products stay distinct after wrapping at 64 bits, and they
    // arrive out of order.
    for (u64 i = 0; i < CMessageNameTable::kCapacity; ++i)
        ASSERT_TRUE(table->Register((i * 0x9E3779B97F4A7C15ull), "name"));
    EXPECT_FALSE(table->Register(42, "one too many"));
    EXPECT_EQ(table->Count(), CMessageNameTable::kCapacity);
    ExpectSorted(*table);
    const char* found = nullptr;
    EXPECT_FALSE(table->Find(42, &found));
}

TEST(MessageNames, ASymbolMayBeRegisteredTwice)
{
    auto table = std::make_unique<CMessageNameTable>();
    ASSERT_TRUE(table->Register(9, "first"));
    ASSERT_TRUE(table->Register(9, "second"));
    ASSERT_TRUE(table->Register(4, "four"));
    EXPECT_EQ(table->Count(), 3u);
    const char* found = nullptr;
    EXPECT_TRUE(table->Find(9, &found));
    // Which of the two equal entries wins is left open, so callers must not depend on it.
    EXPECT_TRUE(std::strcmp(found, "first") == 0 || std::strcmp(found, "second") == 0);
}

TEST(SymbolConstants, HoldTheHashesOfTheirNames)
{
    EXPECT_EQ(kSymbolEmpty.Value(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(kSymbolArrayElement.Value(), CSymbol64::HashString("ArrayElement"));
}
} // namespace
