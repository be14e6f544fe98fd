/*
 * Turns lobby search input and directory data into what requests and the browser need. Rejected
 * player limits become 8 when creating and -1 when searching, and browser rows keep the
 * directory's indexes. Nothing here holds state.
 */
#include "game/qorvale/frontend/lobby_search.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
bool IsAcceptedLimit(i64 limit)
{
    return limit == 4 || limit == 6 || limit == 8;
}
} // namespace

CSymbol64 LobbyFilterKey(const char* publisherLock)
{
    char text[256];
    // 1537 is printed in hexadecimal, so a null lock gives "601steam_r3" before hashing. Longer
    // text is cut at 255 characters.
    std::snprintf(text, sizeof(text), "%llX%s", 1537ull, publisherLock != nullptr ? publisherLock : kQorDefaultPublisherLock);
    return CSymbol64(CSymbol64::HashString(text));
}

i64 CreatePlayerLimit(i64 requested)
{
    return IsAcceptedLimit(requested) ? requested : 8;
}

i64 FindPlayerLimit(i64 requested)
{
    return IsAcceptedLimit(requested) ? requested : -1;
}

std::string PlayerCountText(u64 players)
{
    if (players == 1)
        return "1 player";
    char text[32];
    std::snprintf(text, sizeof(text), "%llu players", static_cast<unsigned long long>(players));
    return text;
}

std::vector<SQorBrowserSlot> BuildBrowserRows(const std::vector<SQorDirectoryEntry>& entries)
{
    // Sized like the directory so that row j stays entry j; full lobbies leave a gap.
    std::vector<SQorBrowserSlot> rows(entries.size());
    for (u64 j = 0; j < entries.size(); ++j)
    {
        const SQorDirectoryEntry& entry = entries[j];
        if (entry.playerCount >= kQorLobbyMaxPlayers)
            continue;
        rows[j].hasRow = true;
        rows[j].row.lobbyId = static_cast<i64>(entry.lobbyId);
        // The length is bounded because a name may fill its array without a terminator.
        rows[j].row.peerName.assign(entry.peerName, strnlen(entry.peerName, sizeof(entry.peerName)));
        rows[j].row.playerCount = PlayerCountText(entry.playerCount);
    }
    return rows;
}

const SQorDirectoryEntry* FindDirectoryEntry(const std::vector<SQorDirectoryEntry>& entries, i64 lobbyId)
{
    // The returned pointer refers into the caller's vector and is valid only while that is
    // unchanged.
    for (const SQorDirectoryEntry& entry : entries)
        if (static_cast<i64>(entry.lobbyId) == lobbyId)
            return &entry;
    return nullptr;
}
} // namespace NZyrEngine
