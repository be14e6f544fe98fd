/*
 * Checks the window layer through its static calls and through SDL itself, which shows whether the
 * real window agrees. The fixture creates a visible window before each of its tests and destroys
 * it afterwards; the plain tests create their own, because they also check that SDL video is shut
 * down again. Input is simulated: a test pushes an SDL event carrying the window's ID, calls
 * PumpMessages, then reads the pump's result or the flags it latched. A result of 1 means carry
 * on, and 0 means the window was asked to close or no longer exists.
 */
#include "os/sys_window.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>

using namespace NZyrEngine;

namespace
{
// A window of the product's size on SDL's dummy video driver, destroyed at the end.
class SysWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        // SDL picks its video driver when video is initialised, so the variable above must be set
        // before this call.
        m_window = CSysWindow::Create("Zentaurix", kRectangle, false);
        ASSERT_NE(m_window, nullptr) << SDL_GetError();
    }
    void TearDown() override
    {
        // The cursor setting takes no window, so it is not tied to the one destroyed below.
        // Resetting it keeps the test that turns the cursor on from affecting later ones.
        CSysWindow::SetShowSystemCursor(0);
        CSysWindow::Destroy(m_window);
    }

    // Only queues a key press; nothing is latched until the test calls PumpMessages.
    void PushKey(SDL_Keycode key, Uint16 modifiers)
    {
        SDL_Event event = {};
        event.type = SDL_KEYDOWN;
        // SDL events name their window by ID, not by pointer, so the handle is turned into the ID
        // here.
        event.key.windowID = SDL_GetWindowID(static_cast<SDL_Window*>(m_window));
        event.key.state = SDL_PRESSED;
        event.key.keysym.sym = key;
        event.key.keysym.mod = modifiers;
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }
    void PushClose()
    {
        SDL_Event event = {};
        event.type = SDL_WINDOWEVENT;
        event.window.windowID = SDL_GetWindowID(static_cast<SDL_Window*>(m_window));
        event.window.event = SDL_WINDOWEVENT_CLOSE;
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }

    // Left, top, right and bottom edges, not a size: 1380 - 100 gives a width of 1280 and 770 - 50
    // a height of 720.
    static constexpr f32 kRectangle[4] = {100.0f, 50.0f, 1380.0f, 770.0f};
    WindowHandle m_window = nullptr;
};

TEST_F(SysWindowTest, TheRectangleGivesTheClientSizeAtTheFramesCorner)
{
    f32 client[4] = {};
    ASSERT_EQ(CSysWindow::GetClientRect(m_window, client), 1);
    EXPECT_EQ(client[0], 0.0f);
    EXPECT_EQ(client[1], 0.0f);
    EXPECT_EQ(client[2], 1280.0f);
    EXPECT_EQ(client[3], 720.0f);
    f32 frame[4] = {};
    ASSERT_EQ(CSysWindow::GetRect(m_window, frame), 1);
    EXPECT_EQ(frame[0], 100.0f);
    EXPECT_EQ(frame[1], 50.0f);
    EXPECT_EQ(SDL_GetWindowFlags(static_cast<SDL_Window*>(m_window)) & SDL_WINDOW_HIDDEN, 0u);
    EXPECT_STREQ(SDL_GetWindowTitle(static_cast<SDL_Window*>(m_window)), "Zentaurix");
}

TEST_F(SysWindowTest, SetClientSizeKeepsTheTopLeftCorner)
{
    CSysWindow::SetClientSize(m_window, 640, 480);
    f32 frame[4] = {};
    ASSERT_EQ(CSysWindow::GetRect(m_window, frame), 1);
    EXPECT_EQ(frame[0], 100.0f);
    EXPECT_EQ(frame[1], 50.0f);
    f32 client[4] = {};
    ASSERT_EQ(CSysWindow::GetClientRect(m_window, client), 1);
    EXPECT_EQ(client[2], 640.0f);
    EXPECT_EQ(client[3], 480.0f);
}

TEST_F(SysWindowTest, KeysAreLatchedForOnePump)
{
    // A pump with no key pushed must latch nothing, which gives the later checks a clean start.
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 1);
    EXPECT_FALSE(CSysWindow::WasEscapePressed(m_window));
    EXPECT_FALSE(CSysWindow::WasAltEnterPressed(m_window));

    // Two presses before one pump still give a single flag, and the next pump must clear it even
    // though that pump latches Alt+Enter.
    PushKey(SDLK_ESCAPE, KMOD_NONE);
    PushKey(SDLK_ESCAPE, KMOD_NONE);
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 1);
    EXPECT_TRUE(CSysWindow::WasEscapePressed(m_window));
    EXPECT_FALSE(CSysWindow::WasAltEnterPressed(m_window));

    PushKey(SDLK_RETURN, KMOD_LALT);
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 1);
    EXPECT_FALSE(CSysWindow::WasEscapePressed(m_window));
    EXPECT_TRUE(CSysWindow::WasAltEnterPressed(m_window));

    // Enter without Alt and Escape with Alt latch nothing.
    PushKey(SDLK_RETURN, KMOD_NONE);
    PushKey(SDLK_ESCAPE, KMOD_RALT);
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 1);
    EXPECT_FALSE(CSysWindow::WasEscapePressed(m_window));
    EXPECT_FALSE(CSysWindow::WasAltEnterPressed(m_window));
}

