// The lobby search's small rules: the filter key every request carries, the accepted player limits and the rows
// of the lobby browser's lists.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/frontend/frontend_payloads.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
// Publisher lock used when the game configuration has no "publisher_lock".
inline constexpr const char* kQorDefaultPublisherLock = "steam_r3";
// A lobby holds at most this many players; full lobbies are not listed.
constexpr u64 kQorLobbyMaxPlayers = 8;

// The filter key: the symbol of "601" followed by the publisher lock (the default when null).
CSymbol64 LobbyFilterKey(const char* publisherLock);
// Player limit of a new session: 4, 6 or 8 as given, anything else 8.
i64 CreatePlayerLimit(i64 requested);
// Player limit of a search: 4, 6 or 8 as given, anything else -1 (no limit).
i64 FindPlayerLimit(i64 requested);
// "1 player", else "<n> players".
std::string PlayerCountText(u64 players);

// One row of the lobby browser.
struct SQorBrowserRow
{
    i64 lobbyId = 0;
    std::string peerName;
    std::string playerCount;
};
// The browser's rows by directory index: a full lobby leaves its index empty (hasRow false).
struct SQorBrowserSlot
{
    bool hasRow = false;
    SQorBrowserRow row;
};
std::vector<SQorBrowserSlot> BuildBrowserRows(const std::vector<SQorDirectoryEntry>& entries);
// The first directory entry with that lobby id; null when none.
const SQorDirectoryEntry* FindDirectoryEntry(const std::vector<SQorDirectoryEntry>& entries, i64 lobbyId);
} // namespace NZyrEngine
