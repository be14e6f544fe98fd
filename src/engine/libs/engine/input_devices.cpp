#include "engine/input_devices.h"

#include "containers/error.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<CInputDeviceManager*> g_inputDeviceManager{nullptr};

struct SDeviceKindName
{
    CSymbol64 symbol;
    const char* text;
};

constexpr SDeviceKindName kDeviceKindNames[] = {
    {kGamepadDeviceName, "gamepad"}, {kMotionControllerDeviceName, "mc"}, {kKeyboardDeviceName, "keyboard"},
    {kMouseDeviceName, "mouse"},     {kTouchPadDeviceName, "touchpad"},   {kMotionDeviceName, "motion"},
};
} // namespace

const char* InputDeviceKindName(CSymbol64 deviceName)
{
    for (const SDeviceKindName& entry : kDeviceKindNames)
        if (entry.symbol == deviceName)
            return entry.text;
    return nullptr;
}

CInputDevice::CInputDevice(CSymbol64 deviceName, i64 deviceIndex)
    : m_deviceName(deviceName), m_instanceName(), m_deviceIndex(deviceIndex)
{
}

bool CInputDevice::IsConnected() const
{
    return m_deviceIndex != kInputDeviceUnbound;
}

void CInputDevice::SetDeviceIndex(i64 index)
{
    m_deviceIndex = index;
}

void CInputDevice::Update() {}

void CInputDevice::UpdateWithWindow(void*)
{
    Update();
}

i32 CInputDevice::FindControl(CSymbol64) const
{
    return -1;
}

CSymbol64 CInputDevice::GetControlSymbol(i32) const
{
    return CSymbol64();
}

u32 CInputDevice::GetControlCount() const
{
    return 0;
}

f32 CInputDevice::GetValue(i32) const
{
    return 0.0f;
}

bool CInputDevice::IsActive() const
{
    return false;
}

CGamepadInputDevice::CGamepadInputDevice(i64 deviceIndex) : CInputDevice(kGamepadDeviceName, deviceIndex) {}

f32 CGamepadInputDevice::GetValue(i32 index) const
{
    if (index < 0 || static_cast<u32>(index) >= kGamepadControlValueCount)
        return 0.0f;
    return m_values[index];
}

CKeyboardInputDevice::CKeyboardInputDevice(i64 deviceIndex) : CInputDevice(kKeyboardDeviceName, deviceIndex) {}

CMouseInputDevice::CMouseInputDevice(i64 deviceIndex) : CInputDevice(kMouseDeviceName, deviceIndex) {}

CTouchPadInputDevice::CTouchPadInputDevice(i64 deviceIndex) : CInputDevice(kTouchPadDeviceName, deviceIndex) {}

CMotionInputDevice::CMotionInputDevice(i64 deviceIndex) : CInputDevice(kMotionDeviceName, deviceIndex) {}

bool CMotionInputDevice::IsConnected() const
{
    return false;
}

CMotionControllerInputDevice::CMotionControllerInputDevice(i64 deviceIndex)
    : CInputDevice(kMotionControllerDeviceName, deviceIndex)
{
}

void CInputDeviceManager::AddIfConnected(CInputDevice* device)
{
    if (!device->IsConnected())
        return;
    if (m_connected.Add(device) == nullptr)
        ReportError(ZYR_RAISE(kCodeError, "Input devices: out of memory for the connected-device list"), kLogError);
}

void CInputDeviceManager::Refresh()
{
    m_connected.Clear();
    for (CMotionControllerInputDevice& device : m_motionControllers)
        AddIfConnected(&device);
    for (CGamepadInputDevice& device : m_gamepads)
        AddIfConnected(&device);
    for (CKeyboardInputDevice& device : m_keyboards)
        AddIfConnected(&device);
    for (CMouseInputDevice& device : m_mice)
        AddIfConnected(&device);
    for (CTouchPadInputDevice& device : m_touchPads)
        AddIfConnected(&device);
    AddIfConnected(&m_motion);
}

u32 CInputDeviceManager::CountConnectedMotionControllers()
{
    u32 count = 0;
    for (const CMotionControllerInputDevice& device : m_motionControllers)
        count += device.IsConnected() ? 1u : 0u;
    return count;
}

void CInputDeviceManager::Poll()
{
    for (u64 i = 0; i < m_connected.Count(); ++i)
        m_connected[i]->Update();
}

void CInputDeviceManager::PollWithWindow(void* window)
{
    for (u64 i = 0; i < m_connected.Count(); ++i)
        m_connected[i]->UpdateWithWindow(window);
}

CGamepadInputDevice* CInputDeviceManager::GetGamepad(u32 index)
{
    return index < kGamepadDeviceCount ? &m_gamepads[index] : nullptr;
}

CKeyboardInputDevice* CInputDeviceManager::GetKeyboard(u32 index)
{
    return index < kKeyboardDeviceCount ? &m_keyboards[index] : nullptr;
}

CMouseInputDevice* CInputDeviceManager::GetMouse(u32 index)
{
    return index < kMouseDeviceCount ? &m_mice[index] : nullptr;
}

CTouchPadInputDevice* CInputDeviceManager::GetTouchPad(u32 index)
{
    return index < kTouchPadDeviceCount ? &m_touchPads[index] : nullptr;
}

CMotionControllerInputDevice* CInputDeviceManager::GetMotionController(u32 index)
{
    return index < kMotionControllerDeviceCount ? &m_motionControllers[index] : nullptr;
}

CInputDeviceManager* GetInputDeviceManager()
{
    return g_inputDeviceManager.load(std::memory_order_acquire);
}

void SetInputDeviceManager(CInputDeviceManager* manager)
{
    g_inputDeviceManager.store(manager, std::memory_order_release);
}
} // namespace NZyrEngine
