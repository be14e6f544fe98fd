#pragma once

#include "base/types.h"

// The engine's layer over the immediate-mode GUI library: one GUI per process, made by Create and driven a frame at
// a time. Drawing is on while the GUI exists and is enabled, a frame is open, and either a forced-visible scope is
// open or the GUI is not hidden and no hide scope is open. Every scope an operation opens records the name of the
// operation that must close it ("End", "EndChild", "EndPopup", ...); an end operation closes only a scope whose
// record is on the top of that stack, so an end whose begin opened nothing closes nothing. Main thread only.
namespace NZyrGui
{
using NZyrEngine::f32;
using NZyrEngine::i32;
using NZyrEngine::i64;
using NZyrEngine::u32;
using NZyrEngine::u64;

// A 2-vector in pixels (or fractions, where said).
struct SVec2
{
    f32 x = 0.0f;
    f32 y = 0.0f;
};

// Engine key codes the GUI reads: the two alt keys and the hide-toggle key.
constexpr u32 kKeyLeftAlt = 4;
constexpr u32 kKeyRightAlt = 5;
constexpr u32 kKeyHideToggle = 44;
// Engine keys the GUI tracks.
constexpr u32 kKeyCount = 105;
// The "no key" value of key capture.
constexpr u32 kNoKey = 0xFFFF;
// GUI input action maps and the action values each holds.
constexpr u32 kInputMapCount = 8;
constexpr u32 kInputActionCount = 32;
// Window flag of the library: the window takes no input.
constexpr i32 kWindowNoInputs = 0x200;

// Makes the GUI with a client area of width x height pixels (its font atlas built); false when it exists already.
bool Create(f32 width = 1920.0f, f32 height = 1080.0f);
// Ends an open frame and destroys the GUI; nothing when there is none.
void Destroy();
bool Exists();
void SetEnabled(bool enabled);
bool IsEnabled();
void SetHidden(bool hidden);
bool IsHidden();
// Opens a frame of seconds: the hide-toggle key flips the hidden flag while auto-hide is on, and key capture takes
// the first key that went down. False without a GUI or with a frame open.
bool NewFrame(f32 seconds);
// Closes the frame; scopes still open are closed (and logged) first.
void EndFrame();
// True while drawing is on (see above).
bool IsDrawing();

// The engine keyboard state of this frame (keys below kKeyCount).
void SetKeyDown(u32 key, bool down);
// False unless the GUI exists and is enabled; true when either alt key is down (hiding does not matter).
bool IsAltKeyDown();
// Key capture: sets the waiting flag and clears the captured key to kNoKey.
void BeginWaitingForKeyboard();
// Clears the waiting flag.
void EndWaitingForKeyboard();
bool IsWaitingForKeyboard();
// The captured engine key, kNoKey before any.
u32 GetCapturedKey();

// The scope counters: hide scopes (no lower bound), forced-visible scopes (no lower bound) and the cursor's
// balanced override (never below 0).
void BeginHideGui();
void EndHideGui();
i32 GetHideGuiCount();
void BeginVisibleGui();
void EndVisibleGui();
i32 GetVisibleGuiCount();
void BeginCursorBalancedOverride();
void EndCursorBalancedOverride();
i32 GetCursorBalancedOverrideCount();

// Auto-hide (on when the GUI starts): while on, the hide-toggle key shows and hides the GUI.
bool IsAutoHide();
void SetAutoHide(bool on);
// Automatic hand-over between the virtual cursor and the real mouse.
bool IsAutoDemonEnabled();
void SetAutoDemonEnabled(bool on);

// The client area of the current viewport in pixels (1920 x 1080 without a display).
SVec2 GetClientSize();
// The pixel position of a fractional point of the client area.
SVec2 GetClientPoint(SVec2 fractions);

// The active GUI input action map (0 to 7) and the values of the maps' actions.
u32 GetActiveInputIndex();
void SetActiveInputIndex(u32 index);
// The value of an action of a map: indexes 0 to 7 name a map, any other the active one; 0 for an action past
// kInputActionCount.
f32 GetInputActionValue(i64 mapIndex, u32 action);
void SetInputActionValue(u32 mapIndex, u32 action, f32 value);

// Names of the scopes open now, innermost last (for tests and reports).
u64 GetScopeDepth();
const char* GetScopeName(u64 index);
} // namespace NZyrGui
