// The lobby screen's slot and platform rules: which lobby slots the host grants its own players, which platform the
// next match is played on, and the provider name the entrant list shows for an entrant.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <vector>

namespace NZyrEngine
{
// Slots the host grants n of its own players. alliances[i] is slot i's alliance (0 without game data); eligible[i]
// is true for a slot without a remote peer that may be granted. Among the eligible slots the alliance below 8 with
// the most slots wins (the first reached on ties); walking the slots in order, an eligible slot is taken when it is
// of the winning alliance, or while the allowance (n minus the winner's count) lasts; at most n slots.
std::vector<u64> BuildHostSlotList(const std::vector<i64>& alliances, const std::vector<bool>& eligible, u64 n);

// The platform of the next match among candidates: a uniform draw by random (a 32-bit generator); a draw equal to
// previous is drawn once more and that one kept. The empty symbol without candidates.
CSymbol64 PickNextPlatform(const std::vector<CSymbol64>& candidates, CSymbol64 previous, u32 (*random)(void*),
                           void* context);

// The platform symbol of a "#<decimal>" key of the game data's platforms table; the empty symbol for any other key.
CSymbol64 ParsePlatformKey(const char* key);

// The provider name of an entrant's provider word: "Guest" with the guest bit (8), else by the low three bits 1
// "Steam", 2 "PS4", 3 "XB1", 4 "ZYR", 5 "Demo"; empty for anything else.
const char* EntrantProviderName(u64 providerWord);

// A uniform index below count from a 32-bit random value: ((r >> 16) x count) >> 16.
u64 ScaleRandom(u32 r, u64 count);
} // namespace NZyrEngine
