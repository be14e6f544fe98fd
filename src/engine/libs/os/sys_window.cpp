/*
 * Wraps SDL2 windows behind opaque handles. Calls that take a handle first look it up in
 * g_windows, so a stale or foreign handle never reaches SDL as a window. Create fills a slot in
 * that table and takes one reference on the video subsystem; Destroy empties the slot and gives
 * the reference back. PumpMessages drains the event queue once per frame, gathers key flags in
 * g_keyFlags and then stores them with the window, where the key queries read them until the next
 * pump.
 */
#include "os/sys_window.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace NZyrEngine
{
namespace
{
// Most windows that may exist at once.
constexpr u32 kMaxWindows = 8;
// Largest coordinate a rectangle may hold, in pixels.
constexpr f32 kMaxCoordinate = 1000000.0f;
// Largest client width or height, in pixels.
constexpr u32 kMaxClientSize = 65536;
// Name of the window data entry that holds the key flags of the last pump.
constexpr const char* kKeyFlagsData = "ZyrKeyFlags";

// Keys seen during the running pump.
std::atomic<u32> g_keyFlags{0};
// While 0 the cursor is hidden over the client area.
std::atomic<i32> g_showSystemCursor{0};
// The windows that Create made and Destroy has not destroyed yet (main thread only).
SDL_Window* g_windows[kMaxWindows];

// The SDL window of a handle, or null when the handle names no live window.
SDL_Window* LiveWindow(WindowHandle window)
{
    if (window == nullptr)
        return nullptr;
    for (SDL_Window* live : g_windows)
        if (live == window)
            return live;
    return nullptr;
}

// The flags are stored in the window data pointer's own bits, not in memory it points to, so
// nothing is allocated or freed. A missing entry comes back as null and reads as no keys.
u32 LatchedKeys(WindowHandle window)
{
    SDL_Window* live = LiveWindow(window);
    if (live == nullptr)
        return 0;
    return static_cast<u32>(reinterpret_cast<uintptr_t>(SDL_GetWindowData(live, kKeyFlagsData)));
}

// Rejects NaN and infinities as well as large values, so the casts to int in Create are defined
// and the difference of two coordinates, at most 2,000,000, fits in an int.
bool IsUsableCoordinate(f32 value)
{
    return std::isfinite(value) && std::fabs(value) <= kMaxCoordinate;
}

// Handles one event as the window's message handler; true when it asks the program to quit.
bool HandleEvent(const SDL_Event& event)
{
    // The event's window ID is not looked at: a key or close request counts whichever window it
    // came from.
    switch (event.type)
    {
    case SDL_QUIT:
        return true;
    case SDL_WINDOWEVENT:
        // A close request ends the program; the window itself stays until Destroy.
        return event.window.event == SDL_WINDOWEVENT_CLOSE;
    case SDL_KEYDOWN:
        // This branch returns for every key held with Alt, so Alt+Escape does not latch the Escape
        // flag below.
        if ((event.key.keysym.mod & KMOD_ALT) != 0)
        {
            // System keys: Alt+Enter is latched, Alt+F4 asks to close, every other one is swallowed.
            const SDL_Keycode key = event.key.keysym.sym;
            if (key == SDLK_RETURN || key == SDLK_KP_ENTER)
                g_keyFlags.fetch_or(kWindowKeyAltEnter, std::memory_order_relaxed);
            return key == SDLK_F4;
        }
        if (event.key.keysym.sym == SDLK_ESCAPE)
            g_keyFlags.fetch_or(kWindowKeyEscape, std::memory_order_relaxed);
        return false;
    default:
        return false;
    }
}
} // namespace

WindowHandle CSysWindow::Create(const char* title, const f32 rectangle[4], bool hidden)
{
    if (rectangle == nullptr)
        return nullptr;
    for (u32 i = 0; i < 4; ++i)
        if (!IsUsableCoordinate(rectangle[i]))
            return nullptr;
    // Each edge is truncated before the subtraction, so the size follows the integer edges: left
    // 10.9 and right 20.2 give 10 and 20, a width of 10.
    const int left = static_cast<int>(rectangle[0]);
    const int top = static_cast<int>(rectangle[1]);
    const int width = static_cast<int>(rectangle[2]) - left;
    const int height = static_cast<int>(rectangle[3]) - top;
    if (width <= 0 || height <= 0)
        return nullptr;
    // A free slot is found before SDL is started, so a full table needs no clean-up.
    u32 slot = 0;
    while (slot < kMaxWindows && g_windows[slot] != nullptr)
        ++slot;
    if (slot == kMaxWindows)
        return nullptr;

    // The program keeps the usual reactions to interrupt and termination signals.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return nullptr;
    const Uint32 flags = SDL_WINDOW_RESIZABLE | (hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
    SDL_Window* window = SDL_CreateWindow(title != nullptr ? title : "", left, top, width, height, flags);
    if (window == nullptr)
    {
        // The reference taken by SDL_InitSubSystem must be given back here, because no handle
        // exists through which Destroy could do it.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return nullptr;
    }
    // SDL places the client area; move it so that the frame's corner lies at left, top.
    int borderTop = 0;
    int borderLeft = 0;
    // A border query that fails leaves the window where SDL put it. With a left border of 8 and a
    // top border of 31, a rectangle at 100, 50 moves the client area to 108, 81.
    if (SDL_GetWindowBordersSize(window, &borderTop, &borderLeft, nullptr, nullptr) == 0 &&
        (borderTop != 0 || borderLeft != 0))
        SDL_SetWindowPosition(window, left + borderLeft, top + borderTop);
    SDL_SetWindowData(window, kKeyFlagsData, nullptr);
    SDL_DisableScreenSaver();
    g_windows[slot] = window;
    return window;
}

void CSysWindow::Destroy(WindowHandle window)
{
    SDL_Window* live = LiveWindow(window);
    if (live == nullptr)
        return;
    // The slot is emptied so that a second Destroy of the same handle finds nothing and cannot
    // release the video subsystem twice. The window goes before the subsystem it depends on.
    for (SDL_Window*& entry : g_windows)
        if (entry == live)
            entry = nullptr;
    SDL_DestroyWindow(live);
    ReleaseVideo();
}

void CSysWindow::ReleaseVideo()
{
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // The last user of SDL also releases its shared state (the desktop bus connection among it).
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
        SDL_Quit();
}

int CSysWindow::PumpMessages(WindowHandle window)
{
    // Cleared at the start so that only keys handled by this pump are latched.
    g_keyFlags.store(0, std::memory_order_release);
    SDL_Window* live = LiveWindow(window);
    if (live == nullptr)
        return 0;
    SDL_Event wake = {};
    wake.type = SDL_USEREVENT;
    wake.user.windowID = SDL_GetWindowID(live);
    // This event reaches the default case of HandleEvent, so it affects neither the keys nor the
    // quit result.
    SDL_PushEvent(&wake);

    bool quit = false;
    SDL_Event event;
    // HandleEvent stands left of the || so that it still runs for events after a quit request; the
    // other order would skip them and lose their keys.
    while (SDL_PollEvent(&event) != 0)
        quit = HandleEvent(event) || quit;

    // Neither the screen saver nor display power saving may start while the program runs.
    SDL_DisableScreenSaver();
    const int cursorWanted = g_showSystemCursor.load(std::memory_order_relaxed) != 0 ? SDL_ENABLE : SDL_DISABLE;
    if (SDL_ShowCursor(SDL_QUERY) != cursorWanted)
        SDL_ShowCursor(cursorWanted);
    // Overwrites the flags of the previous pump, so one key event is reported for one pump only.
    const u32 keys = g_keyFlags.exchange(0, std::memory_order_acq_rel);
    SDL_SetWindowData(live, kKeyFlagsData, reinterpret_cast<void*>(static_cast<uintptr_t>(keys)));
    return quit ? 0 : 1;
}

bool CSysWindow::WasAltEnterPressed(WindowHandle window)
{
    return (LatchedKeys(window) & kWindowKeyAltEnter) != 0;
}

bool CSysWindow::WasEscapePressed(WindowHandle window)
{
    return (LatchedKeys(window) & kWindowKeyEscape) != 0;
}

int CSysWindow::GetRect(WindowHandle window, f32 outRectangle[4])
{
    SDL_Window* live = LiveWindow(window);
    if (live == nullptr || outRectangle == nullptr)
        return 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    SDL_GetWindowPosition(live, &x, &y);
    SDL_GetWindowSize(live, &width, &height);
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
    // SDL's position and size describe the client area, so the borders are added outward. A client
    // area at 108, 81 of 800 x 600 with borders of 31 at the top and 8 elsewhere gives 100, 50,
    // 916, 689. Without border sizes the client rectangle is returned.
    if (SDL_GetWindowBordersSize(live, &top, &left, &bottom, &right) != 0)
        top = left = bottom = right = 0;
    outRectangle[0] = static_cast<f32>(x - left);
    outRectangle[1] = static_cast<f32>(y - top);
    outRectangle[2] = static_cast<f32>(x + width + right);
    outRectangle[3] = static_cast<f32>(y + height + bottom);
    return 1;
}

int CSysWindow::GetClientRect(WindowHandle window, f32 outRectangle[4])
{
    SDL_Window* live = LiveWindow(window);
    if (live == nullptr || outRectangle == nullptr)
        return 0;
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(live, &width, &height);
    outRectangle[0] = 0.0f;
    outRectangle[1] = 0.0f;
    outRectangle[2] = static_cast<f32>(width);
    outRectangle[3] = static_cast<f32>(height);
    return 1;
}

void CSysWindow::SetClientSize(WindowHandle window, u32 width, u32 height)
{
    SDL_Window* live = LiveWindow(window);
    if (live == nullptr || width == 0 || height == 0)
        return;
    // The limit is applied before the cast, since a large u32 could turn into a negative int.
    SDL_SetWindowSize(live, static_cast<int>(width < kMaxClientSize ? width : kMaxClientSize),
                      static_cast<int>(height < kMaxClientSize ? height : kMaxClientSize));
}

bool CSysWindow::HasFocus(WindowHandle window)
{
    SDL_Window* live = LiveWindow(window);
    return live != nullptr && SDL_GetKeyboardFocus() == live;
}

bool CSysWindow::IsActive(WindowHandle window)
{
    SDL_Window* live = LiveWindow(window);
    return live != nullptr && (SDL_GetWindowFlags(live) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

bool CSysWindow::IsForegroundProcess()
{
    return SDL_WasInit(SDL_INIT_VIDEO) != 0 && SDL_GetKeyboardFocus() != nullptr;
}

void CSysWindow::Minimize(WindowHandle window)
{
    if (SDL_Window* live = LiveWindow(window); live != nullptr)
        SDL_MinimizeWindow(live);
}

int CSysWindow::ShowMessage(WindowHandle window, const char* text, const char* caption)
{
    // A handle that is not live becomes null, which shows the box without a parent window.
    return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, caption != nullptr ? caption : "",
                                    text != nullptr ? text : "", LiveWindow(window)) == 0
               ? 1
               : 0;
}

void CSysWindow::SetShowSystemCursor(i32 flag)
{
    // Only stores the wish; the next PumpMessages applies it to the cursor.
    g_showSystemCursor.store(flag, std::memory_order_relaxed);
}

void CSysWindow::SetBordered(WindowHandle window, bool bordered)
{
    if (SDL_Window* live = LiveWindow(window); live != nullptr)
        SDL_SetWindowBordered(live, bordered ? SDL_TRUE : SDL_FALSE);
}

bool CSysWindow::IsBordered(WindowHandle window)
{
    SDL_Window* live = LiveWindow(window);
    return live != nullptr && (SDL_GetWindowFlags(live) & SDL_WINDOW_BORDERLESS) == 0;
}

void CSysWindow::SetClientPosition(WindowHandle window, i32 left, i32 top)
{
    // No border offset is added here, unlike in Create, because SDL positions already refer to the
    // client area.
    if (SDL_Window* live = LiveWindow(window); live != nullptr)
        SDL_SetWindowPosition(live, left, top);
}

u32 CSysWindow::GetDisplayCount()
{
    // Only asks whether video is running and does not start it, so the display queries find no
    // displays while it is down.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return 0;
    const int count = SDL_GetNumVideoDisplays();
    return count > 0 ? static_cast<u32>(count) : 0;
}

bool CSysWindow::GetDisplayBounds(u32 index, i32 outRectangle[4])
{
    SDL_Rect bounds{};
    if (index >= GetDisplayCount() || SDL_GetDisplayBounds(static_cast<int>(index), &bounds) != 0)
        return false;
    outRectangle[0] = bounds.x;
    outRectangle[1] = bounds.y;
    // Right and bottom lie one past the last pixel: a 1920 x 1080 display at 0, 0 gives 0, 0,
    // 1920, 1080.
    outRectangle[2] = bounds.x + bounds.w;
    outRectangle[3] = bounds.y + bounds.h;
    return true;
}

const char* CSysWindow::GetDisplayName(u32 index)
{
    const char* name = index < GetDisplayCount() ? SDL_GetDisplayName(static_cast<int>(index)) : nullptr;
    return name != nullptr ? name : "";
}

// Compares overlap areas first and centre distances only among displays without overlap. With
// displays spanning x 0 to 1920 and 1920 to 3840, a rectangle from x 1800 to 2200 and 200 high
// overlaps them by 24,000 and 56,000 pixels, so index 1 wins.
i32 CSysWindow::FindNearestDisplay(const i32 rectangle[4])
{
    i32 best = -1;
    i64 bestArea = -1;
    i64 bestDistance = 0;
    // Widened to 64 bits before adding, as the sum of two i32 edges may overflow.
    const i64 centreX = (static_cast<i64>(rectangle[0]) + rectangle[2]) / 2;
    const i64 centreY = (static_cast<i64>(rectangle[1]) + rectangle[3]) / 2;
    for (u32 i = 0; i < GetDisplayCount(); ++i)
    {
        i32 bounds[4];
        if (!GetDisplayBounds(i, bounds))
            continue;
        // Negative extents are raised to 0; otherwise a display missed on both axes would yield a
        // positive product and look like an overlap.
        const i64 width = std::max<i64>(0, std::min<i64>(rectangle[2], bounds[2]) - std::max<i64>(rectangle[0], bounds[0]));
        const i64 height = std::max<i64>(0, std::min<i64>(rectangle[3], bounds[3]) - std::max<i64>(rectangle[1], bounds[1]));
        const i64 area = width * height;
        // Distance along one axis from the centre to the display's nearest edge, 0 when the centre
        // lies within its span.
        const i64 dx = centreX < bounds[0] ? bounds[0] - centreX : (centreX > bounds[2] ? centreX - bounds[2] : 0);
        const i64 dy = centreY < bounds[1] ? bounds[1] - centreY : (centreY > bounds[3] ? centreY - bounds[3] : 0);
        const i64 distance = dx * dx + dy * dy;
        // The first readable display is accepted whatever its area. Later ones must be strictly
        // better, so a tie keeps the lower index.
        if (best < 0 || area > bestArea || (area == 0 && bestArea == 0 && distance < bestDistance))
        {
            best = static_cast<i32>(i);
            bestArea = area;
            bestDistance = distance;
        }
    }
    return best;
}
} // namespace NZyrEngine
