/*
 * Checks the conversion of raw pad records into the engine's control values, with fixed numbers
 * and no device attached. Each converter takes a record and fills a flat array of floats, which
 * the tests index by control number. Sticks are first normalised and then passed through a radial
 * dead zone. The last test covers the next stage, where filled values are compared with a caller's
 * cache and the differences reach listeners through the published registry.
 */
#include "engine/input_change_registry.h"
#include "input/input_report.h"
#include "input/pad_records.h"
#include "input/stick.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Gamepad control indexes the tests read.
enum : u32
{
    kLX = 0,
    kLY = 1,
    kLAngle = 2,
    kLMagnitude = 3,
    kL2 = 17,
    kR2 = 19,
    kUp = 20,
    kDown = 21,
    kLeft = 22,
    kRight = 23,
    kFace1 = 24,
    kFace4 = 27,
    kTouchPadControl = 32,
};

TEST(Stick, NormalisationAndDeadZoneFollowTheRawStick)
{
    // Full right on an XInput stick: (32767 + 32768) / 65536 * 2 - 1, then rescaled past the left dead zone.
    SStick full = NormaliseStick(32767.0f, 0.0f, kXInputStickRange);
    EXPECT_NEAR(full.x, 0.9999695f, 1e-6f);
    EXPECT_NEAR(full.magnitude, 0.999969f, 1e-5f);
    ApplyRadialDeadZone(full, XInputLeftDeadZone());
    // (0.9999695 - 0.33875) / (1 - 0.33875) = 0.999954: the travel left past the dead zone is
    // stretched so that it still starts at 0 and ends at 1.
    EXPECT_NEAR(full.x, 0.999953f, 1e-5f);

    // Inside the dead zone: X = Y = 0 while angle and magnitude keep the raw stick.
    SStick small = NormaliseStick(3000.0f, 3000.0f, kXInputStickRange);
    // Saved first because ApplyRadialDeadZone changes the stick in place. 3000 / 32768 is about
    // 0.0916 on each axis, a magnitude near 0.129, well under the dead zone of 0.339.
    const f32 angle = small.angle;
    const f32 magnitude = small.magnitude;
    ApplyRadialDeadZone(small, XInputLeftDeadZone());
    EXPECT_EQ(small.x, 0.0f);
    EXPECT_EQ(small.y, 0.0f);
    EXPECT_EQ(small.angle, angle);
    EXPECT_EQ(small.magnitude, magnitude);
    EXPECT_NEAR(angle, 0.7853982f, 1e-3f);

    // The dead zones: sqrt(2 d^2) in single precision.
    EXPECT_NEAR(XInputLeftDeadZone(), 0.33875006f, 1e-7f);
    EXPECT_NEAR(XInputRightDeadZone(), 0.37500310f, 1e-7f);
    EXPECT_NEAR(DirectInputDeadZone(), 0.28284273f, 1e-7f);

    // Straight down: the angle lies in [0, 2 pi).
    SStick down = NormaliseStick(0.0f, -1000.0f, kDirectInputStickRange);
    // Down is 3 pi / 2 = 4.712389, not the -pi / 2 that atan2 would give.
    EXPECT_NEAR(down.angle, 4.712389f, 1e-5f);
    f32 out[8];
    ApplyRadialDeadZone(down, DirectInputDeadZone());
    FillStickControls(down, out);
    EXPECT_EQ(out[6], 0.0f) << "up";
    EXPECT_NEAR(out[7], 1.0f, 1e-6f) << "down";
}

