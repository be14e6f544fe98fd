/*
 * Tests the keyboard and mouse devices by pushing SDL events at a hidden window and reading
 * control values after a frame. The helpers only queue events, so nothing changes until Frame
 * polls and updates the set. One flag, g_focus, answers both window queries and lets a test move
 * the game to the background. Two plain tests at the end check the key character and scan code
 * tables without the fixture.
 */
#include "input/tests/input_test_support.h"

using namespace NZyrInputTest;

namespace
{
// Shared by all tests of the fixture, so SetUp puts it back to true before each one.
bool g_focus = true;
bool HasFocus(void*)
{
    return g_focus;
}
bool Foreground()
{
    return g_focus;
}
const SInputWindowQueries kQueries = {&HasFocus, &Foreground};

// A window of SDL's dummy video driver, whose events the tests push.
class CKeyboardMouseTest : public CInputFixture
{
protected:
    void SetUp() override
    {
        // The base SetUp sets this variable too, but video is started here first and picks its
        // driver at that moment.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        m_window = SDL_CreateWindow("input", 40, 30, 64, 64, SDL_WINDOW_HIDDEN);
        ASSERT_NE(m_window, nullptr) << SDL_GetError();
        g_focus = true;
        // The queries are in place before the devices are created and the first frame runs, so
        // that frame already sees g_focus.
        SetInputWindowQueries(&kQueries);
        CInputFixture::SetUp();
        Frame();
        m_keyboard = Set().GetKeyboard(0);
        m_mouse = Set().GetMouse(0);
    }
    void TearDown() override
    {
        // The devices are destroyed first, while the window and the queries they use still exist.
        CInputFixture::TearDown();
        SetInputWindowQueries(nullptr);
        SDL_DestroyWindow(m_window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    void Key(SDL_Scancode code, bool down)
    {
        SDL_Event event;
        SDL_zero(event);
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        // Only the scancode is filled in; the key symbol stays zero, so the tests depend on the
        // physical key alone.
        event.key.keysym.scancode = code;
        event.key.windowID = SDL_GetWindowID(m_window);
        // SDL copies the event into its queue, so a local variable is enough.
        SDL_PushEvent(&event);
    }
    void Motion(i32 x, i32 y, i32 dx, i32 dy)
    {
        SDL_Event event;
        SDL_zero(event);
        event.type = SDL_MOUSEMOTION;
        event.motion.windowID = SDL_GetWindowID(m_window);
        // The position is relative to the window, while xrel and yrel carry the movement; the
        // tests set the two independently.
        event.motion.x = x;
        event.motion.y = y;
        event.motion.xrel = dx;
        event.motion.yrel = dy;
        SDL_PushEvent(&event);
    }
    void Button(u8 button, bool down)
    {
        SDL_Event event;
        SDL_zero(event);
        event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.windowID = SDL_GetWindowID(m_window);
        event.button.button = button;
        SDL_PushEvent(&event);
    }
    void Wheel(i32 notches)
    {
        SDL_Event event;
        SDL_zero(event);
        event.type = SDL_MOUSEWHEEL;
        event.wheel.windowID = SDL_GetWindowID(m_window);
        event.wheel.y = notches;
        event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&event);
    }
    f32 Value(CInputDevice* device, CSymbol64 control) { return device->GetValue(device->FindControl(control)); }

    SDL_Window* m_window = nullptr;
    CKeyboardInputDevice* m_keyboard = nullptr;
    CMouseInputDevice* m_mouse = nullptr;
};

TEST_F(CKeyboardMouseTest, KeysSetTheirControlsAndReadNothingWithoutFocus)
{
    ASSERT_EQ(m_keyboard->GetDeviceIndex(), 0);
    ASSERT_EQ(m_mouse->GetDeviceIndex(), 0);
    struct SCase
    {
        SDL_Scancode sdl;
        const char* control;
        CSymbol64 symbol;
    };
    const SCase cases[] = {{SDL_SCANCODE_F11, "F11", ZYR_SYM("F11")},
                           {SDL_SCANCODE_F12, "F12", ZYR_SYM("F12")},
                           {SDL_SCANCODE_KP_0, "Numpad0", ZYR_SYM("Numpad0")},
                           {SDL_SCANCODE_RCTRL, "RightControl", ZYR_SYM("RightControl")},
                           {SDL_SCANCODE_PAGEUP, "PageUp", ZYR_SYM("PageUp")},
                           {SDL_SCANCODE_PRINTSCREEN, "PrintScreen", ZYR_SYM("PrintScreen")}};
    for (const SCase& c : cases)
    {
        Key(c.sdl, true);
        Frame();
        EXPECT_EQ(Value(m_keyboard, c.symbol), 1.0f) << c.control;
        // Counting every control that is down shows that the key sets its own control and no
        // other.
        u32 down = 0;
        for (i32 key = 0; key < static_cast<i32>(kKeyboardControlCount); ++key)
            down += m_keyboard->GetValue(key) != 0.0f ? 1u : 0u;
        EXPECT_EQ(down, 1u) << c.control;
        Key(c.sdl, false);
        Frame();
        EXPECT_EQ(Value(m_keyboard, c.symbol), 0.0f) << c.control;
    }

    // Neither the key nor the button is released in this test, so the later return to 1 must come
    // from the held state, not from a new event.
    Key(SDL_SCANCODE_A, true);
    Button(SDL_BUTTON_LEFT, true);
    Frame();
    EXPECT_EQ(Value(m_keyboard, ZYR_SYM("A")), 1.0f);
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("LeftButton")), 1.0f);
    g_focus = false;
    // This motion arrives without focus: its movement must be dropped, but its position must still
    // move the absolute cursor.
    Motion(10, 12, 3, 4);
    Frame();
    EXPECT_EQ(Value(m_keyboard, ZYR_SYM("A")), 0.0f) << "held, but the game is in the background";
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("LeftButton")), 0.0f);
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("XAxis")), 0.0f);
    int left = 0;
    int top = 0;
    SDL_GetWindowPosition(m_window, &left, &top);
    // Absolute values are in screen coordinates: with the window at 40, 30 the event position 10,
    // 12 gives 50, 42.
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("XAbsolute")), static_cast<f32>(10 + left)) << "the cursor is followed";
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("YAbsolute")), static_cast<f32>(12 + top));
    g_focus = true;
    Frame();
    EXPECT_EQ(Value(m_keyboard, ZYR_SYM("A")), 1.0f);
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("XAxis")), 0.0f) << "motion made in the background is not delivered later";
}

