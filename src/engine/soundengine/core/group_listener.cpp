/*
 * Supplies the default calls of CAuStateBinding and lets a CAuGroupListener follow one group at a
 * time. A state change reaches a binding through TakeState; its values then arrive as waiting
 * changes, through ChangesArrived, or from a transition, through ReceiveValue, and both give back
 * the activity that was counted.
 */
#include "engine/soundengine/core/group_listener.h"

#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/core/switch_manager.h"

namespace NZyrEngine
{
// Kept apart from the state manager's walks, which call the bindings' own (so they are not guessed to be these).
u32 CAuStateBinding::StateValues(u32 state, f32* values) const
{
    u32 present = 0;
    for (u32 property = 0; property < kAuStateProperties; ++property)
    {
        if (StateValue(state, property, &values[property]))
            present |= 1u << property;
        else
            values[property] = 0;
    }
    return present;
}

void CAuStateBinding::ChangesArrived(u32 mask)
{
    // Each round clears the lowest set bit: mask 0b101 gives back two activities, then notifies
    // once.
    for (; mask; mask &= mask - 1)
        DecrementActivity();
    NotifyParamsChanged();
}

u32 CAuStateBinding::TakeState(u32 state, f32* targets)
{
    return TakeStateAs(*this, state, targets);
}

void CAuStateBinding::ReceiveValue(u64 word, f32 value, bool done)
{
    if (word >= kAuStateProperties)
        return;
    SValue& entry = m_values[word];
    entry.value = value;
    SetPresent(static_cast<u32>(word));
    // The activity is given back only while a transition is held, so a repeated last value cannot
    // release it twice.
    if (done && entry.transition)
    {
        entry.transition = nullptr;
        ClearMoving(static_cast<u32>(word));
        DecrementActivity();
    }
    NotifyParamsChanged();
}

AuResult CAuGroupListener::SubscribeGroup(u32 group, u32 type)
{
    // Leaving first, even for group 0 or an unknown type, keeps the listener in one group at most.
    UnsubscribeGroup();
    if (group == 0)
        return kAuSuccess;
    if (type == 0)
        return g_auSwitchManager ? g_auSwitchManager->SubscribeListener(this, group) : kAuFail;
    if (type == 1)
        return g_auStateManager ? g_auStateManager->AddGroupListener(this, group) : kAuFail;
    return kAuInvalidParameter;
}

void CAuGroupListener::UnsubscribeGroup()
{
    if (g_auSwitchManager)
        g_auSwitchManager->UnsubscribeListener(this);
    if (g_auStateManager)
        g_auStateManager->RemoveGroupListener(this);
}

u32 CAuGroupListener::GroupValue(const AuGameParamKey& key, u32 group, u32 type)
{
    if (type == 1)
        return g_auStateManager ? g_auStateManager->GetState(group) : 0;
    return g_auSwitchManager ? g_auSwitchManager->GetSwitch(group, key) : 0;
}
} // namespace NZyrEngine
