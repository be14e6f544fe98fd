/*
 * Defines the shared manager pointers, which are null before any global constructor runs, so users
 * such as CAuGroupListener test them before calling.
 */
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

} // namespace NZyrEngine
