#include "engine/soundengine/core/group_listener.h"

#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/core/switch_manager.h"

namespace NZyrEngine
{
AuResult CAuGroupListener::SubscribeGroup(u32 group, u32 type)
{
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
