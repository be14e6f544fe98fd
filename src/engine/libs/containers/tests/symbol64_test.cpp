/*
 * Checks a 64-bit string hash that ignores ASCII case and takes one table step per byte, starting
 * from a seed. The compile-time form, the run-time form and the shared process table have to
 * agree, since equal texts must give equal symbols wherever they are hashed. The debug hooks are
 * process-wide state, so the test that installs them also removes them.
 */
#include "containers/symbol64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
struct SKnownHash
{
    const char* text;
    u64 expected;
};

TEST(Symbol64, KnownValues)
{
    const SKnownHash cases[] = {
        {"Engine", 0x41D2C2331D2A091Bull},  {"ENGINE", 0x41D2C2331D2A091Bull}, {"engine", 0x41D2C2331D2A091Bull},
        {"Seconds", 0x2FC48A9C517A5399ull}, {"config", 0x41D2C43214250E19ull}, {"log", 0xC8E8D0B1A89CEDEDull},
        {"", 0xFFFFFFFFFFFFFFFFull},
    };
    for (const SKnownHash& c : cases)
    {
        EXPECT_EQ(CSymbol64::HashString(c.text), c.expected) << c.text;
    }
    // A null text hashes like an empty one: no step runs and the seed kEmpty, all ones, comes
    // back.
    EXPECT_EQ(CSymbol64::HashString(nullptr), CSymbol64::kEmpty);
    static_assert(ZYR_SYM("Engine").Value() == 0x41D2C2331D2A091Bull);
    static_assert(ZYR_SYM("log").Value() == 0xC8E8D0B1A89CEDEDull);
    static_assert(ZYR_SYM("").Value() == CSymbol64::kEmpty);
}

TEST(Symbol64, TableRule)
{
    u64 table[256];
    CSymbol64::BuildHashTable(table);
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(table[1], 0x2B5926535897936Aull);
    // Carry-less: the entry of a combination of bits is the XOR of the single-bit entries.
    EXPECT_EQ(table[0x81], table[0x80] ^ table[0x01]);
    EXPECT_EQ(table[0xFF], table[0x0F] ^ table[0xF0]);
    const u64* process = CSymbol64::GetProcessTable();
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(process[i], table[i]);
}

TEST(Symbol64, BoundsAndSeeds)
{
    // The last argument limits the characters hashed: 3 leaves "Eng", which folds to "eng", and 0
    // returns the seed.
    EXPECT_EQ(CSymbol64::HashString("Engine", CSymbol64::kEmpty, 0, 3), CSymbol64::HashString("eng"));
    EXPECT_EQ(CSymbol64::HashString("Engine", CSymbol64::kEmpty, 0, 0), CSymbol64::kEmpty);
    EXPECT_EQ(CSymbol64::HashString("", 1234), 1234u);
    const CSymbol64 prefix(CSymbol64::HashString("network"));
    // The hash has no closing step, so a finished value can serve as the seed for the text that
    // follows it.
    EXPECT_EQ(CSymbol64::Extend(prefix, "|port").Value(), CSymbol64::HashString("network|port"));
    EXPECT_EQ(CSymbol64::Extend(prefix, "").Value(), prefix.Value());
}

TEST(Symbol64, HighBytesAreSignExtendedAndNotFolded)
{
    const char upper[] = {static_cast<char>(0xC9), 0};
    const char lower[] = {static_cast<char>(0xE9), 0};
    // The two bytes differ only in bit 0x20, the distance between ASCII cases, so folding beyond
    // A-Z would make them equal.
    EXPECT_NE(CSymbol64::HashString(upper), CSymbol64::HashString(lower));
    // One step from the seed -1: (-1 << 8) ^ table[0xFF] ^ sign-extended byte.
    const u64 expected = (CSymbol64::kEmpty << 8) ^ CSymbol64::GetProcessTable()[0xFF] ^ 0xFFFFFFFFFFFFFFC9ull;
    EXPECT_EQ(CSymbol64::HashString(upper), expected);
}

std::vector<std::string> g_recorded;
const char* NameHook(u64 symbol)
{
    return symbol == 42 ? "forty-two" : nullptr;
}
void RecordHook(u64, const char* text, u64, u64, int)
{
    g_recorded.emplace_back(text);
}

TEST(Symbol64, HooksAndDisplay)
{
    EXPECT_STREQ(CSymbol64::ToString(CSymbol64(0)), "");
    EXPECT_STREQ(CSymbol64::ToString(CSymbol64(42)), "");
    SetSymbolDebugMethods(nullptr, nullptr, NameHook, RecordHook);
    // NameHook returns null for 0, so this text comes from ToString itself.
    EXPECT_STREQ(CSymbol64::ToString(CSymbol64(0)), "Invalid Symbol");
    EXPECT_STREQ(CSymbol64::ToString(CSymbol64(CSymbol64::kEmpty)), "");
    EXPECT_STREQ(CSymbol64::ToString(CSymbol64(42)), "forty-two");
    g_recorded.clear();
    // The third argument asks for recording. An empty text is not recorded even then, while a
    // length limit of 0 still passes the whole text to the hook.
    CSymbol64::HashString("abc", CSymbol64::kEmpty, 1);
    CSymbol64::HashString("not recorded", CSymbol64::kEmpty, 0);
    CSymbol64::HashString("bounded", CSymbol64::kEmpty, 1, 0);
    CSymbol64::HashString("", CSymbol64::kEmpty, 1);
    EXPECT_EQ(g_recorded, (std::vector<std::string>{"abc", "bounded"}));
    SetSymbolDebugMethods(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(GetSymbolNameHook(), nullptr);
}
} // namespace