TEST_F(CKeyboardMouseTest, MotionAndWheelArePerUpdate)
{
    // Both motions fall in one frame and are summed: 7 + 1 = 8 across and -2 + 0 = -2 down.
    Motion(5, 6, 7, -2);
    Motion(6, 6, 1, 0);
    Wheel(1);
    Frame();
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("XAxis")), 8.0f);
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("YAxis")), -2.0f);
    EXPECT_FLOAT_EQ(Value(m_mouse, ZYR_SYM("Wheel")), 1.0f);
    // A frame without new events must read 0, since movement and wheel are amounts per update and
    // not held states.
    Frame();
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("XAxis")), 0.0f);
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("Wheel")), 0.0f);
    Button(SDL_BUTTON_X2, true);
    Frame();
    EXPECT_EQ(Value(m_mouse, ZYR_SYM("ExtraButton2")), 1.0f);
}

TEST_F(CKeyboardMouseTest, AttachingTheSameWindowTwiceAcquiresOnce)
{
    CSdlKeyboardMouse& devices = Backends().GetKeyboardMouse();
    m_mouse->SetWindow(m_window, false);
    // Repeating the call with the same window must leave the count at 1; passing true below
    // acquires again although the window is unchanged.
    m_mouse->SetWindow(m_window, false);
    EXPECT_EQ(devices.GetMouseAcquireCount(0), 1u);
    m_mouse->SetWindow(m_window, true);
    EXPECT_EQ(devices.GetMouseAcquireCount(0), 2u);
    m_keyboard->SetWindow(m_window, false);
    m_keyboard->SetWindow(m_window, false);
    EXPECT_EQ(devices.GetKeyboardAcquireCount(0), 1u);
    // This keyboard is created outside the set and has no device index, so its call must not raise
    // the count of keyboard 0.
    CKeyboardInputDevice unbound;
    unbound.SetWindow(m_window, true);
    EXPECT_EQ(devices.GetKeyboardAcquireCount(0), 1u) << "an unbound keyboard forwards nothing";

    // With an attached window the keyboard reads only while that window has the focus.
    Key(SDL_SCANCODE_B, true);
    g_focus = false;
    Frame();
    EXPECT_EQ(Value(m_keyboard, ZYR_SYM("B")), 0.0f);
    m_mouse->SetWindow(nullptr, false);
}

TEST(KeyCharacters, TheTableOfEachKey)
{
    const CInputSymbolTable* keys = GetInputKindTable(kKeyboardDeviceName);
    // The second argument selects the shifted character. Enter gives 0xFF both ways.
    EXPECT_EQ(GetKeyCharacter(static_cast<u32>(keys->Find(ZYR_SYM("Apostrophe"))), true), 0x22);
    EXPECT_EQ(GetKeyCharacter(static_cast<u32>(keys->Find(ZYR_SYM("Enter"))), false), 0xFF);
    EXPECT_EQ(GetKeyCharacter(static_cast<u32>(keys->Find(ZYR_SYM("Enter"))), true), 0xFF);
    std::string shiftedDigits;
    for (u32 digit = 0; digit < 10; ++digit)
        shiftedDigits += static_cast<char>(GetKeyCharacter(34 + digit, true));
    EXPECT_EQ(shiftedDigits, ")!@#$%^&*(");
    EXPECT_EQ(GetKeyCharacter(8, false), 'a');
    EXPECT_EQ(GetKeyCharacter(8, true), 'A');
    EXPECT_EQ(GetKeyCharacter(94, true), '0') << "the numeric pad is the same shifted";
    // The control count is one past the last valid index, which checks the out-of-range answer.
    EXPECT_EQ(GetKeyCharacter(kKeyboardControlCount, false), 0xFF);
}

TEST(ScanCodes, EveryMappedCodeNamesAControlAndTheRestUnknown)
{
    EXPECT_EQ(KeyboardControlOfScanCode(0x57), 55u) << "F11";
    EXPECT_EQ(KeyboardControlOfScanCode(0x52), 94u) << "Numpad0";
    // A gap inside the mapped range: 0x52 and 0x57 on either side have controls, this code has
    // none.
    EXPECT_EQ(KeyboardControlOfScanCode(0x54), kKeyboardUnknownControl);
    EXPECT_EQ(KeyboardControlOfScanCode(0xB7), 57u) << "PrintScreen";
    EXPECT_EQ(KeyboardControlOfScanCode(0xDD), 76u) << "Application";
    EXPECT_EQ(KeyboardControlOfScanCode(0x1000), kKeyboardUnknownControl);
    // The second table leads from SDL's scancodes to the codes used above; a key without an entry,
    // such as Mute, gives 0.
    EXPECT_EQ(ScanCodeOfSdlScancode(SDL_SCANCODE_ESCAPE), 0x01u);
    EXPECT_EQ(ScanCodeOfSdlScancode(SDL_SCANCODE_MUTE), 0u);
}
} // namespace
