// A test pad: its controls read the values the test sets.
#pragma once

#include "engine/input_devices.h"

namespace NZyrEngine
{
// A connected pad whose every control is active and reads values[index] (0 past the table).
class CValueInputDevice : public CInputDevice
{
public:
    static constexpr i32 kControls = 32;

    CValueInputDevice() : CInputDevice(kGamepadDeviceName, 0) {}
    bool IsConnected() const override { return true; }
    f32 GetValue(i32 index) const override { return index >= 0 && index < kControls ? values[index] : 0.0f; }
    bool IsActive(i32) const override { return true; }

    f32 values[kControls] = {};
};
} // namespace NZyrEngine
