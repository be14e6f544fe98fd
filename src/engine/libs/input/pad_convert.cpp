/*
 * Turns the raw records of the pad families, of a DualShock-type touch pad and of the tracked hand
 * controllers into flat arrays of control values, and turns two motor requests into a DirectInput
 * force. Each record conversion first zeroes its whole output, so a control that the record does
 * not feed reads 0, and then writes sticks, triggers and buttons at fixed indexes. Pad sticks
 * share one path through Stick, and button words go through tables of bit and control. The
 * functions keep no state; the touch conversion is handed the earlier coordinates by its caller.
 */
#include "input/pad_records.h"
#include "input/stick.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// Gamepad control indexes.
enum : u32
{
    kLeftStick = 0,
    kRightStick = 8,
    kLeftShoulder1 = 16,
    kLeftShoulder2 = 17,
    kRightShoulder1 = 18,
    kRightShoulder2 = 19,
    kDPadUp = 20,
    kDPadDown = 21,
    kDPadLeft = 22,
    kDPadRight = 23,
    kFaceButton1 = 24,
    kFaceButton2 = 25,
    kFaceButton3 = 26,
    kFaceButton4 = 27,
    kControlButton1 = 28,
    kControlButton2 = 29,
    kLeftStickButton = 30,
    kRightStickButton = 31,
    kTouchPad = 32,
    kTouchPadClick = 33,
};

// Pairs a bit of a button word with the control it sets. The DirectInput table reuses the type
// with a byte index in mask, so that table must not be passed to SetBits.
struct SBit
{
    u32 mask;
    u32 control;
};

// The second shoulder controls have no entry because ConvertXInputRecord fills them from the
// trigger bytes.
constexpr SBit kXInputButtons[] = {
    {kXInputDPadUp, kDPadUp},
    {kXInputDPadDown, kDPadDown},
    {kXInputDPadLeft, kDPadLeft},
    {kXInputDPadRight, kDPadRight},
    {kXInputStart, kControlButton2},
    {kXInputBack, kControlButton1},
    {kXInputLeftThumb, kLeftStickButton},
    {kXInputRightThumb, kRightStickButton},
    {kXInputLeftShoulder, kLeftShoulder1},
    {kXInputRightShoulder, kRightShoulder1},
    {kXInputA, kFaceButton1},
    {kXInputB, kFaceButton2},
    {kXInputX, kFaceButton3},
    {kXInputY, kFaceButton4},
};

// Control button 1 has no entry and so stays 0 for this family.
constexpr SBit kDualShockButtons[] = {
    {kDualShockCross, kFaceButton1},      {kDualShockCircle, kFaceButton2},
    {kDualShockSquare, kFaceButton3},     {kDualShockTriangle, kFaceButton4},
    {kDualShockOptions, kControlButton2}, {kDualShockL3, kLeftStickButton},
    {kDualShockR3, kRightStickButton},    {kDualShockUp, kDPadUp},
    {kDualShockDown, kDPadDown},          {kDualShockLeft, kDPadLeft},
    {kDualShockRight, kDPadRight},        {kDualShockL1, kLeftShoulder1},
    {kDualShockR1, kRightShoulder1},      {kDualShockTouchPadClick, kTouchPadClick},
};

// Button byte index -> control.
constexpr SBit kDirectInputButtons[] = {
    {6, kLeftShoulder1},  {4, kLeftShoulder2},  {7, kRightShoulder1},   {5, kRightShoulder2},
    {2, kFaceButton1},    {1, kFaceButton2},    {3, kFaceButton3},      {0, kFaceButton4},
    {8, kControlButton1}, {9, kControlButton2}, {10, kLeftStickButton}, {11, kRightStickButton},
};

// Hat angle -> the d-pad controls it sets (a second control of kDPadUp repeated means one only).
struct SHat
{
    u32 angle;
    u32 first;
    u32 second;
};
constexpr SHat kHats[] = {
    {0, kDPadUp, kDPadUp},          {4500, kDPadUp, kDPadRight},   {9000, kDPadRight, kDPadRight},
    {13500, kDPadRight, kDPadDown}, {18000, kDPadDown, kDPadDown}, {22500, kDPadDown, kDPadLeft},
    {27000, kDPadLeft, kDPadLeft},  {31500, kDPadLeft, kDPadUp},
};

