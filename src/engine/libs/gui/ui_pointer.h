#pragma once

#include "containers/array.h"
#include "containers/error.h"
#include "engine/input_change_registry.h"

namespace NZyrEngine
{
class CNode;
class CSpriteUI;
} // namespace NZyrEngine

namespace NZyrGui
{
using namespace NZyrEngine;

// Input kinds of the pointer: x and y in window coordinates, then its five buttons.
constexpr u64 kPointerX = 4;
constexpr u64 kPointerY = 5;
constexpr u64 kPointerFirstButton = 6;
constexpr u64 kPointerLastButton = 10;
// Button codes handed to the listeners.
constexpr u32 kPointerButtonLeft = 1;
constexpr u32 kPointerButtonRight = 2;
constexpr u32 kPointerButtonMiddle = 4;
// The cursor's draw order above every other UI node.
constexpr u64 kPointerCursorOrder = 10000000;

// What press and release listeners are told: the client position and the button code.
struct SUIPointerButton
{
    f32 clientX;
    f32 clientY;
    u32 button;
};

class CUIPointer;
// A listener: called as function(&context, arguments) (a SUIPointerButton, or the pointer for frame listeners);
// true stops the walk.
struct SUIPointerListener
{
    u64 tag;
    void* context;
    bool (*function)(void** context, const void* arguments);
};

// The debug GUI's mouse pointer: a "cursor_arrow" sprite node that follows the mouse, the pointer's screen and
// client position, its five button states, and the press, release and frame listeners. Window coordinates are
// those the input system reports; the client position has its y from the bottom. Main thread only.
class CUIPointer
{
public:
    CArray<SUIPointerListener> pressListeners{32};
    CArray<SUIPointerListener> releaseListeners{32};
    CArray<SUIPointerListener> frameListeners{32};
    CSpriteUI* cursor = nullptr;
    u64 lastUpdate = 0;
    f32 screen[2] = {};
    f32 client[2] = {};
    // (window width − client width) / 2.
    f32 border = 0.0f;
    // Button states of the kinds 6, 8, 7, 9 and 10, in that order.
    u32 buttons[5] = {};
    u32 previousFirst = 0;
    u32 pressedThisFrame = 0;
    // The window's frame and client rectangles (left, top, right, bottom) in window coordinates.
    i32 windowRect[4] = {};
    i32 clientRect[4] = {};
    // While false (the GUI does not take pointer buttons) button events are ignored.
    bool acceptsButtons = true;

    CUIPointer() = default;
    ~CUIPointer();
    CUIPointer(const CUIPointer&) = delete;
    CUIPointer& operator=(const CUIPointer&) = delete;

    // Empties the listeners and state, takes the rectangles, registers OnInput with the input system and, when a UI
    // sprite renderer exists, makes the cursor node under the UI root (one "cursor_arrow" quad (0, −32) to (32, 0),
    // texture (0, 1) to (1, 0), the colour given), placed at (−1000, −1000, −1000) with the cursor order, disabled.
    // 0, or the sprite's error (the node stays, without its quad).
    ErrCode Create(CNode* uiRoot, const i32 window[4], const i32 clientArea[4], u32 colour);
    // Unregisters from the input system and destroys the cursor node.
    void Destroy();
    // New window and client rectangles (the window moved or was resized).
    void SetWindowRects(const i32 window[4], const i32 clientArea[4]);

    // An input event: kinds 4 and 5 move the pointer (and the cursor); kinds 6-10 press (value within 2^-21 of 1)
    // or release a button while buttons are accepted. A press outside the window rectangle calls no press
    // listener; a release always calls the release listeners.
    void OnInput(const SInputEvent& event);
    static void HandleInput(const SInputEvent& event, void* pointer);
    // The frame step while the pointer is inside the window: the first button's press edge, the value kept, the
    // frame listeners called.
    void Update(u64 value);
    // The client position lies within [0, client width] × [0, client height].
    bool IsInsideClient() const;
    void ShowCursor();
    void HideCursor();

    bool AddPressListener(const SUIPointerListener& listener) { return pressListeners.Add(&listener) != nullptr; }
    bool AddReleaseListener(const SUIPointerListener& listener) { return releaseListeners.Add(&listener) != nullptr; }
    bool AddFrameListener(const SUIPointerListener& listener) { return frameListeners.Add(&listener) != nullptr; }

private:
    bool IsInsideWindow() const;
    void CallListeners(CArray<SUIPointerListener>& listeners, const void* arguments);
    bool m_registered = false;
};

// The button code of a pointer input kind: 2 for kind 8, 4 for kind 7, 1 for the others.
u32 PointerButtonCode(u64 kind);
} // namespace NZyrGui
