// The shield stage of the per-player step: raising on the request (when the state allows a shield), draining while
// held, breaking at the limit, recharging when down, and the energy level the state and the damage rules read.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Steps the slot's shield by dt seconds; the energy (0-1) lands in the record's shieldStrength.
void StepShield(CQorServer& server, SQorPlayerRecord& record, f32 dt);
} // namespace NZyrEngine
