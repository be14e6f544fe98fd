/*
 * Backs the device tests with real SDL virtual pads and a headless video driver. Attach hands SDL
 * a pointer to a heap record, OnRumble writes motor values through that pointer, and Detach takes
 * the pad out of SDL before freeing the record. A test changes axes or buttons, then runs Frame to
 * poll and update the devices.
 */
#include "input/tests/input_test_support.h"

#include "input/testing/virtual_pad.h"

#include <cstdlib>

namespace NZyrInputTest
{
namespace
{
int SDLCALL OnRumble(void* user, Uint16 low, Uint16 high)
{
    SVirtualPad* pad = static_cast<SVirtualPad*>(user);
    ++pad->rumbleCount;
    pad->low = low;
    pad->high = high;
    return 0;
}

// A short enumeration period keeps the tests quick.
constexpr u32 kTestEnumerationPeriod = 5;
} // namespace

void CInputFixture::SetUp()
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(CreateInputDevices(SInputOptions{kTestEnumerationPeriod}));
    ASSERT_NE(GetInputDeviceSet(), nullptr);
}

void CInputFixture::TearDown()
{
    // Detach erases the record from m_pads, which is what ends this loop.
    while (!m_pads.empty())
        Detach(m_pads.back().get());
    DestroyInputDevices();
}

SVirtualPad* CInputFixture::Attach(u16 vendor, u16 product)
{
    // The record lives on the heap so that the address given to SDL stays valid when m_pads grows.
    auto pad = std::make_unique<SVirtualPad>();
    const int index = NZyrInputTesting::AttachVirtualPad(vendor, product, pad.get(), &OnRumble);
    if (index < 0)
        return nullptr;
    // Device indices shift as other joysticks come and go, so the instance id is kept to find the
    // pad again.
    pad->instance = SDL_JoystickGetDeviceInstanceID(index);
    pad->joystick = SDL_JoystickOpen(index);
    m_pads.push_back(std::move(pad));
    return m_pads.back().get();
}

void CInputFixture::Detach(SVirtualPad* pad)
{
    for (u32 i = 0; i < static_cast<u32>(SDL_NumJoysticks()); ++i)
        if (SDL_JoystickGetDeviceInstanceID(static_cast<int>(i)) == pad->instance)
        {
            SDL_JoystickClose(pad->joystick);
            SDL_JoystickDetachVirtual(static_cast<int>(i));
            break;
        }
    for (auto it = m_pads.begin(); it != m_pads.end(); ++it)
        if (it->get() == pad)
        {
            // This frees the record, so the caller's pointer is dangling afterwards.
            m_pads.erase(it);
            break;
        }
}

void CInputFixture::WaitForEnumeration()
{
    CPadEnumerator& enumerator = Backends().GetPads().GetEnumerator();
    // The next list may come from an enumeration already under way; the second one must have begun
    // after this call.
    ASSERT_TRUE(enumerator.WaitForSequence(enumerator.GetSequence() + 2, 10000));
}

void CInputFixture::Frame()
{
    Set().PollInputDevices();
    Set().UpdateInputDevices();
}

void CInputFixture::SetAxis(SVirtualPad* pad, SDL_GameControllerAxis axis, i16 value)
{
    SDL_JoystickSetVirtualAxis(pad->joystick, axis, value);
}

void CInputFixture::SetButton(SVirtualPad* pad, SDL_GameControllerButton button, bool down)
{
    SDL_JoystickSetVirtualButton(pad->joystick, button, down ? 1 : 0);
}

u32 CInputFixture::BoundGamepads()
{
    u32 bound = 0;
    for (u32 i = 0; i < kGamepadDeviceCount; ++i)
        bound += Set().GetGamepad(i)->GetDeviceIndex() != kInputDeviceUnbound ? 1u : 0u;
    return bound;
}
} // namespace NZyrInputTest
