/*
 * Keeps one process-wide debug GUI pointer, null until installed; a later install replaces it
 * without deleting the former.
 */
#include "engine/engine_services.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CEngineSoundPlayer)

namespace
{
CEngineDebugGui* g_installedDebugGui = nullptr;
} // namespace

void InstallEngineDebugGui(CEngineDebugGui* gui)
{
    g_installedDebugGui = gui;
}

CEngineDebugGui* GetInstalledEngineDebugGui()
{
    return g_installedDebugGui;
}
} // namespace NZyrEngine
