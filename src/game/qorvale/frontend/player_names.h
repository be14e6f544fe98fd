// Names and ids the front end makes up for players and lobbies: the two-word lobby display name, the random
// two-word name of an offline player and the account id of a local guest.
#pragma once

#include "base/types.h"

#include <string>

namespace NZyrEngine
{
// One SplitMix64 step: the lobby id's mix behind its display name.
u64 MixLobbyId(u64 id);
// Two words of the name table joined without a space (at most 31 characters).
std::string MakeLobbyDisplayName(u64 lobbyId);
// Number of words in the name table.
u64 GetNameWordCount();

// The random names of offline players: a 64-bit xorshift state, seeded once per process from the microsecond
// clock (a test may seed it), each name the display name of the next state times 0x2545F4914F6CDD1D.
class CQorOfflineNames
{
public:
    // Seeds the process-wide state (0 is replaced by 1: xorshift never leaves 0).
    static void Seed(u64 seed);
    // The next name.
    static std::string Next();
};

// A guest's account id from a 16-byte identifier: the XOR of its two 64-bit halves; false when that is -1 (no
// account may carry it).
bool GuestAccountFromUuid(const u8 (&uuid)[16], i64* account);
// Makes a new identifier and turns it into a guest account id; false when either step fails.
bool MakeGuestAccount(i64* account);
} // namespace NZyrEngine
