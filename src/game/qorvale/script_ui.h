#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CSquirrelScript;

// The native side of the script-driven user interface: localized texts and colours of "text_data", the screen
// switch of "ui_master", the notification queues of "ui_notificator" and the full-screen fader "ui_fader". Each
// operation finds its script through the game's script host and does nothing (its neutral result) without one.
// Main thread only.

// The text at "game_text|#id"; "<$NOT FOUND>" for a missing or non-text entry, "<$ERROR>" without "text_data".
const char* GetGameText(u64 id);
// Line line of the text entry id ("game_text|#id[line]"), with the same two markers.
const char* GetGameTextLine(u64 id, u64 line);
// The colour at "game_color|#id" as the script stores it; all bits set (opaque white) when there is none.
u32 GetGameColor(u64 id);

// Makes name the active screen of "ui_master" when activate is set: unlocks first when asked, then switches when
// the master is unlocked, the name is not empty and either force is set or the game draws. Returns the screen's
// own script, null when there is none.
CSquirrelScript* ActivateUiScreen(const char* name, bool activate, bool unlockFirst, bool force);
// The master's "transition" flag; false without the master.
bool IsUiTransitioning();

// One line of a central notification: text (cut at 63 bytes), bold flag and colour handed to the script.
struct SUiNotificationLine
{
    char text[64];
    u8 bold;
    u32 color;
};

// Queues a "notification" on "q_viewp<n>" for viewports 0-3, "q_global" above; nothing when both lines are
// absent or empty. id and line texts may be null; duration is written only when above 0 seconds.
CSquirrelScript* QueueUiNotification(const char* line1, const char* line2, const char* id, u64 viewport,
                                     i64 backgroundColor, f32 duration);
// Queues a "central_notification" of up to three lines on "c_viewp<n>" (viewports above 3 go to 0); absent or
// empty lines are skipped, and nothing is queued when all are.
CSquirrelScript* ShowCentralNotification(const SUiNotificationLine* line0, const SUiNotificationLine* line1,
                                         const SUiNotificationLine* line2, u64 viewport, f32 timeLeft,
                                         bool scaleEffect);
// The same on the lower queue "lt_viewp<n>", without the scale effect.
CSquirrelScript* QueueLowerNotification(const SUiNotificationLine* line0, const SUiNotificationLine* line1,
                                        const SUiNotificationLine* line2, u64 viewport, f32 timeLeft);
// Queues a "special_notification" on "s_viewp<n>"; color may be null; nothing for an absent or empty message.
CSquirrelScript* ShowSpecialNotification(const char* message, const i64* color, u64 viewport, f32 timeLeft,
                                         bool scaleEffect, bool rotationEffect);

// Starts a fade of seconds unless it is longer than the script's own fade time ("fadeouts" or "fadeins").
CSquirrelScript* UiFaderStart(bool fadeOut, f32 seconds, bool doNotWait, i64 viewportMask, bool longFadeIn);
CSquirrelScript* UiFaderFadeIn(f32 seconds, bool doNotWait, i64 viewportMask);
CSquirrelScript* UiFaderLongFadeIn(f32 seconds, bool doNotWait, i64 viewportMask);
CSquirrelScript* UiFaderFadeOut(f32 seconds, bool doNotWait, i64 viewportMask);
// Puts the fader in its ready phase on viewport 1 with the fade level clamped to [0, 1].
CSquirrelScript* UiFaderSetReady(f32 fade);
// True while the fader waits / fades out; false without the fader.
bool UiFaderIsWaiting();
bool UiFaderIsFadingOut();
} // namespace NZyrEngine
