/*
 * Drives the bot input device by hand and checks its controls, both directly and through an input
 * action map. A write creates or changes a control's record, a map update samples it, and Advance
 * moves its ramp on by some seconds. Frames must sample first and advance second, or a press of no
 * length would be gone before it is read.
 */
#include "game/qorvale/client/bot_input_device.h"

#include "engine/input_action_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kCharge = ZYR_SYM("Charge");
constexpr CSymbol64 kJump = ZYR_SYM("Jump");
constexpr f32 kFrame = 1.0f / 60.0f;

TEST(QorBotInputDevice, AnUnwrittenControlReadsZeroAndCreatesNothing)
{
    CQorBotInputDevice device(2);
    EXPECT_EQ(device.GetControlValue(kCharge), 0.0f);
    EXPECT_FALSE(device.IsRamping(kCharge));
    // Looking up a control gives it an index for binding but makes no record, so the count below
    // is still zero after the reads and the advance.
    const i32 index = device.FindControl(kCharge);
    EXPECT_EQ(device.GetValue(index), 0.0f);
    EXPECT_EQ(device.GetControlSymbol(index), kCharge);
    // Reads past the table or with a negative index give zero instead of failing.
    EXPECT_EQ(device.GetValue(index + 1), 0.0f) << "outside the binding table";
    EXPECT_EQ(device.GetValue(-1), 0.0f);
    device.Advance(kFrame);
    EXPECT_EQ(device.GetControlCount(), 0u);
    EXPECT_EQ(device.FindControl(kCharge), index) << "the same code keeps its index";
}

