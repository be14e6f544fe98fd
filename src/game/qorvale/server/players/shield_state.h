// A player's shield on the server: the energy used so far (seconds of cost, recharging when down) and the delays
// that hold back raising it again and recharging it.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
struct SQorShieldState
{
    f32 used = 0.0f;
    f32 reshieldDelay = 0.0f;
    f32 rechargeDelay = 0.0f;
    // The spring velocity of the movement's halt, zeroed when the shield goes up.
    f32 decelVelocity = 0.0f;
};
} // namespace NZyrEngine
