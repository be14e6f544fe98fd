// A player's grab lockout on the server: when its last grab began (server microseconds), which holds back the next
// press by "grab|regrab_delay"; and the last throw request it answered.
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

// The last throw request the server answered: its throw time (the client's tick of the release), once one was.
struct SQorThrowAnswer
{
    u32 time = 0;
    bool any = false;
};
} // namespace NZyrEngine