// Writes 1 or 0 to each control of the table, overwriting what was there, and leaves other
// controls alone. No control may appear twice in a table, or the later entry would win.
template <u32 N> void SetBits(u32 word, const SBit (&bits)[N], f32* out)
{
    for (const SBit& bit : bits)
        out[bit.control] = (word & bit.mask) != 0 ? 1.0f : 0.0f;
}

// The dead zone is applied to the normalised stick, so the order of the three steps matters; out
// points at the first control of that stick.
void Stick(f32 x, f32 y, SStickRange range, f32 deadZone, f32* out)
{
    SStick stick = NormaliseStick(x, y, range);
    ApplyRadialDeadZone(stick, deadZone);
    FillStickControls(stick, out);
}

// A thumbstick value of the hand controllers: finite, within [-1, 1].
f32 Thumb(f32 value)
{
    // The finite test comes first because std::clamp would let a NaN through.
    return std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
}

// Keeps an axis value within range (a raw record may hold anything).
f32 Axis(i32 value, i32 limit)
{
    return static_cast<f32>(std::clamp(value, -limit, limit));
}

// About 1/255, so that a full trigger byte of 255 gives 1.
constexpr f32 kXInputTriggerScale = 0.003921568859368563f;
constexpr u8 kXInputTriggerThreshold = 30;
// Exactly 1/256, so a full trigger byte of 255 gives 0.99609375.
constexpr f32 kDualShockTriggerScale = 0.00390625f;
constexpr f32 kForceEpsilon = 1.1920929e-07f;
} // namespace

void ConvertXInputRecord(const SXInputRecord& record, f32 (&out)[kGamepadControlCount])
{
    std::fill(std::begin(out), std::end(out), 0.0f);
    Stick(record.thumbLX, record.thumbLY, kXInputStickRange, XInputLeftDeadZone(), out + kLeftStick);
    Stick(record.thumbRX, record.thumbRY, kXInputStickRange, XInputRightDeadZone(), out + kRightStick);
    // The threshold itself counts as pressed: a byte of 29 gives 0, while 30 gives about 0.118.
    const auto trigger = [](u8 byte)
    { return byte < kXInputTriggerThreshold ? 0.0f : static_cast<f32>(byte) * kXInputTriggerScale; };
    out[kLeftShoulder2] = trigger(record.leftTrigger);
    out[kRightShoulder2] = trigger(record.rightTrigger);
    SetBits(record.buttons, kXInputButtons, out);
}

void ConvertDualShockRecord(const SDualShockRecord& record, f32 (&out)[kGamepadControlCount])
{
    std::fill(std::begin(out), std::end(out), 0.0f);
    // The stick bytes grow downwards, so y is mirrored: 0 (fully up) becomes 255 and 255 becomes
    // 0.
    Stick(record.leftX, 255.0f - record.leftY, kDualShockStickRange, kDualShockDeadZone, out + kLeftStick);
    Stick(record.rightX, 255.0f - record.rightY, kDualShockStickRange, kDualShockDeadZone, out + kRightStick);
    out[kLeftShoulder2] = static_cast<f32>(record.l2) * kDualShockTriggerScale;
    out[kRightShoulder2] = static_cast<f32>(record.r2) * kDualShockTriggerScale;
    SetBits(record.buttons, kDualShockButtons, out);
    out[kTouchPad] = record.touchCount > 0 ? 1.0f : 0.0f;
}

void ConvertDirectInputRecord(const SDirectInputRecord& record, f32 (&out)[kGamepadControlCount])
{
    std::fill(std::begin(out), std::end(out), 0.0f);
    // Up is positive: the record's y grows downwards.
    Stick(Axis(record.lX, 1000), -Axis(record.lY, 1000), kDirectInputStickRange, DirectInputDeadZone(),
          out + kLeftStick);
    // The right stick travels in lRz (x) and lZ (y), the fields that ReadDirectInput fills for it.
    Stick(Axis(record.lRz, 1000), -Axis(record.lZ, 1000), kDirectInputStickRange, DirectInputDeadZone(),
          out + kRightStick);
    // Only an exact angle matches, so the centred value or an angle between two steps leaves the
    // whole d-pad at 0. An angle of 4500 sets up and right.
    for (const SHat& hat : kHats)
        if (hat.angle == record.hats[0])
        {
            out[hat.first] = 1.0f;
            out[hat.second] = 1.0f;
        }
    // Here mask is an index into the button bytes, and only bit 7 of the byte counts. The second
    // shoulders come from bytes 4 and 5, so they are 0 or 1 with nothing between.
    for (const SBit& button : kDirectInputButtons)
        out[button.control] = (record.buttons[button.mask] & 0x80) != 0 ? 1.0f : 0.0f;
}

