// The input layer's back-ends over SDL and the making of the process's input devices: CreateInputDevices makes
// the change registry, the device set and the back-ends (keyboard and mouse, the three pad families with their
// touch pads, the hand controllers), installs them and polls once; DestroyInputDevices undoes it.
#pragma once

#include "base/types.h"
#include "engine/input_device_set.h"
#include "input/keyboard_mouse.h"
#include "input/pad_records.h"
#include "input/sdl_pads.h"

namespace NZyrEngine
{
// What CreateInputDevices takes; tests shorten the enumeration period.
struct SInputOptions
{
    // Milliseconds between two pad enumerations.
    u32 enumerationPeriod = 1000;
};

class CSdlInputBackends : public CInputBackends
{
public:
    // Hand controller 0 is always there.
    CSdlInputBackends() { SetConnectedMask(kInputChangeMotionController, 1u); }
    // Refreshes the pads, then takes the pads', keyboards' and mice's connected indexes.
    void RefreshGamepads() override;
    void RefreshTouchPads() override;
    i32 Update(i32 kind, i64 index, void* window) override;
    i32 UpdateKeyboard(i64 index, u64 (&keys)[2], void* window) override;
    void SetCooperativeWindow(i32 kind, i64 index, void* window, bool exclusive) override;
    void SetGamepadVibration(i64 index, f32 low, f32 high) override;
    bool IsGamepadPresent(i64 index) override;
    u32 GetGamepadFamily(i64 index) override;
    void SetGamepadConnectionCallback(GamepadConnectionCallback callback, void* context) override;

    CSdlPads& GetPads() { return m_pads; }
    CSdlKeyboardMouse& GetKeyboardMouse() { return m_keyboardMouse; }
    // The hand controllers' input state that the VR layer (or a test) fills.
    void SetHandControllerRecord(const SHandControllerRecord& record) { m_hands = record; }

private:
    i32 UpdateHandControllers(i64 index);

    CSdlPads m_pads;
    CSdlKeyboardMouse m_keyboardMouse;
    SHandControllerRecord m_hands{};
    SInputValueCache<1, kMotionControllerControlCount> m_handCache;
};

// Makes, publishes and polls the process's input devices; false (nothing kept) when it cannot.
bool CreateInputDevices(const SInputOptions& options = SInputOptions());
// Undoes CreateInputDevices: back-ends first, then the set, then the registry.
void DestroyInputDevices();
// The back-ends CreateInputDevices made, null while none are.
CSdlInputBackends* GetSdlInputBackends();
// Installs the link through which the engine runs CreateInputDevices at its initialisation and
// DestroyInputDevices at shutdown, with options.
void InstallInputDeviceLink(const SInputOptions& options = SInputOptions());
} // namespace NZyrEngine