TEST(PadConvert, XInputTriggersHaveAThresholdAndButtonsTheirControls)
{
    struct SCase
    {
        u8 trigger;
        f32 value;
    };
    // 29 and 30 lie on either side of the threshold. 30 reads its full 30 / 255, so the scale does
    // not start again from 0 there.
    const SCase cases[] = {{0, 0.0f}, {29, 0.0f}, {30, 30.0f * 0.003921568859368563f}, {255, 1.0f}};
    for (const SCase& c : cases)
    {
        SXInputRecord record{};
        record.leftTrigger = c.trigger;
        record.rightTrigger = c.trigger;
        record.buttons = kXInputA | kXInputDPadLeft;
        f32 values[kGamepadControlCount];
        ConvertXInputRecord(record, values);
        EXPECT_FLOAT_EQ(values[kL2], c.value) << int(c.trigger);
        EXPECT_FLOAT_EQ(values[kR2], c.value) << int(c.trigger);
        EXPECT_EQ(values[kFace1], 1.0f);
        EXPECT_EQ(values[kLeft], 1.0f);
        EXPECT_EQ(values[kRight], 0.0f);
    }
    SXInputRecord thirty{};
    thirty.leftTrigger = 30;
    f32 values[kGamepadControlCount];
    ConvertXInputRecord(thirty, values);
    EXPECT_NEAR(values[kL2], 0.11764706f, 1e-7f);
}

TEST(PadConvert, DualShockSticksTriggersAndTouch)
{
    SDualShockRecord record{};
    record.leftX = 128;
    record.leftY = 128;
    record.l2 = 255;
    record.buttons = kDualShockTriangle | kDualShockTouchPadClick;
    record.touchCount = 1;
    f32 values[kGamepadControlCount];
    ConvertDualShockRecord(record, values);
    EXPECT_EQ(values[kLX], 0.0f);
    EXPECT_EQ(values[kLY], 0.0f);
    // 128 is not the exact middle of 0-255: 128 / 255 * 2 - 1 = 0.0039216 on both axes, and
    // sqrt(2) times that is 0.0055459. The dead zone clears X and Y, but the magnitude keeps this
    // offset.
    EXPECT_NEAR(values[kLMagnitude], 0.0055459f, 1e-6f);
    EXPECT_EQ(values[kL2], 0.99609375f) << "255 / 256, not 1";
    EXPECT_EQ(values[kFace4], 1.0f);
    EXPECT_EQ(values[33], 1.0f) << "TouchPadClick";
    EXPECT_EQ(values[kTouchPadControl], 1.0f);

    // Touch: id 0 reads pressure 0; a resolution of 0 x 0 reads as 1 x 1 (raw coordinates).
    record.touches[0] = {100, 50, 0};
    record.touches[1] = {300, 200, 2};
    const f32 previous[4] = {0.0f, 0.0f, 100.0f, 100.0f};
    f32 touch[kTouchPadControlCount];
    ConvertDualShockTouch(record, 0, previous, touch);
    // A touch takes six values: the id, X and Y first, delta X at offset 3 and pressure at offset
    // 5. Touch 1 therefore starts at index 6, and its entry is read although touchCount is 1.
    EXPECT_EQ(touch[5], 0.0f) << "Pressure0 of id 0";
    EXPECT_EQ(touch[1], 100.0f) << "X0 raw";
    EXPECT_EQ(touch[6], 2.0f) << "ID1";
    EXPECT_EQ(touch[7], 300.0f);
    EXPECT_EQ(touch[9], 200.0f) << "DeltaX1 = (300 - 100) / 1";
    EXPECT_EQ(touch[11], 1.0f) << "Pressure1";
    for (u32 i = 12; i < kTouchPadControlCount; ++i)
        EXPECT_EQ(touch[i], 0.0f) << "touches 2-8 stay 0";

    ConvertDualShockTouch(record, kDualShockTouchResolution, previous, touch);
    EXPECT_FLOAT_EQ(touch[7], 300.0f / 1920.0f);
    EXPECT_FLOAT_EQ(touch[8], 200.0f / 943.0f);
}

