/*
 * Fills action maps from the configuration and makes a player's map follow the devices of the
 * GUI's map. SyncDevices gets that map through the installed hook, removes devices that no longer
 * belong, and passes each newcomer to BindFromConfig. Devices present in both maps keep their
 * bindings, so a changed configuration does not reach them here.
 */
#include "engine/input_action_sync.h"

#include "engine/input_action_map.h"
#include "engine/input_controls.h"
#include "engine/input_devices.h"
#include "json/json.h"

#include <atomic>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
std::atomic<const SInputGuiHook*> g_guiHook{nullptr};

bool HoldsDevice(const CInputActionMap& map, const CInputDevice* device)
{
    for (const CInputActionMap::SDeviceSlot& slot : map.GetDevices())
        if (slot.device == device)
            return true;
    return false;
}
} // namespace

void SetInputGuiHook(const SInputGuiHook* hook)
{
    // Release pairs with the acquire in GetInputGuiHook, so a reader that gets the pointer also
    // sees the hook's fields filled in.
    g_guiHook.store(hook, std::memory_order_release);
}

const SInputGuiHook* GetInputGuiHook()
{
    return g_guiHook.load(std::memory_order_acquire);
}

u32 BindFromConfig(CInputActionMap& map, const CJson& config, const char* prefix, const CInputSymbolTable& actions,
                   CInputDevice* device)
{
    if (device == nullptr)
        return 0;
    // Removing first keeps old bindings from piling up. The device is added back before its kind
    // is checked, so one of unknown kind still sits in the map, without bindings, and SyncDevices
    // does not take it for new.
    map.RemoveDevice(device, true);
    const u64 slot = map.AddDevice(device, true);
    const char* kind = GetInputKindText(device->GetDeviceName());
    const CInputSymbolTable* controls = GetInputKindTable(device->GetDeviceName());
    if (kind == nullptr || controls == nullptr)
        return 0;
    char path[512];
    if (std::snprintf(path, sizeof(path), "%s|%s", prefix != nullptr ? prefix : "", kind) >=
        static_cast<int>(sizeof(path)))
        return 0;
    const u64 count = config.GetCount(path);
    u32 bound = 0;
    for (u64 i = 0; i < count; ++i)
    {
        // The extra 48 bytes hold the index: a path of at most 511 characters plus at most 25 for
        // "[i][0]", with 20 digits, and the terminator make 537.
        char actionPath[560];
        char controlPath[560];
        std::snprintf(actionPath, sizeof(actionPath), "%s[%llu][0]", path, static_cast<unsigned long long>(i));
        std::snprintf(controlPath, sizeof(controlPath), "%s[%llu][1]", path, static_cast<unsigned long long>(i));
        const i32 action = actions.Find(config.GetSymbol(actionPath, CSymbol64()));
        const i32 control = controls->Find(config.GetSymbol(controlPath, CSymbol64()));
        if (action < 0 || control < 0)
            continue;
        bound += map.Bind(CSymbol64(static_cast<u64>(action)), control, slot) ? 1u : 0u;
    }
    return bound;
}

void SyncDevices(CInputActionMap& map, u64 guiMap, const CJson& config, const char* prefix,
                 const CSymbol64* actionNames, u32 actionCount)
{
    const SInputGuiHook* hook = GetInputGuiHook();
    if (hook == nullptr || hook->getMap == nullptr)
        return;
    CInputActionMap* gui = hook->getMap(guiMap);
    // The last loop walks the GUI map's slots while map's change, so the two must be different
    // objects.
    if (gui == nullptr || gui == &map)
        return;
    const bool mouseOn = hook->isMouseEnabled != nullptr && hook->isMouseEnabled();
    const auto skipped = [mouseOn](const CInputDevice* device)
    { return device != nullptr && device->GetDeviceName() == kMouseDeviceName && !mouseOn; };
    for (u64 i = 0; i < map.GetDevices().size();)
    {
        CInputDevice* device = map.GetDevices()[i].device;
        // After a compacting removal another device may sit at i, so the index advances only when
        // nothing was removed.
        if (device != nullptr && (!HoldsDevice(*gui, device) || skipped(device)))
            map.RemoveDevice(device, true);
        else
            ++i;
    }
    CInputSymbolTable actions;
    bool built = false;
    for (const CInputActionMap::SDeviceSlot& slot : gui->GetDevices())
    {
        if (slot.device == nullptr || skipped(slot.device) || HoldsDevice(map, slot.device))
            continue;
        // The name table is built for the first new device only, so a call that finds none skips
        // the work.
        if (!built)
        {
            actions.Build(actionNames, actionNames != nullptr ? actionCount : 0);
            built = true;
        }
        BindFromConfig(map, config, prefix, actions, slot.device);
    }
}
} // namespace NZyrEngine