TEST_F(SysWindowTest, ACloseRequestEndsThePumpButKeepsTheWindow)
{
    PushClose();
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 0);
    f32 client[4] = {};
    EXPECT_EQ(CSysWindow::GetClientRect(m_window, client), 1);
    // The close request is reported once. The window survives it, so the caller decides whether to
    // destroy it, and the next pump returns 1 again.
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 1);
}

TEST_F(SysWindowTest, AltF4AsksToClose)
{
    PushKey(SDLK_F4, KMOD_LALT);
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 0);
    PushKey(SDLK_F4, KMOD_NONE);
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 1);
}

TEST_F(SysWindowTest, ADestroyedWindowEndsThePump)
{
    CSysWindow::Destroy(m_window);
    // The old handle is kept for the checks below, while m_window becomes null so that TearDown
    // does not pass on a stale handle.
    const WindowHandle destroyed = m_window;
    m_window = nullptr;
    EXPECT_EQ(CSysWindow::PumpMessages(destroyed), 0);
    f32 rectangle[4] = {};
    EXPECT_EQ(CSysWindow::GetRect(destroyed, rectangle), 0);
    EXPECT_FALSE(CSysWindow::WasEscapePressed(destroyed));
    // Destroying the same handle a second time must do no harm.
    CSysWindow::Destroy(destroyed);
}

TEST_F(SysWindowTest, TheCursorIsHiddenUnlessTheSystemCursorIsWanted)
{
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 1);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    CSysWindow::SetShowSystemCursor(1);
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 1);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
}

TEST_F(SysWindowTest, ThePumpKeepsTheScreenSaverOff)
{
    // Turned on after the window exists, so only the pump can have switched it off again.
    SDL_EnableScreenSaver();
    EXPECT_EQ(CSysWindow::PumpMessages(m_window), 1);
    EXPECT_EQ(SDL_IsScreenSaverEnabled(), SDL_FALSE);
}

TEST(SysWindowCreate, AHiddenWindowStaysHidden)
{
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    const f32 rectangle[4] = {0.0f, 0.0f, 320.0f, 200.0f};
    const WindowHandle window = CSysWindow::Create("hidden", rectangle, true);
    ASSERT_NE(window, nullptr);
    EXPECT_NE(SDL_GetWindowFlags(static_cast<SDL_Window*>(window)) & SDL_WINDOW_HIDDEN, 0u);
    CSysWindow::Destroy(window);
    // Destroying the only window also shuts down SDL's video subsystem.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST(SysWindowCreate, EmptyOrUnusableRectanglesGiveNoWindow)
{
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    // In order: zero width (100 - 100), negative height (20 - 50 = -30), a NaN edge, an infinite
    // width, and a finite height of about 1e30 that no int can hold.
    const f32 rectangles[][4] = {
        {100.0f, 50.0f, 100.0f, 770.0f}, {100.0f, 50.0f, 1380.0f, 20.0f}, {NAN, 0.0f, 10.0f, 10.0f},
        {0.0f, 0.0f, INFINITY, 10.0f},   {0.0f, -1e30f, 10.0f, 10.0f},
    };
    for (const auto& rectangle : rectangles)
        EXPECT_EQ(CSysWindow::Create("bad", rectangle, true), nullptr);
    // A refused rectangle must not leave SDL video initialised.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

// The dummy driver keeps no borders, so only placement is checked here; borders need a window system.
TEST_F(SysWindowTest, PlacementFollowsTheCallAndUnknownWindowsAreIgnored)
{
    EXPECT_TRUE(CSysWindow::IsBordered(m_window));
    // The target differs from the 100, 50 the window was created at, so the check fails if the
    // call does nothing.
    CSysWindow::SetClientPosition(m_window, 40, 30);
    int x = 0;
    int y = 0;
    SDL_GetWindowPosition(static_cast<SDL_Window*>(m_window), &x, &y);
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 30);
    // Unknown windows are ignored.
    int local = 0;
    // The address of a plain int stands for a handle that CSysWindow never gave out.
    CSysWindow::SetBordered(&local, false);
    EXPECT_FALSE(CSysWindow::IsBordered(&local));
}

TEST_F(SysWindowTest, DisplaysHaveBoundsAndNamesAndTheNearestIsFound)
{
    ASSERT_GE(CSysWindow::GetDisplayCount(), 1u);
    i32 bounds[4] = {};
    ASSERT_TRUE(CSysWindow::GetDisplayBounds(0, bounds));
    EXPECT_GT(bounds[2], bounds[0]);
    EXPECT_GT(bounds[3], bounds[1]);
    // Valid indices end at the count minus one, so the count itself is the first bad index: bounds
    // are refused and the name is an empty string rather than null.
    EXPECT_FALSE(CSysWindow::GetDisplayBounds(CSysWindow::GetDisplayCount(), bounds));
    EXPECT_STREQ(CSysWindow::GetDisplayName(CSysWindow::GetDisplayCount()), "");
    const i32 inside[4] = {bounds[0] + 1, bounds[1] + 1, bounds[0] + 10, bounds[1] + 10};
    EXPECT_EQ(CSysWindow::FindNearestDisplay(inside), 0);
    // A rectangle far off every display still gets the nearest one.
    const i32 far[4] = {100000, 100000, 100010, 100010};
    EXPECT_EQ(CSysWindow::FindNearestDisplay(far), 0);
}
} // namespace
