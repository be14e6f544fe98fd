// The per-player step of the server's sub-step and the bot slots' input hand-over.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Steps one player by dt seconds: skipped whole (countdowns too) unless its entity's root body is simulated;
// otherwise, in order, the vacuum permission, the countdowns (a condemned player's ends in its death), the
// shape wobble of a stunned or dying player, charge evasion, the power trigger, the charge timers
// and buildup, shield, grab, throw, then (unless squished) the struggle of a carried player or the movement, jump,
// fire and carry motion of any other, and for a bot slot the input hand-over.
void StepServerPlayer(CQorServer* server, SQorPlayerRecord* record, f32 dt);
// A bot's hand-over after its step: the latest input becomes the previous one, its move axes and buttons 1-6 and
// 20-24 clear, its jump request clears once its jump sequence matches the player's, and its taunt buttons (7-12)
// clear once the state has reported them (state bits 46-51).
void HandOverBotInput(CQorServer& server, SQorPlayerRecord& record);
} // namespace NZyrEngine
