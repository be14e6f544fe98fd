// The primary weapon on the server. A "repeat" weapon fires while the button is held, the first shot one repeat
// interval (1 / its "rate" ramp at the hold time) after the press and then one per interval; a "buildup" weapon fires
// once when the button is let go after at least its "min_buildup" seconds, or at once at its "max_buildup", after
// which it stays latched until the button is let go. The step also keeps the state's can-fire and cannot-fire bits.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Runs the slot's fire step over dt seconds (only in play).
void StepFire(CQorServer& server, SQorPlayerRecord& record, f32 dt);
} // namespace NZyrEngine
