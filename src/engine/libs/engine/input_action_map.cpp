#include "engine/input_action_map.h"

#include "containers/logging.h"
#include "engine/input_devices.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u64 kNone = ~0ull;
constexpr u64 kInitialActionCapacity = 256;
constexpr u64 kInitialSlotCapacity = 8;
} // namespace

CInputActionMap::CInputActionMap(CInputDevice* device)
{
    m_slots.reserve(kInitialSlotCapacity);
    m_actions.reserve(kInitialActionCapacity);
    if (device != nullptr)
        SetDevice(device, 0);
}

u64 CInputActionMap::AddDevice(CInputDevice* device, bool reuse)
{
    const SDeviceSlot filled{device, device != nullptr ? device->GetInstanceName() : CSymbol64()};
    if (reuse)
        for (u64 i = 0; i < m_slots.size(); ++i)
        {
            if (m_slots[i].device == device)
                return i;
            if (m_slots[i].device == nullptr)
            {
                m_slots[i] = filled;
                return i;
            }
        }
    m_slots.push_back(filled);
    return m_slots.size() - 1;
}

void CInputActionMap::SetDevice(CInputDevice* device, u64 slot)
{
    if (slot >= m_slots.size())
        m_slots.resize(slot + 1, SDeviceSlot{nullptr, CSymbol64()});
    m_slots[slot] = SDeviceSlot{device, device != nullptr ? device->GetInstanceName() : CSymbol64()};
}

void CInputActionMap::RemoveDevice(CInputDevice* device, bool compact)
{
    for (u64 slot = 0; slot < m_slots.size();)
    {
        if (m_slots[slot].device != device)
        {
            ++slot;
            continue;
        }
        for (SAction& action : m_actions)
        {
            SBinding* end = std::remove_if(action.bindings, action.bindings + action.bindingCount,
                                           [slot](const SBinding& b) { return b.slot == slot; });
            action.bindingCount = static_cast<u32>(end - action.bindings);
        }
        if (!compact)
        {
            m_slots[slot] = SDeviceSlot{nullptr, CSymbol64()};
            ++slot;
            continue;
        }
        // The last slot takes this one's place; the slot is looked at again since it now holds another device.
        const u64 last = m_slots.size() - 1;
        for (SAction& action : m_actions)
            for (u32 i = 0; i < action.bindingCount; ++i)
                if (action.bindings[i].slot == last)
                    action.bindings[i].slot = slot;
        m_slots[slot] = m_slots[last];
        m_slots.pop_back();
    }
}

CInputActionMap::SAction& CInputActionMap::FindOrInsert(CSymbol64 key)
{
    const auto at = std::lower_bound(m_actions.begin(), m_actions.end(), key.Value(),
                                     [](const SAction& action, u64 value) { return action.key < value; });
    if (at != m_actions.end() && at->key == key.Value())
        return *at;
    // Inserting moves the actions after it: the focus index follows its action.
    const u64 position = static_cast<u64>(at - m_actions.begin());
    if (m_focus != kNone && m_focus >= position)
        ++m_focus;
    SAction fresh;
    fresh.key = key.Value();
    for (SBinding& binding : fresh.bindings)
        binding = SBinding{-1, kNone};
    return *m_actions.insert(at, fresh);
}

bool CInputActionMap::Bind(CSymbol64 key, i32 control, u64 slot)
{
    SAction& action = FindOrInsert(key);
    for (u32 i = 0; i < action.bindingCount; ++i)
        if (action.bindings[i].control == control && action.bindings[i].slot == slot)
            return true;
    if (action.bindingCount >= kInputActionMaxBindings)
    {
        LogLevel(kLogWarning, "Input action map: action %llu already has %u bindings; binding control %d refused",
                 static_cast<unsigned long long>(key.Value()), kInputActionMaxBindings, control);
        return false;
    }
    action.bindings[action.bindingCount++] = SBinding{control, slot};
    Evaluate(action, 0, static_cast<u64>(&action - m_actions.data()));
    action.flags &= ~kFlagPressed;
    return true;
}

bool CInputActionMap::BindDevice(CSymbol64 key, CInputDevice* device, i32 control)
{
    return Bind(key, control, AddDevice(device, true));
}

bool CInputActionMap::BindDevice(CSymbol64 key, CInputDevice* device, CSymbol64 control)
{
    return BindDevice(key, device, device != nullptr ? device->FindControl(control) : -1);
}

