#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <algorithm>
#include <vector>

namespace NZyrEngine
{
class CInputDevice;

// The magnitude from which an action's value counts as active.
constexpr f32 kInputPressThreshold = 0.4f;
// Bindings one action holds.
constexpr u32 kInputActionMaxBindings = 32;

// A map from actions (keys of the owner's choosing, kept sorted by their unsigned value) to controls of the devices
// in its slots. Each update reads every bound control of every device whose group mask shares a bit with the map's;
// an action's value is the bound value largest in magnitude (a tie takes the later binding). An action is active
// from a magnitude of 0.4; active for at least its hold threshold (0 unless set) it is held; pressed and released
// mark the update in which held began or ended. An optional auto-repeat, run on one focus action at a time, marks
// a held action pressed again after an initial delay and then at an interval that an acceleration factor scales.
class CInputActionMap
{
public:
    struct SDeviceSlot
    {
        CInputDevice* device;
        CSymbol64 name;
    };

    // An empty map, or one with device in slot 0.
    explicit CInputActionMap(CInputDevice* device = nullptr);

    // With reuse, the first slot that holds device (returned as is) or is empty (filled); else, or when there is
    // neither, a new slot at the end. Returns the slot.
    u64 AddDevice(CInputDevice* device, bool reuse);
    // Puts device (null: an empty slot) into slot, adding empty slots up to it.
    void SetDevice(CInputDevice* device, u64 slot);
    // For every slot holding device: deletes its bindings from every action; with compact the last slot moves into
    // it (its bindings renumbered), else the slot is emptied.
    void RemoveDevice(CInputDevice* device, bool compact);
    // Binds action key to control index of the device in slot, creating the action; a binding already there is
    // kept as is. The new binding is read once (no press is reported for it). False, with the action unchanged,
    // when the action already has kInputActionMaxBindings bindings.
    bool Bind(CSymbol64 key, i32 control, u64 slot);
    // Bind to the device's slot, adding the device (reusing a slot) when it has none.
    bool BindDevice(CSymbol64 key, CInputDevice* device, i32 control);
    // BindDevice with the control named by a symbol (the device's FindControl; -1 when it has none).
    bool BindDevice(CSymbol64 key, CInputDevice* device, CSymbol64 control);
    // Reads the bound controls; elapsed is the time since the last update in microseconds.
    void Update(u64 elapsedMicroseconds);

    // The action's value of the last update: 0 for a missing key, while a hold threshold is set and the action is
    // not held, or while a range is set and the value lies outside it.
    f32 GetValue(CSymbol64 key) const
    {
        bool found = false;
        const u64 position = Locate(key, found);
        return found ? m_readable[position] : 0.0f;
    }
    // +1 when GetValue is above 0.4, -1 when it is below -0.4, else 0.
    i32 GetAxisSign(CSymbol64 key) const;
    // True when the last update marked the action pressed.
    bool WasPressed(CSymbol64 key) const;
    // True when the last update marked the action released.
    bool WasReleased(CSymbol64 key) const;
    // True when every bound control reported itself active in the last update.
    bool AreBindingsActive(CSymbol64 key) const;
    // True when the action has been active for at least microseconds beyond its hold threshold.
    bool HeldFor(CSymbol64 key, u64 microseconds) const;
    // HeldFor, restarting the held time when true (so holding repeats every microseconds).
    bool ConsumeHeldFor(CSymbol64 key, u64 microseconds);

    // Microseconds an action must be active before it counts as held.
    void SetHoldThreshold(CSymbol64 key, u64 microseconds);
    // Only values within [minimum, maximum] count for the action.
    void SetRange(CSymbol64 key, f32 minimum, f32 maximum);
    // Auto-repeat: first repeat after initialDelay microseconds held, then every interval (at least minInterval)
    // multiplied by acceleration at each repeat. All 0 turns it off.
    void SetRepeat(f32 initialDelay, f32 minInterval, f32 acceleration);
    // The mask tested against each device's group mask (1 unless set).
    void SetGroupMask(u64 mask) { m_groupMask = mask; }
    u64 GetGroupMask() const { return m_groupMask; }
    // The device slots (an empty slot has a null device).
    const std::vector<SDeviceSlot>& GetDevices() const { return m_slots; }
    // Number of bindings of the action (0 for a missing key).
    u32 CountBindings(CSymbol64 key) const;

private:
    enum : u32
    {
        kFlagAllActive = 0x2,
        kFlagPressed = 0x4,
        kFlagHeld = 0x8,
        kFlagReleased = 0x10,
        kFlagRange = 0x20,
    };
    struct SBinding
    {
        i32 control;
        u64 slot;
    };
    struct SAction
    {
        u64 key = ~0ull;
        // The action's bindings are entries first to first + bindingCount of the binding list.
        u64 first = 0;
        u32 bindingCount = 0;
        u64 heldTime = 0;
        u64 previousHeldTime = 0;
        u64 nextRepeatTime = ~0ull;
        u64 holdThreshold = 0;
        u32 flags = 0;
        f32 value = 0.0f;
        f32 rangeMinimum = 0.0f;
        f32 rangeMaximum = 0.0f;
    };
    // Position of key in the sorted key list, or its insertion place with found false.
    u64 Locate(CSymbol64 key, bool& found) const
    {
        const auto at = std::lower_bound(m_keys.begin(), m_keys.end(), key.Value());
        found = at != m_keys.end() && *at == key.Value();
        return static_cast<u64>(at - m_keys.begin());
    }
    SAction* Find(CSymbol64 key);
    const SAction* Find(CSymbol64 key) const;
    // Position of the action of key, inserted fresh when missing.
    u64 FindOrInsert(CSymbol64 key);
    void Evaluate(u64 index, u64 elapsed);
    // What GetValue gives for an action: its value, or 0 while a hold threshold is not reached or a range missed.
    static f32 ReadableValue(const SAction& action);
    // Takes each slot's device, and its value array when it has one, for the evaluations that follow.
    void PrepareReads();

    // A slot as the evaluations read it: its device when the group mask lets it be read, with its value array.
    struct SSlotRead
    {
        const CInputDevice* device;
        const f32* values;
        u32 count;
        bool connected;
    };

    std::vector<SDeviceSlot> m_slots;
    std::vector<SSlotRead> m_reads;
    u64 m_focus = ~0ull;
    f32 m_repeatDelay = 0.0f;
    f32 m_repeatMinInterval = 0.0f;
    f32 m_repeatAcceleration = 0.0f;
    f32 m_repeatInterval = 0.0f;
    // The keys, the actions' state and their readable values in step, sorted by key; the bindings of all actions in one list, action after
    // action in key order, so that an update walks memory once.
    std::vector<u64> m_keys;
    std::vector<SAction> m_actions;
    // GetValue's answer per action, in step with the keys, so that a lookup touches two small arrays.
    std::vector<f32> m_readable;
    std::vector<SBinding> m_bindings;
    u64 m_groupMask = 1;
};
} // namespace NZyrEngine
