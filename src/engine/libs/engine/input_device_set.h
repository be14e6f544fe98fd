// The process's device set: a fixed number of device objects of every kind, all unbound at the start. Each poll
// binds unbound objects to the connected device indexes that no object holds and lists the objects whose index is
// connected; each update reads the listed objects.
#pragma once

#include "base/types.h"
#include "engine/engine_services.h"
#include "engine/input_devices.h"

#include <vector>

namespace NZyrEngine
{
// Objects of each kind in the set.
constexpr u32 kGamepadDeviceCount = 8;
constexpr u32 kKeyboardDeviceCount = 8;
constexpr u32 kMouseDeviceCount = 8;
constexpr u32 kTouchPadDeviceCount = 2;
constexpr u32 kMotionDeviceCount = 1;
constexpr u32 kMotionControllerDeviceCount = 8;

class CInputDeviceSet : public CEngineInput
{
public:
    // Every object unbound, the active list empty.
    CInputDeviceSet() = default;
    ~CInputDeviceSet() override = default;
    CInputDeviceSet(const CInputDeviceSet&) = delete;
    CInputDeviceSet& operator=(const CInputDeviceSet&) = delete;

    // Rebuilds the active list, binding the kinds in order: motion controllers, gamepads (after the back-ends
    // refresh the pads), keyboards, mice, touch pads (after their refresh) and the motion sensor.
    void PollInputDevices() override;
    // Number of the motion controllers that report themselves connected.
    u32 CountConnectedMotionControllers() override;
    // Update on every object of the active list, in list order.
    void UpdateInputDevices() override;
    // UpdateForWindow(window) on every object of the active list.
    void UpdateInputDevicesForWindow(void* window) override;

    // The object of a kind at index; null past the kind's count.
    CGamepadInputDevice* GetGamepad(u32 index);
    CKeyboardInputDevice* GetKeyboard(u32 index);
    CMouseInputDevice* GetMouse(u32 index);
    CTouchPadInputDevice* GetTouchPad(u32 index);
    CMotionControllerInputDevice* GetMotionController(u32 index);
    CMotionInputDevice* GetMotion() { return &m_motion; }
    // The objects the last poll found connected, in the order it visited them.
    const std::vector<CInputDevice*>& GetActiveDevices() const { return m_active; }

private:
    // Binds one kind's objects against the mask of connected indexes (see the .cpp).
    void BindKind(CInputDevice* const* objects, u32 count, u32 connectedMask);
    template <typename TDevice, u32 N> void BindArray(TDevice (&objects)[N], u32 connectedMask);
    u32 Mask(i32 kind) const;

    CGamepadInputDevice m_gamepads[kGamepadDeviceCount];
    CKeyboardInputDevice m_keyboards[kKeyboardDeviceCount];
    CMouseInputDevice m_mice[kMouseDeviceCount];
    CTouchPadInputDevice m_touchPads[kTouchPadDeviceCount];
    CMotionInputDevice m_motion;
    CMotionControllerInputDevice m_motionControllers[kMotionControllerDeviceCount];
    std::vector<CInputDevice*> m_active;
};

// The process's device set, null when none exists.
CInputDeviceSet* GetInputDeviceSet();
// Publishes set (null withdraws it).
void SetInputDeviceSet(CInputDeviceSet* set);

// What the input layer installs to make and tear down the process's registry, set and back-ends; the engine runs
// create during its initialisation and destroy at shutdown.
struct SInputDeviceLink
{
    // Makes and publishes the registry, the set and the back-ends, then polls once; false on failure.
    bool (*create)();
    // Undoes create.
    void (*destroy)();
};
// The installed link, null while none is.
const SInputDeviceLink* GetInputDeviceLink();
// Installs link (null removes it); the link must outlive its use.
void SetInputDeviceLink(const SInputDeviceLink* link);
} // namespace NZyrEngine
