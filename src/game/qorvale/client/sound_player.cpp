/*
 * Turns an event name into a sound symbol read from configuration and posts it to one installed
 * player, held as a plain pointer that is not deleted here.
 */
#include "game/qorvale/client/sound_player.h"

#include "game/qorvale/environment/qor_sound_symbol.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
IQorSoundPlayer* g_soundPlayer = nullptr;
} // namespace

IQorSoundPlayer* GetQorSoundPlayer()
{
    return g_soundPlayer;
}

void SetQorSoundPlayer(IQorSoundPlayer* player)
{
    g_soundPlayer = player;
}

bool PlayQorEventSound(const CJson& configuration, const char* event)
{
    if (g_soundPlayer == nullptr || event == nullptr)
        return false;
    char path[256];
    const int written = std::snprintf(path, sizeof(path), "%s|sound", event);
    // snprintf returns the full length it needed, so 256 or more means a cut path that could name
    // another key.
    if (written < 0 || static_cast<u64>(written) >= sizeof(path))
        return false;
    const u32 sound = ReadSoundSymbol(configuration, path);
    if (sound == 0)
        return false;
    g_soundPlayer->PostSound(sound);
    return true;
}
} // namespace NZyrEngine
