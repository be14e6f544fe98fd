/*
 * Tests the map that turns device controls into actions, and the sync that fills such a map from
 * the GUI's devices and a JSON config. Most tests bind a key to a control index and a device slot,
 * set values on a fake device, call Update with the elapsed time and then query the key. Slots and
 * binding counts can be checked right after a change, while values and presses are read after an
 * Update. The sync test reaches the GUI side through a hook backed by globals.
 */
#include "engine/input_action_map.h"
#include "engine/input_action_sync.h"
#include "engine/input_devices.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>

namespace NZyrEngine
{
namespace
{
// A device whose controls read fixed values, named by a kind symbol; connected and active unless told otherwise.
class CValueDevice : public CInputDevice
{
public:
    explicit CValueDevice(CSymbol64 kind = kGamepadDeviceName) : CInputDevice(kind, 0) {}
    bool IsConnected() const override { return true; }
    // Any index outside the four values reads 0, which lets a test bind controls up to 31 without
    // storage for them.
    f32 GetValue(i32 index) const override { return index >= 0 && index < 4 ? values[index] : 0.0f; }
    // One flag answers for all controls of the device.
    bool IsActive(i32) const override { return active; }
    // Looks the name up in the table of the device's kind, so real control names from a config
    // resolve here. An unknown kind or name gives -1.
    i32 FindControl(CSymbol64 control) const override
    {
        const CInputSymbolTable* table = GetInputKindTable(m_deviceName);
        return table != nullptr ? table->Find(control) : -1;
    }
    f32 values[4] = {};
    bool active = true;
};

constexpr CSymbol64 kJump(7);
constexpr CSymbol64 kMove(3);

// The two limits differ at the edge: a magnitude of exactly 0.4 counts as pressed but has sign 0,
// while 0.41 has sign 1. The value itself is passed through even below the limit, so 0.3999 reads
// back unchanged.
TEST(InputActionMap, AnActionIsActiveFromFourTenthsEitherWay)
{
    struct SCase
    {
        f32 value;
        bool pressed;
        i32 sign;
    };
    const SCase cases[] = {{0.4f, true, 0},      {0.3999f, false, 0}, {-0.4f, true, 0},
                           {-0.3999f, false, 0}, {0.41f, true, 1},    {-1.0f, true, -1}};
    for (const SCase& c : cases)
    {
        // A fresh map for each case, because a press is only reported on the change from inactive
        // to active.
        CValueDevice pad;
        CInputActionMap map(&pad);
        ASSERT_TRUE(map.Bind(kJump, 0, 0));
        pad.values[0] = c.value;
        map.Update(1000);
        EXPECT_EQ(map.WasPressed(kJump), c.pressed) << c.value;
        EXPECT_EQ(map.HeldFor(kJump, 1), c.pressed) << c.value;
        EXPECT_EQ(map.GetAxisSign(kJump), c.sign) << c.value;
        EXPECT_EQ(map.GetValue(kJump), c.value);
    }
}

TEST(InputActionMap, TheLargestMagnitudeWinsAndATieTakesTheLaterBinding)
{
    CValueDevice a;
    CValueDevice b;
    CInputActionMap map(&a);
    const u64 second = map.AddDevice(&b, false);
    map.Bind(kMove, 0, 0);
    map.Bind(kMove, 1, second);
    map.Bind(kMove, 1, second);
    EXPECT_EQ(map.CountBindings(kMove), 2u) << "the same binding twice is one binding";
    // Magnitudes decide but the sign is kept: 0.8 beats 0.5, so the result is -0.8. With b at 0.8
    // the magnitudes tie and the later binding gives +0.8.
    a.values[0] = -0.8f;
    b.values[1] = 0.5f;
    map.Update(1000);
    EXPECT_FLOAT_EQ(map.GetValue(kMove), -0.8f);
    EXPECT_EQ(map.GetAxisSign(kMove), -1);
    b.values[1] = 0.8f;
    map.Update(1000);
    EXPECT_FLOAT_EQ(map.GetValue(kMove), 0.8f);
    EXPECT_EQ(map.GetValue(kJump), 0.0f) << "a key the map does not hold";
    EXPECT_FALSE(map.WasPressed(kJump));
}

TEST(InputActionMap, PressedAndReleasedLastOneUpdate)
{
    CValueDevice pad;
    CInputActionMap map(&pad);
    map.Bind(kJump, 0, 0);
    pad.values[0] = 1.0f;
    map.Update(16000);
    EXPECT_TRUE(map.WasPressed(kJump));
    // The update that sees the press already counts its own time, so one step of 16000 gives 16000
    // held and two give 32000, with the limit inclusive.
    EXPECT_TRUE(map.HeldFor(kJump, 16000));
    map.Update(16000);
    EXPECT_FALSE(map.WasPressed(kJump));
    EXPECT_TRUE(map.HeldFor(kJump, 32000));
    EXPECT_FALSE(map.HeldFor(kJump, 32001));
    pad.values[0] = 0.0f;
    map.Update(16000);
    EXPECT_TRUE(map.WasReleased(kJump));
    EXPECT_FALSE(map.HeldFor(kJump, 1));
    map.Update(16000);
    EXPECT_FALSE(map.WasReleased(kJump));
}

TEST(InputActionMap, ANewBindingOnAHeldControlReportsNoPress)
{
    CValueDevice pad;
    // The value is set before Bind, unlike in the tests above, so the control is already down when
    // it is bound. That hides the press, but the holding time still counts from the first update.
    pad.values[2] = 1.0f;
    CInputActionMap map(&pad);
    map.Bind(kJump, 2, 0);
    map.Update(1000);
    EXPECT_FALSE(map.WasPressed(kJump));
    EXPECT_TRUE(map.HeldFor(kJump, 1000));
}

TEST(InputActionMap, CompactingMovesTheLastSlotIntoTheGap)
{
    CValueDevice a;
    CValueDevice b;
    CValueDevice c;
    CInputActionMap map;
    EXPECT_EQ(map.AddDevice(&a, true), 0u);
    EXPECT_EQ(map.AddDevice(&b, true), 1u);
    EXPECT_EQ(map.AddDevice(&c, true), 2u);
    EXPECT_EQ(map.AddDevice(&b, true), 1u) << "reuse finds the device";
    map.Bind(kJump, 0, 0);
    map.Bind(kJump, 1, 2);
    c.values[1] = 0.5f;
    // The slots are a, b, c. Taking out a with compacting moves c from slot 2 to slot 0 and leaves
    // b in slot 1, and c's binding has to be renumbered from 2 to 0 with it.
    map.RemoveDevice(&a, true);
    ASSERT_EQ(map.GetDevices().size(), 2u);
    EXPECT_EQ(map.GetDevices()[0].device, &c);
    EXPECT_EQ(map.GetDevices()[1].device, &b);
    EXPECT_EQ(map.CountBindings(kJump), 1u) << "a's binding went";
    // A step of zero time still reads the controls.
    map.Update(0);
    EXPECT_FLOAT_EQ(map.GetValue(kJump), 0.5f) << "c's binding names slot 0";

    // Without compacting the slot stays behind, empty, so the other slots keep their numbers.
    map.RemoveDevice(&b, false);
    EXPECT_EQ(map.GetDevices()[1].device, nullptr);
    EXPECT_EQ(map.AddDevice(&a, true), 1u) << "the empty slot is filled";
    // Setting a slot past the end grows the list: slot 4 makes five entries, with empty ones
    // between.
    map.SetDevice(&b, 4);
    EXPECT_EQ(map.GetDevices().size(), 5u);
    EXPECT_EQ(map.GetDevices()[3].device, nullptr);
}

TEST(InputActionMap, AThirtyThirdBindingIsRefused)
{
    CValueDevice pad;
    CInputActionMap map(&pad);
    for (i32 control = 0; control < 32; ++control)
        ASSERT_TRUE(map.Bind(kJump, control, 0));
    pad.values[1] = 0.6f;
    map.Update(0);
    // A refusal must leave the action whole. Control 1 is the only bound one that is not 0, so 0.6
    // has to survive.
    EXPECT_FALSE(map.Bind(kJump, 40, 0));
    EXPECT_EQ(map.CountBindings(kJump), 32u);
    map.Update(0);
    EXPECT_FLOAT_EQ(map.GetValue(kJump), 0.6f) << "the action reads as before";
}

TEST(InputActionMap, KeysStaySortedWhateverTheBindingOrder)
{
    CValueDevice pad;
    CInputActionMap map(&pad);
    // The second key is near the top of the unsigned range and would sort below 0 if compared as
    // signed. Controls go round in fours, so 900 and 0 both read control 0, and 42 reads control
    // 3.
    const u64 keys[] = {900, 3, ~0ull - 1, 42, 0};
    for (u32 i = 0; i < 5; ++i)
        map.Bind(CSymbol64(keys[i]), static_cast<i32>(i % 4), 0);
    pad.values[0] = 0.5f;
    pad.values[3] = -0.7f;
    map.Update(0);
    EXPECT_FLOAT_EQ(map.GetValue(CSymbol64(900)), 0.5f);
    EXPECT_FLOAT_EQ(map.GetValue(CSymbol64(42)), -0.7f);
    EXPECT_FLOAT_EQ(map.GetValue(CSymbol64(0)), 0.5f);
    // 41 falls between two held keys, so the search must not settle for a neighbour.
    EXPECT_EQ(map.GetValue(CSymbol64(41)), 0.0f);
}

TEST(InputActionMap, ConsumeHeldForRestartsTheHoldingTime)
{
    CValueDevice pad;
    CInputActionMap map(&pad);
    map.Bind(kJump, 0, 0);
    pad.values[0] = 1.0f;
    map.Update(300000);
    // A failed call leaves the time alone, so the next update reaches 600000 and passes. Success
    // restarts the count, and another 500000 is needed.
    EXPECT_FALSE(map.ConsumeHeldFor(kJump, 500000));
    map.Update(300000);
    EXPECT_TRUE(map.ConsumeHeldFor(kJump, 500000));
    EXPECT_FALSE(map.ConsumeHeldFor(kJump, 500000)) << "the time restarted";
    map.Update(500000);
    EXPECT_TRUE(map.ConsumeHeldFor(kJump, 500000));
    EXPECT_FALSE(map.ConsumeHeldFor(kMove, 0)) << "a key the map does not hold";
}

TEST(InputActionMap, HoldThresholdRangeAndGroupMask)
{
    CValueDevice pad;
    CInputActionMap map(&pad);
    map.Bind(kJump, 0, 0);
    map.Bind(kMove, 1, 0);
    map.SetHoldThreshold(kJump, 100000);
    map.SetRange(kMove, 0.5f, 0.9f);
    pad.values[0] = 1.0f;
    pad.values[1] = 0.95f;
    // At 50000 of the required 100000 the jump reads as 0. The second update reaches the threshold
    // exactly, and the press is reported then, not when the control went down.
    map.Update(50000);
    EXPECT_EQ(map.GetValue(kJump), 0.0f) << "not held yet";
    EXPECT_FALSE(map.WasPressed(kJump));
    EXPECT_EQ(map.GetValue(kMove), 0.0f) << "outside the range";
    map.Update(50000);
    EXPECT_EQ(map.GetValue(kJump), 1.0f);
    EXPECT_TRUE(map.WasPressed(kJump));
    pad.values[1] = 0.6f;
    map.Update(0);
    EXPECT_FLOAT_EQ(map.GetValue(kMove), 0.6f);

    // Mask 2 shares no bit with the device's initial word, so its controls are skipped; word 3 has
    // that bit set.
    map.SetGroupMask(2);
    map.Update(0);
    EXPECT_EQ(map.GetValue(kMove), 0.0f) << "the device's group is not read";
    pad.SetLayerWord(3);
    map.Update(0);
    EXPECT_FLOAT_EQ(map.GetValue(kMove), 0.6f);
}

TEST(InputActionMap, BindingsActiveOnlyWhileEveryBoundControlIsActive)
{
    CValueDevice a;
    CValueDevice b;
    CInputActionMap map(&a);
    map.Bind(kJump, 0, 0);
    // AddDevice returns slot 1 here, so the action has one control on each device and a single
    // inactive one is enough to fail the check.
    map.Bind(kJump, 0, map.AddDevice(&b, false));
    map.Update(0);
    EXPECT_TRUE(map.AreBindingsActive(kJump));
    b.active = false;
    map.Update(0);
    EXPECT_FALSE(map.AreBindingsActive(kJump));
}

TEST(InputActionMap, AutoRepeatPressesAgainAfterTheDelay)
{
    CValueDevice pad;
    CInputActionMap map(&pad);
    map.Bind(kJump, 0, 0);
    map.Bind(kMove, 1, 0);
    map.SetRepeat(300000.0f, 100000.0f, 1.0f);
    pad.values[0] = 1.0f;
    pad.values[1] = 1.0f;
    map.Update(100000);
    EXPECT_TRUE(map.WasPressed(kJump));
    map.Update(100000);
    map.Update(100000);
    EXPECT_FALSE(map.WasPressed(kJump));
    // The fourth step brings the held time to 400000, past the delay of 300000. Either key is
    // accepted, since one repeat in this update is enough.
    map.Update(100000);
    EXPECT_TRUE(map.WasPressed(kMove) || map.WasPressed(kJump)) << "the first action past the delay repeats";
}

// The GUI's side of SyncDevices for the tests.
CInputActionMap* g_guiMap = nullptr;
bool g_mouseOn = false;
// The hook takes plain function pointers, so the lambdas cannot capture and read globals instead.
// The map is the same for any argument.
const SInputGuiHook kHook = {[](u64) { return g_guiMap; }, []() { return g_mouseOn; }};

TEST(InputActionSync, DevicesFollowTheGuiMapAndBindFromTheControls)
{
    // "fly" is missing from the action names and "Nope" is no control, so both entries must be
    // skipped without harm to the others.
    const char* text = R"({"controls": {
        "gamepad": [["jump", "FaceButton1"], ["move", "LeftAnalogX"], ["fly", "FaceButton2"], ["jump", "Nope"]],
        "mouse": [["move", "XAxis"]]}})";
    CJson config;
    ASSERT_EQ(config.ParseText(text, std::strlen(text)), kOk);
    // An action's key in the player map is its index here: move is 0 and jump is 1.
    const CSymbol64 actionNames[] = {ZYR_SYM("move"), ZYR_SYM("jump")};

    CValueDevice pad(kGamepadDeviceName);
    CValueDevice mouse(kMouseDeviceName);
    // The same kind as pad but another object, so matching by kind alone would wrongly keep it.
    CValueDevice stale(kGamepadDeviceName);
    CInputActionMap gui;
    gui.AddDevice(&pad, true);
    gui.AddDevice(&mouse, true);
    CInputActionMap player;
    player.AddDevice(&stale, true);
    player.AddDevice(&mouse, true);

    SyncDevices(player, 0, config, "controls", actionNames, 2);
    EXPECT_EQ(player.GetDevices().size(), 2u) << "without the GUI's hook nothing happens";

    g_guiMap = &gui;
    g_mouseOn = false;
    SetInputGuiHook(&kHook);
    SyncDevices(player, 0, config, "controls", actionNames, 2);
    ASSERT_EQ(player.GetDevices().size(), 1u) << "the stale pad and, with the mouse flag clear, the mouse go";
    EXPECT_EQ(player.GetDevices()[0].device, &pad);
    EXPECT_EQ(player.CountBindings(CSymbol64(1)), 1u) << "jump: FaceButton1; the unknown control is skipped";
    EXPECT_EQ(player.CountBindings(CSymbol64(0)), 1u) << "move: LeftAnalogX; the unknown action is skipped";
    pad.values[0] = 0.75f;
    player.Update(0);
    EXPECT_FLOAT_EQ(player.GetValue(CSymbol64(0)), 0.75f);

    // With the flag set the mouse joins in slot 1 and its XAxis becomes the second binding of
    // move.
    g_mouseOn = true;
    SyncDevices(player, 0, config, "controls", actionNames, 2);
    ASSERT_EQ(player.GetDevices().size(), 2u);
    EXPECT_EQ(player.GetDevices()[1].device, &mouse);
    EXPECT_EQ(player.CountBindings(CSymbol64(0)), 2u);
    SetInputGuiHook(nullptr);
    g_guiMap = nullptr;
}
} // namespace
} // namespace NZyrEngine
