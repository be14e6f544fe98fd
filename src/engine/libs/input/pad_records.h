// The raw records the pad families are read into, and their conversion into the device kinds' control values.
// Every record, whatever its bytes, converts into finite values: sticks and triggers within [-1, 1] (angles within
// [0, 2 pi), magnitudes within [0, sqrt 2]), buttons 0 or 1, touch coordinates as the record gives them.
#pragma once

#include "base/types.h"
#include "engine/input_controls.h"

namespace NZyrEngine
{
// An XInput-type pad: buttons word, trigger bytes, signed stick axes (up positive).
struct SXInputRecord
{
    u16 buttons;
    u8 leftTrigger;
    u8 rightTrigger;
    i16 thumbLX;
    i16 thumbLY;
    i16 thumbRX;
    i16 thumbRY;
};

// One touch of a DualShock-type pad's touch pad: coordinates in pad units and an id (0: no touch).
struct SDualShockTouch
{
    u16 x;
    u16 y;
    u8 id;
};

// A DualShock-type pad: buttons word, stick bytes (y growing downwards), trigger bytes and two touches.
struct SDualShockRecord
{
    u32 buttons;
    u8 leftX;
    u8 leftY;
    u8 rightX;
    u8 rightY;
    u8 l2;
    u8 r2;
    u8 touchCount;
    SDualShockTouch touches[2];
    u8 connected;
};

// DualShock button bits.
constexpr u32 kDualShockCross = 0x4000;
constexpr u32 kDualShockCircle = 0x2000;
constexpr u32 kDualShockSquare = 0x8000;
constexpr u32 kDualShockTriangle = 0x1000;
constexpr u32 kDualShockOptions = 0x0008;
constexpr u32 kDualShockL3 = 0x0002;
constexpr u32 kDualShockR3 = 0x0004;
constexpr u32 kDualShockUp = 0x0010;
constexpr u32 kDualShockRight = 0x0020;
constexpr u32 kDualShockDown = 0x0040;
constexpr u32 kDualShockLeft = 0x0080;
constexpr u32 kDualShockL1 = 0x0400;
constexpr u32 kDualShockR1 = 0x0800;
constexpr u32 kDualShockTouchPadClick = 0x100000;

// XInput button bits.
constexpr u16 kXInputDPadUp = 0x0001;
constexpr u16 kXInputDPadDown = 0x0002;
constexpr u16 kXInputDPadLeft = 0x0004;
constexpr u16 kXInputDPadRight = 0x0008;
constexpr u16 kXInputStart = 0x0010;
constexpr u16 kXInputBack = 0x0020;
constexpr u16 kXInputLeftThumb = 0x0040;
constexpr u16 kXInputRightThumb = 0x0080;
constexpr u16 kXInputLeftShoulder = 0x0100;
constexpr u16 kXInputRightShoulder = 0x0200;
constexpr u16 kXInputA = 0x1000;
constexpr u16 kXInputB = 0x2000;
constexpr u16 kXInputX = 0x4000;
constexpr u16 kXInputY = 0x8000;

// The touch resolution word of a DualShock-type pad: x in the low 16 bits, y in the high 16 bits.
constexpr u32 kDualShockTouchResolution = 1920u | 943u << 16;
// A centred point-of-view hat.
constexpr u32 kHatCentred = 0xFFFFFFFFu;

// A DirectInput-type pad: axes in [-1000, 1000] (y growing downwards), hats in hundredths of a degree, button bytes
// (bit 7: down).
struct SDirectInputRecord
{
    i32 lX;
    i32 lY;
    i32 lZ;
    i32 lRx;
    i32 lRy;
    i32 lRz;
    i32 sliders[2];
    u32 hats[4];
    u8 buttons[128];
};

// The rumble a DirectInput-type pad's constant force takes: direction per motor and magnitude, 0 to 10000.
struct SDirectInputForce
{
    i32 direction[2];
    i32 magnitude;
};

// The tracked hand controllers' input state: buttons and touches words, thumbsticks, the controller type (3: the
// hand controllers) and the trigger flags (non-zero: pressed).
struct SHandControllerRecord
{
    u32 buttons;
    u32 touches;
    f32 leftThumbX;
    f32 leftThumbY;
    f32 rightThumbX;
    f32 rightThumbY;
    u32 controllerType;
    u32 leftIndexTrigger;
    u32 rightIndexTrigger;
    u32 leftHandTrigger;
    u32 rightHandTrigger;
};
constexpr u32 kHandControllerType = 3;

// The 36 gamepad values of a record.
void ConvertXInputRecord(const SXInputRecord& record, f32 (&out)[kGamepadControlCount]);
void ConvertDualShockRecord(const SDualShockRecord& record, f32 (&out)[kGamepadControlCount]);
void ConvertDirectInputRecord(const SDirectInputRecord& record, f32 (&out)[kGamepadControlCount]);
// The 54 touch-pad values of a DualShock-type record under resolution (0 in either half reads as 1); previous
// holds the X and Y of touches 0 and 1 last reported, for the deltas.
void ConvertDualShockTouch(const SDualShockRecord& record, u32 resolution, const f32 (&previous)[4],
                           f32 (&out)[kTouchPadControlCount]);
// The 26 hand-controller values (all 0 unless the controller type is the hand controllers').
void ConvertHandControllerRecord(const SHandControllerRecord& record, f32 (&out)[kMotionControllerControlCount]);
// The constant force of motor requests low and high (each clamped to [0, 1]; 0 or less stops that motor).
SDirectInputForce DirectInputForce(f32 low, f32 high);
} // namespace NZyrEngine
