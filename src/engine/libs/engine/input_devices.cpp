/*
 * Holds one value per control for each input device and hands it out by index. Most devices are
 * fed by change records: binding an object to a device index registers OnChange, which writes each
 * new value into the object's array. The keyboard instead fetches a bit set of its keys at each
 * update. An update asks the back-ends to read the device and unbinds the object when they report
 * it gone. The functions at the end pass gamepad requests on to the back-ends.
 */
#include "engine/input_devices.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<CInputBackends*> g_backends{nullptr};

// The smallest pressure that counts as a touch.
constexpr f32 kTouchPressureEpsilon = 1.1920929e-7f;
} // namespace

CInputBackends* GetInputBackends()
{
    return g_backends.load(std::memory_order_acquire);
}

void SetInputBackends(CInputBackends* backends)
{
    g_backends.store(backends, std::memory_order_release);
}

// The base class stands for a device without controls: its methods report it as not connected,
// with no symbols and zero values, until a derived class overrides them.
CInputDevice::CInputDevice(CSymbol64 kind, i64 deviceIndex)
    : m_deviceName(kind), m_instanceName(), m_deviceIndex(deviceIndex)
{
}

bool CInputDevice::IsConnected() const
{
    return false;
}

void CInputDevice::SetDeviceIndex(i64 index)
{
    m_deviceIndex = index;
}

void CInputDevice::Update() {}

// The base ignores the window and runs the ordinary update.
void CInputDevice::UpdateForWindow(void*)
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

bool CInputDevice::IsActive(i32) const
{
    return IsConnected();
}

f32 CInputDevice::GetValueAndActivity(i32 index, bool& active) const
{
    active = IsActive(index);
    return GetValue(index);
}

const f32* CInputDevice::GetValueArray(u32& count, bool& connected) const
{
    count = 0;
    connected = false;
    return nullptr;
}

// The values array is a member of the derived object, which is not constructed yet at this point,
// so the constructor only stores the pointer. The change code and symbol table both follow from
// kind.
CTableInputDevice::CTableInputDevice(CSymbol64 kind, i64 deviceIndex, f32* values, u32 count)
    : CInputDevice(kind, kInputDeviceUnbound), m_changeCode(GetInputKindChangeCode(kind)),
      m_table(GetInputKindTable(kind)), m_values(values), m_valueCount(count)
{
    // Only stores the index. The change listener is registered by SetDeviceIndex, not here.
    m_deviceIndex = deviceIndex;
}

CTableInputDevice::~CTableInputDevice()
{
    // The registry entry holds this object's address, so it has to go before the object does.
    if (m_deviceIndex != kInputDeviceUnbound)
        if (CInputChangeRegistry* registry = GetInputChangeRegistry())
            registry->Unregister(&OnChange, this, static_cast<u64>(m_deviceIndex), m_changeCode);
}

// The pointer and count are returned even when the device is not connected, so callers must check
// connected before using the values.
const f32* CTableInputDevice::GetValueArray(u32& count, bool& connected) const
{
    count = m_valueCount;
    connected = Connected();
    return m_values;
}

// Activity depends on the connection alone: an index out of range gives 0 but can still leave
// active true.
f32 CTableInputDevice::GetValueAndActivity(i32 index, bool& active) const
{
    active = Connected();
    return active && index >= 0 && static_cast<u32>(index) < m_valueCount ? m_values[index] : 0.0f;
}

void CTableInputDevice::SetDeviceIndex(i64 index)
{
    // The listener follows the index: an object handed a new index without being unbound first would otherwise
    // leave its old entry behind at every rebinding.
    CInputChangeRegistry* registry = GetInputChangeRegistry();
    // Runs while m_deviceIndex still holds the old index, because Unregister matches on it.
    if (registry != nullptr && m_deviceIndex != kInputDeviceUnbound)
        registry->Unregister(&OnChange, this, static_cast<u64>(m_deviceIndex), m_changeCode);
    // Setting the same index again removes the entry and adds it back, so there is still one.
    // Without a registry only the index changes.
    if (registry != nullptr && index != kInputDeviceUnbound)
        registry->Register(&OnChange, this, static_cast<u64>(index), m_changeCode);
    m_deviceIndex = index;
}

