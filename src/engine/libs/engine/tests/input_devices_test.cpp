#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/input_devices.h"
#include "engine/tests/engine_test_support.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
// One device kind of the manager: its name, its count and its accessor.
struct SDeviceKind
{
    const char* name;
    const char* kindText;
    u32 count;
    CInputDevice* (*get)(CInputDeviceManager&, u32);
    // The platform slot, or 0 for a kind that has none.
    i64 (*platformSlot)(CInputDevice*);
};

const std::vector<SDeviceKind>& DeviceKinds()
{
    static const std::vector<SDeviceKind> kinds = {
        {"Gamepad", "gamepad", 8, [](CInputDeviceManager& m, u32 i) -> CInputDevice* { return m.GetGamepad(i); },
         [](CInputDevice* d) -> i64 { return static_cast<CGamepadInputDevice*>(d)->GetPlatformSlot(); }},
        {"Keyboard", "keyboard", 8, [](CInputDeviceManager& m, u32 i) -> CInputDevice* { return m.GetKeyboard(i); },
         [](CInputDevice* d) -> i64 { return static_cast<CKeyboardInputDevice*>(d)->GetPlatformSlot(); }},
        {"Mouse", "mouse", 8, [](CInputDeviceManager& m, u32 i) -> CInputDevice* { return m.GetMouse(i); },
         [](CInputDevice* d) -> i64 { return static_cast<CMouseInputDevice*>(d)->GetPlatformSlot(); }},
        {"TouchPad", "touchpad", 2, [](CInputDeviceManager& m, u32 i) -> CInputDevice* { return m.GetTouchPad(i); },
         [](CInputDevice* d) -> i64 { return static_cast<CTouchPadInputDevice*>(d)->GetPlatformSlot(); }},
        {"Motion", "motion", 1,
         [](CInputDeviceManager& m, u32 i) -> CInputDevice* { return i == 0 ? m.GetMotion() : nullptr; },
         [](CInputDevice* d) -> i64 { return static_cast<CMotionInputDevice*>(d)->GetPlatformSlot(); }},
        {"MC", "mc", 8, [](CInputDeviceManager& m, u32 i) -> CInputDevice* { return m.GetMotionController(i); },
         [](CInputDevice*) -> i64 { return -1; }},
    };
    return kinds;
}

std::vector<std::string> ConnectedNames(const CInputDeviceManager& manager)
{
    std::vector<std::string> names;
    for (CInputDevice* device : manager.GetConnectedDevices())
        names.push_back(std::string(InputDeviceKindName(device->GetDeviceName())) + " " +
                        std::to_string(device->GetDeviceIndex()));
    return names;
}

TEST(InputDevicesTest, AConstructedManagerHoldsEveryDeviceUnboundAndAllocatesNothing)
{
    CTestAllocator allocator;
    std::unique_ptr<CInputDeviceManager> manager;
    {
        CAllocatorScope scope(&allocator);
        manager = std::make_unique<CInputDeviceManager>();
    }
    EXPECT_EQ(allocator.Calls(), 0u);
    EXPECT_TRUE(manager->GetConnectedDevices().IsEmpty());
    EXPECT_TRUE(manager->GetLayerDevices().IsEmpty());
    EXPECT_EQ(manager->GetLayerDevices().expand, 32u);
    EXPECT_EQ(manager->CountConnectedMotionControllers(), 0u);

    for (const SDeviceKind& kind : DeviceKinds())
    {
        for (u32 i = 0; i < kind.count; ++i)
        {
            CInputDevice* device = kind.get(*manager, i);
            ASSERT_NE(device, nullptr) << kind.name << " " << i;
            EXPECT_EQ(device->GetDeviceName(), CSymbol64(NSymbolDetail::HashConst(kind.name, CSymbol64::kEmpty)))
                << kind.name;
            EXPECT_TRUE(device->GetInstanceName().IsEmpty()) << kind.name;
            EXPECT_EQ(device->GetDeviceIndex(), kInputDeviceUnbound) << kind.name;
            EXPECT_EQ(device->GetLayerWord(), 1u) << kind.name;
            EXPECT_EQ(kind.platformSlot(device), -1) << kind.name;
            EXPECT_FALSE(device->IsConnected()) << kind.name;
            EXPECT_FALSE(device->IsActive()) << kind.name;
            EXPECT_EQ(device->GetControlCount(), 0u) << kind.name;
            EXPECT_EQ(device->FindControl(ZYR_SYM("button_a")), -1) << kind.name;
            EXPECT_TRUE(device->GetControlSymbol(0).IsEmpty()) << kind.name;
            EXPECT_EQ(InputDeviceKindName(device->GetDeviceName()), std::string(kind.kindText)) << kind.name;
        }
        // A device past the kind's fixed count cannot be had.
        EXPECT_EQ(kind.get(*manager, kind.count), nullptr) << kind.name;
    }
    EXPECT_EQ(manager->GetTouchPad(1)->GetPlatformWord(), -1);
    // Every gamepad control value reads 0, and so does an index the gamepad does not have.
    for (u32 pad = 0; pad < kGamepadDeviceCount; ++pad)
        for (i32 index = -1; index <= static_cast<i32>(kGamepadControlValueCount); ++index)
            EXPECT_EQ(manager->GetGamepad(pad)->GetValue(index), 0.0f) << pad << " " << index;

    CAllocatorScope scope(&allocator);
    manager.reset();
    EXPECT_EQ(allocator.Calls(), 0u);
}

