#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The window operations that the engine's frame uses on its output window. The
// default implementation forwards to CSysWindow; a host or a test may give the
// engine another one.
class CEngineWindow
{
public:
    virtual ~CEngineWindow() = default;
    // Handles every waiting message; 1 to keep running, 0 when the window is gone or a quit message was seen.
    virtual int PumpMessages(void* window);
    // True when Alt+Enter was pressed during the last pump.
    virtual bool WasAltEnterPressed(void* window);
    // True when Escape was pressed during the last pump.
    virtual bool WasEscapePressed(void* window);
    // True when the window is the system's active window.
    virtual bool IsActive(void* window);
    // The client rectangle (left, top, right, bottom in pixels); false for an unknown window.
    virtual bool GetClientRect(void* window, f32 rectangle[4]);
    // The window's frame rectangle in screen pixels; false for an unknown window.
    virtual bool GetRect(void* window, f32 rectangle[4]);
    // Minimises the window without activating it.
    virtual void Minimize(void* window);
    // Resizes the client area to width x height pixels, keeping the window's top-left corner.
    virtual void SetClientSize(void* window, u32 width, u32 height);
};

// The process's default window operations, over CSysWindow.
CEngineWindow* GetSysEngineWindow();
} // namespace NZyrEngine
