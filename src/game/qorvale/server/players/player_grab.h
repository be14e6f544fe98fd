// The grab press of the per-player step: a fresh press of the grab button starts a ground grab of the best target in
// front of the player, or is refused (SQorPlayerCarryEvent kind 0) while the player may not grab: dying, dead,
// spawning, rampaging, charging, shielding or asking for the shield, carried, stunned, hit, in the air (air grabs
// and slams are not started here), or within "grab|regrab_delay" of the start of its last grab.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Handles the slot's grab press this step.
void StepGrabPress(CQorServer& server, SQorPlayerRecord& record);
// Ends the slot's grab lockout clock: the next press waits "grab|regrab_delay" from now (server microseconds).
void MarkGrabEnded(SQorPlayerRecord& record, u32 now);
} // namespace NZyrEngine