TEST(PadConvert, DirectInputHatsAxesAndButtons)
{
    struct SCase
    {
        u32 hat;
        std::vector<u32> set;
    };
    // Hat angles are hundredths of a degree clockwise from up. They must match a multiple of 4500
    // exactly: 4400 is close to up-right but is not rounded, so it presses nothing.
    const SCase cases[] = {{0, {kUp}},        {4500, {kUp, kRight}},
                           {9000, {kRight}},  {13500, {kRight, kDown}},
                           {18000, {kDown}},  {22500, {kDown, kLeft}},
                           {27000, {kLeft}},  {31500, {kLeft, kUp}},
                           {kHatCentred, {}}, {4400, {}}};
    for (const SCase& c : cases)
    {
        SDirectInputRecord record{};
        record.hats[0] = c.hat;
        f32 values[kGamepadControlCount];
        ConvertDirectInputRecord(record, values);
        for (u32 control : {kUp, kDown, kLeft, kRight})
        {
            const bool expected = std::find(c.set.begin(), c.set.end(), control) != c.set.end();
            EXPECT_EQ(values[control], expected ? 1.0f : 0.0f) << c.hat << " control " << control;
        }
    }
    // hats[0] stays 0, which means up and not centred, so this record also presses DPadUp; the
    // checks below do not look at it.
    SDirectInputRecord record{};
    record.lY = -1000;
    record.buttons[4] = 0x80;
    record.buttons[2] = 0x80;
    f32 values[kGamepadControlCount];
    ConvertDirectInputRecord(record, values);
    EXPECT_FLOAT_EQ(values[kLY], 1.0f) << "up is positive";
    EXPECT_EQ(values[kL2], 1.0f) << "button 4 is LeftShoulder2";
    EXPECT_EQ(values[kFace1], 1.0f) << "button 2 is FaceButton1";
}

TEST(PadConvert, DirectInputForceHasAFloorForAnyRequest)
{
    const SDirectInputForce half = DirectInputForce(0.5f, 0.0f);
    // Plain scaling would give 0.5 * 10000 = 5000; the higher result comes from the floor under
    // the request.
    EXPECT_EQ(half.direction[0], 5965);
    EXPECT_EQ(half.direction[1], 0);
    EXPECT_EQ(half.magnitude, 5965);
    const SDirectInputForce full = DirectInputForce(2.0f, 1.0f);
    EXPECT_EQ(full.direction[0], 10000);
    EXPECT_EQ(full.magnitude, 10000) << "capped";
    // A request this close to 0 does not get the floor, and the negative one adds nothing.
    EXPECT_EQ(DirectInputForce(1e-9f, -1.0f).magnitude, 0);
}

TEST(PadConvert, HandControllerTableAndType)
{
    SHandControllerRecord record{};
    record.buttons = 0x1;
    record.touches = 0x1;
    record.leftThumbX = 0.5f;
    f32 values[kMotionControllerControlCount];
    ConvertHandControllerRecord(record, values);
    // The array starts uninitialised, so the zeros also show that the converter writes all of it
    // when the type does not match.
    for (f32 v : values)
        EXPECT_EQ(v, 0.0f) << "type 0 reads all 0";
    record.controllerType = kHandControllerType;
    record.rightThumbY = std::nanf("");
    ConvertHandControllerRecord(record, values);
    EXPECT_EQ(values[0], 1.0f) << "FaceButton1";
    EXPECT_EQ(values[14], 1.0f) << "GestureFaceButton1";
    EXPECT_EQ(values[6], 0.5f);
    EXPECT_EQ(values[9], 0.0f) << "a value that is not a number reads 0";
}

TEST(InputReport, OnlyMovesAbove2ToTheMinus21AreSent)
{
    CInputChangeRegistry registry;
    SetInputChangeRegistry(&registry);
    static std::vector<SInputChange> heard;
    heard.clear();
    registry.Register([](const SInputChange& change) { heard.push_back(change); }, nullptr, 3, kInputChangeMouse);
    f32 cache[2] = {};
    const f32 small[2] = {std::ldexp(1.0f, -21), 0.0f};
    EXPECT_EQ(ReportInputChanges(kInputChangeMouse, 3, small, cache, 2), 0u);
    const f32 moved[2] = {std::ldexp(1.0f, -20), 0.0f};
    // Had the rejected 2^-21 been stored in the cache, this move would differ by 2^-20 - 2^-21 =
    // 2^-21 and stay silent too. Small moves leave the cache alone, so a slow drift adds up until
    // it passes the threshold.
    EXPECT_EQ(ReportInputChanges(kInputChangeMouse, 3, moved, cache, 2), 1u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].control, 0u);
    EXPECT_EQ(heard[0].value, moved[0]);
    EXPECT_EQ(ReportInputChanges(kInputChangeMouse, 4, moved, cache, 2), 0u) << "kept in the cache";
    SetInputChangeRegistry(nullptr);
}
} // namespace