void ConvertDualShockTouch(const SDualShockRecord& record, u32 resolution, const f32 (&previous)[4],
                           f32 (&out)[kTouchPadControlCount])
{
    std::fill(std::begin(out), std::end(out), 0.0f);
    // Reading a zero half as 1 avoids a division by zero. With an x resolution of 1920, a touch at
    // x 960 gives 0.5.
    const f32 xres = static_cast<f32>((resolution & 0xFFFF) != 0 ? resolution & 0xFFFF : 1);
    const f32 yres = static_cast<f32>((resolution >> 16) != 0 ? resolution >> 16 : 1);
    for (u32 k = 0; k < 2; ++k)
    {
        const SDualShockTouch& touch = record.touches[k];
        f32* v = out + k * kTouchPadControlsPerTouch;
        v[0] = static_cast<f32>(touch.id);
        v[1] = static_cast<f32>(touch.x) / xres;
        v[2] = static_cast<f32>(touch.y) / yres;
        v[3] = (v[1] - previous[2 * k]) / xres;
        v[4] = (v[2] - previous[2 * k + 1]) / yres;
        v[5] = touch.id > 0 ? 1.0f : 0.0f;
    }
}

void ConvertHandControllerRecord(const SHandControllerRecord& record, f32 (&out)[kMotionControllerControlCount])
{
    std::fill(std::begin(out), std::end(out), 0.0f);
    if (record.controllerType != kHandControllerType)
        return;
    // Presses and touches come in separate words that use the same low bits: 0x1 in buttons sets
    // control 0, while 0x1 in touches sets control 14.
    static constexpr SBit kButtons[] = {{0x1, 0}, {0x2, 1}, {0x100, 2}, {0x200, 3}, {0x400, 4}, {0x4, 5}};
    static constexpr SBit kTouches[] = {{0x1, 14},    {0x2, 15},  {0x100, 16},  {0x200, 17}, {0x400, 18},  {0x4, 19},
                                        {0x4000, 20}, {0x40, 21}, {0x1000, 22}, {0x10, 23},  {0x2000, 24}, {0x20, 25}};
    SetBits(record.buttons, kButtons, out);
    SetBits(record.touches, kTouches, out);
    out[6] = Thumb(record.leftThumbX);
    out[7] = Thumb(record.leftThumbY);
    out[8] = Thumb(record.rightThumbX);
    out[9] = Thumb(record.rightThumbY);
    out[10] = record.leftIndexTrigger != 0 ? 1.0f : 0.0f;
    out[11] = record.rightIndexTrigger != 0 ? 1.0f : 0.0f;
    out[12] = record.leftHandTrigger != 0 ? 1.0f : 0.0f;
    out[13] = record.rightHandTrigger != 0 ? 1.0f : 0.0f;
}

SDirectInputForce DirectInputForce(f32 low, f32 high)
{
    // Maps a request linearly so that even a faint one starts just above 1930 and a full one gives
    // 10000; 0.5 gives 5965.
    const auto motor = [](f32 request)
    {
        // Written as a negated comparison so that a NaN also stops the motor.
        if (!(request > kForceEpsilon))
            return 0.0f;
        return std::min(request, 1.0f) * 8070.0f + 1930.0f;
    };
    const f32 cLow = motor(low);
    const f32 cHigh = motor(high);
    SDirectInputForce force;
    force.direction[0] = static_cast<i32>(cLow);
    force.direction[1] = static_cast<i32>(cHigh);
    // The magnitude is the length of the two motor values as a vector, capped at 10000: two full
    // motors would otherwise give about 14142.
    force.magnitude = static_cast<i32>(std::min(std::sqrt(cLow * cLow + cHigh * cHigh), 10000.0f));
    return force;
}
} // namespace NZyrEngine
