/*
 * Checks how names and guest accounts are made: a lobby id is mixed to pick words, offline names
 * come from a static generator, and a guest account is a UUID folded to 64 bits. The generator has
 * to be seeded first for its names to be predictable.
 */
#include "game/qorvale/frontend/player_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace NZyrEngine;

TEST(PlayerNames, LobbyIdMixIsOneSplitMixStep)
{
    // Reference outputs of SplitMix64 started at 0: the first two values it yields.
    EXPECT_EQ(MixLobbyId(0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(MixLobbyId(0x9E3779B97F4A7C15ull), 0x6E789E6AA1B965F4ull);
}

TEST(PlayerNames, DisplayNamesAreTwoTableWords)
{
    std::set<std::string> names;
    for (u64 id = 0; id < 200; ++id)
    {
        const std::string name = MakeLobbyDisplayName(id);
        EXPECT_FALSE(name.empty());
        EXPECT_LE(name.size(), 31u);
        EXPECT_EQ(name, MakeLobbyDisplayName(id)) << "same id, same name";
        names.insert(name);
    }
    // Different ids may share a word pair, so the bound stays below 200.
    EXPECT_GT(names.size(), 150u) << "ids spread over the word pairs";
}

TEST(PlayerNames, OfflineNamesFollowTheXorshiftState)
{
    CQorOfflineNames::Seed(1);
    // Seed 1 advanced once: 1 ^ (1 << 25) = 0x2000001, then ^ (x >> 27) = 0x2000001.
    const u64 first = 0x2000001ull;
    // The advanced state is multiplied and then used like a lobby id.
    EXPECT_EQ(CQorOfflineNames::Next(), MakeLobbyDisplayName(first * 0x2545F4914F6CDD1Dull));
    const std::string second = CQorOfflineNames::Next();
    const std::string third = CQorOfflineNames::Next();
    EXPECT_NE(second, third) << "two sign-ins get different names";
}

TEST(PlayerNames, GuestAccountsFromIdentifiers)
{
    u8 uuid[16];
    std::memset(uuid, 0, sizeof(uuid));
    uuid[0] = 0x0F;
    uuid[8] = 0xF0;
    i64 account = 0;
    ASSERT_TRUE(GuestAccountFromUuid(uuid, &account));
    // The halves are XORed with byte 0 lowest: 0x0F ^ 0xF0 = 0xFF.
    EXPECT_EQ(account, 0xFF);

    // Halves whose XOR is all ones give -1, which no account may carry.
    std::memset(uuid, 0xFF, 8);
    std::memset(uuid + 8, 0x00, 8);
    account = 5;
    EXPECT_FALSE(GuestAccountFromUuid(uuid, &account));
    // A refused identifier leaves the caller's value untouched.
    EXPECT_EQ(account, 5);

    i64 a = 0;
    i64 b = 0;
    ASSERT_TRUE(MakeGuestAccount(&a));
    ASSERT_TRUE(MakeGuestAccount(&b));
    EXPECT_NE(a, b);
}
