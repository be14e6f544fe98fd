/*
 * The tests drive the input device set, its change registry and the engine's input link through
 * fake back-ends, so no real hardware is touched. A test sets which indexes are connected, polls
 * so that objects bind to them, and then feeds values through the registry or through an update.
 * The registry and back-ends are installed as globals, so each test that installs them also clears
 * them before they go away. The last two tests run a whole engine, first without a link and then
 * with one that supplies its own set.
 */
#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/input_device_set.h"
#include "engine/tests/engine_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
// Back-ends whose connected indexes and update results a test sets; every update is logged.
class CFakeBackends : public CInputBackends
{
public:
    void RefreshGamepads() override { log.push_back("refresh gamepads"); }
    void RefreshTouchPads() override { log.push_back("refresh touch pads"); }
    // The same result answers for every kind that goes through here, so a test that changes it
    // affects all of those devices at once. Keyboards take UpdateKeyboard instead, which neither
    // looks at result nor writes to the log.
    i32 Update(i32 kind, i64 index, void*) override
    {
        log.push_back("update " + std::to_string(kind) + " " + std::to_string(index));
        return result;
    }
    // The two words are a bit set of held keys, with key i at bit i % 64 of word i / 64. The read
    // succeeds whatever result holds.
    i32 UpdateKeyboard(i64, u64 (&keys)[2], void*) override
    {
        keys[0] = keyWords[0];
        keys[1] = keyWords[1];
        return kInputUpdateRead;
    }
    void SetCooperativeWindow(i32, i64, void*, bool) override {}
    void SetGamepadVibration(i64 index, f32 low, f32 high) override
    {
        log.push_back("vibrate " + std::to_string(index) + " " + std::to_string(low) + " " + std::to_string(high));
    }
    bool IsGamepadPresent(i64) override { return true; }
    // Indexes 0 to 3 report XInput and 4 upwards report the other family, so a test can tell from
    // the family which index was asked for.
    u32 GetGamepadFamily(i64 index) override { return index < 4 ? kGamepadFamilyXInput : kGamepadFamilyOther; }
    void SetGamepadConnectionCallback(GamepadConnectionCallback, void*) override {}

    i32 result = kInputUpdateRead;
    u64 keyWords[2] = {};
    std::vector<std::string> log;
};

// A set with its registry and fake back-ends installed for the test's life.
class CInputSetTest : public ::testing::Test
{
protected:
    // The registry and back-ends go in before the set is built, so the set finds both in place
    // from its construction on.
    void SetUp() override
    {
        SetInputChangeRegistry(&registry);
        SetInputBackends(&backends);
        set = std::make_unique<CInputDeviceSet>();
    }
    // Teardown runs in the reverse order of SetUp: the set is destroyed while the registry and
    // back-ends it used are still installed, and only then are the global pointers cleared.
    void TearDown() override
    {
        set.reset();
        SetInputBackends(nullptr);
        SetInputChangeRegistry(nullptr);
    }
    // Indexes come back in the order of the active list, not sorted. The tests compare that order
    // too, so sorting here would hide it.
    std::vector<i64> ActiveGamepads() const
    {
        std::vector<i64> indexes;
        for (CInputDevice* device : set->GetActiveDevices())
            if (device->GetDeviceName() == kGamepadDeviceName)
                indexes.push_back(device->GetDeviceIndex());
        return indexes;
    }

    CInputChangeRegistry registry;
    CFakeBackends backends;
    // Declared after the registry and back-ends, so even without TearDown it would be destroyed
    // before them.
    std::unique_ptr<CInputDeviceSet> set;
};

