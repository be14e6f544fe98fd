// The engine-owned input devices: every device the engine can serve exists
// from the start, unbound, inside one input device manager. The input layer
// binds them to physical devices and reads them through their platform
// back-ends; until it does, no device is connected and every value reads 0.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "engine/engine_services.h"
#include "io/stream.h"

namespace NZyrEngine
{
// Devices of each kind in the manager.
constexpr u32 kGamepadDeviceCount = 8;
constexpr u32 kKeyboardDeviceCount = 8;
constexpr u32 kMouseDeviceCount = 8;
constexpr u32 kTouchPadDeviceCount = 2;
constexpr u32 kMotionDeviceCount = 1;
constexpr u32 kMotionControllerDeviceCount = 8;
// The physical device index of an unbound device.
constexpr i64 kInputDeviceUnbound = -1;
// Control values (reals) that a gamepad holds.
constexpr u32 kGamepadControlValueCount = 36;

// Name symbols of the device kinds.
constexpr CSymbol64 kGamepadDeviceName = ZYR_SYM("Gamepad");
constexpr CSymbol64 kKeyboardDeviceName = ZYR_SYM("Keyboard");
constexpr CSymbol64 kMouseDeviceName = ZYR_SYM("Mouse");
constexpr CSymbol64 kTouchPadDeviceName = ZYR_SYM("TouchPad");
constexpr CSymbol64 kMotionDeviceName = ZYR_SYM("Motion");
constexpr CSymbol64 kMotionControllerDeviceName = ZYR_SYM("MC");

// The lower-case text that keys a device kind's bindings in the control configuration ("gamepad", "mc",
// "keyboard", "mouse", "touchpad", "motion"); null for any other symbol.
const char* InputDeviceKindName(CSymbol64 deviceName);

// One input device: its kind's name, an instance name and the physical device
// it is bound to. The base class reads no platform: it is connected while
// bound, has no controls and reads 0 everywhere; the platform back-ends of the
// input layer answer from the device's control table.
class CInputDevice : public CEntity
{
public:
    // A device of the kind deviceName bound to the physical index deviceIndex (-1: unbound); allocates nothing.
    CInputDevice(CSymbol64 deviceName, i64 deviceIndex);
    ~CInputDevice() override = default;

    // True while the device is bound to a physical device.
    virtual bool IsConnected() const;
    // Binds the device to a physical device index; kInputDeviceUnbound unbinds it.
    virtual void SetDeviceIndex(i64 index);
    // Reads the device's state for this frame; a read that the platform reports as failed unbinds the device.
    virtual void Update();
    // Reads the device's state through the window's messages; the base reads it as Update does.
    virtual void UpdateWithWindow(void* window);
    // Index of the control named by a symbol, or -1 when the device has no such control.
    virtual i32 FindControl(CSymbol64 control) const;
    // Name symbol of the control at index; the empty symbol for an index the device does not have.
    virtual CSymbol64 GetControlSymbol(i32 index) const;
    // Number of controls in the device's control table.
    virtual u32 GetControlCount() const;
    // Current value of the control at index; 0 for an index the device does not have.
    virtual f32 GetValue(i32 index) const;
    // True while the device had input in the current frame.
    virtual bool IsActive() const;

