// The charge stages of the per-player step: the timers that run down every step (ending a spent attack with the
// charge cooldowns) and the buildup of the held button with its release (launch values blended by the level,
// steering limited, the charge counted).
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Counts the charge countdowns and the action, motion and nav cooldowns down by dt (s, not below 0); a charge
// whose attack time has run out stops and applies the "charge|cooldown" set.
void StepChargeTimers(CQorServer& server, SQorPlayerRecord& record, f32 dt);
// Builds the charge while the latest input holds its button and launches it on release (at once, at full level,
// in the post-match phase). Writes the charge level (byte 108) and the held and boosting bits (1, 2) of the
// slot's state.
void StepChargeBuildup(CQorServer& server, SQorPlayerRecord& record, f32 dt);
// Tracks the enemies' charges around the player: one that passes within "charge|evasion_dist" (surfaces apart) and
// leaves or ends without a pending attack between them scores "charge|evaded" for the player and a ChargeMiss for
// the charger, once per charge. A player in a pending attack with an enemy is marked squished.
void StepChargeEvasion(CQorServer& server, SQorPlayerRecord& record);
// Drops a running charge (a raised shield or a halt): not charging, no boost or attack time left.
void DropCharge(SQorPlayerRecord& record);
} // namespace NZyrEngine
