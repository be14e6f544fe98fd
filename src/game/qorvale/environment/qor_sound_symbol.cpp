// Sound symbols of names and configuration values.
#include "game/qorvale/environment/qor_sound_symbol.h"

#include "json/json.h"

namespace NZyrEngine
{
u32 MakeSoundSymbol(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    u32 hash = 2166136261u;
    for (const char* c = text; *c != '\0'; ++c)
    {
        const u8 byte = static_cast<u8>(*c);
        hash *= 16777619u;
        hash ^= (byte >= 'A' && byte <= 'Z') ? static_cast<u8>(byte + ('a' - 'A')) : byte;
    }
    return hash;
}

u32 ReadSoundSymbol(const CJson& configuration, const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    return MakeSoundSymbol(configuration.GetString(path, nullptr));
}
} // namespace NZyrEngine