void CTableInputDevice::OnChange(const SInputChange& change)
{
    CTableInputDevice* device = static_cast<CTableInputDevice*>(change.user);
    // Drops records for an index other than the one held now, and controls past the end of the
    // array, which would otherwise be written out of bounds.
    if (device == nullptr || device->m_deviceIndex != static_cast<i64>(change.deviceIndex) ||
        change.control >= device->m_valueCount)
        return;
    device->m_values[change.control] = change.value;
}

void CTableInputDevice::UpdateFrom(void* window)
{
    CInputBackends* backends = GetInputBackends();
    // An unbound object has no device to ask for, so its update does nothing.
    if (backends == nullptr || m_deviceIndex == kInputDeviceUnbound)
        return;
    // Unbinding also removes the listener and leaves the object free for a later poll to bind to
    // another index. The stored values are not cleared.
    if (backends->Update(m_changeCode, m_deviceIndex, window) == kInputUpdateGone)
        SetDeviceIndex(kInputDeviceUnbound);
}

void CTableInputDevice::Update()
{
    UpdateFrom(nullptr);
}

void CTableInputDevice::UpdateForWindow(void* window)
{
    UpdateFrom(window);
}

// The table is null when the kind is not one of the known six; no control is found then.
i32 CTableInputDevice::FindControl(CSymbol64 control) const
{
    return m_table != nullptr ? m_table->Find(control) : -1;
}

CSymbol64 CTableInputDevice::GetControlSymbol(i32 index) const
{
    return m_table != nullptr ? m_table->At(index) : CSymbol64();
}

u32 CTableInputDevice::GetControlCount() const
{
    return m_valueCount;
}

f32 CTableInputDevice::GetValue(i32 index) const
{
    // A disconnected device reads as 0 even though its last values are still in the array.
    if (index < 0 || static_cast<u32>(index) >= m_valueCount || !Connected())
        return 0.0f;
    return m_values[index];
}

// Unlike GetValue, ignores the connection, so it still gives the last value received after the
// device has gone.
f32 CTableInputDevice::GetStoredValue(i32 index) const
{
    return index >= 0 && static_cast<u32>(index) < m_valueCount ? m_values[index] : 0.0f;
}

CGamepadInputDevice::CGamepadInputDevice(i64 deviceIndex)
    : CTableInputDevice(kGamepadDeviceName, deviceIndex, m_storage, kGamepadControlCount)
{
}

CKeyboardInputDevice::CKeyboardInputDevice(i64 deviceIndex)
    : CTableInputDevice(kKeyboardDeviceName, deviceIndex, m_keyValues, kKeyboardControlCount)
{
}

// Replaces the table device's version and registers no listener, since key states are fetched by
// ReadKeys and do not arrive as change records.
void CKeyboardInputDevice::SetDeviceIndex(i64 index)
{
    m_deviceIndex = index;
}

void CKeyboardInputDevice::ReadKeys(void* window)
{
    CInputBackends* backends = GetInputBackends();
    if (backends == nullptr || m_deviceIndex == kInputDeviceUnbound)
        return;
    const i32 result = backends->UpdateKeyboard(m_deviceIndex, m_keys, window);
    // Key k is bit k % 64 of word k / 64: key 70 is bit 6 of m_keys[1]. A set bit becomes 1.0 and
    // a clear one 0.0, so keys read like other controls.
    for (u32 key = 0; key < kKeyboardControlCount; ++key)
        m_keyValues[key] = (m_keys[key / 64] >> (key % 64) & 1u) != 0 ? 1.0f : 0.0f;
    // Unbinds last, after the values have been brought in line with m_keys.
    if (result == kInputUpdateGone)
        SetDeviceIndex(kInputDeviceUnbound);
}

void CKeyboardInputDevice::Update()
{
    ReadKeys(nullptr);
}

void CKeyboardInputDevice::UpdateForWindow(void* window)
{
    ReadKeys(window);
}

// Only passed on, not remembered: a call made while the keyboard is unbound or without back-ends
// has no effect, and has to be repeated after binding.
void CKeyboardInputDevice::SetWindow(void* window, bool exclusive)
{
    if (CInputBackends* backends = GetInputBackends(); backends != nullptr && m_deviceIndex != kInputDeviceUnbound)
        backends->SetCooperativeWindow(kInputChangeKeyboard, m_deviceIndex, window, exclusive);
}

