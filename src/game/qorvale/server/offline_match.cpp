/*
 * Answers whether an offline match was spawned and which parts are switched off, reading one
 * shared pointer afresh each time, so the installed object must outlive its installation.
 */
#include "game/qorvale/server/offline_match.h"

#include "json/json.h"

namespace NZyrEngine
{
namespace
{
const SQorOfflineMatch* g_offlineMatch = nullptr;

bool SettingOn(const char* path, bool def)
{
    if (!IsSpawnedOffline() || g_offlineMatch->settings == nullptr)
        return false;
    return g_offlineMatch->settings->GetBool(path, def ? 1 : 0) != 0;
}
} // namespace

void SetQorOfflineMatch(const SQorOfflineMatch* match)
{
    g_offlineMatch = match;
}

bool IsSpawnedOffline()
{
    return g_offlineMatch != nullptr && g_offlineMatch->spawned;
}

bool IsOfflineNoRounds()
{
    return SettingOn("no_rounds", false);
}

bool IsOfflineNoChooser()
{
    return SettingOn("no_chooser", false);
}

bool IsOfflineNoTribs()
{
    return SettingOn("no_tribs", false);
}

bool IsOfflineNoPowers()
{
    return SettingOn("no_powers", false);
}

bool IsOfflineDisastersOff()
{
    // Asks GetBool itself because SettingOn also answers false when there are no settings, which
    // would read here as disasters switched off.
    return IsSpawnedOffline() && g_offlineMatch->settings != nullptr &&
           g_offlineMatch->settings->GetBool("options|disasters", 1) == 0;
}
} // namespace NZyrEngine
