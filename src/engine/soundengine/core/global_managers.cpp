#include "engine/soundengine/core/global_managers.h"

#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
CAuGameParameterManager* g_auGameParameterManager = nullptr;
CAuEnvironmentCurves* g_auEnvironmentCurves = nullptr;
CAuBankManager* g_auBankManager = nullptr;
CAuModulatorSubscriptions* g_auModulatorSubscriptions = nullptr;
CAuPathManager* g_auPathManager = nullptr;
CAuSwitchManager* g_auSwitchManager = nullptr;
CAuStateManager* g_auStateManager = nullptr;

bool CAuGameParameterManager::GetValue(u32, u64, f32* value, bool* fromObject) const
{
    // No game parameter is known until banks define them.
    *value = 0;
    *fromObject = false;
    return false;
}

bool CAuGameParameterManager::GetDefault(u32, f32* value) const
{
    *value = 0;
    return false;
}

AuResult CAuStateManager::SetState(u32 group, u32 state)
{
    if (state == kAuStateNone)
        state = 0;
    for (SState& entry : m_states)
    {
        if (entry.group == group)
        {
            entry.state = state;
            return kAuSuccess;
        }
    }
    SState* slot = m_states.AddLast();
    if (!slot)
        return kAuInsufficientMemory;
    *slot = SState{group, state};
    return kAuSuccess;
}

u32 CAuStateManager::GetState(u32 group) const
{
    for (const SState& entry : m_states)
        if (entry.group == group)
            return entry.state;
    return 0;
}
} // namespace NZyrEngine
