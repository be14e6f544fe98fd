// The stand-in system service's platform queries: the user's language as a POSIX locale name (LC_ALL, then
// LC_MESSAGES, then LANG; empty when none is set), whether the platform overlay is enabled (always), and opening a
// web address (traced only).
#include "game/qorvale/plugins/plugin_common.h"

#include <cstdlib>
#include <initializer_list>

extern "C"
{
    __attribute__((visibility("default"))) const char* SystemLanguage()
    {
        for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        {
            const char* value = std::getenv(variable);
            if (value != nullptr && value[0] != '\0')
                return value;
        }
        return "";
    }

    __attribute__((visibility("default"))) int SystemUIEnabled()
    {
        return 1;
    }

    __attribute__((visibility("default"))) void OpenURL(const char* url)
    {
        PluginLog("OpenURL %s", url != nullptr ? url : "");
    }
}
