/*
 * Gathers keyboard and mouse input from SDL events and hands it out on request. An SDL event watch
 * feeds OnEvent, which stores key, button, motion, wheel and position state under m_lock;
 * UpdateKeyboard and UpdateMouse later take that state, provided the focus rules in CanRead allow
 * it. Keys pass through two tables, from SDL scancode to scan code to keyboard control. Records
 * become present only through FillRecords, which the mask getters and window setters run, so one
 * of those must come before the first update.
 */
#include "input/keyboard_mouse.h"

#include "engine/input_devices.h"
#include "input/input_report.h"
#include "os/sys_window.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>

namespace NZyrEngine
{
namespace
{
// Null means that the SDL-backed queries below are used.
std::atomic<const SInputWindowQueries*> g_queries{nullptr};

bool SdlHasFocus(void* window)
{
    return CSysWindow::HasFocus(window);
}

bool SdlProcessForeground()
{
    return CSysWindow::IsForegroundProcess();
}

const SInputWindowQueries kSdlQueries = {&SdlHasFocus, &SdlProcessForeground};

// The acquire load pairs with the release store in SetInputWindowQueries, so a reader that sees
// the pointer also sees the contents written before it was published.
const SInputWindowQueries& Queries()
{
    const SInputWindowQueries* queries = g_queries.load(std::memory_order_acquire);
    return queries != nullptr ? *queries : kSdlQueries;
}

// Keyboard scan codes and the keyboard controls they set. PrintScreen, PageUp, PageDown and Application take the
// codes their keys send on the extended set.
struct SScanControl
{
    u8 code;
    CSymbol64 control;
};
// Keys of the extended set carry 0x80 on top of a base code: LeftControl is 0x1D and RightControl
// 0x9D. A code missing here resolves to kKeyboardUnknownControl.
constexpr SScanControl kScanControls[] = {
    {0x01, ZYR_SYM("Escape")},
    {0x02, ZYR_SYM("1")},
    {0x03, ZYR_SYM("2")},
    {0x04, ZYR_SYM("3")},
    {0x05, ZYR_SYM("4")},
    {0x06, ZYR_SYM("5")},
    {0x07, ZYR_SYM("6")},
    {0x08, ZYR_SYM("7")},
    {0x09, ZYR_SYM("8")},
    {0x0A, ZYR_SYM("9")},
    {0x0B, ZYR_SYM("0")},
    {0x0C, ZYR_SYM("Minus")},
    {0x0D, ZYR_SYM("Equal")},
    {0x0E, ZYR_SYM("Backspace")},
    {0x0F, ZYR_SYM("Tab")},
    {0x10, ZYR_SYM("Q")},
    {0x11, ZYR_SYM("W")},
    {0x12, ZYR_SYM("E")},
    {0x13, ZYR_SYM("R")},
    {0x14, ZYR_SYM("T")},
    {0x15, ZYR_SYM("Y")},
    {0x16, ZYR_SYM("U")},
    {0x17, ZYR_SYM("I")},
    {0x18, ZYR_SYM("O")},
    {0x19, ZYR_SYM("P")},
    {0x1A, ZYR_SYM("OpenBracket")},
    {0x1B, ZYR_SYM("CloseBracket")},
    {0x1C, ZYR_SYM("Enter")},
    {0x1D, ZYR_SYM("LeftControl")},
    {0x1E, ZYR_SYM("A")},
    {0x1F, ZYR_SYM("S")},
    {0x20, ZYR_SYM("D")},
    {0x21, ZYR_SYM("F")},
    {0x22, ZYR_SYM("G")},
    {0x23, ZYR_SYM("H")},
    {0x24, ZYR_SYM("J")},
    {0x25, ZYR_SYM("K")},
    {0x26, ZYR_SYM("L")},
    {0x27, ZYR_SYM("Semicolon")},
    {0x28, ZYR_SYM("Apostrophe")},
    {0x29, ZYR_SYM("Tilde")},
    {0x2A, ZYR_SYM("LeftShift")},
    {0x2B, ZYR_SYM("Backslash")},
    {0x2C, ZYR_SYM("Z")},
    {0x2D, ZYR_SYM("X")},
    {0x2E, ZYR_SYM("C")},
    {0x2F, ZYR_SYM("V")},
    {0x30, ZYR_SYM("B")},
    {0x31, ZYR_SYM("N")},
    {0x32, ZYR_SYM("M")},
    {0x33, ZYR_SYM("Comma")},
    {0x34, ZYR_SYM("Period")},
    {0x35, ZYR_SYM("Slash")},
    {0x36, ZYR_SYM("RightShift")},
    {0x37, ZYR_SYM("NumpadMultiply")},
    {0x38, ZYR_SYM("LeftAlt")},
    {0x39, ZYR_SYM("Space")},
    {0x3A, ZYR_SYM("CapsLock")},
    {0x3B, ZYR_SYM("F1")},
    {0x3C, ZYR_SYM("F2")},
    {0x3D, ZYR_SYM("F3")},
    {0x3E, ZYR_SYM("F4")},
    {0x3F, ZYR_SYM("F5")},
    {0x40, ZYR_SYM("F6")},
    {0x41, ZYR_SYM("F7")},
    {0x42, ZYR_SYM("F8")},
    {0x43, ZYR_SYM("F9")},
    {0x44, ZYR_SYM("F10")},
    {0x45, ZYR_SYM("NumpadLock")},
    {0x46, ZYR_SYM("ScrollLock")},
    {0x47, ZYR_SYM("Numpad7")},
    {0x48, ZYR_SYM("Numpad8")},
    {0x49, ZYR_SYM("Numpad9")},
    {0x4A, ZYR_SYM("NumpadSubtract")},
    {0x4B, ZYR_SYM("Numpad4")},
    {0x4C, ZYR_SYM("Numpad5")},
    {0x4D, ZYR_SYM("Numpad6")},
    {0x4E, ZYR_SYM("NumpadAdd")},
    {0x4F, ZYR_SYM("Numpad1")},
    {0x50, ZYR_SYM("Numpad2")},
    {0x51, ZYR_SYM("Numpad3")},
    {0x52, ZYR_SYM("Numpad0")},
    {0x53, ZYR_SYM("NumpadPeriod")},
    {0x57, ZYR_SYM("F11")},
    {0x58, ZYR_SYM("F12")},
    {0x9C, ZYR_SYM("NumpadEnter")},
    {0x9D, ZYR_SYM("RightControl")},
    {0xB5, ZYR_SYM("NumpadDivide")},
    {0xB7, ZYR_SYM("PrintScreen")},
    {0xB8, ZYR_SYM("RightAlt")},
    {0xC5, ZYR_SYM("Pause")},
    {0xC7, ZYR_SYM("Home")},
    {0xC8, ZYR_SYM("Up")},
    {0xC9, ZYR_SYM("PageUp")},
    {0xCB, ZYR_SYM("Left")},
    {0xCD, ZYR_SYM("Right")},
    {0xCF, ZYR_SYM("End")},
    {0xD0, ZYR_SYM("Down")},
    {0xD1, ZYR_SYM("PageDown")},
    {0xD2, ZYR_SYM("Insert")},
    {0xD3, ZYR_SYM("Delete")},
    {0xDB, ZYR_SYM("LeftOS")},
    {0xDC, ZYR_SYM("RightOS")},
    {0xDD, ZYR_SYM("Application")},
};

// SDL scancodes and the keyboard scan codes of their keys.
struct SSdlScan
{
    SDL_Scancode sdl;
    u8 code;
};
// A new key needs a row here and one in kScanControls with the same code. With only this row its
// presses are stored but land on the unknown control; with only the other row no SDL event ever
// sets it.
constexpr SSdlScan kSdlScans[] = {
    {SDL_SCANCODE_ESCAPE, 0x01},      {SDL_SCANCODE_1, 0x02},           {SDL_SCANCODE_2, 0x03},
    {SDL_SCANCODE_3, 0x04},           {SDL_SCANCODE_4, 0x05},           {SDL_SCANCODE_5, 0x06},
    {SDL_SCANCODE_6, 0x07},           {SDL_SCANCODE_7, 0x08},           {SDL_SCANCODE_8, 0x09},
    {SDL_SCANCODE_9, 0x0A},           {SDL_SCANCODE_0, 0x0B},           {SDL_SCANCODE_MINUS, 0x0C},
    {SDL_SCANCODE_EQUALS, 0x0D},      {SDL_SCANCODE_BACKSPACE, 0x0E},   {SDL_SCANCODE_TAB, 0x0F},
    {SDL_SCANCODE_Q, 0x10},           {SDL_SCANCODE_W, 0x11},           {SDL_SCANCODE_E, 0x12},
    {SDL_SCANCODE_R, 0x13},           {SDL_SCANCODE_T, 0x14},           {SDL_SCANCODE_Y, 0x15},
    {SDL_SCANCODE_U, 0x16},           {SDL_SCANCODE_I, 0x17},           {SDL_SCANCODE_O, 0x18},
    {SDL_SCANCODE_P, 0x19},           {SDL_SCANCODE_LEFTBRACKET, 0x1A}, {SDL_SCANCODE_RIGHTBRACKET, 0x1B},
    {SDL_SCANCODE_RETURN, 0x1C},      {SDL_SCANCODE_LCTRL, 0x1D},       {SDL_SCANCODE_A, 0x1E},
    {SDL_SCANCODE_S, 0x1F},           {SDL_SCANCODE_D, 0x20},           {SDL_SCANCODE_F, 0x21},
    {SDL_SCANCODE_G, 0x22},           {SDL_SCANCODE_H, 0x23},           {SDL_SCANCODE_J, 0x24},
    {SDL_SCANCODE_K, 0x25},           {SDL_SCANCODE_L, 0x26},           {SDL_SCANCODE_SEMICOLON, 0x27},
    {SDL_SCANCODE_APOSTROPHE, 0x28},  {SDL_SCANCODE_GRAVE, 0x29},       {SDL_SCANCODE_LSHIFT, 0x2A},
    {SDL_SCANCODE_BACKSLASH, 0x2B},   {SDL_SCANCODE_Z, 0x2C},           {SDL_SCANCODE_X, 0x2D},
    {SDL_SCANCODE_C, 0x2E},           {SDL_SCANCODE_V, 0x2F},           {SDL_SCANCODE_B, 0x30},
    {SDL_SCANCODE_N, 0x31},           {SDL_SCANCODE_M, 0x32},           {SDL_SCANCODE_COMMA, 0x33},
    {SDL_SCANCODE_PERIOD, 0x34},      {SDL_SCANCODE_SLASH, 0x35},       {SDL_SCANCODE_RSHIFT, 0x36},
    {SDL_SCANCODE_KP_MULTIPLY, 0x37}, {SDL_SCANCODE_LALT, 0x38},        {SDL_SCANCODE_SPACE, 0x39},
    {SDL_SCANCODE_CAPSLOCK, 0x3A},    {SDL_SCANCODE_F1, 0x3B},          {SDL_SCANCODE_F2, 0x3C},
    {SDL_SCANCODE_F3, 0x3D},          {SDL_SCANCODE_F4, 0x3E},          {SDL_SCANCODE_F5, 0x3F},
    {SDL_SCANCODE_F6, 0x40},          {SDL_SCANCODE_F7, 0x41},          {SDL_SCANCODE_F8, 0x42},
    {SDL_SCANCODE_F9, 0x43},          {SDL_SCANCODE_F10, 0x44},         {SDL_SCANCODE_NUMLOCKCLEAR, 0x45},
    {SDL_SCANCODE_SCROLLLOCK, 0x46},  {SDL_SCANCODE_KP_7, 0x47},        {SDL_SCANCODE_KP_8, 0x48},
    {SDL_SCANCODE_KP_9, 0x49},        {SDL_SCANCODE_KP_MINUS, 0x4A},    {SDL_SCANCODE_KP_4, 0x4B},
    {SDL_SCANCODE_KP_5, 0x4C},        {SDL_SCANCODE_KP_6, 0x4D},        {SDL_SCANCODE_KP_PLUS, 0x4E},
    {SDL_SCANCODE_KP_1, 0x4F},        {SDL_SCANCODE_KP_2, 0x50},        {SDL_SCANCODE_KP_3, 0x51},
    {SDL_SCANCODE_KP_0, 0x52},        {SDL_SCANCODE_KP_PERIOD, 0x53},   {SDL_SCANCODE_F11, 0x57},
    {SDL_SCANCODE_F12, 0x58},         {SDL_SCANCODE_KP_ENTER, 0x9C},    {SDL_SCANCODE_RCTRL, 0x9D},
    {SDL_SCANCODE_KP_DIVIDE, 0xB5},   {SDL_SCANCODE_PRINTSCREEN, 0xB7}, {SDL_SCANCODE_RALT, 0xB8},
    {SDL_SCANCODE_PAUSE, 0xC5},       {SDL_SCANCODE_HOME, 0xC7},        {SDL_SCANCODE_UP, 0xC8},
    {SDL_SCANCODE_PAGEUP, 0xC9},      {SDL_SCANCODE_LEFT, 0xCB},        {SDL_SCANCODE_RIGHT, 0xCD},
    {SDL_SCANCODE_END, 0xCF},         {SDL_SCANCODE_DOWN, 0xD0},        {SDL_SCANCODE_PAGEDOWN, 0xD1},
    {SDL_SCANCODE_INSERT, 0xD2},      {SDL_SCANCODE_DELETE, 0xD3},      {SDL_SCANCODE_LGUI, 0xDB},
    {SDL_SCANCODE_RGUI, 0xDC},        {SDL_SCANCODE_APPLICATION, 0xDD},
};

// Must stay above the highest code in the tables, now 0xDD (221), because the SScanTables
// constructor writes control[entry.code] without a range check.
constexpr u32 kScanCodeCount = 240;

// Turns the two pair lists into arrays, so each lookup is a single index instead of a search.
struct SScanTables
{
    // Keyboard control by scan code.
    u16 control[kScanCodeCount];
    // Scan code by SDL scancode; 0 means that the key has none, which works because no table row
    // uses code 0.
    u8 fromSdl[SDL_NUM_SCANCODES];
    SScanTables() : control(), fromSdl()
    {
        // The result is used without a null check, so the keyboard's symbol table must be
        // available when the tables are first built.
        const CInputSymbolTable* keys = GetInputKindTable(kKeyboardDeviceName);
        // Fills every slot first, so the codes that the list leaves out, such as 0x54, read as
        // unknown rather than as control 0.
        std::fill(std::begin(control), std::end(control), static_cast<u16>(kKeyboardUnknownControl));
        for (const SScanControl& entry : kScanControls)
            control[entry.code] = static_cast<u16>(keys->Find(entry.control));
        for (const SSdlScan& entry : kSdlScans)
            fromSdl[entry.sdl] = entry.code;
    }
};

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// thread-safe.
const SScanTables& ScanTables()
{
    static const SScanTables tables;
    return tables;
}

// About 1/120, undoing the factor of 120 that OnEvent applies per wheel step: two steps gather 240
// and are reported as 2.0.
constexpr f32 kWheelNotchScale = 0.008333334f;
} // namespace

// Only the pointer is kept, so the structure must outlive its use. Passing null restores the SDL
// queries.
void SetInputWindowQueries(const SInputWindowQueries* queries)
{
    g_queries.store(queries, std::memory_order_release);
}

u32 KeyboardControlOfScanCode(u32 scanCode)
{
    return scanCode < kScanCodeCount ? ScanTables().control[scanCode] : kKeyboardUnknownControl;
}

// Returns 0 both for a scancode past SDL's range and for a key without a row; OnEvent drops such
// keys.
u32 ScanCodeOfSdlScancode(u32 sdlScancode)
{
    return sdlScancode < SDL_NUM_SCANCODES ? ScanTables().fromSdl[sdlScancode] : 0u;
}

// The tables are built before the watch is added, so the first key event finds them ready. If
// SDL's events are not running yet, nothing is watched and a later call can try again; m_watching
// prevents a second registration.
void CSdlKeyboardMouse::Start()
{
    (void)ScanTables();
    if (!m_watching && SDL_WasInit(SDL_INIT_EVENTS) != 0)
    {
        SDL_AddEventWatch(&EventWatch, this);
        m_watching = true;
    }
}

// SDL holds a raw pointer to this object while the watch is installed, so it must be removed
// before the object's memory goes.
CSdlKeyboardMouse::~CSdlKeyboardMouse()
{
    Stop();
}

// Can be called repeatedly: after DestroyInputDevices has stopped the object, the destructor's
// call returns at once.
void CSdlKeyboardMouse::Stop()
{
    if (!m_watching)
        return;
    m_watching = false;
    // SDL matches a watch by callback and user pointer, so both must equal those given to
    // SDL_AddEventWatch.
    SDL_DelEventWatch(&EventWatch, this);
    for (const SRecord& record : m_mice)
        ReleaseGrab(record, true);
    for (const SRecord& record : m_keyboards)
        ReleaseGrab(record, false);
}

// Undoes only a grab that Attach took, meaning a record with a window and the exclusive flag. The
// record itself is left as it was.
void CSdlKeyboardMouse::ReleaseGrab(const SRecord& record, bool mouse)
{
    if (record.window == nullptr || !record.exclusive || SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return;
    // Looks the window up by its saved ID, since the stored pointer may refer to a window
    // destroyed in the meantime; SDL then returns null and there is nothing to release.
    SDL_Window* window = SDL_GetWindowFromID(record.windowId);
    if (window == nullptr)
        return;
    if (mouse)
        SDL_SetWindowGrab(window, SDL_FALSE);
    else
        SDL_SetWindowKeyboardGrab(window, SDL_FALSE);
}

int CSdlKeyboardMouse::EventWatch(void* self, SDL_Event* event)
{
    static_cast<CSdlKeyboardMouse*>(self)->OnEvent(*event);
    // SDL ignores the return value of an event watch; the event still reaches the queue.
    return 0;
}

// SDL may run a watch on whichever thread pushes the event, hence the lock shared with the update
// methods. Nothing is reported from here: events only change stored state.
void CSdlKeyboardMouse::OnEvent(const SDL_Event& event)
{
    std::lock_guard<std::mutex> guard(m_lock);
    switch (event.type)
    {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        // A held key is stored as 0x80, the bit UpdateKeyboard tests, so repeated key-down events
        // change nothing.
        if (const u32 code = ScanCodeOfSdlScancode(event.key.keysym.scancode); code != 0)
            m_keys[code] = event.type == SDL_KEYDOWN ? 0x80 : 0x00;
        break;
    case SDL_MOUSEMOTION:
    {
        // Relative motion is summed until the next UpdateMouse: events of 3 and 4 give 7.
        m_motion[0] += event.motion.xrel;
        m_motion[1] += event.motion.yrel;
        int left = 0;
        int top = 0;
        if (SDL_Window* window = SDL_GetWindowFromID(event.motion.windowID))
            SDL_GetWindowPosition(window, &left, &top);
        // SDL gives the pointer relative to its window, so the window's position is added to get
        // desktop coordinates: (20, 30) in a window at (100, 50) becomes (120, 80). If the window
        // is not found, the offset stays 0.
        m_position[0] = static_cast<f32>(event.motion.x + left);
        m_position[1] = static_cast<f32>(event.motion.y + top);
        m_havePosition = true;
        break;
    }
    case SDL_MOUSEWHEEL:
        // A flipped wheel reports the opposite sign, so it is negated to keep one direction for
        // both settings. Each step counts 120.
        m_wheel +=
            static_cast<i64>(event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y) * 120;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    {
        // Left, right, middle, then the two extra buttons.
        static constexpr u8 kOrder[] = {SDL_BUTTON_LEFT, SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE, SDL_BUTTON_X1,
                                        SDL_BUTTON_X2};
        // The position in kOrder picks the mouse control, 6 + i in UpdateMouse, so reordering it
        // would remap the buttons. Other buttons match nothing and are ignored.
        for (u32 i = 0; i < 5; ++i)
            if (kOrder[i] == event.button.button)
                m_buttons[i] = event.type == SDL_MOUSEBUTTONDOWN;
        break;
    }
    default:
        break;
    }
}

// Marks only record 0 of each kind, once SDL's video subsystem runs. It never clears the flag, so
// a record stays present after video has ended.
void CSdlKeyboardMouse::FillRecords()
{
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return;
    m_keyboards[0].present = true;
    m_mice[0].present = true;
}

// Bit i stands for record i, so with only record 0 present the mask is 1. The records are passed
// by reference, so the loop sees what FillRecords has just set.
u32 CSdlKeyboardMouse::PresentMask(const SRecord (&records)[kKeyboardMouseRecordCount])
{
    FillRecords();
    u32 mask = 0;
    for (u32 i = 0; i < kKeyboardMouseRecordCount; ++i)
        mask |= records[i].present ? 1u << i : 0u;
    return mask;
}

u32 CSdlKeyboardMouse::GetKeyboardMask()
{
    return PresentMask(m_keyboards);
}

u32 CSdlKeyboardMouse::GetMouseMask()
{
    return PresentMask(m_mice);
}

// The first rule that applies decides: the record's attached window, then the caller's window,
// then whether the process is in the foreground. An attached window without focus blocks reading
// even if focusWindow has it.
bool CSdlKeyboardMouse::CanRead(const SRecord& record, void* focusWindow) const
{
    const SInputWindowQueries& queries = Queries();
    // An attached window sets a foreground level: the device reads only while that window has the focus.
    if (record.window != nullptr)
        return queries.hasFocus(record.window);
    if (focusWindow != nullptr)
        return queries.hasFocus(focusWindow);
    return queries.isProcessForeground();
}

// Writes the state of the mapped controls into keys, one bit each. A bad index or absent record
// leaves keys untouched, while an unreadable keyboard clears those bits, so no key stays held
// after focus is lost.
i32 CSdlKeyboardMouse::UpdateKeyboard(i64 index, u64 (&keys)[2], void* focusWindow)
{
    if (index < 0 || index >= static_cast<i64>(kKeyboardMouseRecordCount) || !m_keyboards[index].present)
        return kInputUpdateOutOfRange;
    // All zero means every key is up, which is what the loop below uses when the keyboard cannot
    // be read.
    u8 state[256] = {};
    i32 result = kInputUpdateNotRead;
    if (CanRead(m_keyboards[index], focusWindow))
    {
        // The focus query has already run, so the lock covers only this copy, and the loop works
        // on a consistent snapshot.
        std::lock_guard<std::mutex> guard(m_lock);
        std::copy(std::begin(m_keys), std::end(m_keys), state);
        result = kInputUpdateRead;
    }
    const SScanTables& tables = ScanTables();
    for (u32 code = 0; code < kScanCodeCount; ++code)
    {
        const u32 control = tables.control[code];
        // Control 70, for example, is bit 6 of keys[1]. Controls must stay below 128, because keys
        // has two words.
        const u64 bit = u64{1} << (control % 64);
        if ((state[code] & 0x80) != 0)
            keys[control / 64] |= bit;
        else
            keys[control / 64] &= ~bit;
    }
    return result;
}

// Reports through ReportInputChanges instead of returning values. Controls 0 and 1 are motion, 2
// the wheel, 4 and 5 the position, 6 to 10 the buttons; 3 stays 0.
i32 CSdlKeyboardMouse::UpdateMouse(i64 index, void* focusWindow)
{
    if (index < 0 || index >= static_cast<i64>(kKeyboardMouseRecordCount) || !m_mice[index].present)
        return kInputUpdateGone;
    // Starting from zero makes an unreadable mouse report its held buttons as released. m_buttons
    // keeps the real state, so a button still down is reported again once reading resumes.
    f32 values[kMouseControlCount] = {};
    i32 result = kInputUpdateNotRead;
    const bool readable = CanRead(m_mice[index], focusWindow);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Motion and wheel are per update: what gathered while unreadable is dropped, not delivered later.
        if (readable)
        {
            values[0] = static_cast<f32>(m_motion[0]);
            values[1] = static_cast<f32>(m_motion[1]);
            values[2] = static_cast<f32>(m_wheel) * kWheelNotchScale;
            for (u32 i = 0; i < 5; ++i)
                values[6 + i] = m_buttons[i] ? 1.0f : 0.0f;
            result = kInputUpdateRead;
        }
        m_motion[0] = m_motion[1] = 0;
        m_wheel = 0;
        // Filled even when unreadable, since a zero here would be reported as a jump to the
        // origin. Before the first motion event the position is 0.
        if (m_havePosition)
        {
            values[4] = m_position[0];
            values[5] = m_position[1];
        }
    }
    // Runs after the lock is released, so the registry's dispatch does not hold up OnEvent.
    ReportInputChanges(kInputChangeMouse, static_cast<u64>(index), values, m_mouseCache[index], kMouseControlCount);
    return result;
}

// Ties a record to a window and takes or drops the grab. An absent record is skipped and the
// request is not remembered; repeating the same window and flag does nothing.
void CSdlKeyboardMouse::Attach(SRecord& record, void* window, bool exclusive, bool mouse)
{
    if (!record.present || (record.window == window && record.exclusive == exclusive))
        return;
    // Must come before the fields change, because it reads the old window ID and flag to release
    // the previous grab.
    ReleaseGrab(record, mouse);
    record.window = window;
    // The pointer is handed to SDL as an SDL_Window, so callers must pass one or null.
    record.windowId = window != nullptr ? SDL_GetWindowID(static_cast<SDL_Window*>(window)) : 0;
    record.exclusive = exclusive;
    if (window != nullptr && exclusive)
    {
        if (mouse)
            SDL_SetWindowGrab(static_cast<SDL_Window*>(window), SDL_TRUE);
        else
            SDL_SetWindowKeyboardGrab(static_cast<SDL_Window*>(window), SDL_TRUE);
    }
    // Counts each effective change, including a detach to null, but not repeated identical calls.
    ++record.acquireCount;
}

// Fills the records first, so a window can be attached before any mask was asked for, provided
// that SDL video is running.
void CSdlKeyboardMouse::SetKeyboardWindow(i64 index, void* window, bool exclusive)
{
    FillRecords();
    if (index >= 0 && index < static_cast<i64>(kKeyboardMouseRecordCount))
        Attach(m_keyboards[index], window, exclusive, false);
}

void CSdlKeyboardMouse::SetMouseWindow(i64 index, void* window, bool exclusive)
{
    FillRecords();
    if (index >= 0 && index < static_cast<i64>(kKeyboardMouseRecordCount))
        Attach(m_mice[index], window, exclusive, true);
}

u32 CSdlKeyboardMouse::GetKeyboardAcquireCount(i64 index) const
{
    return index >= 0 && index < static_cast<i64>(kKeyboardMouseRecordCount) ? m_keyboards[index].acquireCount : 0;
}

u32 CSdlKeyboardMouse::GetMouseAcquireCount(i64 index) const
{
    return index >= 0 && index < static_cast<i64>(kKeyboardMouseRecordCount) ? m_mice[index].acquireCount : 0;
}

// With the cache at zero, the next UpdateMouse sends every control whose value is not zero again,
// even if it has not moved.
void CSdlKeyboardMouse::ClearMouseCache()
{
    for (auto& row : m_mouseCache)
        std::fill(std::begin(row), std::end(row), 0.0f);
}
} // namespace NZyrEngine
