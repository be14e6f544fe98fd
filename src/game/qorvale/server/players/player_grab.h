// The grab step of the per-player step: a fresh press of the grab button starts a grab (on the ground at once, in
// the air as an air grab or, with "grab|slam|enabled", a slam that rises for "grab|slam|intro" seconds spinning,
// then falls and grabs on landing), or is refused with SQorPlayerCarryEvent kind 0 while the player may not grab:
// dying, dead, spawning, rampaging, charging, shielding or asking for the shield, carried, stunned, hit, in the air
// below "grab|slam|height", or within "grab|regrab_delay" of its last grab's end. The step also ends a grab whose
// squish has run out, lets go of a partner that is gone and releases (with escape) a carry that a pending attack
// names.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Runs the slot's grab step over dt seconds.
void StepGrab(CQorServer& server, SQorPlayerRecord& record, f32 dt);
} // namespace NZyrEngine
