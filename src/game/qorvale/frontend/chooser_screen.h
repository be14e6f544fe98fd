// What the chooser shows on its screen ("chooser") each frame of the chooser phase: the selection state, the
// form's icon, name and description, the ready button, the countdown and the round. Values go under the
// player's viewport group "io|groups[<viewport>]|data".
#pragma once

#include "base/types.h"

#include <string>

namespace NZyrEngine
{
class CJson;
class CQorScreenValues;

// The local player's countdown before the round.
struct SQorChooserCountdown
{
    f32 totalSeconds = 0.0f;
    f32 remainingSeconds = 0.0f;
    u16 roundIndex = 0;
    u16 roundCount = 0;
};

// What the screen shows of one chooser.
struct SQorChooserScreenState
{
    u64 viewport = 0;
    u64 selectedForm = 0;
    u64 selectedClass = 0;
    bool chosen = false;
    bool ready = false;
    u32 teamColor = 0;                 // RGBA of the player's team
    const CJson* formConfig = nullptr; // the selected slot's configuration (may be null)
};

// The countdown text's tint: alpha grows from 0 to 255 as the time runs out, over white. Remaining time is taken
// within [0, total]; a total of about 0 gives alpha 0.
u32 ChooserCountdownTint(f32 totalSeconds, f32 remainingSeconds);
// The countdown's whole seconds (remaining within [0, total], and never negative).
u64 ChooserCountdownSeconds(f32 totalSeconds, f32 remainingSeconds);
// "ROUND <index + 1> OF <count>".
std::string ChooserRoundText(u16 roundIndex, u16 roundCount);
// The lineup tag's alpha byte of a team colour alpha a (0..255 scale kept, rounded).
u32 ChooserTagAlpha(u32 alpha);

// Writes the chooser screen's values for one frame; nothing outside the chooser phase (2), or when the "chooser"
// or "text_data" screen is missing. True when written.
bool WriteChooserScreen(CQorScreenValues* screens, i32 phase, const SQorChooserScreenState& state,
                        const SQorChooserCountdown& countdown);
} // namespace NZyrEngine
