#pragma once

#include "gui/gui.h"

// GUI input: the keyboard's key block, the mouse through the cursor object, a virtual cursor ("demon") the game
// sets from gamepads, key capture for rebinding, and the hover tests. Keys are the engine's 105 key indices
// (LeftShift 0 ... Escape 44 ... Backspace 63, Enter 71, NumpadEnter 92 ... Unknown 104); key k is bit k mod 64 of
// word 1 + k / 64 of a key block. Mapped library keys are down only in the frame their key went down.
namespace NZyrEngine
{
class CInputActionMap;
class CInputDevice;
} // namespace NZyrEngine

namespace NZyrGui
{
// Local user slots, each with an input action map.
constexpr u32 kInputSlotCount = 8;
constexpr u32 kKeyCount = 105;
constexpr u32 kKeyLeftShift = 0;
constexpr u32 kKeyRightShift = 1;
constexpr u32 kKeyLeftControl = 2;
constexpr u32 kKeyRightControl = 3;
constexpr u32 kKeyLeftAlt = 4;
constexpr u32 kKeyRightAlt = 5;
constexpr u32 kKeyA = 8;
constexpr u32 kKeyEscape = 44;
constexpr u32 kKeyBackspace = 63;
constexpr u32 kKeyEnter = 71;
constexpr u32 kKeyNumpadEnter = 92;

// The cursor object: window-relative position (y from the bottom), five buttons (left, middle, right, fourth,
// fifth), whether it is inside the client area, and whether its sprite shows.
struct SGuiCursor
{
    f32 x = 0.0f;
    f32 y = 0.0f;
    bool buttons[5] = {};
    bool insideClient = true;
    bool shown = false;
};

// The keyboard's key block of this frame (3 words; word 0 is not read), taken at the next frame's input step.
void SetKeyBlock(const u64 (&block)[3]);
// Key queries (frame guard): held now, went down this frame, either key of a pair held.
bool IsKeyDown(u32 key);
bool IsKeyPressed(u32 key);
bool IsShiftDown();
bool IsCtrlDown();
bool IsAltDown();
// The character of a key under Shift (US layout), negative when it has none.
i32 KeyToCharacter(u32 key, bool shift);

// Key capture: Begin sets the waiting flag and forgets the key; the lowest key going down while waiting is kept.
void BeginWaitingForKeyboard();
void EndWaitingForKeyboard();
bool IsWaitingForKeyboard();
// The captured key, kNoKey while none.
u32 GetWaitingForKeyboardStatus();

// The cursor object (created at Init; null without a context). Update reads it from the window under the mouse
// while the platform's video system runs; otherwise it keeps what was set.
SGuiCursor* GetCursor();
class CUIPointer;
// The GUI's pointer (created at Init with a cursor when UI sprites can be drawn; null without a context).
CUIPointer* GetUIPointer();
bool CursorExists();
// Mouse switches: the mouse drives the GUI while any is on or the GUI is not hidden.
void SetCursorEnabled(bool on);
void SetOverrideCursorEnabled(bool on);
bool GetOverrideCursorEnabled();
void BeginCursorBalancedOverride();
void EndCursorBalancedOverride();
u64 GetCursorBalancedOverride();
bool IsCursorActive();
// While the mouse does not drive the GUI and the virtual cursor is off, capture the mouse exclusively.
void SetHiddenCursorExclusive(bool on);
// True while the layer asks for exclusive capture of the mouse device.
bool IsMouseExclusive();
// The virtual cursor: drives the GUI when on and the mouse does not; position in library units.
void SetDemonEnabled(bool on);
bool IsDemonActive();
void SetDemonPos(SVec2 position);
SVec2 GetDemonPos();
void SetDemonButtonDown0(bool down);
void SetDemonButtonDown1(bool down);
bool GetDemonButtonDown0();
bool GetDemonButtonDown1();
void SetDemonWheelDelta(f32 delta);
f32 GetDemonWheelDelta();
// Hands the GUI from the virtual cursor to the mouse when the mouse moves more than 2 pixels.
void SetAutoDemonEnabled(bool on);
bool GetAutoDemonEnabled();

// The mouse's action map: actions 0 (wheel), 1 and 2 (horizontal and vertical motion) bound to controls 2, 0 and 1
// of its device 0 (the input system's first mouse when there is one at start-up).
NZyrEngine::CInputActionMap* GetMouseActionMap();
// Actions 1 and 2 of the mouse map this frame while drawing is on, else (0, 0).
SVec2 GetMouseAnalogDelta();

// The map of slot index (0-7), else of the active slot; null when that is past 7 or there is no context.
NZyrEngine::CInputActionMap* GetInputActionMap(u64 index);
u64 GetActiveInputIndex();
void SetActiveInputIndex(u64 index);
// The value of the action numbered action of GetInputActionMap(index); 0 without a map.
f32 GetInputActionValue(u64 index, u64 action);
// Moves device to slot (removing it from every slot first); slot -1 picks the lowest slot without a gamepad and
// writes it back. Returns the slot's map, or null (slot past 7, or every slot has a gamepad).
NZyrEngine::CInputActionMap* AssignInputDevice(NZyrEngine::CInputDevice* device, i64* slot);
void RemoveInputDevice(NZyrEngine::CInputDevice* device);
// 0 or 1 for the pad family of the slot's first connected gamepad that has one, else 2 (keyboard and mouse).
u32 GetInputStyle(u64 index);

// Library capture queries.
bool IsKeyboardCaptured();
bool IsMouseCaptured();
bool IsInputCaptured();
// The library's hover test of a rectangle, only when the current viewport is the input viewport.
bool IsMouseHoveringRect(SVec2 min, SVec2 max, bool clip);
} // namespace NZyrGui
