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
