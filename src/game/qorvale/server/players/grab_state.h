// A player's grab lockout on the server: when its last grab ended (server microseconds), which holds back the next
// press by "grab|regrab_delay".
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
struct SQorGrabLockout
{
    u32 regrabTime = 0;
    // Set once a grab has ended (a fresh player may grab at once, whatever the clock reads).
    bool armed = false;
};
} // namespace NZyrEngine
