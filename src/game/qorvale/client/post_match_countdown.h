// The countdown drawn over the post-match scoreboard and the award pages while the server's timer runs: a timed
// sequence of the client configuration with the whole seconds left in its "countdown_text" layer, a darkening
// "countdown_fade" layer and an overall alpha that falls as the timer nears 0, placed by a layout of the same
// configuration; the UI fades out over the seconds left.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CJson;
class IQorHudCanvas;

struct SQorCountdownDraw
{
    // "post_match|timeout_sequence" or "awards|timeout_sequence".
    const char* sequencePath = nullptr;
    // "post_match|layout" or "awards|layout".
    const char* layoutKey = nullptr;
    // Seconds left on the server's timer.
    f32 timer = 0.0f;
    // The idle time of common_config.json ("postmatch|idle_time" or "awards|idle_time").
    f32 idle = 0.0f;
    // The clock the fade layer follows: the phase timer after the match, the timer itself at the awards.
    f32 fadeClock = 0.0f;
};

// Draws the countdown; nothing while the timer is 0 or +infinity. Returns true when it was drawn (the caller
// then starts the UI fade-out over the timer's seconds).
bool DrawTimeoutCountdown(IQorHudCanvas& canvas, const CJson& clientConfig, const SQorCountdownDraw& countdown);
} // namespace NZyrEngine
