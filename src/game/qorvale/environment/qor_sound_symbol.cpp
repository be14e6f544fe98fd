// Sound symbols of names and configuration values.
#include "game/qorvale/environment/qor_sound_symbol.h"

#include "json/json.h"

namespace NZyrEngine
{
u32 ReadSoundSymbol(const CJson& configuration, const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    return MakeSoundSymbol(configuration.GetString(path, nullptr));
}
} // namespace NZyrEngine
