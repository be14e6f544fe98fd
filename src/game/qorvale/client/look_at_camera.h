// The look-at camera record of a player as far as its set-up fixes it: the profile name that selects its settings,
// its own action map, its option flags and mouse sensitivity, its orientation and scales. A bot's look-at camera
// reads the bot's device through seven actions bound by name.
#pragma once

#include "base/types.h"
#include "engine/input_action_map.h"

#include <string>

namespace NZyrEngine
{
class CInputDevice;

struct SQorLookAtCamera
{
    // Flag bits.
    static constexpr u32 kActive = 1u << 1;
    static constexpr u32 kInvertMousePitch = 1u << 2;
    static constexpr u32 kInvertStickPitch = 1u << 3;
    static constexpr u32 kActionCount = 7;

    // The camera's action names, each bound to the same-named control of a device.
    static const char* ActionName(u32 index);
    // Adds device to the camera's map and binds the seven actions to its same-named controls (keyed by symbol).
    void AttachDevice(CInputDevice* device);

    std::string profileName;
    CInputActionMap inputMap;
    u32 flags = 0;
    f32 sensitivity = 0.0f;
    // The camera's rotation (x, y, z, w; its rows side, up, forward) and eye position (zone space).
    f32 orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 eye[3] = {0.0f, 0.0f, 0.0f};
    f32 scales[2] = {1.0f, 1.0f};
};
} // namespace NZyrEngine
