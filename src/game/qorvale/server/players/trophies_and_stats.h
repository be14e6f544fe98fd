// Trophy events to a player's peer and the statistics derived at the ends of rounds and matches.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CQorServer;

// Tells the slot's player that it unlocked trophy with value (SQorTrophyEvent to its peer): nothing for a slot
// without a player, in an offline match without rounds, or while hosting for a trophy whose "|online_only" is set.
void SendTrophyEvent(CQorServer& server, u32 slot, CSymbol64 trophy, f32 value);
// Fills every slot's derived statistics: the collections per life (integer division by the deaths + 1), the wasted
// shields (total less perfect and imperfect) and the time played (the round total times the round length, s).
void FillDerivedStats(CQorServer& server);
} // namespace NZyrEngine
