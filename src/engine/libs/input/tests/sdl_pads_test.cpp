/*
 * Drives the gamepad layer from end to end with SDL virtual pads: a test attaches pads by USB id,
 * waits for the enumeration, runs frames and looks at the engine's device objects. A pad first
 * takes one of twelve rows according to its family, and a device object is then bound to that
 * row's index. The tests wait for the enumeration before the frame that is meant to notice an
 * attached or detached pad, and run a frame before they check a binding or a new input value. The
 * last test feeds the hand controller, which gets its record directly from the back-ends.
 */
#include "input/tests/input_test_support.h"

#include <algorithm>

using namespace NZyrInputTest;

namespace
{
// The vendor and product pair decides which rows a pad may take. In these tests kXbox360 goes to
// rows 0-3, kDualShock4 to 4-7, and kDualShock3 and the kUsbPad pair to 8-11.
constexpr u16 kMicrosoft = 0x045E;
constexpr u16 kXbox360 = 0x028E;
constexpr u16 kSony = 0x054C;
constexpr u16 kDualShock4 = 0x05C4;
constexpr u16 kDualShock3 = 0x0268;
constexpr u16 kUsbPadVendor = 0x0810;
constexpr u16 kUsbPadProduct = 0x0001;

using CSdlPadsTest = CInputFixture;

// Reads the active list, so a bound object whose pad is gone does not appear. Sorting makes the
// result independent of the list's order.
std::vector<i64> GamepadIndexes(CInputDeviceSet& set)
{
    std::vector<i64> indexes;
    for (CInputDevice* device : set.GetActiveDevices())
        if (device->GetDeviceName() == kGamepadDeviceName)
            indexes.push_back(device->GetDeviceIndex());
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

// Twelve pads fill the twelve rows, but there are eight gamepad objects, so rows 8-11 hold pads
// that no object reads. The families are attached in turn, which shows that the index follows the
// row and not the order of arrival.
TEST_F(CSdlPadsTest, TwelvePadsBindEightObjectsToTheLowestIndexes)
{
    for (u32 i = 0; i < 4; ++i)
    {
        ASSERT_NE(Attach(kMicrosoft, kXbox360), nullptr);
        ASSERT_NE(Attach(kSony, kDualShock4), nullptr);
        ASSERT_NE(Attach(kUsbPadVendor, kUsbPadProduct), nullptr);
    }
    WaitForEnumeration();
    Frame();
    EXPECT_EQ(Backends().GetPads().GetGamepadMask(), 0xFFFu) << "every row holds a pad";
    EXPECT_EQ(GamepadIndexes(Set()), (std::vector<i64>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(GetGamepadFamily(Set().GetGamepad(0)), kGamepadFamilyXInput);
    EXPECT_EQ(GetGamepadFamily(Set().GetGamepad(4)), kGamepadFamilyDualShock);
    EXPECT_TRUE(IsGamepadPresent(Set().GetGamepad(4)));
    EXPECT_EQ(Set().GetTouchPad(0)->GetDeviceIndex(), 0) << "the first two DualShock pads bring their touch pads";
    EXPECT_EQ(Set().GetTouchPad(1)->GetDeviceIndex(), 1);
}

// The second pad stays on index 1, so the replacement lands on the freed index 0. The object
// remains bound to 0 while it is disconnected, which is why the same object picks up the new pad.
TEST_F(CSdlPadsTest, APadReattachedOnItsIndexGetsItsObjectBack)
{
    SVirtualPad* first = Attach(kMicrosoft, kXbox360);
    ASSERT_NE(Attach(kMicrosoft, kXbox360), nullptr);
    WaitForEnumeration();
    Frame();
    CGamepadInputDevice* object = Set().GetGamepad(0);
    ASSERT_EQ(object->GetDeviceIndex(), 0);
    SetAxis(first, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    Frame();
    EXPECT_GT(object->GetValue(0), 0.99f);

    Detach(first);
    WaitForEnumeration();
    Frame();
    EXPECT_FALSE(object->IsConnected());
    EXPECT_EQ(object->GetDeviceIndex(), 0) << "left out of the active list, not unbound";
    EXPECT_EQ(GamepadIndexes(Set()), (std::vector<i64>{1}));

    ASSERT_NE(Attach(kMicrosoft, kXbox360), nullptr);
    WaitForEnumeration();
    Frame();
    EXPECT_TRUE(object->IsConnected());
    EXPECT_EQ(object->GetDeviceIndex(), 0);
    EXPECT_EQ(GamepadIndexes(Set()), (std::vector<i64>{0, 1}));
    EXPECT_EQ(object->GetValue(0), 0.0f) << "the new pad's stick rests";
}

TEST_F(CSdlPadsTest, XInputRowsReadSticksTriggersAndButtonsThroughSdl)
{
    SVirtualPad* pad = Attach(kMicrosoft, kXbox360);
    ASSERT_NE(pad, nullptr);
    WaitForEnumeration();
    static std::vector<std::pair<u32, u32>> calls;
    calls.clear();
    SetGamepadConnectionCallback([](u32 row, u32 connected, void*) { calls.emplace_back(row, connected); }, nullptr);
    // The pad is opened by the first poll; SDL takes a trigger's resting value from the moment it opens it.
    Frame();
    SetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    SetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, -32768);
    SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    SetButton(pad, SDL_CONTROLLER_BUTTON_A, true);
    Frame();
    CGamepadInputDevice* object = Set().GetGamepad(0);
    ASSERT_TRUE(object->IsConnected());
    // Both axes are at full deflection. The bound of 0.7 allows for a diagonal held to unit
    // length, where each axis is 1 / sqrt(2) = 0.7071.
    EXPECT_GT(object->GetValue(object->FindControl(ZYR_SYM("LeftAnalogX"))), 0.7f);
    EXPECT_GT(object->GetValue(object->FindControl(ZYR_SYM("LeftAnalogY"))), 0.7f) << "SDL's up is negative";
    EXPECT_EQ(object->GetValue(object->FindControl(ZYR_SYM("RightShoulder2"))), 1.0f) << "32767 is byte 255";
    EXPECT_EQ(object->GetValue(object->FindControl(ZYR_SYM("FaceButton1"))), 1.0f);
    EXPECT_EQ(calls, (std::vector<std::pair<u32, u32>>{{0, 1}})) << "the first read reports the pad";
    SetGamepadConnectionCallback(nullptr, nullptr);
}

TEST_F(CSdlPadsTest, APadThatVanishesBetweenPollAndUpdateUnbindsItsObject)
{
    SVirtualPad* pad = Attach(kMicrosoft, kXbox360);
    ASSERT_NE(pad, nullptr);
    WaitForEnumeration();
    static std::vector<std::pair<u32, u32>> calls;
    calls.clear();
    SetGamepadConnectionCallback([](u32 row, u32 connected, void*) { calls.emplace_back(row, connected); }, nullptr);
    Frame();
    CGamepadInputDevice* object = Set().GetGamepad(0);
    ASSERT_EQ(object->GetDeviceIndex(), 0);
    const u64 listeners = GetInputChangeRegistry()->CountListeners(kInputChangeGamepad);
    // Poll and update are called separately so that the pad is there for the poll and gone for the
    // read. The failed read itself unbinds the object and drops its listener, unlike a loss found
    // by the enumeration, which leaves the object on its index.
    Set().PollInputDevices();
    Detach(pad);
    Set().UpdateInputDevices();
    EXPECT_EQ(object->GetDeviceIndex(), kInputDeviceUnbound) << "the read found the pad gone";
    EXPECT_EQ(GetInputChangeRegistry()->CountListeners(kInputChangeGamepad), listeners - 1);
    EXPECT_EQ(calls, (std::vector<std::pair<u32, u32>>{{0, 1}, {0, 0}}));
    WaitForEnumeration();
    Frame();
    EXPECT_EQ(Backends().GetPads().GetGamepadMask(), 0u) << "the row was freed and its pad closed";
    SetGamepadConnectionCallback(nullptr, nullptr);
}

// The rumble throttle's clock.
u64 g_ticks = 0;
// Returns a time the test moves by hand, so the throttle is checked without real waiting.
u64 TestTicks()
{
    return g_ticks;
}

TEST_F(CSdlPadsTest, XInputRumbleGoesOutAtMostOncePerSixtiethOfASecond)
{
    SVirtualPad* pad = Attach(kMicrosoft, kXbox360);
    ASSERT_NE(pad, nullptr);
    WaitForEnumeration();
    Frame();
    g_ticks = 1000;
    // At 6000 ticks a second, 1/60 s is 100 ticks. The two steps of 50 below reach tick 1050,
    // where the request still waits, and 1100, where exactly one interval has passed and it goes
    // out.
    Backends().GetPads().SetClock(&TestTicks, 6000);
    CGamepadInputDevice* object = Set().GetGamepad(0);
    SetGamepadVibration(object, 1.0f, 0.5f);
    EXPECT_EQ(pad->rumbleCount, 0u) << "sent by the next update";
    Frame();
    EXPECT_EQ(pad->rumbleCount, 1u);
    EXPECT_EQ(pad->low, 65535);
    // 0.5 * 65535 = 32767.5 is cut to 32767, as 0.25 * 65535 = 16383.75 is cut to 16383 further
    // down.
    EXPECT_EQ(pad->high, 32767);
    g_ticks += 50;
    SetGamepadVibration(object, 0.25f, 0.0f);
    Frame();
    EXPECT_EQ(pad->rumbleCount, 1u) << "within 1/60 s the request waits";
    g_ticks += 50;
    Frame();
    EXPECT_EQ(pad->rumbleCount, 2u) << "the first update after the interval sends it";
    EXPECT_EQ(pad->low, 16383);
    EXPECT_EQ(pad->high, 0);
    Frame();
    EXPECT_EQ(pad->rumbleCount, 2u) << "sent once";
    Backends().GetPads().SetClock(nullptr, 0);
}

TEST_F(CSdlPadsTest, DirectInputRowsTakeTheTwoUsbModelsFourAtMostAndKeepThem)
{
    ASSERT_NE(Attach(kMicrosoft, kXbox360), nullptr);
    for (u32 i = 0; i < 5; ++i)
        ASSERT_NE(Attach(kUsbPadVendor, kUsbPadProduct), nullptr);
    WaitForEnumeration();
    Frame();
    // Bit 0 plus bits 8-11. The fifth USB pad finds the four DirectInput rows taken and gets none.
    EXPECT_EQ(Backends().GetPads().GetGamepadMask(), 0xF01u) << "XInput row 0 and DirectInput rows 8-11";
    const std::vector<i64> bound = GamepadIndexes(Set());
    EXPECT_EQ(bound, (std::vector<i64>{0, 8, 9, 10, 11}));

    CGamepadInputDevice* row8 = nullptr;
    for (u32 i = 0; i < kGamepadDeviceCount; ++i)
        if (Set().GetGamepad(i)->GetDeviceIndex() == 8)
            row8 = Set().GetGamepad(i);
    ASSERT_NE(row8, nullptr);
    // More enumerations and idle frames must leave each pad on its row, although one pad is still
    // without a row.
    for (u32 i = 0; i < 3; ++i)
        WaitForEnumeration();
    for (u32 i = 0; i < 100; ++i)
        Frame();
    EXPECT_EQ(row8->GetDeviceIndex(), 8);
    EXPECT_TRUE(row8->IsConnected());
    EXPECT_EQ(GamepadIndexes(Set()), bound);

    SetGamepadVibration(row8, 0.5f, 0.0f);
    const SDirectInputForce force = Backends().GetPads().GetDirectInputForce(8);
    EXPECT_EQ(force.direction[0], 5965);
    EXPECT_EQ(force.direction[1], 0);
    EXPECT_EQ(force.magnitude, 5965);
    EXPECT_TRUE(IsGamepadPresent(row8));
    EXPECT_EQ(GetGamepadFamily(row8), kGamepadFamilyOther);
}

TEST_F(CSdlPadsTest, DirectInputPadsReadTheHatAndTriggersAsButtons)
{
    SVirtualPad* pad = Attach(kSony, kDualShock3);
    ASSERT_NE(pad, nullptr);
    WaitForEnumeration();
    Frame();
    SetButton(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    SetButton(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
    // A virtual pad's trigger axes span the full range, which SDL maps onto the trigger's 0-32767.
    SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 20000);
    SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -10000);
    SetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, -32767);
    Frame();
    CGamepadInputDevice* object = Set().GetGamepad(0);
    ASSERT_EQ(object->GetDeviceIndex(), 8);
    const auto value = [object](CSymbol64 name) { return object->GetValue(object->FindControl(name)); };
    EXPECT_EQ(value(ZYR_SYM("DPadUp")), 1.0f);
    EXPECT_EQ(value(ZYR_SYM("DPadRight")), 1.0f);
    EXPECT_EQ(value(ZYR_SYM("DPadDown")), 0.0f);
    // (20000 + 32768) / 2 = 26384 is past the middle of 0-32767, while (-10000 + 32768) / 2 =
    // 11384 is not. On these rows a trigger is just pressed or released.
    EXPECT_EQ(value(ZYR_SYM("LeftShoulder2")), 1.0f) << "past half travel";
    EXPECT_EQ(value(ZYR_SYM("RightShoulder2")), 0.0f);
    EXPECT_FLOAT_EQ(value(ZYR_SYM("LeftAnalogY")), 1.0f);
}

TEST_F(CSdlPadsTest, DualShockRumbleSendsClampedBytes)
{
    SVirtualPad* pad = Attach(kSony, kDualShock4);
    ASSERT_NE(pad, nullptr);
    WaitForEnumeration();
    Frame();
    CGamepadInputDevice* object = Set().GetGamepad(0);
    ASSERT_EQ(object->GetDeviceIndex(), 4);
    SetGamepadVibration(object, 2.0f, -1.0f);
    EXPECT_EQ(pad->rumbleCount, 1u) << "no rate limit";
    // The request is clamped to 0-1, turned into a byte and multiplied by 257, which spreads 0-255
    // over the whole 16-bit range: 255 * 257 = 65535.
    EXPECT_EQ(pad->low, 255 * 257);
    EXPECT_EQ(pad->high, 0);
}

// Binding an object adds one listener, and the failed read in Update has to take it away again. If
// one were left behind each time, a hundred rounds would leave a surplus of a hundred.
TEST_F(CSdlPadsTest, AnObjectThatUnbindsItselfLeavesNoListener)
{
    CInputChangeRegistry* registry = GetInputChangeRegistry();
    const u64 before = registry->CountListeners(kInputChangeGamepad);
    CGamepadInputDevice* object = Set().GetGamepad(7);
    for (u32 i = 0; i < 100; ++i)
    {
        object->SetDeviceIndex(2);
        EXPECT_EQ(registry->CountListeners(kInputChangeGamepad), before + 1);
        object->Update();
        ASSERT_EQ(object->GetDeviceIndex(), kInputDeviceUnbound) << "XInput row 2 has no pad: the read says gone";
    }
    EXPECT_EQ(registry->CountListeners(kInputChangeGamepad), before);
}

TEST_F(CSdlPadsTest, HandControllerZeroIsBoundByTheStartUpPoll)
{
    CMotionControllerInputDevice* hands = Set().GetMotionController(0);
    EXPECT_EQ(hands->GetDeviceIndex(), 0);
    EXPECT_EQ(Set().CountConnectedMotionControllers(), 1u);
    EXPECT_EQ(Set().GetMotionController(1)->GetDeviceIndex(), kInputDeviceUnbound);
    // The same button bits are sent twice and just the type differs. With type 0 the controller
    // still counts as connected, but its button reads 0.
    SHandControllerRecord record{};
    record.buttons = 0x1;
    record.touches = 0x1;
    Backends().SetHandControllerRecord(record);
    Frame();
    EXPECT_EQ(hands->GetValue(hands->FindControl(ZYR_SYM("FaceButton1"))), 0.0f) << "type 0 reads 0";
    record.controllerType = kHandControllerType;
    Backends().SetHandControllerRecord(record);
    Frame();
    EXPECT_EQ(hands->GetValue(hands->FindControl(ZYR_SYM("FaceButton1"))), 1.0f);
    EXPECT_EQ(hands->GetValue(hands->FindControl(ZYR_SYM("GestureFaceButton1"))), 1.0f);
    EXPECT_FALSE(Set().GetMotion()->IsConnected());
}
} // namespace
