// The interaction lists' upkeep before the players step: the pending attacks (charge collisions) open their
// window, gather what the participants do while it is open and are resolved by the collision rules when it closes
// (cancelled ones are dropped); the collision exceptions count down and end when timed out, when an entity is gone
// or, untimed, when their two bodies have separated.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;

// The window of a pending attack in seconds: between two players the longer of their charge durations at their
// stored levels ("charge|weak|collision|duration" to "charge|strong|…"), else "collision|ball|duration" or
// "collision|default|duration" of the common configuration.
f32 PendingAttackWindow(CQorServer& server, u64 idA, u64 idB, f32 levelA, f32 levelB);
// Runs the pending-attack windows at the server's clock.
void StepPendingAttacks(CQorServer& server);
// Counts the collision exceptions down by dt seconds and removes the ones that are over.
void StepCollisionExceptions(CQorServer& server, f32 dt);
} // namespace NZyrEngine
