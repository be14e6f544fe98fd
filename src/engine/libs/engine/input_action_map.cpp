#include "engine/input_action_map.h"

#include "engine/input_devices.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
CInputActionMap::CInputActionMap(CInputDevice* defaultDevice)
{
    if (defaultDevice != nullptr)
        (void)AddDevice(defaultDevice, true);
}

u64 CInputActionMap::AddDevice(CInputDevice* device, bool append)
{
    const SDeviceEntry entry{device, device != nullptr ? device->GetDeviceName() : CSymbol64()};
    if (!append)
        for (u64 i = 0; i < m_devices.size(); ++i)
            if (m_devices[i].device == nullptr)
            {
                m_devices[i] = entry;
                return i;
            }
    m_devices.push_back(entry);
    return m_devices.size() - 1;
}

void CInputActionMap::RemoveDevice(CInputDevice* device, bool compact)
{
    for (u64 i = 0; i < m_devices.size();)
    {
        if (m_devices[i].device != device)
        {
            ++i;
            continue;
        }
        if (!compact)
        {
            m_devices[i] = SDeviceEntry{nullptr, CSymbol64()};
            ++i;
            continue;
        }
        m_devices.erase(m_devices.begin() + static_cast<std::ptrdiff_t>(i));
        // Bindings follow their devices down; the removed device's go.
        std::erase_if(m_bindings, [i](const SBinding& b) { return b.deviceIndex == i; });
        for (SBinding& binding : m_bindings)
            if (binding.deviceIndex > i)
                --binding.deviceIndex;
    }
}

void CInputActionMap::AddBinding(CSymbol64 action, i32 control, u64 deviceIndex)
{
    m_bindings.push_back({action, control, deviceIndex});
    if (Find(action) == nullptr)
        m_actions.push_back(SAction{action});
}

void CInputActionMap::Update(u64 elapsedMicroseconds)
{
    for (SAction& action : m_actions)
    {
        f32 value = 0.0f;
        for (const SBinding& binding : m_bindings)
        {
            if (binding.action != action.action || binding.deviceIndex >= m_devices.size())
                continue;
            const CInputDevice* device = m_devices[binding.deviceIndex].device;
            if (device == nullptr || !device->IsConnected())
                continue;
            const f32 read = device->GetValue(binding.control);
            if (std::isfinite(read) && std::fabs(read) > std::fabs(value))
                value = read;
        }
        const bool wasHeld = action.value != 0.0f;
        action.value = value;
        action.wentDown = !wasHeld && value != 0.0f;
        if (value == 0.0f)
        {
            action.heldMicroseconds = 0;
            action.pressPending = false;
            continue;
        }
        if (!wasHeld)
        {
            action.heldMicroseconds = 0;
            action.pressPending = true;
            action.nextRepeatMicroseconds = 0;
        }
        else
            action.heldMicroseconds += elapsedMicroseconds;
    }
}

f32 CInputActionMap::GetValue(CSymbol64 action) const
{
    const SAction* found = Find(action);
    return found != nullptr ? found->value : 0.0f;
}

bool CInputActionMap::WasPressed(CSymbol64 action) const
{
    const SAction* found = Find(action);
    return found != nullptr && found->wentDown;
}

f32 CInputActionMap::HeldFor(CSymbol64 action) const
{
    const SAction* found = Find(action);
    return found != nullptr ? static_cast<f32>(static_cast<double>(found->heldMicroseconds) / 1.0e6) : 0.0f;
}

bool CInputActionMap::ConsumeRepeat(CSymbol64 action, f32 delay, f32 interval)
{
    SAction* found = Find(action);
    if (found == nullptr || found->value == 0.0f)
        return false;
    if (found->pressPending)
    {
        found->pressPending = false;
        found->nextRepeatMicroseconds = static_cast<u64>(std::max(0.0f, delay) * 1.0e6f);
        return true;
    }
    if (found->heldMicroseconds < found->nextRepeatMicroseconds)
        return false;
    const u64 step = std::max<u64>(1, static_cast<u64>(std::max(0.0f, interval) * 1.0e6f));
    found->nextRepeatMicroseconds += step;
    return true;
}

CInputActionMap::SAction* CInputActionMap::Find(CSymbol64 action)
{
    for (SAction& entry : m_actions)
        if (entry.action == action)
            return &entry;
    return nullptr;
}

const CInputActionMap::SAction* CInputActionMap::Find(CSymbol64 action) const
{
    for (const SAction& entry : m_actions)
        if (entry.action == action)
            return &entry;
    return nullptr;
}
} // namespace NZyrEngine