TEST(QorBotInputDevice, AOneSamplePressIsReadOnceThroughTheMap)
{
    CQorBotInputDevice device(0);
    CInputActionMap map;
    map.BindDevice(kJump, &device, kJump);
    // The arguments are start, target and duration. With no duration the control still shows the
    // start value 1 until the next Advance, which leaves exactly one sample to read.
    device.SetControlRamp(kJump, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(device.GetControlCount(), 1u);
    // One frame at 60 Hz in microseconds, the same step that Advance gets in seconds.
    map.Update(16666);
    EXPECT_EQ(map.GetValue(kJump), 1.0f);
    EXPECT_TRUE(map.WasPressed(kJump));
    device.Advance(kFrame);
    map.Update(16666);
    EXPECT_EQ(map.GetValue(kJump), 0.0f);
    EXPECT_FALSE(device.IsRamping(kJump));
}

TEST(QorBotInputDevice, AHoldRampReadsHeldForItsTimeThenFadesToZero)
{
    // A two-second hold: 1 -> 0 over 2 x 1.6666666 s, sampled then advanced each frame as the input update does.
    CQorBotInputDevice device(1);
    CInputActionMap map;
    map.BindDevice(kCharge, &device, kCharge);
    // The ramp lasts 3.3333 s, so after the wanted 2 s its value is 1 - 2 / 3.3333 = 0.4, and the
    // map has to stop reading it as held about there.
    device.SetControlRamp(kCharge, 1.0f, 0.0f, 2.0f * kQorBotHoldRampFactor);
    i32 lastHeldFrame = -1;
    i32 zeroFrame = -1;
    // 400 frames are about 6.7 s, twice the ramp. If zero were never reached, zeroFrame would stay
    // -1 and the last check would fail rather than the loop run on.
    for (i32 frame = 0; frame < 400 && zeroFrame < 0; ++frame)
    {
        map.Update(16666);
        // Either sign counts as held: the map's axis sign, or a magnitude at the press threshold.
        if (map.GetAxisSign(kCharge) != 0 || std::fabs(map.GetValue(kCharge)) >= kInputPressThreshold)
            lastHeldFrame = frame;
        if (map.GetValue(kCharge) == 0.0f)
            zeroFrame = frame;
        device.Advance(kFrame);
    }
    // Frame f is sampled after f advances, at time f / 60; the sums of frame steps may land a hair past a frame.
    const f32 oneFrame = kFrame * 1.01f;
    EXPECT_NEAR(static_cast<f32>(lastHeldFrame) * kFrame, 2.0f, oneFrame);
    EXPECT_NEAR(static_cast<f32>(zeroFrame) * kFrame, 3.3333333f, oneFrame);
}

TEST(QorBotInputDevice, RampsMoveAtTheirRateAndStopAtTheTarget)
{
    struct SCase
    {
        const char* name;
        f32 from;
        f32 to;
        f32 duration;
        f32 seconds;
        f32 expected;
    };
    // The rate is (to - from) / duration. Half way down is -2 per second for 0.25 s, from 1 to
    // 0.5. No overshoot is 10 per second for a whole second, which would pass the target ten times
    // over and has to stop at 1. The instant cases advance by a mere microsecond, so they pass
    // only if the ramp ends at once.
    const SCase cases[] = {
        {"half way down", 1.0f, 0.0f, 0.5f, 0.25f, 0.5f},
        {"no overshoot", 0.0f, 1.0f, 0.1f, 1.0f, 1.0f},
        {"zero duration reaches the target at once", -1.0f, 1.0f, 0.0f, 1e-6f, 1.0f},
        {"a duration under 2^-23 is instant", 0.0f, -1.0f, 1e-8f, 1e-6f, -1.0f},
        {"a negative duration is instant", 0.0f, 0.5f, -2.0f, 1e-6f, 0.5f},
        {"no time, no move", 0.25f, 1.0f, 1.0f, 0.0f, 0.25f},
    };
    for (const SCase& c : cases)
    {
        CQorBotInputDevice device(0);
        // The case name serves as the control's code, as the device takes any symbol and not just
        // those of its buttons.
        const CSymbol64 code(CSymbol64::HashString(c.name));
        device.SetControlRamp(code, c.from, c.to, c.duration);
        device.Advance(c.seconds);
        EXPECT_NEAR(device.GetControlValue(code), c.expected, 1e-6f) << c.name;
    }
}

// A button press is SetControlRamp of the button's code: each button writes its own control, the same record a
// write by code made before or reads after, and ramps at the same rate.
TEST(QorBotInputDevice, ButtonPressesWriteTheControlOfTheirCode)
{
    const struct
    {
        EQorBotButton button;
        const char* name;
    } buttons[] = {{EQorBotButton::kJump, "Jump"},     {EQorBotButton::kShoot, "Shoot"},
                   {EQorBotButton::kShield, "Shield"}, {EQorBotButton::kCharge, "Charge"},
                   {EQorBotButton::kGrab, "Grab"},     {EQorBotButton::kPower, "Power"}};
    for (const auto& b : buttons)
    {
        const CSymbol64 code(CSymbol64::HashString(b.name));
        CQorBotInputDevice pressed(1);
        CQorBotInputDevice written(1);
        // The first press makes the record; a write by code then changes the same one.
        pressed.SetButtonRamp(b.button, 1.0f, 0.0f, 0.5f);
        // The second device gets the same ramp by code and is the reference for the button's rate.
        written.SetControlRamp(code, 1.0f, 0.0f, 0.5f);
        EXPECT_EQ(pressed.GetControlCount(), 1u) << b.name;
        EXPECT_EQ(pressed.GetControlValue(code), 1.0f) << b.name;
        pressed.Advance(0.25f);
        written.Advance(0.25f);
        EXPECT_EQ(pressed.GetControlValue(code), written.GetControlValue(code)) << b.name;
        // Leaves the control resting at 0.75, so the press that follows has to replace both the
        // current value and the target.
        pressed.SetControlRamp(code, 0.75f, 0.75f, 0.0f);
        pressed.SetButtonRamp(b.button, 0.25f, 1.0f, 0.0f);
        EXPECT_EQ(pressed.GetControlValue(code), 0.25f) << b.name;
        pressed.Advance(kFrame);
        EXPECT_EQ(pressed.GetControlValue(code), 1.0f) << b.name << ": a ramp of no length ends at the next advance";
        EXPECT_EQ(pressed.GetControlCount(), 1u) << b.name;
        // A record made by code first is the one a later press writes.
        CQorBotInputDevice codeFirst(1);
        // The opposite order to the above: the record exists before the first press, which must
        // reuse it and not add a second one.
        codeFirst.SetControlRamp(code, 0.5f, 0.5f, 0.0f);
        codeFirst.SetButtonRamp(b.button, 0.0f, 0.0f, 0.0f);
        EXPECT_EQ(codeFirst.GetControlValue(code), 0.0f) << b.name;
        EXPECT_EQ(codeFirst.GetControlCount(), 1u) << b.name;
    }
}

TEST(QorBotInputDevice, SetControlToJumpsWithoutDurationAndFallsLinearlyWithOne)
{
    CQorBotInputDevice device(0);
    // Without a duration SetControlTo takes effect at once and needs no Advance, unlike
    // SetControlRamp, which shows its start value first.
    device.SetControlTo(kCharge, 1.0f, 0.0f);
    EXPECT_EQ(device.GetControlValue(kCharge), 1.0f);
    EXPECT_FALSE(device.IsRamping(kCharge));
    // The ramp starts from the current value 1 and falls by 2 per second: 0.75 after 0.125 s, 0.5
    // after 0.25 s and 0 after 0.5 s. These steps are exact in binary, so the end can be compared
    // exactly.
    device.SetControlTo(kCharge, 0.0f, 0.5f);
    EXPECT_TRUE(device.IsRamping(kCharge));
    device.Advance(0.125f);
    EXPECT_NEAR(device.GetControlValue(kCharge), 0.75f, 1e-6f);
    device.Advance(0.125f);
    EXPECT_NEAR(device.GetControlValue(kCharge), 0.5f, 1e-6f);
    device.Advance(0.25f);
    EXPECT_EQ(device.GetControlValue(kCharge), 0.0f);
    EXPECT_FALSE(device.IsRamping(kCharge));
}

TEST(QorBotInputDevice, NamesCountAcrossDevicesAndSlotsPastSevenAreNotConnected)
{
    // The construction count is shared by all devices of the process, so the names depend on which
    // tests ran before; it has to be read before the first device is made.
    const u64 first = CQorBotInputDevice::GetConstructionCount();
    CQorBotInputDevice a(0);
    CQorBotInputDevice b(8);
    EXPECT_EQ(a.GetInstanceName(),
              CSymbol64(CSymbol64::HashString(("QorBotDevice[" + std::to_string(first) + "]").c_str())));
    EXPECT_EQ(b.GetInstanceName(),
              CSymbol64(CSymbol64::HashString(("QorBotDevice[" + std::to_string(first + 1) + "]").c_str())));
    EXPECT_EQ(a.GetDeviceName(), kQorBotDeviceKind);
    EXPECT_TRUE(a.IsConnected());
    EXPECT_TRUE(a.IsActive(0));
    EXPECT_FALSE(b.IsConnected());
    // The connection follows the current index, so moving a connected device past slot 7
    // disconnects it.
    a.SetDeviceIndex(8);
    EXPECT_FALSE(a.IsConnected());
    // A map does not read a device that is not connected.
    CInputActionMap map;
    map.BindDevice(kJump, &b, kJump);
    // The control does hold 1, so the zero read below comes from the map skipping the device and
    // not from an unwritten control.
    b.SetControlTo(kJump, 1.0f, 0.0f);
    map.Update(1000);
    EXPECT_EQ(map.GetValue(kJump), 0.0f);
}
} // namespace
} // namespace NZyrEngine
