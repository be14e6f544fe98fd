/*
 * Forwards each window operation to its CSysWindow counterpart and keeps no state, so the window
 * argument alone decides which window is meant. GetSysEngineWindow hands out one shared instance.
 */
#include "engine/engine_window.h"

#include "os/sys_window.h"

namespace NZyrEngine
{
int CEngineWindow::PumpMessages(void* window)
{
    return CSysWindow::PumpMessages(window);
}

bool CEngineWindow::WasAltEnterPressed(void* window)
{
    return CSysWindow::WasAltEnterPressed(window);
}

bool CEngineWindow::WasEscapePressed(void* window)
{
    return CSysWindow::WasEscapePressed(window);
}

bool CEngineWindow::IsActive(void* window)
{
    return CSysWindow::IsActive(window);
}

bool CEngineWindow::GetClientRect(void* window, f32 rectangle[4])
{
    return CSysWindow::GetClientRect(window, rectangle) != 0;
}

bool CEngineWindow::GetRect(void* window, f32 rectangle[4])
{
    return CSysWindow::GetRect(window, rectangle) != 0;
}

void CEngineWindow::SetClientSize(void* window, u32 width, u32 height)
{
    CSysWindow::SetClientSize(window, width, height);
}

void CEngineWindow::Minimize(void* window)
{
    CSysWindow::Minimize(window);
}

CEngineWindow* GetSysEngineWindow()
{
    // Built on the first call and shared by later ones; callers must not delete it.
    static CEngineWindow window;
    return &window;
}
} // namespace NZyrEngine
