// The trophies entry of the stand-in trophies module: logs every unlock.
#include "game/qorvale/plugins/plugin_common.h"

extern "C"
{
    __attribute__((visibility("default"))) void UnlockTrophy(unsigned int userIndex, const char* trophyId)
    {
        PluginLog("UnlockTrophy(%u, %s)", userIndex, trophyId != nullptr ? trophyId : "null");
    }
}
