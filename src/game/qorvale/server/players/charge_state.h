// A player's charge on the server: the buildup of the held button, the values fixed at launch and the countdowns
// that run while the charge boosts and attacks. Times in seconds, angles in radians, the level in 63rds.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct SQorChargeState
{
    // Seconds the button has been held in this buildup, and the buildup time and curve bend read every step.
    f32 holdTime = 0.0f;
    f32 buildupTime = 0.0f;
    f32 curveS = 0.0f;
    // The charge level (0-63) shown while building and kept at launch.
    u32 level = 0;
    // Release values: the cooldown that blocks the next charge, boost and attack times, the boost speed with its
    // ramp times, and the slope window ((90 - angle) degrees in radians) between full and no boost speed.
    f32 cooldown = 0.0f;
    f32 boostTime = 0.0f;
    f32 attackTime = 0.0f;
    f32 speed = 0.0f;
    f32 rampIn = 0.0f;
    f32 rampOut = 0.0f;
    f32 angleLow = 0.0f;
    f32 angleHigh = 0.0f;
    // Countdowns started at launch.
    f32 boostLeft = 0.0f;
    f32 attackLeft = 0.0f;
    // The movement stick at launch, limited to the steering angle, and the steepest slope reached (cosine, -1 at
    // launch).
    f32 steerX = 0.0f;
    f32 steerY = 0.0f;
    f32 maxSlope = -1.0f;
    // The state of the speed spring (the boost's ramp in, the speed cap's ramp out).
    CVector3 rampVelocity = {0.0f, 0.0f, 0.0f};
    // Charge evasion, one bit per opponent (its slot, less one above ours): in range of its charge, and hit by it.
    u8 evasionRange = 0;
    u8 evasionHit = 0;
    // The button is held, and a launched charge is running.
    bool held = false;
    bool charging = false;
};
} // namespace NZyrEngine