// Each row names a kind, its text, the size of its table, and one control with its expected
// position, where -1 means the table lacks it. The two -1 rows use a control that belongs to
// another kind and a key that the keyboard table does not list.
TEST(InputControls, TablesFindEveryControlByItsNameAndNothingElse)
{
    struct SCase
    {
        CSymbol64 kind;
        const char* text;
        u32 count;
        CSymbol64 control;
        i32 index;
    };
    const SCase cases[] = {
        {kGamepadDeviceName, "gamepad", 36, ZYR_SYM("TouchPadY0"), 35},
        {kKeyboardDeviceName, "keyboard", 105, ZYR_SYM("F11"), 55},
        {kKeyboardDeviceName, "keyboard", 105, ZYR_SYM("Numpad0"), 94},
        {kKeyboardDeviceName, "keyboard", 105, ZYR_SYM("Escape"), 44},
        {kMouseDeviceName, "mouse", 11, ZYR_SYM("ExtraButton2"), 10},
        {kTouchPadDeviceName, "touchpad", 54, ZYR_SYM("Pressure8"), 53},
        {kTouchPadDeviceName, "touchpad", 54, ZYR_SYM("ID1"), 6},
        {kMotionDeviceName, "motion", 10, ZYR_SYM("OrientationW"), 9},
        {kMotionControllerDeviceName, "mc", 26, ZYR_SYM("GestureRightIndexPoint"), 25},
        {kGamepadDeviceName, "gamepad", 36, ZYR_SYM("Pressure8"), -1},
        {kKeyboardDeviceName, "keyboard", 105, ZYR_SYM("F13"), -1},
    };
    for (const SCase& c : cases)
    {
        const CInputSymbolTable* table = GetInputKindTable(c.kind);
        ASSERT_NE(table, nullptr) << c.text;
        EXPECT_STREQ(GetInputKindText(c.kind), c.text);
        EXPECT_EQ(table->Count(), c.count) << c.text;
        EXPECT_EQ(table->Find(c.control), c.index) << c.text << " " << c.index;
        // Every position gives back its own symbol.
        for (i32 i = 0; i < static_cast<i32>(c.count); ++i)
            ASSERT_EQ(table->Find(table->At(i)), i) << c.text << " " << i;
        // One past the last position gives the empty symbol rather than reading beyond the table.
        EXPECT_TRUE(table->At(static_cast<i32>(c.count)).IsEmpty());
    }
    EXPECT_EQ(GetInputKindTable(ZYR_SYM("Joystick")), nullptr);
    EXPECT_EQ(GetInputKindText(CSymbol64()), nullptr);
}

TEST(InputChangeRegistry, DispatchReachesTheListenersOfTheChangesIndexInOrder)
{
    CInputChangeRegistry registry;
    // Static because the callback is a plain function pointer, so its lambda cannot capture a
    // local. It is cleared first because it outlives one run of the test.
    static std::vector<std::pair<u64, f32>> heard;
    heard.clear();
    // The change is dispatched with a null user, so the address noted here shows that the registry
    // fills in the user given at registration.
    const InputChangeCallback listen = [](const SInputChange& c)
    { heard.emplace_back(reinterpret_cast<u64>(c.user), c.value); };
    int first = 0;
    int second = 0;
    EXPECT_TRUE(registry.Register(listen, &first, 2, kInputChangeGamepad));
    EXPECT_TRUE(registry.Register(listen, &second, 2, kInputChangeGamepad));
    EXPECT_TRUE(registry.Register(listen, &second, 3, kInputChangeGamepad));
    EXPECT_FALSE(registry.Register(listen, &first, 2, 6)) << "no such code";
    // Index 2 has two listeners and index 3 has one, so exactly two calls are expected, first
    // before second.
    registry.Dispatch(SInputChange{kInputChangeGamepad, 0.5f, 2, 7, nullptr});
    const std::vector<std::pair<u64, f32>> expected = {{reinterpret_cast<u64>(&first), 0.5f},
                                                       {reinterpret_cast<u64>(&second), 0.5f}};
    EXPECT_EQ(heard, expected);
    registry.Dispatch(SInputChange{kInputChangeMouse, 0.5f, 2, 7, nullptr});
    EXPECT_EQ(heard.size(), 2u) << "another code's list";
    // Removal matches the index as well as the user: second stays registered at index 3, which
    // with first at index 2 leaves two listeners.
    registry.Unregister(listen, &second, 2, kInputChangeGamepad);
    EXPECT_EQ(registry.CountListeners(kInputChangeGamepad), 2u);
}

