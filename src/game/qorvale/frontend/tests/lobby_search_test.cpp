/*
 * Checks the lobby search helpers: the matchmaking filter key, the player limits for creating and
 * finding, the player count text, and the browser rows built from directory entries. The cases
 * call free functions on local data, so they share no state and can run in any order.
 */
#include "game/qorvale/frontend/lobby_search.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace NZyrEngine;

TEST(LobbySearch, FilterKeyIs601AndTheLock)
{
    EXPECT_EQ(LobbyFilterKey(nullptr).Value(), CSymbol64::HashString("601steam_r3"));
    EXPECT_EQ(LobbyFilterKey("steam_r3"), LobbyFilterKey(nullptr));
    EXPECT_EQ(LobbyFilterKey("qa").Value(), CSymbol64::HashString("601qa"));
}

TEST(LobbySearch, PlayerLimits)
{
    struct SCase
    {
        i64 requested;
        i64 create;
        i64 find;
    };
    // Of these requests, 4, 6 and 8 pass both functions unchanged. For the rest, such as 5 or 10,
    // creating falls back to 8 while finding gives -1.
    const SCase cases[] = {{4, 4, 4}, {6, 6, 6}, {8, 8, 8}, {10, 8, -1}, {5, 8, -1}, {0, 8, -1}, {-1, 8, -1}};
    for (const SCase& c : cases)
    {
        EXPECT_EQ(CreatePlayerLimit(c.requested), c.create) << c.requested;
        EXPECT_EQ(FindPlayerLimit(c.requested), c.find) << c.requested;
    }
}

TEST(LobbySearch, PlayerCountTexts)
{
    EXPECT_EQ(PlayerCountText(1), "1 player");
    EXPECT_EQ(PlayerCountText(0), "0 players");
    EXPECT_EQ(PlayerCountText(7), "7 players");
}

TEST(LobbySearch, FullLobbiesLeaveGaps)
{
    std::vector<SQorDirectoryEntry> entries(3);
    const u64 players[] = {3, 8, 2};
    for (u64 i = 0; i < 3; ++i)
    {
        entries[i] = SQorDirectoryEntry{};
        entries[i].lobbyId = 10 + i;
        entries[i].playerCount = players[i];
        std::snprintf(entries[i].peerName, sizeof(entries[i].peerName), "peer%llu", static_cast<unsigned long long>(i));
    }
    const std::vector<SQorBrowserSlot> rows = BuildBrowserRows(entries);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].hasRow);
    // Entry 1 has 8 players and becomes an empty slot instead of being removed, so row 2 still
    // belongs to entry 2.
    EXPECT_FALSE(rows[1].hasRow);
    EXPECT_TRUE(rows[2].hasRow);
    EXPECT_EQ(rows[0].row.playerCount, "3 players");
    EXPECT_EQ(rows[2].row.peerName, "peer2");
    EXPECT_EQ(rows[2].row.lobbyId, 12);
    EXPECT_EQ(FindDirectoryEntry(entries, 11), &entries[1]);
    EXPECT_EQ(FindDirectoryEntry(entries, 99), nullptr);
}