CMouseInputDevice::CMouseInputDevice(i64 deviceIndex)
    : CTableInputDevice(kMouseDeviceName, deviceIndex, m_storage, kMouseControlCount)
{
}

// Needs a bound mouse and installed back-ends, as the keyboard's version does, and differs only in
// the code it sends.
void CMouseInputDevice::SetWindow(void* window, bool exclusive)
{
    if (CInputBackends* backends = GetInputBackends(); backends != nullptr && m_deviceIndex != kInputDeviceUnbound)
        backends->SetCooperativeWindow(kInputChangeMouse, m_deviceIndex, window, exclusive);
}

CTouchPadInputDevice::CTouchPadInputDevice(i64 deviceIndex)
    : CTableInputDevice(kTouchPadDeviceName, deviceIndex, m_storage, kTouchPadControlCount)
{
}

// A control is active while its touch is pressed, not merely while the pad is connected.
bool CTouchPadInputDevice::IsActive(i32 index) const
{
    if (index < 0 || static_cast<u32>(index) >= kTouchPadControlCount || !Connected())
        return false;
    // Rounds down to the start of the touch's group and adds 5 for its pressure. Index 14, Y2,
    // gives 14 / 6 * 6 + 5 = 17, which is Pressure2.
    const u32 pressure = static_cast<u32>(index) / kTouchPadControlsPerTouch * kTouchPadControlsPerTouch + 5;
    return m_storage[pressure] > kTouchPressureEpsilon;
}

// Offers no array even when connected is true, so callers must test the pointer or count and read
// touch controls one at a time.
const f32* CTouchPadInputDevice::GetValueArray(u32& count, bool& connected) const
{
    count = 0;
    connected = Connected();
    return nullptr;
}

// The value does not depend on the activity: a connected pad returns the stored position of a
// lifted touch with active false.
f32 CTouchPadInputDevice::GetValueAndActivity(i32 index, bool& active) const
{
    active = CTouchPadInputDevice::IsActive(index);
    return CTableInputDevice::GetValue(index);
}

CMotionInputDevice::CMotionInputDevice(i64 deviceIndex)
    : CTableInputDevice(kMotionDeviceName, deviceIndex, m_storage, kMotionControlCount)
{
    // No back-end serves it.
    m_connectable = false;
}

CMotionControllerInputDevice::CMotionControllerInputDevice(i64 deviceIndex)
    : CTableInputDevice(kMotionControllerDeviceName, deviceIndex, m_storage, kMotionControllerControlCount)
{
}

namespace
{
// The pad's index when device is a bound gamepad and back-ends are installed, else -1.
i64 GamepadIndex(const CInputDevice* device, CInputBackends*& backends)
{
    // Set before the checks, so the caller's pointer may be null when the result is unbound.
    // Callers test the index before they use it.
    backends = GetInputBackends();
    if (backends == nullptr || device == nullptr || device->GetDeviceName() != kGamepadDeviceName)
        return kInputDeviceUnbound;
    // An unbound pad returns the same value as a failed check, so one comparison covers both.
    return device->GetDeviceIndex();
}
} // namespace

void SetGamepadVibration(CInputDevice* device, f32 low, f32 high)
{
    CInputBackends* backends = nullptr;
    if (const i64 index = GamepadIndex(device, backends); index != kInputDeviceUnbound)
        backends->SetGamepadVibration(index, low, high);
}

bool IsGamepadPresent(const CInputDevice* device)
{
    CInputBackends* backends = nullptr;
    const i64 index = GamepadIndex(device, backends);
    // Asks the back-ends directly and does not look at the object's own IsConnected.
    return index != kInputDeviceUnbound && backends->IsGamepadPresent(index);
}

u32 GetGamepadFamily(const CInputDevice* device)
{
    CInputBackends* backends = nullptr;
    const i64 index = GamepadIndex(device, backends);
    // The order matters: a null device has already given the unbound index, so IsConnected is
    // never called on null.
    if (index == kInputDeviceUnbound || !device->IsConnected())
        return kGamepadFamilyOther;
    return backends->GetGamepadFamily(index);
}

void SetGamepadConnectionCallback(GamepadConnectionCallback callback, void* context)
{
    // Without back-ends the callback is dropped, not kept for later, so set it after they are
    // published.
    if (CInputBackends* backends = GetInputBackends())
        backends->SetGamepadConnectionCallback(callback, context);
}
} // namespace NZyrEngine
