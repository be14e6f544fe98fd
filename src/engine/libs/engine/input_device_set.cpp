/*
 * Matches device objects to connected device indexes and drives the matched ones. A poll rebuilds
 * the active list kind by kind from the back-ends' masks, and the two update methods then walk
 * that list, so they do nothing before the first poll. The list points at the set's own members,
 * and a device that loses its index during an update stays listed until the next poll.
 */
#include "engine/input_device_set.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// object as it was when published. Neither pointer owns its target.
std::atomic<CInputDeviceSet*> g_set{nullptr};
std::atomic<const SInputDeviceLink*> g_link{nullptr};
} // namespace

// Without back-ends the mask is 0, so no unbound object is given an index.
u32 CInputDeviceSet::Mask(i32 kind) const
{
    CInputBackends* backends = GetInputBackends();
    return backends != nullptr ? backends->GetConnectedMask(kind) : 0u;
}

// Connected objects go to the active list and their indexes are used; the rest are free. The connected indexes
// that no object uses go, lowest first, to the free objects, lowest array position first, each joining the active
// list; what is left on either side waits for a later poll.
void CInputDeviceSet::BindKind(CInputDevice* const* objects, u32 count, u32 connectedMask)
{
    u64 used = 0;
    // Room for 32 objects of one kind; the largest array in the set has 8.
    u32 free[32];
    u32 freeCount = 0;
    for (u32 i = 0; i < count; ++i)
    {
        CInputDevice* object = objects[i];
        if (object->IsConnected())
        {
            m_active.push_back(object);
            const i64 index = object->GetDeviceIndex();
            // The range test keeps the shift defined, since shifting a 64-bit value by 64 or more
            // is not.
            if (index >= 0 && index < 64)
                used |= u64{1} << index;
        }
        else
            free[freeCount++] = i;
    }
    // With mask 1011 in binary and index 0 in use, 1010 remains: the first free object gets index
    // 1 and the second gets 3.
    const u64 available = connectedMask & ~used;
    u32 next = 0;
    for (u32 index = 0; index < 32 && next < freeCount; ++index)
        if ((available >> index & 1u) != 0)
        {
            CInputDevice* object = objects[free[next++]];
            object->SetDeviceIndex(index);
            m_active.push_back(object);
        }
}

template <typename TDevice, u32 N> void CInputDeviceSet::BindArray(TDevice (&objects)[N], u32 connectedMask)
{
    // BindKind needs an array of base pointers, because the device objects cannot be stepped
    // through as CInputDevice elements.
    CInputDevice* pointers[N];
    for (u32 i = 0; i < N; ++i)
        pointers[i] = &objects[i];
    BindKind(pointers, N, connectedMask);
}

void CInputDeviceSet::PollInputDevices()
{
    m_active.clear();
    CInputBackends* backends = GetInputBackends();
    BindArray(m_motionControllers, Mask(kInputChangeMotionController));
    // The refresh comes before the gamepad mask is read; the touch pads below keep the same order.
    if (backends != nullptr)
        backends->RefreshGamepads();
    BindArray(m_gamepads, Mask(kInputChangeGamepad));
    BindArray(m_keyboards, Mask(kInputChangeKeyboard));
    BindArray(m_mice, Mask(kInputChangeMouse));
    if (backends != nullptr)
        backends->RefreshTouchPads();
    BindArray(m_touchPads, Mask(kInputChangeTouchPad));
    CInputDevice* motion[1] = {&m_motion};
    // A mask of 0 offers no index, so the poll never binds the motion sensor and lists it only if
    // it already reports itself connected.
    BindKind(motion, 1, 0);
}

u32 CInputDeviceSet::CountConnectedMotionControllers()
{
    u32 count = 0;
    for (const CMotionControllerInputDevice& device : m_motionControllers)
        count += device.IsConnected() ? 1u : 0u;
    return count;
}

void CInputDeviceSet::UpdateInputDevices()
{
    // Update must not start a poll, which would clear and refill the list during this loop.
    for (CInputDevice* device : m_active)
        device->Update();
}

void CInputDeviceSet::UpdateInputDevicesForWindow(void* window)
{
    for (CInputDevice* device : m_active)
        device->UpdateForWindow(window);
}

CGamepadInputDevice* CInputDeviceSet::GetGamepad(u32 index)
{
    return index < kGamepadDeviceCount ? &m_gamepads[index] : nullptr;
}

CKeyboardInputDevice* CInputDeviceSet::GetKeyboard(u32 index)
{
    return index < kKeyboardDeviceCount ? &m_keyboards[index] : nullptr;
}

CMouseInputDevice* CInputDeviceSet::GetMouse(u32 index)
{
    return index < kMouseDeviceCount ? &m_mice[index] : nullptr;
}

CTouchPadInputDevice* CInputDeviceSet::GetTouchPad(u32 index)
{
    return index < kTouchPadDeviceCount ? &m_touchPads[index] : nullptr;
}

CMotionControllerInputDevice* CInputDeviceSet::GetMotionController(u32 index)
{
    return index < kMotionControllerDeviceCount ? &m_motionControllers[index] : nullptr;
}

CInputDeviceSet* GetInputDeviceSet()
{
    return g_set.load(std::memory_order_acquire);
}

void SetInputDeviceSet(CInputDeviceSet* set)
{
    g_set.store(set, std::memory_order_release);
}

const SInputDeviceLink* GetInputDeviceLink()
{
    return g_link.load(std::memory_order_acquire);
}

void SetInputDeviceLink(const SInputDeviceLink* link)
{
    g_link.store(link, std::memory_order_release);
}
} // namespace NZyrEngine
