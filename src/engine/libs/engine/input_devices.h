// The input devices: every kind exposes a fixed, ordered list of named float controls. A device is bound to the
// physical device index its back-end hands out (-1: unbound); while bound and connected it reads its back-end,
// which sends each moved control value as a change record that the device stores. Without back-ends installed
// nothing reaches a device and every value reads 0.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "engine/engine_services.h"
#include "engine/input_change_registry.h"
#include "engine/input_controls.h"
#include "io/stream.h"

namespace NZyrEngine
{
// The physical device index of an unbound device.
constexpr i64 kInputDeviceUnbound = -1;

// Results of a back-end's device update.
enum EInputUpdateResult : i32
{
    kInputUpdateRead = 0,
    kInputUpdateGone = 1,
    kInputUpdateNotRead = 3,
    kInputUpdateOutOfRange = 4,
};

// Pad families of GetGamepadFamily.
enum EGamepadFamily : u32
{
    kGamepadFamilyXInput = 0,
    kGamepadFamilyDualShock = 1,
    kGamepadFamilyOther = 2,
};

// Called with (pad number, connected 0 or 1, context) when an XInput or DualShock pad comes or goes.
using GamepadConnectionCallback = void (*)(u32 pad, u32 connected, void* context);

// The platform side of the devices, installed by the input layer. Kinds are named by their change code.
class CInputBackends
{
public:
    virtual ~CInputBackends() = default;
    // Refreshes the pads' connection data (the pad list hand-off and the DualShock states) before the gamepads bind.
    virtual void RefreshGamepads() = 0;
    // Refreshes the touch pads' connection states before they bind.
    virtual void RefreshTouchPads() = 0;
    // Bit i set when device index i of the kind was connected at the back-ends' last refresh (indexes 0-31).
    u32 GetConnectedMask(i32 kind) const { return kind >= 0 && kind < kInputChangeCodeCount ? m_connected[kind] : 0u; }
    // True while device index of the kind is connected (as of the last refresh): devices ask this for every read,
    // so it is a bit test, not a platform query.
    bool IsConnected(i32 kind, i64 index) const
    {
        return index >= 0 && index < 32 && (GetConnectedMask(kind) >> index & 1u) != 0;
    }
    // Sets the connected indexes of a kind; the back-ends call it from their refreshes.
    void SetConnectedMask(i32 kind, u32 mask)
    {
        if (kind >= 0 && kind < kInputChangeCodeCount)
            m_connected[kind] = mask;
    }
    // Reads device index of the kind and sends its moved values; window is the focus window or null. A result of
    // EInputUpdateResult.
    virtual i32 Update(i32 kind, i64 index, void* window) = 0;
    // Reads keyboard index straight into keys (bit i: control i down); a result of EInputUpdateResult.
    virtual i32 UpdateKeyboard(i64 index, u64 (&keys)[2], void* window) = 0;
    // Attaches window (null: none) to keyboard or mouse index, exclusively or not.
    virtual void SetCooperativeWindow(i32 kind, i64 index, void* window, bool exclusive) = 0;
    // Requests the motor speeds (0 to 1, clamped) of gamepad index.
    virtual void SetGamepadVibration(i64 index, f32 low, f32 high) = 0;
    // True while the pad of gamepad index is present.
    virtual bool IsGamepadPresent(i64 index) = 0;
    // The pad family of gamepad index (EGamepadFamily).
    virtual u32 GetGamepadFamily(i64 index) = 0;
    // Installs the pads' connection callback.
    virtual void SetGamepadConnectionCallback(GamepadConnectionCallback callback, void* context) = 0;

private:
    u32 m_connected[kInputChangeCodeCount] = {};
};

// The installed back-ends, null while none are.
CInputBackends* GetInputBackends();
// Installs backends (null removes them).
void SetInputBackends(CInputBackends* backends);

// One input device. The base has no controls, is never connected and reads 0 everywhere.
class CInputDevice : public CEntity
{
public:
    // A device of kind symbol kind bound to index (-1: unbound), group mask 1; allocates nothing.
    CInputDevice(CSymbol64 kind, i64 deviceIndex);
    ~CInputDevice() override = default;

    // True while the device is bound and its back-end reports its index connected.
    virtual bool IsConnected() const;
    // Binds the device to a physical device index; kInputDeviceUnbound unbinds it.
    virtual void SetDeviceIndex(i64 index);
    // Reads the device's back-end for this frame; a device the back-end reports gone unbinds itself.
    virtual void Update();
    // Update, with focus tested against window.
    virtual void UpdateForWindow(void* window);
    // Index of the control named by a symbol, -1 when the device has no such control.
    virtual i32 FindControl(CSymbol64 control) const;
    // Name symbol of the control at index; the empty symbol for an index the device does not have.
    virtual CSymbol64 GetControlSymbol(i32 index) const;
    // Number of controls.
    virtual u32 GetControlCount() const;
    // Value of the control at index; 0 for an index the device does not have or while it is not connected.
    virtual f32 GetValue(i32 index) const;
    // True while the control at index is active (by default: while the device is connected).
    virtual bool IsActive(i32 index) const;
    // GetValue and IsActive of one control in one call (what an action map reads for each binding).
    virtual f32 GetValueAndActivity(i32 index, bool& active) const;
    // The values as one array of count entries, when GetValue(i) is entry i while connected (0 past the array or
    // while not connected) and IsActive of every control is the connection; null (the default) otherwise, and
    // readers then ask control by control. connected gets the connection.
    virtual const f32* GetValueArray(u32& count, bool& connected) const;

