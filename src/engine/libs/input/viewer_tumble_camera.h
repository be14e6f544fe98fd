#pragma once

#include "engine/input_action_map.h"
#include "input/viewer_camera.h"

namespace NZyrEngine
{
class CInputDevice;

// A trackball driven by the mouse as in 3-D content tools: left button tumbles, middle tracks, right (or left and
// middle together) dollies, the wheel dollies. A drag starts only with the cursor inside the output's window and
// goes on outside it while its buttons stay down. The first connected mouse and keyboard of the device set at
// construction are bound; a camera made while no mouse is connected never reacts to input.
class CViewerTumbleInputCam : public CViewerTrackballCam
{
public:
    // State bit of a camera that is not dragging.
    static constexpr u32 kIdle = 0x10;

    explicit CViewerTumbleInputCam(i32 viewport);

    // Reads the mouse through the camera's map (a fixed 1 ms step); enabled handles input, otherwise the cursor
    // position is only remembered. Then the trackball update.
    void Update(bool enabled) override;
    // One step of input handling (the part of Update that reads the buttons, cursor and wheel).
    void HandleInput();
    // True while a drag goes on.
    bool IsDragging() const { return (m_state & kIdle) == 0; }
    // The state word: 8 plus the buttons' bits (1 tumble, 2 track, 4 dolly), plus kIdle when not dragging.
    u32 GetState() const { return m_state; }
    CInputActionMap& GetActionMap() { return m_map; }

private:
    // The bound mouse's cursor position in screen pixels.
    void ReadCursor(f32* x, f32* y) const;

    f32 m_lastX = 0.0f;
    f32 m_lastY = 0.0f;
    CInputActionMap m_map;
    i64 m_mouse = -1;
    i64 m_keyboard = -1;
    u32 m_state = kIdle;
    CInputDevice* m_mouseDevice = nullptr;
};
} // namespace NZyrEngine
