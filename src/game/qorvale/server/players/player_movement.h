// Locomotion of a player on the server: the movement stick turned into acceleration along the input's aim axes
// (ground, air or spawning rates), the wanted velocity's speed cap or charge boost, and the lag-compensated jump.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Accelerates the player's body by its movement stick over dt seconds and applies the resulting velocity through
// ApplyWantedVelocity. Non-finite or out-of-range stick axes count as 0 or are clamped to [-1, 1].
void StepMovement(CQorServer& server, SQorPlayerRecord& record, f32 dt);
// Gives the player's body the velocity v (units per second) after the speed cap (not boosting; "nav|speed", none
// when not positive) or the charge boost (boosting) has shaped it.
void ApplyWantedVelocity(CQorServer& server, SQorPlayerRecord& record, CVector3 v, f32 dt);
// Launches a requested jump when the player may jump: the peer's reported origin and velocity (when within
// SQorJumpBounds, else the server's body state) advanced by the lag under gravity; the press is consumed either way.
void StepJump(CQorServer& server, SQorPlayerRecord& record, f32 dt);
} // namespace NZyrEngine
