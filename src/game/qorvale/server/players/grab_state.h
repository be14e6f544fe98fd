// A player's grab lockout on the server: when its last grab began (server microseconds), which holds back the next
// press by "grab|regrab_delay"; and the last throw request it answered.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct SQorGrabLockout
{
    u32 regrabTime = 0;
    // Set once a grab has ended (a fresh player may grab at once, whatever the clock reads).
    bool armed = false;
};

// The last throw request the server answered: its throw time (the client's tick of the release), once one was.
struct SQorThrowAnswer
{
    u32 time = 0;
    bool any = false;
};

// A grab in progress and a carry from either side: when the pending grab resolved (server microseconds), the slam's
// spin spring, and a carried player's struggle (points toward its escape, the wobble's phase, how active it is, how
// long it has not pressed, the stick travel toward the next wiggle press) with the wobble offset it last gave its
// carry record.
struct SQorCarryState
{
    u32 grabResolveTime = 0;
    CVector3 slamSpinVelocity = {0.0f, 0.0f, 0.0f};
    f32 strugglePoints = 0.0f;
    f32 strugglePhase = 0.0f;
    f32 struggleActivity = 0.0f;
    f32 struggleIdleTime = 0.0f;
    f32 wiggleDistance = 0.0f;
    CVector3 wobble = {0.0f, 0.0f, 0.0f};
};

// The primary weapon and the throw buildup: the fire button's hold time and the time to the next repeat shot (s);
// a buildup that reached its maximum stays latched until the button is let go. The throw's hold time, buildup time
// and curve bend, its level (0-63) and whether a buildup runs.
struct SQorFireState
{
    f32 repeatTime = 0.0f;
    bool latched = false;
    f32 throwHoldTime = 0.0f;
    f32 throwBuildupTime = 0.0f;
    f32 throwCurveS = 0.0f;
    u32 throwLevel = 0;
    bool throwBuilding = false;
};
} // namespace NZyrEngine
