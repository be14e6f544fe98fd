#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <vector>

namespace NZyrEngine
{
class CInputDevice;

// A map from actions to the controls of a list of input devices: each binding ties an action to a control index
// of the device at a list position. Update reads every bound control of every connected device; an action's
// value is the bound value largest in magnitude (0 without one). An action counts as held while its value is not
// 0; HeldFor gives how long, and ConsumeRepeat turns holding into repeated presses.
class CInputActionMap
{
public:
    struct SDeviceEntry
    {
        CInputDevice* device;
        CSymbol64 deviceId;
    };

    // An empty map, or one holding defaultDevice.
    explicit CInputActionMap(CInputDevice* defaultDevice = nullptr);

    // Adds device (at the end with append, else in the first free entry); returns its list position.
    u64 AddDevice(CInputDevice* device, bool append);
    // Removes device from the list; compact closes the gap (later positions move down), else its entry is freed.
    void RemoveDevice(CInputDevice* device, bool compact);
    // Binds action to control index control of the device at list position deviceIndex.
    void AddBinding(CSymbol64 action, i32 control, u64 deviceIndex);
    // Reads the bound controls; elapsed is the time since the last update in microseconds.
    void Update(u64 elapsedMicroseconds);
    // The action's value of the last update (0 for an action without bindings).
    f32 GetValue(CSymbol64 action) const;
    // True when the action went down in the last update (released before it, held after it).
    bool WasPressed(CSymbol64 action) const;
    // Seconds the action has been held (value not 0) up to the last update; 0 while released.
    f32 HeldFor(CSymbol64 action) const;
    // True once when the action went down, then again after delay seconds held and every interval seconds after;
    // each true consumes that press.
    bool ConsumeRepeat(CSymbol64 action, f32 delay, f32 interval);
    // The device list (freed entries have a null device).
    const std::vector<SDeviceEntry>& GetDevices() const { return m_devices; }

private:
    struct SBinding
    {
        CSymbol64 action;
        i32 control;
        u64 deviceIndex;
    };
    struct SAction
    {
        CSymbol64 action;
        f32 value = 0.0f;
        u64 heldMicroseconds = 0;
        bool pressPending = false;
        bool wentDown = false;
        u64 nextRepeatMicroseconds = 0;
    };
    SAction* Find(CSymbol64 action);
    const SAction* Find(CSymbol64 action) const;

    std::vector<SDeviceEntry> m_devices;
    std::vector<SBinding> m_bindings;
    std::vector<SAction> m_actions;
};
} // namespace NZyrEngine
