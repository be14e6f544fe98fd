// The keyboard and the mouse over SDL. An SDL event watch keeps what the events say: the keys down (by keyboard
// scan code, the code set the keyboard controls are mapped from), relative motion, wheel notches (120 units each),
// buttons and the cursor's screen position. Each has seven device records; record 0 holds the system keyboard or
// mouse once SDL's video runs (none while headless). Reads are gated by a focus test so that a game in the
// background sees no keys, no motion and no buttons (the cursor's position keeps following).
#pragma once

#include "base/types.h"
#include "engine/input_controls.h"

#include <mutex>

union SDL_Event;

namespace NZyrEngine
{
// Device records of each of the keyboard and mouse tables.
constexpr u32 kKeyboardMouseRecordCount = 7;

// The window-layer queries of the focus test; tests replace them (SDL's dummy video driver gives no focus).
struct SInputWindowQueries
{
    // True while window has the keyboard focus.
    bool (*hasFocus)(void* window);
    // True while a window of this process has the keyboard focus.
    bool (*isProcessForeground)();
};
// Installs queries (null: SDL's own); they must outlive their use.
void SetInputWindowQueries(const SInputWindowQueries* queries);

// The keyboard control that a keyboard scan code (0x00-0xEF) sets; 104 ("Unknown") for codes without one.
u32 KeyboardControlOfScanCode(u32 scanCode);
// The keyboard scan code of an SDL scancode, 0 for none.
u32 ScanCodeOfSdlScancode(u32 sdlScancode);

class CSdlKeyboardMouse
{
public:
    CSdlKeyboardMouse() = default;
    // Removes the event watch.
    ~CSdlKeyboardMouse();
    CSdlKeyboardMouse(const CSdlKeyboardMouse&) = delete;
    CSdlKeyboardMouse& operator=(const CSdlKeyboardMouse&) = delete;

    // Adds the SDL event watch (SDL's events must run); the records fill once SDL's video runs.
    void Start();
    // Removes the event watch and lets go of any grab.
    void Stop();
    // Bit i while keyboard (or mouse) record i holds a device.
    u32 GetKeyboardMask();
    u32 GetMouseMask();
    // Reads keyboard index into keys (every key up when the focus test fails); a device update result.
    i32 UpdateKeyboard(i64 index, u64 (&keys)[2], void* focusWindow);
    // Reads mouse index and reports its 11 values (change code 1); a device update result.
    i32 UpdateMouse(i64 index, void* focusWindow);
    // Attaches window to a record: while attached, the record reads only while the window has the focus, and
    // exclusive grabs the input to it. Nothing happens for an empty record or an unchanged window and flag.
    void SetKeyboardWindow(i64 index, void* window, bool exclusive);
    void SetMouseWindow(i64 index, void* window, bool exclusive);
    // Times a record was (re)acquired by SetKeyboardWindow / SetMouseWindow.
    u32 GetKeyboardAcquireCount(i64 index) const;
    u32 GetMouseAcquireCount(i64 index) const;
    // Forgets the mouse values last reported (start-up).
    void ClearMouseCache();

private:
    struct SRecord
    {
        bool present = false;
        void* window = nullptr;
        // The window's SDL id, by which a grab is let go only while the window still exists.
        u32 windowId = 0;
        bool exclusive = false;
        u32 acquireCount = 0;
    };
    static int EventWatch(void* self, SDL_Event* event);
    void OnEvent(const SDL_Event& event);
    void FillRecords();
    // Bit i while records[i] holds a device (after filling the records).
    u32 PresentMask(const SRecord (&records)[kKeyboardMouseRecordCount]);
    bool CanRead(const SRecord& record, void* focusWindow) const;
    void Attach(SRecord& record, void* window, bool exclusive, bool mouse);
    // Lets go of the record's grab when its window still exists.
    static void ReleaseGrab(const SRecord& record, bool mouse);

    bool m_watching = false;
    SRecord m_keyboards[kKeyboardMouseRecordCount];
    SRecord m_mice[kKeyboardMouseRecordCount];
    f32 m_mouseCache[kKeyboardMouseRecordCount][kMouseControlCount] = {};
    // What the events said; the watch may run on whichever thread pushes events.
    mutable std::mutex m_lock;
    u8 m_keys[256] = {};
    i64 m_motion[2] = {};
    i64 m_wheel = 0;
    bool m_buttons[5] = {};
    bool m_havePosition = false;
    f32 m_position[2] = {};
};
} // namespace NZyrEngine