TEST(InputDevicesTest, KindTextsAreKnownOnlyForTheSixDeviceNames)
{
    EXPECT_EQ(InputDeviceKindName(ZYR_SYM("Joystick")), nullptr);
    EXPECT_EQ(InputDeviceKindName(CSymbol64()), nullptr);
    EXPECT_STREQ(InputDeviceKindName(kMotionControllerDeviceName), "mc");
}

TEST(InputDevicesTest, ABoundDeviceIsConnectedUntilUnboundButTheMotionDeviceNeverIs)
{
    CInputDeviceManager manager;
    CInputDevice* mouse = manager.GetMouse(5);
    mouse->SetDeviceIndex(12);
    EXPECT_EQ(mouse->GetDeviceIndex(), 12);
    EXPECT_TRUE(mouse->IsConnected());
    mouse->SetDeviceIndex(kInputDeviceUnbound);
    EXPECT_FALSE(mouse->IsConnected());

    CInputDevice* motion = manager.GetMotion();
    for (const i64 index : {kInputDeviceUnbound, i64{0}, i64{3}})
    {
        motion->SetDeviceIndex(index);
        EXPECT_FALSE(motion->IsConnected()) << index;
    }
}

TEST(InputDevicesTest, RefreshListsTheConnectedDevicesInItsVisitOrderAndForgetsTheOldList)
{
    CInputDeviceManager manager;
    manager.GetTouchPad(1)->SetDeviceIndex(1);
    manager.GetMouse(3)->SetDeviceIndex(3);
    manager.GetKeyboard(0)->SetDeviceIndex(0);
    manager.GetGamepad(7)->SetDeviceIndex(7);
    manager.GetGamepad(2)->SetDeviceIndex(2);
    manager.GetMotionController(6)->SetDeviceIndex(6);
    manager.GetMotionController(1)->SetDeviceIndex(1);
    manager.GetMotion()->SetDeviceIndex(0);

    manager.Refresh();
    const std::vector<std::string> expected = {"mc 1",       "mc 6",    "gamepad 2", "gamepad 7",
                                               "keyboard 0", "mouse 3", "touchpad 1"};
    EXPECT_EQ(ConnectedNames(manager), expected);
    EXPECT_EQ(manager.CountConnectedMotionControllers(), 2u);

    // A device that went away leaves the list at the next refresh; nothing is listed twice.
    manager.GetGamepad(2)->SetDeviceIndex(kInputDeviceUnbound);
    manager.GetMotionController(1)->SetDeviceIndex(kInputDeviceUnbound);
    manager.Refresh();
    const std::vector<std::string> after = {"mc 6", "gamepad 7", "keyboard 0", "mouse 3", "touchpad 1"};
    EXPECT_EQ(ConnectedNames(manager), after);
    EXPECT_EQ(manager.CountConnectedMotionControllers(), 1u);
    EXPECT_TRUE(manager.GetLayerDevices().IsEmpty());
}

// A device whose reads a test can count.
class CCountingDevice : public CInputDevice
{
public:
    CCountingDevice() : CInputDevice(kGamepadDeviceName, 0) {}
    void Update() override { ++updates; }
    int updates = 0;
};

TEST(InputDevicesTest, TheWindowUpdateOfTheBaseDeviceReadsAsThePlainUpdate)
{
    CCountingDevice device;
    CInputDevice& base = device;
    int window = 0;
    base.UpdateWithWindow(&window);
    base.UpdateWithWindow(nullptr);
    EXPECT_EQ(device.updates, 2);
}

class InputDevicesEngineTest : public CErrorDbTest
{
};

TEST_F(InputDevicesEngineTest, InitCreatesAndPublishesTheManagerAndShutdownDestroysIt)
{
    ASSERT_EQ(GetInputDeviceManager(), nullptr);
    CEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    CInputDeviceManager* manager = GetInputDeviceManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->GetConnectedDevices().IsEmpty());
    EXPECT_EQ(manager->GetGamepad(0)->GetDeviceIndex(), kInputDeviceUnbound);
    EXPECT_EQ(engine.Shutdown(), 0);
    EXPECT_EQ(GetInputDeviceManager(), nullptr);
}

TEST_F(InputDevicesEngineTest, EachFrameRefreshesTheManagerUnlessTheFeatureBitSaysNot)
{
    for (const u64 features : {u64{0}, kEngineFeatureNoInputRefresh})
    {
        CEngine engine;
        const SEngineSettings settings = TestSettings(0, features, false);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        CInputDeviceManager* manager = GetInputDeviceManager();
        ASSERT_NE(manager, nullptr);
        manager->GetKeyboard(4)->SetDeviceIndex(4);
        engine.RunFrameSteps();
        const std::vector<std::string> refreshed = {"keyboard 4"};
        EXPECT_EQ(ConnectedNames(*manager), features == 0 ? refreshed : std::vector<std::string>{}) << features;
        EXPECT_EQ(engine.Shutdown(), 0);
    }
}
} // namespace
