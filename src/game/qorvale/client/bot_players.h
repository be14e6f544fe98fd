// The bot slots of a hosting match server play through local player records, exactly like a client's players:
// the slot's controller is its record, and the server's bot frame step runs the record's input update, which the
// record sends to the server itself.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorLocalPlayer;

// Puts into the server's hook table the bot frame step that runs a slot's record and the controller hooks that
// make a record for each bot slot the server sets up, free it when the slot goes and follow it across slot changes.
void InstallBotPlayerHooks();
// Sets up the record of a bot slot (0..7) of server, tearing down any previous one first, and makes it the slot's
// controller; null for a slot past 7.
SQorLocalPlayer* SetUpBotPlayer(CQorServer* server, u32 slot);
// The record of a bot slot; null when none.
SQorLocalPlayer* GetBotPlayer(CQorServer* server, u32 slot);
// Tears down the record of a bot slot and clears the slot's controller.
void TearDownBotPlayer(CQorServer* server, u32 slot);
} // namespace NZyrEngine
