// The ball of the ball game type, stepped before the players each play sub-step: its respawn countdown, the spawn
// ("The Ball" at a random entry of the platform's ball spawn list with its launch, or at rest at the level's
// centre when the list is empty), its activation, its speed limit by age, and the ageing of its recent touches
// and of its last toucher.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;

// The ball's speed limit at age (s) from the four numbers first age, first limit, second age, second limit: the
// first limit up to the first age, the second from the second age, linear between (the second at once when the
// ages are equal).
f32 BallSpeedLimit(f32 age, const f32 limits[4]);
// Runs the ball's step over dt seconds.
void StepBall(CQorServer& server, f32 dt);
} // namespace NZyrEngine