void CInputActionMap::Evaluate(SAction& action, u64 elapsed, u64 index)
{
    f32 value = 0.0f;
    bool allActive = true;
    for (u32 i = 0; i < action.bindingCount; ++i)
    {
        const SBinding& binding = action.bindings[i];
        if (binding.slot >= m_slots.size())
            continue;
        const CInputDevice* device = m_slots[binding.slot].device;
        if (device == nullptr || (device->GetLayerWord() & m_groupMask) == 0)
            continue;
        const f32 read = device->GetValue(binding.control);
        // A value that is not a number never wins.
        if (!(std::fabs(value) > std::fabs(read)) && !std::isnan(read))
            value = read;
        if (allActive)
            allActive = device->IsActive(binding.control);
    }
    action.value = value;
    action.flags = allActive ? action.flags | kFlagAllActive : action.flags & ~kFlagAllActive;
    const bool wasHeld = (action.flags & kFlagHeld) != 0;
    action.previousHeldTime = action.heldTime;
    action.flags &= ~(kFlagPressed | kFlagHeld);

    if (value > -kInputPressThreshold && value < kInputPressThreshold)
    {
        action.heldTime = 0;
        if (action.nextRepeatTime != kNone)
            action.nextRepeatTime = static_cast<u64>(m_repeatDelay) + action.holdThreshold;
    }
    else if ((action.flags & kFlagRange) == 0 || (action.rangeMinimum <= value && value <= action.rangeMaximum))
    {
        action.heldTime = action.previousHeldTime + elapsed;
        if (action.heldTime >= action.holdThreshold)
            action.flags |= kFlagHeld;
        if ((m_repeatDelay != 0.0f || m_repeatMinInterval != 0.0f) && action.nextRepeatTime < action.heldTime)
        {
            m_focus = index;
            action.flags |= kFlagPressed;
            m_repeatInterval *= m_repeatAcceleration;
            action.nextRepeatTime += static_cast<u64>(std::max(m_repeatInterval, m_repeatMinInterval));
        }
    }
    else
        action.flags |= wasHeld ? kFlagHeld : 0u;

    const bool held = (action.flags & kFlagHeld) != 0;
    if (!wasHeld && held)
        action.flags |= kFlagPressed;
    else if (wasHeld && !held)
        action.flags |= kFlagReleased;
    else
        action.flags &= ~kFlagReleased;
}

void CInputActionMap::Update(u64 elapsedMicroseconds)
{
    bool anyHeld = false;
    for (u64 i = 0; i < m_actions.size(); ++i)
    {
        if (m_focus != kNone && m_focus != i)
            continue;
        Evaluate(m_actions[i], elapsedMicroseconds, i);
        anyHeld = anyHeld || (m_actions[i].flags & kFlagHeld) != 0;
    }
    if (!anyHeld)
    {
        m_focus = kNone;
        m_repeatInterval = m_repeatDelay;
    }
}

f32 CInputActionMap::GetValue(CSymbol64 key) const
{
    const SAction* action = Find(key);
    if (action == nullptr)
        return 0.0f;
    if (action->holdThreshold != 0)
        return (action->flags & kFlagHeld) != 0 ? action->value : 0.0f;
    if ((action->flags & kFlagRange) != 0)
        return action->rangeMinimum <= action->value && action->value <= action->rangeMaximum ? action->value : 0.0f;
    return action->value;
}

i32 CInputActionMap::GetAxisSign(CSymbol64 key) const
{
    const f32 value = GetValue(key);
    return value > kInputPressThreshold ? 1 : (value < -kInputPressThreshold ? -1 : 0);
}

bool CInputActionMap::WasPressed(CSymbol64 key) const
{
    const SAction* action = Find(key);
    return action != nullptr && (action->flags & kFlagPressed) != 0;
}

bool CInputActionMap::WasReleased(CSymbol64 key) const
{
    const SAction* action = Find(key);
    return action != nullptr && (action->flags & kFlagReleased) != 0;
}

bool CInputActionMap::AreBindingsActive(CSymbol64 key) const
{
    const SAction* action = Find(key);
    return action != nullptr && (action->flags & kFlagAllActive) != 0;
}

bool CInputActionMap::HeldFor(CSymbol64 key, u64 microseconds) const
{
    const SAction* action = Find(key);
    return action != nullptr && action->heldTime >= microseconds + action->holdThreshold;
}

bool CInputActionMap::ConsumeHeldFor(CSymbol64 key, u64 microseconds)
{
    SAction* action = Find(key);
    if (action == nullptr || action->heldTime < microseconds + action->holdThreshold)
        return false;
    action->heldTime = 0;
    return true;
}

void CInputActionMap::SetHoldThreshold(CSymbol64 key, u64 microseconds)
{
    FindOrInsert(key).holdThreshold = microseconds;
}

void CInputActionMap::SetRange(CSymbol64 key, f32 minimum, f32 maximum)
{
    SAction& action = FindOrInsert(key);
    action.flags |= kFlagRange;
    action.rangeMinimum = minimum;
    action.rangeMaximum = maximum;
}

void CInputActionMap::SetRepeat(f32 initialDelay, f32 minInterval, f32 acceleration)
{
    m_repeatDelay = std::max(0.0f, initialDelay);
    m_repeatMinInterval = std::max(0.0f, minInterval);
    m_repeatAcceleration = std::max(0.0f, acceleration);
    m_repeatInterval = m_repeatDelay;
    // A fresh action has no repeat time; with repeat on each one starts counting from the delay.
    const bool on = m_repeatDelay != 0.0f || m_repeatMinInterval != 0.0f;
    for (SAction& action : m_actions)
        action.nextRepeatTime = on ? static_cast<u64>(m_repeatDelay) + action.holdThreshold : kNone;
}

u32 CInputActionMap::CountBindings(CSymbol64 key) const
{
    const SAction* action = Find(key);
    return action != nullptr ? action->bindingCount : 0;
}

const CInputActionMap::SAction* CInputActionMap::Find(CSymbol64 key) const
{
    const auto at = std::lower_bound(m_actions.begin(), m_actions.end(), key.Value(),
                                     [](const SAction& action, u64 value) { return action.key < value; });
    return at != m_actions.end() && at->key == key.Value() ? &*at : nullptr;
}

CInputActionMap::SAction* CInputActionMap::Find(CSymbol64 key)
{
    return const_cast<SAction*>(static_cast<const CInputActionMap*>(this)->Find(key));
}
} // namespace NZyrEngine