    // The kind symbol.
    CSymbol64 GetDeviceName() const { return m_deviceName; }
    // The instance's name symbol, empty for the set's devices.
    CSymbol64 GetInstanceName() const { return m_instanceName; }
    // The bound physical device index, kInputDeviceUnbound while unbound.
    i64 GetDeviceIndex() const { return m_deviceIndex; }
    // The group mask; an action map reads the device only when it shares a bit with the map's mask.
    u64 GetLayerWord() const { return m_layerWord; }
    void SetLayerWord(u64 mask) { m_layerWord = mask; }

protected:
    CSymbol64 m_deviceName;
    CSymbol64 m_instanceName;
    i64 m_deviceIndex;
    u64 m_layerWord = 1;
};

// A device of one of the set's kinds: its kind's control table and float values that change records fill.
class CTableInputDevice : public CInputDevice
{
public:
    bool IsConnected() const override { return Connected(); }
    bool IsActive(i32) const override { return Connected(); }
    f32 GetValueAndActivity(i32 index, bool& active) const override;
    // The stored values.
    const f32* GetValueArray(u32& count, bool& connected) const override;
    // Moves the device's change listener from its old index to the new one (none for -1), then stores index.
    void SetDeviceIndex(i64 index) override;
    void Update() override;
    void UpdateForWindow(void* window) override;
    i32 FindControl(CSymbol64 control) const override;
    CSymbol64 GetControlSymbol(i32 index) const override;
    u32 GetControlCount() const override;
    f32 GetValue(i32 index) const override;
    // The stored value of a control whatever the connection (0 outside the table).
    f32 GetStoredValue(i32 index) const;

protected:
    CTableInputDevice(CSymbol64 kind, i64 deviceIndex, f32* values, u32 count);
    ~CTableInputDevice() override;
    // Bound, of a kind that can connect, and its index connected (without back-ends: bound).
    bool Connected() const
    {
        if (m_deviceIndex == kInputDeviceUnbound || !m_connectable)
            return false;
        const CInputBackends* backends = GetInputBackends();
        return backends == nullptr || backends->IsConnected(m_changeCode, m_deviceIndex);
    }
    // Stores the change when it is for this device's index.
    static void OnChange(const SInputChange& change);
    // Reads the back-end; window may be null.
    void UpdateFrom(void* window);

    i32 m_changeCode;
    bool m_connectable = true;
    const CInputSymbolTable* m_table;
    f32* m_values;
    u32 m_valueCount;
};

// A gamepad (36 controls).
class CGamepadInputDevice : public CTableInputDevice
{
public:
    explicit CGamepadInputDevice(i64 deviceIndex = kInputDeviceUnbound);

private:
    f32 m_storage[kGamepadControlCount] = {};
};

// A keyboard (105 keys, each 1.0 while down). It sends no change records: its update writes the key set, and the
// key values mirror it.
class CKeyboardInputDevice : public CTableInputDevice
{
public:
    explicit CKeyboardInputDevice(i64 deviceIndex = kInputDeviceUnbound);
    // Keeps the base's plain store: the keyboard has no change listener.
    void SetDeviceIndex(i64 index) override;
    void Update() override;
    void UpdateForWindow(void* window) override;
    // The key set: bit i of word i / 64 while key i is down.
    const u64 (&GetKeySet() const)[2] { return m_keys; }
    // Attaches window to the bound keyboard (nothing while unbound).
    void SetWindow(void* window, bool exclusive);

private:
    void ReadKeys(void* window);
    u64 m_keys[2] = {};
    f32 m_keyValues[kKeyboardControlCount] = {};
};

// A mouse (11 controls).
class CMouseInputDevice : public CTableInputDevice
{
public:
    explicit CMouseInputDevice(i64 deviceIndex = kInputDeviceUnbound);
    // Attaches window to the bound mouse (nothing while unbound).
    void SetWindow(void* window, bool exclusive);

private:
    f32 m_storage[kMouseControlCount] = {};
};

// A touch pad (nine touches of six controls).
class CTouchPadInputDevice : public CTableInputDevice
{
public:
    explicit CTouchPadInputDevice(i64 deviceIndex = kInputDeviceUnbound);
    // True while connected and the pressure of the touch that holds control index is above 2^-23.
    bool IsActive(i32 index) const override;
    f32 GetValueAndActivity(i32 index, bool& active) const override;
    // Null: a touch pad's controls are active by their touch's pressure.
    const f32* GetValueArray(u32& count, bool& connected) const override;

private:
    f32 m_storage[kTouchPadControlCount] = {};
};

// The motion sensor (10 controls); it has no back-end and is never connected.
class CMotionInputDevice : public CTableInputDevice
{
public:
    explicit CMotionInputDevice(i64 deviceIndex = kInputDeviceUnbound);

private:
    f32 m_storage[kMotionControlCount] = {};
};

// A pair of tracked hand controllers seen as one device (26 controls).
class CMotionControllerInputDevice : public CTableInputDevice
{
public:
    explicit CMotionControllerInputDevice(i64 deviceIndex = kInputDeviceUnbound);

private:
    f32 m_storage[kMotionControllerControlCount] = {};
};

// Gamepad helpers dispatching on the pad's index through the back-ends; nothing (false, family 2) for any other
// device, an unbound pad or without back-ends.
void SetGamepadVibration(CInputDevice* device, f32 low, f32 high);
bool IsGamepadPresent(const CInputDevice* device);
u32 GetGamepadFamily(const CInputDevice* device);
void SetGamepadConnectionCallback(GamepadConnectionCallback callback, void* context);
} // namespace NZyrEngine
