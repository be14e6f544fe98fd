/*
 * Maps mouse buttons, cursor movement and the wheel to the trackball's rotation, pan and dolly
 * input. Each update first refreshes the action map, then either handles input or just records the
 * cursor, and finally runs the trackball update that consumes what was gathered. The state word
 * carries the drag from one update to the next and decides whether the window test applies.
 */
#include "input/viewer_tumble_camera.h"

#include "engine/input_device_set.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// Action keys of the camera's map.
const CSymbol64 kTumble(0);
const CSymbol64 kTrack(1);
const CSymbol64 kDolly(2);
const CSymbol64 kWheel(3);
const CSymbol64 kModifier(4);

constexpr f32 kMaxCursorStep = 200.0f;
constexpr f32 kWheelDolly = 100.0f;
constexpr u64 kUpdateMicroseconds = 1000;
constexpr u32 kModeTumble = 9;
constexpr u32 kModeTrack = 10;
constexpr u32 kModeTumbleTrack = 11;
constexpr u32 kModeDolly = 12;
constexpr u32 kModeTrackDolly = 14;
} // namespace

CViewerTumbleInputCam::CViewerTumbleInputCam(i32 viewport)
    : CViewerTrackballCam(viewport),
      m_map(GetInputDeviceSet() != nullptr ? GetInputDeviceSet()->GetGamepad(0) : nullptr)
{
    CInputDeviceSet* set = GetInputDeviceSet();
    if (set == nullptr)
        return;
    for (u32 i = 0; i < kMouseDeviceCount; ++i)
    {
        CInputDevice* mouse = set->GetMouse(i);
        if (mouse == nullptr || !mouse->IsConnected())
            continue;
        m_mouse = i;
        m_mouseDevice = mouse;
        m_map.BindDevice(kTumble, mouse, ZYR_SYM("LeftButton"));
        m_map.BindDevice(kDolly, mouse, ZYR_SYM("RightButton"));
        m_map.BindDevice(kTrack, mouse, ZYR_SYM("CenterButton"));
        m_map.BindDevice(kWheel, mouse, ZYR_SYM("Wheel"));
        break;
    }
    for (u32 i = 0; i < kKeyboardDeviceCount; ++i)
    {
        CInputDevice* keyboard = set->GetKeyboard(i);
        if (keyboard == nullptr || !keyboard->IsConnected())
            continue;
        m_keyboard = i;
        m_map.BindDevice(kModifier, keyboard, ZYR_SYM("LeftAlt"));
        m_map.BindDevice(kModifier, keyboard, ZYR_SYM("RightAlt"));
        break;
    }
}

// Dereferences the bound mouse, so callers check m_mouse first.
void CViewerTumbleInputCam::ReadCursor(f32* x, f32* y) const
{
    *x = m_mouseDevice->GetValue(m_mouseDevice->FindControl(ZYR_SYM("XAbsolute")));
    *y = m_mouseDevice->GetValue(m_mouseDevice->FindControl(ZYR_SYM("YAbsolute")));
}

void CViewerTumbleInputCam::Update(bool enabled)
{
    m_map.Update(kUpdateMicroseconds);
    // Following the cursor while disabled keeps the first enabled step from seeing the whole
    // distance moved meanwhile.
    if (enabled)
        HandleInput();
    else if (m_mouse >= 0)
        ReadCursor(&m_lastX, &m_lastY);
    CViewerTrackballCam::Update(enabled);
}

void CViewerTumbleInputCam::HandleInput()
{
    if (m_mouse < 0)
        return;
    const bool tumble = m_map.GetAxisSign(kTumble) != 0;
    const bool track = m_map.GetAxisSign(kTrack) != 0;
    const bool dolly = m_map.GetAxisSign(kDolly) != 0;
    f32 x = 0.0f;
    f32 y = 0.0f;
    ReadCursor(&x, &y);
    // A jump from 100 to 900 counts as 200; the last position still becomes 900, so the rest is
    // dropped rather than spread over later steps.
    const f32 dx = std::clamp(x - m_lastX, -kMaxCursorStep, kMaxCursorStep);
    const f32 dy = std::clamp(y - m_lastY, -kMaxCursorStep, kMaxCursorStep);
    m_lastX = x;
    m_lastY = y;
    // The test applies only while idle, which lets a running drag leave the window. Returning here
    // also skips the wheel, so an idle camera ignores it outside the window.
    if (m_output != nullptr && (m_state & kIdle) != 0)
    {
        f32 rect[4] = {};
        // A drag starts only inside the window.
        if (m_output->GetRect(rect) && (x < rect[0] || x > rect[2] || y < rect[1] || y > rect[3]))
            return;
    }
    // Left and middle together give 8 + 1 + 2 = 11, a dolly. No button (8), left with right (13)
    // and all three (15) reach the default and count as idle.
    u32 mode = 8 + (tumble ? 1u : 0u) + (track ? 2u : 0u) + (dolly ? 4u : 0u);
    switch (mode)
    {
    case kModeTumble:
        AddRotation(dx, dy);
        break;
    case kModeTrack:
        PanPixels(dx, dy);
        break;
    case kModeTumbleTrack:
    case kModeDolly:
    case kModeTrackDolly:
        DollyPixels(dx, dy);
        break;
    default:
        mode += kIdle;
        break;
    }
    // Runs in each mode, so the wheel also works during a drag. A value of 1 acts like a vertical
    // dolly of 100 pixels.
    DollyPixels(0.0f, m_map.GetValue(kWheel) * kWheelDolly);
    m_state = mode;
}
} // namespace NZyrEngine
