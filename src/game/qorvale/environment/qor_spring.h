// The critically damped spring of the entity code and its zero thresholds.
#pragma once

#include "base/types.h"

#include <cmath>

namespace NZyrEngine
{
// A length or strength at most this counts as zero.
constexpr f32 kQorTiny = 1.1920928955078125e-7f; // 2^-23
// A time step or smooth time within this of zero counts as zero.
constexpr f32 kQorZeroTime = 4.76837158203125e-7f; // 2^-21

// One step of a value following target at the rate 2 / smoothTime over dt seconds, with its velocity: a smooth
// time of (about) zero jumps to the target with zero velocity; a step of (about) zero changes nothing.
inline void SpringStep(f32* value, f32 target, f32* velocity, f32 smoothTime, f32 dt)
{
    if (!(std::fabs(smoothTime) > kQorZeroTime))
    {
        *value = target;
        *velocity = 0.0f;
        return;
    }
    if (!(std::fabs(dt) > kQorZeroTime))
        return;
    const f32 w = 2.0f / smoothTime;
    const f32 y = *value - target;
    const f32 h = (y * w + *velocity) * dt;
    const f32 e = std::exp(w * dt);
    *velocity = (*velocity - h * w) / e;
    *value = target + (y + h) / e;
}

// x clamped into [low, high]; a NaN gives low.
inline f32 QorClamp(f32 x, f32 low, f32 high)
{
    return x > low ? (x < high ? x : high) : low;
}
} // namespace NZyrEngine
