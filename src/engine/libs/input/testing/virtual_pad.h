// SDL's virtual game controllers for tests and benchmarks: a pad with every axis and button SDL maps, the given
// USB ids, and an optional rumble callback.
#pragma once

#include "base/types.h"

#include <SDL.h>

namespace NZyrInputTesting
{
// Attaches a virtual pad; its joystick device index, or a negative value when SDL refuses.
inline int AttachVirtualPad(NZyrEngine::u16 vendor, NZyrEngine::u16 product, void* user = nullptr,
                            int(SDLCALL* rumble)(void*, Uint16, Uint16) = nullptr)
{
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = "virtual pad";
    desc.userdata = user;
    desc.Rumble = rumble;
    return SDL_JoystickAttachVirtualEx(&desc);
}
} // namespace NZyrInputTesting
