#include "engine/input_action_map.h"
#include "engine/input_devices.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
// A gamepad whose controls read fixed values; connected unless told otherwise.
class CValueDevice : public CInputDevice
{
public:
    CValueDevice() : CInputDevice(kGamepadDeviceName, 0) {}
    bool IsConnected() const override { return connected; }
    f32 GetValue(i32 index) const override { return index >= 0 && index < 4 ? values[index] : 0.0f; }
    f32 values[4] = {};
    bool connected = true;
};

constexpr CSymbol64 kJump = ZYR_SYM("jump");
constexpr CSymbol64 kMove = ZYR_SYM("move");

TEST(InputActionMap, AnActionTakesTheBoundValueLargestInMagnitudeOfConnectedDevices)
{
    CValueDevice a;
    CValueDevice b;
    CInputActionMap map(&a);
    const u64 second = map.AddDevice(&b, true);
    EXPECT_EQ(second, 1u);
    map.AddBinding(kMove, 0, 0);
    map.AddBinding(kMove, 1, second);
    a.values[0] = 0.25f;
    b.values[1] = -0.75f;
    map.Update(1000);
    EXPECT_FLOAT_EQ(map.GetValue(kMove), -0.75f);
    b.connected = false;
    map.Update(1000);
    EXPECT_FLOAT_EQ(map.GetValue(kMove), 0.25f);
    EXPECT_FLOAT_EQ(map.GetValue(kJump), 0.0f) << "no bindings";
}

TEST(InputActionMap, RemovingWithCompactionMovesLaterDevicesAndTheirBindingsDown)
{
    CValueDevice a;
    CValueDevice b;
    CInputActionMap map;
    map.AddDevice(&a, true);
    map.AddDevice(&b, true);
    map.AddBinding(kMove, 0, 1);
    b.values[0] = 0.5f;
    map.RemoveDevice(&a, true);
    ASSERT_EQ(map.GetDevices().size(), 1u);
    map.Update(0);
    EXPECT_FLOAT_EQ(map.GetValue(kMove), 0.5f);
    map.RemoveDevice(&b, false);
    ASSERT_EQ(map.GetDevices().size(), 1u);
    EXPECT_EQ(map.GetDevices()[0].device, nullptr);
    EXPECT_EQ(map.AddDevice(&a, false), 0u) << "a freed entry is reused";
}

TEST(InputActionMap, HeldForAndRepeatsFollowTheHoldingTime)
{
    CValueDevice pad;
    CInputActionMap map(&pad);
    map.AddBinding(kJump, 2, 0);
    pad.values[2] = 1.0f;
    map.Update(500000);
    EXPECT_FLOAT_EQ(map.HeldFor(kJump), 0.0f) << "went down in this update";
    EXPECT_TRUE(map.ConsumeRepeat(kJump, 0.5f, 0.1f));
    EXPECT_FALSE(map.ConsumeRepeat(kJump, 0.5f, 0.1f)) << "the press is consumed";
    map.Update(400000);
    EXPECT_FALSE(map.ConsumeRepeat(kJump, 0.5f, 0.1f));
    map.Update(100000);
    EXPECT_FLOAT_EQ(map.HeldFor(kJump), 0.5f);
    EXPECT_TRUE(map.ConsumeRepeat(kJump, 0.5f, 0.1f)) << "after the delay";
    EXPECT_FALSE(map.ConsumeRepeat(kJump, 0.5f, 0.1f));
    map.Update(250000);
    EXPECT_TRUE(map.ConsumeRepeat(kJump, 0.5f, 0.1f));
    EXPECT_TRUE(map.ConsumeRepeat(kJump, 0.5f, 0.1f)) << "two intervals passed";
    EXPECT_FALSE(map.ConsumeRepeat(kJump, 0.5f, 0.1f));
    pad.values[2] = 0.0f;
    map.Update(1000);
    EXPECT_FLOAT_EQ(map.HeldFor(kJump), 0.0f);
    EXPECT_FALSE(map.ConsumeRepeat(kJump, 0.5f, 0.1f));
}
TEST(InputActionMap, PressesAndAxisSignsCountFromFourTenths)
{
    struct SCase
    {
        f32 before;
        f32 now;
        bool pressed;
        i32 sign;
    };
    const SCase cases[] = {
        {0.0f, 0.39f, false, 0},  {0.0f, 0.4f, true, 0},    {0.0f, 0.41f, true, 1},   {0.0f, -0.41f, true, -1},
        {0.39f, 0.4f, true, 0},   {0.5f, 0.9f, false, 1},   {-0.5f, 0.5f, false, 1},  {0.9f, 0.1f, false, 0},
    };
    for (const SCase& c : cases)
    {
        CValueDevice pad;
        CInputActionMap map(&pad);
        map.AddBinding(kJump, 0, 0);
        pad.values[0] = c.before;
        map.Update(1000);
        pad.values[0] = c.now;
        map.Update(1000);
        EXPECT_EQ(map.WasPressed(kJump), c.pressed) << c.before << " -> " << c.now;
        EXPECT_EQ(map.GetAxisSign(kJump), c.sign) << c.now;
    }
    CInputActionMap empty;
    EXPECT_FALSE(empty.WasPressed(kJump));
    EXPECT_EQ(empty.GetAxisSign(kJump), 0);
}

// A device whose controls are found by name: "a" is index 2, anything else is missing.
class CNamedDevice : public CValueDevice
{
public:
    i32 FindControl(CSymbol64 control) const override { return control == ZYR_SYM("a") ? 2 : -1; }
};

TEST(InputActionMap, BindControlReusesTheDevicesEntryAndOnlyMaskedDevicesAreRead)
{
    CValueDevice other;
    CNamedDevice named;
    CInputActionMap map;
    map.AddDevice(&other, true);
    map.RemoveDevice(&other, false);
    EXPECT_EQ(map.BindControl(kJump, &named, ZYR_SYM("a")), 0u) << "takes the freed entry";
    EXPECT_EQ(map.BindControl(kMove, &named, ZYR_SYM("missing")), 0u) << "finds its own entry";
    ASSERT_EQ(map.GetDevices().size(), 1u);
    named.values[2] = 0.75f;
    map.Update(1000);
    EXPECT_FLOAT_EQ(map.GetValue(kJump), 0.75f);
    EXPECT_FLOAT_EQ(map.GetValue(kMove), 0.0f) << "a missing control reads nothing";
    map.SetDeviceMask(2);
    map.Update(1000);
    EXPECT_FLOAT_EQ(map.GetValue(kJump), 0.0f) << "the device's word 1 shares no bit with mask 2";
    map.ClearBindings();
    map.SetDeviceMask(1);
    map.Update(1000);
    EXPECT_FLOAT_EQ(map.GetValue(kJump), 0.0f);
}

TEST(InputActionMap, WasPressedOnlyInTheUpdateThatTookTheActionDown)
{
    CValueDevice pad;
    CInputActionMap map(&pad);
    map.AddBinding(kJump, 1, 0);
    map.Update(1000);
    EXPECT_FALSE(map.WasPressed(kJump));
    pad.values[1] = 1.0f;
    map.Update(1000);
    EXPECT_TRUE(map.WasPressed(kJump));
    map.Update(1000);
    EXPECT_FALSE(map.WasPressed(kJump)) << "still held";
    pad.values[1] = 0.0f;
    map.Update(1000);
    pad.values[1] = -0.5f;
    map.Update(1000);
    EXPECT_TRUE(map.WasPressed(kJump)) << "down again";
    EXPECT_FALSE(map.WasPressed(kMove));
}
} // namespace
} // namespace NZyrEngine
