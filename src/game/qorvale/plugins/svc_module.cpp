// Stand-in platform service module (users or system service): accepts its
// initialisation and logs its start and stop.
#include "game/qorvale/plugins/plugin_common.h"

extern "C"
{
    // 1: the module is ready and stays loaded.
    __attribute__((visibility("default"))) int Initialize()
    {
        PluginLog("Initialize");
        return 1;
    }

    __attribute__((visibility("default"))) void Shutdown()
    {
        PluginLog("Shutdown");
    }
}
