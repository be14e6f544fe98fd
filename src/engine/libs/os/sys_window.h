#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The OS handle of a window; null means no window.
using WindowHandle = void*;

// Key flags latched during one pump.
constexpr u32 kWindowKeyAltEnter = 0x1;
constexpr u32 kWindowKeyEscape = 0x2;

// The program's top-level window over SDL's video subsystem: creation, the per-frame message pump, the two
// latched keys, the hidden cursor and small queries and commands. Rectangles are four f32 values: left, top,
// right, bottom, in screen pixels. Everything runs on the main thread, which owns the window.
class CSysWindow
{
public:
    // Creates a resizable window whose frame's top-left corner is at the rectangle's left and top and whose client
    // area has the rectangle's size (values truncated to integers); shown unless hidden. Null on failure.
    static WindowHandle Create(const char* title, const f32 rectangle[4], bool hidden);
    // Destroys the window and releases the video subsystem it took; null and unknown handles are ignored.
    static void Destroy(WindowHandle window);
    // Handles every waiting event once per frame and latches the keys; 1 to keep running, 0 to quit (the window
    // was asked to close, or the handle is no longer a window).
    static int PumpMessages(WindowHandle window);
    // True when Alt+Enter was pressed during the last pump.
    static bool WasAltEnterPressed(WindowHandle window);
    // True when Escape was pressed during the last pump.
    static bool WasEscapePressed(WindowHandle window);
    // The window's frame rectangle in screen pixels; 1 on success, 0 for an unknown handle.
    static int GetRect(WindowHandle window, f32 outRectangle[4]);
    // The client rectangle: 0, 0, width, height in pixels; 1 on success, 0 for an unknown handle.
    static int GetClientRect(WindowHandle window, f32 outRectangle[4]);
    // Resizes the client area to width x height pixels, keeping the window's top-left corner.
    static void SetClientSize(WindowHandle window, u32 width, u32 height);
    // True when the window has the keyboard focus.
    static bool HasFocus(WindowHandle window);
    // True when the window is the active (input-focus) window.
    static bool IsActive(WindowHandle window);
    // True when the window that has the keyboard focus belongs to this process.
    static bool IsForegroundProcess();
    // Minimises the window without activating it.
    static void Minimize(WindowHandle window);
    // Shows a message box with an OK button; 1 when it was shown and closed, 0 when it could not be shown.
    static int ShowMessage(WindowHandle window, const char* text, const char* caption);
    // While the flag is 0 (the default) the cursor is hidden over the client area.
    static void SetShowSystemCursor(i32 flag);
    // Gives back one reference on SDL's video subsystem; when no part of SDL is in use any more, SDL's shared
    // state is released too.
    static void ReleaseVideo();
    // Gives the window its normal frame, or takes it away (a borderless popup).
    static void SetBordered(WindowHandle window, bool bordered);
    // True when the window has its normal frame.
    static bool IsBordered(WindowHandle window);
    // Moves the client area's top-left corner to (left, top) in desktop pixels.
    static void SetClientPosition(WindowHandle window, i32 left, i32 top);
    // Number of displays (monitors); 0 when the video subsystem cannot be started.
    static u32 GetDisplayCount();
    // Left, top, right, bottom of display index on the desktop; false for an unknown display.
    static bool GetDisplayBounds(u32 index, i32 outRectangle[4]);
    // The display's name, or "" for an unknown display.
    static const char* GetDisplayName(u32 index);
    // The display that holds most of a rectangle (left, top, right, bottom), else the one nearest to its centre;
    // −1 without displays.
    static i32 FindNearestDisplay(const i32 rectangle[4]);
};
} // namespace NZyrEngine
