// A fixture that makes the process's input devices over SDL headless (dummy video driver) and attaches SDL's
// virtual pads, whose axes and buttons the tests set and whose rumble they read back.
#pragma once

#include "engine/input_device_set.h"
#include "input/input_backends.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <memory>
#include <vector>

namespace NZyrInputTest
{
using namespace NZyrEngine;

// One attached virtual pad and the rumble it was sent.
struct SVirtualPad
{
    SDL_JoystickID instance = -1;
    SDL_Joystick* joystick = nullptr;
    u32 rumbleCount = 0;
    u16 low = 0;
    u16 high = 0;
};

class CInputFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches a virtual game controller with the USB ids; null when SDL refuses.
    SVirtualPad* Attach(u16 vendor, u16 product);
    // Detaches pad.
    void Detach(SVirtualPad* pad);
    // Waits until an enumeration that began after this call has been posted.
    void WaitForEnumeration();
    // One frame: poll the set, then update every active device.
    void Frame();
    // Sets a virtual pad's axis or button (applied at the next poll).
    static void SetAxis(SVirtualPad* pad, SDL_GameControllerAxis axis, i16 value);
    static void SetButton(SVirtualPad* pad, SDL_GameControllerButton button, bool down);

    CInputDeviceSet& Set() { return *GetInputDeviceSet(); }
    CSdlInputBackends& Backends() { return *GetSdlInputBackends(); }
    // Number of the gamepad objects bound to an index.
    u32 BoundGamepads();

    std::vector<std::unique_ptr<SVirtualPad>> m_pads;
};
} // namespace NZyrInputTest