    // The device kind's name symbol.
    CSymbol64 GetDeviceName() const { return m_deviceName; }
    // The instance's own name symbol, empty for the manager's devices.
    CSymbol64 GetInstanceName() const { return m_instanceName; }
    // The bound physical device index, kInputDeviceUnbound while unbound.
    i64 GetDeviceIndex() const { return m_deviceIndex; }
    // A word that every device constructor sets to 1 for the input layer.
    u64 GetLayerWord() const { return m_layerWord; }

protected:
    CSymbol64 m_deviceName;
    CSymbol64 m_instanceName;
    i64 m_deviceIndex;
    u64 m_layerWord = 1;
};

// A gamepad: a 32-bit platform slot and its control values.
class CGamepadInputDevice : public CInputDevice
{
public:
    // An unbound gamepad unless deviceIndex is given; allocates nothing.
    explicit CGamepadInputDevice(i64 deviceIndex = kInputDeviceUnbound);
    // The control value at index (0 to 35); 0 outside that range.
    f32 GetValue(i32 index) const override;
    // The platform's handle slot, -1 while the platform has none.
    i32 GetPlatformSlot() const { return m_platformSlot; }

private:
    i32 m_platformSlot = -1;
    f32 m_values[kGamepadControlValueCount] = {};
};

// A keyboard.
class CKeyboardInputDevice : public CInputDevice
{
public:
    // An unbound keyboard unless deviceIndex is given; allocates nothing.
    explicit CKeyboardInputDevice(i64 deviceIndex = kInputDeviceUnbound);
    // The platform's handle slot, -1 while the platform has none.
    i64 GetPlatformSlot() const { return m_platformSlot; }

private:
    i64 m_platformSlot = -1;
};

// A mouse.
class CMouseInputDevice : public CInputDevice
{
public:
    // An unbound mouse unless deviceIndex is given; allocates nothing.
    explicit CMouseInputDevice(i64 deviceIndex = kInputDeviceUnbound);
    // The platform's handle slot, -1 while the platform has none.
    i64 GetPlatformSlot() const { return m_platformSlot; }

private:
    i64 m_platformSlot = -1;
};

// A touch pad.
class CTouchPadInputDevice : public CInputDevice
{
public:
    // An unbound touch pad unless deviceIndex is given; allocates nothing.
    explicit CTouchPadInputDevice(i64 deviceIndex = kInputDeviceUnbound);
    // The platform's handle slot, -1 while the platform has none.
    i64 GetPlatformSlot() const { return m_platformSlot; }
    // A platform word of the pad, -1 until the input layer sets it.
    i32 GetPlatformWord() const { return m_platformWord; }

private:
    i64 m_platformSlot = -1;
    i32 m_platformWord = -1;
};

// The motion sensor device; it never reports itself connected.
class CMotionInputDevice : public CInputDevice
{
public:
    // An unbound motion device unless deviceIndex is given; allocates nothing.
    explicit CMotionInputDevice(i64 deviceIndex = kInputDeviceUnbound);
    // Always false, bound or not.
    bool IsConnected() const override;
    // The platform's handle slot, -1 while the platform has none.
    i64 GetPlatformSlot() const { return m_platformSlot; }

private:
    i64 m_platformSlot = -1;
};

// A VR motion controller; it has no platform slot.
class CMotionControllerInputDevice : public CInputDevice
{
public:
    // An unbound motion controller unless deviceIndex is given; allocates nothing.
    explicit CMotionControllerInputDevice(i64 deviceIndex = kInputDeviceUnbound);
};

// The input device manager: the fixed set of devices (8 gamepads, 8
// keyboards, 8 mice, 2 touch pads, 1 motion device, 8 motion controllers),
// the list of the devices that the last refresh found connected, and a device
// list that belongs to the input layer. The frame refreshes and polls it
// through CEngineInput.
class CInputDeviceManager : public CEngineInput
{
public:
    // Every device unbound, both lists empty; allocates nothing.
    CInputDeviceManager() = default;
    ~CInputDeviceManager() override = default;
    CInputDeviceManager(const CInputDeviceManager&) = delete;
    CInputDeviceManager& operator=(const CInputDeviceManager&) = delete;

    // Empties the connected-device list and refills it with the connected devices, visiting motion controllers,
    // gamepads, keyboards, mice, touch pads and the motion device in that order.
    void Refresh() override;
    // Number of the motion controllers that report themselves connected (0 to 8).
    u32 CountConnectedMotionControllers() override;
    // Runs Update on every device of the connected-device list.
    void Poll() override;
    // Runs UpdateWithWindow with window on every device of the connected-device list.
    void PollWithWindow(void* window) override;

    // The device of a kind at index; null for an index past the kind's count.
    CGamepadInputDevice* GetGamepad(u32 index);
    CKeyboardInputDevice* GetKeyboard(u32 index);
    CMouseInputDevice* GetMouse(u32 index);
    CTouchPadInputDevice* GetTouchPad(u32 index);
    CMotionControllerInputDevice* GetMotionController(u32 index);
    // The motion device.
    CMotionInputDevice* GetMotion() { return &m_motion; }
    // The devices that the last refresh found connected, in the order it visited them.
    const CArray<CInputDevice*>& GetConnectedDevices() const { return m_connected; }
    // The input layer's own device list.
    CArray<CInputDevice*>& GetLayerDevices() { return m_layerDevices; }

private:
    // Appends device to the connected-device list when it reports itself connected.
    void AddIfConnected(CInputDevice* device);

    CGamepadInputDevice m_gamepads[kGamepadDeviceCount];
    CKeyboardInputDevice m_keyboards[kKeyboardDeviceCount];
    CMouseInputDevice m_mice[kMouseDeviceCount];
    CTouchPadInputDevice m_touchPads[kTouchPadDeviceCount];
    CMotionInputDevice m_motion;
    CMotionControllerInputDevice m_motionControllers[kMotionControllerDeviceCount];
    CArray<CInputDevice*> m_connected;
    CArray<CInputDevice*> m_layerDevices;
};

// The process's input device manager, null when none exists.
CInputDeviceManager* GetInputDeviceManager();
// Publishes manager (null withdraws it).
void SetInputDeviceManager(CInputDeviceManager* manager);
} // namespace NZyrEngine
