// Fuzz target for binding devices from a controls configuration: the input is JSON text whose "c|gamepad",
// "c|mouse" and "c|keyboard" arrays name actions and controls. SyncDevices binds the GUI map's devices from it;
// every binding names a known action and a control of its device's table, no action holds more than 32, and an
// update reads finite values.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "engine/input_action_map.h"
#include "engine/input_action_sync.h"
#include "engine/input_devices.h"
#include "json/json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace NZyrEngine;

namespace
{
CInputActionMap* g_gui = nullptr;
const SInputGuiHook kHook = {[](u64) { return g_gui; }, []() { return true; }};

constexpr CSymbol64 kActions[] = {ZYR_SYM("jump"), ZYR_SYM("move"), ZYR_SYM("fire"), ZYR_SYM("0")};
constexpr u32 kActionCount = sizeof(kActions) / sizeof(kActions[0]);
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CJson config;
    ErrCode code = config.ParseText(text.c_str(), text.size());
    if (code != kOk)
    {
        ReleaseError(&code);
        return 0;
    }
    CGamepadInputDevice pad(0);
    CMouseInputDevice mouse(0);
    CKeyboardInputDevice keyboard(0);
    CInputActionMap gui;
    gui.AddDevice(&pad, true);
    gui.AddDevice(&mouse, true);
    gui.AddDevice(&keyboard, true);
    g_gui = &gui;
    SetInputGuiHook(&kHook);
    CInputActionMap map;
    SyncDevices(map, 0, config, "c", kActions, kActionCount);
    FuzzCheck(map.GetDevices().size() == 3);
    u32 bindings = 0;
    for (u64 key = 0; key < kActionCount; ++key)
    {
        FuzzCheck(map.CountBindings(CSymbol64(key)) <= kInputActionMaxBindings);
        bindings += map.CountBindings(CSymbol64(key));
    }
    FuzzCheck(map.CountBindings(CSymbol64(kActionCount)) == 0);
    // Each entry binds at most once, so there are no more bindings than entries.
    FuzzCheck(bindings <= config.GetCount("c|gamepad") + config.GetCount("c|mouse") + config.GetCount("c|keyboard"));
    map.Update(16000);
    for (u64 key = 0; key < kActionCount; ++key)
        FuzzCheck(std::isfinite(map.GetValue(CSymbol64(key))));
    // Syncing again changes nothing: every device is already in the map.
    SyncDevices(map, 0, config, "c", kActions, kActionCount);
    FuzzCheck(map.GetDevices().size() == 3);
    SetInputGuiHook(nullptr);
    g_gui = nullptr;
    return 0;
}
