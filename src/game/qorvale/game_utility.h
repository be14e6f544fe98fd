#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
class CJson;
class CNSLobby;

// Random display names: two of 327 capitalised words (the Greek letter names first), chosen by a 64-bit seed.
constexpr u64 kRandomNameWordCount = 327;
// Word i of the table (i below kRandomNameWordCount).
const char* GetRandomNameWord(u64 i);
// The SplitMix64 finaliser of seed + 0x9E3779B97F4A7C15.
u64 MixNameSeed(u64 seed);
// word[c / 327] followed by word[c % 327] with c = MixNameSeed(seed) mod 327², cut to 31 characters; returns out.
char* MakeRandomName(u64 seed, char (&out)[32]);

// Game-type slot mapping. Team games place their two teams at player slots 0-3 and 4-7, the lobby lists them as
// two halves of its slots; "deathmatch" keeps the slots as they are.
// The player slot of a lobby slot: -1 without entrant slots or when a half is empty (one lobby slot).
i64 LobbySlotToPlayerSlot(CSymbol64 gameType, u64 slotCount, i64 lobbySlot);
// The lobby slot of a player slot: -1 without entrant slots, or when its place in its team is not below the half.
i64 PlayerSlotToLobbySlot(CSymbol64 gameType, u64 slotCount, i64 playerSlot);
// The lobby's game type: the symbol at its lobby settings path "gametype", else (that path absent) the cached lobby
// setting "gametype"; empty without a lobby.
CSymbol64 GetLobbyGameType(const CNSLobby* lobby);
// The mappings over a lobby with its game type and slot count; -1 without a lobby or without a lobby session.
i64 LobbySlotToPlayerSlot(const CNSLobby* lobby, i64 lobbySlot);
i64 PlayerSlotToLobbySlot(const CNSLobby* lobby, i64 playerSlot);

// Copies at most 4,095 characters of text into out, terminates and zeroes the rest; a null text zeroes all.
char* CopyString4096(char (&out)[4096], const char* text);
// Inserts id into a set kept sorted ascending without duplicates; false when it was there already.
bool InsertSortedUnique(CArray<u64>* set, u64 id);

// One text of at most 2,047 characters per element of "loadout": the element dumped as JSON with sorted keys,
// indent 4 and 8-digit reals.
std::vector<std::string> LoadLoadoutList(const CJson& database);
// The reals {x0, y0, x1, y1} at path[0] to path[3] (a value that is not a real reads 0) remapped: t = clamp((x -
// x0) / (x1 - x0), 0, 1), (1 - t) y0 + t y1. A curve with x0 = x1 gives y0 below x0 and y1 from it on.
f32 GetCurveValue(const CJson& database, const char* path, f32 x);
// The integers at path[0] to path[3], each defaulting to its own default.
void ReadInt4(const CJson& database, const char* path, const i64 (&defaults)[4], i64 (&out)[4]);
// A count-down timer: max(value - dt, 0).
f32 CountDown(f32 value, f32 dt);
// Byte-for-byte equality; two nulls are equal, a null and a text are not.
bool TextEquals(const char* a, const char* b);
} // namespace NZyrEngine
