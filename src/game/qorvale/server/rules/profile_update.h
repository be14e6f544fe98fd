// The call of the game's "penalties" script at the end of a match. The server queues "process_awards" (slot, the
// profile changes, the stored penalty level, experience, prestige experience and gold) and waits for the script
// to answer through the server's modify_awards native (CQorServer::ModifyAwards). The call is replaceable so that
// a test or a tool can stand in for the script.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
class CQorStatSet;

// Queues the penalties call; false when there is no "penalties" script (or the call could not be queued).
using QorPenaltiesCall = bool (*)(CQorServer* server, u32 slot, CQorStatSet* changes, f32 penaltyLevel, i64 xp,
                                  i64 prestigeXp, i64 gold);
// Installs call (null: the game's "penalties" script again).
void SetQorPenaltiesCall(QorPenaltiesCall call);
} // namespace NZyrEngine