// An input listener is heard through the registry's mouse list at index 0, so registering fails
// until a registry is installed. Registering the same handler and context twice still leaves one
// entry, and one unregister removes it.
TEST(InputChangeRegistry, InputListenersHearTheSystemMouse)
{
    EXPECT_FALSE(RegisterInputListener([](const SInputEvent&, void*) {}, nullptr)) << "no registry";
    CInputChangeRegistry registry;
    SetInputChangeRegistry(&registry);
    static std::vector<std::pair<u64, f32>> heard;
    heard.clear();
    const InputEventHandler handler = [](const SInputEvent& event, void* context) {
        // The context is null and adds 0, so the noted number is the event's kind, which equals
        // the control of the change: 4 for the first dispatch.
        heard.emplace_back(event.kind + reinterpret_cast<u64>(context), event.value);
    };
    ASSERT_TRUE(RegisterInputListener(handler, nullptr));
    ASSERT_TRUE(RegisterInputListener(handler, nullptr));
    EXPECT_EQ(registry.CountListeners(kInputChangeMouse), 1u) << "the same pair once";
    registry.Dispatch(SInputChange{kInputChangeMouse, 320.0f, 0, 4, nullptr});
    // Mouse index 1 and then a gamepad at index 0: each differs from the system mouse in one
    // respect, and neither is heard.
    registry.Dispatch(SInputChange{kInputChangeMouse, 1.0f, 1, 6, nullptr});
    registry.Dispatch(SInputChange{kInputChangeGamepad, 1.0f, 0, 6, nullptr});
    EXPECT_EQ(heard, (std::vector<std::pair<u64, f32>>{{4, 320.0f}})) << "only the system mouse's changes";
    UnregisterInputListener(handler, nullptr);
    EXPECT_EQ(registry.CountListeners(kInputChangeMouse), 0u);
    registry.Dispatch(SInputChange{kInputChangeMouse, 1.0f, 0, 6, nullptr});
    EXPECT_EQ(heard.size(), 1u);
    // The registry is a local, so the global pointer has to be cleared before the test returns.
    SetInputChangeRegistry(nullptr);
}

TEST_F(CInputSetTest, AConstructedSetHoldsEveryObjectUnbound)
{
    struct SKind
    {
        u32 count;
        // The set has a separate getter for each kind; these lambdas bring them to one signature
        // so that a single loop can check them all.
        CInputDevice* (*get)(CInputDeviceSet&, u32);
    };
    const SKind kinds[] = {
        {8, [](CInputDeviceSet& s, u32 i) -> CInputDevice* { return s.GetGamepad(i); }},
        {8, [](CInputDeviceSet& s, u32 i) -> CInputDevice* { return s.GetKeyboard(i); }},
        {8, [](CInputDeviceSet& s, u32 i) -> CInputDevice* { return s.GetMouse(i); }},
        {2, [](CInputDeviceSet& s, u32 i) -> CInputDevice* { return s.GetTouchPad(i); }},
        {8, [](CInputDeviceSet& s, u32 i) -> CInputDevice* { return s.GetMotionController(i); }},
    };
    for (const SKind& kind : kinds)
    {
        for (u32 i = 0; i < kind.count; ++i)
        {
            CInputDevice* device = kind.get(*set, i);
            EXPECT_EQ(device->GetDeviceIndex(), kInputDeviceUnbound);
            EXPECT_TRUE(device->GetInstanceName().IsEmpty());
            EXPECT_EQ(device->GetLayerWord(), 1u);
            EXPECT_EQ(device->GetControlCount(), GetInputKindTable(device->GetDeviceName())->Count());
            // An index outside the controls reads as 0 instead of failing.
            EXPECT_EQ(device->GetValue(-1), 0.0f);
        }
        EXPECT_EQ(kind.get(*set, kind.count), nullptr);
    }
    // Listeners come with binding to an index, so a set that has not been polled has none.
    EXPECT_EQ(registry.CountListeners(kInputChangeGamepad), 0u);
}

