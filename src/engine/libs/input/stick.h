// Stick processing shared by the pad families: a raw stick normalised to [-1, 1] on both axes (up positive), its
// angle and magnitude, a radial dead zone, and the eight controls a stick fills.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The raw range of a stick axis, {minimum, maximum}.
struct SStickRange
{
    f32 minimum;
    f32 maximum;
};

// A stick after normalisation: X and Y in [-1, 1], the angle in [0, 2 pi) and the magnitude, both of the stick
// before the dead zone.
struct SStick
{
    f32 x;
    f32 y;
    f32 angle;
    f32 magnitude;
};

// Ranges and radial dead zones of the families.
constexpr SStickRange kXInputStickRange = {-32768.0f, 32768.0f};
constexpr SStickRange kDirectInputStickRange = {-1000.0f, 1000.0f};
constexpr SStickRange kDualShockStickRange = {0.0f, 255.0f};
constexpr f32 kDualShockDeadZone = 0.07764309644699097f;
// sqrt(d * d + d * d) in single precision for the XInput left (7849 / 32768), XInput right (8689 / 32768) and
// DirectInput (0.2) per-axis dead zones.
f32 XInputLeftDeadZone();
f32 XInputRightDeadZone();
f32 DirectInputDeadZone();

// Normalises raw (x, y) from range: each axis to (v - min) / (max - min) * 2 - 1.
SStick NormaliseStick(f32 x, f32 y, SStickRange range);
// Rescales (x, y) so that the edge of the dead zone maps to length 0 and length 1 stays 1, keeping the direction;
// inside the dead zone both become 0. The angle and magnitude are left as they are.
void ApplyRadialDeadZone(SStick& stick, f32 deadZone);
// Writes the eight controls of a stick: X, Y, angle, magnitude, right, left, up, down (each direction >= 0).
void FillStickControls(const SStick& stick, f32* out);
} // namespace NZyrEngine
