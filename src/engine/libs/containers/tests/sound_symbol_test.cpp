#include "containers/sound_symbol.h"

#include <gtest/gtest.h>

#include <string>

using namespace NZyrEngine;

namespace
{
// Reference values computed independently (FNV-1 over the lower-cased bytes).
TEST(SoundSymbol, KnownValues)
{
    struct SCase
    {
        const char* text;
        u32 expected;
    };
    const SCase cases[] = {
        {"MasterVolume", 0xADED51D5u},       {"mastervolume", 0xADED51D5u},  {"MASTERVOLUME", 0xADED51D5u},
        {"Settings_Music_Volume", 0x959FAD93u}, {"master_pause", 0x0468C858u}, {"a", 0x050C5D7Eu},
        {"", 0u},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(MakeSoundSymbol(c.text), c.expected) << c.text;
    EXPECT_EQ(MakeSoundSymbol(nullptr), 0u);
    static_assert(ZYR_SOUND_SYM("MasterVolume") == 0xADED51D5u);
    static_assert(ZYR_SOUND_SYM("") == 0u);
}

// Only A-Z fold: other bytes (digits, '_', bytes above 0x7F) hash as they are.
TEST(SoundSymbol, FoldsOnlyAsciiLetters)
{
    EXPECT_NE(MakeSoundSymbol("\xC4"), MakeSoundSymbol("\xE4"));
    EXPECT_NE(MakeSoundSymbol("["), MakeSoundSymbol("{"));
}

// A length limit hashes only the first characters; the limit past the text's end changes nothing.
TEST(SoundSymbol, LengthLimit)
{
    const std::string longName(300, 'x');
    EXPECT_EQ(MakeSoundSymbol(longName.c_str()), 0x4CD86B15u);
    EXPECT_EQ(MakeSoundSymbol(longName.c_str(), 259), 0x3B8B591Fu);
    EXPECT_EQ(MakeSoundSymbol(longName.substr(0, 259).c_str()), 0x3B8B591Fu);
    EXPECT_EQ(MakeSoundSymbol("MasterVolume", 1000), 0xADED51D5u);
}
} // namespace