TEST_F(CInputSetTest, TwelveConnectedPadsBindTheLowestEightIndexes)
{
    // 0xFFF connects pads 0 to 11, four more than the eight objects can hold. Pads 8 to 11 wait
    // until an object is free.
    backends.SetConnectedMask(kInputChangeGamepad, 0xFFF);
    set->PollInputDevices();
    EXPECT_EQ(ActiveGamepads(), (std::vector<i64>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(registry.CountListeners(kInputChangeGamepad), 8u);

    // Pad 2 goes while pad 8 waits: the lowest object that is not connected, the one that held index 2, takes 8.
    backends.SetConnectedMask(kInputChangeGamepad, 0xFFB);
    set->PollInputDevices();
    // Object 2 now holds index 8 but comes last: a pad bound in this poll follows those that were
    // already held.
    EXPECT_EQ(ActiveGamepads(), (std::vector<i64>{0, 1, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(set->GetGamepad(2)->GetDeviceIndex(), 8);
    EXPECT_EQ(registry.CountListeners(kInputChangeGamepad), 8u) << "the listener moved with the index";

    backends.SetConnectedMask(kInputChangeGamepad, 0x00F);
    set->PollInputDevices();
    // Pads 0 to 3 remain. Object 2 has lost pad 8 and is the lowest free object, so it takes the
    // waiting pad 2 and is again listed after the pads already held.
    EXPECT_EQ(ActiveGamepads(), (std::vector<i64>{0, 1, 3, 2}));
    // A pad that goes leaves its object out of the active list, holding its index, until the pad returns.
    backends.SetConnectedMask(kInputChangeGamepad, 0x00B);
    set->PollInputDevices();
    EXPECT_EQ(ActiveGamepads(), (std::vector<i64>{0, 1, 3}));
    EXPECT_EQ(set->GetGamepad(2)->GetDeviceIndex(), 2);
    backends.SetConnectedMask(kInputChangeGamepad, 0x00F);
    set->PollInputDevices();
    // Object 2 kept index 2 while its pad was away, so this poll binds nothing new and the pad
    // returns to its place between 1 and 3.
    EXPECT_EQ(ActiveGamepads(), (std::vector<i64>{0, 1, 2, 3}));
    EXPECT_EQ(backends.log.front(), "refresh gamepads");
}

TEST_F(CInputSetTest, ChangesReachTheObjectOfTheirIndexOnly)
{
    backends.SetConnectedMask(kInputChangeGamepad, 0x3);
    set->PollInputDevices();
    registry.Dispatch(SInputChange{kInputChangeGamepad, 0.75f, 1, 24, nullptr});
    // No object holds index 5, so this change has no listener and is dropped.
    registry.Dispatch(SInputChange{kInputChangeGamepad, 0.5f, 5, 24, nullptr});
    EXPECT_EQ(set->GetGamepad(1)->GetValue(24), 0.75f);
    EXPECT_EQ(set->GetGamepad(0)->GetValue(24), 0.0f);
    // There is no poll after this mask change, so GetValue must check the connection at the moment
    // of reading. The stored value is left alone and can still be read separately.
    backends.SetConnectedMask(kInputChangeGamepad, 0x1);
    EXPECT_EQ(set->GetGamepad(1)->GetValue(24), 0.0f) << "not connected: reads 0";
    EXPECT_EQ(set->GetGamepad(1)->GetStoredValue(24), 0.75f) << "but keeps its last value";
}

TEST_F(CInputSetTest, AnUpdateThatFindsTheDeviceGoneUnbindsItAndItsListener)
{
    backends.SetConnectedMask(kInputChangeMouse, 0x1);
    set->PollInputDevices();
    ASSERT_EQ(set->GetMouse(0)->GetDeviceIndex(), 0);
    ASSERT_EQ(registry.CountListeners(kInputChangeMouse), 1u);
    // A failed read and a missing device are different results: the first keeps the binding for
    // another try, the second drops both the index and the registered listener.
    backends.result = kInputUpdateNotRead;
    set->UpdateInputDevices();
    EXPECT_EQ(set->GetMouse(0)->GetDeviceIndex(), 0) << "a read that failed keeps the device";
    backends.result = kInputUpdateGone;
    set->UpdateInputDevices();
    EXPECT_EQ(set->GetMouse(0)->GetDeviceIndex(), kInputDeviceUnbound);
    EXPECT_EQ(registry.CountListeners(kInputChangeMouse), 0u);
}

TEST_F(CInputSetTest, KeyboardsReadExactlyOneOrZeroAndTouchPadsAreActiveByPressure)
{
    backends.SetConnectedMask(kInputChangeKeyboard, 0x1);
    backends.SetConnectedMask(kInputChangeTouchPad, 0x1);
    backends.keyWords[0] = u64{1} << 8;
    // Key 94 lies in the second word, at bit 94 - 64 = 30.
    backends.keyWords[1] = u64{1} << (94 - 64);
    set->PollInputDevices();
    set->UpdateInputDevices();
    CKeyboardInputDevice* keyboard = set->GetKeyboard(0);
    EXPECT_EQ(keyboard->GetValue(8), 1.0f);
    EXPECT_EQ(keyboard->GetValue(94), 1.0f);
    EXPECT_EQ(keyboard->GetValue(9), 0.0f);
    // The table has 105 keys, 0 to 104, so 105 is the first index out of range and reads as 0.
    EXPECT_EQ(keyboard->GetValue(105), 0.0f);
    EXPECT_EQ(keyboard->GetKeySet()[0], backends.keyWords[0]);

    CTouchPadInputDevice* touch = set->GetTouchPad(0);
    // Each touch takes six controls with its pressure last, so touch t has its pressure at 6t + 5.
    // Control 11 is therefore the pressure of touch 1, and it makes controls 6 to 11 active while
    // touch 0, at 0 to 5, stays inactive.
    registry.Dispatch(SInputChange{kInputChangeTouchPad, 1.0f, 0, 11, nullptr});
    EXPECT_FALSE(touch->IsActive(0)) << "touch 0 has no pressure";
    EXPECT_TRUE(touch->IsActive(6)) << "touch 1 is pressed";
    EXPECT_TRUE(touch->IsActive(11));
    EXPECT_FALSE(touch->IsActive(54));
    EXPECT_FALSE(touch->IsActive(-1));
}

TEST_F(CInputSetTest, GamepadHelpersGoByTheIndexAndIgnoreOtherDevices)
{
    backends.SetConnectedMask(kInputChangeGamepad, 0x1);
    backends.SetConnectedMask(kInputChangeMouse, 0x1);
    set->PollInputDevices();
    SetGamepadVibration(set->GetGamepad(0), 0.5f, 1.0f);
    // Neither the mouse nor the unbound pad 1 may reach the back-ends. If either did, the last log
    // entry would no longer be the plain call for pad 0.
    SetGamepadVibration(set->GetMouse(0), 0.5f, 1.0f);
    SetGamepadVibration(set->GetGamepad(1), 0.5f, 1.0f);
    EXPECT_EQ(backends.log.back(), "vibrate 0 0.500000 1.000000");
    EXPECT_EQ(GetGamepadFamily(set->GetGamepad(0)), kGamepadFamilyXInput);
    EXPECT_EQ(GetGamepadFamily(set->GetGamepad(1)), kGamepadFamilyOther) << "unbound";
    // The fake answers true for every index, so the false has to come from the helper's own check
    // of the device kind.
    EXPECT_FALSE(IsGamepadPresent(set->GetMouse(0)));
}

// A link that makes the set over fake back-ends whose hand controller 0 is always there.
CFakeBackends* g_linkBackends = nullptr;
CInputChangeRegistry* g_linkRegistry = nullptr;
CInputDeviceSet* g_linkSet = nullptr;
int g_linkDestroyed = 0;
// The link is a pair of plain functions, one to create and one to destroy, so what they share has
// to live in globals. Each creation overwrites those pointers, so it must be matched by a
// destruction before the next one.
const SInputDeviceLink kFakeLink = {
    []()
    {
        g_linkRegistry = new CInputChangeRegistry();
        g_linkBackends = new CFakeBackends();
        g_linkBackends->SetConnectedMask(kInputChangeMotionController, 0x1);
        g_linkSet = new CInputDeviceSet();
        SetInputChangeRegistry(g_linkRegistry);
        SetInputBackends(g_linkBackends);
        SetInputDeviceSet(g_linkSet);
        // This poll binds hand controller 0 during start-up, before the first frame step runs.
        g_linkSet->PollInputDevices();
        return true;
    },
    []()
    {
        ++g_linkDestroyed;
        SetInputDeviceSet(nullptr);
        SetInputBackends(nullptr);
        // The set goes first, while the registry is still installed and alive; the registry is
        // deleted last.
        delete g_linkSet;
        delete g_linkBackends;
        SetInputChangeRegistry(nullptr);
        delete g_linkRegistry;
    },
};

class InputDevicesEngineTest : public CErrorDbTest
{
};

TEST_F(InputDevicesEngineTest, WithoutTheInputLayerInitMakesABareSetAndShutdownDestroysIt)
{
    ASSERT_EQ(GetInputDeviceSet(), nullptr);
    CEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    CInputDeviceSet* set = GetInputDeviceSet();
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->GetActiveDevices().empty());
    // With no link there is nothing to report a device, so frame steps leave every list empty and
    // pad 0 unbound.
    engine.RunFrameSteps();
    EXPECT_EQ(set->GetGamepad(0)->GetDeviceIndex(), kInputDeviceUnbound);
    EXPECT_EQ(engine.Shutdown(), 0);
    EXPECT_EQ(GetInputDeviceSet(), nullptr);
}

TEST_F(InputDevicesEngineTest, WithVrOnAPadAttachedAfterStartUpIsNeverBound)
{
    SetInputDeviceLink(&kFakeLink);
    // The same steps run with VR off and on. In both runs the pad appears only after Init: with VR
    // off a frame step binds it to index 0, with VR on it stays unbound.
    for (const u32 vr : {0u, 1u})
    {
        // Reset for each engine, so the later check proves one destruction per shutdown and not a
        // running total.
        g_linkDestroyed = 0;
        CEngine engine;
        SEngineSettings settings = TestSettings(0, 0, false);
        settings.renderPreset.vr = vr;
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        ASSERT_EQ(GetInputDeviceSet(), g_linkSet);
        EXPECT_EQ(g_linkSet->GetMotionController(0)->GetDeviceIndex(), 0) << "bound by the start-up poll";
        g_linkBackends->SetConnectedMask(kInputChangeGamepad, 0x1);
        engine.RunFrameSteps();
        engine.RunFrameSteps();
        EXPECT_EQ(g_linkSet->GetGamepad(0)->GetDeviceIndex(), vr != 0 ? kInputDeviceUnbound : 0) << vr;
        EXPECT_EQ(engine.Shutdown(), 0);
        EXPECT_EQ(g_linkDestroyed, 1);
        EXPECT_EQ(GetInputDeviceSet(), nullptr);
    }
    // The link is global and outlives the engine; clearing it lets other tests start an engine
    // without one.
    SetInputDeviceLink(nullptr);
}
} // namespace
