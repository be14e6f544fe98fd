// The idle check of the network step: a connected human whose sticks stay still is warned after
// "activity|send_warning" seconds, told when it moves again, and sent back to the lobby after "activity|disconnect"
// seconds (SQorInactivityKick tells the match). A warning, a recovery and a kick never come in one check; a time that
// is not positive turns its notice off.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;

// Advances the slot's activity trackers by dt seconds and warns, clears the warning or kicks.
void CheckPlayerIdle(CQorServer* server, u32 slot, f32 dt);
} // namespace NZyrEngine
